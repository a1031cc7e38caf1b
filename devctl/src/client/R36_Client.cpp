/*
 * Turns the commands for an R36 into calls of its model program. Configuration and output go
 * through KELModelWriteRecord, which also notes the answer's post number; the other records go
 * through Send, and commands without a record through SendHeader. Whichever way is taken,
 * KELModelClientCall locks the device and fills the header before the exchange.
 */
#include "client/R36_Client.h"

#include "R36Program.h"
#include "client/KELRPCClientUtil.h"

using namespace KEL_RPC;

// The proxy keeps the pointer it is given, so the device has to outlive it.
AbstractR36* R36::NewClient(R36* device) { return new R36_Client(device); }

namespace {

// The template argument Args picks the wire record and its XDR routine; T is deduced from the
// record passed in.
template <class Args, class T>
bool Send(R36* device, uint32_t procedure, const T& record, KEL_Return* result) {
  Args args;
  args.arg = record;
  return KELModelClientCall(device, procedure, &Args::xdr, &args.header, &args, result);
}

// The header is still empty here; KELModelClientCall fills it once it holds the lock and has a
// client.
bool SendHeader(R36* device, uint32_t procedure, KEL_Return* result) {
  ModelHeaderArgs args;
  return KELModelClientCall(device, procedure, &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>,
                            &args.header, &args, result);
}

}  // namespace

bool R36_Client::SetConfiguration(const R36VariableConfiguration& configuration,
                                  KEL_Return* result) {
  return KELModelWriteRecord<R36ConfigurationArgs>(m_device, kR36SetConfiguration, configuration,
                                                   R36::kConfigurationType, result);
}

bool R36_Client::SaveConfiguration(KEL_Return* result) {
  return SendHeader(m_device, kR36SaveConfiguration, result);
}

// Once the device has taken the output, posts it had read before that are not shown, so an old
// output cannot replace the new one.
bool R36_Client::SetOutput(const R36Output& output, KEL_Return* result) {
  return KELModelWriteRecord<R36OutputArgs>(m_device, kR36SetOutput, output, R36::kOutputType,
                                            result);
}

bool R36_Client::Calibrate(int command, KEL_Return* result) {
  return Send<R36CalibrateArgs>(m_device, kR36Calibrate, static_cast<int32_t>(command), result);
}

bool R36_Client::ClearCalibration(KEL_Return* result) {
  return SendHeader(m_device, kR36ClearCalibration, result);
}

bool R36_Client::SetCalibration(const R36Calibrations& calibrations, KEL_Return* result) {
  return Send<R36CalibrationsArgs>(m_device, kR36SetCalibration, calibrations, result);
}

bool R36_Client::SetCompensation(const R36Compensations& compensations, KEL_Return* result) {
  return Send<R36CompensationsArgs>(m_device, kR36SetCompensation, compensations, result);
}

// R36PidArgsArgs is the wire record: the header together with the R36PidArgs given here.
bool R36_Client::EnablePid(const R36PidArgs& args, KEL_Return* result) {
  return Send<R36PidArgsArgs>(m_device, kR36EnablePid, args, result);
}

bool R36_Client::SetPidParameters(const R36PidSetup& setup, KEL_Return* result) {
  return Send<R36PidSetupArgs>(m_device, kR36SetPidParameters, setup, result);
}

// Only the message's error code is passed on to its callback.
void R36_Client::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}

void R36_Client::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}
