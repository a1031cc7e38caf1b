#ifndef INTERPRETER_X5_KELWIRE_H
#define INTERPRETER_X5_KELWIRE_H

// Base of the device wires: a mainwire bound to one hardware node of the
// device library and named after it. Its handler is the node's one
// application subscriber: device statuses become the wire's state, alerts and
// channel errors, and every reply and pushed update goes on to the observers
// of the sub-wires. The device manager hands subscriptions() to networked
// devices, calls configure() and resetState(), loses and restores the wire's
// link (linkErrors) and writes its set points again after a device program
// started again.
//
// What the server keeps of a networked device is one devicerecord, shared by
// the wires of the device and of the boards behind it and owned by the
// device manager (bindRecord, before any thread runs): whether the device is
// in service, the set points the operator gave it (taken through a channel's
// gate, or held by the device when the record had none), the writes in
// flight, the acquisitions that ran, and the channels held in alarm until
// the device shows their value or a write of theirs is taken. Its set
// points, writes in flight and acquisitions are kept on disk as they change
// and read back at the start, so that a server started again gives back
// what clients left. Nothing here waits for the disk: the changes are
// submitted to the operator's record, and only the answer to a client's
// write waits for the file to hold them (core/keptwrites.h). A wire no
// manager binds (no networked device above it) keeps a record of its own.
//
// Threads and who owns what:
//  - the library's callback threads run the handler: the status timer, the
//    status word and count, the sample count, the state word (atomics), and
//    the channels' error flags under m_errorLock;
//  - client write threads (the write lanes) pass the gates and note what the
//    device took in the record (under the record's lock);
//  - the manager's worker, its watch and its restore threads call state(),
//    linkErrors, writeAgain, noteAcquisitions, restartAcquisitions,
//    adoptRunState and compareSetPoints; the record's fields are under its
//    lock or atomic, and the error lock orders every change of a channel's
//    flag. The record on disk is written with none of these locks held.
// m_gates and the sub-wires are made at start-up only. The hardware engine
// destroys the library's hardware tree before its wire table, so a wire's
// destructor must not touch its node.
//
// Files: kelwire.cpp (the handler, the gate, the status timer, the link),
// kelwirerecord.cpp (the device record and its changes on disk),
// kelwirerestore.cpp (the wire's part in a restore).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KELApplication.h"
#include "KELHardware.h"

class KELDeviceX5;
#include "XMLNode.h"
#include "core/operatorrecord.h"
#include "core/wire.h"
#include "wires/kelupdatehandler.h"
#include "wires/samplegate.h"

namespace interpreter_X5 {

// The code of a failed command and the device's or the library's text, or
// when that says no more than the code, the code in words ("-113 ERROR:
// Command does not exist.", "-113 command does not exist").
std::string commandFailure(const KEL_Return& result);

// Why a device's command failed, as commandRefusal gives it after `what`.
std::string commandReason(const KEL_Return& result);

// Why a device's command failed, behind `what`: that it went out and no
// answer came, naming the networked device it went through, how the wait
// ended (the deadline after the command went, its connection failing, the
// stop) and how long the write waited in all ("what: no answer from k93 in
// the 2 s after its command went out (the write waited 2.9 s); the device
// may still apply it"); that it was not sent, the device not being
// reachable or the stop catching it first; else its failure as above, or
// that the device did not take it; empty when the device took it.
// `answered` is what the library's synchronous form returned.
std::string commandRefusal(const std::string& what, bool answered, const KEL_Return& result);

// A span as the refusal and alert texts give it: "2 s", "2.5 s".
std::string secondsText(unsigned long ms);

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

class kelwire;

// The end of a refusal whose command went out unanswered.
extern const char* const kMayStillApply;

// One set point the device took, with its place among every write of the
// server (the order in which a program started again is given them back).
struct kelsetpoint {
  wire::channel* c = nullptr;
  VantorDDS::PropertyValue value;
  uint64_t order = 0;
};

// Changes of the operator's record on disk (see devicerecord), collected
// under the record's lock and kept (keepOnDisk) with no lock held; the last
// change of a channel's entry of a kind is the one kept. Each carries the
// order of the write that made it or, for an erase, ended the entry: the
// record drops a change older than the entry it holds, so changes that
// reach it out of order (a restore's beside a client's write) cannot
// bring back what a later write ended.
struct recordchanges {
  using kind = operatorrecord::kind;
  std::vector<operatorrecord::entry> puts;
  std::vector<operatorrecord::removal> erases;

