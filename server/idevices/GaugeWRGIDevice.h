/*
 * A gauge kind with two limits: readings from 1.0 to 1.3 lie between them and give 2.
 */
#ifndef INTERPRETER_X5_GAUGEWRGIDEVICE_H
#define INTERPRETER_X5_GAUGEWRGIDEVICE_H

#include "idevices/GaugeIDevice.h"

namespace interpreter_X5 {

class GaugeWRGIDevice : public GaugeIDevice {
 public:
  explicit GaugeWRGIDevice(const XMLNode& node) : GaugeIDevice(node) {}
  gaugestate evaluateState() override;
};

}  // namespace interpreter_X5

#endif
