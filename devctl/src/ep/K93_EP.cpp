/*
 * Runs the K93's start-up against its register block, serves the NVRAM commands from that mapping,
 * and forwards interlock and hardware configuration commands to the real-time process. StartUp
 * maps the block, reads the configuration out of it, sends that on, then syncs the identity and
 * looks for a sample to recover. The mapping pointer is shared between threads, so it is tested
 * and used under one lock; a null pointer means the NVRAM commands refuse. Replies and status
 * messages end up as single-word records in the device's store.
 */
#include "K93_EP.h"

#include <cstdio>

#include "KELByteOrder.h"
#include "KELInterlockBoard.h"
#include "KELLoopMessage.h"
#include "KELNvram.h"
#include "LogStamp.h"

namespace {

const char kSendInterlockCommandName[] = "K93_SendInterlockCommand";
const char kSetHardwareConfigurationName[] = "K93_SetHardwareConfiguration";

AbstractK93* MakeEndpoint(K93* device) { return new K93_EP(device); }

}  // namespace

KEL_REGISTER_DEVICEX5_ENDPOINT(K93, &MakeEndpoint)

K93_EP::K93_EP(K93* device) : m_device(device), m_forward(device) {}

K93_EP::~K93_EP() { Unmap(); }

bool K93_EP::mapped() const {
  std::lock_guard<std::mutex> guard(m_registerLock);
  return m_registers != nullptr;
}

// Takes the register lock, so it waits for an NVRAM command in progress. Calling it with the lock
// held would deadlock, as the mutex is not recursive. A second call finds a null pointer and
// changes nothing.
void K93_EP::Unmap() {
  std::lock_guard<std::mutex> guard(m_registerLock);
  m_registers.reset();
}

bool K93_EP::Shutdown() {
  Unmap();
  return true;
}

bool K93_EP::StartUp() {
  KELDeviceX5* device = m_device;
  // A K93 behind another controller has no registers of its own here.
  if (m_device->loopNumber() != 0) return true;

  devctl::osi::MemoryDevice memory(m_device->deviceName());
  // Without register access the device still starts: the last known configuration is marked new
  // and sent, and StartUp returns true with nothing mapped.
  if (!memory.open(true)) {
    device->LogEvent(DeviceEventError, "error opening /dev/mem");
    m_device->records().MarkNew(K93::kHardwareConfigurationType);
    // Zeroed first, so a read that fills nothing sends a zero word.
    K93HardwareConfiguration current{};
    m_device->records().Read(K93::kHardwareConfigurationType, &current);
    KEL_Return result;
    if (!SetHardwareConfiguration(current, &result))
      device->LogEvent(DeviceEventError, "Failed to get hardware configuration.");
    Shutdown();
    devctl::WriteStampedLine(stdout, "K93_EP started.");
    return true;
  }
  std::unique_ptr<devctl::osi::RegisterBlock> block =
      memory.map(nvram::REGISTER_BLOCK_ADDRESS, nvram::REGISTER_BLOCK_SIZE, true);
  // Unlike a failed open, a failed mapping makes start-up fail.
  if (!block) {
    device->LogEvent(DeviceEventError, "Error mapping registers.");
    memory.close();
    Shutdown();
    return false;
  }
  const uint32_t misc = block->read(nvram::K93_MISC_CONTROL);
  devctl::WriteStampedFormat(stdout, "K93 Misc. Ctl: %x", misc);
  {
    // Held only for the hand-over. The synchronous send below waits for a reply and must not keep
    // the register lock meanwhile.
    std::lock_guard<std::mutex> guard(m_registerLock);
    m_registers = std::move(block);
  }

  // The mask keeps bits 0-3 and 16-23: a register value of 0x12345678 gives 0x00340008.
  const K93HardwareConfiguration configuration{misc & kHardwareConfigurationMask};
  m_device->records().Store(K93::kHardwareConfigurationType, &configuration);
  KEL_Return sent;
  if (!SetHardwareConfiguration(configuration, &sent))
    device->LogEvent(DeviceEventError, "Failed to get hardware configuration.");

  {
    std::lock_guard<std::mutex> guard(m_registerLock);
    // Tested again because the lock was free during the send, and a Shutdown in that time would
    // have dropped the mapping.
    if (m_registers) {
      nvram::IdentityPort identity(*m_registers);
      const nvram::IdentityOutcome outcome =
          nvram::SyncIdentity(identity, device->serialNumber(), device->OSVersion().major);
      if (outcome.valid) device->setBaseboardSerialNumber(outcome.baseboardSerial.c_str());
      if (!outcome.event.empty()) device->LogEvent(DeviceEventInformation, outcome.event.c_str());
      KEL_Return recovery;
      // No buffer is passed: start-up only looks for a sample and raises the recovery flag if
      // there is one.
      RecoverLocked(nullptr, &recovery);
    }
  }
  memory.close();  // the mapping stays
  devctl::WriteStampedLine(stdout, "K93_EP started.");
  return true;
}

