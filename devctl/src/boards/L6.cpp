// The L6 field controller on the board pattern: its command table, the
// parameter blocks kept from the sent commands, 54-byte fast I/O, the data
// buffer, presets, observer and channels.

#include "L6.h"

#include <cstring>

#include "KELBoardSimulators.h"
#include "SampledBoard.h"

namespace {

constexpr KELBoardCommand kCalibrate{L6::CALIBRATE, "CALIBRATE"};
constexpr KELBoardCommand kProbeCalibrate{L6::PROBECALIBRATE, "PROBECALIBRATE"};
constexpr KELBoardCommand kTempCalibrate{L6::TEMPCALIBRATE, "TEMPCALIBRATE"};
constexpr KELBoardCommand kConfiguration{L6::CONFIGURATION, "CONFIGURATION"};
constexpr KELBoardCommand kRange{L6::CONFIGURERANGE, "CONFIGURERANGE"};
constexpr KELBoardCommand kMode{L6::CONFIGUREMODE, "CONFIGUREMODE"};
constexpr KELBoardCommand kPID{L6::CONFIGURATIONPID, "CONFIGURATIONPID"};
constexpr KELBoardCommand kDefaults{L6::CALIBRATECLEAR, "CALIBRATECLEAR"};
constexpr KELBoardCommand kSave{L6::SAVESETTINGS, "SAVESETTINGS"};
constexpr KELBoardCommand kRecall{L6::RECALLSETTINGS, "RECALLSETTINGS"};
constexpr KELBoardCommand kTempCorrected{L6::TEMPCORRECTED, "TEMPCORRECTED"};
constexpr KELBoardCommand kVoltage{L6::OUTPUTVOLTAGE, "OUTPUTVOLTAGE"};
constexpr KELBoardCommand kField{L6::FIELDCOMMAND, "FIELDCOMMAND"};

// 14 bytes of header and time, then 40 bytes of measured values.
constexpr unsigned kFastSize = 54;

// Puts the channel byte in front of the raw block. ProcessDeviceMessage takes the same layout
// apart when the reply arrives, so the two must change together.
template <class Block>
KELPayload ChannelBlock(unsigned char c, const Block& block) {
  return KELPayload().U8(c).Raw(block.bytes, Block::kSize);
}

}  // namespace

// The exported constants, defined once.
const uint32_t L6Records::ADC_COUNT;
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
    : KELSampledBoard(name, KEL_L6, address, parent) {
  // The first float is the averaging period, the field CONFIGUREPERIOD overwrites; it is -1 until
  // a real one is stored.
  m_configuration.Update(
      [](KEL_ConfigurationL6& configuration) { KELRecordPutFloat(configuration.bytes, -1.0f); });
}

// The messaging thread calls this part's handlers: it stops before they go.
L6::~L6() { Shutdown(); }

// ---------------------------------------------------------------- commands

#define L6_COMMAND_PAIR(Method, Parameters, Command, Payload)                             \
  bool L6::Method(Parameters KELMessagePriority priority, void (*callback)(KEL_Return)) { \
    return SendCommand(Command, Payload, priority, callback);                             \
  }                                                                                       \
  bool L6::Method(Parameters KEL_Return* result) { return SendCommand(Command, Payload, result); }

// The comma belongs to the macro so that commands without parameters of their own can pass L6_NONE
// and leave none behind.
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
L6_COMMAND_PAIR(SetRange, L6_ARGS(unsigned char c, unsigned char range), kRange,
                KELPayload().U8(c).U8(range))
L6_COMMAND_PAIR(SetMode, L6_ARGS(unsigned char c, DEVICE_MODE mode), kMode,
                KELPayload().U8(c).U8(mode))
L6_COMMAND_PAIR(SetPIDConfiguration,
                L6_ARGS(unsigned char c, const KEL_L6PIDParameters& parameters), kPID,
                ChannelBlock(c, parameters))
L6_COMMAND_PAIR(SetDefaults, L6_ARGS(unsigned char c), kDefaults, KELPayload().U8(c))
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
  // Sends the same payload as the generated pair, with a callback object going along beside the
  // plain callback.
  return SendCommand(kVoltage, KELPayload().U8(output).F32(value), priority, callback, handler);
}

// ---------------------------------------------------------------- replies

