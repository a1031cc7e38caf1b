// The L3 analog input board on the board pattern: its command table, the
// bookkeeping of each reply, fast I/O calibrated and corrected for the
// board temperature, the data buffer, observer and channels.

#include "L3.h"

#include <cstring>

#include "KELBoardSimulators.h"
#include "SampleRing.h"

namespace {

constexpr KELBoardCommand kCalibrate{L3::CALIBRATE, "CALIBRATE"};
constexpr KELBoardCommand kPeriod{L3::CONFIGUREPERIOD, "ConfigurePeriod"};
constexpr KELBoardCommand kRange{L3::CONFIGURERANGE, "CONFIGURERANGE"};
constexpr KELBoardCommand kTemperature{L3::FETCHTEMPERATURE, "FETCHTEMPERATURE"};
constexpr KELBoardCommand kCalibrateClear{L3::CALIBRATECLEAR, "CALIBRATECLEAR"};

KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

}  // namespace

// The exported constants, defined once.
const uint32_t L3::ANIN_COUNT;
const uint32_t L3::RANGE_COUNT;
const uint32_t L3::MAX_DATA_BUFFER;

L3::L3(const char* name, unsigned char address, KELHardware* parent)
    : KELBoard(name, KEL_L3, address, parent, 0), m_ring(new SampleRing<KEL_DataL3>) {
  m_lsb[0] = m_lsb[1] = 10.0f / 32768.0f;
  m_output.Update([](KEL_OutputL3& output) { KELRecordPutFloat(output.bytes, -1.0f); });
  ServeRecord(Type(kOutputType), &m_output, true);
  ServeRecord(Type(kCalibrationType), &m_calibration, true);
  ServeRecord(Type(kConfigurationType), &m_configuration, true);
  ServeRecord(Type(kValueType), &m_value, true);
  ServeRecord(Type(kDataType), &m_data, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
L3::~L3() { Shutdown(); }

unsigned L3::status() const {
  KEL_DataL3 data;
  m_data.CopyOut(&data);
  return KELBoard::status() | (static_cast<unsigned>(data.status()) << 16);
}

// ---------------------------------------------------------------- commands

#define L3_COMMAND_PAIR(Method, Parameters, Command, Payload)                             \
  bool L3::Method(Parameters KELMessagePriority priority, void (*callback)(KEL_Return)) { \
    return SendCommand(Command, Payload, priority, callback);                             \
  }                                                                                       \
  bool L3::Method(Parameters KEL_Return* result) { return SendCommand(Command, Payload, result); }

#define L3_ARGS(...) __VA_ARGS__,
#define L3_NONE

L3_COMMAND_PAIR(SetCalibration, L3_ARGS(const KEL_CalibrationL3& calibration), kCalibrate,
                KELPayload().Raw(calibration.bytes, KEL_CalibrationL3::kSize))
L3_COMMAND_PAIR(SetPeriod, L3_ARGS(float period), kPeriod, KELPayload().F32(period))
L3_COMMAND_PAIR(SetRange, L3_ARGS(unsigned char input, unsigned char range), kRange,
                KELPayload().U8(input).U8(range))
L3_COMMAND_PAIR(GetTemperature, L3_NONE, kTemperature, KELPayload::Empty())
L3_COMMAND_PAIR(ClearCalibration, L3_NONE, kCalibrateClear, KELPayload::Empty())

#undef L3_COMMAND_PAIR
#undef L3_ARGS
#undef L3_NONE

// ---------------------------------------------------------------- board slots

void L3::SetDataAvailable(bool available) { m_dataAvailable.store(available); }

bool L3::GetDataAvailable() { return m_dataAvailable.load(); }

float L3::LSBSize(unsigned input) const {
  std::lock_guard<std::mutex> guard(m_factorMutex);
  return input < ANIN_COUNT ? m_lsb[input] : 0.0f;
}

unsigned L3::BufferedSamples() const { return m_ring->Size(); }

void L3::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("L3", "type");
}

KEL_Error L3::dataByType(DeviceData* data, unsigned* size) {
  if (data && data->type == Type(kDataType)) {
    const KEL_Error lent = m_ring->Lend(data, size);
    if (lent != KEL_NotSupported) return lent;
  }
  return KELBoard::dataByType(data, size);
}

KEL_Error L3::returnDataByType(DeviceData* data) {
  if (data && data->type == Type(kDataType)) {
    const KEL_Error taken = m_ring->GiveBack(data);
    if (taken != KEL_NotSupported) return taken;
  }
  return KELBoard::returnDataByType(data);
}

bool L3::dataTypeChanged(KEL_DataTypes type) {
  if (type == Type(kDataType) && m_ring->Exists()) return true;
  return KELBoard::dataTypeChanged(type);
}

unsigned L3::SynchronousReplySize(const KELBoardCommand& command) const {
  if (command.type == KEL_MessageBoardDevice)
    return command.code == FETCHTEMPERATURE ? sizeof(float) : 0;
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputL3::kSize;
    case GETVALUE:
      return KEL_ValueL3::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationL3::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationL3::kSize;
    case SENDIO:
      return KEL_DataL3::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void L3::UpdateCalibrationFactors() {
  const KEL_ValueL3 value = m_value.Get();
  const KEL_ConfigurationL3 configuration = m_configuration.Get();
  std::lock_guard<std::mutex> guard(m_factorMutex);
  for (unsigned input = 0; input < ANIN_COUNT; ++input) {
    const unsigned range = configuration.range(input);
    if (range >= RANGE_COUNT) continue;  // not a range of this board: keep the last size
    const float fullScale = value.fullScale(range);
    if (fullScale != 0.0f) m_lsb[input] = fullScale / 32768.0f;
  }
}

void L3::ProcessTemperature(KELLoopInMessage* message) {
  unsigned char bytes[sizeof(float)];
  if (!TakeReply(message, bytes, sizeof bytes)) return;
  const float temperature = KELRecordFloat(bytes);
  m_data.Update([&](KEL_DataL3&) { m_temperature = temperature; });
  m_deliveredTemperature = temperature;
  DeliverReply(message, Type(kTemperatureType), &m_deliveredTemperature,
               sizeof m_deliveredTemperature);
}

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
      m_calibration.Update([&](KEL_CalibrationL3& c) { std::memcpy(c.bytes, arg, length); });
      m_calibration.MarkChanged();
      break;
    case CONFIGURERANGE:
      if (length >= 2 && arg[0] < ANIN_COUNT) {
        m_configuration.Update([&](KEL_ConfigurationL3& c) { c.bytes[arg[0]] = arg[1]; });
        UpdateCalibrationFactors();
        m_configuration.MarkChanged();
      }
      break;
    case FETCHTEMPERATURE:
      ProcessTemperature(message);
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

KEL_Return L3::ProcessBoardOutput(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != KEL_OutputL3::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return CorruptResult();
  }
  KEL_OutputL3* delivered = m_output.Store(payload.data);
  KEL_Return result(delivered->bytes, Type(kOutputType),
                    static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  if (!m_ring->Follow(delivered->sampleCount())) {
    result.Status = KEL_AllocationFailed;
    result.Message = "Could not allocate data buffer.";
  }
  message->ProcessCallback(result, KEL_OutputL3::kSize);
  m_output.MarkChanged();
  NotifyOutputChannels();
  return result;
}

void L3::ProcessSingleIO(KELLoopInMessage* message) {
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  KELLoopMessage::Message payload = message->GetData();
  KEL_DataL3* delivered;
  if (payload.length == KEL_DataL3::kShortSize && payload.data) {
    TimeSpec stamp{};
    m_sampleTimer.GetElapsedTimeSpec(&stamp);
    delivered = m_data.Update([&](KEL_DataL3& data) {
      std::memcpy(data.bytes + 12, payload.data, KEL_DataL3::kShortSize);
      KELRecordPutLE32(data.bytes, static_cast<uint32_t>(stamp.seconds));
      KELRecordPutLE32(data.bytes + 4, static_cast<uint32_t>(stamp.nanoseconds));
      std::memcpy(data.bytes + 8, data.bytes + 12, 4);
    });
  } else if (payload.length == KEL_DataL3::kSize && payload.data) {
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
  DeliverReply(message, Type(kDataType), delivered->bytes, KEL_DataL3::kSize);
  NotifyInputChannels();
}

void L3::ProcessFastIO(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != 12 || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  const unsigned char* fast = payload.data;
  const uint16_t n = KELRecordLE16(fast);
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
  const bool corrected = m_value.Get().variant() != 'A';
  float lsb[ANIN_COUNT];
  {
    std::lock_guard<std::mutex> guard(m_factorMutex);
    std::memcpy(lsb, m_lsb, sizeof lsb);
  }
  TimeSpec stamp{};
  m_sampleTimer.GetElapsedTimeSpec(&stamp);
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
      const auto sum = static_cast<int32_t>(KELRecordLE32(fast + 2 + 4 * c));
      const float mean = static_cast<float>(sum) / static_cast<float>(n);
      input[c] = (mean * lsb[c] - calibration.offset(range, c)) * calibration.gain(range, c);
    }
    if (corrected) {
      if (configuration.range(0) == 0) m_temperature = input[0];
      const float d = m_temperature - calibration.t0();
      input[1] =
          (1 - (calibration.a1() * d + calibration.a2() * d * d)) * input[1] - calibration.b() * d;
    }
    for (unsigned c = 0; c < ANIN_COUNT; ++c) KELRecordPutFloat(data.bytes + 18 + 4 * c, input[c]);
  });
  m_data.MarkChanged();
}

