#ifndef INTERPRETER_X5_KELDEVICEMANAGER_H
#define INTERPRETER_X5_KELDEVICEMANAGER_H

// Supervises the device wires of the hardware engine on a worker of its own.
// Every 2000 ms (counted from the end of the previous run) it
//   - keeps the K22 loop controllers connected and streaming, and connects
//     loop boards that dropped out (the X4 pass);
//   - keeps the update subscriptions of the X5 devices in place and brings an
//     X5 device whose wire went silent back into service: its own channels
//     and those behind it are flagged "Controller NOT CONNECTED", the device
//     is announced again, given its loop-controller configuration and asked
//     to post to this host again; then the waiting wires are configured (the
//     X5 pass). A device that stays away and a wire that stays unconfigured
//     are logged when that begins, naming every wire concerned, and when it
//     ends; not in every cycle that retries them.
//
// A lost X5 device is tried again and again, once a second from the end of
// the last attempt (ticks of 250 ms between the cycles), until its restore
// succeeds, whatever happened meanwhile: it stays lost, its writes refused,
// until then. The devices of one address are restored one after the other,
// those of different addresses side by side.
//
// A restored device is told from a restarted one by the identity of its
// program run, which the device gives in its answer to the announce (by the
// port rpcbind gives when it gives none). A program that was only paused
// keeps its configuration, set points and acquisitions: it is left as it is.
// A program started again holds none of them: it is configured, then given
// back every set point the device took since the server started, in the
// order they were written, then the acquisitions that ran at the loss are
// started again; its channels leave their alarm only once its posts show
// what it holds after that, so that none shows a value it no longer holds.
//
// A watch of its own (every 100 ms, never held up by a restore) finds a
// device lost as soon as its posts stop for longer than their period allows
// (1 s; 1.5 s for a device posting once a second) or a call found its
// program gone or restarted, and flags its channels "Controller NOT
// CONNECTED" at once.
//
// The configuration a restore sends is the one of the system description
// as it was read once, when the manager began: an edit on disk changes
// nothing until the server starts again.
//
// Threads and who owns what:
//  - the worker runs the cycles and the ticks between them; it alone uses
//    m_lastCycle and m_pacedCycle;
//  - during a round of restores, one thread per address with a due device
//    restores that address's devices; the worker waits for all of them
//    before it goes on, so a round never overlaps the next;
//  - the watch reads the wires' status times and the devices' break counts,
//    and loses devices;
//  - callers (the engine) call the Q77 operations, checkDeviceConfigurations
//    and devicesInitialized on their own threads.
//  m_wires is filled before start() and only read afterwards. m_links and
//  each link's fixed part (device, wires, silence, configuration) are made
//  once, before any thread uses them; a link's changing part is under its
//  own lock. m_unconfigured is under m_configureLock. The flags are atomic.
//  The threads are joined by stop(), which the destructor calls, before any
//  member they use goes; the wires belong to the engine's wire table.

#include <atomic>
#include <chrono>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KELHardware.h"
#include "XMLNode.h"
#include "core/active_object.h"

class KELDeviceX5;
class KELSystem;

namespace interpreter_X5 {

class kelwire;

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

  // path: the system description the engine loaded.
  keldevicemanager(KELSystem& system, const std::string& path);
  virtual ~keldevicemanager();
  keldevicemanager(const keldevicemanager&) = delete;
  keldevicemanager& operator=(const keldevicemanager&) = delete;

  // Schedules the cycle every 2000 ms; true. (The name is the engine's.)
  bool intialize();
  // Starts the worker and the watch; every X5 device counts as lost (its
  // writes refused) until its first restore. True.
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
  // boards behind x (its loops' boards); a wire in error by its device's
  // status keeps its flag.
  void updateChannelErrors(KELDeviceX5* const x, bool error, const std::string& text);
  // Whether x's own "loopcontroller" element has a "loops" child.
  bool hasSlaves(const XMLNode& xml, const char* const name);
  // Removes, in xml's first "loopcontrollers", every "loopcontroller" whose
  // "name" is present and differs from name; xml's tree is changed in place.
  XMLNode stripXMLLoopControllers(const XMLNode& xml, const char* const name);

 private:
  // One X5 device's link as the manager keeps it.
  struct devicelink {
    // Fixed once made.
    KELDeviceX5* x = nullptr;
    std::vector<kelwire*> wires;  // x's and its boards', in list order
    uint32_t silenceMs = kSilenceMs;
    // From the description read at the start: the real-time configuration
    // file named, whether the device has boards, or why it did not parse.
    std::string rtpfile;
    bool slaves = false;
    std::string descriptionError;

    // Under lock: orders a loss against a restore's end.
    std::mutex lock;
    bool lost = true;
    uint32_t losses = 0;
    bool told = false;         // a loss or failure was logged
    bool failureTold = false;  // a failed restore was logged
    uint32_t breaksSeen = 0;   // x's breaks at the last restore
    uint32_t restores = 0;     // restores done since the start
    std::string program;       // the program run set up last
    unsigned short programPort = 0;
    std::chrono::steady_clock::time_point nextAttempt{};
  };

  // New connections, then announce, configuration, host registration. The
  // step that failed and why, or "" with the steps taken. `kept`: the
  // program is the one set up before (paused, not restarted) and keeps its
  // configuration: it is not configured again, which would reset its boards.
  std::string restore(devicelink& l, std::vector<std::string>& steps, bool& kept);

  devicelink* linkOf(KELDeviceX5* x);
  void buildLinks();
  bool isLost(devicelink& l);
  // Lost, with why; the line and the channels' flag when it begins.
  void lose(devicelink& l, const std::string& why);
  // Restores the lost devices (all, or when paced only those due), the
  // addresses side by side; a device whose program did not answer in time
  // saves the others of its address for the next round.
  void restoreLost(bool paced, bool& reregistered);
  void restoreAddress(const std::vector<devicelink*>& links, bool paced,
                      std::atomic<bool>& reregistered);
  // The wires of the restore configured; for a fresh program the set points
  // written again and the acquisitions started again; then the writes let
  // through and the flags cleared, unless it was lost again meanwhile.
  void restored(devicelink& l, uint32_t losses, uint32_t breaks, bool sameProgram);
  // Every set point the device's wires took, written again in write order;
  // one line names them and the refused ones.
  void writeSetPointsAgain(devicelink& l);
  // A device's post carries its status first, then its records, and it
  // makes the next post only once this host took the last one. So the
  // second status after a call is of a post made after the call, and when
  // the third comes, every record the device posted before the call and
  // those of a post made after it have been taken.
  static constexpr uint32_t kPostsSettled = 3;
  // Until each wire of l that `which` picks has `posts` more statuses, at
  // most posts + 1 silences, and each wire has shown the records it took.
  void awaitPosts(devicelink& l, uint32_t posts,
                  const std::function<bool(const kelwire&)>& which);
  // Every wire that has had statuses (the device's and its boards'): a
  // board's records come with its own.
  static bool hadStatuses(const kelwire& w);
  // At the first restore: the boards' outputs asked for and their posts
  // awaited, then the initiate channels set from the statuses; the names
  // of those found running or stopped.
  void adoptDeviceState(devicelink& l, std::vector<std::string>& running,
                        std::vector<std::string>& stopped);
  void configureWaiting();
  // configure() on each wire, a failure and its end said once in a line
  // for all; the wires taken (all of them unless the stop came).
  std::vector<kelwire*> configureLogged(const std::vector<kelwire*>& wires);
  // The wires of x and of the boards behind it, in list order.
  template <class F>
  void forWiresBehind(KELDeviceX5* const x, F f) const;
  std::vector<std::string> wiresBehind(KELDeviceX5* const x) const;

  std::vector<kelwire*> m_wires;
  // Made once, at the first cycle or start(); the list of wires is fixed
  // by then.
  std::vector<std::unique_ptr<devicelink>> m_links;
  std::once_flag m_linksBuilt;
  std::chrono::steady_clock::time_point m_lastCycle{};
  // The worker's: the cycle under way came from a tick and paces restores.
  bool m_pacedCycle = false;
  KELSystem& m_system;
  // Set by the restores, read and cleared by callers.
  std::atomic<bool> m_devicesInitialized{false};
  std::atomic<unsigned long> m_cycles{0};
  // Set by stop(): a cycle under way makes no further device call.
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
