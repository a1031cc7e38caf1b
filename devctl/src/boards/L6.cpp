// The L6 field controller on the board pattern: its command table, the
// parameter blocks kept from the sent commands, 54-byte fast I/O, the data
// buffer, presets, observer and channels.

#include "L6.h"

#include <cstring>

#include "KELBoardSimulators.h"
#include "SampleRing.h"

namespace {

constexpr KELBoardCommand kCalibrate{L6::CALIBRATE, "CALIBRATE"};
constexpr KELBoardCommand kProbeCalibrate{L6::PROBECALIBRATE, "PROBECALIBRATE"};
constexpr KELBoardCommand kTempCalibrate{L6::TEMPCALIBRATE, "TEMPCALIBRATE"};
constexpr KELBoardCommand kConfiguration{L6::CONFIGURATION, "CONFIGURATION"};
constexpr KELBoardCommand kPeriod{L6::CONFIGUREPERIOD, "ConfigurePeriod"};
constexpr KELBoardCommand kRange{L6::CONFIGURERANGE, "CONFIGURERANGE"};
constexpr KELBoardCommand kMode{L6::CONFIGUREMODE, "CONFIGUREMODE"};
constexpr KELBoardCommand kPID{L6::CONFIGURATIONPID, "CONFIGURATIONPID"};
constexpr KELBoardCommand kDefaults{L6::CALIBRATECLEAR, "CALIBRATECLEAR"};
constexpr KELBoardCommand kTemperature{L6::FETCHTEMPERATURE, "FETCHTEMPERATURE"};
constexpr KELBoardCommand kSave{L6::SAVESETTINGS, "SAVESETTINGS"};
constexpr KELBoardCommand kRecall{L6::RECALLSETTINGS, "RECALLSETTINGS"};
constexpr KELBoardCommand kTempCorrected{L6::TEMPCORRECTED, "TEMPCORRECTED"};
constexpr KELBoardCommand kVoltage{L6::OUTPUTVOLTAGE, "OUTPUTVOLTAGE"};
constexpr KELBoardCommand kField{L6::FIELDCOMMAND, "FIELDCOMMAND"};

constexpr unsigned kFastSize = 54;

KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

template <class Block>
KELPayload ChannelBlock(unsigned char c, const Block& block) {
  return KELPayload().U8(c).Raw(block.bytes, Block::kSize);
}

}  // namespace

// The exported constants, defined once.
const uint32_t L6::ADC_COUNT;
const uint32_t L6::ADC_RANGE_COUNT;
const uint32_t L6::DAC_COUNT;
const uint32_t L6::DAC_MASK;
const uint32_t L6::PROBE_COUNT;
const uint32_t L6::PROBE_RANGE_COUNT;
const uint32_t L6::MODE_NUM_BITS;
const uint32_t L6::MODE_MASK;
constexpr double L6::ZRC4_FULL_RANGE;
const uint32_t L6::MAX_DATA_BUFFER;
const uint32_t L6::DIGITAL_COUNT;