  void set(const wire::channel& c, kind k, const VantorDDS::PropertyValue& v, uint64_t order);
  void erase(const wire::channel& c, kind k, uint64_t order);
  void add(const recordchanges& more);
  bool empty() const { return puts.empty() && erases.empty(); }
};
// Submits the changes to the server's record on disk, when it keeps one,
// without waiting for the disk: their ticket goes to the keptwrites open on
// this thread (core/keptwrites.h), if any, whose answer waits for it.
void keepOnDisk(const recordchanges& changes);
// The next write's place among every write of the server (continuing the
// record read at the start).
uint64_t nextWriteOrder();
// The entries of the record read from disk at the start, in their order;
// none when the server keeps no record.
std::vector<operatorrecord::entry> recordAtStart();

// The server's one record of a networked device (see the top of the file).
// Its set points, writes in flight and acquisitions are kept on disk as
// they change (recordchanges), and read back at the start.
struct devicerecord {
  // Where the device stands: in service, or lost and not yet restored (its
  // restore's state is the manager's), its writes refused meanwhile.
  std::atomic<bool> lost{false};
  // Reached, and being restored (its registration made, the record not yet
  // given back): its writes are refused as such.
  std::atomic<bool> restoring{false};
  // The device's link breaks when it was last set up: a break after it
  // means the program that took the set up went.
  std::atomic<uint32_t> breaksSeen{0};

  // Under lock: everything below.
  mutable std::mutex lock;
  struct entry {
    const kelwire* owner = nullptr;
    kelsetpoint point;
    // A start in flight: the board's samples when it was refused (a board
    // shows it runs by a sample after that).
    uint32_t samplesAt = 0;
  };
  // The last set point or initiate taken per channel (written by a client,
  // or held by the device and adopted).
  std::map<const wire::channel*, entry> taken;
  // Client writes refused unanswered, which the device may still apply:
  // taken as the operator's once the device shows the value, dropped when
  // a later write of the channel is taken or the device shows otherwise.
  std::map<const wire::channel*, entry> pending;
  // The acquisitions that ran: started by a client or found running, until
  // a client stops them or the device showed them ended; a restore starts
  // again those the device does not run.
  std::vector<wire::channel*> running;
  // Set points the device refused when written again, or does not show
  // (a board's shown only in samples it does not take), and acquisitions a
  // restore could not start again: in alarm until the device shows the
  // value (a run: running) or a write of it is taken.
  std::map<const wire::channel*, VantorDDS::PropertyValue> unrestored;
  // Initiates whose run state the device does not report, and set points a
  // board shows only in samples it does not take that the record does not
  // hold: in alarm until a write of theirs is taken.
  std::set<const wire::channel*> unknownRun;
};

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
  // Why a write is refused while the device is out of service: being
  // restored ("Device k93 is being restored; ..."), else notReachable().
  std::string outOfService() const;
  // The networked device the node is reached through (the node itself
  // when none is above it).
  KELHardware* link() const;

  // What the device took. Every write that reaches the device through the
  // gate and is taken is remembered, the last one per channel with its place
  // among all writes of every wire, and kept on disk before the write is
  // answered, so that a device program started again, or one met by a
  // server started again, can be given them back. A write taken ends the
  // channel's write in flight; one refused "the device may still apply it"
  // (its own refusal, after a command of its own went unanswered) becomes
  // the channel's write in flight, with its value.
  using setpoint = kelsetpoint;
  // The set points of this wire's channels in the record (commands and
  // initiates are not set points), in no particular order.
  std::vector<setpoint> setPoints() const;
  // The device's record, shared with the other wires of the device from
  // now on; called before any thread uses the wire.
  void bindRecord(std::shared_ptr<devicerecord> record);
  devicerecord& record() const { return *m_record; }
  // An entry of the record read from disk at the start, when it names a
  // set point or initiate of this wire: into the record. Before any thread
  // runs; false when the wire has no such channel.
  bool fromDisk(const std::string& channel, operatorrecord::kind k,
                const VantorDDS::PropertyValue& value, uint64_t order);
  // Writes s again through its channel, as a client's write but past the
  // gate (the device is not back in service yet); "" when taken, else why.
  // A refused one keeps its channel in alarm, saying so, until the device
  // shows the value or a write of it is taken.
  std::string writeAgain(const setpoint& s);
  // At the loss: the acquisitions the device showed ended (their channel
  // shows stopped) leave the record's runs.
  void noteAcquisitions(recordchanges& changes);
  // After a restore read the device: the acquisitions of the record that
  // the device does not run are started again: all of them for a program
  // started afresh (`fresh`), else those told stopped (named in
  // `stopped`); one the device refuses shows stopped. The names of the
  // channels started again are added to `started`, each refusal (the
  // channel and why) to `refused`.
  void restartAcquisitions(bool fresh, const std::vector<std::string>& stopped,
                           std::vector<std::string>& started, std::vector<std::string>& refused);
  // Whether a channel of this wire name holds a setting the device keeps
  // (not a command, an initiate or a calibration).
  static bool isSetPoint(const std::string& wireName);
  // A setting or an initiate: what the record holds of a device.
  static bool isRecorded(const std::string& wireName);

