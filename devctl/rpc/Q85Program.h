#ifndef DEVCTL_RPC_Q85PROGRAM_H
#define DEVCTL_RPC_Q85PROGRAM_H

// Program 20000004 version 1, the Q85's: the stubs, the server procedures
// and the dispatcher. The same program number carries the Q51's version 3;
// each version is a program of its own (its own dispatcher and service,
// registered with the portmapper under its own version).

#include <cstddef>

#include "KELDeviceRecords.h"
#include "KELModelProgram.h"
#include "KELModelRecordsXdr.h"

namespace KEL_RPC {

constexpr unsigned long kQ85Program = 20000004;
constexpr unsigned long kQ85Version = 1;
constexpr uint32_t kQ85VersionProcedure = 1;

using Q85ConfigurationArgs = ModelArgs<Q85VariableConfiguration, xdr_Q85VariableConfiguration>;
using Q85OutputArgs = ModelArgs<Q85Output, xdr_Q85Output>;
using Q85CalibrationsArgs = ModelArgs<Q85Calibrations, xdr_Q85Calibrations>;
using Q85InterlockArgs = ModelArgs<InterlockCommand, xdr_InterlockCommand>;
using Q85DosimetryArgs = ModelArgs<Q85DosimetrySettings, xdr_Q85DosimetrySettings>;
using Q85BeamEnableArgs = ModelArgs<bool_t, xdr_bool>;
using Q85CompensationArgs = ModelArgs<Q85Compensation, xdr_Q85Compensation>;

// Calibrate's two values after the header: the channel, then the capacitor.
struct Q85CalibrateArgs {
  RPCDeviceHeader header;
  int32_t channel = 0;
  int32_t capacitor = 0;

  static bool_t xdr(XDR* xdrs, void* record);
};

// Every request is decoded into a zeroed area of the size of the largest
// argument record (the header and the calibrations); the records holding a
// double start at byte 16.
constexpr std::size_t kQ85ArgumentArea = 1216;
static_assert(sizeof(Q85CalibrationsArgs) == kQ85ArgumentArea, "largest argument record");
static_assert(sizeof(Q85ConfigurationArgs) <= kQ85ArgumentArea &&
                  sizeof(Q85CompensationArgs) <= kQ85ArgumentArea,
              "argument area");
static_assert(offsetof(Q85ConfigurationArgs, arg) == 16 && offsetof(Q85DosimetryArgs, arg) == 16,
              "payload of a record with a double");

clnt_stat q85_version_1(RPCResult* result, CLIENT* client);
clnt_stat q85_setconfiguration_1(RPCDeviceHeader header, Q85VariableConfiguration configuration,
                                 RPCResult* result, CLIENT* client);
clnt_stat q85_saveconfiguration_1(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat q85_setoutput_1(RPCDeviceHeader header, Q85Output output, RPCResult* result,
                          CLIENT* client);
clnt_stat q85_calibrate_1(RPCDeviceHeader header, int32_t channel, int32_t capacitor,
                          RPCResult* result, CLIENT* client);
clnt_stat q85_clearcalibration_1(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat q85_setcalibration_1(RPCDeviceHeader header, Q85Calibrations calibrations,
                               RPCResult* result, CLIENT* client);
clnt_stat q85_sendinterlockcommand_1(RPCDeviceHeader header, InterlockCommand command,
                                     RPCResult* result, CLIENT* client);
clnt_stat q85_setdosimetry_1(RPCDeviceHeader header, Q85DosimetrySettings settings,
                             RPCResult* result, CLIENT* client);
clnt_stat q85_setbeamenable_1(RPCDeviceHeader header, bool_t enable, RPCResult* result,
                              CLIENT* client);
clnt_stat q85_setcompensation_1(RPCDeviceHeader header, Q85Compensation compensation,
                                RPCResult* result, CLIENT* client);

bool q85_version_1_svc(ModelNoArgs* args, RPCResult* result, svc_req* request);
bool q85_setconfiguration_1_svc(Q85ConfigurationArgs* args, RPCResult* result, svc_req* request);
bool q85_saveconfiguration_1_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool q85_setoutput_1_svc(Q85OutputArgs* args, RPCResult* result, svc_req* request);
bool q85_calibrate_1_svc(Q85CalibrateArgs* args, RPCResult* result, svc_req* request);
bool q85_clearcalibration_1_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool q85_setcalibration_1_svc(Q85CalibrationsArgs* args, RPCResult* result, svc_req* request);
bool q85_sendinterlockcommand_1_svc(Q85InterlockArgs* args, RPCResult* result, svc_req* request);
bool q85_setdosimetry_1_svc(Q85DosimetryArgs* args, RPCResult* result, svc_req* request);
bool q85_setbeamenable_1_svc(Q85BeamEnableArgs* args, RPCResult* result, svc_req* request);
bool q85_setcompensation_1_svc(Q85CompensationArgs* args, RPCResult* result, svc_req* request);

}  // namespace KEL_RPC

void q85_service_program_1(KEL_RPC::svc_req* request, KEL_RPC::SVCXPRT* transport);

#endif
