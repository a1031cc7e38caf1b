#ifndef INTERPRETER_X5_SAMPLEGATE_H
#define INTERPRETER_X5_SAMPLEGATE_H

// Tells a sample a board or device took from one already shown. A device
// posts a data record at its subscribed rate whether or not its source
// sampled meanwhile, so the same record comes again and again while nothing
// acquires, and a record the source never filled comes as zeros. The head
// of a record names its sample: the time it was taken and, on a loop
// board, its sample number. A reading is shown only from a head not seen
// before and not all zeros, so that a monitor of a board that does not
// acquire gets nothing new. Each observer that shows readings keeps a gate
// of its own (every observer of a node sees every record).

#include <cstddef>
#include <cstring>
#include <mutex>

namespace interpreter_X5 {

class samplegate {
 public:
  static constexpr std::size_t kMaxHead = 16;
  // A loop board's head: its time stamp and sample number.
  static constexpr std::size_t kBoardHead = 12;

  // True, and the head remembered, when `head` (its first `size` bytes, at
  // most kMaxHead) names a sample since the last one passed; false for a
  // head of zeros or the last one again.
  bool fresh(const void* head, std::size_t size) {
    if (size > kMaxHead) size = kMaxHead;
    static const unsigned char kNever[kMaxHead] = {};
    std::lock_guard<std::mutex> guard(m_lock);
    if (std::memcmp(head, kNever, size) == 0) return false;
    if (m_seen && m_size == size && std::memcmp(head, m_last, size) == 0) return false;
    std::memcpy(m_last, head, size);
    m_size = size;
    m_seen = true;
    return true;
  }
  // A loop board's record: its first kBoardHead bytes.
  bool freshBoard(const unsigned char* record) { return fresh(record, kBoardHead); }

 private:
  std::mutex m_lock;
  unsigned char m_last[kMaxHead] = {};
  std::size_t m_size = 0;
  bool m_seen = false;
};

}  // namespace interpreter_X5

#endif
