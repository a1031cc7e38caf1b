#ifndef INTERPRETER_X5_KELDEVICEMANAGER_H
#define INTERPRETER_X5_KELDEVICEMANAGER_H

// Supervises the device wires of the hardware engine on a worker of its own.
// Every 2000 ms (counted from the end of the previous run) it
//   - keeps the K22 loop controllers connected and streaming, and connects
//     loop boards that dropped out (the X4 pass; not those of a networked
//     device out of service, which its restore connects);
//   - keeps the update subscriptions of the X5 devices in place, starts the
//     restore of each lost X5 device that is due, and configures the wires
//     that wait for it (the X5 pass). A device that stays away and a wire
//     that stays unconfigured are logged when that begins, naming every wire
//     concerned, and when it ends; not in every cycle that retries them.
//
// The device's record. What the server keeps of a networked device is one
// record: the devicerecord its wires share (in service or not, the set
// points the operator gave it, the writes in flight, the acquisitions that
// ran, the channels held in alarm; see kelwire.h), made here, filled from
// the record on disk and bound to the wires before any thread runs, and its
// link's part here (the restore's state, the losses, the program runs set
// up and contacted last). Restores, the write gates and the alarms all read
// and write that one record.
//
// Files, by concern: keldevicemanager.cpp (life cycle, cycles and ticks,
// the links, configuring waiting wires), keldevicemanagerrestore.cpp (the
// restore: contact, what the device shows learnt, the record given back,
// the posts awaited),
// keldevicemanagerwatch.cpp (the watch and the loss), keldevicemanagerx4.cpp
// (the X4 pass), keldevicemanagerq77.cpp (the Q77 high voltage),
// keldevicemanagerxml.cpp (the configuration cut from the description).
//
// The restore: one state per device (devicelink::at), changed in one place
// (enter) under the link lock, by restoreDevice, contactDevice,
// learnDevice, giveBack, finishRestore and lose:
//   lost --due--> contact: new connections, announce, configuration (not
//     for the program set up last, only paused), host registration;
//   contact --registered--> learn: the boards' outputs asked for and the
//     posts after that awaited; each board told whether it acquires (a
//     program started afresh runs nothing), the set points the device
//     shows compared with the record;
//   learn --> give back: the record given back where the device shows
//     anything else: its set points written again in write order, the
//     acquisitions that ran started again; one line names what was
//     written and what was refused; then the posts after all that awaited;
//   give back --posts in--> in service: the writes let through, the alarms
//     cleared, "restored" said;
//   contact --failure--> lost ("not restored", once per loss and step that
//     failed), tried again from the start a second later, its calls given
//     twice as long as the try before (from the device's own time-out, to
//     at most 16 s) until one gets through: a device that answers late on
//     a loaded machine, its calls queued behind those it no longer answers
//     in time, is restored, not tried for ever;
//   in service --loss--> lost ("lost"), learn or give back --loss--> lost
//     ("lost again while being restored"): the restore under way ends at
//     its next step, and the next contact starts from the record.
//   A program only paused (the run set up last) keeps its configuration,
//   set points and acquisitions: it goes from contact to give back with
//   nothing to learn or give back. Until the device is in service its
//   channels stay in alarm and its writes are refused; no alarm is cleared
//   and no "restored" said while it is lost.
// A loss is declared in lose() alone, in this order: counted
// (KELDeviceX5::foundLost: what waits for the device on its write lanes is
// refused, and nothing is sent after), the record marked lost (no alarm is
// cleared after), every wire's linkErrors(true), which flags the channels,
// then the line: whoever reads the line finds the alarm set, and no client
// waits on the log to see it. Once the link lock is released, the client
// writes queued for the device are refused (writequeues::deviceLost).
//
// Each device is restored on a thread of its own, started when its restore
// is due and ended with it: one device's slow or failing restore delays no
// other device's, whatever their addresses. A device is tried again once a
// second from the end of its last attempt (ticks of 250 ms between the
// cycles), until its restore succeeds.
//
// A restored device is told from a restarted one by the identity of its
// program run, which the device gives in its answer to the announce (by the
// port rpcbind gives when it gives none). A program that was only paused
// keeps its configuration, set points and acquisitions: it is left as it is.
// A program started again (another run than the one set up or contacted
// before, or one that answers its configuration as never configured) holds
// none of them: every set point of the record it does not show is written
// again, and every acquisition that ran is started again.
//
// The record (kelwire.h): a set point is the operator's from the moment a
// client's write of it is taken, or once the device shows it after a write
// refused unanswered (which it may still apply), or when the device shows a
// value the record has none of (it held it: at the first start, what each
// device holds). It is kept on disk as it changes and read at the start
// (readRecord), before any device is contacted: a server started again, or
// beside device programs started afresh, gives back what clients left. A
// device that shows the record's values keeps them; one that shows
// anything else is given the record back. A set point a board shows only
// in its samples, none taken since the restore began, is written again
// when its program holds none of the record or its board is to acquire
// again; otherwise it stays in alarm until the board shows the record's
// value or a client writes it. A device lost while its state was read
// keeps in the record what it had shown.
//
// A watch of its own (every 100 ms, never held up by a restore) finds a
// device lost as soon as its posts stop for longer than their period allows
// (1 s; 1.5 s for a device posting once a second) or a call found its
// program gone or restarted, in service or while being restored after its
// registration, and flags its channels "Controller NOT CONNECTED" at once.
// The silence is counted while the server runs: a pass that comes more
// than kLateMs late finds the server held up meanwhile (a loaded machine,
// a pause), whose posts had no chance to be taken; the device's silence
// starts again from there, and such passes are counted instead, a device
// silent through more than kLatePasses of them lost all the same. A server
// that runs, but slowly, is told by the devices' posts waiting for it (one
// being taken, or their bytes unread at its host service): a device is lost
// when it does not post, not when the server is slow to take its posts, so
// its silence is not counted while they wait, up to kWaitedMs since its
// last post. The host service keeps its own pace too: a turn of its thread
// that came later than a post's deadline (the server slowed, held to a
// small share of a processor) restarts the device's silence, so that a
// device is lost only when the service kept pace through the whole silence
// and no post came. The cycle's status timers count that time too: after a tick
// or pass that came late or found posts waiting, the cycle leaves the
// devices' silence to the watch.
//
// The configuration a restore sends is the text of the system description
// as the server read it when the manager began, before it learned anything
// from the devices (a board's serial number read since is not in it): every
// server start and every restore sends the same text, so a device that kept
// running keeps its boards as they are. An edit on disk changes nothing
// until the server starts again.
//
// Threads and who owns what:
//  - the worker runs the cycles and the ticks between them; it alone uses
//    m_lastCycle, m_lastTick, m_pacedCycle and m_heldUpCycle, and starts
//    the restore threads;
//  - one restore thread per device being restored, which alone runs that
//    device's restore steps; stop() joins them;
//  - the watch reads the wires' status times and counts and the devices'
//    break counts, and loses devices;
//  - callers (the engine) call the Q77 operations, checkDeviceConfigurations
//    and devicesInitialized on their own threads.
//  m_wires is filled before start() and only read afterwards. m_links, each
//  link's fixed part (device, wires, record, silence, configuration) are
//  made once, before any thread uses them; a link's changing part is under
//  its own lock, its thread handle under m_threadsLock. m_unconfigured is
//  under m_configureLock. The flags are atomic. The threads are joined by
//  stop(), which the destructor calls, before any member they use goes; the
//  wires belong to the engine's wire table.
//
// Locks: core/lockorder.h orders them with every other lock of the server
// (the configure and threads locks 1, a link's lock 2, a wire's error lock
// 11, the record's lock 12).

