/*
 * Carries the R36's commands over RPC, including the PID commands. Each client stub names an
 * argument record and a procedure constant, and Call or CallHeader sends them through
 * ModelStubCall. On the server r36_service_program_1 dispatches through kProcedures to a procedure
 * that takes the addressed device from the header and passes the payload to its model interface.
 * Outcomes come back as an RPCResult for every command. To add a command, supply a stub, a server
 * procedure and a table row that share one number and one record type.
 */
#include "R36Program.h"

#include "R36.h"

using namespace KEL_RPC;

namespace {

// Used with a null argument pointer in the version stub and with ModelNoArgs in the table row, so
// both ends agree that the call has no arguments.
constexpr xdrproc_t kNoArgs = &xdr_ModelNoArgs;
constexpr xdrproc_t kHeaderArgs = &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>;

// Proc is fixed at compile time, so the resulting function pointer needs no context beside it, and
// the table can hold commands with different record types in one array.
template <class Args, bool (*Proc)(Args*, RPCResult*, svc_req*)>
constexpr ModelProcedure Entry(uint32_t procedure) {
  return {procedure, &ServeModelProcedure<Args, &Args::xdr, RPCResult, kRPCResultRoutine, Proc>};
}

// For the two R36 commands without a payload, SaveConfiguration and ClearCalibration.
template <bool (*Proc)(ModelHeaderArgs*, RPCResult*, svc_req*)>
constexpr ModelProcedure HeaderEntry(uint32_t procedure) {
  return {procedure,
          &ServeModelProcedure<ModelHeaderArgs, kHeaderArgs, RPCResult, kRPCResultRoutine, Proc>};
}

// The row decides how the request's bytes are decoded, so its record type has to be the one the
// stub with the same number encodes.
const ModelProcedure kProcedures[] = {
    {kR36VersionProcedure,
     &ServeModelProcedure<ModelNoArgs, kNoArgs, RPCResult, kRPCResultRoutine, &r36_version_1_svc>},
    Entry<R36ConfigurationArgs, &r36_setconfiguration_1_svc>(kR36SetConfiguration),
    HeaderEntry<&r36_saveconfiguration_1_svc>(kR36SaveConfiguration),
    Entry<R36OutputArgs, &r36_setoutput_1_svc>(kR36SetOutput),
    Entry<R36CalibrateArgs, &r36_calibrate_1_svc>(kR36Calibrate),
    HeaderEntry<&r36_clearcalibration_1_svc>(kR36ClearCalibration),
    Entry<R36CalibrationsArgs, &r36_setcalibration_1_svc>(kR36SetCalibration),
    Entry<R36CompensationsArgs, &r36_setcompensation_1_svc>(kR36SetCompensation),
    Entry<R36PidArgsArgs, &r36_enablepid_1_svc>(kR36EnablePid),
    Entry<R36PidSetupArgs, &r36_setpidparameters_1_svc>(kR36SetPidParameters),
};

// Fills the command's record and makes the call. The client comes first here, unlike in the public
// stubs, where it is last; the stubs reorder their parameters accordingly.
template <class Args, class T>
clnt_stat Call(CLIENT* client, uint32_t procedure, RPCDeviceHeader header, const T& arg,
               RPCResult* result) {
  Args args;
  args.header = header;
  args.arg = arg;
  return ModelStubCall(client, procedure, &Args::xdr, &args, kRPCResultRoutine, result);
}

// The header is copied into a local record, whose address is valid for the length of the call.
clnt_stat CallHeader(CLIENT* client, uint32_t procedure, RPCDeviceHeader header,
                     RPCResult* result) {
  ModelHeaderArgs args{header};
  return ModelStubCall(client, procedure, kHeaderArgs, &args, kRPCResultRoutine, result);
}

// The command on the addressed R36 through its model interface.
template <class F>
bool Serve(const RPCDeviceHeader& header, RPCResult* result, F&& command) {
  // RPC_ServerCall resolves the header to an R36 and supplies the KEL_Return that the command
  // reports into. The cast to AbstractR36 picks the class in which the command's name is looked
  // up.
  return RPC_ServerCall<R36>(header, result, [&](R36* device, KEL_Return* ret) {
    command(static_cast<AbstractR36*>(device), ret);
  });
}

}  // namespace

