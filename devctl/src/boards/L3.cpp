// The L3 analog input board on the board pattern: its command table, the
// bookkeeping of each reply, fast I/O calibrated and corrected for the
// board temperature, the data buffer, observer and channels.

#include "L3.h"

#include <cstring>

#include "KELBoardSimulators.h"
#include "SampledBoard.h"

namespace {

constexpr KELBoardCommand kCalibrate{L3::CALIBRATE, "CALIBRATE"};
constexpr KELBoardCommand kRange{L3::CONFIGURERANGE, "CONFIGURERANGE"};
constexpr KELBoardCommand kCalibrateClear{L3::CALIBRATECLEAR, "CALIBRATECLEAR"};

}  // namespace

// The exported constants, defined once.
const uint32_t L3::ANIN_COUNT;
const uint32_t L3::RANGE_COUNT;
const uint32_t L3::MAX_DATA_BUFFER;

L3::L3(const char* name, unsigned char address, KELHardware* parent)
    : KELSampledBoard(name, KEL_L3, address, parent) {
  // Until a full scale is known, both inputs assume 10 over 32768 counts, about 0.000305 per
  // count.
  m_lsb[0] = m_lsb[1] = 10.0f / 32768.0f;
  m_output.Update([](KEL_OutputL3& output) { KELRecordPutFloat(output.bytes, -1.0f); });
}

// The messaging thread calls this part's handlers: it stops before they go.
L3::~L3() { Shutdown(); }

// ---------------------------------------------------------------- commands

#define L3_COMMAND_PAIR(Method, Parameters, Command, Payload)                             \
  bool L3::Method(Parameters KELMessagePriority priority, void (*callback)(KEL_Return)) { \
    return SendCommand(Command, Payload, priority, callback);                             \
  }                                                                                       \
  bool L3::Method(Parameters KEL_Return* result) { return SendCommand(Command, Payload, result); }

// The trailing comma joins a command's own parameters to the priority or result that follows;
// L3_NONE expands to nothing, so no stray comma is left.
#define L3_ARGS(...) __VA_ARGS__,
#define L3_NONE

L3_COMMAND_PAIR(SetCalibration, L3_ARGS(const KEL_CalibrationL3& calibration), kCalibrate,
                KELPayload().Raw(calibration.bytes, KEL_CalibrationL3::kSize))
L3_COMMAND_PAIR(SetRange, L3_ARGS(unsigned char input, unsigned char range), kRange,
                KELPayload().U8(input).U8(range))
L3_COMMAND_PAIR(ClearCalibration, L3_NONE, kCalibrateClear, KELPayload::Empty())

#undef L3_COMMAND_PAIR
#undef L3_ARGS
#undef L3_NONE

float L3::LSBSize(unsigned input) const {
  // The sizes are rewritten by UpdateCalibrationFactors as replies arrive, hence the lock. An
  // input out of range reads as 0.
  std::lock_guard<std::mutex> guard(m_factorMutex);
  return input < ANIN_COUNT ? m_lsb[input] : 0.0f;
}

// ---------------------------------------------------------------- replies

void L3::UpdateCalibrationFactors() {
  // Has to run after either record changes, because the size of a count depends on both: the
  // configuration names the range, the value record gives that range's full scale. Copies are
  // taken first, so m_factorMutex is held for the arithmetic alone.
  const KEL_ValueL3 value = m_value.Get();
  const KEL_ConfigurationL3 configuration = m_configuration.Get();
  std::lock_guard<std::mutex> guard(m_factorMutex);
  for (unsigned input = 0; input < ANIN_COUNT; ++input) {
    const unsigned range = configuration.range(input);
    if (range >= RANGE_COUNT) continue;  // not a range of this board: keep the last size
    const float fullScale = value.fullScale(range);
    // A full scale of 5 gives 5 / 32768, about 0.000153 per count. Zero keeps the last size, which
    // would otherwise turn every reading into 0 before offset and gain.
    if (fullScale != 0.0f) m_lsb[input] = fullScale / 32768.0f;
  }
}

void L3::TemperatureArrived(float temperature) {
  // m_temperature is written inside the update of m_data because ProcessFastIO reads and writes it
  // there too; keep both under the same update.
  m_data.Update([&](KEL_DataL3&) { m_temperature = temperature; });
}

