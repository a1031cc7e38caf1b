/*
 * Decides whether a channel's reading permits operation, either by comparing a bit or by comparing
 * a number with a threshold. Each check first forms a raw verdict, and a missing channel or an
 * unhealthy device makes an active interlock unsafe. If the timer is enabled, the verdict then
 * passes through a small state machine that tolerates an unsafe reading for a limited time. That
 * state lives in the object, so asking for the verdict also advances it.
 */
#include "KELInterlock.h"

#include <cstring>

#include "KELChannel.h"

namespace {

// A copy of a stored element that shares nothing with the original.
XMLNode OwnCopy(const XMLNode& element) {
  // An empty node is replaced by a fresh one, so deepCopy is called only on a real element.
  return element.isEmpty() ? XMLNode() : element.deepCopy();
}

}  // namespace

KELInterlock::KELInterlock(bool activeValue, KELChannel* channel)
    : m_channel(channel), m_activeValue(activeValue ? 1 : 0) {}

KELInterlock::KELInterlock(KELChannel* channel) : m_channel(channel) {}

KELInterlock::KELInterlock() = default;

// The channel pointer is shared with the original, while the timer and its state are copied, so a
// copy made during a grace period carries on from the same state.
KELInterlock::KELInterlock(const KELInterlock& other)
    : m_channel(other.m_channel),
      m_active(other.m_active),
      m_activeValue(other.m_activeValue),
      m_timer(other.m_timer),
      m_timerState(other.m_timerState),
      m_timerEnabled(other.m_timerEnabled),
      m_xml(OwnCopy(other.m_xml)) {}

KELInterlock& KELInterlock::operator=(const KELInterlock& other) {
  if (this == &other) return *this;
  m_channel = other.m_channel;
  m_active = other.m_active;
  m_activeValue = other.m_activeValue;
  m_timer = other.m_timer;
  m_timerState = other.m_timerState;
  m_timerEnabled = other.m_timerEnabled;
  m_xml = OwnCopy(other.m_xml);
  return *this;
}

KELInterlock::~KELInterlock() = default;

// The first unsafe reading starts the timer and still passes. Later unsafe readings pass until the
// timer has expired, then fail until a safe reading returns the state to idle. Expiry is noticed
// only when this is called, and a short safe reading restarts the full grace period.
bool KELInterlock::ProcessInterlockState(bool safe) {
  if (!m_timerEnabled) return safe;
  if (safe) {
    m_timerState = TimerIdle;
    return true;
  }
  switch (m_timerState) {
    case TimerIdle:
      m_timerState = TimerTiming;
      m_timer.ResetTimer();
      return true;
    case TimerTiming:
      if (!m_timer.CheckTimerExpired()) return true;
      m_timerState = TimerTripped;
      return false;
    default:
      return false;
  }
}

bool KELInterlock::Safe() {
  if (!m_active) return true;
  bool safe = false;
  if (m_channel && m_channel->GetDeviceHealth()) {
    KELChannel::KELChannelData data = m_channel->GetRawUnits();
    // A reading replaced by the device-error text carries no bit.
    if (data.type != KEL_ChannelString) {
      unsigned char bit;
      std::memcpy(&bit, &data.value, 1);
      // Both sides are reduced to true or false first, so a raw byte of 2 matches an active value
      // of 1.
      safe = (bit != 0) == (m_activeValue != 0);
    }
  }
  return m_timerEnabled ? ProcessInterlockState(safe) : safe;
}

KELAnalogInterlock::KELAnalogInterlock(bool safeBelow, float threshold, KELChannel* channel)
    : KELInterlock(channel), m_safeBelow(safeBelow), m_threshold(threshold) {}

KELAnalogInterlock::KELAnalogInterlock(KELChannel* channel) : KELInterlock(channel) {}

bool KELAnalogInterlock::Safe() {
  bool safe = true;
  if (m_active) {
    // From here the verdict must be earned: no channel, bad health or a reading that is not a
    // number leaves it unsafe.
    safe = false;
    if (m_channel && m_channel->GetDeviceHealth()) {
      KELChannel::KELChannelData data = m_channel->GetUserUnits();
      bool numeric = true;
      float value = 0.0f;
      switch (data.type) {
        case KEL_ChannelAnalog:
          value = data.value.analog;
          break;
        case KEL_ChannelDigital:
          value = data.value.digital ? 1.0f : 0.0f;
          break;
        case KEL_ChannelInteger:
          value = static_cast<float>(data.value.integer);
          break;
        default:  // the device-error text, or no reading
          numeric = false;
          break;
      }
      // A NaN compares false either way: unsafe.
      if (numeric) safe = m_safeBelow ? value < m_threshold : value > m_threshold;
    }
  }
  // Unlike the digital check this also runs while inactive, so that an
  // inactive interlock's grace state is reset.
  return m_timerEnabled ? ProcessInterlockState(safe) : safe;
}
