/*
 * A pump kind judged from yes-or-no readbacks, so it has no accelerating or decelerating state.
 */
#ifndef INTERPRETER_X5_PUMPROUGHIDEVICE_H
#define INTERPRETER_X5_PUMPROUGHIDEVICE_H

#include "idevices/PumpIDevice.h"

namespace interpreter_X5 {

class PumpRoughIDevice : public PumpIDevice {
 public:
  explicit PumpRoughIDevice(const XMLNode& node);
  int evaluateState() override;
};

}  // namespace interpreter_X5

#endif
