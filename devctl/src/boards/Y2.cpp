// The Y2 analog and digital I/O board on the board pattern: its command
// table, the bookkeeping each reply does from the sent command, calibrated
// fast I/O, the data buffer, the output ramps, observer and channels.

#include "Y2.h"

#include <cstdio>
#include <cstring>

#include "KELBoardSimulators.h"
#include "SampledBoard.h"

namespace {

constexpr KELBoardCommand kPulseTrainSetup{Y2::CONFIGUREPULSETRAIN, "ConfigurePulseTrain"};
constexpr KELBoardCommand kRange{Y2::CONFIGURERANGE, "CONFIGURERANGE"};
constexpr KELBoardCommand kPulseTrain{Y2::PULSETRAIN, "PulseTrain"};
constexpr KELBoardCommand kRamp{Y2::CONFIGURERAMP, "ConfigureRamp"};

// Lays out the payload in the order it is sent: the channel byte, two 16-bit values, then the
// count's bytes copied as they stand. No byte order is applied to the count here, so it must
// already be in the form the board takes.
KELPayload PulseTrainSetup(unsigned char channel, unsigned short first, unsigned short second,
                           const Y2::Y2PulseCount& count) {
  return KELPayload().U8(channel).U16(first).U16(second).Raw(count.bytes, sizeof count.bytes);
}

}  // namespace

// The exported constants, defined once.
const uint32_t Y2::DIGIN_COUNT;
const uint32_t Y2::DIGIN_MASK;
const uint32_t Y2Records::DIGOUT_MASK;
const uint32_t Y2::MAX_DATA_BUFFER;
const uint32_t Y2::ANALOG_COUNT;
const uint32_t Y2::RANGE_COUNT;

Y2::Y2(const char* name, unsigned char address, KELHardware* parent)
    : KELAnalogOutputBoard(name, KEL_Y2, address, parent) {
  // Stands in until UpdateCalibrationFactors has run: 1/32768 is the step that method would give
  // for a bipolar range with a full scale of 1.0.
  m_lsb[0] = m_lsb[1] = 1.0f / 32768.0f;
  m_output.Update([](KEL_OutputY2& output) { KELRecordPutFloat(output.bytes + 9, -1.0f); });
  m_value.Update([](KEL_ValueY2& value) { KELRecordPutFloat(value.bytes + 19, 10.0f); });
}

// The messaging thread calls this part's handlers: it stops before they go.
Y2::~Y2() { Shutdown(); }

// ---------------------------------------------------------------- commands

#define Y2_COMMAND_PAIR(Method, Parameters, Command, Payload)                             \
  bool Y2::Method(Parameters KELMessagePriority priority, void (*callback)(KEL_Return)) { \
    return SendCommand(Command, Payload, priority, callback);                             \
  }                                                                                       \
  bool Y2::Method(Parameters KEL_Return* result) { return SendCommand(Command, Payload, result); }

// The trailing comma is part of the macro, so a command's own parameters can stand directly before
// priority or result. The parentheses let a list with commas pass as one macro argument.
#define Y2_ARGS(...) __VA_ARGS__,
#define Y2_NONE

// Each use defines two overloads, one taking a priority and callback, one a result pointer, and
// both send the same payload. The payload expression is pasted into both bodies, so it must use
// the parameter names exactly as declared here.
Y2_COMMAND_PAIR(ConfigurePulseTrain,
                Y2_ARGS(unsigned char channel, unsigned short first, unsigned short second,
                        const Y2PulseCount& count),
                kPulseTrainSetup, PulseTrainSetup(channel, first, second, count))
Y2_COMMAND_PAIR(SetRange, Y2_ARGS(unsigned char input, unsigned char range), kRange,
                KELPayload().U8(input).U8(range))
Y2_COMMAND_PAIR(OutputPulseTrain, Y2_ARGS(unsigned char channel), kPulseTrain,
                KELPayload().U8(channel))

#undef Y2_COMMAND_PAIR
#undef Y2_ARGS
#undef Y2_NONE

bool Y2::ConfigureRamp(unsigned char channel, float value, KELMessagePriority priority,
                       void (*callback)(KEL_Return)) {
  SendCommand(kRamp, KELPayload().U8(channel).F32(value), priority, callback);
  return true;
}

bool Y2::ConfigureRamp(unsigned char channel, float value, KEL_Return* result) {
  return SendCommand(kRamp, KELPayload().U8(channel).F32(value), result);
}

