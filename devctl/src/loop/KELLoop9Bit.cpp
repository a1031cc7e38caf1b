/*
 * Manages one numbered loop of boards whose traffic travels through the parent controller.
 * Messages are stamped with the loop number and passed to the parent, while starting and stopping
 * are passed down to the boards present. Loop commands address all boards at once and come in a
 * callback form and a waiting form. Without a parent, messages that reach the loop are answered
 * with KEL_NoDevice. Synchronization and master/slave mode are linked settings, kept here and
 * written to XML.
 */
#include "KELLoop9Bit.h"

#include <cstdlib>
#include <mutex>
#include <string>

#include "KELBoard.h"
#include "KELPayload.h"

KELLoop9Bit::KELLoop9Bit(const char* name, unsigned char loopNumber, KELHardware* parent,
                         KELDataStream* stream)
    : KELLegacyLoop(name, KEL_SerialLoop, stream, kBoardSlots, parent), m_loopNumber(loopNumber) {}

// Inside a destructor the call resolves to this class's Shutdown, so the boards are stopped while
// the loop is still intact.
KELLoop9Bit::~KELLoop9Bit() { Shutdown(); }

// Returns null unless name and number are present and type is absent. The loop gets no stream,
// since its messages go through the parent, and the caller owns it.
KELLoop9Bit* KELLoop9Bit::CreateLoopFromXML(const XMLNode& loop, KELHardware* parent) {
  const char* name = loop.getAttribute("name");
  const char* number = loop.getAttribute("number");
  if (!name || !number || loop.getAttribute("type")) return nullptr;
  return new KELLoop9Bit(name, static_cast<unsigned char>(std::atoi(number)), parent, nullptr);
}

// StartUp calls this with the node mutex already held, which works because the mutex is recursive.
// A running loop is left alone.
void KELLoop9Bit::LaunchBoardThreads() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  if (isRunning()) return;
  for (KELHardware* device : GetPresentSubDevices())
    if (auto* board = dynamic_cast<KELBoard*>(device)) board->LaunchMessagingThread();
}

bool KELLoop9Bit::StartUp() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  if (!isRunning()) {
    // A new thread may wait its turn on a busy machine: the waits overlap
    // when every board's thread is on its way before the first is waited for.
    LaunchBoardThreads();
    for (KELHardware* board : GetPresentSubDevices()) board->StartUp();
    // Set after the boards have started, so a second StartUp returns without starting them again.
    // The boards' own results do not change the return value.
    setRunning(true);
  }
  return true;
}

// Stops the boards but leaves the stream alone, unlike the base class version.
bool KELLoop9Bit::Shutdown() {
  std::lock_guard<std::recursive_mutex> node(nodeMutex());
  setRunning(false);
  for (KELHardware* board : GetPresentSubDevices()) board->Shutdown();
  return true;
}

namespace {

KEL_Return noDevice() { return KEL_Return(nullptr, KEL_DataNone, KEL_NoDevice); }

}  // namespace

bool KELLoop9Bit::ProcessOutMessage(KELLoopOutMessage* message) {
  if (KELHardware* controller = parent()) return controller->ProcessOutMessage(message);
  // Completing the message here tells its sender about the missing controller and keeps its
  // destructor from reporting a timeout later. The false return leaves ownership with the caller.
  if (message) message->ProcessCallback(noDevice(), 0);
  return false;
}

// With no controller the reply completes the command it answers with KEL_NoDevice, whatever the
// reply contained. Ownership of the reply stays with the caller.
bool KELLoop9Bit::ProcessInMessage(KELLoopInMessage* message) {
  if (KELHardware* controller = parent()) return controller->ProcessInMessage(message);
  if (message) message->ProcessCallback(noDevice());
  return false;
}

// Address 0 stands for the loop itself, matching what deviceID returns.
bool KELLoop9Bit::operator==(const DeviceID& id) const {
  return id.type == KEL_SerialLoop && id.address == 0 && id.loopNumber == m_loopNumber;
}

DeviceID KELLoop9Bit::deviceID() {
  DeviceID id;
  id.type = KEL_SerialLoop;
  id.loopNumber = m_loopNumber;
  id.address = 0;
  return id;
}

