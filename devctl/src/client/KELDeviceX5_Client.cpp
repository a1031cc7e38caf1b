/*
 * Carries a host's device commands over one shared RPC client and brings status, text or data
 * back. Most commands fill a DeviceServiceArgs and go through call(), which takes the client lock,
 * checks the handle, sets the header and sends. Announce and Discover use describe(), which also
 * applies the returned description to the node. ProcessOutMessage forwards board messages over the
 * same client but does not wait for its lock. A failed clnt_call made directly here marks the
 * device as not connected.
 */
#include "client/KELDeviceX5_Client.h"

#include <ace/Log_Msg.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "KELDeviceX5.h"
#include "KELLoopMessage.h"
#include "KELRecordsXdr.h"
#include "KELXML.h"
#include "XMLNode.h"
#include "client/KELRPCClientUtil.h"
#include "rpc/KELDeviceService.h"
#include "rpc/KELRpcClient.h"

using namespace KEL_RPC;

namespace {

AbstractDeviceX5* makeClient(KELDeviceX5* device) { return new KELDeviceX5_Client(device); }

// 25 seconds and no microseconds, the wait given to each clnt_call made here.
const timeval_rpc kStubTimeout{25, 0};
// Codes without a name of their own in the library's enumerations.
const KEL_Error kMissingBuffer = static_cast<KEL_Error>(15);
const KEL_DataTypes kRegisterContentsType = static_cast<KEL_DataTypes>(120);

// Null when the device has no client. The callers here hold the client lock while they fetch and
// use the handle.
CLIENT* handleOf(KELDeviceX5* device) {
  KEL_RPC::Client* client = device->rpcClient();
  return client ? client->client() : nullptr;
}

// Fills the answer for a call that cannot be sent. Data is cleared so that an old buffer is not
// taken for a reply. The result must not be null, which is why callers substitute a local one
// first.
void notInitialized(KELDeviceX5* device, KEL_Return* result) {
  result->Status = KEL_NoDevice;
  result->Data = nullptr;
  result->DataType = KEL_DataNone;
  result->Message = "Client not initialized.";
  device->setConnected(false);
}

// The element without comments, as one unformatted string.
std::string xmlText(const XMLNode& element) {
  // Comments are stripped from the copy, so the caller's tree keeps its own.
  XMLNode copy = element.deepCopy();
  return KELXML::removeComments(copy).createXMLString(false);
}

}  // namespace

KEL_REGISTER_DEVICEX5_IMPLEMENTATION(Client, KELDeviceX5::ClientImplementation, &makeClient)

