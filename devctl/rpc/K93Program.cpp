/*
 * Implements both ends of the K93's remote commands: stubs that pack arguments and wait for the
 * reply, and handlers reached through kProcedures. Interlock commands and NVRAM clearing run
 * through RPC_ServerCall and answer with status and text. The NVRAM read differs, as its reply is
 * a FirmwareUpdate of plain bytes with no status.
 */
#include "K93Program.h"

#include "K93.h"

using namespace KEL_RPC;

namespace {

constexpr xdrproc_t kNoArgs = &xdr_ModelNoArgs;
constexpr xdrproc_t kHeaderArgs = &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>;
constexpr xdrproc_t kInterlockArgs = &K93InterlockArgs::xdr;
constexpr xdrproc_t kReadArgs = &K93ReadNVRAMArgs::xdr;
// The only reply here that is not an RPCResult; the stub and the table entry must both use it, or
// the bytes would be decoded as a status and a string.
constexpr xdrproc_t kNVRAMResult = &xdr_untyped<FirmwareUpdate, xdr_FirmwareUpdate>;

// The numbers have gaps (1, 10, 14, 15), which is harmless because the dispatcher compares numbers
// and does not index by them.
const ModelProcedure kProcedures[] = {
    {kK93VersionProcedure,
     &ServeModelProcedure<ModelNoArgs, kNoArgs, RPCResult, kRPCResultRoutine, &k93_version_1_svc>},
    {kK93SendInterlockCommand,
     &ServeModelProcedure<K93InterlockArgs, kInterlockArgs, RPCResult, kRPCResultRoutine,
                          &k93_sendinterlockcommand_1_svc>},
    {kK93ClearNVRAM, &ServeModelProcedure<ModelHeaderArgs, kHeaderArgs, RPCResult,
                                          kRPCResultRoutine, &k93_clearnvram_1_svc>},
    {kK93ReadNVRAM, &ServeModelProcedure<K93ReadNVRAMArgs, kReadArgs, FirmwareUpdate, kNVRAMResult,
                                         &k93_readnvram_1_svc>},
};

}  // namespace

namespace KEL_RPC {

clnt_stat k93_version_1(RPCResult* result, CLIENT* client) {
  return ModelStubCall(client, kK93VersionProcedure, kNoArgs, nullptr, kRPCResultRoutine, result);
}

clnt_stat k93_sendinterlockcommand_1(RPCDeviceHeader header, InterlockCommand command,
                                     RPCResult* result, CLIENT* client) {
  K93InterlockArgs args;
  args.header = header;
  args.arg = command;
  return ModelStubCall(client, kK93SendInterlockCommand, kInterlockArgs, &args, kRPCResultRoutine,
                       result);
}

clnt_stat k93_clearnvram_1(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  ModelHeaderArgs args{header};
  return ModelStubCall(client, kK93ClearNVRAM, kHeaderArgs, &args, kRPCResultRoutine, result);
}

// A length of 0 asks for the sample. An empty result can mean an unknown device, a failed read or
// no memory on the server, as the reply has no field to tell them apart.
clnt_stat k93_readnvram_1(RPCDeviceHeader header, uint32_t length, FirmwareUpdate* result,
                          CLIENT* client) {
  K93ReadNVRAMArgs args;
  args.header = header;
  args.arg = length;
  return ModelStubCall(client, kK93ReadNVRAM, kReadArgs, &args, kNVRAMResult, result);
}

bool k93_version_1_svc(ModelNoArgs*, RPCResult* result, svc_req*) {
  return ModelVersion(result, K93::Facts().interfaceVersion);
}

bool k93_sendinterlockcommand_1_svc(K93InterlockArgs* args, RPCResult* result, svc_req*) {
  return RPC_ServerCall<K93>(args->header, result, [&](K93* device, KEL_Return* ret) {
    static_cast<AbstractK93*>(device)->SendInterlockCommand(args->arg, ret);
  });
}

bool k93_clearnvram_1_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  return RPC_ServerCall<K93>(args->header, result, [&](K93* device, KEL_Return* ret) {
    static_cast<KELDeviceX5*>(device)->ClearNVRAM(ret);
  });
}

// The reply buffer follows from the length: 0 gives 65536 bytes, 1000 gives 1000, and 200000 is
// cut to 131072. The device still receives the length as asked, next to the buffer's real size.
bool k93_readnvram_1_svc(K93ReadNVRAMArgs* args, FirmwareUpdate* result, svc_req*) {
  return ServeModelNVRAMRead<K93>(args->header, args->arg, kK93NVRAMSampleBuffer, kK93NVRAMSize,
                                  K93::kNVRAMDataType, result);
}

}  // namespace KEL_RPC

void k93_service_program_1(svc_req* request, SVCXPRT* transport) {
  DispatchModelProgram(request, transport, kProcedures);
}

std::shared_ptr<KEL_RPC::Service> K93::Service() {
  return Service_T<kK93Program, kK93Version, &k93_service_program_1>::Instance();
}
