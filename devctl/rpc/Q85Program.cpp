/*
 * Carries the Q85's commands over RPC, with client stubs and server procedures built on the same
 * pattern. A stub fills an argument record and passes it to ModelStubCall; the server's dispatcher
 * looks to kProcedures for the row that ties the number to the record type and procedure, and the
 * procedure runs the command on the addressed Q85. Every reply is an RPCResult. Calibrate is the
 * exception to the shared helpers, as it has two values after the header and so brings its own
 * record and XDR routine.
 */
#include "Q85Program.h"

#include "Q85.h"

using namespace KEL_RPC;

namespace {

// These helpers sit in an unnamed namespace, so other model programs can define the same names
// without clashing at link time.
constexpr xdrproc_t kNoArgs = &xdr_ModelNoArgs;
constexpr xdrproc_t kHeaderArgs = &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>;

// Needs only that Args has a static xdr member of the right signature. That is why
// Q85CalibrateArgs, a handwritten struct, fits here beside the ModelArgs aliases.
template <class Args, bool (*Proc)(Args*, RPCResult*, svc_req*)>
constexpr ModelProcedure Entry(uint32_t procedure) {
  return {procedure, &ServeModelProcedure<Args, &Args::xdr, RPCResult, kRPCResultRoutine, Proc>};
}

// Args is fixed to ModelHeaderArgs, so a procedure that expects a payload is rejected at compile
// time.
template <bool (*Proc)(ModelHeaderArgs*, RPCResult*, svc_req*)>
constexpr ModelProcedure HeaderEntry(uint32_t procedure) {
  return {procedure,
          &ServeModelProcedure<ModelHeaderArgs, kHeaderArgs, RPCResult, kRPCResultRoutine, Proc>};
}

// Each row must use the same constant as the matching stub below. Two rows whose numbers were
// swapped would still compile, and requests would then be decoded as the wrong record.
const ModelProcedure kProcedures[] = {
    {kQ85VersionProcedure,
     &ServeModelProcedure<ModelNoArgs, kNoArgs, RPCResult, kRPCResultRoutine, &q85_version_1_svc>},
    Entry<Q85ConfigurationArgs, &q85_setconfiguration_1_svc>(Q85::kSetConfiguration),
    HeaderEntry<&q85_saveconfiguration_1_svc>(Q85::kSaveConfiguration),
    Entry<Q85OutputArgs, &q85_setoutput_1_svc>(Q85::kSetOutput),
    Entry<Q85CalibrateArgs, &q85_calibrate_1_svc>(Q85::kCalibrate),
    HeaderEntry<&q85_clearcalibration_1_svc>(Q85::kClearCalibration),
    Entry<Q85CalibrationsArgs, &q85_setcalibration_1_svc>(Q85::kSetCalibration),
    Entry<Q85InterlockArgs, &q85_sendinterlockcommand_1_svc>(Q85::kSendInterlockCommand),
    Entry<Q85DosimetryArgs, &q85_setdosimetry_1_svc>(Q85::kSetDosimetry),
    Entry<Q85BeamEnableArgs, &q85_setbeamenable_1_svc>(Q85::kSetBeamEnable),
    Entry<Q85CompensationArgs, &q85_setcompensation_1_svc>(Q85::kSetCompensation),
};

// The stub of a command with one record after the header.
template <class Args, class T>
clnt_stat Call(uint32_t procedure, RPCDeviceHeader header, const T& record, RPCResult* result,
               CLIENT* client) {
  // Default construction comes first and the two assignments follow, so this works for records
  // with the members header and arg. Q85CalibrateArgs has no arg and cannot pass through here.
  Args args;
  args.header = header;
  args.arg = record;
  return ModelStubCall(client, procedure, &Args::xdr, &args, kRPCResultRoutine, result);
}

// The header is the entire argument, so aggregate initialization fills the record in one step.
clnt_stat HeaderCall(uint32_t procedure, RPCDeviceHeader header, RPCResult* result,
                     CLIENT* client) {
  ModelHeaderArgs args{header};
  return ModelStubCall(client, procedure, kHeaderArgs, &args, kRPCResultRoutine, result);
}

// The synchronous form of the Q85 the header names.
template <class F>
bool Serve(const RPCDeviceHeader& header, RPCResult* result, F&& form) {
  // Narrows the device to AbstractQ85 so that the command is looked up in that class. The callback
  // must finish inside this call, because it refers to the argument record of the procedure that
  // called Serve.
  return RPC_ServerCall<Q85>(header, result, [&](Q85* device, KEL_Return* ret) {
    form(static_cast<AbstractQ85*>(device), ret);
  });
}

}  // namespace

