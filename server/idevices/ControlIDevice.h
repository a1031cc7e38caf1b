#ifndef INTERPRETER_X5_CONTROLIDEVICE_H
#define INTERPRETER_X5_CONTROLIDEVICE_H

// The base of the control kinds: every control IDevice of the process runs its
// `runControl` every 10 ms, one after the other in construction order, on one
// shared worker started by the first `start`. Each instance has a millisecond
// timer for its dwell times (1 ms period and start 0: expired until reset).
//
// Threads: the shared worker runs every pass under the list lock, so an
// IDevice being destroyed (it leaves the list first) is never run. Wire
// handlers run on the writers' threads; members they share with the pass are
// atomic. The shared worker is stopped and joined when the IDevices stop; a
// later start makes it anew.

#include <atomic>
#include <list>
#include <mutex>

#include "KELTimer.h"
#include "idevices/XMLAOIDevice.h"

namespace interpreter_X5 {

class ControlIDevice : public XMLAOIDevice {
 public:
  explicit ControlIDevice(const XMLNode& node);
  ~ControlIDevice() override;

  // Connects the pipes; from now on the pass runs this IDevice.
  bool initialize() override;
  // Starts the shared worker when it does not run (not the own worker).
  bool start() override;
  // Also stops and joins the shared worker.
  bool stop() override;

  // The kind's periodic step; the base does nothing.
  virtual void runControl();

  // One pass over every control IDevice (the shared worker's command).
  static void processTimer();
  static bool controlRunning();
  // Every control IDevice in construction order.
  static std::list<ControlIDevice*> controlList();

 protected:
  // Every kind's destructor leaves the list first, so that no pass reaches a
  // half-destroyed IDevice.
  void leaveControlList();
  // Runs f under the pass lock: lets a handler or a destructor change what the
  // pass reads as a whole.
  template <typename F>
  static void underPassLock(F f);
  static std::recursive_mutex& passMutex();

  KELTimer m_timer;  // the shared worker's only, once it runs

 private:
  // Set once construction is over (initialize or start): a pass of a worker
  // already running never calls into a half-built IDevice.
  std::atomic<bool> m_ready{false};
};

template <typename F>
void ControlIDevice::underPassLock(F f) {
  std::lock_guard<std::recursive_mutex> guard(passMutex());
  f();
}

}  // namespace interpreter_X5

#endif
