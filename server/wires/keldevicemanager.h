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
// The wire list is filled during the engine's start-up, before start(), and
// only read afterwards; the wires belong to the engine's wire table.

#include <atomic>
#include <map>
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

  // path: the system description the engine loaded.
  keldevicemanager(KELSystem& system, const std::string& path);
  virtual ~keldevicemanager();
  keldevicemanager(const keldevicemanager&) = delete;
  keldevicemanager& operator=(const keldevicemanager&) = delete;

  // Schedules the cycle every 2000 ms; true. (The name is the engine's.)
  bool intialize();
  // Starts the worker; true.
  bool start();
  // Stops the worker and waits for a cycle in progress, which ends with the
  // device call in flight; true.
  bool stop();
  // Adds the wire when its device is of a supervised type; otherwise reports
  // "error - keldevicemanager cannot manage this device type" through
  // logException.
  bool addkelwire(kelwire* const w);
  // Wires stay until the engine ends: false.
  bool removekelwire(kelwire* const w);
  const std::vector<kelwire*>& kelwires() const { return m_wires; }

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
  // A new connection when the last call failed, then announce,
  // configuration, host registration; sets reregistered when all of it
  // succeeded. The step that failed and why, or "" with the steps taken.
  std::string restore(KELDeviceX5* x, bool& reregistered, std::vector<std::string>& steps);
  // The wires of x and of the boards behind it, in list order.
  template <class F>
  void forWiresBehind(KELDeviceX5* const x, F f) const;
  std::vector<std::string> wiresBehind(KELDeviceX5* const x) const;

  std::vector<kelwire*> m_wires;
  vantor::active_object m_worker;
  KELSystem& m_system;
  // Written by the worker, read and cleared by callers.
  std::atomic<bool> m_devicesInitialized{false};
  // Set by stop(): a cycle under way makes no further device call.
  std::atomic<bool> m_stopping{false};
  std::string m_path;
  // The worker's only: what was said last of each device and wire, so that
  // a state is logged when it begins and when it ends, not every cycle.
  std::set<std::string> m_lostDevices;
  std::set<std::string> m_unconfigured;

  static std::atomic<bool> s_firstCycle;

 protected:
  // The wait after a failed enableHv; tests shorten it.
  virtual void retryPause();
};

}  // namespace interpreter_X5

#endif
