// The text-link servo drive through a real asciiclient to a python3 TCP
// device that plays the drive.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "Freeze.h"
#include "InstrumentEngine.h"
#include "LoopbackEnv.h"
#include "TextPeer.h"
#include "Thrown.h"
#include "instruments/ascii/kollmorgentelnet.h"

namespace kollmorgentelnettest_cpp {

namespace {

using namespace interpreter_X5;
using testsupport::eventually;
using testsupport::TextPeer;
typedef std::vector<std::string> texts;

std::string driveSystem(uint16_t port, int timeoutMs = 1500) {
  std::string text =
      "<asciiclient name=\"link\" type=\"asciiclient\" proto=\"tcp\" ip=\"127.0.0.1\" port=\"" +
      std::to_string(port) + "\" timeout=\"" + std::to_string(timeoutMs) +
      "\"><channels>"
      "<channel name=\"link_msg\" wire=\"string_out_message\"/>"
      "<channel name=\"link_resp\" wire=\"string_in_response\"/>"
      "<channel name=\"link_status\" wire=\"int_in_status\"/>"
      "<channel name=\"link_err\" wire=\"string_in_error_description\"/>"
      "</channels></asciiclient>"
      "<kollmorgentelnet name=\"drive\" type=\"kollmorgentelnet\" telnet_write_chn=\"link_msg\" "
      "telnet_read_chn=\"link_resp\" telnet_status_chn=\"link_status\" "
      "telnet_error_chn=\"link_err\"><channels>";
  for (const char* wire :
       {"analog_out_position", "int_out_profile", "int_out_task", "int_out_opmode",
        "int_out_cmdsource", "int_out_table", "digital_out_move", "digital_out_home",
        "digital_out_enable", "digital_out_stop", "analog_in_position",
        "analog_in_velocity_command", "int_in_status", "string_in_error_description"}) {
    text += std::string("<channel name=\"d_") + wire + "\" wire=\"" + wire + "\"/>";
  }
  return text + "</channels></kollmorgentelnet>";
}

// Each state a channel showed (error flag, its reason, value), in order:
// at every value and every change of the flag.
class StatesSeen : public KELClientHandler<channels::channel> {
 public:
  struct state {
    bool error;
    std::string why;
    float value;
    bool operator==(const state& o) const {
      return error == o.error && why == o.why && value == o.value;
    }
  };
  void clientUpdate(channels::channel& c) override { record(c); }
  void clientErrorChange(channels::channel& c) override { record(c); }
  std::vector<state> states() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_states;
  }
  bool has(bool error, const std::string& why, float value) {
    const std::vector<state> all = states();
    return std::find(all.begin(), all.end(), state{error, why, value}) != all.end();
  }

 private:
  void record(channels::channel& c) {
    const state s{c.error(), c.errorDescription(), c.floatValue()};
    std::lock_guard<std::mutex> guard(m_mutex);
    m_states.push_back(s);
  }

  std::mutex m_mutex;
  std::vector<state> m_states;
};

// The values a channel was given, in order.
class ValuesSeen : public KELClientHandler<channels::channel> {
 public:
  void clientUpdate(channels::channel& c) override {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (c.value()._d() != 0) m_values.push_back(c.floatValue());
  }
  std::vector<float> values() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_values;
  }

 private:
  std::mutex m_mutex;
  std::vector<float> m_values;
};

class KollmorgenTelnetTest : public testsupport::InstrumentEngine {
 protected:
  void SetUp() override {
    InstrumentEngine::SetUp();
    m_peer.reset(new TextPeer("tcp"));
  }
  void TearDown() override {
    InstrumentEngine::TearDown();
    m_peer.reset();
  }

  channels::channelPtr drive(const std::string& wire) { return channel("d_" + wire); }

  // What the drive received, without the poll's queries.
  texts commands() {
    texts all = m_peer->transcript();
    all.erase(
        std::remove_if(all.begin(), all.end(),
                       [](const std::string& t) { return t == "VL.CMD\r\n" || t == "PL.FB\r\n"; }),
        all.end());
    return all;
  }

