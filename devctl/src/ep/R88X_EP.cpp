/*
 * Forwards the R88X's commands to the real-time process and files its replies, status messages and
 * sweeps in the device's records. Each command method builds an image and passes through Send to
 * m_forward; the matching record changes only when ProcessDeviceSpecificMessage receives the echo.
 * An echoed configuration in sweep mode creates the sweep history, and until that exists
 * StoreSweep leaves incoming sweeps alone. Sweep records are handed over by pointer rather than
 * copied, so their ownership moves from the message to StoreSweep and then to the history.
 */
#include "R88X_EP.h"

#include <algorithm>
#include <string>

#include "KELByteOrder.h"
#include "KELLoopMessage.h"
#include "R88X_Sim.h"
#include "models/KELStartupConfiguration.h"

namespace {

AbstractR88X* MakeEndpoint(R88X* device) { return new R88X_EP(device); }

// The record a command's reply echoes: its type and size.
struct Echo {
  unsigned char command;
  KEL_DataTypes type;
  unsigned size;
};

// Maps an answered command to the record its reply carries. A new command that echoes a record
// needs a row here, and its type needs a case in StoreEcho; without the row its reply ends as
// KEL_UndefinedHeader. Clearing and setting the calibration both yield the calibrations record.
const Echo kEchoes[] = {
    {R88X::kSetConfiguration, R88X::kConfigurationType, sizeof(R88XVariableConfiguration)},
    {R88X::kSetEncoderConfiguration, R88X::kEncoderConfigurationType,
     sizeof(R88XEncoderConfiguration)},
    {R88X::kSetOutputWaveform, R88X::kOutputWaveformType, sizeof(R88XAnalogOutputWaveform)},
    {R88X::kClearCalibration, R88X::kCalibrationsType, sizeof(R88XCalibrations)},
    {R88X::kSetCalibration, R88X::kCalibrationsType, sizeof(R88XCalibrations)},
    {R88X::kSetOutput, R88X::kOutputType, sizeof(R88XOutput)},
    {R88X::kSetCompensation, R88X::kCompensationType, sizeof(R88XCompensation)},
};

// Stores a record image of the type's own size; false for any other length.
template <class T>
bool StoreImage(R88X* device, KEL_DataTypes type, const unsigned char* image, unsigned length) {
  // The length must match before decoding, since R88XFromImage sees only a pointer. A null or
  // wrongly sized image leaves the old record in place.
  if (!image || length != sizeof(T)) return false;
  T record;
  R88XFromImage(image, &record);
  return device->records().Store(type, &record);
}

// Turns the run-time record type into the compile-time type StoreImage needs for its size check
// and decoding. A type without a case stores nothing and returns false.
bool StoreEcho(R88X* device, KEL_DataTypes type, const unsigned char* image, unsigned length) {
  switch (static_cast<uint32_t>(type)) {
    case R88X::kConfigurationType:
      return StoreImage<R88XVariableConfiguration>(device, type, image, length);
    case R88X::kEncoderConfigurationType:
      return StoreImage<R88XEncoderConfiguration>(device, type, image, length);
    case R88X::kOutputWaveformType:
      return StoreImage<R88XAnalogOutputWaveform>(device, type, image, length);
    case R88X::kCalibrationsType:
      return StoreImage<R88XCalibrations>(device, type, image, length);
    case R88X::kOutputType:
      return StoreImage<R88XOutput>(device, type, image, length);
    case R88X::kCompensationType:
      return StoreImage<R88XCompensation>(device, type, image, length);
    default:
      return false;
  }
}

}  // namespace

KEL_REGISTER_DEVICEX5_ENDPOINT(R88X, &MakeEndpoint)

R88X_EP::R88X_EP(R88X* device) : m_device(device), m_forward(device) {}

bool R88X_EP::StartUp() {
  KELDeviceX5* device = m_device;
  // The lambda receives the error text from PutInForce and writes it to the device's event log as
  // an error.
  return startupconfiguration::PutInForce<R88XVariableConfiguration>(
      m_device, [device](const char* text) { device->LogEvent(DeviceEventError, text); });
}

