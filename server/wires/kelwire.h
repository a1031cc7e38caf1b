#ifndef INTERPRETER_X5_KELWIRE_H
#define INTERPRETER_X5_KELWIRE_H

// Base of the device wires: a mainwire bound to one hardware node of the
// device library and named after it. Its handler is the node's one
// application subscriber: device statuses become the wire's state, alerts and
// channel errors, and every reply and pushed update goes on to the observers
// of the sub-wires. The device manager polls state() every 2000 ms, hands
// subscriptions() to X5 devices and calls configure() and resetState().
//
// The state word and the status timer are shared without a lock between the
// library's callback threads and the manager's thread: each is one atomic
// word. The channels' error flags are set under the wire's error lock. The
// hardware engine destroys the library's hardware tree before its wire table,
// so a wire's destructor must not touch its node.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KELApplication.h"
#include "KELHardware.h"

class KELDeviceX5;
#include "XMLNode.h"
#include "core/wire.h"
#include "wires/kelupdatehandler.h"

namespace interpreter_X5 {

// The code of a failed command and the device's or the library's text, or
// when that says no more than the code, the code in words ("-113 ERROR:
// Command does not exist.", "-113 command does not exist").
std::string commandFailure(const KEL_Return& result);

// Why a device's command failed, as commandRefusal gives it after `what`.
std::string commandReason(const KEL_Return& result);

// Why a device's command failed, behind `what`: that it went out and no
// answer came, naming the networked device it went through, its deadline
// and how long the write waited ("what: no answer from k93 within 2 s (the
// write waited 2.0 s); the device may still apply it"); that it was not
// sent, the device not being reachable; else its failure as above, or that
// the device did not take it; empty when the device took it. `answered` is
// what the library's synchronous form returned.
std::string commandRefusal(const std::string& what, bool answered, const KEL_Return& result);

// One command by the device's synchronous form (`send` fills the result and
// returns what the form returned): true when the device took it, else the
// write is refused with `what` and the reason.
// The same for a command already sent.
bool commandTaken(const std::string& what, bool answered, const KEL_Return& result);

template <class Send>
bool commandTaken(const std::string& what, Send&& send) {
  KEL_Return result;
  const bool answered = send(&result);
  return commandTaken(what, answered, result);
}

class kelwire : public mainwire {
 public:
  enum kelwirestate : int32_t {
    connected = 0,     // a status arrived within the status period
    notconnected = 1,  // no status for longer than the period, or none yet
    reconfigure = 2,   // waits for configure() and resetState()
    inerror = 3,       // the last status reported an error
  };

  typedef std::shared_ptr<channel> channelPtr;
  typedef std::map<std::string, channelPtr> configurationMap_t;
  // Milliseconds, wrapping modulo 2^32.
  typedef uint32_t (*statusclock)();

  static constexpr uint32_t kStatusPeriodMs = 3000;

  // The node's application subscriber.
  class handler : public KELApplication {
   public:
    explicit handler(kelwire* owner) : m_owner(owner) {}
    handler(const handler&) = delete;
    handler& operator=(const handler&) = delete;

    // The library's own handling, then the same update to the observer of
    // every sub-wire that has one, in name order; true.
    bool ProcessUpdates(KEL_Return* record) override;
    bool ProcessSingleUpdate(const KEL_Return* record) override;
    // Restarts the status timer, raises or clears the error alert, then
    // calls the wire's updateStatus; true.
    bool ProcessStatus(DeviceStatus status) override;
    // Device events go to the wire's ProcessDeviceEvent.
    bool ProcessDeviceEvent(DeviceEvent* event) override;

    kelwire* owner() const { return m_owner; }

   private:
    kelwire* const m_owner;
  };

