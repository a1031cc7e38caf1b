// The real ostroserver under the hardware engine (no loop controllers) with an
// R88X implant IDevice, driven and read by a real pyepics client on
// 127.0.0.1: actions switch the mode and start and stop an implant.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Eventually.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "ServerProcess.h"

namespace controlr88xserverprocesstest_cpp {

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
      <control_r88x name="implant" type="control_r88x">
        <properties>
          <property name="xCup" value="25"/>
          <property name="doseAveragingMethod" value="EXP"/>
        </properties>
        <channels>
          <channel name="r_action" wire="int_out_action"/>
          <channel name="r_mode" wire="int_in_mode"/>
          <channel name="r_implant" wire="digital_in_implant_in_progress"/>
          <channel name="r_target" wire="analog_out_target_dose"/>
          <channel name="r_data" wire="variant_out_channel_data"/>
        </channels>
      </control_r88x>
    </devices>
  </interpreter>
</system>
)";

TEST(ControlR88XServerProcessTest, ActionsSwitchModesAndTheImplant) {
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

    EXPECT_EQ(client.call("putw r_target 6 2500000"), "status=1");
    EXPECT_TRUE(reads("get r_target 6", "2500000"));
    struct Step {
      const char* action;
      const char* mode;
      const char* implant;
    };
    // Imaging, implant started from there, stopped; offsets are refused in
    // dosimetry, an unknown action changes nothing, resume restarts it.
    const Step steps[] = {{"2", "2", "0"}, {"4", "4", "1"},  {"6", "4", "0"},
                          {"1", "4", "0"}, {"42", "4", "0"}, {"5", "4", "1"}};
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string("action ") + s.action);
      EXPECT_EQ(client.call(std::string("putw r_action 5 ") + s.action), "status=1");
      EXPECT_TRUE(reads("get r_mode 5", s.mode));
      // The action channel reads back the resulting mode.
      EXPECT_TRUE(reads("get r_action 5", s.mode));
      EXPECT_TRUE(reads("get r_implant 5", s.implant));
    }

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace

}  // namespace controlr88xserverprocesstest_cpp
