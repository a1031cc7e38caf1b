#include "idevices/InterlockThresholdIDevice.h"

#include <cmath>

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<InterlockThresholdIDevice> s_registration(
    "interlock_threshold");
}

// Interlocked once the input has stayed above the threshold for longer than
// the time-out.
InterlockThresholdIDevice::InterlockThresholdIDevice(const XMLNode& node) : InterlockIDevice(node) {
  addNewCustomWire("analog_out_threshold", evaluateChannel());
}

bool InterlockThresholdIDevice::evaluateInterlock() {
  if (!interlockEnabled()) return interlockState();
  if (!isWireValueSet("analog_out_input") ||
      !isWireOrPropertyGood("analog_out_threshold", "default_threshold") || !channelEnabled())
    return cannotJudge();
  const float input = getWireFloat("analog_out_input", 0.0f);
  const float threshold = getWireOrPropertyFloat("analog_out_threshold", "default_threshold", 0.0f);
  // Every comparison with NaN is false, which would read as good.
  if (std::isnan(input) || std::isnan(threshold)) return cannotJudge();
  if (input > threshold) return timeoutExpired();
  restartTimeout();
  return false;
}

}  // namespace interpreter_X5
