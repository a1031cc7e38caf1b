// The real ostroserver with a chair positioner bound to memory-block
// channels, its tables in the server's directory, driven and read by a real
// Channel Access client on 127.0.0.1 in place of the drives and the panel.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ChairFixture.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "ServerProcess.h"

namespace chairserverprocesstest_cpp {

namespace {

namespace fs = std::filesystem;
using namespace chairtest;
using testsupport::eventually;

// Breakpoints -100..99 both ways, every value cell the same.
void writeTable(const fs::path& path, const char* value) {
  std::ofstream out(path);
  out << "Pos3/Pos2";
  for (int i = -100; i < 100; ++i) out << "," << i;
  out << "\n";
  for (int j = -100; j < 100; ++j) {
    out << j;
    if (value != nullptr)
      for (int i = 0; i < 200; ++i) out << "," << value;
    out << "\n";
  }
}

TEST(ChairServerProcessTest, AClientHomesTheChairThroughThePanelAndDriveChannels) {
  const fs::path dir = testsupport::makeTempDir();
  testsupport::LoopbackEnv env;
  std::string config =
      "<?xml version=\"1.0\"?><system type=\"vantor\"><loopcontrollers></loopcontrollers>"
      "<interpreter><devices><epicscas name=\"cas\"/>" +
      driveBlocks() + chairElement({}, "457.2") + "</devices></interpreter></system>";
  // One element a line: the copy the server writes for the device library
  // drops whole lines.
  for (size_t at = config.find("><"); at != std::string::npos; at = config.find("><", at + 2))
    config.insert(at + 1, "\n");
  std::ofstream(dir / "system.xml") << config;
  writeTable(dir / "rangeMap.csv", nullptr);
  writeTable(dir / "KinLookupZ.csv", "2.5");
  writeTable(dir / "KinLookupY.csv", "1.5");
  writeTable(dir / "KinLookupPitch.csv", "0.25");
  {
    enginetest::ServerProcess server(dir, {(dir / "system.xml").string()});
    ASSERT_TRUE(server.waitForLine("Vantor system successfully started"));
    testsupport::PyCaClient client(env.port(), env.repeater());
    auto reads = [&](const std::string& command, const std::string& answer) {
      return eventually([&] { return client.call(command) == answer; });
    };
    auto put = [&](const std::string& name, int value) {
      return client.call("putw " + name + " 5 " + std::to_string(value));
    };
    const std::string home = chairChannelName("int_in_home_state");

    EXPECT_TRUE(reads("get " + chairChannelName("int_in_version") + " 5", "value=16777216"));
    for (const char* k : kDrives) {
      EXPECT_TRUE(reads(std::string("get DRV_EN_DIS_") + k + " 5", "value=1")) << k;
      EXPECT_EQ(put(std::string("MODBUS_DRVSTAT_") + k, 1), "status=1") << k;
    }
    EXPECT_EQ(put("modbusInputs", 0x4000), "status=1");
    EXPECT_TRUE(reads("get " + chairChannelName("int_in_enable_state") + " 5", "value=1"));
    // Not homed: the first lamp row.
    EXPECT_TRUE(reads("get modbusOutputs 5", "value=" + std::to_string(0x200)));

    // The home request held until it is granted (more than 3 s).
    EXPECT_EQ(put("modbusInputs", 0x4001), "status=1");
    EXPECT_TRUE(reads("get " + home + " 5", "value=1"));
    EXPECT_TRUE(reads("get " + home + " 5", "value=2"));
    for (const char* k : kDrives)
      EXPECT_TRUE(reads(std::string("get HOME_MOVE_") + k + " 5", "value=1")) << k;
    EXPECT_EQ(put("modbusInputs", 0x4000), "status=1");

    for (const char* k : kDrives)
      EXPECT_EQ(put(std::string("DRV_MOTIONSTAT_") + k, 0x804), "status=1") << k;
    EXPECT_TRUE(reads("get " + home + " 5", "value=3"));
    // Homed and settled: lamp 0x20 alone, the settle window over.
    EXPECT_TRUE(reads("get modbusOutputs 5", "value=" + std::to_string(0x20)));

    // The forward kinematics runs on its own: lift positions at the load
    // offset sit in the middle of the tables.
    EXPECT_TRUE(reads("get " + chairChannelName("analog[5]_in_forward_kinematics") + " 6 5",
                      "value=[-454.7000122,0,1.5,0.25,0]"));

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace

}  // namespace chairserverprocesstest_cpp
