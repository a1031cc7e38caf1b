/*
 * A pump kind with one readback, whose state shows whether the pump follows its command.
 */
#ifndef INTERPRETER_X5_PUMPSCROLLIDEVICE_H
#define INTERPRETER_X5_PUMPSCROLLIDEVICE_H

#include "idevices/PumpIDevice.h"

namespace interpreter_X5 {

class PumpScrollIDevice : public PumpIDevice {
 public:
  explicit PumpScrollIDevice(const XMLNode& node);
  int evaluateState() override;
};

}  // namespace interpreter_X5

#endif