// The overload for raw bytes, chosen by its extra length argument. Commands without a payload pass
// nullptr and 0; the record overload below ends here too, so all commands leave through this one
// call.
bool R88X_EP::Send(unsigned char command, const char* name, const void* data, unsigned length,
                   KEL_Return* result) {
  return m_forward.Forward(0, 0, command, name, data, length, result);
}

template <class T>
bool R88X_EP::Send(unsigned char command, const char* name, const T& record, KEL_Return* result) {
  // The image lives on this stack frame and has exactly the length StoreImage will require when
  // the record is echoed back.
  unsigned char image[sizeof(T)];
  R88XToImage(record, image);
  return Send(command, name, image, sizeof image, result);
}

bool R88X_EP::SetConfiguration(const R88XVariableConfiguration& configuration, KEL_Return* result) {
  return Send(R88X::kSetConfiguration, "R88X_SetConfiguration", configuration, result);
}

bool R88X_EP::SaveConfiguration(KEL_Return* result) {
  return Send(R88X::kSaveConfiguration, "R88X_SaveConfiguration", nullptr, 0, result);
}

bool R88X_EP::SetOutput(const R88XOutput& output, KEL_Return* result) {
  return Send(R88X::kSetOutput, "R88X_SetOutput", output, result);
}

bool R88X_EP::SetEncoderConfiguration(const R88XEncoderConfiguration& configuration,
                                      KEL_Return* result) {
  return Send(R88X::kSetEncoderConfiguration, "R88X_SetEncoderConfiguration", configuration,
              result);
}

bool R88X_EP::SetOutputWaveform(const R88XAnalogOutputWaveform& waveform, KEL_Return* result) {
  return Send(R88X::kSetOutputWaveform, "R88X_SetOutputWaveform", waveform, result);
}

bool R88X_EP::Calibrate(int argument, R88XRange range, KEL_Return* result) {
  unsigned char payload[8];
  // Two little-endian words, argument first: argument 1 with a range of value 2 goes out as 01 00
  // 00 00 02 00 00 00.
  kelbytes::PutLE32(payload, static_cast<uint32_t>(argument));
  kelbytes::PutLE32(payload + 4, static_cast<uint32_t>(range));
  return Send(R88X::kCalibrate, "R88X_Calibrate", payload, sizeof payload, result);
}

bool R88X_EP::ClearCalibration(KEL_Return* result) {
  return Send(R88X::kClearCalibration, "R88X_ClearCalibration", nullptr, 0, result);
}

bool R88X_EP::ZeroEncoder(KEL_Return* result) {
  return Send(R88X::kZeroEncoder, "R88X_ZeroEncoder", nullptr, 0, result);
}

bool R88X_EP::SetCalibration(const R88XCalibrations& calibrations, KEL_Return* result) {
  return Send(R88X::kSetCalibration, "R88X_SetCalibration", calibrations, result);
}

bool R88X_EP::SetCompensation(const R88XCompensation& compensation, KEL_Return* result) {
  return Send(R88X::kSetCompensation, "R88X_SetCompensation", compensation, result);
}

void R88X_EP::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* answered = message->GetOutMessage();
  const unsigned command = answered ? answered->GetCommand() : 0;
  KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode()));
  const KELLoopMessage::Message data = message->GetData();
  switch (command) {
    // These replies carry no record to keep, so they only complete the command. The table from a
    // calibration comes later through ProcessAsynchronousMessage.
    case R88X::kSaveConfiguration:
    case R88X::kCalibrate:
    case R88X::kZeroEncoder:
      break;
    default: {
      const Echo* echo = nullptr;
      // The scan does not stop at a match, so if a command were listed twice its last row would
      // win.
      for (const Echo& e : kEchoes)
        if (e.command == command) echo = &e;
      if (!echo) {
        result.Status = KEL_UndefinedHeader;
        break;
      }
      // A failed store skips the steps below, so a malformed echo neither marks the configuration
      // valid nor creates a history. The status is left as the message gave it, and the reply
      // still counts as arrived.
      if (!StoreEcho(m_device, echo->type, data.data, data.length)) break;
      if (command == R88X::kSetConfiguration) {
        m_device->setConfigurationValid(true);
        // A sweep configuration keeps the real-time process's sweeps.
        if (m_device->configuration().acquisition.mode == R88X::kSweepMode)
          m_device->CreateSweepHistory(&R88X_Sim::FreeSweepRecord);
      }
      break;
    }
  }
  // An undefined command is not reported as arrived, yet its callback still runs and carries the
  // error.
  if (result.Status != KEL_UndefinedHeader) m_forward.ReplyArrived(command);
  message->ProcessCallback(result);
}