  std::unique_ptr<TextPeer> m_peer;
};

TEST(KollmorgenTelnetFactory, NamesTheFirstMissingAttribute) {
  const struct {
    const char* element;
    const char* message;
  } cases[] = {
      {"<k telnet_read_chn=\"r\" telnet_status_chn=\"s\" telnet_error_chn=\"e\"/>",
       "[EXCEPTION] error - required kollmorgen attributes are missing : telnet_write_chn on "
       "kollmorgen : drive"},
      {"<k telnet_write_chn=\"w\" telnet_read_chn=\"r\"/>",
       "[EXCEPTION] error - required kollmorgen attributes are missing : telnet_status_chn on "
       "kollmorgen : drive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    EXPECT_EQ(testsupport::thrownText([&] {
                kollmorgentelnet::createkollmorgen("drive", XMLNode::parseString(c.element));
              }),
              c.message);
  }
  auto made = kollmorgentelnet::createkollmorgen(
      "drive", XMLNode::parseString("<k telnet_write_chn=\"w\" telnet_read_chn=\"r\" "
                                    "telnet_status_chn=\"s\" telnet_error_chn=\"e\"/>"));
  EXPECT_EQ(made->itype(), interpreterdevice::KOLLMORGENTELNET);
  EXPECT_EQ(made->getWireMap().size(), 14u);
}

TEST_F(KollmorgenTelnetTest, MissingTransportChannelEndsStartUp) {
  std::string system = driveSystem(m_peer->port());
  system.replace(system.find("telnet_error_chn=\"link_err\""), 27, "telnet_error_chn=\"nowhere\"");
  const std::filesystem::path path = m_dir / "bad.xml";
  std::ofstream(path) << "<system type=\"vantor\"><interpreter><devices>" << system
                      << "</devices></interpreter></system>";
  EXPECT_EQ(testsupport::thrownText([&] { engineX5::initialize(path, nullptr); }),
            "[EXCEPTION] error - required kollmorgentelnet input channels are missing : nowhere");
}

TEST_F(KollmorgenTelnetTest, MoveSendsTheTaskWithItsConfirmations) {
  load(driveSystem(m_peer->port()));
  drive("digital_out_move")->setBooleanValue(false);  // any value moves
  EXPECT_EQ(commands(),
            (texts{"MT.TNUM 0\r\n", "MT.SET\r\n", "MT.NUM 0\r\n", "MT.SET\r\n", "MT.P 0.000\r\n",
                   "MT.SET\r\n", "MT.CNTL 0\r\n", "MT.SET\r\n", "MT.MOVE 0\r\n"}));

  m_peer->clear();
  drive("analog_out_position")->setFloatValue(12.3456f);
  drive("int_out_task")->setIntValue(3);
  drive("int_out_table")->setIntValue(2);
  drive("int_out_profile")->setIntValue(1);
  EXPECT_EQ(commands(), texts{});  // parameters alone send nothing
  EXPECT_TRUE(m_log.contains("position set: 12.345600"));
  drive("digital_out_move")->setBooleanValue(true);
  EXPECT_EQ(commands(),
            (texts{"MT.TNUM 2\r\n", "MT.SET\r\n", "MT.NUM 3\r\n", "MT.SET\r\n", "MT.P 12.346\r\n",
                   "MT.SET\r\n", "MT.CNTL 1\r\n", "MT.SET\r\n", "MT.MOVE 3\r\n"}));
}

TEST_F(KollmorgenTelnetTest, AnErrorAnswerEndsTheMoveWithItsLine) {
  m_peer->rule("MT.NUM", std::string("Error: bad task\r\n"));
  load(driveSystem(m_peer->port()));
  drive("digital_out_move")->setBooleanValue(true);
  EXPECT_EQ(commands(), (texts{"MT.TNUM 0\r\n", "MT.SET\r\n", "MT.NUM 0\r\n"}));
  EXPECT_EQ(m_log.count("[kollmorgentelnet] MT.NUM failed. Aborting move."), 1u);
}

