/*
 * Declares a supply's wires and, on every pass, combines the supplies' readbacks and steps an
 * interlock state machine for each. Wire handlers store incoming values in atomics on the writers'
 * threads; the pass reads them and publishes its results with setWire, on the supplies themselves
 * or on the total instance. Supplies meet through a static list that they join at the end of
 * construction and leave on destruction, both under the pass lock. The compute methods walk that
 * list without locking, so their caller must hold the lock, whereas the static fan-out operations
 * take it themselves.
 */
#include "idevices/ControlAccelIDevice.h"

#include <algorithm>
#include <cmath>

#include "core/interpreterlog.h"
#include "core/RuntimeIDeviceFactory.h"
#include "idevices/passworker.h"

namespace interpreter_X5 {

namespace {

const RuntimeIDeviceFactory::Registration<ControlAccelIDevice> s_registration("control_accel");

}  // namespace

// One value for the whole process: every instance's resistivity wire writes it, and the last write
// counts. While it is 0, no corrected average is published.
std::atomic<float> ControlAccelIDevice::s_diResistivity{0.0f};
std::atomic<bool> ControlAccelIDevice::_globalInterlockEnabled{false};
std::list<ControlAccelIDevice*>& ControlAccelIDevice::accelSupplyList() {
  static auto* s_list = new std::list<ControlAccelIDevice*>;
  return *s_list;
}
ControlAccelIDevice* ControlAccelIDevice::_accelTotalSupply = nullptr;
ControlAccelIDevice* ControlAccelIDevice::_extractionSupply = nullptr;
float ControlAccelIDevice::_power = 0.0f;
float ControlAccelIDevice::_extraction = 0.0f;
float ControlAccelIDevice::_lensRatio = 0.0f;
float ControlAccelIDevice::_currentCmd = 0.0f;

// The match is exact and case-sensitive. A missing supply_type arrives as "error" and ends in
// logException like any other unknown text.
int ControlAccelIDevice::parseSupplyType(const std::string& text) {
  if (text == "lens") return LENS;
  if (text == "accel") return ACCEL;
  if (text == "extraction") return EXTRACTION;
  if (text == "total") return TOTAL;
  logException("error - invalid accel type attribute");
}

ControlAccelIDevice::ControlAccelIDevice(const XMLNode& node) : ControlIDevice(node) {
  m_supplyType = parseSupplyType(getProperty<std::string>("supply_type", "error"));
  // Times arrive as analog values; kept in whole milliseconds.
  auto keepMs = [this](const char* wire, std::atomic<int>& member) {
    const std::string name = wire;
    // The handler outlives this call, so it holds its own copy of the name; the member is held by
    // reference, as it belongs to this instance.
    addNewWire(name, [this, name, &member] {
      const float value = getWireFloat(name, static_cast<float>(member.load()));
      // Converting a float outside int's range is undefined, so NaN, infinities and magnitudes
      // from 2.0e9 up are ignored and the old time stays. Fractions are cut toward zero: 12.9 is
      // stored as 12.
      if (std::isfinite(value) && std::fabs(value) < 2.0e9f) member.store(static_cast<int>(value));
    });
  };
  auto none = [] {};

  addMemberWire("digital_out_channel_enable", m_channelEnable);
  addNewWire("digital_in_channel_enable");
  addNewWire("digital_out_fast_interlock_enable");
  addNewWire("digital_in_fast_interlock_enable");
  addNewWire("digital_in_channel_send_last_fault");
  addMemberWire("digital_out_channel_fault", m_channelFault);
  addNewWire("analog_out_voltage_control", none);
  addNewWire("analog_in_channel_control_v");
  addNewWire("digital_in_channel_control_i");
  addMemberWire("analog_out_channel_readback_v", m_readbackVoltage);
  addMemberWire("analog_out_channel_readback_i", m_readbackCurrent);
  addMemberWire("analog_out_channel_tolerance_pct", m_tolerancePercent);
  keepMs("analog_out_channel_tolerance_time", m_toleranceTime);
  keepMs("analog_out_channel_enable_time", m_enableTime);
  keepMs("analog_out_channel_mw_enable_time", m_mwEnableTime);
  // Bound to the static, so a write on any one supply changes the value for all.
  addMemberWire("analog_out_channel_di_resistivity", s_diResistivity);
  addNewWire("digital_out_channel_beam_is_on");
  addNewWire("digital_in_channel_control_c");
  addMemberWire("digital_out_interlock_enable", m_interlockEnable);
  addNewWire("digital_in_interlock_state");
  addNewWire("digital_out_active", none);

  // Joining waits until the supply's wires exist: another instance's pass may walk the list at
  // once and set them, and this instance's own ready flag does not hold that back.
  underPassLock([&] {
    if (m_supplyType == EXTRACTION) {
      _extractionSupply = this;
      m_active = true;
    }
    // The total instance stays out of the list, so its own readbacks never enter the sums.
    if (m_supplyType != TOTAL) accelSupplyList().push_back(this);
  });
  if (m_supplyType != TOTAL) return;

  addMemberWire("digital_out_global_interlock_enable", _globalInterlockEnabled);
  addNewWire("digital_in_global_interlock_state");
  addNewWire("digital_out_accel_split_mode", none);
  addNewWire("digital_out_enable", none);
  addNewWire("digital_out_fast_interlock_enable");  // already there: kept as it is
  addNewWire("digital_out_ace_disable", none);
  addNewWire("digital_in_ace_disable");
  addNewWire("digital_out_send_last_fault", none);
  addNewWire("digital_in_fault");
  addNewWire("digital_in_arc_monitor");
  addNewWire("digital_out_arc_monitor");
  addNewWire("analog_out_voltage", none);
  addNewWire("analog_out_current", none);
  addNewWire("analog_in_voltage");
  addNewWire("analog_in_current");
  addNewWire("analog_out_lensratio", none);
  addNewWire("analog_in_lensV");
  addNewWire("analog_in_average_accel_current");
  // Gives names such as analog_out_accel_enable_time. Each of the three groups gets four wires and
  // total gets two more, 14 in all.
  for (const char* group : {"total", "extraction", "accel"}) {
    const std::string prefix = std::string("analog_out_") + group;
    addNewWire(prefix + "_tolerance_pct");
    addNewWire(prefix + "_tolerance_time");
    addNewWire(prefix + "_enable_time");
    addNewWire(prefix + "_mw_enable_time");
    if (std::string(group) == "total") {
      addNewWire(prefix + "_trip_time");
      addNewWire(prefix + "_trip_count");
    }
  }
  // Published only after the total's wires are declared, since passes write to them as soon as
  // this pointer is set.
  underPassLock([&] { _accelTotalSupply = this; });
}

ControlAccelIDevice::~ControlAccelIDevice() {
  // One lock covers all the steps, so no pass sees the supply in one list but not the other. The
  // mutex is recursive, which lets leaveControlList run inside it.
  underPassLock([&] {
    leaveControlList();
    accelSupplyList().remove(this);
    // Cleared only if it still points here; an instance built later may have taken the place.
    if (_accelTotalSupply == this) _accelTotalSupply = nullptr;
    if (_extractionSupply == this) _extractionSupply = nullptr;
  });
}

void ControlAccelIDevice::runControl() {
  computeCurrentAndVoltage();
  computeFaulted();
  computeInterlock();
}

// Sums cover every listed supply, while the corrected average takes only lens and accel ones. Say
// extraction reads 20000 and 2, a lens 10000 and 1, an accel 30000 and 3: the voltage is 60000 and
// the mean current 2. With resistivity 20000 the corrected average is 2 - 20000 / 20000 = 1.
void ControlAccelIDevice::computeCurrentAndVoltage() {
  ControlAccelIDevice* total = _accelTotalSupply;
  if (total == nullptr) return;
  float v = 0.0f, i = 0.0f, ia = 0.0f, va = 0.0f;
  int n = 0, m = 0;
  for (ControlAccelIDevice* s : accelSupplyList()) {
    const float sv = s->m_readbackVoltage.load();
    const float si = s->m_readbackCurrent.load();
    v += sv;
    i += si;
    ++n;
    if (s->m_supplyType == LENS || s->m_supplyType == ACCEL) {
      ia += si;
      va += sv;
      ++m;
    }
  }
  total->setWire("analog_in_voltage", v);
  // An empty list publishes 0 instead of dividing by zero.
  total->setWire("analog_in_current", n < 1 ? 0.0f : i / static_cast<float>(n));
  const float resistivity = s_diResistivity.load();
  // With resistivity 0 the wire is not written and keeps its last value.
  if (resistivity != 0.0f) {
    const float meanI = m < 1 ? 0.0f : ia / static_cast<float>(m);
    const float meanV = m < 1 ? 0.0f : va / static_cast<float>(m);
    total->setWire("analog_in_average_accel_current", meanI - meanV / resistivity);
  }
}

// Computed afresh on each call, so the combined flag drops as soon as no listed supply reports a
// fault.
void ControlAccelIDevice::computeFaulted() {
  ControlAccelIDevice* total = _accelTotalSupply;
  if (total == nullptr) return;
  bool fault = false;
  for (ControlAccelIDevice* s : accelSupplyList()) fault = fault || s->m_channelFault.load();
  total->setWire("digital_in_fault", fault);
}

// After a fault a supply goes from state 0 to 1, with its channel disabled, then to 2, enabled
// again but still interlocked, and back to 0. With m_enableTime 500 and m_mwEnableTime 200, the
// channel stays off for the first dwell and the interlock signal clears after the second.
void ControlAccelIDevice::computeInterlock() {
  bool tripped = false;
  for (ControlAccelIDevice* s : accelSupplyList()) {
    // When all these conditions hold, the supply's state is not advanced in this walk and it adds
    // nothing to the global state.
    if (_globalInterlockEnabled.load() && s->m_active && s->m_interlockEnable.load() &&
        s->m_channelEnable.load() && s->getWireBoolean("digital_out_channel_beam_is_on", false))
      continue;
    KELTimer& timer = s->m_timer;
    switch (s->m_interlockState.load()) {
      case 0:
        if (s->m_channelFault.load()) {
          s->setWire("digital_in_interlock_state", true);
          s->setWire("digital_in_channel_enable", false);
          // One timer serves all the states: each transition first sets the period of the dwell
          // that follows, then restarts the timer.
          timer.ResetTimerExpiration(dwellPeriod(s->m_enableTime.load()));
          timer.ResetTimer();
          s->m_interlockState.store(1);
        } else {
          const float setPoint = s->m_voltageSetPoint;
          // A percentage of the set point with a floor of 2000: 5 percent of 60000 gives 3000,
          // while 5 percent of 20000 gives 1000 and is raised to 2000.
          const float band = std::max(2000.0f, s->m_tolerancePercent.load() * 0.01f * setPoint);
          const float readback = s->m_readbackVoltage.load();
          if (setPoint - band <= readback && readback <= setPoint + band) {
            if (timer.CheckTimerExpired()) {
              s->setWire("digital_in_interlock_state", true);
              timer.ResetTimerExpiration(dwellPeriod(s->m_mwEnableTime.load()));
              timer.ResetTimer();
              s->m_interlockState.store(2);
              tripped = true;
            }
          } else {
            timer.ResetTimerExpiration(dwellPeriod(s->m_toleranceTime.load()));
            timer.ResetTimer();
          }
        }
        break;
      case 1:
        // Goes by the state found on entry, so the walk that ends this dwell still counts as
        // tripped.
        tripped = true;
        if (timer.CheckTimerExpired()) {
          s->setWire("digital_in_channel_enable", true);
          timer.ResetTimerExpiration(dwellPeriod(s->m_mwEnableTime.load()));
          timer.ResetTimer();
          s->m_interlockState.store(2);
        }
        break;
      case 2:
        tripped = true;
        if (timer.CheckTimerExpired()) {
          s->setWire("digital_in_interlock_state", false);
          timer.ResetTimerExpiration(dwellPeriod(s->m_toleranceTime.load()));
          timer.ResetTimer();
          s->m_interlockState.store(0);
        }
        break;
      default:
        break;
    }
  }
  if (_accelTotalSupply != nullptr)
    _accelTotalSupply->setWire("digital_in_global_interlock_state", tripped);
}

// Enabling reaches active supplies only, but disabling reaches every listed one, so an inactive
// supply can always be switched off.
void ControlAccelIDevice::setEnableAll(bool value) {
  underPassLock([&] {
    for (ControlAccelIDevice* s : accelSupplyList())
      if (s->m_active || !value) s->setWire("digital_in_channel_enable", value);
  });
}

void ControlAccelIDevice::setAceDisableAll(bool value) {
  underPassLock([&] {
    for (ControlAccelIDevice* s : accelSupplyList())
      if (s->m_active || !value) s->setWire("digital_in_ace_disable", value);
  });
}

// Inactive supplies are passed over for true and false alike, unlike in setEnableAll.
void ControlAccelIDevice::setSendLastFault(bool value) {
  underPassLock([&] {
    for (ControlAccelIDevice* s : accelSupplyList())
      if (s->m_active) s->setWire("digital_in_channel_send_last_fault", value);
  });
}

// An inactive accel supply is sent 0 rather than skipped, so it does not keep an earlier command.
void ControlAccelIDevice::setCurrent() {
  underPassLock([&] {
    for (ControlAccelIDevice* s : accelSupplyList())
      if (s->m_supplyType == ACCEL)
        s->getWire("digital_in_channel_control_i").updateChannels(s->m_active ? _currentCmd : 0.0f);
  });
}

// Splits the total voltage over the stack. With _power 100000, _extraction 20000, _lensRatio 0.5,
// two lenses and two accels, each lens gets 10000 and each accel (100000 - 20000 - 2 * 10000) / 2
// = 30000.
void ControlAccelIDevice::setPower() {
  underPassLock([&] {
    if (_extractionSupply == nullptr) return;
    int lenses = 0, accels = 0, extractions = 0;
    for (ControlAccelIDevice* s : accelSupplyList()) {
      if (!s->m_active) continue;
      lenses += s->m_supplyType == LENS;
      accels += s->m_supplyType == ACCEL;
      extractions += s->m_supplyType == EXTRACTION;
    }
    // Needs an active lens, an active accel and exactly one active extraction supply; otherwise no
    // wire is written. This also keeps the division below from having a zero divisor.
    if (lenses < 1 || accels < 1 || extractions != 1) return;
    // The limited lens voltage is the one subtracted below, so the accels make up for what the
    // limit cut off.
    const float lensVoltage = clamp(_extraction * _lensRatio, 0.0f, 100000.0f);
    const float accelVoltage =
        clamp((_power - _extraction - static_cast<float>(lenses) * lensVoltage) /
                  static_cast<float>(accels),
              0.0f, 100000.0f);
    for (ControlAccelIDevice* s : accelSupplyList()) {
      float value = 0.0f;
      if (s->m_active && s->m_supplyType == LENS) value = lensVoltage;
      if (s->m_active && s->m_supplyType == ACCEL) value = accelVoltage;
      // The active extraction supply is left alone, while an inactive supply of any type is set to
      // 0.
      if (!s->m_active || s->m_supplyType == LENS || s->m_supplyType == ACCEL)
        s->setWire("analog_in_channel_control_v", value);
    }
  });
}

}  // namespace interpreter_X5
