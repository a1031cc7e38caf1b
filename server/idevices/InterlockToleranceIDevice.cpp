#include "idevices/InterlockToleranceIDevice.h"

#include <cmath>

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<InterlockToleranceIDevice> s_registration(
    "interlock_tolerance");
}

// Interlocked once the input has stayed outside output +- output x percent
// (a plain ratio) for longer than the time-out.
InterlockToleranceIDevice::InterlockToleranceIDevice(const XMLNode& node) : InterlockIDevice(node) {
  addNewCustomWire("analog_out_output", evaluateChannel());
  addNewCustomWire("analog_out_percent", evaluateChannel());
}

bool InterlockToleranceIDevice::evaluateInterlock() {
  if (!interlockEnabled()) return interlockState();
  if (!isWireValueSet("analog_out_input") ||
      !isWireOrPropertyGood("analog_out_output", "default_output") ||
      !isWireOrPropertyGood("analog_out_percent", "default_percent") || !channelEnabled())
    return cannotJudge();
  const float input = getWireFloat("analog_out_input", 0.0f);
  const float output = getWireOrPropertyFloat("analog_out_output", "default_output", 0.0f);
  const float percent = getWireOrPropertyFloat("analog_out_percent", "default_percent", 0.0f);
  const float band = output * percent;
  const float low = output - band;
  const float high = output + band;
  // Every comparison with NaN is false, which would read as good. A NaN
  // output or ratio makes an edge NaN, and so does an infinite output.
  if (std::isnan(input) || std::isnan(low) || std::isnan(high)) return cannotJudge();
  if (input < low || input > high) return timeoutExpired();
  restartTimeout();
  return false;
}

}  // namespace interpreter_X5
