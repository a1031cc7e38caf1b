/*
 * Carries device updates to hosts, with both ends of the call here. On a host, the dispatcher
 * replies first, then decodes the post and hands it to the host node with the caller's address;
 * the server class applies each message to its device or board under the system lock. On a device,
 * the client class sends either a message it encodes itself or bytes prepared earlier, both
 * through one Call that holds the owner's RPC mutex. Prepared bytes come from EncodeHostUpdate,
 * and JoinHostUpdates merges them by relying on the fixed place of the message count.
 */
#include "rpc/KELRPCHostService.h"

#include <ace/Log_Msg.h>

#include <vector>

#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELRPCHost.h"
#include "KELRecordsXdr.h"
#include "KELSystem.h"
#include "LogLimit.h"
#include "client/KELRPCClientUtil.h"
#include "osi/osiSocket.h"
#include "rpc/KELRpcClient.h"

using namespace KEL_RPC;

std::shared_ptr<HostService> hostService() { return HostService::Instance(); }

void host_service_program_3(svc_req* request, SVCXPRT* transport) {
  switch (request->rq_proc) {
    case 0:
      svc_sendreply(transport, &xdr_void, nullptr);
      return;
    case kHostPostUpdate: {
      // Answered before decoding: the poster learns only whether this
      // process has a host node.
      KELRPCHost* host = KELSystem::RPCHost();
      char empty[1] = {0};
      RPCResult result;
      result.status = host ? None : KEL_NoDevice;
      result.message = empty;
      if (!svc_sendreply(transport, &xdr_untyped<RPCResult, xdr_RPCResult>, &result))
        svcerr_systemerr(transport);
      HostUpdateArgs args;
      const unsigned long sender = svc_getcaller_address(transport);
      if (!svc_getargs(transport, &xdr_untyped<HostUpdateArgs, xdr_HostUpdateArgs>, &args)) {
        static LogLimit undecoded("Error decoding HostUpdateMessage", LM_ERROR);
        undecoded.Log(" from " + devctl::osi::dotted(static_cast<uint32_t>(sender)));
      } else if (result.status == None && host) {
        // The reply has already left, so this outcome is dropped and the poster never hears of it.
        KEL_Return applied;
        host->PostUpdate(args.message, sender, &applied);
      }
      // Runs after a failed decode too, to release whatever was decoded before it stopped. Nothing
      // may keep pointers into args past this point.
      if (!svc_freeargs(transport, &xdr_untyped<HostUpdateArgs, xdr_HostUpdateArgs>, &args))
        ACE_ERROR((LM_CRITICAL, ACE_TEXT("HostService unable to free arguments!\n")));
      return;
    }
    default:
      svcerr_noproc(transport);
      return;
  }
}

KELRPCHost_Server::KELRPCHost_Server(KELRPCHost* owner, KELSystem* system)
    : m_owner(owner), m_system(system) {}

bool KELRPCHost_Server::PostUpdate(HostUpdateMessage& message, unsigned long sender,
                                   KEL_Return* result) {
  // Held for the whole post and released by hand below, so a message that does not apply is
  // skipped with continue, never with a return.
  KELSystem::GetLock();
  for (uint32_t i = 0; i < message.count; ++i) {
    DeviceMessage& m = message.messages[i];
    KELDeviceX5* device = KELSystem::GetHardware(m.header.deviceIDHash);
    // Only the device itself may post its data.
    if (!device || device->IPAddress() != static_cast<uint32_t>(sender)) continue;
    // A post sent again after its deadline, once this host took newer ones
    // (they were joined in one call), would show older values again.
    if (!device->takePost(m.header)) continue;
    // A record the post read before the device applied a write that was
    // answered since would show the value from before the write after it.
    DeviceMessage shown = m;
    std::vector<DeviceData> kept;  // shallow copies: the decoder frees what they point to
    // The list is copied only once a stale record turns up. With five records of which 1 and 3 are
    // stale, kept starts with record 0, the inner loop adds 2 and 4, and dataCount becomes 3; k
    // has then passed the end, which stops the outer loop too.
    for (uint32_t k = 0; k < m.dataCount; ++k) {
      if (!device->postedBeforeAnswer(m.header, m.id, m.data[k].type)) continue;
      kept.assign(m.data, m.data + k);
      for (++k; k < m.dataCount; ++k)
        if (!device->postedBeforeAnswer(m.header, m.id, m.data[k].type)) kept.push_back(m.data[k]);
      shown.dataCount = static_cast<uint32_t>(kept.size());
      shown.data = kept.empty() ? nullptr : kept.data();
    }
    if (*device == m.id) {
      device->ProcessRPCUpdateMessage(&shown);
      continue;
    }
    KELHardware* node = device->GetBoard(static_cast<unsigned char>(m.id.loopNumber),
                                         static_cast<unsigned char>(m.id.address));
    // The position alone is not enough: the node found there must also match the message's
    // DeviceID, or the message is skipped.
    if (!node || !(*node == m.id)) continue;
    if (auto* x5 = dynamic_cast<KELDeviceX5*>(node))
      x5->ProcessRPCUpdateMessage(&shown);
    else if (auto* board = dynamic_cast<KELBoard*>(node))
      board->ProcessRPCUpdateMessage(&shown);
  }
  KELSystem::ReleaseLock();
  // Skipped messages are not reported: the status is None whatever was applied.
  if (result) {
    result->Status = None;
    result->DataType = KEL_DataNone;
    result->Data = nullptr;
  }
  return true;
}

