// Gauges, interlocks, maths and permits built from a description and driven
// through their channels: writes in order, some carrying the channel's error
// flag, and what each then publishes.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "IDeviceFixture.h"
#include "KELTimer.h"
#include "idevices/GaugeIDevice.h"
#include "idevices/InterlockIDevice.h"
#include "idevices/PermitIDevice.h"
#include "core/RuntimeIDeviceFactory.h"

namespace equipmentlogictest_cpp {

namespace {

using namespace idevicetest;

// Time as the interlocks see it, in milliseconds. It moves only when a test adds to it, so
// time-outs can be checked to the millisecond without waiting.
std::atomic<int64_t> g_nowMs{0};
// Splits the count into whole seconds and the rest times 1000: 10000600 ms becomes {10000,
// 600000}.
KELWallTime testClock() {
  const int64_t ms = g_nowMs.load();
  return KELWallTime{ms / 1000, static_cast<int32_t>((ms % 1000) * 1000)};
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

class EquipmentLogicTest : public IDeviceFixture {
 protected:
  // The fixture is torn down while the test clock is still installed. Then the clock is removed,
  // so that a later test does not run on a time that stands still.
  void TearDown() override {
    IDeviceFixture::TearDown();
    SetKELWallClock(nullptr);
  }

  // A client write; NaN and infinities go in as raw values (as a pipe copies
  // them), since the limit check keeps them out of a typed write.
  void write(const std::string& name, float value, bool error = false) {
    // The flag is raised before the value goes in and lowered after it, so the device finds it set
    // while it handles the write. Callers need not reset it.
    channels::channelPtr c = m_engine->channel(name);
    c->error(error);
    if (!std::isfinite(value)) {
      VantorDDS::PropertyValue raw;
      raw.floatValue(value);
      c->setValue(raw);
    } else {
      // The assertion ends only this helper, not the calling test, which goes on with its own
      // checks.
      ASSERT_EQ(c->setFloatValue(value).Status, None) << name << " " << value;
    }
    c->error(false);
  }
  // Overloaded on the value type, so calls must pass a real bool or a float. An int or double
  // literal converts equally well to both and does not compile.
  void write(const std::string& name, bool value, bool error = false) {
    channels::channelPtr c = m_engine->channel(name);
    c->error(error);
    c->setBooleanValue(value);
    c->error(false);
  }
  // Tells a channel that was never written from one that holds 0 or false, which floatOf and
  // boolOf cannot do.
  bool hasValue(const std::string& name) {
    return m_engine->channel(name)->value()._d() != VantorDDS::kind::None;
  }
  float floatOf(const std::string& name) { return m_engine->channel(name)->floatValue(); }
  bool boolOf(const std::string& name) { return m_engine->channel(name)->booleanValue(); }
  // Gives null when the device is of another class, so a test that keeps the pointer asserts it
  // first.
  template <typename T>
  std::shared_ptr<T> device(const std::string& name) {
    return std::dynamic_pointer_cast<T>(m_engine->idevice(name));
  }

  std::shared_ptr<engineX5> m_engine;
};

// The kind serves as element, type and device name at once, and as the prefix of both channels:
// gauge_pirani_p takes the pressure and gauge_pirani_s shows the state. One description can
// therefore hold only one gauge of each kind.
std::string gauge(const std::string& kind) {
  return "<" + kind + " name='" + kind + "' type='" + kind + "'><channels>" + "<channel name='" +
         kind + "_p' wire='analog_out_pressure'/>" + "<channel name='" + kind +
         "_s' wire='analog_in_state'/></channels></" + kind + ">";
}

// The steps of a kind run on one gauge and build on each other: a refused reading is checked
// against the value left by the step before it.
TEST_F(EquipmentLogicTest, GaugesClassifyEachReading) {
  m_engine =
      load("<system type='vantor'><interpreter><devices>" + gauge("gauge_pirani") +
           gauge("gauge_wrg") + gauge("gauge_cluster") + "</devices></interpreter></system>");
  struct Step {
    float pressure;
    bool error;
    int state;
    float wireAfter;  // the pressure the gauge holds afterwards
  };
  struct Case {
    const char* kind;
    std::vector<Step> steps;
  };
  // The values sit on the limits. The pirani gives 1 at 0.999, 0 from 1.0 up to 9.5 and 2 at 9.51.
  // The wrg gives 1 at 0.5, 2 at 1.0 and 1.3, and 0 at 1.31. A write in error gives 254 and leaves
  // the held pressure alone, while NaN is taken over as the reading and gives 2.
  const Case cases[] = {
      {"gauge_pirani",
       {{0.999f, false, 1, 0.999f},
        {1.0f, false, 0, 1.0f},
        {9.5f, false, 0, 9.5f},
        {9.51f, false, 2, 9.51f},
        {5.0f, true, 254, 9.51f},
        {kNaN, false, 2, kNaN},
        {0.5f, false, 1, 0.5f}}},
      {"gauge_wrg",
       {{1.3f, false, 2, 1.3f},
        {1.31f, false, 0, 1.31f},
        {0.5f, false, 1, 0.5f},
        {1.0f, false, 2, 1.0f},
        {2.0f, true, 254, 1.0f},
        {kNaN, false, 2, kNaN}}},
      {"gauge_cluster",
       {{1e-9f, false, 0, 1e-9f}, {3.0f, true, 254, 1e-9f}, {3.0f, false, 0, 3.0f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string kind = c.kind;
    auto g = device<GaugeIDevice>(kind);
    ASSERT_TRUE(g);
    // 255 stands until the first reading, and nothing is published for it.
    EXPECT_EQ(g->getState(), 255);
    EXPECT_FALSE(hasValue(kind + "_s"));
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::to_string(s.pressure) + (s.error ? " in error" : ""));
      write(kind + "_p", s.pressure, s.error);
      EXPECT_EQ(g->getState(), s.state);
      EXPECT_EQ(floatOf(kind + "_s"), static_cast<float>(s.state));
      // The default of -1 is no expected reading, so a missing wire value cannot pass for a
      // correct one.
      const float held = g->getWireFloat("analog_out_pressure", -1.0f);
      // NaN is not equal to itself, so an equality check would fail even when the gauge holds the
      // right value.
      if (std::isnan(s.wireAfter)) {
        EXPECT_TRUE(std::isnan(held));
      } else {
        EXPECT_EQ(held, s.wireAfter);
        // The accepted reading is echoed; a refused one leaves the echo.
        EXPECT_EQ(floatOf(kind + "_p"), s.wireAfter);
      }
    }
  }
}

// pipes: `pipe` elements, as text.
std::string interlock(const std::string& kind, const std::string& name,
                      const std::string& properties, const std::vector<std::string>& wires,
                      const std::string& pipes = "") {
  std::string text = "<" + kind + " name='" + name + "' type='" + kind + "'><properties>" +
                     properties + "</properties><pipes>" + pipes + "</pipes><channels>";
  // Named by the wire's last word; the interlock enable is "interlock".
  for (const std::string& w : wires) {
    // "analog_out_timeout" gives "timeout". The interlock enable needs its own word, because its
    // last word is "enable" as well and would collide with that of digital_out_channel_enable.
    const std::string word =
        w == "digital_out_interlock_enable" ? "interlock" : w.substr(w.rfind('_') + 1);
    text += "<channel name='" + name + "_" + word + "' wire='" + w + "'/>";
  }
  return text + "<channel name='" + name +
         "_state' wire='digital_in_interlock_state'/></channels></" + kind + ">";
}

// The wires common to both interlock kinds. Threshold, output and percent are left out, so an
// interlock built from this list alone has to take them from its properties.
const std::vector<std::string> kBaseWires = {"digital_out_interlock_enable", "analog_out_input",
                                             "analog_out_timeout", "digital_out_channel_enable",
                                             "digital_out_channel_disable"};

// Works on its own copy of the argument and puts the common wires in front of it.
std::vector<std::string> withWires(std::vector<std::string> wires) {
  wires.insert(wires.begin(), kBaseWires.begin(), kBaseWires.end());
  return wires;
}

// All interlocks live in one engine and share the clock, but each case writes only to its own. The
// state is checked after every write, so a step shows when the interlock trips as well as whether
// it does.
TEST_F(EquipmentLogicTest, InterlockTimelines) {
  // The clock is set and installed before the load, so the devices are created on test time and
  // not on real time.
  g_nowMs = 10000000;
  SetKELWallClock(&testClock);
  const std::string text =
      "<system type='vantor'><interpreter><devices>" +
      interlock("interlock_threshold", "th", "", withWires({"analog_out_threshold"})) +
      interlock("interlock_threshold", "neg", "<property name='default_threshold' value='5'/>",
                kBaseWires) +
      interlock("interlock_tolerance", "tol",
                "<property name='default_output' value='100'/>"
                "<property name='default_percent' value='0.1'/>",
                withWires({"analog_out_output", "analog_out_percent"})) +
      interlock("interlock_threshold", "prop",
                "<property name='default_threshold' value='5'/>"
                "<property name='default_timeout' value='200'/>",
                kBaseWires) +
      "</devices></interpreter></system>";
  // Loading inside thrownText puts the text of a refused description into the failure message
  // instead of ending the test with a bare exception.
  ASSERT_EQ(thrownText([&] { m_engine = load(text); }), "(nothing thrown)");

  struct Step {
    int advanceMs;
    const char* channel;
    float value;  // booleans as 0 and 1
    bool state;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // The time-out counts from the last good reading, not from the first bad one: 4 is good at 0 ms,
  // 6 is bad at 600 and at 1000 ms, and the interlock trips at 1001 ms, only 401 ms after the
  // first bad value. The tolerance is a fraction of the output: 100 with 0.1 allows 90 to 110,
  // both included. With 0.2 it allows 80 to 120, so 110.1 is good again, and an output of 50
  // allows only 40 to 60.
  const Case cases[] = {
      {"threshold 5, time-out 1000 ms",
       {{0, "th_timeout", 1000, true},  // no input yet
        {0, "th_threshold", 5, true},
        {0, "th_input", 4, false},
        {600, "th_input", 6, false},
        {400, "th_input", 6, false},  // 1000 ms is not more than the time-out
        {1, "th_input", 6, true},
        {0, "th_input", 5, false},  // good again at once
        {0, "th_input", 6, false},
        {0, "th_disable", 1, true},  // a disabled channel is interlocked
        {5000, "th_input", 0, true},
        {0, "th_disable", 0, false},
        {0, "th_enable", 0, true},  // channel enable false
        {0, "th_enable", 1, false},
        {0, "th_input", 7, false},
        {0, "th_interlock", 0, false},  // frozen
        {2000, "th_input", 9, false},
        {0, "th_interlock", 1, true},  // judges again on the same write
        {0, "th_input", 1, false}}},
      {"a negative time-out counts as none",
       {{0, "neg_timeout", -5, true},
        {0, "neg_input", 6, false},  // the time-out write restarted the count
        {1, "neg_input", 6, true}}},
      {"tolerance 100 +- 0.1 from properties, no time-out",
       {{0, "tol_input", 90, false},
        {0, "tol_input", 110, false},
        {0, "tol_input", 89.9f, true},
        {0, "tol_input", 100, false},
        {0, "tol_input", 110.1f, true},
        {0, "tol_percent", 0.2f, false},  // the wire wins over the property
        {0, "tol_output", 50, true}}},
      {"time-out from the property",
       {{0, "prop_input", 1, false}, {200, "prop_input", 6, false}, {1, "prop_input", 6, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::string(s.channel) + " " + std::to_string(s.value));
      // The clock moves before the write, because the interlock judges during the write and reads
      // the time then.
      g_nowMs += s.advanceMs;
      const std::string name = s.channel;
      // The table holds floats only, so the type of the channel decides which overload of write is
      // used.
      if (m_engine->channel(name)->type() == KEL_ChannelDigital) {
        write(name, s.value != 0.0f);
      } else {
        write(name, s.value);
      }
      // "th_input" belongs to "th". The cut is at the first underscore, so the interlock names in
      // this test must not contain one.
      const std::string owner = name.substr(0, name.find('_'));
      EXPECT_EQ(boolOf(owner + "_state"), s.state);
      // The published channel and the device's own answer must agree after each step, also while
      // the interlock is frozen.
      EXPECT_EQ(device<InterlockIDevice>(owner)->interlockState(), s.state);
    }
  }
  // A write in error is not accepted but still evaluates.
  write("th_threshold", 100.0f, true);
  // The refused 100 must leave 5 on the wire. The writes below prove it by behaviour: against 100
  // an input of 6 would be good, against 5 it is bad, and after 1001 ms it is past the time-out of
  // 1000.
  EXPECT_EQ(device<InterlockIDevice>("th")->getWireFloat("analog_out_threshold", 0), 5.0f);
  write("th_input", 6.0f);
  g_nowMs += 1001;
  write("th_input", 6.0f);
  EXPECT_TRUE(boolOf("th_state"));
}

// A pipe copies whatever its source holds, NaN included; an interlock must
// not read a value it cannot compare as a good one.
TEST_F(EquipmentLogicTest, ANonNumberAnywhereInTheComparisonInterlocks) {
  g_nowMs = 20000000;
  SetKELWallClock(&testClock);
  const float inf = std::numeric_limits<float>::infinity();
  // The input wires have no channel of their own. They are fed by pipes from the memory block, so
  // a write to thsrc or tolsrc is what drives the interlock.
  const std::string text =
      "<system type='vantor'><interpreter><devices>"
      "<memblock name='mb' type='memblock' size='2'><channels>"
      "<channel name='thsrc' wire='analog_out_1'/><channel name='tolsrc' wire='analog_out_2'/>"
      "</channels></memblock>" +
      interlock("interlock_threshold", "th", "<property name='default_timeout' value='500'/>",
                {"analog_out_threshold"}, "<pipe source='thsrc' wire='analog_out_input'/>") +
      interlock("interlock_tolerance", "tol", "", {"analog_out_output", "analog_out_percent"},
                "<pipe source='tolsrc' wire='analog_out_input'/>") +
      "</devices></interpreter></system>";
  ASSERT_EQ(thrownText([&] { m_engine = load(text); }), "(nothing thrown)");

  struct Step {
    int advanceMs;
    const char* channel;
    float value;
    bool state;
  };
  struct Case {
    const char* what;
    const char* owner;
    std::vector<Step> steps;
  };
  // A missing or NaN operand interlocks at once, without waiting for the time-out, and also
  // restarts it. After the last NaN, 6 is tolerated at 400 ms and trips at 501 ms, which is more
  // than 500. Restoring the threshold to 5 does not trip on the 6 already present, as no time has
  // passed since the NaN.
  const Case cases[] = {
      {"threshold 5, time-out 500 ms, input through a pipe",
       "th",
       {{0, "th_threshold", 5, true},  // no input yet
        {0, "thsrc", 4, false},
        {0, "thsrc", kNaN, true},  // at once, as a missing input
        {0, "thsrc", 4, false},    // a valid value is judged again
        {0, "th_threshold", kNaN, true},
        {0, "thsrc", 6, true},          // still no threshold to compare with
        {0, "th_threshold", 5, false},  // 6 > 5, but the time-out has not run
        // The NaN restarted the time-out as a missing value does.
        {0, "thsrc", kNaN, true},
        {400, "thsrc", 6, false},
        {101, "thsrc", 6, true}}},
      {"tolerance 100 +- 10 %, input through a pipe",
       "tol",
       {{0, "tol_output", 100, true},
        {0, "tol_percent", 0.1f, true},
        {0, "tolsrc", 105, false},
        {0, "tolsrc", kNaN, true},
        {0, "tolsrc", 95, false},
        {0, "tol_output", kNaN, true},
        {0, "tol_output", 100, false},
        {0, "tol_percent", kNaN, true},
        {0, "tol_percent", 0.1f, false},
        {0, "tol_output", inf, true},  // inf - inf is no edge
        {0, "tol_output", 100, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const Step& s : c.steps) {
      SCOPED_TRACE(std::string(s.channel) + " " + std::to_string(s.value));
      g_nowMs += s.advanceMs;
      // All channels written here are analogue, so the float overload fits every step.
      write(s.channel, s.value);
      // The owner comes from the case, because the source channels do not carry the interlock's
      // name before an underscore.
      EXPECT_EQ(boolOf(std::string(c.owner) + "_state"), s.state);
      EXPECT_EQ(device<InterlockIDevice>(c.owner)->interlockState(), s.state);
    }
  }
}

// Sources are memory-block cells piped into the operand wires.
std::string maths(const std::string& name, const std::string& op, int operands, bool digital) {
  // Builds a pair: the maths device, and a memory block whose cells feed its operands. Operand i
  // of "add" is written through add_src<i>. The block has four cells, so operands must not be more
  // than 4.
  std::string text = "<maths_fold name='" + name + "' type='maths_fold'><properties>" +
                     "<property name='operator' value='" + op + "'/></properties><pipes>";
  for (int i = 1; i <= operands; ++i) {
    const std::string index = std::to_string(i);
    text += "<pipe source='" + name + "_src" + index + "' wire='" +
            (digital ? "digital_out_" : "analog_out_") + "op" + index + "'/>";
  }
  text += "</pipes><channels><channel name='" + name + "_result' wire='" +
          (digital ? "digital_in_state" : "analog_in_state") + "'/></channels></maths_fold>";
  text += "<memblock name='" + name + "_mb' type='memblock' size='4'><channels>";
  for (int i = 1; i <= operands; ++i) {
    const std::string index = std::to_string(i);
    text += "<channel name='" + name + "_src" + index + "' wire='" +
            (digital ? "digital_out_" : "analog_out_") + index + "'/>";
  }
  return text + "</channels></memblock>";
}

TEST_F(EquipmentLogicTest, MathsFoldsItsOperands) {
  // Each device has its own memory block and channel prefix, so the operators do not disturb each
  // other in the one engine.
  m_engine = load("<system type='vantor'><interpreter><devices>" + maths("add", "add", 3, false) +
                  maths("sub", "subtract", 3, false) + maths("mul", "multiply", 3, false) +
                  maths("div", "divide", 3, false) + maths("and", "and", 3, true) +
                  maths("or", "or", 2, true) + maths("odd", "modulo", 1, false) +
                  maths("unset", "add", 3, false) + maths("unsetand", "and", 2, true) +
                  "</devices></interpreter></system>");
  for (const char* name : {"add", "sub", "mul", "div"}) {
    SCOPED_TRACE(name);
    const std::string n = name;
    // Nothing is published at load; the first result comes with the first operand write.
    EXPECT_FALSE(hasValue(n + "_result"));
    write(n + "_src1", 1.0f);
    write(n + "_src2", 2.0f);
    write(n + "_src3", 3.0f);
    // A repeated write: the result wire is no operand of its own.
    write(n + "_src3", 3.0f);
  }
  EXPECT_EQ(floatOf("add_result"), 6.0f);
  // Subtraction starts from 0 and takes off every operand, the first included: 0 - 1 - 2 - 3 = -6,
  // not 1 - 2 - 3 = -4.
  EXPECT_EQ(floatOf("sub_result"), -6.0f);
  EXPECT_EQ(floatOf("mul_result"), 6.0f);
  // Division starts from 1 in the same way: 1 / 1 / 2 / 3.
  EXPECT_FLOAT_EQ(floatOf("div_result"), 1.0f / 6.0f);

  write("div_src2", 0.0f);
  // A zero divisor is not refused: the float division gives infinity, and that is published.
  EXPECT_TRUE(std::isinf(floatOf("div_result")));

  write("and_src1", true);
  write("and_src2", true);
  write("and_src3", true);
  EXPECT_TRUE(boolOf("and_result"));
  write("and_src2", false);
  EXPECT_FALSE(boolOf("and_result"));
  // The second operand has not been written yet, so this result already rests on an unset operand
  // counting as false.
  write("or_src1", false);
  EXPECT_FALSE(boolOf("or_result"));
  write("or_src2", true);
  EXPECT_TRUE(boolOf("or_result"));

  // An operand never written counts as 0 or false.
  write("unset_src1", 4.0f);
  write("unset_src3", 5.0f);
  EXPECT_EQ(floatOf("unset_result"), 9.0f);
  write("unsetand_src1", true);
  EXPECT_FALSE(boolOf("unsetand_result"));

  // An unknown operator accepts writes and publishes nothing.
  write("odd_src1", 2.0f);
  // The operand is the only wire: with an unknown operator there is no analog_in_state to publish
  // on.
  EXPECT_EQ(device<XMLAOIDevice>("odd")->getWires(), std::vector<std::string>{"analog_out_op1"});
}

// With nothing to fold, the result is the start value itself, the one that leaves a first operand
// unchanged: true for "and", false for "or", 0 for "add", 1 for "multiply".
TEST_F(EquipmentLogicTest, MathsWithoutOperandsPublishStartValues) {
  struct Case {
    const char* op;
    const char* wire;
    float expected;  // booleans as 0 and 1
  };
  const Case cases[] = {{"and", "digital_in_state", 1},
                        {"or", "digital_in_state", 0},
                        {"add", "analog_in_state", 0},
                        {"multiply", "analog_in_state", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    idevicelist list;
    const std::string element = std::string("<maths_fold name='none_") + c.op +
                                "'><properties><property name='operator' value='" + c.op +
                                "'/></properties></maths_fold>";
    // Builds the device straight from the registry, without an engine, so the channel and the
    // evaluation have to be supplied by hand below.
    ASSERT_TRUE(
        RuntimeIDeviceFactory::populateIDeviceList(XMLNode::parseString(element.c_str()), list));
    auto m = std::dynamic_pointer_cast<XMLAOIDevice>(list.at(0));
    // The first letter of the wire name, 'd' or 'a', decides between a digital and an analogue
    // channel.
    channels::channel result("r", c.wire, m->name(), "maths_fold", "",
                             std::string(c.wire)[0] == 'd' ? KEL_ChannelDigital : KEL_ChannelAnalog,
                             KEL_ChannelIn);
    m->addChannel(&result);
    // Called directly because there is no operand whose write would start the evaluation.
    m->onWireSet();
    if (result.type() == KEL_ChannelDigital) {
      EXPECT_EQ(result.booleanValue(), c.expected != 0.0f);
    } else {
      EXPECT_EQ(result.floatValue(), c.expected);
    }
  }
}

TEST_F(EquipmentLogicTest, PermitLatchesAndIsReArmed) {
  // The ending of a fault wire's name sets its behaviour: the door latches, the vacuum does not.
  // Both arrive through pipes, while enable is written as a channel.
  m_engine = load(R"(<system type='vantor'><interpreter><devices>
    <memblock name='faults' type='memblock' size='2'><channels>
      <channel name='door' wire='digital_out_1'/><channel name='vacuum' wire='digital_out_2'/>
    </channels></memblock>
    <permit name='permit' type='permit'>
      <pipes><pipe source='door' wire='digital_out_door_latched'/>
             <pipe source='vacuum' wire='digital_out_vacuum_unlatched'/></pipes>
      <channels><channel name='enable' wire='digital_out_enable'/>
                <channel name='allowed' wire='digital_in_state'/></channels>
    </permit></devices></interpreter></system>)");
  auto permit = device<PermitIDevice>("permit");
  ASSERT_TRUE(permit);
  // State 0 means no fault, 1 a latched fault and 2 an unlatched one. The allowed column is
  // compared only on writes to enable.
  struct Step {
    const char* channel;
    bool value;
    bool error;
    int state;
    bool allowed, enabled;
  };
  // The vacuum fault goes away at the next enable write once its wire is false, and leaves the
  // enable set. The door fault clears the enable and stays at 1, even when enable is written
  // false. It takes an enable write of true with the door wire false to re-arm; no write of false
  // is needed in between.
  const Step steps[] = {
      // Fault wires are evaluated at the next enable write only.
      {"door", false, false, 0, false, true},
      {"vacuum", true, false, 0, false, true},
      {"enable", true, false, 2, false, true},
      {"vacuum", false, false, 2, false, true},
      {"enable", true, false, 0, true, true},
      // Disabling freezes: an allowed permit stays allowed.
      {"door", true, false, 0, true, true},
      {"enable", false, false, 0, true, false},
      {"enable", true, false, 1, false, false},  // latches, enable cleared
      {"door", false, false, 1, false, false},
      {"enable", false, false, 1, false, false},
      {"door", true, false, 1, false, false},
      {"enable", true, false, 1, false, false},  // latches again at once
      {"door", false, false, 1, false, false},
      {"enable", true, false, 0, true, true},   // re-armed
      {"enable", true, true, 1, false, false},  // a write in error latches
  };
  EXPECT_FALSE(hasValue("allowed"));
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.channel) + (s.value ? " true" : " false") +
                 (s.error ? " in error" : ""));
    write(s.channel, s.value, s.error);
    EXPECT_EQ(permit->getState(), s.state);
    EXPECT_EQ(permit->isEnabled(), s.enabled);
    // The channels are read only after an enable write, since "allowed" has no value before the
    // first one.
    if (std::string(s.channel) == "enable") {
      EXPECT_EQ(boolOf("allowed"), s.allowed);
      EXPECT_EQ(boolOf("enable"), s.enabled);
    }
  }
}

// The counterpart to the piped faults above: a wire added this way makes the permit evaluate on
// the fault write itself, with no enable write in between.
TEST_F(EquipmentLogicTest, AFaultWireAddedWithoutHandlerEvaluatesThePermit) {
  idevicelist list;
  ASSERT_TRUE(RuntimeIDeviceFactory::populateIDeviceList(
      XMLNode::parseString("<permit name='p2'/>"), list));
  auto permit = std::dynamic_pointer_cast<PermitIDevice>(list.at(0));
  permit->addNewCustomWire("digital_out_gas_unlatched");
  // Made by hand as there is no engine. Its wire name must equal the custom wire added above for
  // the write to reach the permit.
  channels::channel gas("gas", "digital_out_gas_unlatched", "p2", "permit", "", KEL_ChannelDigital,
                        KEL_ChannelOut);
  permit->addChannel(&gas);
  gas.setBooleanValue(true);
  EXPECT_EQ(permit->getState(), 2);
  // The wire is of the unlatched sort, so the state falls back to 0 as soon as the fault is gone.
  gas.setBooleanValue(false);
  EXPECT_EQ(permit->getState(), 0);
}

}  // namespace

}  // namespace equipmentlogictest_cpp
