/*
 * Paces a periodic post and, unless a full post is asked for, names the coarsest interval whose
 * boundary passed since the last one. Restart sets the origin and the first deadline; Due advances
 * the deadline.
 */
#include "KELPostSchedule.h"

namespace {
constexpr int32_t kRates[] = {1000, 500, 100, 50, 10, 5, 1};
}

void KELPostSchedule::Restart(int64_t nowMs) {
  m_start = nowMs;
  m_next = nowMs;
  m_lastElapsed = 0;
  m_rate = 1000;
}

bool KELPostSchedule::Due(int64_t nowMs, int32_t periodMs, bool fullPost, int32_t* rate) {
  if (periodMs == 0 || nowMs < m_next) return false;
  m_next = nowMs + periodMs;
  const int64_t elapsed = nowMs - m_start;
  const int64_t delta = elapsed - m_lastElapsed;
  m_lastElapsed = elapsed;
  if (fullPost) {
    m_rate = 1000;
  } else {
    // No boundary crossed (no time passed): the last rate stays.
    for (int32_t r : kRates) {
      // If the last post came at 40 ms and this one at 60, delta is 20: 60 % 100 = 60 is no match,
      // 60 % 50 = 10 picks 50.
      if (elapsed % r < delta) {
        m_rate = r;
        break;
      }
    }
  }
  *rate = m_rate;
  return true;
}
