#ifndef INTERPRETER_X5_GAUGEIDEVICE_H
#define INTERPRETER_X5_GAUGEIDEVICE_H

// A vacuum gauge: a reading written into `analog_out_pressure` is classified
// by the kind into a state number published on `analog_in_state`.

#include "idevices/StateIDevice.h"

namespace interpreter_X5 {

class GaugeIDevice : public StateIDevice {
 public:
  // 0..2 the kind's result; the others as for every StateIDevice.
  typedef int gaugestate;

  explicit GaugeIDevice(const XMLNode& node);

 protected:
  float pressure() const { return getWireFloat("analog_out_pressure", 0.0f); }
};

}  // namespace interpreter_X5

#endif
