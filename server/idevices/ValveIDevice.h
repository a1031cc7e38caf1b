#ifndef INTERPRETER_X5_VALVEIDEVICE_H
#define INTERPRETER_X5_VALVEIDEVICE_H

// Stands between operators and one valve: an operator command
// (`digital_out_command`) drives the kind's command outputs; the command and
// position readbacks written back into its wires give the state published on
// `analog_in_state`. Every handled write on any wire re-evaluates (onWireSet).
// Evaluated on the writer's thread; no timer.

#include <atomic>
#include <functional>

#include "idevices/XMLAOIDevice.h"

namespace interpreter_X5 {

class ValveIDevice : public XMLAOIDevice {
 public:
  typedef std::function<void(bool written)> innerAction;

  explicit ValveIDevice(const XMLNode& node);

  void onWireSet() override;
  void onWireError() override;

  // Unless in error: inner with the written boolean, echo, evaluate; then
  // publish the state (254 for a write in error).
  wireHandler evaluateChannel(const innerAction& inner);

  // 0 closed, 1 open, 2 travelling or no readback, 3 commanded open but
  // closed, 4 commanded closed but open, 5 inconsistent, 6 otherwise; 253 the
  // base evaluated, 254 a write in error, 255 nothing yet.
  virtual int evaluateState();
  virtual void commandOpen();
  virtual void commandClose();

  int getState() const { return m_state.load(); }

 protected:
  // A wire whose accepted boolean is kept in member.
  void addMemberWire(const std::string& name, std::atomic<bool>& member);

 private:
  void publish(int state);

  std::atomic<int> m_state{255};
};

}  // namespace interpreter_X5

#endif