void R88X_EP::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
  if (!nine) return;
  const KELLoopMessage::Message data = nine->GetData();
  if (nine->IsPersistentMessage()) {
    // One check covers the sample from byte 0, the readbacks from 176 and the diagnostics from 244
    // to 275. A shorter message is dropped before any part is stored, so the three never come from
    // different messages.
    if (!data.data || data.length < kStatusSize) return;
    R88XData sample;
    R88XFromImage(data.data, &sample);
    m_device->StoreData(sample);
    R88XAuxiliaryReadbacks readbacks;
    R88XFromImage(data.data + kAuxiliaryOffset, &readbacks);
    m_device->records().Store(R88X::kAuxiliaryReadbacksType, &readbacks);
    const unsigned char* at = data.data + kDiagnosticsOffset;
    const KEL_DeviceDiagnostics diagnostics = KELEndpointForward::DecodeDiagnostics(at);
    KELDeviceX5* device = m_device;
    device->ProcessDeviceDiagnostics(diagnostics);
    return;
  }
  switch (static_cast<uint32_t>(nine->GetDataType())) {
    case R88X::kCalibrationsType:
      StoreImage<R88XCalibrations>(m_device, R88X::kCalibrationsType, data.data, data.length);
      return;
    case R88X::kSweepDataType:
      StoreSweep(message);
      return;
    default: {
      uint32_t ignored = 0;
      KELEndpointForward::RealTimeMessage(m_device, message, &ignored);
      return;
    }
  }
}

void R88X_EP::StoreSweep(KELLoopInMessage* message) {
  // Without a sweep history the message keeps its record and frees it.
  if (!m_device->hasSweepHistory()) return;
  const KELLoopMessage::Message data = message->GetData();
  R88X_Sim::SweepDescriptor descriptor;
  // The descriptor is read before the record is taken: on failure the message still owns the
  // record and nothing has to be freed here.
  if (!R88X_Sim::ReadSweepDescriptor(data.data, data.length, &descriptor)) return;
  // From here on this method owns the record, and each way out must either pass it to the history
  // or free it.
  unsigned char* record = R88X_Sim::TakeSweepRecord(message);
  if (!record) return;
  // The head: the sample's first 48 bytes; the points follow.
  R88XData head;
  // R88XFromImage decodes a full sample, but the record holds only its head. The zeroed buffer
  // supplies the remaining bytes, so decoding does not run on into the points; only fields from
  // the head are used below.
  unsigned char image[R88X::kDataSize] = {};
  std::copy(record, record + R88X_Sim::kSweepHeadSize, image);
  R88XFromImage(image, &head);
  R88XSweepData sweep{};
  sweep.time = head.time;
  sweep.status = head.status;
  sweep.tag = head.tag;
  std::copy(head.analogIn, head.analogIn + 4, sweep.analogIn);
  std::copy(head.analogOut, head.analogOut + 3, sweep.analogOut);
  sweep.flags = head.flags;
  // The count comes from the message, so it is capped at kMaxSweepPoints.
  sweep.pointsCount = std::min(descriptor.points, R88X_Sim::kMaxSweepPoints);
  // The points are the device's little-endian floats, taken in place.
  if (!m_device->StoreSweep(sweep, record, record + R88X_Sim::kSweepHeadSize))
    R88X_Sim::FreeSweepRecord(record);
}
