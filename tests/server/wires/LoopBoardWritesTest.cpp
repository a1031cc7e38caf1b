// Every client write on a loop board's outputs is either taken by the board
// and read back, or refused: the writer hears it and the log has one line
// naming the channel and why. Real board models behind the fake K22, whose
// boards take a command, refuse it as a simulator refuses what it does not
// take, or never answer, as the table says.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BoardWireRig.h"
#include "KELBoard.h"
#include "L6.h"
#include "P66.h"
#include "W5.h"
#include "Y2.h"
#include "Y8.h"

namespace loopboardwritestest_cpp {

namespace {

using namespace boardwires;

constexpr uint8_t kY2 = 3, kY8 = 4, kP66 = 6, kW5 = 7, kL6 = 8, kQ77 = 9, kQD9 = 10, kR14 = 11;
constexpr uint8_t kInitiate = KELBoard::INITIATE;
constexpr uint8_t kQ77BiasMax = 13;  // CONFIGUREHIVOLTAGEEXTERNALMAXVALUE

// What a board does with the command a write sends.
enum class board { takes, refuses, silent };

// An error reply as a simulator answers a command it does not take: the
// code, then its text.
Bytes refusal(const Command& c) {
  const std::string text = "ERROR: Command does not exist.";
  Bytes payload{0x8F, 0xFF};  // -113
  payload.insert(payload.end(), text.begin(), text.end());
  payload.push_back(0);
  return loopwire::message(c.loop, c.address, 0x05, 0, c.tag, payload);
}

// What the boards do, by address and command code. The fake's command
// thread reads it until the fake is gone, which the fixture's own members
// do not outlive: the hook shares it.
struct script {
  std::mutex mutex;
  std::map<std::pair<uint8_t, uint8_t>, board> doing;
  std::map<std::pair<uint8_t, uint8_t>, Bytes> records;
};

class LoopBoardWrites : public BoardWireRig {
 protected:
  void SetUp() override {
    fake.setHook([s = m_script](const Command& c, std::vector<Bytes>& out) {
      if (c.loop != kLoop) return false;
      std::lock_guard<std::mutex> g(s->mutex);
      const auto it = s->doing.find({c.address, c.command});
      if (it != s->doing.end()) {
        if (it->second == board::refuses) out.push_back(refusal(c));
        return true;  // silent: no reply at all
      }
      const auto record = s->records.find({c.address, c.command});
      if (record == s->records.end()) return false;
      out.push_back(loopwire::reply(c, record->second));
      return true;
    });
    start({{"Y2",
            "y2",
            kY2,
            {{"y2_out1", "analog_out_1"},
             {"y2_dout1", "digital_out_1"},
             {"y2_initiate", "digital_out_initiate"}}},
           {"Y8", "y8", kY8, {{"y8_out1", "analog_out_1"}, {"y8_dout2", "digital_out_2"}}},
           {"P66",
            "p66",
            kP66,
            {{"p66_relay3", "digital_out_switch_relay_3"},
             {"p66_mode3", "digital_in_mode_switch_3"}}},
           {"W5", "w5", kW5, {{"w5_dout1", "digital_out_1"}}},
           {"L6",
            "l6",
            kL6,
            {{"l6_setpoint1", "analog_out_setpoint_1"}, {"l6_dac2", "analog_out_dac_2"}}},
           {"Q77", "q77", kQ77, {{"q77_bias_set", "analog_out_bias"}}},
           {"QD9", "qd9", kQD9, {{"qd9_initiate", "digital_out_initiate"}}},
           {"R14", "r14", kR14, {{"r14_initiate", "digital_out_initiate"}}}});
  }

  // The board at `address` refuses, or never answers, command `code`.
  void doing(uint8_t address, uint8_t code, board what) {
    std::lock_guard<std::mutex> g(m_script->mutex);
    if (what == board::takes)
      m_script->doing.erase({address, code});
    else
      m_script->doing[{address, code}] = what;
  }
  // The board at `address` answers command `code` with `record`.
  void answers(uint8_t address, uint8_t code, const Bytes& record) {
    std::lock_guard<std::mutex> g(m_script->mutex);
    m_script->records[{address, code}] = record;
  }

  // The lines that name the channel as refused.
  std::vector<std::string> refusalsOf(const std::string& channel) {
    std::vector<std::string> out;
    for (const std::string& line : log())
      if (line.find("Write refused - channel: " + channel + " - value: ") != std::string::npos)
        out.push_back(line);
    return out;
  }

