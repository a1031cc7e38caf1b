// The Y8 analog output board on the board pattern: its command table, the
// bookkeeping of each reply, averaged fast I/O, the data buffer, the output
// ramps over eight channels, observer and channels.

#include "Y8.h"

#include <cstring>

#include "KELBoardSimulators.h"
#include "SampleRing.h"

namespace {

constexpr KELBoardCommand kCalibrate{Y8::CALIBRATE, "CALIBRATE"};
constexpr KELBoardCommand kCalibrateClear{Y8::CALIBRATECLEAR, "CALIBRATECLEAR"};
constexpr KELBoardCommand kPolarity{Y8::CONFIGUREDIGITALPOLARITY, "CONFIGUREDIGITALPOLARITY"};
constexpr KELBoardCommand kPeriod{Y8::CONFIGUREPERIOD, "ConfigurePeriod"};
constexpr KELBoardCommand kTemperature{Y8::FETCHTEMPERATURE, "FETCHTEMPERATURE"};
constexpr KELBoardCommand kDigital{Y8::OUTPUTDIGITAL, "OUTPUTDIGITAL"};
constexpr KELBoardCommand kVoltage{Y8::OUTPUTVOLTAGE, "OUTPUTVOLTAGE"};
constexpr KELBoardCommand kDigitalMask{Y8::OUTPUTDIGITALMASK, "OUTPUTDIGITALMASK"};

constexpr unsigned kFastSize = 46;

KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

}  // namespace

// The exported constants, defined once.
const uint32_t Y8::DIGOUT_MASK;
const uint32_t Y8::MAX_DATA_BUFFER;
const uint32_t Y8::CHANNEL_COUNT;

