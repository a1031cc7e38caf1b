// The software control loop in process: a plant closing the loop, the period
// and its rounding to the tick, the clamps, disabling, creation errors and
// tuning writes saved into the system description.
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <cfloat>
#include <cmath>

#include "Eventually.h"
#include "IDeviceFixture.h"
#include "KELTimer.h"
#include "idevices/pidcontrol.h"

namespace pidcontroltest_cpp {

namespace {

using namespace idevicetest;
using testsupport::eventually;

// An injected wall clock that moves only when the test moves it.
std::atomic<int64_t> g_nowMs{0};
// Splits milliseconds into seconds and microseconds: 1000095 gives 1000 s and 95000 us.
KELWallTime testClock() {
  const int64_t ms = g_nowMs.load();
  return KELWallTime{ms / 1000, static_cast<int32_t>((ms % 1000) * 1000)};
}

// pv and output cells of a memory block and one loop with every tuning channel.
std::string description(const std::string& loopAttributes) {
  // The first literal stops inside the pidcontrol start tag, so loopAttributes has to be attribute
  // text such as period="20" and must not close the tag.
  return R"(<system type="vantor"><interpreter><devices>
    <memblock name="mb" type="memblock" size="2"><channels>
      <channel name="pv" wire="analog_out_1"/><channel name="out" wire="analog_out_2"/>
    </channels></memblock>
    <pidcontrol name="oven" type="pidcontrol" pvChannel="pv" outputChannel="out" )" +
         loopAttributes + R"(><channels>
      <channel name="sp" wire="analog_out_setpoint"/><channel name="kp" wire="analog_out_kp"/>
      <channel name="ki" wire="analog_out_ki"/><channel name="kd" wire="analog_out_kd"/>
      <channel name="en" wire="digital_out_enabled"/>
    </channels></pidcontrol>
  </devices></interpreter></system>)";
}

// Counts the updates of a channel and keeps the last value.
class counter : public KELClientHandler<channels::channel> {
 public:
  void clientUpdate(channels::channel& c) override {
    // The value is stored before the count is raised, so a test that has seen count reach n can
    // read the value of that update from last.
    last.store(c.floatValue());
    count.fetch_add(1);
  }
  std::atomic<int> count{0};
  std::atomic<float> last{0.0f};
};

// A first-order plant: each new output moves the process value half-way to it.
class plant : public KELClientHandler<channels::channel> {
 public:
  // Holds the pv channel by shared pointer, so the channel lives at least as long as the plant.
  explicit plant(channels::channelPtr pv) : m_pv(std::move(pv)) {}
  void clientUpdate(channels::channel& out) override {
    // With the output held at 10 the value goes 0, 5, 7.5, 8.75 and so on.
    m_value += (out.floatValue() - m_value) * 0.5f;
    // Writing pv from within the output's update closes the loop: the next step computes its error
    // from this value.
    m_pv->setFloatValue(m_value);
  }

 private:
  channels::channelPtr m_pv;
  float m_value = 0.0f;  // the worker's only
};

class PidControlTest : public IDeviceFixture {
 protected:
  void TearDown() override {
    // The base class stops the engine first. Restoring the real clock before that would make time
    // jump under a running loop.
    IDeviceFixture::TearDown();
    SetKELWallClock(nullptr);
  }

  std::shared_ptr<pidcontrol> loop(const std::shared_ptr<engineX5>& engine) {
    return std::dynamic_pointer_cast<pidcontrol>(engine->idevice("oven"));
  }
};

