#ifndef DEVCTL_KELSHUTDOWN_H
#define DEVCTL_KELSHUTDOWN_H

// The program's stop as the device calls see it. A program (ostroserver,
// x5device) begins it when a stop signal comes; from then on a device call
// in flight, or one made later, is given at most kCallGrace from the
// beginning before it is abandoned as timed out, whatever the device's own
// time-out. So the device calls of a stop end within the grace together,
// however many were pending, came later or waited on one another, and however
// a peer behaves (only the withdrawal of a service's mapping from this
// machine's portmapper, no device, gets a grace of its own: OwnGrace); the
// whole stop is bounded by kStopBound, after which the program ends without
// it. The bound leaves room for the longest part that is bounded on its own:
// a running script is given about 6 s to end.
//
// Process-wide and one-way: engines and tests that stop and start again in
// one process never begin it; only the program bodies do.

#include <chrono>
#include <cstdint>

namespace KELShutdown {

constexpr std::chrono::milliseconds kCallGrace{1000};
constexpr std::chrono::milliseconds kStopBound{10000};

// Begins the stop; the first call fixes the calls' deadline.
void Begin(std::chrono::milliseconds grace = kCallGrace);
bool Begun();
// When device calls are abandoned: time_point::max() until the stop begins.
std::chrono::steady_clock::time_point CallDeadline();
// The earlier of a call's own deadline and the stop's.
inline std::chrono::steady_clock::time_point Bounded(std::chrono::steady_clock::time_point own) {
  const std::chrono::steady_clock::time_point stop = CallDeadline();
  return stop < own ? stop : own;
}
// While it lives, the calls of its thread get at least kCallGrace from its
// making, however long the stop has run: for the withdrawal of a service's
// portmapper mapping, which comes after steps that may have waited out the
// grace on a hung device. Never for a call to a device.
class OwnGrace {
 public:
  OwnGrace();
  ~OwnGrace();
  OwnGrace(const OwnGrace&) = delete;
  OwnGrace& operator=(const OwnGrace&) = delete;

 private:
  int64_t m_previous;
};

// How long a wait for a device may sleep before it looks at the stop again.
constexpr std::chrono::milliseconds kWatchSlice{100};

}  // namespace KELShutdown

#endif
