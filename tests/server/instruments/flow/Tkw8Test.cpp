// The flow alarm on channels of a memory block, which echoes every client
// write as an update, as a flow controller's channels would report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstrumentEngine.h"
#include "Thrown.h"
#include "instruments/flow/tkw8.h"

namespace tkw8test_cpp {

namespace {

using namespace interpreter_X5;
typedef std::vector<std::string> texts;

const char* const kZero = "[tkw8] - flow command is zero - ALARM state ACTIVATED";
const char* const kMismatch =
    "[tkw8] - flow command and readback do not match - ALARM state ACTIVATED";
const char* const kCleared = "[tkw8] - ALARM state DEACTIVATED";

// The memory block offers the command, readback and purge channels; the tkw8 device watches them
// and offers four channels of its own. The thresholds text is pasted into the open tkw8 tag as
// attributes, so an empty string leaves both out.
std::string flowSystem(const std::string& thresholds) {
  return "<memblock name=\"mfc\" type=\"memblock\" size=\"2\"><channels>"
         "<channel name=\"cmd\" wire=\"analog_out_1\"/>"
         "<channel name=\"rdbk\" wire=\"analog_out_2\"/>"
         "<channel name=\"purge\" wire=\"digital_out_1\"/>"
         "</channels></memblock>"
         "<tkw8 name=\"fa\" type=\"tkw8\" flow_cmd=\"cmd\" flow_rdbk=\"rdbk\" "
         "purge_cmd=\"purge\" " +
         thresholds +
         "><channels>"
         "<channel name=\"fa_flow\" wire=\"analog_out_flow\"/>"
         "<channel name=\"fa_purge\" wire=\"digital_out_purge\"/>"
         "<channel name=\"fa_flow_in\" wire=\"analog_in_flow\"/>"
         "<channel name=\"fa_alarm\" wire=\"digital_in_alarm\"/>"
         "</channels></tkw8>";
}

class Tkw8Test : public testsupport::InstrumentEngine {};

TEST(Tkw8Factory, RefusesIncompleteDescriptions) {
  // The table knows only c, r and p, so a description that names x has to be refused.
  channels::channelTable table;
  for (const char* name : {"c", "r"})
    table[name] = std::make_shared<channels::channel>(name, KEL_ChannelAnalog, KEL_ChannelOut);
  table["p"] = std::make_shared<channels::channel>("p", KEL_ChannelDigital, KEL_ChannelOut);
  // The two thresholds come as a pair: one without the other is refused, and with neither, each
  // becomes 1000000. For a refused description pct and fixed are not looked at.
  const struct {
    const char* element;
    const char* thrown;  // null: made
    float pct, fixed;
  } cases[] = {
      {"<tkw8 flow_rdbk=\"r\" purge_cmd=\"p\"/>",
       "[EXCEPTION] error - required tkw8 attribute: flow_cmdnot defined in: fa", 0, 0},
      {"<tkw8 flow_cmd=\"c\" flow_rdbk=\"r\"/>",
       "[EXCEPTION] error - required tkw8 attribute: purge_cmdnot defined in: fa", 0, 0},
      {"<tkw8 flow_cmd=\"c\" flow_rdbk=\"x\" purge_cmd=\"p\"/>",
       "[EXCEPTION] error - tkw8 input channel name: x does not exist in table", 0, 0},
      {"<tkw8 flow_cmd=\"c\" flow_rdbk=\"r\" purge_cmd=\"p\" threshold_pct=\"0.1\"/>",
       "[EXCEPTION] error - required tkw8 attribute pair: threshold_fixed not defined in: fa", 0,
       0},
      {"<tkw8 flow_cmd=\"c\" flow_rdbk=\"r\" purge_cmd=\"p\" threshold_fixed=\"0.1\"/>",
       "[EXCEPTION] error - required tkw8 attribute pair: threshold_pct not defined in: fa", 0, 0},
      {"<tkw8 flow_cmd=\"c\" flow_rdbk=\"r\" purge_cmd=\"p\" threshold_pct=\"ten\" "
       "threshold_fixed=\"1\"/>",
       "[EXCEPTION] Failed to parse given string 'ten'", 0, 0},
      {"<tkw8 flow_cmd=\"c\" flow_rdbk=\"r\" purge_cmd=\"p\"/>", nullptr, 1000000.0f, 1000000.0f},
      {"<tkw8 flow_cmd=\"c\" flow_rdbk=\"r\" purge_cmd=\"p\" threshold_pct=\"0.05\" "
       "threshold_fixed=\"2.5\"/>",
       nullptr, 0.05f, 2.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    ideviceptr made;
    const std::string thrown = testsupport::thrownText(
        [&] { made = tkw8::createtkw8(table, "fa", XMLNode::parseString(c.element)); });
    if (c.thrown) {
      EXPECT_EQ(thrown, c.thrown);
      continue;
    }
    // If a description that should work threw instead, made is still null, and the assertion below
    // stops the test.
    auto alarm = std::dynamic_pointer_cast<tkw8>(made);
    ASSERT_TRUE(alarm);
    EXPECT_EQ(alarm->itype(), interpreterdevice::TKW8);
    EXPECT_FLOAT_EQ(alarm->threshold_pct(), c.pct);
    EXPECT_FLOAT_EQ(alarm->threshold_fixed(), c.fixed);
    EXPECT_FALSE(alarm->alarm());
  }
}

TEST_F(Tkw8Test, AlarmFollowsCommandAndReadback) {
  struct Step {
    const char* channel;  // "cmd" or "rdbk"
    float value;
    bool alarm;
    texts logged;
  };
  struct Scenario {
    const char* name;
    const char* thresholds;
    std::vector<Step> steps;
  };
  // With thresholds 0.1 and 0.5 and a command of 10, readbacks 8.6 and 8.4 are off by 1.4 and 1.6,
  // either side of 0.1 * 10 + 0.5 = 1.5. Log lines mark changes only: in the last scenario the
  // alarm stays on silently even when the command becomes 5, because the readback is still -1, and
  // it clears at 5.2, off by 0.2.
  const std::vector<Scenario> scenarios = {
      {"only a zero command alarms without thresholds",
       "",
       {{"cmd", 5.0f, false, {}}, {"rdbk", 0.0f, false, {}}, {"cmd", 0.0f, true, {kZero}}}},
      {"readback within and outside the tolerance",
       "threshold_pct=\"0.1\" threshold_fixed=\"0.5\"",
       {{"cmd", 10.0f, true, {kMismatch}},  // the readback is still 0
        {"rdbk", 8.6f, false, {kCleared}},
        {"rdbk", 8.4f, true, {kMismatch}}}},
      {"a zero command far from its readback logs both",
       "threshold_pct=\"0.1\" threshold_fixed=\"0.5\"",
       {{"rdbk", 100.0f, true, {kZero, kMismatch}}}},
      {"an alarm stays on while the command is 0 or negative",
       "threshold_pct=\"0.1\" threshold_fixed=\"0.5\"",
       {{"cmd", 0.0f, true, {kZero}},
        {"rdbk", 0.0f, true, {}},
        {"cmd", -1.0f, true, {}},
        {"rdbk", -1.0f, true, {}},
        {"cmd", 5.0f, true, {}},
        {"rdbk", 5.2f, false, {kCleared}}}},
  };
  for (const Scenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    load(flowSystem(scenario.thresholds));
    auto alarm = std::dynamic_pointer_cast<tkw8>(m_engine->idevice("fa"));
    ASSERT_TRUE(alarm);
    for (const Step& step : scenario.steps) {
      SCOPED_TRACE(std::string(step.channel) + " " + std::to_string(step.value));
      // Cleared for each step, so that the lines compared below come from this write alone.
      m_log.clear();
      channel(step.channel)->setFloatValue(step.value);
      // Checked right after the write, without waiting: the block's echo has to have passed
      // through the alarm device by the time setFloatValue returns.
      EXPECT_EQ(alarm->alarm(), step.alarm);
      EXPECT_EQ(channel("fa_alarm")->booleanValue(), step.alarm);
      // Keeps only the lines that begin with the alarm's own tag, so that other log output does
      // not disturb the comparison.
      texts logged;
      for (const std::string& line : m_log.lines())
        if (line.rfind("[tkw8]", 0) == 0) logged.push_back(line);
      EXPECT_EQ(logged, step.logged);
    }
    // Gives each scenario a fresh engine, so that channel values and the alarm state do not carry
    // over; the steps count on channels that start at 0. The SetUp after the last scenario leaves
    // an engine for the TearDown that the framework calls.
    TearDown();
    SetUp();
  }
}

TEST_F(Tkw8Test, MirrorsInputsAndForwardsWrites) {
  load(flowSystem(""));
  // A write reaches the real channel; the mirror changes with its update.
  EXPECT_EQ(channel("fa_flow")->setFloatValue(3.5f).Status, 0);
  EXPECT_FLOAT_EQ(channel("cmd")->floatValue(), 3.5f);
  EXPECT_FLOAT_EQ(channel("fa_flow")->floatValue(), 3.5f);
  channel("fa_purge")->setBooleanValue(true);
  EXPECT_TRUE(channel("purge")->booleanValue());
  EXPECT_TRUE(channel("fa_purge")->booleanValue());
  // Writing the readback plays the part of the controller's report, which has to show up in the
  // mirror fa_flow_in.
  channel("rdbk")->setFloatValue(2.0f);
  EXPECT_FLOAT_EQ(channel("fa_flow_in")->floatValue(), 2.0f);
  // The command 3.5 is not zero, and its distance of 1.5 from the readback is far below the
  // thresholds of 1000000 that apply when none are given.
  EXPECT_FALSE(channel("fa_alarm")->booleanValue());
}

}  // namespace

}  // namespace tkw8test_cpp
