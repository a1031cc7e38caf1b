#include "client/K93_Client.h"

#include <ace/Log_Msg.h>

#include <cstring>
#include <mutex>

#include "client/KELRPCClientUtil.h"
#include "K93Program.h"

using namespace KEL_RPC;

namespace {
// Codes without a name of their own in the library's enumerations.
const KEL_Error kNoBuffer = static_cast<KEL_Error>(15);
}  // namespace

AbstractK93* K93::NewClient(K93* device) { return new K93_Client(device); }

bool K93_Client::SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) {
  K93InterlockArgs args;
  args.arg = command;
  return KELModelClientCall(m_device, kK93SendInterlockCommand, &K93InterlockArgs::xdr,
                            &args.header, &args, result);
}

bool K93_Client::ClearNVRAM(KEL_Return* result) {
  ModelHeaderArgs args;
  return KELModelClientCall(m_device, kK93ClearNVRAM,
                            &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>, &args.header, &args,
                            result);
}

bool K93_Client::ReadNVRAM(unsigned int length, KEL_Return* result) {
  std::lock_guard<std::recursive_mutex> guard(m_device->rpcMutex());
  TCPClient* client = m_device->modelClient();
  CLIENT* handle = client ? client->client() : nullptr;
  if (!handle) {
    m_device->NotInitialized(result);
    return false;
  }
  FirmwareUpdate reply;
  const clnt_stat status =
      k93_readnvram_1(RPCDeviceHeader{m_device->deviceIDHash(), 0, 0}, length, &reply, handle);
  bool ok = false;
  if (status != RPC_SUCCESS) {
    reportRPCFailure(handle, result, "devctl::K93_Client::ReadNVRAM");
    m_device->setConnected(false);
  } else if (reply.length == 0 || !reply.data) {
    result->Status = KEL_DataNotCollected;
  } else if (auto* buffer = static_cast<KELNVRAMBuffer*>(result->Data)) {
    if (buffer->data && buffer->size >= reply.length) {
      std::memcpy(buffer->data, reply.data, reply.length);
      buffer->size = reply.length;
      result->DataType = K93::kNVRAMDataType;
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
  clnt_freeres(handle, &xdr_untyped<FirmwareUpdate, xdr_FirmwareUpdate>, &reply);
  return ok;
}

void K93_Client::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}

void K93_Client::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}