namespace KEL_RPC {

// One routine serves both directions, as is usual with XDR: the stream's operation decides whether
// the fields are written or read. The order header, channel, capacitor is the wire format, so both
// ends must keep it. The && stops at the first field that fails and returns false, leaving later
// fields untouched.
bool_t Q85CalibrateArgs::xdr(XDR* xdrs, void* record) {
  auto* args = static_cast<Q85CalibrateArgs*>(record);
  return xdr_RPCDeviceHeader(xdrs, &args->header) && xdr_int(xdrs, &args->channel) &&
         xdr_int(xdrs, &args->capacitor);
}

clnt_stat q85_version_1(RPCResult* result, CLIENT* client) {
  return ModelStubCall(client, kQ85VersionProcedure, kNoArgs, nullptr, kRPCResultRoutine, result);
}

clnt_stat q85_setconfiguration_1(RPCDeviceHeader header, Q85VariableConfiguration configuration,
                                 RPCResult* result, CLIENT* client) {
  return Call<Q85ConfigurationArgs>(Q85::kSetConfiguration, header, configuration, result, client);
}

clnt_stat q85_saveconfiguration_1(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return HeaderCall(Q85::kSaveConfiguration, header, result, client);
}

clnt_stat q85_setoutput_1(RPCDeviceHeader header, Q85Output output, RPCResult* result,
                          CLIENT* client) {
  return Call<Q85OutputArgs>(Q85::kSetOutput, header, output, result, client);
}

// Channel and capacitor are both int32_t, so swapping them would compile without complaint. For
// channel 2 and capacitor 1 the header is followed on the wire by 2 and then 1.
clnt_stat q85_calibrate_1(RPCDeviceHeader header, int32_t channel, int32_t capacitor,
                          RPCResult* result, CLIENT* client) {
  Q85CalibrateArgs args;
  args.header = header;
  args.channel = channel;
  args.capacitor = capacitor;
  return ModelStubCall(client, Q85::kCalibrate, &Q85CalibrateArgs::xdr, &args, kRPCResultRoutine,
                       result);
}

clnt_stat q85_clearcalibration_1(RPCDeviceHeader header, RPCResult* result, CLIENT* client) {
  return HeaderCall(Q85::kClearCalibration, header, result, client);
}

// The largest request of this program: header and calibrations together make a 1216-byte record,
// which is the size kQ85ArgumentArea is checked against. The calibrations are copied into the
// parameter and again into the record.
clnt_stat q85_setcalibration_1(RPCDeviceHeader header, Q85Calibrations calibrations,
                               RPCResult* result, CLIENT* client) {
  return Call<Q85CalibrationsArgs>(Q85::kSetCalibration, header, calibrations, result, client);
}

clnt_stat q85_sendinterlockcommand_1(RPCDeviceHeader header, InterlockCommand command,
                                     RPCResult* result, CLIENT* client) {
  return Call<Q85InterlockArgs>(Q85::kSendInterlockCommand, header, command, result, client);
}

clnt_stat q85_setdosimetry_1(RPCDeviceHeader header, Q85DosimetrySettings settings,
                             RPCResult* result, CLIENT* client) {
  return Call<Q85DosimetryArgs>(Q85::kSetDosimetry, header, settings, result, client);
}

clnt_stat q85_setbeamenable_1(RPCDeviceHeader header, bool_t enable, RPCResult* result,
                              CLIENT* client) {
  return Call<Q85BeamEnableArgs>(Q85::kSetBeamEnable, header, enable, result, client);
}

clnt_stat q85_setcompensation_1(RPCDeviceHeader header, Q85Compensation compensation,
                                RPCResult* result, CLIENT* client) {
  return Call<Q85CompensationArgs>(Q85::kSetCompensation, header, compensation, result, client);
}

// Answers from Q85::Facts() without a device, so it does not go through RPC_ServerCall.
bool q85_version_1_svc(ModelNoArgs*, RPCResult* result, svc_req*) {
  return ModelVersion(result, Q85::Facts().interfaceVersion);
}

bool q85_setconfiguration_1_svc(Q85ConfigurationArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ85* q85, KEL_Return* ret) { q85->SetConfiguration(args->arg, ret); });
}

// Goes around Serve because the command is called through KELDeviceX5 and not AbstractQ85.
bool q85_saveconfiguration_1_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  return RPC_ServerCall<Q85>(args->header, result, [&](Q85* device, KEL_Return* ret) {
    static_cast<KELDeviceX5*>(device)->SaveConfiguration(ret);
  });
}

bool q85_setoutput_1_svc(Q85OutputArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ85* q85, KEL_Return* ret) { q85->SetOutput(args->arg, ret); });
}

// The capacitor is a plain integer in the record and becomes a Q85Capacitor only here, so the XDR
// routine needs no knowledge of the enumeration.
bool q85_calibrate_1_svc(Q85CalibrateArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result, [&](AbstractQ85* q85, KEL_Return* ret) {
    q85->Calibrate(args->channel, static_cast<Q85Capacitor>(args->capacitor), ret);
  });
}

bool q85_clearcalibration_1_svc(ModelHeaderArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ85* q85, KEL_Return* ret) { q85->ClearCalibration(ret); });
}

bool q85_setcalibration_1_svc(Q85CalibrationsArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ85* q85, KEL_Return* ret) { q85->SetCalibration(args->arg, ret); });
}

bool q85_sendinterlockcommand_1_svc(Q85InterlockArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result, [&](AbstractQ85* q85, KEL_Return* ret) {
    q85->SendInterlockCommand(args->arg, ret);
  });
}

bool q85_setdosimetry_1_svc(Q85DosimetryArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ85* q85, KEL_Return* ret) { q85->SetDosimetry(args->arg, ret); });
}

// AbstractQ85 is given a condition, not the wire integer: 0 disables and a nonzero value enables.
bool q85_setbeamenable_1_svc(Q85BeamEnableArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ85* q85, KEL_Return* ret) { q85->SetBeamEnable(args->arg != 0, ret); });
}

bool q85_setcompensation_1_svc(Q85CompensationArgs* args, RPCResult* result, svc_req*) {
  return Serve(args->header, result,
               [&](AbstractQ85* q85, KEL_Return* ret) { q85->SetCompensation(args->arg, ret); });
}

}  // namespace KEL_RPC

// The suffix 1 is the program version; the Q51's dispatcher for the same program number ends in 3
// and has its own table.
void q85_service_program_1(svc_req* request, SVCXPRT* transport) {
  DispatchModelProgram(request, transport, kProcedures);
}

// The version is part of the Service_T type, which keeps this instance apart from the Q51's.
std::shared_ptr<KEL_RPC::Service> Q85::Service() {
  return Service_T<kQ85Program, kQ85Version, &q85_service_program_1>::Instance();
}
