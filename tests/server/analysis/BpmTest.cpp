// The beam position monitor against numpy reference profiles, its actuator
// position from the limit switches, the factory's messages and the commands.
#include <gtest/gtest.h>

#include "AnalysisFixture.h"
#include "analysis/bpm.h"

namespace bpmtest_cpp {

namespace {

using namespace analysistest;

// These channels stand in for the board that the monitor is wired to. The limits of -100 and 100
// on bcmd matter to CommandsPassToTheBoardsChannels, which sends 500 and expects it to be refused.
const char* const kInputs = R"(
  <memblock name="mb" type="memblock" size="2"><channels>
    <channel name="q77" wire="variant_out_1"/>
    <channel name="la" wire="digital_in_1"/>
    <channel name="lb" wire="digital_in_2"/>
    <channel name="brb" wire="analog_in_1"/>
    <channel name="bcmd" wire="analog_out_1" limitLow="-100" limitHigh="100"/>
    <channel name="act" wire="digital_out_1"/>
    <channel name="ini" wire="digital_out_2"/>
  </channels></memblock>)";

// The attributes name the channels of kInputs, so this text has to follow kInputs in the same
// configuration. The inner channels give the monitor's own wires names that the tests read, with
// the scaled currents and their _noscale twins side by side.
const char* const kBpm = R"(
  <detector name="b1" type="bpm" current="q77" limitA="la" limitB="lb" biasrdbk="brb"
            biascmd="bcmd" actuator="act" initiate="ini"><channels>
    <channel name="b1_strips" wire="variant_in_channels"/>
    <channel name="b1_x" wire="analog_in_xcurrent"/>
    <channel name="b1_y" wire="analog_in_ycurrent"/>
    <channel name="b1_beam" wire="analog_in_beamcurrent"/>
    <channel name="b1_x_ns" wire="analog_in_xcurrent_noscale"/>
    <channel name="b1_y_ns" wire="analog_in_ycurrent_noscale"/>
    <channel name="b1_beam_ns" wire="analog_in_beamcurrent_noscale"/>
    <channel name="b1_xpos" wire="analog_in_xpos_actual"/>
    <channel name="b1_ypos" wire="analog_in_ypos_actual"/>
    <channel name="b1_width" wire="analog_in_width_actual"/>
    <channel name="b1_height" wire="analog_in_height_actual"/>
    <channel name="b1_pos" wire="int_in_position"/>
    <channel name="b1_in" wire="digital_out_position"/>
    <channel name="b1_bias" wire="analog_in_bias"/>
    <channel name="b1_biasset" wire="analog_out_bias"/>
    <channel name="b1_init" wire="digital_out_initiate"/>
    <channel name="b1_xt" wire="analog_in_xpos_target"/>
    <channel name="b1_wt" wire="analog_in_width_target"/>
  </channels></detector>)";

using BpmTest = AnalysisFixture;

// The function rewrites both arguments in place: the value is multiplied to suit the prefix, and
// the prefix is put before the unit.
TEST(ScaleToUnitPrefix, ACurrentBelowOneReadsWithAPrefix) {
  struct Case {
    float value;
    float scaled;
    const char* unit;
  };
  // 2.5e-8 becomes 25 nA, and 1e-3 is exactly 1 mA, not 1000 uA. Zero and negative values end at
  // the smallest prefix, so -2e-6 reads as -2e9 fA. A value of one or more, such as 3, keeps the
  // plain unit.
  const Case table[] = {{2.5e-8f, 25.0f, "nA"}, {1e-3f, 1.0f, "mA"},   {0.0f, 0.0f, "fA"},
                        {-2e-6f, -2e9f, "fA"},  {3.0f, 3.0f, "A"},     {4.7e-5f, 47.0f, "uA"},
                        {6e-11f, 60.0f, "pA"},  {5e-13f, 500.0f, "fA"}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.value);
    // The table is const and the function writes to its arguments, so it works on a copy.
    float v = c.value;
    std::string unit = "A";
    scaleToUnitPrefix(v, unit);
    EXPECT_EQ(unit, c.unit);
    // The tolerance is relative, with a small absolute part for the row that expects 0, where a
    // purely relative one would shrink to nothing. For 25 it comes to about 0.0025.
    EXPECT_NEAR(v, c.scaled, 1e-4 * std::fabs(c.scaled) + 1e-6);
  }
}

