#include "idevices/GaugeWRGIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<GaugeWRGIDevice> s_registration("gauge_wrg");
}

// Compared in double; a reading that is not a number falls through to 2.
GaugeIDevice::gaugestate GaugeWRGIDevice::evaluateState() {
  const double p = pressure();
  if (p > 1.3) return 0;
  if (p < 1.0) return 1;
  return 2;
}

}  // namespace interpreter_X5
