/*
 * Serves and calls the K71's single procedure, which reports the interface version; the stub sends
 * no arguments, and the dispatcher finds the handler through a one-entry table.
 */
#include "K71Program.h"

#include "K71.h"

using namespace KEL_RPC;

namespace {

constexpr xdrproc_t kNoArgs = &xdr_ModelNoArgs;

const ModelProcedure kProcedures[] = {
    {kK71VersionProcedure,
     &ServeModelProcedure<ModelNoArgs, kNoArgs, RPCResult, kRPCResultRoutine, &k71_version_1_svc>},
};

}  // namespace

namespace KEL_RPC {

clnt_stat k71_version_1(RPCResult* result, CLIENT* client) {
  return ModelStubCall(client, kK71VersionProcedure, kNoArgs, nullptr, kRPCResultRoutine, result);
}

// Needs no connected K71, since the text comes from the model's static facts and not from a
// device.
bool k71_version_1_svc(ModelNoArgs*, RPCResult* result, svc_req*) {
  return ModelVersion(result, K71::Facts().interfaceVersion);
}

}  // namespace KEL_RPC

void k71_service_program_1(svc_req* request, SVCXPRT* transport) {
  DispatchModelProgram(request, transport, kProcedures);
}

std::shared_ptr<KEL_RPC::Service> K71::Service() {
  return Service_T<kK71Program, kK71Version, &k71_service_program_1>::Instance();
}