void L3::ProcessInitiate(KELLoopInMessage* message) {
  m_data.Update([](KEL_DataL3& data) { std::memset(data.bytes, 0, sizeof data.bytes); });
  m_data.TakeChanged();
  m_ring->Clear();
  KELBoard::ProcessInitiate(message);
}

// ---------------------------------------------------------------- observer

namespace {

template <class Record, bool (L3Application::*Handler)(Record*)>
bool Call(KELApplication* application, void* record) {
  return (static_cast<L3Application*>(application)->*Handler)(static_cast<Record*>(record));
}

// The temperature comes only as a reply, never in a pushed update.
const KELUpdateHandler kL3Handlers[] = {
    {Type(L3::kOutputType), KEL_OutputL3::kSize,
     &Call<KEL_OutputL3, &L3Application::ProcessBoardOutput>},
    {Type(L3::kCalibrationType), KEL_CalibrationL3::kSize,
     &Call<KEL_CalibrationL3, &L3Application::ProcessCalibration>},
    {Type(L3::kConfigurationType), KEL_ConfigurationL3::kSize,
     &Call<KEL_ConfigurationL3, &L3Application::ProcessConfiguration>},
    {Type(L3::kValueType), KEL_ValueL3::kSize,
     &Call<KEL_ValueL3, &L3Application::ProcessBoardValue>},
    {Type(L3::kDataType), KEL_DataL3::kSize, &Call<KEL_DataL3, &L3Application::ProcessData>},
    {Type(L3::kTemperatureType), sizeof(float),
     &Call<float, &L3Application::ProcessBoardTemperature>},
};
constexpr size_t kPushed = sizeof kL3Handlers / sizeof kL3Handlers[0] - 1;

}  // namespace

