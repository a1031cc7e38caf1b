/*
 * Makes K71_Sim the simulator created for KEL_K71 devices.
 */
#include "K71_Sim.h"

#include "KELDeviceX5.h"

namespace {
Device_Sim* Make(KELDeviceX5* device) { return new K71_Sim(device); }
}  // namespace

KEL_REGISTER_DEVICE_SIM(K71, KEL_K71, &Make)