// A write of several commands stops at the first not answered: a move whose
// first confirmation goes unanswered sends nothing more.
TEST_F(KollmorgenTelnetTest, AMoveStopsAtItsFirstUnansweredCommand) {
  m_peer->rule("MT.SET", std::nullopt, 1);
  m_peer->rule("VL.CMD", std::string("1.0\r\n"));
  m_peer->rule("PL.FB", std::string("2.0\r\n"));
  load(driveSystem(m_peer->port()));
  ASSERT_TRUE(eventually([&] {
    return drive("analog_in_position")->value()._d() != 0 && !drive("analog_in_position")->error();
  }));
  m_log.clear();
  EXPECT_FALSE(drive("digital_out_move")->setBooleanValue(true));
  EXPECT_EQ(commands(), (texts{"MT.TNUM 0\r\n", "MT.SET\r\n"}));
  EXPECT_EQ(m_log.count("[kollmorgentelnet] MT.TNUM failed. Aborting move."), 1u);
  // One line for the link and the drive.
  EXPECT_EQ(m_log.countStarting("[asciiclient] link 127.0.0.1:" + std::to_string(m_peer->port()) +
                                " with [kollmorgentelnet] drive lost (loss 1): no answer to "
                                "\"MT.SET\\r\\n\" within 1500 ms"),
            1u);
  EXPECT_EQ(m_log.countHolding(" lost (loss"), 1u);
  // The transport's failure is mirrored on the drive's own channels.
  EXPECT_EQ(drive("string_in_error_description")->stringValue(), "Communication error");
}

