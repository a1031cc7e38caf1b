// The system commands every loop board understands (message type 3). A
// command without data carries two zero bytes; a one-byte argument is sent
// as {value, 0}; wider integers are little-endian.

#include "KELBoard.h"
#include "KELByteOrder.h"

namespace {

const unsigned char kEmpty[2] = {0, 0};

struct Bytes2 {
  unsigned char b[2];
};
struct Bytes4 {
  unsigned char b[4];
};
struct Bytes8 {
  unsigned char b[8];
};

Bytes2 Byte(unsigned char value) { return Bytes2{{value, 0}}; }

Bytes2 U16(uint16_t value) {
  Bytes2 out;
  kelbytes::PutLE16(out.b, value);
  return out;
}

Bytes4 U32(uint32_t value) {
  Bytes4 out;
  kelbytes::PutLE32(out.b, value);
  return out;
}

Bytes8 U32Pair(uint32_t first, uint32_t second) {
  Bytes8 out;
  kelbytes::PutLE32(out.b, first);
  kelbytes::PutLE32(out.b + 4, second);
  return out;
}

KEL_Return NoDevice(KELHardware* source) {
  KEL_Return result(nullptr, KEL_DataNone, KEL_NoDevice);
  result.Source = source;
  return result;
}

}  // namespace

// ---------------------------------------------------------------- plumbing

KELLoopOutMessage* KELBoard::BuildCommand(unsigned char code, const char* name, const void* payload,
                                          unsigned length, KELMessagePriority priority) {
  return GetLoopOutMessage(this, m_address, code, name, static_cast<const unsigned char*>(payload),
                           length, KEL_MessageBoardSystem, priority);
}

bool KELBoard::SendCommand(unsigned char code, const char* name, const void* payload,
                           unsigned length, KELMessagePriority priority,
                           void (*callback)(KEL_Return)) {
  return SendAsynchronous(BuildCommand(code, name, payload, length, priority), callback);
}

bool KELBoard::SendCommand(unsigned char code, const char* name, const void* payload,
                           unsigned length, KEL_Return* result) {
  return SendSynchronous(BuildCommand(code, name, payload, length, KEL_PriorityHigh), result,
                         SynchronousReplySize(code));
}

bool KELBoard::SendCritical(unsigned char code, const char* name, const void* payload,
                            unsigned length, KELMessagePriority priority,
                            void (*callback)(KEL_Return)) {
  KELLoopOutMessage* message = BuildCommand(code, name, payload, length, priority);
  if (!message) {
    ExecuteCallback(callback, NoDevice(this));
    return false;
  }
  message->SetAlwaysProcess(true);
  message->SetCallback(callback);
  return PassCriticalToLoop(message);
}

// ---------------------------------------------------------------- public commands

#define KEL_BOARD_COMMAND_PAIR(Method, Code, Name)                                   \
  bool KELBoard::Method(KELMessagePriority priority, void (*callback)(KEL_Return)) { \
    return SendCommand(Code, Name, kEmpty, sizeof kEmpty, priority, callback);       \
  }                                                                                  \
  bool KELBoard::Method(KEL_Return* result) {                                        \
    return SendCommand(Code, Name, kEmpty, sizeof kEmpty, result);                   \
  }

KEL_BOARD_COMMAND_PAIR(Connect, CONNECT, "CONNECT")
KEL_BOARD_COMMAND_PAIR(Abort, ABORT, "ABORT")
KEL_BOARD_COMMAND_PAIR(Reset, RST, "RST")
KEL_BOARD_COMMAND_PAIR(GetConfigurationSystem, GETCONFIGURATIONSYSTEM, "GETCONFIGURATIONSYSTEM")
KEL_BOARD_COMMAND_PAIR(GetConfiguration, GETCONFIGURATION, "GETCONFIGURATION")
KEL_BOARD_COMMAND_PAIR(GetOutput, GETOUTPUT, "GETOUTPUT")
KEL_BOARD_COMMAND_PAIR(GetValue, GETVALUE, "GETVALUE")

#undef KEL_BOARD_COMMAND_PAIR

