#include "idevices/Valve1CIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<Valve1CIDevice> s_registration("valve_1c");
}

// The state follows the command written back into the proxy wire, not the one
// the command published there.
Valve1CIDevice::Valve1CIDevice(const XMLNode& node) : ValveIDevice(node) {
  addMemberWire("digital_out_proxy_command", m_c);
}

int Valve1CIDevice::evaluateState() { return m_c.load() ? 1 : 0; }

void Valve1CIDevice::commandOpen() { setWire("digital_out_proxy_command", true); }
void Valve1CIDevice::commandClose() { setWire("digital_out_proxy_command", false); }

}  // namespace interpreter_X5
