// Makes the record rings' block allocations fail while in scope, as an
// exhausted heap would: blocks of records of one size (0: of any size) are
// refused once `granted` of them were allocated. Process-wide, like the
// allocator it stands in for; one at a time.
#pragma once

#include <atomic>
#include <cstddef>

#include "CircularBuffer.h"

namespace testsupport {

class FailingBlocks {
 public:
  explicit FailingBlocks(std::size_t recordSize, int granted = 0) {
    s_recordSize = recordSize;
    s_granted = granted;
    s_refused = 0;
    circularbuffer::blockGate.store(&Gate);
  }
  ~FailingBlocks() { circularbuffer::blockGate.store(nullptr); }
  FailingBlocks(const FailingBlocks&) = delete;
  FailingBlocks& operator=(const FailingBlocks&) = delete;

  // Lets the next `count` blocks through.
  void Grant(int count) { s_granted = count; }
  int refused() const { return s_refused.load(); }

 private:
  static bool Gate(std::size_t recordSize) {
    const std::size_t only = s_recordSize.load();
    if (only != 0 && recordSize != only) return true;
    if (s_granted.fetch_sub(1) > 0) return true;
    s_granted = 0;
    ++s_refused;
    return false;
  }

  static inline std::atomic<std::size_t> s_recordSize{0};
  static inline std::atomic<int> s_granted{0};
  static inline std::atomic<int> s_refused{0};
};

}  // namespace testsupport