Y8::Y8(const char* name, unsigned char address, KELHardware* parent)
    : KELBoard(name, KEL_Y8, address, parent, 0), m_ring(new SampleRing<KEL_DataY8>) {
  m_output.Update([](KEL_OutputY8& output) { KELRecordPutFloat(output.bytes + 33, -1.0f); });
  m_value.Update([](KEL_ValueY8& value) { KELRecordPutFloat(value.bytes + 7, 10.0f); });
  ServeRecord(Type(kOutputType), &m_output, true);
  ServeRecord(Type(kCalibrationType), &m_calibration, true);
  ServeRecord(Type(kConfigurationType), &m_configuration, true);
  ServeRecord(Type(kValueType), &m_value, true);
  ServeRecord(Type(kDataType), &m_data, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
Y8::~Y8() { Shutdown(); }

unsigned Y8::status() const {
  KEL_DataY8 data;
  m_data.CopyOut(&data);
  return KELBoard::status() | (static_cast<unsigned>(data.status()) << 16);
}

// ---------------------------------------------------------------- commands

#define Y8_COMMAND_PAIR(Method, Parameters, Command, Payload)                             \
  bool Y8::Method(Parameters KELMessagePriority priority, void (*callback)(KEL_Return)) { \
    return SendCommand(Command, Payload, priority, callback);                             \
  }                                                                                       \
  bool Y8::Method(Parameters KEL_Return* result) { return SendCommand(Command, Payload, result); }

#define Y8_ARGS(...) __VA_ARGS__,
#define Y8_NONE

Y8_COMMAND_PAIR(SetCalibration, Y8_ARGS(const KEL_CalibrationY8& calibration), kCalibrate,
                KELPayload().Raw(calibration.bytes, KEL_CalibrationY8::kSize))
Y8_COMMAND_PAIR(ClearCalibration, Y8_NONE, kCalibrateClear, KELPayload::Empty())
Y8_COMMAND_PAIR(SetInputPolarity, Y8_ARGS(unsigned char input, unsigned char polarity), kPolarity,
                KELPayload().U8(input).U8(polarity))
Y8_COMMAND_PAIR(SetPeriod, Y8_ARGS(float period), kPeriod, KELPayload().F32(period))
Y8_COMMAND_PAIR(GetTemperature, Y8_NONE, kTemperature, KELPayload::Empty())
Y8_COMMAND_PAIR(SetDigital, Y8_ARGS(unsigned char channel, unsigned char value), kDigital,
                KELPayload().U8(channel).U8(value))
Y8_COMMAND_PAIR(SetDigitalMask, Y8_ARGS(unsigned int mask, unsigned int value), kDigitalMask,
                KELPayload().U32(mask).U32(value))

#undef Y8_COMMAND_PAIR
#undef Y8_ARGS
#undef Y8_NONE

bool Y8::SetAnalog(unsigned char channel, float volts, KELMessagePriority priority,
                   void (*callback)(KEL_Return)) {
  if (!m_ramp.RatesSet())
    return SendCommand(kVoltage, KELPayload().U8(channel).F32(volts), priority, callback);
  KEL_OutputY8 output;
  m_output.CopyOut(&output);
  const bool known = !(output.reported() < 0.0f);
  if (!m_ramp.Request(channel, volts, priority, callback, known, output.analog(channel)) &&
      !known && channel < CHANNEL_COUNT)
    GetOutput(KEL_PriorityHigh, nullptr);
  return true;
}

bool Y8::SetAnalog(unsigned char channel, float volts, KELMessagePriority priority,
                   void (*callback)(KEL_Return), KELCallback* handler) {
  return SendCommand(kVoltage, KELPayload().U8(channel).F32(volts), priority, callback, handler);
}

bool Y8::SetAnalog(unsigned char channel, float volts, KEL_Return* result) {
  m_ramp.Cancel(channel);
  return SendCommand(kVoltage, KELPayload().U8(channel).F32(volts), result);
}

// ---------------------------------------------------------------- ramps

void Y8::SetRampRate(unsigned channel, float rate) {
  m_ramp.SetRate(channel, rate);
  WakeInMessageWait();  // the thread polls from now on
}

void Y8::ProcessRampResponse(KEL_Return reply, unsigned char channel) {
  m_ramp.Response(reply, channel);
}

void Y8::ProcessDeviceActions() {
  m_ramp.Step(CurrentTimeMilliseconds(),
              [this](unsigned channel, float value, KELMessagePriority priority) {
                auto* step = new RampCallback<Y8>(this, static_cast<unsigned char>(channel));
                if (SetAnalog(static_cast<unsigned char>(channel), value, priority, nullptr, step))
                  return true;
                delete step;  // a refused message never reaches its callback object
                return false;
              });
}

// ---------------------------------------------------------------- presets

void Y8::SetPresetAveragingPeriod(float period) {
  std::lock_guard<std::mutex> guard(m_presetMutex);
  m_presetPeriod = period;
  m_presetPending = true;
}

void Y8::SendPresetParameters() {
  float period;
  {
    std::lock_guard<std::mutex> guard(m_presetMutex);
    if (!m_presetPending) return;
    period = m_presetPeriod;
  }
  SetPeriod(period, KEL_PriorityNormal, nullptr);
}

void Y8::SendPresetParameters(KEL_Return* result) {
  float period;
  {
    std::lock_guard<std::mutex> guard(m_presetMutex);
    if (!m_presetPending) return;
    period = m_presetPeriod;
  }
  SetPeriod(period, result);
}

// ---------------------------------------------------------------- board slots

void Y8::SetDataAvailable(bool available) { m_dataAvailable.store(available); }

bool Y8::GetDataAvailable() { return m_dataAvailable.load(); }

unsigned Y8::BufferedSamples() const { return m_ring->Size(); }

void Y8::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("Y8", "type");
}

KEL_Error Y8::dataByType(DeviceData* data, unsigned* size) {
  if (data && data->type == Type(kDataType)) {
    const KEL_Error lent = m_ring->Lend(data, size);
    if (lent != KEL_NotSupported) return lent;
  }
  return KELBoard::dataByType(data, size);
}

KEL_Error Y8::returnDataByType(DeviceData* data) {
  if (data && data->type == Type(kDataType)) {
    const KEL_Error taken = m_ring->GiveBack(data);
    if (taken != KEL_NotSupported) return taken;
  }
  return KELBoard::returnDataByType(data);
}

bool Y8::dataTypeChanged(KEL_DataTypes type) {
  if (type == Type(kDataType) && m_ring->Exists()) return true;
  return KELBoard::dataTypeChanged(type);
}

unsigned Y8::SynchronousReplySize(const KELBoardCommand& command) const {
  if (command.type == KEL_MessageBoardDevice)
    return command.code == FETCHTEMPERATURE ? sizeof(float) : 0;
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputY8::kSize;
    case GETVALUE:
      return KEL_ValueY8::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationY8::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationY8::kSize;
    case SENDIO:
      return KEL_DataY8::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void Y8::ProcessTemperature(KELLoopInMessage* message) {
  unsigned char bytes[sizeof(float)];
  if (!TakeReply(message, bytes, sizeof bytes)) return;
  m_temperature = KELRecordFloat(bytes);
  DeliverReply(message, Type(kTemperatureType), &m_temperature, sizeof m_temperature);
}

void Y8::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  const unsigned char code = out ? out->GetCommand() : 0;
  KELLoopMessage::Message sent = out ? out->GetData() : KELLoopMessage::Message{0, nullptr};
  const unsigned char* arg = sent.data;
  const unsigned length = arg ? sent.length : 0;
  switch (code) {
    case CALIBRATE:
      if (length != KEL_CalibrationY8::kSize) {
        ProcessCorruptMessage(message);
        return;
      }
      m_calibration.Store(arg);
      m_calibration.MarkChanged();
      break;
    case CONFIGUREDIGITALPOLARITY:
      if (length >= 2 && arg[0] < 8) {
        m_configuration.Update([&](KEL_ConfigurationY8& c) {
          const auto bit = static_cast<unsigned char>(1u << arg[0]);
          c.bytes[0] = static_cast<unsigned char>(arg[1] ? c.bytes[0] | bit : c.bytes[0] & ~bit);
        });
        m_configuration.MarkChanged();
      }
      break;
    case FETCHTEMPERATURE:
      ProcessTemperature(message);
      return;
    case OUTPUTDIGITAL:
      if (length >= 2 && arg[0] <= CHANNEL_COUNT) {
        m_output.Update([&](KEL_OutputY8& o) {
          if (arg[0] == CHANNEL_COUNT) {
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
      if (length >= 5 && arg[0] < CHANNEL_COUNT) {
        m_output.Update(
            [&](KEL_OutputY8& o) { std::memcpy(o.bytes + 1 + 4 * arg[0], arg + 1, 4); });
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
      m_output.Update([&](KEL_OutputY8& o) {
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

void Y8::ProcessBoardValue(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_value, Type(kValueType));
}

void Y8::ProcessBoardCalibration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_calibration, Type(kCalibrationType));
}

void Y8::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_configuration, Type(kConfigurationType));
}

KEL_Return Y8::ProcessBoardOutput(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != KEL_OutputY8::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return CorruptResult();
  }
  KEL_OutputY8* delivered = m_output.Store(payload.data);
  KEL_Return result(delivered->bytes, Type(kOutputType),
                    static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  if (!m_ring->Follow(delivered->sampleCount())) {
    result.Status = KEL_AllocationFailed;
    result.Message = "Could not allocate data buffer.";
  }
  message->ProcessCallback(result, KEL_OutputY8::kSize);
  m_output.MarkChanged();
  NotifyOutputChannels();
  return result;
}

void Y8::ProcessSingleIO(KELLoopInMessage* message) {
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  KELLoopMessage::Message payload = message->GetData();
  KEL_DataY8* delivered;
  if (payload.length == KEL_DataY8::kShortSize && payload.data) {
    TimeSpec stamp{};
    m_sampleTimer.GetElapsedTimeSpec(&stamp);
    delivered = m_data.Update([&](KEL_DataY8& data) {
      std::memcpy(data.bytes + 12, payload.data, KEL_DataY8::kShortSize);
      KELRecordPutLE32(data.bytes, static_cast<uint32_t>(stamp.seconds));
      KELRecordPutLE32(data.bytes + 4, static_cast<uint32_t>(stamp.nanoseconds));
      std::memcpy(data.bytes + 8, data.bytes + 12, 4);
    });
  } else if (payload.length == KEL_DataY8::kSize && payload.data) {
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
  DeliverReply(message, Type(kDataType), delivered->bytes, KEL_DataY8::kSize);
  NotifyInputChannels();
}

void Y8::ProcessFastIO(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != kFastSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  const unsigned char* fast = payload.data;
  if (fast[5] & 0x02) return;  // the board marks the record as not to be used
  const uint16_t n = KELRecordLE16(fast + 2);
  // Here a set polarity bit inverts the input.
  const auto digital = static_cast<unsigned char>(fast[1] ^ m_configuration.Get().polarity());
  const uint32_t number = ++m_sampleCounter;
  m_data.Update([&](KEL_DataY8& data) {
    data.bytes[18] = digital;
    data.bytes[19] = fast[4];
    data.bytes[16] = fast[0];
    std::memcpy(data.bytes, fast + 6, 8);
    KELRecordPutLE32(data.bytes + 8, number);
    KELRecordPutLE32(data.bytes + 12, number);
    if (n == 0) return;
    for (unsigned input = 0; input < CHANNEL_COUNT; ++input)
      KELRecordPutFloat(data.bytes + 20 + 4 * input,
                        KELRecordFloat(fast + 14 + 4 * input) / static_cast<float>(n));
  });
  m_data.MarkChanged();
}

void Y8::ProcessInitiate(KELLoopInMessage* message) {
  m_data.Update([](KEL_DataY8& data) { std::memset(data.bytes, 0, sizeof data.bytes); });
  m_data.TakeChanged();
  m_ring->Clear();
  KELBoard::ProcessInitiate(message);
}

// ---------------------------------------------------------------- observer

namespace {

template <class Record, bool (Y8Application::*Handler)(Record*)>
bool Call(KELApplication* application, void* record) {
  return (static_cast<Y8Application*>(application)->*Handler)(static_cast<Record*>(record));
}

// The temperature comes only as a reply, never in a pushed update.
const KELUpdateHandler kY8Handlers[] = {
    {Type(Y8::kOutputType), KEL_OutputY8::kSize,
     &Call<KEL_OutputY8, &Y8Application::ProcessBoardOutput>},
    {Type(Y8::kCalibrationType), KEL_CalibrationY8::kSize,
     &Call<KEL_CalibrationY8, &Y8Application::ProcessCalibration>},
    {Type(Y8::kConfigurationType), KEL_ConfigurationY8::kSize,
     &Call<KEL_ConfigurationY8, &Y8Application::ProcessConfiguration>},
    {Type(Y8::kValueType), KEL_ValueY8::kSize,
     &Call<KEL_ValueY8, &Y8Application::ProcessBoardValue>},
    {Type(Y8::kDataType), KEL_DataY8::kSize, &Call<KEL_DataY8, &Y8Application::ProcessData>},
    {Type(Y8::kTemperatureType), sizeof(float),
     &Call<float, &Y8Application::ProcessBoardTemperature>},
};
constexpr size_t kPushed = sizeof kY8Handlers / sizeof kY8Handlers[0] - 1;

}  // namespace

bool Y8Application::ProcessUpdates(KEL_Return* record) {
  return DispatchUpdates(record, kY8Handlers, kPushed);
}

bool Y8Application::ProcessSingleUpdate(const KEL_Return* record) {
  return DispatchSingleUpdate(record, kY8Handlers);
}

// ---------------------------------------------------------------- channels

namespace {

const char* const kRefusal = "Invalid wire assignment in Y8 channel %s : %s";

}  // namespace

Y8Channel::Y8Channel(const char* name, const char* wire) : KELBoardChannel(name, wire) {}

void Y8Channel::SetKELHardware(KELHardware* hardware) {
  m_board = dynamic_cast<Y8*>(hardware);
  KELBoardChannel::SetKELHardware(hardware);
}

void Y8Channel::ResolveDataTypeAndDirection() {
  const char* wire = GetWireName();
  int maximum;
  if (std::strncmp(wire, "analog_", 7) == 0) {
    setDataType(KEL_ChannelAnalog);
    maximum = Y8::CHANNEL_COUNT;
  } else if (std::strncmp(wire, "digital_", 8) == 0) {
    setDataType(KEL_ChannelDigital);
    maximum = Y8::CHANNEL_COUNT;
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

KELChannel::KELChannelData Y8Channel::GetRawUnits() {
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
        KEL_DataY8 latest;
        m_board->GetLatestData(&latest);
        bits = latest.digitalInputs();
      } else {
        KEL_OutputY8 latest;
        m_board->GetLatestOutput(&latest);
        bits = latest.digital();
      }
      data.value.digital = mask && (bits & mask) == mask;
    } else if (dataType() == KEL_ChannelAnalog && channel >= 0) {
      if (input) {
        KEL_DataY8 latest;
        m_board->GetLatestData(&latest);
        data.value.analog = latest.analog(static_cast<unsigned>(channel));
      } else {
        KEL_OutputY8 latest;
        m_board->GetLatestOutput(&latest);
        data.value.analog = latest.analog(static_cast<unsigned>(channel));
      }
    }
  }
  ClearNewValueAvailable();
  return data;
}

bool Y8Channel::SetValue(const KELChannelData& value) {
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

KELChannel* MakeY8Channel(const char* name, const char* wire) { return new Y8Channel(name, wire); }

const bool registeredY8Channel = (KELChannel::RegisterChannelFactory(KEL_Y8, &MakeY8Channel), true);

void ConfigureY8(KELBoard* board, const XMLNode& element) {
  auto* y8 = static_cast<Y8*>(board);
  if (const char* text = element.getAttribute("ramp_rate")) {
    const auto rate = static_cast<float>(KELBoard::LeadingFloat(text));
    for (unsigned channel = 0; channel < Y8::CHANNEL_COUNT; ++channel)
      y8->SetRampRate(channel, rate);
  }
  if (const char* text = element.getAttribute("averagingPeriod"))
    y8->SetPresetAveragingPeriod(static_cast<float>(KELBoard::LeadingFloat(text)));
}

}  // namespace

KEL_REGISTER_BOARD_MODEL(Y8, "Y8", KEL_Y8, &ConfigureY8, &SimulateY8)
