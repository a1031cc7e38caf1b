/*
 * Meters a thread's processor time per window and switches its scheduling through three supplied
 * platform functions. tick() does the accounting and the switch, and backAt() reads the state it
 * left. turn() keeps one object per calling thread.
 */
#include "core/realtimeshare.h"

#include <memory>
#include <utility>

#include "osi/osiProcess.h"

namespace interpreter_X5 {

constexpr std::chrono::milliseconds realtimeshare::kWindow;
constexpr std::chrono::milliseconds realtimeshare::kBusyShare;

realtimeshare::platform realtimeshare::thisThread() {
  return platform{&devctl::osi::setThreadRealTime, &clock::now, &devctl::osi::threadCpuTime};
}

realtimeshare::realtimeshare(platform given) : m_platform(std::move(given)) {}

bool realtimeshare::tick(bool wanted) {
  const clock::time_point now = m_platform.now();
  const std::chrono::nanoseconds cpu = m_platform.cpuTime();
  // The first tick only sets the baseline, so earlier processor time is not charged.
  if (!m_started) {
    m_started = true;
    m_windowStart = now;
    m_cpuSeen = cpu;
  }
  m_busy += cpu - m_cpuSeen;
  m_cpuSeen = cpu;
  // Acts before the window ends: 6 ms then 5 ms makes 11, over 10. If the next window uses 4 ms,
  // the tick closing it clears m_over.
  if (m_busy > kBusyShare) m_over = true;
  if (now - m_windowStart >= kWindow) {
    // The window that ended decides the next one.
    m_over = m_busy > kBusyShare;
    m_windowStart = now;
    m_busy = std::chrono::nanoseconds(0);
  }
  const bool want = wanted && !m_over && m_allowed;
  // The platform is called only on a change of mode.
  if (want != m_realTime) {
    const bool done = m_platform.setRealTime(want);
    if (want && !done) m_allowed = false;
    // A refused return to time-sharing leaves it where it was.
    m_realTime = done ? want : m_realTime;
  }
  return m_realTime;
}

realtimeshare::clock::time_point realtimeshare::backAt() const {
  if (!m_started || m_realTime || !m_allowed || !m_over) return clock::time_point::max();
  return m_windowStart + kWindow;
}

bool realtimeshare::turn(const char* threadName) {
  thread_local std::unique_ptr<realtimeshare> own;
  if (!own) {
    own = std::make_unique<realtimeshare>();
    devctl::osi::nameThread(threadName);
  }
  return own->tick();
}

}  // namespace interpreter_X5
