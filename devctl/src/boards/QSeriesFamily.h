#ifndef DEVCTL_SRC_BOARDS_QSERIESFAMILY_H
#define DEVCTL_SRC_BOARDS_QSERIESFAMILY_H

// What the current integrators Q24, Q77, Q13 and Q19 share: record fields,
// range factors, the integration time of a fast update, the three forms of
// a data reply and the periodic reads.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "KELBoardRecord.h"
#include "KELDeviceRecords.h"
#include "KELLoopMessage.h"
#include "KELTimer.h"
#include "KELTypes.h"

namespace qseries {

// Records begin with {TimeSpec, sample number, trigger count, status byte}.
constexpr unsigned kSampleNumberOffset = 8;
constexpr unsigned kTriggerCountOffset = 12;
constexpr unsigned kStatusOffset = 16;
constexpr unsigned kHeaderlessSkip = 12;  // a data reply without its first 12 bytes

inline float Float(const unsigned char* at) {
  uint32_t bits = KELRecordLE32(at);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

inline void PutFloat(unsigned char* at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  KELRecordPutLE32(at, bits);
}

inline int16_t Short(const unsigned char* at) { return static_cast<int16_t>(KELRecordLE16(at)); }

inline void Stamp(unsigned char* record, const TimeSpec& stamp) {
  KELRecordPutLE32(record, static_cast<uint32_t>(stamp.seconds));
  KELRecordPutLE32(record + 4, static_cast<uint32_t>(stamp.nanoseconds));
}

// Amperes per count of a full-scale code in units of 10 pA (32768 counts),
// computed in double and stored as float, divided by 2^gain.
inline float RangeFactor(unsigned code, unsigned gainExponent = 0) {
  return static_cast<float>(code * 1e-12 * 10.0 / 32768.0 / std::ldexp(1.0, gainExponent % 32));
}

// A period in whole microseconds: saturated, NaN and negative periods as 0
// (a plain conversion is undefined out of range).
inline uint32_t Microseconds(float period) {
  const double us = static_cast<double>(period) * 1e6;
  if (!(us > 0)) return 0;
  if (us >= static_cast<double>(std::numeric_limits<uint32_t>::max()))
    return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(us);
}

// The integration time of the fast-update sample numbered `number`: the
// period, or with s sub-samples the k-th (k = number mod s, s for 0) part of
// it in whole microseconds.
inline float IntegrationTime(float period, unsigned subSamples, uint32_t number) {
  if (subSamples < 2) return period;
  uint32_t k = number % subSamples;
  if (k == 0) k = subSamples;
  const uint32_t step = Microseconds(period) / subSamples;
  return static_cast<float>(k) * 1e-6f * static_cast<float>(step);
}

// A data reply into the latest record, by its length:
//  - the record less its first 12 bytes: stamped with `stamp`, its trigger
//    count copied to the sample number, and the message's payload becomes
//    the whole record, so callback objects see what the observer sees;
//  - the whole record: stored; `push(previous sample number, record)`;
//  - `thirdSize` bytes (0: none): placed by `third(record, bytes)`.
// Null for any other length, the record unchanged.
template <class Data, class Third, class Push>
Data* ApplyDataReply(KELBoardRecord<Data>& record, KELLoopInMessage* message, const TimeSpec& stamp,
                     unsigned thirdSize, Third third, Push push) {
  constexpr unsigned kSize = Data::kSize;
  const KELLoopMessage::Message payload = message->GetData();
  if (!payload.data) return nullptr;
  if (payload.length == kSize - kHeaderlessSkip) {
    Data* delivered = record.Update([&](Data& data) {
      std::memcpy(data.bytes + kHeaderlessSkip, payload.data, kSize - kHeaderlessSkip);
      Stamp(data.bytes, stamp);
      std::memcpy(data.bytes + kSampleNumberOffset, data.bytes + kTriggerCountOffset, 4);
    });
    message->SetData(delivered->bytes, kSize);
    return delivered;
  }
  if (payload.length == kSize) {
    const uint32_t previous = record.Get().sampleNumber();
    Data* delivered = record.Store(payload.data);
    push(previous, *delivered);
    return delivered;
  }
  if (thirdSize && payload.length == thirdSize)
    return record.Update([&](Data& data) { third(data, payload.data); });
  return nullptr;
}

// Periodic reads from the board's thread: due once per period, off at 0.
class Readback {
 public:
  void SetPeriod(unsigned ms) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_timer.ResetTimerExpiration(ms);
    m_timer.ResetTimer();
    m_enabled.store(ms != 0);
  }
  bool Enabled() const { return m_enabled.load(); }
  // Milliseconds until Due turns true.
  uint32_t DueIn() const {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_timer.RemainingMs();
  }
  // True once per expiry, restarting the timer.
  bool Due() {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_enabled.load() || !m_timer.CheckTimerExpired()) return false;
    m_timer.ResetTimer();
    return true;
  }

 private:
  mutable std::mutex m_mutex;
  KELTimer m_timer{1};
  std::atomic<bool> m_enabled{false};
};

}  // namespace qseries

// The two forms of a board command, defined in the model's source. Each
// returns the result of handing on (asynchronous) or of the exchange
// (synchronous), or true whatever happened where the flag says so.
#define QSERIES_COMMAND_PAIR(Class, Method, Parameters, Command, Payload, AsyncTrue, SyncTrue) \
  bool Class::Method(Parameters KELMessagePriority priority, void (*callback)(KEL_Return)) {   \
    const bool sent = SendCommand(Command, Payload, priority, callback);                       \
    return (AsyncTrue) || sent;                                                                \
  }                                                                                            \
  bool Class::Method(Parameters KEL_Return* result) {                                          \
    const bool exchanged = SendCommand(Command, Payload, result);                              \
    return (SyncTrue) || exchanged;                                                            \
  }

// A family operation the model does not have: false, nothing sent, the
// result untouched.
#define QSERIES_UNSUPPORTED(Class, Method, Parameters)                                      \
  bool Class::Method(Parameters KELMessagePriority, void (*)(KEL_Return)) { return false; } \
  bool Class::Method(Parameters KEL_Return*) { return false; }

#define QSERIES_ARGS(...) __VA_ARGS__,
#define QSERIES_NONE

#endif
