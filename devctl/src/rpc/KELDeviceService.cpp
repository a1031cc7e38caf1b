/*
 * Serves version 4 of the device program: it turns an incoming RPC request into a call on the
 * registered backend and sends back the outcome. device_service_program_4 picks an argument
 * decoder by procedure number, lets dispatchProcedure fill a DeviceServiceResult, and encodes the
 * part of it that belongs to the procedure. The handlers share one atomic backend pointer, and a
 * missing backend becomes an ordinary reply instead of an RPC failure. Legacy loop messages take a
 * longer path: they are decoded, relayed through an RPC host and answered with raw bytes, on
 * failure with an error message built here.
 */
#include "rpc/KELDeviceService.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "KELDeviceX5.h"
#include "KELHost.h"
#include "KELLoopMessage.h"
#include "KELRPCHost.h"
#include "KELRecordsXdr.h"
#include "LogStamp.h"
#include "XMLNode.h"

using namespace KEL_RPC;

DeviceServiceBackend::~DeviceServiceBackend() = default;

namespace {

// Null until a backend is set. Each handler loads it once into a local, so the null check and the
// call see the same pointer even if it is exchanged in between.
std::atomic<DeviceServiceBackend*> s_backend{nullptr};

// ------------------------------------------------------------ argument routines

bool_t xdr_args_header(XDR* x, DeviceServiceArgs* a) { return xdr_RPCDeviceHeader(x, &a->header); }
// In these routines the && chain is the wire order: the device header comes first, then the part
// that belongs to the procedure. Swapping the operands changes the protocol.
bool_t xdr_args_memchannel(XDR* x, DeviceServiceArgs* a) {
  return xdr_args_header(x, a) && xdr_MemChannelArgs(x, &a->memChannel);
}
bool_t xdr_args_firmware(XDR* x, DeviceServiceArgs* a) {
  return xdr_args_header(x, a) && xdr_FirmwareUpdate(x, &a->firmware);
}
bool_t xdr_args_text(XDR* x, DeviceServiceArgs* a) {
  return xdr_args_header(x, a) && xdr_wrapstring(x, &a->text);
}
bool_t xdr_args_registers(XDR* x, DeviceServiceArgs* a) {
  return xdr_args_header(x, a) && xdr_RegisterContents(x, &a->registers);
}
bool_t xdr_args_ipconfiguration(XDR* x, DeviceServiceArgs* a) {
  return xdr_args_header(x, a) && xdr_IPConfiguration(x, &a->ipConfiguration);
}
// Extends the ipconfiguration routine, so the wire carries header, IP configuration and then
// subscriptions.
bool_t xdr_args_addhost(XDR* x, DeviceServiceArgs* a) {
  return xdr_args_ipconfiguration(x, a) && xdr_UpdateSubscriptionList(x, &a->subscriptions);
}
bool_t xdr_args_map(XDR* x, DeviceServiceArgs* a) {
  return xdr_args_header(x, a) && xdr_RTMap(x, &a->map);
}
bool_t xdr_args_two_ints(XDR* x, DeviceServiceArgs* a) {
  return xdr_args_header(x, a) && xdr_int(x, &a->first) && xdr_int(x, &a->second);
}
bool_t xdr_args_loopmessage(XDR* x, DeviceServiceArgs* a) {
  return xdr_args_header(x, a) && xdr_KELLegacyLoopMessage(x, &a->loopMessage);
}

// Gives a typed routine above the common xdrproc_t form that svc_getargs and svc_freeargs take. F
// is a template argument, so each routine gets its own wrapper.
template <bool_t (*F)(XDR*, DeviceServiceArgs*)>
constexpr xdrproc_t untyped() {
  return &xdr_untyped<DeviceServiceArgs, F>;
}

// ------------------------------------------------------------ results

// One result of any procedure; the text lives in `text`.
struct DeviceServiceResult {
  RPCResult result;
  std::string text;
  RegisterContents registers;
  std::vector<RegisterValue> registerValues;
  KELLegacyLoopMessage loopMessage;
  std::vector<uint8_t> loopBytes;

