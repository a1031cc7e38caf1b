// The time a program or the library writes before each of its lines
// ("dd.mm.yyyy hh:mm:ss:mmm" and four blanks): tests check that it is there
// and compare the text after it.
#pragma once

#include <regex>
#include <string>

namespace testsupport {

inline const std::regex& stampPattern() {
  static const std::regex stamp(R"(^\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3}    )");
  return stamp;
}

inline bool stamped(const std::string& line) { return std::regex_search(line, stampPattern()); }

// A line's text after its stamp; a line without one comes back marked, so
// that a comparison with the text alone fails on it.
inline std::string unstampedLine(const std::string& line) {
  std::smatch stamp;
  if (!std::regex_search(line, stamp, stampPattern())) return "(no time) " + line;
  return line.substr(stamp.length(0));
}

// Each line of a program's output the same way, newlines kept.
inline std::string unstamped(const std::string& output) {
  std::string out;
  size_t from = 0;
  while (from < output.size()) {
    size_t end = output.find('\n', from);
    const bool whole = end != std::string::npos;
    if (!whole) end = output.size();
    out += unstampedLine(output.substr(from, end - from));
    if (whole) out += '\n';
    from = end + 1;
  }
  return out;
}

}  // namespace testsupport
