// The R88 electrometer on the board pattern: the R14's commands, 32 currents
// in one record.

#include "R88.h"

#include <cstring>

#include "ElectrometerCommands.h"

namespace em = electrometer;

namespace {

KEL_DataTypes Type(uint32_t type) { return static_cast<KEL_DataTypes>(type); }

}  // namespace

// The exported constants, defined once.
const uint32_t R88::CHANNEL_COUNT;

R88::R88(const char* name, unsigned char address, KELHardware* parent)
    : KELBoard(name, KEL_R88, address, parent, 0) {}

// The messaging thread calls this part's handlers: it stops before they go.
R88::~R88() { Shutdown(); }

// Adds the record's status byte to the base class's status from bit 16 upwards: a record status of
// 0x03 contributes 0x00030000. Bits already set by the base class stay set.
unsigned R88::status() const {
  KEL_DataR88 data;
  m_data.CopyOut(&data);
  return KELBoard::status() | (static_cast<unsigned>(data.status()) << 16);
}

// ---------------------------------------------------------------- commands

#define R88_COMMAND_PAIR(Method, Parameters, Command, Payload)                             \
  bool R88::Method(Parameters KELMessagePriority priority, void (*callback)(KEL_Return)) { \
    return SendCommand(Command, Payload, priority, callback);                              \
  }                                                                                        \
  bool R88::Method(Parameters KEL_Return* result) { return SendCommand(Command, Payload, result); }

// Carries its own trailing comma so that a parameter list joins onto the priority or result
// parameter; the empty macro serves commands without parameters.
#define R88_ARGS(...) __VA_ARGS__,
#define R88_NONE

// Each entry yields an asynchronous and a synchronous method with identical command and payload.
// SetPeriod and SetAcquisitionTime share a command code; the second only appends a unit byte to
// the float.
R88_COMMAND_PAIR(ActuateRelay, R88_ARGS(bool on), em::kActuateRelay, KELPayload().Bool(on))
R88_COMMAND_PAIR(Calibrate, R88_ARGS(bool on), em::kCalibrationInternal, KELPayload().Bool(on))
R88_COMMAND_PAIR(SetCalibrationSource, R88_ARGS(unsigned char source), em::kCalibrationSource,
                 KELPayload().U8(source))
R88_COMMAND_PAIR(RecallCalibration, R88_NONE, em::kCalibrationRecall, KELPayload::Empty())
R88_COMMAND_PAIR(SaveCalibration, R88_NONE, em::kCalibrationSave, KELPayload::Empty())
R88_COMMAND_PAIR(SetGatePolarity, R88_ARGS(bool polarity), em::kGatePolarity,
                 KELPayload().Bool(polarity))
R88_COMMAND_PAIR(SetPeriod, R88_ARGS(float period), em::kGatePeriod, KELPayload().F32(period))
R88_COMMAND_PAIR(SetAcquisitionTime, R88_ARGS(float period, unsigned char unit), em::kGatePeriod,
                 KELPayload().F32(period).U8(unit))
R88_COMMAND_PAIR(SetRange, R88_ARGS(unsigned char range), em::kGateRange, KELPayload().U8(range))
R88_COMMAND_PAIR(SetRange, R88_ARGS(float range, unsigned char unit), em::kGateRange,
                 KELPayload().F32(range).U8(unit))
R88_COMMAND_PAIR(SetBiasMax, R88_ARGS(short volts), em::kBiasMax, KELPayload().I16(volts))
R88_COMMAND_PAIR(SetBias, R88_ARGS(short volts), em::kBias, KELPayload().I16(volts))
R88_COMMAND_PAIR(GetExternalBias, R88_NONE, em::kFetchExternal, KELPayload::Empty())

#undef R88_COMMAND_PAIR
#undef R88_ARGS
#undef R88_NONE

// ---------------------------------------------------------------- board slots

void R88::SetDataAvailable(bool available) { m_dataAvailable.store(available); }

bool R88::GetDataAvailable() { return m_dataAvailable.load(); }

void R88::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("R88", "type");
}

// The external bias is the one device command with a reply size here; other device commands get 0.
// The same sizeof is used when ProcessDeviceMessage takes the reply, so the two stay in step if
// the member changes. Unlisted board commands go to the base class.
unsigned R88::SynchronousReplySize(const KELBoardCommand& command) const {
  if (command.type == KEL_MessageBoardDevice)
    return command.code == em::kFetchExternal.code ? sizeof m_externalBias : 0;
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputR88::kSize;
    case GETVALUE:
      return KEL_ValueR88::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationR88::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationR88::kSize;
    case SENDIO:
      return KEL_DataR88::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void R88::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  // The reply is recognised by the command it answers. With no outgoing message, or any other
  // command, it is handled as a reply without data and m_externalBias keeps its contents.
  if (!out || out->GetCommand() != em::kFetchExternal.code) {
    ProcessVoidReturnMessage(message);
    return;
  }
  if (TakeReply(message, m_externalBias, sizeof m_externalBias))
    DeliverReply(message, Type(kExternalBiasType), m_externalBias, sizeof m_externalBias);
}

