// The real ostroserver with a beam position monitor bound to memory-block
// channels, driven and read by a real Channel Access client on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "ServerProcess.h"

namespace bpmserverprocesstest_cpp {

namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

// The limit switches and the bias readback are outputs of the block, so that
// the client can set them.
const char* const kConfig = R"(<?xml version="1.0"?>
<system type="vantor">
  <loopcontrollers>
  </loopcontrollers>
  <interpreter>
    <devices>
      <epicscas name="cas"/>
      <memblock name="mb" type="memblock" size="4"><channels>
        <channel name="q77" wire="variant_out_1"/>
        <channel name="la" wire="digital_out_1"/>
        <channel name="lb" wire="digital_out_2"/>
        <channel name="brb" wire="analog_out_1"/>
        <channel name="bcmd" wire="analog_out_2"/>
        <channel name="act" wire="digital_out_3"/>
        <channel name="ini" wire="digital_out_4"/>
      </channels></memblock>
      <detector name="b1" type="bpm" current="q77" limitA="la" limitB="lb" biasrdbk="brb"
                biascmd="bcmd" actuator="act" initiate="ini"><channels>
        <channel name="b1_pos" wire="int_in_position"/>
        <channel name="b1_bias" wire="analog_in_bias"/>
        <channel name="b1_biasset" wire="analog_out_bias"/>
        <channel name="b1_xt" wire="analog_in_xpos_target"/>
        <channel name="b1_yt" wire="analog_in_ypos_target"/>
        <channel name="b1_wt" wire="analog_in_width_target"/>
        <channel name="b1_ht" wire="analog_in_height_target"/>
      </channels></detector>
    </devices>
  </interpreter>
</system>
)";

// The client stands on both sides of the monitor. It writes the block's channels as the hardware
// would, and it reads and writes the monitor's own channels as an operator would. Every read is
// repeated until the expected answer comes, while each write has to report status=1 at once.
TEST(BpmServerProcessTest, AClientSetsSwitchesAndBiasAndReadsTheMonitor) {
  const fs::path dir = testsupport::makeTempDir();
  testsupport::LoopbackEnv env;
  std::ofstream(dir / "system.xml") << kConfig;
  {
    // The inner scope ends the client and the server process before the directory they work in is
    // removed below.
    enginetest::ServerProcess server(dir, {(dir / "system.xml").string()});
    // The client is made after the start-up line has been seen, so its first request does not race
    // the server's start. Without that line the test stops here.
    ASSERT_TRUE(server.waitForLine("Vantor system successfully started"));
    testsupport::PyCaClient client(env.port(), env.repeater());
    // A write has to pass through the server before its effect can be read, so a single get could
    // still return the old value. The helper asks again until the whole answer line matches or
    // eventually gives up.
    auto reads = [&](const std::string& command, const std::string& answer) {
      return eventually([&] { return client.call(command) == answer; });
    };
    // Nothing in this test writes the target channels; they have to read 0 from the binding alone.
    for (const char* target : {"b1_xt", "b1_yt", "b1_wt", "b1_ht"})
      EXPECT_TRUE(reads(std::string("get ") + target + " 6", "value=0")) << target;

    struct Case {
      int a, b;
      const char* position;
    };
    // Neighbouring rows expect different positions, so an answer left over from the row before
    // cannot satisfy the next one.
    const Case table[] = {{1, 0, "value=0"}, {0, 1, "value=1"}, {1, 1, "value=2"}};
    for (const Case& c : table) {
      SCOPED_TRACE(c.position);
      // The two switches change one after the other, so a row can pass through another state. From
      // {1, 0} to {0, 1}, both are set for a moment, which is position 2, before la drops and the
      // position becomes 1. Waiting in reads skips over that.
      EXPECT_EQ(client.call("putw lb 5 " + std::to_string(c.b)), "status=1");
      EXPECT_EQ(client.call("putw la 5 " + std::to_string(c.a)), "status=1");
      EXPECT_TRUE(reads("get b1_pos 5", c.position));
    }

    // The bias command reaches the board's channel and comes back.
    EXPECT_EQ(client.call("putw b1_biasset 6 12.5"), "status=1");
    EXPECT_TRUE(reads("get bcmd 6", "value=12.5"));
    EXPECT_TRUE(reads("get b1_biasset 6", "value=12.5"));
    // brb is an output of the block here, so the client can play the board and supply the
    // readback. 11.75 differs from the 12.5 commanded, which shows that b1_bias follows the
    // readback and not the command.
    EXPECT_EQ(client.call("putw brb 6 11.75"), "status=1");
    EXPECT_TRUE(reads("get b1_bias 6", "value=11.75"));

    // SIGTERM has to lead to an orderly exit with status 0; a process killed by the signal would
    // not report that.
    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace

}  // namespace bpmserverprocesstest_cpp
