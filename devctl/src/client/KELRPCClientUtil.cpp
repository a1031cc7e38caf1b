/*
 * Carries the commands of the device proxies over RPC and turns each outcome into a KEL_Return. A
 * record write passes from KELModelClientWrite through KELModelClientCall, which takes the
 * device's lock and client, to RPC_ClientCall, which makes the exchange; the answer's post number
 * comes back the same way. The NVRAM read makes its own exchange, because it needs result->Data as
 * an input. Failures of a call are worded by reportRPCFailure, and the predicates after it
 * recognise them by that status and text, so the wording and the tests have to change together.
 */
#include "client/KELRPCClientUtil.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "KELDeviceX5Model.h"
#include "KELHardware.h"
#include "KELLoopMessage.h"
#include "KELRecordsXdr.h"
#include "LogLimit.h"

// Writes only Status and Message; a caller that wants Data and DataType cleared does so itself
// before the call.
void reportRPCFailure(KEL_RPC::CLIENT* handle, KEL_Return* result, const char* prefix) {
  if (!handle || !result || !prefix) return;
  const char* text = KEL_RPC::clnt_sperror(handle, prefix);
  result->Status = KEL_RPCCallFailed;
  result->Message = text;
  // A server gone or silent fails every call: a few lines a second tell it.
  static LogLimit* lines = new LogLimit("RPC call failed", LM_DEBUG);  // calls outlive statics
  // The limit holds back the log line only; the result already carries the text.
  if (lines->Allow()) ACE_DEBUG((LM_DEBUG, ACE_TEXT("%s\n"), text));
}

// Any status other than the two tested first gives false, whatever the message says.
bool KELUnanswered(const KEL_Return& result) {
  // A call that failed itself, or a loop message forwarded by one (its
  // command ends in a time-out that carries the call's text).
  if (result.Status != KEL_RPCCallFailed && result.Status != KEL_Timeout) return false;
  if (KELGivenUpAtStop(result)) return true;
  // The texts reportRPCFailure gives those two outcomes.
  for (KEL_RPC::clnt_stat sent : {KEL_RPC::RPC_TIMEDOUT, KEL_RPC::RPC_CANTRECV})
    if (result.Message.find(KEL_RPC::clnt_sperrno(sent)) != std::string::npos) return true;
  return false;
}

// Narrower than KELUnanswered: a failure that carries only the RPC_CANTRECV text gives true there
// and false here.
bool KELUnansweredAtDeadline(const KEL_Return& result) {
  if (result.Status != KEL_RPCCallFailed && result.Status != KEL_Timeout) return false;
  return result.Message.find(KEL_RPC::clnt_sperrno(KEL_RPC::RPC_TIMEDOUT)) != std::string::npos;
}

// The first text is compared whole, while the second is searched for, because reportRPCFailure
// puts the prefix and the RPC wording around the system's reason.
bool KELNoConnection(const KEL_Return& result) {
  return (result.Status == KEL_NoDevice && result.Message == "Client not initialized.") ||
         (result.Status == KEL_RPCCallFailed &&
          result.Message.find("Connection refused") != std::string::npos);
}

// The handle must not be null, and the header inside args must be filled before the call. The
// owner may be null: then no connection is marked lost and the log line names no device.
bool RPC_ClientCall(KELHardware* owner, KEL_RPC::CLIENT* handle, uint32_t procedure,
                    KEL_RPC::xdrproc_t encodeArgs, void* args, KEL_Return* result,
                    uint32_t* postsBefore) {
  using namespace KEL_RPC;
  if (postsBefore) *postsBefore = 0;
  // Cleared before the call, so that a failure cannot hand back data left in the record by an
  // earlier use.
  result->Data = nullptr;
  result->DataType = KEL_DataNone;
  RPCResult reply;
  // The answer has 25 seconds to come; called through KELModelClientCall, the device's lock is
  // held for that time.
  const clnt_stat status =
      clnt_call(handle, procedure, encodeArgs, args, &xdr_untyped<RPCResult, xdr_RPCResult>, &reply,
                timeval_rpc{25, 0});
  bool ok = false;
  if (status != RPC_SUCCESS) {
    reportRPCFailure(handle, result, "devctl::RPC_ClientCall");
    // Not sent because the server restarted: the connection itself stands.
    KEL_RPC::rpc_err error;
    KEL_RPC::clnt_geterr(handle, &error);
    const bool restarted = status == KEL_RPC::RPC_CANTSEND && error.re_errno == ECONNRESET;
    if (owner && !restarted) owner->setConnected(false);
  } else {
    result->Status = static_cast<KEL_Error>(reply.status);
    // An answer without text leaves the caller's Message as it was.
    if (reply.message && *reply.message) {
      // The device's text alone names neither the device nor what it
      // answers ("ERROR: Command does not exist.").
      const char* name = owner ? owner->deviceName() : "";
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("%s%sRPC procedure %u answered %d: %s"), name,
                 *name ? ": " : "", procedure, static_cast<int>(reply.status), reply.message));
      result->Message = reply.message;
    }
    // The answer's reserved field is what carries the post number.
    if (postsBefore) *postsBefore = static_cast<uint32_t>(reply.reserved);
    ok = true;
  }
  // Releases what decoding allocated in the reply, its text included, so whatever is needed must
  // be copied into the result before this.
  clnt_freeres(handle, &xdr_untyped<RPCResult, xdr_RPCResult>, &reply);
  return ok;
}

