// The Y2 analog and digital I/O board on the board pattern: its command
// table, the bookkeeping each reply does from the sent command, calibrated
// fast I/O, the data buffer, the output ramps, observer and channels.

#include "Y2.h"

#include <cstdio>
#include <cstring>

#include "KELBoardSimulators.h"
#include "SampleRing.h"

namespace {

constexpr KELBoardCommand kCalibrate{Y2::CALIBRATE, "CALIBRATE"};
constexpr KELBoardCommand kCalibrateClear{Y2::CALIBRATECLEAR, "CALIBRATECLEAR"};
constexpr KELBoardCommand kPolarity{Y2::CONFIGUREDIGITALPOLARITY, "CONFIGUREDIGITALPOLARITY"};
constexpr KELBoardCommand kPeriod{Y2::CONFIGUREPERIOD, "ConfigurePeriod"};
constexpr KELBoardCommand kPulseTrainSetup{Y2::CONFIGUREPULSETRAIN, "ConfigurePulseTrain"};
constexpr KELBoardCommand kRange{Y2::CONFIGURERANGE, "CONFIGURERANGE"};
constexpr KELBoardCommand kTemperature{Y2::FETCHTEMPERATURE, "FETCHTEMPERATURE"};
constexpr KELBoardCommand kDigital{Y2::OUTPUTDIGITAL, "OUTPUTDIGITAL"};
constexpr KELBoardCommand kPulseTrain{Y2::PULSETRAIN, "PulseTrain"};
constexpr KELBoardCommand kVoltage{Y2::OUTPUTVOLTAGE, "OUTPUTVOLTAGE"};
constexpr KELBoardCommand kRamp{Y2::CONFIGURERAMP, "ConfigureRamp"};
constexpr KELBoardCommand kDigitalMask{Y2::OUTPUTDIGITALMASK, "OUTPUTDIGITALMASK"};

KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

KELPayload PulseTrainSetup(unsigned char channel, unsigned short first, unsigned short second,
                           const Y2::Y2PulseCount& count) {
  return KELPayload().U8(channel).U16(first).U16(second).Raw(count.bytes, sizeof count.bytes);
}

}  // namespace

// The exported constants, defined once.
const uint32_t Y2::DIGIN_COUNT;
const uint32_t Y2::DIGIN_MASK;
const uint32_t Y2::DIGOUT_MASK;
const uint32_t Y2::MAX_DATA_BUFFER;
const uint32_t Y2::ANALOG_COUNT;
const uint32_t Y2::RANGE_COUNT;

