// The text a call throws as std::string (how the server reports a failure),
// or "(nothing thrown)".
#pragma once

#include <functional>
#include <string>

namespace testsupport {

inline std::string thrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::string& text) {
    return text;
  }
  return "(nothing thrown)";
}

}  // namespace testsupport
