#ifndef DEVCTL_KELDEVICEX5_H
#define DEVCTL_KELDEVICEX5_H

// Base of the networked (X5) devices. One object stands for one device of the
// hardware tree, on either side of the network:
//  - on a host it is a proxy: its implementation object (the client kind)
//    relays commands to the device service (ONC RPC program 20000001
//    version 4) and updates come back through the host service;
//  - on the device itself ("this device") its implementation object (the
//    server kind) carries the commands out, and the object serves the shared
//    device service to the hosts.
// The client and server layers install their implementation factories
// (KEL_REGISTER_DEVICEX5_IMPLEMENTATION); each model class derives from this
// one and registers its creation with KEL_REGISTER_DEVICEX5_MODEL.
//
// Threads and locks:
//  - the messaging thread runs MessagingLoop: it takes queued commands in
//    priority order and hands them to the implementation object; on a host
//    that lost its device it retries the connection and cancels the first
//    queued command (4) every 100 ms;
//  - the node mutex (KELHardware) guards start and stop; comms start, stop
//    and reset only try it and give up when it is held elsewhere;
//  - the client lock guards the RPC client and the implementation object
//    while they are used or replaced;
//  - the sub-device slots (loops, and boards on the loops) are read and
//    changed under KELHardware's slot lock: discovery adds them on the
//    messaging thread while RPC procedures read them;
//  - the boards lock keeps the loops' boards alive: a post (which lends
//    their buffers until it has been encoded) and a simulator pass hold it
//    shared, ClearLoops takes it alone to delete them;
//  - on the device, _hostCollectionLock guards the update lists; a post
//    holds it only to queue itself for each host, whose sender thread
//    sends it (KELRPCHost);
//  - the identity lock guards serial numbers, MAC, versions and the IP
//    configuration; the event lock the event queue;
//  - _svcLock guards the one device service all device objects share;
//    KELSystem's lock guards the device-ID hash registry.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <ace/Time_Value.h>

#include "AbstractDeviceX5.h"
#include "CircularBuffer.h"
#include "KELAsciiDevice.h"
#include "KELHardware.h"
#include "KELRTDatabases.h"
#include "SynchronizationLock.h"
#include "VersionCompatibility.h"
#include "XMLNode.h"

class KELDeviceX5;
class KELHost;
class KELRPCHost;

namespace KEL_RPC {
class Client;
class TCPClient;
class Service;
}  // namespace KEL_RPC

// A caller's text buffer and its capacity; a longer text is cut to fit.
// Announce and Discover write their description only through one of these,
// handed in the result's data pointer.
struct KELTextBuffer {
  uint32_t capacity;
  char* text;
};

// Writes `length` bytes of text into the KELTextBuffer the result's data
// pointer designates, cut to its capacity and terminated, and sets the data
// type to 45; false, nothing written, when the result carries no buffer.
bool KELWriteTextBuffer(KEL_Return* result, const char* text, std::size_t length);

// What a networked model contributes to creation.
struct KELDeviceX5Model {
  const char* name;  // as written in "type"
  KELDeviceTypes type;
  // The model object, constructed with (ip, name, parent, system). loops is
  // the count a model with a variable number of loops takes (K93: 10 from the
  // system description, 5 from discovery); the others ignore it. element is
  // the "loopcontroller" element, or the empty node for a discovered device.
  KELDeviceX5* (*create)(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                         unsigned loops, const XMLNode& element);
};

class KELDeviceX5 : public KELHardware, public AbstractDeviceX5Sync, public KELAsciiDevice {
 public:
  enum KELDeviceX5Implementation {
    NoImplementation = 0,
    ClientImplementation = 1,  // KELDeviceX5_Client, on a host
    ServerImplementation = 2,  // KELDeviceX5_Server, on the device
  };

  enum ConfigureXMLOption {
    ConfigureRebuild = 0,     // address must match; loops rebuilt from the text
    ConfigureExisting = 1,    // address must match; loops must exist already
    ConfigureAnyAddress = 2,  // no address check; loops rebuilt
  };

  // Makes the implementation object of one kind for a device.
  typedef AbstractDeviceX5* (*ImplementationFactory)(KELDeviceX5* device);

  static constexpr unsigned MAX_LENGTH_UPDATE_MESSAGE = 105;
  static constexpr unsigned MAX_SIZE_UPDATE_MESSAGE = 24500;
  static constexpr unsigned MAX_DATABASE_DATA_BUFFER = 5000;
  static constexpr unsigned kEventQueueCapacity = 50;
  static constexpr unsigned kDeviceInformationSize = 65536;  // Discover and Announce texts
  static constexpr uint32_t kDeviceServiceProgram = 20000001;
  static constexpr uint32_t kDeviceServiceVersion = 4;

  // Guards the one device service that every device object shares.
  static SynchronizationLock _svcLock;
  // Guards every device's update list and the hosts on it.
  static std::recursive_mutex _hostCollectionLock;

