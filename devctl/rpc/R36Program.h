/*
 * Pairs each client stub with a server procedure for one ONC RPC program. The stub's suffix
 * carries the program version, and the server side adds _svc to the same name. Procedures that
 * take a record name a ModelArgs alias that binds the record type to its XDR routine, so both ends
 * refer to one encoding. A command reaches its server procedure through the dispatcher, declared
 * last, by procedure number.
 */
#ifndef DEVCTL_RPC_R36PROGRAM_H
#define DEVCTL_RPC_R36PROGRAM_H

// Program 20000008 version 1, the R36's: the stubs, the server procedures
// and the dispatcher. Procedures 5 and 7 do not exist.

#include "KELModelProgram.h"
#include "KELModelRecords.h"
#include "KELModelRecordsXdr.h"

namespace KEL_RPC {

// Program and version together select the service, so client and server must agree on both. The
// literal is decimal, 0x1312D08 in hex.
constexpr unsigned long kR36Program = 20000008;
constexpr unsigned long kR36Version = 1;
// These numbers travel in each call, so renumbering one breaks peers built with the old value.
// Keep the gaps as they are.
constexpr uint32_t kR36VersionProcedure = 1;
constexpr uint32_t kR36SetConfiguration = 2;
constexpr uint32_t kR36SaveConfiguration = 3;
constexpr uint32_t kR36SetOutput = 4;
constexpr uint32_t kR36Calibrate = 6;
constexpr uint32_t kR36ClearCalibration = 8;
constexpr uint32_t kR36SetCalibration = 9;
constexpr uint32_t kR36SetCompensation = 10;
constexpr uint32_t kR36EnablePid = 11;
constexpr uint32_t kR36SetPidParameters = 12;

using R36ConfigurationArgs = ModelArgs<R36VariableConfiguration, xdr_R36VariableConfiguration>;
using R36OutputArgs = ModelArgs<R36Output, xdr_R36Output>;
using R36CalibrateArgs = ModelArgs<int32_t, xdr_int>;
using R36CalibrationsArgs = ModelArgs<R36Calibrations, xdr_R36Calibrations>;
using R36CompensationsArgs = ModelArgs<R36Compensations, xdr_R36Compensations>;
using R36PidArgsArgs = ModelArgs<R36PidArgs, xdr_R36PidArgs>;
using R36PidSetupArgs = ModelArgs<R36PidSetup, xdr_R36PidSetup>;

// Takes no device header, unlike the stubs below. As usual in ONC RPC, the clnt_stat tells how the
// call itself went, while the procedure's answer arrives in result.
clnt_stat r36_version_1(RPCResult* result, CLIENT* client);
clnt_stat r36_setconfiguration_1(RPCDeviceHeader header, R36VariableConfiguration configuration,
                                 RPCResult* result, CLIENT* client);
clnt_stat r36_saveconfiguration_1(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat r36_setoutput_1(RPCDeviceHeader header, R36Output output, RPCResult* result,
                          CLIENT* client);
// The command is a bare int32_t, so its alias uses xdr_int instead of a record routine.
clnt_stat r36_calibrate_1(RPCDeviceHeader header, int32_t command, RPCResult* result,
                          CLIENT* client);
clnt_stat r36_clearcalibration_1(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat r36_setcalibration_1(RPCDeviceHeader header, R36Calibrations calibrations,
                               RPCResult* result, CLIENT* client);
clnt_stat r36_setcompensation_1(RPCDeviceHeader header, R36Compensations compensations,
                                RPCResult* result, CLIENT* client);
// R36PidArgs goes with this procedure and R36PidSetup with the next. The similar aliases
// R36PidArgsArgs and R36PidSetupArgs are not interchangeable.
clnt_stat r36_enablepid_1(RPCDeviceHeader header, R36PidArgs args, RPCResult* result,
                          CLIENT* client);
clnt_stat r36_setpidparameters_1(RPCDeviceHeader header, R36PidSetup setup, RPCResult* result,
                                 CLIENT* client);

bool r36_version_1_svc(ModelNoArgs* args, RPCResult* result, svc_req* request);
bool r36_setconfiguration_1_svc(R36ConfigurationArgs* args, RPCResult* result, svc_req* request);
bool r36_saveconfiguration_1_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool r36_setoutput_1_svc(R36OutputArgs* args, RPCResult* result, svc_req* request);
bool r36_calibrate_1_svc(R36CalibrateArgs* args, RPCResult* result, svc_req* request);
bool r36_clearcalibration_1_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool r36_setcalibration_1_svc(R36CalibrationsArgs* args, RPCResult* result, svc_req* request);
bool r36_setcompensation_1_svc(R36CompensationsArgs* args, RPCResult* result, svc_req* request);
bool r36_enablepid_1_svc(R36PidArgsArgs* args, RPCResult* result, svc_req* request);
bool r36_setpidparameters_1_svc(R36PidSetupArgs* args, RPCResult* result, svc_req* request);

}  // namespace KEL_RPC

// Sits outside KEL_RPC, hence the qualified types. The signature is that of an ONC RPC dispatch
// function.
void r36_service_program_1(KEL_RPC::svc_req* request, KEL_RPC::SVCXPRT* transport);

#endif
