// The Q51 wire over a Q51 running in process without the network
// (X5WireRig.h): records injected through its kelwire::handler reach the
// channels through the wire's worker, in posting order; the strip and pad
// arrays against golden values; the sequence check per wire; the time-slice
// database; the bounded sample buffer; records and buffer readers on two
// threads.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "Q51.h"
#include "TempDir.h"
#include "WireSupport.h"
#include "X5WireRig.h"
#include "models/Q51Images.h"
#include "wires/q51wire.h"

namespace q51wiretest_cpp {

namespace {

using interpreter_X5::q51wire;
using testsupport::eventually;
using wiretest::loglines;
using x5rig::shown;

// The rig the tests below build on: `rig.w` is the wire, `push` and `pushImage` hand it records as
// a device would, `at` finds a channel by name and `write` acts as a client writing to one.
// Records are handled on the wire's worker, so a test calls `drain` before it reads a channel.
typedef x5rig::wired<q51wire, x5rig::running<Q51, KEL_Q51>> q51rig;

// Every job posted before this one has run.
void drain(q51wire& w) {
  // The promise lives on this stack frame and the job refers to it, so the job has to run before
  // the function returns. The wait works as a barrier because the worker takes jobs in posting
  // order.
  std::promise<void> done;
  auto f = done.get_future();
  w.post([&done] { done.set_value(); });
  // A gtest ASSERT returns from the function it stands in, so this helper has to be void, and a
  // time-out marks the test as failed without ending it here.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

// Samples go in as their encoded wire image, unlike the other records, which `rig.push` takes as
// structs. The wire's own decoding of a sample is therefore part of what is tested.
void pushSample(q51rig& rig, const Q51Data& sample) {
  unsigned char image[Q51::kDataSize];
  q51image::Encode(sample, image, Q51::kDataSize);
  rig.pushImage(Q51::kDataType, image, Q51::kDataSize);
}

// A string channel gives its bare text and any other kind goes through `shown`. A channel with no
// value yet reads "none", which the tests use to prove that nothing was posted.
std::string show(q51rig& rig, const char* name) {
  const VantorDDS::PropertyValue v = rig.at(name).value();
  return v._d() == VantorDDS::kind::String ? std::string(v.stringValue()) : shown(v);
}

// A channel that holds some other kind, or nothing yet, gives an empty sequence. Check the length
// before indexing the result.
VantorDDS::FloatSeq floats(q51rig& rig, const char* name) {
  const VantorDDS::PropertyValue v = rig.at(name).value();
  return v._d() == VantorDDS::kind::FloatSeq ? v.floatValueSeq() : VantorDDS::FloatSeq();
}

// Copies the whole sequence for one value, and the index must lie inside it. Where many elements
// are read, take `floats` once instead.
float element(q51rig& rig, const char* name, unsigned i) { return floats(rig, name)[i]; }

// Mask words travel in float channels as raw bits, so they have to be compared as bits. 0x80000000
// read as a float is -0.0f, which compares equal to 0.0f and would hide a lost flag.
uint32_t bitsOf(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The sample period the wire divides by is the integration time times the conversions: 1000000 ns
// with 2 conversions gives 0.002 s. Every field not named here stays zero.
Q51VariableConfiguration configuration(int32_t ns, uint32_t conversions, uint32_t chamber) {
  Q51VariableConfiguration c{};
  c.integrationTime.tv_nsec = ns;
  c.conversionsPerSample = conversions;
  c.fit.curveFitChamberType = chamber;
  return c;
}

// The sequence number is the low byte of `flags`; 0x1200 puts other bits above it. The stamp of
// 100 s and 500 ns comes back as elements of the strip and pad arrays.
Q51Data sample(uint8_t sequence) {
  Q51Data d{};
  d.timestamp.tv_sec = 100;
  d.timestamp.tv_nsec = 500;
  d.flags = 0x1200u | sequence;
  return d;
}

// The settable and read-back channels each record of the table updates.
TEST(Q51Wire, RecordsReachTheirChannels) {
  q51rig rig("q51");
  Q51VariableConfiguration c = configuration(1000000, 2, 0);
  c.currentRange = 2.5;
  c.chargeRange = 0.125;
  c.hcc.range = 3;
  c.hcc.combineChannels = 1;
  c.hcc.monitorCharge = 1.5f;
  c.hcc.filter = 4;
  // The alignment field is shown inverted: 0 in the record reads "1" on the channel, and the 1
  // pushed further down reads "0".
  c.hcc.alignment = 0;
  c.startTriggerSource = 1;
  c.pauseTriggerSource = 2;
  c.stopTriggerSource = 3;
  c.triggerPolarity = 1;
  c.bufferedAcquisition = 1;
  c.stopCount = 10;
  c.burstCount = 20;
  c.calibrationSource = 0;
  // The record counts calibration channels from 0 and the channel from 1, so 4 is shown as 5.
  c.calibrationChannel = 4;
  c.analogConversionsPerSample = 8;
  c.analogInputMode = 2;
  c.fit.curveFitChamberType = 1;
  rig.push(Q51::kVariableConfigurationType, &c);

  Q51Output o{};
  o.enableExternalHv = 1;
  o.hv = 300.0f;
  // One word feeds two channels: with the value 2, relay enable reads true and actuator enable
  // reads false.
  o.actuatorDigitals = 2;
  o.digitals = 5;
  o.dac[0] = 1.25f;
  o.dac[1] = -2.0f;
  rig.push(Q51::kOutputType, &o);

  Q51AuxiliaryReadbacks a{};
  a.internalHv = 299.5f;
  a.externalHv = 12.0f;
  // Bit 16 is shown as opt enabled. The digitals come from the bits at 12 and up in the low half:
  // 0xA000 >> 12 is 10, the value expected in `int_in_digitals`.
  a.status = 1u << 16 | 0xA000;
  a.interlockReadbacks = 0x55;
  rig.push(Q51::kAuxiliaryReadbacksType, &a);

  Q51ICReadbacks ic{};
  // The readbacks are raw and the channels scaled: a temperature of 0.25 is shown as 25 and a
  // pressure of 1 as 7.5, while the reference passes unchanged.
  ic.temperature = 0.25f;
  ic.pressure = 1.0f;
  ic.humidity = 1.0f;
  ic.reference = 2.0f;
  // This word selects the humidity formula. With 2 a raw 1.0 reads 54.7; with 1, tried further
  // down, the same raw value reads 100.
  ic.icWord1 = 2;
  rig.push(Q51::kICReadbacksType, &ic);
  drain(rig.w);

  // Values are compared as text, floats with nine significant digits, so 1000000 ns reads
  // 0.00100000005. Some channels named digital hold an integer and read "1", such as combine
  // channels, while others hold a boolean and read "true".
  const std::pair<const char*, const char*> expected[] = {
      {"analog_in_range_current", "2.5"},
      {"analog_in_range_charge", "0.125"},
      {"analog_out_integration_time", "0.00100000005"},
      {"int_out_conversions_per_sample", "2"},
      {"int_out_range_hcc", "3"},
      {"int_out_ion_chamber_mode", "2"},
      {"analog_out_averaging_period", "8"},
      {"int_out_filter", "4"},
      {"digital_out_combine_channels", "1"},
      {"analog_out_monitor_charge", "1.5"},
      {"digital_out_align_channel_data", "1"},
      {"int_out_start_trigger_source", "1"},
      {"int_out_pause_trigger_source", "2"},
      {"int_out_stop_trigger_source", "3"},
      {"int_out_bnc_start_gate", "1"},
      {"int_out_stop_count", "10"},
      {"int_out_burst_count", "20"},
      {"digital_out_calibration_source", "false"},
      {"int_out_calibration_channel", "5"},
      {"digital_out_buffered_acquisition", "true"},
      {"int_out_curve_fit_chamber_type", "1"},
      // the first output record: zero dosimetry, the register defaults
      {"analog_out_target_dose", "0"},
      {"digital_out_opt_enable", "false"},
      {"int_out_register_offset", "0"},
      {"int_out_register_contents", "0"},
      {"int_out_base_address", "142671872"},
      {"string_in_ip_address", "127.0.0.1"},
      {"analog_out_discriminator", "0"},
      {"analog_out_hv", "300"},
      {"analog_out_dac_1", "1.25"},
      {"analog_out_dac_2", "-2"},
      {"digital_out_enable_external_hv", "true"},
      {"digital_out_relay_enable", "true"},
      {"digital_out_actuator_enable", "false"},
      {"int_out_digitals", "5"},
      {"digital_in_opt_enabled", "true"},
      {"digital_in_hcc_target_reached", "false"},
      {"int_in_interlock_readbacks", "85"},
      {"int_in_digitals", "10"},
      {"analog_in_internal_hv", "299.5"},
      {"analog_in_external_hv", "12"},
      {"analog_in_ic_temp", "25"},
      {"analog_in_ic_pressure", "7.5"},
      {"analog_in_ic_humidity", "54.7000008"},
      {"analog_in_ic_reference", "2"},
  };
  for (const auto& e : expected) EXPECT_EQ(show(rig, e.first), e.second) << e.first;
  EXPECT_EQ(rig.w.auxiliaryReadbacks().interlockReadbacks, 0x55u);
  // No dosimetry or register record was pushed: the first output record alone makes the wire set
  // up both. Writes to the target dose and to the registers depend on this, as later tests show by
  // being refused without it.
  ASSERT_TRUE(rig.w.dosimetrySettings());
  EXPECT_EQ(rig.w.reg()->baseAddress, q51wire::kBaseAddress);

  // The target reached hides opt enabled; a first-model board reads humidity
  // as raw x 100.
  a.status = 3u << 16;
  // Bits 16 and 17 are both set now, so this push shows that target reached takes precedence over
  // opt enabled.
  rig.push(Q51::kAuxiliaryReadbacksType, &a);
  ic.icWord1 = 1;
  rig.push(Q51::kICReadbacksType, &ic);
  // The opposite of the first configuration for the two derived booleans. Source 2 shows that a
  // value other than 1 also reads as true.
  c.hcc.alignment = 1;
  c.calibrationSource = 2;
  rig.push(Q51::kVariableConfigurationType, &c);
  drain(rig.w);
  EXPECT_EQ(show(rig, "digital_in_opt_enabled"), "false");
  EXPECT_EQ(show(rig, "digital_in_hcc_target_reached"), "true");
  EXPECT_EQ(show(rig, "analog_in_ic_humidity"), "100");
  EXPECT_EQ(show(rig, "digital_out_align_channel_data"), "0");
  EXPECT_EQ(show(rig, "digital_out_calibration_source"), "true");

  // Compensation and calibration as interleaved gain and offset.
  Q51Compensation comp{};
  // Gain and offset differ for every strip, so a swapped pair or a shift by one would show. Strip
  // i lands at elements 2i and 2i + 1: strip 127 gives 128 at 254 and -127 at 255, and the HCC
  // pair follows at 256 and 257.
  for (int i = 0; i < 128; ++i) {
    comp.gain[i] = 1.0f + i;
    comp.offset[i] = -static_cast<float>(i);
  }
  comp.hccGain = 9.0f;
  comp.hccOffset = -9.0f;
  rig.push(Q51::kCompensationType, &comp);
  Q51Calibrations cal{};
  // The four validity words lead the calibration vector, so strip j has its gain at 4 + 2j and its
  // offset at 5 + 2j, which ends at 259 for strip 127.
  for (int i = 0; i < 4; ++i) cal.channels[0].valid[i] = 0xFFFFFFFFu - i;
  for (int j = 0; j < 128; ++j) {
    cal.channels[0].gain[j] = 0.5f * j;
    cal.channels[0].offset[j] = -1000 * j;
  }
  rig.push(Q51::kCalibrationsType, &cal);
  drain(rig.w);
  const VantorDDS::FloatSeq cv = floats(rig, "analog[258]_out_offset_vector");
  ASSERT_EQ(cv.length(), 258u);
  EXPECT_EQ(cv[0], 1.0f);
  EXPECT_EQ(cv[1], 0.0f);
  EXPECT_EQ(cv[254], 128.0f);
  EXPECT_EQ(cv[255], -127.0f);
  EXPECT_EQ(cv[256], 9.0f);
  EXPECT_EQ(cv[257], -9.0f);
  const VantorDDS::FloatSeq kv = floats(rig, "analog[260]_out_current_calibration");
  ASSERT_EQ(kv.length(), 260u);
  // Here the validity words are converted as numbers, not copied as bits like the masks of a
  // sample. A float has 24 bits of precision, so 0xFFFFFFFF and 0xFFFFFFFC both round to 2^32; the
  // expected values are rounded the same way.
  EXPECT_EQ(kv[0], 4294967295.0f);
  EXPECT_EQ(kv[3], static_cast<float>(0xFFFFFFFCu));
  EXPECT_EQ(kv[4 + 2 * 127], 63.5f);
  EXPECT_EQ(kv[5 + 2 * 127], -127000.0f);
}

TEST(Q51Wire, SubscriptionsGoToTheDevice) {
  q51rig rig("q51");
  // The wire's own list stays empty even though the node has received nine subscriptions.
  EXPECT_TRUE(rig.w.subscriptions().empty());
  const auto added = rig.node.added();
  ASSERT_EQ(added.size(), 9u);
  // Types and rates are matched by index, so the order in which the wire subscribes is fixed here
  // too. The two arrays have to be edited together.
  const int types[] = {126, 138, 142, 139, 140, 143, 137, 141, 136};
  const int rates[] = {1, -1, -1, -1, -1, -1, -1, 5, 5};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(static_cast<int>(added[i].dataType), types[i]) << i;
    EXPECT_EQ(static_cast<int>(added[i].rate), rates[i]) << i;
  }
  // The two helpers read the bytes from opposite ends: a version starts at the most significant
  // byte and an address at the least significant one, so two mirrored words give the same text.
  EXPECT_EQ(q51wire::int_to_version(0x01020304), "1.2.3.4");
  EXPECT_EQ(q51wire::int_to_address(0x04030201), "1.2.3.4");
  // Adding or removing a channel changes this count, so it has to be updated along with the wire's
  // map.
  EXPECT_EQ(rig.w.getWireMap().size(), 76u);
}

// Strip currents and the data channels from one sample.
TEST(Q51Wire, StripCurrentsAndHcc) {
  q51rig rig("q51");
  Q51Data d = sample(1);
  for (int i = 0; i < 128; ++i) d.current[i] = 0.5f;
  d.hcc = 0.25f;
  d.hccProcessed = 0.5f;
  d.hccDose = 1.0f;
  d.adc[0] = 3.0f;
  d.adc[1] = 4.0f;
  d.state = 1;
  d.integrationTime = 77;
  // The four mask words fill elements 131 to 134 of the array, after 128 strips, the HCC value and
  // the two halves of the stamp. Setting the first and the last word checks both ends of that run.
  d.channelMask[0] = 0x80000000u;
  d.channelMask[3] = 0x40000000u;

  // Without a configuration: -20000, the stamp and flags still there.
  pushSample(rig, d);
  drain(rig.w);
  // Without a configuration there is no period to divide by, so the strips and the HCC element
  // carry -20000 and the HCC and pad channels stay unset. The ADC, measuring and integration time
  // channels need no period and are posted anyway.
  EXPECT_EQ(element(rig, "analog[135]_in_current", 0), -20000.0f);
  EXPECT_EQ(element(rig, "analog[135]_in_current", 128), -20000.0f);
  EXPECT_EQ(element(rig, "analog[135]_in_current", 129), 100.0f);
  EXPECT_EQ(element(rig, "analog[135]_in_current", 130), 500.0f);
  EXPECT_EQ(bitsOf(element(rig, "analog[135]_in_current", 131)), 0x80000000u);
  EXPECT_EQ(bitsOf(element(rig, "analog[135]_in_current", 134)), 0x40000000u);
  EXPECT_EQ(show(rig, "analog_in_adc_1"), "3");
  EXPECT_EQ(show(rig, "analog_in_adc_2"), "4");
  EXPECT_EQ(show(rig, "digital_in_measuring"), "true");
  EXPECT_EQ(show(rig, "int_in_integration_time"), "77");
  EXPECT_EQ(show(rig, "analog_in_hcc"), "none");
  EXPECT_EQ(show(rig, "analog[163]_in_px_data"), "none");
  // The channel is stamped with the sample's own time, not the time of arrival.
  EXPECT_EQ(rig.at("analog[135]_in_current").timestamp().tv_sec, 100);

  // The period becomes 1000000 ns x 2 = 0.002 s, so a strip of 0.5 reads 0.5 / 0.002 = 250. The
  // worker handles the records in order, so the sample pushed after this one already uses it.
  const Q51VariableConfiguration c = configuration(1000000, 2, 0);
  rig.push(Q51::kVariableConfigurationType, &c);
  // A new sequence byte is needed here: with the old value 1 the sample would be dropped as a
  // repeat and the channels would keep their first values.
  d.flags = 2;
  pushSample(rig, d);
  drain(rig.w);
  // 250 to within the float period's rounding.
  EXPECT_FLOAT_EQ(element(rig, "analog[135]_in_current", 0), 250.0f);
  EXPECT_FLOAT_EQ(element(rig, "analog[135]_in_current", 127), 250.0f);
  // The period is kept as a float (0.002f), the HCC rates divided by it.
  const float t = 0.002f;
  // An exact comparison, so the wire has to divide in float by the float period. A different order
  // or width of arithmetic could change the last bit.
  EXPECT_EQ(element(rig, "analog[135]_in_current", 128), 0.25f / t);
  EXPECT_EQ(rig.at("analog_in_hcc").value().floatValue(), 0.25f / t);
  EXPECT_EQ(rig.at("analog_in_hcc_processed").value().floatValue(), 0.5f / t);
  EXPECT_EQ(rig.at("analog_in_hcc_dose").value().floatValue(), 1.0f / t);
  EXPECT_EQ(show(rig, "analog[163]_in_px_data"), "none");  // chamber type 0
}

// The pad array against golden values.
TEST(Q51Wire, PadArray) {
  // One row sets the mode, the threshold, the signal on strip 0 and its flag. `golden` lists only
  // the elements of interest as (index, value).
  struct Case {
    uint32_t chamber;
    float discriminator;
    float strip0;  // channel 0 sits on row 5, column 6
    uint32_t mask0;
    std::vector<std::pair<unsigned, float>> golden;
  };
  // Elements 0 to 143 are the 12 x 12 pads, so row 5, column 6 is 5 x 12 + 6 = 66. The expected
  // positions fit (c - 6) x 3.8 at 149 and (6 - c) x 3.8 at 150. One lit pad has its middle at
  // column 6.5 and row 5.5, which gives 0.5 x 3.8 in both; a centroid of 6 gives 0, and zero
  // moments give -22.8 and 22.8.
  const Case cases[] = {
      // all below the discriminator: centroids 6, not valid
      {1, 1e9f, 0.5f, 0, {{149, 0.0f}, {150, 0.0f}, {147, 0.0f}, {154, 0.0f}, {70, 0.0f}}},
      // a mode the maths does not know: every moment 0
      {3, 0.0f, 0.5f, 0, {{149, -22.8f}, {150, 22.8f}, {147, 0.0f}, {155, 0.0f}}},
      // one lit pad
      {1,
       0.0f,
       0.5f,
       0,
       {{66, 250.0f},
        {144, 0.25f / 0.002f},
        {145, 100.0f},
        {146, 500.0f},
        {147, 1.0f},
        {148, 0.0f},
        {149, 0.5f * 3.8f},
        {150, 0.5f * 3.8f},
        {151, 0.0f},
        {152, 0.0f},
        {153, 1.0f},
        {154, 250.0f},
        {155, 0.25f * 3.8f},
        {156, 0.25f * 3.8f},
        {157, 250.0f}}},
      // a flagged strip: moments valid but the sample is not
      {2, 0.0f, 0.5f, 1, {{147, 0.0f}, {154, 250.0f}}},
  };
  for (const Case& k : cases) {
    // Each case starts with a new wire. The samples all carry sequence byte 1, so on a shared wire
    // those after the first would be dropped as repeats.
    q51rig rig("q51");
    // The discriminator is applied while a sample is being worked out, so it has to be set before
    // the push.
    rig.w.setDiscriminator(k.discriminator);
    const Q51VariableConfiguration c = configuration(1000000, 2, k.chamber);
    rig.push(Q51::kVariableConfigurationType, &c);
    Q51Data d = sample(1);
    d.current[0] = k.strip0;
    d.hcc = 0.25f;
    d.channelMask[0] = k.mask0;
    pushSample(rig, d);
    drain(rig.w);
    const VantorDDS::FloatSeq pads = floats(rig, "analog[163]_in_px_data");
    // ASSERT, because the golden indices below are used without a further check.
    ASSERT_EQ(pads.length(), 163u) << k.chamber;
    for (const auto& g : k.golden)
      EXPECT_FLOAT_EQ(pads[g.first], g.second) << "chamber " << k.chamber << " element " << g.first;
    // The flagged strip's pad (66 = row 5, column 6) in the pad-flag words.
    EXPECT_EQ(bitsOf(pads[160]), k.mask0 && k.chamber <= 2 ? 1u << 2 : 0u);
  }
}

// Sequence bytes 7, 7, 8: the second is dropped on both paths; each wire
// keeps its own last byte.
TEST(Q51Wire, RepeatedSamplesAreDroppedPerWire) {
  q51rig one("q51a");
  q51rig two("q51b");
  // Buffering is off until asked for, so it has to be switched on before the first push or that
  // sample would be missing from the counts.
  one.w.bufferData(true);
  two.w.bufferData(true);
  pushSample(one, sample(7));
  pushSample(one, sample(7));
  pushSample(two, sample(7));
  pushSample(one, sample(8));
  drain(one.w);
  drain(two.w);
  // The first wire keeps 7 and 8. If the last byte were shared between wires, the second wire's
  // only 7 would count as a repeat and its buffer would be empty.
  EXPECT_EQ(one.w.getDataBufferSize(), 2u);
  EXPECT_EQ(two.w.getDataBufferSize(), 1u);
  EXPECT_EQ(one.w.data()->flags & 0xFF, 8u);
  // A time-out of 0 takes what is there without waiting. Samples come out oldest first and leave
  // the buffer.
  auto got = one.w.getData(2, 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->flags & 0xFF, 7u);
  EXPECT_EQ(got[1]->flags & 0xFF, 8u);
  // The samples returned belong to the caller, who hands them back through `freeData`.
  q51wire::freeData(got);
}

TEST(Q51Wire, TimesliceDatabase) {
  loglines log;
  q51rig rig("q51");
  // 1028 bytes are 257 floats, one more than the channel can show. Element i holds i + 1, so the
  // last value of a database equals its count.
  std::vector<uint8_t> bytes(1028);
  for (size_t i = 0; i < bytes.size() / 4; ++i) {
    const float f = static_cast<float>(i + 1);
    std::memcpy(&bytes[4 * i], &f, 4);  // the host is little-endian, as the wire
  }
  // The record only points at the values, and its length counts bytes. The same buffer therefore
  // serves all three lengths.
  RTDatabase db;
  db.time = {5, 6};
  db.values = bytes.data();
  // One value too many, exactly full, and 10 values. The oversized database comes first, so that
  // "none" proves it was refused as a whole instead of being cut to 256.
  for (uint32_t length : {1028u, 1024u, 40u}) {
    db.length = length;
    rig.push(KEL_DataTimesliceRTDatabase, &db);
    drain(rig.w);
    if (length == 1028u) {
      EXPECT_EQ(show(rig, "analog[256]_in_timeslice_data"), "none");
      continue;
    }
    const VantorDDS::FloatSeq v = floats(rig, "analog[256]_in_timeslice_data");
    ASSERT_EQ(v.length(), 256u);
    const unsigned n = length / 4;
    EXPECT_EQ(v[n - 1], static_cast<float>(n));
    // The channel keeps its 256 elements and the rest is zeroed: after the 10-value database,
    // element 10 reads 0 and not the 11 left by the full one. Both have the same stamp, so an
    // equal time still counts as current.
    if (n < 256) {
      EXPECT_EQ(v[n], 0.0f);
    }
    EXPECT_EQ(rig.at("analog[256]_in_timeslice_data").timestamp().tv_sec, 5);
  }
  // A database older than the one shown, a post that came late, is not
  // shown; the next one is.
  const auto shownAt = [&] { return rig.at("analog[256]_in_timeslice_data").timestamp(); };
  using stamp = decltype(db.time);
  // The channel shows 5 s and 6 ns by now. The first stamp is older and is passed over; the second
  // is newer and shown, so a late database does not block those after it.
  for (const stamp time : {stamp{4, 900000000}, stamp{5, 500000000}}) {
    db.time = time;
    rig.push(KEL_DataTimesliceRTDatabase, &db);
    drain(rig.w);
  }
  EXPECT_EQ(shownAt().tv_sec, 5);
  EXPECT_EQ(shownAt().tv_nsec, 500000000);
  // The nanoseconds here are larger than those shown, but the seconds are smaller. Seconds have to
  // be compared first, or this old database would replace the newer one.
  db.time = {4, 900000000};
  rig.push(KEL_DataTimesliceRTDatabase, &db);
  drain(rig.w);
  EXPECT_EQ(shownAt().tv_nsec, 500000000);
  const auto lines = log.reasons();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("Q51 Timeslice Database cannot be more than 256"),
            std::string::npos);
}

TEST(Q51Wire, SampleBufferOrderTimeoutAndCap) {
  loglines log;
  q51rig rig("q51");
  Q51Data d = sample(0);
  // Calls the wire's sample entry point directly on this thread, so the buffer can be checked
  // right after a feed without a drain. `d` carries on between feeds, which makes `dataInt` a
  // running number for the whole test.
  auto feed = [&](unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      // Only the low byte counts up, from 255 back to 0, and the bits above it are kept. Without
      // the step each sample after the first would be dropped as a repeat.
      d.flags = (d.flags & ~0xFFu) | ((d.flags + 1) & 0xFF);
      d.dataInt = d.dataInt + 1;
      rig.w.ProcessData(&d);
    }
  };
  feed(3);
  EXPECT_EQ(rig.w.getDataBufferSize(), 0u);  // off
  rig.w.bufferData(true);
  // The three samples fed while buffering was off took numbers 1 to 3 and were not kept, so this
  // run starts at 4 and ends at 7.
  feed(4);
  auto got = rig.w.getData(10, 50);  // fewer than asked: after the time-out
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0]->dataInt, 4);
  EXPECT_EQ(got[3]->dataInt, 7);
  q51wire::freeData(got);
  EXPECT_EQ(rig.w.getDataBufferSize(), 0u);
  // Numbers 8 to 19. Taking 10 of them leaves 18 and 19, hence the size of 2 below.
  feed(12);
  // The long time-out would stall the test visibly if the call waited although enough samples are
  // there.
  got = rig.w.getData(10, 60000);  // enough: at once
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0]->dataInt, 8);
  q51wire::freeData(got);
  EXPECT_EQ(rig.w.getDataBufferSize(), 2u);
  // Switching off stops the collecting but keeps what is held; only `clearDataBuffer` empties it.
  rig.w.bufferData(false);
  EXPECT_EQ(rig.w.getDataBufferSize(), 2u);
  rig.w.clearDataBuffer();
  EXPECT_EQ(rig.w.getDataBufferSize(), 0u);

  rig.w.bufferData(true);
  log.clear();
  // One sample more than fits. The buffer stays at its limit by giving up its oldest sample,
  // number 20, and logs this once, which is why the log was cleared just before.
  feed(q51wire::kMaxBufferedSamples + 1);
  EXPECT_EQ(rig.w.getDataBufferSize(), q51wire::kMaxBufferedSamples);
  got = rig.w.getData(1, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->dataInt, 21);  // the first of the run (20) went
  q51wire::freeData(got);
  const auto lines = log.reasons();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Q51 data buffer full"), std::string::npos);
}

