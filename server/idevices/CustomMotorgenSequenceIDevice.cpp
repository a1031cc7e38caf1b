/*
 * Drives the on and off outputs of three units with a polled state machine whose waits are timer
 * checks, so no pass blocks. runSequence picks the path by request number, and both paths share
 * m_functionalState and m_timer. The on path repeats states 1 to 3 for each unit, with m_unit as
 * the index; the off path goes from 0 straight to 2 for all units together. Neither path puts the
 * state back to 0 when it returns true.
 */
#include "idevices/CustomMotorgenSequenceIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {

const RuntimeIDeviceFactory::Registration<CustomMotorgenSequenceIDevice> s_registration(
    "sequence_motorgen");

const char* const kOn[3] = {"digital_in_on_1", "digital_in_on_2", "digital_in_on_3"};
const char* const kOff[3] = {"digital_in_off_1", "digital_in_off_2", "digital_in_off_3"};

}  // namespace

CustomMotorgenSequenceIDevice::CustomMotorgenSequenceIDevice(const XMLNode& node)
    : CustomSequenceIDevice(node) {
  addMemberWire("digital_out_ground_ref_status", m_groundRefStatus);
  addMemberWire("digital_out_on_status_1", m_onStatus1);
  addMemberWire("digital_out_on_status_2", m_onStatus2);
  addMemberWire("digital_out_on_status_3", m_onStatus3);
  m_timeSwitch = propertyMilliseconds("time_switch", 250);
  m_timeSettle = propertyMilliseconds("time_settle", 3000);
  for (const char* wire : kOn) addNewWire(wire);
  for (const char* wire : kOff) addNewWire(wire);
}

CustomMotorgenSequenceIDevice::~CustomMotorgenSequenceIDevice() { leaveSequenceList(); }

bool CustomMotorgenSequenceIDevice::runSequence() {
  switch (m_sequenceNumber.load()) {
    case 1:
      return runOn();
    case 2:
      return runOff();
    default:
      return false;
  }
}

// Taking the array by reference with its length makes the compiler reject a list that does not
// hold exactly three wires.
void CustomMotorgenSequenceIDevice::writeAll(const char* const (&wires)[3], bool value) {
  for (const char* wire : wires) setWire(wire, value);
}

bool CustomMotorgenSequenceIDevice::runOn() {
  const int state = m_functionalState.load();
  // A request that lands between a completed series and its reset may meet a
  // unit index past the last unit: start over rather than write past it.
  if ((state == 1 || state == 2) && (m_unit < 0 || m_unit > 2)) {
    m_functionalState.store(0);
    return false;
  }
  switch (state) {
    case 0:
      // The off outputs drop before the first on output rises, so a unit is not told both at once.
      writeAll(kOff, false);
      m_unit = 0;
      m_functionalState.store(1);
      break;
    case 1:
      setWire(kOn[m_unit], true);
      m_timer.ResetTimerExpiration(dwellPeriod(m_timeSwitch));
      m_timer.ResetTimer();
      m_functionalState.store(2);
      break;
    case 2:
      if (m_timer.CheckTimerExpired()) {
        setWire(kOn[m_unit], true);
        // With the default times a unit takes about 250 + 3000 = 3250 ms, the whole series about
        // 9750 ms.
        m_timer.ResetTimerExpiration(dwellPeriod(m_timeSettle));
        m_timer.ResetTimer();
        m_functionalState.store(3);
      }
      break;
    case 3:
      if (m_timer.CheckTimerExpired()) {
        // The index is raised before the test: from 0 or 1 the next unit starts in state 1, from 2
        // it becomes 3 and the series ends. It stays at 3 until state 0 clears it.
        if (++m_unit > 2) return true;
        m_functionalState.store(1);
      }
      break;
    default:
      break;
  }
  return false;
}

bool CustomMotorgenSequenceIDevice::runOff() {
  switch (m_functionalState.load()) {
    case 0:
      writeAll(kOn, false);
      writeAll(kOff, true);
      m_timer.ResetTimerExpiration(dwellPeriod(m_timeSwitch));
      m_timer.ResetTimer();
      m_functionalState.store(2);
      break;
    case 2:
      if (m_timer.CheckTimerExpired()) {
        writeAll(kOff, false);
        return true;
      }
      break;
    default:
      break;
  }
  return false;
}

}  // namespace interpreter_X5
