// The P66 relay board on the board pattern: two commands of its own, the
// relay word kept from acknowledged switches and output reads, the status
// record from GETSTATUS and SENDIO replies.

#include "P66.h"

#include <cstring>

#include "KELBoardSimulators.h"
#include "KELUpdateHandlers.h"

namespace {

constexpr KELBoardCommand kSwitchRelay{P66::SWITCHRELAY, "SWITCHRELAY"};
// Built as a device command, always processed, so that its reply reaches
// ProcessDeviceMessage and from there ProcessSingleIO.
constexpr KELBoardCommand kGetStatus{P66::GETSTATUS, "GETSTATUS", KEL_MessageBoardDevice,
                                     KELBoardCommand::AlwaysProcess};

// The relay number goes first and the state second. ProcessDeviceMessage reads the two bytes back
// from the sent command by these positions, so a change of order here must be made there too.
KELPayload Switch(unsigned char relay, unsigned char state) {
  return KELPayload().U8(relay).U8(state);
}

}  // namespace

// The exported constants, defined once.
const uint32_t P66::CHANNEL_COUNT;
const uint32_t P66::CHANNEL_MASK;
const uint32_t P66Channel::CHANNEL_COUNT;

// Each record is bound here to a type number, and the reply handlers below hand the same record on
// under the same number. Keep the two in step, or a client asking by type gets another record than
// the one its updates announce.
P66::P66(const char* name, unsigned char address, KELHardware* parent)
    : KELBoard(name, KEL_P66, address, parent, 0) {
  ServeRecord(static_cast<KEL_DataTypes>(kOutputType), &m_output, true);
  ServeRecord(static_cast<KEL_DataTypes>(kCalibrationType), &m_calibration, false);
  ServeRecord(static_cast<KEL_DataTypes>(kConfigurationType), &m_configuration, false);
  ServeRecord(static_cast<KEL_DataTypes>(kValueType), &m_value, true);
  ServeRecord(static_cast<KEL_DataTypes>(kDataType), &m_data, true);
}

// The messaging thread calls this part's handlers: it stops before they go.
P66::~P66() { Shutdown(); }

// ---------------------------------------------------------------- commands

bool P66::SwitchRelay(unsigned char relay, unsigned char state, KELMessagePriority priority,
                      void (*callback)(KEL_Return)) {
  // The relay number is not checked on the way out. A number without a channel is still sent, and
  // it is the reply handling that leaves the relay word alone for it.
  return SendCommand(kSwitchRelay, Switch(relay, state), priority, callback);
}

bool P66::SwitchRelay(unsigned char relay, unsigned char state, KEL_Return* result) {
  return SendCommand(kSwitchRelay, Switch(relay, state), result);
}

bool P66::SwitchRelay(unsigned char relay, unsigned char state, KELMessagePriority priority,
                      KELCallback* handler) {
  // The null fills the place of the plain function callback, so that the handler object lands in
  // the parameter after it.
  return SendCommand(kSwitchRelay, Switch(relay, state), priority, nullptr, handler);
}

bool P66::GetStatus(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendCommand(kGetStatus, KELPayload::Empty(), priority, callback);
}

bool P66::GetStatus(KEL_Return* result) {
  return SendCommand(kGetStatus, KELPayload::Empty(), result);
}

bool P66::GetStatus(KELMessagePriority priority, KELCallback* handler) {
  SendCommand(kGetStatus, KELPayload::Empty(), priority, nullptr, handler);
  return true;
}

// ---------------------------------------------------------------- board slots

void P66::SetDataAvailable(bool available) { m_dataAvailable.store(available); }

bool P66::GetDataAvailable() { return m_dataAvailable.load(); }

unsigned P66::status() const {
  // The board's own status byte sits above the base status, from bit 16 up: a byte of 0x05 adds
  // 0x00050000.
  return KELBoard::status() | (static_cast<unsigned>(m_statusByte.load()) << 16);
}

// The base class writes its part first, so the type attribute set afterwards is the one that
// stays. A null element is ignored.
void P66::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("P66", "type");
}