void L6::ProcessDeviceMessage(KELLoopInMessage* message) {
  // The kept records are updated from the arguments of the command being answered. A reply without
  // an outgoing message gets code 0, and one without data gets length 0, so a length check also
  // rules out a null argument.
  KELLoopOutMessage* out = message->GetOutMessage();
  const unsigned char code = out ? out->GetCommand() : 0;
  KELLoopMessage::Message sent = out ? out->GetData() : KELLoopMessage::Message{0, nullptr};
  const unsigned char* arg = sent.data;
  const unsigned length = arg ? sent.length : 0;
  // A block for one channel: the channel byte, then exactly the block.
  auto calibrationBlock = [&](unsigned offset, unsigned size) {
    // False means a wrong length and makes the reply corrupt. A channel outside the probes is
    // still well formed; its block is just not kept.
    if (length != 1 + size) return false;
    if (arg[0] < PROBE_COUNT) {
      m_calibration.Update([&](KEL_CalibrationL6& c) {
        // For channel 1 and offset 48 the block lands at kBlock + 48; the leading channel byte is
        // skipped.
        std::memcpy(c.bytes + KEL_CalibrationL6::kBlock * arg[0] + offset, arg + 1, size);
      });
      m_calibration.MarkChanged();
    }
    return true;
  };
  // Does no length check of its own: the caller must have made sure that arg holds the channel
  // byte and size more bytes. Each channel's settings lie 44 bytes apart, so the range at offset 9
  // is byte 9 for channel 0 and byte 53 for channel 1.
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
      // The offsets 0, 48 and 76 place the three parameter sets one after another in a channel's
      // calibration block. They have to match the layout of KEL_CalibrationL6.
      wellFormed = calibrationBlock(48, KEL_L6ProbeParameters::kSize);
      break;
    case TEMPCALIBRATE:
      wellFormed = calibrationBlock(76, KEL_L6TempParameters::kSize);
      break;
    case CONFIGUREPERIOD:
      // The period belongs to the whole board, so its argument is the bare four bytes with no
      // channel in front.
      wellFormed = length == 4;
      if (wellFormed) {
        m_configuration.Update([&](KEL_ConfigurationL6& c) { std::memcpy(c.bytes, arg, 4); });
        m_configuration.MarkChanged();
      }
      break;
    case CONFIGURERANGE:
      // A range or mode argument that is too short is passed over and the reply completes
      // normally, while a PID block of the wrong length makes the reply corrupt.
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
      // Marks the output record as changed; the value that was sent is not copied into it here.
      m_output.MarkChanged();
      break;
    case FETCHTEMPERATURE:
      ProcessTemperature(message);
      // ProcessTemperature finishes this reply itself, so the common ending is skipped.
      return;
    // Commands without a case leave the kept records as they are and simply complete.
    default:
      break;
  }
  if (!wellFormed) {
    ProcessCorruptMessage(message);
    return;
  }
  ProcessVoidReturnMessage(message);
}

// Rearranges the 54-byte reply into the data record; unlike on the L3, the values are copied as
// they come, with no calibration applied here.
void L6::ProcessFastIO(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != kFastSize || !payload.data) {
    ProcessCorruptMessage(message);
    return;
  }
  const unsigned char* fast = payload.data;
  if (fast[5] & 0x02) return;  // the board marks the record as not to be used
  const uint16_t n = KELRecordLE16(fast + 2);
  // Taken after the checks, so a corrupt or marked record uses up no number.
  const uint32_t number = ++m_sampleCounter;
  m_data.Update([&](KEL_DataL6& data) {
    data.bytes[16] = fast[0];
    data.bytes[18] = fast[1];
    data.bytes[19] = fast[4];
    // The eight bytes at 6 open the data record, ahead of the two copies of the sample number at 8
    // and 12.
    std::memcpy(data.bytes, fast + 6, 8);
    KELRecordPutLE32(data.bytes + 8, number);
    KELRecordPutLE32(data.bytes + 12, number);
    // With no samples behind them the 40 bytes are not taken, and the earlier measured values
    // stay. The state bytes and the number are new all the same, and the record is marked as
    // changed.
    if (n > 0) std::memcpy(data.bytes + 20, fast + 14, 40);
  });
  m_data.MarkChanged();
}

