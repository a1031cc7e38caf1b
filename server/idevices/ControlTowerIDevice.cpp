/*
 * Reduces four boolean inputs to one of three tower states and looks up eight lamp outputs for
 * that state in a table. The constructor binds the inputs to atomic members, and onWireSet reads
 * them back, so the result depends only on the current flags and the last state shown.
 */
#include "idevices/ControlTowerIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {

const RuntimeIDeviceFactory::Registration<ControlTowerIDevice> s_registration("control_tower");

const char* const kLamps[8] = {"digital_in_red_solid",    "digital_in_red_flash",
                               "digital_in_yellow_solid", "digital_in_yellow_flash",
                               "digital_in_green_solid",  "digital_in_green_flash",
                               "digital_in_blue_solid",   "digital_in_blue_flash"};

// Lamps of states 1 (idle), 2 (on) and 3 (on, implanting), in kLamps order.
const bool kLit[3][8] = {{false, false, false, false, true, false, false, false},
                         {false, false, false, true, true, false, false, false},
                         {false, false, false, true, false, true, false, false}};

}  // namespace

ControlTowerIDevice::ControlTowerIDevice(const XMLNode& node) : ControlIDevice(node) {
  addMemberWire("digital_out_implanting", m_implanting);
  addMemberWire("digital_out_on_status_1", m_on1);
  addMemberWire("digital_out_on_status_2", m_on2);
  addMemberWire("digital_out_on_status_3", m_on3);
  for (const char* lamp : kLamps) addNewWire(lamp);
}

ControlTowerIDevice::~ControlTowerIDevice() { leaveControlList(); }

void ControlTowerIDevice::onWireSet() {
  std::lock_guard<std::mutex> guard(m_lampMutex);
  int state = 1;
  // Implanting counts only while an on flag is set: implanting alone stays state 1, on_status_2
  // with implanting gives 3.
  if (m_on1.load() || m_on2.load() || m_on3.load()) state = m_implanting.load() ? 3 : 2;
  // m_state starts at 0, which no computed state equals, so the first call gets past this test.
  if (state == m_state.load()) return;
  m_state.store(state);
  for (int i = 0; i < 8; ++i) setWire(kLamps[i], kLit[state - 1][i]);
}

}  // namespace interpreter_X5
