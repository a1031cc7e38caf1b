#ifndef INTERPRETER_X5_GAUGEIDEVICE_H
#define INTERPRETER_X5_GAUGEIDEVICE_H

// A vacuum gauge: a reading written into `analog_out_pressure` is classified
// by the kind into a state number published on `analog_in_state`. Evaluated on
// the writer's thread; no timer.

#include <atomic>

#include "idevices/XMLAOIDevice.h"

namespace interpreter_X5 {

class GaugeIDevice : public XMLAOIDevice {
 public:
  // 0..2 the kind's result; 253 the base class evaluated; 254 the written
  // channel carried its error flag; 255 nothing written yet.
  typedef int gaugestate;

  explicit GaugeIDevice(const XMLNode& node);

  // The evaluation around inner: accept (unless in error), inner, classify,
  // publish.
  wireHandler evaluateChannel(const wireHandler& inner);
  wireHandler evaluateChannel();

  virtual gaugestate evaluateState();
  gaugestate getState() const { return m_state.load(); }

 protected:
  float pressure() const { return getWireFloat("analog_out_pressure", 0.0f); }

 private:
  std::atomic<gaugestate> m_state{255};
};

}  // namespace interpreter_X5

#endif
