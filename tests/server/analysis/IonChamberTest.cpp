// The ion chamber against numpy reference profiles, its sample checks, gains
// and offset measurement.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "AnalysisFixture.h"
#include "analysis/ionchamber.h"

namespace ionchambertest_cpp {

namespace {

using namespace analysistest;

// Drives an ion chamber through channels that the tests update by hand, and checks both what it
// publishes and what it commands. In the XML, mx supplies the x profile and hcc, my supplies the y
// profile and the bias and initiate wires, and c1 refers to them by channel name. Measurements
// flow from feed() into hcc, qx and qy, through the chamber, and out on the c1_ channels and
// getIO(). Commands run the other way, from the c1_ channels or the chamber's methods to set
// points on bcx, bcy, inx and iny.
const char* const kDevices = R"(
  <memblock name="mx" type="memblock" size="1"><channels>
    <channel name="qx" wire="variant_out_1"/>
    <channel name="hcc" wire="analog_in_1"/>
  </channels></memblock>
  <memblock name="my" type="memblock" size="4"><channels>
    <channel name="qy" wire="variant_out_1"/>
    <channel name="brx" wire="analog_in_1"/>
    <channel name="bcx" wire="analog_out_1"/>
    <channel name="bry" wire="analog_in_2"/>
    <channel name="bcy" wire="analog_out_2"/>
    <channel name="inx" wire="digital_out_1"/>
    <channel name="iny" wire="digital_out_2"/>
  </channels></memblock>
  <detector name="c1" type="ionchamber" hcc="hcc" currentx="qx" currenty="qy" biasrdbkx="brx"
            biascmdx="bcx" biasrdbky="bry" biascmdy="bcy" initiatex="inx" initiatey="iny">
    <channels>
      <channel name="c1_sx" wire="variant_in_channelsx"/>
      <channel name="c1_sy" wire="variant_in_channelsy"/>
      <channel name="c1_x" wire="analog_in_xcurrent"/>
      <channel name="c1_y" wire="analog_in_ycurrent"/>
      <channel name="c1_beam" wire="analog_in_beamcurrent"/>
      <channel name="c1_xpos" wire="analog_in_xpos_actual"/>
      <channel name="c1_ypos" wire="analog_in_ypos_actual"/>
      <channel name="c1_width" wire="analog_in_width_actual"/>
      <channel name="c1_height" wire="analog_in_height_actual"/>
      <channel name="c1_biasset" wire="analog_out_bias"/>
      <channel name="c1_init" wire="digital_out_initiate"/>
      <channel name="c1_in" wire="digital_out_position"/>
    </channels></detector>)";

class IonChamberTest : public AnalysisFixture {
 protected:
  void SetUp() override {
    AnalysisFixture::SetUp();
    ASSERT_EQ(build(kDevices), "");
    // The cast gives null if c1 is absent or is another device type. A failed ASSERT in SetUp
    // makes googletest skip the test body, so the tests use m_chamber without checking it.
    m_chamber = std::dynamic_pointer_cast<ionchamber>(m_engine->idevice("c1"));
    ASSERT_TRUE(m_chamber);
  }
  // Sample i: x from values 0..130, y from 131..261 of the case.
  void feed(const std::vector<double>& samples, double hcc) {
    // hcc goes first so that it already belongs to this sample when the two profiles arrive.
    channel("hcc")->update(static_cast<float>(hcc));
    channel("qx")->update(sequence({samples.begin(), samples.begin() + 131}));
    channel("qy")->update(sequence({samples.begin() + 131, samples.end()}));
  }
  std::shared_ptr<ionchamber> m_chamber;
};

TEST_F(IonChamberTest, ReferenceProfilesGiveTheScriptsResults) {
  const std::vector<ReferenceCase> table = cases("ionchamber");
  // Without this check an empty table would pass, because the loop would run no comparison.
  ASSERT_EQ(table.size(), 2u);
  for (const ReferenceCase& c : table) {
    SCOPED_TRACE(c.name);
    feed(c.samples, c.param("hcc"));
    const std::vector<float> xs = floatsOf(channel("c1_sx")->value());
    // 131 values go in and 128 come out; index 17 still matches input 17, so the three extra
    // values are not at the front.
    ASSERT_EQ(xs.size(), 128u);
    EXPECT_EQ(xs[17], float(c.samples[17]));
    EXPECT_EQ(floatsOf(channel("c1_sy")->value())[3], float(c.samples[131 + 3]));
    for (const auto& [key, name] :
         std::vector<std::pair<const char*, const char*>>{{"xpos", "c1_xpos"},
                                                          {"ypos", "c1_ypos"},
                                                          {"width", "c1_width"},
                                                          {"height", "c1_height"},
                                                          {"xcurrent", "c1_x"},
                                                          {"ycurrent", "c1_y"}}) {
      EXPECT_TRUE(near(analog(name), c.want(key))) << key << " " << analog(name);
    }
    EXPECT_TRUE(near(analog("c1_beam"), c.want("beam"), 1e-5));
    // rfind with start position 0 can match only at the beginning, so this tests that the unit
    // starts with "A".
    EXPECT_EQ(channel("c1_x")->unitString().rfind("A", 0), 0u);
    const ionchamber::ionchamber_io io = m_chamber->getIO();
    EXPECT_TRUE(near(io.xCurrent, c.want("xcurrent")));
  }
}

TEST_F(IonChamberTest, BadSamplesAndZeroGainsChangeOnlyWhatTheyShould) {
  const ReferenceCase c = cases("ionchamber").front();
  feed(c.samples, c.param("hcc"));
  const float width = analog("c1_width");
  const float xcurrent = analog("c1_x");

  // 130 values: one line, no channel changes.
  LogLines::clear();
  std::vector<double> short_x(c.samples.begin(), c.samples.begin() + 130);
  channel("qx")->update(sequence(short_x));
  EXPECT_EQ(LogLines::all(), std::vector<std::string>{"Error! Q51 variant value not size 131!"});
  EXPECT_EQ(analog("c1_width"), width);

  // Zero gains: no fit, -10000 positions, width and currents kept.
  for (unsigned i = 0; i < 128; ++i) m_chamber->applyGainsX(i, 0.0f);
  // Only the x gains are zero, yet ypos also becomes -10000 and the height in getIO() 0: losing
  // one axis drops the result of both.
  feed(c.samples, c.param("hcc"));
  EXPECT_EQ(analog("c1_xpos"), -10000.0f);
  EXPECT_EQ(analog("c1_ypos"), -10000.0f);
  EXPECT_EQ(analog("c1_width"), width);
  EXPECT_EQ(analog("c1_x"), xcurrent);
  // getIO() reports 0 here while the c1_width channel still holds the last good width, so the two
  // can differ after a failed fit.
  EXPECT_EQ(m_chamber->getIO().width, 0.0f);
  EXPECT_EQ(m_chamber->getIO().height, 0.0f);
  m_chamber->intializeGains();
  feed(c.samples, c.param("hcc"));
  EXPECT_TRUE(near(analog("c1_xpos"), c.want("xpos")));
}

TEST_F(IonChamberTest, OffsetsAreTheAverageOfSamplesWithNewFirstValues) {
  // Both halves get the same ramp because of i % 131: with base 4, channel 5 is 4.005 and channel
  // 127 is 4.127, on x and y alike.
  auto sample = [](double base) {
    std::vector<double> v(262);
    for (size_t i = 0; i < 262; ++i) v[i] = base + 0.001 * double(i % 131);
    return v;
  };
  feed(sample(1.0), 1.0);
  m_chamber->applyOffsets(0);  // nothing at all
  EXPECT_EQ(m_chamber->offsetsX()[5], 0.0f);

  // applyOffsets(3) needs samples that arrive while it runs, so they come from a second thread.
  // The pauses leave it time to see one sample before the next replaces it.
  std::thread feeder([&] {
    for (double base : {1.0, 4.0, 4.0, 7.0}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      feed(sample(base), base);
    }
  });
  m_chamber->applyOffsets(3);
  feeder.join();
  // The repeated 4.0 is not counted: (1 + 4 + 7) / 3 = 4, plus 0.005 for channel 5. Counting it
  // would give (1 + 4 + 4) / 3 = 3.
  EXPECT_NEAR(m_chamber->offsetsX()[5], 4.005, 1e-4);
  EXPECT_NEAR(m_chamber->offsetsY()[127], 4.127, 1e-4);
  EXPECT_NEAR(m_chamber->hccOffset(), 4.0, 1e-4);
  m_chamber->clearOffsets();
  EXPECT_EQ(m_chamber->hccOffset(), 0.0f);
}

TEST_F(IonChamberTest, CommandsReachBothControllers) {
  m_chamber->setBias(20.0f);
  EXPECT_EQ(channel("bcx")->setPoint().floatValue(), 20.0f);
  EXPECT_EQ(channel("bcy")->setPoint().floatValue(), 20.0f);
  EXPECT_EQ(analog("c1_biasset"), 20.0f);
  channel("c1_init")->setBooleanValue(true);
  EXPECT_TRUE(channel("inx")->setPoint().booleanValue());
  EXPECT_TRUE(channel("iny")->setPoint().booleanValue());
  m_chamber->abort();
  EXPECT_FALSE(channel("iny")->setPoint().booleanValue());
  LogLines::clear();
  EXPECT_FALSE(channel("c1_in")->setBooleanValue(true));
  EXPECT_TRUE(LogLines::hasRefusal("c1_in", "IONCHAMBER: error!!! digital_out_position"));

  // Two commands for one write: the second controller gets nothing once the
  // first refused, and the write is refused in one line.
  struct refuser : channels::channel::ServiceHandler {
    void serviceSet(channels::channel&) override { KELWriteVerdict::refuse("controller x down"); }
  } down;
  // The handler is a local object passed by address, so it has to be removed before the test
  // returns.
  channel("bcx")->addServiceHandler(&down);
  LogLines::clear();
  EXPECT_NE(channel("c1_biasset")->setFloatValue(35.0f).Status, None);
  // 20 is left from setBias above; a write that went on after the refusal would show 35.
  EXPECT_EQ(channel("bcy")->setPoint().floatValue(), 20.0f);
  // The single line nests the causes from outside in: the channel written, the controller channel
  // that failed, then the handler's own text.
  EXPECT_EQ(LogLines::all(),
            std::vector<std::string>{"Write refused - channel: c1_biasset - value: 35 - "
                                     "IONCHAMBER: bcx did not take it (channel: bcx - value: 35 "
                                     "- controller x down)"});
  channel("bcx")->removeServiceHandlers();
}

}  // namespace

}  // namespace ionchambertest_cpp
