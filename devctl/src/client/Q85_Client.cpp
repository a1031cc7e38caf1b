/*
 * Turns the commands for a Q85 into calls of its model program. Commands with a record are wrapped
 * by Send, those without go out as a bare header by SendHeader, and calibration, with its two
 * arguments, fills its record by hand. All of them end in KELModelClientCall, which takes the
 * device's lock, fills the header and reports the outcome in the result.
 */
#include "client/Q85_Client.h"

#include "Q85Program.h"
#include "client/KELRPCClientUtil.h"

using namespace KEL_RPC;

// The proxy keeps the pointer it is given, so the device has to outlive it.
AbstractQ85* Q85::NewClient(Q85* device) { return new Q85_Client(device); }

namespace {

// Args must offer a header, a member arg that record can be assigned to, and a static xdr routine;
// a new argument type has to follow that shape.
template <class Args, class T>
bool Send(Q85* device, uint32_t procedure, const T& record, KEL_Return* result) {
  Args args;
  args.arg = record;
  return KELModelClientCall(device, procedure, &Args::xdr, &args.header, &args, result);
}

// For procedures that need nothing beyond the device named in the header.
bool SendHeader(Q85* device, uint32_t procedure, KEL_Return* result) {
  ModelHeaderArgs args;
  return KELModelClientCall(device, procedure, &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>,
                            &args.header, &args, result);
}

}  // namespace

bool Q85_Client::SetConfiguration(const Q85VariableConfiguration& configuration,
                                  KEL_Return* result) {
  return Send<Q85ConfigurationArgs>(m_device, Q85::kSetConfiguration, configuration, result);
}

bool Q85_Client::SaveConfiguration(KEL_Return* result) {
  return SendHeader(m_device, Q85::kSaveConfiguration, result);
}

bool Q85_Client::SetOutput(const Q85Output& output, KEL_Return* result) {
  return Send<Q85OutputArgs>(m_device, Q85::kSetOutput, output, result);
}

// Two values travel here, channel and capacitor, so the single arg that Send fills does not fit.
bool Q85_Client::Calibrate(int channel, Q85Capacitor capacitor, KEL_Return* result) {
  Q85CalibrateArgs args;
  args.channel = channel;
  args.capacitor = capacitor;
  return KELModelClientCall(m_device, Q85::kCalibrate, &Q85CalibrateArgs::xdr, &args.header, &args,
                            result);
}

bool Q85_Client::ClearCalibration(KEL_Return* result) {
  return SendHeader(m_device, Q85::kClearCalibration, result);
}

bool Q85_Client::SetCalibration(const Q85Calibrations& calibrations, KEL_Return* result) {
  return Send<Q85CalibrationsArgs>(m_device, Q85::kSetCalibration, calibrations, result);
}

bool Q85_Client::SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) {
  return Send<Q85InterlockArgs>(m_device, Q85::kSendInterlockCommand, command, result);
}

bool Q85_Client::SetDosimetry(const Q85DosimetrySettings& settings, KEL_Return* result) {
  return Send<Q85DosimetryArgs>(m_device, Q85::kSetDosimetry, settings, result);
}

bool Q85_Client::SetBeamEnable(bool enable, KEL_Return* result) {
  return Send<Q85BeamEnableArgs>(m_device, Q85::kSetBeamEnable, bool_t{enable ? 1 : 0}, result);
}

bool Q85_Client::SetCompensation(const Q85Compensation& compensation, KEL_Return* result) {
  return Send<Q85CompensationArgs>(m_device, Q85::kSetCompensation, compensation, result);
}

// Completes the message with its own error code; no data reaches the callback.
void Q85_Client::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}

void Q85_Client::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}