  void setText(const std::string& t) {
    text = t;
    // Taken after the assignment, which may move the characters. For an empty string it points at
    // the terminator, so the message is "" and not null.
    result.message = &text[0];
  }
  void setResult(int32_t status, const std::string& t) {
    result.status = status;
    result.reserved = 0;
    setText(t);
  }
};

// The result text of a synchronous call: the record's message, else its
// text data, else "".
std::string resultText(const KEL_Return& ret) {
  if (!ret.Message.empty()) return ret.Message;
  if (ret.DataType == KEL_DataString && ret.Data) return static_cast<const char*>(ret.Data);
  return std::string();
}

// ------------------------------------------------------------ procedures

bool serverCall(uint32_t procedure, const DeviceServiceArgs& args, DeviceServiceResult* out) {
  out->result.reserved = 0;
  DeviceServiceBackend* backend = s_backend.load();
  KEL_Return ret;
  bool returned = false;
  if (!backend || !backend->Call(procedure, args, &ret, &returned)) {
    out->setResult(KEL_NoDevice, "");
    return true;
  }
  out->setResult(ret.Status, resultText(ret));
  return true;
}

// Collects the descriptions of the devices into one text buffer that the backend fills through the
// descriptor.
bool device_announce_4_svc(const DeviceServiceArgs& args, DeviceServiceResult* out, bool udp) {
  // The nothrow form turns a failed allocation into a status the client can read, where plain new
  // would throw through the RPC dispatcher.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kDeviceReplyTextSize]);
  if (!buffer) {
    out->setResult(KEL_AllocationFailed, "Out of memory");
    return true;
  }
  // Makes the buffer a valid empty string in case the backend writes nothing.
  buffer[0] = 0;
  KELTextBuffer descriptor{kDeviceReplyTextSize, buffer.get()};
  KEL_Return ret(&descriptor, KEL_DataString, None);
  XMLNode node = XMLNode::parseString(args.text ? args.text : "", "system");
  // A broadcast announce asks for the short description unless it says.
  if (udp && !node.isEmpty() && !node.getAttribute("level")) node.addAttribute("level", "1");
  DeviceServiceBackend* backend = s_backend.load();
  bool allTrue = false;
  if (!backend || !backend->AnnounceAll(node, &ret, &allTrue)) {
    out->setResult(KEL_NoDevice, "");
    return true;
  }
  // Forces an end to the text before it is read as a C string below, even if the backend filled
  // the whole buffer.
  buffer[kDeviceReplyTextSize - 1] = 0;
  // The text is sent only when both the flag and the status report success; otherwise the client
  // gets the status with an empty text.
  const bool keep = allTrue && ret.Status == None;
  out->setResult(ret.Status, keep ? std::string(buffer.get()) : std::string());
  return true;
}

// Works like the announce handler, but asks the backend for the single device whose hash is in the
// header.
bool device_discover_4_svc(const DeviceServiceArgs& args, DeviceServiceResult* out) {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kDeviceReplyTextSize]);
  if (!buffer) {
    out->setResult(KEL_AllocationFailed, "Out of memory");
    return true;
  }
  buffer[0] = 0;
  KELTextBuffer descriptor{kDeviceReplyTextSize, buffer.get()};
  KEL_Return ret(&descriptor, KEL_DataString, None);
  DeviceServiceBackend* backend = s_backend.load();
  bool returned = false;
  if (!backend || !backend->Discover(args.header.deviceIDHash, &ret, &returned)) {
    out->setResult(KEL_NoDevice, "");
    return true;
  }
  buffer[kDeviceReplyTextSize - 1] = 0;
  const bool keep = returned && ret.Status == None;
  out->setResult(ret.Status, keep ? std::string(buffer.get()) : std::string());
  return true;
}

bool device_getregistercontents_4_svc(const DeviceServiceArgs& args, DeviceServiceResult* out) {
  // A hash no device has gives the request back unchanged.
  out->registerValues.assign(args.registers.entries,
                             args.registers.entries ? args.registers.entries + args.registers.count
                                                    : args.registers.entries);
  DeviceServiceBackend* backend = s_backend.load();
  std::vector<RegisterValue> values;
  // Values go into a separate vector first, so a failed lookup leaves the copy of the request
  // untouched.
  if (backend && backend->GetRegisterContents(args.header.deviceIDHash, args.registers, &values))
    out->registerValues = values;
  // Count and pointer are set last, because assigning registerValues can move its storage. An
  // empty list is sent as count 0 with a null pointer.
  out->registers.count = static_cast<uint32_t>(out->registerValues.size());
  out->registers.entries = out->registerValues.empty() ? nullptr : out->registerValues.data();
  return true;
}

