// The real ostroserver with an ASCII link, a text-link servo drive on it and
// a UDP command receiver, driven from outside as in the field: a python3
// device plays the drive, pyepics writes the drive's channels over Channel
// Access, and a python3 controller asks the receiver by UDP; all on
// 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CommandController.h"
#include "EngineTestSupport.h"
#include "Freeze.h"
#include "LinePeer.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "TextPeer.h"
#include "WatchEvents.h"

namespace textlinkserverprocesstest_cpp {

namespace {

using testsupport::eventually;

// type: "simulation" animates inputs and their error flags; "vantor" (with
// no loop controllers) leaves them to their sources.
std::string system(uint16_t drivePort, uint16_t listenPort, const std::string& type = "simulation",
                   int timeoutMs = 1500) {
  return R"(<system type=")" + type + R"("><loopcontrollers/><interpreter><devices>
  <epicscas name="cas"/>
  <asciiclient name="link" type="asciiclient" proto="tcp" ip="127.0.0.1" port=")" +
         std::to_string(drivePort) + R"(" timeout=")" + std::to_string(timeoutMs) + R"("><channels>
    <channel name="link_msg" wire="string_out_message"/>
    <channel name="link_resp" wire="string_in_response"/>
    <channel name="link_status" wire="int_in_status"/>
    <channel name="link_err" wire="string_in_error_description"/>
  </channels></asciiclient>
  <kollmorgentelnet name="drive" type="kollmorgentelnet" telnet_write_chn="link_msg"
      telnet_read_chn="link_resp" telnet_status_chn="link_status" telnet_error_chn="link_err">
    <channels>
      <channel name="drive_enable" wire="digital_out_enable"/>
      <channel name="drive_stop" wire="digital_out_stop"/>
      <channel name="drive_position" wire="analog_in_position"/>
      <channel name="drive_status" wire="int_in_status"/>
      <channel name="drive_err" wire="string_in_error_description"/>
    </channels></kollmorgentelnet>
  <bgureceiver name="rx" reversewords="true" listenport=")" +
         std::to_string(listenPort) + R"("/>
</devices></interpreter></system>)";
}

// ostroserver on its description, up and started.
class ServerOnDescription {
 public:
  explicit ServerOnDescription(const std::string& description)
      : m_dir(testsupport::makeTempDir()), m_server(write(m_dir, description), m_dir.string()) {
    std::string line;
    do {
      line = m_server.readLine(60);
    } while (line != "timeout" && line != "closed" &&
             line.find("system successfully started") == std::string::npos);
    m_started = line != "timeout" && line != "closed";
  }
  ~ServerOnDescription() {
    m_server.kill();
    std::filesystem::remove_all(m_dir);
  }
  bool started() const { return m_started; }
  // The lines it logs from now until quiet for a second.
  std::vector<std::string> lines() {
    std::vector<std::string> all;
    for (std::string line = m_server.readLine(1); line != "timeout" && line != "closed";
         line = m_server.readLine(1))
      all.push_back(line);
    return all;
  }

 private:
  static std::vector<std::string> write(const std::filesystem::path& dir,
                                        const std::string& description) {
    std::ofstream(dir / "system.xml") << description;
    return {std::string(OSTRO_BIN_DIR) + "/ostroserver", (dir / "system.xml").string()};
  }