// Command replies are booked from the arguments that were sent, not from the reply's payload.
// Without an outgoing message the code is 0, and without data the length is 0, so the length
// checks below also guard against a null argument.
void L3::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  const unsigned char code = out ? out->GetCommand() : 0;
  KELLoopMessage::Message sent = out ? out->GetData() : KELLoopMessage::Message{0, nullptr};
  const unsigned char* arg = sent.data;
  const unsigned length = arg ? sent.length : 0;
  switch (code) {
    case CALIBRATE:
      if (length != KEL_CalibrationL3::kSize && length != KEL_CalibrationL3::kShortSize) {
        ProcessCorruptMessage(message);
        return;
      }
      // The short form overwrites just the front of the record; the bytes behind it keep their
      // earlier values.
      m_calibration.Update([&](KEL_CalibrationL3& c) { std::memcpy(c.bytes, arg, length); });
      m_calibration.MarkChanged();
      break;
    case CONFIGURERANGE:
      if (length >= 2 && arg[0] < ANIN_COUNT) {
        // Arguments {1, 2} put input 1 on range 2. A short argument or an unknown input changes
        // nothing, and the reply is still completed below.
        m_configuration.Update([&](KEL_ConfigurationL3& c) { c.bytes[arg[0]] = arg[1]; });
        // The sizes are recomputed before the change is marked, so that they already fit the new
        // range by then.
        UpdateCalibrationFactors();
        m_configuration.MarkChanged();
      }
      break;
    case FETCHTEMPERATURE:
      ProcessTemperature(message);
      // ProcessTemperature takes over this reply, so it must not go through
      // ProcessVoidReturnMessage as well.
      return;
    default:
      break;
  }
  ProcessVoidReturnMessage(message);
}

void L3::ProcessBoardValue(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != KEL_ValueL3::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  // Store returns the record that is handed on with the reply, so the receiver gets the stored
  // copy and not the message's buffer.
  KEL_ValueL3* delivered = m_value.Store(payload.data);
  UpdateCalibrationFactors();
  m_value.MarkChanged();
  DeliverReply(message, Type(kValueType), delivered->bytes, KEL_ValueL3::kSize);
}