L6::L6(const char* name, unsigned char address, KELHardware* parent)
    : KELBoard(name, KEL_L6, address, parent, 0), m_ring(new SampleRing<KEL_DataL6>) {
  m_configuration.Update(
      [](KEL_ConfigurationL6& configuration) { KELRecordPutFloat(configuration.bytes, -1.0f); });
  ServeRecord(Type(kOutputType), &m_output, true);
  ServeRecord(Type(kCalibrationType), &m_calibration, true);
  ServeRecord(Type(kConfigurationType), &m_configuration, true);
  ServeRecord(Type(kValueType), &m_value, true);
  ServeRecord(Type(kDataType), &m_data, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
L6::~L6() { Shutdown(); }

unsigned L6::status() const {
  KEL_DataL6 data;
  m_data.CopyOut(&data);
  return KELBoard::status() | (static_cast<unsigned>(data.status()) << 16);
}

// ---------------------------------------------------------------- commands

#define L6_COMMAND_PAIR(Method, Parameters, Command, Payload)                             \
  bool L6::Method(Parameters KELMessagePriority priority, void (*callback)(KEL_Return)) { \
    return SendCommand(Command, Payload, priority, callback);                             \
  }                                                                                       \
  bool L6::Method(Parameters KEL_Return* result) { return SendCommand(Command, Payload, result); }

#define L6_ARGS(...) __VA_ARGS__,
#define L6_NONE

L6_COMMAND_PAIR(SetL6Calibration, L6_ARGS(unsigned char c, const KEL_L6Parameters& parameters),
                kCalibrate, ChannelBlock(c, parameters))
L6_COMMAND_PAIR(SetProbeCalibration,
                L6_ARGS(unsigned char c, const KEL_L6ProbeParameters& parameters), kProbeCalibrate,
                ChannelBlock(c, parameters))
L6_COMMAND_PAIR(SetTempCalibration,
                L6_ARGS(unsigned char c, const KEL_L6TempParameters& parameters), kTempCalibrate,
                ChannelBlock(c, parameters))
L6_COMMAND_PAIR(SetConfiguration, L6_ARGS(unsigned char c, unsigned int word, unsigned char byte),
                kConfiguration, KELPayload().U8(c).U32(word).U8(byte))
L6_COMMAND_PAIR(SetPeriod, L6_ARGS(float period), kPeriod, KELPayload().F32(period))
L6_COMMAND_PAIR(SetRange, L6_ARGS(unsigned char c, unsigned char range), kRange,
                KELPayload().U8(c).U8(range))
L6_COMMAND_PAIR(SetMode, L6_ARGS(unsigned char c, DEVICE_MODE mode), kMode,
                KELPayload().U8(c).U8(mode))
L6_COMMAND_PAIR(SetPIDConfiguration,
                L6_ARGS(unsigned char c, const KEL_L6PIDParameters& parameters), kPID,
                ChannelBlock(c, parameters))
L6_COMMAND_PAIR(SetDefaults, L6_ARGS(unsigned char c), kDefaults, KELPayload().U8(c))
L6_COMMAND_PAIR(GetTemperature, L6_NONE, kTemperature, KELPayload::Empty())
L6_COMMAND_PAIR(SaveSettings, L6_NONE, kSave, KELPayload::Empty())
L6_COMMAND_PAIR(RecallSettings, L6_NONE, kRecall, KELPayload::Empty())
L6_COMMAND_PAIR(SetTempCorrection, L6_ARGS(bool on), kTempCorrected, KELPayload().Bool(on))
L6_COMMAND_PAIR(SetAnalog, L6_ARGS(unsigned char output, float value), kVoltage,
                KELPayload().U8(output).F32(value))
L6_COMMAND_PAIR(SetFieldCommand, L6_ARGS(unsigned char c, float field), kField,
                KELPayload().U8(c).F32(field))

#undef L6_COMMAND_PAIR
#undef L6_ARGS
#undef L6_NONE

bool L6::SetAnalog(unsigned char output, float value, KELMessagePriority priority,
                   void (*callback)(KEL_Return), KELCallback* handler) {
  return SendCommand(kVoltage, KELPayload().U8(output).F32(value), priority, callback, handler);
}

// ---------------------------------------------------------------- presets

void L6::SetPresetAveragingPeriod(float period) {
  std::lock_guard<std::mutex> guard(m_presetMutex);
  m_presetPeriod = period;
  m_presetPending = true;
}

void L6::SendPresetParameters() {
  float period;
  {
    std::lock_guard<std::mutex> guard(m_presetMutex);
    if (!m_presetPending) return;
    period = m_presetPeriod;
  }
  SetPeriod(period, KEL_PriorityNormal, nullptr);
}

void L6::SendPresetParameters(KEL_Return* result) {
  float period;
  {
    std::lock_guard<std::mutex> guard(m_presetMutex);
    if (!m_presetPending) return;
    period = m_presetPeriod;
  }
  SetPeriod(period, result);
}

// ---------------------------------------------------------------- board slots

void L6::SetDataAvailable(bool available) { m_dataAvailable.store(available); }

bool L6::GetDataAvailable() { return m_dataAvailable.load(); }

unsigned L6::BufferedSamples() const { return m_ring->Size(); }

void L6::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("L6", "type");
}

KEL_Error L6::dataByType(DeviceData* data, unsigned* size) {
  if (data && data->type == Type(kDataType)) {
    const KEL_Error lent = m_ring->Lend(data, size);
    if (lent != KEL_NotSupported) return lent;
  }
  return KELBoard::dataByType(data, size);
}

KEL_Error L6::returnDataByType(DeviceData* data) {
  if (data && data->type == Type(kDataType)) {
    const KEL_Error taken = m_ring->GiveBack(data);
    if (taken != KEL_NotSupported) return taken;
  }
  return KELBoard::returnDataByType(data);
}

bool L6::dataTypeChanged(KEL_DataTypes type) {
  if (type == Type(kDataType) && m_ring->Exists()) return true;
  return KELBoard::dataTypeChanged(type);
}

unsigned L6::SynchronousReplySize(const KELBoardCommand& command) const {
  if (command.type == KEL_MessageBoardDevice)
    return command.code == FETCHTEMPERATURE ? sizeof(float) : 0;
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputL6::kSize;
    case GETVALUE:
      return KEL_ValueL6::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationL6::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationL6::kSize;
    case SENDIO:
      return KEL_DataL6::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void L6::ProcessTemperature(KELLoopInMessage* message) {
  unsigned char bytes[sizeof(float)];
  if (!TakeReply(message, bytes, sizeof bytes)) return;
  m_temperature = KELRecordFloat(bytes);
  DeliverReply(message, Type(kTemperatureType), &m_temperature, sizeof m_temperature);
}

void L6::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  const unsigned char code = out ? out->GetCommand() : 0;
  KELLoopMessage::Message sent = out ? out->GetData() : KELLoopMessage::Message{0, nullptr};
  const unsigned char* arg = sent.data;
  const unsigned length = arg ? sent.length : 0;
  // A block for one channel: the channel byte, then exactly the block.
  auto calibrationBlock = [&](unsigned offset, unsigned size) {
    if (length != 1 + size) return false;
    if (arg[0] < PROBE_COUNT) {
      m_calibration.Update([&](KEL_CalibrationL6& c) {
        std::memcpy(c.bytes + KEL_CalibrationL6::kBlock * arg[0] + offset, arg + 1, size);
      });
      m_calibration.MarkChanged();
    }
    return true;
  };
  auto configurationBytes = [&](unsigned offset, unsigned size) {
    if (arg[0] < PROBE_COUNT) {
      m_configuration.Update([&](KEL_ConfigurationL6& c) {
        std::memcpy(c.bytes + offset + 44 * arg[0], arg + 1, size);
      });
      m_configuration.MarkChanged();
    }
  };
  bool wellFormed = true;
  switch (code) {
    case CALIBRATE:
      wellFormed = calibrationBlock(0, KEL_L6Parameters::kSize);
      break;
    case PROBECALIBRATE:
      wellFormed = calibrationBlock(48, KEL_L6ProbeParameters::kSize);
      break;
    case TEMPCALIBRATE:
      wellFormed = calibrationBlock(76, KEL_L6TempParameters::kSize);
      break;
    case CONFIGUREPERIOD:
      wellFormed = length == 4;
      if (wellFormed) {
        m_configuration.Update([&](KEL_ConfigurationL6& c) { std::memcpy(c.bytes, arg, 4); });
        m_configuration.MarkChanged();
      }
      break;
    case CONFIGURERANGE:
      if (length >= 2) configurationBytes(9, 1);
      break;
    case CONFIGUREMODE:
      if (length >= 2) configurationBytes(10, 1);
      break;
    case CONFIGURATIONPID:
      wellFormed = length == 1 + KEL_L6PIDParameters::kSize;
      if (wellFormed) configurationBytes(12, KEL_L6PIDParameters::kSize);
      break;
    case OUTPUTVOLTAGE:
    case FIELDCOMMAND:
      m_output.MarkChanged();
      break;
    case FETCHTEMPERATURE:
      ProcessTemperature(message);
      return;
    default:
      break;
  }
  if (!wellFormed) {
    ProcessCorruptMessage(message);
    return;
  }
  ProcessVoidReturnMessage(message);
}

void L6::ProcessBoardValue(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_value, Type(kValueType));
}

