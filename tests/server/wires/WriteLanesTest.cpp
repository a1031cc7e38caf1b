// The write lanes of the shipped installation: every writable channel the
// description binds to a device takes its writes to that device's lane (a
// loop board's to the board's, a networked device's to its own), so a device
// that hangs holds up its own writes alone; a channel with no device behind
// it has no lane, and its writes are applied at once.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "X5DeviceFixture.h"
#include "core/channelbinding.h"
#include "core/engineX5.h"
#include "wires/vantorservice.h"

namespace writelanestest_cpp {

namespace {

using namespace wiretest;

// The networked devices of config/installation-devices.xml; the loop boards
// hang behind the K93 in the server's own description.
class WriteLanes : public x5devicefixture {
 protected:
  std::vector<simdevice> simdevices() const override {
    return {{"K93", "k93", "1000009301", {}}, {"K71", "k71", "1000007101", {}},
            {"J84", "j84", "1000008401", {}}, {"R88X", "r88x", "1000008801", {}},
            {"R36", "r36", "1000003601", {}}, {"Q51", "q51", "1000005101", {}},
            {"Q85", "q85", "1000008501", {}}};
  }
};

TEST_F(WriteLanes, EveryDeviceChannelOfTheShippedInstallationWritesOnItsDevicesLane) {
  ns.within([&] {
    const std::filesystem::path path = dir.path() / "installation.xml";
    std::filesystem::copy_file(
        std::filesystem::path(OSTRO_SOURCE_DIR) / "config" / "installation.xml", path);
    auto engine = engineX5::initialize(path, nullptr);
    ASSERT_TRUE(engine);
    auto* service = dynamic_cast<vantorservice*>(engine.get());
    ASSERT_NE(service, nullptr);
    // Channels with no device behind them, by name: an IDevice's own set
    // points and a memory block's cells.
    const std::vector<std::string> noDevice{"free1", "pid_out", "pid_sp", "pid_kp"};
    std::map<std::string, int> perDevice;
    for (const auto& [name, c] : engine->channelMap()) {
      if (c->direction() != KEL_ChannelOut) continue;
      SCOPED_TRACE(name + " of " + c->parentName());
      const void* lane = c->writeLane();
      if (isDeviceModelType(c->parentType())) {
        KELHardware* node = service->system().GetHardware(c->parentName().c_str());
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(lane, static_cast<const void*>(node)) << "its own device's lane";
        ++perDevice[c->parentName()];
      } else {
        EXPECT_EQ(lane, nullptr) << "applied at once";
        EXPECT_NE(std::find(noDevice.begin(), noDevice.end(), name), noDevice.end())
            << "a writable channel the table does not know";
      }
    }
    // Every device with writable channels in the description was met.
    for (const char* device : {"y2", "y8", "p66", "q77", "l6", "k93", "j84", "r88x", "r36", "q51"})
      EXPECT_GT(perDevice[device], 0) << device;
    engine.reset();
  });
}

}  // namespace

}  // namespace writelanestest_cpp
