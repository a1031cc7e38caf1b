/*
 * Adds the K93 to the DeviceX5 framework, with two records of its own, an interlock command and
 * NVRAM reads and clearing. An interlock command can be queued, which packs it into bytes that a
 * table entry later unpacks and runs, or called directly with a result. Both ways end in the
 * direct method, which checks its input and forwards to an AbstractK93 implementation. The records
 * are registered in the constructor, copied out by accessors and passed to observers by type.
 */
#include "K93.h"

#include "KELChannel.h"
#include "XMLNode.h"
#include "models/KELDeviceX5ModelT.h"

template class KELDeviceX5ModelT<K93, AbstractK93>;

AbstractK93Sync::~AbstractK93Sync() = default;

namespace {

const KELDeviceX5ModelFacts kFacts = {
    "K93", KEL_K93, 20000006, 1, "0.0.1.1", "K93 Real-Time Controller", "K93 Started.",
};

// Runs a queued interlock command. It undoes the packing done by the queueing
// SendInterlockCommand, so encoder and decoder must agree on layout and size. The cast relies on
// this table being installed by K93's constructor alone.
bool runSendInterlockCommand(KELDeviceX5* device, const unsigned char* data, KEL_Return* result) {
  InterlockCommand command;
  KELInterlockBoard::DecodePayload(data, KELInterlockBoard::kPayloadSize, &command.loop,
                                   &command.command);
  AbstractK93* model = static_cast<K93*>(device);
  return model->SendInterlockCommand(command, result);
}

// Ties the command's number to its payload size and the function that runs it. The number must be
// the one the queueing method passes to QueueModelCommand.
const KELDeviceX5QueuedCommand kQueued[] = {
    {K93::kSendInterlockCommand, "K93_SendInterlockCommand", KELInterlockBoard::kPayloadSize,
     &runSendInterlockCommand},
};

// The loop count comes from the caller and goes on to the constructor, where the K71 uses a fixed
// 2.
KELDeviceX5* createK93(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                       unsigned loops, const XMLNode&) {
  return new K93(name, ip, KEL_K93, loops, parent, system);
}

KELChannel* createChannel(const char* name, const char* wire) { return new K93Channel(name, wire); }

const bool kChannelFactory = (KELChannel::RegisterChannelFactory(KEL_K93, &createChannel), true);

}  // namespace

KEL_REGISTER_DEVICEX5_MODEL(K93, {"K93", KEL_K93, &createK93})

const KELDeviceX5ModelFacts& K93::Facts() { return kFacts; }

K93::K93(const char* name, const char* ip, KELDeviceTypes type, unsigned loops, KELHardware* parent,
         KELSystem* system)
    : KELDeviceX5ModelT(ip, name, loops, parent, system), m_interlockBoard(0, this) {
  (void)type;
  (void)kChannelFactory;
  records().Add(kAuxiliaryReadbacksType, &m_auxiliaryReadbacks, 4, &m_auxiliaryReadbacksChanged);
  records().Add(kHardwareConfigurationType, &m_hardwareConfiguration, 4,
                &m_hardwareConfigurationChanged);
  // The table has static storage, so it outlives any device that refers to it. The sizeof quotient
  // keeps the entry count right when rows are added.
  SetQueuedCommands(kQueued, sizeof kQueued / sizeof kQueued[0]);
}

K93::~K93() {
  // Queued commands and the service's procedures reach this object until
  // it is retired.
  Retire();
}

// Queueing form: it packs the command and hands it over with a priority and callback. The loop
// number is not checked here but when the command runs.
bool K93::SendInterlockCommand(const InterlockCommand& command, KELMessagePriority priority,
                               void (*callback)(KEL_Return)) {
  unsigned char payload[KELInterlockBoard::kPayloadSize];
  KELInterlockBoard::EncodePayload(command.loop, command.command, payload);
  return QueueModelCommand(kSendInterlockCommand, payload, sizeof payload, priority, callback);
}

bool K93::SendInterlockCommand(const InterlockCommand& command, KEL_Return* result) {
  // A null result is refused first because the lines below write through it. In that case, or when
  // the device is not running, false comes back with nothing filled in.
  if (!isRunning() || !result) return false;
  ClearForChecks(result);
  // With two loops, loop 3 is refused here and does not reach the implementation.
  if (command.loop > numberOfLoops()) {
    result->Status = KEL_InvalidLoop;
    result->Message = "Invalid loop number.";
    return false;
  }
  // Forward supplies the implementation to call; the lambda runs within this call, so capturing by
  // reference works.
  return Forward(result,
                 [&](AbstractK93* impl) { return impl->SendInterlockCommand(command, result); });
}

bool K93::ClearNVRAM(KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractK93* impl) { return impl->ClearNVRAM(result); });
}

bool K93::ReadNVRAM(unsigned int length, KEL_Return* result) {
  if (!isRunning() || !result) return false;
  return Forward(result, [&](AbstractK93* impl) { return impl->ReadNVRAM(length, result); });
}

// A length of 0 asks for a sample. Going through ReadNVRAM gives this and ReadNVRAMAll the same
// running and null checks.
bool K93::ReadNVRAMSample(KEL_Return* result) {
  return static_cast<AbstractK93*>(this)->ReadNVRAM(0, result);
}

bool K93::ReadNVRAMAll(KEL_Return* result) {
  return static_cast<AbstractK93*>(this)->ReadNVRAM(kReadNVRAMAll, result);
}

K93HardwareConfiguration K93::hardwareConfiguration() const {
  // Starts zeroed, so fields that Read does not fill come back as zero instead of stray memory.
  K93HardwareConfiguration record{};
  records().Read(kHardwareConfigurationType, &record);
  return record;
}

K93AuxiliaryReadbacks K93::auxiliaryReadbacks() const {
  K93AuxiliaryReadbacks record{};
  records().Read(kAuxiliaryReadbacksType, &record);
  return record;
}

// ---------------------------------------------------------------- observer

bool K93Application::ProcessUpdates(KEL_Return* record) {
  // Each row pairs a record type with a cast to the matching structure. Nothing checks the pairing
  // at run time, so a wrong pair would misread the record.
  static const Handler handlers[] = {
      {K93::kHardwareConfigurationType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<K93Application*>(self)->ProcessHardwareConfiguration(
             static_cast<K93HardwareConfiguration*>(r));
       }},
      {K93::kAuxiliaryReadbacksType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<K93Application*>(self)->ProcessAuxiliaryReadbacks(
             static_cast<K93AuxiliaryReadbacks*>(r));
       }},
  };
  return DispatchModelUpdates(record, handlers);
}

// Default for observers that do not override it; the record is ignored and false returned.
bool K93Application::ProcessHardwareConfiguration(K93HardwareConfiguration*) { return false; }

bool K93Application::ProcessAuxiliaryReadbacks(K93AuxiliaryReadbacks*) { return false; }

// ---------------------------------------------------------------- channel

K93Channel::K93Channel(const char* name, const char* wire)
    : KELDeviceX5Channel(name, wire, "K93", Counts{0, 0, 0}, true) {}

void K93Channel::SetKELHardware(KELHardware* hardware) {
  // A null pointer results if the hardware is not a K93, so code using m_device must allow for
  // that. The base class gets the original pointer either way.
  m_device = dynamic_cast<K93*>(hardware);
  KELDeviceX5Channel::SetKELHardware(hardware);
}