TEST_F(KollmorgenTelnetTest, ImmediateCommands) {
  m_peer->rule("HOME.MOVE", std::string("Error\r\n"), 1);
  load(driveSystem(m_peer->port()));
  struct Case {
    const char* wire;
    int value;
    texts sent;
  };
  const Case cases[] = {
      {"digital_out_enable", 1, {"DRV.DIS\r\n", "DRV.EN\r\n"}},
      {"digital_out_enable", 0, {"DRV.DIS\r\n"}},
      {"int_out_cmdsource", 3, {"DRV.CMDSOURCE 3\r\n"}},
      {"int_out_opmode", -2, {"DRV.OPMODE -2\r\n"}},
      {"digital_out_home", 0, {"HOME.MOVE\r\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    m_peer->clear();
    if (drive(c.wire)->type() == KEL_ChannelDigital)
      drive(c.wire)->setBooleanValue(c.value != 0);
    else
      drive(c.wire)->setIntValue(c.value);
    EXPECT_EQ(commands(), c.sent);
  }
  EXPECT_EQ(m_log.count("HOME.MOVE error"), 1u);
  drive("digital_out_home")->setBooleanValue(true);
  EXPECT_EQ(m_log.count("HOME.MOVE error"), 1u);
}

TEST_F(KollmorgenTelnetTest, PollPublishesVelocityAndPosition) {
  m_peer->rule("VL.CMD", std::string("2.250\r\n"));
  m_peer->rule("PL.FB", std::string("1.500 rpm\r\n"));
  load(driveSystem(m_peer->port()));
  auto velocity = drive("analog_in_velocity_command");
  auto position = drive("analog_in_position");
  ASSERT_TRUE(
      eventually([&] { return velocity->value()._d() != 0 && position->value()._d() != 0; }));
  EXPECT_FLOAT_EQ(velocity->floatValue(), 2.25f);
  EXPECT_FLOAT_EQ(position->floatValue(), 1.5f);
  EXPECT_EQ(drive("int_in_status")->intValue(), 2);
}

// A stop the drive refuses is retried at a steady pace: one line when it is
// not taken, one when it is, whatever the attempts between.
TEST_F(KollmorgenTelnetTest, StopRetriesUntilAcceptedAndEndsWithTheIDevice) {
  m_peer->rule("DRV.STOP", std::string("Error\r\n"), 2);
  load(driveSystem(m_peer->port()));
  drive("digital_out_stop")->setBooleanValue(false);
  ASSERT_TRUE(eventually([&] {
    return m_log.count("[kollmorgentelnet] drive DRV.STOP taken after 3 attempts") == 1;
  }));
  EXPECT_EQ(commands(), (texts{"DRV.STOP\r\n", "DRV.STOP\r\n", "DRV.STOP\r\n"}));
  EXPECT_EQ(m_log.count("SENDING DRV.STOP"), 1u);
  EXPECT_EQ(m_log.countStarting("[kollmorgentelnet] drive DRV.STOP not taken: the drive refused "
                                "DRV.STOP: Error; retried every 100 ms"),
            1u);

  // A drive that never accepts: the loop ends when the IDevice stops.
  m_peer->rule("DRV.STOP", std::string("Error\r\n"));
  m_log.clear();
  m_peer->clear();
  drive("digital_out_stop")->setBooleanValue(true);
  ASSERT_TRUE(eventually([&] { return commands().size() >= 3; }));
  stopEngine();
  const size_t sent = commands().size();
  EXPECT_EQ(commands().size(), sent);
  EXPECT_EQ(m_log.countHolding("DRV.STOP not taken"), 1u);
}

// Where the first of these texts stands in the list; the list's size when
// it is not there.
size_t positionOf(const texts& all, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < all.size(); ++i)
    if (all[i] == text) return i;
  return all.size();
}

// Gone, then listening but silent, then back on its port: the drive's
// channels are in error from the first unanswered exchange until one is
// answered, and a command written meanwhile is refused with the reason.
TEST_F(KollmorgenTelnetTest, ALostOrSilentDrivePutsItsChannelsInErrorAndRefusesCommands) {
  // A port of its own outside the kernel's range: the client's reconnections
  // to a port nobody serves could otherwise take it for themselves.
  const uint16_t port = testsupport::freePort();
  m_peer.reset(new TextPeer("tcp", port));
  const auto answering = [&] {
    m_peer->rule("VL.CMD", std::string("1.0\r\n"));
    m_peer->rule("PL.FB", std::string("2.0\r\n"));
  };
  answering();
  load(driveSystem(port));
  const auto allInError = [&](bool error) {
    for (const char* name : {"d_analog_in_position", "d_analog_in_velocity_command",
                             "d_int_out_opmode", "d_digital_out_move", "link_resp"})
      if (channel(name)->error() != error) return false;
    return true;
  };
  ASSERT_TRUE(eventually(
      [&] { return drive("analog_in_position")->value()._d() != 0 && allInError(false); }));

  for (bool silent : {false, true}) {
    SCOPED_TRACE(silent ? "silent" : "gone");
    m_peer.reset();
    if (silent) {
      m_peer.reset(new TextPeer("tcp", port));
      m_peer->rule("", std::nullopt);
    }
    ASSERT_TRUE(eventually([&] { return allInError(true); }, 60));
    m_log.clear();
    EXPECT_FALSE(drive("int_out_opmode")->setIntValue(1));
    EXPECT_FALSE(drive("digital_out_move")->setBooleanValue(true));
    // Each refusal's line, which reaches the log channel's clients after
    // the write returned.
    const auto refusals = [&] {
      size_t n = 0;
      for (const std::string& line : m_log.lines())
        if (line.find("DRV.OPMODE 1: link lost (") != std::string::npos ||
            line.find("MT.TNUM 0: link lost (") != std::string::npos)
          ++n;
      return n;
    };
    eventually([&] { return refusals() >= 2; });
    EXPECT_EQ(refusals(), 2u) << testing::PrintToString(m_log.lines());

    m_peer.reset();  // the one before goes first: the port is its
    m_peer.reset(new TextPeer("tcp", port));
    answering();
    ASSERT_TRUE(eventually([&] { return allInError(false); }, 60));
    EXPECT_TRUE(drive("int_out_opmode")->setIntValue(1));
  }
}

TEST_F(KollmorgenTelnetTest, AStartAfterAStopPollsAndStopsAgain) {
  load(driveSystem(m_peer->port()));
  auto polled = [&] { return positionOf(m_peer->transcript(), "VL.CMD\r\n") == 0; };
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(eventually([&] { return !m_peer->transcript().empty(); }));
    stopEngine();
    m_peer->clear();
    startEngine();
    ASSERT_TRUE(eventually(polled));
  }
  m_log.clear();
  drive("digital_out_stop")->setBooleanValue(true);
  EXPECT_TRUE(eventually([&] {
    const texts sent = m_peer->transcript();
    return positionOf(sent, "DRV.STOP\r\n") < sent.size();
  }));
  EXPECT_EQ(m_log.count("SENDING DRV.STOP"), 1u);
}

}  // namespace

