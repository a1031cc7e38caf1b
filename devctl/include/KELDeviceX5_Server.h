#ifndef DEVCTL_KELDEVICEX5_SERVER_H
#define DEVCTL_KELDEVICEX5_SERVER_H

// The implementation object of a networked device when the library runs as
// the device itself. It carries out the generic commands hosts send through
// the device service, keeps the device's list of subscribed hosts, writes
// firmware images to the flash partitions, and runs a fake real-time process
// that drives the device's simulator, feeds the device its status and posts
// the host updates on schedule.
//
// Threads:
//  - the device service's reactor thread runs the commands; the commands
//    that become loop messages wait for the device's messaging thread, which
//    hands them to ProcessOutMessage and their replies to
//    ProcessGenericMessage;
//  - the fake real-time process thread (StartUp to Shutdown) runs the
//    simulator's steps and the posts, which each host's own thread sends
//    (KELRPCHost);
//  - one flash thread per accepted firmware update; the firmware lock admits
//    one update at a time.
// Locks: KELDeviceX5::_hostCollectionLock guards the hosts (taken before the
// device's subscription lock); a host that leaves is deleted once it is let
// go, as its sender thread ends its call under way first.
//
// Files, by concern (devctl/src/ep): KELDeviceX5_Server.cpp (making, start
// and stop, test hooks), KELDeviceX5_ServerRealTime.cpp (the fake real-time
// process and its answers to loop messages), KELDeviceX5_ServerCommands.cpp
// (the generic commands and their replies), KELDeviceX5_ServerFirmware.cpp
// (firmware updates), KELDeviceX5_ServerHosts.cpp (hosts and discovery).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "AbstractDeviceX5.h"
#include "KELDeviceRecords.h"
#include "KELFile.h"
#include "KELInterruptiblePause.h"
#include "KELPostSchedule.h"
#include "XMLNode.h"

class Device_Sim;
class KELDeviceX5;
class KELHardware;

class KELDeviceX5_Server : public AbstractDeviceX5 {
 public:
  // Flash kinds of a firmware update.
  enum FlashKind {
    FlashIdle = 0,
    FlashFPGA = 1,
    FlashOS = 2,
    FlashRTA = 3,
    FlashSecondaryFPGA = 4
  };
  // Milliseconds on a monotonic clock, and a wait on the same clock.
  using Clock = std::function<int64_t()>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  explicit KELDeviceX5_Server(KELDeviceX5* device);
  ~KELDeviceX5_Server() override;

  // AbstractDeviceX5Sync.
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
  bool ConfigureXML(const XMLNode& configuration, KEL_Return* result) override;
  bool UploadMap(const RTMap& map, KEL_Return* result) override;
  bool ArmMap(KEL_Return* result) override;
  bool InitiateMap(int first, int second, KEL_Return* result) override;
  bool AbortMap(KEL_Return* result) override;
  bool Discover(KEL_Return* result) override;
  bool ClearError(KEL_Return* result) override;

  // AbstractDeviceX5.
  bool StartUp() override;
  bool Shutdown() override;
  bool ProcessOutMessage(KELLoopOutMessage* message) override;
  void ProcessGenericMessage(KELLoopInMessage* message) override;

  bool SetLoopAddress(unsigned char loop, unsigned char address, KEL_Return* result);
  bool SetLoopAddress(unsigned char loop, unsigned char address, KELMessagePriority priority,
                      void (*callback)(KEL_Return));

  // The reply to a configuration: the map and databases start empty.
  void ProcessConfigureXML(KELLoopInMessage* message);
  // Applies the stored IP configuration to the network: nothing here.
  void LoadIPConfiguration() {}
  // A loop out-message for `node` with the device's loop number and address.
  KELLoopOutMessage* CreateOutMessage(KELHardware* node, unsigned char command, const char* name,
                                      const unsigned char* data, unsigned length,
                                      KELMessageType type, KELMessagePriority priority);
  // The simulated flash steps of a firmware update; both succeed, but for
  // an erase a stop (Shutdown, or the program's stop begun) cuts short: it
  // logs kEraseStopped and fails.
  bool EraseFlashPartition(const std::string& path);
  static constexpr const char* kEraseStopped = "Flash partition erase stopped.";
  bool LockFlashPartition(const std::string& path);
  void BeginFirmwareUpdate() {}
  void EndFirmwareUpdate() {}
  // Saved settings from a flash partition (see KELFlash).
  static bool ReadSavedConfiguration(KELDeviceX5* device, const std::string& path,
                                     KEL_Return* result, uint32_t length);
  // {system {hosts {host ip="127.0.0.1" name="www" localhost="true"}}}.
  static XMLNode BaseSystemDescription();