// Needs neither arguments nor a backend, so it also answers while no backend is set.
bool device_version_4_svc(DeviceServiceResult* out) {
  out->setResult(None, kDeviceServiceInterfaceVersion);
  return true;
}

// Takes args as non-const because a zero address is replaced in place, and serverCall then hands
// the completed record to the backend.
bool device_hostlist_4_svc(uint32_t procedure, DeviceServiceArgs& args, uint32_t caller,
                           DeviceServiceResult* out) {
  // A zero address stands for the caller itself; a caller acts only for
  // itself, so nobody can point a device's updates at a third machine.
  if (args.ipConfiguration.address == 0) args.ipConfiguration.address = caller;
  if (args.ipConfiguration.address != caller) {
    out->setResult(KEL_InvalidConfiguration, "A host may only register its own address.");
    return true;
  }
  return serverCall(procedure, args, out);
}

// An error in-message answering the command in `raw`.
void errorReply(const uint8_t* raw, uint32_t length, KEL_Error code, const std::string& text,
                std::vector<uint8_t>* reply) {
  // The command is decoded again so that the reply can be built from it. The decode result is
  // ignored on purpose of answering malformed commands too.
  auto* answered = new KELLoopOutMessage9Bit(nullptr, KELLoopMessage::maxSizeEthernetMessage);
  if (raw && length) answered->DecodeMessage(raw, length);
  // The reply owns the answered command and deletes it.
  const std::string kept = text.substr(0, KELLoopMessage::maxSizeEthernetMessage - 64);
  // The size is worked out from the shortened text, so header, error fields and text have room
  // together.
  KELLoopInMessage9Bit message(answered, KELLoopInMessage9Bit::HEADERS_SIZE +
                                             KELLoopInMessage9Bit::ERROR_ROOM +
                                             static_cast<unsigned>(kept.size()));
  message.SetError(static_cast<short>(code));
  if (!kept.empty()) message.SetErrorMessage(kept.c_str());
  KELLoopMessage::Message bytes = message.GetRawMessage();
  const uint32_t limit = KELLoopMessage::maxSizeEthernetMessage;
  // Copies the bytes into the caller's vector before message goes out of scope, never more than
  // one Ethernet message.
  const uint32_t n = std::min(bytes.length, limit);
  reply->assign(bytes.data, bytes.data + n);
}

// Chooses the handler; procedures not listed go to serverCall. The return value tells
// device_service_program_4 whether to send a reply.
bool dispatchProcedure(uint32_t procedure, DeviceServiceArgs& args, SVCXPRT* transport,
                       DeviceServiceResult* out) {
  const uint32_t caller = svc_getcaller_address(transport);
  switch (procedure) {
    case kDeviceAnnounce:
      // 17 is the IP protocol number of UDP, the transport on which broadcast announces arrive.
      return device_announce_4_svc(args, out, Service::TransportProtocol(transport) == 17);
    case kDeviceGetRegisterContents:
      return device_getregistercontents_4_svc(args, out);
    case kDeviceLegacyLoopMessage:
      device_legacyloopmessage_4(args, caller, &out->loopBytes);
      // Set after the handler has returned, when loopBytes no longer changes and its data pointer
      // stays valid.
      out->loopMessage.length = static_cast<uint32_t>(out->loopBytes.size());
      out->loopMessage.data = out->loopBytes.empty() ? nullptr : out->loopBytes.data();
      return true;
    case kDeviceDiscover:
      return device_discover_4_svc(args, out);
    case kDeviceVersion:
      return device_version_4_svc(out);
    case kDeviceAddHostToUpdateList:
    case kDeviceRemoveHostFromUpdateList:
      return device_hostlist_4_svc(procedure, args, caller, out);
    default:
      return serverCall(procedure, args, out);
  }
}

}  // namespace

