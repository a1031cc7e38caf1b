/*
 * Declares the contract shared by callers and servers of the R88X commands. A stub and its _svc
 * counterpart meet through a procedure number and an argument record whose XDR routine serves both
 * directions. Most records are ModelArgs aliases, while calibration has a struct of its own
 * because it sends two integers. Apart from the version query, each command starts with an
 * RPCDeviceHeader that says which device it is for.
 */
#ifndef DEVCTL_RPC_R88XPROGRAM_H
#define DEVCTL_RPC_R88XPROGRAM_H

// Program 20000003 version 4, the R88X's: the stubs, the server procedures
// and the dispatcher. Procedure 7 is not served.

#include "KELModelProgram.h"
#include "KELModelRecordsXdr.h"

namespace KEL_RPC {

// Client and server must agree on this pair. The _4 in the function names follows the version, so
// a new version calls for a new set of names.
constexpr unsigned long kR88XProgram = 20000003;
constexpr unsigned long kR88XVersion = 4;
// Only this number is defined here. The other procedures take theirs from constants of the R88X
// class, such as R88X::kCalibrate.
constexpr uint32_t kR88XVersionProcedure = 1;

using R88XConfigurationArgs = ModelArgs<R88XVariableConfiguration, xdr_R88XVariableConfiguration>;
using R88XEncoderArgs = ModelArgs<R88XEncoderConfiguration, xdr_R88XEncoderConfiguration>;
using R88XWaveformArgs = ModelArgs<R88XAnalogOutputWaveform, xdr_R88XAnalogOutputWaveform>;
using R88XCalibrationArgs = ModelArgs<R88XCalibrations, xdr_R88XCalibrations>;
using R88XOutputArgs = ModelArgs<R88XOutput, xdr_R88XOutput>;
using R88XCompensationArgs = ModelArgs<R88XCompensation, xdr_R88XCompensation>;

// Calibrate's one argument record: the header, the integer, the range.
struct R88XCalibrateArgs {
  // Members stand in the order in which xdr_R88XCalibrateArgs sends them. The routine's order, not
  // this one, decides the wire layout.
  RPCDeviceHeader header;
  int32_t argument = 0;
  // Kept as int32_t so that xdr_int can work on it directly. The server procedure converts it to
  // the enum.
  int32_t range = 0;  // R88XRange
};
bool_t xdr_R88XCalibrateArgs(XDR* xdrs, R88XCalibrateArgs* args);

clnt_stat r88x_version_4(RPCResult* result, CLIENT* client);
// Records come by const reference and are copied into the argument record, so the caller's object
// is not changed and need only last for the call.
clnt_stat r88x_setconfiguration_4(RPCDeviceHeader header,
                                  const R88XVariableConfiguration& configuration, RPCResult* result,
                                  CLIENT* client);
clnt_stat r88x_saveconfiguration_4(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat r88x_setencoderconfiguration_4(RPCDeviceHeader header,
                                         const R88XEncoderConfiguration& configuration,
                                         RPCResult* result, CLIENT* client);
clnt_stat r88x_setoutputwaveform_4(RPCDeviceHeader header, const R88XAnalogOutputWaveform& waveform,
                                   RPCResult* result, CLIENT* client);
// Both values are sent as given, and range carries an R88XRange as an integer.
clnt_stat r88x_calibrate_4(RPCDeviceHeader header, int32_t argument, int32_t range,
                           RPCResult* result, CLIENT* client);
clnt_stat r88x_clearcalibration_4(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat r88x_zeroencoder_4(RPCDeviceHeader header, RPCResult* result, CLIENT* client);
clnt_stat r88x_setcalibration_4(RPCDeviceHeader header, const R88XCalibrations& calibrations,
                                RPCResult* result, CLIENT* client);
clnt_stat r88x_setoutput_4(RPCDeviceHeader header, const R88XOutput& output, RPCResult* result,
                           CLIENT* client);
clnt_stat r88x_setcompensation_4(RPCDeviceHeader header, const R88XCompensation& compensation,
                                 RPCResult* result, CLIENT* client);

// The definitions leave the svc_req unnamed: they work from the decoded argument alone.
bool r88x_version_4_svc(ModelNoArgs* args, RPCResult* result, svc_req* request);
bool r88x_setconfiguration_4_svc(R88XConfigurationArgs* args, RPCResult* result, svc_req* request);
bool r88x_saveconfiguration_4_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool r88x_setencoderconfiguration_4_svc(R88XEncoderArgs* args, RPCResult* result, svc_req* request);
bool r88x_setoutputwaveform_4_svc(R88XWaveformArgs* args, RPCResult* result, svc_req* request);
bool r88x_calibrate_4_svc(R88XCalibrateArgs* args, RPCResult* result, svc_req* request);
// Save, clear and zero share ModelHeaderArgs, so the compiler cannot tell their procedures apart.
// The table row alone decides which one a number runs.
bool r88x_clearcalibration_4_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool r88x_zeroencoder_4_svc(ModelHeaderArgs* args, RPCResult* result, svc_req* request);
bool r88x_setcalibration_4_svc(R88XCalibrationArgs* args, RPCResult* result, svc_req* request);
bool r88x_setoutput_4_svc(R88XOutputArgs* args, RPCResult* result, svc_req* request);
bool r88x_setcompensation_4_svc(R88XCompensationArgs* args, RPCResult* result, svc_req* request);

}  // namespace KEL_RPC

// Declared globally, so the KEL_RPC types are qualified here. The definition must stay global too,
// to match.
void r88x_service_program_4(KEL_RPC::svc_req* request, KEL_RPC::SVCXPRT* transport);

#endif
