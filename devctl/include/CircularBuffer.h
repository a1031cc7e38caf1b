#ifndef DEVCTL_CIRCULARBUFFER_H
#define DEVCTL_CIRCULARBUFFER_H

// A fixed-capacity ring of records. When full, a new record overwrites the
// oldest, so a slow reader loses the oldest samples and never blocks the
// writer. Besides front and pop it lends the oldest record: the reader takes
// it out, tries to send it and gives it back if sending failed, without a
// copy. The lent record stays in place until a push reaches its slot.
//
// No lock: the owner serializes every operation on one buffer (a board
// orders its pushes, clears, loans and returns under one lock). The records
// are allocated a block at a time, when a push first reaches the block (a
// buffer that keeps a few records pays for a few, not for its capacity);
// nothing here frees them before the buffer goes, so a lent record stays
// where it is. A push can therefore fail for want of memory: its caller
// checks it, and counts what it could not keep in a RingLoss. Preconditions
// hold in every build: Front, PopFront and Loan on an empty buffer, and a
// ReturnLoan that does not undo the last loan, fail (null or false) and
// change nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace circularbuffer {
// Asked before each block is allocated; false refuses the block as a failed
// allocation would. Only tests set it, to make allocations fail.
using BlockGate = bool (*)(std::size_t recordSize);
inline std::atomic<BlockGate> blockGate{nullptr};

// One line of the library's log (a warning, which the server keeps in its
// own log), a few a second for all rings of the process.
void reportLoss(const char* owner, const char* ring, uint64_t lost);
}  // namespace circularbuffer

template <class T>
class CircularBuffer {
 public:
  // Records allocated together: about 64 KiB.
  static constexpr unsigned kBlock = sizeof(T) >= 65536 ? 1 : 65536 / sizeof(T);

  // Zeroed records; a failed allocation of the block table leaves a buffer
  // of capacity 0 that holds nothing (see Allocated).
  explicit CircularBuffer(unsigned capacity)
      : m_blocks(new (std::nothrow) std::unique_ptr<T[]>[capacity / kBlock + 1]),
        m_allocated(m_blocks ? capacity : 0),
        m_size(m_allocated) {}
  CircularBuffer(const CircularBuffer&) = delete;
  CircularBuffer& operator=(const CircularBuffer&) = delete;

  bool Allocated() const { return m_blocks != nullptr; }
  unsigned Capacity() const { return m_size; }
  unsigned Size() const { return m_count; }
  bool Empty() const { return m_count == 0; }

  // The oldest record; null when empty.
  T* Front() {
    if (m_count == 0) return nullptr;
    return At(OldestIndex());
  }
  const T* Front() const {
    if (m_count == 0) return nullptr;
    return At(OldestIndex());
  }
  // Drops the oldest record; false when empty.
  bool PopFront() {
    if (m_count == 0) return false;
    --m_count;
    return true;
  }
  // Copies the record in; the oldest is overwritten when full. False, and
  // nothing changed, for a buffer without records or when the block the
  // record needs could not be allocated.
  [[nodiscard]] bool PushBack(const T& record) {
    if (!ReserveNext()) return false;
    if (m_head == m_size) m_head = 0;
    m_blocks[m_head / kBlock][m_head % kBlock] = record;
    ++m_head;
    if (m_count < m_size) ++m_count;
    return true;
  }
  // Allocates the block the next push writes to: true when that push cannot
  // fail. Rings kept in step reserve each before pushing into any.
  [[nodiscard]] bool ReserveNext() {
    if (m_size == 0) return false;
    const unsigned next = m_head == m_size ? 0 : m_head;
    std::unique_ptr<T[]>& block = m_blocks[next / kBlock];
    if (block) return true;
    const circularbuffer::BlockGate gate =
        circularbuffer::blockGate.load(std::memory_order_relaxed);
    if (gate && !gate(sizeof(T))) return false;
    // The last block holds only what the allocation reaches.
    const unsigned first = next - next % kBlock;
    const unsigned records = m_allocated - first < kBlock ? m_allocated - first : kBlock;
    block.reset(new (std::nothrow) T[records]());
    return block != nullptr;
  }
  // The oldest record, taken out; null when empty.
  T* Loan() {
    T* front = Front();
    if (front) {
      PopFront();
      ++m_lent;
    }
    return front;
  }
  // Undoes the last loan: the record is the oldest again (loans go back last
  // first). False, and nothing changed, when the buffer is full or `loaned`
  // is not the record just lent; a clear or resize forgets every loan made
  // before it, whose slot may match by chance and would bring an old
  // acquisition's record into the new one.
  bool ReturnLoan(const T* loaned) {
    if (!loaned || m_lent == 0 || m_count >= m_size) return false;
    ++m_count;
    if (At(OldestIndex()) != loaned) {
      --m_count;
      return false;
    }
    --m_lent;
    return true;
  }
  // Empties the buffer and gives it a capacity up to the allocated one (0:
  // it holds nothing); the records stay allocated, so a record lent before
  // stays readable. False, and nothing changed, above the allocation.
  bool SetCapacity(unsigned capacity) {
    if (capacity > m_allocated) return false;
    m_size = capacity;
    Clear();
    return true;
  }
  unsigned Allocation() const { return m_allocated; }
  // Empties the buffer; the records are not erased.
  void Clear() {
    m_count = 0;
    m_head = 0;
    m_lent = 0;
  }

 private:
  unsigned OldestIndex() const {
    return m_head >= m_count ? m_head - m_count : m_size + m_head - m_count;
  }

  // Null while the record's block is not allocated.
  T* At(unsigned index) const {
    T* block = m_blocks[index / kBlock].get();
    return block ? block + index % kBlock : nullptr;
  }

  std::unique_ptr<std::unique_ptr<T[]>[]> m_blocks;
  uint32_t m_allocated;
  uint32_t m_size;
  uint32_t m_head = 0;   // where the next record goes; wrapped by the next push
  uint32_t m_count = 0;  // records held, 0 to m_size
  uint32_t m_lent = 0;   // loans since the last clear not given back
};

// The records an owner could not keep in its ring: counted, and reported
// once a burst, when the burst starts, with the count so far (not one line
// a record); a record kept again ends the burst. Bursts that come and go
// fast are held to a few lines a second. Under the owner's lock, as its
// ring is.
class RingLoss {
 public:
  // What became of one push; returns `kept`.
  bool Note(bool kept, const char* owner, const char* ring) {
    if (kept) {
      m_inBurst = false;
      return true;
    }
    ++m_count;
    if (!m_inBurst) {
      m_inBurst = true;
      circularbuffer::reportLoss(owner, ring, m_count);
    }
    return false;
  }
  uint64_t Count() const { return m_count; }

 private:
  uint64_t m_count = 0;
  bool m_inBurst = false;
};

#endif