 private:
  const std::shared_ptr<script> m_script = std::make_shared<script>();
};

TEST_F(LoopBoardWrites, EachWriteIsTakenOrRefusedWithALineNamingTheChannelAndWhy) {
  const struct row {
    const char* channel;
    double value;
    uint8_t address, command;  // the command the write sends
    board does;
    const char* line;  // the refusal's line up to the channel; null when taken
    const char* why;   // what the line says after the channel
  } rows[] = {
      // The Y2 and Q77 simulators take no board command: their refusal.
      {"y2_out1", 2.5, kY2, Y2::OUTPUTVOLTAGE, board::refuses, "Error setting Y2",
       "-113 ERROR: Command does not exist."},
      {"y2_dout1", 1, kY2, Y2::OUTPUTDIGITAL, board::refuses, "Error setting Y2",
       "-113 ERROR: Command does not exist."},
      {"q77_bias_set", 1, kQ77, kQ77BiasMax, board::refuses, "ERROR SETTING MAX HV: 1",
       "-113 ERROR: Command does not exist."},
      // A board that never answers: the write is not reported done.
      {"w5_dout1", 1, kW5, W5::OUTPUTDIGITAL, board::silent, "Error setting W5", "Timeout"},
      {"p66_relay3", 1, kP66, P66::SWITCHRELAY, board::refuses, "Error setting P66 relay 3",
       "-113 ERROR: Command does not exist."},
      {"l6_setpoint1", 2.5, kL6, L6::FIELDCOMMAND, board::refuses,
       "[l6commandwire] Device command failed in serviceSet() ",
       "-113 ERROR: Command does not exist."},
      {"y2_initiate", 1, kY2, kInitiate, board::refuses, "Error setting Y2CommandWire",
       "-113 ERROR: Command does not exist."},
      {"qd9_initiate", 1, kQD9, kInitiate, board::refuses, "Error initiating QD9",
       "-113 ERROR: Command does not exist."},
      {"r14_initiate", 1, kR14, kInitiate, board::refuses, "Error initiating R14",
       "-113 ERROR: Command does not exist."},
      // Taken.
      {"y8_out1", -1.25, kY8, Y8::OUTPUTVOLTAGE, board::takes, nullptr, nullptr},
      {"y8_dout2", 1, kY8, Y8::OUTPUTDIGITAL, board::takes, nullptr, nullptr},
      {"p66_relay3", 1, kP66, P66::SWITCHRELAY, board::takes, nullptr, nullptr},
      {"w5_dout1", 1, kW5, W5::OUTPUTDIGITAL, board::takes, nullptr, nullptr},
      {"l6_setpoint1", 2.5, kL6, L6::FIELDCOMMAND, board::takes, nullptr, nullptr},
      {"l6_dac2", 1.5, kL6, L6::OUTPUTVOLTAGE, board::takes, nullptr, nullptr},
      {"qd9_initiate", 1, kQD9, kInitiate, board::takes, nullptr, nullptr},
      {"r14_initiate", 1, kR14, kInitiate, board::takes, nullptr, nullptr},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.channel);
    doing(r.address, r.command, r.does);
    clearSent();
    clearLog();
    engineX5::channelPtr c = ch(r.channel);
    ASSERT_TRUE(c);
    bool taken;
    if (c->type() == KEL_ChannelDigital)
      taken = c->setBooleanValue(r.value != 0);
    else
      taken = c->setFloatValue(static_cast<float>(r.value)).Status == None;
    EXPECT_EQ(taken, r.line == nullptr);
    EXPECT_EQ(sentCount(r.address, r.command), 1u) << "the write's command";
    const std::vector<std::string> lines = refusalsOf(r.channel);
    if (r.line) {
      ASSERT_EQ(lines.size(), 1u);
      const std::string expected = " - " + std::string(r.line) + ": ";
      EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find(r.why, lines[0].find(expected)), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
    doing(r.address, r.command, board::takes);
  }
}

// A switched relay and a set digital output read back from the relay word
// and the output record the board answers after the write, not from the
// relay-switch status of its data.
TEST_F(LoopBoardWrites, ATakenRelayOrDigitalOutputReadsBackTheBoardsOutputRecord) {
  answers(kP66, KELBoard::GETOUTPUT, pack("'<I', 0x4"));
  answers(kW5, KELBoard::GETOUTPUT, pack("'<B4x', 0x1"));
  clearSent();
  ASSERT_TRUE(ch("p66_relay3")->setBooleanValue(true));
  ASSERT_TRUE(ch("w5_dout1")->setBooleanValue(true));
  EXPECT_TRUE(waitFor([&] { return boolOf("p66_relay3") && boolOf("w5_dout1"); }));
  EXPECT_EQ(sentCount(kP66, KELBoard::GETOUTPUT), 1u);
  EXPECT_EQ(sentCount(kW5, KELBoard::GETOUTPUT), 1u);

  // The data's relay-switch status is an input's: the output keeps the word.
  data(kP66, pack("'<III4I', 1, 2, 3, 0x4, 0, 0, 0"));
  ASSERT_TRUE(waitFor([&] { return boolOf("p66_mode3"); }));
  EXPECT_TRUE(boolOf("p66_relay3"));
  // A relay word the board pushes by itself shows as well.
  output(kP66, pack("'<I', 0x0"));
  EXPECT_TRUE(waitFor([&] { return !boolOf("p66_relay3"); }));
}

}  // namespace

}  // namespace loopboardwritestest_cpp
