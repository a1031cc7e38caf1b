#ifndef INTERPRETER_X5_PUMPIDEVICE_H
#define INTERPRETER_X5_PUMPIDEVICE_H

// Stands between operators and one vacuum pump: an operator command
// (`digital_out_command`) is passed on as `digital_in_proxy_command`; the
// pump's readbacks, written back into the readback wires, give the state
// published on `analog_in_state`. A command alone does not evaluate: the state
// moves when the proxy command comes back on `digital_out_proxy_command`.
// Evaluated on the writer's thread; no timer.

#include <atomic>

#include "idevices/XMLAOIDevice.h"

namespace interpreter_X5 {

class PumpIDevice : public XMLAOIDevice {
 public:
  explicit PumpIDevice(const XMLNode& node);

  // Accept (unless in error), inner, evaluate; publish the state.
  wireHandler evaluateChannel(const wireHandler& inner);
  wireHandler evaluateChannel();

  // 0 stopped, 1 accelerating, 2 running, 3 decelerating, 4 gas-flow warning,
  // 5 fault; 253 the base evaluated, 254 a readback in error, 255 nothing yet.
  virtual int evaluateState();
  virtual void commandOn();
  virtual void commandOff();

  int getState() const { return m_state.load(); }

 protected:
  bool readback(const char* wireName) const { return getWireBoolean(wireName, false); }
  bool commanded() const { return readback("digital_out_proxy_command"); }

 private:
  std::atomic<int> m_state{255};
};

}  // namespace interpreter_X5

#endif
