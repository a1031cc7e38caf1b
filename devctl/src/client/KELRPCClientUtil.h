#ifndef DEVCTL_CLIENT_KELRPCCLIENTUTIL_H
#define DEVCTL_CLIENT_KELRPCCLIENTUTIL_H

// What every RPC proxy of the library does with a failed call.

#include "KEL_Return.h"

class KELHardware;
#include "rpc/KELRpcClient.h"

// Error 18 with the handle's error text behind the prefix (the form of
// clnt_sperror), also logged at LM_DEBUG. The caller decides about the
// node's connection.
void reportRPCFailure(KEL_RPC::CLIENT* handle, KEL_Return* result, const char* prefix);

// One command of a device proxy: the argument record (its header already
// filled) by `procedure`, answered by an RPCResult. A failed call gives 18
// with the RPC text and marks the owner disconnected (false); otherwise the
// device's status and text are the record's (true, whatever the status).
// postsBefore, when given, takes the answer's post number (RPCResult).
bool RPC_ClientCall(KELHardware* owner, KEL_RPC::CLIENT* handle, uint32_t procedure,
                    KEL_RPC::xdrproc_t encodeArgs, void* args, KEL_Return* result,
                    uint32_t* postsBefore = nullptr);

class KELDeviceX5ModelBase;
class KELLoopInMessage;
struct RPCDeviceHeader;
struct FirmwareUpdate;

// One command of a model's proxy: under the device's _RPC_mutex; without
// the model program's client 17 "Client not initialized." (disconnected,
// false); else the header is filled from the device and RPC_ClientCall runs.
bool KELModelClientCall(KELDeviceX5ModelBase* device, uint32_t procedure,
                        KEL_RPC::xdrproc_t encodeArgs, RPCDeviceHeader* header, void* args,
                        KEL_Return* result, uint32_t* postsBefore = nullptr);

// A model command that writes the device's record of `written`: as above;
// once taken, the posts the answer says were read before it was applied
// are not shown should they come later (KELDeviceX5::answeredAfterPost).
bool KELModelClientWrite(KELDeviceX5ModelBase* device, uint32_t procedure,
                         KEL_RPC::xdrproc_t encodeArgs, RPCDeviceHeader* header, void* args,
                         KEL_DataTypes written, KEL_Return* result);

// The same for a command whose arguments are the record written.
template <class Args, class T>
bool KELModelWriteRecord(KELDeviceX5ModelBase* device, uint32_t procedure, const T& record,
                         KEL_DataTypes written, KEL_Return* result) {
  Args args;
  args.arg = record;
  return KELModelClientWrite(device, procedure, &Args::xdr, &args.header, &args, written, result);
}

// The NVRAM read of a model's proxy (the K93's, the Q51's): under the
// device's _RPC_mutex, `stub` asks for `count` bytes; the bytes go into the
// KELNVRAMBuffer in result->Data with type `type`. Without a client 17; a
// failed call 18 with `where` as prefix (disconnected); no bytes -401; a
// missing buffer 15 "No buffer provided.", a null or short one 15
// "Insufficient buffer provided.".
using KELNVRAMStub = KEL_RPC::clnt_stat (*)(RPCDeviceHeader header, uint32_t count,
                                            FirmwareUpdate* result, KEL_RPC::CLIENT* client);
bool KELModelReadNVRAM(KELDeviceX5ModelBase* device, KELNVRAMStub stub, uint32_t count,
                       KEL_DataTypes type, const char* where, KEL_Return* result);

// Completes an in-message with its own error code (the proxies' handling of
// the model in-messages).
void CompleteInMessage(KELLoopInMessage* message);

#endif
