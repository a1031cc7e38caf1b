#ifndef DEVCTL_KELWRITEVERDICT_H
#define DEVCTL_KELWRITEVERDICT_H

#include <string>
#include <vector>

// The verdict of the client write running on this thread. A channel opens one
// around its service handlers; a handler that could not apply the write (the
// device answered an error, the value does not fit what it goes to, a record
// it needs has not arrived) calls refuse(why), and the channel's write reports
// the write as not taken, with why. Verdicts nest: a handler that writes
// another channel opens that write's own verdict. The refusal of such an inner
// write is handed to the outer one as a line (deferInner), so that one client
// write gives one log line whether or not the handler passes the refusal on.
class KELWriteVerdict {
 public:
  KELWriteVerdict();
  ~KELWriteVerdict();
  KELWriteVerdict(const KELWriteVerdict&) = delete;
  KELWriteVerdict& operator=(const KELWriteVerdict&) = delete;

  bool refused() const { return m_refused; }
  // The reasons handlers gave, in order, joined by "; " (empty: none gave one).
  const std::string& why() const { return m_why; }
  // Lines of refused inner writes that this write's handlers made.
  const std::vector<std::string>& inner() const { return m_inner; }
  void deferInner(const std::string& line) { m_inner.push_back(line); }
  // Where the reasons given so far end; restate(mark, why) replaces the
  // reasons given after it by `why`: a handler that learns the real cause
  // of its own refusal (the device went) says that in place of the symptom.
  size_t mark() const { return m_why.size(); }
  void restate(size_t mark, const std::string& why);

  // Refuses the innermost write open on this thread; false (and nothing
  // refused) outside a write: a device answer arriving later on another
  // thread has no writer left.
  static bool refuse(const std::string& why = std::string());
  // The innermost write open on this thread, or null.
  static KELWriteVerdict* current();

 private:
  KELWriteVerdict* m_outer;
  bool m_refused = false;
  std::string m_why;
  std::vector<std::string> m_inner;
};

#endif
