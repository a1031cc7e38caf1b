/*
 * Registers a maker of K71 device wires with vantorservice. Each wire asks for device events on
 * change, and ProcessDeviceEvent hands those it receives to the log under the device's name.
 */
#include "wires/k71wire.h"

#include <memory>
#include <string>

#include "wires/deviceevent.h"
#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

const vantorservice::devicewireregistration s_k71(KEL_K71, [](KELHardware* node) {
  K71* device = dynamic_cast<K71*>(node);
  return device ? std::make_shared<k71wire>(device) : std::shared_ptr<k71wire>();
});

}  // namespace

k71wire::k71wire(K71* device) : kelwire(device), m_k71(device) {}

k71wire::k71wire(K71* device, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(device, type, direction), m_k71(device) {}

std::vector<DataUpdateSubscription> k71wire::subscriptions() {
  return {{KEL_DataDeviceEvent, KEL_RateOnChange}};
}

KEL_Error k71wire::configure() { return None; }

bool k71wire::ProcessDeviceEvent(DeviceEvent* event) {
  // The prefix leaves its bracket open, since the rest of the line comes from logDeviceEvent.
  logDeviceEvent(std::string("[K71 ") + device()->deviceName(), *event);
  return true;
}

}  // namespace interpreter_X5