Y2::Y2(const char* name, unsigned char address, KELHardware* parent)
    : KELBoard(name, KEL_Y2, address, parent, 0), m_ring(new SampleRing<KEL_DataY2>) {
  m_lsb[0] = m_lsb[1] = 1.0f / 32768.0f;
  m_output.Update([](KEL_OutputY2& output) { KELRecordPutFloat(output.bytes + 9, -1.0f); });
  m_value.Update([](KEL_ValueY2& value) { KELRecordPutFloat(value.bytes + 19, 10.0f); });
  ServeRecord(Type(kOutputType), &m_output, true);
  ServeRecord(Type(kCalibrationType), &m_calibration, true);
  ServeRecord(Type(kConfigurationType), &m_configuration, true);
  ServeRecord(Type(kValueType), &m_value, true);
  ServeRecord(Type(kDataType), &m_data, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
Y2::~Y2() { Shutdown(); }

unsigned Y2::status() const {
  KEL_DataY2 data;
  m_data.CopyOut(&data);
  return KELBoard::status() | (static_cast<unsigned>(data.status()) << 16);
}

// ---------------------------------------------------------------- commands

#define Y2_COMMAND_PAIR(Method, Parameters, Command, Payload)                             \
  bool Y2::Method(Parameters KELMessagePriority priority, void (*callback)(KEL_Return)) { \
    return SendCommand(Command, Payload, priority, callback);                             \
  }                                                                                       \
  bool Y2::Method(Parameters KEL_Return* result) { return SendCommand(Command, Payload, result); }

#define Y2_ARGS(...) __VA_ARGS__,
#define Y2_NONE

Y2_COMMAND_PAIR(SetCalibration, Y2_ARGS(const KEL_CalibrationY2& calibration), kCalibrate,
                KELPayload().Raw(calibration.bytes, KEL_CalibrationY2::kSize))
Y2_COMMAND_PAIR(ClearCalibration, Y2_NONE, kCalibrateClear, KELPayload::Empty())
Y2_COMMAND_PAIR(SetInputPolarity, Y2_ARGS(unsigned char input, unsigned char polarity), kPolarity,
                KELPayload().U8(input).U8(polarity))
Y2_COMMAND_PAIR(SetPeriod, Y2_ARGS(float period), kPeriod, KELPayload().F32(period))
Y2_COMMAND_PAIR(ConfigurePulseTrain,
                Y2_ARGS(unsigned char channel, unsigned short first, unsigned short second,
                        const Y2PulseCount& count),
                kPulseTrainSetup, PulseTrainSetup(channel, first, second, count))
Y2_COMMAND_PAIR(SetRange, Y2_ARGS(unsigned char input, unsigned char range), kRange,
                KELPayload().U8(input).U8(range))
Y2_COMMAND_PAIR(GetTemperature, Y2_NONE, kTemperature, KELPayload::Empty())
Y2_COMMAND_PAIR(SetDigital, Y2_ARGS(unsigned char channel, unsigned char value), kDigital,
                KELPayload().U8(channel).U8(value))
Y2_COMMAND_PAIR(OutputPulseTrain, Y2_ARGS(unsigned char channel), kPulseTrain,
                KELPayload().U8(channel))
Y2_COMMAND_PAIR(SetDigitalMask, Y2_ARGS(unsigned int mask, unsigned int value), kDigitalMask,
                KELPayload().U32(mask).U32(value))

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

bool Y2::SetAnalog(unsigned char channel, float volts, KELMessagePriority priority,
                   void (*callback)(KEL_Return)) {
  if (!m_ramp.RatesSet())
    return SendCommand(kVoltage, KELPayload().U8(channel).F32(volts), priority, callback);
  KEL_OutputY2 output;
  m_output.CopyOut(&output);
  const bool known = !(output.reported() < 0.0f);
  if (!m_ramp.Request(channel, volts, priority, callback, known, output.analog(channel)) &&
      !known && channel < ANALOG_COUNT)
    GetOutput(KEL_PriorityHigh, nullptr);
  return true;
}

bool Y2::SetAnalog(unsigned char channel, float volts, KELMessagePriority priority,
                   void (*callback)(KEL_Return), KELCallback* handler) {
  return SendCommand(kVoltage, KELPayload().U8(channel).F32(volts), priority, callback, handler);
}

bool Y2::SetAnalog(unsigned char channel, float volts, KEL_Return* result) {
  m_ramp.Cancel(channel);
  return SendCommand(kVoltage, KELPayload().U8(channel).F32(volts), result);
}

// ---------------------------------------------------------------- ramps

void Y2::SetRampRate(unsigned channel, float rate) {
  m_ramp.SetRate(channel, rate);
  WakeInMessageWait();  // the thread polls from now on
}

void Y2::ProcessRampResponse(KEL_Return reply, unsigned char channel) {
  m_ramp.Response(reply, channel);
}

void Y2::ProcessDeviceActions() {
  m_ramp.Step(CurrentTimeMilliseconds(),
              [this](unsigned channel, float value, KELMessagePriority priority) {
                auto* step = new RampCallback<Y2>(this, static_cast<unsigned char>(channel));
                if (SetAnalog(static_cast<unsigned char>(channel), value, priority, nullptr, step))
                  return true;
                delete step;  // a refused message never reaches its callback object
                return false;
              });
}

// ---------------------------------------------------------------- presets

void Y2::SetPresetAveragingPeriod(float period) {
  std::lock_guard<std::mutex> guard(m_presetMutex);
  m_presetPeriod = period;
  m_presetPending = true;
}

void Y2::SendPresetParameters() {
  float period;
  {
    std::lock_guard<std::mutex> guard(m_presetMutex);
    if (!m_presetPending) return;
    period = m_presetPeriod;
  }
  SetPeriod(period, KEL_PriorityNormal, nullptr);
}

void Y2::SendPresetParameters(KEL_Return* result) {
  float period;
  {
    std::lock_guard<std::mutex> guard(m_presetMutex);
    if (!m_presetPending) return;
    period = m_presetPeriod;
  }
  SetPeriod(period, result);
}

// ---------------------------------------------------------------- board slots

void Y2::SetDataAvailable(bool available) { m_dataAvailable.store(available); }

bool Y2::GetDataAvailable() { return m_dataAvailable.load(); }

float Y2::LSBSize(unsigned input) const {
  std::lock_guard<std::mutex> guard(m_factorMutex);
  return input < ANALOG_COUNT ? m_lsb[input] : 0.0f;
}

unsigned Y2::BufferedSamples() const { return m_ring->Size(); }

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

void Y2::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("Y2", "type");
}

KEL_Error Y2::dataByType(DeviceData* data, unsigned* size) {
  if (data && data->type == Type(kDataType)) {
    const KEL_Error lent = m_ring->Lend(data, size);
    if (lent != KEL_NotSupported) return lent;
  }
  return KELBoard::dataByType(data, size);
}

KEL_Error Y2::returnDataByType(DeviceData* data) {
  if (data && data->type == Type(kDataType)) {
    const KEL_Error taken = m_ring->GiveBack(data);
    if (taken != KEL_NotSupported) return taken;
  }
  return KELBoard::returnDataByType(data);
}

bool Y2::dataTypeChanged(KEL_DataTypes type) {
  if (type == Type(kDataType) && m_ring->Exists()) return true;
  return KELBoard::dataTypeChanged(type);
}

unsigned Y2::SynchronousReplySize(const KELBoardCommand& command) const {
  if (command.type == KEL_MessageBoardDevice)
    return command.code == FETCHTEMPERATURE ? sizeof(float) : 0;
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputY2::kSize;
    case GETVALUE:
      return KEL_ValueY2::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationY2::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationY2::kSize;
    case SENDIO:
      return KEL_DataY2::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void Y2::UpdateCalibrationFactors() {
  const KEL_ValueY2 value = m_value.Get();
  const KEL_ConfigurationY2 configuration = m_configuration.Get();
  std::lock_guard<std::mutex> guard(m_factorMutex);
  for (unsigned input = 0; input < ANALOG_COUNT; ++input) {
    const unsigned range = configuration.range(input);
    if (range >= RANGE_COUNT) continue;  // not a range of this board: keep the last size
    const float fullScale = value.fullScale(range);
    if (fullScale == 0.0f) continue;
    m_lsb[input] = fullScale / ((value.bipolar() >> range) & 1 ? 32768.0f : 65536.0f);
  }
}

void Y2::ProcessTemperature(KELLoopInMessage* message) {
  unsigned char bytes[sizeof(float)];
  if (!TakeReply(message, bytes, sizeof bytes)) return;
  m_temperature = KELRecordFloat(bytes);
  DeliverReply(message, Type(kTemperatureType), &m_temperature, sizeof m_temperature);
}

void Y2::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  const unsigned char code = out ? out->GetCommand() : 0;
  KELLoopMessage::Message sent = out ? out->GetData() : KELLoopMessage::Message{0, nullptr};
  const unsigned char* arg = sent.data;
  const unsigned length = arg ? sent.length : 0;
  switch (code) {
    case CALIBRATE:
      if (length != KEL_CalibrationY2::kSize) {
        ProcessCorruptMessage(message);
        return;
      }
      m_calibration.Store(arg);
      m_calibration.MarkChanged();
      break;
    case CONFIGUREDIGITALPOLARITY:
      if (length >= 2 && arg[0] < 8) {
        m_configuration.Update([&](KEL_ConfigurationY2& c) {
          const auto bit = static_cast<unsigned char>(1u << arg[0]);
          c.bytes[2] = static_cast<unsigned char>(arg[1] ? c.bytes[2] | bit : c.bytes[2] & ~bit);
        });
        m_configuration.MarkChanged();
      }
      break;
    case CONFIGURERANGE:
      if (length >= 2 && arg[0] < ANALOG_COUNT) {
        m_configuration.Update([&](KEL_ConfigurationY2& c) { c.bytes[arg[0]] = arg[1]; });
        UpdateCalibrationFactors();
        m_configuration.MarkChanged();
      }
      break;
    case FETCHTEMPERATURE:
      ProcessTemperature(message);
      return;
    case OUTPUTDIGITAL:
      if (length >= 2 && arg[0] <= DIGIN_COUNT) {
        m_output.Update([&](KEL_OutputY2& o) {
          if (arg[0] == DIGIN_COUNT) {
            o.bytes[0] = arg[1];
          } else {
            const auto bit = static_cast<unsigned char>(1u << arg[0]);
            o.bytes[0] = static_cast<unsigned char>(arg[1] ? o.bytes[0] | bit : o.bytes[0] & ~bit);
          }
        });
      }
      m_output.MarkChanged();
      break;
    case OUTPUTVOLTAGE:
      if (length >= 5 && arg[0] < ANALOG_COUNT) {
        m_output.Update(
            [&](KEL_OutputY2& o) { std::memcpy(o.bytes + 1 + 4 * arg[0], arg + 1, 4); });
      }
      m_output.MarkChanged();
      break;
    case OUTPUTDIGITALMASK: {
      if (length != 8) {
        ProcessCorruptMessage(message);
        return;
      }
      const uint32_t mask = KELRecordLE32(arg) & DIGOUT_MASK;
      const uint32_t value = KELRecordLE32(arg + 4);
      m_output.Update([&](KEL_OutputY2& o) {
        o.bytes[0] = static_cast<unsigned char>((value & mask) | (o.bytes[0] & ~mask));
      });
      m_output.MarkChanged();
      break;
    }
    default:
      break;
  }
  ProcessVoidReturnMessage(message);
}

void Y2::ProcessBoardValue(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != KEL_ValueY2::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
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

void Y2::ProcessBoardCalibration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_calibration, Type(kCalibrationType));
}

