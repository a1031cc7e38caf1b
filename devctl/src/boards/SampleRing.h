#ifndef DEVCTL_BOARDS_SAMPLERING_H
#define DEVCTL_BOARDS_SAMPLERING_H

// The ring of acquired samples a board keeps for the update poster (the I/O
// loop boards, the Q-series integrators, the QD9 and the R14), which lends
// the oldest to the poster. The records are allocated a block at a time, when
// a push first reaches the block (a board that keeps a few samples pays for
// a few, not for the largest ring), and none is freed before the ring goes;
// a resize or a drop only changes the capacity and empties the ring, so a
// sample lent to the poster stays readable whatever the board's thread does
// meanwhile. One lock orders pushes,
// resizes, loans and returns. When to keep a ring, and which samples go in,
// is the board's own rule.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "KELDeviceRecords.h"

template <class Data>
class SampleRing {
 public:
  static constexpr uint32_t kMaximum = 65535;

  // Whether an output record's sample count asks for every sample to be kept.
  static bool Keeps(uint32_t count) { return count > 1 && count != 0xFFFFFFFFu; }

  // The ring proper: a fixed-capacity ring whose oldest record a new one
  // overwrites when full, and which lends its oldest record (taken out,
  // given back when sending failed, without a copy).
  class Ring {
   public:
    static constexpr unsigned kBlock = 1024;  // records allocated together

    unsigned Capacity() const { return m_size; }
    unsigned Size() const { return m_count; }
    bool Empty() const { return m_count == 0; }
    // The oldest record; null when empty.
    const Data* Front() const { return m_count ? At(Oldest()) : nullptr; }
    // Empties the ring and gives it a capacity up to kMaximum (0 holds
    // nothing); the records stay where they are.
    void SetCapacity(unsigned capacity) {
      m_size = std::min<unsigned>(capacity, kMaximum);
      Clear();
    }
    void Clear() {
      m_count = 0;
      m_head = 0;
    }
    // Copies the record in; the oldest goes when full. False for a ring of
    // capacity 0, or when the block it needs could not be allocated.
    bool PushBack(const Data& record) {
      if (m_size == 0) return false;
      if (m_head == m_size) m_head = 0;
      std::unique_ptr<Data[]>& block = m_blocks[m_head / kBlock];
      if (!block) block.reset(new (std::nothrow) Data[kBlock]());
      if (!block) return false;
      block[m_head % kBlock] = record;
      ++m_head;
      if (m_count < m_size) ++m_count;
      return true;
    }
    // The oldest record, taken out; null when empty.
    Data* Loan() {
      if (m_count == 0) return nullptr;
      Data* oldest = At(Oldest());
      --m_count;
      return oldest;
    }
    // Undoes the last loan: the record is the oldest again. False, and
    // nothing changed, when the ring is full or `loaned` is not the record
    // just lent.
    bool ReturnLoan(const Data* loaned) {
      if (!loaned || m_count >= m_size) return false;
      ++m_count;
      if (At(Oldest()) != loaned) {
        --m_count;
        return false;
      }
      return true;
    }

   private:
    unsigned Oldest() const {
      return m_head >= m_count ? m_head - m_count : m_size + m_head - m_count;
    }
    // Null while the record's block is not allocated.
    Data* At(unsigned index) const {
      Data* block = m_blocks[index / kBlock].get();
      return block ? block + index % kBlock : nullptr;
    }

    std::unique_ptr<Data[]> m_blocks[(kMaximum + kBlock - 1) / kBlock];
    unsigned m_size = 0;
    unsigned m_head = 0;   // where the next record goes; wrapped by the next push
    unsigned m_count = 0;  // records held, 0 to m_size
  };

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

  // Pushes when a ring exists (the oldest goes when it is full).
  void Push(const Data& sample) {
    Push(sample, [](const Ring&) { return true; });
  }
  // The same, when rule(ring) also agrees.
  template <class Rule>
  void Push(const Data& sample, Rule rule) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Active() && rule(*m_ring)) m_ring->PushBack(sample);
  }

  // The oldest sample on loan: 20 while more remain, 0 for the last, -401
  // when none was collected; 19 when there is no ring (the caller serves
  // the latest record instead).
  KEL_Error Lend(DeviceData* data, unsigned* size) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Active()) return KEL_NotSupported;
    if (m_ring->Empty()) return KEL_DataNotCollected;
    Data* sample = m_ring->Loan();
    data->value.length = Data::kSize;
    data->bytes = sample->bytes;
    if (size) *size = Data::kSize;
    return m_ring->Empty() ? None : KEL_MoreQueued;
  }

  // Takes back the sample just lent (its bytes are the record's only
  // member); anything else is refused (-224) and changes nothing. 19 when
  // there is no ring.
  KEL_Error GiveBack(const DeviceData* data) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Active()) return KEL_NotSupported;
    const auto* sample = reinterpret_cast<const Data*>(data->bytes);
    return m_ring->ReturnLoan(sample) ? None : KEL_IllegalParameter;
  }

 private:
  bool Active() const { return m_ring && m_ring->Capacity() > 0; }

  bool ResizeLocked(uint32_t capacity) {
    capacity = std::min(capacity, kMaximum);
    if (capacity && !m_ring) {
      m_ring.reset(new (std::nothrow) Ring);
      if (!m_ring) return false;
    }
    if (m_ring) m_ring->SetCapacity(capacity);
    return true;
  }

  mutable std::mutex m_mutex;
  std::unique_ptr<Ring> m_ring;
  uint32_t m_count = 0;  // the count Follow saw last
};

#endif
