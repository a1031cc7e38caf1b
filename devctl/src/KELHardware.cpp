/*
 * Gives a node of the device tree its common machinery: a table of child devices, outgoing queues
 * by priority, one incoming queue, two worker threads and the completion of commands that get no
 * reply. SendAsynchronous and SendSynchronous hand a command to ProcessOutMessage, which the
 * derived node supplies; its loops then move commands and replies through the queues. The waits on
 * queues and replies also test m_messaging, so a stop has to clear that flag first, then call
 * WakeWaiters, then join the threads, as Shutdown does. Children, outgoing queues, incoming queue
 * and the running synchronous call each have a mutex of their own.
 */
#include "KELHardware.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>
#include <thread>

#include "KELApplication.h"
#include "KELChannel.h"
#include "KELDeviceX5.h"
#include "KELShutdown.h"
#include "KELSyncCompletion.h"
#include "KELTimer.h"

ISupportAsyncMessage::~ISupportAsyncMessage() = default;

const std::chrono::milliseconds KELHardware::sleepMillisecond(1);
const std::chrono::milliseconds KELHardware::sleep10Millisecond(10);
const std::chrono::milliseconds KELHardware::sleep100Millisecond(100);
const std::chrono::milliseconds KELHardware::sleep200Millisecond(200);
const std::chrono::milliseconds KELHardware::sleep500Millisecond(500);
void* KELHardware::emptyArg = nullptr;
// Shared by the whole process. It is atomic so that SetEventCallback may replace it while another
// thread is in FlagEvent, which loads it once and calls what it loaded.
std::atomic<void (*)(char*)> KELHardware::eventCallback{nullptr};

namespace {

// One row serves both directions: deviceTypeString looks up the name by type, deviceTypeFromString
// the type by name.
struct TypeName {
  KELDeviceTypes type;
  const char* name;
};

// Searched from the top, and names are compared whole: "K22" finds KEL_K22 and does not stop at
// "K22_N7". A type without a row here has no text and cannot be read back from text.
const TypeName kTypeNames[] = {
    {KEL_Q13, "Q13"},       {KEL_Y8, "Y8"},         {KEL_N7, "N7"},
    {KEL_Z3, "Z3"},         {KEL_Q77, "Q77"},       {KEL_R14, "R14"},
    {KEL_W41, "W41"},       {KEL_Y2, "Y2"},         {KEL_Q24, "Q24"},
    {KEL_W5, "W5"},         {KEL_P66, "P66"},       {KEL_R88, "R88"},
    {KEL_L3, "L3"},         {KEL_Q19, "Q19"},       {KEL_QD9, "QD9"},
    {KEL_L6, "L6"},         {KEL_K22, "K22"},       {KEL_K22_V8U8, "K22_V8U8"},
    {KEL_K22_N7, "K22_N7"}, {KEL_K22_GC, "K22_GC"}, {KEL_R88X, "R88X"},
    {KEL_Q51, "Q51"},       {KEL_K93, "K93"},       {KEL_J84, "J84"},
    {KEL_K6, "K6"},         {KEL_K71, "K71"},       {KEL_R36, "R36"},
    {KEL_Q85, "Q85"},
};

}  // namespace

// The child table starts with subDeviceSlots empty slots. The node takes its parent's system if it
// is given none, but does not enter itself into the parent's table; that is left to AddSubDevice.
KELHardware::KELHardware(const char* name, KELDeviceTypes type, unsigned subDeviceSlots,
                         KELHardware* parent, KELSystem* system)
    : m_system(system),
      m_subDevices(subDeviceSlots, nullptr),
      m_parent(parent),
      m_deviceType(type) {
  if (!m_system && parent) m_system = parent->kelSystem();
  if (name) setDeviceName(name);
}

// Virtual calls no longer reach a derived class here, hence the qualified Shutdown. A derived node
// whose loops use its own members must stop them in its own destructor, because those members are
// already gone when this one runs.
KELHardware::~KELHardware() {
  if (m_running.load() || m_messagingThread.joinable() || m_inMessageThread.joinable())
    KELHardware::Shutdown();
  ClearSubDevices();
  KELChannel::ClearKELChannelCollection(this);
}

