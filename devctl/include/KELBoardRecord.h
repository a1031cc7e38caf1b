#ifndef DEVCTL_KELBOARDRECORD_H
#define DEVCTL_KELBOARDRECORD_H

// The latest-value buffer of one reply kind of a loop board. A record type is
// the reply payload byte for byte (little-endian, packed) with its size:
//   struct KEL_OutputW5 { static constexpr unsigned kSize = 5; unsigned char bytes[kSize]; };
// and reads its fields by offset.
//
// Three copies, so that no reader waits on a callback and no reader sees a
// half-written record: the latest (under the buffer's lock; replies write
// it, GetLatest... copies it out), the delivered copy (the board's thread
// only; callbacks and observers get a pointer to it, valid during the call)
// and the posted copy (the update poster's thread only; dataByType lends a
// pointer to it). Storage is never freed while the board lives.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

// Little-endian fields of a record.
inline uint16_t KELRecordLE16(const unsigned char* at) {
  return static_cast<uint16_t>(at[0] | (at[1] << 8));
}
inline uint32_t KELRecordLE32(const unsigned char* at) {
  return static_cast<uint32_t>(at[0]) | (static_cast<uint32_t>(at[1]) << 8) |
         (static_cast<uint32_t>(at[2]) << 16) | (static_cast<uint32_t>(at[3]) << 24);
}
inline void KELRecordPutLE32(unsigned char* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// What the board's update-poster hooks need of a served record.
class KELServedRecord {
 public:
  virtual ~KELServedRecord() = default;
  virtual unsigned size() const = 0;
  // Copies the latest record into the posted copy and returns that.
  virtual void* Post() = 0;
  // The changed flag: set when a reply of the kind arrived (or a post was
  // handed back), read and cleared by dataTypeChanged.
  bool TakeChanged() { return m_changed.exchange(false); }
  void MarkChanged() { m_changed.store(true); }

 private:
  std::atomic<bool> m_changed{false};
};

template <class Record>
class KELBoardRecord : public KELServedRecord {
 public:
  static constexpr unsigned kSize = Record::kSize;
  static_assert(sizeof(Record::bytes) == Record::kSize, "a record is its payload bytes");

  unsigned size() const override { return kSize; }

  Record Get() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_latest;
  }
  void CopyOut(Record* out) const {
    if (!out) return;
    std::lock_guard<std::mutex> guard(m_mutex);
    *out = m_latest;
  }
  // Board's thread: a new record; returns the delivered copy.
  Record* Store(const unsigned char* bytes) {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      std::memcpy(m_latest.bytes, bytes, kSize);
    }
    std::memcpy(m_delivered.bytes, bytes, kSize);
    return &m_delivered;
  }
  // Board's thread: a change made in place (a relay bit the board acknowledged).
  template <class Change>
  Record* Update(Change change) {
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      change(m_latest);
      m_delivered = m_latest;
    }
    return &m_delivered;
  }
  void* Post() override {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_posted = m_latest;
    return m_posted.bytes;
  }

 private:
  mutable std::mutex m_mutex;
  Record m_latest{};
  Record m_delivered{};
  Record m_posted{};
};

#endif