  // What the device shows, read by a restore. Nothing is sent to the
  // device. The initiate channels show whether the device acquires, as its
  // last status says where the model reports it: a networked model's
  // running bit; a board's measuring bit together with a sample taken since
  // `samplesBefore` (a board keeps the bit of its last sample after an
  // abort). Where the model reports nothing to trust (the R14, whose bit is
  // always set; a board whose bit is set but that took no new sample) the
  // channel is in alarm, saying so, until a write of it is taken: never
  // guessed. An acquisition found running counts as one that ran (started
  // again after a restart of its program); a start in flight shown is the
  // operator's, a stop in flight shown likewise. The channels' names go to
  // `running`, `stopped` or `unknown`; none where the model keeps no run
  // state (the K93, the K71).
  // `fresh`: the program had no configuration yet, or is another run than
  // the one met before, and runs nothing; every initiate shows stopped,
  // whatever the bits say. `pending`: the state of an initiate held by
  // holdRunState, told later; one written meanwhile is the writer's and
  // left alone, and one told stopped ran no more.
  enum class runstate { adopt, fresh, pending };
  void adoptRunState(uint32_t samplesBefore, std::vector<std::string>& running,
                     std::vector<std::string>& stopped, std::vector<std::string>& unknown,
                     recordchanges& changes, runstate how = runstate::adopt);
  // Whether the run state can be told now: not a board that says it
  // acquires, whose samples are watched and trusted, and that took no new
  // sample since `samplesBefore` (a stopped board keeps the bit of its
  // last sample).
  bool runStateTold(uint32_t samplesBefore) const;
  // The initiate of a board whose run state is not told yet: in alarm,
  // saying so, until it is told or written. Its names go to `held`.
  void holdRunState(std::vector<std::string>& held);
  // Whether the device's status word carries a run state at all: a board's
  // measuring bit, a networked model's running bit (the K93 and the K71
  // keep none).
  bool reportsRunState() const;
  // Whether that run state can be trusted as it stands: the R14 sets its
  // measuring bit whatever it does.
  bool trustsRunState() const;