void Y2::ProcessBoardConfiguration(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if ((payload.length != KEL_ConfigurationY2::kSize &&
       payload.length != KEL_ConfigurationY2::kShortSize) ||
      !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  KEL_ConfigurationY2* delivered = m_configuration.Update(
      [&](KEL_ConfigurationY2& c) { std::memcpy(c.bytes, payload.data, payload.length); });
  UpdateCalibrationFactors();
  m_configuration.MarkChanged();
  DeliverReply(message, Type(kConfigurationType), delivered->bytes, KEL_ConfigurationY2::kSize);
}

KEL_Return Y2::ProcessBoardOutput(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if ((payload.length != KEL_OutputY2::kSize && payload.length != KEL_OutputY2::kShortSize) ||
      !payload.data) {
    ProcessCorruptMessage(message);
    return CorruptResult();
  }
  KEL_OutputY2* delivered =
      m_output.Update([&](KEL_OutputY2& o) { std::memcpy(o.bytes, payload.data, payload.length); });
  KEL_Return result(delivered->bytes, Type(kOutputType),
                    static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  if (!m_ring->Follow(delivered->sampleCount())) {
    result.Status = KEL_AllocationFailed;
    result.Message = "Could not allocate data buffer.";
  }
  message->ProcessCallback(result, KEL_OutputY2::kSize);
  m_output.MarkChanged();
  NotifyOutputChannels();
  return result;
}

void Y2::ProcessSingleIO(KELLoopInMessage* message) {
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  KELLoopMessage::Message payload = message->GetData();
  KEL_DataY2* delivered;
  if (payload.length == KEL_DataY2::kShortSize && payload.data) {
    TimeSpec stamp{};
    m_sampleTimer.GetElapsedTimeSpec(&stamp);
    delivered = m_data.Update([&](KEL_DataY2& data) {
      std::memcpy(data.bytes + 12, payload.data, KEL_DataY2::kShortSize);
      KELRecordPutLE32(data.bytes, static_cast<uint32_t>(stamp.seconds));
      KELRecordPutLE32(data.bytes + 4, static_cast<uint32_t>(stamp.nanoseconds));
      std::memcpy(data.bytes + 8, data.bytes + 12, 4);
    });
  } else if (payload.length == KEL_DataY2::kSize && payload.data) {
    const uint32_t previous = m_data.Get().sampleNumber();
    delivered = m_data.Store(payload.data);
    const uint32_t number = delivered->sampleNumber();
    if (number < m_output.Get().sampleCount() && (previous == 0 || previous < number))
      m_ring->Push(*delivered);
  } else {
    ProcessCorruptMessage(message);
    return;
  }
  m_data.MarkChanged();
  DeliverReply(message, Type(kDataType), delivered->bytes, KEL_DataY2::kSize);
  NotifyInputChannels();
}

void Y2::ProcessFastIO(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != 12 || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  const unsigned char* fast = payload.data;
  const uint16_t n = KELRecordLE16(fast);
  const KEL_ConfigurationY2 configuration = m_configuration.Get();
  // A set polarity bit passes the raw input, a clear one inverts it.
  const auto digital = static_cast<unsigned char>(
      ((fast[10] & DIGIN_MASK) ^ ~configuration.polarity()) & DIGIN_MASK);
  if (n == 0) {
    m_data.Update([&](KEL_DataY2& data) {
      data.bytes[17] = digital;
      data.bytes[19] = static_cast<unsigned char>((fast[10] >> 4) & 3);
      data.bytes[16] = fast[11];
    });
    message->ProcessCallback(KEL_Return(nullptr, KEL_DataNone, KEL_DataNotCollected), 0);
    return;
  }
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
      const float mean = static_cast<float>(sum) / static_cast<float>(n);
      const float value =
          (mean * lsb[input] - calibration.offset(range, input)) * calibration.gain(range, input);
      KELRecordPutFloat(data.bytes + 20 + 4 * input, value);
    }
  });
  m_data.MarkChanged();
}