std::vector<KELChannel*> KELHardware::GetChannels() const {
  return KELChannel::GetKELChannelCollection(this);
}

bool KELHardware::DoProcessOutMessage(KELLoopOutMessage*) { return false; }

void KELHardware::DoProcessInMessage(KELLoopInMessage*) {}

std::string KELHardware::deviceDescription() const { return "KEL Hardware"; }

void KELHardware::ProcessCriticalOutMessage(KELLoopOutMessage*) {}

void KELHardware::setCreationSource(KELHardwareCreationSource source) { m_creationSource = source; }

void KELHardware::SetMessageCallback(KELMessageCallback callback) {
  m_messageCallback.store(callback);
}

unsigned KELHardware::status() const { return m_status.load(); }

// Replaces the whole byte, so a bit turned on earlier through setStatusBit is lost unless the new
// status carries it too.
bool KELHardware::ProcessStatus(const DeviceStatus& status) {
  m_status.store(static_cast<uint8_t>(status.status & 0xFF));
  return true;
}

// The relay in KELRPCHost asks the destination this: after true it waits for the reply's bytes,
// after false it returns as soon as the command is accepted.
bool KELHardware::ResponseExpected(KELLoopOutMessage*) { return true; }

void KELHardware::setThisDevice(bool thisDevice) { m_thisDevice.store(thisDevice); }

bool KELHardware::operator!=(const DeviceID& id) const { return !(*this == id); }

void KELHardware::toXML(XMLNode* node, int) const { assert(node); }

const char* KELHardware::deviceTypeString(KELDeviceTypes type) {
  for (const TypeName& entry : kTypeNames)
    if (entry.type == type) return entry.name;
  // An unlisted type gives a single blank rather than null, so the result can be printed without a
  // test.
  return " ";
}

KELDeviceTypes KELHardware::deviceTypeFromString(const char* text) {
  if (!text) return KEL_DeviceUnknown;
  for (const TypeName& entry : kTypeNames)
    if (std::strcmp(entry.name, text) == 0) return entry.type;
  return KEL_DeviceUnknown;
}

void KELHardware::ExecuteCallback(void (*callback)(KEL_Return), KEL_Return result) {
  if (callback) callback(result);
}

std::string KELHardware::lastError() const {
  std::lock_guard<std::mutex> guard(m_lastErrorMutex);
  return m_lastError;
}

void KELHardware::setLastError(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_lastErrorMutex);
  m_lastError = text;
}

// The buffer is zeroed and at most its size less one is copied, so the name is terminated even
// when a long one is cut. With asserts compiled out, a null name leaves it empty.
void KELHardware::setDeviceName(const char* name) {
  assert(name);
  std::memset(m_deviceName, 0, sizeof m_deviceName);
  if (name) std::strncpy(m_deviceName, name, sizeof m_deviceName - 1);
}

// The argument is a mask, not a bit number: with status 0x01, turning 0x04 on gives 0x05 and
// turning it off gives 0x01 again. The atomic operations keep two threads that change different
// bits from undoing each other.
void KELHardware::setStatusBit(uint8_t bit, bool on) {
  if (on)
    m_status.fetch_or(bit);
  else
    m_status.fetch_and(static_cast<uint8_t>(~bit));
}

// ---------------------------------------------------------------- sub-devices

std::vector<KELHardware*> KELHardware::GetPresentSubDevices() const {
  // A snapshot, so that callers such as Shutdown can call into the children without holding
  // m_subDeviceMutex. The pointers are good only as long as the children are not removed and
  // deleted meanwhile.
  std::vector<KELHardware*> present;
  std::lock_guard<std::mutex> guard(m_subDeviceMutex);
  for (KELHardware* device : m_subDevices)
    if (device) present.push_back(device);
  return present;
}

unsigned KELHardware::GetSubDeviceSlots() const {
  std::lock_guard<std::mutex> guard(m_subDeviceMutex);
  return static_cast<unsigned>(m_subDevices.size());
}

