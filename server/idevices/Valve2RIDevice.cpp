/*
 * Derives the state of a valve from two position flags alone, each stored by a write on its
 * readback wire through evaluateChannel.
 */
#include "idevices/Valve2RIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<Valve2RIDevice> s_registration("valve_2r");
}

// Readbacks only: the commands drive nothing.
Valve2RIDevice::Valve2RIDevice(const XMLNode& node) : ValveIDevice(node) {
  addNewCustomWire("digital_out_proxy_open",
                   evaluateChannel([this](bool written) { m_o.store(written); }));
  addNewCustomWire("digital_out_readback_close",
                   evaluateChannel([this](bool written) { m_cl.store(written); }));
}

// With no command to compare against, 3 and 4 cannot occur. Both flags false give 2, which is also
// the result before any readback.
int Valve2RIDevice::evaluateState() {
  const bool o = m_o.load(), cl = m_cl.load();
  if (!o && cl) return 0;
  if (o && !cl) return 1;
  if (o && cl) return 5;
  return 2;
}

void Valve2RIDevice::commandOpen() {}
void Valve2RIDevice::commandClose() {}

}  // namespace interpreter_X5
