// The server's lines a process test keeps in its report: those about the
// equipment under test and the writes the server refused, so that a
// failure can be read without rerunning it.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

// The lines holding any of `holding` or beginning with any of `beginning`,
// in order, one a line.
inline std::string reportLines(const std::vector<std::string>& texts,
                               std::initializer_list<std::string> holding,
                               std::initializer_list<std::string> beginning) {
  std::string kept;
  for (const std::string& line : texts) {
    bool keep = false;
    for (const std::string& part : holding) keep = keep || line.find(part) != std::string::npos;
    for (const std::string& head : beginning) keep = keep || line.rfind(head, 0) == 0;
    if (keep) kept += line + "\n";
  }
  return kept;
}

// Those lines as the running test's "lines" property.
inline void recordLines(const std::vector<std::string>& texts,
                        std::initializer_list<std::string> holding,
                        std::initializer_list<std::string> beginning) {
  ::testing::Test::RecordProperty("lines", reportLines(texts, holding, beginning));
}

}  // namespace testsupport