namespace KEL_RPC {

// Gives the decoder for a procedure's arguments. nullptr means either an unknown number or
// kDeviceVersion, which has no arguments; device_service_program_4 tells the two apart. A new
// procedure needs a case here, or its calls are refused with svcerr_noproc.
xdrproc_t deviceServiceArgumentRoutine(uint32_t procedure) {
  switch (procedure) {
    case kDeviceSetMemoryChannelValue:
      return untyped<xdr_args_memchannel>();
    case kDeviceUploadSecondaryFPGAFirmware:
    case kDeviceUploadFPGAFirmware:
    case kDeviceUploadOSFirmware:
    case kDeviceUploadRealtimeApplication:
      return untyped<xdr_args_firmware>();
    case kDeviceAnnounce:
    case kDeviceConfigureXML:
      return untyped<xdr_args_text>();
    case kDeviceSetRegisterContents:
    case kDeviceGetRegisterContents:
      return untyped<xdr_args_registers>();
    case kDeviceSetIPConfiguration:
    case kDeviceRemoveHostFromUpdateList:
      return untyped<xdr_args_ipconfiguration>();
    case kDeviceAddHostToUpdateList:
      return untyped<xdr_args_addhost>();
    case kDeviceAbortMap:
    case kDeviceInitiate:
    case kDeviceAbort:
    case kDeviceArmMap:
    case kDeviceClearError:
    case kDeviceDiscover:
      return untyped<xdr_args_header>();
    case kDeviceUploadMap:
      return untyped<xdr_args_map>();
    case kDeviceInitiateMap:
      return untyped<xdr_args_two_ints>();
    case kDeviceLegacyLoopMessage:
      return untyped<xdr_args_loopmessage>();
    default:
      return nullptr;
  }
}

// Must agree with the record chosen in device_service_program_4, since that record is passed as
// void* and a mismatch would encode the wrong type without a compile error.
xdrproc_t deviceServiceResultRoutine(uint32_t procedure) {
  switch (procedure) {
    case kDeviceGetRegisterContents:
      return &xdr_untyped<RegisterContents, xdr_RegisterContents>;
    case kDeviceLegacyLoopMessage:
      return &xdr_untyped<KELLegacyLoopMessage, xdr_KELLegacyLoopMessage>;
    default:
      return &xdr_untyped<RPCResult, xdr_RPCResult>;
  }
}

}  // namespace KEL_RPC

// Returns the previous backend without deleting it. A request that loaded the old pointer before
// the exchange goes on using it, so it has to outlive such calls.
DeviceServiceBackend* SetDeviceServiceBackend(DeviceServiceBackend* backend) {
  return s_backend.exchange(backend);
}

DeviceServiceBackend* GetDeviceServiceBackend() { return s_backend.load(); }

std::shared_ptr<DeviceService> deviceService() { return DeviceService::Instance(); }

namespace {
std::atomic<bool> s_logLoopMessages{false};
}  // namespace

void SetLoopMessageLog(bool on) { s_logLoopMessages.store(on); }

