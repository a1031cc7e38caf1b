/*
 * Forwards the R36's commands to the real-time process and turns what comes back into the R36's
 * records. The command methods only encode and send; no record changes until the reply reaches
 * ProcessDeviceSpecificMessage, which picks the record type from the command being answered and
 * stores the echoed image. ProcessAsynchronousMessage takes what arrives unasked: status messages,
 * calibrations and other real-time messages. Both directions share m_forward, which sends a
 * command and is later told that its reply has arrived.
 */
#include "R36_EP.h"

#include "KELByteOrder.h"
#include "KELLoopMessage.h"

namespace {

AbstractR36* MakeEndpoint(R36* device) { return new R36_EP(device); }

// A record echoed in a reply, stored as the device's own.
template <class T>
void StoreEcho(R36* device, KEL_DataTypes type, const KELLoopMessage::Message& data) {
  // An image of any other length is dropped whole and the old record stays, because Decode gets a
  // bare pointer and cannot tell how many bytes follow it. The caller is not told, so the reply's
  // own error code still reaches the callback.
  if (!data.data || data.length != sizeof(T)) return;
  T record;
  r36image::Decode(data.data, &record);
  device->StoreRecord(type, &record);
}

}  // namespace

KEL_REGISTER_DEVICEX5_ENDPOINT(R36, &MakeEndpoint)

R36_EP::R36_EP(R36* device) : m_device(device), m_forward(device) {}

// Encodes into a stack buffer of exactly sizeof(T) bytes, the same length StoreEcho demands of the
// echo, so a record type sent this way needs an image as long as its struct.
template <class T>
bool R36_EP::SendRecord(unsigned char command, const char* name, const T& record,
                        KEL_Return* result) {
  unsigned char image[sizeof(T)];
  r36image::Encode(record, image);
  return m_forward.Forward(0, 0, command, name, image, sizeof image, result);
}

bool R36_EP::SetConfiguration(const R36VariableConfiguration& configuration, KEL_Return* result) {
  return SendRecord(R36::kSetConfiguration, "R36_SetConfiguration", configuration, result);
}

bool R36_EP::SaveConfiguration(KEL_Return* result) {
  return m_forward.Forward(0, 0, R36::kSaveConfiguration, "R36_SaveConfiguration", nullptr, 0,
                           result);
}

bool R36_EP::SetOutput(const R36Output& output, KEL_Return* result) {
  return SendRecord(R36::kSetOutput, "R36_SetOutput", output, result);
}

bool R36_EP::Calibrate(int command, KEL_Return* result) {
  unsigned char payload[4];
  // The payload is little-endian whatever the host's order: 3 goes out as 03 00 00 00, and -1
  // wraps to FF FF FF FF.
  kelbytes::PutLE32(payload, static_cast<uint32_t>(command));
  return m_forward.Forward(0, 0, R36::kCalibrate, "R36_Calibrate", payload, sizeof payload, result);
}

bool R36_EP::ClearCalibration(KEL_Return* result) {
  return m_forward.Forward(0, 0, R36::kClearCalibration, "R36_ClearCalibration", nullptr, 0,
                           result);
}

bool R36_EP::SetCalibration(const R36Calibrations& calibrations, KEL_Return* result) {
  return SendRecord(R36::kSetCalibration, "R36_SetCalibration", calibrations, result);
}

bool R36_EP::SetCompensation(const R36Compensations& compensations, KEL_Return* result) {
  return SendRecord(R36::kSetCompensation, "R36_SetCompensation", compensations, result);
}

bool R36_EP::EnablePid(const R36PidArgs& args, KEL_Return* result) {
  return SendRecord(R36::kEnablePid, "R36_Pid", args, result);
}

bool R36_EP::SetPidParameters(const R36PidSetup& setup, KEL_Return* result) {
  return SendRecord(R36::kSetPidParameters, "R36_PidSetup", setup, result);
}

bool R36_EP::SetHardwareConfiguration(const R36HardwareConfiguration& configuration,
                                      KEL_Return* result) {
  return SendRecord(kSetHardwareConfiguration, "R36_SetHardwareConfiguration", configuration,
                    result);
}

void R36_EP::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* answered = message->GetOutMessage();
  // The command is read from the outgoing message this one answers; 0 stands in when there is
  // none.
  const unsigned command = answered ? answered->GetCommand() : 0;
  KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode()));
  const KELLoopMessage::Message data = message->GetData();
  switch (command) {
    case R36::kSetConfiguration:
      StoreEcho<R36VariableConfiguration>(m_device, R36::kConfigurationType, data);
      break;
    case R36::kSetOutput:
      StoreEcho<R36Output>(m_device, R36::kOutputType, data);
      break;
    // Clearing is handled like setting: its reply must hold the whole table, which then replaces
    // the stored one.
    case R36::kClearCalibration:
    case R36::kSetCalibration:
      StoreEcho<R36Calibrations>(m_device, R36::kCalibrationsType, data);
      break;
    case R36::kSetCompensation:
      StoreEcho<R36Compensations>(m_device, R36::kCompensationsType, data);
      break;
    case R36::kSetPidParameters:
      StoreEcho<R36PidSetup>(m_device, R36::kPidSetupType, data);
      break;
    case kSetHardwareConfiguration:
      StoreEcho<R36HardwareConfiguration>(m_device, R36::kHardwareConfigurationType, data);
      break;
    case R36::kSaveConfiguration:
    case R36::kCalibrate:  // the calibration itself follows unsolicited
    case R36::kEnablePid:  // echoed, nothing kept
      break;
    default:
      result.Status = KEL_UndefinedHeader;
      break;
  }
  // An undefined command is not reported as an arrived reply, but the callback below runs either
  // way, so it sees KEL_UndefinedHeader.
  if (result.Status != KEL_UndefinedHeader) m_forward.ReplyArrived(command);
  message->ProcessCallback(result);
}

void R36_EP::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
  if (!nine) return;
  const KELLoopMessage::Message data = nine->GetData();
  if (nine->IsPersistentMessage()) {
    // One check covers all three parts: the sample starts at byte 0, the read-backs at 88, and the
    // diagnostics run from 108 to 139. A shorter message changes nothing, and bytes from 140 on
    // are ignored.
    if (!data.data || data.length < kStatusSize) return;
    R36Data sample;
    r36image::Decode(data.data, &sample);
    m_device->StoreSample(sample);
    R36AuxiliaryReadbacks readbacks;
    r36image::Decode(data.data + kReadbacksOffset, &readbacks);
    m_device->StoreRecord(R36::kAuxiliaryReadbacksType, &readbacks);
    const unsigned char* at = data.data + kDiagnosticsOffset;
    const KEL_DeviceDiagnostics diagnostics = KELEndpointForward::DecodeDiagnostics(at);
    KELDeviceX5* device = m_device;
    device->ProcessDeviceDiagnostics(diagnostics);
    return;
  }
  if (nine->GetDataType() == R36::kCalibrationsType) {
    StoreEcho<R36Calibrations>(m_device, R36::kCalibrationsType, data);
    return;
  }
  uint32_t ignored = 0;
  KELEndpointForward::RealTimeMessage(m_device, message, &ignored);
}
