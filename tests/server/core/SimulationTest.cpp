// The simulation engine: simulated input values, echoed writes, clean stop.
#include <gtest/gtest.h>

#include <set>

#include "EngineFixture.h"
#include "core/simulationservice.h"

namespace simulationtest_cpp {

namespace {

using namespace enginetest;

class SimulationTest : public EngineFixture {};

// Handlers are attached before the start so that the first simulated values are recorded too. The
// range and scaling checks run only after the stop, when the recorded lists no longer change.
TEST_F(SimulationTest, InputChannelsChangeEveryPeriodWithinRange) {
  auto engine = load(R"(<system type="simulation"><interpreter><devices>
      <memblock name="mb1" type="memblock" size="1"><channels>
        <channel name="read" wire="analog_in_1" scaleB="2" scaleC="1"/>
        <channel name="flag" wire="digital_in_1"/>
        <channel name="text" wire="string_in_1"/>
        <channel name="count" wire="int_in_1"/>
      </channels></memblock>
    </devices></interpreter></system>)");
  recorder read, flag, text, count;
  engine->channel("read")->addClientHandler(&read);
  engine->channel("flag")->addClientHandler(&flag);
  engine->channel("text")->addClientHandler(&text);
  engine->channel("count")->addClientHandler(&count);
  ASSERT_TRUE(engine->start());
  ASSERT_TRUE(read.waitFor(20));
  ASSERT_TRUE(flag.waitFor(20));
  ASSERT_TRUE(engine->stop());

  // The handlers record raw values, which lie in [0, 100). More than one distinct value among them
  // shows that the input moves instead of repeating a constant.
  std::set<float> distinct;
  for (const auto& value : read.values()) {
    ASSERT_EQ(value._d(), VantorDDS::kind::Float);
    EXPECT_GE(value.floatValue(), 0.0f);
    EXPECT_LT(value.floatValue(), 100.0f);
    distinct.insert(value.floatValue());
  }
  EXPECT_GT(distinct.size(), 1u);
  // Reading through the channel applies the scale as raw * 2 + 1, so raw 0 reads as 1 and the open
  // upper end 100 becomes 201.
  const float scaled = engine->channel("read")->floatValue();
  EXPECT_GE(scaled, 1.0f);
  EXPECT_LT(scaled, 201.0f);
  // The digital input is notified although its value stays false, while the string and integer
  // inputs get no update at all.
  for (const auto& value : flag.values()) EXPECT_FALSE(value.booleanValue());
  EXPECT_EQ(text.count(), 0u);
  EXPECT_EQ(count.count(), 0u);

  // Stopped means stopped: no step runs any more.
  const size_t after = read.count();
  // One update by hand must raise the count by exactly one: the handler is still attached, and no
  // simulation step has added a value in between.
  engine->channel("read")->update(5.0f);
  EXPECT_EQ(read.count(), after + 1);
}

TEST_F(SimulationTest, VariantInputsHoldTheRotatedPattern) {
  auto engine = std::dynamic_pointer_cast<simulationservice>(simulationservice::createservice());
  ASSERT_TRUE(engine);
  auto variant = std::make_shared<channels::channel>("v", KEL_ChannelVariant, KEL_ChannelIn);
  auto output = std::make_shared<channels::channel>("o", KEL_ChannelAnalog, KEL_ChannelOut);
  engine->simulateChannel(variant);
  engine->simulateChannel(output);
  const VantorDDS::FloatSeq values = variant->value().floatValueSeq();
  ASSERT_EQ(values.length(), 32u);
  // The ramp 0 to 31 is rotated by half its length: index 0 holds 16, index 15 holds 31, index 16
  // holds 0 and index 31 holds 15.
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(values[i], static_cast<float>((i + 16) % 32)) << i;
  // The same call leaves an output channel without a value, since outputs take theirs from writes.
  EXPECT_EQ(output->value()._d(), VantorDDS::kind::None);
}

TEST_F(SimulationTest, WritesComeBackAtOnceOnTheWritersThread) {
  auto engine = load(R"(<system type="simulation"><interpreter><devices>
      <memblock name="mb1" type="memblock" size="1"><channels>
        <channel name="set" wire="analog_out_1" scaleB="2" scaleC="1"/>
        <channel name="on" wire="digital_out_1"/>
      </channels></memblock>
    </devices></interpreter></system>)");
  recorder seen;
  engine->channel("set")->addClientHandler(&seen);
  ASSERT_EQ(engine->channel("set")->setFloatValue(5.0f).Status, 0);
  // There is no wait before this check, so the echo must have reached the handler before
  // setFloatValue returned.
  EXPECT_EQ(seen.count(), 1u);
  EXPECT_FLOAT_EQ(engine->channel("set")->floatValue(), 5.0f);
  // The stored value is the unscaled one: (5 - 1) / 2 = 2.
  EXPECT_FLOAT_EQ(engine->channel("set")->value().floatValue(), 2.0f);
  engine->channel("on")->setBooleanValue(true);
  EXPECT_TRUE(engine->channel("on")->booleanValue());
}

TEST(RandomBetweenTest, StaysInsideTheBoundsWhateverTheirOrder) {
  struct BoundsCase {
    float a, b;
  };
  // The cases cover swapped bounds, a range across zero and a range so narrow that rounding
  // matters. The lower bound may be drawn, the upper one may not.
  const BoundsCase cases[] = {{0.0f, 100.0f}, {100.0f, 0.0f}, {-1.0f, 1.0f}, {1e-6f, 2e-6f}};
  for (const BoundsCase& c : cases) {
    const float low = std::min(c.a, c.b), high = std::max(c.a, c.b);
    for (int i = 0; i < 10000; ++i) {
      const float r = simulationservice::randomBetween(c.a, c.b);
      ASSERT_GE(r, low);
      ASSERT_LT(r, high);
    }
  }
  // Equal bounds leave the half-open range empty, so the bound itself is returned; the loop's
  // strict upper check could not hold here.
  EXPECT_EQ(simulationservice::randomBetween(3.0f, 3.0f), 3.0f);
}

}  // namespace

}  // namespace simulationtest_cpp
