/*
 * Plugs the K71 controller into the common DeviceX5 framework: static registrations hand the
 * framework functions that create the device and its channels. The device adds one record of its
 * own, the hardware configuration, which the constructor ties to a member and the accessor copies
 * out. Observers receive the same record through a handler table keyed by record type.
 */
#include "K71.h"

#include "KELChannel.h"
#include "XMLNode.h"
#include "models/KELDeviceX5ModelT.h"

// Instantiates the shared model code for K71 in this file, which needs the template's header
// included above.
template class KELDeviceX5ModelT<K71, AbstractK71>;

AbstractK71Sync::~AbstractK71Sync() = default;

namespace {

const KELDeviceX5ModelFacts kFacts = {
    "K71", KEL_K71, 20000007, 1, "0.0.1.0", "K71 Real-Time Controller", "K71 Started.",
};

KELDeviceX5* createK71(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                       unsigned, const XMLNode&) {
  return new K71(name, ip, KEL_K71, parent, system);
}

KELChannel* createChannel(const char* name, const char* wire) { return new K71Channel(name, wire); }

// The comma expression makes the constant true whatever registration returns; the call itself is
// what matters.
const bool kChannelFactory = (KELChannel::RegisterChannelFactory(KEL_K71, &createChannel), true);

}  // namespace

KEL_REGISTER_DEVICEX5_MODEL(K71, {"K71", KEL_K71, &createK71})

const KELDeviceX5ModelFacts& K71::Facts() { return kFacts; }

K71::K71(const char* name, const char* ip, KELDeviceTypes, KELHardware* parent, KELSystem* system)
    : KELDeviceX5ModelT(ip, name, 2, parent, system) {
  (void)kChannelFactory;
  records().Add(kHardwareConfigurationType, &m_hardwareConfiguration, 4,
                &m_hardwareConfigurationChanged);
}

// The destructor body runs before the members are destroyed, so the record registered above still
// exists while Retire works.
K71::~K71() { Retire(); }

K71HardwareConfiguration K71::hardwareConfiguration() const {
  K71HardwareConfiguration record{};
  records().Read(kHardwareConfigurationType, &record);
  return record;
}

bool K71Application::ProcessUpdates(KEL_Return* record) {
  static const Handler handlers[] = {
      {K71::kHardwareConfigurationType,
       [](KELDeviceX5Application* self, void* r) {
         return static_cast<K71Application*>(self)->ProcessHardwareConfiguration(
             static_cast<K71HardwareConfiguration*>(r));
       }},
  };
  return DispatchModelUpdates(record, handlers);
}

bool K71Application::ProcessHardwareConfiguration(K71HardwareConfiguration*) { return false; }

K71Channel::K71Channel(const char* name, const char* wire)
    : KELDeviceX5Channel(name, wire, "K71", Counts{0, 0, 0}, true) {}

void K71Channel::SetKELHardware(KELHardware* hardware) {
  // Becomes null when the hardware is null or not a K71.
  m_device = dynamic_cast<K71*>(hardware);
  KELDeviceX5Channel::SetKELHardware(hardware);
}