#include <atomic>
#include <chrono>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KELHardware.h"
#include "XMLNode.h"
#include "core/active_object.h"
#include "wires/kelwire.h"

class KELDeviceX5;
class KELSystem;

namespace interpreter_X5 {

class keldevicemanager {
 public:
  static constexpr long kCyclePeriodMs = 2000;
  // Restores of lost devices are tried between cycles too, on these ticks,
  // each device at most once a second.
  static constexpr long kTickMs = 250;
  static constexpr long kRetryMs = 1000;
  // The watch's period, and the silence that loses a device posting at
  // least every 500 ms; a device posting less often is given its period
  // and 500 ms.
  static constexpr long kWatchMs = 100;
  static constexpr uint32_t kSilenceMs = 1000;
  // A watch pass or tick this much later than due: the server did not run
  // meanwhile. A device silent through more late passes than this in a row
  // (each half a second at least) is lost however little the server ran.
  static constexpr long kLateMs = 400;
  static constexpr uint32_t kLatePasses = 3;
  // The longest a device's silence goes uncounted, since its last post,
  // while the devices' posts wait for a server that runs slowly.
  static constexpr uint32_t kWaitedMs = 30000;
  // The longest a restore's try waits for each of the device's answers.
  static constexpr long kLongestContactWaitMs = 16000;