namespace {

// The client lock for one call; refused unsent when the device is found
// lost while the call waits for it.
bool takeClient(KELDeviceX5* device, std::unique_lock<std::recursive_mutex>& lock,
                KEL_Return* result) {
  // lossesSeen() is evaluated before the wait for the lock starts, which gives lockUnlessLost a
  // state from before the wait to compare with.
  if (device->lockUnlessLost(lock, device->lossesSeen())) return true;
  device->lossRefusal(result);
  return false;
}

// The lock-and-check wrapper around one procedure.
bool call(KELDeviceX5* device, uint32_t procedure, DeviceServiceArgs& args, KEL_Return* result) {
  KEL_Return local;
  // A null result is allowed: the details go to a local and the caller sees only the bool.
  if (!result) result = &local;
  // Deferred because takeClient does the locking; the guard then releases the lock on each return
  // path.
  std::unique_lock<std::recursive_mutex> guard(device->clientLock(), std::defer_lock);
  if (!takeClient(device, guard, result)) return false;
  CLIENT* handle = handleOf(device);
  if (!handle) {
    notInitialized(device, result);
    return false;
  }
  // Set here for all commands that use this wrapper, so they fill in only their own fields.
  args.header = RPCDeviceHeader{device->deviceIDHash(), 0, 0};
  // The argument routine is picked by procedure number, so the caller must have filled the field
  // that belongs to that procedure, such as ipConfiguration for kDeviceSetIPConfiguration.
  return RPC_ClientCall(device, handle, procedure, deviceServiceArgumentRoutine(procedure), &args,
                        result);
}

// Announce and Discover: the answer is the device's description, applied
// to the node.
bool describe(KELDeviceX5* device, uint32_t procedure, const char* prefix, DeviceServiceArgs& args,
              KEL_Return* result) {
  KEL_Return local;
  if (!result) result = &local;
  std::unique_lock<std::recursive_mutex> guard(device->clientLock(), std::defer_lock);
  if (!takeClient(device, guard, result)) return false;
  CLIENT* handle = handleOf(device);
  if (!handle) {
    notInitialized(device, result);
    return false;
  }
  args.header = RPCDeviceHeader{device->deviceIDHash(), 0, 0};
  // The decoded text belongs to this reply until clnt_freeres, so parsing and copying it must both
  // come before that call.
  RPCResult reply;
  const clnt_stat status =
      clnt_call(handle, procedure, deviceServiceArgumentRoutine(procedure), &args,
                &xdr_untyped<RPCResult, xdr_RPCResult>, &reply, kStubTimeout);
  bool ok = false;
  if (status != RPC_SUCCESS) {
    // The caller's buffer stays as it was.
    const KEL_DataTypes type = result->DataType;
    // Pointer and type are saved before reportRPCFailure writes to the result, then put back.
    void* data = result->Data;
    reportRPCFailure(handle, result, prefix);
    result->DataType = type;
    result->Data = data;
    device->setConnected(false);
  } else {
    result->Status = static_cast<KEL_Error>(reply.status);
    const bool hasText = reply.message && *reply.message;
    // Only a zero status with a non-empty text counts as a description. The text that comes with
    // an error status becomes the Message and is not applied to the node.
    if (reply.status != 0 || !hasText) {
      if (hasText) result->Message = reply.message;
    } else {
      KEL_Return applied = device->ProcessDeviceInformation(reply.message);
      result->Message = applied.Message;
      // The node's verdict replaces the device's: a description that arrived but could not be
      // applied returns false with the node's status.
      result->Status = applied.Status;
      ok = applied.Status == None;
      // Data must point to a KELTextBuffer if it is set. A text of 70000 bytes is cut to 65535,
      // which leaves room for the zero.
      if (result->Data) {
        // Through the caller's KELTextBuffer, at most 65536 bytes with the zero.
        KELWriteTextBuffer(result, reply.message,
                           std::min<size_t>(std::strlen(reply.message), kDeviceReplyTextSize - 1));
      } else if (result->Status == None) {
        // Applied, but the caller gave nowhere to put the text.
        result->Status = kMissingBuffer;
      }
    }
  }
  clnt_freeres(handle, &xdr_untyped<RPCResult, xdr_RPCResult>, &reply);
  return ok;
}

}  // namespace

KELDeviceX5_Client::KELDeviceX5_Client(KELDeviceX5* device) : m_device(device) {}

KELDeviceX5_Client::~KELDeviceX5_Client() = default;

bool KELDeviceX5_Client::Announce(const XMLNode& system, KEL_Return* result) {
  std::string text = xmlText(system);
  DeviceServiceArgs args;
  // args only points into text, so the string has to live until describe returns. Taking the
  // address of the first character yields a writable pointer.
  args.text = &text[0];
  return describe(m_device, kDeviceAnnounce, "devctl::KELDeviceX5_Client::Announce", args, result);
}

bool KELDeviceX5_Client::Discover(KEL_Return* result) {
  DeviceServiceArgs args;
  return describe(m_device, kDeviceDiscover, "devctl::KELDeviceX5_Client::Discover", args, result);
}

bool KELDeviceX5_Client::AddHostToUpdateList(const IPConfiguration& host,
                                             const UpdateSubscriptionList& subscriptions,
                                             KEL_Return* result) {
  DeviceServiceArgs args;
  args.ipConfiguration = host;
  args.subscriptions = subscriptions;
  return call(m_device, kDeviceAddHostToUpdateList, args, result);
}