// Runs on the real clock, unlike the tests that inject one. At the set point the error is zero, so
// the proportional part vanishes and the integral has to supply the whole output of 10.
TEST_F(PidControlTest, APlantConvergesToTheSetPoint) {
  auto engine = load(description(R"(period="20" Kp="0.5" Ki="5" Kd="0")"));
  plant process(engine->channel("pv"));
  engine->channel("out")->addClientHandler(&process);
  ASSERT_EQ(engine->channel("sp")->setFloatValue(10.0f).Status, None);
  ASSERT_TRUE(engine->start());
  // The plant's first value may come after the loop's first output.
  auto near = [&](const char* name) {
    // The discriminator is checked first because a channel without a value has nothing to compare.
    const auto c = engine->channel(name);
    return c->value()._d() != 0 && std::fabs(c->floatValue() - 10.0f) < 0.05f;
  };
  // Both channels have to be near 10 in the same poll; the process value alone could be passing
  // through the set point while the output is still far off.
  EXPECT_TRUE(eventually(
      [&] { return loop(engine)->loop().output.load() > 0 && near("pv") && near("out"); }, 60));
  // Stopping comes before removing the handler, so the worker can no longer call into the plant,
  // which lives on this stack frame.
  engine->stop();
  engine->channel("out")->removeClientHandler(&process);
}

// A step needs more elapsed time than the period, but its arithmetic uses the nominal period: 96
// ms pass and the integral still grows by 0.095.
TEST_F(PidControlTest, ThePeriodIsCheckedOnTheTickAndUsedInSeconds) {
  g_nowMs = 1000000;
  SetKELWallClock(&testClock);
  auto engine = load(description(R"(period="95" Kp="1" Ki="1" Kd="0.5")"));
  counter out;
  engine->channel("out")->addClientHandler(&out);
  engine->channel("sp")->setFloatValue(1.0f);
  ASSERT_TRUE(engine->start());
  // The shared pointer returned by loop() is gone after this statement; the reference stays good
  // because the engine holds the device.
  const pidstate& s = loop(engine)->loop();
  // The attribute is in milliseconds and is in seconds once the loop has started.
  EXPECT_FLOAT_EQ(s.period.load(), 0.095f);

  // 95 ms is not more than the period: no step on any tick.
  g_nowMs += 95;
  // This sleep is real time: the worker gets to tick while the injected clock stands still at
  // exactly 95 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(out.count.load(), 0);
  // Now 96 ms have passed, which is more than 95, so the next tick steps.
  g_nowMs += 1;
  ASSERT_TRUE(eventually([&] { return out.count.load() == 1; }));
  // pv was never written and counts as 0, so the error is 1 and the integral is 1 * 0.095.
  EXPECT_FLOAT_EQ(s.integral.load(), 0.095f);
  EXPECT_FLOAT_EQ(s.derivative.load(), 1.0f / 0.095f);  // previous error 0
  // Proportional 1, integral 0.095 and derivative part 0.5 * 10.526 = 5.263 add up to about 6.358.
  EXPECT_FLOAT_EQ(out.last.load(), 1.0f + 0.095f + 0.5f / 0.095f);

  // The timer restarted at that step.
  g_nowMs += 96;
  ASSERT_TRUE(eventually([&] { return out.count.load() == 2; }));
  // The error is still 1, so the integral gains another 0.095 and the derivative falls to 0,
  // leaving 1.19.
  EXPECT_FLOAT_EQ(s.integral.load(), 0.19f);
  EXPECT_FLOAT_EQ(s.derivative.load(), 0.0f);
  EXPECT_FLOAT_EQ(out.last.load(), 1.0f + 0.19f);
  engine->stop();
  engine->channel("out")->removeClientHandler(&out);
}

