/*
 * Compares the returned command with the single running readback; when they agree the pump is
 * stopped or running.
 */
#include "idevices/PumpScrollIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<PumpScrollIDevice> s_registration("pump_scroll");
}

PumpScrollIDevice::PumpScrollIDevice(const XMLNode& node) : PumpIDevice(node) {
  addNewCustomWire("digital_out_readback_running", evaluateChannel());
}

int PumpScrollIDevice::evaluateState() {
  const bool cmd = commanded();
  const bool run = readback("digital_out_readback_running");
  if (!cmd && !run) return 0;
  if (cmd && run) return 2;
  // They disagree, which includes the time between a command and the pump's answer.
  return 5;
}

}  // namespace interpreter_X5
