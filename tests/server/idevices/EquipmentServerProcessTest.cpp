// The real ostroserver under the hardware engine (no loop controllers) with a
// gauge and a permit fed by pipes from memory-block cells, driven and read by a
// real pyepics client on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Eventually.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "ServerProcess.h"

namespace equipmentserverprocesstest_cpp {

namespace {

namespace fs = std::filesystem;
using enginetest::ServerProcess;

// The hardware engine drops the interpreter block line by line, so the block
// keeps its elements on lines of their own.
const char* const kConfig = R"(<system type="vantor">
  <loopcontrollers>
  </loopcontrollers>
  <interpreter>
    <devices>
      <epicscas name="cas"/>
      <memblock name="mb" type="memblock" size="3">
        <channels>
          <channel name="pressure" wire="analog_out_1"/>
          <channel name="door" wire="digital_out_1"/>
          <channel name="vacuum" wire="digital_out_2"/>
        </channels>
      </memblock>
      <gauge_pirani name="pirani" type="gauge_pirani">
        <pipes><pipe source="pressure" wire="analog_out_pressure"/></pipes>
        <channels><channel name="pirani_state" wire="analog_in_state"/></channels>
      </gauge_pirani>
      <permit name="permit" type="permit">
        <pipes>
          <pipe source="door" wire="digital_out_door_latched"/>
          <pipe source="vacuum" wire="digital_out_vacuum_unlatched"/>
        </pipes>
        <channels>
          <channel name="permit_enable" wire="digital_out_enable"/>
          <channel name="permit_state" wire="digital_in_state"/>
        </channels>
      </permit>
    </devices>
  </interpreter>
</system>
)";

// A write's effects may reach the server's channels after the write
// completes, so reads wait for the value.
bool reads(testsupport::PyCaClient& client, const std::string& get, const std::string& value) {
  return testsupport::eventually([&] { return client.call(get) == "value=" + value; }, 30);
}

TEST(EquipmentServerProcessTest, PressuresAndFaultsWrittenOverChannelAccessGiveTheStates) {
  const fs::path dir = testsupport::makeTempDir();
  const fs::path config = dir / "system.xml";
  std::ofstream(config) << kConfig;
  testsupport::LoopbackEnv env;
  {
    ServerProcess server(dir, {config.string()});
    ASSERT_TRUE(server.waitForLine("Vantor system successfully started"));
    testsupport::PyCaClient client(env.port(), env.repeater());

    // Each pressure write is piped into the gauge and classified at once.
    const char* const pressures[][2] = {{"0.5", "1"}, {"1", "0"}, {"9.5", "0"}, {"9.51", "2"}};
    for (const auto& p : pressures) {
      SCOPED_TRACE(p[0]);
      EXPECT_EQ(client.call(std::string("putw pressure 6 ") + p[0]), "status=1");
      EXPECT_TRUE(reads(client, "get pirani_state 6", p[1]));
    }

    // Faults count at the next enable write.
    EXPECT_EQ(client.call("putw vacuum 5 1"), "status=1");
    EXPECT_EQ(client.call("putw permit_enable 5 1"), "status=1");
    EXPECT_TRUE(reads(client, "get permit_state 5", "0"));
    EXPECT_EQ(client.call("putw vacuum 5 0"), "status=1");
    EXPECT_EQ(client.call("putw door 5 1"), "status=1");
    EXPECT_EQ(client.call("putw permit_enable 5 1"), "status=1");
    EXPECT_TRUE(reads(client, "get permit_state 5", "0"));
    // Latched: the permit cleared its own enable.
    EXPECT_TRUE(reads(client, "get permit_enable 5", "0"));
    EXPECT_EQ(client.call("putw door 5 0"), "status=1");
    EXPECT_EQ(client.call("putw permit_enable 5 1"), "status=1");
    EXPECT_TRUE(reads(client, "get permit_state 5", "1"));
    EXPECT_TRUE(reads(client, "get permit_enable 5", "1"));

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace

}  // namespace equipmentserverprocesstest_cpp
