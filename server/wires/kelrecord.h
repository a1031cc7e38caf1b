#ifndef INTERPRETER_X5_KELRECORD_H
#define INTERPRETER_X5_KELRECORD_H

// Shared pieces of the device wires: the last record of one kind that a
// device reported, a client's written value read as the number a command or
// record field takes, and what the networked models' wires show of their
// registers and versions.
//
// Records arrive on the node's messaging thread and on the host update
// service's while a client's write copies them on the writer's thread: a
// record is replaced whole under its lock and handed out as an immutable
// snapshot, so no reader ever sees half of one.

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KELDeviceRecords.h"
#include "KELTypes.h"
#include "KEL_Return.h"
#include "core/PropertyValue.h"
#include "core/wire.h"

class KELDeviceX5;

namespace interpreter_X5 {

template <class T>
class kelrecord {
 public:
  // A record and how many records came before it.
  struct snapshot {
    std::shared_ptr<const T> record;
    uint64_t generation = 0;
  };

  // The latest record; null before the first.
  std::shared_ptr<const T> get() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_record;
  }
  snapshot current() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return {m_record, m_generation};
  }
  // Replaces the record by a copy of r; true when it is the first.
  bool set(const T& r) {
    bool first = false;
    store(r, nullptr, &first);
    return first;
  }
  // Caches a copy of r and hands it to show(record, first) while holding
  // the order lock, so that two threads' records reach the channels in the
  // order they were cached. For a write's read-back of the record it sent,
  // copied at generation *copiedAt, nothing happens when a record came in
  // since: what the device reported while the write was on its way stands.
  // Null copiedAt caches in every case. The lock is recursive: a channel's
  // client handler may write the same record back from inside show.
  template <class Show>
  void publish(const T& r, const uint64_t* copiedAt, Show&& show) {
    std::lock_guard<std::recursive_mutex> order(m_order);
    bool first = false;
    if (const auto cached = store(r, copiedAt, &first)) show(*cached, first);
  }
  // A write's record: the record now cached, or null when a record came in
  // since copiedAt.
  std::shared_ptr<const T> keep(const T& r, uint64_t copiedAt) {
    return store(r, &copiedAt, nullptr);
  }
  // For a worker about to show a record: a device's record is cached (true);
  // one a write kept is shown only while it is still the cached one, since a
  // later write or the device may have replaced it meanwhile.
  bool admit(const std::shared_ptr<const T>& record, bool kept) {
    if (!kept) {
      set(*record);
      return true;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    return m_record == record;
  }

 private:
  std::shared_ptr<const T> store(const T& r, const uint64_t* copiedAt, bool* first) {
    auto copy = std::make_shared<const T>(r);
    std::lock_guard<std::mutex> guard(m_lock);
    if (copiedAt && *copiedAt != m_generation) return nullptr;
    if (first) *first = !m_record;
    m_record = copy;
    ++m_generation;
    return copy;
  }

  std::recursive_mutex m_order;  // publish only; before m_lock
  mutable std::mutex m_lock;
  std::shared_ptr<const T> m_record;
  uint64_t m_generation = 0;
};

// A client's written value (the channel's set point) read as the number a
// command or a record field takes, from whatever numeric kind was written.
// Every wire reads it here, one of two ways: the checked reads (setPointAs...)
// tell whether the value holds a number that fits, so that the write can be
// refused; the plain reads, which the board wires send on as they come, read
// no number as 0 and saturate.

// As a double; false for a kind that holds no single number (texts,
// sequences, none).
bool setPointAsNumber(const VantorDDS::PropertyValue& v, double* out);
// As a 64-bit integer: integer kinds as they are, other numbers truncated
// toward zero; false for NaN, a number beyond the range or no number.
bool setPointAsInteger(const VantorDDS::PropertyValue& v, int64_t* out);
// As a 32-bit integer: as above, and false for a value outside the range.
bool setPointAsInt32(const wire::channel& c, int32_t* out);
// As a boolean: any number but 0 is true; false when there is no number.
bool setPointAsBool(const wire::channel& c, bool* out);
// As a float (a double narrowed); false when there is no number or one
// beyond the float's range.
bool setPointAsFloat(const wire::channel& c, float* out);
// Every element of a numeric sequence, or a single number as one element;
// false for texts and nested values.
bool setPointAsNumbers(const wire::channel& c, std::vector<double>* out);
// A double truncated toward zero into a 32-bit integer; false for NaN and
// values outside the range.
bool truncatedInt32(double v, int32_t* out);
// A double narrowed to a float; false for a finite value beyond the float's
// range (NaN and infinities pass).
bool narrowedFloat(double v, float* out);

// The plain reads: a float is truncated toward zero and saturates at the
// 64-bit range (NaN is 0); no number reads as 0 (false).
int64_t setPointInteger(const wire::channel& c);
float setPointFloat(const wire::channel& c);
bool setPointBoolean(const wire::channel& c);

// Integer words travel in float-sequence channels by their bit pattern.
inline float intToFloat(int32_t word) {
  float f;
  std::memcpy(&f, &word, sizeof f);
  return f;
}
inline int32_t floatToInt(float f) {
  int32_t word;
  std::memcpy(&word, &f, sizeof word);
  return word;
}

// One register through a networked model's blocking calls (the register
// operations the R36 and Q51 wires offer scripts).
struct registeraccess {
  uint32_t offset = 0;
  uint32_t contents = 0;
  int16_t status = 0;  // the KEL_Error of the access
};

template <class Model>
int16_t writeOneRegister(Model& model, unsigned offset, unsigned contents) {
  RegisterValue entry{offset, contents};
  RegisterContents registers{1, &entry};
  return static_cast<int16_t>(model.SetRegisterContents(registers));
}

template <class Model>
registeraccess readOneRegister(Model& model, unsigned offset) {
  registeraccess answer;
  if (!model.isRunning()) {
    answer.status = KEL_Timeout;  // as the blocking commands answer
    return answer;
  }
  RegisterValue entry{offset, 0};
  RegisterContents registers{1, &entry};
  KEL_Return result;
  model.GetRegisterContents(&registers, &result);
  answer.status = static_cast<int16_t>(result.Status);
  const auto* read = static_cast<const RegisterContents*>(result.Data);
  if (result.Status == None && read && read->count == 1 && read->entries) {
    answer.offset = read->entries[0].reg;
    answer.contents = read->entries[0].value;
  }
  return answer;
}

// What the R36 and Q51 wires show of their device once they hear from it:
// each firmware version as "a.b.c.d" (string_in_fpga, _software_rev,
// _secondary_fpga, _rtp_rev, _hardware_rev, and string_in_firmware over their
// sum), the serial number and the registers' base address.
void updateVersionSubwires(const mainwire& w, const KELDeviceX5& device, uint32_t baseAddress);

}  // namespace interpreter_X5

#endif
