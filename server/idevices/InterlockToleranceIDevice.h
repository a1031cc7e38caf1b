/*
 * An interlock kind with a good band around an expected output: output 100 with ratio 0.25 allows
 * 75 to 125.
 */
#ifndef INTERPRETER_X5_INTERLOCKTOLERANCEIDEVICE_H
#define INTERPRETER_X5_INTERLOCKTOLERANCEIDEVICE_H

#include "idevices/InterlockIDevice.h"

namespace interpreter_X5 {

class InterlockToleranceIDevice : public InterlockIDevice {
 public:
  explicit InterlockToleranceIDevice(const XMLNode& node);
  bool evaluateInterlock() override;
};

}  // namespace interpreter_X5

#endif
