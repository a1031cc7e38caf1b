// The real ostroserver with a text-link servo drive on an ASCII link to a
// python3 device that plays the drive, watched and written over Channel
// Access by pyepics: an answer that is not a number faults the channel it
// answers, not the link, and a command that went out unanswered is refused
// as one the drive may still apply.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "HeldStop.h"
#include "LoopbackEnv.h"
#include "ModbusPeer.h"
#include "PrivateLoopback.h"
#include "PyCaClient.h"
#include "ReportLines.h"
#include "ServerProcess.h"
#include "TextPeer.h"
#include "WatchEvents.h"

namespace textlinkfaultprocesstest_cpp {

namespace {

using testsupport::eventually;

std::string driveSystem(uint16_t port, int timeoutMs) {
  return R"(<system type="vantor"><loopcontrollers/><interpreter><devices>
  <epicscas name="cas"/>
  <asciiclient name="link" type="asciiclient" proto="tcp" ip="127.0.0.1" port=")" +
         std::to_string(port) + R"(" timeout=")" + std::to_string(timeoutMs) + R"("><channels>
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
      <channel name="drive_velocity" wire="analog_in_velocity_command"/>
    </channels></kollmorgentelnet>
</devices></interpreter></system>)";
}

using event = testsupport::WatchEvent;

// Every event a watch collected, in order.
std::vector<event> eventsOf(testsupport::PyCaClient& ca, const std::string& key) {
  return testsupport::watchEvents(ca.call("events " + key + " 0"));
}

std::string shown(const std::vector<event>& events) { return testsupport::shownEvents(events); }

class TextLinkFault : public ::testing::Test {
 protected:
  void start(int timeoutMs) { start(timeoutMs, m_drive.port()); }
  void start(int timeoutMs, uint16_t port) { startOn(driveSystem(port, timeoutMs)); }
  void startOn(const std::string& description) {
    m_dir = testsupport::makeTempDir();
    std::ofstream(m_dir / "system.xml") << description;
    m_server.reset(new enginetest::ServerProcess(m_dir, {(m_dir / "system.xml").string()}));
    ASSERT_TRUE(m_server->waitForLine("system successfully started")) << m_server->tail();
    m_ca.reset(new testsupport::PyCaClient(m_env.port(), m_env.repeater()));
    for (const char* name : {"drive_position", "drive_velocity", "drive_enable"})
      ASSERT_EQ(m_ca->call(std::string("connect ") + name).rfind("native=", 0), 0u) << name;
  }
  void TearDown() override {
    // The drive's lines and the refused writes, for the test's report.
    if (m_server)
      testsupport::recordLines(m_server->texts(), {"kollmorgentelnet"},
                               {"[asciiclient]", "Write refused"});
    m_ca.reset();
    m_server.reset();
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir);
  }
  std::string value(const std::string& name) {
    const std::string ack = m_ca->call("getack " + name);
    const size_t severity = ack.find("severity=");
    const size_t value = ack.find("value=");
    if (severity == std::string::npos || value == std::string::npos) return ack;
    return ack.substr(severity, ack.find(' ', severity) - severity) + " " + ack.substr(value);
  }

  // First: the server, the peers and the clients share it.
  testsupport::PrivateLoopback m_ownLoopback;
  testsupport::LoopbackEnv m_env;
  testsupport::TextPeer m_drive{"tcp"};
  std::filesystem::path m_dir;
  std::unique_ptr<enginetest::ServerProcess> m_server;
  std::unique_ptr<testsupport::PyCaClient> m_ca;
};

