#include "K93Program.h"

#include <algorithm>

#include "K93.h"

using namespace KEL_RPC;

namespace {

constexpr xdrproc_t kNoArgs = &xdr_ModelNoArgs;
constexpr xdrproc_t kHeaderArgs = &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>;
constexpr xdrproc_t kInterlockArgs = &K93InterlockArgs::xdr;
constexpr xdrproc_t kReadArgs = &K93ReadNVRAMArgs::xdr;
constexpr xdrproc_t kNVRAMResult = &xdr_untyped<FirmwareUpdate, xdr_FirmwareUpdate>;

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

bool k93_readnvram_1_svc(K93ReadNVRAMArgs* args, FirmwareUpdate* result, svc_req*) {
  const uint32_t length = args->arg;
  const uint32_t size = length == 0 ? kK93NVRAMSampleBuffer : std::min(length, kK93NVRAMSize);
  result->length = 0;
  result->data = static_cast<uint8_t*>(std::malloc(size));
  if (!result->data) return true;
  std::shared_lock<std::shared_mutex> use(KELDeviceX5ModelBase::serverCallLock());
  K93* device = ModelDevice<K93>(args->header.deviceIDHash);
  KELNVRAMBuffer buffer{size, result->data};
  KEL_Return ret(&buffer, K93::kNVRAMDataType, None);
  if (device && static_cast<AbstractK93*>(device)->ReadNVRAM(length, &ret)) {
    // Never more than the buffer holds, whatever the device claims.
    result->length = std::min(buffer.size, size);
  }
  if (result->length == 0) {
    std::free(result->data);
    result->data = nullptr;
  }
  return true;
}

}  // namespace KEL_RPC

void k93_service_program_1(svc_req* request, SVCXPRT* transport) {
  DispatchModelProgram(request, transport, kProcedures);
}

int k93_service_program_1_freeresult(SVCXPRT* transport, xdrproc_t routine, void* result) {
  return ModelFreeResult(transport, routine, result);
}

std::shared_ptr<KEL_RPC::Service> K93::Service() {
  return Service_T<kK93Program, kK93Version, &k93_service_program_1>::Instance();
}
