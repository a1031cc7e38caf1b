// The simulated installation with a W5 added to the K93's boards, in the
// device program's description and the server's: the device program has no
// simulator for a W5, so the board answers no command. It costs the board's
// own channels alone: its output is refused, and the K93 and its other
// boards are never lost for it.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "InstallationFixture.h"
#include "WatchEvents.h"

namespace installation {
namespace boardwithoutsimulatortest_cpp {
namespace {

constexpr int kValueAndAlarm = 5;  // DBE_VALUE | DBE_ALARM

// text with the W5 put beside the Y8 on loop 2, after `after`.
std::string withW5(std::string text, const std::string& board) {
  const std::string y8 = "<board type=\"Y8\" name=\"y8\" address=\"1\"";
  const size_t at = text.find(y8);
  if (at == std::string::npos) return std::string();
  text.insert(at, board);
  return text;
}

class BoardWithoutSimulator : public Installation {
 protected:
  void describe(std::string& xml) override {
    xml = withW5(xml,
                 "<board type=\"W5\" name=\"w5\" address=\"2\"><channels>"
                 "<channel name=\"w5_din1\" wire=\"digital_in_1\"/>"
                 "<channel name=\"w5_dout1\" wire=\"digital_out_1\"/>"
                 "</channels></board>\n\t\t\t\t\t\t");
    ASSERT_FALSE(xml.empty()) << "the server's description has no Y8";
    std::ifstream in(devices);
    std::stringstream text;
    text << in.rdbuf();
    const std::string copy = withW5(text.str(), "<board type=\"W5\" name=\"w5\" address=\"2\"/>");
    ASSERT_FALSE(copy.empty()) << "the device program's description has no Y8";
    const fs::path path = dir.path() / "installation-devices.xml";
    std::ofstream(path) << copy;
    devices = path.string();
  }
};

// For 20 s (the K93 was lost every 4 s when a board sent no status): no
// loss of the K93, a Y8 output never in alarm, a write of the W5's output
// refused, the W5's input in alarm with one line saying why.
TEST_F(BoardWithoutSimulator, CostsOnlyItsOwnChannels) {
  ASSERT_TRUE(readsAs(*client, "get y8_out1 " + std::to_string(kTimeDouble),
                      [](const auto& f) { return at(f, "severity") == "0"; }));
  ASSERT_EQ(client->call("watch y8 y8_out1 " + std::to_string(kValueAndAlarm)), "ok");
  const size_t from = server->texts().size();
  EXPECT_NE(client->call("putw w5_dout1 5 1"), "status=1");
  // Observed for 20 s: the time is what is looked at, not waited on.
  std::this_thread::sleep_for(std::chrono::seconds(20));
  size_t lost = 0;
  const std::vector<std::string> texts = server->texts();
  for (size_t i = from; i < texts.size(); ++i)
    lost += texts[i].find("[ALERT] Device k93 lost") != std::string::npos;
  EXPECT_EQ(lost, 0u);
  for (const testsupport::WatchEvent& e : testsupport::watchEvents(client->call("events y8 1")))
    EXPECT_EQ(e.severity, 0) << e.text;
  EXPECT_EQ(refusalsSince(*server, from, "w5_dout1").size(), 1u);
  // The board's own channels in alarm, with one line; no other board's.
  EXPECT_EQ(at(fields(client->call("get w5_din1 " + std::to_string(kTimeDouble))), "severity"),
            "3");
  EXPECT_EQ(server->countLines("[ALERT] Device k93: board w5: no status for "), 1u);
  EXPECT_EQ(server->countLines("[ALERT] Device k93: board "), 1u);
  EXPECT_EQ(stopServer(), 0);
}

}  // namespace
}  // namespace boardwithoutsimulatortest_cpp
}  // namespace installation
