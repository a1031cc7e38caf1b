#ifndef DEVCTL_LOGLIMIT_H
#define DEVCTL_LOGLIMIT_H

// A kind of log line that others can cause at will (a peer's bad record or
// dropped connection, a ring that overflows): a few lines a second go, the
// rest are counted, and one line says how many were held back once their
// second is over. The line goes through ACE with the kind's priority, so the
// server logs it where it logs the library's other lines. Any thread.
//
//   static LogLimit tooLarge("RPC TCP Service read: record too large");
//   if (tooLarge.Allow()) ACE_DEBUG((LM_NOTICE, ...));
//   ...
//   tooLarge.Flush();  // from a periodic timer, so a count does not wait

#include <ace/Log_Priority.h>

#include <chrono>
#include <cstdint>
#include <mutex>

class LogLimit {
 public:
  static constexpr unsigned kLinesPerSecond = 5;

  LogLimit(const char* kind, ACE_Log_Priority priority, unsigned perSecond = kLinesPerSecond);
  LogLimit(const LogLimit&) = delete;
  LogLimit& operator=(const LogLimit&) = delete;

  // Whether one more line of this kind may go now; one that may not is
  // counted. A count of an earlier second is told first.
  bool Allow();
  // Tells the count of a second that is over.
  void Flush();
  // Lines held back so far, told or not.
  uint64_t HeldBack() const;

 private:
  using Clock = std::chrono::steady_clock;
  // The count to tell when the second is over (0: none), reset.
  uint64_t TakeCount(Clock::time_point now);
  void Tell(uint64_t count) const;

  const char* m_kind;
  ACE_Log_Priority m_priority;
  unsigned m_perSecond;
  mutable std::mutex m_mutex;
  Clock::time_point m_second{};  // start of the second counted
  unsigned m_lines = 0;          // lines that went in it
  uint64_t m_held = 0;           // held back and not told yet
  uint64_t m_heldTotal = 0;
};

#endif
