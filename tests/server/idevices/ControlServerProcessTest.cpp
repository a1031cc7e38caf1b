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

namespace controlserverprocesstest_cpp {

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

// Drives both devices over Channel Access against one running server: a write to one channel must
// show up on others that the client never wrote. Later steps build on the state left by earlier
// ones, so their order matters.
TEST(ControlServerProcessTest, QuadrupolesFollowTheLockedRatioAndTheTowerTheFlags) {
  const fs::path dir = testsupport::makeTempDir();
  const fs::path config = dir / "system.xml";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // the server is told to load it.
  std::ofstream(config) << kConfig;
  // Declared outside the inner block so that it outlives the server and the client, which takes
  // its port and repeater from it.
  testsupport::LoopbackEnv env;
  {
    ServerProcess server(dir, {config.string()});
    ASSERT_TRUE(server.waitForLine("Vantor system successfully started"));
    testsupport::PyCaClient client(env.port(), env.repeater());
    // Sends a fresh get on each try, because a linked channel may change only after the put has
    // returned. The reply is compared as text, so a 20 has to come back as exactly "value=20".
    auto reads = [&](const std::string& get, const std::string& value) {
      return eventually([&] { return client.call(get) == "value=" + value; }, 30);
    };

    // The lock comes first: it is what makes the following Q1Q3 write carry Q2 along.
    EXPECT_EQ(client.call("putw q_lock 5 1"), "status=1");
    EXPECT_EQ(client.call("putw q_q1q3 6 10"), "status=1");
    EXPECT_TRUE(reads("get q_q2 6", "20"));  // ratio 0.5
    // Q2's 20 is split evenly between master and slave, 10 each.
    EXPECT_TRUE(reads("get q_master 6", "10"));
    EXPECT_TRUE(reads("get q_slave 6", "10"));

    // One on status is enough to give solid green with flashing yellow.
    EXPECT_EQ(client.call("putw t_on1 5 1"), "status=1");
    EXPECT_TRUE(reads("get t_green 5", "1"));
    EXPECT_TRUE(reads("get t_yellow_flash 5", "1"));
    // Implanting counts only while an on status is set, hence its place after t_on1. Green then
    // changes from solid to flashing, so the solid lamp must drop to 0 as well.
    EXPECT_EQ(client.call("putw t_implanting 5 1"), "status=1");
    EXPECT_TRUE(reads("get t_green 5", "0"));
    EXPECT_TRUE(reads("get t_green_flash 5", "1"));

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  // Runs after the inner block, when the server that was started with this directory is gone.
  fs::remove_all(dir);
}

// Writes an IDevice cannot apply reach the client as failed puts; those it
// takes read back as used.
const char* const kRefusalConfig = R"(<system type="vantor">
  <loopcontrollers>
  </loopcontrollers>
  <interpreter>
    <devices>
      <epicscas name="cas"/>
      <memblock name="mb" type="memblock" size="2">
        <channels>
          <channel name="q51" wire="variant_out_1"/>
          <channel name="hcc" wire="analog_in_1"/>
          <channel name="it" wire="int_in_1"/>
          <channel name="brb" wire="analog_in_2"/>
          <channel name="bcmd" wire="analog_out_1"/>
          <channel name="ini" wire="digital_out_1"/>
        </channels>
      </memblock>
      <control_mwduty name="mw" type="control_mwduty">
        <channels>
          <channel name="mw_mode" wire="analog_out_microwave_mode"/>
          <channel name="mw_period" wire="analog_out_microwave_period_1"/>
          <channel name="mw_duty" wire="analog_out_microwave_duty_cycle"/>
        </channels>
      </control_mwduty>
      <detector name="g" type="gaussianfit" hcc="hcc" integrationtime="it" current="q51"
          biasrdbk="brb" biascmd="bcmd" initiate="ini" signal_threshold_percent="10"
          max_signal_channels="20" weighting="1" num_peaks="1">
        <channels>
          <channel name="g_options" wire="analog[5]_out_regression_options"/>
          <channel name="g_window" wire="int_out_confidence_window"/>
          <channel name="g_mode" wire="int_out_mode"/>
        </channels>
      </detector>
    </devices>
  </interpreter>
</system>
)";

// Runs a table of puts against one server, checking the status the client gets and then, where a
// get is given, the value the channel holds.
TEST(ControlServerProcessTest, WritesThatCannotBeAppliedAreFailedPuts) {
  const fs::path dir = testsupport::makeTempDir();
  const fs::path config = dir / "system.xml";
  std::ofstream(config) << kRefusalConfig;
  testsupport::LoopbackEnv env;
  {
    ServerProcess server(dir, {config.string()});
    ASSERT_TRUE(server.waitForLine("Vantor system successfully started"));
    testsupport::PyCaClient client(env.port(), env.repeater());
    const char* const kDone = "status=1";
    const char* const kPutFail = "status=160";  // ECA_PUTFAIL
    // Rows run in order and share state: a refused put is checked against the value left by the
    // accepted one before it, so mode 7 must still read 2. Accepted does not mean unchanged: a
    // period of 50 is raised to the minimum and reads 100.
    const struct {
      const char* put;
      const char* status;
      const char* get;  // then read back, or null
      const char* value;
    } cases[] = {
        {"putw mw_mode 6 2", kDone, "get mw_mode 6", "2"},
        {"putw mw_mode 6 7", kPutFail, "get mw_mode 6", "2"},
        {"putw mw_period 6 50", kDone, "get mw_period 6", "100"},
        {"putw mw_duty 6 40", kDone, "get mw_duty 6", "40"},
        {"putw mw_duty 6 nan", kPutFail, "get mw_duty 6", "40"},
        {"putw g_options 6 20 4.5 1e-15 1e-14 3", kDone, nullptr, nullptr},
        {"putw g_options 6 1 2 3 4", kPutFail, nullptr, nullptr},
        {"putw g_options 6 10 20 1e-15 1e-14 1e9", kPutFail, nullptr, nullptr},
        {"putw g_options 6 10 -5 1e-15 1e-14 1", kPutFail, nullptr, nullptr},
        {"putw g_options 6 nan 20 1e-15 1e-14 1", kPutFail, nullptr, nullptr},
        {"putw g_window 5 5", kDone, "get g_window 5", "5"},
        {"putw g_window 5 -5", kPutFail, "get g_window 5", "5"},
        {"putw g_window 5 2147483647", kPutFail, "get g_window 5", "5"},
        {"putw g_mode 5 1", kPutFail, nullptr, nullptr},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.put);
      EXPECT_EQ(client.call(c.put), c.status);
      // Rows without a get have a null value too, which must not reach the string concatenation
      // below.
      if (c.get != nullptr) {
        // The extra call after the check runs only on failure and puts the last reply in the
        // message.
        EXPECT_TRUE(
            eventually([&] { return client.call(c.get) == std::string("value=") + c.value; }, 30))
            << client.call(c.get);
      }
    }
    // The status tells the client only that the put failed; the reason is in the server's output.
    // This line comes from the mode 7 row.
    EXPECT_TRUE(server.waitForLine("- [control_mwduty] mw: the mode must be 0, 1 or 2"));
    // Provoked by the g_options row whose fifth value, the weighting, is 1e9; the accepted row has
    // 3 there.
    EXPECT_TRUE(server.waitForLine("Error! gaussianfit weighting must round to 0 to 16!"));
    // The refused writes must not have upset the server: it still has to shut down on request with
    // exit code 0.
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace

}  // namespace controlserverprocesstest_cpp
