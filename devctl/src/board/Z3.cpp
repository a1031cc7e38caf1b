// The serial-port board, and the shape every board model follows: a table
// of its commands as {code, name} records, each command one SendCommand per
// form with its payload built by KELPayload, SynchronousReplySize for the
// replies a synchronous caller may copy out, exact-length reply handlers,
// and one registration line at the end.

#include "Z3.h"

#include <cstring>

namespace {

constexpr KELBoardCommand kConfigureBaudRate{Z3::CONFIGUREBAUDRATE, "ConfigureBaudRate"};
constexpr KELBoardCommand kConfigureTerminator{Z3::CONFIGURETERMINATOR, "ConfigureTerminator"};
// The one device command here whose reply carries data: SynchronousReplySize and
// ProcessDeviceMessage both single out its code.
constexpr KELBoardCommand kRead{Z3::READ, "Read"};
constexpr KELBoardCommand kWrite{Z3::WRITE, "Write"};
constexpr KELBoardCommand kConfigureParity{Z3::CONFIGUREPARITY, "ConfigureParity"};
constexpr KELBoardCommand kConfigureXon{Z3::CONFIGUREXON, "ConfigureXon"};

// One count byte, then the bytes: a write of nothing is the count alone.
KELPayload WritePayload(const char* bytes, unsigned char count) {
  // Writing "AB" gives the count 2 followed by the two characters. Callers must already have
  // refused a null pointer with a nonzero count.
  return KELPayload(KELPayload::Exact).U8(count).Raw(bytes, count);
}

}  // namespace

Z3::Z3(const char* name, unsigned char address, KELHardware* parent)
    : KELBoard(name, KEL_Z3, address, parent, 0) {}

// The messaging thread calls this part's handlers: it stops before they go.
Z3::~Z3() { Shutdown(); }

// ---------------------------------------------------------------- commands

bool Z3::SetBaudRate(unsigned baud, KELMessagePriority priority, void (*callback)(KEL_Return)) {
  // The forms without a handler pass null to the full form, so the payload of the asynchronous
  // command is built in one place.
  return SetBaudRate(baud, priority, callback, nullptr);
}

bool Z3::SetBaudRate(unsigned baud, KELMessagePriority priority, void (*callback)(KEL_Return),
                     KELCallback* handler) {
  // The rate is sent as given, with no range check on this side.
  return SendCommand(kConfigureBaudRate, KELPayload().U32(baud), priority, callback, handler);
}

bool Z3::SetBaudRate(unsigned baud, KEL_Return* result) {
  return SendCommand(kConfigureBaudRate, KELPayload().U32(baud), result);
}

bool Z3::SetTerminator(char terminator, KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SetTerminator(terminator, priority, callback, nullptr);
}

bool Z3::SetTerminator(char terminator, KELMessagePriority priority, void (*callback)(KEL_Return),
                       KELCallback* handler) {
  // Plain char may be signed, so the cast fixes the byte that is sent: a terminator held as -1
  // goes out as 255.
  return SendCommand(kConfigureTerminator, KELPayload().U8(static_cast<uint8_t>(terminator)),
                     priority, callback, handler);
}

bool Z3::SetTerminator(char terminator, KEL_Return* result) {
  return SendCommand(kConfigureTerminator, KELPayload().U8(static_cast<uint8_t>(terminator)),
                     result);
}

bool Z3::ReadBuffer(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return ReadBuffer(priority, callback, nullptr);
}

bool Z3::ReadBuffer(KELMessagePriority priority, void (*callback)(KEL_Return),
                    KELCallback* handler) {
  return SendCommand(kRead, KELPayload::Empty(), priority, callback, handler);
}

// The record a caller gets holds a count and a pointer into this board's receive buffer, not the
// bytes themselves. The next accepted read that carries data overwrites them, so copy them out
// before reading again.
bool Z3::ReadBuffer(KEL_Return* result) { return SendCommand(kRead, KELPayload::Empty(), result); }

bool Z3::WriteBuffer(const char* bytes, unsigned char count, KELMessagePriority priority,
                     void (*callback)(KEL_Return)) {
  return WriteBuffer(bytes, count, priority, callback, nullptr);
}

bool Z3::WriteBuffer(const char* bytes, unsigned char count, KELMessagePriority priority,
                     void (*callback)(KEL_Return), KELCallback* handler) {
  // Refused before anything is sent, so neither the callback nor the handler is called by this
  // path. A null pointer with a count of 0 passes and sends an empty write.
  if (!bytes && count) return false;
  return SendCommand(kWrite, WritePayload(bytes, count), priority, callback, handler);
}

