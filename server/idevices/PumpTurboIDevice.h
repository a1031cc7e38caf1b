/*
 * A pump kind that also reads a speed, which tells accelerating and decelerating from the steady
 * states.
 */
#ifndef INTERPRETER_X5_PUMPTURBOIDEVICE_H
#define INTERPRETER_X5_PUMPTURBOIDEVICE_H

#include "idevices/PumpIDevice.h"

namespace interpreter_X5 {

class PumpTurboIDevice : public PumpIDevice {
 public:
  explicit PumpTurboIDevice(const XMLNode& node);
  int evaluateState() override;
};

}  // namespace interpreter_X5

#endif