void Y2::ProcessInitiate(KELLoopInMessage* message) {
  m_data.Update([](KEL_DataY2& data) { std::memset(data.bytes, 0, sizeof data.bytes); });
  m_data.TakeChanged();
  m_ring->Clear();
  KELBoard::ProcessInitiate(message);
}

// ---------------------------------------------------------------- observer

namespace {

template <class Record, bool (Y2Application::*Handler)(Record*)>
bool Call(KELApplication* application, void* record) {
  return (static_cast<Y2Application*>(application)->*Handler)(static_cast<Record*>(record));
}

// The temperature comes only as a reply, never in a pushed update.
const KELUpdateHandler kY2Handlers[] = {
    {Type(Y2::kOutputType), KEL_OutputY2::kSize,
     &Call<KEL_OutputY2, &Y2Application::ProcessBoardOutput>},
    {Type(Y2::kCalibrationType), KEL_CalibrationY2::kSize,
     &Call<KEL_CalibrationY2, &Y2Application::ProcessCalibration>},
    {Type(Y2::kConfigurationType), KEL_ConfigurationY2::kSize,
     &Call<KEL_ConfigurationY2, &Y2Application::ProcessConfiguration>},
    {Type(Y2::kValueType), KEL_ValueY2::kSize,
     &Call<KEL_ValueY2, &Y2Application::ProcessBoardValue>},
    {Type(Y2::kDataType), KEL_DataY2::kSize, &Call<KEL_DataY2, &Y2Application::ProcessData>},
    {Type(Y2::kTemperatureType), sizeof(float),
     &Call<float, &Y2Application::ProcessBoardTemperature>},
};
constexpr size_t kPushed = sizeof kY2Handlers / sizeof kY2Handlers[0] - 1;

}  // namespace

