#ifndef INTERPRETER_X5_REALTIMESHARE_H
#define INTERPRETER_X5_REALTIMESHARE_H

// When a thread of the request path runs real-time: the Channel Access
// server's thread, the write dispatcher, the operator record's writer and
// answer threads. A client's round trip waits for each of them to be woken,
// and on a loaded machine a time-sharing thread waits its turn behind the
// others (hundreds of microseconds and more), while an IOC's Channel Access
// threads run at a real-time priority. So such a thread runs first in, first
// out where the process may, but only while it acts and blocks again at
// once: once it has used more than kBusyShare of a processor within a
// kWindow (a flood of requests), it goes to time-sharing at its next tick,
// and stays there until a whole window in which it used no more. A flood
// must not keep it ahead of the device threads. Where the process may not
// run real-time the thread stays as it is, silently.
//
// Threads: one object per thread, ticked on that thread only: at the top of
// its loop, before it waits for work, and between the pieces of a long run
// of work. turn() is that for the calling thread, with an object of its own.

#include <chrono>
#include <functional>

namespace interpreter_X5 {

class realtimeshare {
 public:
  typedef std::chrono::steady_clock clock;
  static constexpr std::chrono::milliseconds kWindow{100};
  static constexpr std::chrono::milliseconds kBusyShare{10};

  // What the rule asks of the platform, for the calling thread.
  struct platform {
    // Real time (true) or time-sharing; false when refused.
    std::function<bool(bool)> setRealTime;
    std::function<clock::time_point()> now;
    // The processor time the thread has used.
    std::function<std::chrono::nanoseconds()> cpuTime;
  };
  static platform thisThread();

  explicit realtimeshare(platform given = thisThread());

  // Counts the processor time used since the last tick and runs the thread
  // real-time or time-sharing as the rule says. `wanted` false keeps it
  // time-sharing for a reason of the caller's own. True when it runs
  // real-time now.
  bool tick(bool wanted = true);
  bool realTime() const { return m_realTime; }
  // Held at time-sharing for its share: the end of the window under way,
  // where a tick decides the next one (a whole window within its share runs
  // it real-time; after a window over it, the next must pass too). A thread
  // that blocks for work ticks at each, so that its next work does not find
  // it time-sharing (woken so on a loaded machine, it waits its turn behind
  // the others). time_point::max() otherwise.
  clock::time_point backAt() const;
  // False once the platform refused real time: never asked again.
  bool allowed() const { return m_allowed; }

  // tick() of the calling thread's own share, made (and the thread named,
  // for ps and top) at its first call.
  static bool turn(const char* threadName);

 private:
  platform m_platform;
  bool m_started = false;
  bool m_allowed = true;
  bool m_realTime = false;
  // The current window, the processor time used in it, and whether the
  // thread is held at time-sharing for a window over its share.
  clock::time_point m_windowStart;
  std::chrono::nanoseconds m_cpuSeen{0};
  std::chrono::nanoseconds m_busy{0};
  bool m_over = false;
};

}  // namespace interpreter_X5

#endif