  // path: the system description the engine loaded.
  keldevicemanager(KELSystem& system, const std::string& path);
  virtual ~keldevicemanager();
  keldevicemanager(const keldevicemanager&) = delete;
  keldevicemanager& operator=(const keldevicemanager&) = delete;

  // Schedules the cycle every 2000 ms; true. (The name is the engine's.)
  bool intialize();
  // Every X5 device counts as lost until its first restore ends: its
  // channels and its boards' in alarm ("Controller NOT CONNECTED"), its
  // writes refused. The engine calls it before anything serves the
  // channels, which hold no value of the device before that.
  void holdUntilKnown();
  // Starts the worker and the watch (holdUntilKnown first, when the engine
  // did not). True.
  bool start();
  // Stops the worker and the watch and waits for a cycle in progress, which
  // ends with the device calls in flight; true. Again: nothing more.
  bool stop();
  // Adds the wire when its device is of a supervised type; otherwise reports
  // "error - keldevicemanager cannot manage this device type" through
  // logException.
  bool addkelwire(kelwire* const w);
  // Wires stay until the engine ends: false.
  bool removekelwire(kelwire* const w);
  const std::vector<kelwire*>& kelwires() const { return m_wires; }

  // Paced cycles completed since the start. A cycle under way may act on
  // what it saw before a change (connect a board that connected since):
  // whoever needs the cycles to have seen the change waits for the next.
  unsigned long cycles() const { return m_cycles.load(); }
  // Whether the last X5 pass re-registered a device; clear resets the flag.
  bool devicesInitialized(bool clear);
  // configure() on every wire (all of them); true when each returned 0.
  bool checkDeviceConfigurations();
  // Whole-installation high voltage of the Q77 boards, on the caller's
  // thread: whether every Q77 is off, or at its set value (true without
  // any Q77); switch every Q77 on or off, up to three tries each, 1 s
  // apart.
  bool allQ77HvOff();
  bool allQ77HvOn();
  bool enableAllQ77Hv(bool on);

  static bool isX4Device(const KELHardware* device);
  static bool isX5Device(const KELHardware* device);
  static bool isSupportedDevice(const KELHardware* device);
  static bool supportsDeviceType(int type);
  // A networked device's type (an X5 device when it has no parent).
  static bool isX5Type(int type);

  // Returns once no restore runs (tests that drive the cycles themselves).
  void awaitRestores();

  // The process-wide first-cycle flag: while set, the X4 pass connects every
  // loop controller even when it reports connected. Tests set it again.
  static void firstCycle(bool set) { s_firstCycle.store(set); }

 protected:
  // One cycle: the X4 pass, then the X5 pass.
  void processTimer();
  // Between cycles: the lost devices whose next attempt is due are
  // restored.
  void processTick();
  // The watch: devices silent too long or whose program went are lost.
  void watchLinks();
  void processX4devices();
  void processX5devices();
  // Flags or clears the channels of x's own wire and of the wires of the
  // boards behind x (its loops' boards), for a device the manager has no
  // link of; a wire in error by its device's status keeps its flag.
  void updateChannelErrors(KELDeviceX5* const x, bool error, const std::string& text);
  // Whether x's own "loopcontroller" element has a "loops" child.
  bool hasSlaves(const XMLNode& xml, const char* const name);
  // Removes, in xml's first "loopcontrollers", every "loopcontroller" whose
  // "name" is present and differs from name; xml's tree is changed in place.
  XMLNode stripXMLLoopControllers(const XMLNode& xml, const char* const name);
  // Every board's "sn" emptied, as a board the server has not read writes it.
  static void forgetSerials(const XMLNode& element);
  // Once: a link for each networked device, its wires subscribed. The first
  // cycle builds them; a test may before it, to watch them first.
  void buildLinks();

 private:
  // The restore's states (see the top of the file).
  enum class state { lost, contact, learn, giveback, inservice };

  // A run of the device's program: the identity it names, else the port
  // rpcbind gave it.
  struct programrun {
    std::string identity;
    unsigned short port = 0;
    bool known() const { return !identity.empty() || port != 0; }
    bool same(const programrun& other) const {
      if (!identity.empty() || !other.identity.empty()) return identity == other.identity;
      return port != 0 && port == other.port;
    }
  };

