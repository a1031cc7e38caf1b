#ifndef DEVCTL_KELWRITEVERDICT_H
#define DEVCTL_KELWRITEVERDICT_H

// The verdict of the client write running on this thread. A channel opens one
// around its service handlers; a handler that could not apply the write (the
// device answered an error, the value does not fit what it goes to, a record
// it needs has not arrived) calls refuse(), and the channel's write reports
// the write as not taken. Verdicts nest: a handler that writes another
// channel opens that write's own verdict, and its refusal stays there unless
// the handler passes it on.
class KELWriteVerdict {
 public:
  KELWriteVerdict();
  ~KELWriteVerdict();
  KELWriteVerdict(const KELWriteVerdict&) = delete;
  KELWriteVerdict& operator=(const KELWriteVerdict&) = delete;

  bool refused() const { return m_refused; }

  // Refuses the innermost write open on this thread; nothing outside a write
  // (a device answer arriving later on another thread has no writer left).
  static void refuse();

 private:
  KELWriteVerdict* m_outer;
  bool m_refused = false;
};

#endif
