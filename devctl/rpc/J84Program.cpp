/*
 * Carries the J84's commands across the RPC link, for both ends. A client stub packs the device
 * header and any argument into one record and sends it through ModelStubCall. On the server,
 * j84_service_program_2 looks the procedure number up in kProcedures, whose entry decodes that
 * record, runs the matching _svc function and replies with an RPCResult. Apart from the version
 * procedure, each _svc function finds the addressed device through RPC_ServerCall. A stub and its
 * table entry must agree on both number and XDR routine, because XDR data carries no type
 * information that would reveal a mismatch.
 */
#include "J84Program.h"

#include "J84.h"

using namespace KEL_RPC;

namespace {

// Moves no bytes and ignores its record pointer, which is why the version stub can pass nullptr as
// its arguments.
constexpr xdrproc_t kNoArgs = &xdr_ModelNoArgs;
// ModelHeaderArgs has a typed routine, so xdr_untyped adapts it to the void pointer signature; the
// ModelArgs records below bring a static xdr that already has it.
constexpr xdrproc_t kHeaderArgs = &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>;
constexpr xdrproc_t kConfigurationArgs = &J84ConfigurationArgs::xdr;
constexpr xdrproc_t kEncoderArgs = &J84EncoderArgs::xdr;
constexpr xdrproc_t kTestPulseArgs = &J84TestPulseArgs::xdr;
constexpr xdrproc_t kCalibrationArgs = &J84CalibrationArgs::xdr;
constexpr xdrproc_t kIntArgs = &J84IntArgs::xdr;

// Routine and Proc are template arguments, so each entry gets its own ServeModelProcedure instance
// and fits a plain function pointer. Proc's parameter is tied to Args and a handler for another
// record does not compile; Routine is untyped, so the compiler does not check that it belongs to
// Args.
template <class Args, xdrproc_t Routine, bool (*Proc)(Args*, RPCResult*, svc_req*)>
constexpr ModelProcedure Entry(uint32_t procedure) {
  return {procedure, &ServeModelProcedure<Args, Routine, RPCResult, kRPCResultRoutine, Proc>};
}

// The dispatcher scans this table and runs the first entry whose number matches, so numbers must
// be unique while their order is free. The table's length is deduced from the array, so a new
// entry needs no count changed elsewhere.
const ModelProcedure kProcedures[] = {
    Entry<ModelNoArgs, kNoArgs, &j84_version_2_svc>(kJ84VersionProcedure),
    Entry<J84ConfigurationArgs, kConfigurationArgs, &j84_setconfiguration_2_svc>(
        kJ84SetConfiguration),
    Entry<ModelHeaderArgs, kHeaderArgs, &j84_saveconfiguration_2_svc>(kJ84SaveConfiguration),
    Entry<J84EncoderArgs, kEncoderArgs, &j84_setencoderconfiguration_2_svc>(
        kJ84SetEncoderConfiguration),
    Entry<J84TestPulseArgs, kTestPulseArgs, &j84_settestpulseconfiguration_2_svc>(
        kJ84SetTestPulseConfiguration),
    Entry<ModelHeaderArgs, kHeaderArgs, &j84_zeroencoder_2_svc>(kJ84ZeroEncoder),
    Entry<J84IntArgs, kIntArgs, &j84_calibratediscriminators_2_svc>(kJ84CalibrateDiscriminators),
    Entry<J84IntArgs, kIntArgs, &j84_calibratehv_2_svc>(kJ84CalibrateHV),
    Entry<J84CalibrationArgs, kCalibrationArgs, &j84_setcalibration_2_svc>(kJ84SetCalibration),
    Entry<ModelHeaderArgs, kHeaderArgs, &j84_clearcalibration_2_svc>(kJ84ClearCalibration),
    Entry<J84IntArgs, kIntArgs, &j84_clearoverflow_2_svc>(kJ84ClearOverflow),
};

// The argument's type is taken from the record itself, so Args cannot be deduced and callers must
// name it. The record lives on this stack frame, which is enough because the RPC call is
// synchronous: it returns with the reply, an error or after the 25 second time-out.
template <class Args>
clnt_stat Call(CLIENT* client, uint32_t procedure, xdrproc_t routine, RPCDeviceHeader header,
               const decltype(Args::arg)& arg, RPCResult* result) {
  Args args;
  args.header = header;
  args.arg = arg;
  return ModelStubCall(client, procedure, routine, &args, kRPCResultRoutine, result);
}

clnt_stat CallHeader(CLIENT* client, uint32_t procedure, RPCDeviceHeader header,
                     RPCResult* result) {
  ModelHeaderArgs args{header};
  return ModelStubCall(client, procedure, kHeaderArgs, &args, kRPCResultRoutine, result);
}

// The synchronous form of the J84 the header names, through the model
// interface.
template <class F>
bool Serve(const RPCDeviceHeader& header, RPCResult* result, F&& call) {
  // RPC_ServerCall holds the shared server lock while the lambda runs and turns ret into status
  // and message. If the hash names no J84, the lambda is not run and the reply carries
  // KEL_NoDevice.
  return RPC_ServerCall<J84>(header, result, [&](J84* device, KEL_Return* ret) {
    call(static_cast<AbstractJ84*>(device), ret);
  });
}

}  // namespace

