// Sequence kinds on the shared 10 ms worker, timed by an injected wall clock:
// end-station tasks, the motor-generator on and off series, pause and resume,
// a new request in the middle of a running one, and engines torn down while
// sequences run.
#include <gtest/gtest.h>

#include <atomic>

#include "Eventually.h"
#include "IDeviceFixture.h"
#include "KELTimer.h"
#include "idevices/CustomSequenceIDevice.h"

namespace sequencetest_cpp {

namespace {

using namespace idevicetest;
using testsupport::eventually;

std::atomic<int64_t> g_nowMs{0};
KELWallTime testClock() {
  const int64_t ms = g_nowMs.load();
  return KELWallTime{ms / 1000, static_cast<int32_t>((ms % 1000) * 1000)};
}

std::string channelsOf(const std::string& prefix, const std::vector<std::string>& wires) {
  std::string text = "<channels>";
  for (const std::string& w : wires)
    text += "<channel name='" + prefix + w + "' wire='" + w + "'/>";
  return text + "</channels>";
}

const std::vector<std::string> kBase = {"int_out_sequence_number", "int_in_functional_state",
                                        "digital_out_pause", "digital_out_resume"};
const std::vector<std::string> kEndStation = {
    "digital_out_move_to_home", "digital_out_move_to_load",  "digital_out_move_to_implant",
    "digital_out_move_to_scan", "digital_out_move_to_abort", "digital_in_task_start",
    "digital_in_task_abort",    "digital_in_task_bit_0",     "digital_in_task_bit_1"};
const std::vector<std::string> kMotorgen = {
    "digital_in_on_1",  "digital_in_on_2",  "digital_in_on_3",        "digital_in_off_1",
    "digital_in_off_2", "digital_in_off_3", "digital_out_on_status_1"};

std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string description() {
  return "<system type='vantor'><interpreter><devices>"
         "<sequence_endstation name='es' type='sequence_endstation'>" +
         channelsOf("es_", join(kBase, kEndStation)) +
         "</sequence_endstation>"
         "<sequence_motorgen name='mg' type='sequence_motorgen'>" +
         channelsOf("mg_", join(kBase, kMotorgen)) +
         "</sequence_motorgen>"
         "<valve_2r name='v' type='valve_2r'>" +
         channelsOf("v_", {"digital_out_proxy_open", "analog_in_state"}) +
         "</valve_2r></devices></interpreter></system>";
}

class SequenceTest : public IDeviceFixture {
 protected:
  void SetUp() override {
    IDeviceFixture::SetUp();
    g_nowMs = 20000000;
    SetKELWallClock(&testClock);
  }
  void TearDown() override {
    IDeviceFixture::TearDown();
    SetKELWallClock(nullptr);
  }

  bool boolOf(const std::string& name) {
    channels::channelPtr c = m_engine->channel(name);
    return c->value()._d() != VantorDDS::kind::None && c->booleanValue();
  }
  int intOf(const std::string& name) {
    channels::channelPtr c = m_engine->channel(name);
    return c->value()._d() == VantorDDS::kind::None ? -1 : c->intValue();
  }
  // Waits (bounded) until every named channel reads as given.
  bool reads(const std::vector<std::pair<std::string, bool>>& expected) {
    return eventually([&] {
      for (const auto& [name, value] : expected)
        if (boolOf(name) != value) return false;
      return true;
    });
  }
  bool readsInt(const std::string& name, int value) {
    return eventually([&] { return intOf(name) == value; });
  }
  std::shared_ptr<CustomSequenceIDevice> sequence(const std::string& name) {
    return std::dynamic_pointer_cast<CustomSequenceIDevice>(m_engine->idevice(name));
  }

