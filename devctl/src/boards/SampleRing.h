#ifndef DEVCTL_BOARDS_SAMPLERING_H
#define DEVCTL_BOARDS_SAMPLERING_H

// The ring of acquired samples a board keeps for the update poster (the I/O
// loop boards, the Q-series integrators, the QD9 and the R14), which lends
// the oldest to the poster. The poster reads what it was lent without the
// ring's lock, while the board's thread goes on pushing: a push that
// reaches a lent record's slot (after a resize, or once the ring is full
// again) would rewrite it under the reader. So the poster is lent a copy,
// one of as many as a post can hold, which only a later loan rewrites; the
// ring keeps the record's place so that a sample given back is the oldest
// again. One lock orders pushes, resizes, loans and returns. When to keep a
// ring, and which samples go in, is the board's own rule.

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "CircularBuffer.h"
#include "KELDeviceRecords.h"
#include "KELDeviceX5.h"

template <class Data>
class SampleRing {
 public:
  static constexpr uint32_t kMaximum = 65535;

  // `owner` names the board in the report of lost samples; it outlives the
  // ring.
  explicit SampleRing(const char* owner = "") : m_owner(owner) {}

  // Whether an output record's sample count asks for every sample to be kept.
  static bool Keeps(uint32_t count) { return count > 1 && count != 0xFFFFFFFFu; }

  // The ring proper, of up to kMaximum records allocated as pushes reach
  // them.
  using Ring = CircularBuffer<Data>;

  // Gives the ring `capacity` records (at most kMaximum) and empties it; 0
  // drops it. False when the records could not be allocated (the board then
  // goes on without a ring).
  bool Resize(uint32_t capacity) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return ResizeLocked(capacity);
  }

  // Follows the sample count of a new output record: a ring of that many
  // while the count asks for samples to be kept, emptied whenever the count
  // changed. False when the ring could not be allocated.
  bool Follow(uint32_t count) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (count == m_count) return true;
    m_count = count;
    return ResizeLocked(Keeps(count) ? count : 0);
  }

  // The ring of the Q-series and QD9: the largest one while the count asks
  // for samples to be kept, made (empty) when there was none and kept as it
  // is through later counts; none otherwise. False when the ring could not
  // be allocated.
  bool FollowAtMaximum(uint32_t count) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Keeps(count)) return ResizeLocked(0);
    return Active() || ResizeLocked(kMaximum);
  }

  bool Exists() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return Active();
  }

  unsigned Size() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_ring ? m_ring->Size() : 0;
  }

  unsigned Capacity() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_ring ? m_ring->Capacity() : 0;
  }

  void Clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_ring) m_ring->Clear();
  }

  // Pushes when a ring exists (the oldest goes when it is full). A sample
  // the ring has no memory for is counted as lost.
  void Push(const Data& sample) {
    Push(sample, [](const Ring&) { return true; });
  }
  // The same, when rule(ring) also agrees.
  template <class Rule>
  void Push(const Data& sample, Rule rule) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Active() && rule(*m_ring)) m_loss.Note(m_ring->PushBack(sample), m_owner, "sample ring");
  }

  // Samples the ring had no memory for.
  uint64_t Lost() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_loss.Count();
  }

  // The oldest sample on loan: 20 while more remain, 0 for the last, -401
  // when none was collected; 19 when there is no ring (the caller serves
  // the latest record instead).
  KEL_Error Lend(DeviceData* data, unsigned* size) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Active()) return KEL_NotSupported;
    if (m_ring->Empty()) return KEL_DataNotCollected;
    // Made at the first loan; without them nothing is lent.
    if (!m_lent) m_lent.reset(new (std::nothrow) std::array<Lent, kLentItems>());
    if (!m_lent) return KEL_AllocationFailed;
    Lent& lent = (*m_lent)[m_nextLent];
    m_nextLent = (m_nextLent + 1) % kLentItems;
    lent.slot = m_ring->Loan();
    lent.copy = *lent.slot;
    data->value.length = Data::kSize;
    data->bytes = lent.copy.bytes;
    if (size) *size = Data::kSize;
    return m_ring->Empty() ? None : KEL_MoreQueued;
  }

  // Takes back the sample just lent (its bytes are the record's only
  // member); anything else is refused (-224) and changes nothing. 19 when
  // there is no ring.
  KEL_Error GiveBack(const DeviceData* data) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Active()) return KEL_NotSupported;
    // The ring refuses any record but the one it lent last.
    const Data* slot = nullptr;
    if (m_lent)
      for (const Lent& lent : *m_lent)
        if (lent.copy.bytes == data->bytes) slot = lent.slot;
    return m_ring->ReturnLoan(slot) ? None : KEL_IllegalParameter;
  }

 private:
  bool Active() const { return m_ring && m_ring->Capacity() > 0; }

  bool ResizeLocked(uint32_t capacity) {
    capacity = std::min(capacity, kMaximum);
    if (capacity && !m_ring) {
      m_ring.reset(new (std::nothrow) Ring(kMaximum));
      if (!m_ring || !m_ring->Allocated()) {
        m_ring.reset();
        return false;
      }
    }
    return !m_ring || m_ring->SetCapacity(capacity);
  }

  // A post holds at most this many records; a copy is lent again only after
  // as many later loans, when the post that read it has been encoded.
  static constexpr unsigned kLentItems = KELDeviceX5::MAX_LENGTH_UPDATE_MESSAGE;
  struct Lent {
    Data copy;                   // what the poster reads
    const Data* slot = nullptr;  // where it is in the ring, for its return
  };

  mutable std::mutex m_mutex;
  std::unique_ptr<Ring> m_ring;
  std::unique_ptr<std::array<Lent, kLentItems>> m_lent;
  unsigned m_nextLent = 0;
  uint32_t m_count = 0;  // the count Follow saw last
  const char* m_owner;
  RingLoss m_loss;
};

#endif