namespace {

using namespace interpreter_X5;
using testsupport::eventually;
typedef std::vector<std::string> texts;

// A poll answered "Error" or with no number is a fault of that query's
// channel: it goes into error with the answer in the line, once per
// episode; the velocity and the link go on. When it answers a number again
// it leaves its error with that value, in one event.
TEST_F(KollmorgenTelnetTest, APollAnsweredWithNoNumberIsAFaultUntilEachValueIsFresh) {
  m_peer->rule("VL.CMD", std::string("0.25\r\n"));
  m_peer->rule("PL.FB", std::string("146.563\r\n"), 1);
  m_peer->rule("PL.FB", std::string("Error\r\n"), 1);
  m_peer->rule("PL.FB", std::string("lots\r\n"), 1);
  m_peer->rule("PL.FB", std::string("839.422\r\n"));
  load(driveSystem(m_peer->port()), false);
  auto position = drive("analog_in_position");
  // Every state the position showed, as a client sees them one by one: the
  // poll moves on faster than a loaded machine may look.
  StatesSeen seen;
  position->addClientHandler(&seen);
  startEngine();
  ASSERT_TRUE(eventually([&] { return seen.has(false, "", 839.422f); }));
  stopEngine();
  position->removeClientHandler(&seen);
  const std::vector<StatesSeen::state> states = seen.states();
  const auto errorAt = std::find(states.begin(), states.end(),
                                 StatesSeen::state{true, "PL.FB answered \"Error\"", 146.563f});
  ASSERT_NE(errorAt, states.end()) << "in error holding the value before it";
  // Out of error only with its own fresh value, never with the old one.
  const auto out = std::find_if(errorAt, states.end(),
                                [](const StatesSeen::state& s) { return !s.error; });
  ASSERT_NE(out, states.end());
  EXPECT_FLOAT_EQ(out->value, 839.422f);
  // One fault, its reason changed once; the link never lost.
  EXPECT_EQ(m_log.count("[kollmorgentelnet] drive position (PL.FB) in fault: PL.FB answered "
                        "\"Error\""),
            1u);
  EXPECT_EQ(m_log.count("[kollmorgentelnet] drive position (PL.FB) still in fault: PL.FB "
                        "answered \"lots\""),
            1u);
  EXPECT_EQ(m_log.count("[kollmorgentelnet] drive position (PL.FB) answering again"), 1u);
  EXPECT_EQ(m_log.countHolding(" lost "), 0u);
  EXPECT_FALSE(drive("analog_in_velocity_command")->error());
}

// The drive frozen (SIGSTOP) while it is written and stopped: the writes
// made while its link is lost are refused at once and never sent; after it
// resumes it receives the one command that found the link lost and the
// stop, once.
TEST_F(KollmorgenTelnetTest, AFrozenDriveGetsNoWriteBehindItsLostLinkAndOneStop) {
  for (const char* first : {"poll", "enable"}) {
    SCOPED_TRACE(first);
    m_peer.reset(new testsupport::TextPeer("tcp"));
    m_peer->rule("VL.CMD", std::string("0.25\r\n"));
    m_peer->rule("PL.FB", std::string("1.0\r\n"));
    load(driveSystem(m_peer->port()));
    ASSERT_TRUE(eventually([&] { return drive("analog_in_position")->value()._d() != 0; }));
    ASSERT_TRUE(testsupport::freeze(m_peer->pid()));
    if (std::string(first) == "enable") {
      EXPECT_FALSE(drive("digital_out_enable")->setBooleanValue(false));  // finds the link lost
    } else {
      ASSERT_TRUE(eventually([&] { return drive("analog_in_position")->error(); }, 60));
    }
    m_log.clear();
    // Refused at once, not sent.
    EXPECT_FALSE(drive("digital_out_enable")->setBooleanValue(true));
    EXPECT_FALSE(drive("int_out_opmode")->setIntValue(2));
    EXPECT_FALSE(channel("link_msg")->setStringValue("hello4\r\n"));
    EXPECT_EQ(m_log.countHolding(": not sent"), 3u);
    // One physical line each: the line end of the text is shown escaped.
    EXPECT_EQ(m_log.countHolding("channel: link_msg - value: \"hello4\\r\\n\" - link lost ("), 1u);
    drive("digital_out_stop")->setBooleanValue(true);
    ASSERT_TRUE(eventually([&] { return m_log.countHolding("DRV.STOP not taken: link lost") == 1; }));
    ASSERT_EQ(::kill(m_peer->pid(), SIGCONT), 0);
    ASSERT_TRUE(eventually(
        [&] { return m_log.countHolding("[kollmorgentelnet] drive DRV.STOP taken after") == 1; },
        60));
    // The disable finds the link lost, or a poll exchange under way when
    // the drive froze did and the disable was never sent.
    const texts got = commands();
    if (std::string(first) == "enable" && got.size() == 2)
      EXPECT_EQ(got, (texts{"DRV.DIS\r\n", "DRV.STOP\r\n"}));
    else
      EXPECT_EQ(got, texts{"DRV.STOP\r\n"});
    EXPECT_EQ(m_log.countHolding("DRV.STOP not taken"), 1u);
    ASSERT_TRUE(eventually([&] { return !drive("analog_in_position")->error(); }));
    TearDown();
    SetUp();
  }
}

// Killed with a stop pending: the stop waits at a steady pace, with one
// line, and is taken once the drive is back on its port.
TEST_F(KollmorgenTelnetTest, AStopPendingOnAKilledDriveIsTakenWhenItReturns) {
  const uint16_t port = testsupport::freePort();
  const auto answering = [&] {
    m_peer.reset(new testsupport::TextPeer("tcp", port));
    m_peer->rule("VL.CMD", std::string("0.25\r\n"));
    m_peer->rule("PL.FB", std::string("1.0\r\n"));
  };
  answering();
  load(driveSystem(port));
  ASSERT_TRUE(eventually([&] { return drive("analog_in_position")->value()._d() != 0; }));
  m_peer.reset();
  ASSERT_TRUE(eventually([&] { return drive("analog_in_position")->error(); }, 60));
  m_log.clear();
  drive("digital_out_stop")->setBooleanValue(true);
  ASSERT_TRUE(eventually([&] { return m_log.countHolding("DRV.STOP not taken: link lost (") == 1; }));
  // The drive's end closed the connection, reset it (it went with an
  // exchange under way) or refused the next one.
  const std::string lostWhy = drive("analog_in_position")->errorDescription();
  EXPECT_TRUE(lostWhy.find("Connection refused") != std::string::npos ||
              lostWhy.find("connection closed") != std::string::npos ||
              lostWhy.find("Connection reset by peer") != std::string::npos)
      << lostWhy;
  m_peer.reset();  // the one before goes first: the port is its
  answering();
  ASSERT_TRUE(eventually(
      [&] { return m_log.countHolding("[kollmorgentelnet] drive DRV.STOP taken after") == 1; },
      60));
  EXPECT_EQ(commands(), texts{"DRV.STOP\r\n"});
  // While it was down: the stop's lines and the link's, nothing per attempt.
  EXPECT_LE(m_log.lines().size(), 12u);
}

// An answer is a number only when all of it is one finite number that the
// channel holds as it is, with at most blanks and a unit after it. Each
// answer that is not puts the position alone in error with the answer
// named (escaped); the position keeps its last number, and leaves the error
// only with a fresh one.
TEST_F(KollmorgenTelnetTest, AnAnswerIsANumberOnlyWhenAllOfItIsOneFiniteNumber) {
  const struct {
    std::string answer;
    const char* shown;  // null: a number
    float value;
  } cases[] = {
      {"146.563 [mm]\r\n", nullptr, 146.563f},
      {"nan [mm]\r\n", "nan [mm]", 0},
      {"-2.5e-3 rpm\r\n", nullptr, -0.0025f},
      {"inf [rpm]\r\n", "inf [rpm]", 0},
      {" 7\t\r\n", nullptr, 7.0f},
      {"-inf\r\n", "-inf", 0},
      {"+.5\r\n", nullptr, 0.5f},
      {"1e40\r\n", "1e40", 0},
      {"8.\r\n", nullptr, 8.0f},
      {std::string("11") + '\0' + "0.100 [mm]\r\n", "11\\x000.100 [mm]", 0},
      {"9 [mm]\r\n", nullptr, 9.0f},
      {"0x7b\r\n", "0x7b", 0},
      {"10\r\n", nullptr, 10.0f},
      {"1.5 2.5\r\n", "1.5 2.5", 0},
      {"11\r\n", nullptr, 11.0f},
      {"1.5 [mm] junk\r\n", "1.5 [mm] junk", 0},
      {"12\r\n", nullptr, 12.0f},
      {"12abc\r\n", "12abc", 0},
      {"13\r\n", nullptr, 13.0f},
      {"1e-60\r\n", "1e-60", 0},
      {"14\r\n", nullptr, 14.0f},
      {"1e\r\n", "1e", 0},
      {"15.25\r\n", nullptr, 15.25f},
  };
  m_peer->rule("VL.CMD", std::string("0.25\r\n"));
  for (const auto& c : cases) m_peer->rule("PL.FB", c.answer, 1);
  m_peer->rule("PL.FB", std::string("15.25\r\n"));
  load(driveSystem(m_peer->port()));
  auto position = drive("analog_in_position");
  ValuesSeen seen;
  position->addClientHandler(&seen);
  ASSERT_TRUE(eventually(
      [&] { return m_log.countHolding(" (PL.FB) answering again") == 11; }, 60));
  ASSERT_TRUE(eventually([&] { return !position->error(); }));
  EXPECT_FLOAT_EQ(position->floatValue(), 15.25f);
  for (const auto& c : cases) {
    if (c.shown == nullptr) continue;
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(m_log.count("[kollmorgentelnet] drive position (PL.FB) in fault: PL.FB answered \"" +
                          std::string(c.shown) + "\""),
              1u);
  }
  EXPECT_EQ(m_log.countHolding(" lost "), 0u);
  EXPECT_FALSE(drive("analog_in_velocity_command")->error());
  position->removeClientHandler(&seen);
  // Only the numbers were ever published.
  for (float v : seen.values()) {
    bool number = false;
    for (const auto& c : cases) number = number || (c.shown == nullptr && v == c.value);
    EXPECT_TRUE(number) << v;
  }
}
// A stop the drive keeps refusing (a fault it must clear first) is retried,
// and the poll goes on meanwhile: position and velocity follow the drive,
// never left showing an old value as if it were current.
TEST_F(KollmorgenTelnetTest, PositionAndVelocityStayCurrentWhileAStopIsRefused) {
  m_peer->rule("DRV.STOP", std::string("Error\r\n"));
  m_peer->rule("VL.CMD", std::string("-3.5 [rpm]\r\n"));
  m_peer->defaultAnswer("1 [mm]\r\n");
  load(driveSystem(m_peer->port()));
  auto position = drive("analog_in_position");
  ASSERT_TRUE(eventually([&] { return position->value()._d() != 0; }));
  drive("digital_out_stop")->setBooleanValue(true);
  ASSERT_TRUE(eventually([&] { return m_log.countHolding("DRV.STOP not taken") == 1; }));
  for (const char* moved : {"2 [mm]\r\n", "3 [mm]\r\n"}) {
    m_peer->defaultAnswer(moved);
    const float expected = static_cast<float>(moved[0] - '0');
    ASSERT_TRUE(eventually([&] { return position->floatValue() == expected; }, 60));
    EXPECT_FALSE(position->error());
  }
  EXPECT_FLOAT_EQ(drive("analog_in_velocity_command")->floatValue(), -3.5f);
  EXPECT_FALSE(drive("analog_in_velocity_command")->error());
  // Still refused, still retried: no stop was taken.
  const texts sent = commands();
  EXPECT_GE(sent.size(), 2u);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "DRV.STOP\r\n"), static_cast<long>(sent.size()));
  EXPECT_EQ(m_log.countHolding("DRV.STOP taken"), 0u);
  stopEngine();
}