bool Z3::WriteBuffer(const char* bytes, unsigned char count, KEL_Return* result) {
  // On this refusal the result is left untouched, so the caller must look at the returned bool
  // first.
  if (!bytes && count) return false;
  return SendCommand(kWrite, WritePayload(bytes, count), result);
}

bool Z3::SetParity(Z3Parity parity, KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendCommand(kConfigureParity, KELPayload().U8(parity), priority, callback);
}

bool Z3::SetParity(Z3Parity parity, KEL_Return* result) {
  return SendCommand(kConfigureParity, KELPayload().U8(parity), result);
}

bool Z3::SetFlowControl(Z3FlowControl flow, KELMessagePriority priority,
                        void (*callback)(KEL_Return)) {
  return SendCommand(kConfigureXon, KELPayload().U8(flow), priority, callback);
}

bool Z3::SetFlowControl(Z3FlowControl flow, KEL_Return* result) {
  return SendCommand(kConfigureXon, KELPayload().U8(flow), result);
}

// ---------------------------------------------------------------- board slots

KELLoopOutMessage* Z3::GetDeviceIOMessage(KELMessagePriority) { return nullptr; }

// The flag is atomic, so one thread may set it while another asks. The read path below does not
// change it: it holds whatever was stored last.
void Z3::SetDataAvailable(bool available) { m_z3DataAvailable.store(available); }

bool Z3::GetDataAvailable() { return m_z3DataAvailable.load(); }

void Z3::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  // Written after the base class has filled the element, so this value stands. It has to equal the
  // registered model name, because CreateBoardFromXML looks the type up by exact match.
  element->updateAttribute("Z3", "type");
}

unsigned Z3::SynchronousReplySize(const KELBoardCommand& command) const {
  // The message type is tested first because the codes in the switch below belong to other message
  // types. Among the device commands only a read has a reply to copy; the others answer 0.
  if (command.type == KEL_MessageBoardDevice) return command.code == READ ? sizeof(ReadRecord) : 0;
  switch (command.code) {
    case GETOUTPUT:
    case GETCONFIGURATION:
      return kRecordSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void Z3::ProcessDeviceMessage(KELLoopInMessage* message) {
  // Without the outgoing message there is no telling which command was answered, so such a reply
  // is treated as a bare result, as is the reply to any command but a read.
  KELLoopOutMessage* out = message->GetOutMessage();
  if (!out || out->GetCommand() != READ) {
    ProcessVoidReturnMessage(message);
    return;
  }
  KELLoopMessage::Message payload = message->GetData();
  // The count is one byte: a longer reply cannot be reported as read, and is
  // refused whole rather than cut.
  if (payload.length > 255) {
    // Cast to one byte, a length of 256 would be reported as 0. Returning here also leaves the
    // buffer and the record of the previous read as they were.
    KEL_Return refused(nullptr, KEL_DataNone, KEL_MessageLengthError);
    refused.Source = this;
    message->ProcessCallback(refused, 0);
    return;
  }
  // An empty reply may come without a data pointer, and memcpy must not be given null even for
  // zero bytes. The read is still delivered, with a count of 0.
  if (payload.length) std::memcpy(m_receiveBuffer, payload.data, payload.length);
  m_read.count = static_cast<unsigned char>(payload.length);
  // Record and buffer are both members, so the pointer handed out stays valid after this handler
  // returns, for as long as the board lives.
  m_read.data = m_receiveBuffer;
  DeliverReply(message, kReadDataType, &m_read, sizeof m_read);
}

// Value and calibration replies hold nothing this board keeps, so both are passed on as a bare
// result.
void Z3::ProcessBoardValue(KELLoopInMessage* message) { ProcessVoidReturnMessage(message); }

void Z3::ProcessBoardCalibration(KELLoopInMessage* message) { ProcessVoidReturnMessage(message); }

KEL_Return Z3::ProcessBoardOutput(KELLoopInMessage* message) {
  // TakeReply has to succeed before m_output may be delivered. If it fails, the caller gets a
  // corrupt-message result naming this board as its source, and no output record.
  if (!TakeReply(message, m_output, kRecordSize)) {
    KEL_Return corrupt(nullptr, KEL_DataNone, KEL_CorruptMessage);
    corrupt.Source = this;
    return corrupt;
  }
  return DeliverReply(message, kOutputDataType, m_output, kRecordSize);
}

void Z3::ProcessBoardConfiguration(KELLoopInMessage* message) {
  if (TakeReply(message, m_configuration, kRecordSize))
    DeliverReply(message, kConfigurationDataType, m_configuration, kRecordSize);
}

// The name matches what toXML writes, and the type matches what the constructor passes to
// KELBoard, so a lookup by either leads back to this class.
KEL_REGISTER_BOARD_MODEL(Z3, "Z3", KEL_Z3, nullptr, nullptr)