// Without an outputMin attribute the lower clamp is FLT_MIN, about 1.2e-38, so the output cannot
// go negative. The clamp applies to the integral as well as to the output.
TEST_F(PidControlTest, DefaultLowerClampIsTheSmallestPositiveFloatAndDisableFreezes) {
  g_nowMs = 5000000;
  SetKELWallClock(&testClock);
  auto engine = load(description(R"(period="50" Kp="2" Ki="1" Kd="0")"));
  counter out;
  engine->channel("out")->addClientHandler(&out);
  engine->channel("pv")->setFloatValue(5.0f);
  ASSERT_TRUE(engine->start());
  const pidstate& s = loop(engine)->loop();
  // A process value written before the start is already in the loop's state.
  EXPECT_FLOAT_EQ(s.pv.load(), 5.0f);

  g_nowMs += 51;
  ASSERT_TRUE(eventually([&] { return out.count.load() == 1; }));
  // The set point is 0 and pv is 5, so the error is -5. The integral would be -5 * 0.05 = -0.25
  // and the output below -10; both are raised to the clamp, hence the exact comparison.
  EXPECT_EQ(out.last.load(), FLT_MIN);
  EXPECT_EQ(s.integral.load(), FLT_MIN);
  EXPECT_FLOAT_EQ(s.previousError.load(), -5.0f);

  // Disabled: no step, the output and the loop state keep their values.
  engine->channel("en")->setBooleanValue(false);
  // Read without waiting: the write has to reach the loop's state before setBooleanValue returns.
  EXPECT_EQ(s.enabled.load(), 0u);
  EXPECT_FALSE(engine->channel("en")->booleanValue());
  engine->channel("pv")->setFloatValue(0.0f);
  engine->channel("sp")->setFloatValue(3.0f);
  g_nowMs += 500;
  // Ten periods have passed on the injected clock, and this real pause gives the worker ticks in
  // which a step would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(out.count.load(), 1);
  // The integral did not wind up on the new error of 3 while the loop was off.
  EXPECT_EQ(s.integral.load(), FLT_MIN);
  EXPECT_FLOAT_EQ(s.previousError.load(), -5.0f);

  // Enabled again: the timer ran on, so the first tick steps at once.
  engine->channel("en")->setBooleanValue(true);
  // The clock is not moved here; the 500 ms that passed while disabled are enough for the step.
  ASSERT_TRUE(eventually([&] { return out.count.load() == 2; }));
  EXPECT_FLOAT_EQ(s.error.load(), 3.0f);
  // The long gap counts as one period: 6 from the gain plus 3 * 0.05 = 0.15 on the frozen integral
  // gives 6.15.
  EXPECT_FLOAT_EQ(out.last.load(), 2.0f * 3.0f + (FLT_MIN + 3.0f * 0.05f));

  // Once stopped, the loop writes nothing more.
  engine->stop();
  // Taken after the stop, so a step finished just before it is not mistaken for a late write.
  const int written = out.count.load();
  g_nowMs += 500;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(out.count.load(), written);
  engine->channel("out")->removeClientHandler(&out);
}

// With Ki and Kd at 0 the output is 4 in each run, whatever integral or previous error is left
// from the run before.
TEST_F(PidControlTest, ALaterStartRunsTheStoppedLoopAgain) {
  g_nowMs = 7000000;
  SetKELWallClock(&testClock);
  auto engine = load(description(R"(period="50" Kp="1" Ki="0" Kd="0")"));
  counter out;
  engine->channel("out")->addClientHandler(&out);
  engine->channel("pv")->setFloatValue(0.0f);
  engine->channel("sp")->setFloatValue(4.0f);
  for (int run = 1; run <= 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ASSERT_TRUE(engine->start());
    g_nowMs += 51;
    // One move of 51 ms allows one step of the 50 ms loop, so the total count equals the run
    // number.
    ASSERT_TRUE(eventually([&] { return out.count.load() == run; }));
    EXPECT_FLOAT_EQ(out.last.load(), 4.0f);
    ASSERT_TRUE(engine->stop());
  }
  engine->channel("out")->removeClientHandler(&out);
}

