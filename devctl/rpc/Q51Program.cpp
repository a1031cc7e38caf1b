/*
 * Carries the Q51's commands over RPC from both ends. A client stub packs the device header and
 * its value into an argument record and hands it to ModelStubCall with the procedure number and
 * the XDR routines for the arguments and the result. On the server, q51_service_program_3 gives
 * the request to DispatchModelProgram with kProcedures, whose rows bind each number to an argument
 * type, a result type and a server procedure. That procedure runs the command on the device the
 * header names. A stub and its row must agree on number and types, since the compiler does not
 * compare them.
 */
#include "Q51Program.h"

#include "Q51.h"

using namespace KEL_RPC;

namespace {

constexpr xdrproc_t kNoArgs = &xdr_ModelNoArgs;
// xdr_untyped gives a routine with a typed record pointer the plain xdrproc_t form. As a constexpr
// pointer it can be a template argument of ServeModelProcedure as well as an argument of
// ModelStubCall.
constexpr xdrproc_t kHeaderArgs = &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>;
// ReadNVRAM answers with a FirmwareUpdate instead of an RPCResult, so the stub and the table row
// both need this routine in place of kRPCResultRoutine.
constexpr xdrproc_t kNVRAMResult = &xdr_untyped<FirmwareUpdate, xdr_FirmwareUpdate>;

// Builds the table row of a command with a payload. The server procedure is a template argument,
// so each command gets its own instance of ServeModelProcedure and the row holds just a number and
// a function pointer. Pairing a procedure with another argument type does not compile.
template <class Args, bool (*Proc)(Args*, RPCResult*, svc_req*)>
constexpr ModelProcedure Entry(uint32_t procedure) {
  return {procedure, &ServeModelProcedure<Args, &Args::xdr, RPCResult, kRPCResultRoutine, Proc>};
}

// The XDR routine of ModelHeaderArgs is a free function, so kHeaderArgs takes the place that
// Args::xdr has in Entry.
template <bool (*Proc)(ModelHeaderArgs*, RPCResult*, svc_req*)>
constexpr ModelProcedure HeaderEntry(uint32_t procedure) {
  return {procedure,
          &ServeModelProcedure<ModelHeaderArgs, kHeaderArgs, RPCResult, kRPCResultRoutine, Proc>};
}

// Procedures 5 and 7 are not served.
const ModelProcedure kProcedures[] = {
    {kQ51VersionProcedure,
     &ServeModelProcedure<ModelNoArgs, kNoArgs, RPCResult, kRPCResultRoutine, &q51_version_3_svc>},
    Entry<Q51ConfigurationArgs, &q51_setconfiguration_3_svc>(Q51::kSetConfiguration),
    HeaderEntry<&q51_saveconfiguration_3_svc>(Q51::kSaveConfiguration),
    Entry<Q51OutputArgs, &q51_setoutput_3_svc>(Q51::kSetOutput),
    Entry<Q51CalibrateArgs, &q51_calibrate_3_svc>(Q51::kCalibrate),
    HeaderEntry<&q51_clearcalibration_3_svc>(Q51::kClearCalibration),
    Entry<Q51CalibrationsArgs, &q51_setcalibration_3_svc>(Q51::kSetCalibration),
    Entry<Q51InterlockArgs, &q51_sendinterlockcommand_3_svc>(Q51::kSendInterlockCommand),
    Entry<Q51DosimetryArgs, &q51_setdosimetry_3_svc>(Q51::kSetDosimetry),
    Entry<Q51BeamEnableArgs, &q51_setbeamenable_3_svc>(Q51::kSetBeamEnable),
    Entry<Q51CompensationArgs, &q51_setcompensation_3_svc>(Q51::kSetCompensation),
    HeaderEntry<&q51_clearnvram_3_svc>(Q51::kClearNVRAM),
    {Q51::kReadNVRAM, &ServeModelProcedure<Q51ReadNVRAMArgs, &Q51ReadNVRAMArgs::xdr, FirmwareUpdate,
                                           kNVRAMResult, &q51_readnvram_3_svc>},
};

// The stub of a command with one value after the header.
template <class Args, class T>
clnt_stat Call(uint32_t procedure, RPCDeviceHeader header, const T& record, RPCResult* result,
               CLIENT* client) {
  // The record lives in this stack frame, so the pointer passed on is valid only until Call
  // returns. The caller names Args while T is deduced, and the assignment to arg requires that the
  // one converts to the other.
  Args args;
  args.header = header;
  args.arg = record;
  return ModelStubCall(client, procedure, &Args::xdr, &args, kRPCResultRoutine, result);
}

// For commands whose number and header say everything; the reply is still an RPCResult, as with
// Call.
clnt_stat HeaderCall(uint32_t procedure, RPCDeviceHeader header, RPCResult* result,
                     CLIENT* client) {
  ModelHeaderArgs args{header};
  return ModelStubCall(client, procedure, kHeaderArgs, &args, kRPCResultRoutine, result);
}

// The synchronous form of the Q51 the header names.
template <class F>
bool Serve(const RPCDeviceHeader& header, RPCResult* result, F&& form) {
  // The cast makes name lookup for the command start in AbstractQ51 instead of Q51. The lambdas
  // refer to the caller's locals, so form has to run before RPC_ServerCall returns.
  return RPC_ServerCall<Q51>(header, result, [&](Q51* device, KEL_Return* ret) {
    form(static_cast<AbstractQ51*>(device), ret);
  });
}

}  // namespace