// The position query answered, twice running, with each text that is not a
// number while the velocity query answers numbers, a number after each: only
// the position goes into alarm, with one line per episode naming the answer
// (escaped), keeping its last number; it returns with the next number in one
// event; the velocity never leaves NO_ALARM and the link is never lost.
TEST_F(TextLinkFault, AnAnswerThatIsNoNumberFaultsItsOwnChannelOnly) {
  const struct {
    std::string answer;
    const char* line;  // as the line shows it
  } cases[] = {
      {"nan [mm]", "nan [mm]"}, {"inf", "inf"},       {"1e40", "1e40"},
      {std::string("12") + '\0' + "3", "12\\x003"},   {"0x7b", "0x7b"},
      {"1.5 2.5", "1.5 2.5"},   {"12abc", "12abc"},   {"1e", "1e"},
  };
  m_drive.rule("VL.CMD", std::string("0.25 [rpm]\r\n"));
  m_drive.rule("PL.FB", std::string("1.5 [mm]\r\n"), 1);
  int number = 2;
  for (const auto& c : cases) {
    m_drive.rule("PL.FB", c.answer + "\r\n", 2);
    m_drive.rule("PL.FB", std::to_string(number++) + "\r\n", 1);
  }
  m_drive.rule("PL.FB", std::string("99\r\n"));
  start(1500);
  ASSERT_EQ(m_ca->call("watch pos drive_position 5"), "ok");  // value and alarm
  ASSERT_EQ(m_ca->call("watch vel drive_velocity 5"), "ok");
  ASSERT_TRUE(
      eventually([&] { return value("drive_position") == "severity=0 value=99"; }, 120));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(m_server->countLines(std::string("[kollmorgentelnet] drive position (PL.FB) in "
                                               "fault: PL.FB answered \"") +
                                   c.line + "\""),
              1u);
  }
  EXPECT_TRUE(m_server->waitForLine("(PL.FB) answering again"));
  EXPECT_EQ(m_server->countLines(" in fault: "), 8u);
  EXPECT_EQ(m_server->countLines("[kollmorgentelnet] drive position (PL.FB) answering again"),
            8u);
  EXPECT_EQ(m_server->countLines(" lost "), 0u) << m_server->tail();
  EXPECT_EQ(m_server->countLines("Reconnected"), 0u);

  // The position: each alarm on the number before it, each return one event
  // with a new number.
  const std::vector<event> position = eventsOf(*m_ca, "pos");
  SCOPED_TRACE(shown(position));
  RecordProperty("position_events", shown(position));
  size_t alarms = 0;
  for (size_t i = 1; i < position.size(); ++i) {
    if (position[i].severity != 0) {
      ++alarms;
      EXPECT_EQ(position[i].value, position[i - 1].value) << "a value shown in alarm";
      EXPECT_EQ(position[i - 1].severity, 0) << "in alarm twice";
    } else if (position[i - 1].severity != 0) {
      EXPECT_NE(position[i].value, position[i - 1].value) << "the old value without alarm";
    }
  }
  // The watch may begin after the first faults.
  EXPECT_GE(alarms, 1u);
  EXPECT_LE(alarms, 8u);
  // The velocity: undefined (UDF, INVALID) in the watch's first event when
  // that came before the first poll was answered; from its first value on,
  // never in alarm.
  const std::vector<event> velocity = eventsOf(*m_ca, "vel");
  SCOPED_TRACE("velocity: " + shown(velocity));
  const size_t undefined = !velocity.empty() && velocity[0].severity == 3 ? 1 : 0;
  ASSERT_GT(velocity.size(), undefined);
  EXPECT_EQ(velocity[undefined].value, "0.25");
  for (size_t i = undefined; i < velocity.size(); ++i)
    EXPECT_EQ(velocity[i].severity, 0) << velocity[i].value;
}

// A command the drive answers too late: it went out, so the write is refused
// as one the drive may still apply, and the drive did receive it; the loss
// of the link and the drive is one line, named by that command.
TEST_F(TextLinkFault, ACommandSentAndUnansweredMayStillBeApplied) {
  m_drive.rule("VL.CMD", std::string("0.25\r\n"));
  m_drive.rule("PL.FB", std::string("1.5\r\n"));
  m_drive.rule("DRV.EN", std::string("\\pauseOK\r\n"));  // 0.3 s late
  start(200);
  ASSERT_TRUE(eventually([&] { return value("drive_position") == "severity=0 value=1.5"; }, 60));
  EXPECT_NE(m_ca->call("putw drive_enable 5 1"), "status=1");
  EXPECT_TRUE(m_server->waitForLine(
      "channel: drive_enable - value: 1 - DRV.EN: no answer to \"DRV.EN\\r\\n\" within 200 ms; "
      "the device may still apply it"))
      << m_server->tail();
  bool received = false;
  for (const std::string& request : m_drive.transcript()) received |= request == "DRV.EN\r\n";
  EXPECT_TRUE(received);
  // A loaded machine may lose a poll before: the number is not asked.
  size_t named = 0, driveAlone = 0;
  for (const std::string& line : m_server->texts()) {
    named += line.find("with [kollmorgentelnet] drive lost (loss ") != std::string::npos &&
             line.find("no answer to \"DRV.EN\\r\\n\"") != std::string::npos;
    driveAlone += line.rfind("[kollmorgentelnet] drive lost", 0) == 0;
  }
  EXPECT_EQ(named, 1u) << m_server->tail();
  EXPECT_EQ(driveAlone, 0u);
}

