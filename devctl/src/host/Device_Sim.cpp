/*
 * Supplies the default behaviour of a simulated device and the table that maps a device type to
 * the factory for its simulator. Simulators are entered with Register, and Create looks one up by
 * the device's type.
 */
#include "Device_Sim.h"

#include "KELDeviceX5.h"
#include "KELLoopMessage.h"
#include "KELRegistry.h"

namespace {
using Simulators = KELRegistry<KELDeviceTypes, Device_Sim::Factory, KELRefuseDuplicates>;
// Built on first use, so registration works during static initialisation in any order, and never
// destroyed, so it is still there at exit.
Simulators& TheSimulators() {
  static Simulators* simulators = new Simulators;
  return *simulators;
}
}  // namespace

Device_Sim::~Device_Sim() = default;

uint32_t Device_Sim::status() { return 0; }

// Takes ownership: the message is answered as an unknown command, then deleted.
bool Device_Sim::ProcessOutMessage(KELLoopOutMessage* message) {
  if (!message) return false;
  KEL_Return result(nullptr, KEL_DataNone, KEL_UndefinedHeader);
  result.Message = "ERROR: Command does not exist.";
  message->ProcessCallback(result, 0);
  delete message;
  return true;
}

bool Device_Sim::Takes(unsigned char) const { return true; }
void Device_Sim::ProcessData() {}
bool Device_Sim::Idle() { return false; }
void Device_Sim::Start() {}
void Device_Sim::Stop() {}
bool Device_Sim::SweepParameter(unsigned*) { return false; }
void Device_Sim::Sweep(unsigned) {}

Device_Sim* Device_Sim::Create(KELDeviceX5* device) {
  if (!device) return nullptr;
  std::optional<Factory> factory = TheSimulators().Get(device->deviceType());
  // Null for a type without a simulator.
  return factory && *factory ? (*factory)(device) : nullptr;
}

bool Device_Sim::Register(KELDeviceTypes type, Factory factory) {
  return factory && TheSimulators().Add(type, factory);
}

bool Device_Sim::Unregister(KELDeviceTypes type) { return TheSimulators().Remove(type); }
