#ifndef DEVCTL_BOARDS_SAMPLERING_H
#define DEVCTL_BOARDS_SAMPLERING_H

// The data buffer of the I/O loop boards (L3, L6, Y2, Y8): it exists while
// the board's output record asks the board to buffer more than one sample,
// holds up to that many samples, and lends the oldest to the update poster.
// The records are allocated once, at the largest size, and only emptied
// and resized afterwards, so that a sample lent to the poster stays
// readable whatever the board's thread does meanwhile. One lock orders
// pushes, resizes, loans and returns.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "CircularBuffer.h"
#include "KELDeviceRecords.h"

template <class Data>
class SampleRing {
 public:
  static constexpr uint32_t kMaximum = 65535;

  // Follows the sample count of a new output record; the ring is emptied
  // whenever the count changed. False when the ring could not be allocated.
  bool Follow(uint32_t count) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (count == m_count) return true;
    m_count = count;
    const bool keep = count > 1 && count != 0xFFFFFFFFu;
    if (keep && !m_ring) {
      m_ring.reset(new CircularBuffer<Data>(kMaximum));
      if (!m_ring->Allocated()) m_ring.reset();
    }
    if (m_ring) m_ring->SetCapacity(keep ? std::min(count, kMaximum) : 0);
    return m_ring || !keep;
  }

  bool Exists() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return Active();
  }

  unsigned Size() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return Active() ? m_ring->Size() : 0;
  }

  void Push(const Data& sample) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (Active()) m_ring->PushBack(sample);
  }

  void Clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_ring) m_ring->Clear();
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

  // Takes a lent sample back; 19 when there is no ring.
  KEL_Error GiveBack(const DeviceData* data) {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!Active()) return KEL_NotSupported;
    const auto* sample = reinterpret_cast<const Data*>(data->bytes);
    return m_ring->ReturnLoan(sample) ? None : KEL_IllegalParameter;
  }

 private:
  bool Active() const { return m_ring && m_ring->Capacity() > 0; }

  mutable std::mutex m_mutex;
  std::unique_ptr<CircularBuffer<Data>> m_ring;
  uint32_t m_count = 0;
};

#endif
