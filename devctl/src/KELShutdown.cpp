#include "KELShutdown.h"

#include <atomic>
#include <cstdint>

namespace KELShutdown {

namespace {

typedef std::chrono::steady_clock Clock;

// Nanoseconds since the clock's epoch; max while no stop has begun.
std::atomic<int64_t> s_deadline{INT64_MAX};
// The earliest deadline the calls of this thread see once a stop began
// (OwnGrace); 0: none.
thread_local int64_t t_floor = 0;

int64_t nanosecondsAt(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

}  // namespace

void Begin(std::chrono::milliseconds grace) {
  const int64_t at = nanosecondsAt(Clock::now() + grace);
  int64_t none = INT64_MAX;
  s_deadline.compare_exchange_strong(none, at);
}

bool Begun() { return s_deadline.load() != INT64_MAX; }

Clock::time_point CallDeadline() {
  int64_t at = s_deadline.load();
  if (at == INT64_MAX) return Clock::time_point::max();
  if (t_floor > at) at = t_floor;
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(at)));
}

OwnGrace::OwnGrace() : m_previous(t_floor) { t_floor = nanosecondsAt(Clock::now() + kCallGrace); }

OwnGrace::~OwnGrace() { t_floor = m_previous; }

}  // namespace KELShutdown
