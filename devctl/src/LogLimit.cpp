/*
 * Limits one kind of log line to a number per second and counts those held back. Take admits or
 * holds a line; once the second is over, the next Take or Flush reports the held count through
 * Tell. Counters change under m_mutex, and logging waits until it is released.
 */
#include "LogLimit.h"

#include <ace/Log_Msg.h>

#include <cerrno>

LogLimit::LogLimit(const char* kind, ACE_Log_Priority priority, unsigned perSecond)
    : m_kind(kind), m_priority(priority), m_perSecond(perSecond ? perSecond : 1) {}

uint64_t LogLimit::TakeCount(Clock::time_point now, std::string& rest) {
  // Within the current second nothing is told, so a Flush then leaves the count for later.
  if (now - m_second < std::chrono::seconds(1)) return 0;
  m_second = now;
  m_lines = 0;
  const uint64_t held = m_held;
  m_held = 0;
  // The common ending is told only if the held lines agreed on it; otherwise rest stays empty.
  if (!m_restsDiffer) rest.swap(m_rest);
  m_rest.clear();
  m_restsDiffer = false;
  return held;
}

bool LogLimit::Take(const std::string* rest) {
  uint64_t told;
  bool allowed;
  std::string toldRest;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    told = TakeCount(Clock::now(), toldRest);
    // With m_perSecond 2, the third line in a second is held.
    allowed = m_lines < m_perSecond;
    if (allowed) {
      ++m_lines;
    } else {
      const std::string& mine = rest ? *rest : std::string();
      if (m_held == 0)
        m_rest = mine;
      else if (mine != m_rest)
        m_restsDiffer = true;
      ++m_held;
      ++m_heldTotal;
    }
  }
  if (told) Tell(told, toldRest);
  return allowed;
}

bool LogLimit::Allow() { return Take(nullptr); }

void LogLimit::Log(const std::string& rest) {
  if (Take(&rest)) ACE_DEBUG((m_priority, ACE_TEXT("%I%s%s\n"), m_kind, rest.c_str()));
}

void LogLimit::Flush() {
  uint64_t told = 0;
  std::string rest;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_held) told = TakeCount(Clock::now(), rest);
  }
  if (told) Tell(told, rest);
}

uint64_t LogLimit::HeldBack() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_heldTotal;
}

void LogLimit::Tell(uint64_t count, const std::string& rest) const {
  // The line the caller goes on to log may name errno.
  const int error = errno;
  std::string said = rest;
  if (!said.empty() && said.back() == '.') said.pop_back();
  ACE_DEBUG((m_priority, ACE_TEXT("%I%s%s: %Q more such lines held back.\n"), m_kind, said.c_str(),
             static_cast<ACE_UINT64>(count)));
  errno = error;
}
