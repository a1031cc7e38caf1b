// The real ostroserver under the hardware engine (no loop controllers) with a
// quadrupole group and a signal tower, driven and read by a real pyepics
// client on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Eventually.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "ServerProcess.h"

namespace {

namespace fs = std::filesystem;
using enginetest::ServerProcess;
using testsupport::eventually;

// The hardware engine drops the interpreter block line by line, so the block
// keeps its elements on lines of their own.
const char* const kConfig = R"(<system type="vantor">
  <loopcontrollers>
  </loopcontrollers>
  <interpreter>
    <devices>
      <epicscas name="cas"/>
      <control_quads name="quads" type="control_quads">
        <channels>
          <channel name="q_lock" wire="digital_out_lock_ratio"/>
          <channel name="q_q1q3" wire="analog_out_Q1Q3"/>
          <channel name="q_q2" wire="analog_out_Q2"/>
          <channel name="q_master" wire="analog_in_master"/>
          <channel name="q_slave" wire="analog_in_slave"/>
        </channels>
      </control_quads>
      <control_tower name="tower" type="control_tower">
        <channels>
          <channel name="t_on1" wire="digital_out_on_status_1"/>
          <channel name="t_implanting" wire="digital_out_implanting"/>
          <channel name="t_green" wire="digital_in_green_solid"/>
          <channel name="t_green_flash" wire="digital_in_green_flash"/>
          <channel name="t_yellow_flash" wire="digital_in_yellow_flash"/>
        </channels>
      </control_tower>
    </devices>
  </interpreter>
</system>
)";

TEST(ControlServerProcessTest, QuadrupolesFollowTheLockedRatioAndTheTowerTheFlags) {
  const fs::path dir = testsupport::makeTempDir();
  const fs::path config = dir / "system.xml";
  std::ofstream(config) << kConfig;
  testsupport::LoopbackEnv env;
  {
    ServerProcess server(dir, {config.string()});
    ASSERT_TRUE(server.waitForLine("Vantor system successfully started"));
    testsupport::PyCaClient client(env.port(), env.repeater());
    auto reads = [&](const std::string& get, const std::string& value) {
      return eventually([&] { return client.call(get) == "value=" + value; }, 30);
    };

    EXPECT_EQ(client.call("putw q_lock 5 1"), "status=1");
    EXPECT_EQ(client.call("putw q_q1q3 6 10"), "status=1");
    EXPECT_TRUE(reads("get q_q2 6", "20"));  // ratio 0.5
    EXPECT_TRUE(reads("get q_master 6", "10"));
    EXPECT_TRUE(reads("get q_slave 6", "10"));

    EXPECT_EQ(client.call("putw t_on1 5 1"), "status=1");
    EXPECT_TRUE(reads("get t_green 5", "1"));
    EXPECT_TRUE(reads("get t_yellow_flash 5", "1"));
    EXPECT_EQ(client.call("putw t_implanting 5 1"), "status=1");
    EXPECT_TRUE(reads("get t_green 5", "0"));
    EXPECT_TRUE(reads("get t_green_flash 5", "1"));

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace
