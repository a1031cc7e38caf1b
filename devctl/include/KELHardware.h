#ifndef DEVCTL_KELHARDWARE_H
#define DEVCTL_KELHARDWARE_H

// Base of every device object of the library: identity, a tree of
// sub-devices, status flags, the application subscriber, three priority
// out-queues and one in-queue, the messaging-thread protocol and the
// synchronous command call. Node classes supply the messaging loop, start-up
// and the transport.
//
// Locks: their order is written once, with the server's that take them (a
// client's write down to a device's call), in server/core/lockorder.h
// (steps 5 to 10 and the leaves); a program of the library alone keeps it.
// What this class's locks are for:
//  - m_nodeMutex: the node's start-up and shut-down; Shutdown holds it
//    while it stops the sub-devices (each with its own) and joins the
//    node's threads;
//  - a loop controller's pass and in-pass locks: a pass over its loops;
//    Discover holds both while it shuts down and removes loops and boards;
//  - m_syncCallMutex: one synchronous call at a time;
//  - m_subDeviceMutex, m_outMutex, m_inMutex, m_activeSyncMutex and
//    m_lastErrorMutex: held only to copy in or out, never while waiting
//    for another lock.
// m_nodeMutex is recursive: the steps of a start-up or a shut-down take it
// again.
// Application callbacks run on a node's threads, some under the pass lock (a
// K22's status and fast-update callbacks): they must not wait for the node.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KELDeviceRecords.h"
#include "KELLoopMessage.h"
#include "KEL_Return.h"

class KELApplication;
class KELChannel;
class KELSystem;
class XMLNode;
struct KELSyncCompletion;

// Nodes that also accept unsolicited traffic on an asynchronous UDP port.
class ISupportAsyncMessage {
 public:
  virtual void SetAsynchronousPort(unsigned short port) = 0;
  virtual unsigned short GetAsynchronousPort() = 0;
  virtual void SetAsynchronousUpdateRate(unsigned rate) = 0;
  virtual unsigned GetAsynchronousUpdateRate() = 0;
  virtual void SetAsynchronousTimeout(int timeout) = 0;
  virtual void SetAsynchronousBufferSize(int size) = 0;
  virtual KEL_Error ProcessAsynchronousMessage(unsigned char* data, unsigned length) = 0;
  virtual void SetAsynchronousPassthrough(ISupportAsyncMessage* passthrough) = 0;
  virtual ISupportAsyncMessage* GetAsynchronousPassthrough() = 0;
  virtual ~ISupportAsyncMessage();
};

using KELMessageCallback = void (*)(KELLoopInMessage*);

// Node classes must call Shutdown in their own destructor: the messaging
// thread runs their MessagingLoop and is joined there.
class KELHardware {
 public:
  enum KELHardwareCreationSource {
    CreatedBySystem = 0,   // loaded from the system description; KELSystem deletes it
    CreatedByCreator = 1,  // owned by its creator or parent
  };

  static constexpr uint32_t NUM_OUTMSG_PRIORITIES = 3;
  static const std::chrono::milliseconds sleepMillisecond;
  static const std::chrono::milliseconds sleep10Millisecond;
  static const std::chrono::milliseconds sleep100Millisecond;
  static const std::chrono::milliseconds sleep200Millisecond;
  static const std::chrono::milliseconds sleep500Millisecond;
  // Holds zero; a command without data passes &emptyArg with length 2.
  static void* emptyArg;

  KELHardware(const char* name, KELDeviceTypes type, unsigned subDeviceSlots, KELHardware* parent,
              KELSystem* system);
  KELHardware(const KELHardware&) = delete;
  KELHardware& operator=(const KELHardware&) = delete;

  // Virtual operations in slot order.
  virtual void MessagingLoop() = 0;
  virtual ~KELHardware();
  virtual bool DoProcessOutMessage(KELLoopOutMessage* message);
  virtual void DoProcessInMessage(KELLoopInMessage* message);
  virtual std::string deviceDescription() const;
  virtual bool StartUp() = 0;
  virtual bool Shutdown();
  virtual bool ProcessOutMessage(KELLoopOutMessage* message) = 0;
  virtual bool ProcessInMessage(KELLoopInMessage* message) = 0;
  // Queues the command (ProcessOutMessage) and waits until its result is in
  // the message's user return. False when there is no user return, when the
  // command is refused (the record keeps what it had: 12, or the refusal's
  // code) or when the node stops meanwhile (Status 4). One at a time per node.
  virtual bool ProcessSynchronousMessage(KELLoopOutMessage* message);
  // Sending a command through this node (null: no path to the device, the
  // requester hears 7). Asynchronous: true once queued; a refused command is
  // deleted and its requester hears -311 unless the refusal told it already.
  // Synchronous: true when the result is in *result (reply data up to
  // replySize bytes); a refused command is deleted, a cancelled one (4) was
  // disposed of by the queue.
  bool SendAsynchronous(KELLoopOutMessage* message, void (*callback)(KEL_Return));
  bool SendSynchronous(KELLoopOutMessage* message, KEL_Return* result, unsigned replySize);
  virtual void ProcessCriticalOutMessage(KELLoopOutMessage* message);
  virtual void setCreationSource(KELHardwareCreationSource source);
  virtual void SetMessageCallback(KELMessageCallback callback);
  virtual unsigned status() const;
  virtual bool ProcessStatus(const DeviceStatus& status);
  virtual KEL_Error dataByType(DeviceData* data, unsigned* size) = 0;
  virtual KEL_Error returnDataByType(DeviceData* data) = 0;
  virtual bool dataTypeChanged(KEL_DataTypes type) = 0;
  virtual bool ResponseExpected(KELLoopOutMessage* message);
  virtual void setThisDevice(bool thisDevice);
  virtual bool operator==(const DeviceID& id) const = 0;
  virtual bool operator!=(const DeviceID& id) const;
  virtual DeviceID deviceID() = 0;
  virtual void toXML(XMLNode* node, int options) const;
  // A parent builds the out-message for a child's command, filling in its loop.
  virtual KELLoopOutMessage* GetLoopOutMessage(KELHardware* source, unsigned char address,
                                               unsigned char command, const char* name,
                                               const unsigned char* data, unsigned length,
                                               KELMessageType type,
                                               KELMessagePriority priority) = 0;

