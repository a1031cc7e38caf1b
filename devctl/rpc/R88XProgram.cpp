/*
 * Carries R88X commands from a client stub to a device and the outcome back. A stub packs the
 * header and any data into an argument record and passes it to ModelStubCall with a procedure
 * number. On the server, r88x_service_program_4 hands the request and kProcedures to
 * DispatchModelProgram, and each table row ties a number to the XDR routines and the _svc
 * procedure. All _svc procedures but the version query then go through RPC_ServerCall to the
 * device the header addresses. Stub and table row must use the same number and the same argument
 * routine, or the two ends disagree about the bytes.
 */
#include "R88XProgram.h"

#include "R88X.h"

using namespace KEL_RPC;

namespace {

// Already has the generic xdrproc_t signature. The next two routines take typed pointers, so
// xdr_untyped adapts them.
constexpr xdrproc_t kNoArgs = &xdr_ModelNoArgs;
constexpr xdrproc_t kHeaderArgs = &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>;
constexpr xdrproc_t kCalibrateArgs = &xdr_untyped<R88XCalibrateArgs, xdr_R88XCalibrateArgs>;

// Builds a row for a record that supplies its own routine as Args::xdr. Since Proc's parameter
// type is spelled with Args, pairing a procedure with the wrong record does not compile.
template <class Args, bool (*Proc)(Args*, RPCResult*, svc_req*)>
constexpr ModelProcedure entry(uint32_t procedure) {
  return {procedure, &ServeModelProcedure<Args, &Args::xdr, RPCResult, kRPCResultRoutine, Proc>};
}
// For commands that carry only the header: the routine comes from kHeaderArgs, and the procedure
// is the sole template argument.
template <bool (*Proc)(ModelHeaderArgs*, RPCResult*, svc_req*)>
constexpr ModelProcedure headerEntry(uint32_t procedure) {
  return {procedure,
          &ServeModelProcedure<ModelHeaderArgs, kHeaderArgs, RPCResult, kRPCResultRoutine, Proc>};
}

// A new command needs a row here and a stub with the same number. The version and calibrate rows
// are written out in full because their routines are kNoArgs and kCalibrateArgs, which neither
// helper passes.
const ModelProcedure kProcedures[] = {
    {kR88XVersionProcedure,
     &ServeModelProcedure<ModelNoArgs, kNoArgs, RPCResult, kRPCResultRoutine, &r88x_version_4_svc>},
    entry<R88XConfigurationArgs, &r88x_setconfiguration_4_svc>(R88X::kSetConfiguration),
    headerEntry<&r88x_saveconfiguration_4_svc>(R88X::kSaveConfiguration),
    entry<R88XEncoderArgs, &r88x_setencoderconfiguration_4_svc>(R88X::kSetEncoderConfiguration),
    entry<R88XWaveformArgs, &r88x_setoutputwaveform_4_svc>(R88X::kSetOutputWaveform),
    {R88X::kCalibrate, &ServeModelProcedure<R88XCalibrateArgs, kCalibrateArgs, RPCResult,
                                            kRPCResultRoutine, &r88x_calibrate_4_svc>},
    headerEntry<&r88x_clearcalibration_4_svc>(R88X::kClearCalibration),
    headerEntry<&r88x_zeroencoder_4_svc>(R88X::kZeroEncoder),
    entry<R88XCalibrationArgs, &r88x_setcalibration_4_svc>(R88X::kSetCalibration),
    entry<R88XOutputArgs, &r88x_setoutput_4_svc>(R88X::kSetOutput),
    entry<R88XCompensationArgs, &r88x_setcompensation_4_svc>(R88X::kSetCompensation),
};

// Args is named by the caller and T is deduced from the record. Header and record are copied into
// one argument object, which the unique_ptr frees once ModelStubCall has returned.
template <class Args, class T>
clnt_stat recordCall(CLIENT* client, uint32_t procedure, RPCDeviceHeader header, const T& record,
                     RPCResult* result) {
  // Large records: the argument lives on the heap, not the stub's stack.
  std::unique_ptr<Args> args(new Args);
  args->header = header;
  args->arg = record;
  return ModelStubCall(client, procedure, &Args::xdr, args.get(), kRPCResultRoutine, result);
}

// The header is the whole argument here, so a local record is enough.
clnt_stat headerCall(CLIENT* client, uint32_t procedure, RPCDeviceHeader header,
                     RPCResult* result) {
  ModelHeaderArgs args{header};
  return ModelStubCall(client, procedure, kHeaderArgs, &args, kRPCResultRoutine, result);
}

// The command on the addressed R88X, through its model interface.
template <class F>
bool serve(const RPCDeviceHeader& header, RPCResult* result, F&& call) {
  // The lambda captures call by reference, so it must not be kept beyond this function. The cast
  // lets the callbacks work on AbstractR88X, and they report through ret.
  return RPC_ServerCall<R88X>(header, result, [&](R88X* device, KEL_Return* ret) {
    call(static_cast<AbstractR88X*>(device), ret);
  });
}

}  // namespace

