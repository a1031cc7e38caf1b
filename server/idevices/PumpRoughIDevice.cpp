/*
 * Derives the pump's state from the returned command and three readbacks; a write to any of them
 * evaluates all four together.
 */
#include "idevices/PumpRoughIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<PumpRoughIDevice> s_registration("pump_rough");
}

PumpRoughIDevice::PumpRoughIDevice(const XMLNode& node) : PumpIDevice(node) {
  addNewCustomWire("digital_out_readback_running", evaluateChannel());
  addNewCustomWire("digital_out_readback_no_alarm", evaluateChannel());
  addNewCustomWire("digital_out_readback_gas_flow_warning", evaluateChannel());
}

// A stopped pump must report no alarm to count as stopped.
int PumpRoughIDevice::evaluateState() {
  const bool cmd = commanded();
  const bool run = readback("digital_out_readback_running");
  const bool ok = readback("digital_out_readback_no_alarm");
  const bool gas = readback("digital_out_readback_gas_flow_warning");
  if (!cmd && !run && ok && !gas) return 0;
  if (cmd && run && ok && !gas) return 2;
  // The command is not tested: a running pump with a gas-flow warning gives 4 even after the
  // command has gone off.
  if (run && ok && gas) return 4;
  // Everything else is a fault, including a pump that is commanded but does not yet report
  // running.
  return 5;
}

}  // namespace interpreter_X5