void R88::ProcessBoardValue(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_value, Type(kValueType));
}

void R88::ProcessBoardCalibration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_calibration, Type(kCalibrationType));
}

void R88::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_configuration, Type(kConfigurationType));
}

KEL_Return R88::ProcessBoardOutput(KELLoopInMessage* message) {
  KEL_Return result = ProcessRecordReply(message, m_output, Type(kOutputType));
  // A result without data means no record was taken from the message, so the output channels are
  // not told to read again.
  if (result.Data) NotifyOutputChannels();
  return result;
}

void R88::ProcessSingleIO(KELLoopInMessage* message) {
  // A reply with an error code ends here: its payload is not read as a record, and the input
  // channels are not notified.
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  ProcessRecordReply(message, m_data, Type(kDataType));
  // A corrupt record too: the channels then read the data they had.
  NotifyInputChannels();
}

// ---------------------------------------------------------------- channel

namespace {

// The text names the model as the board reports itself.
const char* const kRefusal = "Invalid wire assignment in R88X channel %s : %s";

}  // namespace

R88Channel::R88Channel(const char* name, const char* wire) : KELBoardChannel(name, wire) {}

// The cast gives null for hardware of another class, and GetRawUnits then returns without reading
// a record.
void R88Channel::SetKELHardware(KELHardware* hardware) {
  m_board = dynamic_cast<R88*>(hardware);
  KELBoardChannel::SetKELHardware(hardware);
}

void R88Channel::ResolveDataTypeAndDirection() {
  const char* wire = GetWireName();
  if (!std::strstr(wire, "analog")) RefuseWire(kRefusal);
  setDataType(KEL_ChannelAnalog);
  // Matches "in" anywhere in the name and before "out", so a name holding both becomes an input.
  // The three fixed output names below contain no "in" and therefore resolve as outputs; a new
  // fixed name must keep to that.
  if (std::strstr(wire, "in"))
    setDataDirection(KEL_ChannelIn);
  else if (std::strstr(wire, "out"))
    setDataDirection(KEL_ChannelOut);
  else
    RefuseWire(kRefusal);
  // The fixed names belong to the whole board and skip the number step. Every other wire must
  // resolve to a number within CHANNEL_COUNT or it is refused.
  if (std::strcmp(wire, "analog_out_range") == 0) {
    m_kind = Range;
  } else if (std::strcmp(wire, "analog_out_period") == 0) {
    m_kind = Period;
  } else if (std::strcmp(wire, "analog_out_bias") == 0) {
    m_kind = Bias;
  } else if (!ResolveWireNumber(R88::CHANNEL_COUNT)) {
    RefuseWire(kRefusal);
  }
}

// Range, period and bias read back the latest output record, and a numbered input reads its
// current from the latest data record. On a device error or without a board no record is read, but
// the new-value mark is still cleared.
KELChannel::KELChannelData R88Channel::GetRawUnits() {
  KELChannelData data{};
  if (!CheckDeviceErrorState(&data) && m_board) {
    data.type = KEL_ChannelAnalog;
    KEL_OutputR88 output;
    m_board->GetLatestOutput(&output);
    const int channel = GetHardwareChannelNumber();
    if (m_kind == Range) {
      data.value.analog = output.range();
    } else if (m_kind == Period) {
      data.value.analog = output.period();
    } else if (m_kind == Bias) {
      // The bias is read from the output record, not from m_externalBias, which is delivered
      // separately by ProcessDeviceMessage.
      data.value.analog = output.bias();
    } else if (dataDirection() == KEL_ChannelIn && channel >= 0) {
      // The channel number is signed and was checked above: cast to unsigned, -1 would become
      // 4294967295 and index far outside the 32 currents.
      KEL_DataR88 latest;
      m_board->GetLatestData(&latest);
      data.value.analog = latest.current(static_cast<unsigned>(channel));
    }
  }
  ClearNewValueAvailable();
  return data;
}

// Passes the channel's kind on by number, so its enumerators must match em::Kind value for value.
// Only the analog member of the value is used.
bool R88Channel::SetValue(const KELChannelData& value) {
  return em::Write(m_board, static_cast<em::Kind>(m_kind), value.value.analog);
}

// ---------------------------------------------------------------- registration

namespace {

KELChannel* MakeR88Channel(const char* name, const char* wire) {
  return new R88Channel(name, wire);
}

// The comma expression is there to give a bool that can be initialized at namespace scope, which
// makes the registration run at program start without an explicit call.
const bool registeredR88Channel =
    (KELChannel::RegisterChannelFactory(KEL_R88, &MakeR88Channel), true);

}  // namespace

// The last argument is null, where the R14 passes its simulator function.
KEL_REGISTER_BOARD_MODEL(R88, "R88", KEL_R88, nullptr, nullptr)