void L3::ProcessBoardCalibration(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if ((payload.length != KEL_CalibrationL3::kSize &&
       payload.length != KEL_CalibrationL3::kShortSize) ||
      !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  // Update rather than Store, since a short reply fills the front of the record only. The receiver
  // still gets the full kSize bytes, the tail being what was held before.
  KEL_CalibrationL3* delivered = m_calibration.Update(
      [&](KEL_CalibrationL3& c) { std::memcpy(c.bytes, payload.data, payload.length); });
  m_calibration.MarkChanged();
  DeliverReply(message, Type(kCalibrationType), delivered->bytes, KEL_CalibrationL3::kSize);
}

void L3::ProcessBoardConfiguration(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != KEL_ConfigurationL3::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  KEL_ConfigurationL3* delivered = m_configuration.Store(payload.data);
  UpdateCalibrationFactors();
  m_configuration.MarkChanged();
  DeliverReply(message, Type(kConfigurationType), delivered->bytes, KEL_ConfigurationL3::kSize);
}

// Turns one 12-byte reply into a data record: a sample count at 0, a 32-bit sum for each input at
// 2 and 6, and two state bytes at 10 and 11. The sums become means, are scaled and calibrated, and
// input 1 may then be corrected for temperature.
void L3::ProcessFastIO(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != 12 || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  const unsigned char* fast = payload.data;
  const uint16_t n = KELRecordLE16(fast);
  // Without samples there is no mean to form and n would be a zero divisor. The state bytes are
  // still taken over, but the inputs, time stamp and sample number stay, and the callback hears
  // KEL_DataNotCollected.
  if (n == 0) {
    m_data.Update([&](KEL_DataL3& data) {
      data.bytes[17] = static_cast<unsigned char>((fast[10] >> 4) & 3);
      data.bytes[16] = fast[11];
    });
    message->ProcessCallback(KEL_Return(nullptr, KEL_DataNone, KEL_DataNotCollected), 0);
    return;
  }
  const KEL_CalibrationL3 calibration = m_calibration.Get();
  const KEL_ConfigurationL3 configuration = m_configuration.Get();
  // Variant 'A' boards get no temperature correction.
  const bool corrected = m_value.Get().variant() != 'A';
  float lsb[ANIN_COUNT];
  {
    std::lock_guard<std::mutex> guard(m_factorMutex);
    // A local copy lets the update below run without holding m_factorMutex inside it.
    std::memcpy(lsb, m_lsb, sizeof lsb);
  }
  TimeSpec stamp{};
  m_sampleTimer.GetElapsedTimeSpec(&stamp);
  // Counted after the checks above, so corrupt and empty replies leave no gap in the numbers.
  const uint32_t number = ++m_sampleCounter;
  m_data.Update([&](KEL_DataL3& data) {
    data.bytes[17] = static_cast<unsigned char>((fast[10] >> 4) & 3);
    data.bytes[16] = fast[11];
    KELRecordPutLE32(data.bytes, static_cast<uint32_t>(stamp.seconds));
    KELRecordPutLE32(data.bytes + 4, static_cast<uint32_t>(stamp.nanoseconds));
    KELRecordPutLE32(data.bytes + 8, number);
    KELRecordPutLE32(data.bytes + 12, number);
    float input[ANIN_COUNT];
    for (unsigned c = 0; c < ANIN_COUNT; ++c) {
      input[c] = data.input(c);
      const unsigned range = configuration.range(c);
      if (range >= RANGE_COUNT) continue;  // no calibration for it: the input keeps its value
      // The sum is signed. With n = 4, sum 65536, 10 / 32768 per count, offset 0.5 and gain 2: the
      // mean is 16384, which is 5.0, and (5.0 - 0.5) * 2 = 9.0.
      const auto sum = static_cast<int32_t>(KELRecordLE32(fast + 2 + 4 * c));
      const float mean = static_cast<float>(sum) / static_cast<float>(n);
      input[c] = (mean * lsb[c] - calibration.offset(range, c)) * calibration.gain(range, c);
    }
    if (corrected) {
      // On range 0, input 0 measures the temperature and supplies it for this very sample, so it
      // has to be calibrated first. On other ranges the last known temperature is used.
      if (configuration.range(0) == 0) m_temperature = input[0];
      const float d = m_temperature - calibration.t0();
      // With d = 10, a1 = 0.001, a2 = 0.0001, b = 0.01 and an input of 2.0, the result is (1 -
      // 0.02) * 2.0 - 0.1 = 1.86.
      input[1] =
          (1 - (calibration.a1() * d + calibration.a2() * d * d)) * input[1] - calibration.b() * d;
    }
    for (unsigned c = 0; c < ANIN_COUNT; ++c) KELRecordPutFloat(data.bytes + 18 + 4 * c, input[c]);
  });
  m_data.MarkChanged();
}

// ---------------------------------------------------------------- channels

namespace {

const char* const kRefusal = "Invalid wire assignment in L3 channel %s : %s";

}  // namespace

L3Channel::L3Channel(const char* name, const char* wire) : KELBoardChannel(name, wire) {}

void L3Channel::SetKELHardware(KELHardware* hardware) {
  // Null for hardware that is not an L3; GetRawUnits checks for that.
  m_board = dynamic_cast<L3*>(hardware);
  KELBoardChannel::SetKELHardware(hardware);
}

void L3Channel::ResolveDataTypeAndDirection() {
  const char* wire = GetWireName();
  if (!std::strstr(wire, "analog_")) RefuseWire(kRefusal);
  if (!std::strstr(wire, "_in") && !std::strstr(wire, "_out")) RefuseWire(kRefusal);
  setDataType(KEL_ChannelAnalog);
  ResolveDirectionFromWire();
  if (!ResolveWireNumber(L3::ANIN_COUNT)) RefuseWire(kRefusal);
}

KELChannel::KELChannelData L3Channel::GetRawUnits() {
  // The data starts zeroed, so an output channel, or one without a number, reads as 0.
  KELChannelData data{};
  if (!CheckDeviceErrorState(&data) && m_board) {
    data.type = KEL_ChannelAnalog;
    const int channel = GetHardwareChannelNumber();
    if (dataDirection() == KEL_ChannelIn && channel >= 0) {
      KEL_DataL3 latest;
      m_board->GetLatestData(&latest);
      data.value.analog = latest.input(static_cast<unsigned>(channel));
    }
  }
  // Cleared on every path, so an error reading also counts as having been read.
  ClearNewValueAvailable();
  return data;
}

// No L3 channel can be written, not even one whose wire says "_out".
bool L3Channel::SetValue(const KELChannelData&) { return false; }

// ---------------------------------------------------------------- registration

template class KELSampledBoard<L3Records>;
template class KELSampledApplication<L3Records>;

namespace {

KELChannel* MakeL3Channel(const char* name, const char* wire) { return new L3Channel(name, wire); }

// The comma expression exists to run the registration while statics are initialized; the stored
// true carries no information.
const bool registeredL3Channel = (KELChannel::RegisterChannelFactory(KEL_L3, &MakeL3Channel), true);

}  // namespace

// The null argument stands where L6 passes its configure function: L3 has none.
KEL_REGISTER_BOARD_MODEL(L3, "L3", KEL_L3, nullptr, &SimulateL3)
