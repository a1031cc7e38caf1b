#include "Z3.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

const unsigned char kEmpty[2] = {0, 0};

}  // namespace

Z3::Z3(const char* name, unsigned char address, KELHardware* parent)
    : KELBoard(name, KEL_Z3, address, parent, 0) {}

// The messaging thread calls this part's handlers: it stops before they go.
Z3::~Z3() { Shutdown(); }

// ---------------------------------------------------------------- sending

KELLoopOutMessage* Z3::BuildDeviceCommand(unsigned char code, const char* name,
                                          const unsigned char* payload, unsigned length,
                                          KELMessagePriority priority) {
  return GetLoopOutMessage(this, address(), code, name, payload, length, KEL_MessageBoardDevice,
                           priority);
}

bool Z3::SendDevice(unsigned char code, const char* name, const unsigned char* payload,
                    unsigned length, KELMessagePriority priority, void (*callback)(KEL_Return),
                    KELCallback* handler) {
  KELLoopOutMessage* message = BuildDeviceCommand(code, name, payload, length, priority);
  if (message && handler) message->SetCallbackObject(handler);
  return SendAsynchronous(message, callback);
}

bool Z3::SendDevice(unsigned char code, const char* name, const unsigned char* payload,
                    unsigned length, KEL_Return* result, unsigned replySize) {
  if (!result) return false;
  return SendSynchronous(BuildDeviceCommand(code, name, payload, length, KEL_PriorityHigh), result,
                         replySize);
}

// ---------------------------------------------------------------- commands

namespace {

struct Baud {
  unsigned char b[4];
  explicit Baud(unsigned value) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
  }
};

}  // namespace

bool Z3::SetBaudRate(unsigned baud, KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SetBaudRate(baud, priority, callback, nullptr);
}

bool Z3::SetBaudRate(unsigned baud, KELMessagePriority priority, void (*callback)(KEL_Return),
                     KELCallback* handler) {
  Baud payload(baud);
  return SendDevice(CONFIGUREBAUDRATE, "ConfigureBaudRate", payload.b, sizeof payload.b, priority,
                    callback, handler);
}

bool Z3::SetBaudRate(unsigned baud, KEL_Return* result) {
  Baud payload(baud);
  return SendDevice(CONFIGUREBAUDRATE, "ConfigureBaudRate", payload.b, sizeof payload.b, result, 0);
}

bool Z3::SetTerminator(char terminator, KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SetTerminator(terminator, priority, callback, nullptr);
}

bool Z3::SetTerminator(char terminator, KELMessagePriority priority, void (*callback)(KEL_Return),
                       KELCallback* handler) {
  const unsigned char payload[2] = {static_cast<unsigned char>(terminator), 0};
  return SendDevice(CONFIGURETERMINATOR, "ConfigureTerminator", payload, sizeof payload, priority,
                    callback, handler);
}

bool Z3::SetTerminator(char terminator, KEL_Return* result) {
  const unsigned char payload[2] = {static_cast<unsigned char>(terminator), 0};
  return SendDevice(CONFIGURETERMINATOR, "ConfigureTerminator", payload, sizeof payload, result, 0);
}

bool Z3::ReadBuffer(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return ReadBuffer(priority, callback, nullptr);
}

bool Z3::ReadBuffer(KELMessagePriority priority, void (*callback)(KEL_Return),
                    KELCallback* handler) {
  return SendDevice(READ, "Read", kEmpty, sizeof kEmpty, priority, callback, handler);
}

bool Z3::ReadBuffer(KEL_Return* result) {
  return SendDevice(READ, "Read", kEmpty, sizeof kEmpty, result, sizeof(ReadRecord));
}

namespace {

std::vector<unsigned char> WritePayload(const char* bytes, unsigned char count) {
  std::vector<unsigned char> payload(1u + count);
  payload[0] = count;
  if (count) std::memcpy(payload.data() + 1, bytes, count);
  return payload;
}

}  // namespace

bool Z3::WriteBuffer(const char* bytes, unsigned char count, KELMessagePriority priority,
                     void (*callback)(KEL_Return)) {
  return WriteBuffer(bytes, count, priority, callback, nullptr);
}

bool Z3::WriteBuffer(const char* bytes, unsigned char count, KELMessagePriority priority,
                     void (*callback)(KEL_Return), KELCallback* handler) {
  if (!bytes && count) return false;
  std::vector<unsigned char> payload = WritePayload(bytes, count);
  return SendDevice(WRITE, "Write", payload.data(), static_cast<unsigned>(payload.size()), priority,
                    callback, handler);
}

