/*
 * An interlock kind violated on one side only: an input equal to the threshold is still good.
 */
#ifndef INTERPRETER_X5_INTERLOCKTHRESHOLDIDEVICE_H
#define INTERPRETER_X5_INTERLOCKTHRESHOLDIDEVICE_H

#include "idevices/InterlockIDevice.h"

namespace interpreter_X5 {

class InterlockThresholdIDevice : public InterlockIDevice {
 public:
  explicit InterlockThresholdIDevice(const XMLNode& node);
  bool evaluateInterlock() override;
};

}  // namespace interpreter_X5

#endif
