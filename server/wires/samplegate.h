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
// gets nothing new, and a post that comes late (the device was slow, the way
// to this host, or a post the device sent again after its deadline) never
// takes the place of a newer sample.
//
// Which head is newer, older or the first of a new run:
// - one seen already (passed or dropped, among the last kRemembered) is a
//   post sent again: dropped, however late it comes (fresh only: a head
//   that notLate takes need not name one sample);
// - one older than the last passed starts a new acquisition (time and
//   number start again at each initiate, or a program started again) when,
//   as its time and its arrival here tell, its acquisition began after the
//   last head passed was taken, less kRestartSlack for the arrivals' spread;
// - otherwise its source's clock stepped back, and it starts a new run of
//   that source, said in one line naming the wire, when it went back by
//   more than kStepSlack and, on a board whose records carry one, its
//   sample number went on; one older by less, or older by its number too,
//   is a late post, dropped;
// - late posts that keep coming, each newer than the one before, for
//   kSeriesLimit are a new run as well (a source that started again as this
//   host could not tell): readings are never held back longer unseen.
// Each observer that shows readings keeps a gate of its own (every
// observer of a node sees every record).

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace interpreter_X5 {

class wire;

class samplegate {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::size_t kMaxHead = 16;
  // A loop board's head: its time stamp and sample number.
  static constexpr std::size_t kBoardHead = 12;
  static constexpr std::chrono::milliseconds kRestartSlack{2000};
  static constexpr std::chrono::milliseconds kStepSlack{2000};
  static constexpr std::chrono::milliseconds kSeriesLimit{1000};
  // Heads remembered to tell a post sent again: more than a device holds
  // back for a host that is slow to take its posts, at its usual rates.
  static constexpr std::size_t kRemembered = 256;

  // owner: the wire the line of a new run names; none: no line (a gate
  // beside another that says it).
  explicit samplegate(const wire* owner = nullptr) : m_owner(owner) {}

  // True, and the head remembered, when `head` (its first `size` bytes, at
  // most kMaxHead, at least the 8 of the time) names a sample taken after
  // the last one passed, or the first of a new acquisition or run; false
  // for a head of zeros, the last one again, one seen already or a late
  // one. `arrived`: when the record came.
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

  // Under the lock: whether `s` was seen among the last kRemembered heads;
  // remembered from now on either way.
  bool seenBefore(const stamp& s) {
    for (std::size_t i = 0; i < m_count; ++i)
      if (m_heads[i] == s) return true;
    m_heads[m_next] = s;
    m_next = (m_next + 1) % kRemembered;
    if (m_count < kRemembered) ++m_count;
    return false;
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
    clock::duration stepped{};
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_seen) {
        if (taken == m_last) return again;
        // A head that does not name one sample alone is not remembered.
        if (!again && seenBefore(taken)) return false;
        if (taken < m_last) {
          if (!newRun(taken, size >= kBoardHead, began, arrived, &stepped)) return false;
          m_began = began;
        } else if (began < m_began) {
          m_began = began;
        }
      } else {
        if (!again) seenBefore(taken);
        m_began = began;
      }
      m_late = false;
      m_last = taken;
      m_seen = true;
    }
    if (stepped > clock::duration::zero()) sayNewRun(stepped);
    return true;
  }

  // Under the lock, for a head older than the last passed: whether it
  // begins a new acquisition or run (*stepped: how far its clock went back,
  // for the line of a new run; zero for a new acquisition), or is late.
  bool newRun(const stamp& taken, bool numbered, clock::time_point began, clock::time_point arrived,
              clock::duration* stepped) {
    const clock::duration back = m_last.elapsed() - taken.elapsed();
    // Its time went back, its number on (equal numbers tell nothing: a
    // record of time alone, or a board that does not count).
    const bool numberOn = numbered && taken.number > m_last.number;
    const bool numberBack = numbered && taken.number < m_last.number;
    if (numberOn && back > kStepSlack) {
      *stepped = back;
      return true;
    }
    if (!numberOn && began - m_began >= m_last.elapsed() - kRestartSlack) return true;
    if (!numberOn && !numberBack && back > kStepSlack) {
      *stepped = back;
      return true;
    }
    // Late: a series of them that goes on is a run this host could not tell.
    if (m_late && m_lateLast < taken) {
      m_lateLast = taken;
      if (arrived - m_lateSince < kSeriesLimit) return false;
      *stepped = back > clock::duration::zero() ? back : clock::duration(1);
      return true;
    }
    m_late = true;
    m_lateLast = taken;
    m_lateSince = arrived;
    return false;
  }
  // The line of a new run (samplegate.cpp).
  void sayNewRun(clock::duration back) const;

  std::mutex m_lock;
  stamp m_last;
  // When the acquisition of the last head passed began, at the earliest
  // its heads' arrivals tell.
  clock::time_point m_began{};
  bool m_seen = false;
  // The heads seen last, a ring.
  std::array<stamp, kRemembered> m_heads{};
  std::size_t m_next = 0, m_count = 0;
  // Late heads since the last one passed: the newest, and when the first
  // of their rising series came.
  bool m_late = false;
  stamp m_lateLast;
  clock::time_point m_lateSince{};
  const wire* const m_owner;
};

}  // namespace interpreter_X5

#endif