// Samples and records on the library's thread while a script drains the
// buffer on another: nothing lost, nothing twice.
TEST(Q51Wire, RecordsAndReadersOnTwoThreads) {
  q51rig rig("q51");
  rig.w.bufferData(true);
  // Chamber type 1 makes the worker compute the pad array as well, so it has real work while the
  // buffer is being read.
  const Q51VariableConfiguration c = configuration(1000000, 2, 1);
  const unsigned total = 2000;
  std::thread device([&] {
    Q51Data d = sample(0);
    for (unsigned i = 1; i <= total; ++i) {
      // The sequence byte wraps several times over 2000 samples, but neighbours always differ, so
      // none may be dropped as a repeat. `dataInt` carries the full number that the reader checks.
      d.flags = i & 0xFF;
      d.dataInt = static_cast<int32_t>(i);
      pushSample(rig, d);
      if (i % 100 == 0) rig.push(Q51::kVariableConfigurationType, &c);
    }
  });
  std::vector<int32_t> seen;
  // Each round takes up to 50 samples and gives them back at once. Only the numbers are kept, and
  // polling ends when as many have arrived as were sent.
  ASSERT_TRUE(eventually([&] {
    auto got = rig.w.getData(50, 10);
    for (Q51Data* s : got) seen.push_back(s->dataInt);
    q51wire::freeData(got);
    return seen.size() >= total;
  }));
  // The thread uses the rig and locals of this test by reference, so it has to end before they go.
  // The drain after it lets the worker finish the last sample before `data()` is read.
  device.join();
  drain(rig.w);
  // An extra sample shows up in the size and a lost or misplaced one in the comparison below,
  // since element i must hold i + 1.
  ASSERT_EQ(seen.size(), total);
  for (unsigned i = 0; i < total; ++i) ASSERT_EQ(seen[i], static_cast<int32_t>(i + 1));
  EXPECT_EQ(rig.w.data()->dataInt, static_cast<int32_t>(total));
}

