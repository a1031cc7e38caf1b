// The one way a board command goes out, and the system commands every loop
// board understands (message type 3), each a {code, name} record and a
// payload built by KELPayload.

#include "KELBoard.h"

#include <cstring>

namespace {

// The result a callback gets when no message could be built for a command: no data, status
// KEL_NoDevice, and the board as source so that the callback can tell which one failed.
KEL_Return NoDevice(KELHardware* source) {
  KEL_Return result(nullptr, KEL_DataNone, KEL_NoDevice);
  result.Source = source;
  return result;
}

using Handling = KELBoardCommand::Handling;

}  // namespace

// ---------------------------------------------------------------- plumbing

KELLoopOutMessage* KELBoard::BuildCommand(const KELBoardCommand& command, const KELPayload& payload,
                                          KELMessagePriority priority) {
  // GetLoopOutMessage may give no message, so the result can be null and callers that send it
  // themselves have to test it.
  KELLoopOutMessage* message =
      GetLoopOutMessage(this, m_address, command.code, command.name, payload.data(), payload.size(),
                        command.type, priority);
  // AlwaysProcess and Critical both set the flag here; what sets Critical apart is the route
  // SendCommand chooses for it.
  if (message && command.handling != KELBoardCommand::Normal) message->SetAlwaysProcess(true);
  return message;
}

// Builds the message, then chooses a route by the command's handling. Normal and AlwaysProcess
// commands go through SendAsynchronous, which is also given a null message. A Critical command
// goes to PassCriticalToLoop, with its callback stored on the message first because that call does
// not take one.
bool KELBoard::SendCommand(const KELBoardCommand& command, const KELPayload& payload,
                           KELMessagePriority priority, void (*callback)(KEL_Return),
                           KELCallback* handler) {
  KELLoopOutMessage* message = BuildCommand(command, payload, priority);
  // Attached before either route takes the message, since the loop may already be working on it
  // once it is handed over.
  if (message && handler) message->SetCallbackObject(handler);
  if (command.handling != KELBoardCommand::Critical) return SendAsynchronous(message, callback);
  // The critical route dereferences the message, so a null one stops here: the callback hears
  // KEL_NoDevice and the caller gets false.
  if (!message) {
    ExecuteCallback(callback, NoDevice(this));
    return false;
  }
  message->SetCallback(callback);
  return PassCriticalToLoop(message);
}

// The waiting form is sent at high priority and takes its reply size from the command. It has no
// separate route for Critical handling, which here only sets the always-process flag in
// BuildCommand.
bool KELBoard::SendCommand(const KELBoardCommand& command, const KELPayload& payload,
                           KEL_Return* result) {
  return SendSynchronous(BuildCommand(command, payload, KEL_PriorityHigh), result,
                         SynchronousReplySize(command));
}

// Copies a reply into a fixed-size record only if the length matches exactly: for a 4-byte record,
// replies of 3 and of 6 bytes are both reported as corrupt. On false the record is left untouched.
// The caller must provide at least size writable bytes.
bool KELBoard::TakeReply(KELLoopInMessage* message, void* record, unsigned size) {
  KELLoopMessage::Message payload = message->GetData();
  // A size of 0 accepts a null data pointer, as there is nothing to copy.
  if (payload.length != size || (size && !payload.data)) {
    ProcessCorruptMessage(message);
    return false;
  }
  if (size) std::memcpy(record, payload.data, size);
  return true;
}

// Wraps a decoded record with the message's own error code and runs the message's callback before
// returning the same result. The result holds the record's address, not a copy made here, so the
// record must outlive the use of the returned value.
KEL_Return KELBoard::DeliverReply(KELLoopInMessage* message, KEL_DataTypes type, void* record,
                                  unsigned size) {
  KEL_Return result(record, type, static_cast<KEL_Error>(message->GetErrorCode()));
  result.Source = this;
  message->ProcessCallback(result, size);
  return result;
}

// Names the board but carries no data, so whoever receives it must look at Status before touching
// Data.
KEL_Return KELBoard::CorruptResult() {
  KEL_Return corrupt(nullptr, KEL_DataNone, KEL_CorruptMessage);
  corrupt.Source = this;
  return corrupt;
}

// ---------------------------------------------------------------- the system commands

namespace {

// Named constants rather than macro arguments, because the message getters below pass these
// commands to BuildCommand without sending them.
constexpr KELBoardCommand kConnect = KELBoard::SystemCommand(KELBoard::CONNECT, "CONNECT");
constexpr KELBoardCommand kSendIO =
    KELBoard::SystemCommand(KELBoard::SENDIO, "SENDIO", KELBoardCommand::AlwaysProcess);

}  // namespace