  // The updates each set point and initiate channel of the wire has had:
  // a restore tells what the device showed since it began from them.
  using shownmarks = std::map<const channel*, uint32_t>;
  shownmarks shownMarks() const;
  // The updates of a set point or initiate channel of the wire that came
  // from the device itself, not from a write's read-back.
  uint32_t postsOf(const channel* c) const;
  // Whether the device has shown s by a post since it had `mark` posts
  // (postsOf): the value written is shown, and a post came since.
  bool postedSince(const setpoint& s, uint32_t mark) const;
  // What a restore makes of the record against what the device shows.
  struct giveback {
    // Set points of the record the device shows otherwise, or does not
    // show: written again, in write order.
    std::vector<std::pair<kelwire*, setpoint>> write;
    // Shown, the record holding none: the device held them.
    std::vector<std::string> adopted;
    // In alarm until written: shown only in samples the board does not take.
    std::vector<std::string> unknown;
    recordchanges changes;
  };
  // How set points a board shows only in its samples are taken when no
  // sample came since `samplesBefore`: `learning` (the device was lost:
  // only what it showed is taken, nothing held), `restore` (written again
  // from the record when `writeUnshown`, else in alarm, named),
  // `awaitingSample` (held in alarm unnamed: the board may sample yet);
  // `sampleAfterService`, once such a board was told, takes only those.
  enum class setpointsfrom { learning, restore, awaitingSample, sampleAfterService };
  // Each set point channel of the wire against the record's newest entry
  // of it (a write in flight older than the one taken is stale, dropped):
  // one the device showed since `since` as the record holds it (or as a
  // write in flight left it, which becomes the operator's) is kept; one it showed that the
  // record lacks is taken into it (the device held it); one it showed
  // otherwise, or did not show, is written again from the record. A set
  // point the wire shows only from its samples is shown only by a sample
  // since `samplesBefore`; without one it is taken as `how` says.
  void compareSetPoints(const shownmarks& since, uint32_t samplesBefore, setpointsfrom how,
                        bool writeUnshown, giveback& back);
  // Whether an acquisition of this wire that ran is to be started again:
  // the program is `fresh`, or its initiate is named in `stopped`.
  bool startsAgain(bool fresh, const std::vector<std::string>& stopped) const;
  // The acquisition the device showed running since `samplesBefore`, where
  // its model reports it, taken into the record as one that ran (given back
  // to a program started again); the channel's name to `running`. Nothing
  // is shown or held in alarm: the device is lost.
  void learnRunState(uint32_t samplesBefore, std::vector<std::string>& running,
                     recordchanges& changes);
  // Whether the record holds c in alarm, written again and refused; not
  // once the device shows the value all the same (its alarm then goes with
  // the device's).
  bool stillHeld(const channel* c);
  // Whether the wire shows the set point of that wire name only from the
  // board's samples (which a board that does not acquire does not take).
  virtual bool setPointInSamples(const std::string& wireName) const;
  // A set point of `sub` that the wire shows only from the board's samples,
  // from a sample the board took: shown, and where the record holds it in
  // alarm, the sample settles it in the same event. One the record holds no
  // value for is taken into it, as the device holds it; one held with the
  // record's value leaves its alarm when the sample shows that value (while
  // the device is restored, when the restore ends).
  void showSampledSetPoint(wire& sub, float value);
  // Whether the record holds the wire's channel of that name in an alarm
  // of its own now.
  bool holdsInAlarm(const std::string& name) const;
  // The board's samples are counted from the records of this periodic
  // update type (a record that differs from the one before it); set before
  // the node runs.
  void watchSamples(KEL_DataTypes type) { m_sampleType.store(static_cast<int32_t>(type)); }
  // Samples counted so far (wrapping).
  uint32_t samples() const { return m_samples.load(); }
  bool watchesSamples() const { return m_sampleType.load() >= 0; }
  // Whether the last status had the running (measuring) bit set.
  bool saysItAcquires() const {
    return statusCount() != 0 && (m_statusWord.load() & kRunningBit) != 0;
  }
  static constexpr uint32_t kRunningBit = 0x10000;
  // A board posts its records only when they change: asked for its output,
  // it posts it again, so that a host that came later sees its outputs.
  // Waits for the board's answer; nothing for other nodes.
  void askOutputs();
  // Whether the two above show anything of the wire's: a board, or an
  // initiate channel whose device reports its run state.
  bool showsDeviceState() const;
  // Whether the device's records that its set points are written into have
  // come: a set point written before is refused. Those of a wire that
  // writes none are there all along.
  virtual bool holdsRecords() const { return true; }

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
  // The status clock's time now.
  uint32_t statusNow() const { return m_clock.load()(); }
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
  // The gate's record of a write the device took, kept on disk before the
  // write is answered.
  void taken(const channel& c) const;
  // The initiate `c` taken into the record as started and as one that ran;
  // the caller holds the record's lock.
  void recordRun(channel* c, recordchanges& changes) const;
  // Whether the device shows it acquires: the running bit, and for a board
  // a sample since `samplesAt`.
  bool showsRunning(uint32_t samplesAt) const;

  // A record the node pushed: a new sample of the board counted.
  void countSample(const KEL_Return* record);
  // The channels held in alarm by the record whose hold ends now: the
  // device shows the value they were refused with. Called after a status.
  void endHeldAlarms();
  // Whether the record holds c in an alarm of its own.
  bool heldInAlarm(const channel* c) const;
  // A client write of c refused unanswered, `written`: the device may still
  // apply it.
  void mayApply(const channel& c, const VantorDDS::PropertyValue& written) const;
  // The writes that may still apply that the device shows now become the
  // record's. Called after a status.
  void takeApplied();

  // The device's record; bound before any thread runs, never null.
  std::shared_ptr<devicerecord> m_record;

  KELHardware* const m_device;
  KELDeviceX5* const m_link;
  // The board's sample records: their type (-1 none), the gate that tells
  // a new head, whether the first fresh one passed, how many came after it.
  std::atomic<int32_t> m_sampleType{-1};
  samplegate m_sampleGate;  // silent: the wire's own readings say a new run
  std::atomic<bool> m_firstSamplePassed{false};
  std::atomic<uint32_t> m_samples{0};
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
  mutable std::mutex m_errorLock;
  // Counts the updates of the set point and initiate channels, and those
  // of them that came from the device's posts; made at start-up only
  // (addChannel), the counts atomic.
  class shownwatch;
  std::map<const channel*, std::atomic<uint32_t>> m_shown;
  std::map<const channel*, std::atomic<uint32_t>> m_posted;
  std::unique_ptr<shownwatch> m_shownWatch;
  handler m_handler;
};

}  // namespace interpreter_X5

#endif