namespace KEL_RPC {

// Field order is the wire order: header, argument, range. The same routine encodes and decodes,
// depending on the XDR stream's operation, so a reordering must reach both ends at once. The &&
// chain stops at the first field that fails.
bool_t xdr_R88XCalibrateArgs(XDR* xdrs, R88XCalibrateArgs* args) {
  return xdr_RPCDeviceHeader(xdrs, &args->header) && xdr_int(xdrs, &args->argument) &&
         xdr_int(xdrs, &args->range);
}

clnt_stat r88x_version_4(RPCResult* result, CLIENT* client) {
  // There is nothing to encode, hence the null argument beside kNoArgs.
  return ModelStubCall(client, kR88XVersionProcedure, kNoArgs, nullptr, kRPCResultRoutine, result);
}

clnt_stat r88x_setconfiguration_4(RPCDeviceHeader header,
                                  const R88XVariableConfiguration& configuration, RPCResult* result,
                                  CLIENT* client) {
  return recordCall<R88XConfigurationArgs>(client, R88X::kSetConfiguration, header, configuration,
                                           result);
}

clnt_stat r88x_saveconfiguration_4(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return headerCall(client, R88X::kSaveConfiguration, header, result);
}

clnt_stat r88x_setencoderconfiguration_4(RPCDeviceHeader header,
                                         const R88XEncoderConfiguration& configuration,
                                         RPCResult* result, CLIENT* client) {
  return recordCall<R88XEncoderArgs>(client, R88X::kSetEncoderConfiguration, header, configuration,
                                     result);
}

clnt_stat r88x_setoutputwaveform_4(RPCDeviceHeader header, const R88XAnalogOutputWaveform& waveform,
                                   RPCResult* result, CLIENT* client) {
  return recordCall<R88XWaveformArgs>(client, R88X::kSetOutputWaveform, header, waveform, result);
}

// Two integers follow the header, so the one-record ModelArgs form does not fit and the argument
// is filled in by hand.
clnt_stat r88x_calibrate_4(RPCDeviceHeader header, int32_t argument, int32_t range,
                           RPCResult* result, CLIENT* client) {
  R88XCalibrateArgs args;
  args.header = header;
  args.argument = argument;
  args.range = range;
  return ModelStubCall(client, R88X::kCalibrate, kCalibrateArgs, &args, kRPCResultRoutine, result);
}

clnt_stat r88x_clearcalibration_4(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return headerCall(client, R88X::kClearCalibration, header, result);
}

clnt_stat r88x_zeroencoder_4(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return headerCall(client, R88X::kZeroEncoder, header, result);
}

clnt_stat r88x_setcalibration_4(RPCDeviceHeader header, const R88XCalibrations& calibrations,
                                RPCResult* result, CLIENT* client) {
  return recordCall<R88XCalibrationArgs>(client, R88X::kSetCalibration, header, calibrations,
                                         result);
}

clnt_stat r88x_setoutput_4(RPCDeviceHeader header, const R88XOutput& output, RPCResult* result,
                           CLIENT* client) {
  return recordCall<R88XOutputArgs>(client, R88X::kSetOutput, header, output, result);
}

clnt_stat r88x_setcompensation_4(RPCDeviceHeader header, const R88XCompensation& compensation,
                                 RPCResult* result, CLIENT* client) {
  return recordCall<R88XCompensationArgs>(client, R88X::kSetCompensation, header, compensation,
                                          result);
}

bool r88x_version_4_svc(ModelNoArgs*, RPCResult* result, svc_req*) {
  // Answers from the model's static facts without looking up a device, which is why this call
  // needs no header.
  return ModelVersion(result, R88X::Facts().interfaceVersion);
}

bool r88x_setconfiguration_4_svc(R88XConfigurationArgs* args, RPCResult* result, svc_req*) {
  // The lambda can refer to args directly because serve uses it during this call. The decoded
  // record is passed on as it arrived, and the model reports through r.
  return serve(args->header, result,
               [&](AbstractR88X* m, KEL_Return* r) { m->SetConfiguration(args->arg, r); });
}

// Saving is called through KELDeviceX5 rather than AbstractR88X, so this procedure uses
// RPC_ServerCall directly instead of serve.
bool r88x_saveconfiguration_4_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  return RPC_ServerCall<R88X>(args->header, result, [&](R88X* device, KEL_Return* r) {
    static_cast<KELDeviceX5*>(device)->SaveConfiguration(r);
  });
}

