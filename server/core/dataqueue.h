#ifndef OSTRO_CORE_DATAQUEUE_H
#define OSTRO_CORE_DATAQUEUE_H

// A locked FIFO that hands values from producer threads to consumer threads.
// Buffering, it keeps values up to its limit; otherwise it keeps only the
// newest value. Elements are copied in and out; pointed-to data is not owned.

#include "SynchronizationLock.h"

#include <cstdint>
#include <deque>
#include <mutex>

namespace interpreter_X5 {

template <typename T>
class dataqueue {
 public:
  dataqueue() = default;
  dataqueue(const dataqueue&) = delete;
  dataqueue& operator=(const dataqueue&) = delete;

  // Set while the queue is set up, before producers and consumers run.
  void maxSize(uint32_t n) { m_maxSize = n; }
  void buffer(bool flag) {
    clear();
    m_buffering = flag;
  }

  // Buffering: appends while the queue holds at most maxSize elements, so it
  // can reach maxSize + 1. Not buffering: always keeps x alone.
  bool addElement(const T& x) {
    std::lock_guard<SynchronizationLock> guard(m_lock);
    if (!m_buffering) m_elements.clear();
    if (m_elements.size() > m_maxSize) return false;
    m_elements.push_back(x);
    return true;
  }

  bool nextElement(T& out) {
    std::lock_guard<SynchronizationLock> guard(m_lock);
    if (m_elements.empty()) return false;
    out = m_elements.front();
    m_elements.pop_front();
    return true;
  }

  uint32_t size() {
    std::lock_guard<SynchronizationLock> guard(m_lock);
    return static_cast<uint32_t>(m_elements.size());
  }

  // Producers that want at most maxSize elements ask this before adding.
  bool maxedSizeReached() {
    if (!m_buffering) return false;
    return size() >= m_maxSize;
  }

  // Kept for the interface; switching modes leaves the elements as they are.
  void clear() {}

 private:
  bool m_buffering = false;
  uint32_t m_maxSize = 0xFFFFFFFFu;
  SynchronizationLock m_lock;
  std::deque<T> m_elements;
};

}  // namespace interpreter_X5

#endif
