// The real ostroserver under the "vantor" engine with a Q24, Q77, Q13, Q19
// and L3 behind the fake K22 on 127.0.0.1, served over Channel Access on a
// free port and driven by a real pyepics client: writes reach the fake as
// board commands, fast-update records show on the channels and reach
// monitors, and a device error that clears brings the boards' configure()
// through the device manager.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "QBoardRig.h"
#include "ServerProcess.h"

namespace qwiresserverprocesstest_cpp {

namespace {

namespace fs = std::filesystem;
using enginetest::ServerProcess;
using qboards::Bytes;
using qboards::pack;
using testsupport::eventually;

// The engine drops every line that mentions a channel from the library's
// copy, so each channel element has a line of its own.
std::string config(uint16_t k22Port) {
  return R"(<system type="vantor">
  <loopcontrollers>
    <loopcontroller type="K22" name="ctl" ip="127.0.0.1" port=")" +
         std::to_string(k22Port) + R"(" timeout="2000" retry="0" updateRate="1" updatePort=")" +
         std::to_string(fakek22::FreeUdpPort()) + R"(">
      <loops>
        <loop number="1" name="loopA">
          <boards>
            <board type="Q24" name="q24" address="1">
              <channels>
<channel name="q24_cap" wire="int_out_capacitor"/>
<channel name="q24_data" wire="analog[5]_in_data"/>
<channel name="q24_a" wire="analog_in_channel_a"/>
              </channels>
            </board>
            <board type="Q77" name="q77" address="2">
              <configurations>
                <configuration name="bias" value="250"/>
              </configurations>
              <channels>
<channel name="q77_bias_in" wire="analog_in_bias"/>
<channel name="q77_mode" wire="int_out_trigger_mode"/>
              </channels>
            </board>
            <board type="Q13" name="q13" address="3">
              <channels>
<channel name="q13_data" wire="analog[9]_in_data"/>
<channel name="q13_signal" wire="int_out_signal_bias"/>
              </channels>
            </board>
            <board type="Q19" name="q19" address="4">
              <channels>
<channel name="q19_source" wire="int_out_trigger_source"/>
<channel name="q19_count" wire="int_in_trigger_count"/>
              </channels>
            </board>
            <board type="L3" name="l3" address="5">
              <channels>
<channel name="l3_in1" wire="analog_in_1"/>
<channel name="l3_in2" wire="analog_in_2"/>
              </channels>
            </board>
          </boards>
        </loop>
      </loops>
    </loopcontroller>
  </loopcontrollers>
  <interpreter>
    <devices>
      <epicscas name="cas"/>
    </devices>
  </interpreter>
</system>
)";
}

TEST(QWiresServerProcess, PyepicsReadsMonitorsAndWritesTheBoardsBehindAK22) {
  qboards::rig boards;  // only its fake K22 and answers: the server owns the boards
  const fs::path dir = testsupport::makeTempDir();
  const fs::path path = dir / "system.xml";
  std::ofstream(path) << config(boards.fake.port());
  boards.reply(qboards::kQ77, 17, pack("'<f', 250.0"));  // the Q77's own bias read-back
  testsupport::LoopbackEnv env;
  {
    ServerProcess server(dir, {path.string()});
    ASSERT_TRUE(server.waitForLine("Vantor system successfully started"));
    testsupport::PyCaClient client(env.port(), env.repeater());
    auto reads = [&](const std::string& get, const std::string& value) {
      std::string last;
      const bool ok = eventually(
          [&] {
            last = client.call(get);
            return last.rfind("value=" + value, 0) == 0;
          },
          60);
      EXPECT_TRUE(ok) << get << " read " << last;
      return ok;
    };
    auto commandSeen = [&](uint8_t board, uint8_t code, const Bytes& payload) {
      return eventually(
          [&] {
            for (const loopwire::Command& c : boards.fake.commands())
              if (c.loop == qboards::kLoop && c.address == board && c.command == code &&
                  c.payload == payload)
                return true;
            return false;
          },
          60);
    };
    ASSERT_EQ(client.call("connect q24_cap 30").rfind("native=", 0), 0u);

    // Writes become board commands.
    EXPECT_EQ(client.call("putw q24_cap 5 1"), "status=1");
    EXPECT_TRUE(commandSeen(qboards::kQ24, 6, {1, 0})) << "CONFIGURECAPACITOR";
    EXPECT_EQ(client.call("putw q19_source 5 3"), "status=1");
    EXPECT_TRUE(commandSeen(qboards::kQ19, 218, {5, 0})) << "trigger source 3 as code 5";
    EXPECT_EQ(client.call("putw q13_signal 5 -70000"), "status=1");
    EXPECT_TRUE(commandSeen(qboards::kQ13, 14, pack("'<h', -32768"))) << "signal bias";
    EXPECT_EQ(client.call("putw q77_mode 5 2"), "status=1");
    EXPECT_TRUE(commandSeen(qboards::kQ77, 218, {2, 0})) << "trigger mode";

    // Fast-update records (the short SENDIO forms) reach reads and monitors.
    EXPECT_TRUE(reads("get q77_bias_in 6", "250"));
    EXPECT_EQ(client.call("monitor l3_in1 6"), "ok");
    const std::vector<Bytes> records =
        pack({"'<IBBxxfff', 7, 0, 0, 0.5, 1.5, 2.5",  // Q24: from the trigger count on
              "'<IBBff', 1, 0, 0, 1.25, -3.5",        // L3: from the board's sample on
              "'<IBBfffff', 2147483648, 0, 4, 0.5, 1, 2, 3, 4",
              "'<IBBffff8x', 9, 0, 0, 1.5, 2.5, 3.5, 4.5"});
    boards.push(qboards::kQ24, records[0]);
    boards.push(qboards::kL3, records[1]);
    boards.push(qboards::kQ13, records[2]);
    boards.push(qboards::kQ19, records[3]);
    EXPECT_TRUE(reads("get q24_data 6 5", "[7,1.5,2.5,1.5,2.5]"));
    EXPECT_TRUE(reads("get q24_a 6", "1.5"));
    EXPECT_TRUE(reads("get l3_in1 6", "1.25"));
    EXPECT_TRUE(reads("get l3_in2 6", "-3.5"));
    EXPECT_TRUE(reads("get q13_data 6 9", "[1,2,4,-10000,8,1,2,-10000,4]"));
    EXPECT_TRUE(reads("get q19_count 5", "9"));
    const std::string events = client.call("events l3_in1 2");
    EXPECT_NE(events.find("1.25"), std::string::npos) << events;

    // A device error that clears brings configure(): the Q77 initiates, the
    // Q24's worker starts polling its output.
    auto outputPolls = [&] {
      size_t n = 0;
      for (const loopwire::Command& c : boards.fake.commands())
        n += c.loop == qboards::kLoop && c.address == qboards::kQ24 && c.command == 249;
      return n;
    };
    EXPECT_EQ(outputPolls(), 0u);
    boards.fake.setWord(11, (1 << qboards::kQ24) | (1 << qboards::kQ77));
    ASSERT_TRUE(server.waitForLine("[ALERT] Device q24 in error"));
    boards.fake.setWord(11, 0);
    ASSERT_TRUE(server.waitForLine("[ALERT] Device q24 has recovered"));
    EXPECT_TRUE(commandSeen(qboards::kQ77, 214, pack("'<I', 0"))) << "INITIATE 0";
    EXPECT_TRUE(eventually([&] { return outputPolls() > 0; }, 60));

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace

}  // namespace qwiresserverprocesstest_cpp