namespace KEL_RPC {

// Asks about the program, not a device, so there is no header to send: the argument pointer is
// null and goes with kNoArgs.
clnt_stat q51_version_3(RPCResult* result, CLIENT* client) {
  return ModelStubCall(client, kQ51VersionProcedure, kNoArgs, nullptr, kRPCResultRoutine, result);
}

clnt_stat q51_setconfiguration_3(RPCDeviceHeader header, Q51VariableConfiguration configuration,
                                 RPCResult* result, CLIENT* client) {
  return Call<Q51ConfigurationArgs>(Q51::kSetConfiguration, header, configuration, result, client);
}

clnt_stat q51_saveconfiguration_3(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return HeaderCall(Q51::kSaveConfiguration, header, result, client);
}

clnt_stat q51_setoutput_3(RPCDeviceHeader header, Q51Output output, RPCResult* result,
                          CLIENT* client) {
  return Call<Q51OutputArgs>(Q51::kSetOutput, header, output, result, client);
}

// The channel is a bare int32_t, which Call takes as its record just like a struct; xdr_int is the
// routine bound to it in Q51CalibrateArgs.
clnt_stat q51_calibrate_3(RPCDeviceHeader header, int32_t channel, RPCResult* result,
                          CLIENT* client) {
  return Call<Q51CalibrateArgs>(Q51::kCalibrate, header, channel, result, client);
}

clnt_stat q51_clearcalibration_3(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return HeaderCall(Q51::kClearCalibration, header, result, client);
}

clnt_stat q51_setcalibration_3(RPCDeviceHeader header, Q51Calibrations calibrations,
                               RPCResult* result, CLIENT* client) {
  return Call<Q51CalibrationsArgs>(Q51::kSetCalibration, header, calibrations, result, client);
}

clnt_stat q51_sendinterlockcommand_3(RPCDeviceHeader header, InterlockCommand command,
                                     RPCResult* result, CLIENT* client) {
  return Call<Q51InterlockArgs>(Q51::kSendInterlockCommand, header, command, result, client);
}

clnt_stat q51_setdosimetry_3(RPCDeviceHeader header, Q51DosimetrySettings settings,
                             RPCResult* result, CLIENT* client) {
  return Call<Q51DosimetryArgs>(Q51::kSetDosimetry, header, settings, result, client);
}

clnt_stat q51_setbeamenable_3(RPCDeviceHeader header, bool_t enable, RPCResult* result,
                              CLIENT* client) {
  return Call<Q51BeamEnableArgs>(Q51::kSetBeamEnable, header, enable, result, client);
}

clnt_stat q51_setcompensation_3(RPCDeviceHeader header, Q51Compensation compensation,
                                RPCResult* result, CLIENT* client) {
  return Call<Q51CompensationArgs>(Q51::kSetCompensation, header, compensation, result, client);
}

clnt_stat q51_clearnvram_3(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return HeaderCall(Q51::kClearNVRAM, header, result, client);
}

// Fills its record by hand because Call is fixed to an RPCResult reply. The caller supplies the
// FirmwareUpdate that receives the data.
clnt_stat q51_readnvram_3(RPCDeviceHeader header, uint32_t count, FirmwareUpdate* result,
                          CLIENT* client) {
  Q51ReadNVRAMArgs args;
  args.header = header;
  args.arg = count;
  return ModelStubCall(client, Q51::kReadNVRAM, &Q51ReadNVRAMArgs::xdr, &args, kNVRAMResult,
                       result);
}

// Reports the interface version from Q51::Facts(), which is a separate value from the RPC version
// 3 that the program is registered under. No device is looked up.
bool q51_version_3_svc(ModelNoArgs*, RPCResult* result, svc_req*) {
  return ModelVersion(result, Q51::Facts().interfaceVersion);
}

bool q51_setconfiguration_3_svc(Q51ConfigurationArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ51* q51, KEL_Return* ret) { q51->SetConfiguration(args->arg, ret); });
}