bool r88x_setencoderconfiguration_4_svc(R88XEncoderArgs* args, RPCResult* result, svc_req*) {
  return serve(args->header, result,
               [&](AbstractR88X* m, KEL_Return* r) { m->SetEncoderConfiguration(args->arg, r); });
}

bool r88x_setoutputwaveform_4_svc(R88XWaveformArgs* args, RPCResult* result, svc_req*) {
  return serve(args->header, result,
               [&](AbstractR88X* m, KEL_Return* r) { m->SetOutputWaveform(args->arg, r); });
}

bool r88x_calibrate_4_svc(R88XCalibrateArgs* args, RPCResult* result, svc_req*) {
  return serve(args->header, result, [&](AbstractR88X* m, KEL_Return* r) {
    // The range travels as a plain integer and becomes an R88XRange only here, on the server side.
    m->Calibrate(args->argument, static_cast<R88XRange>(args->range), r);
  });
}

bool r88x_clearcalibration_4_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  return serve(args->header, result,
               [&](AbstractR88X* m, KEL_Return* r) { m->ClearCalibration(r); });
}

bool r88x_zeroencoder_4_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  // The full path of one command: r88x_zeroencoder_4, headerCall with R88X::kZeroEncoder, the
  // table row for that number, this procedure, then ZeroEncoder on the device.
  return serve(args->header, result, [&](AbstractR88X* m, KEL_Return* r) { m->ZeroEncoder(r); });
}

bool r88x_setcalibration_4_svc(R88XCalibrationArgs* args, RPCResult* result, svc_req*) {
  return serve(args->header, result,
               [&](AbstractR88X* m, KEL_Return* r) { m->SetCalibration(args->arg, r); });
}

bool r88x_setoutput_4_svc(R88XOutputArgs* args, RPCResult* result, svc_req*) {
  return serve(args->header, result,
               [&](AbstractR88X* m, KEL_Return* r) { m->SetOutput(args->arg, r); });
}

bool r88x_setcompensation_4_svc(R88XCompensationArgs* args, RPCResult* result, svc_req*) {
  return serve(args->header, result,
               [&](AbstractR88X* m, KEL_Return* r) { m->SetCompensation(args->arg, r); });
}

}  // namespace KEL_RPC

// Its address is a template argument of the service below, so its signature must stay what
// Service_T expects.
void r88x_service_program_4(svc_req* request, SVCXPRT* transport) {
  DispatchModelProgram(request, transport, kProcedures);
}

// Program number, version and dispatcher are template arguments, so the combination gives this
// model a service type of its own.
std::shared_ptr<KEL_RPC::Service> R88X::Service() {
  return Service_T<kR88XProgram, kR88XVersion, &r88x_service_program_4>::Instance();
}