KELRPCHost_Client::KELRPCHost_Client(KELRPCHost* owner) : m_owner(owner) {}

bool KELRPCHost_Client::PostUpdate(HostUpdateMessage& message, unsigned long, KEL_Return* result) {
  HostUpdateArgs args;
  args.message = message;
  return Call(&xdr_untyped<HostUpdateArgs, xdr_HostUpdateArgs>, &args, result);
}

namespace {

// Arguments encoded already: their bytes as they are (whole units).
bool_t xdr_encoded(XDR* xdrs, void* arguments) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(arguments);
  // xdr_opaque writes no length word, and adds no padding as the size is a multiple of four.
  return xdrs->x_op == XDR_ENCODE &&
         xdr_opaque(xdrs, bytes->data(), static_cast<uint32_t>(bytes->size()));
}

// A post's arguments: the header's three words, then the message count.
constexpr size_t kCountAt = 12;

}  // namespace

bool KELRPCHost_Client::PostEncoded(const std::vector<uint8_t>& arguments, KEL_Return* result) {
  return Call(&xdr_encoded, const_cast<std::vector<uint8_t>*>(&arguments), result);
}

// True means only that a reply arrived; a refusal by the host, such as KEL_NoDevice, shows in
// result->Status alone. The mutex stays held until the reply is freed, since the handle belongs to
// the owner's client.
bool KELRPCHost_Client::Call(xdrproc_t encode, void* arguments, KEL_Return* result) {
  std::lock_guard<std::recursive_mutex> guard(m_owner->rpcMutex());
  Client* client = m_owner->rpcClient();
  CLIENT* handle = client ? client->client() : nullptr;
  if (!handle) {
    if (result) {
      result->Status = KEL_RPCCallFailed;
      result->Message = "Client not initialized.";
    }
    return false;
  }
  RPCResult reply;
  const clnt_stat status =
      clnt_call(handle, kHostPostUpdate, encode, arguments, &xdr_untyped<RPCResult, xdr_RPCResult>,
                &reply, timeval_rpc{25, 0});
  bool completed = status == RPC_SUCCESS;
  if (!completed) {
    KEL_Return failure;
    reportRPCFailure(handle, result ? result : &failure, "devctl::KELRPCHost_Client::PostUpdate");
  } else if (result) {
    result->Status = static_cast<KEL_Error>(reply.status);
  }
  clnt_freeres(handle, &xdr_untyped<RPCResult, xdr_RPCResult>, &reply);
  return completed;
}

bool KEL_RPC::EncodeHostUpdate(const HostUpdateMessage& message, std::vector<uint8_t>* out) {
  out->clear();
  HostUpdateArgs args;
  args.message = message;
  XDR x;
  xdrvec_create(&x, out, kMaxHostUpdateBytes);
  if (xdr_HostUpdateArgs(&x, &args)) return true;
  // Drops the partly written bytes, so a failed encoding cannot be sent by mistake.
  out->clear();
  return false;
}

std::vector<uint8_t> KEL_RPC::JoinHostUpdates(
    const std::vector<const std::vector<uint8_t>*>& posts) {
  std::vector<uint8_t> joined;
  uint32_t count = 0;
  for (const std::vector<uint8_t>* post : posts) {
    if (post->size() < kCountAt + 4) continue;
    if (joined.empty()) joined.assign(post->begin(), post->begin() + kCountAt + 4);
    count += xdr_getword(post->data() + kCountAt);
    joined.insert(joined.end(), post->begin() + kCountAt + 4, post->end());
  }
  // The header copied from the first post still holds that post's count. Joining posts of 2 and 3
  // messages puts 5 here.
  if (!joined.empty()) xdr_putword(joined.data() + kCountAt, count);
  return joined;
}
