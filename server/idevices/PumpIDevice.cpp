/*
 * Passes the operator's on and off to the outgoing proxy command, and has the returning one
 * evaluated by the kind's evaluateState.
 */
#include "idevices/PumpIDevice.h"

namespace interpreter_X5 {

PumpIDevice::PumpIDevice(const XMLNode& node) : StateIDevice(node) {
  addCommandWire([this] { commandOn(); }, [this] { commandOff(); });
  addNewWire("digital_in_proxy_command");
  addNewCustomWire("digital_out_proxy_command", evaluateChannel());
}

void PumpIDevice::commandOn() { setWire("digital_in_proxy_command", true); }
void PumpIDevice::commandOff() { setWire("digital_in_proxy_command", false); }

}  // namespace interpreter_X5