bool Y2Application::ProcessUpdates(KEL_Return* record) {
  return DispatchUpdates(record, kY2Handlers, kPushed);
}

bool Y2Application::ProcessSingleUpdate(const KEL_Return* record) {
  return DispatchSingleUpdate(record, kY2Handlers);
}

// ---------------------------------------------------------------- channels

namespace {

const char* const kRefusal = "Invalid wire assignment in Y2 channel %s : %s";

}  // namespace

Y2Channel::Y2Channel(const char* name, const char* wire) : KELBoardChannel(name, wire) {}

void Y2Channel::SetKELHardware(KELHardware* hardware) {
  m_board = dynamic_cast<Y2*>(hardware);
  KELBoardChannel::SetKELHardware(hardware);
}

void Y2Channel::ResolveDataTypeAndDirection() {
  const char* wire = GetWireName();
  int maximum;
  if (std::strncmp(wire, "analog_", 7) == 0) {
    setDataType(KEL_ChannelAnalog);
    maximum = Y2::ANALOG_COUNT;
  } else if (std::strncmp(wire, "digital_", 8) == 0) {
    setDataType(KEL_ChannelDigital);
    maximum = Y2::DIGIN_COUNT;
  } else if (std::strncmp(wire, "int_", 4) == 0) {
    setDataType(KEL_ChannelInteger);
    maximum = 1;
  } else {
    RefuseWire(kRefusal);
  }
  if (!std::strstr(wire, "_in") && !std::strstr(wire, "_out")) RefuseWire(kRefusal);
  ResolveDirectionFromWire();
  if (!ResolveWireNumber(maximum)) RefuseWire(kRefusal);
}

