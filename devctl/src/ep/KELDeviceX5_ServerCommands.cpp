// The generic commands of the device-resident server: each goes to the fake
// real-time side as a synchronous loop message through the device's own
// messaging, and its reply marks the device and sets up its map and
// databases. Nothing here runs on the real-time thread or touches the hosts.

#include <cstring>
#include <string>
#include <vector>

#include "KELDeviceX5.h"
#include "KELDeviceX5_Server.h"
#include "KELLoopMessage.h"
#include "ep/KELDeviceX5_ServerInternal.h"

using namespace devctl::x5server;

namespace {

// A map reaches the real-time side as one loop message.
constexpr uint32_t kMapValueRoom = KELLoopOutMessage9Bit::MAX_PAYLOAD / 4;
// The one device type for which MapReply skips the NVRAM clear after a map upload.
constexpr unsigned kDeviceTypeQ85 = 253;

}  // namespace

// ---------------------------------------------------------------- sending

KELLoopOutMessage* KELDeviceX5_Server::CreateOutMessage(KELHardware* node, unsigned char command,
                                                        const char* name, const unsigned char* data,
                                                        unsigned length, KELMessageType type,
                                                        KELMessagePriority priority) {
  // The caller owns the returned message until the device's messaging accepts it.
  return new KELLoopOutMessage9Bit(node, m_device->loopNumber(), m_device->address(), command, name,
                                   data, length, type, priority);
}

// Common path of the synchronous commands: checks the size, builds the message, marks the device
// busy and waits for the outcome. The result record is filled in by the time this returns.
bool KELDeviceX5_Server::SendCommand(unsigned char command, const char* name,
                                     const unsigned char* data, unsigned length,
                                     KEL_Return* result) {
  KEL_Return local;
  if (!result) result = &local;  // the synchronous send needs a record to complete
  // Checked before a message exists, so a refusal leaves the busy mark and the last command
  // untouched and has nothing to free.
  if (length > KELLoopOutMessage9Bit::MAX_PAYLOAD) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_MessageLengthError);
    result->Message = std::string(name) + ": " + std::to_string(length) +
                      " bytes do not fit a loop message (at most " +
                      std::to_string(KELLoopOutMessage9Bit::MAX_PAYLOAD) + ").";
    return false;
  }
  KELLoopOutMessage* message = CreateOutMessage(m_device, command, name, data, length,
                                                KEL_MessageControllerSystem, KEL_PriorityNormal);
  message->SetUserReturn(result);
  m_device->setBusy(true);
  // Set before the send because the reply is handled while the send waits, and ReplyArrived
  // compares against this value.
  m_lastCommand.store(command);
  const bool sent = m_device->ProcessSynchronousMessage(message);
  // A refused message (messaging disabled) is still ours; one still queued
  // when the device stopped (4) belongs to the queue.
  if (!sent && result->Status != KEL_Timeout) delete message;
  // An error reply never reaches the reply handler: the mark goes here,
  // whatever the outcome.
  m_device->setBusy(false);
  return sent;
}

// ---------------------------------------------------------------- commands

void KELDeviceX5_Server::ClearDeviceError() {
  // Besides the error mark this empties the error text, which UploadMap, ArmMap and InitiateMap
  // test: while it is non-empty they refuse.
  m_device->setLastError(std::string());
  m_device->setDeviceError(false);
}

bool KELDeviceX5_Server::SetIPConfiguration(const IPConfiguration&, KEL_Return* result) {
  *result = KEL_Return(nullptr, KEL_DataNone, KEL_NotSupported);
  return false;
}

bool KELDeviceX5_Server::SetRegisterContents(const RegisterContents&, KEL_Return* result) {
  *result = KEL_Return(nullptr, KEL_DataNone, KEL_NotSupported);
  return false;
}

bool KELDeviceX5_Server::GetRegisterContents(RegisterContents*, KEL_Return* result) {
  *result = KEL_Return(nullptr, KEL_DataNone, KEL_NotSupported);
  return false;
}

bool KELDeviceX5_Server::SetMemoryChannelValue(const MemChannelArgs& value, KEL_Return* result) {
  // The earlier error is dropped before the send, so it is gone even if this command fails.
  ClearDeviceError();
  unsigned char payload[8];
  // Channel in bytes 0-3, value in bytes 4-7, both in the host's own byte order.
  std::memcpy(payload, &value.channel, 4);
  std::memcpy(payload + 4, &value.value, 4);
  return SendCommand(kCmdSetMemoryChannelValue, "DeviceService_SetMemoryChannelValue", payload, 8,
                     result);
}

bool KELDeviceX5_Server::Initiate(KEL_Return* result) {
  // A device on a loop other than 0 gets a different command code. ProcessGenericMessage treats
  // the replies to both codes alike.
  const bool onLoop = m_device->loopNumber() != 0;
  return SendCommand(onLoop ? kCmdInitiateOnLoop : kCmdInitiate, "DeviceService_Initiate", nullptr,
                     0, result);
}