// The sizes are those of the records handed to the caller, not of the bytes on the wire. GETSTATUS
// therefore gives the full data record, although its reply may hold the status part alone:
// ProcessSingleIO fills in the rest. The message type is tested first because the codes of device
// commands are numbered apart from the board codes in the switch.
unsigned P66::SynchronousReplySize(const KELBoardCommand& command) const {
  if (command.type == KEL_MessageBoardDevice)
    return command.code == GETSTATUS ? KEL_DataP66::kSize : 0;
  switch (command.code) {
    case GETOUTPUT:
      return KEL_OutputP66::kSize;
    case GETVALUE:
      return KEL_ValueP66::kSize;
    case GETCALIBRATION:
      return KEL_CalibrationP66::kSize;
    case GETCONFIGURATION:
      return KEL_ConfigurationP66::kSize;
    case SENDIO:
      return KEL_DataP66::kSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void P66::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  // A reply without its outgoing message gets code 0 instead of a null dereference.
  const unsigned char code = out ? out->GetCommand() : 0;
  if (code == GETSTATUS) {
    ProcessSingleIO(message);
    return;
  }
  // The relay word follows the acknowledgement, not the request: a reply with an error code leaves
  // it as it was.
  if (code == SWITCHRELAY && message->GetErrorCode() == 0) {
    KELLoopMessage::Message sent = out->GetData();
    // A relay above 23 has no bit: the shift would be undefined.
    if (sent.data && sent.length >= 2 && sent.data[0] < CHANNEL_COUNT) {
      // Relay 3 gives bit 0x8, so a word of 0x5 becomes 0xD when switched on and returns to 0x5
      // when switched off. Only state 1 counts as on; a state of 2 clears the bit.
      const uint32_t bit = 1u << sent.data[0];
      const bool on = sent.data[1] == 1;
      // The word is read and written back inside one Update call, so that the bits of the other
      // relays are carried over from the current record.
      m_output.Update([&](KEL_OutputP66& output) {
        uint32_t word = KELRecordLE32(output.bytes);
        KELRecordPutLE32(output.bytes, on ? (word | bit) : (word & ~bit));
      });
    }
    m_output.MarkChanged();
  }
  ProcessVoidReturnMessage(message);
}

// Takes the replies to SENDIO and, by way of ProcessDeviceMessage, to GETSTATUS. Two lengths are
// accepted, the bare status part and the full record; both are put together in m_received and then
// stored and delivered as a full record.
void P66::ProcessSingleIO(KELLoopInMessage* message) {
  if (message->GetErrorCode() != 0) {
    ProcessVoidReturnMessage(message);
    return;
  }
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length == KEL_DataP66::kStatusSize && payload.data) {
    // The bare status part brings no header, so one is made here: seconds at byte 0, nanoseconds
    // at byte 4 and the sample counter at byte 8, all little endian. The counter is stepped before
    // it is written. A full record keeps the header it came with and leaves the counter alone.
    std::memcpy(m_received.bytes + KEL_DataP66::kStatusOffset, payload.data,
                KEL_DataP66::kStatusSize);
    TimeSpec stamp{};
    m_sampleTimer.GetElapsedTimeSpec(&stamp);
    KELRecordPutLE32(m_received.bytes, stamp.seconds);
    KELRecordPutLE32(m_received.bytes + 4, stamp.nanoseconds);
    KELRecordPutLE32(m_received.bytes + 8, ++m_sampleCounter);
  } else if (payload.length == KEL_DataP66::kSize && payload.data) {
    std::memcpy(m_received.bytes, payload.data, KEL_DataP66::kSize);
  } else {
    // Any other length, or a missing payload, ends here before the stored record or its changed
    // mark is touched.
    ProcessCorruptMessage(message);
    return;
  }
  // Delivery uses the pointer returned by Store, not the message payload, which may hold the
  // status part alone.
  KEL_DataP66* delivered = m_data.Store(m_received.bytes);
  m_data.MarkChanged();
  DeliverReply(message, static_cast<KEL_DataTypes>(kDataType), delivered->bytes,
               KEL_DataP66::kSize);
}