  // One X5 device's link as the manager keeps it.
  struct devicelink {
    // Fixed once made.
    KELDeviceX5* x = nullptr;
    std::vector<kelwire*> wires;  // x's and its boards', in list order
    std::shared_ptr<devicerecord> record;
    uint32_t silenceMs = kSilenceMs;
    // From the description read at the start: the real-time configuration
    // file named, whether the device has boards, the configuration sent to
    // it, or why the description did not parse.
    std::string rtpfile;
    bool slaves = false;
    XMLNode configuration;
    std::string descriptionError;

    // Under lock.
    std::mutex lock;
    state at = state::lost;
    uint32_t losses = 0;      // every loss, in service or while restored
    uint32_t breaksSeen = 0;  // x's breaks when its restore began
    // "lost" or "not restored" was logged: "restored" is to be said.
    bool lossAnnounced = false;
    // "not restored" was logged for this loss, at failedStep: not again
    // until another step fails.
    bool failureAnnounced = false;
    // In service once since the start: "in service" was said, or "restored".
    bool servedOnce = false;
    std::string failedStep;  // the call it failed at
    // The program run set up last (in service), the one contacted last,
    // and the one the restore under way sets up.
    programrun kept, met, underway;
    std::chrono::steady_clock::time_point nextAttempt{};
    // Tries failed since it was last in service: each waits longer.
    uint32_t failedTries = 0;
    // The watch's, on the status clock of the device's wire: the posts
    // counted, the time of its last pass and of the last pass that found
    // a post, the silence counted since while the server ran and the late
    // passes since, and the last pass that came late.
    uint64_t postsSeen = 0;
    bool watched = false;
    uint32_t passAt = 0;
    uint32_t lastPostAt = 0;
    uint32_t quietMs = 0;
    uint32_t latePasses = 0;
    // Passes' time since its last post while posts waited for the server.
    uint32_t waitedMs = 0;
    bool heldUp = false;
    uint32_t heldUpAt = 0;
    bool posting = false;  // a post came since the registration
    // Boards that said they acquire at the restore but had taken no new
    // sample by the time their device went into service: told by the
    // watch from their next samples, or unknown once `runUntil` passes.
    struct pendingrun {
      kelwire* w;
      uint32_t samplesBefore;
      kelwire::shownmarks marks;
    };
    std::vector<pendingrun> pendingRuns;
    std::chrono::steady_clock::time_point runUntil{};

    // Under m_threadsLock: the restore's thread, and whether it runs.
    std::thread restorer;
    bool restoring = false;
  };

  // What the contact step found: the step that failed and why ("" once
  // registered), the lines of the steps taken, the program run; `kept`:
  // the run set up last (paused, not restarted), which keeps its
  // configuration, set points and acquisitions and is not configured again
  // (that would reset its boards); `restarted`: another run than the one
  // set up or contacted before; `fresh`: one that holds nothing of the
  // record (restarted, or it had no configuration yet).
  struct contacted {
    std::string failure;
    std::vector<std::string> steps;
    programrun run;
    bool kept = false;
    bool restarted = false;
    bool fresh = false;
  };
  contacted contactDevice(devicelink& l);

