#include "idevices/GaugeIDevice.h"

namespace interpreter_X5 {

GaugeIDevice::GaugeIDevice(const XMLNode& node) : XMLAOIDevice(node) {
  addNewWire("analog_in_state");
  addNewCustomWire("analog_out_pressure", evaluateChannel());
}

XMLAOIDevice::wireHandler GaugeIDevice::evaluateChannel(const wireHandler& inner) {
  return [this, inner](const channel& c, wire& w) {
    gaugestate state = 254;
    if (!c.error()) {
      w.acceptChannelSetPointUpdate(c);
      inner(c, w);
      state = evaluateState();
    }
    m_state.store(state);
    setWire("analog_in_state", static_cast<float>(state));
  };
}

XMLAOIDevice::wireHandler GaugeIDevice::evaluateChannel() {
  return evaluateChannel([](const channel&, wire&) {});
}

GaugeIDevice::gaugestate GaugeIDevice::evaluateState() { return 253; }

}  // namespace interpreter_X5
