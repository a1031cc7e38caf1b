#ifndef TESTS_DEVCTL_CORE_FAKECLOCK_H
#define TESTS_DEVCTL_CORE_FAKECLOCK_H

#include <atomic>
#include <cstdint>

#include "KELTimer.h"

// Replaces the library's wall clock for the life of the object.
class FakeClock {
 public:
  FakeClock() {
    s_micros.store(0);
    SetKELWallClock(&Read);
  }
  ~FakeClock() { SetKELWallClock(nullptr); }

  void setMicros(int64_t micros) { s_micros.store(micros); }
  // Sets the clock so that CurrentTimeMilliseconds() reads `ms` (mod 2^32).
  void setMillis(uint64_t ms) { s_micros.store(static_cast<int64_t>(ms) * 1000); }
  void advanceMillis(int64_t ms) { s_micros.fetch_add(ms * 1000); }

 private:
  static KELWallTime Read() {
    int64_t us = s_micros.load();
    return KELWallTime{us / 1000000, static_cast<int32_t>(us % 1000000)};
  }
  static inline std::atomic<int64_t> s_micros{0};
};

#endif
