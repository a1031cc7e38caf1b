/*
 * Declares what the two ends of the Q51's RPC program share: its numbers, the argument record of
 * each command, the client stubs and the server procedures. Each ModelArgs alias ties a payload
 * type to its XDR routine, so the stub that encodes a command and the procedure that receives it
 * use one definition of the record. Changing an alias therefore changes both ends at once, and a
 * peer built with the earlier form would no longer agree on the encoding.
 */
#ifndef DEVCTL_RPC_Q51PROGRAM_H
#define DEVCTL_RPC_Q51PROGRAM_H

// Program 20000004 version 3, the Q51's: the stubs, the server procedures
// and the dispatcher. The Q85 has version 1 of the same program number, as a
// program of its own (its own dispatcher and service, registered with the
// portmapper under its own version).

#include <cstddef>

#include "KELDeviceRecords.h"
#include "KELModelProgram.h"
#include "KELModelRecordsXdr.h"

namespace KEL_RPC {

// Program and version are unsigned long, as in the classic RPC interfaces, while procedure numbers
// here are uint32_t.
constexpr unsigned long kQ51Program = 20000004;
// The _3 in the names of the stubs, server procedures and dispatcher is this version.
constexpr unsigned long kQ51Version = 3;
// Numbering starts at 1 because ONC RPC reserves procedure 0 for the null call.
constexpr uint32_t kQ51VersionProcedure = 1;
// The NVRAM read's buffer: 65536 bytes for the sample (count 0), else the
// count asked, at most the whole store.
constexpr uint32_t kQ51NVRAMSampleBuffer = 65536;
// Twice the sample buffer. By the rule above, a count of 0 gets 65536 bytes, 4096 gets 4096, and
// 200000 is held to 131072.
constexpr uint32_t kQ51NVRAMSize = 131072;

using Q51ConfigurationArgs = ModelArgs<Q51VariableConfiguration, xdr_Q51VariableConfiguration>;
using Q51OutputArgs = ModelArgs<Q51Output, xdr_Q51Output>;
using Q51CalibrateArgs = ModelArgs<int32_t, xdr_int>;
using Q51CalibrationsArgs = ModelArgs<Q51Calibrations, xdr_Q51Calibrations>;
using Q51InterlockArgs = ModelArgs<InterlockCommand, xdr_InterlockCommand>;
using Q51DosimetryArgs = ModelArgs<Q51DosimetrySettings, xdr_Q51DosimetrySettings>;
using Q51BeamEnableArgs = ModelArgs<bool_t, xdr_bool>;
using Q51CompensationArgs = ModelArgs<Q51Compensation, xdr_Q51Compensation>;
using Q51ReadNVRAMArgs = ModelArgs<uint32_t, xdr_u_int>;

// A double usually needs 8-byte alignment, so padding may follow the header. This pins the
// in-memory offset at 16 and stops the build if a change to the header or a payload moves it.
static_assert(offsetof(Q51ConfigurationArgs, arg) == 16 && offsetof(Q51DosimetryArgs, arg) == 16,
              "payload of a record with a double");

// In the stubs the returned clnt_stat tells how the RPC itself went; the command's own outcome is
// in result.
clnt_stat q51_version_3(RPCResult* result, CLIENT* client);
clnt_stat q51_setconfiguration_3(RPCDeviceHeader header, Q51VariableConfiguration configuration,
                                 RPCResult* result, CLIENT* client);
clnt_stat q51_saveconfiguration_3(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat q51_setoutput_3(RPCDeviceHeader header, Q51Output output, RPCResult* result,
                          CLIENT* client);
clnt_stat q51_calibrate_3(RPCDeviceHeader header, int32_t channel, RPCResult* result,
                          CLIENT* client);
clnt_stat q51_clearcalibration_3(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat q51_setcalibration_3(RPCDeviceHeader header, Q51Calibrations calibrations,
                               RPCResult* result, CLIENT* client);
clnt_stat q51_sendinterlockcommand_3(RPCDeviceHeader header, InterlockCommand command,
                                     RPCResult* result, CLIENT* client);
clnt_stat q51_setdosimetry_3(RPCDeviceHeader header, Q51DosimetrySettings settings,
                             RPCResult* result, CLIENT* client);
// Takes bool_t and not bool because xdr_bool works on that type.
clnt_stat q51_setbeamenable_3(RPCDeviceHeader header, bool_t enable, RPCResult* result,
                              CLIENT* client);
clnt_stat q51_setcompensation_3(RPCDeviceHeader header, Q51Compensation compensation,
                                RPCResult* result, CLIENT* client);
clnt_stat q51_clearnvram_3(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat q51_readnvram_3(RPCDeviceHeader header, uint32_t count, FirmwareUpdate* result,
                          CLIENT* client);

// The server procedures receive an argument record that is already decoded and fill in result;
// none of them uses the request.
bool q51_version_3_svc(ModelNoArgs* args, RPCResult* result, svc_req* request);
bool q51_setconfiguration_3_svc(Q51ConfigurationArgs* args, RPCResult* result, svc_req* request);
bool q51_saveconfiguration_3_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool q51_setoutput_3_svc(Q51OutputArgs* args, RPCResult* result, svc_req* request);
bool q51_calibrate_3_svc(Q51CalibrateArgs* args, RPCResult* result, svc_req* request);
bool q51_clearcalibration_3_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool q51_setcalibration_3_svc(Q51CalibrationsArgs* args, RPCResult* result, svc_req* request);
bool q51_sendinterlockcommand_3_svc(Q51InterlockArgs* args, RPCResult* result, svc_req* request);
bool q51_setdosimetry_3_svc(Q51DosimetryArgs* args, RPCResult* result, svc_req* request);
bool q51_setbeamenable_3_svc(Q51BeamEnableArgs* args, RPCResult* result, svc_req* request);
bool q51_setcompensation_3_svc(Q51CompensationArgs* args, RPCResult* result, svc_req* request);
bool q51_clearnvram_3_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool q51_readnvram_3_svc(Q51ReadNVRAMArgs* args, FirmwareUpdate* result, svc_req* request);

}  // namespace KEL_RPC

// Declared outside KEL_RPC, hence the qualified parameter types.
void q51_service_program_3(KEL_RPC::svc_req* request, KEL_RPC::SVCXPRT* transport);

#endif
