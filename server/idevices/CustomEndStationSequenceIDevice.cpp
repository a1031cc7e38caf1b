/*
 * Runs one end-station task per request as a two-state machine polled through runSequence. State 0
 * writes the task's lines and arms the timer; state 1 waits without blocking, then drops the
 * lines, sets the reached output and goes back to state 0. The call returns true only on the pass
 * that finishes a task.
 */
#include "idevices/CustomEndStationSequenceIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {

const RuntimeIDeviceFactory::Registration<CustomEndStationSequenceIDevice> s_registration(
    "sequence_endstation");

// The index is the request number minus one, so the order must follow the task codes: request 3
// sets entry 2, move_to_implant.
const char* const kMoveTo[] = {"digital_out_move_to_home", "digital_out_move_to_load",
                               "digital_out_move_to_implant", "digital_out_move_to_scan",
                               "digital_out_move_to_abort"};

}  // namespace

CustomEndStationSequenceIDevice::CustomEndStationSequenceIDevice(const XMLNode& node)
    : CustomSequenceIDevice(node) {
  for (const char* wire : kMoveTo) addNewWire(wire);
  for (const char* wire : {"digital_in_task_start", "digital_in_task_abort",
                           "digital_in_task_bit_0", "digital_in_task_bit_1"})
    addNewWire(wire);
  m_timeSwitch = propertyMilliseconds("time_switch", 250);
}

CustomEndStationSequenceIDevice::~CustomEndStationSequenceIDevice() { leaveSequenceList(); }

bool CustomEndStationSequenceIDevice::runSequence() {
  if (m_sequenceNumber.load() == 0) return false;
  const int state = m_functionalState.load();
  if (state == 0) {
    startTask();
    m_timer.ResetTimerExpiration(dwellPeriod(m_timeSwitch));
    m_timer.ResetTimer();
    m_functionalState.store(1);
    return false;
  }
  if (state == 1 && m_timer.CheckTimerExpired()) {
    endTask();
    m_functionalState.store(0);
    return true;
  }
  return false;
}

// The task bits carry the request number minus one with bit_0 as the high bit: request 2 gives
// bit_0 = 0 and bit_1 = 1, request 3 the reverse. They are written before start, so the code is
// already in place when start rises.
void CustomEndStationSequenceIDevice::startTask() {
  for (const char* wire : kMoveTo) setWire(wire, false);
  switch (m_sequenceNumber.load()) {
    case 1:
      setWire("digital_in_task_bit_0", false);
      setWire("digital_in_task_bit_1", false);
      setWire("digital_in_task_start", true);
      break;
    case 2:
      setWire("digital_in_task_bit_0", false);
      setWire("digital_in_task_bit_1", true);
      setWire("digital_in_task_start", true);
      break;
    case 3:
      setWire("digital_in_task_bit_0", true);
      setWire("digital_in_task_bit_1", false);
      setWire("digital_in_task_start", true);
      break;
    case 4:
      setWire("digital_in_task_bit_0", true);
      setWire("digital_in_task_bit_1", true);
      setWire("digital_in_task_start", true);
      break;
    // Abort has a line of its own and leaves the task bits untouched.
    case 5:
      setWire("digital_in_task_abort", true);
      break;
    default:
      break;
  }
}

void CustomEndStationSequenceIDevice::endTask() {
  setWire("digital_in_task_bit_0", false);
  setWire("digital_in_task_bit_1", false);
  setWire("digital_in_task_start", false);
  setWire("digital_in_task_abort", false);
  const int number = m_sequenceNumber.load();
  // The range check keeps the index inside kMoveTo; another number ends its dwell with no move-to
  // output set.
  if (number >= 1 && number <= 5) setWire(kMoveTo[number - 1], true);
}

}  // namespace interpreter_X5