#define KEL_BOARD_BYTE_COMMAND_PAIR(Method, Code, Name)                              \
  bool KELBoard::Method(unsigned char value, KELMessagePriority priority,            \
                        void (*callback)(KEL_Return)) {                              \
    Bytes2 payload = Byte(value);                                                    \
    return SendCommand(Code, Name, payload.b, sizeof payload.b, priority, callback); \
  }                                                                                  \
  bool KELBoard::Method(unsigned char value, KEL_Return* result) {                   \
    Bytes2 payload = Byte(value);                                                    \
    return SendCommand(Code, Name, payload.b, sizeof payload.b, result);             \
  }

KEL_BOARD_BYTE_COMMAND_PAIR(GetCalibration, GETCALIBRATION, "GETCALIBRATION")
KEL_BOARD_BYTE_COMMAND_PAIR(Echo, SYSTEMCOMMECHO, "SYSTEMCOMMECHO")
KEL_BOARD_BYTE_COMMAND_PAIR(SetTriggerSource, TRIGGERSOURCE, "TRIGGERSOURCE")
KEL_BOARD_BYTE_COMMAND_PAIR(SetSafeOnTimeout, SYSTEMSAFESTATE, "SYSTEMSAFESTATE")
KEL_BOARD_BYTE_COMMAND_PAIR(SetTerminalMode, SYSTEMCOMMTERMINAL, "SYSTEMCOMMTERMINAL")
KEL_BOARD_BYTE_COMMAND_PAIR(ChecksumASCII, SYSTEMCOMMCHECKSUM, "SYSTEMCOMMCHECKSUM")
KEL_BOARD_BYTE_COMMAND_PAIR(SetTimeout, SYSTEMCOMMTIMEOUT, "SYSTEMCOMMTIMEOUT")
KEL_BOARD_BYTE_COMMAND_PAIR(SetFrequency, SYSTEMFREQUENCY, "SYSTEMFREQUENCY")

#undef KEL_BOARD_BYTE_COMMAND_PAIR

bool KELBoard::Initiate(unsigned argument, KELMessagePriority priority,
                        void (*callback)(KEL_Return)) {
  Bytes4 payload = U32(argument);
  return SendCommand(INITIATE, "INITIATE", payload.b, sizeof payload.b, priority, callback);
}

bool KELBoard::Initiate(unsigned argument, KEL_Return* result) {
  Bytes4 payload = U32(argument);
  return SendCommand(INITIATE, "INITIATE", payload.b, sizeof payload.b, result);
}

bool KELBoard::Initiate(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return Initiate(0u, priority, callback);
}

bool KELBoard::Initiate(KEL_Return* result) { return Initiate(0u, result); }

bool KELBoard::SetPassword(unsigned short value, KELMessagePriority priority,
                           void (*callback)(KEL_Return)) {
  Bytes2 payload = U16(value);
  return SendCommand(SYSTEMPASSWORD, "SYSTEMPASSWORD", payload.b, sizeof payload.b, priority,
                     callback);
}

bool KELBoard::SetPassword(unsigned short value, KEL_Return* result) {
  Bytes2 payload = U16(value);
  return SendCommand(SYSTEMPASSWORD, "SYSTEMPASSWORD", payload.b, sizeof payload.b, result);
}

bool KELBoard::SetTriggerPoints(unsigned points, KELMessagePriority priority,
                                void (*callback)(KEL_Return)) {
  Bytes4 payload = U32(points);
  return SendCommand(TRIGGERPOINTS, "TRIGGERPOINTS", payload.b, sizeof payload.b, priority,
                     callback);
}

bool KELBoard::SetTriggerPoints(unsigned points, KEL_Return* result) {
  Bytes4 payload = U32(points);
  return SendCommand(TRIGGERPOINTS, "TRIGGERPOINTS", payload.b, sizeof payload.b, result);
}

bool KELBoard::SetSerialNumber(const unsigned char* serial, KELMessagePriority priority,
                               void (*callback)(KEL_Return)) {
  if (!serial) return false;
  return SendCommand(SYSTEMSERIALNUMBER, "SYSTEMSERIALNUMBER", serial, kSerialNumberSize, priority,
                     callback);
}

bool KELBoard::SetSerialNumber(const unsigned char* serial, KEL_Return* result) {
  if (!serial) return false;
  return SendCommand(SYSTEMSERIALNUMBER, "SYSTEMSERIALNUMBER", serial, kSerialNumberSize, result);
}

bool KELBoard::SetDatabaseBuffer(unsigned value, bool flag, KELMessagePriority priority,
                                 void (*callback)(KEL_Return)) {
  Bytes8 payload = U32Pair(value, flag ? 1 : 0);
  return SendCommand(SETDATABASEBUFFER, "SetDatabaseBuffer", payload.b, sizeof payload.b, priority,
                     callback);
}

