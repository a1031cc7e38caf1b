/*
 * Turns the commands for a Q51 into calls of its model program. A command with a record wraps it
 * in that procedure's argument type, one without sends a bare header, and both end in
 * KELModelClientCall, which locks the device and fills the header. Configuration and output take
 * the write path instead, so that posts older than the write do not show after it. The secondary
 * FPGA image leaves this path and goes through the base device class.
 */
#include "client/Q51_Client.h"

#include "Q51Program.h"
#include "client/KELRPCClientUtil.h"

using namespace KEL_RPC;

// The proxy keeps the pointer it is given, so the device has to outlive it.
AbstractQ51* Q51::NewClient(Q51* device) { return new Q51_Client(device); }

namespace {

// The argument record can live on the stack, because the call has finished with it when it
// returns. The header is left for KELModelClientCall to fill.
template <class Args, class T>
bool Send(Q51* device, uint32_t procedure, const T& record, KEL_Return* result) {
  Args args;
  args.arg = record;
  return KELModelClientCall(device, procedure, &Args::xdr, &args.header, &args, result);
}

// For procedures without arguments of their own; the header alone tells which device is meant.
bool SendHeader(Q51* device, uint32_t procedure, KEL_Return* result) {
  ModelHeaderArgs args;
  return KELModelClientCall(device, procedure, &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>,
                            &args.header, &args, result);
}

}  // namespace

// The type constant names the record whose older posts are held back once the device has taken
// this write.
bool Q51_Client::SetConfiguration(const Q51VariableConfiguration& configuration,
                                  KEL_Return* result) {
  return KELModelWriteRecord<Q51ConfigurationArgs>(m_device, Q51::kSetConfiguration, configuration,
                                                   Q51::kVariableConfigurationType, result);
}

bool Q51_Client::SaveConfiguration(KEL_Return* result) {
  return SendHeader(m_device, Q51::kSaveConfiguration, result);
}

bool Q51_Client::SetOutput(const Q51Output& output, KEL_Return* result) {
  return KELModelWriteRecord<Q51OutputArgs>(m_device, Q51::kSetOutput, output, Q51::kOutputType,
                                            result);
}

bool Q51_Client::Calibrate(int channel, KEL_Return* result) {
  return Send<Q51CalibrateArgs>(m_device, Q51::kCalibrate, int32_t{channel}, result);
}

bool Q51_Client::ClearCalibration(KEL_Return* result) {
  return SendHeader(m_device, Q51::kClearCalibration, result);
}

bool Q51_Client::SetCalibration(const Q51Calibrations& calibrations, KEL_Return* result) {
  return Send<Q51CalibrationsArgs>(m_device, Q51::kSetCalibration, calibrations, result);
}

bool Q51_Client::UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) {
  // The device service's upload, not the model's override (which is us).
  return m_device->KELDeviceX5::UploadSecondaryFPGAFirmware(image, result);
}

bool Q51_Client::SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) {
  return Send<Q51InterlockArgs>(m_device, Q51::kSendInterlockCommand, command, result);
}

bool Q51_Client::SetDosimetry(const Q51DosimetrySettings& settings, KEL_Return* result) {
  return Send<Q51DosimetryArgs>(m_device, Q51::kSetDosimetry, settings, result);
}

// XDR's bool_t is an integer, hence the explicit 1 or 0.
bool Q51_Client::SetBeamEnable(bool enable, KEL_Return* result) {
  return Send<Q51BeamEnableArgs>(m_device, Q51::kSetBeamEnable, bool_t{enable ? 1 : 0}, result);
}

bool Q51_Client::SetCompensation(const Q51Compensation& compensation, KEL_Return* result) {
  return Send<Q51CompensationArgs>(m_device, Q51::kSetCompensation, compensation, result);
}

bool Q51_Client::ClearNVRAM(KEL_Return* result) {
  return SendHeader(m_device, Q51::kClearNVRAM, result);
}

// The length is only what the device is asked for; the buffer is measured against the bytes that
// come back.
bool Q51_Client::ReadNVRAM(unsigned int length, KEL_Return* result) {
  return KELModelReadNVRAM(m_device, &q51_readnvram_3, length, Q51::kNVRAMDataType,
                           "devctl::Q51_Client::ReadNVRAM", result);
}

// Nothing is decoded here: the message's own error code goes to its callback.
void Q51_Client::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}

void Q51_Client::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  CompleteInMessage(message);
}