KELHardware* KELHardware::GetSubDevice(unsigned index) const {
  std::lock_guard<std::mutex> guard(m_subDeviceMutex);
  // An index past the end and an empty slot look the same to the caller: both give null.
  return index < m_subDevices.size() ? m_subDevices[index] : nullptr;
}

KELHardware* KELHardware::GetSubDevice(const char* name) const {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> guard(m_subDeviceMutex);
  for (KELHardware* device : m_subDevices)
    if (device && std::strcmp(device->deviceName(), name) == 0) return device;
  return nullptr;
}

// Appends behind the existing slots without looking for a free one: in a table of 4 empty slots
// the device gets index 4.
bool KELHardware::AddSubDevice(KELHardware* device) {
  std::lock_guard<std::mutex> guard(m_subDeviceMutex);
  m_subDevices.push_back(device);
  return true;
}

// Fills a slot only if it exists and is empty. On false the table is unchanged and does not hold
// the device.
bool KELHardware::AddSubDevice(KELHardware* device, unsigned index) {
  std::lock_guard<std::mutex> guard(m_subDeviceMutex);
  if (index >= m_subDevices.size() || m_subDevices[index]) return false;
  m_subDevices[index] = device;
  return true;
}

// The slot is emptied, not erased, so the other children keep their indexes.
bool KELHardware::RemoveSubDevice(KELHardware* device) {
  if (!device) return false;
  {
    std::lock_guard<std::mutex> guard(m_subDeviceMutex);
    auto slot = std::find(m_subDevices.begin(), m_subDevices.end(), device);
    if (slot == m_subDevices.end()) return false;
    *slot = nullptr;
  }
  // Outside the lock for the same reason as in ClearSubDevices. A device with another creation
  // source lives on and belongs to whoever made it.
  if (device->creationSource() == CreatedByCreator) delete device;
  return true;
}

void KELHardware::ClearSubDevices() {
  // Queued commands are answered first, while the devices that sent them
  // (their sources) still exist.
  ClearOutQueue();
  ClearInQueue();
  // The slots are emptied in one step under the lock, so a lookup from another thread finds no
  // child that is already being destroyed.
  std::vector<KELHardware*> removed;
  {
    std::lock_guard<std::mutex> guard(m_subDeviceMutex);
    for (KELHardware*& slot : m_subDevices) {
      if (slot) removed.push_back(slot);
      slot = nullptr;
    }
  }
  // Deleted outside the lock: a device's destructor stops its own threads.
  for (KELHardware* device : removed) {
    // A child that outlives this call must not keep pointing at a node that may be on its way out;
    // a child with a different parent keeps it.
    if (device->parent() == this) device->setParent(nullptr);
    if (device->creationSource() == CreatedByCreator) delete device;
  }
}

// ---------------------------------------------------------------- threads

int KELHardware::RunMessagingLoop(void* node) {
  assert(node);
  auto* hardware = static_cast<KELHardware*>(node);
  // The id is held only while the loop runs; afterwards the default id stands there, which equals
  // that of no running thread.
  hardware->m_messagingThreadId.store(std::this_thread::get_id());
  hardware->MessagingLoop();
  hardware->m_messagingThreadId.store(std::thread::id());
  return 0;
}

void KELHardware::setMessagingThreadActive(bool active) {
  // Every pass sets it: only the first one after a start wakes the starter.
  if (m_messagingThreadActive.exchange(active) == active || !active) return;
  // Holding the mutex for the notify keeps it from falling between a waiter's test of the flag and
  // its going to sleep, where it would be lost.
  std::lock_guard<std::mutex> guard(m_activeMutex);
  m_activeCond.notify_all();
}

// Also returns when messaging is off, so that a start followed by a stop does not hang the
// starter. m_messaging must therefore be set before the call, or it returns without waiting for
// the thread.
void KELHardware::WaitForMessagingThreadActive() {
  std::unique_lock<std::mutex> lock(m_activeMutex);
  m_activeCond.wait(lock, [&] { return m_messagingThreadActive.load() || !m_messaging.load(); });
}

// Assigning to a std::thread that is still joinable ends the program, so the previous thread has
// to be joined or detached first, as Shutdown does. The same holds for SpawnInMessageThread.
void KELHardware::SpawnMessagingThread() {
  assert(!m_messagingThread.joinable());
  m_messagingThread = std::thread([this] { RunMessagingLoop(this); });
}