bool KELDeviceX5_Client::RemoveHostFromUpdateList(const IPConfiguration& host, KEL_Return* result) {
  DeviceServiceArgs args;
  args.ipConfiguration = host;
  return call(m_device, kDeviceRemoveHostFromUpdateList, args, result);
}

bool KELDeviceX5_Client::SetIPConfiguration(const IPConfiguration& configuration,
                                            KEL_Return* result) {
  KEL_Return local;
  if (!result) result = &local;
  // Held across sending and storing, so no other call through this client comes between the two.
  // call() locks again, which the recursive mutex permits.
  std::lock_guard<std::recursive_mutex> guard(m_device->clientLock());
  DeviceServiceArgs args;
  args.ipConfiguration = configuration;
  const bool ok = call(m_device, kDeviceSetIPConfiguration, args, result);
  // Any status other than KEL_NotYetSupported updates the local copy; the return value still
  // reports only the remote call.
  if (result->Status != KEL_NotYetSupported) m_device->setIPConfiguration(configuration);
  return ok;
}

bool KELDeviceX5_Client::SetMemoryChannelValue(const MemChannelArgs& value, KEL_Return* result) {
  std::lock_guard<std::recursive_mutex> guard(m_device->clientLock());
  DeviceServiceArgs args;
  args.memChannel = value;
  return call(m_device, kDeviceSetMemoryChannelValue, args, result);
}

bool KELDeviceX5_Client::SetRegisterContents(const RegisterContents& registers,
                                             KEL_Return* result) {
  DeviceServiceArgs args;
  args.registers = registers;
  return call(m_device, kDeviceSetRegisterContents, args, result);
}

// Uses *registers as both request and destination: the entries go out with the call and are
// overwritten by the reply. It talks to the client directly because the reply is a
// RegisterContents, not the status that call() handles.
bool KELDeviceX5_Client::GetRegisterContents(RegisterContents* registers, KEL_Return* result) {
  KEL_Return local;
  if (!result) result = &local;
  std::lock_guard<std::recursive_mutex> guard(m_device->clientLock());
  CLIENT* handle = handleOf(m_device);
  if (!handle) {
    notInitialized(m_device, result);
    return false;
  }
  DeviceServiceArgs args;
  args.header = RPCDeviceHeader{m_device->deviceIDHash(), 0, 0};
  // With a null pointer a default-built request still goes out, but a reply then has no
  // destination and ends as KEL_DataNotCollected.
  if (registers) args.registers = *registers;
  RegisterContents reply;
  const clnt_stat status = clnt_call(
      handle, kDeviceGetRegisterContents, deviceServiceArgumentRoutine(kDeviceGetRegisterContents),
      &args, &xdr_untyped<RegisterContents, xdr_RegisterContents>, &reply, kStubTimeout);
  bool ok = false;
  // Cleared up front, so a reply with the wrong count leaves no data pointer behind.
  result->Data = nullptr;
  result->DataType = KEL_DataNone;
  if (status != RPC_SUCCESS) {
    reportRPCFailure(handle, result, "devctl::KELDeviceX5_Client::GetRegisterContents");
    m_device->setConnected(false);
  } else if (registers && reply.count == registers->count) {
    // All or nothing: if 3 registers were asked for and 2 came back, this loop is not reached and
    // the caller's entries stay as they were.
    for (uint32_t i = 0; i < reply.count; ++i) registers->entries[i] = reply.entries[i];
    result->Status = None;
    result->DataType = kRegisterContentsType;
    // Points at the caller's struct and not at the reply, whose contents are released below.
    result->Data = registers;
    ok = true;
  } else {
    result->Status = KEL_DataNotCollected;
  }
  clnt_freeres(handle, &xdr_untyped<RegisterContents, xdr_RegisterContents>, &reply);
  return ok;
}