// The loop number comes from this object, so a caller chooses the address but cannot direct a
// message to another loop.
KELLoopOutMessage* KELLoop9Bit::GetLoopOutMessage(KELHardware* source, unsigned char address,
                                                  unsigned char command, const char* name,
                                                  const unsigned char* data, unsigned length,
                                                  KELMessageType type,
                                                  KELMessagePriority priority) {
  return new KELLoopOutMessage9Bit(source, m_loopNumber, address, command, name, data, length, type,
                                   priority);
}

// Synchronization takes effect only in Normal mode. A request made in another mode is remembered
// as SyncHeldOff, and disabling it forgets the request.
void KELLoop9Bit::setSynchronizationEnabled(bool enable) {
  if (enable && m_masterSlaveMode != Normal)
    m_synchronizationMode = SyncHeldOff;
  else
    m_synchronizationMode = enable ? SyncOn : SyncOff;
}

// Entering a slave mode turns SyncOn into SyncHeldOff, and returning to Normal turns it back.
// SyncOff is untouched by both, so a mode change never enables what the user had disabled.
void KELLoop9Bit::setMasterSlaveMode(MasterSlaveMode mode) {
  m_masterSlaveMode = mode;
  if ((mode == SlaveWithEcho || mode == SlaveWithoutEcho) && m_synchronizationMode == SyncOn)
    m_synchronizationMode = SyncHeldOff;
  else if (mode == Normal && m_synchronizationMode == SyncHeldOff)
    m_synchronizationMode = SyncOn;
}

void KELLoop9Bit::toXML(XMLNode* node, int level) const {
  if (!node) return;
  KELLegacyLoop::toXML(node, level);
  node->updateAttribute(std::to_string(m_loopNumber).c_str(), "number");
  // Held-off synchronization is written as enabled too, so the user's request is not lost while
  // the loop is a slave. Removing attributes in the other cases matters because the node may hold
  // values from an earlier write.
  if (m_synchronizationMode != SyncOff)
    node->updateAttribute("true", "sync");
  else
    node->deleteAttribute("sync");
  switch (m_masterSlaveMode) {
    case Normal:
      node->deleteAttribute("mode");
      node->deleteAttribute("echo");
      break;
    case SlaveWithEcho:
      node->updateAttribute("slave", "mode");
      node->updateAttribute("true", "echo");
      break;
    case SlaveWithoutEcho:
      node->updateAttribute("slave", "mode");
      node->updateAttribute("false", "echo");
      break;
  }
}

// The source is the parent rather than the loop, so replies are credited to the controller that
// does the sending.
KELLoopOutMessage* KELLoop9Bit::LoopCommand(unsigned char command, const char* name,
                                            KELMessagePriority priority) {
  return GetLoopOutMessage(parent(), kAllBoards, command, name, KELPayload::Empty().data(),
                           KELPayload::Empty().size(), KEL_MessageBoardSystem, priority);
}

bool KELLoop9Bit::SendLoopCommand(unsigned char command, const char* name,
                                  KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendAsynchronous(LoopCommand(command, name, priority), callback);
}

// The parent is checked before the command is built, so on this path there is no message to
// dispose of. The null test on result comes first because the error is reported through it.
bool KELLoop9Bit::SendLoopCommand(unsigned char command, const char* name, KEL_Return* result) {
  KELHardware* controller = parent();
  if (!result) return false;
  if (!controller) {
    *result = noDevice();
    return false;
  }
  return controller->SendSynchronous(LoopCommand(command, name, KEL_PriorityHigh), result, 0);
}

bool KELLoop9Bit::EchoOff(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendLoopCommand(kEchoOffCommand, "SYSTEMCOMMECHO", priority, callback);
}

bool KELLoop9Bit::EchoOff(KEL_Return* result) {
  return SendLoopCommand(kEchoOffCommand, "SYSTEMCOMMECHO", result);
}

bool KELLoop9Bit::Identify(KELMessagePriority priority, void (*callback)(KEL_Return)) {
  return SendLoopCommand(kIdentifyCommand, "SYSTEMCOMMIDENTITY", priority, callback);
}

bool KELLoop9Bit::Identify(KEL_Return* result) {
  return SendLoopCommand(kIdentifyCommand, "SYSTEMCOMMIDENTITY", result);
}
