/*
 * Measures elapsed time in 32-bit milliseconds read from a replaceable wall clock, and formats
 * that clock's local time as text. ResetTimer records the start, and the expiry checks compare the
 * distance from it with the period. The clock is one atomic pointer shared by the process, so
 * replacing it also affects timers already running.
 */
#include "KELTimer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

KELWallTime SystemWallTime() {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return KELWallTime{static_cast<int64_t>(sinceEpoch.count() / 1000000),
                     static_cast<int32_t>(sinceEpoch.count() % 1000000)};
}

std::atomic<KELWallClock> g_wallClock{&SystemWallTime};

}  // namespace

// Null selects the system clock, so the pointer is never null and CurrentWallTime can call it
// unchecked.
void SetKELWallClock(KELWallClock clock) { g_wallClock.store(clock ? clock : &SystemWallTime); }

KELWallTime CurrentWallTime() { return g_wallClock.load()(); }

bool KELWallClockReplaced() { return g_wallClock.load() != &SystemWallTime; }

uint32_t CurrentTimeMilliseconds() {
  KELWallTime now = CurrentWallTime();
  // Unsigned arithmetic so the value wraps instead of overflowing.
  return static_cast<uint32_t>(static_cast<uint64_t>(now.seconds) * 1000u +
                               static_cast<uint64_t>(now.microseconds / 1000));
}

KELTimer::KELTimer() = default;

KELTimer::KELTimer(unsigned long periodMs) : m_period(static_cast<uint32_t>(periodMs)) {}

KELTimer::~KELTimer() = default;

void KELTimer::ResetTimerExpiration(unsigned long periodMs) {
  m_period = static_cast<uint32_t>(periodMs);
}

void KELTimer::ResetTimer() { m_start = CurrentTimeMilliseconds(); }

// Strictly greater: with a period of 100, 100 ms elapsed is not yet expired and 101 is.
bool KELTimer::CheckTimerExpired() const { return GetElapsedTimeMs() > m_period; }

uint32_t KELTimer::RemainingMs() const {
  const uint32_t elapsed = GetElapsedTimeMs();
  // The extra 1 matches the strict test in CheckTimerExpired: with a period of 100, 100 elapsed
  // leaves 1, and 101 leaves 0.
  return elapsed > m_period ? 0 : m_period - elapsed + 1;
}

bool KELTimer::CheckAndReset() {
  if (!CheckTimerExpired()) return false;
  // Restarts from the current time, not from the moment the period ran out, so lateness is not
  // made up.
  ResetTimer();
  return true;
}

uint32_t KELTimer::GetElapsedTimeMs() const {
  // Unsigned subtraction stays right across one wrap: start 4294967290 and now 5 give 11.
  return static_cast<uint32_t>(CurrentTimeMilliseconds() - m_start);
}

void KELTimer::GetElapsedTimeSpec(TimeSpec* spec) const {
  uint32_t elapsed = GetElapsedTimeMs();
  spec->seconds = static_cast<int32_t>(elapsed / 1000);
  spec->nanoseconds = static_cast<int32_t>((elapsed % 1000) * 1000000u);
}

char* KELTimer::GetDateString(char* buffer, unsigned size) {
  if (!buffer || size == 0) return buffer;
  KELWallTime now = CurrentWallTime();
  time_t seconds = static_cast<time_t>(now.seconds);
  struct tm local;
  localtime_r(&seconds, &local);
  std::snprintf(buffer, size, "%02d.%02d.%04d %02d:%02d:%02d:%03d ", local.tm_mday,
                local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec,
                static_cast<int>(now.microseconds / 1000));
  return buffer;
}

std::string KELTimer::GetDateString() {
  char buffer[64];
  return std::string(GetDateString(buffer, sizeof buffer));
}
