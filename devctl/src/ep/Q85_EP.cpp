/*
 * Carries Q85 commands out to the real-time process and brings its answers back into the device
 * object. Each command method turns its arguments into a byte payload and passes it through
 * Forward to the shared forwarder. A reply is matched to its command through the outgoing message
 * it answers, and a record echoed in it is stored on the device before the caller's callback runs.
 * Unsolicited messages take a separate path, which splits them into status messages, calibration
 * records and real-time data.
 */
#include "Q85_EP.h"

#include <vector>

#include "KELByteOrder.h"
#include "KELLoopMessage.h"
#include "models/Q85Images.h"

namespace {

AbstractQ85* MakeEndpoint(Q85* device) { return new Q85_EP(device); }

// The vector starts zero-filled, so a byte the encoder leaves unwritten goes out as 0. Callers
// hold the result in a local, which keeps the bytes alive until Forward has returned.
template <class R>
std::vector<unsigned char> Image(const R& record, unsigned size) {
  std::vector<unsigned char> bytes(size);
  q85image::Encode(record, bytes.data(), size);
  return bytes;
}

}  // namespace

KEL_REGISTER_DEVICEX5_ENDPOINT(Q85, &MakeEndpoint)

Q85_EP::Q85_EP(Q85* device) : m_device(device), m_forward(device) {}

bool Q85_EP::Forward(unsigned char command, const char* name, const unsigned char* data,
                     unsigned length, KEL_Return* result) {
  return m_forward.Forward(0, 0, command, name, data, length, result);
}

bool Q85_EP::SetConfiguration(const Q85VariableConfiguration& configuration, KEL_Return* result) {
  const auto bytes = Image(configuration, Q85::kConfigurationSize);
  return Forward(Q85::kSetConfiguration, "Q85_SetConfiguration", bytes.data(),
                 Q85::kConfigurationSize, result);
}

bool Q85_EP::SaveConfiguration(KEL_Return* result) {
  // A null pointer with length 0 marks a command that has no payload.
  return Forward(Q85::kSaveConfiguration, "Q85_SaveConfiguration", nullptr, 0, result);
}

bool Q85_EP::SetOutput(const Q85Output& output, KEL_Return* result) {
  const auto bytes = Image(output, Q85::kOutputSize);
  return Forward(Q85::kSetOutput, "Q85_SetOutput", bytes.data(), Q85::kOutputSize, result);
}

bool Q85_EP::Calibrate(int channel, Q85Capacitor capacitor, KEL_Return* result) {
  // Two little-endian 32-bit words, the channel at offset 0 and the capacitor at offset 4. Channel
  // 3 is sent as 03 00 00 00; a channel of -1 would go out as FF FF FF FF, since no range is
  // checked here.
  unsigned char payload[8];
  kelbytes::PutLE32(payload, static_cast<uint32_t>(channel));
  kelbytes::PutLE32(payload + 4, static_cast<uint32_t>(capacitor));
  return Forward(Q85::kCalibrate, "Q85_Calibrate", payload, sizeof payload, result);
}

bool Q85_EP::ClearCalibration(KEL_Return* result) {
  return Forward(Q85::kClearCalibration, "Q85_ClearCalibration", nullptr, 0, result);
}

bool Q85_EP::SetCalibration(const Q85Calibrations& calibrations, KEL_Return* result) {
  const auto bytes = Image(calibrations, Q85::kCalibrationsSize);
  return Forward(Q85::kSetCalibration, "Q85_SetCalibration", bytes.data(), Q85::kCalibrationsSize,
                 result);
}

bool Q85_EP::SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) {
  unsigned char payload[KELInterlockBoard::kPayloadSize];
  KELInterlockBoard::EncodePayload(command.loop, command.command, payload);
  return Forward(Q85::kSendInterlockCommand, "Q85_SendInterlockCommand", payload, sizeof payload,
                 result);
}

bool Q85_EP::SetDosimetry(const Q85DosimetrySettings& settings, KEL_Return* result) {
  const auto bytes = Image(settings, Q85::kDosimetrySize);
  return Forward(Q85::kSetDosimetry, "Q85_SetDosimetry", bytes.data(), Q85::kDosimetrySize, result);
}

bool Q85_EP::SetBeamEnable(bool enable, KEL_Return* result) {
  const unsigned char byte = enable ? 1 : 0;
  return Forward(Q85::kSetBeamEnable, "Q85_SetBeamEnable", &byte, 1, result);
}

bool Q85_EP::SetCompensation(const Q85Compensation& compensation, KEL_Return* result) {
  const auto bytes = Image(compensation, Q85::kCompensationSize);
  return Forward(Q85::kSetCompensation, "Q85_SetCompensation", bytes.data(), Q85::kCompensationSize,
                 result);
}