  // ip: dotted IPv4 text; text that does not parse leaves the address 0.
  // loops: the number of sub-device (loop) slots.
  KELDeviceX5(const char* ip, const char* name, KELDeviceTypes type, unsigned loops,
              KELHardware* parent, KELSystem* system);
  ~KELDeviceX5() override;

  // ------------------------------------------------------------ creation
  // The model named by the element's "type", with its address, time-out,
  // this-device mark, serial number, loops and channels. Null when "type" or
  // "name" is missing, the type is none of the seven models or is not linked
  // in, or a loop is misnumbered or cannot be built.
  static KELDeviceX5* CreateFromXML(const XMLNode& element, KELHardware* parent);
  // A device that discovery found behind another; null for other types.
  static KELHardware* CreateFromDeviceID(const DeviceID& id, KELHardware* parent);

  // Model registry; false when the name is not one of the networked models or
  // is taken already.
  static bool RegisterModel(const KELDeviceX5Model& model);
  // Removes a model's creation (a test's stand-in); false when absent.
  static bool UnregisterModel(const char* name);
  // The registered model of that name; false when none.
  static bool GetModel(const char* name, KELDeviceX5Model* model);
  // Installs the factory of an implementation kind (null removes it) and
  // returns the one it replaces. Without one, the kind makes no object.
  static ImplementationFactory SetImplementationFactory(KELDeviceX5Implementation kind,
                                                        ImplementationFactory factory);

  // Largest number of bytes the buffers of one timeslice or map-row
  // database may take; a configuration that needs more fails with -291.
  static void SetDatabaseMemoryLimit(std::size_t bytes);
  static std::size_t DatabaseMemoryLimit();
  // How long the device's services (the device service and the models')
  // keep a silent connection, for the services configured from now on; 0
  // (the default) leaves the services' own time-out.
  static void SetServiceRecordTimeout(std::chrono::milliseconds timeout);
  // Applies that setting to a service about to be configured.
  static void ApplyServiceRecordTimeout(KEL_RPC::Service& service);
  // The ports the device service listens on, for the service configured
  // from now on (host order; 0, the default, any free one): a program
  // started again can come back where it was.
  static void SetServicePorts(unsigned short tcp, unsigned short udp);

  // ------------------------------------------------------------ virtual operations, in slot order
  void MessagingLoop() override;
  bool DoProcessOutMessage(KELLoopOutMessage* message) override;
  void DoProcessInMessage(KELLoopInMessage* message) override;
  bool StartUp() override;
  bool Shutdown() override;
  // Queues a command for the device or a board behind it; false when it was
  // refused (completed already; the caller keeps the message).
  bool ProcessOutMessage(KELLoopOutMessage* message) override;
  // Takes no in-messages: deletes it, false.
  bool ProcessInMessage(KELLoopInMessage* message) override;
  // KELHardware's status, 0x100 while a firmware update runs, 0x200 while
  // starting.
  unsigned status() const override;
  bool ProcessStatus(const DeviceStatus& status) override;
  // A report of the simulated real-time side, whose state is this device's
  // own read back: everything but the state is taken as ProcessStatus takes
  // it. Applying the state could only undo a transition a command made
  // after the simulator read it, and the echo would then keep it undone.
  bool ProcessEchoedStatus(const DeviceStatus& status);
  KEL_Error dataByType(DeviceData* data, unsigned* size) override;
  KEL_Error returnDataByType(DeviceData* data) override;
  bool dataTypeChanged(KEL_DataTypes type) override;
  void setThisDevice(bool thisDevice) override;
  bool operator==(const DeviceID& id) const override;
  DeviceID deviceID() override;
  void toXML(XMLNode* node, int level) const override;
  KELLoopOutMessage* GetLoopOutMessage(KELHardware* source, unsigned char address,
                                       unsigned char command, const char* name,
                                       const unsigned char* data, unsigned length,
                                       KELMessageType type, KELMessagePriority priority) override;
  // New connections to a running device that answers a ping (ReplaceComms);
  // false when it has none, or when its node is being started or stopped.
  virtual bool ResetComms();
  virtual bool StartUpComms();
  virtual bool ShutdownComms();
  // How many times a call of this host found the device's program gone (its
  // connection refused, its program no longer registered) or restarted
  // (registered on another port), and the last such reason. A host compares
  // the count with the one it saw when it last set the device up: what it
  // set up then is gone. Any thread.
  uint32_t linkBreaks() const { return m_linkBreaks.load(); }
  // The port this host's device client reaches the device's program on (as
  // rpcbind gave it; network order), 0 without a client.
  unsigned short programPort();
  std::string lastLinkBreak() const;
  // Why this host's last attempt to connect to the device's program reached
  // none, where rpcbind told ("is not registered with rpcbind", "could not
  // be looked up: rpcbind does not answer"); empty once one connected, or
  // when the program itself could not be reached. Any thread.
  std::string unreachedWhy() const;
  // Whether this host's last attempt to connect to the device service failed
  // (one a stop gave up unmade is no attempt); false once one connected.
  // Any thread.
  bool connectFailed() const { return m_connectFailed.load(); }
  // Makes `client` (this host's client of the device's program `which`:
  // 0 the device service, 1 the model's) count its breaks here, and find a
  // restart also when it is a new client: the port the last client of that
  // program reached is expected. linkConfigured records the port reached.
  void watchLink(KEL_RPC::Client* client, int which);
  void linkConfigured(KEL_RPC::Client* client, int which);
  // The program that answers now is taken as the device's (a host sets it
  // up next): new clients expect no port.
  void acceptProgram();
  // Its host found the device lost: every command waiting for it, queued
  // for the messaging thread or for the connection, is refused at once with
  // `why` (code 17) and never sent; one already sent keeps its own deadline.
  // Once per loss: later calls change nothing until foundReachable(), but
  // `again`: the host found a new loss while the device was still marked
  // lost (it was being set up again), which counts as a loss of its own, so
  // that nothing the set up made is sent after it. Any thread.
  void foundLost(const std::string& why, bool again = false);
  void foundReachable();
  // Losses found so far: a call that counted fewer waited through one.
  uint32_t losses() const { return m_losses.load(); }
  // Its code and text into `result` (its data left as they are).
  void lossRefusal(KEL_Return* result) const;
  // A command queued before the latest loss is completed with the refusal:
  // true, and the caller drops it unsent.
  bool refuseIfLost(KELLoopOutMessage* message);
  // Queues a marked command unless a loss was found after its mark: then it
  // is completed with the refusal at once. True either way (the command is
  // no longer the caller's).
  bool enqueueUnlessLost(KELLoopOutMessage* message);
  // Just before a command goes out: one its synchronous caller gave up on
  // at a stop is completed as not sent (true: the caller drops it); any
  // other is marked as gone out.
  bool withdrawnUnsent(KELLoopOutMessage* message);
  // Takes `lock` (the client lock or a model's RPC lock) unless a loss is
  // found after the caller counted `losses`, before or once it holds it:
  // false then, and the lock is not held.
  bool lockUnlessLost(std::unique_lock<std::recursive_mutex>& lock, uint32_t losses);
  // From foundLost to foundReachable.
  bool lost() const;
  // A host's write to the device (or a board behind it) that the host let
  // through counted the device's losses then: every command it makes on
  // this thread while the era lives is refused unsent once a loss is found
  // after that count, wherever it waits (the connection, the queue, a
  // node's call), not only those queued at the loss. The innermost era of
  // a thread holds.
  class WriteEra {
   public:
    WriteEra(const KELDeviceX5* device, uint32_t losses);
    ~WriteEra();
    WriteEra(const WriteEra&) = delete;
    WriteEra& operator=(const WriteEra&) = delete;

