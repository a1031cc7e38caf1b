// The control kinds: the shared pass, the quadrupole group and signal tower
// handler tables, the pulse command over named channels, the microwave duty
// cycle and the accelerator supplies, timed by an injected wall clock.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>

#include "Eventually.h"
#include "IDeviceFixture.h"
#include "IDeviceRig.h"
#include "KELTimer.h"
#include "idevices/ControlAccelIDevice.h"
#include "idevices/ControlIDevice.h"
#include "idevices/ControlMWDutyIDevice.h"
#include "idevices/ControlQuadsIDevice.h"
#include "idevices/ControlTowerIDevice.h"

namespace controltest_cpp {

namespace {

using namespace idevicetest;
using testsupport::eventually;

std::atomic<int64_t> g_nowMs{0};
KELWallTime testClock() {
  const int64_t ms = g_nowMs.load();
  return KELWallTime{ms / 1000, static_cast<int32_t>((ms % 1000) * 1000)};
}

// A control kind of the tests that records its passes.
std::mutex g_passMutex;
std::vector<std::string> g_passes;

class passrecorder : public ControlIDevice {
 public:
  explicit passrecorder(const XMLNode& node) : ControlIDevice(node) {}
  ~passrecorder() override { leaveControlList(); }
  void runControl() override {
    std::lock_guard<std::mutex> lock(g_passMutex);
    g_passes.push_back(name());
  }
};
const RuntimeIDeviceFactory::Registration<passrecorder> s_recorder("control_test_recorder");

std::vector<std::string> takePasses() {
  std::lock_guard<std::mutex> lock(g_passMutex);
  std::vector<std::string> passes;
  passes.swap(g_passes);
  return passes;
}

class ControlTest : public IDeviceFixture {
 protected:
  void SetUp() override {
    IDeviceFixture::SetUp();
    g_nowMs = 30000000;
    SetKELWallClock(&testClock);
  }
  void TearDown() override {
    IDeviceFixture::TearDown();
    SetKELWallClock(nullptr);
    takePasses();
  }
};

TEST_F(ControlTest, OneSharedPassRunsEveryControlIDeviceInConstructionOrder) {
  // Without a control IDevice nothing starts the shared worker.
  auto plain = load(
      "<system type='vantor'><interpreter><devices>"
      "<memblock name='mb' type='memblock' size='1'/>"
      "</devices></interpreter></system>");
  ASSERT_TRUE(plain->start());
  EXPECT_FALSE(ControlIDevice::controlRunning());
  plain->stop();
  testsupport::resetEngineState();
  plain.reset();

  auto engine = load(
      "<system type='vantor'><interpreter><devices>"
      "<control_test_recorder name='z'/><control_tower name='t'/>"
      "<control_test_recorder name='a'/>"
      "</devices></interpreter></system>");
  ControlIDevice::processTimer();
  EXPECT_EQ(takePasses(), (std::vector<std::string>{"z", "a"}));
  ASSERT_TRUE(engine->start());  // every control IDevice starts; one worker
  EXPECT_TRUE(ControlIDevice::controlRunning());
  size_t seen = 0;
  ASSERT_TRUE(eventually([&] {
    seen += takePasses().size();
    return seen >= 6;
  }));
  // Destroyed while passes run: they leave the pass first (the IDevices go
  // before the channels they write).
  interpreterdevice::ideviceMap(idevicemap());
  engine.reset();
  testsupport::resetEngineState();
  takePasses();
  ASSERT_TRUE(eventually([] {
    takePasses();
    return ControlIDevice::controlList().empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(takePasses().empty());
  // The worker ends with the IDevices' stop; a later start makes it anew.
  auto again = load(
      "<system type='vantor'><interpreter><devices>"
      "<control_test_recorder name='b'/></devices></interpreter></system>");
  ASSERT_TRUE(again->start());
  ASSERT_TRUE(eventually([] { return !takePasses().empty(); }));
  ASSERT_TRUE(again->stop());
  EXPECT_FALSE(ControlIDevice::controlRunning());
}

TEST_F(ControlTest, QuadrupoleHandlers) {
  rig q("control_quads");
  auto quads = std::dynamic_pointer_cast<ControlQuadsIDevice>(q.device);
  struct Step {
    const char* wire;
    float value;
    std::vector<std::pair<const char*, float>> reads;
  };
  const Step steps[] = {
      {"digital_out_lock_ratio", 1, {{"analog_in_master", 0}, {"analog_in_slave", 0}}},
      {"analog_out_Q1Q3",
       10,
       {{"analog_in_doublet", 10},
        {"analog_out_Q2", 20},
        {"analog_in_master", 10},
        {"analog_in_slave", 10}}},
      // Halves come from the stored Q1Q3 set point, not the one published.
      {"analog_out_Q2", 30, {{"analog_out_Q1Q3", 15}, {"analog_in_master", 10}}},
      {"digital_out_lock_ratio", 0, {}},
      {"analog_out_Q2", 8, {{"analog_out_Q2", 8}, {"analog_in_master", 4}, {"analog_in_slave", 4}}},
      {"analog_out_master", 3, {{"analog_out_Q2", 3}}},
      {"analog_out_slave", 5, {{"analog_out_Q2", 8}}},
      {"analog_out_masterI", 1, {{"analog_in_Q1Q3", 1}}},
      {"analog_out_slaveI", 2, {{"analog_in_Q1Q3", 3}}},
      {"analog_out_masterV", 4, {{"analog_in_Q2", 2}}},
      {"analog_out_slaveV", 6, {{"analog_in_Q2", 5}}},
      {"analog_out_doublet", 12, {{"analog_out_Q1Q3", 12}}},  // unlocked: the ratio stays
      {"digital_out_lock_ratio", 1, {}},
      {"analog_out_doublet", 12, {{"analog_out_Q1Q3", 12}}},  // locked: 12 / (3 + 5)
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.wire) + " " + std::to_string(s.value));
    q.write(s.wire, s.value);
    for (const auto& [wire, value] : s.reads) EXPECT_FLOAT_EQ(q[wire].floatValue(), value) << wire;
  }
  EXPECT_FLOAT_EQ(quads->ratio(), 1.5f);
}

TEST_F(ControlTest, SignalTowerLamps) {
  rig t("control_tower");
  auto tower = std::dynamic_pointer_cast<ControlTowerIDevice>(t.device);
  history green;
  t["digital_in_green_solid"].addClientHandler(&green);
  const char* const lamps[] = {"digital_in_red_solid",    "digital_in_red_flash",
                               "digital_in_yellow_solid", "digital_in_yellow_flash",
                               "digital_in_green_solid",  "digital_in_green_flash",
                               "digital_in_blue_solid",   "digital_in_blue_flash"};
  const char* const lit[4] = {"", "00001000", "00011000", "00010100"};
  struct Step {
    const char* wire;
    bool value;
    int state;
    bool publishes;
  };
  const Step steps[] = {
      {"digital_out_on_status_1", false, 1, true}, {"digital_out_implanting", true, 1, false},
      {"digital_out_implanting", false, 1, false}, {"digital_out_on_status_2", true, 2, true},
      {"digital_out_on_status_3", true, 2, false}, {"digital_out_on_status_2", false, 2, false},
      {"digital_out_on_status_3", false, 1, true}, {"digital_out_on_status_1", true, 2, true},
      {"digital_out_implanting", true, 3, true},   {"digital_out_on_status_1", false, 1, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.wire) + (s.value ? " true" : " false"));
    t.write(s.wire, s.value ? 1.0f : 0.0f);
    EXPECT_EQ(tower->towerState(), s.state);
    EXPECT_EQ(green.take().size(), s.publishes ? 1u : 0u);
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(t[lamps[i]].booleanValue(), lit[s.state][i] == '1') << lamps[i];
  }
  t["digital_in_green_solid"].removeClientHandler(&green);
}

TEST_F(ControlTest, PulseZeroesAndRestoresTheNamedChannels) {
  auto engine = load(R"(<system type='vantor'><interpreter><devices>
    <memblock name='mb' type='memblock' size='4'><channels>
      <channel name='c1' wire='analog_out_1'/><channel name='c2' wire='analog_out_2' limitLow='1'/>
      <channel name='c3' wire='analog_out_3'/><channel name='c4' wire='analog_out_4'/>
    </channels></memblock>
    <control_pulse name='p' type='control_pulse'>
      <properties><property name='channelB' value='c2'/><property name='channelA' value='c1'/>
        <property name='channelC' value='c3'/><property name='other' value='c4'/></properties>
      <channels><channel name='p_state' wire='digital_out_state'/></channels></control_pulse>
    <control_pulse name='broken' type='control_pulse'>
      <properties><property name='channel1' value='c4'/><property name='channel2' value='nope'/>
        <property name='channel3' value='c1'/></properties>
      <channels><channel name='broken_state' wire='digital_out_state'/></channels></control_pulse>
  </devices></interpreter></system>)");
  auto value = [&](const char* name) { return engine->channel(name)->floatValue(); };
  for (const char* name : {"c1", "c2", "c3", "c4"}) engine->channel(name)->setFloatValue(5.0f);
  engine->channel("c1")->setFloatValue(2.0f);

  // One write refused (c2's limit): the walk goes on, the command is refused.
  EXPECT_FALSE(engine->channel("p_state")->setBooleanValue(true));
  EXPECT_EQ(value("c1"), 0.0f);
  EXPECT_EQ(value("c2"), 5.0f);
  EXPECT_EQ(value("c3"), 0.0f);
  EXPECT_EQ(value("c4"), 5.0f);  // not a channel property
  EXPECT_TRUE(engine->channel("p_state")->setBooleanValue(false));
  EXPECT_EQ(value("c1"), 2.0f);
  EXPECT_EQ(value("c3"), 5.0f);
  // A second true while pulsing keeps the values saved by the first.
  engine->channel("p_state")->setBooleanValue(true);
  engine->channel("p_state")->setBooleanValue(true);
  EXPECT_EQ(value("c1"), 0.0f);
  engine->channel("p_state")->setBooleanValue(false);
  EXPECT_EQ(value("c1"), 2.0f);
  EXPECT_EQ(value("c3"), 5.0f);
  // The next pulse saves anew.
  engine->channel("c1")->setFloatValue(7.0f);
  engine->channel("p_state")->setBooleanValue(true);
  engine->channel("p_state")->setBooleanValue(false);
  EXPECT_EQ(value("c1"), 7.0f);

  EXPECT_EQ(thrownText([&] { engine->channel("broken_state")->setBooleanValue(true); }),
            "[EXCEPTION] error - channel name: nope does not exist in table");
  EXPECT_EQ(value("c4"), 0.0f);  // written before the unknown name
  EXPECT_EQ(value("c1"), 7.0f);  // after it: never reached
}

TEST_F(ControlTest, MicrowaveTimesAreClampedAndWrittenBack) {
  rig m("control_mwduty");
  auto mw = std::dynamic_pointer_cast<ControlMWDutyIDevice>(m.device);
  struct Step {
    const char* wire;
    float written, shown;
    int on0, off0, on1, off1;
  };
  const Step steps[] = {
      {"analog_out_microwave_duty_cycle", 0, 0, 1000, 2000, 1000, 2000},
      {"analog_out_microwave_duty_cycle", 100, 100, 2000, 0, 2000, 0},
      {"analog_out_microwave_duty_cycle", 150, 100, 2000, 0, 2000, 0},
      {"analog_out_microwave_duty_cycle", 75, 75, 1500, 500, 1500, 500},
      {"analog_out_microwave_period_1", 50, 100, 1000, 25, 1500, 500},
      {"analog_out_microwave_period_1", 20000, 10000, 7500, 2500, 1500, 500},
      {"analog_out_microwave_min_on_time_2", 20000, 10000, 7500, 2500, 10000, 500},
      {"analog_out_microwave_min_on_time_2", 99.9f, 100, 7500, 2500, 1500, 500},
      {"analog_out_microwave_period_2", 1000.7f, 1000, 7500, 2500, 750, 250},
      {"analog_out_microwave_min_on_time_1", -5, 100, 7500, 2500, 750, 250},
      {"analog_out_microwave_duty_cycle", -1, 0, 100, 10000, 100, 1000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.wire) + " " + std::to_string(s.written));
    m.write(s.wire, s.written);
    EXPECT_FLOAT_EQ(m[s.wire].floatValue(), s.shown);
    EXPECT_EQ(mw->onTime(0), s.on0);
    EXPECT_EQ(mw->offTime(0), s.off0);
    EXPECT_EQ(mw->onTime(1), s.on1);
    EXPECT_EQ(mw->offTime(1), s.off1);
  }
}

// Every write through the channel is either taken and shown as used, or
// refused with a line naming the channel and the channel left as it was.
TEST_F(ControlTest, MicrowaveWritesAreShownAsUsedOrRefused) {
  rig m("control_mwduty", "mw");
  auto mw = std::dynamic_pointer_cast<ControlMWDutyIDevice>(m.device);
  const struct {
    const char* wire;
    float written;
    bool taken;
    float shown;
    const char* why;  // the end of the refusal line
  } cases[] = {
      {"analog_out_microwave_mode", 2, true, 2, nullptr},
      {"analog_out_microwave_mode", 1, true, 1, nullptr},
      {"analog_out_microwave_mode", 7, false, 1, "the mode must be 0, 1 or 2"},
      {"analog_out_microwave_mode", -3, false, 1, "the mode must be 0, 1 or 2"},
      {"analog_out_microwave_mode", 1.5f, false, 1, "the mode must be 0, 1 or 2"},
      {"analog_out_microwave_mode", NAN, false, 1, "the mode must be 0, 1 or 2"},
      {"analog_out_microwave_mode", 0, true, 0, nullptr},
      {"analog_out_microwave_period_1", 50, true, 100, nullptr},
      {"analog_out_microwave_period_1", 1234.9f, true, 1234, nullptr},
      {"analog_out_microwave_period_1", NAN, false, 1234, "not a finite number"},
      {"analog_out_microwave_period_1", INFINITY, false, 1234, "not a finite number"},
      {"analog_out_microwave_min_on_time_2", 20000, true, 10000, nullptr},
      {"analog_out_microwave_min_on_time_2", -INFINITY, false, 10000, "not a finite number"},
      {"analog_out_microwave_duty_cycle", 40, true, 40, nullptr},
      {"analog_out_microwave_duty_cycle", NAN, false, 40, "not a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wire) + " " + std::to_string(c.written));
    logcapture::clear();
    // As a raw value: the channel's own limits would stop what is not finite.
    VantorDDS::PropertyValue written;
    written.floatValue(c.written);
    EXPECT_EQ(m[c.wire].setValue(written), c.taken);
    EXPECT_FLOAT_EQ(m[c.wire].floatValue(), c.shown);
    if (c.taken) {
      EXPECT_TRUE(logcapture::texts().empty());
    } else {
      // One line: the channel, the value, then why.
      const std::vector<std::string> lines = logcapture::texts();
      ASSERT_EQ(lines.size(), 1u);
      const std::string why = std::string(" - [control_mwduty] mw: ") + c.why;
      EXPECT_EQ(lines[0].rfind("Write refused - channel: ", 0), 0u) << lines[0];
      EXPECT_EQ(lines[0].find(why), lines[0].size() - why.size()) << lines[0];
    }
  }
  EXPECT_EQ(mw->mode(), 0);
  EXPECT_EQ(mw->onTime(0), 1000);  // 40 % of 1234 is below the minimum on time
  EXPECT_EQ(mw->offTime(0), 741);
  EXPECT_EQ(mw->onTime(1), 10000);
}

TEST_F(ControlTest, MicrowaveModesKeyTheEnableAndSwitchThePower) {
  rig m("control_mwduty");
  auto mw = std::dynamic_pointer_cast<ControlMWDutyIDevice>(m.device);
  history enable, power;
  m["digital_in_channel_enable"].addClientHandler(&enable);
  m["analog_in_channel_power"].addClientHandler(&power);
  // 25 % of 2000 ms is raised to the minimum on time: on 1000, off 1500.
  m.write("analog_out_microwave_duty_cycle", 25);
  mw->runControl();  // mode 0: nothing
  EXPECT_TRUE(enable.take().empty());
  m.write("analog_out_microwave_mode", 1);
  // The timer reads as expired before its first restart.
  struct Tick {
    int advance;
    int published;  // -1 nothing, else the value
  };
  const Tick keying[] = {{0, 1}, {1000, -1}, {1, 0}, {1500, -1}, {1, 1}, {0, -1}, {1001, 0}};
  for (const Tick& t : keying) {
    SCOPED_TRACE(t.advance);
    g_nowMs += t.advance;
    mw->runControl();
    const auto values = enable.take();
    if (t.published < 0) {
      EXPECT_TRUE(values.empty());
    } else {
      ASSERT_EQ(values.size(), 1u);
      EXPECT_EQ(values[0].booleanValue(), t.published == 1);
    }
  }
  // Full duty: keying leaves the enable as it is.
  m.write("analog_out_microwave_duty_cycle", 100);
  g_nowMs += 5000;
  mw->runControl();
  EXPECT_TRUE(enable.take().empty());

  // Power modulation: full duty restores the saved power once per pass while
  // the reading is 0; below full duty it alternates with the phase.
  m.write("analog_out_microwave_mode", 2);
  mw->runControl();
  EXPECT_EQ(power.take().size(), 1u);
  m.write("analog_out_microwave_duty_cycle", 25);
  g_nowMs += 2000;
  mw->runControl();  // phase true after full duty: off
  auto values = power.take();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].floatValue(), 0.0f);
  g_nowMs += 1500;
  mw->runControl();
  EXPECT_TRUE(power.take().empty());
  g_nowMs += 1;
  mw->runControl();
  values = power.take();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].floatValue(), mw->savedPower());
  m["digital_in_channel_enable"].removeClientHandler(&enable);
  m["analog_in_channel_power"].removeClientHandler(&power);
}

