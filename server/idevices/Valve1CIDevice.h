/*
 * Declares a valve whose state follows one command flag, with no position readback.
 */
#ifndef INTERPRETER_X5_VALVE1CIDEVICE_H
#define INTERPRETER_X5_VALVE1CIDEVICE_H

#include "idevices/ValveIDevice.h"

namespace interpreter_X5 {

class Valve1CIDevice : public ValveIDevice {
 public:
  explicit Valve1CIDevice(const XMLNode& node);
  int evaluateState() override;
  void commandOpen() override;
  void commandClose() override;

 private:
  // False until written, so evaluateState starts at 0.
  std::atomic<bool> m_c{false};
};

}  // namespace interpreter_X5

#endif
