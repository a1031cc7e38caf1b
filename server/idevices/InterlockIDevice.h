#ifndef INTERPRETER_X5_INTERLOCKIDEVICE_H
#define INTERPRETER_X5_INTERLOCKIDEVICE_H

// Watches one analog input and publishes `digital_in_interlock_state`: true
// while the kind's condition has been violated for longer than the time-out,
// or while the interlock cannot judge; a return to the good range clears it
// at once. Evaluated on every write of one of its wires, on the writer's
// thread; no timer runs.

#include <atomic>
#include <functional>
#include <mutex>

#include "KELTimer.h"
#include "idevices/XMLAOIDevice.h"

namespace interpreter_X5 {

class InterlockIDevice : public XMLAOIDevice {
 public:
  explicit InterlockIDevice(const XMLNode& node);

  // Accept (unless in error) and inner, then evaluate and publish.
  wireHandler evaluateChannel(const std::function<void()>& inner);
  wireHandler evaluateChannel();

  // The base keeps the stored state.
  virtual bool evaluateInterlock();

  bool interlockState() const { return m_state.load(); }
  bool interlockEnabled() const { return m_enable.load(); }

 protected:
  // False while `digital_out_channel_enable` holds false or
  // `digital_out_channel_disable` holds true.
  bool channelEnabled() const;
  // True without any time-out configured.
  bool timeoutExpired() const;
  void restartTimeout();
  // The verdict when the condition cannot be judged (something missing, or a
  // value that is not a number): interlocked, and the time-out counts anew.
  bool cannotJudge();

 private:
  bool timeoutGood() const;
  void timeoutPeriod(double milliseconds);

  std::atomic<bool> m_state{true};
  std::atomic<bool> m_enable{true};
  mutable std::mutex m_timerMutex;  // writers on several threads
  KELTimer m_timer;
};

}  // namespace interpreter_X5

#endif
