/*
 * A gauge kind that does not tell readings apart: its evaluation ignores the pressure and gives a
 * fixed state.
 */
#ifndef INTERPRETER_X5_GAUGECLUSTERIDEVICE_H
#define INTERPRETER_X5_GAUGECLUSTERIDEVICE_H

#include "idevices/GaugeIDevice.h"

namespace interpreter_X5 {

class GaugeClusterIDevice : public GaugeIDevice {
 public:
  explicit GaugeClusterIDevice(const XMLNode& node) : GaugeIDevice(node) {}
  gaugestate evaluateState() override;
};

}  // namespace interpreter_X5

#endif