void L6::ProcessBoardCalibration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_calibration, Type(kCalibrationType));
}

void L6::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_configuration, Type(kConfigurationType));
}

KEL_Return L6::ProcessBoardOutput(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != KEL_OutputL6::kSize || !payload.data) {
    ProcessCorruptMessage(message);
    return CorruptResult();
  }
  KEL_OutputL6* delivered = m_output.Store(payload.data);
  KEL_Return result(delivered->bytes, Type(kOutputType),
                    static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  if (!m_ring->Follow(delivered->sampleCount())) {
    result.Status = KEL_AllocationFailed;
    result.Message = "Could not allocate data buffer.";
  }
  message->ProcessCallback(result, KEL_OutputL6::kSize);
  m_output.MarkChanged();
  NotifyOutputChannels();
  return result;
}

void L6::ProcessSingleIO(KELLoopInMessage* message) {
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  KELLoopMessage::Message payload = message->GetData();
  KEL_DataL6* delivered;
  if (payload.length == KEL_DataL6::kShortSize && payload.data) {
    TimeSpec stamp{};
    m_sampleTimer.GetElapsedTimeSpec(&stamp);
    delivered = m_data.Update([&](KEL_DataL6& data) {
      std::memcpy(data.bytes + 12, payload.data, KEL_DataL6::kShortSize);
      KELRecordPutLE32(data.bytes, static_cast<uint32_t>(stamp.seconds));
      KELRecordPutLE32(data.bytes + 4, static_cast<uint32_t>(stamp.nanoseconds));
      std::memcpy(data.bytes + 8, data.bytes + 12, 4);
    });
  } else if (payload.length == KEL_DataL6::kSize && payload.data) {
    const uint32_t previous = m_data.Get().sampleNumber();
    delivered = m_data.Store(payload.data);
    const uint32_t number = delivered->sampleNumber();
    // Unlike the other I/O boards, the sample numbered like the count is kept.
    if (number > previous && number <= m_output.Get().sampleCount()) m_ring->Push(*delivered);
  } else {
    ProcessCorruptMessage(message);
    return;
  }
  m_data.MarkChanged();
  DeliverReply(message, Type(kDataType), delivered->bytes, KEL_DataL6::kSize);
  NotifyInputChannels();
}