bool KELDeviceX5_Server::Abort(KEL_Return* result) {
  const bool onLoop = m_device->loopNumber() != 0;
  return SendCommand(onLoop ? kCmdAbortOnLoop : kCmdAbort, "DeviceService_Abort", nullptr, 0,
                     result);
}

bool KELDeviceX5_Server::ConfigureXML(const XMLNode& configuration, KEL_Return* result) {
  const std::string text = configuration.createXMLString(false);
  // The terminating zero is sent as well: a text of 4 characters makes a payload of 5 bytes. A
  // text too long for one message is refused by SendCommand.
  const bool ok = SendCommand(kCmdConfigureXML, "DeviceService_ConfigureXML",
                              reinterpret_cast<const unsigned char*>(text.c_str()),
                              static_cast<unsigned>(text.size() + 1), result);
  progress("ConfigureXML returned %d, status: %d\n", ok ? 1 : 0, static_cast<int>(result->Status));
  return ok;
}

// The checks run in order and the first that applies gives the refusal text. States 1 and 2 refuse
// outright, then any stored error text does. A pending NVRAM recovery blocks only up to state 4,
// so state 5 passes even with the flag set.
bool KELDeviceX5_Server::UploadMap(const RTMap& map, KEL_Return* result) {
  const int state = m_device->state();
  std::string refusal;
  if (state == 1 || state == 2)
    refusal = "Cannot upload map in state " + std::to_string(state) + ".";
  else if (!m_device->lastError().empty())
    refusal = "Cannot upload map in error state.";
  else if (state <= 4 && m_device->m_nvramRecoveryRequired.load())
    refusal = "Cannot upload map: NVRAM data recovery required.";
  if (!refusal.empty()) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_InvalidState);
    result->Message = refusal;
    return false;
  }
  // This also has to come before the multiplication below: in 32 bits a count of 0x40000001 times
  // 4 wraps to 4, which would pass SendCommand's length check.
  if (map.count > kMapValueRoom) {
    // Refused whole: the device keeps its map and its state. Not an error
    // event, which would hold the next upload off until ClearError.
    const std::string text = "Map too large: " + std::to_string(map.count) +
                             " values, the device takes at most " + std::to_string(kMapValueRoom) +
                             ".";
    m_device->LogEvent(DeviceEventInformation, text.c_str());
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_OutOfLimits);
    result->Message = text;
    return false;
  }
  return SendCommand(kCmdUploadMap, "DeviceService_UploadMap",
                     reinterpret_cast<const unsigned char*>(map.entries), map.count * 4, result);
}

bool KELDeviceX5_Server::ArmMap(KEL_Return* result) {
  const int state = m_device->state();
  // State 4 is refused here although UploadMap accepts it; state 5 is allowed, so arming again is
  // possible.
  if (state == 1 || state == 2 || state == 4 || !m_device->lastError().empty()) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_InvalidState);
    return false;
  }
  return SendCommand(kCmdArmMap, "DeviceService_ArmMap", nullptr, 0, result);
}

bool KELDeviceX5_Server::InitiateMap(int first, int second, KEL_Return* result) {
  const int state = m_device->state();
  // Stricter than ArmMap by one state: 5 is refused too.
  if (state == 1 || state == 2 || state == 4 || state == 5 || !m_device->lastError().empty()) {
    *result = KEL_Return(nullptr, KEL_DataNone, KEL_InvalidState);
    return false;
  }
  unsigned char payload[8];
  std::memcpy(payload, &first, 4);
  // The second number matters again when the reply comes: MapReply reads it back from bytes 4-7 of
  // this payload to size the row database.
  std::memcpy(payload + 4, &second, 4);
  return SendCommand(kCmdInitiateMap, "DeviceService_InitiateMap", payload, 8, result);
}

bool KELDeviceX5_Server::AbortMap(KEL_Return* result) {
  return SendCommand(kCmdAbortMap, "DeviceService_AbortMap", nullptr, 0, result);
}

bool KELDeviceX5_Server::ClearError(KEL_Return* result) {
  // The device's own error is cleared whether or not the command then gets through.
  ClearDeviceError();
  return SendCommand(kCmdClearError, "DeviceService_ClearError", nullptr, 0, result);
}

bool KELDeviceX5_Server::SetLoopAddress(unsigned char loop, unsigned char address,
                                        KEL_Return* result) {
  // Stored before the send, so the new address is already in place when the reply is handled.
  m_pendingLoopAddress.store(address);
  const unsigned char payload[2] = {loop, address};
  return SendCommand(kCmdSetLoopAddress, "SetLoopAddress", payload, 2, result);
}

// The queued form: it returns without waiting for the reply, whose outcome goes to the callback.
// It sets neither the busy mark nor the last command.
bool KELDeviceX5_Server::SetLoopAddress(unsigned char loop, unsigned char address,
                                        KELMessagePriority priority, void (*callback)(KEL_Return)) {
  m_pendingLoopAddress.store(address);
  const unsigned char payload[2] = {loop, address};
  KELLoopOutMessage* message = CreateOutMessage(m_device, kCmdSetLoopAddress, "SetLoopAddress",
                                                payload, 2, KEL_MessageControllerSystem, priority);
  message->SetCallback(callback);
  return m_device->ProcessOutMessage(message);
}

