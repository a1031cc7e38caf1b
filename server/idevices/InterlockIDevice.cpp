/*
 * The custom wires share one handler: it accepts the value, runs the wire's own action, asks the
 * virtual evaluateInterlock for a verdict, then stores and publishes it. The kinds build their
 * verdict from the helpers here: restartTimeout while the input is good, timeoutExpired while it
 * is not, cannotJudge when a value is missing. Writes arrive on several threads, so the timer is
 * used under its mutex.
 */
#include "idevices/InterlockIDevice.h"

#include <cmath>
#include <limits>

namespace interpreter_X5 {

InterlockIDevice::InterlockIDevice(const XMLNode& node) : XMLAOIDevice(node) {
  addNewWire("digital_in_interlock_state");
  addNewCustomWire("digital_out_interlock_enable", evaluateChannel([this] {
                     m_enable.store(getWireBoolean("digital_out_interlock_enable", true));
                   }));
  addNewCustomWire("analog_out_input", evaluateChannel());
  addNewCustomWire("analog_out_timeout", evaluateChannel([this] {
                     timeoutPeriod(getWireFloat("analog_out_timeout", 0.0f));
                     // Locked only after timeoutPeriod has returned, because that method takes the
                     // same non-recursive mutex itself.
                     std::lock_guard<std::mutex> guard(m_timerMutex);
                     m_timer.ResetTimer();
                   }));
  addNewCustomWire("digital_out_channel_enable", evaluateChannel());
  addNewCustomWire("digital_out_channel_disable", evaluateChannel());
  // The property gives the period from construction on; a later write of the time-out wire
  // replaces it.
  if (isPropertyDefined("default_timeout")) {
    timeoutPeriod(getProperty<int>("default_timeout", 0));
    std::lock_guard<std::mutex> guard(m_timerMutex);
    m_timer.ResetTimer();
  }
}

// Negative or not a number counts as no delay: a huge unsigned period would
// keep a violation from ever tripping.
void InterlockIDevice::timeoutPeriod(double milliseconds) {
  uint32_t period = 0;
  // The range is tested before the cast, since converting a double that does not fit into uint32_t
  // is undefined. So -5 gives 0, 1500.7 gives 1500 and 1e12 gives 4294967295.
  if (milliseconds >= static_cast<double>(std::numeric_limits<uint32_t>::max())) {
    period = std::numeric_limits<uint32_t>::max();
  } else if (milliseconds > 0.0) {
    period = static_cast<uint32_t>(milliseconds);
  }
  std::lock_guard<std::mutex> guard(m_timerMutex);
  m_timer.ResetTimerExpiration(period);
}

XMLAOIDevice::wireHandler InterlockIDevice::evaluateChannel(const std::function<void()>& inner) {
  return [this, inner](const channel& c, wire& w) {
    if (!c.error()) {
      w.acceptChannelSetPointUpdate(c);
      inner();
    }
    // Runs after a write in error too, on the values accepted before it.
    const bool state = evaluateInterlock();
    // Stored before the wire is set, so interlockState() already agrees with the value being
    // published.
    m_state.store(state);
    setWire("digital_in_interlock_state", state);
  };
}

XMLAOIDevice::wireHandler InterlockIDevice::evaluateChannel() {
  return evaluateChannel([] {});
}

bool InterlockIDevice::evaluateInterlock() { return m_state.load(); }

bool InterlockIDevice::channelEnabled() const {
  // A wire that was never set does not disable the channel; either wire alone is enough to do so.
  if (isWireValueSet("digital_out_channel_enable") &&
      !getWireBoolean("digital_out_channel_enable", true))
    return false;
  if (isWireValueSet("digital_out_channel_disable") &&
      getWireBoolean("digital_out_channel_disable", false))
    return false;
  return true;
}

bool InterlockIDevice::timeoutGood() const {
  return isWireOrPropertyGood("analog_out_timeout", "default_timeout");
}

bool InterlockIDevice::timeoutExpired() const {
  if (!timeoutGood()) return true;
  std::lock_guard<std::mutex> guard(m_timerMutex);
  return m_timer.CheckTimerExpired();
}

void InterlockIDevice::restartTimeout() {
  if (!timeoutGood()) return;
  std::lock_guard<std::mutex> guard(m_timerMutex);
  m_timer.ResetTimer();
}

bool InterlockIDevice::cannotJudge() {
  // A violation found once judging is possible again is timed from here, so it has the whole
  // time-out before it trips.
  restartTimeout();
  return true;
}

}  // namespace interpreter_X5