bool KELModelClientCall(KELDeviceX5ModelBase* device, uint32_t procedure,
                        KEL_RPC::xdrproc_t encodeArgs, RPCDeviceHeader* header, void* args,
                        KEL_Return* result, uint32_t* postsBefore) {
  if (postsBefore) *postsBefore = 0;
  // Created unlocked, because lockUnlessLost decides whether the lock is taken at all.
  std::unique_lock<std::recursive_mutex> guard(device->rpcMutex(), std::defer_lock);
  // Refused unsent when the device is found lost while the call waits.
  if (!device->lockUnlessLost(guard, device->lossesSeen())) {
    device->lossRefusal(result);
    return false;
  }
  // Fetched under the lock, which is held until the function returns, so calls that come this way
  // do not mix on one client.
  KEL_RPC::TCPClient* client = device->modelClientForCall();
  KEL_RPC::CLIENT* handle = client ? client->client() : nullptr;
  if (!handle) {
    device->NotInitialized(result);
    return false;
  }
  *header = RPCDeviceHeader{device->deviceIDHash(), 0, 0};
  return RPC_ClientCall(device, handle, procedure, encodeArgs, args, result, postsBefore);
}

// A write answered with a status other than None notes no post, since the device did not take the
// value, yet it still returns true.
bool KELModelClientWrite(KELDeviceX5ModelBase* device, uint32_t procedure,
                         KEL_RPC::xdrproc_t encodeArgs, RPCDeviceHeader* header, void* args,
                         KEL_DataTypes written, KEL_Return* result) {
  uint32_t postsBefore = 0;
  const bool answered =
      KELModelClientCall(device, procedure, encodeArgs, header, args, result, &postsBefore);
  // Noted before the caller shows the value written, so that no older post
  // shows after it.
  if (answered && result->Status == None)
    device->answeredAfterPost(device->deviceID(), written, postsBefore);
  return answered;
}

// RPC_ClientCall is no help here: it sets result->Data to null, and that pointer is where the
// caller passes its buffer.
bool KELModelReadNVRAM(KELDeviceX5ModelBase* device, KELNVRAMStub stub, uint32_t count,
                       KEL_DataTypes type, const char* where, KEL_Return* result) {
  // Codes without a name of their own in the library's enumerations.
  const KEL_Error kNoBuffer = static_cast<KEL_Error>(15);
  std::lock_guard<std::recursive_mutex> guard(device->rpcMutex());
  KEL_RPC::TCPClient* client = device->modelClientForCall();
  KEL_RPC::CLIENT* handle = client ? client->client() : nullptr;
  if (!handle) {
    device->NotInitialized(result);
    return false;
  }
  FirmwareUpdate reply;
  const KEL_RPC::clnt_stat status =
      stub(RPCDeviceHeader{device->deviceIDHash(), 0, 0}, count, &reply, handle);
  bool ok = false;
  if (status != KEL_RPC::RPC_SUCCESS) {
    reportRPCFailure(handle, result, where);
    device->setConnected(false);
  } else if (reply.length == 0 || !reply.data) {
    result->Status = KEL_DataNotCollected;
  } else if (auto* buffer = static_cast<KELNVRAMBuffer*>(result->Data)) {
    // The size is the capacity on the way in and the byte count on the way out: 32 bytes read into
    // a 64-byte buffer leave 32 there, so a caller that reuses the buffer must set the capacity
    // again.
    if (buffer->data && buffer->size >= reply.length) {
      std::memcpy(buffer->data, reply.data, reply.length);
      buffer->size = reply.length;
      result->DataType = type;
      result->Status = None;
      ok = true;
    } else {
      result->DataType = KEL_DataNone;
      result->Message = "Insufficient buffer provided.";
      result->Status = kNoBuffer;
    }
  } else {
    result->DataType = KEL_DataNone;
    result->Message = "No buffer provided.";
    result->Status = kNoBuffer;
  }
  // Reached from each branch above; by now the bytes are in the caller's buffer.
  KEL_RPC::clnt_freeres(handle, &KEL_RPC::xdr_untyped<FirmwareUpdate, KEL_RPC::xdr_FirmwareUpdate>,
                        &reply);
  return ok;
}

// The callback receives a result without data, only the code; a null message is ignored.
void CompleteInMessage(KELLoopInMessage* message) {
  if (!message) return;
  message->ProcessCallback(
      KEL_Return(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode())));
}