  // Binds the node: status period 3000 ms, counted as expired until the
  // first status; state notconnected.
  explicit kelwire(KELHardware* device);
  // As above with the wire's type and direction; the status period is 1 ms.
  kelwire(KELHardware* device, KELChannelDataType type, KELChannelDataDirection direction);
  ~kelwire() override;
  kelwire(const kelwire&) = delete;
  kelwire& operator=(const kelwire&) = delete;

  KELHardware* device() const { return m_device; }

  // State connected, status timer restarted.
  void resetState();
  void state(kelwirestate s);
  // notconnected and connected are refreshed from the status timer first;
  // reconfigure and inerror are returned as they stand.
  virtual kelwirestate state();

  // The node's link lost (with its text) or back: flags or clears every
  // channel of the wire. A wire its device reported in error keeps that flag
  // and text; only the device's error-free status clears it. From the loss
  // until the link is back, client writes are refused (see addChannel).
  // `breaks` is the link device's linkBreaks() the restore began with: a
  // break after it means the device was not set up for the wire's writes.
  void linkErrors(bool lost, const std::string& text, uint32_t breaks = 0);

  // A sub-wire's channel is served through a gate on the node's write lane
  // (a channel the lane would not reach is a start-up error): a write while
  // the networked device the node is reached through is lost (from the
  // manager's loss until its restore), or once a call found its program gone
  // or restarted, is refused at once, saying so, and never reaches the
  // library. A write refused on the way because the program went meanwhile
  // says so too, not what the failed call said.
  void addChannel(channel* c) override;
  // Why a write cannot reach the node now; empty when it can.
  std::string unreachable() const;
  // "Device k93 is not reachable": the link by name.
  std::string notReachable() const;
  // The networked device the node is reached through (the node itself
  // when none is above it).
  KELHardware* link() const;

  // What the device took. Every write that reaches the device through the
  // gate and is taken is remembered, the last one per channel with its place
  // among all writes of every wire, so that a device program started again,
  // which holds none of them, can be given them back.
  struct setpoint {
    channel* c = nullptr;
    VantorDDS::PropertyValue value;
    uint64_t order = 0;
  };
  // The set points taken (commands and initiates are not set points), in
  // no particular order.
  std::vector<setpoint> setPoints() const;
  // Writes s again through its channel, as a client's write but past the
  // gate (the device is not back in service yet); "" when taken, else why.
  // A refused one keeps its channel in alarm, saying so, until a write of
  // it is taken.
  std::string writeAgain(const setpoint& s);
  // At the loss: the acquisitions that run then (the last initiate the
  // device took was a start and the channel still shows it running).
  void noteAcquisitions();
  // After a restore of a fresh program: the acquisitions noted at the loss
  // are started again; one the device refuses shows stopped. The names of
  // the channels started again are added to `started`, each refusal (the
  // channel and why) to `refused`.
  void restartAcquisitions(std::vector<std::string>& started, std::vector<std::string>& refused);
  // Whether a channel of this wire name holds a setting the device keeps
  // (not a command, an initiate or a calibration).
  static bool isSetPoint(const std::string& wireName);

  // For a server started beside a device program that keeps running, which
  // holds what earlier servers set up. Nothing is sent to the device.
  // The initiate channels show whether the device acquires, as its last
  // status says; an acquisition found running counts as one the device
  // took (started again after a restart of its program). The channels'
  // names go to `running` or `stopped`; none where the status says nothing.
  void adoptRunState(std::vector<std::string>& running, std::vector<std::string>& stopped);
  // Whether the device's status word says that it acquires: a board's
  // measuring bit, a networked model's running bit (the K93 and the K71
  // keep no run state in it).
  bool reportsRunState() const;
  static constexpr uint32_t kRunningBit = 0x10000;
  // A board posts its records only when they change: asked for its output,
  // it posts it again, so that a host that came later sees its outputs.
  // Waits for the board's answer; nothing for other nodes.
  void askOutputs();
  // Whether the two above show anything of the wire's: a board, or an
  // initiate channel whose device reports its run state.
  bool showsDeviceState() const;

