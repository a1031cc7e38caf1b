/*
 * A gauge kind that sorts the pressure around a band from 1.0 to 9.5, both ends of which give 0.
 */
#ifndef INTERPRETER_X5_GAUGEPIRANIIDEVICE_H
#define INTERPRETER_X5_GAUGEPIRANIIDEVICE_H

#include "idevices/GaugeIDevice.h"

namespace interpreter_X5 {

class GaugePiraniIDevice : public GaugeIDevice {
 public:
  explicit GaugePiraniIDevice(const XMLNode& node) : GaugeIDevice(node) {}
  gaugestate evaluateState() override;
};

}  // namespace interpreter_X5

#endif