// The drive's text peer killed, then started again on its port: the drive
// and its link are lost together with one line, the link's naming the
// drive, and back with one, episode after episode; their channels follow.
TEST_F(TextLinkFault, APeerKilledAndStartedAgainIsOneLineEachWayForDriveAndLink) {
  const uint16_t port = testsupport::freePort();
  auto peer = std::make_unique<testsupport::TextPeer>("tcp", port);
  const auto answering = [](testsupport::TextPeer& p, const std::string& position) {
    p.rule("VL.CMD", std::string("0.25\r\n"));
    p.rule("PL.FB", position + "\r\n");
  };
  answering(*peer, "1.5");
  start(1500, port);
  ASSERT_TRUE(eventually([&] { return value("drive_position") == "severity=0 value=1.5"; }, 60));
  const std::string link =
      "[asciiclient] link 127.0.0.1:" + std::to_string(port) + " with [kollmorgentelnet] drive ";
  for (int loss = 1; loss <= 2; ++loss) {
    SCOPED_TRACE(loss);
    peer.reset();
    ASSERT_TRUE(
        eventually([&] { return value("drive_position").rfind("severity=3 ", 0) == 0; }, 60));
    peer = std::make_unique<testsupport::TextPeer>("tcp", port);
    const std::string position = std::to_string(loss + 1);
    answering(*peer, position);
    ASSERT_TRUE(
        eventually([&] { return value("drive_position") == "severity=0 value=" + position; }, 60));
    const std::string number = "(loss " + std::to_string(loss) + ")";
    EXPECT_TRUE(m_server->waitForLine(link + "Reconnected: answering again " + number));
    EXPECT_EQ(m_server->countLines(link + "lost " + number + ": "), 1u) << m_server->tail();
    EXPECT_EQ(m_server->countLines(" lost (loss "), static_cast<size_t>(loss));
    EXPECT_EQ(m_server->countLines("Reconnected"), static_cast<size_t>(loss));
  }
}

// A position that holds still is posted once in 5 s of polls, as an IOC
// posts on change; a new one is one event.
TEST_F(TextLinkFault, APositionHoldingStillIsPostedOnce) {
  m_drive.rule("VL.CMD", std::string("0.25\r\n"));
  m_drive.defaultAnswer("1.5\r\n");
  start(1500);
  ASSERT_TRUE(eventually([&] { return value("drive_position") == "severity=0 value=1.5"; }, 60));
  ASSERT_EQ(m_ca->call("watch pos drive_position 5"), "ok");
  m_drive.clear();
  const auto begun = std::chrono::steady_clock::now();
  // Observed for 5 s: the time is what is measured, not waited on.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  EXPECT_GE(m_drive.transcript().size(), 6u);  // it was polled
  const std::vector<event> events = eventsOf(*m_ca, "pos");
  RecordProperty("position_events_per_second", std::to_string(events.size() / seconds));
  EXPECT_LE(events.size(), 1u) << shown(events);
  m_drive.defaultAnswer("2.5\r\n");
  ASSERT_TRUE(eventually([&] { return eventsOf(*m_ca, "pos").size() == 2; }, 60));
  EXPECT_EQ(eventsOf(*m_ca, "pos").back().value, "2.5");
}

// The server stopped while a script holds its stop for 3 s and the drive
// answers each query 0.9 s late: from the signal on the drive's poll asks
// nothing (the query under way at the signal ends), and the stop ends within
// its bound.
TEST_F(TextLinkFault, NothingIsAskedOfTheDriveAfterTheStopSignal) {
  m_drive.defaultAnswer("\\pause\\pause\\pause0.25\r\n");
  startOn(testsupport::withHeldStop(driveSystem(m_drive.port(), 1500)));
  ASSERT_TRUE(testsupport::holdStop(m_dir, *m_ca, *m_server)) << m_server->tail();
  ASSERT_TRUE(eventually([&] { return value("drive_position") == "severity=0 value=0.25"; }, 60));
  // Just after a query came: the next is 1.4 s away (its answer, the poll's
  // pause), beyond a machine's usual delays between here and the signal.
  const size_t before = m_drive.transcript().size();
  ASSERT_TRUE(eventually([&] { return m_drive.transcript().size() > before; }, 60));
  const size_t asked = m_drive.transcript().size();
  m_server->signal(SIGINT);
  EXPECT_EQ(m_server->waitForExit(), 0) << m_server->tail();
  EXPECT_TRUE(m_server->hasLine(testsupport::kHeldStopEnded)) << m_server->tail();
  // One more only where this test's thread was held up past the next query.
  EXPECT_LE(m_drive.transcript().size(), asked + 1) << testing::PrintToString(m_drive.transcript());
}