bool L3Application::ProcessUpdates(KEL_Return* record) {
  return DispatchUpdates(record, kL3Handlers, kPushed);
}

bool L3Application::ProcessSingleUpdate(const KEL_Return* record) {
  return DispatchSingleUpdate(record, kL3Handlers);
}

// ---------------------------------------------------------------- channels

namespace {

const char* const kRefusal = "Invalid wire assignment in L3 channel %s : %s";

}  // namespace

L3Channel::L3Channel(const char* name, const char* wire) : KELBoardChannel(name, wire) {}

void L3Channel::SetKELHardware(KELHardware* hardware) {
  m_board = dynamic_cast<L3*>(hardware);
  KELBoardChannel::SetKELHardware(hardware);
}

void L3Channel::ResolveDataTypeAndDirection() {
  const char* wire = GetWireName();
  if (std::strncmp(wire, "analog_", 7) != 0) RefuseWire(kRefusal);
  if (!std::strstr(wire, "_in") && !std::strstr(wire, "_out")) RefuseWire(kRefusal);
  setDataType(KEL_ChannelAnalog);
  ResolveDirectionFromWire();
  if (!ResolveWireNumber(L3::ANIN_COUNT)) RefuseWire(kRefusal);
}

KELChannel::KELChannelData L3Channel::GetRawUnits() {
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
  ClearNewValueAvailable();
  return data;
}

bool L3Channel::SetValue(const KELChannelData&) { return false; }

// ---------------------------------------------------------------- registration

namespace {

KELChannel* MakeL3Channel(const char* name, const char* wire) { return new L3Channel(name, wire); }

const bool registeredL3Channel = (KELChannel::RegisterChannelFactory(KEL_L3, &MakeL3Channel), true);

}  // namespace

KEL_REGISTER_BOARD_MODEL(L3, "L3", KEL_L3, nullptr, &SimulateL3)