void KELHardware::SpawnInMessageThread(std::function<void()> body) {
  assert(!m_inMessageThread.joinable());
  m_inMessageThread = std::thread(std::move(body));
}

namespace {

// Without a joinable handle, for instance after an earlier stop from the loop's own thread
// detached it, the end is seen by polling the active flag each millisecond. A loop must therefore
// clear that flag as its last use of the node.
void JoinNodeThread(std::thread& thread, const std::atomic<bool>& active) {
  if (thread.joinable()) {
    // A node stopped from its own thread cannot join itself.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
    return;
  }
  while (active.load()) std::this_thread::sleep_for(KELHardware::sleepMillisecond);
}

}  // namespace

// m_messaging changes without these mutexes. Taking each one after the change means a waiter
// either has not tested its condition yet and will see the new value, or already sleeps and gets
// the notify.
void KELHardware::WakeWaiters() {
  {
    std::lock_guard<std::mutex> guard(m_activeMutex);
    m_activeCond.notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(m_outMutex);
    m_outCond.notify_all();
  }
  {
    std::lock_guard<std::mutex> guard(m_inMutex);
    m_inCond.notify_all();
  }
  std::lock_guard<std::mutex> guard(m_activeSyncMutex);
  if (m_activeSync) {
    std::lock_guard<std::mutex> state(m_activeSync->mutex);
    m_activeSync->cond.notify_all();
  }
}

// Children stop before this node's own threads, and the incoming queue is cleared only after the
// join, when the loops no longer take from it. The outgoing queues keep their commands;
// ClearSubDevices or CancelQueuedMessages answers those. The mutex is recursive because overrides
// such as KELRPCHost::Shutdown call this while holding the node's lock.
bool KELHardware::Shutdown() {
  std::lock_guard<std::recursive_mutex> node(m_nodeMutex);
  m_running.store(false);
  for (KELHardware* device : GetPresentSubDevices()) device->Shutdown();
  m_messaging.store(false);
  WakeWaiters();
  JoinNodeThread(m_messagingThread, m_messagingThreadActive);
  JoinNodeThread(m_inMessageThread, m_inMessageThreadActive);
  ClearInQueue();
  return true;
}

// ---------------------------------------------------------------- synchronous call