  std::shared_ptr<engineX5> m_engine;
};

TEST_F(SequenceTest, EndStationTasksHoldTheirCodeThenReportReached) {
  m_engine = load(description());
  ASSERT_TRUE(CustomSequenceIDevice::sequencesRunning());  // from initialize, before start
  auto es = sequence("es");

  m_engine->channel("es_int_out_sequence_number")->setIntValue(3);
  ASSERT_TRUE(reads({{"es_digital_in_task_bit_0", true},
                     {"es_digital_in_task_bit_1", false},
                     {"es_digital_in_task_start", true}}));
  ASSERT_TRUE(readsInt("es_int_in_functional_state", 1));
  g_nowMs += 250;  // not more than time_switch yet
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(boolOf("es_digital_in_task_start"));
  g_nowMs += 1;
  ASSERT_TRUE(readsInt("es_int_out_sequence_number", 0));
  EXPECT_TRUE(reads({{"es_digital_in_task_bit_0", false},
                     {"es_digital_in_task_start", false},
                     {"es_digital_out_move_to_implant", true}}));
  EXPECT_TRUE(readsInt("es_int_in_functional_state", 0));
  EXPECT_EQ(es->sequenceNumber(), 0);

  // An unknown task clears the move-to outputs and completes reaching none.
  m_engine->channel("es_int_out_sequence_number")->setIntValue(7);
  ASSERT_TRUE(reads({{"es_digital_out_move_to_implant", false}}));
  ASSERT_TRUE(readsInt("es_int_in_functional_state", 1));
  g_nowMs += 251;
  ASSERT_TRUE(readsInt("es_int_out_sequence_number", 0));
  for (const std::string& w : kEndStation) EXPECT_FALSE(boolOf("es_" + w)) << w;

  // Abort raises its own line.
  m_engine->channel("es_int_out_sequence_number")->setIntValue(5);
  ASSERT_TRUE(reads({{"es_digital_in_task_abort", true}}));
  g_nowMs += 251;
  EXPECT_TRUE(reads({{"es_digital_in_task_abort", false}, {"es_digital_out_move_to_abort", true}}));
}

TEST_F(SequenceTest, PauseResumeAndANewRequestRestartTheMachine) {
  m_engine = load(description());
  auto number = m_engine->channel("es_int_out_sequence_number");
  number->setIntValue(2);
  ASSERT_TRUE(reads({{"es_digital_in_task_bit_1", true}, {"es_digital_in_task_start", true}}));
  // A write of false pauses as well; the timer runs on meanwhile.
  m_engine->channel("es_digital_out_pause")->setBooleanValue(false);
  EXPECT_TRUE(sequence("es")->paused());
  g_nowMs += 1000;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(intOf("es_int_out_sequence_number"), 2);
  m_engine->channel("es_digital_out_resume")->setBooleanValue(false);
  ASSERT_TRUE(readsInt("es_int_out_sequence_number", 0));
  EXPECT_TRUE(boolOf("es_digital_out_move_to_load"));

  // A new request in the middle of a running one starts it from its first state.
  number->setIntValue(1);
  ASSERT_TRUE(readsInt("es_int_in_functional_state", 1));
  g_nowMs += 200;
  number->setIntValue(4);
  // The write put the machine back to its first state; the worker raises
  // the task lines, then starts the switch timer and leaves that state.
  ASSERT_TRUE(eventually([&] { return sequence("es")->functionalState() == 1; }));
  ASSERT_TRUE(reads({{"es_digital_in_task_bit_0", true}, {"es_digital_in_task_bit_1", true}}));
  g_nowMs += 200;  // 400 ms after the first request, 200 after the second
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_TRUE(boolOf("es_digital_in_task_start"));
  g_nowMs += 51;
  ASSERT_TRUE(readsInt("es_int_out_sequence_number", 0));
  EXPECT_TRUE(boolOf("es_digital_out_move_to_scan"));
  EXPECT_FALSE(boolOf("es_digital_out_move_to_home"));
}

TEST_F(SequenceTest, MotorGeneratorSwitchesUnitsOnOneByOneAndOffTogether) {
  m_engine = load(description());
  auto number = m_engine->channel("mg_int_out_sequence_number");
  number->setIntValue(1);
  for (int unit = 1; unit <= 3; ++unit) {
    SCOPED_TRACE(unit);
    const std::string on = "mg_digital_in_on_" + std::to_string(unit);
    ASSERT_TRUE(reads({{on, true}}));
    ASSERT_TRUE(readsInt("mg_int_in_functional_state", 2));
    if (unit < 3) {
      EXPECT_FALSE(boolOf("mg_digital_in_on_" + std::to_string(unit + 1)));
    }
    g_nowMs += 251;  // time_switch
    ASSERT_TRUE(readsInt("mg_int_in_functional_state", 3));
    g_nowMs += 3001;  // time_settle
  }
  ASSERT_TRUE(readsInt("mg_int_out_sequence_number", 0));
  EXPECT_TRUE(reads({{"mg_digital_in_on_1", true},
                     {"mg_digital_in_on_2", true},
                     {"mg_digital_in_on_3", true},
                     {"mg_digital_in_off_1", false}}));

  number->setIntValue(2);
  ASSERT_TRUE(reads({{"mg_digital_in_on_1", false},
                     {"mg_digital_in_on_3", false},
                     {"mg_digital_in_off_1", true},
                     {"mg_digital_in_off_3", true}}));
  g_nowMs += 251;
  ASSERT_TRUE(readsInt("mg_int_out_sequence_number", 0));
  EXPECT_TRUE(reads({{"mg_digital_in_off_1", false}, {"mg_digital_in_off_2", false}}));

  // Other requests never complete.
  number->setIntValue(5);
  g_nowMs += 10000;
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(intOf("mg_int_out_sequence_number"), 5);
  EXPECT_EQ(sequence("mg")->sequenceNumber(), 5);
}

TEST_F(SequenceTest, EnginesWithRunningSequencesAreTornDownAndStartedAgain) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    m_engine = load(description());
    ASSERT_TRUE(m_engine->start());
    m_engine->channel("es_int_out_sequence_number")->setIntValue(3);
    m_engine->channel("v_digital_out_proxy_open")->setBooleanValue(true);
    ASSERT_TRUE(reads({{"es_digital_in_task_start", true}}));
    if (round == 1) {
      // Dropped while its sequences run: the destroyed ones leave the pass.
      // The IDevices go first, as the engine's own tables drop them before
      // the channels they write.
      interpreterdevice::ideviceMap(idevicemap());
      m_engine.reset();
      testsupport::resetEngineState();
    } else {
      ASSERT_TRUE(m_engine->stop());
      EXPECT_FALSE(CustomSequenceIDevice::sequencesRunning());
      m_engine.reset();
      testsupport::resetEngineState();
    }
  }
}

}  // namespace

}  // namespace sequencetest_cpp