  // Model names of the device types; " " for codes without one, 0 for unknown text.
  static const char* deviceTypeString(KELDeviceTypes type);
  static KELDeviceTypes deviceTypeFromString(const char* text);
  static void ExecuteCallback(void (*callback)(KEL_Return), KEL_Return result);

  // Completes a dropped command's requester with 4 "Timeout" (through a
  // synthetic reply, so callback objects see it too) and deletes it.
  static void CancelOutMessage(KELLoopOutMessage* message);
  // Drops every queued command and reply, completing each requester with 4.
  void CancelQueuedMessages();

  // Identity and flags.
  const char* deviceName() const { return m_deviceName; }
  KELDeviceTypes deviceType() const { return m_deviceType; }
  const char* deviceTypeString() const { return deviceTypeString(m_deviceType); }
  KELSystem* kelSystem() const { return m_system; }
  void setKELSystem(KELSystem* system) { m_system = system; }
  KELHardwareCreationSource creationSource() const { return m_creationSource; }
  bool isEnabled() const { return m_enabled.load(); }
  void setEnabled(bool enabled) { m_enabled.store(enabled); }
  bool isRunning() const { return m_running.load(); }
  bool isBusy() const { return (m_status.load() & kStatusBusy) != 0; }
  void setBusy(bool busy) { setStatusBit(kStatusBusy, busy); }
  bool isConnected() const { return (m_status.load() & kStatusConnected) != 0; }
  void setConnected(bool connected) { setStatusBit(kStatusConnected, connected); }
  bool deviceError() const { return (m_status.load() & kStatusError) != 0; }
  void setDeviceError(bool error) { setStatusBit(kStatusError, error); }
  std::string lastError() const;
  bool isThisDevice() const { return m_thisDevice.load(); }
  KELHardware* parent() { return m_parent; }
  const KELHardware* parent() const { return m_parent; }
  void setParent(KELHardware* parent) { m_parent = parent; }
  KELApplication* applicationSubscriber() const { return m_application.load(); }
  bool setApplicationSubscriber(KELApplication* application) {
    m_application.store(application);
    return true;
  }
  bool isOutsideMessagingBlocked() const { return m_outsideMessagingBlocked.load(); }

  // The node's channels in the process-wide channel collection, in order.
  std::vector<KELChannel*> GetChannels() const;

  // Sub-devices. The slot table may change while the node runs (a loop
  // controller adds loops and boards from its own threads): the accessors
  // below lock it. GetSubDevices hands out the table itself, unlocked, for
  // set-up and tear-down while no thread of the node runs.
  std::vector<KELHardware*>& GetSubDevices() { return m_subDevices; }
  const std::vector<KELHardware*>& GetSubDevices() const { return m_subDevices; }
  std::vector<KELHardware*> GetPresentSubDevices() const;
  unsigned GetSubDeviceSlots() const;
  KELHardware* GetSubDevice(unsigned index) const;
  KELHardware* GetSubDevice(const char* name) const;
  bool AddSubDevice(KELHardware* device);
  bool AddSubDevice(KELHardware* device, unsigned index);
  bool RemoveSubDevice(KELHardware* device);
  void ClearSubDevices();

  // Thread entry of a messaging thread: runs the node's MessagingLoop.
  static int RunMessagingLoop(void* node);

  static void SetEventCallback(void (*callback)(char*));

 protected:
  static constexpr uint8_t kStatusConnected = 0x01;
  static constexpr uint8_t kStatusBusy = 0x02;
  static constexpr uint8_t kStatusError = 0x04;

  void setDeviceName(const char* name);
  void setRunning(bool running) { m_running.store(running); }
  void setLastError(const std::string& text);
  void setOutsideMessagingBlocked(bool blocked) { m_outsideMessagingBlocked.store(blocked); }
  void setStatusByte(unsigned char status) { m_status.store(status); }
  void setStatusBit(uint8_t bit, bool on);