   private:
    friend class KELDeviceX5;
    const KELDeviceX5* const m_device;
    const uint32_t m_losses;
    const WriteEra* const m_outer;
  };
  // The losses this thread's era counted for this device, else the count now.
  uint32_t lossesSeen() const;
  // True when this thread's era began before a loss found since: `result`
  // (when given) gets the loss's refusal.
  static bool ThreadEraLost(KEL_Return* result);
  // Applies one posted update: the status to the node and to the subscriber,
  // then each item as a KEL_Return to the subscriber's ProcessUpdates.
  virtual void ProcessRPCUpdateMessage(DeviceMessage* message);
  // On this host, for a message of the device's post (its header): false
  // for one of a post older than the newest taken of the same run of
  // numbers, a post sent again after its deadline, which the host took
  // before the newer ones; its records would show older values again.
  // A post of another run (the device's program started again) begins
  // the count afresh; one not numbered is always taken. Any thread.
  bool takePost(const RPCDeviceHeader& header);
  // On this host, once a command that wrote records of `type` to node `id`
  // was answered: `number` is the device's newest post whose records it had
  // read before it applied the command (the answer's word, 0 from a device
  // that does not say). Such a post that comes later holds that record as
  // it was before the write, and is not shown (postedBeforeAnswer); later
  // posts carry what the device took. Any thread.
  void answeredAfterPost(const DeviceID& id, KEL_DataTypes type, uint32_t number);
  // Whether the record of `type` for node `id` in a message of the post
  // `header` was read before a command answered since wrote it.
  bool postedBeforeAnswer(const RPCDeviceHeader& header, const DeviceID& id, KEL_DataTypes type);
  // On the device: the number of the newest post whose records were read,
  // 0 before the first; a command's answer carries it as read before the
  // command was applied.
  uint32_t postsRead() const;
  virtual void AddSubscription(DataUpdateSubscription subscription);
  virtual void AddSubscription(KELHardware* device, DataUpdateSubscription subscription);
  virtual void ClearSubscriptions();
  virtual void ClearSubscriptions(KELHardware* device);
  virtual void ClearSubDeviceSubscriptions();
  virtual bool Announce(KEL_Return* result);
  virtual bool AddHostToUpdateList(KEL_Return* result);
  virtual bool RemoveHostFromUpdateList(KEL_Return* result);
  virtual int16_t Initiate();
  virtual bool Initiate(KELMessagePriority priority, void (*callback)(KEL_Return));
  virtual int16_t Abort();
  virtual bool Abort(KELMessagePriority priority, void (*callback)(KEL_Return));
  virtual int16_t SaveConfiguration();
  virtual bool SaveConfiguration(KEL_Return* result);
  virtual bool ClearNVRAM(KEL_Return* result);
  virtual bool ReadNVRAMSample(KEL_Return* result);
  virtual bool ReadNVRAMAll(KEL_Return* result);
  virtual KELVersionState VerifyVersion();
  // A model's own text commands; 0 here. The reply buffer holds replySize
  // bytes.
  virtual KEL_Error ProcessDeviceSpecificAsciiMessage(const std::vector<const char*>& tokens,
                                                      char* reply, unsigned replySize,
                                                      unsigned* replyLength);
  // Unsolicited in-messages: versions (11) and identity (12) records.
  virtual void ProcessAsynchronousMessage(KELLoopInMessage* message);
  virtual void ProcessDeviceSpecificMessage(KELLoopInMessage* message);
  virtual void ProcessDeviceSpecificOutMessage(KELLoopOutMessage* message);
  virtual void ProcessInitiate(KELLoopInMessage* message);
  virtual void ProcessAbort(KELLoopInMessage* message);
  // Completes every queued command with 4, saying it was not sent (no
  // connection could be made), and deletes them.
  virtual void CancelQueuedMessages();