  std::filesystem::path m_dir;
  testsupport::LinePeer m_server;
  bool m_started = false;
};

// The alarm severity of a channel as an operator reads it (3: INVALID).
int severityOf(testsupport::PyCaClient& ca, const std::string& name) {
  const std::string ack = ca.call("getack " + name);
  const size_t at = ack.find("severity=");
  return at == std::string::npos ? -1 : std::stoi(ack.substr(at + 9));
}

// The severities of the alarm events a watch has collected, in order.
std::vector<int> severitiesSeen(testsupport::PyCaClient& ca, const std::string& key) {
  std::vector<int> seen;
  std::string events = ca.call("events " + key + " 0");
  events.erase(0, events.find('=') + 1);
  std::istringstream in(events);
  for (std::string event; std::getline(in, event, '|');) {
    const size_t first = event.find('/');
    if (first != std::string::npos) seen.push_back(std::stoi(event.substr(first + 1)));
  }
  return seen;
}

std::vector<std::string> commandsOf(testsupport::TextPeer& drive) {
  std::vector<std::string> commands;
  for (const std::string& c : drive.transcript())
    if (c != "PL.FB\r\n" && c != "VL.CMD\r\n") commands.push_back(c);
  return commands;
}

TEST(TextLinkServerProcess, DriveAndReceiverServeTheirPeers) {
  testsupport::LoopbackEnv env;
  testsupport::TextPeer drive("tcp");
  drive.rule("PL.FB", std::string("1.500 rpm\r\n"));
  drive.rule("VL.CMD", std::string("0.000\r\n"));
  const uint16_t listenPort = testsupport::freePort();
  // Its inputs left to their sources: a simulation makes up a value for the
  // position every 10 ms, and the drive posts its own only when it changes.
  ServerOnDescription server(system(drive.port(), listenPort, "vantor"));
  ASSERT_TRUE(server.started());

  testsupport::PyCaClient ca(env.port(), env.repeater());
  // An input: offered for reading only.
  ASSERT_EQ(ca.call("connect drive_position"), "native=6 count=1 access=r-");
  ASSERT_TRUE(eventually([&] { return ca.call("get drive_position 6") == "value=1.5"; }));

  drive.clear();
  EXPECT_EQ(ca.call("putw drive_enable 5 1"), "status=1");
  EXPECT_EQ(commandsOf(drive), (std::vector<std::string>{"DRV.DIS\r\n", "DRV.EN\r\n"}));

  testsupport::Controller controller(listenPort);
  const testsupport::Datagram known{7, 3, "drive"};
  controller.send(known, '>');
  EXPECT_EQ(controller.expect(known, '>', "echo", 0), "match");
  const testsupport::Datagram unknown{8, 1, "nobody"};
  controller.send(unknown, '>');
  EXPECT_EQ(controller.expect(unknown, '>', "echo", 1), "match");
}

// The drive frozen (SIGSTOP) as an operator writes it over Channel Access:
// its position goes INVALID; puts made while its link is lost fail at once
// and are never sent; a stop waits with one line and is taken once the drive
// resumes, which then receives that stop alone; its position leaves INVALID
// once the drive answers again.
TEST(TextLinkServerProcess, AFrozenDriveGetsNoPutBehindItsLostLinkAndOneStop) {
  testsupport::LoopbackEnv env;
  testsupport::TextPeer drive("tcp");
  drive.rule("PL.FB", std::string("1.500 rpm\r\n"));
  drive.rule("VL.CMD", std::string("0.000\r\n"));
  ServerOnDescription server(system(drive.port(), testsupport::freePort(), "vantor"));
  ASSERT_TRUE(server.started());
  testsupport::PyCaClient ca(env.port(), env.repeater());
  ASSERT_EQ(ca.call("connect drive_position"), "native=6 count=1 access=r-");
  ASSERT_TRUE(eventually([&] { return ca.call("get drive_position 6") == "value=1.5"; }));
  const auto severity = [&] { return severityOf(ca, "drive_position"); };
  EXPECT_EQ(severity(), 0);

  ASSERT_TRUE(testsupport::freeze(drive.pid()));
  ASSERT_TRUE(eventually([&] { return severity() == 3; }, 60));  // INVALID
  server.lines();
  EXPECT_NE(ca.call("putw drive_enable 5 0"), "status=1");
  EXPECT_NE(ca.call("putw link_msg 0 hello4"), "status=1");
  EXPECT_EQ(ca.call("putw drive_stop 5 1"), "status=1");  // taken on, retried by the drive
  const std::vector<std::string> frozen = server.lines();
  ASSERT_EQ(::kill(drive.pid(), SIGCONT), 0);

  ASSERT_TRUE(eventually([&] { return !commandsOf(drive).empty(); }, 60));
  ASSERT_TRUE(eventually([&] { return severity() == 0; }, 60));
  EXPECT_EQ(ca.call("get drive_position 6"), "value=1.5");
  EXPECT_EQ(commandsOf(drive), std::vector<std::string>{"DRV.STOP\r\n"});
  // What the operator read while it was frozen: one line per refused put,
  // two for the stop; nothing per retry or per poll.
  size_t refused = 0, stop = 0;
  for (const std::string& line : frozen) {
    if (line.find("Write refused - channel: ") != std::string::npos &&
        line.find("link lost (") != std::string::npos)
      ++refused;
    if (line.find("DRV.STOP") != std::string::npos) ++stop;
  }
  EXPECT_EQ(refused, 2u);
  EXPECT_EQ(stop, 2u);  // "SENDING DRV.STOP" and "not taken"
  EXPECT_LE(frozen.size(), 6u);
}

// A stop the drive refuses (a fault to clear first) is retried while the
// operator goes on reading the position: it follows the drive with
// NO_ALARM, an answer that is no number ("nan [mm]") shows INVALID rather
// than a value, and the next number takes it back.
TEST(TextLinkServerProcess, WhileAStopIsRefusedThePositionStaysTrue) {
  testsupport::LoopbackEnv env;
  testsupport::TextPeer drive("tcp");
  drive.rule("DRV.STOP", std::string("Error\r\n"));
  drive.rule("VL.CMD", std::string("0.000 [rpm]\r\n"));
  drive.defaultAnswer("1.500 [mm]\r\n");
  ServerOnDescription server(system(drive.port(), testsupport::freePort(), "vantor"));
  ASSERT_TRUE(server.started());
  testsupport::PyCaClient ca(env.port(), env.repeater());
  ASSERT_EQ(ca.call("connect drive_position"), "native=6 count=1 access=r-");
  ASSERT_TRUE(eventually([&] { return ca.call("get drive_position 6") == "value=1.5"; }));
  EXPECT_EQ(ca.call("putw drive_stop 5 1"), "status=1");
  ASSERT_TRUE(eventually([&] { return commandsOf(drive).size() >= 2; }));
  drive.defaultAnswer("2.500 [mm]\r\n");
  ASSERT_TRUE(eventually([&] { return ca.call("get drive_position 6") == "value=2.5"; }, 60));
  EXPECT_EQ(severityOf(ca, "drive_position"), 0);
  drive.defaultAnswer("nan [mm]\r\n");
  ASSERT_TRUE(eventually([&] { return severityOf(ca, "drive_position") == 3; }, 60));
  EXPECT_EQ(ca.call("get drive_position 6"), "value=2.5");
  drive.defaultAnswer("3.250 [mm]\r\n");
  ASSERT_TRUE(eventually([&] { return ca.call("get drive_position 6") == "value=3.25"; }, 60));
  EXPECT_EQ(severityOf(ca, "drive_position"), 0);
  const std::vector<std::string> sent = commandsOf(drive);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "DRV.STOP\r\n"), static_cast<long>(sent.size()));
}

