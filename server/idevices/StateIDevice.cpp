/*
 * Holds the path that the equipment kinds share: a write is accepted, the kind's evaluateState
 * turns the wires into a number, and that number is stored and published.
 */
#include "idevices/StateIDevice.h"

namespace interpreter_X5 {

StateIDevice::StateIDevice(const XMLNode& node) : XMLAOIDevice(node) {
  addNewWire("analog_in_state");
}

void StateIDevice::addCommandWire(const std::function<void()>& on,
                                  const std::function<void()>& off) {
  addNewWire("digital_out_command", [this, on, off] {
    if (getWireBoolean("digital_out_command", false)) {
      on();
    } else {
      off();
    }
  });
}

void StateIDevice::publishState(int state) {
  m_state.store(state);
  setWire("analog_in_state", static_cast<float>(state));
}

XMLAOIDevice::wireHandler StateIDevice::evaluateChannel(const wireHandler& inner) {
  return [this, inner](const channel& c, wire& w) {
    // Stays 254 for a write in error: the value is not accepted, inner does not run, and the
    // earlier state is replaced.
    int state = 254;
    if (!c.error()) {
      w.acceptChannelSetPointUpdate(c);
      // Runs after the value is accepted and before the evaluation, so what it changes counts
      // towards the state.
      inner(c, w);
      state = evaluateState();
    }
    publishState(state);
  };
}

XMLAOIDevice::wireHandler StateIDevice::evaluateChannel() {
  return evaluateChannel([](const channel&, wire&) {});
}

int StateIDevice::evaluateState() { return 253; }

}  // namespace interpreter_X5
