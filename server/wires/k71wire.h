#ifndef INTERPRETER_X5_K71WIRE_H
#define INTERPRETER_X5_K71WIRE_H

// The device wire of a K71 real-time controller: no channels; it takes the
// controller's device events and writes them to the server log.

#include <vector>

#include "K71.h"
#include "wires/kelwire.h"

namespace interpreter_X5 {

class k71wire : public kelwire {
 public:
  explicit k71wire(K71* device);
  k71wire(K71* device, KELChannelDataType type, KELChannelDataDirection direction);

  // (121 device event, on change).
  std::vector<DataUpdateSubscription> subscriptions() override;
  // Nothing to configure: 0.
  KEL_Error configure() override;
  // "[K71 <device> event] <text>" to the log; true.
  bool ProcessDeviceEvent(DeviceEvent* event) override;

  K71* k71() const { return m_k71; }

 private:
  K71* const m_k71;
};

}  // namespace interpreter_X5

#endif
