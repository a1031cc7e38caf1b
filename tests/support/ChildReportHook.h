// What a fixture that started a program (the server, the device program, a
// peer) calls when the program is gone: expectNoChildReports. The test
// programs install ChildReports's check, which fails the running test with
// the sanitizer reports the program wrote; the benchmarks, which start the
// same programs through the same fixtures without GoogleTest, install none.
#pragma once

#include <string>

namespace testsupport {

using ChildReportCheck = void (*)(const std::string& who);

// The check installed; none until a test program installs one.
inline ChildReportCheck& childReportCheck() {
  static ChildReportCheck check = nullptr;
  return check;
}

// `who` says which fixture looked.
inline void expectNoChildReports(const std::string& who) {
  if (ChildReportCheck check = childReportCheck()) check(who);
}

}  // namespace testsupport