bool Z3::WriteBuffer(const char* bytes, unsigned char count, KEL_Return* result) {
  if (!bytes && count) return false;
  std::vector<unsigned char> payload = WritePayload(bytes, count);
  return SendDevice(WRITE, "Write", payload.data(), static_cast<unsigned>(payload.size()), result,
                    0);
}

bool Z3::SetParity(Z3Parity parity, KELMessagePriority priority, void (*callback)(KEL_Return)) {
  const unsigned char payload[2] = {static_cast<unsigned char>(parity), 0};
  return SendDevice(CONFIGUREPARITY, "ConfigureParity", payload, sizeof payload, priority, callback,
                    nullptr);
}

bool Z3::SetParity(Z3Parity parity, KEL_Return* result) {
  const unsigned char payload[2] = {static_cast<unsigned char>(parity), 0};
  return SendDevice(CONFIGUREPARITY, "ConfigureParity", payload, sizeof payload, result, 0);
}

bool Z3::SetFlowControl(Z3FlowControl flow, KELMessagePriority priority,
                        void (*callback)(KEL_Return)) {
  const unsigned char payload[2] = {static_cast<unsigned char>(flow), 0};
  return SendDevice(CONFIGUREXON, "ConfigureXon", payload, sizeof payload, priority, callback,
                    nullptr);
}

bool Z3::SetFlowControl(Z3FlowControl flow, KEL_Return* result) {
  const unsigned char payload[2] = {static_cast<unsigned char>(flow), 0};
  return SendDevice(CONFIGUREXON, "ConfigureXon", payload, sizeof payload, result, 0);
}

// ---------------------------------------------------------------- board slots

KELLoopOutMessage* Z3::GetDeviceIOMessage(KELMessagePriority) { return nullptr; }

void Z3::SetDataAvailable(bool available) { m_z3DataAvailable.store(available); }

bool Z3::GetDataAvailable() { return m_z3DataAvailable.load(); }

void Z3::toXML(XMLNode* element, int level) const {
  if (!element) return;
  KELBoard::toXML(element, level);
  element->updateAttribute("Z3", "type");
}

unsigned Z3::SynchronousReplySize(unsigned char command) const {
  switch (command) {
    case GETOUTPUT:
    case GETCONFIGURATION:
      return kRecordSize;
    default:
      return KELBoard::SynchronousReplySize(command);
  }
}

// ---------------------------------------------------------------- replies

void Z3::ProcessDeviceMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  if (!out || out->GetCommand() != READ) {
    ProcessVoidReturnMessage(message);
    return;
  }
  KELLoopMessage::Message payload = message->GetData();
  // The count is one byte: a longer reply cannot be reported as read, and is
  // refused whole rather than cut.
  if (payload.length > 255) {
    KEL_Return refused(nullptr, KEL_DataNone, KEL_MessageLengthError);
    refused.Source = this;
    message->ProcessCallback(refused, 0);
    return;
  }
  if (payload.length) std::memcpy(m_receiveBuffer, payload.data, payload.length);
  m_read.count = static_cast<unsigned char>(payload.length);
  m_read.data = m_receiveBuffer;
  KEL_Return result(&m_read, kReadDataType, static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  message->ProcessCallback(result, sizeof m_read);
}

void Z3::ProcessBoardValue(KELLoopInMessage* message) { ProcessVoidReturnMessage(message); }

void Z3::ProcessBoardCalibration(KELLoopInMessage* message) { ProcessVoidReturnMessage(message); }

KEL_Return Z3::ProcessBoardOutput(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != kRecordSize) {
    ProcessCorruptMessage(message);
    KEL_Return corrupt(nullptr, KEL_DataNone, KEL_CorruptMessage);
    corrupt.Source = this;
    return corrupt;
  }
  std::memcpy(m_output, payload.data, kRecordSize);
  KEL_Return result(m_output, kOutputDataType, static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  message->ProcessCallback(result, kRecordSize);
  return result;
}

void Z3::ProcessBoardConfiguration(KELLoopInMessage* message) {
  KELLoopMessage::Message payload = message->GetData();
  if (payload.length != kRecordSize) {
    ProcessCorruptMessage(message);
    return;
  }
  std::memcpy(m_configuration, payload.data, kRecordSize);
  KEL_Return result(m_configuration, kConfigurationDataType,
                    static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  message->ProcessCallback(result, kRecordSize);
}

KEL_REGISTER_BOARD_MODEL(Z3, "Z3", KEL_Z3, nullptr, nullptr)
