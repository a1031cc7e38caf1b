/*
 * Derives the state from the returned command, two flags and the speed, with separate states for
 * running up and running down.
 */
#include "idevices/PumpTurboIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<PumpTurboIDevice> s_registration("pump_turbo");
}

PumpTurboIDevice::PumpTurboIDevice(const XMLNode& node) : PumpIDevice(node) {
  addNewCustomWire("digital_out_readback_normal", evaluateChannel());
  addNewCustomWire("digital_out_readback_faulted", evaluateChannel());
  addNewCustomWire("analog_out_readback_speed", evaluateChannel());
}

// The speed is compared in double; at speed means 475 to 495.
int PumpTurboIDevice::evaluateState() {
  const bool cmd = commanded();
  const bool normal = readback("digital_out_readback_normal");
  const bool faulted = readback("digital_out_readback_faulted");
  const double speed = getWireFloat("analog_out_readback_speed", 0.0f);
  if (!cmd && !normal && !faulted && speed <= 2.0) return 0;
  // The normal flag is not tested: a commanded pump at speed 300 gives 1 either way.
  if (cmd && !faulted && speed < 475.0) return 1;
  if (cmd && normal && !faulted && speed >= 475.0 && speed <= 495.0) return 2;
  if (!cmd && !normal && !faulted && speed > 2.0) return 3;
  // Reached with the fault flag set, when commanded above 495 or at speed without the normal flag,
  // and when normal is still set after the command has gone off.
  return 5;
}

}  // namespace interpreter_X5
