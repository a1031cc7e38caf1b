/*
 * Turns the commands for an R88X into calls of its model program. Records travel through
 * recordCall, commands without a record through headerCall, and calibration fills its two fields
 * itself. Each way ends in KELModelClientCall, which locks the device, fills the header and stores
 * the outcome in the result.
 */
#include "client/R88X_Client.h"

#include <memory>

#include "R88XProgram.h"
#include "client/KELRPCClientUtil.h"

using namespace KEL_RPC;

// The proxy keeps the pointer it is given, so the device has to outlive it.
AbstractR88X* R88X::NewClient(R88X* device) { return new R88X_Client(device); }

namespace {

// The argument record is built on the heap, so that its size, whatever Args is, does not weigh on
// the calling thread's stack. The unique_ptr keeps it alive through the exchange and frees it on
// return.
template <class Args, class T>
bool recordCall(R88X* device, uint32_t procedure, const T& record, KEL_Return* result) {
  std::unique_ptr<Args> args(new Args);
  args->arg = record;
  return KELModelClientCall(device, procedure, &Args::xdr, &args->header, args.get(), result);
}

// The header is small enough for the stack, and it is filled only under the device's lock.
bool headerCall(R88X* device, uint32_t procedure, KEL_Return* result) {
  ModelHeaderArgs args;
  return KELModelClientCall(device, procedure, &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>,
                            &args.header, &args, result);
}

}  // namespace

bool R88X_Client::SetConfiguration(const R88XVariableConfiguration& configuration,
                                   KEL_Return* result) {
  return recordCall<R88XConfigurationArgs>(m_device, R88X::kSetConfiguration, configuration,
                                           result);
}

bool R88X_Client::SaveConfiguration(KEL_Return* result) {
  return headerCall(m_device, R88X::kSaveConfiguration, result);
}

bool R88X_Client::SetOutput(const R88XOutput& output, KEL_Return* result) {
  return recordCall<R88XOutputArgs>(m_device, R88X::kSetOutput, output, result);
}

bool R88X_Client::SetEncoderConfiguration(const R88XEncoderConfiguration& configuration,
                                          KEL_Return* result) {
  return recordCall<R88XEncoderArgs>(m_device, R88X::kSetEncoderConfiguration, configuration,
                                     result);
}

bool R88X_Client::SetOutputWaveform(const R88XAnalogOutputWaveform& waveform, KEL_Return* result) {
  return recordCall<R88XWaveformArgs>(m_device, R88X::kSetOutputWaveform, waveform, result);
}

// Argument and range are two separate fields, which the single arg filled by recordCall cannot
// hold; this record therefore stays on the stack.
bool R88X_Client::Calibrate(int argument, R88XRange range, KEL_Return* result) {
  R88XCalibrateArgs args;
  args.argument = argument;
  args.range = range;
  return KELModelClientCall(m_device, R88X::kCalibrate,
                            &xdr_untyped<R88XCalibrateArgs, xdr_R88XCalibrateArgs>, &args.header,
                            &args, result);
}

bool R88X_Client::ClearCalibration(KEL_Return* result) {
  return headerCall(m_device, R88X::kClearCalibration, result);
}

bool R88X_Client::ZeroEncoder(KEL_Return* result) {
  return headerCall(m_device, R88X::kZeroEncoder, result);
}

bool R88X_Client::SetCalibration(const R88XCalibrations& calibrations, KEL_Return* result) {
  return recordCall<R88XCalibrationArgs>(m_device, R88X::kSetCalibration, calibrations, result);
}

bool R88X_Client::SetCompensation(const R88XCompensation& compensation, KEL_Return* result) {
  return recordCall<R88XCompensationArgs>(m_device, R88X::kSetCompensation, compensation, result);
}

// The callback gets the message's own error code and no data.
void R88X_Client::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}

void R88X_Client::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}