// The power input is fed by its source (here an update, as a device wire or a
// script gives one); clients cannot write an input.
TEST_F(ControlTest, MicrowavePowerModulationRestoresAReceivedPower) {
  rig m("control_mwduty");
  auto mw = std::dynamic_pointer_cast<ControlMWDutyIDevice>(m.device);
  history power;
  m["analog_in_channel_power"].addClientHandler(&power);
  // Mode 2: on 1000 ms (the minimum), off 1500 ms.
  m.write("analog_out_microwave_duty_cycle", 25);
  m.write("analog_out_microwave_mode", 2);
  struct Tick {
    int advance;
    float received;   // < 0: nothing received before the pass
    float published;  // < 0: nothing published
  };
  // The timer reads as expired: an on phase with the reading, then off. The
  // own zero is no reading; a newer one is kept for the next on phase.
  const Tick ticks[] = {{0, 42, 42}, {1000, -1, -1}, {1, -1, 0},     {1501, -1, 42},
                        {0, 30, -1}, {1001, -1, 0},  {1501, -1, 30}, {1001, -1, 0}};
  for (const Tick& t : ticks) {
    SCOPED_TRACE(std::to_string(t.advance) + " " + std::to_string(t.received));
    g_nowMs += t.advance;
    if (t.received >= 0) m["analog_in_channel_power"].update(t.received);
    power.take();
    mw->runControl();
    const auto values = power.take();
    if (t.published < 0) {
      EXPECT_TRUE(values.empty());
    } else {
      ASSERT_EQ(values.size(), 1u);
      EXPECT_EQ(values[0].floatValue(), t.published);
    }
  }
  EXPECT_EQ(mw->savedPower(), 30.0f);
  // Full duty after an off phase restores the power once and holds it.
  m.write("analog_out_microwave_duty_cycle", 100);
  mw->runControl();
  mw->runControl();
  const auto values = power.take();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].floatValue(), 30.0f);
  m["analog_in_channel_power"].removeClientHandler(&power);
}

