#ifndef INTERPRETER_X5_PUMPIDEVICE_H
#define INTERPRETER_X5_PUMPIDEVICE_H

// Stands between operators and one vacuum pump: an operator command
// (`digital_out_command`) is passed on as `digital_in_proxy_command`; the
// pump's readbacks, written back into the readback wires, give the state
// published on `analog_in_state`. A command alone does not evaluate: the state
// moves when the proxy command comes back on `digital_out_proxy_command`.

#include "idevices/StateIDevice.h"

namespace interpreter_X5 {

class PumpIDevice : public StateIDevice {
 public:
  explicit PumpIDevice(const XMLNode& node);

  // The kinds' states: 0 stopped, 1 accelerating, 2 running, 3 decelerating,
  // 4 gas-flow warning, 5 fault.

  // Pass the operator's command on to the pump.
  void commandOn();
  void commandOff();

 protected:
  bool readback(const char* wireName) const { return getWireBoolean(wireName, false); }
  bool commanded() const { return readback("digital_out_proxy_command"); }
};

}  // namespace interpreter_X5

#endif
