/*
 * Declares a valve with one command output, a readback of that command and two position readbacks.
 */
#ifndef INTERPRETER_X5_VALVE1C2RIDEVICE_H
#define INTERPRETER_X5_VALVE1C2RIDEVICE_H

#include "idevices/ValveIDevice.h"

namespace interpreter_X5 {

class Valve1C2RIDevice : public ValveIDevice {
 public:
  explicit Valve1C2RIDevice(const XMLNode& node);
  int evaluateState() override;
  void commandOpen() override;
  void commandClose() override;

 private:
  // All three start false, so evaluateState gives 2 before any readback.
  std::atomic<bool> m_c{false};
  std::atomic<bool> m_o{false};
  std::atomic<bool> m_cl{false};
};

}  // namespace interpreter_X5

#endif