std::string supply(const char* type) {
  return std::string("<property name='supply_type' value='") + type + "'/>";
}

TEST_F(ControlTest, AccelTotalCollectsTheSupplies) {
  EXPECT_EQ(thrownText([] { rig("control_accel", "bad", supply("bogus")); }),
            "[EXCEPTION] error - invalid accel type attribute");
  EXPECT_EQ(thrownText([] { rig("control_accel", "none"); }),
            "[EXCEPTION] error - invalid accel type attribute");

  rig lens("control_accel", "lens", supply("lens"));
  rig accel("control_accel", "accel", supply("accel"));
  rig extraction("control_accel", "extraction", supply("extraction"));
  {
    // Without a total nothing is collected, and the supplies still step.
    lens.write("digital_out_channel_fault", 1);
    std::dynamic_pointer_cast<ControlAccelIDevice>(lens.device)->runControl();
    EXPECT_EQ(std::dynamic_pointer_cast<ControlAccelIDevice>(lens.device)->interlockState(), 1);
    lens.write("digital_out_channel_fault", 0);
  }
  rig total("control_accel", "total", supply("total"));
  auto pass = [&] { std::dynamic_pointer_cast<ControlAccelIDevice>(total.device)->runControl(); };
  struct Readback {
    rig* r;
    float v, i;
  };
  for (const Readback& b :
       {Readback{&lens, 1000, 1}, Readback{&accel, 3000, 3}, Readback{&extraction, 5000, 8}}) {
    b.r->write("analog_out_channel_readback_v", b.v);
    b.r->write("analog_out_channel_readback_i", b.i);
  }
  total.write("analog_out_channel_readback_v", 99999);  // the total counts in nothing
  accel.write("analog_out_channel_di_resistivity", 0);
  pass();
  EXPECT_EQ(total["analog_in_voltage"].floatValue(), 9000.0f);
  EXPECT_EQ(total["analog_in_current"].floatValue(), 4.0f);
  EXPECT_EQ(total["analog_in_average_accel_current"].value()._d(), VantorDDS::kind::None);
  EXPECT_FALSE(total["digital_in_fault"].booleanValue());

  // The last resistivity written through any supply is used.
  lens.write("analog_out_channel_di_resistivity", 500);
  pass();
  // (1 + 3) / 2 - ((1000 + 3000) / 2) / 500: extraction is no accel supply.
  EXPECT_FLOAT_EQ(total["analog_in_average_accel_current"].floatValue(), -2.0f);
  extraction.write("digital_out_channel_fault", 1);
  pass();
  EXPECT_TRUE(total["digital_in_fault"].booleanValue());
  ControlAccelIDevice::s_diResistivity = 0.0f;
}

