#include "idevices/PumpIDevice.h"

namespace interpreter_X5 {

PumpIDevice::PumpIDevice(const XMLNode& node) : XMLAOIDevice(node) {
  addNewWire("analog_in_state");
  addNewWire("digital_out_command", [this] {
    if (getWireBoolean("digital_out_command", false)) {
      commandOn();
    } else {
      commandOff();
    }
  });
  addNewWire("digital_in_proxy_command");
  addNewCustomWire("digital_out_proxy_command", evaluateChannel());
}

XMLAOIDevice::wireHandler PumpIDevice::evaluateChannel(const wireHandler& inner) {
  return [this, inner](const channel& c, wire& w) {
    int state = 254;
    if (!c.error()) {
      w.acceptChannelSetPointUpdate(c);
      inner(c, w);
      state = evaluateState();
    }
    m_state.store(state);
    setWire("analog_in_state", static_cast<float>(state));
  };
}

XMLAOIDevice::wireHandler PumpIDevice::evaluateChannel() {
  return evaluateChannel([](const channel&, wire&) {});
}

int PumpIDevice::evaluateState() { return 253; }
void PumpIDevice::commandOn() {}
void PumpIDevice::commandOff() {}

}  // namespace interpreter_X5
