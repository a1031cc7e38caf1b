/*
 * Registers a maker of K22 device wires with vantorservice. Such a wire subscribes to device
 * events on change, ignores channel writes and has nothing to configure.
 */
#include "wires/k22wire.h"

#include <memory>

#include "wires/vantorservice.h"

namespace interpreter_X5 {

namespace {

const vantorservice::devicewireregistration s_k22(KEL_K22, [](KELHardware* node) {
  K22* controller = dynamic_cast<K22*>(node);
  // A null node, or one that is not a K22, fails the cast and yields an empty pointer.
  return controller ? std::make_shared<k22wire>(controller) : std::shared_ptr<k22wire>();
});

}  // namespace

k22wire::k22wire(K22* const controller) : kelwire(controller), m_controller(controller) {}

k22wire::k22wire(K22* const controller, KELChannelDataType type, KELChannelDataDirection direction)
    : kelwire(controller, type, direction), m_controller(controller) {}

void k22wire::serviceSetConst(const channel&) {}

std::vector<DataUpdateSubscription> k22wire::subscriptions() {
  return {{KEL_DataDeviceEvent, KEL_RateOnChange}};
}

KEL_Error k22wire::configure() { return None; }

}  // namespace interpreter_X5
