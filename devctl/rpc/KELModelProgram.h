#ifndef DEVCTL_RPC_KELMODELPROGRAM_H
#define DEVCTL_RPC_KELMODELPROGRAM_H

// The shape every model program of the networked devices shares: the
// argument records ({RPCDeviceHeader, argument}), the client stubs, the
// server procedures that run a command's synchronous form on the device the
// header names (RPC_ServerCall), and the table-driven dispatcher. A model's
// program is its table of procedures; procedure 0 and unknown procedures are
// answered here.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include "KELDeviceX5.h"
#include "KELDeviceX5Model.h"
#include "KELRecordsXdr.h"
#include "KELSystem.h"
#include "KEL_Return.h"
#include "rpc/KELRpcClient.h"
#include "rpc/KELRpcService.h"

namespace KEL_RPC {

// The arguments of a command without one: the header alone.
struct ModelHeaderArgs {
  RPCDeviceHeader header;
};
bool_t xdr_ModelHeaderArgs(XDR* xdrs, ModelHeaderArgs* args);

// The header, then one argument record.
template <class T, bool_t (*F)(XDR*, T*)>
struct ModelArgs {
  RPCDeviceHeader header;
  T arg{};

  static bool_t xdr(XDR* xdrs, void* record) {
    auto* args = static_cast<ModelArgs*>(record);
    return xdr_RPCDeviceHeader(xdrs, &args->header) && F(xdrs, &args->arg);
  }
};

// The arguments of a procedure that takes none (the version procedure).
struct ModelNoArgs {};
bool_t xdr_ModelNoArgs(XDR* xdrs, void* record);

constexpr xdrproc_t kRPCResultRoutine = &xdr_untyped<RPCResult, xdr_RPCResult>;
constexpr timeval_rpc kModelStubTimeout{25, 0};

// One client stub: clnt_call with the generated time-out.
inline clnt_stat ModelStubCall(CLIENT* client, uint32_t procedure, xdrproc_t encodeArgs, void* args,
                               xdrproc_t decodeResult, void* result) {
  return clnt_call(client, procedure, encodeArgs, args, decodeResult, result, kModelStubTimeout);
}

// A reply text the result owns (freed with the result's routine).
char* ModelResultText(const char* text);
// {0, the interface version, 0}.
bool ModelVersion(RPCResult* result, const char* interfaceVersion);

// The text of a synchronous command's result: its message, else a text in
// its data, else "".
const char* ModelResultMessage(const KEL_Return& ret);

// The device of model M that the header names, among the devices that run
// as this device; null when none (or when the hash names another model).
// The caller holds KELDeviceX5ModelBase::serverCallLock() shared while it
// uses the device.
template <class M>
M* ModelDevice(uint32_t deviceIDHash) {
  KELSystem::GetLock();
  KELDeviceX5* device = KELSystem::GetHardware(deviceIDHash);
  KELSystem::ReleaseLock();
  return dynamic_cast<M*>(device);
}

// A server procedure of model M: the command's synchronous form on the
// addressed device (call(device, &ret)), its status and text as the reply.
// An unknown hash, or one of another model, answers 17 "". Always replies.
template <class M, class F>
bool RPC_ServerCall(const RPCDeviceHeader& header, RPCResult* result, F&& call) {
  result->reserved = 0;
  std::shared_lock<std::shared_mutex> use(KELDeviceX5ModelBase::serverCallLock());
  M* device = ModelDevice<M>(header.deviceIDHash);
  if (!device) {
    result->status = KEL_NoDevice;
    result->message = ModelResultText("");
    return true;
  }
  // The newest post read before the command is applied: a host drops it
  // should it come after this answer (it cannot hold what was written).
  const uint32_t postsBefore = device->postsRead();
  KEL_Return ret;
  call(device, &ret);
  result->status = ret.Status;
  result->message = ModelResultText(ModelResultMessage(ret));
  if (ret.Status == None) result->reserved = static_cast<int32_t>(postsBefore);
  return true;
}

// The NVRAM read of model M (the K93's and the Q51's procedure 15): a reply
// buffer of `sampleBuffer` bytes for count 0, else the count, at most
// `store`; the device's ReadNVRAM fills it. An unknown device, a failed
// read or an allocation failure answer an empty byte string. Always
// replies.
template <class M>
bool ServeModelNVRAMRead(const RPCDeviceHeader& header, uint32_t count, uint32_t sampleBuffer,
                         uint32_t store, KEL_DataTypes type, FirmwareUpdate* result) {
  const uint32_t size = count == 0 ? sampleBuffer : (count < store ? count : store);
  result->length = 0;
  result->data = static_cast<uint8_t*>(std::malloc(size));
  if (!result->data) return true;
  std::shared_lock<std::shared_mutex> use(KELDeviceX5ModelBase::serverCallLock());
  M* device = ModelDevice<M>(header.deviceIDHash);
  KELNVRAMBuffer buffer{size, result->data};
  KEL_Return ret(&buffer, type, None);
  if (device && device->ReadNVRAM(count, &ret)) {
    // Never more than the buffer holds, whatever the device claims.
    result->length = buffer.size < size ? buffer.size : size;
  }
  if (result->length == 0) {
    std::free(result->data);
    result->data = nullptr;
  }
  return true;
}

// One procedure of a dispatcher's table.
struct ModelProcedure {
  uint32_t procedure;
  void (*serve)(svc_req* request, SVCXPRT* transport);
};

// Decode, run, reply, free: the body of one table entry. Proc answers
// whether a reply is due.
template <class Args, xdrproc_t ArgsRoutine, class Result, xdrproc_t ResultRoutine,
          bool (*Proc)(Args*, Result*, svc_req*)>
void ServeModelProcedure(svc_req* request, SVCXPRT* transport) {
  Args args{};
  if (!svc_getargs(transport, ArgsRoutine, &args)) {
    svc_freeargs(transport, ArgsRoutine, &args);  // whatever a partial decode allocated
    svcerr_decode(transport);
    return;
  }
  Result result{};
  if (Proc(&args, &result, request) && !svc_sendreply(transport, ResultRoutine, &result))
    svcerr_systemerr(transport);
  if (!svc_freeargs(transport, ArgsRoutine, &args)) {
    std::fprintf(stderr, "unable to free arguments\n");
    std::exit(1);
  }
  xdr_free(ResultRoutine, &result);
}

// Procedure 0 answers empty; a procedure of the table runs; any other gets
// PROC_UNAVAIL.
void DispatchModelProgram(svc_req* request, SVCXPRT* transport, const ModelProcedure* table,
                          size_t count);
template <size_t N>
void DispatchModelProgram(svc_req* request, SVCXPRT* transport, const ModelProcedure (&table)[N]) {
  DispatchModelProgram(request, transport, table, N);
}

}  // namespace KEL_RPC

#endif