// Each element has one thing wrong: a missing type, an unknown type, a missing attribute or an
// unknown channel. The message is compared as a whole, spacing included, so a change of wording in
// the factory shows up here.
TEST_F(BpmTest, FactoryMessages) {
  const std::pair<std::string, std::string> table[] = {
      {R"(<detector name="d" current="q77"/>)",
       "[EXCEPTION] error - detector type attribute not defined"},
      {R"(<detector name="d" type="bmp"/>)",
       "[EXCEPTION] error - undefined idevice detector type: d: bmp"},
      {R"(<detector name="d" type="bpm" current="q77" limitB="lb" biasrdbk="brb"
           biascmd="bcmd" actuator="act" initiate="ini"/>)",
       "[EXCEPTION] error - bpm attribute: limitAnot defined in: d"},
      {R"(<detector name="d" type="bpm" current="nope" limitA="la" limitB="lb"
           biasrdbk="brb" biascmd="bcmd" actuator="act" initiate="ini"/>)",
       "[EXCEPTION] error - bpm input channel name: nope does not exist in table"},
      {R"(<detector name="d" type="ionchamber" hcc="brb"/>)",
       "[EXCEPTION] error - ionchamber attribute: currentxnot defined in: d"},
      {R"(<detector name="d" type="gaussianfit" hcc="brb" integrationtime="brb" current="q77"
           biasrdbk="brb" biascmd="bcmd" initiate="ini" signal_threshold_percent="10"
           max_signal_channels="20" weighting="1"/>)",
       "[EXCEPTION] Could not find an attribute with the name 'num_peaks' in node <detector> "
       "with name='d'"},
  };
  for (const auto& [element, message] : table) {
    SCOPED_TRACE(element);
    EXPECT_EQ(build(std::string(kInputs) + element), message);
    // Every row builds an engine with the same block and channel names, so the last engine and the
    // shared engine state have to go before the next build.
    m_engine.reset();
    testsupport::resetEngineState();
  }
}

// Each reference case is sent through the q77 channel, and the results are read back twice, from
// the published channels and from getIO.
TEST_F(BpmTest, ReferenceProfilesGiveTheScriptsResults) {
  ASSERT_EQ(build(std::string(kInputs) + kBpm), "");
  auto b1 = std::dynamic_pointer_cast<bpm>(m_engine->idevice("b1"));
  ASSERT_TRUE(b1);
  EXPECT_EQ(b1->itype(), interpreterdevice::BPM);
  // Binding published the targets, as floats.
  EXPECT_EQ(analog("b1_xt"), 0.0f);
  EXPECT_EQ(analog("b1_wt"), 0.0f);

  const std::vector<ReferenceCase> table = cases("bpm");
  // The exact count keeps the loop from passing on an empty or shortened table.
  ASSERT_EQ(table.size(), 3u);
  for (const ReferenceCase& c : table) {
    SCOPED_TRACE(c.name);
    // The time goes in before the sample, which then carries it: the stamp of b1_xpos is checked
    // against 1234 s and 5678 ns further down.
    channel("q77")->update(timespec{1234, 5678});
    channel("q77")->update(sequence(c.samples));
    // The strips, x first.
    std::vector<float> want;
    // The sample holds the y strips first and the x strips second, while the published sequence is
    // the other way round. Published strip 0 is therefore sample 16, and published strip 16 is
    // sample 0.
    for (size_t i = 16; i < 32; ++i) want.push_back(float(c.samples[i]));
    for (size_t i = 0; i < 16; ++i) want.push_back(float(c.samples[i]));
    EXPECT_EQ(floatsOf(channel("b1_strips")->value()), want);
    EXPECT_TRUE(near(analog("b1_x_ns"), c.want("sx"), 1e-5));
    EXPECT_TRUE(near(analog("b1_y_ns"), c.want("sy"), 1e-5));
    // Beam current is the mean of the x and y sums, not their total: sums of 2 and 4 give 3.
    EXPECT_TRUE(near(analog("b1_beam_ns"), (c.want("sx") + c.want("sy")) / 2, 1e-5));
    for (const char* key : {"xpos", "ypos", "width", "height"}) {
      const float got = analog(std::string("b1_") + key);
      EXPECT_TRUE(near(got, c.want(key))) << key << " " << got << " " << c.want(key);
    }
    const timespec stamp = channel("b1_xpos")->timestamp();
    EXPECT_EQ(stamp.tv_sec, 1234);
    EXPECT_EQ(stamp.tv_nsec, 5678);
    const bpm::bpm_io io = b1->getIO();
    EXPECT_TRUE(near(io.xCurrent, c.want("sx"), 1e-5));
    // Both values come from the same result, so they must be equal to the last bit; no tolerance
    // is allowed here.
    EXPECT_EQ(io.xPosition, analog("b1_xpos"));
    // The scaled channel changes its unit along with its value, so b1_x reads 25 with "nA" while
    // b1_x_ns stays in unscaled units.
    if (c.name == "bpm_nanoamperes") {
      EXPECT_EQ(channel("b1_x")->unitString(), "nA");
      EXPECT_NEAR(analog("b1_x"), 25.0f, 1e-3);
    }
  }

  // Another size is reported; another kind is ignored silently.
  LogLines::clear();
  // Sixteen values are half of the 32 expected and produce the one log line. The text after it
  // must add none, which the comparison with the whole log proves.
  channel("q77")->update(sequence(std::vector<double>(16, 1.0)));
  channel("q77")->update(std::string("text"));
  EXPECT_EQ(LogLines::all(), std::vector<std::string>{"Error! Q77 variant value not size 32!"});
}