// ---------------------------------------------------------------- channels

namespace {

const char* const kRefusal = "Invalid wire assignment in L6 channel %s : %s";

}  // namespace

L6Channel::L6Channel(const char* name, const char* wire) : KELBoardChannel(name, wire) {}

void L6Channel::SetKELHardware(KELHardware* hardware) {
  // Null for hardware that is not an L6; reads and writes both check it.
  m_board = dynamic_cast<L6*>(hardware);
  KELBoardChannel::SetKELHardware(hardware);
}

void L6Channel::ResolveDataTypeAndDirection() {
  const char* wire = GetWireName();
  // The direction has to be settled before the type, because the number of analog channels differs
  // between inputs and outputs.
  if (!std::strstr(wire, "_in") && !std::strstr(wire, "_out")) RefuseWire(kRefusal);
  ResolveDirectionFromWire();
  const bool input = dataDirection() == KEL_ChannelIn;
  int maximum;
  // The type must be the start of the wire name, not merely occur somewhere in it as on the L3.
  if (std::strncmp(wire, "analog_", 7) == 0) {
    setDataType(KEL_ChannelAnalog);
    maximum = input ? L6::ADC_COUNT : L6::DAC_COUNT;
  } else if (std::strncmp(wire, "digital_", 8) == 0) {
    setDataType(KEL_ChannelDigital);
    maximum = L6::DIGITAL_COUNT;
  } else if (std::strncmp(wire, "int_", 4) == 0) {
    setDataType(KEL_ChannelInteger);
    // There is a single integer channel.
    maximum = 1;
  } else {
    // This branch leaves maximum unset, so the code relies on RefuseWire not returning.
    RefuseWire(kRefusal);
  }
  if (!ResolveWireNumber(maximum)) RefuseWire(kRefusal);
}

KELChannel::KELChannelData L6Channel::GetRawUnits() {
  KELChannelData data{};
  if (!CheckDeviceErrorState(&data) && m_board) {
    data.type = dataType();
    const int channel = GetHardwareChannelNumber();
    // Other kinds of channel return their type with a value of zero; just analog inputs are read
    // from the latest data record.
    if (dataType() == KEL_ChannelAnalog && dataDirection() == KEL_ChannelIn && channel >= 0) {
      KEL_DataL6 latest;
      m_board->GetLatestData(&latest);
      data.value.analog = latest.measured(static_cast<unsigned>(channel));
    }
  }
  // Cleared even after a device error, so the same value is not offered as new again.
  ClearNewValueAvailable();
  return data;
}

bool L6Channel::SetValue(const KELChannelData& value) {
  const int channel = GetHardwareChannelNumber();
  // Analog outputs are the one kind that can be written. The number is checked for being negative
  // before it is narrowed to an unsigned char.
  if (!m_board || channel < 0 || dataDirection() != KEL_ChannelOut ||
      dataType() != KEL_ChannelAnalog)
    return false;
  KEL_Return result;
  if (!m_board->SetAnalog(static_cast<unsigned char>(channel), value.value.analog, &result))
    return false;
  // Two things can fail: the command may not go through, which SetAnalog reports by returning
  // false, or the result may carry an error status.
  return result.Status == None;
}

// ---------------------------------------------------------------- registration

template class KELSampledBoard<L6Records>;
// Explicit instantiation emits the template's members for L6Records in this object file, where
// other files can link to them.
template class KELSampledApplication<L6Records>;

namespace {

KELChannel* MakeL6Channel(const char* name, const char* wire) { return new L6Channel(name, wire); }

// Initializing this static runs the registration; the value itself is not needed.
const bool registeredL6Channel = (KELChannel::RegisterChannelFactory(KEL_L6, &MakeL6Channel), true);

void ConfigureL6(KELBoard* board, const XMLNode& element) {
  // Without the attribute the preset is left as it was. The cast holds because this function is
  // registered for the L6 model alone.
  if (const char* text = element.getAttribute("averagingPeriod"))
    static_cast<L6*>(board)->SetPresetAveragingPeriod(
        static_cast<float>(KELBoard::LeadingFloat(text)));
}

}  // namespace

KEL_REGISTER_BOARD_MODEL(L6, "L6", KEL_L6, &ConfigureL6, &SimulateL6)
