#ifndef DEVCTL_KELPOSTSCHEDULE_H
#define DEVCTL_KELPOSTSCHEDULE_H

// When a device's fake real-time process posts its host updates, and at
// which rate: once per update period, at the largest standard period (1000,
// 500, 100, 50, 10, 5, 1 ms) whose boundary was crossed since the last post.
// Times are milliseconds of a monotonic clock the caller reads.

#include <cstdint>

class KELPostSchedule {
 public:
  // Schedule start; the first post is due at once.
  void Restart(int64_t nowMs);
  // True when a post is due at nowMs; *rate is its rate (1000 for a full
  // post, asked for after a host was added). A period of 0 never posts.
  bool Due(int64_t nowMs, int32_t periodMs, bool fullPost, int32_t* rate);
  // When the next post is due.
  int64_t Next() const { return m_next; }

 private:
  int64_t m_start = 0;
  int64_t m_next = 0;
  int64_t m_lastElapsed = 0;
  int32_t m_rate = 1000;
};

#endif
