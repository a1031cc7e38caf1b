/*
 * Turns J84 commands into remote calls by filling an argument struct and handing it, with its
 * header and XDR routine, to KELModelClientCall. Commands with a payload go through Call, those
 * without one through CallHeader, and the bool and KEL_Return of that call go straight back to the
 * caller. In-messages take a separate path and are only completed.
 */
#include "client/J84_Client.h"

#include "J84Program.h"
#include "client/KELRPCClientUtil.h"

using namespace KEL_RPC;

namespace {

// Args selects the wire format and must offer arg, header and a static xdr. It cannot be deduced
// from the decltype parameter, so callers have to name it.
template <class Args>
bool Call(J84* device, uint32_t procedure, const decltype(Args::arg)& arg, KEL_Return* result) {
  Args args;
  args.arg = arg;
  return KELModelClientCall(device, procedure, &Args::xdr, &args.header, &args, result);
}

bool CallHeader(J84* device, uint32_t procedure, KEL_Return* result) {
  ModelHeaderArgs args;
  return KELModelClientCall(device, procedure, &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>,
                            &args.header, &args, result);
}

}  // namespace

// The new proxy keeps only the device pointer, so the device must outlive it.
AbstractJ84* J84::NewClient(J84* device) { return new J84_Client(device); }

bool J84_Client::SetConfiguration(const J84VariableConfiguration& configuration,
                                  KEL_Return* result) {
  return Call<J84ConfigurationArgs>(m_device, kJ84SetConfiguration, configuration, result);
}

bool J84_Client::SaveConfiguration(KEL_Return* result) {
  return CallHeader(m_device, kJ84SaveConfiguration, result);
}

bool J84_Client::SetEncoderConfiguration(const J84EncoderConfiguration& configuration,
                                         KEL_Return* result) {
  return Call<J84EncoderArgs>(m_device, kJ84SetEncoderConfiguration, configuration, result);
}

bool J84_Client::SetTestPulseConfiguration(const J84TestPulseConfiguration& configuration,
                                           KEL_Return* result) {
  return Call<J84TestPulseArgs>(m_device, kJ84SetTestPulseConfiguration, configuration, result);
}

bool J84_Client::ZeroEncoder(KEL_Return* result) {
  return CallHeader(m_device, kJ84ZeroEncoder, result);
}

bool J84_Client::CalibrateDiscriminators(int argument, KEL_Return* result) {
  // CalibrateHV and ClearOverflow send the same J84IntArgs; only the procedure number tells the
  // three apart.
  return Call<J84IntArgs>(m_device, kJ84CalibrateDiscriminators, argument, result);
}

bool J84_Client::CalibrateHV(int argument, KEL_Return* result) {
  return Call<J84IntArgs>(m_device, kJ84CalibrateHV, argument, result);
}

bool J84_Client::SetCalibration(const J84Calibrations& calibrations, KEL_Return* result) {
  return Call<J84CalibrationArgs>(m_device, kJ84SetCalibration, calibrations, result);
}

bool J84_Client::ClearCalibration(KEL_Return* result) {
  return CallHeader(m_device, kJ84ClearCalibration, result);
}

bool J84_Client::ClearOverflow(int channel, KEL_Return* result) {
  return Call<J84IntArgs>(m_device, kJ84ClearOverflow, channel, result);
}

void J84_Client::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}

void J84_Client::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}
