#include "idevices/ControlPulseIDevice.h"

#include "core/util.h"
#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<ControlPulseIDevice> s_registration("control_pulse");
}

ControlPulseIDevice::ControlPulseIDevice(const XMLNode& node) : ControlIDevice(node) {
  // A command writes the listed channels, so waits on the devices behind
  // them: its writes take a lane of their own, holding up no other client's.
  setWriteLane(this);
  addNewWire("digital_out_state", [this] { apply(getWireBoolean("digital_out_state", false)); });
}

ControlPulseIDevice::~ControlPulseIDevice() { leaveControlList(); }

// An unknown channel ends the walk with its message; a write a channel refuses
// (limits) does not.
void ControlPulseIDevice::apply(bool state) {
  const util::NamePredicate listed = util::regexFilter("channel.*");
  std::lock_guard<std::mutex> guard(m_savedMutex);
  for (const auto& property : getAllProperties()) {
    if (!listed(property.first)) continue;
    const channels::channelPtr c = getChannelByName(property.second);
    if (state) {
      // A second true while pulsing would save the zeros written by the first.
      if (m_held.count(c->name()) == 0) {
        m_saved[c->name()] = c->floatValue();
        m_held.insert(c->name());
      }
      c->setFloatValue(0.0f);
    } else {
      m_held.erase(c->name());
      c->setFloatValue(m_saved[c->name()]);
    }
  }
}

}  // namespace interpreter_X5
