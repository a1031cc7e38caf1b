/*
 * Turns operator commands into virtual calls and wire writes into a published state.
 */
#include "idevices/ValveIDevice.h"

namespace interpreter_X5 {

ValveIDevice::ValveIDevice(const XMLNode& node) : StateIDevice(node) {
  // The virtuals are called when a command arrives, not here, so the kind's overrides run.
  addCommandWire([this] { commandOpen(); }, [this] { commandClose(); });
}

void ValveIDevice::onWireSet() { publishState(evaluateState()); }

void ValveIDevice::onWireError() { publishState(254); }

XMLAOIDevice::wireHandler ValveIDevice::evaluateChannel(const innerAction& inner) {
  return [this, inner](const channel& c, wire& w) {
    int state = 254;
    if (!c.error()) {
      const VantorDDS::PropertyValue written = c.setPoint();
      // Must precede evaluateState, which reads the flag that inner stores.
      inner(written.booleanValue());
      w.updateChannels(written);
      state = evaluateState();
    }
    publishState(state);
  };
}

void ValveIDevice::commandOpen() {}
void ValveIDevice::commandClose() {}

}  // namespace interpreter_X5