  // ------------------------------------------------------------ AbstractDeviceX5Sync
  // Forwarded to the implementation object once the device is started;
  // before that false with the record untouched (Announce: -914).
  bool Announce(const XMLNode& system, KEL_Return* result) override;
  bool AddHostToUpdateList(const IPConfiguration& host, const UpdateSubscriptionList& subscriptions,
                           KEL_Return* result) override;
  bool RemoveHostFromUpdateList(const IPConfiguration& host, KEL_Return* result) override;
  bool SetIPConfiguration(const IPConfiguration& configuration, KEL_Return* result) override;
  bool SetMemoryChannelValue(const MemChannelArgs& value, KEL_Return* result) override;
  bool SetRegisterContents(const RegisterContents& registers, KEL_Return* result) override;
  bool GetRegisterContents(RegisterContents* registers, KEL_Return* result) override;
  bool UploadFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) override;
  bool UploadOSFirmware(FirmwareUpdate& image, KEL_Return* result) override;
  bool UploadSecondaryFPGAFirmware(FirmwareUpdate& image, KEL_Return* result) override;
  bool UploadRealtimeApplication(FirmwareUpdate& image, KEL_Return* result) override;
  bool Initiate(KEL_Return* result) override;
  bool Abort(KEL_Return* result) override;
  // ConfigureXML with ConfigureRebuild.
  bool ConfigureXML(const XMLNode& configuration, KEL_Return* result) override;
  bool UploadMap(const RTMap& map, KEL_Return* result) override;
  bool ArmMap(KEL_Return* result) override;
  bool InitiateMap(int first, int second, KEL_Return* result) override;
  bool AbortMap(KEL_Return* result) override;
  // Runs DoDiscover on the messaging thread and waits for it.
  bool Discover(KEL_Return* result) override;
  bool ClearError(KEL_Return* result) override;

  // ------------------------------------------------------------ configuration XML
  bool ConfigureXML(const XMLNode& configuration, ConfigureXMLOption option, KEL_Return* result);
  int16_t ConfigureXML(const XMLNode& configuration, ConfigureXMLOption option);
  // A configuration text (root "system"); an unchanged text is skipped on
  // this device. On this device a success answers, as its text, which of
  // the three it was: the device's own event of it. A host learns so
  // whether the loops it already ran were kept or rebuilt (their
  // acquisitions stopped, their outputs reset).
  bool ConfigureXML(const char* text, ConfigureXMLOption option, KEL_Return* result);
  static constexpr const char* kConfigurationInitial = "Initial system configuration.";
  static constexpr const char* kConfigurationUnchanged = "System configuration unchanged.";
  static constexpr const char* kConfigurationChanging = "Changing system configuration.";
  bool ConfigureXMLFile(const char* path, ConfigureXMLOption option, KEL_Return* result);
  // The description a device answers to Announce or Discover, applied to
  // this node: identity, IP configuration, versions, loops, boards, hosts.
  KEL_Return ProcessDeviceInformation(const char* text);
  KEL_Return ProcessDeviceInformation(const XMLNode& system);

  // ------------------------------------------------------------ routing
  // A generic in-message, to the implementation object.
  void ProcessGenericMessage(KELLoopInMessage* message);
  // Runs a generic out-message through the synchronous commands and
  // completes it; the caller deletes it.
  void ProcessGenericOutMessage(KELLoopOutMessage* message);
  // The discovery behind Discover; result->Data may carry a KELTextBuffer.
  bool DoDiscover(KEL_Return* result);

  // ------------------------------------------------------------ identity
  // IPv4 address, network byte order.
  uint32_t IPAddress() const;
  std::string IPAddressText() const;
  // Read-only; changes go through setIPConfiguration.
  const IPConfiguration* getIPConfiguration() const { return &m_ipConfiguration; }
  IPConfiguration ipConfiguration() const;
  // Stores a new configuration (to be posted as type 112).
  void setIPConfiguration(const IPConfiguration& configuration);
  // Asks a server implementation to load its stored configuration.
  void LoadIPConfiguration();
  unsigned char address() const { return m_address.load(); }
  void setAddress(unsigned char address) { m_address.store(address); }
  // The number of the loop this device hangs on; 0 when its parent is none.
  unsigned char loopNumber() const;
  uint32_t deviceIDHash() const { return m_deviceIDHash.load(); }
  ACE_Time_Value CommsTimeout() const;
  void setCommsTimeout(unsigned milliseconds);
  // While one lives, the calls its thread makes to the devices' programs,
  // and the connections and port look-ups they need first, wait `wait` for
  // their answer where a device's own time-out is shorter: a host that
  // found a device too slow to answer gives it longer the next time.
  class PatientCalls {
   public:
    explicit PatientCalls(std::chrono::milliseconds wait);
    ~PatientCalls();
    PatientCalls(const PatientCalls&) = delete;
    PatientCalls& operator=(const PatientCalls&) = delete;

   private:
    const std::chrono::milliseconds m_outer;
  };
  std::string serialNumber() const;
  std::string baseboardSerialNumber() const;
  void MACAddress(unsigned char mac[6]) const;
  std::string MACAddressText() const;
  FirmwareVersion FPGAVersion() const;
  FirmwareVersion OSVersion() const;
  FirmwareVersion SecondaryFPGAVersion() const;
  FirmwareVersion RTPVersion() const;
  uint32_t HardwareVersion() const;
  // "a.b.c.d" into a<<24 | b<<16 | c<<8 | d; false for other text.
  static bool parseVersion(const char* text, uint32_t* version);
  static std::string versionText(uint32_t version);

  // ------------------------------------------------------------ state
  ControllerState state() const { return static_cast<ControllerState>(m_controllerState.load()); }
  bool setControllerState(ControllerState state);
  bool isStarting() const { return m_starting.load(); }
  bool bufferMode() const { return m_bufferMode.load(); }
  void setBufferMode(bool on) { m_bufferMode.store(on); }
  bool firmwareUpdateInProgress() const { return m_firmwareUpdate.load(); }
  void setFirmwareUpdateInProgress(bool on) { m_firmwareUpdate.store(on); }
  bool initiated() const { return m_initiated.load(); }
  void setInitiated(bool on) { m_initiated.store(on); }
  uint32_t configurationHash() const { return m_configurationHash.load(); }
  bool nvramSampleFound() const { return m_nvramSampleFound.load(); }
  void setNvramSampleFound(bool on) { m_nvramSampleFound.store(on); }
  // While set, map uploads are refused until ClearNVRAM.
  bool nvramRecoveryRequired() const { return m_nvramRecoveryRequired.load(); }
  void setNvramRecoveryRequired(bool on) { m_nvramRecoveryRequired.store(on); }
  // NVRAM access needs revision 4 or more.
  uint32_t firmwareRevision() const { return m_firmwareRevision.load(); }
  void setFirmwareRevision(uint32_t revision) { m_firmwareRevision.store(revision); }

  // ------------------------------------------------------------ tree
  unsigned numberOfLoops() const { return GetSubDeviceSlots(); }
  // 0: the device itself; n: the loop in slot n - 1, or null.
  KELHardware* GetLoop(unsigned char loop) const;
  // Loop 0: the device itself; otherwise the board at that address on that
  // loop, or null.
  virtual KELHardware* GetBoard(unsigned char loop, unsigned char address);
  // The X5 device two levels up (this one hangs on one of its loops), or null.
  KELDeviceX5* parentController() const;

  // The host with that address: the system's, else (orAnyHost) the first
  // subscribed host or any host of the system, else (createTemporary) one
  // made by registering a "TempHost" for updates. Null when none.
  KELHost* GetHostByAddress(uint32_t ip, bool orAnyHost, bool createTemporary);

  // ------------------------------------------------------------ implementation
  AbstractDeviceX5* implementation() const { return _impl.load(); }
  KELDeviceX5Implementation implementationKind() const { return _implKind.load(); }
  // The device-service RPC client (host side), null while not connected; use
  // under clientLock().
  KEL_RPC::Client* rpcClient() const;
  std::recursive_mutex& clientLock() { return _clientLock; }
  // A call waits for the client lock (in lockUnlessLost): the messaging
  // thread, which would take it again the moment it is let go, leaves it
  // to that call first.
  bool clientAwaited() const { return m_clientWaiters.load() != 0; }

  // The recent events, oldest first (a copy).
  std::vector<DeviceEvent> events();
  // Events the queue had no memory for.
  uint64_t eventsLost() const;

  // ------------------------------------------------------------ generic commands, other forms
  // Blocking forms: the code, or 4 when the device is not started (nothing
  // was sent).
  int16_t SetIPConfiguration(const IPConfiguration& configuration);
  int16_t SetMemoryChannelValue(const MemChannelArgs& value);
  int16_t SetRegisterContents(const RegisterContents& registers);
  // The values read ({0, null} unless the read succeeded with 0).
  RegisterContents GetRegisterContents(RegisterContents* registers);
  int16_t UploadFPGAFirmware(FirmwareUpdate& image);
  int16_t UploadOSFirmware(FirmwareUpdate& image);
  int16_t UploadSecondaryFPGAFirmware(FirmwareUpdate& image);
  int16_t UploadRealtimeApplication(FirmwareUpdate& image);
  int16_t ClearError();
  int16_t AddHostToUpdateList(const IPConfiguration& host,
                              const UpdateSubscriptionList& subscriptions);
  int16_t RemoveHostFromUpdateList(const IPConfiguration& host);
  // Withdraws a host from this device's update list (its configuration on
  // the device's subnet, else its first address).
  int16_t RemoveHostFromUpdateList(const KELRPCHost* host);
  // The device's description, cut to the buffer; empty text on failure.
  const char* Announce(const XMLNode& system, KELTextBuffer buffer);
  const char* Discover(KELTextBuffer buffer);
  // Asynchronous forms: queued for the messaging thread, which completes the
  // callback.
  bool SetIPConfiguration(const IPConfiguration& configuration, KELMessagePriority priority,
                          void (*callback)(KEL_Return));
  bool SetMemoryChannelValue(const MemChannelArgs& value, KELMessagePriority priority,
                             void (*callback)(KEL_Return));
  bool ClearError(KELMessagePriority priority, void (*callback)(KEL_Return));
  // Firmware images from files, sent unchanged (5 when the file is missing,
  // empty or short).
  int16_t UploadFPGAFirmware(const char* path);
  int16_t UploadOSFirmware(const char* path);
  int16_t UploadRealtimeApplication(const char* path);
  int16_t UploadSecondaryFPGAFirmware(const char* path, KEL_Return* result);
  // Procedure 241 to every device the broadcast networks reach, 5 s; each
  // answer goes to the callback (its code, and its text as data of type
  // 45). True when the broadcast ended normally.
  static bool AnnounceAll(const XMLNode& system, void (*callback)(KEL_Return));
  static bool AnnounceAll(KELSystem* system, void (*callback)(KEL_Return));

  // ------------------------------------------------------------ host updates (device side)
  // The update list (a copy, taken under _hostCollectionLock).
  std::vector<KELRPCHost*> subscribedHosts() const;
  // The device-resident server's changes of the update list; false when the
  // host is on it already / was not on it. The list does not own the hosts.
  bool AddSubscribedHost(KELRPCHost* host);
  bool RemoveSubscribedHost(const KELRPCHost* host);
  // Rebuilds the subscription table from every subscribed host's list and
  // returns the posting period: the smallest positive rate, 0 when nothing
  // is subscribed. A host that has just subscribed (`added`) is owed the
  // current records of its on-change subscriptions: a record that does not
  // change would never reach it otherwise. The next post sends each of them
  // once, to every host.
  int MergeHostSubscriptions(const KELRPCHost* added = nullptr);
  // One post of every due item to every host on the update list: encoded
  // once and queued for each host, whose own thread sends it (KELRPCHost),
  // so that no host waits for another. Posts of one device never overlap.
  // A host whose posts failed maxRetries() times in a row, over
  // kDropAfterMs at least (KELRPCHost), leaves the list.
  void PostUpdate(UpdateRates rate);

  // ------------------------------------------------------------ text commands
  // One SCPI-style command line: the common commands, initiate and abort,
  // network settings, serial number, version and the error queue; every
  // other command goes to ProcessDeviceSpecificAsciiMessage.
  KEL_Error ProcessAsciiMessage(const char* request, uint32_t length, char* reply,
                                uint32_t* replyLength) override;

  // ------------------------------------------------------------ maps and databases
  // A map file of the configured map's columns, uploaded by UploadMap.
  bool UploadMap(const char* path, KEL_Return* result);
  using AbstractDeviceX5Sync::UploadMap;
  // One map row and one time slice from the real-time side ({16-byte header,
  // values}); corrupt or surplus records are logged and abort the map.
  void ProcessRTDatabase(KELLoopInMessage* message);
  void ProcessRTTimesliceDatabase(KELLoopInMessage* message);
  void ProcessDeviceDiagnostics(const KEL_DeviceDiagnostics& record);
  // The map, the map rows, the time slices and the diagnostics; the
  // endpoint, the commands and the poster use them under its lock.
  KELRTDatabases& rtDatabases() { return m_rtData; }
  unsigned mapChannelCount() const { return m_mapChannelCount; }
  unsigned databaseChannelCount() const { return m_databaseChannelCount; }

 protected:
  friend class KELDeviceX5_Client;
  friend class KELDeviceX5_Server;
  // The device-resident endpoints log events and set the baseboard serial.
  friend class K93_EP;
  friend class K71_EP;
  friend class J84_EP;
  friend class R88X_EP;
  friend class Q51_EP;

  // One subscribed node (the device, a loop or a board) and its types.
  struct HardwareSubscriptions {
    KELHardware* device = nullptr;
    std::vector<DataUpdateSubscription> subscriptions;
    std::vector<KEL_DataTypes> owed;  // on-change types due once, changed or not
  };
  // Owes the record's subscribed on-change `type` (under the subscription
  // mutex).
  static void owe(HardwareSubscriptions* record, KEL_DataTypes type);

  // Records an event: to the application subscriber when there is one, else
  // into the event queue and onto the console; errors also become the
  // device's error text.
  void LogEvent(DeviceEventType type, const char* text, bool withSystemError = false);
  // Ten characters, '0' for every non-digit; re-keys the device in KELSystem.
  // The "Valid sn" line comes when a serial number is first set or changes,
  // not when a description or the device's identity repeats it.
  void setSerialNumber(const char* serial);
  void setBaseboardSerialNumber(const char* serial);
  void setMACAddress(const unsigned char mac[6]);
  void setStarting(bool on) { m_starting.store(on); }
  void setDeviceIDHash(uint32_t hash);

  // The messaging thread's start and stop; virtual so that an offline
  // device (a fuzz target's) can parse configurations with no thread.
  virtual bool StartUpThreads();
  virtual bool ShutdownThreads();
  // ResetComms' replacement, the node mutex held: the device service's
  // client under the client lock, so that a call waiting for it gets the old
  // connection or the new one. A model replaces its own client after, never
  // under the client lock.
  virtual bool ReplaceComms();
  // ResetComms; busy (when given) tells whether it was not tried because
  // another thread held the node.
  bool resetComms(bool* busy);
  // In a stop: whether the device service's connection stands (a call the
  // stop cut left it so), kept for the stop's word to the device.
  bool keptForTheStop();
  void CreateDeviceImpl(KELDeviceX5Implementation kind);
  // Records the device's subscription table may hold: 16 per loop and 1.
  unsigned maxUpdateRecords() const;
  bool QueueGenericCommand(unsigned char command, const char* name, const unsigned char* payload,
                           unsigned length, KELMessagePriority priority,
                           void (*callback)(KEL_Return));

  // Timeslice database of `count` entries per record; false when it would
  // pass the memory limit or cannot be allocated.
  bool AllocateTimesliceDatabase(unsigned count);
  void DeleteTimesliceDatabase();

  // Completes a command that will not run and deletes it.
  static void CompleteOutMessage(KELLoopOutMessage* message, const KEL_Return& result);
  // The next queued event's text, or the no-error text.
  void NextEventText(char* reply, uint32_t* replyLength);
  // The model's text commands, held to the reply buffer.
  KEL_Error ModelAsciiMessage(const std::vector<const char*>& tokens, char* reply,
                              uint32_t* replyLength);
  void AbortMapAfterCorruption(const char* text);
  void QueueAbortMap();
  // The loops' boards stay while this is held (see the boards lock).
  std::shared_lock<std::shared_mutex> HoldBoards() {
    return std::shared_lock<std::shared_mutex>(m_boardsLock);
  }

  // ------------------------------------------------------------ fields
  // Replaced only while the messaging thread does not use it (start-up,
  // this-device changes at creation).
  std::atomic<AbstractDeviceX5*> _impl{nullptr};
  std::atomic<KELDeviceX5Implementation> _implKind{NoImplementation};
  std::atomic<uint32_t> m_deviceIDHash{0};
  std::atomic<unsigned char> m_address{0};
  mutable std::mutex m_identityLock;  // IP configuration, serials, MAC, versions
  IPConfiguration m_ipConfiguration;
  std::atomic<bool> m_ipConfigurationChanged{true};
  char m_serialNumber[11];
  bool m_serialNumberSet = false;  // under m_identityLock
  char m_baseboardSerialNumber[11];
  unsigned char m_macAddress[6] = {};
  FirmwareVersion m_osVersion = {0, 0};
  FirmwareVersion m_rtpVersion = {0, 0};
  FirmwareVersion m_fpgaVersion = {0, 0};
  FirmwareVersion m_secondaryFpgaVersion = {0, 0};
  uint32_t m_hardwareVersion = 0;
  KEL_RPC::TCPClient* _RPC_client = nullptr;
  std::recursive_mutex _clientLock;
  std::shared_ptr<KEL_RPC::Service> _svc;  // this device only
  std::atomic<unsigned> m_commsTimeoutMs{5000};

  // Host updates: the post buffers, the hosts, the subscription table.
  DeviceData m_updateItems[MAX_LENGTH_UPDATE_MESSAGE];
  std::vector<DeviceMessage> m_updateMessages;  // 16 per loop + 1
  std::vector<KELRPCHost*> m_subscribedHosts;   // under _hostCollectionLock
  std::vector<HardwareSubscriptions> m_subscriptions;
  std::mutex m_subscriptionLock;
  std::mutex m_postLock;                                           // one post at a time
  std::shared_mutex m_boardsLock;                                  // see HoldBoards
  KELHardware* m_postItemSources[MAX_LENGTH_UPDATE_MESSAGE] = {};  // each item's source
  std::vector<std::string> m_postErrorTexts;                       // the posted error texts
  uint32_t m_postNumber = 0;                                       // the last post's, m_postLock
  const uint32_t m_postRun;                                        // this program's numbering
  // On a host: the newest post taken, of which run (takePost).
  std::mutex m_postGateLock;
  bool m_postTaken = false;
  uint32_t m_postGateRun = 0, m_postNewest = 0;
  // On a host: per node and record written, the newest post an answer said
  // was read before its command was applied, of which run (m_postGateLock).
  struct AnswerGate {
    DeviceID id;
    KEL_DataTypes type;
    uint32_t run, number;
  };
  std::vector<AnswerGate> m_answerGates;
  // On a device: the newest post whose records were read (postsRead).
  std::atomic<uint32_t> m_postsRead{0};

  // Events.
  CircularBuffer<DeviceEvent> m_events{kEventQueueCapacity};
  RingLoss m_eventLoss;
  mutable std::mutex m_eventLock;

  // Configuration, map and databases.
  XMLNode m_mapXML;
  unsigned m_mapChannelCount = 0;
  std::atomic<uint32_t> m_configurationHash{0};
  XMLNode m_timesliceDatabaseXML;
  unsigned m_timesliceChannelCount = 0;
  XMLNode m_databaseXML;
  unsigned m_databaseChannelCount = 0;
  std::vector<XMLNode> m_calculationsAndProcesses;
  // The map, map rows, time slices and diagnostics, with their lock.
  KELRTDatabases m_rtData;

  std::atomic<int32_t> m_controllerState{KEL_ControllerStopped};
  std::atomic<bool> m_firmwareUpdate{false};
  std::atomic<bool> m_starting{false};
  std::atomic<bool> m_bufferMode{false};
  std::atomic<bool> m_initiated{false};
  std::atomic<bool> m_nvramSampleFound{false};
  std::atomic<bool> m_nvramRecoveryRequired{false};
  std::atomic<uint32_t> m_firmwareRevision{0};

 private:
  std::atomic<uint32_t> m_losses{0};
  std::atomic<int> m_clientWaiters{0};
  // Held while a command is queued (enqueueUnlessLost takes m_outMutex
  // under it), never taken under m_outMutex.
  mutable std::mutex m_lossLock;
  bool m_lost = false;    // under m_lossLock
  std::string m_lossWhy;  // under m_lossLock
  std::atomic<uint32_t> m_linkBreaks{0};
  std::atomic<unsigned short> m_knownPorts[2] = {};
  mutable std::mutex m_linkBreakLock;
  std::string m_lastLinkBreak;
  std::string m_unreachedWhy;  // under m_linkBreakLock
  std::atomic<bool> m_connectFailed{false};
  bool parseControllerXML(const XMLNode& element, KEL_Return* result);
  bool parseIPConfigurationXML(const XMLNode& element, IPConfiguration* configuration,
                               KEL_Return* result);
  void subscribedHostsToXML(XMLNode* node) const;
  // The host's configuration on this device's subnet (its address where it
  // has none there): what names it on the update list.
  IPConfiguration updateListEntry(const KELRPCHost& host) const;
  // Empties the update list: the hosts this device made go, the others
  // (the system's) forget it.
  void ClearSubscribedHosts();
  void ProcessBoardIdentity(KELLoopInMessage* message);
  // Shuts every loop down and empties the slots (loops and their boards),
  // with the subscription records of everything but the device itself.
  void ClearLoops();
  // Counts a database element's entries; false (code 21) when malformed.
  static bool CountDatabaseEntries(const XMLNode& element, unsigned* count, KEL_Return* result);
};

// Registers a networked model's creation at load time, e.g.
//   KEL_REGISTER_DEVICEX5_MODEL(K93, {"K93", KEL_K93, &createK93});
#define KEL_REGISTER_DEVICEX5_MODEL(tag, ...)                                    \
  namespace {                                                                    \
  const bool kel_devicex5_model_##tag = KELDeviceX5::RegisterModel(__VA_ARGS__); \
  }

// Installs an implementation kind's factory at load time, e.g.
//   KEL_REGISTER_DEVICEX5_IMPLEMENTATION(Client, KELDeviceX5::ClientImplementation, &make);
#define KEL_REGISTER_DEVICEX5_IMPLEMENTATION(tag, kind, factory)        \
  namespace {                                                           \
  const bool kel_devicex5_impl_##tag =                                  \
      (KELDeviceX5::SetImplementationFactory((kind), (factory)), true); \
  }

#endif
