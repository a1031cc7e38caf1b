#include "idevices/ControlMWDutyIDevice.h"

#include <algorithm>
#include <cmath>

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {

const RuntimeIDeviceFactory::Registration<ControlMWDutyIDevice> s_registration("control_mwduty");

const char* const kModeWire = "analog_out_microwave_mode";
const char* const kDutyWire = "analog_out_microwave_duty_cycle";

// Truncated toward zero and clamped; only finite values come here.
int clampedInt(float value, int low, int high) {
  const double truncated = std::trunc(static_cast<double>(value));
  return static_cast<int>(std::min<double>(std::max<double>(truncated, low), high));
}

}  // namespace

ControlMWDutyIDevice::ControlMWDutyIDevice(const XMLNode& node) : ControlIDevice(node) {
  addNewWire(kDutyWire, [this] {
    const float value = getWireFloat(kDutyWire, 0.0f);
    if (refuseNotFinite(kDutyWire, value, m_dutyCycle.load())) return;
    m_dutyCycle.store(clamp(value, 0.0f, 100.0f));
    computeOnOffTime();
    setWire(kDutyWire, m_dutyCycle.load());
  });
  // A mode is a choice, not a size: a value that names none is refused
  // rather than taken as the nearest mode.
  addNewWire(kModeWire, [this] {
    const float value = getWireFloat(kModeWire, 0.0f);
    if (!(value == 0.0f || value == 1.0f || value == 2.0f)) {
      refuse(kModeWire, "the mode must be 0, 1 or 2", static_cast<float>(m_mode.load()));
      return;
    }
    m_mode.store(static_cast<int>(value));
    computeOnOffTime();
    // The channel is analog: an integer would not reach its clients.
    setWire(kModeWire, value);
  });
  addClampedWire("analog_out_microwave_min_on_time_1", m_minOnTime[0], 100, 10000);
  addClampedWire("analog_out_microwave_period_1", m_period[0], 100, 10000);
  addClampedWire("analog_out_microwave_min_on_time_2", m_minOnTime[1], 100, 10000);
  addClampedWire("analog_out_microwave_period_2", m_period[1], 100, 10000);
  addNewWire("digital_in_channel_enable");
  addNewWire("analog_in_channel_power");
}

void ControlMWDutyIDevice::refuse(const std::string& wireName, const std::string& why, float kept) {
  // The channel goes on showing the value in use, not the refused one.
  setWire(wireName, kept);
  refuseWrite("[control_mwduty] " + name() + ": " + why);
}

bool ControlMWDutyIDevice::refuseNotFinite(const std::string& wireName, float value, float kept) {
  if (std::isfinite(value)) return false;
  refuse(wireName, "not a finite number", kept);
  return true;
}

ControlMWDutyIDevice::~ControlMWDutyIDevice() { leaveControlList(); }

// Written back as a float: the wires carry analog values.
void ControlMWDutyIDevice::addClampedWire(const std::string& name, std::atomic<int>& member,
                                          int low, int high) {
  addNewWire(name, [this, name, &member, low, high] {
    const float value = getWireFloat(name, 0.0f);
    if (refuseNotFinite(name, value, static_cast<float>(member.load()))) return;
    member.store(clampedInt(value, low, high));
    computeOnOffTime();
    setWire(name, static_cast<float>(member.load()));
  });
}

void ControlMWDutyIDevice::computeOnOffTime() {
  const float duty = m_dutyCycle.load();
  for (int i = 0; i < 2; ++i) {
    const int period = m_period[i].load();
    int on = static_cast<int>(duty * 0.01f * static_cast<float>(period));
    int off = period - on;
    on = std::max(on, m_minOnTime[i].load());
    off = std::max(off, m_minOffTime[i].load());
    m_onTime[i].store(on);
    m_offTime[i].store(off);
  }
  readPower();
}

// The power input is written by its source, never by a client: the reading is
// the raw value its channel holds, as this IDevice publishes it too.
void ControlMWDutyIDevice::readPower() {
  for (const wire::channel* c : getWire("analog_in_channel_power").channelList()) {
    const VantorDDS::PropertyValue value = c->value();
    if (value._d() != VantorDDS::kind::Float) continue;
    m_powerReading.store(value.floatValue());
    return;
  }
}

void ControlMWDutyIDevice::runControl() {
  const float duty = m_dutyCycle.load();
  switch (m_mode.load()) {
    case 1:
      if (duty < 100.0f && m_timer.CheckTimerExpired()) {
        if (!m_phase) {
          setWire("digital_in_channel_enable", true);
          m_timer.ResetTimerExpiration(static_cast<unsigned long>(m_onTime[0].load()));
        } else {
          setWire("digital_in_channel_enable", false);
          m_timer.ResetTimerExpiration(static_cast<unsigned long>(m_offTime[0].load()));
        }
        m_timer.ResetTimer();
        m_phase = !m_phase;
      }
      break;
    case 2:
      readPower();
      if (duty >= 100.0f) {
        if (m_powerReading.load() == 0.0f) setWire("analog_in_channel_power", m_savedPower.load());
        m_phase = true;
      } else if (m_timer.CheckTimerExpired()) {
        if (m_powerReading.load() > 0.0f) m_savedPower.store(m_powerReading.load());
        if (m_phase) {
          setWire("analog_in_channel_power", 0.0f);
          m_timer.ResetTimerExpiration(static_cast<unsigned long>(m_offTime[1].load()));
        } else {
          setWire("analog_in_channel_power", m_savedPower.load());
          m_timer.ResetTimerExpiration(static_cast<unsigned long>(m_onTime[1].load()));
        }
        m_timer.ResetTimer();
        m_phase = !m_phase;
      }
      break;
    default:
      break;
  }
}

}  // namespace interpreter_X5