void L6::ProcessFastIO(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != kFastSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  const unsigned char* fast = payload.data;
  if (fast[5] & 0x02) return;  // the board marks the record as not to be used
  const uint16_t n = KELRecordLE16(fast + 2);
  const uint32_t number = ++m_sampleCounter;
  m_data.Update([&](KEL_DataL6& data) {
    data.bytes[16] = fast[0];
    data.bytes[18] = fast[1];
    data.bytes[19] = fast[4];
    std::memcpy(data.bytes, fast + 6, 8);
    KELRecordPutLE32(data.bytes + 8, number);
    KELRecordPutLE32(data.bytes + 12, number);
    if (n > 0) std::memcpy(data.bytes + 20, fast + 14, 40);
  });
  m_data.MarkChanged();
}

void L6::ProcessInitiate(KELLoopInMessage* message) {
  m_data.Update([](KEL_DataL6& data) { std::memset(data.bytes, 0, sizeof data.bytes); });
  m_data.TakeChanged();
  m_ring->Clear();
  KELBoard::ProcessInitiate(message);
}

// ---------------------------------------------------------------- observer

namespace {

template <class Record, bool (L6Application::*Handler)(Record*)>
bool Call(KELApplication* application, void* record) {
  return (static_cast<L6Application*>(application)->*Handler)(static_cast<Record*>(record));
}

// The temperature comes only as a reply, never in a pushed update.
const KELUpdateHandler kL6Handlers[] = {
    {Type(L6::kOutputType), KEL_OutputL6::kSize,
     &Call<KEL_OutputL6, &L6Application::ProcessBoardOutput>},
    {Type(L6::kCalibrationType), KEL_CalibrationL6::kSize,
     &Call<KEL_CalibrationL6, &L6Application::ProcessCalibration>},
    {Type(L6::kConfigurationType), KEL_ConfigurationL6::kSize,
     &Call<KEL_ConfigurationL6, &L6Application::ProcessConfiguration>},
    {Type(L6::kValueType), KEL_ValueL6::kSize,
     &Call<KEL_ValueL6, &L6Application::ProcessBoardValue>},
    {Type(L6::kDataType), KEL_DataL6::kSize, &Call<KEL_DataL6, &L6Application::ProcessData>},
    {Type(L6::kTemperatureType), sizeof(float),
     &Call<float, &L6Application::ProcessBoardTemperature>},
};
constexpr size_t kPushed = sizeof kL6Handlers / sizeof kL6Handlers[0] - 1;

}  // namespace