// ---------------------------------------------------------------- replies

void KELDeviceX5_Server::ReplyArrived(unsigned char command) {
  // A late reply to an earlier command must not end the busy mark of the one now waiting, so the
  // mark is dropped only when the codes match.
  if (m_lastCommand.load() == command) m_device->setBusy(false);
}

// Dispatches a reply by the command it answers. Most cases fall through to the callback at the end
// with the reply's status, which the map commands may change first.
void KELDeviceX5_Server::ProcessGenericMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  // Without the out-message there is neither a command to dispatch on nor a payload for MapReply.
  if (!out) return;
  const unsigned char command = out->GetCommand();
  KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode()));
  if (message->GetErrorMessage()) result.Message = message->GetErrorMessage();
  switch (command) {
    case kCmdAbortOnLoop:
    case kCmdAbort:
      // Abort and initiate hand the message to the device and return, so the callback below is not
      // run for them here.
      m_device->ProcessAbort(message);
      ReplyArrived(command);
      return;
    case kCmdInitiateOnLoop:
    case kCmdInitiate:
      m_device->ProcessInitiate(message);
      ReplyArrived(command);
      return;
    case kCmdSetMemoryChannelValue:
    case kCmdSetRegisterContents:
    case kCmdSetIPConfiguration:
    case kCmdSetLoopAddress:
    case kCmdClearError:
    case kCmdAbortMap:
      ReplyArrived(command);
      break;
    case kCmdConfigureXML:
      ProcessConfigureXML(message);
      ReplyArrived(command);
      if (message->GetErrorCode() != 0 && message->GetErrorMessage())
        m_device->LogEvent(DeviceEventError, message->GetErrorMessage());
      break;
    case kCmdUploadMap:
    case kCmdArmMap:
    case kCmdInitiateMap:
      // Runs before the busy mark is dropped, so the map and its databases are set up while the
      // device still counts as busy.
      MapReply(command, message, &result);
      ReplyArrived(command);
      break;
    default:
      result.Status = KEL_UndefinedHeader;
      break;
  }
  message->ProcessCallback(result);
}

// Works from the payload that was sent, not from the reply's data: the out-message still holds the
// map values or the numbers of the command.
void KELDeviceX5_Server::MapReply(unsigned char command, KELLoopInMessage* message,
                                  KEL_Return* result) {
  KELLoopOutMessage* out = message->GetOutMessage();
  const KELLoopMessage::Message payload = out->GetData();
  KELRTDatabases& db = m_device->rtDatabases();
  if (command == kCmdUploadMap) {
    // Whole words only; UploadMap sends count * 4 bytes, so 12 bytes give 3 values and nothing is
    // left over. An empty map skips the copy, since its data pointer may be null.
    const uint32_t entries = payload.length / 4;
    std::vector<uint32_t> values(entries);
    if (entries) std::memcpy(values.data(), payload.data, entries * 4);
    // A rejected map is logged, but the NVRAM clear and the status handling below still run.
    if (!db.SetMap(values.data(), entries, m_device->mapChannelCount()))
      m_device->LogEvent(DeviceEventError, "Invalid map size.");
    if (m_device->deviceType() != kDeviceTypeQ85) {
      KEL_Return cleared;
      m_device->ClearNVRAM(&cleared);
      // Holds the clear's status for the test below. A real failure such as a timeout stays and
      // becomes the upload's result; the tolerated ones are replaced by the reply's own code.
      result->Status = cleared.Status;
    }
    // A device without NVRAM answers the clear as not supported: the upload
    // still stands.
    if (result->Status == None || result->Status == KEL_NotYetSupported ||
        result->Status == KEL_NotSupported)
      result->Status = static_cast<KEL_Error>(message->GetErrorCode());
    return;
  }
  if (command == kCmdArmMap) {
    // Arming drops the rows collected so far but leaves the map itself in place.
    db.ClearRows();
    return;
  }
  int32_t second = 0;
  // A payload shorter than 8 bytes leaves the number at 0.
  if (payload.length >= 8) std::memcpy(&second, payload.data + 4, 4);
  // Old time slices go first, so they are gone even when the allocation then fails.
  db.ClearTimeslices();
  KEL_Error code =
      db.AllocateRows(second, m_device->databaseChannelCount(), KELDeviceX5::DatabaseMemoryLimit());
  // Overrides the reply's status, so the caller sees the failure although the real-time side
  // accepted the command.
  if (code != None) {
    result->Status = code;
    result->Message = "Out of memory for map row database.";
  }
}

void KELDeviceX5_Server::ProcessConfigureXML(KELLoopInMessage*) {
  progress("ProcessConfigureXML. Num sub-devices: %u\n", m_device->GetSubDeviceSlots());
  // A new configuration invalidates the uploaded map; the next UploadMap reply sets one again.
  m_device->rtDatabases().ClearMap();
}
