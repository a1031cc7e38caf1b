/*
 * Drives a valve through two opposite command outputs and derives its state from four flags.
 * addMemberWire keeps each flag equal to the last accepted write, and evaluateState combines them.
 * The commands only publish, so they change no flag themselves.
 */
#include "idevices/Valve2C2RIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<Valve2C2RIDevice> s_registration("valve_2c2r");
}

Valve2C2RIDevice::Valve2C2RIDevice(const XMLNode& node) : ValveIDevice(node) {
  addNewWire("digital_in_open");
  addNewWire("digital_in_close");
  addMemberWire("digital_out_command_open", m_co);
  addMemberWire("digital_out_command_close", m_cc);
  addMemberWire("digital_out_open", m_o);
  addMemberWire("digital_out_close", m_cl);
}

int Valve2C2RIDevice::evaluateState() {
  const bool co = m_co.load(), cc = m_cc.load(), o = m_o.load(), cl = m_cl.load();
  if (!co && cc && !o && cl) return 0;
  if (co && !cc && o && !cl) return 1;
  if (co && !cc && !o && !cl) return 2;
  if (!co && cc && !o && !cl) return 2;
  if (co && !cc && !o && cl) return 3;
  if (!co && cc && o && !cl) return 4;
  if (o && cl) return 5;
  // Left over are equal commands without both positions set: all four flags false, as at the
  // start, give 6, and so does cl alone.
  return 6;
}

void Valve2C2RIDevice::commandOpen() {
  setWire("digital_in_open", true);
  setWire("digital_in_close", false);
}

void Valve2C2RIDevice::commandClose() {
  setWire("digital_in_open", false);
  setWire("digital_in_close", true);
}

}  // namespace interpreter_X5