namespace KEL_RPC {

// The one stub without a device header, since the version belongs to the program and not to a
// particular device.
clnt_stat r36_version_1(RPCResult* result, CLIENT* client) {
  return ModelStubCall(client, kR36VersionProcedure, kNoArgs, nullptr, kRPCResultRoutine, result);
}

clnt_stat r36_setconfiguration_1(RPCDeviceHeader header, R36VariableConfiguration configuration,
                                 RPCResult* result, CLIENT* client) {
  return Call<R36ConfigurationArgs>(client, kR36SetConfiguration, header, configuration, result);
}

clnt_stat r36_saveconfiguration_1(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return CallHeader(client, kR36SaveConfiguration, header, result);
}

clnt_stat r36_setoutput_1(RPCDeviceHeader header, R36Output output, RPCResult* result,
                          CLIENT* client) {
  return Call<R36OutputArgs>(client, kR36SetOutput, header, output, result);
}

// Sends a single integer, which the server procedure hands to Calibrate unchanged.
clnt_stat r36_calibrate_1(RPCDeviceHeader header, int32_t command, RPCResult* result,
                          CLIENT* client) {
  return Call<R36CalibrateArgs>(client, kR36Calibrate, header, command, result);
}

clnt_stat r36_clearcalibration_1(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return CallHeader(client, kR36ClearCalibration, header, result);
}

clnt_stat r36_setcalibration_1(RPCDeviceHeader header, R36Calibrations calibrations,
                               RPCResult* result, CLIENT* client) {
  return Call<R36CalibrationsArgs>(client, kR36SetCalibration, header, calibrations, result);
}

// One call carries the whole R36Compensations record; there is no parameter to select a part of
// it.
clnt_stat r36_setcompensation_1(RPCDeviceHeader header, R36Compensations compensations,
                                RPCResult* result, CLIENT* client) {
  return Call<R36CompensationsArgs>(client, kR36SetCompensation, header, compensations, result);
}

// Here args is the payload, not the argument record. Call wraps it in an R36PidArgsArgs, which
// adds the header.
clnt_stat r36_enablepid_1(RPCDeviceHeader header, R36PidArgs args, RPCResult* result,
                          CLIENT* client) {
  return Call<R36PidArgsArgs>(client, kR36EnablePid, header, args, result);
}

clnt_stat r36_setpidparameters_1(RPCDeviceHeader header, R36PidSetup setup, RPCResult* result,
                                 CLIENT* client) {
  return Call<R36PidSetupArgs>(client, kR36SetPidParameters, header, setup, result);
}

// The version comes from R36::Facts(), so this answers without addressing a device.
bool r36_version_1_svc(ModelNoArgs*, RPCResult* result, svc_req*) {
  return ModelVersion(result, R36::Facts().interfaceVersion);
}

bool r36_setconfiguration_1_svc(R36ConfigurationArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractR36* d, KEL_Return* r) { d->SetConfiguration(args->arg, r); });
}

// Calls RPC_ServerCall directly because SaveConfiguration is reached through KELDeviceX5, whereas
// ClearCalibration below is a command of AbstractR36 and can use Serve.
bool r36_saveconfiguration_1_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  return RPC_ServerCall<R36>(args->header, result, [&](R36* device, KEL_Return* r) {
    static_cast<KELDeviceX5*>(device)->SaveConfiguration(r);
  });
}

bool r36_setoutput_1_svc(R36OutputArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractR36* d, KEL_Return* r) { d->SetOutput(args->arg, r); });
}

bool r36_calibrate_1_svc(R36CalibrateArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractR36* d, KEL_Return* r) { d->Calibrate(args->arg, r); });
}

bool r36_clearcalibration_1_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractR36* d, KEL_Return* r) { d->ClearCalibration(r); });
}

bool r36_setcalibration_1_svc(R36CalibrationsArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractR36* d, KEL_Return* r) { d->SetCalibration(args->arg, r); });
}

bool r36_setcompensation_1_svc(R36CompensationsArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractR36* d, KEL_Return* r) { d->SetCompensation(args->arg, r); });
}

// The header is used to find the device and is not passed on; EnablePid gets just the R36PidArgs
// inside the record.
bool r36_enablepid_1_svc(R36PidArgsArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractR36* d, KEL_Return* r) { d->EnablePid(args->arg, r); });
}

// Separate from EnablePid, with its own number and record, so a client can send the parameters
// without sending an enable command.
bool r36_setpidparameters_1_svc(R36PidSetupArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractR36* d, KEL_Return* r) { d->SetPidParameters(args->arg, r); });
}

}  // namespace KEL_RPC

// Its address is a template argument of Service_T below, so its signature must stay as that
// template expects.
void r36_service_program_1(svc_req* request, SVCXPRT* transport) {
  DispatchModelProgram(request, transport, kProcedures);
}

// Returns shared ownership of what Instance() supplies for this combination of program, version
// and dispatcher.
std::shared_ptr<KEL_RPC::Service> R36::Service() {
  return Service_T<kR36Program, kR36Version, &r36_service_program_1>::Instance();
}