// The four firmware uploads all send the image in the firmware field and differ only in the
// procedure number.
bool KELDeviceX5_Client::UploadFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) {
  DeviceServiceArgs args;
  args.firmware = image;
  return call(m_device, kDeviceUploadFPGAFirmware, args, result);
}

bool KELDeviceX5_Client::UploadOSFirmware(FirmwareUpdate& image, KEL_Return* result) {
  DeviceServiceArgs args;
  args.firmware = image;
  return call(m_device, kDeviceUploadOSFirmware, args, result);
}

bool KELDeviceX5_Client::UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) {
  DeviceServiceArgs args;
  args.firmware = image;
  return call(m_device, kDeviceUploadSecondaryFPGAFirmware, args, result);
}

bool KELDeviceX5_Client::UploadRealtimeApplication(FirmwareUpdate& image, KEL_Return* result) {
  DeviceServiceArgs args;
  args.firmware = image;
  return call(m_device, kDeviceUploadRealtimeApplication, args, result);
}

bool KELDeviceX5_Client::Initiate(KEL_Return* result) {
  DeviceServiceArgs args;
  return call(m_device, kDeviceInitiate, args, result);
}

bool KELDeviceX5_Client::Abort(KEL_Return* result) {
  DeviceServiceArgs args;
  return call(m_device, kDeviceAbort, args, result);
}

bool KELDeviceX5_Client::ConfigureXML(const XMLNode& configuration, KEL_Return* result) {
  KEL_Return local;
  if (!result) result = &local;
  std::lock_guard<std::recursive_mutex> guard(m_device->clientLock());
  // Tested before the XML is rendered, so no text is built without a client. call() tests again
  // under the same lock, which is held throughout.
  if (!handleOf(m_device)) {
    notInitialized(m_device, result);
    return false;
  }
  std::string text = xmlText(configuration);
  DeviceServiceArgs args;
  args.text = &text[0];
  return call(m_device, kDeviceConfigureXML, args, result);
}

bool KELDeviceX5_Client::UploadMap(const RTMap& map, KEL_Return* result) {
  DeviceServiceArgs args;
  args.map = map;
  return call(m_device, kDeviceUploadMap, args, result);
}

bool KELDeviceX5_Client::ArmMap(KEL_Return* result) {
  DeviceServiceArgs args;
  return call(m_device, kDeviceArmMap, args, result);
}

bool KELDeviceX5_Client::InitiateMap(int first, int second, KEL_Return* result) {
  DeviceServiceArgs args;
  args.first = first;
  args.second = second;
  return call(m_device, kDeviceInitiateMap, args, result);
}

bool KELDeviceX5_Client::AbortMap(KEL_Return* result) {
  DeviceServiceArgs args;
  return call(m_device, kDeviceAbortMap, args, result);
}

bool KELDeviceX5_Client::ClearError(KEL_Return* result) {
  DeviceServiceArgs args;
  return call(m_device, kDeviceClearError, args, result);
}

