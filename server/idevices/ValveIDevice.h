#ifndef INTERPRETER_X5_VALVEIDEVICE_H
#define INTERPRETER_X5_VALVEIDEVICE_H

// Stands between operators and one valve: an operator command
// (`digital_out_command`) drives the kind's command outputs; the command and
// position readbacks written back into its wires give the state published on
// `analog_in_state`. Every handled write on any wire re-evaluates (onWireSet).

#include <functional>

#include "idevices/StateIDevice.h"

namespace interpreter_X5 {

class ValveIDevice : public StateIDevice {
 public:
  typedef std::function<void(bool written)> innerAction;

  explicit ValveIDevice(const XMLNode& node);

  void onWireSet() override;
  void onWireError() override;

  // Unless in error: inner with the written boolean, echo, evaluate; then
  // publish the state (254 for a write in error). A valve echoes the write
  // where the other kinds accept it.
  wireHandler evaluateChannel(const innerAction& inner);

  // The kinds' states: 0 closed, 1 open, 2 travelling or no readback, 3
  // commanded open but closed, 4 commanded closed but open, 5 inconsistent, 6
  // otherwise.
  virtual void commandOpen();
  virtual void commandClose();
};

}  // namespace interpreter_X5

#endif
