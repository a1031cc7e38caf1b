// The real ostroserver running a software control loop under the simulation
// engine, tuned over Channel Access by a real pyepics client on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "ServerProcess.h"

namespace pidserverprocesstest_cpp {

namespace {

namespace fs = std::filesystem;
using enginetest::ServerProcess;
using testsupport::eventually;

// pv and output are memory-block outputs, so the simulation leaves them alone.
const char* const kConfig = R"(<system type="simulation"><interpreter><devices>
  <epicscas name="cas"/>
  <memblock name="mb" type="memblock" size="2"><channels>
    <channel name="pid_pv" wire="analog_out_1"/>
    <channel name="pid_out" wire="analog_out_2"/>
  </channels></memblock>
  <pidcontrol name="pid" type="pidcontrol" pvChannel="pid_pv" outputChannel="pid_out"
              period="50" Kp="1" Ki="0" Kd="0"><channels>
    <channel name="pid_sp" wire="analog_out_setpoint"/>
    <channel name="pid_kp" wire="analog_out_kp"/>
  </channels></pidcontrol>
</devices></interpreter></system>)";

std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The values of an "events" answer ("values=a|b|c").
std::vector<std::string> eventValues(const std::string& answer) {
  std::vector<std::string> values;
  if (answer.rfind("values=", 0) != 0) return values;
  std::stringstream rest(answer.substr(7));
  std::string value;
  while (std::getline(rest, value, '|')) values.push_back(value);
  return values;
}

TEST(PidServerProcessTest, ASetPointAndAGainWrittenOverChannelAccessMoveTheOutput) {
  const fs::path dir = testsupport::makeTempDir();
  const fs::path config = dir / "system.xml";
  std::ofstream(config) << kConfig;
  testsupport::LoopbackEnv env;
  size_t events = 0;
  {
    ServerProcess server(dir, {config.string()});
    ASSERT_TRUE(server.waitForLine("Simulation system successfully started"));
    EXPECT_TRUE(server.waitForLine("[pidcontrol] starting"));
    testsupport::PyCaClient client(env.port(), env.repeater());

    EXPECT_EQ(client.call("connect pid_out"), "native=6 count=1 access=rw");
    ASSERT_EQ(client.call("monitor pid_out 6"), "ok");
    EXPECT_EQ(client.call("get pid_kp 6"), "value=1");

    // pv stays 0: the output is Kp times the set point.
    EXPECT_EQ(client.call("putw pid_sp 6 10"), "status=1");
    // Waits for one more event each round (each wait is bounded by the client).
    auto seen = [&](const std::string& value) {
      for (int round = 0; round < 6; ++round) {
        const std::vector<std::string> values =
            eventValues(client.call("events pid_out " + std::to_string(events + 1)));
        events = values.size();
        for (const std::string& v : values)
          if (v == value) return true;
      }
      return false;
    };
    EXPECT_TRUE(seen("10"));

    EXPECT_EQ(client.call("putw pid_kp 6 2.5"), "status=1");
    EXPECT_TRUE(seen("25"));
    // The write is applied on the server's write worker, after its completion.
    EXPECT_TRUE(eventually([&] { return client.call("get pid_kp 6") == "value=2.5"; }, 30));
    EXPECT_TRUE(
        eventually([&] { return readFile(config).find("Kp=\"2.5\"") != std::string::npos; }, 30))
        << readFile(config);
    EXPECT_TRUE(server.waitForLine(
        "[pidcontrol] Success writing pidcontrol parameter to XML configuration: pid, Kp, 2.5"));

    server.signal(SIGTERM);
    EXPECT_EQ(server.waitForExit(), 0);
  }
  fs::remove_all(dir);
}

}  // namespace

}  // namespace pidserverprocesstest_cpp