KEL_Return P66::ProcessBoardOutput(KELLoopInMessage* message) {
  KEL_Return result =
      ProcessRecordReply(message, m_output, static_cast<KEL_DataTypes>(kOutputType));
  // Output channels are told only when the result carries data, so a reply that yields no record
  // does not wake them.
  if (result.Data) NotifyOutputChannels();
  return result;
}

void P66::ProcessBoardValue(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_value, static_cast<KEL_DataTypes>(kValueType));
}

void P66::ProcessBoardCalibration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_calibration, static_cast<KEL_DataTypes>(kCalibrationType));
}

void P66::ProcessBoardConfiguration(KELLoopInMessage* message) {
  ProcessRecordReply(message, m_configuration, static_cast<KEL_DataTypes>(kConfigurationType));
}

// ---------------------------------------------------------------- observer

namespace {

// Ties each type number delivered by the board to the observer method that takes it. Both dispatch
// methods below use this one table, so a new record type needs a single entry here.
const KELUpdateHandler kP66Handlers[] = {
    KELHandler<&P66Application::ProcessBoardOutput>(P66::kOutputType),
    KELHandler<&P66Application::ProcessCalibration>(P66::kCalibrationType),
    KELHandler<&P66Application::ProcessConfiguration>(P66::kConfigurationType),
    KELHandler<&P66Application::ProcessBoardValue>(P66::kValueType),
    KELHandler<&P66Application::ProcessData>(P66::kDataType),
};

}  // namespace

bool P66Application::ProcessUpdates(KEL_Return* record) {
  return DispatchUpdates(record, kP66Handlers);
}

bool P66Application::ProcessSingleUpdate(const KEL_Return* record) {
  return DispatchSingleUpdate(record, kP66Handlers);
}

// ---------------------------------------------------------------- channels

namespace {

const char* const kRefusal = "Invalid wire assignment in P66 channel %s : %s";

}  // namespace

P66Channel::P66Channel(const char* name, const char* wire) : KELBoardChannel(name, wire) {}

// The cast gives null for hardware that is not a P66. The pointer is set before the base call, so
// whatever the base does already finds it in place.
void P66Channel::SetKELHardware(KELHardware* hardware) {
  m_board = dynamic_cast<P66*>(hardware);
  KELBoardChannel::SetKELHardware(hardware);
}

// The data type comes from a piece of text found anywhere in the wire name, and the first match
// wins: a name with both analog_ and digital_ in it becomes analog. A name with none of the three
// is refused.
void P66Channel::ResolveDataTypeAndDirection() {
  ResolveDirectionFromWire();
  const char* wire = GetWireName();
  if (std::strstr(wire, "analog_"))
    setDataType(KEL_ChannelAnalog);
  else if (std::strstr(wire, "digital_"))
    setDataType(KEL_ChannelDigital);
  else if (std::strstr(wire, "int_"))
    setDataType(KEL_ChannelInteger);
  else
    RefuseWire(kRefusal);
  if (!ResolveWireNumber(CHANNEL_COUNT)) RefuseWire(kRefusal);
}

KELChannel::KELChannelData P66Channel::GetRawUnits() {
  // The braces zero the structure, so fields that neither the error check nor the type assignment
  // sets are zero and not left undefined.
  KELChannelData data{};
  if (!CheckDeviceErrorState(&data)) data.type = dataType();
  ClearNewValueAvailable();
  return data;
}

bool P66Channel::SetValue(const KELChannelData&) {
  return dataDirection() == KEL_ChannelOut && dataType() == KEL_ChannelAnalog;
}

// ---------------------------------------------------------------- registration

namespace {

KELChannel* MakeP66Channel(const char* name, const char* wire) {
  return new P66Channel(name, wire);
}

// The constant exists for its initialiser, which registers the factory during static
// initialisation. The comma operator drops the result of the call and leaves true to store.
const bool registeredP66Channel =
    (KELChannel::RegisterChannelFactory(KEL_P66, &MakeP66Channel), true);

}  // namespace

KEL_REGISTER_BOARD_MODEL(P66, "P66", KEL_P66, nullptr, &SimulateP66)