// Calls the creator directly with a hand-made table, without an engine. A missing attribute or
// unknown channel is named in the error, while every malformed number gives the same parsing text.
TEST_F(PidControlTest, CreationReadsAttributesOrRefusesThem) {
  struct Case {
    const char* attributes;
    std::string thrown;  // empty: made
  };
  const std::string parsing = "[EXCEPTION] error: pidcontrol xml parsing error: p";
  // Refused as malformed are text without a leading number, a period of zero or less, 1e60, which
  // overflows a float, and "true" for enabled. The last case is accepted: " 250ms" is read as 250,
  // its leading blank and trailing letters ignored.
  const Case cases[] = {
      {R"(outputChannel="out" period="100" Kp="1" Ki="0" Kd="0")",
       "[EXCEPTION] error: pidcontrol pvChannel attribute not defined in: p"},
      {R"(pvChannel="nope" outputChannel="out" period="100" Kp="1" Ki="0" Kd="0")",
       "[EXCEPTION] error: pidcontrol input channel name: nope does not exist in table"},
      {R"(pvChannel="pv" period="100" Kp="1" Ki="0" Kd="0")",
       "[EXCEPTION] error: pidcontrol outputChannel attribute not defined in: p"},
      {R"(pvChannel="pv" outputChannel="out" Kp="1" Ki="0" Kd="0")",
       "[EXCEPTION] error: pidcontrol period attribute not defined in: p"},
      {R"(pvChannel="pv" outputChannel="out" period="100" Kp="1" Ki="0")",
       "[EXCEPTION] error: pidcontrol Kd attribute not defined in: p"},
      {R"(pvChannel="pv" outputChannel="out" period="100" Kp="abc" Ki="0" Kd="0")", parsing},
      {R"(pvChannel="pv" outputChannel="out" period="100" Kp="1" Ki="0" Kd="0" outputMax="x")",
       parsing},
      {R"(pvChannel="pv" outputChannel="out" period="100" Kp="1" Ki="0" Kd="0" enabled="true")",
       parsing},
      {R"(pvChannel="pv" outputChannel="out" period="0" Kp="1" Ki="0" Kd="0")", parsing},
      {R"(pvChannel="pv" outputChannel="out" period="-20" Kp="1" Ki="0" Kd="0")", parsing},
      {R"(pvChannel="pv" outputChannel="out" period="1e60" Kp="1" Ki="0" Kd="0")", parsing},
      {R"(pvChannel="pv" outputChannel="out" period=" 250ms" Kp="2.5" Ki="0.5" Kd="0.125"
          outputMin="-10" outputMax="10" enabled="0")",
       ""},
  };
  channels::channelTable table;
  // The table holds just pv and out, which is why the name "nope" is refused.
  table["pv"] = std::make_shared<channels::channel>("pv", "analog_out_1", "mb", "memblock", "",
                                                    KEL_ChannelAnalog, KEL_ChannelOut);
  table["out"] = std::make_shared<channels::channel>("out", "analog_out_2", "mb", "memblock", "",
                                                     KEL_ChannelAnalog, KEL_ChannelOut);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    const std::string element = std::string("<pidcontrol name=\"p\" ") + c.attributes + "/>";
    const XMLNode node = XMLNode::parseString(element.c_str());
    if (!c.thrown.empty()) {
      EXPECT_EQ(thrownText([&] { pidcontrol::createpidcontrol(table, "p", node); }), c.thrown);
      continue;
    }
    auto made =
        std::dynamic_pointer_cast<pidcontrol>(pidcontrol::createpidcontrol(table, "p", node));
    ASSERT_TRUE(made);
    const pidstate& s = made->loop();
    EXPECT_EQ(made->itype(), interpreterdevice::PIDCONTROL);
    // Still in milliseconds here; the loop has not been started.
    EXPECT_EQ(s.period.load(), 250.0f);
    EXPECT_EQ(s.Kp.load(), 2.5f);
    EXPECT_EQ(s.Ki.load(), 0.5f);
    EXPECT_EQ(s.Kd.load(), 0.125f);
    EXPECT_EQ(s.outputMin.load(), -10.0f);
    EXPECT_EQ(s.outputMax.load(), 10.0f);
    EXPECT_EQ(s.enabled.load(), 0u);
    EXPECT_EQ(s.setpoint.load(), 0.0f);
    // Set point, three gains and enabled: the five wires exist although the element declares no
    // channels.
    EXPECT_EQ(made->getWireMap().size(), 5u);
  }
}