// A drive that answers just after the link's time-out: the link's status
// and the drive's position go INVALID once and stay so while the answers
// come late, whatever their number; answering in time, they return once.
TEST(TextLinkServerProcess, ADriveAnsweringLateGoesInvalidOnceAndStaysSo) {
  testsupport::LoopbackEnv env;
  testsupport::TextPeer drive("tcp");
  drive.defaultAnswer("0.250\r\n");
  ServerOnDescription server(system(drive.port(), testsupport::freePort(), "vantor", 200));
  ASSERT_TRUE(server.started());
  testsupport::PyCaClient ca(env.port(), env.repeater());
  for (const char* name : {"drive_position", "link_status"})
    ASSERT_EQ(ca.call(std::string("connect ") + name).rfind("native=", 0), 0u) << name;
  ASSERT_TRUE(eventually([&] { return ca.call("get drive_position 6") == "value=0.25"; }));
  ASSERT_EQ(severityOf(ca, "link_status"), 0);
  ASSERT_EQ(ca.call("watch pos drive_position 4"), "ok");  // alarm events
  ASSERT_EQ(ca.call("watch link link_status 4"), "ok");

  drive.defaultAnswer("\\pause0.5\r\n");  // 0.3 s late
  drive.clear();
  ASSERT_TRUE(eventually([&] { return drive.transcript().size() >= 8; }, 60));
  for (const char* key : {"pos", "link"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(severitiesSeen(ca, key), (std::vector<int>{0, 3}));
  }
  drive.defaultAnswer("0.750\r\n");
  // The flag clears before the value is stored, and a watched PV's copy
  // follows from its notify worker: the value is waited for, then its alarm.
  ASSERT_TRUE(eventually([&] { return ca.call("get drive_position 6") == "value=0.75"; }, 60));
  EXPECT_EQ(severityOf(ca, "drive_position"), 0);
  ASSERT_TRUE(eventually([&] { return severityOf(ca, "link_status") == 0; }, 60));
}

// The link's status channels (link_status, link_err) and the drive's copies
// of them (drive_status, drive_err) post only what changed, each value with
// its alarm in one event: nothing while the drive answers steadily, the
// failure with its INVALID alarm once at a loss however long it lasts, and
// at the return the good status and an empty error text, out of alarm.
// An answer later than the time-out is a loss and a return of their own
// (ADriveAnsweringLateGoesInvalidOnceAndStaysSo), and a peer on a loaded
// machine may miss a short one: the time-out here is one it keeps, and a
// failure tells how slow the peer was and which request went unanswered.
TEST(TextLinkServerProcess, TheLinkStatusAndItsCopiesPostEachChangeOnceWithItsAlarm) {
  testsupport::LoopbackEnv env;
  testsupport::TextPeer drive("tcp");
  drive.defaultAnswer("0.250\r\n");
  const int timeoutMs = 1500;
  ServerOnDescription server(system(drive.port(), testsupport::freePort(), "vantor", timeoutMs));
  ASSERT_TRUE(server.started());
  testsupport::PyCaClient ca(env.port(), env.repeater());
  ASSERT_TRUE(eventually([&] { return ca.call("get drive_position 6") == "value=0.25"; }));
  const struct {
    const char* channel;
    const char* watch;   // its type and count, for a value and alarm subscriber
    std::string steady;  // the events it shows steady, after the loss, after the return
    std::string lost;
    std::string back;
  } watched[] = {
      {"link_status", "5", "2/0 ", "2/0 1/3 ", "2/0 1/3 2/0 "},
      {"drive_status", "5", "2/0 ", "2/0 1/3 ", "2/0 1/3 2/0 "},
      {"link_err", "5 14", "/0 ", "/0 Communication error/3 ", "/0 Communication error/3 /0 "},
      {"drive_err", "5 14", "/0 ", "/0 Communication error/3 ", "/0 Communication error/3 /0 "},
  };
  for (const auto& w : watched)
    ASSERT_EQ(ca.call(std::string("watch ") + w.channel + " " + w.channel + " " + w.watch), "ok");
  const auto shown = [&](const std::string& key) {
    return testsupport::shownEvents(testsupport::watchEvents(ca.call("events " + key + " 1")));
  };
  // What a failure tells: the peer's slowest answer since the last clear
  // (from its request's arrival), and the link's lines of loss and return.
  std::vector<std::string> log;
  const auto evidence = [&] {
    std::string text = "peer's slowest answer: " + std::to_string(drive.slowest()) + " s of " +
                       std::to_string(timeoutMs) + " ms";
    for (const std::string& line : server.lines()) log.push_back(line);
    for (const std::string& line : log)
      if (line.find("[asciiclient] link") != std::string::npos) text += "\n" + line;
    return text;
  };
  // Steady: the first value alone, whatever the number of exchanges.
  drive.clear();
  ASSERT_TRUE(eventually([&] { return drive.transcript().size() >= 20; }, 60));
  for (const auto& w : watched)
    EXPECT_EQ(shown(w.channel), w.steady) << w.channel << "\n" << evidence();

  ASSERT_TRUE(testsupport::freeze(drive.pid()));
  for (const auto& w : watched)
    ASSERT_TRUE(eventually([&] { return shown(w.channel) == w.lost; }, 60))
        << w.channel << ": " << shown(w.channel);
  ASSERT_EQ(::kill(drive.pid(), SIGCONT), 0);
  for (const auto& w : watched)
    ASSERT_TRUE(eventually([&] { return shown(w.channel) != w.lost; }, 60)) << w.channel;
  // Steady again: nothing more.
  drive.clear();
  ASSERT_TRUE(eventually([&] { return drive.transcript().size() >= 20; }, 60));
  for (const auto& w : watched)
    EXPECT_EQ(shown(w.channel), w.back) << w.channel << "\n" << evidence();
}

}  // namespace

}  // namespace textlinkserverprocesstest_cpp
