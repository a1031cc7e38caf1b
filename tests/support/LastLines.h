// What a test prints of a program's output when the program failed it.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// The last `count` of the lines, one a line.
inline std::string lastLines(const std::vector<std::string>& lines, size_t count) {
  std::string out;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i)
    out += lines[i] + "\n";
  return out;
}

}  // namespace testsupport
