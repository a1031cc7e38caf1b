#ifndef DEVCTL_LOGLIMIT_H
#define DEVCTL_LOGLIMIT_H

// A kind of log line that others can cause at will (a peer's bad record or
// dropped connection, a ring that overflows): a few lines a second go, the
// rest are counted, and one line says how many were held back once their
// second is over. The summary begins with the kind, the text every line of
// the kind holds, so a search for the line finds it too. It goes through
// ACE with the kind's priority, so the server logs it where it logs the
// library's other lines. Any thread.
//
//   static LogLimit tooLarge("RPC TCP Service read: record too large");
//   tooLarge.Log(".");  // the line is the kind and what follows it
//   static LogLimit lost("out of memory, record lost");
//   if (lost.Allow()) ACE_DEBUG((LM_NOTICE, "%s: out of memory, record lost\n", owner));
//   ...
//   tooLarge.Flush();  // from a periodic timer, so a count does not wait

#include <ace/Log_Priority.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class LogLimit {
 public:
  static constexpr unsigned kLinesPerSecond = 5;

  LogLimit(const char* kind, ACE_Log_Priority priority, unsigned perSecond = kLinesPerSecond);
  LogLimit(const LogLimit&) = delete;
  LogLimit& operator=(const LogLimit&) = delete;

  // Whether one more line of this kind may go now; one that may not is
  // counted. A count of an earlier second is told first.
  bool Allow();
  // Logs the line kind + rest when one may go now. When every line held
  // back had the same rest, the summary repeats it (a trailing period
  // left out).
  void Log(const std::string& rest);
  // Tells the count of a second that is over.
  void Flush();
  // Lines held back so far, told or not.
  uint64_t HeldBack() const;

 private:
  using Clock = std::chrono::steady_clock;
  // The count to tell when the second is over (0: none), reset.
  uint64_t TakeCount(Clock::time_point now, std::string& rest);
  bool Take(const std::string* rest);
  void Tell(uint64_t count, const std::string& rest) const;

  const char* m_kind;
  ACE_Log_Priority m_priority;
  unsigned m_perSecond;
  mutable std::mutex m_mutex;
  Clock::time_point m_second{};  // start of the second counted
  unsigned m_lines = 0;          // lines that went in it
  uint64_t m_held = 0;           // held back and not told yet
  uint64_t m_heldTotal = 0;
  std::string m_rest;  // of the lines held back, when all had the same
  bool m_restsDiffer = false;
};

#endif
