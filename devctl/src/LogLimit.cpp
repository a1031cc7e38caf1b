#include "LogLimit.h"

#include <ace/Log_Msg.h>

#include <cerrno>

LogLimit::LogLimit(const char* kind, ACE_Log_Priority priority, unsigned perSecond)
    : m_kind(kind), m_priority(priority), m_perSecond(perSecond ? perSecond : 1) {}

uint64_t LogLimit::TakeCount(Clock::time_point now) {
  if (now - m_second < std::chrono::seconds(1)) return 0;
  m_second = now;
  m_lines = 0;
  const uint64_t held = m_held;
  m_held = 0;
  return held;
}

bool LogLimit::Allow() {
  uint64_t told;
  bool allowed;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    told = TakeCount(Clock::now());
    allowed = m_lines < m_perSecond;
    if (allowed) {
      ++m_lines;
    } else {
      ++m_held;
      ++m_heldTotal;
    }
  }
  if (told) Tell(told);
  return allowed;
}

void LogLimit::Flush() {
  uint64_t told;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    told = m_held ? TakeCount(Clock::now()) : 0;
  }
  if (told) Tell(told);
}

uint64_t LogLimit::HeldBack() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_heldTotal;
}

void LogLimit::Tell(uint64_t count) const {
  // The line the caller goes on to log may name errno.
  const int error = errno;
  ACE_DEBUG((m_priority, ACE_TEXT("%I%s: %Q more such lines held back.\n"), m_kind,
             static_cast<ACE_UINT64>(count)));
  errno = error;
}
