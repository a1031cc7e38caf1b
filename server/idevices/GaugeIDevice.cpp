/*
 * Adds the pressure wire, whose handler evaluates the kind's state.
 */
#include "idevices/GaugeIDevice.h"

namespace interpreter_X5 {

GaugeIDevice::GaugeIDevice(const XMLNode& node) : StateIDevice(node) {
  addNewCustomWire("analog_out_pressure", evaluateChannel());
}

}  // namespace interpreter_X5
