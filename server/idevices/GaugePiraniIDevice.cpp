#include "idevices/GaugePiraniIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<GaugePiraniIDevice> s_registration("gauge_pirani");
}

// Compared in double; a reading that is not a number falls through to 2.
GaugeIDevice::gaugestate GaugePiraniIDevice::evaluateState() {
  const double p = pressure();
  if (p >= 1.0 && p <= 9.5) return 0;
  if (p < 1.0) return 1;
  return 2;
}

}  // namespace interpreter_X5
