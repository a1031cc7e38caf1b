#ifndef INTERPRETER_X5_STATEIDEVICE_H
#define INTERPRETER_X5_STATEIDEVICE_H

// The base of the kinds that stand for one piece of equipment (gauges, pumps,
// valves): what is written into their wires is evaluated by the kind into a
// state number, published on `analog_in_state`. 253 means the base evaluated,
// 254 a write in error, 255 nothing evaluated yet. Evaluated on the writer's
// thread; no timer.

#include <atomic>
#include <functional>

#include "idevices/XMLAOIDevice.h"

namespace interpreter_X5 {

class StateIDevice : public XMLAOIDevice {
 public:
  explicit StateIDevice(const XMLNode& node);

  // Accept (unless in error), inner, evaluate; publish the state.
  wireHandler evaluateChannel(const wireHandler& inner);
  wireHandler evaluateChannel();

  virtual int evaluateState();
  int getState() const { return m_state.load(); }

 protected:
  // The operator's `digital_out_command`: a true write runs on, a false one
  // off.
  void addCommandWire(const std::function<void()>& on, const std::function<void()>& off);
  void publishState(int state);

 private:
  std::atomic<int> m_state{255};
};

}  // namespace interpreter_X5

#endif
