// The chair positioner's configuration, channel decoding and state machines,
// the 5 ms step driven by hand on a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "ChairFixture.h"

namespace chairstatetest_cpp {

namespace {

using namespace chairtest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds a chair from an XML element, feeds it values through its input channels and compares the
// states, output word and recorded writes that come back. Except in the test that starts the real
// worker, time moves only when a test calls step() or run(), so hold times can be checked to
// within one 5 ms step. states() lists the operation, enable, home, load, x-ray and treat machines
// in that order, and an operation state of 2 is a fault. m_writes.take() empties the record of
// channel writes, so tests call it to drop old writes before the step they want to judge.
class ChairStateTest : public ChairFixture {
 protected:
  // The base fixture is set up first, then the empty tables are written, so they exist before a
  // test builds its chair.
  void SetUp() override {
    ChairFixture::SetUp();
    writeEmptyTables();
  }

  // Matches a part of a line, so callers can leave out whatever the logger puts around the
  // message.
  bool logged(const std::string& text) {
    for (const std::string& line : LogLines::all())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts matching lines, not matches: a line holding the text twice adds one. This lets a test
  // tell a fault logged once per occurrence from one logged at each step.
  size_t loggedCount(const std::string& text) {
    size_t n = 0;
    for (const std::string& line : LogLines::all())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
};

// Each case changes one attribute of an otherwise complete element, so the message can come from
// that attribute alone. The expected texts are matched as parts of what buildChair() returns.
TEST_F(ChairStateTest, FactoryRefusesIncompleteElements) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> overrides;
    const char* message;
  };
  const Case table[] = {
      {"missing DRV_FAULTS_R",
       {{"DRV_FAULTS_R", ""}},
       "error - chairstate attribute: DRV_FAULTS_R not defined in chair"},
      {"unknown PL_FB_2 channel",
       {{"PL_FB_2", "nosuch"}},
       "error - chairstate channel name: nosuch does not exist in table"},
      {"missing z0", {{"z0", ""}}, "Could not find an attribute with the name 'z0' in"},
      {"unparsable z0",
       {{"z0", "high"}},
       "Could not parse value of attribute with the name 'z0' in"},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(buildChair(chairElement(c.overrides)), HasSubstr(c.message));
    // A fresh fixture for the next case, so nothing of a refused build carries over. After the
    // last case it also leaves a set-up fixture for gtest's own TearDown.
    TearDown();
    SetUp();
  }
}

// Two attributes and the load offset are given; the other fields compared must keep their
// defaults. A configured value must therefore replace its own field and leave the others alone.
TEST_F(ChairStateTest, ConfiguredGeometryReplacesTheDefaults) {
  ASSERT_EQ(buildChair(chairElement({{"seatbase", "360"}, {"z0", "181.25"}}, "457.2")), "");
  const chairstate::Geometry g = m_chair->geometry();
  EXPECT_EQ(g.seatbase, 360.0f);
  EXPECT_EQ(g.z0, 181.25f);
  // An exact comparison works without the f suffix because .9921875 is 127/128, which a float
  // holds exactly. The next value has no exact float form and needs the suffix to compare equal.
  EXPECT_EQ(g.beamhorizpos, 738.9921875f);
  EXPECT_EQ(g.linear3_offset, 388.5823f);
  EXPECT_EQ(g.loadpositionoffset, 457.2f);
  // The 25 sub-wires, the array ones five wide.
  EXPECT_EQ(m_chair->getWireMap().size(), 25u);
  // The width comes from the [5] in the sub-wire's name; a name without brackets is one value
  // wide.
  EXPECT_EQ(m_chair->subwire("analog[5]_out_corrections")->arraySize(), 5);
  EXPECT_EQ(m_chair->subwire("analog[5]_in_forward_kinematics")->arraySize(), 5);
  EXPECT_EQ(m_chair->subwire("int_in_op_state")->arraySize(), 1);
}

// The cases share one chair and run in order, so the records build up from case to case. Drives
// are indexed by their place in the channel suffixes: 1, 2, 3, R and X are drives 0 to 4.
TEST_F(ChairStateTest, UpdatesDecodeIntoDriveRecordsAndWords) {
  ASSERT_EQ(buildChair(), "");
  struct Case {
    const char* name;
    std::function<void()> update;
    std::function<bool()> holds;
  };
  const Case table[] = {
      {"DRV_MOTIONSTAT 0x805", [&] { channel("DRV_MOTIONSTAT_2")->setIntValue(0x805); },
       [&] {
         // 0x805 is 0x800 + 0x4 + 0x1, which raises three flags and leaves homing (0x8) down.
         const auto d = m_chair->drive(1);
         return d.moving && d.homeComplete && d.inPosition && !d.homing;
       }},
      {"DRV_MOTIONSTAT 0x8", [&] { channel("DRV_MOTIONSTAT_2")->setIntValue(0x8); },
       [&] {
         // The same drive as in the case before: the three flags raised there must drop, so a
         // motion word replaces the old flags and is not merged into them.
         const auto d = m_chair->drive(1);
         return !d.moving && !d.homeComplete && !d.inPosition && d.homing;
       }},
      {"MODBUS_DRVSTAT 3", [&] { channel("MODBUS_DRVSTAT_R")->setIntValue(3); },
       [&] { return m_chair->drive(3).enabled && !m_chair->drive(4).enabled; }},
      {"PL_FB", [&] { setPosition("X", 12.5f); },
       [&] { return m_chair->drive(4).position == 12.5f; }},
      {"faults 0.0 and 3.9",
       [&] {
         // Codes arrive as floating-point numbers and lose their fraction: 3.9 becomes 3, not 4.
         // The eight codes not sent read as 0.
         setCodes("DRV_FAULTS_1", {0.0, 3.9});
       },
       [&] {
         const auto d = m_chair->drive(0);
         return d.faults[0] == 0 && d.faults[1] == 3 && d.faults[9] == 0;
       }},
      {"warnings truncated toward zero, three kept",
       [&] {
         // Truncation goes toward zero for negative codes too, so -2.7 becomes -2 and not -3. The
         // fourth code, 100, has no place in the record.
         setCodes("DRV_WARNINGS_X", {1.5, -2.7, 9, 100});
       },
       [&] {
         const auto d = m_chair->drive(4);
         return d.warnings[0] == 1 && d.warnings[1] == -2 && d.warnings[2] == 9;
       }},
      {"a short sequence reads the missing codes as 0",
       [&] {
         // Ten codes fill the record first; otherwise the zeros expected after the one-code update
         // could be left from the start instead of being written by it.
         setCodes("DRV_FAULTS_3", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
         setCodes("DRV_FAULTS_3", {5});
       },
       [&] {
         const auto d = m_chair->drive(2);
         return d.faults[0] == 5 && d.faults[1] == 0 && d.faults[9] == 0;
       }},
      {"an unrepresentable code still counts",
       [&] {
         // Neither value fits an int, and a plain cast of them is undefined in C++. 1e20 must
         // become the largest int, 2147483647, while NaN may become anything but 0, because 0
         // would read as no warning.
         setCodes("DRV_WARNINGS_1", {NAN, 1e20});
       },
       [&] {
         const auto d = m_chair->drive(0);
         return d.warnings[0] != 0 && d.warnings[1] == 2147483647;
       }},
      {"input word", [&] { setInputs(0x4001); }, [&] { return m_chair->inputWord() == 0x4001; }},
      {"output word", [&] { channel("modbusOutputs")->setIntValue(0x120); },
       [&] { return m_chair->outputWord() == 0x120; }},
  };
  // The order matters: the check at the end of the test relies on the input word that the 0x4001
  // case leaves behind.
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    c.update();
    EXPECT_TRUE(c.holds());
  }

  // Updates of channels the positioner does not read change nothing.
  std::vector<chairstate::DriveState> before;
  // A copy of the five records as the table left them, so the comparison below holds whatever
  // values those are.
  for (int k = 0; k < 5; ++k) before.push_back(m_chair->drive(k));
  channel("FB2_P_1")->update(7.0f);
  channel("MT_TNUM")->update(3.0f);
  channel("MT_P_1")->setFloatValue(99.0f);
  // The chair itself writes HOME_MOVE and MT_P to command the drives. Seeing them change must not
  // be taken as feedback, or a command would look like a motion.
  channel("HOME_MOVE_1")->setBooleanValue(true);
  for (int k = 0; k < 5; ++k) {
    const auto d = m_chair->drive(k);
    EXPECT_EQ(d.position, before[k].position);
    EXPECT_EQ(d.moving, before[k].moving);
    EXPECT_EQ(d.homing, before[k].homing);
  }
  // Still the word from the table's input case, so none of the four foreign updates reached the
  // input decoding.
  EXPECT_EQ(m_chair->inputWord(), 0x4001);
}

// This test runs the chair's own worker thread, so results come at an unknown time and are polled
// with eventually().
TEST_F(ChairStateTest, StartPublishesTheVersionAndEnablesEveryDrive) {
  ASSERT_EQ(buildChair(), "");
  ASSERT_TRUE(m_chair->start());
  EXPECT_TRUE(eventually([&] {
    // The value is a union, so its kind is checked before the integer is read; until the version
    // is published it does not hold an int.
    const auto v = channel(chairChannelName("int_in_version"))->value();
    return v._d() == VantorDDS::kind::Int && v.intValue() == 16777216;
  }));
  std::vector<std::string> writes;
  // Each poll empties the record, so the writes are gathered across polls; a comparison on one
  // take() could see only part of the five.
  ASSERT_TRUE(eventually([&] {
    const auto more = m_writes.take();
    writes.insert(writes.end(), more.begin(), more.end());
    return writes.size() >= 5;
  }));
  // The worker may already have written more, so just the first five are compared: one enable per
  // drive, in drive order.
  EXPECT_EQ(std::vector<std::string>(writes.begin(), writes.begin() + 5), each("DRV_EN_DIS_", "1"));
  // The worker steps on its own and publishes the states.
  EXPECT_TRUE(eventually([&] {
    // The kind becomes Int once a state has been published, which no hand-driven step can have
    // done here.
    return channel(chairChannelName("int_in_op_state"))->value()._d() == VantorDDS::kind::Int;
  }));
  // Ends the worker before the fixture takes down the channels it writes to.
  EXPECT_TRUE(m_chair->stop());
}

// One row: an action, then the clock runs for ms (at least one step); then
// the six states, the output word (-1: not checked) and the drive task
// writes made meanwhile ({"*"}: not checked, {"*correction"}: the loaded plan).
struct Row {
  const char* note;
  std::function<void()> act;
  int ms;
  // In the order of states(): operation, enable, home, load, x-ray, treat.
  std::vector<int> states;
  int outputs;
  std::vector<std::string> writes;
};

// One run through the stages, where each row starts from the state the row before it left. Rows
// can't be reordered or dropped alone. The chain goes enable, home, load, x-ray, correction and
// treat, and a later machine stays at 0 until the one before it has finished.
TEST_F(ChairStateTest, TheWholeCourseFromEnableToTreatment) {
  ASSERT_EQ(buildChair(), "");
  startByHand();
  setAll("MODBUS_DRVSTAT_", 1);
  // The one position fed in before the course; the levelling rows expect their writes to be
  // computed from this 450.
  setPosition("1", 450.0f);
  // The word is captured by value because the action runs much later, when this lambda's parameter
  // no longer exists.
  auto in = [&](int word) { return [this, word] { setInputs(word); }; };
  auto motion = [&](int value) { return [this, value] { setAll("DRV_MOTIONSTAT_", value); }; };
  auto none = [] {};
  // Five target values. The plan's closing writes show two of them directly: X goes to the second,
  // 4, and R to the fifth, 6.
  const std::vector<float> target = {10.0f, 4.0f, 5.0f, 1.0f, 6.0f};
  // Builds the expected writes from the chair's own plan. It must be called after the correction
  // has been planned, so it is a function and not a list made up front.
  auto loaded = [&] {
    const chairstate::Plan p = m_chair->plan();
    const float* positions[3] = {p.pos1Seg, p.pos2Seg, p.pos3Seg};
    const float* speeds[3] = {p.vel1Seg, p.vel2Seg, p.vel3Seg};
    std::vector<std::string> out;
    // Ten segments become tasks 10 to 19 on the three lift drives. Each positions array has one
    // more point than there are segments, with the start at index 0, so segment j ends at point j
    // + 1 but uses speed j. For j = 0 that is task 10, point 1 and speed 0.
    for (int j = 0; j < 10; ++j)
      for (int k = 0; k < 3; ++k) {
        const std::string d = kDrives[k];
        out = out + std::vector<std::string>{
                        "MT_NUM_" + d + "=" + std::to_string(10 + j), "MT_LOAD_" + d + "=1",
                        "MT_P_" + d + "=" + f9(positions[k][j + 1]),
                        "MT_V_" + d + "=" + f9(speeds[k][j]), "MT_SET_" + d + "=1"};
      }
    // R and X need no segments: each gets the single task 10, straight to its target at speed 9.
    return out + std::vector<std::string>{"MT_NUM_R=10", "MT_LOAD_R=1", "MT_P_R=6",    "MT_V_R=9",
                                          "MT_SET_R=1",  "MT_NUM_X=10", "MT_LOAD_X=1", "MT_P_X=4",
                                          "MT_V_X=9",    "MT_SET_X=1"};
  };
  const std::vector<std::string> any = {"*"};
  // A marker that no real write equals. The loop swaps it for loaded(), because the plan does not
  // exist yet when the rows are built.
  const std::vector<std::string> correction = {"*correction"};

  // Requests must be held for more than 3000 ms: the home request gets one 5 ms step and 3000 ms
  // more without being granted, and the next 5 ms grants it. Later rows use 3005 ms to cross the
  // limit at once. After a move the output word carries extra bits for a settle window, for
  // example 0x8420, and 1010 ms later just 0x0020 is left.
  const std::vector<Row> rows = {
      {"enable", in(0x4000), 5, {0, 1, 0, 0, 0, 0}, 0x0200, {}},
      {"home requested", in(0x4001), 5, {0, 1, 1, 0, 0, 0}, 0x4200, {}},
      {"held 3000 ms is not enough", none, 3000, {0, 1, 1, 0, 0, 0}, 0x4200, {}},
      {"held longer: homing", none, 5, {0, 1, 2, 0, 0, 0}, 0x4200, each("HOME_MOVE_", "1")},
      {"homed: settle window", motion(0x804), 5, {0, 1, 3, 0, 0, 0}, 0x8420, {}},
      {"settled", in(0x4000), 1010, {0, 1, 3, 0, 0, 0}, 0x0020, {}},
      {"load requested", in(0x4080), 5, {0, 1, 3, 1, 0, 0}, 0x4020, {}},
      {"levelling", none, 3005, {0, 1, 3, 2, 0, 0}, 0x4020, levelling(450.0f)},
      {"levelled: load move", motion(0x804), 5, {0, 1, 3, 3, 0, 0}, 0x4020, runTask(0, 4)},
      {"at the load position", motion(0x804), 5, {0, 1, 3, 5, 0, 0}, 0x8540, {}},
      {"settled at load", in(0x4000), 1010, {0, 1, 3, 5, 0, 0}, 0x0140, {}},
      {"jog A", in(0x4004), 10, {0, 1, 3, 6, 0, 0}, 0x4142, {}},
      {"jog released", in(0x4000), 10, {0, 1, 3, 5, 0, 0}, 0x0140, {}},
      {"x-ray input ends the load stage", in(0x4040), 5, {0, 1, 3, 7, 0, 0}, 0x0060, {}},
      {"x-ray requested", none, 5, {0, 1, 3, 7, 1, 0}, 0x4060, {}},
      {"x-ray levelling", none, 3005, {0, 1, 3, 7, 2, 0}, 0x4060, levelling(450.0f)},
      {"x-ray move", motion(0x804), 5, {0, 1, 3, 7, 3, 0}, 0x4060, runTask(1, 4)},
      {"at the x-ray position", motion(0x804), 5, {0, 1, 3, 7, 5, 0}, 0x8520, {}},
      {"settled at x-ray", in(0x4000), 1010, {0, 1, 3, 7, 5, 0}, 0x0120, {}},
      {"correction",
       [&] {
         // With a correction ready, the load stage passes straight to 7 and the x-ray stage loads
         // the plan, as the rows after the chain reset show.
         correct({target.begin(), target.end()});
         m_chair->planSegments();  // the worker's job, run here
       },
       5,
       {0, 1, 3, 7, 5, 0},
       0x00A0,
       {}},
      {"load pressed", in(0x4080), 5, {0, 1, 3, 1, 5, 0}, 0x40A0, {}},
      {"and released within 3 s: chain reset", in(0x4000), 5, {0, 1, 3, 0, 0, 0}, 0x00A0, {}},
      {"load passes", none, 5, {0, 1, 3, 7, 0, 0}, 0x00A0, {}},
      {"x-ray loads the correction", none, 5, {0, 1, 3, 7, 7, 0}, 0x00A0, correction},
      {"treat requested", in(0x4020), 5, {0, 1, 3, 7, 7, 1}, 0x40A0, {}},
      {"treat move", none, 3005, {0, 1, 3, 7, 7, 3}, 0x40A0, runTask(10, 5)},
      {"at the treatment position", motion(0x804), 5, {0, 1, 3, 7, 7, 5}, 0x8460, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    row.act();
    // Taken after the action and before the steps, so writes recorded up to here, the action's own
    // included, don't count as the chair's reaction.
    m_writes.take();
    run(std::max(row.ms, 5));
    const std::vector<std::string> writes = m_writes.take();
    EXPECT_EQ(states(), row.states);
    // The states held in the object and those published to clients are checked separately, since
    // one could change without the other.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(published(kSubwireNames[i]), row.states[i]);
    if (row.outputs >= 0) {
      EXPECT_EQ(m_chair->outputWord(), row.outputs);
    }
    if (row.writes == correction) {
      // The plan is read here, after the step that sent it, and compared with the complete list of
      // task writes in order.
      EXPECT_EQ(taskWrites(writes), loaded());
    } else if (row.writes != any) {
      EXPECT_EQ(taskWrites(writes), row.writes);
    }
  }
  EXPECT_TRUE(logged("TREAT COMPLETE!!!"));
  EXPECT_TRUE(m_chair->atTreatPosition());
  // The output channel carries the word the step wrote.
  EXPECT_EQ(channel("modbusOutputs")->value().intValue(), 0x8460);
}

// Checks both sides of the limit on a fresh chair. After 2900 ms a release drops the request and
// the home machine returns to 0 with no write. After 3005 ms homing has begun, and a release no
// longer stops it, so the state stays 2.
TEST_F(ChairStateTest, AHomeRequestIsGrantedOnlyWhenHeldLongerThanThreeSeconds) {
  struct Case {
    int holdMs;
    int homeAfterRelease;
    std::vector<std::string> writes;
  };
  const Case table[] = {{2900, 0, {}}, {3005, 2, each("HOME_MOVE_", "1")}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.holdMs);
    ASSERT_EQ(buildChair(), "");
    startByHand();
    setAll("MODBUS_DRVSTAT_", 1);
    setInputs(0x4000);
    // Enables the chair one step before the home input comes on, so the request meets an enabled
    // chair.
    step();
    setInputs(0x4001);
    // This step sees the request and starts the hold; the case's time is counted after it.
    step();
    run(c.holdMs);
    setInputs(0x4000);
    step();
    EXPECT_EQ(states()[2], c.homeAfterRelease);
    EXPECT_EQ(only(m_writes.take(), "HOME_MOVE"), c.writes);
    TearDown();
    SetUp();
  }
}

TEST_F(ChairStateTest, JogInputsAreTakenInPriorityOrder) {
  ASSERT_EQ(buildChair(), "");
  startByHand();
  toLoadPosition();
  ASSERT_EQ(states(), (std::vector<int>{0, 1, 3, 5, 0, 0}));
  struct Case {
    int jogs;
    int outputs;  // the jog bits
  };
  // A before B before C before D; C and D also light 0x1.
  const Case table[] = {{0x4 | 0x2, 0x2}, {0x2 | 0x10, 0x4}, {0x10 | 0x8, 0x11}, {0x8, 0x9}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.jogs);
    setInputs(0x4000 | c.jogs);
    step(2);
    EXPECT_EQ(states()[3], 6);
    // The mask 0x1E covers the four jog bits, so a second jog lit by mistake fails the test. 0x1
    // is left out and checked separately for C and D.
    EXPECT_EQ(m_chair->outputWord() & 0x1E, c.outputs & 0x1E);
    if (c.outputs & 0x1) {
      EXPECT_EQ(m_chair->outputWord() & 0x1, 0x1);
    }
    setInputs(0x4000);
    step(2);
    EXPECT_EQ(states()[3], 5);
    // State 5 clears the four jog outputs; 0x1 is not among them.
    EXPECT_EQ(m_chair->outputWord() & 0x1E, 0);
  }
}

// A pause keeps the granted request: pressing again resumes levelling in one step, without another
// 3 s hold, and sends the levelling writes again.
TEST_F(ChairStateTest, ReleasingTheLoadInputWhileLevellingPauses) {
  ASSERT_EQ(buildChair(), "");
  startByHand();
  toHomed();
  setInputs(0x4080);
  step();
  run(3005);
  ASSERT_EQ(states()[3], 2);
  m_writes.take();

  // Keeps 0x4000 set so that only the load request goes away; dropping the enable as well would
  // reset the chain instead of pausing the stage.
  setInputs(0x4000);
  step();
  EXPECT_EQ(states()[3], 4);
  m_writes.take();
  // Each step writes the output word twice: 0x420, which is the lamp 0x20 plus the hold bit 0x400,
  // and then 0x20 (32) alone. Three rounds show that this repeats for as long as the pause lasts.
  for (int i = 0; i < 3; ++i) {
    step();
    // Hold set by the paused stage, cleared at the step's end.
    EXPECT_THAT(only(m_writes.take(), "modbusOutputs"),
                ElementsAre("modbusOutputs=" + std::to_string(0x420), "modbusOutputs=32"));
  }

  setInputs(0x4080);
  step();
  EXPECT_EQ(states()[3], 2);
  EXPECT_EQ(taskWrites(m_writes.take()), levelling(450.0f));
}

// A warning code alone is enough for a fault. A clear does not wait for the code to go: it leaves
// the fault state, and the next step faults again if the code is still there.
TEST_F(ChairStateTest, AWarningOnlyFaultsAndClearingRetriesWhileCodesStay) {
  ASSERT_EQ(buildChair(), "");
  startByHand();
  toHomed();
  ASSERT_EQ(states(), (std::vector<int>{0, 1, 3, 0, 0, 0}));
  m_writes.take();

  setCodes("DRV_WARNINGS_2", {0, 7});
  step();
  // The fault returns the five other machines to 0 in the same step, and each drive is disabled.
  EXPECT_EQ(states(), (std::vector<int>{2, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(logged("Warning on AKD[1]: 7"));
  EXPECT_EQ(only(m_writes.take(), "DRV_EN_DIS"), each("DRV_EN_DIS_", "0"));

  // A clear written false clears like true; the drives get their pulse.
  channel(chairChannelName("digital_out_op_clear_error"))->setBooleanValue(false);
  step();
  EXPECT_EQ(states()[0], 0);
  // The disables for the five drives come first, then the five enables, so they are not paired
  // drive by drive.
  EXPECT_EQ(only(m_writes.take(), "DRV_EN_DIS"),
            each("DRV_EN_DIS_", "0") + each("DRV_EN_DIS_", "1"));
  // The code is still there: logged again, fault again.
  step();
  EXPECT_EQ(states()[0], 2);
  // Three steps have run with the code present but it was logged twice: once for each entry into
  // the fault, not for the step that cleared it.
  EXPECT_EQ(loggedCount("Warning on AKD[1]: 7"), 2u);

  // With the codes gone before the next step, the clear holds and the chain can climb again.
  setCodes("DRV_WARNINGS_2", {0, 0, 0});
  channel(chairChannelName("digital_out_op_clear_error"))->setBooleanValue(true);
  step(3);
  // The latches survived: the chain passes home again without homing.
  EXPECT_EQ(states(), (std::vector<int>{0, 1, 3, 0, 0, 0}));
  // Home state 3 was reached without a homing command, so the homed mark came through the fault.
  EXPECT_TRUE(only(m_writes.take(), "HOME_MOVE").empty());
}

// Homing counts as a move: one drive losing its enable there must fault the whole chair, with both
// a code and a text for the panel.
TEST_F(ChairStateTest, ADisabledDriveDuringAMoveIsAFault) {
  ASSERT_EQ(buildChair(), "");
  startByHand();
  setAll("MODBUS_DRVSTAT_", 1);
  setInputs(0x4001);
  step();
  setInputs(0x4001 | 0x4000);
  step();
  run(3005);
  ASSERT_EQ(states()[2], 2);
  channel("MODBUS_DRVSTAT_3")->setIntValue(0);
  step();
  EXPECT_EQ(states()[0], 2);
  EXPECT_EQ(published("int_in_op_error_code"), 500);
  EXPECT_EQ(channel(chairChannelName("string_in_op_error_description"))->value().stringValue(),
            std::string("AKD not enabled in moving state"));
}

TEST_F(ChairStateTest, DeclaringPositionsAndOtherCommands) {
  ASSERT_EQ(buildChair(), "");
  startByHand();
  toHomed();
  // 0x3E0 covers the five lamp bits 0x20 to 0x200, so comparing under the mask also shows that no
  // second lamp is lit.
  ASSERT_EQ(m_chair->outputWord() & 0x3E0, 0x20);

  // 2 withdraws homing at once; the stages run on until the chain resets.
  channel(chairChannelName("int_out_set_state_position"))->setIntValue(2);
  step();
  EXPECT_EQ(m_chair->outputWord() & 0x3E0, 0x200);
  EXPECT_EQ(states()[2], 3);
  // Dropping the enable input for a step resets the chain. Once it is enabled again, the home
  // machine starts from 0 because the homed mark was withdrawn.
  setInputs(0);
  step();
  setInputs(0x4000);
  step(3);
  EXPECT_EQ(states(), (std::vector<int>{0, 1, 0, 0, 0, 0}));

  EXPECT_FALSE(channel(chairChannelName("int_out_set_state_position"))->setIntValue(5));
  EXPECT_TRUE(logged("int_out_set_state_position command unknown"));
  // 1 declares the treatment position; with start requested and the enable
  // input off, the enable machine waits for the operator (2).
  channel(chairChannelName("int_out_set_state_position"))->setIntValue(1);
  EXPECT_TRUE(m_chair->atTreatPosition());
  // Being declared at the treatment position does not stand in for a planned correction.
  EXPECT_FALSE(m_chair->correctionReady());
  channel(chairChannelName("digital_out_start"))->setBooleanValue(true);
  EXPECT_TRUE(m_chair->startRequested());
  setInputs(0);
  step(2);
  EXPECT_EQ(states()[1], 2);

  // Geometry: the parent's field changes and is published; a value that is
  // not finite is refused; the load offset is not a command.
  // The refused writes say so to the writer.
  EXPECT_EQ(channel(chairChannelName("analog_out_seatbase"))->setFloatValue(360.0f).Status, None);
  // The value is built by hand so that NaN can be sent through the general setValue() path as a
  // float.
  VantorDDS::PropertyValue notFinite;
  notFinite.floatValue(NAN);
  EXPECT_FALSE(channel(chairChannelName("analog_out_rodlength2"))->setValue(notFinite));
  EXPECT_NE(channel(chairChannelName("analog_out_loadpositionoffset"))->setFloatValue(1.0f).Status,
            None);
  step();
  EXPECT_EQ(m_chair->geometry().seatbase, 360.0f);
  EXPECT_EQ(channel(chairChannelName("analog_out_seatbase"))->value().floatValue(), 360.0f);
  // Still the default, so the refused NaN did not reach the field.
  EXPECT_EQ(m_chair->geometry().rodlength2, 302.5f);
  EXPECT_EQ(m_chair->geometry().loadpositionoffset, 400.0f);
  EXPECT_TRUE(logged("[chairstate] Unimplemented command received"));
}

// The load machine's bad value faults inside setLoadState() itself, before any step, while a bad
// operation state is found by the next step.
TEST_F(ChairStateTest, StateValuesOutsideTheTablesFault) {
  ASSERT_EQ(buildChair(), "");
  startByHand();
  m_chair->setLoadState(9);
  EXPECT_EQ(published("int_in_op_error_code"), 423);
  EXPECT_EQ(states()[0], 2);
  // The bad value is kept and not put back to 0, so it can still be read after the fault.
  EXPECT_EQ(states()[3], 9);
  // The first fault has to be cleared before the second is provoked, or the final state 2 would
  // prove nothing.
  channel(chairChannelName("digital_out_op_clear_error"))->setBooleanValue(true);
  step();
  m_chair->setOpState(7);
  step();
  EXPECT_EQ(published("int_in_op_error_code"), 400);
  EXPECT_EQ(channel(chairChannelName("string_in_op_error_description"))->value().stringValue(),
            std::string("processOpState() unknown state"));
  EXPECT_EQ(states()[0], 2);
}

}  // namespace

}  // namespace chairstatetest_cpp