  devicelink* linkOf(KELDeviceX5* x);
  // Whether board is behind a networked device the manager restores and
  // that is not in service: its restore connects the board.
  bool awaitsRestore(const KELHardware* board);
  // The entries of the record read at the start that name l's channels,
  // into its record.
  static void readRecord(devicelink& l);
  // The one place l's state changes; l.lock held.
  static void enter(devicelink& l, state to);
  // Whether l's writes are refused as being restored (kelwire's
  // outOfService), from its state; l.lock held.
  static void showRestoring(devicelink& l);
  // Whether the restore begun at `losses` may go on: no loss since, no
  // break of its link, no stop; l.lock held.
  bool current(const devicelink& l, uint32_t losses) const;
  // The device lost, with why: in service, or while being restored after
  // its registration (`restoring`); the line and the channels' flag. The
  // one place a loss is declared.
  void lose(devicelink& l, const std::string& why, bool restoring = false);
  // current(), taking l.lock.
  bool stillRestoring(devicelink& l, uint32_t losses);
  // The watch's pass over l at `now` (its clock): the posts counted, and
  // the silence since the last while the server ran and took the posts
  // that came (`waiting`: posts wait for it; `behind`: its host service
  // was behind since the last pass); l.lock held.
  static void countSilence(devicelink& l, uint32_t now, bool waiting, bool behind);
  // Whether the devices' posts wait for this server's host service.
  static bool postsWaiting();
  // Whether this server's host service was behind since the watch last
  // asked, or is now (the watch's).
  bool hostBehind();
  // The status clock of l's device's wire.
  static uint32_t clockOf(const devicelink& l);
  // Whether the server was held up (a tick or a pass of the watch came
  // late) within the last `withinMs`: the status timers count that time as
  // the device's silence.
  bool heldUpWithin(devicelink& l, uint32_t withinMs);
  // A step of the restore begun at `losses` failed: lost, said once per
  // loss, tried again from the start.
  void restoreFailed(devicelink& l, uint32_t losses, const std::string& why);
  // Starts the restore of each lost device that is due (all of them
  // unpaced) on a thread of its own, unless one runs for it.
  void startRestores(bool paced);
  // The device's restore, on its thread.
  void restoreDevice(devicelink& l);
  // How long the next try waits for each of the device's answers: its own
  // time-out, doubled for each try failed since it was in service, up to
  // kLongestContactWaitMs; l.lock held.
  static std::chrono::milliseconds contactWait(const devicelink& l);
  // What a restore learnt of the device and gives back: from each wire's
  // samples and shown values as they stood when it began (a post may come
  // the moment the device registers this host).
  struct learnt {
    std::vector<uint32_t> samplesBefore;
    std::vector<kelwire::shownmarks> marks;
    kelwire::giveback back;
    // Run states: told running, told stopped, unknown, held until told.
    std::vector<std::string> running, stopped, unknown, held;
    // The set points written again and taken that the device posts, each
    // with its posts before it was written (kelwire::postsOf).
    struct writtenback {
      kelwire* w;
      kelwire::setpoint point;
      uint32_t posts;
    };
    std::vector<writtenback> writtenBack;
  };
  // The steps after the registration: the wires configured; unless the
  // program was only paused, what the device shows learnt and the record
  // given back; the posts after all that awaited, and the device's posts
  // of the set points written again; then the writes let through and the
  // flags cleared, unless it was lost again meanwhile.
  void finishRestore(devicelink& l, uint32_t losses, uint32_t breaks, const contacted& c,
                     learnt& found);
  // The learn step: the boards' outputs asked for and their posts awaited,
  // then the initiate channels set from what each model reports and the
  // set points compared with the record. A fresh program runs nothing and
  // holds none of the record. A board that says it acquires and took no
  // new sample yet holds nothing up: it goes to l's pending runs, its
  // initiate in alarm. Ends in the give-back state; false when lost
  // meanwhile, or silent (restoreFailed said so). Lost while its state was
  // read, what it had shown is taken into the record.
  bool learnDevice(devicelink& l, uint32_t losses, bool fresh, learnt& found);
  // The give-back step: the set points of the record the device does not
  // show written again in write order, the acquisitions that ran and do
  // not run started again; one line names what was written and refused.
  // False when lost meanwhile.
  bool giveBack(devicelink& l, uint32_t losses, const contacted& c, learnt& found,
                std::vector<std::pair<kelwire*, kelwire::setpoint>>& refusedWrites,
                std::vector<std::string>& started, std::vector<std::string>& notStarted);
  // A device's post carries its status first, then its records, and it
  // makes the next post only once this host took the last one. So the
  // second status after a call is of a post made after the call, and when
  // the third comes, every record the device posted before the call and
  // those of a post made after it have been taken.
  static constexpr uint32_t kPostsSettled = 3;
  // Until each wire of l that `which` picks (and, `required`, the
  // device's own wire) has `posts` more statuses, at most posts + 1
  // silences, and each wire has shown the records it took. False when the
  // device was lost meanwhile, or its own wire, required, had not all.
  bool awaitPosts(devicelink& l, uint32_t posts, uint32_t losses,
                  const std::function<bool(const kelwire&)>& which, bool required = false);
  // Until the device has posted each set point written again as it was
  // written, at most kPostsSettled + 1 silences (one it keeps otherwise
  // shows what it keeps): none of its posts from before it took one comes
  // after the channel leaves its alarm. False when lost meanwhile.
  bool awaitWrittenBack(devicelink& l, uint32_t losses,
                        const std::vector<learnt::writtenback>& written);
  // Until `done`, at most kPostsSettled + 1 silences, the time this thread
  // did not run not counted. False when the device was lost meanwhile.
  bool awaitSettled(devicelink& l, uint32_t losses, const std::function<bool()>& done);
  // Every wire that has had statuses (the device's and its boards'): a
  // board's records come with its own.
  static bool hadStatuses(const kelwire& w);
  // The watch's: the pending runs of a device in service told from the
  // samples taken since, or said unknown once their time is up; under
  // l.lock, so that a loss meanwhile finds them still pending.
  void tellPendingRuns(devicelink& l, std::chrono::steady_clock::time_point now);
  // What the server found of a device's boards as it went into service or
  // as they were told: which acquire, and what stays in alarm until written.
  static void sayRunStates(const std::string& name, const std::vector<std::string>& running,
                           const std::vector<std::string>& unknown,
                           const std::vector<std::string>& unknownSetPoints);
  // Lost while its state was read: the set points it showed since `marks`
  // and the acquisitions it showed running (samples counted from
  // `samplesBefore`) taken into the record, for the program that comes
  // next; `changes` for the record on disk.
  void learnPartly(devicelink& l, const std::vector<kelwire::shownmarks>& marks,
                   const std::vector<uint32_t>& samplesBefore, recordchanges& changes);
  // At a loss, the boards not yet told whether they acquire: what they
  // showed running, and set points their samples showed, go to the record
  // (`changes` for the record on disk); the rest was never learnt. l.lock
  // held.
  void learnPendingRuns(devicelink& l, recordchanges& changes);
  // configure() on the wires that wait for it: those of a device in
  // service (checked and configured as one act against a loss) and those
  // of no X5 device; each taken leaves the wait, a failure and its end said.
  void configureWaiting();
  // A wire's configure(), and whether it returned 0.
  struct configureresult {
    kelwire* w;
    bool ok;
  };
  // configure() on each wire; the wires taken (all of them unless the stop
  // came).
  std::vector<configureresult> configureEach(const std::vector<kelwire*>& wires);
  // A failure and its end said once, in a line for all.
  void sayConfigured(const std::vector<configureresult>& outcomes);
  // The wires of x and of the boards behind it, in list order.
  template <class F>
  void forWiresBehind(KELDeviceX5* const x, F f) const;
  std::vector<std::string> wiresBehind(KELDeviceX5* const x) const;
  // Whether the device is in service and its own wire has its status (the
  // worker's).
  bool deviceAnswers(devicelink& l, KELDeviceX5* x);
  // The posts the wires of l took so far.
  static uint64_t postsOf(const devicelink& l);
  // The names in one line, ", " between them.
  static std::string joined(const std::vector<std::string>& names);