bool KELBoard::SetDatabaseBuffer(unsigned value, bool flag, KEL_Return* result) {
  Bytes8 payload = U32Pair(value, flag ? 1 : 0);
  return SendCommand(SETDATABASEBUFFER, "SetDatabaseBuffer", payload.b, sizeof payload.b, result);
}

KELLoopOutMessage* KELBoard::GetDeviceIOMessage(KELMessagePriority priority) {
  KELLoopOutMessage* message = BuildCommand(SENDIO, "SENDIO", kEmpty, sizeof kEmpty, priority);
  // Error replies still reach ProcessSingleIO.
  if (message) message->SetAlwaysProcess(true);
  return message;
}

bool KELBoard::GetData(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  KELLoopOutMessage* message = GetDeviceIOMessage(priority);
  if (!message) return false;
  return SendAsynchronous(message, callback);
}

bool KELBoard::GetData(KEL_Return* result) {
  KELLoopOutMessage* message = GetDeviceIOMessage(KEL_PriorityHigh);
  if (!message) return false;
  return SendSynchronous(message, result, SynchronousReplySize(SENDIO));
}

KELLoopOutMessage* KELBoard::GetBoardConnectMessage(KELMessagePriority priority) {
  return BuildCommand(CONNECT, "CONNECT", kEmpty, sizeof kEmpty, priority);
}

bool KELBoard::GetCalibrations(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return GetCalibration(0, priority, callback);
}

bool KELBoard::GetCalibrations() {
  KEL_Return result;
  return GetCalibration(0, &result) && result.Status == None;
}

// ---------------------------------------------------------------- data-log requests

bool KELBoard::GetDatabaseStatistics() {
  return SendCommand(GETDATABASESTATISTICS, "GetDatabaseStatistics", kEmpty, sizeof kEmpty,
                     KEL_PriorityHigh, nullptr);
}

bool KELBoard::GetDatabase(unsigned first, unsigned count) {
  Bytes8 payload = U32Pair(first, count);
  return SendCommand(GETDATABASE, "GetDatabase", payload.b, sizeof payload.b, KEL_PriorityHigh,
                     nullptr);
}

bool KELBoard::SetDatabasePointer(unsigned index) {
  Bytes4 payload = U32(index);
  return SendCommand(SETDATABASEPOINTER, "SetDatabasePointer", payload.b, sizeof payload.b,
                     KEL_PriorityHigh, nullptr);
}

// ---------------------------------------------------------------- firmware-upload commands

bool KELBoard::ResetNoBoot(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendCritical(RESETNOBOOT, "RESETNOBOOT", kEmpty, sizeof kEmpty, priority, callback);
}

bool KELBoard::DownloadStart(unsigned char minor, unsigned char major, KELMessagePriority priority,
                             void (*callback)(KEL_Return)) {
  const unsigned char payload[2] = {minor, major};
  return SendCritical(DLSTART, "DLSTART", payload, sizeof payload, priority, callback);
}

bool KELBoard::DownloadData(const unsigned char* packet, KELMessagePriority priority,
                            void (*callback)(KEL_Return)) {
  if (!packet) return false;
  return SendCritical(DLDATA, "DLDATA", packet, kUploadPacketSize, priority, callback);
}

bool KELBoard::DownloadEnd(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendCritical(DLEND, "DLEND", kEmpty, sizeof kEmpty, priority, callback);
}

bool KELBoard::EraseFPGA(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendCritical(FPGAERASE, "FPGAERASE", kEmpty, sizeof kEmpty, priority, callback);
}

bool KELBoard::UploadFPGAData(const unsigned char* packet, KELMessagePriority priority,
                              void (*callback)(KEL_Return)) {
  if (!packet) return false;
  return SendCritical(DLFPGADATA, "DLFPGADATA", packet, kFPGAUploadPacketSize, priority, callback);
}

bool KELBoard::DownloadFPGAData(const unsigned char* packet, KELMessagePriority priority,
                                void (*callback)(KEL_Return)) {
  if (!packet) return false;
  // Offset and length of one FPGA packet: the board sends those bytes back.
  return SendCritical(ULFPGADATA, "ULFPGADATA", packet, 5, priority, callback);
}
