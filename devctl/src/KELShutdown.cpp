#include "KELShutdown.h"

#include <atomic>
#include <cstdint>

namespace KELShutdown {

namespace {

typedef std::chrono::steady_clock Clock;

// Nanoseconds since the clock's epoch; max while no stop has begun.
std::atomic<int64_t> s_deadline{INT64_MAX};

}  // namespace

void Begin(std::chrono::milliseconds grace) {
  const int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         (Clock::now() + grace).time_since_epoch())
                         .count();
  int64_t none = INT64_MAX;
  s_deadline.compare_exchange_strong(none, at);
}

bool Begun() { return s_deadline.load() != INT64_MAX; }

Clock::time_point CallDeadline() {
  const int64_t at = s_deadline.load();
  if (at == INT64_MAX) return Clock::time_point::max();
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(at)));
}

}  // namespace KELShutdown