  std::vector<kelwire*> m_wires;
  // Made once, at the first cycle or start(); the list of wires is fixed
  // by then.
  std::vector<std::unique_ptr<devicelink>> m_links;
  std::once_flag m_linksBuilt;
  std::mutex m_threadsLock;
  std::chrono::steady_clock::time_point m_lastCycle{};
  // The worker's: the cycle under way came from a tick and paces restores;
  // it came late (heldUpWithin); when the last tick ended.
  bool m_pacedCycle = false;
  bool m_heldUpCycle = false;
  // The watch's: posts waited for the server at its last pass.
  bool m_postsWaited = false;
  // The watch's: the host service's late turns it has seen.
  uint64_t m_hostBehindSeen = 0;
  // The worker's: the boards found sending no status of their own while
  // their device's own status came, each in alarm alone.
  std::set<kelwire*> m_silentBoards;
  std::chrono::steady_clock::time_point m_lastTick{};
  KELSystem& m_system;
  // Set by the restores, read and cleared by callers.
  std::atomic<bool> m_devicesInitialized{false};
  std::atomic<unsigned long> m_cycles{0};
  // Set by stop(): a cycle or restore under way makes no further device
  // call.
  std::atomic<bool> m_stopping{false};
  const std::string m_path;
  // The wires whose configure() failure was said, so that it is logged
  // when it begins and when it ends, not every cycle.
  std::mutex m_configureLock;
  std::set<std::string> m_unconfigured;
  // Last: their threads use the members above and are joined first.
  vantor::active_object m_worker;
  vantor::active_object m_watch;

  static std::atomic<bool> s_firstCycle;

 protected:
  // The wait after a failed enableHv; tests shorten it.
  virtual void retryPause();
};

}  // namespace interpreter_X5

#endif
