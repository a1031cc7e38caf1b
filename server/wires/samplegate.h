#ifndef INTERPRETER_X5_SAMPLEGATE_H
#define INTERPRETER_X5_SAMPLEGATE_H

// Tells a sample a board or device took since the one shown last. A device
// posts a data record at its subscribed rate whether or not its source
// sampled meanwhile, so the same record comes again and again while nothing
// acquires, and a record the source never filled comes as zeros. The head
// of a record names its sample: the time it was taken ({u32 seconds, u32
// nanoseconds}, little-endian, since the acquisition began) and, on a loop
// board, its sample number. A reading is shown only from a head newer than
// the last one passed, so that a monitor of a board that does not acquire
// gets nothing new, and a post that comes late (the device was slow, or the
// way to this host) never takes the place of a newer sample.
//
// A device starts its time and number again with each acquisition (an
// initiate, a program started again): an older head whose acquisition, as
// its time and its arrival here tell, began after the last head passed was
// taken is the first of a new one, and passes. A late post is one that
// arrives later than its samples came, by less than the age of the
// acquisition shown (less kRestartSlack, for the arrivals' own spread) and
// by less than kLateLimit. Each observer that shows readings keeps a gate
// of its own (every observer of a node sees every record).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace interpreter_X5 {

class samplegate {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxHead = 16;
  // A loop board's head: its time stamp and sample number.
  static constexpr std::size_t kBoardHead = 12;
  static constexpr std::chrono::milliseconds kRestartSlack{2000};
  static constexpr std::chrono::seconds kLateLimit{60};

  // True, and the head remembered, when `head` (its first `size` bytes, at
  // most kMaxHead, at least the 8 of the time) names a sample taken after
  // the last one passed, or the first of a new acquisition; false for a head
  // of zeros, the last one again or a late one. `arrived`: when the record
  // came.
  bool fresh(const void* head, std::size_t size, clock::time_point arrived = clock::now()) {
    return admit(head, size, arrived, false);
  }
  // The same, for a source that tells its samples apart otherwise (a
  // sequence number of its own) or posts the same one again: the last head
  // again passes too, and one of no time (which tells no age).
  bool notLate(const void* head, std::size_t size, clock::time_point arrived = clock::now()) {
    return admit(head, size, arrived, true);
  }
  // A loop board's record: its first kBoardHead bytes.
  bool freshBoard(const unsigned char* record) { return fresh(record, kBoardHead); }

 private:
  struct stamp {
    uint32_t seconds = 0, nanoseconds = 0, number = 0;
    clock::duration elapsed() const {
      return std::chrono::duration_cast<clock::duration>(std::chrono::seconds(seconds) +
                                                         std::chrono::nanoseconds(nanoseconds));
    }
    bool operator==(const stamp& o) const {
      return seconds == o.seconds && nanoseconds == o.nanoseconds && number == o.number;
    }
    bool operator<(const stamp& o) const {
      if (seconds != o.seconds) return seconds < o.seconds;
      if (nanoseconds != o.nanoseconds) return nanoseconds < o.nanoseconds;
      return number < o.number;
    }
  };
  static uint32_t le32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
  }
  static stamp stampOf(const unsigned char* head, std::size_t size) {
    stamp s;
    s.seconds = le32(head);
    s.nanoseconds = le32(head + 4);
    if (size >= 12) s.number = le32(head + 8);
    return s;
  }

  bool admit(const void* head, std::size_t size, clock::time_point arrived, bool again) {
    if (size > kMaxHead) size = kMaxHead;
    static const unsigned char kNever[kMaxHead] = {};
    if (size < 8) return false;
    if (std::memcmp(head, kNever, size) == 0) return again;
    const stamp taken = stampOf(static_cast<const unsigned char*>(head), size);
    // When its acquisition began, as this host's clock has it (the later the
    // record came, the later).
    const clock::time_point began = arrived - taken.elapsed();
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_seen) {
      if (taken == m_last) return again;
      if (taken < m_last) {
        const clock::duration later = began - m_began;
        if (later < kLateLimit && later < m_last.elapsed() - kRestartSlack) return false;
        m_began = began;  // a new acquisition
      } else if (began < m_began) {
        m_began = began;
      }
    } else {
      m_began = began;
    }
    m_last = taken;
    m_seen = true;
    return true;
  }

  std::mutex m_lock;
  stamp m_last;
  // When the acquisition of the last head passed began, at the earliest
  // its heads' arrivals tell.
  clock::time_point m_began{};
  bool m_seen = false;
};

}  // namespace interpreter_X5

#endif