// ---------------------------------------------------------------- public commands

#define KEL_BOARD_COMMAND_PAIR(Method, Code)                                                 \
  bool KELBoard::Method(KELMessagePriority priority, void (*callback)(KEL_Return)) {         \
    return SendCommand(SystemCommand(Code, #Code), KELPayload::Empty(), priority, callback); \
  }                                                                                          \
  bool KELBoard::Method(KEL_Return* result) {                                                \
    return SendCommand(SystemCommand(Code, #Code), KELPayload::Empty(), result);             \
  }

// Each line defines two overloads with an empty payload: one that takes a callback and one that
// waits for a KEL_Return. The code's spelling also becomes the command's name, so Reset sends RST
// under the name "RST".
KEL_BOARD_COMMAND_PAIR(Connect, CONNECT)
KEL_BOARD_COMMAND_PAIR(Abort, ABORT)
KEL_BOARD_COMMAND_PAIR(Reset, RST)
KEL_BOARD_COMMAND_PAIR(GetConfigurationSystem, GETCONFIGURATIONSYSTEM)
KEL_BOARD_COMMAND_PAIR(GetConfiguration, GETCONFIGURATION)
KEL_BOARD_COMMAND_PAIR(GetOutput, GETOUTPUT)
KEL_BOARD_COMMAND_PAIR(GetValue, GETVALUE)

#undef KEL_BOARD_COMMAND_PAIR

#define KEL_BOARD_BYTE_COMMAND_PAIR(Method, Code)                                               \
  bool KELBoard::Method(unsigned char value, KELMessagePriority priority,                       \
                        void (*callback)(KEL_Return)) {                                         \
    return SendCommand(SystemCommand(Code, #Code), KELPayload().U8(value), priority, callback); \
  }                                                                                             \
  bool KELBoard::Method(unsigned char value, KEL_Return* result) {                              \
    return SendCommand(SystemCommand(Code, #Code), KELPayload().U8(value), result);             \
  }

KEL_BOARD_BYTE_COMMAND_PAIR(GetCalibration, GETCALIBRATION)
KEL_BOARD_BYTE_COMMAND_PAIR(Echo, SYSTEMCOMMECHO)
KEL_BOARD_BYTE_COMMAND_PAIR(SetTriggerSource, TRIGGERSOURCE)
KEL_BOARD_BYTE_COMMAND_PAIR(SetSafeOnTimeout, SYSTEMSAFESTATE)
KEL_BOARD_BYTE_COMMAND_PAIR(SetTerminalMode, SYSTEMCOMMTERMINAL)
KEL_BOARD_BYTE_COMMAND_PAIR(ChecksumASCII, SYSTEMCOMMCHECKSUM)
KEL_BOARD_BYTE_COMMAND_PAIR(SetTimeout, SYSTEMCOMMTIMEOUT)
KEL_BOARD_BYTE_COMMAND_PAIR(SetFrequency, SYSTEMFREQUENCY)

#undef KEL_BOARD_BYTE_COMMAND_PAIR

namespace {

// These commands carry something other than an empty or one-byte payload, so the macros above do
// not fit them. Sharing one constant keeps code and name the same in both overloads.
constexpr KELBoardCommand kInitiate = KELBoard::SystemCommand(KELBoard::INITIATE, "INITIATE");
constexpr KELBoardCommand kPassword =
    KELBoard::SystemCommand(KELBoard::SYSTEMPASSWORD, "SYSTEMPASSWORD");
constexpr KELBoardCommand kTriggerPoints =
    KELBoard::SystemCommand(KELBoard::TRIGGERPOINTS, "TRIGGERPOINTS");
constexpr KELBoardCommand kSerialNumber =
    KELBoard::SystemCommand(KELBoard::SYSTEMSERIALNUMBER, "SYSTEMSERIALNUMBER");
constexpr KELBoardCommand kDatabaseBuffer =
    KELBoard::SystemCommand(KELBoard::SETDATABASEBUFFER, "SetDatabaseBuffer");
constexpr KELBoardCommand kDatabaseStatistics =
    KELBoard::SystemCommand(KELBoard::GETDATABASESTATISTICS, "GetDatabaseStatistics");
constexpr KELBoardCommand kDatabase = KELBoard::SystemCommand(KELBoard::GETDATABASE, "GetDatabase");
constexpr KELBoardCommand kDatabasePointer =
    KELBoard::SystemCommand(KELBoard::SETDATABASEPOINTER, "SetDatabasePointer");

// Shared by both overloads so that their payloads cannot differ. The flag takes a full U32 field,
// not a byte: (512, true) becomes 512 followed by 1.
KELPayload DatabaseBuffer(unsigned value, bool flag) {
  return KELPayload().U32(value).U32(flag ? 1 : 0);
}

}  // namespace

bool KELBoard::Initiate(unsigned argument, KELMessagePriority priority,
                        void (*callback)(KEL_Return)) {
  return SendCommand(kInitiate, KELPayload().U32(argument), priority, callback);
}

bool KELBoard::Initiate(unsigned argument, KEL_Return* result) {
  return SendCommand(kInitiate, KELPayload().U32(argument), result);
}

// Leaving out the argument still sends a U32 field, holding 0, not an empty payload.
bool KELBoard::Initiate(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return Initiate(0u, priority, callback);
}

bool KELBoard::Initiate(KEL_Return* result) { return Initiate(0u, result); }

bool KELBoard::SetPassword(unsigned short value, KELMessagePriority priority,
                           void (*callback)(KEL_Return)) {
  return SendCommand(kPassword, KELPayload().U16(value), priority, callback);
}

bool KELBoard::SetPassword(unsigned short value, KEL_Return* result) {
  return SendCommand(kPassword, KELPayload().U16(value), result);
}

bool KELBoard::SetTriggerPoints(unsigned points, KELMessagePriority priority,
                                void (*callback)(KEL_Return)) {
  return SendCommand(kTriggerPoints, KELPayload().U32(points), priority, callback);
}

bool KELBoard::SetTriggerPoints(unsigned points, KEL_Return* result) {
  return SendCommand(kTriggerPoints, KELPayload().U32(points), result);
}

// Serial must point to at least kSerialNumberSize readable bytes; that many are taken, with no
// search for a terminator. A null pointer returns false before a message is built, and the
// callback is not called.
bool KELBoard::SetSerialNumber(const unsigned char* serial, KELMessagePriority priority,
                               void (*callback)(KEL_Return)) {
  if (!serial) return false;
  return SendCommand(kSerialNumber, KELPayload().Raw(serial, kSerialNumberSize), priority,
                     callback);
}

bool KELBoard::SetSerialNumber(const unsigned char* serial, KEL_Return* result) {
  if (!serial) return false;
  return SendCommand(kSerialNumber, KELPayload().Raw(serial, kSerialNumberSize), result);
}

bool KELBoard::SetDatabaseBuffer(unsigned value, bool flag, KELMessagePriority priority,
                                 void (*callback)(KEL_Return)) {
  return SendCommand(kDatabaseBuffer, DatabaseBuffer(value, flag), priority, callback);
}

bool KELBoard::SetDatabaseBuffer(unsigned value, bool flag, KEL_Return* result) {
  return SendCommand(kDatabaseBuffer, DatabaseBuffer(value, flag), result);
}

// Builds the SENDIO message without sending it, so both GetData overloads below start from the
// same message and differ only in how they send it.
KELLoopOutMessage* KELBoard::GetDeviceIOMessage(KELMessagePriority priority) {
  return BuildCommand(kSendIO, KELPayload::Empty(), priority);
}

bool KELBoard::GetData(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  KELLoopOutMessage* message = GetDeviceIOMessage(priority);
  // Without a message nothing is sent and the callback is not called; false is the only sign of
  // it.
  if (!message) return false;
  return SendAsynchronous(message, callback);
}

bool KELBoard::GetData(KEL_Return* result) {
  KELLoopOutMessage* message = GetDeviceIOMessage(KEL_PriorityHigh);
  if (!message) return false;
  // The size comes from kSendIO, the command the message was built from, and the two must stay in
  // step.
  return SendSynchronous(message, result, SynchronousReplySize(kSendIO));
}

// Only builds the message: the caller has to send it and to handle a null result.
KELLoopOutMessage* KELBoard::GetBoardConnectMessage(KELMessagePriority priority) {
  return BuildCommand(kConnect, KELPayload::Empty(), priority);
}

// Asks for calibration with the byte value 0, through the same command as GetCalibration.
bool KELBoard::GetCalibrations(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return GetCalibration(0, priority, callback);
}

bool KELBoard::GetCalibrations() {
  KEL_Return result;
  // Success takes both a completed exchange and a status of None. Status is looked at only after
  // the call has returned true.
  return GetCalibration(0, &result) && result.Status == None;
}

// ---------------------------------------------------------------- data-log requests

bool KELBoard::GetDatabaseStatistics() {
  // No callback is given, so the return value tells only whether the request went out;
  // SetDataAvailable uses it to go back to idle after a failed send.
  return SendCommand(kDatabaseStatistics, KELPayload::Empty(), KEL_PriorityHigh, nullptr);
}

// The payload is the first entry and then the number of entries, in that order: GetDatabase(500,
// 200) asks for 200 entries starting at 500.
bool KELBoard::GetDatabase(unsigned first, unsigned count) {
  return SendCommand(kDatabase, KELPayload().U32(first).U32(count), KEL_PriorityHigh, nullptr);
}

// Sent by ProcessKELBoardStates once no more entries are needed, with the index the transfer has
// reached.
bool KELBoard::SetDatabasePointer(unsigned index) {
  return SendCommand(kDatabasePointer, KELPayload().U32(index), KEL_PriorityHigh, nullptr);
}

// ---------------------------------------------------------------- firmware-upload commands

namespace {

// Marks a command as Critical, which gives it the PassCriticalToLoop route and the always-process
// flag, and makes an unbuilt message reach the callback as KEL_NoDevice.
constexpr KELBoardCommand Firmware(unsigned char code, const char* name) {
  return KELBoard::SystemCommand(code, name, KELBoardCommand::Critical);
}

constexpr KELBoardCommand kResetNoBoot = Firmware(KELBoard::RESETNOBOOT, "RESETNOBOOT");
constexpr KELBoardCommand kDownloadStart = Firmware(KELBoard::DLSTART, "DLSTART");
constexpr KELBoardCommand kDownloadData = Firmware(KELBoard::DLDATA, "DLDATA");
constexpr KELBoardCommand kDownloadEnd = Firmware(KELBoard::DLEND, "DLEND");
constexpr KELBoardCommand kEraseFPGA = Firmware(KELBoard::FPGAERASE, "FPGAERASE");
// The method and code names run in opposite directions here: UploadFPGAData sends DLFPGADATA, and
// DownloadFPGAData sends ULFPGADATA. Matching them by name would swap the two transfers.
constexpr KELBoardCommand kUploadFPGA = Firmware(KELBoard::DLFPGADATA, "DLFPGADATA");
constexpr KELBoardCommand kDownloadFPGA = Firmware(KELBoard::ULFPGADATA, "ULFPGADATA");

}  // namespace

bool KELBoard::ResetNoBoot(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendCommand(kResetNoBoot, KELPayload::Empty(), priority, callback);
}

// The minor byte goes out before the major one: DownloadStart(3, 2) sends 3 and then 2.
bool KELBoard::DownloadStart(unsigned char minor, unsigned char major, KELMessagePriority priority,
                             void (*callback)(KEL_Return)) {
  return SendCommand(kDownloadStart, KELPayload().U8(minor).U8(major), priority, callback);
}

// A full kUploadPacketSize bytes are read on each call, so a shorter last piece has to be placed
// in a full-size buffer by the caller. A null packet returns false without a callback.
bool KELBoard::DownloadData(const unsigned char* packet, KELMessagePriority priority,
                            void (*callback)(KEL_Return)) {
  if (!packet) return false;
  return SendCommand(kDownloadData, KELPayload().Raw(packet, kUploadPacketSize), priority,
                     callback);
}

bool KELBoard::DownloadEnd(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendCommand(kDownloadEnd, KELPayload::Empty(), priority, callback);
}

bool KELBoard::EraseFPGA(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendCommand(kEraseFPGA, KELPayload::Empty(), priority, callback);
}

// Works like DownloadData but with its own packet size, kFPGAUploadPacketSize; a buffer sized for
// the other command may not fit.
bool KELBoard::UploadFPGAData(const unsigned char* packet, KELMessagePriority priority,
                              void (*callback)(KEL_Return)) {
  if (!packet) return false;
  return SendCommand(kUploadFPGA, KELPayload().Raw(packet, kFPGAUploadPacketSize), priority,
                     callback);
}

// The packet is a request of 5 bytes that is only read here. The data asked for arrives in the
// reply, not in this buffer.
bool KELBoard::DownloadFPGAData(const unsigned char* packet, KELMessagePriority priority,
                                void (*callback)(KEL_Return)) {
  if (!packet) return false;
  // Offset and length of one FPGA packet: the board sends those bytes back.
  return SendCommand(kDownloadFPGA, KELPayload().Raw(packet, 5), priority, callback);
}