// Takes the lock because replies rewrite the factors on the messaging thread. An input outside the
// board gives 0.
float Y2::LSBSize(unsigned input) const {
  std::lock_guard<std::mutex> guard(m_factorMutex);
  return input < ANALOG_COUNT ? m_lsb[input] : 0.0f;
}

// Builds both version texts from bytes of the connect record: bytes 3, 2 and 4 holding 2, 5 and
// 'A' give firmware "2.5A". The type compared against is the one ProcessBoardValue last chose, so
// the answer can change once a value reply has arrived. Without a connect record there is nothing
// to compare.
KELVersionState Y2::VerifyBoardVersion() {
  unsigned char record[kConnectRecordSize];
  if (!GetConnectRecord(record)) return KEL_VersionNoFilter;
  char firmware[24];
  char fpga[24];
  std::snprintf(firmware, sizeof firmware, "%d.%d%c", record[3], record[2],
                static_cast<char>(record[4]));
  std::snprintf(fpga, sizeof fpga, "%d.%d.%d", record[6], record[5], record[10]);
  int type;
  {
    std::lock_guard<std::mutex> guard(m_factorMutex);
    type = m_versionType;
  }
  return VersionCompatibility::ValidVersion(type, firmware, fpga);
}

// ---------------------------------------------------------------- replies

void Y2::UpdateCalibrationFactors() {
  // Both records are copied before the factor lock is taken, so the loop works on fixed copies and
  // no record is read while the lock is held.
  const KEL_ValueY2 value = m_value.Get();
  const KEL_ConfigurationY2 configuration = m_configuration.Get();
  std::lock_guard<std::mutex> guard(m_factorMutex);
  for (unsigned input = 0; input < ANALOG_COUNT; ++input) {
    const unsigned range = configuration.range(input);
    if (range >= RANGE_COUNT) continue;  // not a range of this board: keep the last size
    const float fullScale = value.fullScale(range);
    // A zero full scale would make the step zero and hide every reading of the input, so the last
    // size stays.
    if (fullScale == 0.0f) continue;
    // Bit number range of bipolar() selects the divisor. With a full scale of 10, a bipolar range
    // gives 10/32768, about 0.000305, and a unipolar one 10/65536, about 0.000153.
    m_lsb[input] = fullScale / ((value.bipolar() >> range) & 1 ? 32768.0f : 65536.0f);
  }
}

// Carries a sent SetRange over into the local configuration, so later fast records are scaled with
// the new range. The argument bytes are those SetRange packed: {1, 3} stores 3 in byte 1. The
// length is tested before either byte is read, and the change is marked only once the step sizes
// match it.
void Y2::ProcessModelCommand(unsigned char code, const unsigned char* arg, unsigned length) {
  if (code == CONFIGURERANGE && length >= 2 && arg[0] < ANALOG_COUNT) {
    m_configuration.Update([&](KEL_ConfigurationY2& c) { c.bytes[arg[0]] = arg[1]; });
    UpdateCalibrationFactors();
    m_configuration.MarkChanged();
  }
}

void Y2::ProcessBoardValue(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != KEL_ValueY2::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  // From here on the stored copy is used, not the message's data: the variant is read from it and
  // it is what the reply delivers.
  KEL_ValueY2* delivered = m_value.Store(payload.data);
  {
    std::lock_guard<std::mutex> guard(m_factorMutex);
    const char variant = delivered->variant();
    m_versionType = (variant == 'C' || variant == 'c') ? kVersionTypeC : kVersionType;
  }
  UpdateCalibrationFactors();
  m_value.MarkChanged();
  DeliverReply(message, Type(kValueType), delivered->bytes, KEL_ValueY2::kSize);
}