bool L6Application::ProcessUpdates(KEL_Return* record) {
  return DispatchUpdates(record, kL6Handlers, kPushed);
}

bool L6Application::ProcessSingleUpdate(const KEL_Return* record) {
  return DispatchSingleUpdate(record, kL6Handlers);
}

// ---------------------------------------------------------------- channels

namespace {

const char* const kRefusal = "Invalid wire assignment in L6 channel %s : %s";

}  // namespace

L6Channel::L6Channel(const char* name, const char* wire) : KELBoardChannel(name, wire) {}

void L6Channel::SetKELHardware(KELHardware* hardware) {
  m_board = dynamic_cast<L6*>(hardware);
  KELBoardChannel::SetKELHardware(hardware);
}

void L6Channel::ResolveDataTypeAndDirection() {
  const char* wire = GetWireName();
  if (!std::strstr(wire, "_in") && !std::strstr(wire, "_out")) RefuseWire(kRefusal);
  ResolveDirectionFromWire();
  const bool input = dataDirection() == KEL_ChannelIn;
  int maximum;
  if (std::strncmp(wire, "analog_", 7) == 0) {
    setDataType(KEL_ChannelAnalog);
    maximum = input ? L6::ADC_COUNT : L6::DAC_COUNT;
  } else if (std::strncmp(wire, "digital_", 8) == 0) {
    setDataType(KEL_ChannelDigital);
    maximum = L6::DIGITAL_COUNT;
  } else if (std::strncmp(wire, "int_", 4) == 0) {
    setDataType(KEL_ChannelInteger);
    maximum = 1;
  } else {
    RefuseWire(kRefusal);
  }
  if (!ResolveWireNumber(maximum)) RefuseWire(kRefusal);
}

KELChannel::KELChannelData L6Channel::GetRawUnits() {
  KELChannelData data{};
  if (!CheckDeviceErrorState(&data) && m_board) {
    data.type = dataType();
    const int channel = GetHardwareChannelNumber();
    if (dataType() == KEL_ChannelAnalog && dataDirection() == KEL_ChannelIn && channel >= 0) {
      KEL_DataL6 latest;
      m_board->GetLatestData(&latest);
      data.value.analog = latest.measured(static_cast<unsigned>(channel));
    }
  }
  ClearNewValueAvailable();
  return data;
}

bool L6Channel::SetValue(const KELChannelData& value) {
  const int channel = GetHardwareChannelNumber();
  if (!m_board || channel < 0 || dataDirection() != KEL_ChannelOut ||
      dataType() != KEL_ChannelAnalog)
    return false;
  KEL_Return result;
  if (!m_board->SetAnalog(static_cast<unsigned char>(channel), value.value.analog, &result))
    return false;
  return result.Status == None;
}

// ---------------------------------------------------------------- registration

namespace {

KELChannel* MakeL6Channel(const char* name, const char* wire) { return new L6Channel(name, wire); }

const bool registeredL6Channel = (KELChannel::RegisterChannelFactory(KEL_L6, &MakeL6Channel), true);

void ConfigureL6(KELBoard* board, const XMLNode& element) {
  if (const char* text = element.getAttribute("averagingPeriod"))
    static_cast<L6*>(board)->SetPresetAveragingPeriod(
        static_cast<float>(KELBoard::LeadingFloat(text)));
}

}  // namespace

KEL_REGISTER_BOARD_MODEL(L6, "L6", KEL_L6, &ConfigureL6, &SimulateL6)