// The Q51's commands as its endpoint takes them: the records' images.
struct Q51Recorder : AbstractQ51 {
  // The record of commands is static because the wire's Q51 creates the endpoint through a factory
  // and the tests have no pointer to it. This mutex guards the list, which the sending thread and
  // the test both reach.
  static std::mutex& lock() {
    static std::mutex m;
    return m;
  }
  // Command names in the order they arrived, each with the encoded record, or with an empty image
  // when the command carries none.
  static std::vector<std::pair<std::string, std::vector<unsigned char>>>& sent() {
    static std::vector<std::pair<std::string, std::vector<unsigned char>>> s;
    return s;
  }
  // Runs before a record is taken: the device acting before its answer
  // reaches the host.
  static std::function<void(const std::string&)>& whileSent() {
    static std::function<void(const std::string&)> f;
    return f;
  }
  // Stores the record encoded, so that a test decodes what would have crossed the network instead
  // of looking at the caller's struct.
  template <class R>
  static bool take(const char* what, const R& record, KEL_Return* r) {
    // The hook runs before the lock is taken and before the command is listed. It may push records
    // and wait for the worker while the sender is still inside its call.
    if (whileSent()) whileSent()(what);
    std::vector<unsigned char> image(sizeof(R));
    q51image::Encode(record, image.data(), sizeof(R));
    std::lock_guard<std::mutex> g(lock());
    sent().emplace_back(what, std::move(image));
    r->Status = None;
    return true;
  }
  // For commands of which only the name matters: arguments such as the calibration number are not
  // kept, and the hook does not run.
  static bool none(const char* what, KEL_Return* r) {
    std::lock_guard<std::mutex> g(lock());
    sent().emplace_back(what, std::vector<unsigned char>());
    r->Status = None;
    return true;
  }
  bool SetConfiguration(const Q51VariableConfiguration& c, KEL_Return* r) override {
    return take("SetConfiguration", c, r);
  }
  bool SaveConfiguration(KEL_Return* r) override { return none("SaveConfiguration", r); }
  bool SetOutput(const Q51Output& o, KEL_Return* r) override { return take("SetOutput", o, r); }
  bool Calibrate(int, KEL_Return* r) override { return none("Calibrate", r); }
  bool ClearCalibration(KEL_Return* r) override { return none("ClearCalibration", r); }
  bool SetCalibration(const Q51Calibrations& c, KEL_Return* r) override {
    return take("SetCalibration", c, r);
  }
  bool UploadSecondaryFPGAFirmware(FirmwareUpdate&, KEL_Return* r) override {
    return none("Upload", r);
  }
  bool SendInterlockCommand(const InterlockCommand&, KEL_Return* r) override {
    return none("Interlock", r);
  }
  bool SetDosimetry(const Q51DosimetrySettings& d, KEL_Return* r) override {
    return take("SetDosimetry", d, r);
  }
  bool SetBeamEnable(bool, KEL_Return* r) override { return none("SetBeamEnable", r); }
  bool SetCompensation(const Q51Compensation& c, KEL_Return* r) override {
    return take("SetCompensation", c, r);
  }
  bool ClearNVRAM(KEL_Return* r) override { return none("ClearNVRAM", r); }
  bool ReadNVRAM(unsigned int, KEL_Return* r) override { return none("ReadNVRAM", r); }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}
};

