#ifndef INTERPRETER_X5_K22WIRE_H
#define INTERPRETER_X5_K22WIRE_H

// The device wire of a K22 loop controller: no channels. It gives the
// controller a handler, so that its statuses keep the wire's state (and
// the device manager keeps the controller connected through it).

#include <vector>

#include "K22.h"
#include "wires/kelwire.h"

namespace interpreter_X5 {

class k22wire : public kelwire {
 public:
  explicit k22wire(K22* const controller);
  k22wire(K22* const controller, KELChannelDataType type, KELChannelDataDirection direction);

  void serviceSetConst(const channel& c) override;
  // (121 device event, on change).
  std::vector<DataUpdateSubscription> subscriptions() override;
  // Nothing to configure: 0.
  KEL_Error configure() override;

  K22* controller() const { return m_controller; }

 private:
  K22* const m_controller;
};

}  // namespace interpreter_X5

#endif
