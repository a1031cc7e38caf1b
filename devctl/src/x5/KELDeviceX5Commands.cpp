// The generic commands in their synchronous form (forwarded to the
// implementation object once the device is started), the commands of the
// device object itself and the hooks the models override.
#include <cstring>

#include "KELDeviceX5.h"
#include "KELSystem.h"
#include "XMLNode.h"

// Passes device commands on to the implementation object and supplies the plain answers a model
// may replace. The forwarding calls check that the device is started, load the implementation
// pointer once and hand it the arguments with the result record. Host subscriptions go to the
// parent controller when there is one. The map commands also move the controller state, after the
// implementation has accepted the call: upload, arm, initiate and abort leave it as loaded, armed,
// running and loaded. Discover and the forms with a callback build a loop message themselves and
// do not use the implementation object.
AbstractDeviceX5Sync::~AbstractDeviceX5Sync() = default;

namespace {

// The generic device command of a byte, without payload.
const unsigned char kInitiateCommand = 249;
const unsigned char kAbortCommand = 250;
const unsigned char kDiscoverCommand = 246;

}  // namespace

// ---------------------------------------------------------------- synchronous forms

#define KEL_X5_FORWARD(call)               \
  do {                                     \
    if (!isRunning()) return false;        \
    AbstractDeviceX5* impl = _impl.load(); \
    return impl ? impl->call : false;      \
  } while (0)

// Written out instead of using the forwarding macro because a device that is not started must also
// leave KEL_InvalidConfiguration in the result, where the macro returns false and leaves the
// result as it was.
bool KELDeviceX5::Announce(const XMLNode& system, KEL_Return* result) {
  if (!isRunning()) {
    if (result) result->Status = KEL_InvalidConfiguration;
    return false;
  }
  // One load into a local, so that the null test and the call work on the same pointer even if
  // another thread replaces it in between.
  AbstractDeviceX5* impl = _impl.load();
  return impl ? impl->Announce(system, result) : false;
}

bool KELDeviceX5::AddHostToUpdateList(const IPConfiguration& host,
                                      const UpdateSubscriptionList& subscriptions,
                                      KEL_Return* result) {
  // The controller is asked before this device's own started test, so a device that is not started
  // can still subscribe a host through a controller that is.
  if (KELDeviceX5* controller = parentController())
    return controller->AddHostToUpdateList(host, subscriptions, result);
  KEL_X5_FORWARD(AddHostToUpdateList(host, subscriptions, result));
}

bool KELDeviceX5::RemoveHostFromUpdateList(const IPConfiguration& host, KEL_Return* result) {
  if (KELDeviceX5* controller = parentController())
    return controller->RemoveHostFromUpdateList(host, result);
  KEL_X5_FORWARD(RemoveHostFromUpdateList(host, result));
}

bool KELDeviceX5::SetIPConfiguration(const IPConfiguration& configuration, KEL_Return* result) {
  if (!isRunning()) return false;
  AbstractDeviceX5* impl = _impl.load();
  if (!impl || !impl->SetIPConfiguration(configuration, result)) return false;
  // One byte longer than the name field and zeroed. A name that fills the field has no terminator
  // of its own, and the extra byte supplies it for setDeviceName.
  char name[sizeof configuration.name + 1] = {};
  std::memcpy(name, configuration.name, sizeof configuration.name);
  setDeviceName(name);
  return true;
}

bool KELDeviceX5::SetMemoryChannelValue(const MemChannelArgs& value, KEL_Return* result) {
  // The macro returns on each of its paths, so a statement placed after it would not run. Work
  // that must follow a successful command needs the written-out form, as in UploadMap.
  KEL_X5_FORWARD(SetMemoryChannelValue(value, result));
}

bool KELDeviceX5::SetRegisterContents(const RegisterContents& registers, KEL_Return* result) {
  KEL_X5_FORWARD(SetRegisterContents(registers, result));
}

bool KELDeviceX5::GetRegisterContents(RegisterContents* registers, KEL_Return* result) {
  KEL_X5_FORWARD(GetRegisterContents(registers, result));
}

bool KELDeviceX5::UploadFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) {
  KEL_X5_FORWARD(UploadFPGAFirmware(image, result));
}

bool KELDeviceX5::UploadOSFirmware(FirmwareUpdate& image, KEL_Return* result) {
  KEL_X5_FORWARD(UploadOSFirmware(image, result));
}

bool KELDeviceX5::UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) {
  KEL_X5_FORWARD(UploadSecondaryFPGAFirmware(image, result));
}

bool KELDeviceX5::UploadRealtimeApplication(FirmwareUpdate& image, KEL_Return* result) {
  KEL_X5_FORWARD(UploadRealtimeApplication(image, result));
}

bool KELDeviceX5::Initiate(KEL_Return* result) { KEL_X5_FORWARD(Initiate(result)); }

bool KELDeviceX5::Abort(KEL_Return* result) { KEL_X5_FORWARD(Abort(result)); }

bool KELDeviceX5::ConfigureXML(const XMLNode& configuration, KEL_Return* result) {
  return ConfigureXML(configuration, ConfigureRebuild, result);
}

bool KELDeviceX5::UploadMap(const RTMap& map, KEL_Return* result) {
  if (!isRunning()) return false;
  // Buffer mode is refused before the implementation is asked, so nothing is uploaded and the
  // controller state stays as it is. The refusal goes to the event log as well, which covers
  // callers that pass no result.
  if (bufferMode()) {
    if (result) {
      result->Status = KEL_NotYetSupported;
      result->Message = "Can not Upload Map in buffer mode.";
    }
    LogEvent(DeviceEventError, "Can not Upload Map in buffer mode.");
    return false;
  }
  AbstractDeviceX5* impl = _impl.load();
  if (!impl || !impl->UploadMap(map, result)) return false;
  // The return value and the device's code are separate: a result with an error code keeps the old
  // state, yet the method still returns true. Callers that need to know whether the map was loaded
  // must read Status.
  if (!result || result->Status == None) setControllerState(KEL_ControllerMapLoaded);
  return true;
}

