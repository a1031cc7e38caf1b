/*
 * Passes the hardware configuration word of a K71 to the real-time process and keeps the word that
 * comes back. StartUp sends it once, and the reply handler stores the answer under the record
 * type. Status messages go to the shared forwarder's decoder.
 */
#include "K71_EP.h"

#include "KELByteOrder.h"
#include "KELLoopMessage.h"

namespace {

const char kSetHardwareConfigurationName[] = "K71_SetHardwareConfiguration";

AbstractK71* MakeEndpoint(K71* device) { return new K71_EP(device); }

}  // namespace

KEL_REGISTER_DEVICEX5_ENDPOINT(K71, &MakeEndpoint)

K71_EP::K71_EP(K71* device) : m_device(device), m_forward(device) {}

bool K71_EP::StartUp() {
  // A K71 behind another controller has no real-time process of its own here.
  if (m_device->loopNumber() != 0) return true;
  KEL_Return result;
  // A failed send is only logged; start-up still succeeds.
  if (!SetHardwareConfiguration(K71HardwareConfiguration{0}, &result)) {
    KELDeviceX5* device = m_device;
    device->LogEvent(DeviceEventError, "Failed to get hardware configuration.");
  }
  return true;
}

bool K71_EP::Shutdown() { return true; }

bool K71_EP::SetHardwareConfiguration(const K71HardwareConfiguration& record, KEL_Return* result) {
  unsigned char payload[4];
  kelbytes::PutLE32(payload, record.word);
  return m_forward.Forward(0, 0, kSetHardwareConfiguration, kSetHardwareConfigurationName, payload,
                           sizeof payload, result);
}

void K71_EP::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* answered = message->GetOutMessage();
  const unsigned command = answered ? answered->GetCommand() : 0;
  KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode()));
  if (command == kSetHardwareConfiguration) {
    // Told for error replies too, before the payload is looked at.
    m_forward.ReplyArrived(command);
    uint32_t word = 0;
    // Only a reply that yields a word replaces the stored record.
    if (KELEndpointForward::ReplyWord(message, &word))
      m_device->records().Store(K71::kHardwareConfigurationType, &word);
  } else {
    result.Status = KEL_UndefinedHeader;
  }
  message->ProcessCallback(result);
}

void K71_EP::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  // The decoder wants somewhere to put a readback word, which this device has no record for.
  uint32_t ignored = 0;
  KELEndpointForward::RealTimeMessage(m_device, message, &ignored);
}