void Y2::ProcessBoardConfiguration(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if ((payload.length != KEL_ConfigurationY2::kSize &&
       payload.length != KEL_ConfigurationY2::kShortSize) ||
      !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  // The short form overwrites only the leading bytes, so the rest of the record keeps its earlier
  // contents. The reply still delivers the full record size.
  KEL_ConfigurationY2* delivered = m_configuration.Update(
      [&](KEL_ConfigurationY2& c) { std::memcpy(c.bytes, payload.data, payload.length); });
  UpdateCalibrationFactors();
  m_configuration.MarkChanged();
  DeliverReply(message, Type(kConfigurationType), delivered->bytes, KEL_ConfigurationY2::kSize);
}

// Turns one 12-byte record into the data record: a 16-bit sample count, a signed 32-bit sum for
// each analog input from byte 2, then the digital byte 10 and byte 11. Scaling relies on the
// ranges and factors kept by the configuration and value handlers.
void Y2::ProcessFastIO(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != 12 || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  const unsigned char* fast = payload.data;
  const uint16_t n = KELRecordLE16(fast);
  // One copy serves the whole record, so polarity and ranges belong together. For masked bits, raw
  // 0011 with polarity 0101 gives 1001.
  const KEL_ConfigurationY2 configuration = m_configuration.Get();
  // A set polarity bit passes the raw input, a clear one inverts it.
  const auto digital = static_cast<unsigned char>(
      ((fast[10] & DIGIN_MASK) ^ ~configuration.polarity()) & DIGIN_MASK);
  // Without samples there is no mean, and dividing by n would fail. Only the digital bytes are
  // refreshed; time, number and analog values stay, the record is not marked changed, and the
  // callback learns that no data was collected.
  if (n == 0) {
    m_data.Update([&](KEL_DataY2& data) {
      data.bytes[17] = digital;
      data.bytes[19] = static_cast<unsigned char>((fast[10] >> 4) & 3);
      data.bytes[16] = fast[11];
    });
    message->ProcessCallback(KEL_Return(nullptr, KEL_DataNone, KEL_DataNotCollected), 0);
    return;
  }
  // Calibration and step sizes are copied first, so the factor lock is never taken inside the data
  // update.
  const KEL_CalibrationY2 calibration = m_calibration.Get();
  float lsb[ANALOG_COUNT];
  {
    std::lock_guard<std::mutex> guard(m_factorMutex);
    std::memcpy(lsb, m_lsb, sizeof lsb);
  }
  TimeSpec stamp{};
  m_sampleTimer.GetElapsedTimeSpec(&stamp);
  const uint32_t number = ++m_sampleCounter;
  m_data.Update([&](KEL_DataY2& data) {
    data.bytes[17] = digital;
    data.bytes[19] = static_cast<unsigned char>((fast[10] >> 4) & 3);
    data.bytes[16] = fast[11];
    KELRecordPutLE32(data.bytes, static_cast<uint32_t>(stamp.seconds));
    KELRecordPutLE32(data.bytes + 4, static_cast<uint32_t>(stamp.nanoseconds));
    KELRecordPutLE32(data.bytes + 8, number);
    KELRecordPutLE32(data.bytes + 12, number);
    for (unsigned input = 0; input < ANALOG_COUNT; ++input) {
      const unsigned range = configuration.range(input);
      if (range >= RANGE_COUNT) continue;  // no calibration for it: the input keeps its value
      const auto sum = static_cast<int32_t>(KELRecordLE32(fast + 2 + 4 * input));
      // A sum of 65536 over 4 samples has mean 16384. With a step of 10/32768 that is 5.0, and an
      // offset of 0.5 with a gain of 2 makes it 9.0.
      const float mean = static_cast<float>(sum) / static_cast<float>(n);
      const float value =
          (mean * lsb[input] - calibration.offset(range, input)) * calibration.gain(range, input);
      KELRecordPutFloat(data.bytes + 20 + 4 * input, value);
    }
  });
  m_data.MarkChanged();
}

// ---------------------------------------------------------------- registration

template class KELSampledBoard<Y2Records>;
template class KELAnalogOutputBoard<Y2Records>;
template class KELSampledApplication<Y2Records>;
template class KELAnalogOutputChannel<Y2>;

namespace {

KELChannel* MakeY2Channel(const char* name, const char* wire) { return new Y2Channel(name, wire); }

// The comma expression exists for its side effect: initialising this constant registers the
// factory during static initialisation.
const bool registeredY2Channel = (KELChannel::RegisterChannelFactory(KEL_Y2, &MakeY2Channel), true);

// The cast is unchecked, so this must only be given a Y2. An absent attribute leaves its setting
// alone, and channel1 in the XML is index 0 in the code.
void ConfigureY2(KELBoard* board, const XMLNode& element) {
  auto* y2 = static_cast<Y2*>(board);
  if (const char* text = element.getAttribute("channel1_ramp_rate"))
    y2->SetRampRate(0, static_cast<float>(KELBoard::LeadingFloat(text)));
  if (const char* text = element.getAttribute("channel2_ramp_rate"))
    y2->SetRampRate(1, static_cast<float>(KELBoard::LeadingFloat(text)));
  if (const char* text = element.getAttribute("averagingPeriod"))
    y2->SetPresetAveragingPeriod(static_cast<float>(KELBoard::LeadingFloat(text)));
}

}  // namespace

KEL_REGISTER_BOARD_MODEL(Y2, "Y2", KEL_Y2, &ConfigureY2, &SimulateY2)