bool KELDeviceX5::ArmMap(KEL_Return* result) {
  if (!isRunning()) return false;
  AbstractDeviceX5* impl = _impl.load();
  if (!impl || !impl->ArmMap(result)) return false;
  setControllerState(KEL_ControllerMapArmed);
  return true;
}

bool KELDeviceX5::InitiateMap(int first, int second, KEL_Return* result) {
  if (!isRunning()) return false;
  AbstractDeviceX5* impl = _impl.load();
  if (!impl || !impl->InitiateMap(first, second, result)) return false;
  setControllerState(KEL_ControllerMapRunning);
  return true;
}

bool KELDeviceX5::AbortMap(KEL_Return* result) {
  if (!isRunning()) return false;
  AbstractDeviceX5* impl = _impl.load();
  if (!impl || !impl->AbortMap(result)) return false;
  // An aborted map counts as loaded, the same state UploadMap leaves behind.
  setControllerState(KEL_ControllerMapLoaded);
  return true;
}

bool KELDeviceX5::Discover(KEL_Return* result) {
  // The result is required here, as its Status later decides who owns the message.
  if (!result) return false;
  KELLoopOutMessage* message =
      GetLoopOutMessage(this, address(), kDiscoverCommand, "DeviceService_Discover", nullptr, 0,
                        KEL_MessageControllerSystem, KEL_PriorityHigh);
  // Without a Data buffer the expected size is 0, so a caller can ask for the status alone.
  message->SetUserReturn(result, result->Data ? kDeviceInformationSize : 0);
  if (ProcessSynchronousMessage(message)) return true;
  // Refused messages are still ours; queued ones belong to the queue.
  if (result->Status != KEL_Timeout) delete message;
  return false;
}

bool KELDeviceX5::ClearError(KEL_Return* result) { KEL_X5_FORWARD(ClearError(result)); }

#undef KEL_X5_FORWARD

// ---------------------------------------------------------------- the device's own

bool KELDeviceX5::Announce(KEL_Return* result) {
  if (!isRunning()) {
    if (result) result->Status = KEL_InvalidConfiguration;
    return false;
  }
  AbstractDeviceX5* impl = _impl.load();
  if (!impl) return false;
  // A device outside any system still announces, with an empty "system" node as the description.
  const XMLNode system = kelSystem() ? kelSystem()->toXML(3) : XMLNode::createXMLTopNode("system");
  return impl->Announce(system, result);
}

int16_t KELDeviceX5::Initiate() {
  KEL_Return result;
  // The two-argument overload set resolves to the KEL_Return form, which does the forwarding; the
  // code returned is what it left in Status.
  Initiate(&result);
  return static_cast<int16_t>(result.Status);
}

bool KELDeviceX5::Initiate(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  KELLoopOutMessage* message =
      GetLoopOutMessage(this, address(), kInitiateCommand, "DeviceService_Initiate", nullptr, 0,
                        KEL_MessageControllerSystem, priority);
  // The returned bool is that of SendAsynchronous and does not tell the device's own code.
  return SendAsynchronous(message, callback);
}

int16_t KELDeviceX5::Abort() {
  KEL_Return result;
  Abort(&result);
  return static_cast<int16_t>(result.Status);
}

bool KELDeviceX5::Abort(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  KELLoopOutMessage* message =
      GetLoopOutMessage(this, address(), kAbortCommand, "DeviceService_Abort", nullptr, 0,
                        KEL_MessageControllerSystem, priority);
  return SendAsynchronous(message, callback);
}

int16_t KELDeviceX5::SaveConfiguration() {
  KEL_Return result;
  // The code comes from the overload below, which for this class is KEL_NotSupported.
  SaveConfiguration(&result);
  return static_cast<int16_t>(result.Status);
}

bool KELDeviceX5::SaveConfiguration(KEL_Return* result) {
  // Nothing is sent. The code tells an unsupported command apart from one that failed on the way.
  if (result) result->Status = KEL_NotSupported;
  return false;
}

bool KELDeviceX5::ClearNVRAM(KEL_Return* result) {
  if (result) result->Status = KEL_NotSupported;
  return false;
}

bool KELDeviceX5::ReadNVRAMSample(KEL_Return* result) {
  if (result) result->Status = KEL_NotSupported;
  return false;
}

bool KELDeviceX5::ReadNVRAMAll(KEL_Return* result) {
  if (result) result->Status = KEL_NotSupported;
  return false;
}

// A fixed answer: no version is compared here.
KELVersionState KELDeviceX5::VerifyVersion() { return KEL_VersionListed; }

// ---------------------------------------------------------------- model hooks

KEL_Error KELDeviceX5::ProcessDeviceSpecificAsciiMessage(const std::vector<const char*>&, char*,
                                                         unsigned, unsigned*) {
  // None with the reply buffer and its length left unwritten, so a caller must set the length
  // beforehand if it reads it afterwards.
  return None;
}

void KELDeviceX5::ProcessDeviceSpecificMessage(KELLoopInMessage*) {}

void KELDeviceX5::ProcessDeviceSpecificOutMessage(KELLoopOutMessage*) {}

// By default the reply is treated as one that carries no data, and so is the abort reply below.
void KELDeviceX5::ProcessInitiate(KELLoopInMessage* message) { ProcessVoidReturnMessage(message); }

void KELDeviceX5::ProcessAbort(KELLoopInMessage* message) { ProcessVoidReturnMessage(message); }
