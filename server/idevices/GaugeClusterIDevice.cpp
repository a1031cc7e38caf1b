/*
 * Registers the "gauge_cluster" kind, whose state is 0 for every reading written without error.
 */
#include "idevices/GaugeClusterIDevice.h"

#include "core/RuntimeIDeviceFactory.h"

namespace interpreter_X5 {

namespace {
const RuntimeIDeviceFactory::Registration<GaugeClusterIDevice> s_registration("gauge_cluster");
}

GaugeIDevice::gaugestate GaugeClusterIDevice::evaluateState() { return 0; }

}  // namespace interpreter_X5