// Every element and attribute of two descriptions, compared by python3's own
// XML reader; prints the loop's Kp in the second and any other difference.
std::string compareDescriptions(const fs::path& before, const fs::path& after) {
  // Kp is printed and then dropped from both attribute sets, so a result of just the Kp line means
  // that all else is equal. The walk does not go below an element whose tag or number of children
  // differs.
  const std::string script = R"(
import sys, xml.etree.ElementTree as ET
a = ET.parse(sys.argv[1]).getroot(); b = ET.parse(sys.argv[2]).getroot()
def walk(x, y, path):
    if x.tag != y.tag:
        print('tag', path); return
    ax, by = dict(x.attrib), dict(y.attrib)
    if x.tag == 'pidcontrol':
        print('Kp=' + by.get('Kp', '')); ax.pop('Kp', None); by.pop('Kp', None)
    if ax != by: print('attributes', path, ax, by)
    if (x.text or '').strip() != (y.text or '').strip(): print('text', path)
    if len(x) != len(y):
        print('children', path); return
    for c, d in zip(x, y): walk(c, d, path + '/' + c.tag)
walk(a, b, a.tag)
)";
  const fs::path file = before.parent_path() / "compare.py";
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before python reads it.
  std::ofstream(file) << script;
  // Error output is merged in, so a file that fails to parse shows up as unexpected text instead
  // of an empty result.
  const std::string command = std::string(OSTRO_PYTHON) + " " + file.string() + " " +
                              before.string() + " " + after.string() + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "popen failed";
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  pclose(pipe);
  return output;
}

TEST_F(PidControlTest, AGainWriteIsSavedAndChangesNothingElse) {
  auto engine =
      load(description(R"(period="100" Kp="1" Ki="0.25" Kd="0" outputMax="1000" enabled="1")"));
  const fs::path before = m_dir / "before.xml";
  // Copied before the start, so a change made to the description by starting the engine would show
  // too.
  fs::copy_file(m_config, before);
  ASSERT_TRUE(engine->start());

  // The set point is never saved.
  engine->channel("sp")->setFloatValue(7.0f);
  EXPECT_EQ(loop(engine)->loop().setpoint.load(), 7.0f);
  EXPECT_EQ(engine->channel("sp")->floatValue(), 7.0f);
  // The file still holds the original gain after the start and the set point write.
  EXPECT_EQ(compareDescriptions(before, m_config), "Kp=1\n");
  for (const std::string& line : logcapture::texts())
    EXPECT_EQ(line.find("[pidcontrol] Success"), std::string::npos) << line;

  engine->channel("kp")->setFloatValue(2.5f);
  EXPECT_EQ(loop(engine)->loop().Kp.load(), 2.5f);
  EXPECT_EQ(engine->channel("kp")->floatValue(), 2.5f);
  // Compared without waiting: the gain has to be in the file by the time setFloatValue returns.
  EXPECT_EQ(compareDescriptions(before, m_config), "Kp=2.5\n");
  EXPECT_TRUE(logcapture::has(
      "[pidcontrol] Success writing pidcontrol parameter to XML configuration: oven, Kp, 2.5"));

  // The published tuning after start.
  EXPECT_EQ(engine->channel("ki")->floatValue(), 0.25f);
  EXPECT_TRUE(engine->channel("en")->booleanValue());
  engine->stop();
}

TEST_F(PidControlTest, AFailedSaveIsLoggedAndTheValueStaysInForce) {
  auto engine = load(description(R"(period="100" Kp="1" Ki="0" Kd="0")"));
  // With the description gone the save has nothing to update. The engine is loaded but not
  // started, and tuning writes are handled all the same.
  fs::remove(m_config);
  engine->channel("kd")->setFloatValue(0.75f);
  // A failed save does not roll the gain back.
  EXPECT_EQ(loop(engine)->loop().Kd.load(), 0.75f);
  EXPECT_TRUE(logcapture::has(
      "[pidcontrol] Error writing pidcontrol parameter to XML configuration: oven, Kd, 0.75"));
  engine->channel("en")->setBooleanValue(false);
  // A boolean is reported as a number, here 0 for false, the form the enabled attribute also
  // takes.
  EXPECT_TRUE(logcapture::has(
      "[pidcontrol] Error writing pidcontrol parameter to XML configuration: oven, enabled, 0"));
}

}  // namespace

}  // namespace pidcontroltest_cpp