struct recording {
  // Has to be declared before the rig, so that the rig's Q51 gets a recorder as its endpoint.
  // Destruction runs in reverse, so the factory is put back after the rig is gone. The list is
  // static and is cleared here of what an earlier test left.
  recording()
      : previous(Q51::SetEndpointFactory([](Q51*) -> AbstractQ51* { return new Q51Recorder; })) {
    std::lock_guard<std::mutex> g(Q51Recorder::lock());
    Q51Recorder::sent().clear();
  }
  ~recording() { Q51::SetEndpointFactory(previous); }
  // Returns the names since the last call and empties the list, images included. A bare call
  // discards what a test's set-up sent, and `lastSent` has to be asked first if both are needed.
  std::vector<std::string> commands() {
    std::lock_guard<std::mutex> g(Q51Recorder::lock());
    std::vector<std::string> out;
    for (const auto& s : Q51Recorder::sent()) out.push_back(s.first);
    Q51Recorder::sent().clear();
    return out;
  }
  Q51::EndpointFactory previous;
};

// Writes before and after their records, as (channel, value) -> (log line,
// echoed channel value, what the device holds).
TEST(Q51Wire, SettableWrites) {
  loglines log;
  recording rec;
  q51rig rig("q51");
  // Builds n floats counting up from `first`, so with a start of 0 each element equals its own
  // index.
  auto seq = [](unsigned n, float first) {
    VantorDDS::PropertyValue v;
    VantorDDS::FloatSeq s;
    s.length(n);
    for (unsigned i = 0; i < n; ++i) s[i] = first + static_cast<float>(i);
    v.floatValueSeq(s);
    return v;
  };
  auto F = [](float f) {
    VantorDDS::PropertyValue v;
    v.floatValue(f);
    return v;
  };
  auto B = [](bool b) {
    VantorDDS::PropertyValue v;
    v.booleanValue(b);
    return v;
  };
  auto I = [](int32_t i) {
    VantorDDS::PropertyValue v;
    v.intValue(i);
    return v;
  };
  // Before any record: refused by name.
  const std::pair<const char*, const char*> early[] = {
      {"analog_out_hv", "Error setting Q51 bias out out - Q51Output has not been received yet"},
      {"analog[258]_out_offset_vector",
       "Error setting Q51 compensation- Q51Compensation has not been received yet"},
      {"analog[260]_out_current_calibration",
       "Error setting Q51 calibrations - Q51Calibrations has not been received yet"},
      {"int_out_register_offset",
       "Error setting Q51 register- Q51Regiser has not been received yet"},
      {"analog_in_hcc", "Datawire serviceSet() has not been implemented"},
  };
  // The log is read without a drain because a refused write is logged on the writer's own thread.
  // The last row is a readback channel, which has no write of its own and gives the general
  // message.
  for (const auto& e : early) {
    log.clear();
    rig.write(e.first, F(1.0f));
    const auto lines = log.reasons();
    ASSERT_EQ(lines.size(), 1u) << e.first;
    EXPECT_NE(lines[0].find(e.second), std::string::npos) << lines[0];
  }

  Q51Output o{};
  // The upper limit starts below the 150 written later, so that write can only go through by
  // raising it.
  o.outputFloat1 = 100.0f;  // upper limit
  o.outputFloat2 = 0.0f;    // lower limit
  rig.push(Q51::kOutputType, &o);
  Q51Compensation comp{};
  rig.push(Q51::kCompensationType, &comp);
  Q51Calibrations cal{};
  // The vector written later has room for four validity words and 128 pairs only. These converter
  // gains have no place in it and come from the record reported here.
  cal.hvDac.gain[0] = 1.0f;
  cal.hvAdc[0].gain[0] = 1.0f;
  cal.hvAdc[1].gain[0] = 1.0f;
  cal.adc.gain[0] = cal.adc.gain[1] = cal.dac.gain[0] = cal.dac.gain[1] = 1.0f;
  rig.push(Q51::kCalibrationsType, &cal);
  drain(rig.w);

  // Short vectors are refused, nothing sent.
  log.clear();
  // Each vector is one element short of its channel's length, 258 and 260, which is the nearest
  // wrong size.
  rig.write("analog[258]_out_offset_vector", seq(257, 0.0f));
  rig.write("analog[260]_out_current_calibration", seq(259, 0.0f));
  drain(rig.w);
  const auto refused = log.reasons();
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find("analog[258]_out_offset_vector"), std::string::npos);
  EXPECT_NE(refused[1].find("analog[260]_out_current_calibration"), std::string::npos);
  // A refused write must leave the cached record as it was, not half filled.
  EXPECT_EQ(rig.w.compensation()->gain[0], 0.0f);
  EXPECT_EQ(rec.commands(), std::vector<std::string>());

  // A gain beyond the float's range is refused, not narrowed to infinity.
  log.clear();
  for (const char* name :
       {"analog[258]_out_offset_vector", "analog[260]_out_current_calibration"}) {
    VantorDDS::DoubleSeq huge(std::vector<double>(260, 0.0));
    // Element 4 is a gain in both layouts: strip 2's in the compensation, and strip 0's in the
    // calibration, after the four validity words. 1e300 is a finite double far beyond the largest
    // float, about 3.4e38.
    huge[4] = 1e300;
    VantorDDS::PropertyValue v;
    v.doubleValueSeq(huge);
    rig.write(name, v);
  }
  drain(rig.w);
  EXPECT_EQ(log.reasons().size(), 2u);
  EXPECT_EQ(rec.commands(), std::vector<std::string>());

  // The high voltage widens the upper limit and switches the supply on.
  rig.write("analog_out_hv", F(150.0f));
  rig.write("digital_out_relay_enable", B(true));
  rig.write("int_out_digitals", I(9));
  // The register offset is kept and echoed but sends nothing by itself: four writes lead to the
  // three SetOutput commands checked below.
  rig.write("int_out_register_offset", I(16));
  drain(rig.w);
  EXPECT_EQ(show(rig, "analog_out_hv"), "150");
  EXPECT_EQ(show(rig, "digital_out_enable_external_hv"), "true");
  EXPECT_EQ(show(rig, "digital_out_relay_enable"), "true");
  EXPECT_EQ(show(rig, "int_out_digitals"), "9");
  EXPECT_EQ(show(rig, "int_out_register_offset"), "16");
  // The limit follows the voltage with a margin: 150 + 0.5 replaces the 100 that was reported.
  EXPECT_EQ(rig.w.output()->outputFloat1, 150.5f);
  EXPECT_EQ(rig.w.output()->actuatorDigitals, 2u);
  EXPECT_EQ(rec.commands(), std::vector<std::string>({"SetOutput", "SetOutput", "SetOutput"}));

  // Whole vectors within the model's ranges: gain, offset pairs.
  VantorDDS::PropertyValue comps = seq(258, 0.0f);
  VantorDDS::FloatSeq cs = comps.floatValueSeq();
  // 129 pairs, the 128 strips and the HCC. The counting values from `seq` are all overwritten;
  // only its length is used.
  for (unsigned i = 0; i < 129; ++i) {
    cs[2 * i] = 1.5f;
    cs[2 * i + 1] = 5e-7f;
  }
  comps.floatValueSeq(cs);
  rig.write("analog[258]_out_offset_vector", comps);
  // No strip marked valid, so the model checks none of their gains.
  VantorDDS::PropertyValue cals = seq(260, 0.0f);
  VantorDDS::FloatSeq ks = cals.floatValueSeq();
  // Only the validity words are cleared and the rest keep their index as value. Strip 0's gain, at
  // element 4, is therefore 4, and strip 127's offset, at 5 + 2 x 127, is 259.
  for (unsigned i = 0; i < 4; ++i) ks[i] = 0.0f;
  cals.floatValueSeq(ks);
  rig.write("analog[260]_out_current_calibration", cals);
  drain(rig.w);
  EXPECT_EQ(rec.commands(), std::vector<std::string>({"SetCompensation", "SetCalibration"}));
  EXPECT_EQ(rig.w.compensation()->gain[127], 1.5f);
  EXPECT_EQ(rig.w.compensation()->hccOffset, 5e-7f);
  EXPECT_EQ(rig.w.calibration()->channels[0].gain[0], 4.0f);
  EXPECT_EQ(rig.w.calibration()->channels[0].offset[127], 259);
  EXPECT_EQ(floats(rig, "analog[258]_out_offset_vector")[257], 5e-7f);
  rig.write("digital_out_clear_offset_vector", B(true));
  drain(rig.w);
  // Clearing restores the neutral correction, gain 1 and offset 0, not a record of zeros.
  EXPECT_EQ(rig.w.compensation()->gain[127], 1.0f);
  EXPECT_EQ(rig.w.compensation()->hccOffset, 0.0f);
}