// Bypasses Serve because SaveConfiguration is called through KELDeviceX5, while Serve hands its
// callback an AbstractQ51.
bool q51_saveconfiguration_3_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  return RPC_ServerCall<Q51>(args->header, result, [&](Q51* device, KEL_Return* ret) {
    static_cast<KELDeviceX5*>(device)->SaveConfiguration(ret);
  });
}

bool q51_setoutput_3_svc(Q51OutputArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ51* q51, KEL_Return* ret) { q51->SetOutput(args->arg, ret); });
}

bool q51_calibrate_3_svc(Q51CalibrateArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ51* q51, KEL_Return* ret) { q51->Calibrate(args->arg, ret); });
}

bool q51_clearcalibration_3_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ51* q51, KEL_Return* ret) { q51->ClearCalibration(ret); });
}

bool q51_setcalibration_3_svc(Q51CalibrationsArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ51* q51, KEL_Return* ret) { q51->SetCalibration(args->arg, ret); });
}

bool q51_sendinterlockcommand_3_svc(Q51InterlockArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result, [&](AbstractQ51* q51, KEL_Return* ret) {
    q51->SendInterlockCommand(args->arg, ret);
  });
}

bool q51_setdosimetry_3_svc(Q51DosimetryArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ51* q51, KEL_Return* ret) { q51->SetDosimetry(args->arg, ret); });
}

// The enable flag travels as a bool_t, which is an integer type; the comparison turns 0 into false
// and any other value into true before the device sees it.
bool q51_setbeamenable_3_svc(Q51BeamEnableArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ51* q51, KEL_Return* ret) { q51->SetBeamEnable(args->arg != 0, ret); });
}

bool q51_setcompensation_3_svc(Q51CompensationArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ51* q51, KEL_Return* ret) { q51->SetCompensation(args->arg, ret); });
}

// Like SaveConfiguration, this is called through KELDeviceX5 and so goes straight to
// RPC_ServerCall.
bool q51_clearnvram_3_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  return RPC_ServerCall<Q51>(args->header, result, [&](Q51* device, KEL_Return* ret) {
    static_cast<KELDeviceX5*>(device)->ClearNVRAM(ret);
  });
}

// The one procedure here that leaves the device lookup to ServeModelNVRAMRead. The requested count
// goes along with the sample size and the store size, so the choice of buffer size is made there
// and not in this procedure.
bool q51_readnvram_3_svc(Q51ReadNVRAMArgs* args, FirmwareUpdate* result, svc_req*) {
  return ServeModelNVRAMRead<Q51>(args->header, args->arg, kQ51NVRAMSampleBuffer, kQ51NVRAMSize,
                                  Q51::kNVRAMDataType, result);
}

}  // namespace KEL_RPC

// Has the plain request and transport signature that Service_T takes as a template argument. It
// keeps no state of its own; what is served depends only on kProcedures.
void q51_service_program_3(svc_req* request, SVCXPRT* transport) {
  DispatchModelProgram(request, transport, kProcedures);
}

// Program, version and dispatcher are template arguments, so this Service_T is a different type
// from the Q85's, and its Instance() is separate although both use the same program number.
std::shared_ptr<KEL_RPC::Service> Q51::Service() {
  return Service_T<kQ51Program, kQ51Version, &q51_service_program_3>::Instance();
}