  // The wire's own handler, never null.
  virtual KELApplication* kelapplication();
  // The (update type, rate) pairs the device must push, in a fixed order.
  virtual std::vector<DataUpdateSubscription> subscriptions() = 0;
  // Brings the device into the wire's working configuration; 0 when ready.
  virtual KEL_Error configure() = 0;
  // A device event of the node; nothing here.
  virtual bool ProcessDeviceEvent(DeviceEvent* event);
  // Ends the wire's own periodic board commands for good; the engine calls
  // it before it stops the library's nodes, which its worker would still
  // command. Nothing here.
  virtual void stopWorker();
  // Returns once the records the wire took so far are shown on its channels
  // (a wire that shows them on a worker of its own waits for it), or when
  // `bound` passed. At once here: records are shown as they come.
  virtual void settle(std::chrono::milliseconds bound);

  // The configuration channel of that name; false (out unchanged) when none.
  bool config(const std::string& name, channelPtr& out) const;
  // Writes the node's "configurations"/"configuration" values of the system
  // description at path into the configuration channels. Every failure is
  // reported through logException.
  virtual void loadConfigurations(const std::string& path);

  // The status timer's clock (tests); the library's millisecond clock by
  // default. Set it before the node runs.
  void statusClock(statusclock clock) { m_clock.store(clock); }
  uint32_t statusPeriod() const { return m_statusPeriod.load(); }
  // More than the period elapsed since the last status, or none came yet.
  bool statusExpired() const;
  // Milliseconds since the last status (or resetState); UINT32_MAX when
  // none came yet.
  uint32_t sinceStatus() const;
  // The statuses received so far (wrapping): a change says one came.
  uint32_t statusCount() const { return m_statusCount.load(); }

 protected:
  // Called by the handler after every status; nothing here.
  virtual void updateStatus(DeviceStatus status);
  // Pre-order depth-first search for the first element whose "name"
  // attribute (absent counts as empty) equals name.
  bool findNode(const std::string& name, const XMLNode& from, XMLNode& out) const;
  // The node's isConnected().
  bool oktoset() const;
  void restartStatusTimer();

  // Entered by a concrete wire's constructor.
  configurationMap_t m_configurations;

 private:
  void writeConfiguration(const channelPtr& channel, const std::string& value);

  class writegate;
  // The gate's record of a write the device took.
  void taken(const channel& c) const;

  // Under m_takenLock: the writes taken, the acquisitions noted at the last
  // loss, the channels whose set point the device refused when written
  // again (in alarm until a write is taken). Client write threads, the
  // manager's worker and its watch.
  mutable std::mutex m_takenLock;
  mutable std::map<const channel*, setpoint> m_taken;
  std::vector<channel*> m_running;
  mutable std::vector<const channel*> m_unrestored;

  KELHardware* const m_device;
  KELDeviceX5* const m_link;
  // Set from the manager's loss of the link to the restore.
  std::atomic<bool> m_linkLost{false};
  // The link's breaks when it was last set up.
  std::atomic<uint32_t> m_breaksSeen{0};
  // The gates of the sub-wires' channels; made at start-up only.
  std::vector<std::unique_ptr<writegate>> m_gates;
  std::atomic<statusclock> m_clock;
  std::atomic<uint32_t> m_statusPeriod;
  // Bit 32 set once a status restarted the timer; the low word is the
  // start time. One word, so a reader never sees half a restart.
  std::atomic<uint64_t> m_statusStart{0};
  std::atomic<int32_t> m_state;
  std::atomic<uint32_t> m_statusCount{0};
  // The status word of the last status (stored before it is counted).
  std::atomic<uint32_t> m_statusWord{0};
  // Orders the status handler's error flag against linkErrors, so that
  // neither undoes the other's decision.
  std::mutex m_errorLock;
  handler m_handler;
};

}  // namespace interpreter_X5

#endif