VantorDDS::PropertyValue floatValue(float f) {
  VantorDDS::PropertyValue v;
  v.floatValue(f);
  return v;
}
VantorDDS::PropertyValue boolValue(bool b) {
  VantorDDS::PropertyValue v;
  v.booleanValue(b);
  return v;
}
VantorDDS::PropertyValue intValue(int32_t i) {
  VantorDDS::PropertyValue v;
  v.intValue(i);
  return v;
}

// The last record of kind R the device got, or false when none.
template <class R>
bool lastSent(const char* what, R* out) {
  // Does not take anything off the list, so a record sent before the step under test is found as
  // well unless `commands` was called first. `out` is left alone when nothing matches.
  std::lock_guard<std::mutex> g(Q51Recorder::lock());
  const auto& s = Q51Recorder::sent();
  // Searches from the end, because one test may send several records of the same kind.
  for (auto it = s.rbegin(); it != s.rend(); ++it) {
    if (it->first != what) continue;
    *out = q51image::Decode<R>(it->second.data(), static_cast<unsigned>(it->second.size()));
    return true;
  }
  return false;
}

// Holds the worker at one job until released.
struct workerHold {
  // Owned jointly by the holder and its job. The destructor releases without waiting, so the job
  // may still be using the promises after the holder is gone.
  struct state {
    std::promise<void> reached;
    std::promise<void> release;
  };
  explicit workerHold(q51wire& w) : m_state(std::make_shared<state>()) {
    // A plain future can only be moved; the shared one is copied into the job, which waits on its
    // own copy.
    std::shared_future<void> released = m_state->release.get_future().share();
    m_reached = m_state->reached.get_future();
    w.post([s = m_state, released] {
      s->reached.set_value();
      released.wait();
    });
  }
  // A test that leaves early through an ASSERT still lets the worker go, so it is not left waiting
  // forever.
  ~workerHold() { release(); }
  // True once the worker has arrived at this job, which means that everything posted before it has
  // run.
  bool reached() {
    return m_reached.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  void release() {
    // Setting a promise twice throws, and tests release by hand before the destructor does it
    // again.
    if (m_released) return;
    m_released = true;
    m_state->release.set_value();
  }
  std::shared_ptr<state> m_state;
  std::future<void> m_reached;
  bool m_released = false;
};

// An output record the device reported, cached and shown.
Q51Output reportOutput(q51rig& rig) {
  Q51Output o{};
  o.outputFloat1 = 100.0f;
  rig.push(Q51::kOutputType, &o);
  drain(rig.w);
  return o;
}

// Quick writes to one record while the worker lags behind: when it shows a
// record an earlier write sent, the next write still edits the later one.
TEST(Q51Wire, AWorkerBehindTheWritesUndoesNone) {
  loglines log;
  recording rec;
  q51rig rig("q51");
  reportOutput(rig);

  // The queue is built up as: hold, show the voltage write's record, hold, show the relay write's
  // record. Each hold has to be posted before the write whose showing it delays.
  workerHold first(rig.w);
  rig.write("analog_out_hv", floatValue(150.0f));
  workerHold second(rig.w);
  rig.write("digital_out_relay_enable", boolValue(true));
  // The worker shows the high-voltage write's record, then waits.
  first.release();
  ASSERT_TRUE(second.reached());
  // The worker has just shown a record that still has the relay off, while the relay write has
  // already been sent. If this write started from the record shown, it would send the relay bit as
  // 0 again.
  rig.write("int_out_digitals", intValue(9));
  second.release();
  drain(rig.w);

  EXPECT_EQ(rig.w.output()->hv, 150.0f);
  EXPECT_EQ(rig.w.output()->actuatorDigitals, 2u);
  EXPECT_EQ(rig.w.output()->digitals, 9u);
  EXPECT_EQ(show(rig, "digital_out_relay_enable"), "true");
  EXPECT_EQ(show(rig, "int_out_digitals"), "9");
  Q51Output sent{};
  // Checks the record that was sent as well as the cached one: the device must not be told to undo
  // an earlier write either.
  ASSERT_TRUE(lastSent("SetOutput", &sent));
  EXPECT_EQ(sent.actuatorDigitals, 2u);
  EXPECT_EQ(sent.hv, 150.0f);
}

// The device's own report of a record, arriving while a write of it is on
// its way, stands over the copy the write sent, whether the worker took it
// up before or after the write kept its copy.
TEST(Q51Wire, ADeviceRecordArrivingWhileAWriteIsSentStands) {
  loglines log;
  recording rec;
  q51rig rig("q51");
  Q51Output reported = reportOutput(rig);
  // A value different from the written 150, so that the surviving record can be told apart.
  reported.hv = 42.0f;
  for (const bool workerFirst : {true, false}) {
    SCOPED_TRACE(workerFirst ? "device record taken up first" : "device record queued");
    std::unique_ptr<workerHold> hold;
    // The endpoint calls this from inside the write below, after the record was built and before
    // the answer returns. That is the moment in which a report from the device can cross the
    // write.
    Q51Recorder::whileSent() = [&](const std::string& what) {
      if (what != "SetOutput") return;
      // Holding the worker before the push keeps the device's record in the queue until the write
      // has finished. In the other case the drain makes the worker cache it before the write gets
      // to keep its own copy.
      if (!workerFirst) hold = std::make_unique<workerHold>(rig.w);
      rig.push(Q51::kOutputType, &reported);
      if (workerFirst) drain(rig.w);
    };
    rig.write("analog_out_hv", floatValue(150.0f));
    // The hook is static and refers to locals of this loop, so it has to be removed before they go
    // out of scope and before the next plain write.
    Q51Recorder::whileSent() = nullptr;
    if (hold) hold->release();
    drain(rig.w);
    EXPECT_EQ(rig.w.output()->hv, 42.0f);
    EXPECT_EQ(show(rig, "analog_out_hv"), "42");
  }
  // Without a device record meanwhile, the write's copy is kept and shown.
  rig.write("analog_out_hv", floatValue(150.0f));
  drain(rig.w);
  EXPECT_EQ(rig.w.output()->hv, 150.0f);
  EXPECT_EQ(show(rig, "analog_out_hv"), "150");
}

// Reads 32 bits at a byte offset of the struct, so one column of a table can name a field of
// either integer or float type. The offset plus 4 must stay within the record.
uint32_t wordAt(const Q51VariableConfiguration& c, unsigned at) {
  uint32_t w;
  std::memcpy(&w, reinterpret_cast<const unsigned char*>(&c) + at, sizeof w);
  return w;
}

// Configuration writes over the same reported configuration, as (channel,
// value) -> (word at a byte of the record sent, or nothing sent; the log
// line; what the channel then shows).
TEST(Q51Wire, ConfigurationWrites) {
  loglines log;
  recording rec;
  q51rig rig("q51");
  const char* const noConfiguration =
      "Error setting Q51 configuration out - Q51VariableConfiguration has not been received yet";
  log.clear();
  rig.write("int_out_filter", intValue(1));
  EXPECT_EQ(log.reasons(), std::vector<std::string>({noConfiguration}));

  Q51VariableConfiguration base = configuration(500000, 2, 0);
  // Range, alignment and calibration channel start away from zero, so the rows that expect a word
  // of 0 there prove that the write reached the field.
  base.hcc.range = 2;
  base.hcc.alignment = 1;
  base.calibrationChannel = 3;
  base.analogConversionsPerSample = 4;
  const char* const conversions =
      "Error setting config out - Conversions per sample out of range (1-255)";
  const char* const range = "Error setting Q51 configuration out - value out of range";
  // An empty `log` means that the write must log nothing, and a null `echo` that the channel is
  // not looked at. `at` is a byte offset for `wordAt`.
  struct Row {
    const char* channel;
    VantorDDS::PropertyValue value;
    int at;  // -1: nothing sent
    uint32_t word;
    const char* log;
    const char* echo;
  };
  // Times are split: 0.001 s puts 1000000 in the nanoseconds at byte 4 and 0 in the seconds at
  // byte 0. The averaging period drops its fraction, so 8.9 becomes 8. The refused integers sit
  // just outside the accepted ranges, 0 and 256 around 1 to 255, -1 and 4 around 0 to 3.
  const Row rows[] = {
      {"analog_out_integration_time", floatValue(0.001f), 4, 1000000, "", "0.00100000005"},
      {"analog_out_integration_time", floatValue(0.001f), 0, 0, "", "0.00100000005"},
      {"analog_out_integration_time", floatValue(3.0f), -1, 0,
       "Error setting Q51 configuration out - analog_out_integration_time", nullptr},
      {"analog_out_averaging_period", floatValue(8.9f), 160, 8, "", "8"},
      // The low 32 bits of 2^32 + 512.
      {"analog_out_averaging_period", floatValue(4294967808.0f), 160, 512, "", "512"},
      {"analog_out_averaging_period", floatValue(1e19f), -1, 0,
       "Error setting Q51 configuration out - analog_out_averaging_period", nullptr},
      {"int_out_conversions_per_sample", intValue(0), -1, 0, conversions, nullptr},
      {"int_out_conversions_per_sample", intValue(256), -1, 0, conversions, nullptr},
      {"int_out_conversions_per_sample", intValue(1), 8, 1, "", "1"},
      {"int_out_conversions_per_sample", intValue(255), 8, 255, "", "255"},
      {"int_out_range_hcc", intValue(4), -1, 0, range, nullptr},
      {"int_out_range_hcc", intValue(-1), -1, 0, range, nullptr},
      {"int_out_range_hcc", intValue(0), 96, 0, "", "0"},
      {"int_out_range_hcc", intValue(3), 96, 3, "", "3"},
      {"int_out_ion_chamber_mode", intValue(1), 168, 1, "", "1"},
      {"int_out_filter", intValue(4), 132, 4, "", "4"},
      {"digital_out_combine_channels", boolValue(true), 100, 1, "", "1"},
      {"analog_out_monitor_charge", floatValue(1.5f), 128, bitsOf(1.5f), "", "1.5"},
      {"digital_out_align_channel_data", boolValue(true), 136, 0, "", "1"},
      {"digital_out_align_channel_data", boolValue(false), 136, 1, "", "0"},
      {"int_out_start_trigger_source", intValue(1), 60, 1, "", "1"},
      {"int_out_pause_trigger_source", intValue(1), 64, 1, "", "1"},
      {"int_out_stop_trigger_source", intValue(1), 68, 1, "", "1"},
      // Refused by the device.
      {"int_out_stop_trigger_source", intValue(3), -1, 0,
       "Error setting Q51 configuration out - int_out_stop_trigger_source: -224 Invalid trigger "
       "source.",
       nullptr},
      {"int_out_bnc_start_gate", intValue(1), 72, 1, "", "1"},
      {"digital_out_buffered_acquisition", boolValue(true), 76, 1, "", "true"},
      {"int_out_stop_count", intValue(10), 80, 10, "", "10"},
      {"int_out_burst_count", intValue(20), 84, 20, "", "20"},
      {"digital_out_calibration_source", boolValue(true), 88, 1, "", "true"},
      {"int_out_calibration_channel", intValue(1), 92, 0, "", "1"},
      {"int_out_curve_fit_chamber_type", intValue(1), 156, 1, "", "1"},
  };
  for (const Row& r : rows) {
    // Every row starts again from the same reported configuration, so no row depends on the one
    // before. Commands and log lines up to this point are then discarded.
    rig.push(Q51::kVariableConfigurationType, &base);
    drain(rig.w);
    rec.commands();
    log.clear();
    rig.write(r.channel, r.value);
    drain(rig.w);
    const auto lines = log.reasons();
    if (*r.log) {
      EXPECT_EQ(lines, std::vector<std::string>({r.log})) << r.channel;
    } else {
      EXPECT_TRUE(lines.empty()) << r.channel << ": " << (lines.empty() ? "" : lines[0]);
    }
    Q51VariableConfiguration sent{};
    if (r.at < 0) {
      EXPECT_FALSE(lastSent("SetConfiguration", &sent)) << r.channel;
      // Byte 8 holds the conversions per sample. After a refused write the cached configuration
      // must still have the reported 2.
      EXPECT_EQ(wordAt(*rig.w.configuration(), 8), 2u) << r.channel;
    } else {
      ASSERT_TRUE(lastSent("SetConfiguration", &sent)) << r.channel;
      // The word is checked in the record sent and in the wire's cached copy, since the next write
      // edits that copy.
      EXPECT_EQ(wordAt(sent, static_cast<unsigned>(r.at)), r.word) << r.channel << " " << r.at;
      EXPECT_EQ(wordAt(*rig.w.configuration(), static_cast<unsigned>(r.at)), r.word) << r.channel;
    }
    if (r.echo) {
      EXPECT_EQ(show(rig, r.channel), r.echo) << r.channel;
    }
  }
}

// A configuration file named by a client, as (name written, file content)
// -> (log lines, whether the configuration went out). A file that does not
// open, parse or have its "system" root sends nothing; a good one sends the
// configuration of a file load, then the file itself, which this node
// without a device does not take. (Taken by a device: the end-to-end test.)
TEST(Q51Wire, ConfigurationFileLoad) {
  loglines log;
  recording rec;
  q51rig rig("q51");
  testsupport::TempDir dir;
  const std::string at = dir.path().string() + "/";
  // The stream is a temporary that closes at the end of the statement, so the text is on disk
  // before the wire opens the file.
  auto file = [&](const std::string& name, const std::string& text) {
    std::ofstream(at + name) << text;
  };
  file("chamber.xml", "<system><loopcontrollers/></system>");
  file("chamber.xml.bak", "<?xml version='1.0'?>\n<other><system/></other>");
  file("broken.xml", "<system>\n  <a>\n</system>");
  file("other.xml", "<other/>");
  file("empty.xml", "");
  std::string deep;
  // A thousand elements inside the root, to pass the parser's depth limit. With columns counted
  // from 1 the innermost "<" is at 8 + 999 x 3 + 1 = 3006, and the error names the character after
  // it, 3007.
  for (int i = 0; i < 1000; ++i) deep = "<a>" + deep + "</a>";
  file("deep.xml", "<system>" + deep + "</system>");
  std::filesystem::create_directory(at + "folder.xml");
  // Opening a pipe for reading normally blocks until someone opens it for writing, so a loader
  // that did not check the file type would hang in this test.
  ASSERT_EQ(::mkfifo((at + "pipe.xml").c_str(), 0600), 0);

  // The name is passed in as the log shows it, which differs from the name written where
  // characters are marked.
  auto failed = [&](const std::string& shown, const char* error) {
    return "Error parsing XML file: \"" + at + shown + "\": " + error;
  };
  const char* const unmapped = "Unable to Configure RT Map";
  struct Row {
    std::string name;
    std::vector<std::string> lines;  // after "Configuring file: " + the file
    bool sent;
  };
  const Row rows[] = {
      {"chamber", {unmapped}, true},
      // a root element named otherwise, its "system" child taken
      {"chamber.xml.bak", {unmapped}, true},
      {"missing", {failed("missing.xml", "Error opening file at line 0, column 0")}, false},
      {"broken.xml", {failed("broken.xml", "Missing end tag at line 3, column 3")}, false},
      {"other.xml", {failed("other.xml", "First Tag not found at line 0, column 0")}, false},
      {"empty.xml", {failed("empty.xml", "No XML data at line 1, column 1")}, false},
      {"deep.xml",
       {failed("deep.xml", "Elements nested too deeply at line 1, column 3007")},
       false},
      {"folder.xml", {failed("folder.xml", "Error opening file at line 0, column 0")}, false},
      // a pipe nobody writes: refused, not waited on
      {"pipe.xml", {failed("pipe.xml", "Error opening file at line 0, column 0")}, false},
      // quotes and ampersands in the name shown with an ampersand before them
      {"a\"b&c.xml", {failed("a&\"b&&c.xml", "Error opening file at line 0, column 0")}, false},
  };

  Q51VariableConfiguration base = configuration(500000, 2, 1);
  // The fields that a file load sets start at other values here: conversions 2 against 1, buffered
  // 1 against 0, and the counts 5 and 6 against 0. Range 2 and chamber type 1 are to come through
  // unchanged.
  base.acquisitionMode = 0;
  base.bufferedAcquisition = 1;
  base.stopCount = 5;
  base.burstCount = 6;
  base.savedMarker = 0;
  base.hcc.range = 2;
  for (const Row& r : rows) {
    rig.push(Q51::kVariableConfigurationType, &base);
    drain(rig.w);
    rec.commands();
    // Resets the status text, so that the "failure" checked below is this row's own and not left
    // from the row before.
    rig.w.setStatusText("InputFileName");
    const std::string before = show(rig, "string_out_configure_xml");
    log.clear();
    VantorDDS::PropertyValue v;
    v.stringValue(at + r.name);
    rig.write("string_out_configure_xml", v);
    drain(rig.w);
    std::vector<std::string> lines = log.reasons();
    // ".xml" is added only when the name does not contain it anywhere, so "chamber" becomes
    // "chamber.xml" and "chamber.xml.bak" stays as it is.
    const std::string shown = r.name.find(".xml") == std::string::npos ? r.name + ".xml" : r.name;
    ASSERT_FALSE(lines.empty()) << r.name;
    EXPECT_EQ(lines.front(), "Configuring file: " + at + shown) << r.name;
    lines.erase(lines.begin());
    EXPECT_EQ(lines, r.lines) << r.name;
    // The status is "failure" for the good files too: their configuration goes out, but the file
    // itself is not taken without a device.
    EXPECT_EQ(rig.w.statusText(), "failure") << r.name;
    Q51VariableConfiguration sent{};
    if (!r.sent) {
      EXPECT_EQ(rec.commands(), std::vector<std::string>()) << r.name;
      // Byte 76 is the buffered acquisition flag; the reported 1 shows that a bad file leaves the
      // cached configuration alone.
      EXPECT_EQ(wordAt(*rig.w.configuration(), 76), 1u) << r.name;
      // The status channel keeps its value until the next configuration.
      EXPECT_EQ(show(rig, "string_out_configure_xml"), before) << r.name;
      continue;
    }
    ASSERT_TRUE(lastSent("SetConfiguration", &sent)) << r.name;
    // The file load's settings over the reported configuration.
    const std::pair<unsigned, uint32_t> words[] = {{0, 0},  {4, 1103520}, {8, 1},  {56, 1},
                                                   {76, 0}, {80, 0},      {84, 0}, {172, 1},
                                                   {96, 2}, {156, 1}};
    // Bytes 96 and 156 keep the reported range and chamber type, while the other words are those
    // the file load puts in, such as 1103520 ns at byte 4 in place of 500000.
    for (const auto& w : words) {
      EXPECT_EQ(wordAt(sent, w.first), w.second) << r.name << " byte " << w.first;
      EXPECT_EQ(wordAt(*rig.w.configuration(), w.first), w.second) << r.name << " byte " << w.first;
    }
    EXPECT_EQ(show(rig, "string_out_configure_xml"), "failure") << r.name;
    EXPECT_EQ(show(rig, "int_out_conversions_per_sample"), "1") << r.name;
  }

  // Only a text names a file.
  rec.commands();
  log.clear();
  // The refusal comes before a file is looked for, so the line "Configuring file" does not appear.
  rig.write("string_out_configure_xml", floatValue(1.0f));
  EXPECT_EQ(log.reasons(), std::vector<std::string>(
                               {"Error setting Q51 configuration out - string_out_configure_xml"}));
  EXPECT_EQ(rec.commands(), std::vector<std::string>());
}

// A configuration file's status is shown by its write, on the writer's
// thread, while the worker is held: a Channel Access client is shown the
// write's own answer in place of the name it wrote, and drops as older what
// the worker shows before the write returns (the device's posts of the
// configuration it took, under load). A file the device was sent and one
// never sent.
TEST(Q51Wire, AConfigurationFilesStatusIsItsWritesOwnAnswer) {
  loglines log;
  recording rec;
  q51rig rig("q51");
  testsupport::TempDir dir;
  std::ofstream(dir.path() / "chamber.xml") << "<system><loopcontrollers/></system>";
  const Q51VariableConfiguration base = configuration(500000, 2, 1);
  for (const char* name : {"chamber.xml", "missing.xml"}) {
    SCOPED_TRACE(name);
    rig.push(Q51::kVariableConfigurationType, &base);
    drain(rig.w);
    // Gives the channel a known value first, so that the "failure" seen below can only come from
    // this round's write.
    rig.at("string_out_configure_xml").update("InputFileName");
    workerHold hold(rig.w);
    // The worker is known to be stopped before the write begins. What the channel shows before the
    // release was therefore put there by the writing thread.
    ASSERT_TRUE(hold.reached());
    VantorDDS::PropertyValue v;
    v.stringValue((dir.path() / name).string());
    rig.write("string_out_configure_xml", v);
    EXPECT_EQ(show(rig, "string_out_configure_xml"), "failure");
    hold.release();
    drain(rig.w);
    // Checked again after the worker has caught up: the jobs queued meanwhile must not replace the
    // write's answer.
    EXPECT_EQ(show(rig, "string_out_configure_xml"), "failure");
  }
}

// Command writes, as (channel, value) -> (the device's commands, the log
// line); the dose and the discriminator echo.
TEST(Q51Wire, CommandWrites) {
  loglines log;
  recording rec;
  q51rig rig("q51");
  log.clear();
  rig.write("analog_out_target_dose", floatValue(5.0f));
  EXPECT_EQ(log.reasons(),
            std::vector<std::string>(
                {"Error setting target dose - Q51DosimetrySettings has not been received yet"}));
  EXPECT_EQ(rec.commands(), std::vector<std::string>());

  Q51Output o{};
  // The output record also sets up the dosimetry settings, and with them the dose write refused
  // above is accepted.
  rig.push(Q51::kOutputType, &o);
  drain(rig.w);
  rec.commands();

  struct Row {
    const char* channel;
    VantorDDS::PropertyValue value;
    std::vector<std::string> commands;
    const char* log;
  };
  // Clearing the calibrations is sent even for a written false: the write itself is the command.
  // The discriminator belongs to the wire, so setting it sends the device nothing.
  const Row rows[] = {
      {"analog_out_target_dose", floatValue(5.0f), {"SetDosimetry"}, ""},
      {"int_out_calibrate", intValue(3), {"Calibrate"}, ""},
      {"digital_out_clear_calibrations", boolValue(false), {"ClearCalibration"}, ""},
      {"analog_out_discriminator", floatValue(2.5f), {}, ""},
  };
  for (const Row& r : rows) {
    log.clear();
    rig.write(r.channel, r.value);
    drain(rig.w);
    Q51DosimetrySettings d{};
    // Asked before `commands`, which empties the list. It holds for the dose row only, as later
    // rows find the earlier record gone.
    if (lastSent("SetDosimetry", &d)) {
      // The channel's value is scaled by 1e-9 for the device, so 5 is sent as 5e-9, while the
      // channel still echoes 5. The write leaves opt enable at 0.
      EXPECT_EQ(d.targetDose, static_cast<double>(5.0f) * 1e-9);
      EXPECT_EQ(d.optEnable, 0u);
      EXPECT_EQ(show(rig, "analog_out_target_dose"), "5");
    }
    EXPECT_EQ(rec.commands(), r.commands) << r.channel;
    const auto lines = log.reasons();
    if (*r.log) {
      EXPECT_EQ(lines, std::vector<std::string>({r.log})) << r.channel;
    } else {
      EXPECT_TRUE(lines.empty()) << r.channel << ": " << (lines.empty() ? "" : lines[0]);
    }
  }
  EXPECT_EQ(rig.w.discriminator(), 2.5f);
}

}  // namespace

}  // namespace q51wiretest_cpp
