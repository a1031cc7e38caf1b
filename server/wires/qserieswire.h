#ifndef INTERPRETER_X5_QSERIESWIRE_H
#define INTERPRETER_X5_QSERIESWIRE_H

// What the device wires of the current-integrator boards (Q24, Q77, Q13,
// Q19) share: record fields read by offset, the trigger-source mapping, the
// channel vector of a data record, written values narrowed to command
// arguments, the four configuration entries and the periodic worker.
//
// Records are the boards' little-endian payloads; every field is read by
// its byte offset, never by overlaying a struct.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KELBoard.h"
#include "KELDeviceRecords.h"
#include "core/PropertyValue.h"
#include "core/active_object.h"
#include "core/wire.h"
#include "wires/kelrecord.h"
#include "wires/kelwire.h"

namespace interpreter_X5 {
namespace qseries {

inline uint16_t u16(const unsigned char* record, unsigned at) {
  return static_cast<uint16_t>(record[at] | (record[at + 1] << 8));
}
inline int16_t s16(const unsigned char* record, unsigned at) {
  return static_cast<int16_t>(u16(record, at));
}
inline uint32_t u32(const unsigned char* record, unsigned at) {
  return record[at] | (record[at + 1] << 8) | (record[at + 2] << 16) |
         (static_cast<uint32_t>(record[at + 3]) << 24);
}
inline float f32(const unsigned char* record, unsigned at) {
  const uint32_t bits = u32(record, at);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Channel value 3 is board code 5, 4 is 6; every other value is its own code.
int64_t triggerSourceToBoard(int64_t value);
int triggerSourceFromBoard(int code);

// Trigger counts are published modulo 2147483647.
inline int triggerCount(uint32_t count) { return static_cast<int>(count % 2147483647u); }

// The channel vector of a data record with n inputs: element 0 the trigger
// count, 1 + i the current of input i (its charge over the divisor), n + 1 + i
// its charge; both -10000 for an input whose error bit is set. Without
// currents (a record that carries none) elements 1 to n of good inputs are
// the charge divided by 1.
VantorDDS::FloatSeq channelVector(uint32_t triggerCount, uint32_t errorBits, const float* charges,
                                  unsigned n, float divisor);

template <class T>
T saturated(int64_t v) {
  const int64_t lo = static_cast<int64_t>(std::numeric_limits<T>::min());
  const int64_t hi = static_cast<int64_t>(std::numeric_limits<T>::max());
  return static_cast<T>(v < lo ? lo : (v > hi ? hi : v));
}
// A float truncated toward zero into T, saturating; NaN is 0.
template <class T>
T saturatedFloat(double v) {
  if (v != v) return 0;
  const double lo = static_cast<double>(std::numeric_limits<T>::min());
  const double hi = static_cast<double>(std::numeric_limits<T>::max());
  if (v <= lo) return std::numeric_limits<T>::min();
  if (v >= hi) return std::numeric_limits<T>::max();
  return static_cast<T>(v);
}
// Narrowed as the board's argument type takes it (wrapping: -1 is all bits).
template <class T>
T narrowed(int64_t v) {
  return static_cast<T>(static_cast<uint64_t>(v));
}

// "period", "bias", "capacitor" and "triggerSource": the values a board's
// "configuration" elements may set.
void addConfigurationEntries(kelwire::configurationMap_t& entries);
// The integer value of an entry; 0 when the entry is missing or unset.
int configurationInteger(const kelwire::configurationMap_t& entries, const std::string& name);

// Runs a wire's periodic board commands on one thread. The commands are
// scheduled at construction and run once start() is first called; a further
// start() leaves the running thread alone (one thread per wire however
// often the device manager reconfigures). stop() ends them for good.
class worker {
 public:
  worker();
  ~worker();
  worker(const worker&) = delete;
  worker& operator=(const worker&) = delete;

  void schedule(std::function<void()> command, long periodMs);
  void start();
  void stop();
  bool started() const { return m_started.load(); }

 private:
  std::mutex m_mutex;  // orders start and stop
  std::atomic<bool> m_started{false};
  bool m_stopped = false;
  vantor::active_object m_object;
};

// "<prefix> event] <text>" to the log.
void logEvent(const char* prefix, const DeviceEvent* event);
// The initiate write of a command sub-wire.
void initiate(KELBoard* board, const wire::channel& c, const char* unhandled, const char* error);

// Reads the board's output record into `record`; false (the code in
// `result`) when the read failed.
template <unsigned N>
bool readOutput(KELBoard* board, unsigned char (&record)[N], KEL_Return& result) {
  std::memset(record, 0, N);
  result.Data = record;
  board->GetOutput(&result);
  result.Data = nullptr;
  return result.Status == None;
}

// The observer of a state sub-wire: logs the board's device events as the
// model's prefix, " event] " and the event's text.
template <class A>
class eventlogger : public A {
 public:
  explicit eventlogger(const char* prefix) : m_prefix(prefix) {}
  bool ProcessDeviceEvent(DeviceEvent* event) override {
    logEvent(m_prefix, event);
    return true;
  }

 private:
  const char* const m_prefix;
};

// The initiate sub-wire: "digital_out_initiate" true initiates the board,
// false aborts it.
template <class D, class O>
class commandwire : public kelsettablewire<D, O> {
 public:
  void serviceSetConst(const wire::channel& c) override {
    initiate(this->m_device, c, m_unhandled, m_error);
  }

 protected:
  commandwire(O* owner, D* board, const char* unhandled, const char* error)
      : kelsettablewire<D, O>(KEL_ChannelDigital, KEL_ChannelOut, board, owner),
        m_unhandled(unhandled),
        m_error(error) {}

 private:
  const char* const m_unhandled;
  const char* const m_error;
};

}  // namespace qseries
}  // namespace interpreter_X5

#endif
