/*
 * Carries values between the boards and the channels of the device wires that share this code.
 * Board fields become a channel code or one float vector, and a written channel becomes a clamped
 * integer or an initiate or abort call, with failures handed to loopboard::refuse. The worker
 * wraps one active object, and its mutex puts start() and stop() in order, so a wire can be
 * configured repeatedly and still be ended once.
 */
#include "wires/qserieswire.h"

#include <chrono>
#include <cmath>

#include "wires/deviceevent.h"
#include "wires/loopboard.h"
#include "wires/kelrecord.h"

namespace interpreter_X5 {
namespace qseries {

namespace {

const float kInputError = -10000.0f;

}  // namespace

// Inverse of triggerSourceFromBoard() for the remapped values: 3 goes out as 5 and comes back as
// 3, so both switches have to change together.
int64_t triggerSourceToBoard(int64_t value) {
  switch (value) {
    case 3:
      return 5;
    case 4:
      return 6;
    default:
      return value;
  }
}

int triggerSourceFromBoard(int code) {
  switch (code) {
    case 5:
      return 3;
    case 6:
      return 4;
    default:
      return code;
  }
}

VantorDDS::FloatSeq channelVector(uint32_t count, uint32_t errorBits, const float* charges,
                                  unsigned n, float divisor) {
  VantorDDS::FloatSeq values;
  values.length(1 + 2 * n);
  values[0] = static_cast<float>(triggerCount(count));
  for (unsigned i = 0; i < n; ++i) {
    // Bit i belongs to input i: with n = 4 and errorBits 2, elements 2 and 6 get the error value.
    if (errorBits & (1u << i)) {
      values[1 + i] = kInputError;
      values[n + 1 + i] = kInputError;
    } else {
      values[1 + i] = charges[i] / divisor;
      values[n + 1 + i] = charges[i];
    }
  }
  return values;
}

void addConfigurationEntries(kelwire::configurationMap_t& entries) {
  struct entry {
    const char* name;
    KELChannelDataType type;
  };
  static const entry kEntries[] = {{"period", KEL_ChannelAnalog},
                                   {"bias", KEL_ChannelInteger},
                                   {"capacitor", KEL_ChannelInteger},
                                   {"triggerSource", KEL_ChannelInteger}};
  for (const entry& e : kEntries)
    entries[e.name] = std::make_shared<wire::channel>(e.name, e.type, KEL_ChannelOut);
}

int configurationInteger(const kelwire::configurationMap_t& entries, const std::string& name) {
  const auto found = entries.find(name);
  if (found == entries.end() || !found->second) return 0;
  // The set point is 64 bits wide; clamping turns 3000000000 into 2147483647 where a plain cast
  // would wrap.
  return saturated<int32_t>(setPointInteger(*found->second));
}

void logEvent(const char* prefix, const DeviceEvent* event) { logDeviceEvent(prefix, *event); }

void initiate(KELBoard* board, const wire::channel& c, const char* unhandled, const char* error) {
  const std::string name = c.wireName();
  // The name is tested before the set point is read, so no other channel can initiate or abort the
  // board.
  if (name != "digital_out_initiate") {
    loopboard::refuse(c, unhandled + name, "no such command");
    return;
  }
  KEL_Return result;
  if (setPointBoolean(c))
    board->Initiate(&result);
  else
    board->Abort(&result);
  if (result.Status != None) loopboard::refuse(c, error, result);
}

// ------------------------------------------------------------ worker

worker::worker() : m_object(1) {}

worker::~worker() { stop(); }

void worker::schedule(std::function<void()> command, long periodMs) {
  m_object.schedule(std::move(command), std::chrono::milliseconds(periodMs));
}

void worker::start() {
  std::lock_guard<std::mutex> guard(m_mutex);
  // m_started keeps the thread single, and m_stopped keeps a late start() from reviving a stopped
  // worker.
  if (m_stopped || m_started.load()) return;
  m_started.store(true);
  m_object.start();
}

void worker::stop() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_stopped) return;
  m_stopped = true;
  // The join runs under the mutex, so a concurrent start() or stop() waits for it and then finds
  // m_stopped set.
  m_object.stop();
  m_object.join();
}

}  // namespace qseries
}  // namespace interpreter_X5