TEST_F(ControlTest, AccelInterlockTimeline) {
  rig s("control_accel", "s", supply("lens"));
  rig other("control_accel", "other", supply("accel"));
  rig total("control_accel", "total", supply("total"));
  auto supplyOf = std::dynamic_pointer_cast<ControlAccelIDevice>(s.device);
  auto pass = [&] { supplyOf->runControl(); };
  s.write("analog_out_channel_tolerance_time", 100);
  s.write("analog_out_channel_enable_time", 200);
  s.write("analog_out_channel_mw_enable_time", 300);
  other.write("analog_out_channel_readback_v", 50000);  // out of band: stays monitoring
  s.write("analog_out_channel_readback_v", 50000);

  struct Step {
    const char* what;
    int advance;
    int state;
    bool global;
  };
  auto check = [&](const Step& step) {
    SCOPED_TRACE(step.what);
    g_nowMs += step.advance;
    pass();
    EXPECT_EQ(supplyOf->interlockState(), step.state);
    EXPECT_EQ(total["digital_in_global_interlock_state"].booleanValue(), step.global);
  };
  check({"out of band", 0, 0, false});
  s.write("digital_out_channel_fault", 1);
  check({"fault", 0, 1, false});
  EXPECT_TRUE(s["digital_in_interlock_state"].booleanValue());
  EXPECT_FALSE(s["digital_in_channel_enable"].booleanValue());
  s.write("digital_out_channel_fault", 0);
  check({"enable time running", 200, 1, true});
  check({"enable time over", 1, 2, true});
  EXPECT_TRUE(s["digital_in_channel_enable"].booleanValue());
  check({"hold running", 300, 2, true});
  check({"hold over", 1, 0, true});
  EXPECT_FALSE(s["digital_in_interlock_state"].booleanValue());
  check({"out of band restarts the dwell", 50, 0, false});
  // The band edge (set point 0, band 2000) is in band; the dwell then runs.
  s.write("analog_out_channel_readback_v", -2000);
  check({"in band, dwelling", 100, 0, false});
  check({"in band for longer than the dwell", 1, 2, true});
  EXPECT_TRUE(s["digital_in_interlock_state"].booleanValue());

  // Passed over while everything says the beam is on.
  check({"hold over again", 301, 0, true});
  s.write("digital_out_channel_fault", 1);
  s.write("digital_out_channel_enable", 1);
  s.write("digital_out_interlock_enable", 1);
  s.write("digital_out_channel_beam_is_on", 1);
  total.write("digital_out_global_interlock_enable", 1);
  check({"skipped", 0, 0, false});
  total.write("digital_out_global_interlock_enable", 0);
  check({"no longer skipped", 0, 1, false});
  ControlAccelIDevice::_globalInterlockEnabled = false;
}

}  // namespace

}  // namespace controltest_cpp
