#ifndef DEVCTL_KELTIMER_H
#define DEVCTL_KELTIMER_H

#include <cstdint>
#include <string>

// Wall-clock reading: seconds and microseconds since the epoch.
struct KELWallTime {
  int64_t seconds;
  int32_t microseconds;
};
using KELWallClock = KELWallTime (*)();

// Replaces the wall clock behind CurrentTimeMilliseconds and
// KELTimer::GetDateString (tests use it to cross the 32-bit wrap or to pin a
// date); null restores the system clock.
void SetKELWallClock(KELWallClock clock);
// True while a test's clock stands in for the system's: a thread that would
// sleep until a timer expires looks every millisecond instead.
bool KELWallClockReplaced();
KELWallTime CurrentWallTime();

// Milliseconds of the wall clock as an unsigned 32-bit value that wraps
// (about every 49.7 days); all arithmetic on it is modular.
uint32_t CurrentTimeMilliseconds();

struct TimeSpec {
  int32_t seconds;
  int32_t nanoseconds;
};

// Millisecond stopwatch with an expiry period. Not locked: one owner thread.
class KELTimer {
 public:
  KELTimer();  // period 1 ms
  explicit KELTimer(unsigned long periodMs);
  KELTimer(const KELTimer&) = default;
  KELTimer& operator=(const KELTimer&) = default;
  virtual ~KELTimer();

  void ResetTimerExpiration(unsigned long periodMs);
  void ResetTimer();
  bool CheckTimerExpired() const;  // elapsed > period; equal is not expired
  // Milliseconds until CheckTimerExpired turns true; 0 once it is.
  uint32_t RemainingMs() const;
  bool CheckAndReset();
  uint32_t GetElapsedTimeMs() const;
  void GetElapsedTimeSpec(TimeSpec* spec) const;

  uint32_t startTime() const { return m_start; }
  uint32_t period() const { return m_period; }

  // Local date and time as "dd.mm.yyyy hh:mm:ss:mmm " (one trailing blank).
  static std::string GetDateString();
  // The same into a caller's buffer (truncated, always terminated); returns buffer.
  static char* GetDateString(char* buffer, unsigned size);

 private:
  uint32_t m_start = 0;
  uint32_t m_period = 1;
};

#endif
