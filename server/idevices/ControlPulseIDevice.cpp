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
// (limits, a device not reachable) does not: the others are still switched.
// The command is then refused, its line naming each refused write.
void ControlPulseIDevice::apply(bool state) {
  const util::NamePredicate listed = util::regexFilter("channel.*");
  std::lock_guard<std::mutex> guard(m_savedMutex);
  int writes = 0, refused = 0;
  for (const auto& property : getAllProperties()) {
    if (!listed(property.first)) continue;
    const channels::channelPtr c = getChannelByName(property.second);
    float value = 0.0f;
    if (state) {
      // A second true while pulsing would save the zeros written by the first.
      if (m_held.count(c->name()) == 0) {
        m_saved[c->name()] = c->floatValue();
        m_held.insert(c->name());
      }
    } else {
      m_held.erase(c->name());
      value = m_saved[c->name()];
    }
    ++writes;
    if (c->setFloatValue(value).Status != None) ++refused;
  }
  if (refused > 0)
    refuseWrite("[control_pulse] " + name() + ": " + std::to_string(refused) + " of " +
                std::to_string(writes) + " channel writes refused");
}

}  // namespace interpreter_X5
