/*
 * Drives one command output and derives the valve state from three flags. A write on a readback
 * wire stores its flag through evaluateChannel, which then evaluates all three together. The
 * commands only publish and touch no flag, so the result changes with the readbacks.
 */
#include "idevices/Valve1C2RIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<Valve1C2RIDevice> s_registration("valve_1c2r");
}

Valve1C2RIDevice::Valve1C2RIDevice(const XMLNode& node) : ValveIDevice(node) {
  addNewWire("digital_in_proxy_command");
  addNewCustomWire("digital_out_readback_command",
                   evaluateChannel([this](bool written) { m_c.store(written); }));
  addNewCustomWire("digital_out_proxy_open",
                   evaluateChannel([this](bool written) { m_o.store(written); }));
  addNewCustomWire("digital_out_readback_close",
                   evaluateChannel([this](bool written) { m_cl.store(written); }));
}

int Valve1C2RIDevice::evaluateState() {
  const bool c = m_c.load(), o = m_o.load(), cl = m_cl.load();
  if (!c && !o && cl) return 0;
  if (c && o && !cl) return 1;
  if (!o && !cl) return 2;
  if (c && !o && cl) return 3;
  if (!c && o && !cl) return 4;
  // Only o and cl both true get here, whatever c is: c, o and cl all true match none of the cases
  // above.
  return 5;
}

void Valve1C2RIDevice::commandOpen() { setWire("digital_in_proxy_command", true); }
void Valve1C2RIDevice::commandClose() { setWire("digital_in_proxy_command", false); }

}  // namespace interpreter_X5
