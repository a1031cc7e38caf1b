/*
 * Declares a valve known only by its two position readbacks, with commands that have no effect.
 */
#ifndef INTERPRETER_X5_VALVE2RIDEVICE_H
#define INTERPRETER_X5_VALVE2RIDEVICE_H

#include "idevices/ValveIDevice.h"

namespace interpreter_X5 {

class Valve2RIDevice : public ValveIDevice {
 public:
  explicit Valve2RIDevice(const XMLNode& node);
  int evaluateState() override;
  void commandOpen() override;
  void commandClose() override;

 private:
  // Stored by writers' threads and loaded in evaluateState, hence atomic.
  std::atomic<bool> m_o{false};
  std::atomic<bool> m_cl{false};
};

}  // namespace interpreter_X5

#endif