// Handles one queued message and takes charge of it, so the caller must not use it afterwards.
// Controller messages are processed locally; board messages go to the device and their reply goes
// to the destination. False is returned for null, unsolicited and postponed messages. A failed
// transfer still returns true, because its reply carries the timeout.
bool KELDeviceX5_Client::ProcessOutMessage(KELLoopOutMessage* message) {
  if (!message) return false;
  switch (message->GetMessageType()) {
    case KEL_MessageControllerSystem:
      // The message is deleted right after the handler returns, so the handler must not keep the
      // pointer.
      m_device->ProcessGenericOutMessage(message);
      delete message;
      return true;
    case KEL_MessageControllerDevice:
      m_device->ProcessDeviceSpecificOutMessage(message);
      delete message;
      return true;
    case KEL_MessageBoardSystem:
    case KEL_MessageBoardDevice:
      break;
    case KEL_MessageUnsolicited:
      delete message;
      return false;
    default:
      delete message;
      return true;
  }

  // A board behind the device: the message travels whole.
  std::unique_lock<std::recursive_mutex> lock(m_device->clientLock(), std::defer_lock);
  // A free lock is left alone too while another call waits for it, so a steady flow of messages
  // cannot starve that call.
  if (m_device->clientAwaited() || !lock.try_lock()) {
    // Never block the messaging thread: back at the head of the queue, the
    // client left to the call that holds it or waits for it.
    message->ResetTag();
    // The queue holds the message again from here on, so it must not be touched after this.
    m_device->ReturnOutMessage(message);
    // A short pause keeps the thread from spinning on the message it has just put back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return false;
  }
  // Taken off the queue just before the device was found lost.
  if (m_device->refuseIfLost(message)) return true;
  // Its caller gave up on it at a stop, before it went: dropped unsent.
  if (m_device->withdrawnUnsent(message)) return true;
  // The cast has no run-time check: both board types must arrive as KELLoopOutMessage9Bit objects.
  auto* command = static_cast<KELLoopOutMessage9Bit*>(message);
  // Created before the handle is checked, because success, timeout and a missing client are all
  // reported through this reply.
  auto* reply = new KELLoopInMessage9Bit(command, KELLoopMessage::maxSizeEthernetMessage);
  CLIENT* handle = handleOf(m_device);
  std::string failure;
  if (!handle) {
    reply->SetTimeoutError();
  } else {
    DeviceServiceArgs args;
    args.header = RPCDeviceHeader{m_device->deviceIDHash(), 0, 0};
    KELLoopMessage::Message raw = message->GetRawMessage();
    args.loopMessage.length = raw.length;
    // Borrowed from the message, which therefore has to stay alive until clnt_call returns.
    args.loopMessage.data = raw.data;
    KELLegacyLoopMessage answer;
    const clnt_stat status = clnt_call(
        handle, kDeviceLegacyLoopMessage, deviceServiceArgumentRoutine(kDeviceLegacyLoopMessage),
        &args, &xdr_untyped<KELLegacyLoopMessage, xdr_KELLegacyLoopMessage>, &answer, kStubTimeout);
    if (status != RPC_SUCCESS) {
      // The error text is fetched while the lock still keeps other calls off the handle; it enters
      // the reply after the unlock.
      failure = clnt_sperror(handle, "devctl::KELDeviceX5_Client::ProcessOutMessage");
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("%s\n"), failure.c_str()));
      m_device->setConnected(false);
    } else {
      // Must run before clnt_freeres, which releases the bytes being decoded.
      reply->DecodeMessage(answer.data, answer.length);
    }
    clnt_freeres(handle, &xdr_untyped<KELLegacyLoopMessage, xdr_KELLegacyLoopMessage>, &answer);
  }
  // Released before delivery, so the destination's handler does not hold up other users of the
  // client.
  lock.unlock();
  if (!failure.empty()) {
    // The text goes into the reply's own buffer: the reply outlives `failure`.
    reply->SetTimeoutError(failure.c_str());
    KELLoopMessage::Message bytes = reply->GetRawMessage();
    // The text sits behind the headers in the raw message, hence the offset of HEADERS_SIZE.
    reply->SetErrorMessage(reinterpret_cast<const char*>(bytes.data) +
                           KELLoopInMessage9Bit::HEADERS_SIZE);
  }
  // When ProcessInMessage returns true the destination has taken over the reply; otherwise, or
  // without a destination, it is deleted here.
  KELHardware* destination = message->GetDestination();
  // The reply keeps the command; the destination completes both.
  if (!destination || !destination->ProcessInMessage(reply)) delete reply;
  return true;
}

void KELDeviceX5_Client::ProcessGenericMessage(KELLoopInMessage* message) {
  if (!message) return;
  // The callback receives no data, only the message's own error code as the status. The message is
  // not deleted here.
  KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode()));
  message->ProcessCallback(result);
}