  // Where "Announced Host: " lines go; null: nowhere.
  void setAnnounceStream(std::ostream* stream) { m_announce = stream; }
  // Milliseconds between posts, 0 for none; set when the hosts' subscriptions
  // are merged.
  void setUpdatePeriod(int32_t ms) {
    m_updatePeriod.store(ms);
    WakeRealTime();
  }
  int32_t updatePeriod() const { return m_updatePeriod.load(); }
  // The next post is a full one (a host was added).
  void setHostsChanged() {
    m_hostsChanged.store(true);
    WakeRealTime();
  }
  Device_Sim* simulator() const { return m_simulator.get(); }
  int flashKind() const { return m_flashKind.load(); }
  // The boards' part of one fake real-time pass: every simulated board of
  // the device's loops sends its data, then its status reaches the board.
  // Nothing while the device's controller state is 3. True when a board's
  // simulator is running (its data wants the next pass on time).
  bool RunBoardSimulators();
  // The fake real-time process makes a pass now, also when it has nothing
  // timed to do (it sleeps then until the next post or a wake-up).
  void WakeRealTime();
  bool realTimeRunning() const { return m_threadActive.load(); }

  // Test hooks, process-wide: the pause of each erase step, and the clock of
  // the post schedule and of the erase's pauses (null: the steady clock).
  static void SetErasePause(std::chrono::milliseconds pause);
  static void SetClock(Clock clock, Sleep sleep = nullptr);

 private:
  // Sends a generic command as a synchronous loop message through the
  // device's own messaging.
  bool SendCommand(unsigned char command, const char* name, const unsigned char* data,
                   unsigned length, KEL_Return* result);
  // Answers a queued out-message through the device.
  void Reply(KELLoopOutMessage* message, bool error, const unsigned char* data, unsigned length,
             short code, const char* text);
  bool UploadFirmware(FirmwareUpdate& image, FlashKind kind, KEL_Return* result);
  void FlashThread(FlashKind kind);
  void RealTimeLoop();
  void PostStep(KELPostSchedule& schedule);
  // Between two passes: 1 ms while a simulator sends data (or a test clock
  // is in place); else until the next post is due, a wake-up or the stop.
  void AwaitNextPass(bool busy, const KELPostSchedule& schedule);
  bool HandleOutMessage(KELLoopOutMessage* message);
  // The last-command rule: the device is no longer busy once the reply to
  // the last command arrived.
  void ReplyArrived(unsigned char command);
  void MapReply(unsigned char command, KELLoopInMessage* message, KEL_Return* result);
  std::string PartitionOf(FlashKind kind) const;
  void ClearDeviceError();
  // One pause of the erase: false once a stop ended it.
  bool PauseErasing(std::chrono::milliseconds pause);
  bool EraseStopped();

  KELDeviceX5* m_device;
  KELFile m_fakeRealTimeProcess;
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_threadActive{false};
  std::thread m_realTimeThread;
  std::mutex m_wakeMutex;
  std::condition_variable m_wakeCond;
  bool m_wakeRequested = false;  // under m_wakeMutex
  std::atomic<int32_t> m_updatePeriod{0};
  std::atomic<bool> m_hostsChanged{false};
  unsigned char m_loopAddress;
  std::atomic<unsigned char> m_pendingLoopAddress{0};
  std::atomic<int> m_lastCommand{0};
  std::vector<uint8_t> m_firmware;  // the image the flash thread writes
  std::atomic<int> m_flashKind{FlashIdle};
  // From acceptance to the end of the flash thread.
  std::atomic<bool> m_updateAccepted{false};
  std::mutex m_firmwareLock;
  std::thread m_firmwareThread;
  KELInterruptiblePause m_erasePause;  // a stop ends the erase's pauses
  std::unique_ptr<Device_Sim> m_simulator;
  std::ostream* m_announce = nullptr;
  int m_deviceHandles[3] = {-1, -1, -1};
};

#endif