namespace KEL_RPC {

clnt_stat j84_version_2(RPCResult* result, CLIENT* client) {
  // No device header is sent, since the answer concerns the interface and not one device.
  return ModelStubCall(client, kJ84VersionProcedure, kNoArgs, nullptr, kRPCResultRoutine, result);
}

// Failure shows at two levels: the returned clnt_stat tells whether the call itself went through,
// and only then does result->status tell how the device's command ended.
clnt_stat j84_setconfiguration_2(RPCDeviceHeader header, J84VariableConfiguration configuration,
                                 RPCResult* result, CLIENT* client) {
  return Call<J84ConfigurationArgs>(client, kJ84SetConfiguration, kConfigurationArgs, header,
                                    configuration, result);
}

clnt_stat j84_saveconfiguration_2(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return CallHeader(client, kJ84SaveConfiguration, header, result);
}

clnt_stat j84_setencoderconfiguration_2(RPCDeviceHeader header,
                                        J84EncoderConfiguration configuration, RPCResult* result,
                                        CLIENT* client) {
  return Call<J84EncoderArgs>(client, kJ84SetEncoderConfiguration, kEncoderArgs, header,
                              configuration, result);
}

clnt_stat j84_settestpulseconfiguration_2(RPCDeviceHeader header,
                                          J84TestPulseConfiguration configuration,
                                          RPCResult* result, CLIENT* client) {
  return Call<J84TestPulseArgs>(client, kJ84SetTestPulseConfiguration, kTestPulseArgs, header,
                                configuration, result);
}

clnt_stat j84_zeroencoder_2(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return CallHeader(client, kJ84ZeroEncoder, header, result);
}

clnt_stat j84_calibratediscriminators_2(RPCDeviceHeader header, int32_t argument, RPCResult* result,
                                        CLIENT* client) {
  // Shares its record shape with calibratehv and clearoverflow, so the procedure number alone
  // tells the server which command is meant.
  return Call<J84IntArgs>(client, kJ84CalibrateDiscriminators, kIntArgs, header, argument, result);
}

clnt_stat j84_calibratehv_2(RPCDeviceHeader header, int32_t argument, RPCResult* result,
                            CLIENT* client) {
  return Call<J84IntArgs>(client, kJ84CalibrateHV, kIntArgs, header, argument, result);
}

clnt_stat j84_setcalibration_2(RPCDeviceHeader header, J84Calibrations calibrations,
                               RPCResult* result, CLIENT* client) {
  return Call<J84CalibrationArgs>(client, kJ84SetCalibration, kCalibrationArgs, header,
                                  calibrations, result);
}

clnt_stat j84_clearcalibration_2(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return CallHeader(client, kJ84ClearCalibration, header, result);
}

clnt_stat j84_clearoverflow_2(RPCDeviceHeader header, int32_t channel, RPCResult* result,
                              CLIENT* client) {
  return Call<J84IntArgs>(client, kJ84ClearOverflow, kIntArgs, header, channel, result);
}

bool j84_version_2_svc(ModelNoArgs*, RPCResult* result, svc_req*) {
  // Looks up no device, so it answers even when no J84 is connected; the version string travels in
  // result->message with status 0.
  return ModelVersion(result, J84::Facts().interfaceVersion);
}

bool j84_setconfiguration_2_svc(J84ConfigurationArgs* args, RPCResult* result, svc_req*) {
  // Capturing args by reference is sound because the lambda finishes inside Serve, and
  // ServeModelProcedure frees the decoded arguments only after the reply.
  return Serve(args->header, result,
               [&](AbstractJ84* d, KEL_Return* r) { d->SetConfiguration(args->arg, r); });
}

// Bypasses Serve, which would hand over an AbstractJ84, because this call has to be made on the
// KELDeviceX5 base.
bool j84_saveconfiguration_2_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  // The device's own SaveConfiguration, the one of the device node.
  return RPC_ServerCall<J84>(args->header, result, [&](J84* device, KEL_Return* r) {
    static_cast<KELDeviceX5*>(device)->SaveConfiguration(r);
  });
}

bool j84_setencoderconfiguration_2_svc(J84EncoderArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractJ84* d, KEL_Return* r) { d->SetEncoderConfiguration(args->arg, r); });
}

bool j84_settestpulseconfiguration_2_svc(J84TestPulseArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractJ84* d, KEL_Return* r) { d->SetTestPulseConfiguration(args->arg, r); });
}

bool j84_zeroencoder_2_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result, [&](AbstractJ84* d, KEL_Return* r) { d->ZeroEncoder(r); });
}

bool j84_calibratediscriminators_2_svc(J84IntArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractJ84* d, KEL_Return* r) { d->CalibrateDiscriminators(args->arg, r); });
}

bool j84_calibratehv_2_svc(J84IntArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractJ84* d, KEL_Return* r) { d->CalibrateHV(args->arg, r); });
}

bool j84_setcalibration_2_svc(J84CalibrationArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractJ84* d, KEL_Return* r) { d->SetCalibration(args->arg, r); });
}

bool j84_clearcalibration_2_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractJ84* d, KEL_Return* r) { d->ClearCalibration(r); });
}

bool j84_clearoverflow_2_svc(J84IntArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractJ84* d, KEL_Return* r) { d->ClearOverflow(args->arg, r); });
}

}  // namespace KEL_RPC

void j84_service_program_2(svc_req* request, SVCXPRT* transport) {
  DispatchModelProgram(request, transport, kProcedures);
}

// The program number, version and dispatcher are template arguments, so this model gets a service
// type of its own, distinct from those of the other models.
std::shared_ptr<KEL_RPC::Service> J84::Service() {
  return Service_T<kJ84Program, kJ84Version, &j84_service_program_2>::Instance();
}
