// Feeds arbitrary bytes to a started networked device as a configuration
// text (each option) and as the description a device answers with. Refused
// texts end in a result code; nothing may crash, leak, hang or allocate
// beyond the database memory limit.
#include <cstdint>
#include <cstdio>
#include <string>

#include "KELDeviceX5.h"

namespace {

// A host-side device whose comms start without a network.
class OfflineDevice : public KELDeviceX5 {
 public:
  OfflineDevice() : KELDeviceX5("10.0.0.1", "fuzz", KEL_K71, 2, nullptr, nullptr) {}
  ~OfflineDevice() override { Shutdown(); }
  bool StartUpComms() override {
    setConnected(true);
    return true;
  }
  bool ShutdownComms() override {
    setConnected(false);
    return true;
  }
  // No messaging thread: each input is configuration parsing only, not a
  // thread joined and started again by every rebuild.
  bool StartUpThreads() override { return true; }
  bool ShutdownThreads() override {
    for (KELHardware* loop : GetPresentSubDevices()) loop->Shutdown();
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static OfflineDevice* device = [] {
    KELDeviceX5::SetDatabaseMemoryLimit(std::size_t(1) << 20);
    std::freopen("/dev/null", "w", stdout);
    auto* made = new OfflineDevice;
    made->StartUp();
    return made;
  }();
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (auto option : {KELDeviceX5::ConfigureRebuild, KELDeviceX5::ConfigureExisting,
                      KELDeviceX5::ConfigureAnyAddress}) {
    KEL_Return result;
    device->ConfigureXML(text.c_str(), option, &result);
  }
  device->ProcessDeviceInformation(text.c_str());
  return 0;
}