// Relays one raw loop command to a device and leaves the raw answer in reply. Each failure is
// answered with an error message made by errorReply, so the client gets bytes it can decode as a
// loop message.
void device_legacyloopmessage_4(const DeviceServiceArgs& args, uint32_t caller,
                                std::vector<uint8_t>* reply) {
  reply->clear();
  const uint8_t* raw = args.loopMessage.data;
  // A null data pointer forces length 0, which keeps the reads of raw below from touching it.
  const uint32_t length = args.loopMessage.data ? args.loopMessage.length : 0;
  DeviceServiceBackend* backend = s_backend.load();
  // The first byte is taken as the loop and the second as the address. A message too short to hold
  // one of them uses 0 for it.
  const unsigned char loop = length > 0 ? raw[0] : 0;
  const unsigned char address = length > 1 ? raw[1] : 0;
  DeviceServiceBackend::Relay relay;
  if (backend) relay = backend->FindRelay(args.header.deviceIDHash, caller, loop, address);
  if (!relay.device) {
    errorReply(raw, length, KEL_NoDevice, "Command for unknown controller.", reply);
    return;
  }
  // The relay must go through a KELRPCHost. The cast gives null both for another kind of host and
  // for a null host.
  auto* rpcHost = dynamic_cast<KELRPCHost*>(relay.host);
  if (!rpcHost) {
    errorReply(raw, length, KEL_InvalidConfiguration, "Command from unknown host.", reply);
    return;
  }
  auto* message = new KELLoopOutMessage9Bit(rpcHost, KELLoopMessage::maxSizeEthernetMessage);
  // On failure the message has not been handed to anyone yet, so it is deleted here.
  const KEL_Error decoded = message->DecodeMessage(raw, length);
  if (decoded != None) {
    delete message;
    // A bad checksum is reported to the client as KEL_MessageLengthError; other codes pass through
    // unchanged.
    errorReply(raw, length, decoded == KEL_BadChecksum ? KEL_MessageLengthError : decoded,
               "Malformed loop message.", reply);
    return;
  }
  // Without a separate destination the command goes to the relay device itself.
  message->SetDestination(relay.destination ? relay.destination : relay.device);
  if (s_logLoopMessages.load()) {
    std::string hex;
    char byte[4];
    for (uint32_t i = 0; i < length; ++i) {
      // Two digits and the terminator fit in byte, so the bytes 10 and 255 add "0a" and "ff".
      std::snprintf(byte, sizeof byte, "%02x", raw[i]);
      hex += byte;
    }
    devctl::WriteStampedFormat(stdout, "loop message for %s: %u bytes: %s",
                               message->GetDestination()->deviceName(), length, hex.c_str());
  }
  // Has to precede ProcessSynchronousMessage, which sends through this host.
  rpcHost->SetOutMessageTarget(relay.device);
  KELLegacyLoopMessage result;
  // The answer is written into this stack buffer, so it is copied to reply before the function
  // returns.
  uint8_t buffer[KELLoopMessage::maxSizeEthernetMessage];
  result.data = buffer;
  KEL_Return failure;
  bool kept = false;
  if (rpcHost->ProcessSynchronousMessage(message, &result, relay.wait, &failure, &kept)) {
    reply->assign(buffer, buffer + result.length);
    return;
  }
  // After a failed call, kept tells whether the message still belongs to this function. Deleting
  // it without that flag could free it twice.
  if (kept) delete message;
  devctl::WriteStampedLine(stdout, "error processing legacy loop message, sending back error response");
  // Used with an empty text when the failure record carries no status of its own.
  KEL_Error code = KEL_InvalidConfiguration;
  std::string text;
  if (failure.Status != None) {
    code = failure.Status;
    text = failure.Message;
  }
  errorReply(raw, length, code, text, reply);
}

// Entry point for each request: decode the arguments, dispatch, reply, then free the arguments.
void device_service_program_4(svc_req* request, SVCXPRT* transport) {
  const uint32_t procedure = request->rq_proc;
  // Procedure 0 is the customary RPC null procedure, which clients use as a ping; it gets an empty
  // reply.
  if (procedure == 0) {
    svc_sendreply(transport, &xdr_void, nullptr);
    return;
  }
  xdrproc_t decode = deviceServiceArgumentRoutine(procedure);
  if (!decode && procedure != kDeviceVersion) {
    svcerr_noproc(transport);
    return;
  }
  DeviceServiceArgs args;
  if (decode) {
    if (!svc_getargs(transport, decode, &args)) {
      svcerr_decode(transport);
      return;
    }
  } else if (!svc_getargs(transport, &xdr_void, nullptr)) {
    svcerr_decode(transport);
    return;
  }
  DeviceServiceResult result;
  const bool reply = dispatchProcedure(procedure, args, transport, &result);
  // Most procedures answer with an RPCResult; the next two lines switch to the register list or
  // the loop message to match deviceServiceResultRoutine.
  void* record = &result.result;
  if (procedure == kDeviceGetRegisterContents) record = &result.registers;
  if (procedure == kDeviceLegacyLoopMessage) record = &result.loopMessage;
  if (reply && !svc_sendreply(transport, deviceServiceResultRoutine(procedure), record))
    svcerr_systemerr(transport);
  // Freed only after the reply, as the handlers read the decoded arguments in place.
  // kDeviceVersion has no decoder and so nothing to free. A failure here ends the process.
  if (decode && !svc_freeargs(transport, decode, &args)) {
    devctl::WriteStampedLine(stderr, "unable to free arguments");
    std::exit(1);
  }
}
