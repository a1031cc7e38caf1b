// The real ostroserver with an ASCII link, a text-link servo drive on it and
// a UDP command receiver, driven from outside as in the field: a python3
// device plays the drive, pyepics writes the drive's channels over Channel
// Access, and a python3 controller asks the receiver by UDP; all on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "CommandController.h"
#include "EngineTestSupport.h"
#include "LinePeer.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "TextPeer.h"

namespace {

using testsupport::eventually;

std::string system(uint16_t drivePort, uint16_t listenPort) {
  return R"(<system type="simulation"><interpreter><devices>
  <epicscas name="cas"/>
  <asciiclient name="link" type="asciiclient" proto="tcp" ip="127.0.0.1" port=")" +
         std::to_string(drivePort) + R"(" timeout="1500"><channels>
    <channel name="link_msg" wire="string_out_message"/>
    <channel name="link_resp" wire="string_in_response"/>
    <channel name="link_status" wire="int_in_status"/>
    <channel name="link_err" wire="string_in_error_description"/>
  </channels></asciiclient>
  <kollmorgentelnet name="drive" type="kollmorgentelnet" telnet_write_chn="link_msg"
      telnet_read_chn="link_resp" telnet_status_chn="link_status" telnet_error_chn="link_err">
    <channels>
      <channel name="drive_enable" wire="digital_out_enable"/>
      <channel name="drive_position" wire="analog_in_position"/>
    </channels></kollmorgentelnet>
  <bgureceiver name="rx" reversewords="true" listenport=")" +
         std::to_string(listenPort) + R"("/>
</devices></interpreter></system>)";
}

TEST(TextLinkServerProcess, DriveAndReceiverServeTheirPeers) {
  testsupport::LoopbackEnv env;
  testsupport::TextPeer drive("tcp");
  drive.rule("PL.FB", std::string("1.500 rpm\r\n"));
  drive.rule("VL.CMD", std::string("0.000\r\n"));
  const uint16_t listenPort = testsupport::freePort();

  const std::filesystem::path dir = testsupport::makeTempDir();
  std::ofstream(dir / "system.xml") << system(drive.port(), listenPort);
  testsupport::LinePeer server(
      {std::string(OSTRO_BIN_DIR) + "/ostroserver", (dir / "system.xml").string()}, dir.string());
  std::string line;
  do {
    line = server.readLine(60);
  } while (line != "timeout" && line != "closed" &&
           line.find("Simulation system successfully started") == std::string::npos);
  ASSERT_NE(line, "timeout");
  ASSERT_NE(line, "closed");

  testsupport::PyCaClient ca(env.port(), env.repeater());
  // An input: offered for reading only.
  ASSERT_EQ(ca.call("connect drive_position"), "native=6 count=1 access=r-");
  ASSERT_TRUE(eventually([&] { return ca.call("get drive_position 6") == "value=1.5"; }));

  drive.clear();
  EXPECT_EQ(ca.call("putw drive_enable 5 1"), "status=1");
  std::vector<std::string> commands;
  for (const std::string& c : drive.transcript())
    if (c != "PL.FB\r\n" && c != "VL.CMD\r\n") commands.push_back(c);
  EXPECT_EQ(commands, (std::vector<std::string>{"DRV.DIS\r\n", "DRV.EN\r\n"}));

  testsupport::Controller controller(listenPort);
  const testsupport::Datagram known{7, 3, "drive"};
  controller.send(known, '>');
  EXPECT_EQ(controller.expect(known, '>', "echo", 0), "match");
  const testsupport::Datagram unknown{8, 1, "nobody"};
  controller.send(unknown, '>');
  EXPECT_EQ(controller.expect(unknown, '>', "echo", 1), "match");

  server.kill();
  std::filesystem::remove_all(dir);
}

}  // namespace