// The position follows from the two switches alone, and an error on a switch has to travel with it
// to the channels that depend on it.
TEST_F(BpmTest, LimitSwitchesGiveThePositionAndCarryTheirError) {
  ASSERT_EQ(build(std::string(kInputs) + kBpm), "");
  struct Case {
    bool a, b;
    int position;
  };
  // One switch alone gives 0 for A or 1 for B. Both together and neither both give 2, so position
  // 2 does not tell those two states apart.
  const Case table[] = {{true, false, 0}, {false, true, 1}, {true, true, 2}, {false, false, 2}};
  for (const Case& c : table) {
    SCOPED_TRACE(c.position);
    channel("lb")->update(c.b);
    channel("la")->update(c.a);
    EXPECT_EQ(channel("b1_pos")->value().intValue(), c.position);
    // The boolean position channel is true at position 0 and false at both 1 and 2.
    EXPECT_EQ(channel("b1_in")->value().booleanValue(), c.position == 0);
  }
  // limitA in error: its value and error reach all nine position channels.
  channel("la")->errorDescription("switch broken");
  // The description and the flag are set first, and the update that follows carries both to the
  // monitor.
  channel("la")->error(true);
  channel("la")->update(true);
  for (const char* name : {"b1_xpos", "b1_ypos", "b1_width", "b1_height", "b1_x", "b1_y", "b1_beam",
                           "b1_in", "b1_pos"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(channel(name)->error());
    EXPECT_EQ(channel(name)->errorDescription(), "switch broken");
  }
  // Clearing the flag on la is followed by an update of lb, not of la. The monitor has to look at
  // both switches again on that update: la is still true and lb is false, so the error goes and
  // the position is 0.
  channel("la")->error(false);
  channel("lb")->update(false);
  EXPECT_FALSE(channel("b1_pos")->error());
  EXPECT_EQ(channel("b1_pos")->value().intValue(), 0);
}

// Commands are given in two ways, by calling the monitor's methods and by writing its own
// channels. Both must end as set points on the board's channels.
TEST_F(BpmTest, CommandsPassToTheBoardsChannels) {
  ASSERT_EQ(build(std::string(kInputs) + kBpm), "");
  auto b1 = std::dynamic_pointer_cast<bpm>(m_engine->idevice("b1"));
  b1->setBias(12.5f);
  EXPECT_EQ(channel("bcmd")->setPoint().floatValue(), 12.5f);
  // The memory block echoes the command, which comes back as the bias set point.
  EXPECT_EQ(analog("b1_biasset"), 12.5f);
  EXPECT_EQ(b1->getIO().biasCommand, 12.5f);
  b1->initiate();
  EXPECT_TRUE(channel("ini")->setPoint().booleanValue());
  // abort uses the same channel as initiate and sets it back to false.
  b1->abort();
  EXPECT_FALSE(channel("ini")->setPoint().booleanValue());
  b1->setPosition(true);
  EXPECT_TRUE(channel("act")->setPoint().booleanValue());
  // actuatorOff is the inverse of the commanded position: true gives 0 here, and the false written
  // to b1_in below gives 1.
  EXPECT_EQ(b1->getIO().actuatorOff, 0);
  // Client writes on the IDevice's own channels pass through the same way.
  channel("b1_biasset")->setFloatValue(-3.0f);
  EXPECT_EQ(channel("bcmd")->setPoint().floatValue(), -3.0f);
  channel("b1_in")->setBooleanValue(false);
  EXPECT_EQ(b1->getIO().actuatorOff, 1);
  channel("brb")->update(7.5f);
  EXPECT_EQ(analog("b1_bias"), 7.5f);
  EXPECT_EQ(b1->getIO().biasReadback, 7.5f);
  // Outside the channel's limits: refused by the channel, nothing changes.
  b1->setBias(500.0f);
  // 500 lies above the limitHigh of 100 that kInputs gives bcmd, so the set point stays at the -3
  // written through b1_biasset.
  EXPECT_EQ(channel("bcmd")->setPoint().floatValue(), -3.0f);

  // Gains enter the fits, not the sums; beyond the strips nothing changes.
  b1->applyGainsX(99, 5.0f);
  b1->applyGainsX(3, 0.0f);
  b1->intializeGains();
}

// applyOffsets blocks its caller until it has enough different samples, so a second thread feeds
// them while this one waits.
TEST_F(BpmTest, OffsetsAreTheAverageOfNewSamples) {
  ASSERT_EQ(build(std::string(kInputs) + kBpm), "");
  auto b1 = std::dynamic_pointer_cast<bpm>(m_engine->idevice("b1"));
  // Every strip gets its own value, so a mix-up of strips would show: value i is base + 0.01 * i,
  // and value 16 for base 1 is 1.16.
  auto sample = [](double base) {
    std::vector<double> v(32);
    for (size_t i = 0; i < 32; ++i) v[i] = base + 0.01 * double(i);
    return v;
  };
  // This sample is present before applyOffsets starts and counts as the first of its three.
  channel("q77")->update(sequence(sample(1.0)));
  // The flag keeps the feeder alive until applyOffsets has returned; then the thread is joined. It
  // is atomic because both threads use it.
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    // A repeat of the first values is no new sample.
    for (double base : {1.0, 2.0, 2.0, 3.0}) {
      // The pause gives applyOffsets time to take each sample before the next one replaces it.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      channel("q77")->update(sequence(sample(base)));
    }
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  // The three samples counted have the bases 1, 2 and 3, mean 2. Counting the repeats would give
  // 1, 1 and 2, mean 1.33, and fail the checks below.
  b1->applyOffsets(3);
  done = true;
  feeder.join();
  EXPECT_NEAR(b1->offsetsX()[0], 2.0 + 0.16, 1e-5);  // x strip 0 is value 16
  EXPECT_NEAR(b1->offsetsY()[15], 2.0 + 0.15, 1e-5);
  // The next sample is corrected by them.
  channel("q77")->update(sequence(sample(2.0)));
  // x strip 0 of this sample is 2.16, the same as its offset, so the published strip is 0. Offsets
  // are subtracted before the strips are published.
  EXPECT_NEAR(floatsOf(channel("b1_strips")->value())[0], 0.0, 1e-5);

  // No new sample in time: offsets unchanged, one line.
  LogLines::clear();
  b1->applyOffsets(1);  // the current sample counts
  // Two samples are asked for, but the feeder has ended, so the second does not come. The offset
  // stays at the 2.16 that the call before took from the current sample. That is its uncorrected
  // value; averaging corrected strips would have given 0.
  b1->applyOffsets(2);
  EXPECT_EQ(LogLines::all(), std::vector<std::string>{
                                 "BPM: applyOffsets: no new sample in time, offsets unchanged"});
  EXPECT_NEAR(b1->offsetsX()[0], 2.16, 1e-5);
  b1->clearOffsets();
  EXPECT_EQ(b1->offsetsX()[0], 0.0f);
}

}  // namespace

}  // namespace bpmtest_cpp