bool KELHardware::ProcessSynchronousMessage(KELLoopOutMessage* message) {
  assert(message);
  if (!message) return false;
  KEL_Return* user = message->GetUserReturn();
  if (!user) return false;
  // The call ahead may wait out its whole deadline: a write whose device is
  // found lost meanwhile is refused, unsent, rather than waiting behind it.
  // Polled with try_lock: a timed lock is not seen by ThreadSanitizer,
  // which then reports every unlock of it.
  std::unique_lock<std::timed_mutex> call(m_syncCallMutex, std::defer_lock);
  while (!call.try_lock()) {
    if (KELDeviceX5::ThreadEraLost(user)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Written before the command is handed on, since a reply or a refusal may set the status from
  // then on.
  user->Status = KEL_Pending;

  auto state = std::make_shared<KELSyncCompletion>();
  message->AttachSyncCompletion(state);
  {
    // Published so that WakeWaiters can reach the wait below. Without it a stop would be noticed
    // only when the current slice runs out.
    std::lock_guard<std::mutex> guard(m_activeSyncMutex);
    m_activeSync = state;
  }
  auto finish = [&](bool result) {
    std::lock_guard<std::mutex> guard(m_activeSyncMutex);
    m_activeSync.reset();
    return result;
  };

  if (!ProcessOutMessage(message)) {
    // Refused: the caller keeps the message; whatever a refusal wrote stays.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->abandoned = true;
    return finish(false);
  }

  std::unique_lock<std::mutex> lock(state->mutex);
  // Once the program stops, the reply is given the stop's grace, no more.
  while (!state->completed && m_messaging.load()) {
    const auto now = std::chrono::steady_clock::now();
    // Read afresh on each pass, because a stop that begins while this thread sleeps brings the
    // deadline forward; for the same reason no single sleep is longer than kWatchSlice.
    const auto abandon = KELShutdown::CallDeadline();
    if (now >= abandon) break;
    const auto slice = now + KELShutdown::kWatchSlice;
    state->cond.wait_until(lock, abandon < slice ? abandon : slice);
  }
  bool delivered = state->completed && !state->cancelled;
  if (!state->completed) {
    // The node stopped or the program is stopping: a command that did not
    // go out yet never will; one that went may still be carried out.
    const bool unsent = state->tracked && !state->sent;
    // Only a tracked command is known to be unsent. An untracked one is reported as unanswered,
    // since it may have gone out.
    if (unsent) state->withdrawn = true;
    user->Message = unsent ? KELNotSentAtStop : KELUnansweredAtStop;
    user->Status = KEL_Timeout;
  }
  state->abandoned = true;                            // from here on nothing writes to *user
  lock.unlock();
  return finish(delivered);
}

// ---------------------------------------------------------------- sending

namespace {

KEL_Return Refusal(KELHardware* source, KEL_Error status) {
  KEL_Return result(nullptr, KEL_DataNone, status);
  result.Source = source;
  return result;
}

}  // namespace

// True means the node has taken the message. On false it is already freed and its callback has had
// an answer, so the caller must not touch it in either case.
bool KELHardware::SendAsynchronous(KELLoopOutMessage* message, void (*callback)(KEL_Return)) {
  if (!message) {
    ExecuteCallback(callback, Refusal(this, KEL_NoDevice));
    return false;
  }
  // Set before the command is handed on: the reply may arrive on another thread before
  // ProcessOutMessage returns.
  message->SetCallback(callback);
  if (ProcessOutMessage(message)) return true;
  // Refused: still ours.
  if (!message->IsCompleted()) message->ProcessCallback(Refusal(this, KEL_Busy), 0);
  delete message;
  return false;
}

// Takes the message over whatever the result: it is freed here after a refusal and otherwise left
// to its holder. Without a result record nothing could be reported, so the command is dropped
// unsent.
bool KELHardware::SendSynchronous(KELLoopOutMessage* message, KEL_Return* result,
                                  unsigned replySize) {
  if (!result) {
    delete message;
    return false;
  }
  if (!message) {
    *result = Refusal(this, KEL_NoDevice);
    return false;
  }
  message->SetUserReturn(result, replySize);
  if (ProcessSynchronousMessage(message)) return true;
  // Status 4: the command was queued and belongs to whoever holds it now (or
  // was dropped and freed). Anything else is a refusal, and still ours.
  if (result->Status != KEL_Timeout) delete message;
  return false;
}

// ---------------------------------------------------------------- cancellation

void KELHardware::CancelOutMessage(KELLoopOutMessage* message) {
  if (!message) return;
  // Marked before the callback runs, so that whoever it wakes already finds the command cancelled.
  message->MarkCancelled();
  KEL_Return timeout(nullptr, KEL_DataNone, KEL_Timeout);
  timeout.Message = "Timeout";
  if (auto* command = dynamic_cast<KELLoopOutMessage9Bit*>(message)) {
    // A synthetic reply, so that callback objects receive it like any other.
    KELLoopInMessage9Bit reply(
        command, KELLoopInMessage9Bit::HEADERS_SIZE + KELLoopInMessage9Bit::ERROR_ROOM);
    reply.SetTimeoutError();
    reply.ProcessCallback(timeout, 0);
    return;  // the reply owns and deletes the command
  }
  message->ProcessCallback(timeout, 0);
  delete message;
}

namespace {

// Answers the command behind a reply that will not be processed. If that command is already
// completed the reply is only freed, so the requester is not called twice.
void CancelInMessage(KELLoopInMessage* message) {
  KELLoopOutMessage* out = message->GetOutMessage();
  if (out && !out->IsCompleted()) {
    out->MarkCancelled();
    KEL_Return timeout(nullptr, KEL_DataNone, KEL_Timeout);
    timeout.Message = "Timeout";
    message->SetTimeoutError();
    message->ProcessCallback(timeout, 0);
  }
  delete message;
}

}  // namespace

void KELHardware::CancelQueuedMessages() {
  ClearOutQueue();
  ClearInQueue();
}

// ---------------------------------------------------------------- queues

namespace {

// The queue of a message's priority (an unknown one as normal).
unsigned queueOf(const KELLoopOutMessage* message) {
  const unsigned priority = message->GetPriority();
  return priority < KELHardware::NUM_OUTMSG_PRIORITIES ? priority
                                                       : static_cast<unsigned>(KEL_PriorityNormal);
}

}  // namespace

// The queue owns the message until a dequeue or a clearing takes it out.
bool KELHardware::EnqueueOutMessage(KELLoopOutMessage* message) {
  assert(message);
  {
    std::lock_guard<std::mutex> guard(m_outMutex);
    m_outQueues[queueOf(message)].push_back(message);
  }
  m_outCond.notify_one();
  return true;
}

// Puts a command back at the head of its priority, ahead of later ones. Several have to go back in
// reverse: after taking A and then B, returning B first and then A restores the order A, B.
void KELHardware::ReturnOutMessage(KELLoopOutMessage* message) {
  assert(message);
  {
    std::lock_guard<std::mutex> guard(m_outMutex);
    m_outQueues[queueOf(message)].push_front(message);
  }
  m_outCond.notify_one();
}

// The caller must hold m_outMutex. A lower queue index goes strictly first: if queue 0 is empty, 1
// holds A and 2 holds B, the result is A, and B waits until queues 0 and 1 are both empty.
KELLoopOutMessage* KELHardware::TakeOutMessageLocked() {
  for (auto& queue : m_outQueues) {
    if (queue.empty()) continue;
    KELLoopOutMessage* message = queue.front();
    queue.pop_front();
    return message;
  }
  return nullptr;
}

bool KELHardware::OutMessageAvailable() {
  std::lock_guard<std::mutex> guard(m_outMutex);
  if (!m_messaging.load()) return false;
  for (auto& queue : m_outQueues)
    if (!queue.empty()) return true;
  return false;
}

// Takes nothing, and returns on a stop as well, so the caller still has to look whether there is a
// command.
void KELHardware::WaitForOutMessage() {
  std::unique_lock<std::mutex> lock(m_outMutex);
  m_outCond.wait(lock, [&] {
    if (!m_messaging.load()) return true;
    for (auto& queue : m_outQueues)
      if (!queue.empty()) return true;
    return false;
  });
}

KELLoopOutMessage* KELHardware::WaitAndDequeueOutMessage() {
  std::unique_lock<std::mutex> lock(m_outMutex);
  m_outCond.wait(lock, [&] {
    if (!m_messaging.load()) return true;
    for (auto& queue : m_outQueues)
      if (!queue.empty()) return true;
    return false;
  });
  // On a stop the commands stay queued, to be answered when the queues are cleared.
  if (!m_messaging.load()) return nullptr;
  return TakeOutMessageLocked();
}

// Neither waits nor looks at m_messaging, so it can still empty the queues of a stopped node.
KELLoopOutMessage* KELHardware::DequeueOutMessage() {
  std::lock_guard<std::mutex> guard(m_outMutex);
  return TakeOutMessageLocked();
}

// The result keeps the sending order: by priority, and within one priority oldest first.
std::deque<KELLoopOutMessage*> KELHardware::TakeOutMessages() {
  std::deque<KELLoopOutMessage*> taken;
  std::lock_guard<std::mutex> guard(m_outMutex);
  for (auto& queue : m_outQueues) {
    taken.insert(taken.end(), queue.begin(), queue.end());
    queue.clear();
  }
  return taken;
}

void KELHardware::ClearOutQueue() {
  // Requesters are completed outside the queue lock.
  for (KELLoopOutMessage* message : TakeOutMessages()) CancelOutMessage(message);
}

bool KELHardware::EnqueueInMessage(KELLoopInMessage* message) {
  assert(message);
  {
    std::lock_guard<std::mutex> guard(m_inMutex);
    m_inQueue.push_back(message);
  }
  m_inCond.notify_one();
  return true;
}

bool KELHardware::InMessageAvailable() {
  std::lock_guard<std::mutex> guard(m_inMutex);
  return m_messaging.load() && !m_inQueue.empty();
}

// m_inWake lets another thread end the wait without a message. It stays set until a wait consumes
// it, so a wake that comes just before the wait is not lost.
void KELHardware::WaitForInMessage() {
  std::unique_lock<std::mutex> lock(m_inMutex);
  m_inCond.wait(lock, [&] { return !m_messaging.load() || !m_inQueue.empty() || m_inWake; });
  m_inWake = false;
}

// Does not tell a time-out from a message, a wake or a stop; the caller has to look at the queue.
void KELHardware::WaitForInMessageFor(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(m_inMutex);
  m_inCond.wait_for(lock, timeout,
                    [&] { return !m_messaging.load() || !m_inQueue.empty() || m_inWake; });
  m_inWake = false;
}

void KELHardware::WakeInMessageWait() {
  {
    std::lock_guard<std::mutex> guard(m_inMutex);
    m_inWake = true;
  }
  // All are notified because WaitAndDequeueInMessage sleeps on the same condition but ignores
  // m_inWake: a single notify could go to it and be wasted.
  m_inCond.notify_all();
}

KELLoopInMessage* KELHardware::WaitAndDequeueInMessage() {
  std::unique_lock<std::mutex> lock(m_inMutex);
  m_inCond.wait(lock, [&] { return !m_messaging.load() || !m_inQueue.empty(); });
  // Null means a stop. Replies still queued then are left for ClearInQueue.
  if (!m_messaging.load() || m_inQueue.empty()) return nullptr;
  KELLoopInMessage* message = m_inQueue.front();
  m_inQueue.pop_front();
  return message;
}

KELLoopInMessage* KELHardware::DequeueInMessage() {
  std::lock_guard<std::mutex> guard(m_inMutex);
  if (m_inQueue.empty()) return nullptr;
  KELLoopInMessage* message = m_inQueue.front();
  m_inQueue.pop_front();
  return message;
}

// The queue keeps the message: the pointer holds only until some thread dequeues or clears it.
KELLoopInMessage* KELHardware::InMessagePeek() {
  std::lock_guard<std::mutex> guard(m_inMutex);
  return m_inQueue.empty() ? nullptr : m_inQueue.front();
}

void KELHardware::ClearInQueue() {
  std::deque<KELLoopInMessage*> dropped;
  {
    std::lock_guard<std::mutex> guard(m_inMutex);
    // Swapped out under the lock and cancelled outside it: a callback that queued to this node
    // again would otherwise block on m_inMutex, which is not recursive.
    dropped.swap(m_inQueue);
  }
  for (KELLoopInMessage* message : dropped) CancelInMessage(message);
}

// Does not wait: false at once if the lock is taken. A failed exchange overwrites expected, so it
// has to start as false on each call.
bool KELHardware::AcquireCriticalLock() {
  bool expected = false;
  return m_criticalLock.compare_exchange_strong(expected, true);
}

// ---------------------------------------------------------------- replies and events

void KELHardware::ProcessVoidReturnMessage(KELLoopInMessage* message) {
  assert(message);
  // For commands whose answer is only success or failure: the code and text go to the requester
  // without data. The message is not freed here.
  KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(message->GetErrorCode()));
  if (message->GetErrorMessage()) result.Message = message->GetErrorMessage();
  message->ProcessCallback(result);
}

void KELHardware::ProcessCorruptMessage(KELLoopInMessage* message) {
  assert(message);
  message->ProcessCallback(KEL_Return(nullptr, KEL_DataNone, KEL_CorruptMessage));
}

void KELHardware::SetEventCallback(void (*callback)(char*)) { eventCallback.store(callback); }

// Date and text together are cut to 499 characters. The buffer is on this stack, so a callback
// that wants to keep the text must copy it.
void KELHardware::FlagEvent(const char* text) {
  void (*callback)(char*) = eventCallback.load();
  if (!callback) return;
  char buffer[500];
  char date[64];
  std::snprintf(buffer, sizeof buffer, "%s%s", KELTimer::GetDateString(date, sizeof date),
                text ? text : "");
  callback(buffer);
}
