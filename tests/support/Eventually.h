// Waits for a condition, never for ever: the bound only stops a hung test.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

template <class F>
bool eventually(F f, double seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

}  // namespace testsupport