// The flag is cleared first and set again only from the callback for a found sample, so after the
// call it reflects this search alone. The caller must hold the register lock and have checked the
// mapping.
bool K93_EP::RecoverLocked(KELNVRAMBuffer* buffer, KEL_Return* result) {
  KELDeviceX5* device = m_device;
  device->setNvramRecoveryRequired(false);
  nvram::NvramPort port(*m_registers);
  return nvram::RecoverSample(port, buffer ? &buffer->size : nullptr,
                              buffer ? buffer->data : nullptr, result, [device](int32_t slice) {
                                device->setNvramRecoveryRequired(true);
                                device->LogEvent(DeviceEventInformation,
                                                 nvram::FoundSampleText(slice).c_str());
                              });
}

bool K93_EP::ReadNVRAM(unsigned int length, KEL_Return* result) {
  std::lock_guard<std::mutex> guard(m_registerLock);
  if (!m_registers) {
    result->Status = KEL_InvalidConfiguration;
    return false;
  }
  nvram::NvramPort port(*m_registers);
  // The recovery callback uses the Locked form because this method already holds the lock. The
  // busy mark is left to ReadCommand, which gets a callback to switch it.
  return nvram::ReadCommand(
      port, length, result, [this, result](KELNVRAMBuffer* b) { return RecoverLocked(b, result); },
      [this](bool on) { m_device->setBusy(on); });
}

bool K93_EP::ClearNVRAM(KEL_Return* result) {
  result->DataType = KEL_DataNone;
  result->Data = nullptr;
  std::lock_guard<std::mutex> guard(m_registerLock);
  if (!m_registers) {
    result->Status = KEL_InvalidConfiguration;
    return false;
  }
  m_device->setBusy(true);
  nvram::NvramPort port(*m_registers);
  const bool ok = port.clear();
  // Only a successful clear withdraws the recovery request; after a timeout the flag stays as it
  // was, and map uploads may still be refused.
  if (ok) {
    m_device->setNvramRecoveryRequired(false);
    result->Status = None;
  } else {
    result->Status = KEL_Timeout;
    result->Message = nvram::NOT_READY_TEXT;
  }
  m_device->setBusy(false);
  return ok;
}

KELLoopOutMessage* K93_EP::CreateRTPMessage(KELHardware* node, unsigned char command,
                                            const char* name, const unsigned char* data,
                                            unsigned length, KEL_Return* result) {
  return KELEndpointForward::CreateMessage(node, 0, 0, command, name, data, length, result);
}

bool K93_EP::SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) {
  unsigned char payload[KELInterlockBoard::kPayloadSize];
  KELInterlockBoard::EncodePayload(command.loop, command.command, payload);
  return m_forward.Send(CreateRTPMessage(m_device, K93::kSendInterlockCommand,
                                         kSendInterlockCommandName, payload, sizeof payload,
                                         result));
}

bool K93_EP::SetHardwareConfiguration(const K93HardwareConfiguration& record, KEL_Return* result) {
  unsigned char payload[4];
  kelbytes::PutLE32(payload, record.word);
  // Returns the send's outcome; the record itself changes only when the reply is handled.
  return m_forward.Send(CreateRTPMessage(m_device, kSetHardwareConfiguration,
                                         kSetHardwareConfigurationName, payload, sizeof payload,
                                         result));
}

void K93_EP::ProcessDeviceSpecificMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* answered = message->GetOutMessage();
  const unsigned command = answered ? answered->GetCommand() : 0;
  KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode()));
  // Doubles as the test for a known command: it stays KEL_DataNone for an unknown one, which then
  // skips both ReplyArrived and the store.
  KEL_DataTypes type = KEL_DataNone;
  switch (command) {
    case K93::kSendInterlockCommand:
      type = K93::kAuxiliaryReadbacksType;
      break;
    case kSetHardwareConfiguration:
      type = K93::kHardwareConfigurationType;
      break;
    default:
      result.Status = KEL_UndefinedHeader;
      break;
  }
  if (type != KEL_DataNone) {
    m_forward.ReplyArrived(command);
    uint32_t word = 0;
    if (KELEndpointForward::ReplyWord(message, &word)) m_device->records().Store(type, &word);
  }
  message->ProcessCallback(result);
}

void K93_EP::ProcessAsynchronousMessage(KELLoopInMessage* message) {
  uint32_t readbacks = 0;
  // The word is stored only when the decoder reports that the message carried readbacks, so other
  // messages cannot overwrite the record with zero.
  if (KELEndpointForward::RealTimeMessage(m_device, message, &readbacks))
    m_device->records().Store(K93::kAuxiliaryReadbacksType, &readbacks);
}