// Twenty starts of the server with every peer up (the text-link drive, a
// Modbus I/O station and a Modbus drive): nothing is ever lost at start (a
// poll that finds its link not yet started loses nothing). Each peer records
// how long its answers took from their requests' arrival: a loss for no
// answer is its peer's doing only where that peer took half the time-out or
// more (slowed by a sanitizer on a busy machine); any other loss is one the
// start made.
TEST_F(TextLinkFault, TwentyStartsWithEveryPeerUpLoseNothing) {
  m_drive.rule("VL.CMD", std::string("0.25\r\n"));
  m_drive.defaultAnswer("1.5\r\n");
  testsupport::ModbusPeer station("127.0.40.1"), servo("127.0.40.2");
  if (!station.listening() || !servo.listening())
    GTEST_SKIP() << "no Modbus peer: " << station.why() << " " << servo.why();
  std::string description = driveSystem(m_drive.port(), 1500);
  description.insert(description.find("</devices>"),
                     R"(<ilbeth24 name="io" type="ilbeth24" ip="127.0.40.1" pollingPeriod="50">
    <channels><channel name="io_din" wire="int_in_digital_inputs"/></channels></ilbeth24>
  <kollmorgen name="sv" type="kollmorgen" ip="127.0.40.2" pollingPeriod="50">
    <channels><channel name="sv_dio" wire="int_in_MODBUS_DIO"/></channels></kollmorgen>
)");
  const struct {
    std::string lost;  // how its loss line begins
    int timeoutMs;
  } peers[] = {
      {"[asciiclient] link 127.0.0.1:" + std::to_string(m_drive.port()) + " ", 1500},
      {"[ILBETH24] 127.0.40.1 ", 500},
      {"[KOLLMORGEN] 127.0.40.2 ", 500},
  };
  size_t losses = 0, slowPeers = 0;
  for (int run = 1; run <= 20; ++run) {
    SCOPED_TRACE(run);
    m_drive.clear();
    station.clearWrites();
    station.takeSlowestAnswerMs();
    servo.takeSlowestAnswerMs();
    const int asked = servo.requests();
    m_dir = testsupport::makeTempDir();
    std::ofstream(m_dir / "system.xml") << description;
    m_server.reset(new enginetest::ServerProcess(m_dir, {(m_dir / "system.xml").string()}));
    ASSERT_TRUE(m_server->waitForLine("system successfully started")) << m_server->tail();
    // Every poll past its first round: the drive's two queries, the
    // station's cycle (it ends with the write of the outputs), the servo
    // drive's run (at most 40 requests).
    ASSERT_TRUE(eventually(
        [&] {
          const std::vector<std::string> sent = m_drive.transcript();
          return std::find(sent.begin(), sent.end(), "PL.FB\r\n") != sent.end() &&
                 !station.writes().empty() && servo.requests() >= asked + 80;
        },
        60));
    // Every line the server wrote, to its last.
    m_server->signal(SIGTERM);
    ASSERT_EQ(m_server->waitForExit(), 0) << m_server->tail();
    const int slowestMs[] = {static_cast<int>(m_drive.slowest() * 1000),
                             station.takeSlowestAnswerMs(), servo.takeSlowestAnswerMs()};
    for (const std::string& line : m_server->texts()) {
      if (line.find(" lost ") == std::string::npos) continue;
      ++losses;
      bool caused = false;
      for (size_t i = 0; i < std::size(peers); ++i)
        caused |= line.rfind(peers[i].lost, 0) == 0 &&
                  line.find(": no answer") != std::string::npos &&
                  2 * slowestMs[i] >= peers[i].timeoutMs;
      EXPECT_TRUE(caused) << "a loss no peer caused (its slowest answers: " << slowestMs[0] << ", "
                          << slowestMs[1] << ", " << slowestMs[2] << " ms): " << line;
    }
    for (size_t i = 0; i < std::size(peers); ++i)
      slowPeers += 2 * slowestMs[i] >= peers[i].timeoutMs;
    m_server.reset();
    std::filesystem::remove_all(m_dir);
    m_dir.clear();
  }
  RecordProperty("losses_in_20_starts", std::to_string(losses));
  RecordProperty("peers_slow_to_answer_in_20_starts", std::to_string(slowPeers));
}

}  // namespace

}  // namespace textlinkfaultprocesstest_cpp