  // Messaging flag: set by StartUp before the threads start; queue waits
  // return once it is cleared.
  bool isMessaging() const { return m_messaging.load(); }
  void setMessaging(bool messaging) { m_messaging.store(messaging); }
  bool messagingThreadActive() const { return m_messagingThreadActive.load(); }
  void setMessagingThreadActive(bool active);
  // Returns once the messaging thread has entered its loop, or the node
  // stops: a start-up waits for its thread without polling.
  void WaitForMessagingThreadActive();
  bool inMessageThreadActive() const { return m_inMessageThreadActive.load(); }
  void setInMessageThreadActive(bool active) { m_inMessageThreadActive.store(active); }
  // Start the node's threads; Shutdown joins them.
  void SpawnMessagingThread();
  void SpawnInMessageThread(std::function<void()> body);
  std::recursive_mutex& nodeMutex() { return m_nodeMutex; }
  // True on the thread that runs this node's MessagingLoop.
  bool onMessagingThread() const {
    return m_messagingThreadId.load() == std::this_thread::get_id();
  }
  KELMessageCallback messageCallback() const { return m_messageCallback.load(); }

  // Queues.
  bool EnqueueOutMessage(KELLoopOutMessage* message);
  // Back at the head of its queue: taken off, then not sent yet.
  void ReturnOutMessage(KELLoopOutMessage* message);
  bool OutMessageAvailable();
  void WaitForOutMessage();
  KELLoopOutMessage* WaitAndDequeueOutMessage();
  KELLoopOutMessage* DequeueOutMessage();
  void ClearOutQueue();
  // Every queued command, in the order the queue would give them; the
  // queue is left empty and the caller completes them.
  std::deque<KELLoopOutMessage*> TakeOutMessages();
  bool EnqueueInMessage(KELLoopInMessage* message);
  bool InMessageAvailable();
  // Returns when an in-message is queued, the node stops or WakeInMessageWait
  // is called.
  void WaitForInMessage();
  // The same wait, bounded: returns after `timeout` at the latest.
  void WaitForInMessageFor(std::chrono::milliseconds timeout);
  void WakeInMessageWait();
  KELLoopInMessage* WaitAndDequeueInMessage();
  KELLoopInMessage* DequeueInMessage();
  KELLoopInMessage* InMessagePeek();
  void ClearInQueue();

  // Exclusive-operation flag (a firmware transfer).
  bool GetCriticalLock() const { return m_criticalLock.load(); }
  bool AcquireCriticalLock();
  void ReleaseCriticalLock() { m_criticalLock.store(false); }

  // Reply delivery.
  void ProcessVoidReturnMessage(KELLoopInMessage* message);
  void ProcessCorruptMessage(KELLoopInMessage* message);

  void FlagEvent(const char* text);

  static std::atomic<void (*)(char*)> eventCallback;

 private:
  KELLoopOutMessage* TakeOutMessageLocked();
  void WakeWaiters();

  KELSystem* m_system = nullptr;
  KELHardwareCreationSource m_creationSource = CreatedByCreator;
  std::atomic<bool> m_criticalLock{false};
  std::timed_mutex m_syncCallMutex;
  std::atomic<bool> m_thisDevice{false};
  mutable std::mutex m_subDeviceMutex;
  std::vector<KELHardware*> m_subDevices;
  KELHardware* m_parent = nullptr;
  std::atomic<bool> m_enabled{true};
  std::atomic<uint8_t> m_status{0};
  std::atomic<KELApplication*> m_application{nullptr};
  KELDeviceTypes m_deviceType;
  char m_deviceName[50] = {};
  std::atomic<bool> m_outsideMessagingBlocked{false};
  // Set by the application while the node's threads run.
  std::atomic<KELMessageCallback> m_messageCallback{nullptr};
  std::atomic<bool> m_running{false};
  std::recursive_mutex m_nodeMutex;
  mutable std::mutex m_lastErrorMutex;
  std::string m_lastError;
  std::thread m_messagingThread;
  std::atomic<std::thread::id> m_messagingThreadId{};
  std::thread m_inMessageThread;
  std::atomic<bool> m_messaging{false};
  std::atomic<bool> m_messagingThreadActive{false};
  std::mutex m_activeMutex;
  std::condition_variable m_activeCond;
  std::atomic<bool> m_inMessageThreadActive{false};

  std::deque<KELLoopOutMessage*> m_outQueues[NUM_OUTMSG_PRIORITIES];
  std::mutex m_outMutex;
  std::condition_variable m_outCond;
  std::deque<KELLoopInMessage*> m_inQueue;
  bool m_inWake = false;  // guarded by m_inMutex
  std::mutex m_inMutex;
  std::condition_variable m_inCond;

  // The synchronous call in progress, so Shutdown can wake its waiter.
  std::mutex m_activeSyncMutex;
  std::shared_ptr<KELSyncCompletion> m_activeSync;
};

#endif
