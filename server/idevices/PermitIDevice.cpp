/*
 * An accepted write is evaluated against the fault wires, and the resulting state is stored and
 * published as allowed or not. The default wire handler takes the same path, which lets fault
 * wires without a handler of their own move the permit.
 */
#include "idevices/PermitIDevice.h"

#include "core/util.h"
#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<PermitIDevice> s_registration("permit");
}

PermitIDevice::PermitIDevice(const XMLNode& node) : XMLAOIDevice(node) {
  addNewWire("digital_in_state");
  addNewCustomWire("digital_out_enable", [this](const channel& c, wire& w) {
    // The enable is stored before evaluateState reads it, so writing true checks the fault wires
    // at once.
    evaluateChannel(c, w, [this] { m_enable.store(getWireBoolean("digital_out_enable", true)); });
  });
}

void PermitIDevice::evaluateChannel(const channel& c, wire& w, const std::function<void()>& inner) {
  permitstate state = 1;
  // A write in error counts as a latched fault.
  if (!c.error()) {
    w.acceptChannelSetPointUpdate(c);
    inner();
    state = evaluateState();
  }
  m_state.store(state);
  if (state == 1) {
    // Clearing the enable is what latches: evaluateState then returns the stored 1 without reading
    // the fault wires.
    m_enable.store(false);
    setWire("digital_out_enable", false);
  }
  setWire("digital_in_state", isAllowed());
}

PermitIDevice::permitstate PermitIDevice::evaluateState() {
  if (!m_enable.load()) return m_state.load();
  // The underscore before "latched" keeps *_unlatched* names from matching here. Tested first, so
  // a latched fault wins when both kinds are present.
  if (anyWireTrue(".*_latched.*")) return 1;
  if (anyWireTrue(".*_unlatched.*")) return 2;
  return 0;
}

bool PermitIDevice::anyWireTrue(const char* pattern) const {
  for (const std::string& name : getWires()) {
    if (util::regexMatch(name, pattern) && getWireBoolean(name, false)) return true;
  }
  return false;
}

XMLAOIDevice::wireHandler PermitIDevice::getDefaultWireHandler() const {
  PermitIDevice* self = const_cast<PermitIDevice*>(this);
  return [self](const channel& c, wire& w) { self->evaluateChannel(c, w, [] {}); };
}

}  // namespace interpreter_X5