// A drive that answers every command just after the link's time-out: its
// link and its channels are lost once, with one line for both, and stay so
// (the late answers bring nothing back), a stop written meanwhile included;
// answering in time again, they are back once and the stop is taken. A
// loaded machine may hold a first answer past the short time-out: a loss
// then, before the drive was seen answering, counts too, so the lines here
// carry whichever number comes next, the same in both.
TEST_F(KollmorgenTelnetTest, ADriveAnsweringLateIsLostOnceAndBackOnce) {
  m_peer->defaultAnswer("0.25\r\n");
  load(driveSystem(m_peer->port(), 200));
  auto position = drive("analog_in_position");
  ASSERT_TRUE(eventually([&] { return position->value()._d() != 0 && !position->error(); }));
  m_log.clear();
  m_peer->defaultAnswer("\\pause0.5\r\n");  // 0.3 s late
  ASSERT_TRUE(eventually([&] { return position->error(); }, 60));
  drive("digital_out_stop")->setBooleanValue(true);
  // Several late answers come and go.
  m_peer->clear();
  ASSERT_TRUE(eventually([&] { return m_peer->transcript().size() >= 6; }, 60));
  EXPECT_TRUE(position->error());
  EXPECT_TRUE(channel("link_resp")->error());
  const std::string lost = " with [kollmorgentelnet] drive lost (loss ";
  EXPECT_EQ(m_log.countHolding(lost), 1u);
  // "(loss N)" of the loss's line, for its return's.
  std::string loss;
  for (const std::string& line : m_log.lines())
    if (line.find(lost) != std::string::npos) {
      const size_t open = line.find("(loss ");
      loss = line.substr(open, line.find(')', open) + 1 - open);
    }
  EXPECT_EQ(m_log.countHolding(" lost (loss"), 1u);
  EXPECT_EQ(m_log.countHolding("Reconnected"), 0u);
  EXPECT_LE(m_log.lines().size(), 4u);  // and the stop's two

  m_peer->defaultAnswer("0.75\r\n");
  ASSERT_TRUE(
      eventually([&] { return !position->error() && position->floatValue() == 0.75f; }, 60));
  ASSERT_TRUE(eventually([&] { return m_log.countHolding("DRV.STOP taken after") == 1; }, 60));
  ASSERT_FALSE(loss.empty());
  EXPECT_EQ(m_log.countHolding(" with [kollmorgentelnet] drive Reconnected: answering again " +
                               loss),
            1u);
  EXPECT_EQ(m_log.countHolding("Reconnected"), 1u);
  EXPECT_EQ(m_log.countHolding(" lost (loss"), 1u);
}

}  // namespace

}  // namespace kollmorgentelnettest_cpp
