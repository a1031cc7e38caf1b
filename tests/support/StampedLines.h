// The time a program or the library writes before each of its lines
// ("dd.mm.yyyy hh:mm:ss:mmm" and four blanks): tests check that it is there,
// compare the text after it, and order lines by it. The layout is written
// here only.
#pragma once

#include <cstdint>
#include <regex>
#include <string>

namespace testsupport {

// The time alone at the start of a text, its fields captured in order.
#define TESTSUPPORT_STAMP_TIME R"((\d\d)\.(\d\d)\.(\d{4}) (\d\d):(\d\d):(\d\d):(\d{3}))"

inline const std::regex& stampPattern() {
  static const std::regex stamp("^" TESTSUPPORT_STAMP_TIME "    ");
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

// A line's text after its stamp; a line without one as it is.
inline std::string textAfterStamp(const std::string& line) {
  std::smatch stamp;
  if (!std::regex_search(line, stamp, stampPattern())) return line;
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

// The time at the start of a line (a stamped line, or KELTimer's date string
// alone) as a number of milliseconds that orders times (months taken as 31
// days); -1 when it has none.
inline int64_t stampMs(const std::string& line) {
  static const std::regex time("^" TESTSUPPORT_STAMP_TIME);
  std::smatch m;
  if (!std::regex_search(line, m, time)) return -1;
  const auto n = [&](int i) { return int64_t(std::stoi(m[i].str())); };
  const int64_t days = (n(3) * 12 + n(2)) * 31 + n(1);
  return ((days * 24 + n(4)) * 60 + n(5)) * 60000 + n(6) * 1000 + n(7);
}

#undef TESTSUPPORT_STAMP_TIME

}  // namespace testsupport
