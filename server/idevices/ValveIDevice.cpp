#include "idevices/ValveIDevice.h"

namespace interpreter_X5 {

ValveIDevice::ValveIDevice(const XMLNode& node) : XMLAOIDevice(node) {
  addNewWire("analog_in_state");
  addNewWire("digital_out_command", [this] {
    if (getWireBoolean("digital_out_command", false)) {
      commandOpen();
    } else {
      commandClose();
    }
  });
}

void ValveIDevice::publish(int state) {
  m_state.store(state);
  setWire("analog_in_state", static_cast<float>(state));
}

void ValveIDevice::onWireSet() { publish(evaluateState()); }

void ValveIDevice::onWireError() { publish(254); }

XMLAOIDevice::wireHandler ValveIDevice::evaluateChannel(const innerAction& inner) {
  return [this, inner](const channel& c, wire& w) {
    int state = 254;
    if (!c.error()) {
      const VantorDDS::PropertyValue written = c.setPoint();
      inner(written.booleanValue());
      w.updateChannels(written);
      state = evaluateState();
    }
    publish(state);
  };
}

void ValveIDevice::addMemberWire(const std::string& name, std::atomic<bool>& member) {
  addNewWire(name, [this, name, &member] { member.store(getWireBoolean(name, member.load())); });
}

int ValveIDevice::evaluateState() { return 253; }
void ValveIDevice::commandOpen() {}
void ValveIDevice::commandClose() {}

}  // namespace interpreter_X5