KELChannel::KELChannelData Y2Channel::GetRawUnits() {
  KELChannelData data{};
  if (!CheckDeviceErrorState(&data) && m_board) {
    const int channel = GetHardwareChannelNumber();
    // Wire number 0 names no channel: it reads as nothing set.
    const unsigned mask = channel >= 0 ? 1u << channel : 0u;
    data.type = dataType();
    const bool input = dataDirection() == KEL_ChannelIn;
    if (dataType() == KEL_ChannelDigital) {
      uint8_t bits;
      if (input) {
        KEL_DataY2 latest;
        m_board->GetLatestData(&latest);
        bits = latest.digitalInputs();
      } else {
        KEL_OutputY2 latest;
        m_board->GetLatestOutput(&latest);
        bits = latest.digital();
      }
      data.value.digital = mask && (bits & mask) == mask;
    } else if (dataType() == KEL_ChannelAnalog && channel >= 0) {
      if (input) {
        KEL_DataY2 latest;
        m_board->GetLatestData(&latest);
        data.value.analog = latest.analog(static_cast<unsigned>(channel));
      } else {
        KEL_OutputY2 latest;
        m_board->GetLatestOutput(&latest);
        data.value.analog = latest.analog(static_cast<unsigned>(channel));
      }
    }
  }
  ClearNewValueAvailable();
  return data;
}

bool Y2Channel::SetValue(const KELChannelData& value) {
  const int channel = GetHardwareChannelNumber();
  if (!m_board || channel < 0 || dataDirection() != KEL_ChannelOut) return false;
  KEL_Return result;
  const auto hardware = static_cast<unsigned char>(channel);
  if (dataType() == KEL_ChannelDigital) {
    if (!m_board->SetDigital(hardware, value.value.digital ? 1 : 0, &result)) return false;
    return result.Status == None;
  }
  if (dataType() == KEL_ChannelAnalog) {
    if (!m_board->SetAnalog(hardware, value.value.analog, &result)) return false;
    return result.Status == None;
  }
  return false;
}

// ---------------------------------------------------------------- registration

namespace {

KELChannel* MakeY2Channel(const char* name, const char* wire) { return new Y2Channel(name, wire); }

const bool registeredY2Channel = (KELChannel::RegisterChannelFactory(KEL_Y2, &MakeY2Channel), true);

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