void Q85_EP::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  // A reply with no outgoing message attached is treated as command 0.
  KELLoopOutMessage* answered = message->GetOutMessage();
  const unsigned command = answered ? answered->GetCommand() : 0;
  // Starts with the reply's own error code and no data. An error therefore still reaches the
  // callback; it only keeps the record from being stored.
  KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode()));
  KEL_DataTypes echoed = KEL_DataNone;
  switch (command) {
    case Q85::kSetConfiguration:
      echoed = Q85::kVariableConfigurationType;
      break;
    case Q85::kSetOutput:
      echoed = Q85::kOutputType;
      break;
    // Clearing and setting are both answered with a full calibration record, so they share one
    // storing path.
    case Q85::kClearCalibration:
    case Q85::kSetCalibration:
      echoed = Q85::kCalibrationsType;
      break;
    case Q85::kSetCompensation:
      echoed = Q85::kCompensationType;
      break;
    // No record is stored for these, but they still go on to ReplyArrived and the callback.
    case Q85::kSaveConfiguration:
    case Q85::kCalibrate:
    case Q85::kSendInterlockCommand:
    case Q85::kSetDosimetry:
    case Q85::kSetBeamEnable:
      break;
    default:
      // The status replaces the message's own error code. The return comes before ReplyArrived, so
      // the forwarder is not told of a command this switch does not list.
      result.Status = KEL_UndefinedHeader;
      message->ProcessCallback(result);
      return;
  }
  // Runs for failed replies too, and ahead of the callback.
  m_forward.ReplyArrived(command);
  // The echoed record, when the reply is whole and carries no error.
  auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
  const KELLoopMessage::Message data = message->GetData();
  // The cast gives null for any other kind of message; nothing is stored then, yet the callback
  // still runs.
  if (echoed != KEL_DataNone && nine && !nine->GetError() && data.data) {
    switch (static_cast<uint32_t>(echoed)) {
      case Q85::kVariableConfigurationType:
        // The length must match exactly. A shorter or longer image is dropped without changing the
        // status given to the callback. The configuration goes through StoreConfiguration, while
        // the other records go straight to the record store.
        if (data.length == Q85::kConfigurationSize)
          m_device->StoreConfiguration(
              q85image::Decode<Q85VariableConfiguration>(data.data, data.length));
        break;
      case Q85::kOutputType:
        if (data.length == Q85::kOutputSize) {
          const auto record = q85image::Decode<Q85Output>(data.data, data.length);
          m_device->records().Store(echoed, &record);
        }
        break;
      case Q85::kCalibrationsType:
        if (data.length == Q85::kCalibrationsSize) {
          const auto record = q85image::Decode<Q85Calibrations>(data.data, data.length);
          m_device->records().Store(echoed, &record);
        }
        break;
      case Q85::kCompensationType:
        if (data.length == Q85::kCompensationSize) {
          const auto record = q85image::Decode<Q85Compensation>(data.data, data.length);
          m_device->records().Store(echoed, &record);
        }
        break;
      default:
        break;
    }
  }
  // Comes last so that the callback finds the echoed record already stored.
  message->ProcessCallback(result);
}

void Q85_EP::ProcessStatusMessage(const unsigned char* data, unsigned length) {
  // A short message is dropped whole, so no part of it updates the device; bytes beyond
  // kStatusUsed are accepted and not needed.
  if (length < kStatusUsed) return;
  const Q85Data sample = q85image::Decode<Q85Data>(data + kStatusDataOffset, Q85::kDataSize);
  const Q85AuxiliaryReadbacks readbacks = q85image::Decode<Q85AuxiliaryReadbacks>(
      data + kStatusReadbacksOffset, Q85::kAuxiliaryReadbacksSize);
  const unsigned char* at = data + kStatusDiagnosticsOffset;
  const KEL_DeviceDiagnostics diagnostics = KELEndpointForward::DecodeDiagnostics(at);
  m_device->StoreData(sample);
  m_device->records().Store(Q85::kAuxiliaryReadbacksType, &readbacks);
  m_device->ProcessDeviceDiagnostics(diagnostics);
}

void Q85_EP::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  auto* nine = dynamic_cast<KELLoopInMessage9Bit*>(message);
  if (!nine) return;
  const KELLoopMessage::Message data = nine->GetData();
  // Persistent messages carry the status block and end here even without data, so they never reach
  // the data type test below.
  if (nine->IsPersistentMessage()) {
    if (data.data) ProcessStatusMessage(data.data, data.length);
    return;
  }
  // A calibration record that arrives unasked replaces the stored one. One of the wrong size is
  // discarded here and not passed on as real-time data.
  if (nine->GetDataType() == Q85::kCalibrationsType) {
    if (data.data && data.length == Q85::kCalibrationsSize) {
      const auto record = q85image::Decode<Q85Calibrations>(data.data, data.length);
      m_device->records().Store(Q85::kCalibrationsType, &record);
    }
    return;
  }
  // The real-time databases go to the device.
  uint32_t ignored = 0;
  // The call needs somewhere to write its last argument, but the value is not read afterwards.
  KELEndpointForward::RealTimeMessage(m_device, message, &ignored);
}
