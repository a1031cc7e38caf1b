/*
 * Fixes the contract between J84 clients and the server: procedure numbers, argument records and
 * the functions on each side. A command appears as a number, a client stub and an _svc function
 * taking the record the stub sends, and j84_service_program_2 joins the two ends at run time.
 * Changing a number or a record on one side only breaks the exchange with peers that still use the
 * former one.
 */
#ifndef DEVCTL_RPC_J84PROGRAM_H
#define DEVCTL_RPC_J84PROGRAM_H

// Program 20000005 version 2, the J84's: the stubs, the server procedures
// and the dispatcher.

#include "KELModelProgram.h"
#include "KELModelRecordsXdr.h"

namespace KEL_RPC {

// Program and version select the service; the procedure numbers below count only within this pair,
// so other models can reuse them.
constexpr unsigned long kJ84Program = 20000005;
constexpr unsigned long kJ84Version = 2;
// Numbering starts at 1 because DispatchModelProgram answers procedure 0 itself with an empty
// reply, before it looks at the table.
constexpr uint32_t kJ84VersionProcedure = 1;
// From here on, each procedure's arguments begin with an RPCDeviceHeader, whose deviceIDHash
// selects the device.
constexpr uint32_t kJ84SetConfiguration = 2;
constexpr uint32_t kJ84SaveConfiguration = 3;
constexpr uint32_t kJ84SetEncoderConfiguration = 4;
constexpr uint32_t kJ84SetTestPulseConfiguration = 5;
constexpr uint32_t kJ84ZeroEncoder = 6;
constexpr uint32_t kJ84CalibrateDiscriminators = 7;
constexpr uint32_t kJ84CalibrateHV = 8;
constexpr uint32_t kJ84SetCalibration = 9;
constexpr uint32_t kJ84ClearCalibration = 10;
constexpr uint32_t kJ84ClearOverflow = 11;

using J84ConfigurationArgs = ModelArgs<J84VariableConfiguration, xdr_J84VariableConfiguration>;
using J84EncoderArgs = ModelArgs<J84EncoderConfiguration, xdr_J84EncoderConfiguration>;
using J84TestPulseArgs = ModelArgs<J84TestPulseConfiguration, xdr_J84TestPulseConfiguration>;
using J84CalibrationArgs = ModelArgs<J84Calibrations, xdr_J84Calibrations>;
// The three int arguments share one shape.
using J84IntArgs = ModelArgs<int32_t, xdr_int>;

// In the stubs the result comes before the client, and the caller provides the result record that
// the reply is decoded into.
clnt_stat j84_version_2(RPCResult* result, CLIENT* client);
clnt_stat j84_setconfiguration_2(RPCDeviceHeader header, J84VariableConfiguration configuration,
                                 RPCResult* result, CLIENT* client);
// Sends the header alone, as zeroencoder and clearcalibration do.
clnt_stat j84_saveconfiguration_2(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat j84_setencoderconfiguration_2(RPCDeviceHeader header,
                                        J84EncoderConfiguration configuration, RPCResult* result,
                                        CLIENT* client);
clnt_stat j84_settestpulseconfiguration_2(RPCDeviceHeader header,
                                          J84TestPulseConfiguration configuration,
                                          RPCResult* result, CLIENT* client);
clnt_stat j84_zeroencoder_2(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat j84_calibratediscriminators_2(RPCDeviceHeader header, int32_t argument, RPCResult* result,
                                        CLIENT* client);
clnt_stat j84_calibratehv_2(RPCDeviceHeader header, int32_t argument, RPCResult* result,
                            CLIENT* client);
clnt_stat j84_setcalibration_2(RPCDeviceHeader header, J84Calibrations calibrations,
                               RPCResult* result, CLIENT* client);
clnt_stat j84_clearcalibration_2(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat j84_clearoverflow_2(RPCDeviceHeader header, int32_t channel, RPCResult* result,
                              CLIENT* client);

// The bool of an _svc function says whether a reply is due, not whether the command succeeded;
// that goes into result->status. The caller owns args and frees result through its XDR routine
// after the reply, so a message stored there must come from malloc.
bool j84_version_2_svc(ModelNoArgs* args, RPCResult* result, svc_req* request);
bool j84_setconfiguration_2_svc(J84ConfigurationArgs* args, RPCResult* result, svc_req* request);
bool j84_saveconfiguration_2_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool j84_setencoderconfiguration_2_svc(J84EncoderArgs* args, RPCResult* result, svc_req* request);
bool j84_settestpulseconfiguration_2_svc(J84TestPulseArgs* args, RPCResult* result,
                                         svc_req* request);
bool j84_zeroencoder_2_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool j84_calibratediscriminators_2_svc(J84IntArgs* args, RPCResult* result, svc_req* request);
bool j84_calibratehv_2_svc(J84IntArgs* args, RPCResult* result, svc_req* request);
bool j84_setcalibration_2_svc(J84CalibrationArgs* args, RPCResult* result, svc_req* request);
bool j84_clearcalibration_2_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool j84_clearoverflow_2_svc(J84IntArgs* args, RPCResult* result, svc_req* request);

}  // namespace KEL_RPC

// Declared outside KEL_RPC, hence the qualified parameter types; its address is a template
// argument of the service that J84::Service returns.
void j84_service_program_2(KEL_RPC::svc_req* request, KEL_RPC::SVCXPRT* transport);

#endif
