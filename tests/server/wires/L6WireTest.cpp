// The L6 wire on a real board model behind the fake K22: data, output,
// configuration and calibration records reach their channels by offset;
// single settings, PID terms and calibration pairs go to the board byte
// for byte, the last two as whole blocks edited from the held records.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "BoardWireRig.h"
#include "L6.h"
#include "wires/l6wire.h"

namespace l6wiretest_cpp {

namespace {

using namespace boardwires;

typedef BoardWireRig L6Wire;

constexpr uint8_t kL6 = 10;

const std::vector<std::pair<std::string, std::string>> kChannels = {
    {"field1", "analog_in_probe_field_1"},
    {"field2", "analog_in_probe_field_2"},
    {"temp1", "analog_in_probe_temperature_1"},
    {"temp2", "analog_in_probe_temperature_2"},
    {"adc1", "analog_in_adc_1"},
    {"adc2", "analog_in_adc_2"},
    {"serial1", "string_in_serial_num_1"},
    {"serial2", "string_in_serial_num_2"},
    {"serial", "string_in_l6_serial_num"},
    {"caltemp1", "analog_in_calib_temp_1"},
    {"caltemp2", "analog_in_calib_temp_2"},
    {"range1", "int_out_range_1"},
    {"range2", "int_out_range_2"},
    {"mode1", "int_out_mode_1"},
    {"mode2", "int_out_mode_2"},
    {"period", "analog_out_averaging_period"},
    {"prop1", "analog_out_proportional_1"},
    {"prop2", "analog_out_proportional_2"},
    {"outmax1", "analog_out_outmax_1"},
    {"outmax2", "analog_out_outmax_2"},
    {"pos1", "digital_out_positive_output_1"},
    {"pos2", "digital_out_positive_output_2"},
    {"slew1", "analog_out_slew_limit_1"},
    {"slew2", "analog_out_slew_limit_2"},
    {"gain1", "analog_out_setpoint_gain_1"},
    {"gain2", "analog_out_setpoint_gain_2"},
    {"dac1", "analog_out_dac_1"},
    {"dac2", "analog_out_dac_2"},
    {"sp1", "analog_out_setpoint_1"},
    {"sp2", "analog_out_setpoint_2"},
    {"initiate", "digital_out_initiate"},
    {"stop", "int_out_stop_count"},
    {"Afield1x", "analog[2]_out_l6_A_field_1x"},
    {"Bfield1x", "analog[2]_out_l6_B_field_1x"},
    {"Afield10x", "analog[2]_out_l6_A_field_10x"},
    {"Bfield10x", "analog[2]_out_l6_B_field_10x"},
    {"Atemp", "analog[2]_out_l6_A_temp"},
    {"Btemp", "analog[2]_out_l6_B_temp"},
    {"Ain", "analog[2]_out_l6_A_analoginput"},
    {"Bin", "analog[2]_out_l6_B_analoginput"},
    {"Aout", "analog[2]_out_l6_A_analogoutput"},
    {"Bout", "analog[2]_out_l6_B_analogoutput"},
    {"Aprobe1x", "analog[2]_out_probe_A_field_1x"},
    {"Bprobe1x", "analog[2]_out_probe_B_field_1x"},
    {"Aprobe4x", "analog[2]_out_probe_A_field_4x"},
    {"Bprobe4x", "analog[2]_out_probe_B_field_4x"}};

// Configuration: period, then per channel serial, a byte, range, mode, a
// byte and the nine floats of its PID block (proportional first, the
// positive-output flag fourth, then output maximum, slew limit, set-point
// gain).
const char* const kPid1 = "1.5, 0, 0, -1.0, 40.0, 0.5, 2.0, 0, 0";
const char* const kPid2 = "2.5, 0, 0, 0.0, 50.0, 0.75, 3.0, 0, 0";
Bytes configurationRecord() {
  return pack(std::string("'<fIBBBB9fIBBBB9f4x', 0.2, 4294967295, 0, 1, 3, 0, ") + kPid1 +
              ", 12345, 0, 0, 5, 0, " + kPid2);
}
// Calibration: per side 24 floats, side A counting 0, 1, ... and side B
// 100, 101, ...
std::string sideFloats(int base, int first = 0, int count = 24) {
  std::string out;
  for (int i = first; i < first + count; ++i) out += ", " + std::to_string(base + i);
  return out;
}
Bytes calibrationRecord() { return pack("'<48f'" + sideFloats(0) + sideFloats(100)); }

std::vector<float> floatsOf(BoardWireRig* rig, const std::string& name) {
  const VantorDDS::PropertyValue v = rig->ch(name)->value();
  if (v._d() != VantorDDS::kind::FloatSeq) return {};
  return v.floatValueSeq().vector();
}

VantorDDS::PropertyValue sequence(const std::vector<float>& values) {
  VantorDDS::FloatSeq seq;
  for (float f : values) seq.push_back(f);
  VantorDDS::PropertyValue v;
  v.floatValueSeq(seq);
  return v;
}

class L6Rig : public BoardWireRig {
 protected:
  void startL6() {
    answer(KELBoard::GETCONFIGURATIONSYSTEM, pack("'<10s57x', b'L6-77'"));
    start({{"L6", "l6", kL6, kChannels}});
    w = wireOf<l6wire>("l6");
    board = boardOf<L6>("l6");
    ASSERT_NE(w, nullptr);
    ASSERT_NE(board, nullptr);
  }
  void readConfiguration() {
    answer(KELBoard::GETCONFIGURATION, configurationRecord());
    KEL_Return result;
    ASSERT_TRUE(board->GetConfiguration(&result));
    ASSERT_EQ(result.Status, None);
    ASSERT_TRUE(waitFor([&] { return hasValue("gain2"); }));
  }
  void readCalibration() {
    answer(KELBoard::GETCALIBRATION, calibrationRecord());
    KEL_Return result;
    ASSERT_TRUE(board->GetCalibration(0, &result));
    ASSERT_EQ(result.Status, None);
    ASSERT_TRUE(waitFor([&] { return hasValue("Bprobe4x"); }));
  }
  l6wire* w = nullptr;
  L6* board = nullptr;
};

typedef L6Rig L6Wires;

TEST_F(L6Wires, ReadbacksByOffset) {
  startL6();
  EXPECT_EQ(w->setAnalog(0, 1.0f), 19);
  EXPECT_EQ(w->setDigital(1, true), 19);
  KEL_ConfigurationL6 configuration;
  KEL_CalibrationL6 calibration;
  EXPECT_FALSE(w->configuration(configuration));
  EXPECT_FALSE(w->calibration(calibration));
  const auto subscriptions = w->subscriptions();
  ASSERT_EQ(subscriptions.size(), 4u);
  const uint32_t types[] = {174, 172, 171, 170};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(subscriptions[i].dataType, types[i]) << i;

  // A data record updates its ten analog channels and nothing else; the
  // outputs and set points from the second (the first after the start may
  // be an old sample).
  const Bytes first = pack("'<IIIIB3x10f', 1, 1, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9");
  fast(kL6, 6, first);
  ASSERT_TRUE(waitFor([&] { return floatOf("adc2") == 9.0f; }));
  for (const char* held : {"dac1", "dac2", "sp1", "sp2"}) EXPECT_FALSE(hasValue(held)) << held;
  const Bytes data = pack("'<IIIIB3x10f', 1, 2, 3, 4, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10");
  ASSERT_EQ(data.size(), 60u);
  fast(kL6, 6, data);
  // The wire shows the record's channels one after the other (the outputs
  // and set points last): each is waited for.
  const std::pair<const char*, float> shown[] = {
      {"dac1", 1},   {"dac2", 2},  {"sp1", 3},    {"sp2", 4},  {"temp1", 5},
      {"field1", 6}, {"temp2", 7}, {"field2", 8}, {"adc1", 9}, {"adc2", 10}};
  for (const auto& s : shown)
    EXPECT_TRUE(waitFor([&] { return floatOf(s.first) == s.second; }))
        << s.first << " shows " << floatOf(s.first);
  for (const char* untouched : {"stop", "range1", "serial1", "caltemp1", "prop1", "Aout"})
    EXPECT_FALSE(hasValue(untouched)) << untouched;

  output(kL6, pack("'<i92x', -5"));
  ASSERT_TRUE(waitFor([&] { return intOf("stop") == -5; }));

  // The configuration, and the board's serial number with the first one.
  clearSent();
  readConfiguration();
  ASSERT_TRUE(w->configuration(configuration));
  EXPECT_EQ(Bytes(configuration.bytes, configuration.bytes + 96), configurationRecord());
  EXPECT_EQ(intOf("range1"), 1);
  EXPECT_EQ(intOf("mode1"), 3);
  EXPECT_EQ(intOf("range2"), 0);
  EXPECT_EQ(intOf("mode2"), 5);
  EXPECT_FLOAT_EQ(floatOf("period"), 0.2f);
  EXPECT_EQ(ch("serial1")->stringValue(), "4294967295");
  EXPECT_EQ(ch("serial2")->stringValue(), "12345");
  EXPECT_EQ(floatOf("prop1"), 1.5f);
  EXPECT_EQ(floatOf("prop2"), 2.5f);
  EXPECT_EQ(floatOf("outmax1"), 40.0f);
  EXPECT_EQ(floatOf("outmax2"), 50.0f);
  EXPECT_FALSE(boolOf("pos1"));  // -1.0: not positive
  EXPECT_TRUE(boolOf("pos2"));   // 0.0: positive
  EXPECT_EQ(floatOf("slew1"), 0.5f);
  EXPECT_EQ(floatOf("slew2"), 0.75f);
  EXPECT_EQ(floatOf("gain1"), 2.0f);
  EXPECT_EQ(floatOf("gain2"), 3.0f);
  ASSERT_TRUE(waitFor([&] { return hasValue("serial"); }));
  EXPECT_EQ(ch("serial")->stringValue(), "L6-77");
  readConfiguration();
  EXPECT_EQ(sentCount(kL6, KELBoard::GETCONFIGURATIONSYSTEM), 1u);

  // The calibration: temperatures and the fourteen pairs.
  readCalibration();
  ASSERT_TRUE(w->calibration(calibration));
  EXPECT_EQ(floatOf("caltemp1"), 12.0f);
  EXPECT_EQ(floatOf("caltemp2"), 112.0f);
  const struct {
    const char* channel;
    float first, second;
  } pairs[] = {{"Afield1x", 0, 2},      {"Bfield1x", 100, 102}, {"Afield10x", 1, 3},
               {"Bfield10x", 101, 103}, {"Atemp", 4, 5},        {"Btemp", 104, 105},
               {"Ain", 6, 7},           {"Bin", 106, 107},      {"Aout", 8, 9},
               {"Bout", 108, 109},      {"Aprobe1x", 13, 15},   {"Bprobe1x", 113, 115},
               {"Aprobe4x", 14, 16},    {"Bprobe4x", 114, 116}};
  for (const auto& p : pairs) {
    const std::vector<float> got = floatsOf(this, p.channel);
    ASSERT_EQ(got.size(), 2u) << p.channel;
    EXPECT_EQ(got[0], p.first) << p.channel;
    EXPECT_EQ(got[1], p.second) << p.channel;
  }
}

// PID terms and calibration pairs start from the held records: before the
// first one a write is refused with a log line and sends nothing.
// The readings, outputs and field set points come from samples the board
// took: the record a device posts for a board that never sampled, and a
// sample posted again after a write, show nothing of what the board holds;
// nor do the first sample's outputs and set points.
TEST_F(L6Wires, ReadingsAndOutputsShowOnlyASampleNotShownYet) {
  startL6();
  const auto record = [](uint32_t seconds, uint32_t sample, float dac1, float sp1) {
    L6::KEL_DataL6 r{};
    const Bytes bytes = pack("'<IIIIB3x10f', " + std::to_string(seconds) + ", 0, " +
                             std::to_string(sample) + ", " + std::to_string(sample) + ", 0, " +
                             std::to_string(dac1) + ", 0, " + std::to_string(sp1) +
                             ", 0, 0, 0, 0, 0, 1.5, 0");
    std::memcpy(r.bytes, bytes.data(), sizeof r.bytes);
    return r;
  };
  L6::KEL_DataL6 never = record(0, 0, 0, 0);
  w->ProcessData(&never);
  EXPECT_FALSE(hasValue("adc1"));
  EXPECT_FALSE(hasValue("dac1"));
  EXPECT_FALSE(hasValue("sp1"));

  // The first sample after the start may be one the board took before its
  // last write: its readings show, its outputs and set points do not.
  L6::KEL_DataL6 old = record(5, 6, 9.0f, 9.0f);
  w->ProcessData(&old);
  EXPECT_EQ(floatOf("adc1"), 1.5f);
  EXPECT_FALSE(hasValue("dac1"));
  EXPECT_FALSE(hasValue("sp1"));
  L6::KEL_DataL6 sample = record(5, 7, 1.25f, 2.5f);
  w->ProcessData(&sample);
  EXPECT_EQ(floatOf("adc1"), 1.5f);
  EXPECT_EQ(floatOf("dac1"), 1.25f);
  EXPECT_EQ(floatOf("sp1"), 2.5f);

  // Written since (the channel shows what the board took), the same sample
  // posted again does not take it back; the next sample does show.
  write("sp1", -1.0);
  ASSERT_EQ(floatOf("sp1"), -1.0f);
  w->ProcessData(&sample);
  EXPECT_EQ(floatOf("sp1"), -1.0f);
  L6::KEL_DataL6 next = record(5, 8, 1.25f, -1.0f);
  w->ProcessData(&next);
  EXPECT_EQ(floatOf("sp1"), -1.0f);
  L6::KEL_DataL6 restarted = record(0, 0, 0, 0);
  w->ProcessData(&restarted);
  EXPECT_EQ(floatOf("sp1"), -1.0f);
  EXPECT_EQ(floatOf("dac1"), 1.25f);
}

// Each update of a channel as its clients are told it: the value, and
// whether the channel was in error when it came.
struct shownupdates : KELClientHandler<wire::channel> {
  void clientUpdate(wire::channel& c) override {
    std::lock_guard<std::mutex> guard(lock);
    seen.emplace_back(c.floatValue(), c.error());
  }
  std::vector<std::pair<float, bool>> all() {
    std::lock_guard<std::mutex> guard(lock);
    return seen;
  }
  std::mutex lock;
  std::vector<std::pair<float, bool>> seen;
};

// Set points the board shows only in its samples, held in alarm by a
// restore while it took none: one the record holds no value for is taken
// from the first sample, as the board holds it; one the record holds
// leaves its alarm when a sample shows the record's value, and stays in it
// while samples show another. Each leaves with the update of its value,
// never the value first and the alarm's end after it; a late sample
// settles nothing.
TEST_F(L6Wires, ASetPointHeldUntilItsBoardShowsItIsSettledByTheSampleThatShowsIt) {
  startL6();
  VantorDDS::PropertyValue operators;
  operators.floatValue(3.5f);
  ASSERT_TRUE(w->fromDisk("sp2", operatorrecord::kind::value, operators, 1));
  kelwire::giveback back;
  w->compareSetPoints(w->shownMarks(), w->samples(), kelwire::setpointsfrom::restore, false, back);
  EXPECT_EQ(back.unknown, (std::vector<std::string>{"dac1", "dac2", "sp1", "sp2"}));
  for (const char* name : {"sp1", "sp2"}) {
    EXPECT_TRUE(ch(name)->error()) << name;
    EXPECT_TRUE(w->holdsInAlarm(name)) << name;
  }
  shownupdates sp1, sp2;
  ch("sp1")->addClientHandler(&sp1);
  ch("sp2")->addClientHandler(&sp2);
  const auto sample = [&](uint32_t seconds, uint32_t number, float setpoint1, float setpoint2) {
    L6::KEL_DataL6 r{};
    const Bytes bytes =
        pack("'<IIIIB3x10f', " + std::to_string(seconds) + ", 0, " + std::to_string(number) + ", " +
             std::to_string(number) + ", 0, 0, 0, " + std::to_string(setpoint1) + ", " +
             std::to_string(setpoint2) + ", 0, 0, 0, 0, 1.5, 0");
    std::memcpy(r.bytes, bytes.data(), sizeof r.bytes);
    w->ProcessData(&r);
  };
  sample(10, 200, 9.0f, 9.0f);  // the first after the start: it may be old
  sample(10, 201, 2.25f, 1.0f);
  EXPECT_FALSE(ch("sp1")->error());
  EXPECT_EQ(sp1.all(), (std::vector<std::pair<float, bool>>{{2.25f, false}}));
  EXPECT_FALSE(w->holdsInAlarm("sp1"));
  // In the record: what the board holds, the DACs' 0 too; the operator's.
  std::map<std::string, float> taken;
  for (const kelwire::setpoint& s : w->setPoints()) taken[s.c->name()] = s.value.floatValue();
  EXPECT_EQ(taken, (std::map<std::string, float>{
                       {"dac1", 0.0f}, {"dac2", 0.0f}, {"sp1", 2.25f}, {"sp2", 3.5f}}));
  EXPECT_TRUE(ch("sp2")->error());
  sample(10, 199, 7.0f, 3.5f);  // late behind the one before
  EXPECT_TRUE(ch("sp2")->error());
  EXPECT_EQ(ch("sp1")->floatValue(), 2.25f);
  sample(11, 202, 2.25f, 3.5f);
  EXPECT_FALSE(ch("sp2")->error());
  EXPECT_FALSE(w->holdsInAlarm("sp2"));
  EXPECT_EQ(sp2.all(), (std::vector<std::pair<float, bool>>{{1.0f, true}, {3.5f, false}}));
  ch("sp1")->removeClientHandler(&sp1);
  ch("sp2")->removeClientHandler(&sp2);
}

TEST_F(L6Wires, PidAndCalibrationWritesAsWholeBlocks) {
  startL6();
  clearSent();
  clearLog();
  write("outmax2", 1.0);
  ch("Btemp")->setValue(sequence({1.5f, 0.25f}));
  EXPECT_TRUE(codes(kL6).empty());
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Write refused - channel: outmax2 - value: 1 - Error setting L6 Config - "
                       "L6Configuration has not been received yet: the board has not reported its "
                       "configuration",
                       "Write refused - channel: Btemp - value: [1.5 0.25] - Error setting L6 "
                       "Calibration - L6Calibration has not been received yet: the board has not "
                       "reported its calibration"}));

  readConfiguration();
  readCalibration();
  struct pidcase {
    const char* channel;
    double written;
    int index;
    std::string block;  // the nine floats sent
  } pids[] = {
      {"pos1", 1, 0, "1.5, 0, 0, 0.0, 40.0, 0.5, 2.0, 0, 0"},
      {"pos1", 0, 0, "1.5, 0, 0, -1.0, 40.0, 0.5, 2.0, 0, 0"},
      {"pos2", 0, 1, "2.5, 0, 0, -1.0, 50.0, 0.75, 3.0, 0, 0"},
      {"prop1", 9.5, 0, "9.5, 0, 0, -1.0, 40.0, 0.5, 2.0, 0, 0"},
      {"outmax2", 60, 1, "2.5, 0, 0, 0.0, 60.0, 0.75, 3.0, 0, 0"},
      {"slew2", 0.125, 1, "2.5, 0, 0, 0.0, 50.0, 0.125, 3.0, 0, 0"},
      {"gain1", -4, 0, "1.5, 0, 0, -1.0, 40.0, 0.5, -4.0, 0, 0"},
  };
  for (const pidcase& c : pids) {
    SCOPED_TRACE(c.channel);
    clearSent();
    clearLog();
    write(c.channel, c.written);
    const std::vector<Command> out = sent(kL6);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].command, L6::CONFIGURATIONPID);
    EXPECT_EQ(out[0].payload, pack("'<B9f', " + std::to_string(c.index) + ", " + c.block));
    EXPECT_TRUE(log().empty());
  }

  // A term the board has not is refused whole: no PID block is sent, not
  // even channel 0's.
  {
    std::shared_ptr<wire> pid;
    ASSERT_TRUE(w->subwire("analog_out_proportional_1", pid));
    wire::channel stray("stray", "analog_out_integral_1", "l6", "L6", "", KEL_ChannelAnalog,
                        KEL_ChannelOut);
    stray.addServiceHandler(pid.get());
    clearSent();
    clearLog();
    EXPECT_NE(stray.setFloatValue(3.0f).Status, None);
    EXPECT_TRUE(codes(kL6).empty());
    EXPECT_EQ(log(), std::vector<std::string>{
                         "Write refused - channel: stray - value: 3 - [l6pidwire] Unexpected wire "
                         "name in serviceSet() : analog_out_integral_1: no such PID term"});
  }

  // A pair goes to its side's parameter or probe block, the rest of the
  // block as last received.
  struct pairing {
    const char* channel;
    std::vector<float> written;
    uint8_t command;
    std::string payload;
  } pairs[] = {
      {"Btemp",
       {1.5f, 0.25f},
       L6::CALIBRATE,
       "'<B12f', 1" + sideFloats(100, 0, 4) + ", 1.5, 0.25" + sideFloats(100, 6, 6)},
      {"Afield10x",
       {-1.0f, 7.0f, 99.0f},
       L6::CALIBRATE,
       "'<B12f', 0, 0, -1.0, 2, 7.0" + sideFloats(0, 4, 8)},
      {"Aprobe4x", {3.0f, 4.0f}, L6::PROBECALIBRATE, "'<B7f', 0, 12, 13, 3.0, 15, 4.0, 17, 18"},
      {"Bprobe1x",
       {5.0f, 6.0f},
       L6::PROBECALIBRATE,
       "'<B7f', 1, 112, 5.0, 114, 6.0, 116, 117, 118"},
  };
  for (const pairing& c : pairs) {
    SCOPED_TRACE(c.channel);
    clearSent();
    clearLog();
    ch(c.channel)->setValue(sequence(c.written));
    const std::vector<Command> out = sent(kL6);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].command, c.command);
    EXPECT_EQ(out[0].payload, pack(c.payload));
    EXPECT_TRUE(log().empty());
  }

  // Not a float sequence of two or more: refused, nothing sent.
  VantorDDS::PropertyValue single;
  single.floatValue(1.0f);
  for (const VantorDDS::PropertyValue& bad : {sequence({1.0f}), single}) {
    clearSent();
    clearLog();
    ch("Aout")->setValue(bad);
    EXPECT_TRUE(codes(kL6).empty());
    EXPECT_EQ(log(), std::vector<std::string>{
                         "Write refused - channel: Aout - value: " +
                         std::string(bad._d() == VantorDDS::kind::Float ? "1" : "[1]") +
                         " - [l6calibrationwire] Expected two floats in serviceSet() : "
                         "analog[2]_out_l6_A_analogoutput: not two numbers"});
  }

  // Refusals by the board are logged with their code.
  answer(L6::CONFIGURATIONPID, {}, -113);
  answer(L6::PROBECALIBRATE, {}, -113);
  clearLog();
  write("prop2", 1.0);
  ch("Aprobe1x")->setValue(sequence({1.0f, 2.0f}));
  EXPECT_EQ(log(), (std::vector<std::string>{
                       "Write refused - channel: prop2 - value: 1 - [l6pidwire] Device command "
                       "failed in serviceSet() : -113 command does not exist",
                       "Write refused - channel: Aprobe1x - value: [1 2] - [l6calibrationwire] "
                       "Device command failed in serviceSet() : -113 command does not exist"}));
}

TEST_F(L6Wires, SingleSettingsAndTheStopCount) {
  startL6();
  const setting settings[] = {
      {"range1", 3, L6::CONFIGURERANGE, "'<BB', 0, 3"},
      {"range2", 1, L6::CONFIGURERANGE, "'<BB', 1, 1"},
      {"mode1", 2, L6::CONFIGUREMODE, "'<BB', 0, 2"},
      {"mode2", 6, L6::CONFIGUREMODE, "'<BB', 1, 6"},
      {"period", 0.375, L6::CONFIGUREPERIOD, "'<f', 0.375"},
      {"dac1", -2.5, L6::OUTPUTVOLTAGE, "'<Bf', 0, -2.5"},
      {"dac2", 4.0, L6::OUTPUTVOLTAGE, "'<Bf', 1, 4.0"},
      {"sp1", 0.5, L6::FIELDCOMMAND, "'<Bf', 0, 0.5"},
      {"sp2", -0.75, L6::FIELDCOMMAND, "'<Bf', 1, -0.75"},
      {"initiate", 1, KELBoard::INITIATE, "'<I', 0"},
      {"initiate", 0, KELBoard::ABORT, "'2x'"},
  };
  for (const setting& s : settings) {
    SCOPED_TRACE(s.channel);
    clearSent();
    clearLog();
    write(s.channel, s.written);
    const std::vector<Command> out = sent(kL6);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].command, s.command);
    EXPECT_EQ(out[0].payload, pack(s.payload));
    EXPECT_TRUE(log().empty());
  }

  // The stop count: trigger points, buffering, and the output read back.
  answer(KELBoard::GETOUTPUT, pack("'<i92x', 250"));
  const struct {
    int written;
    uint32_t points;
    bool buffered;
  } stops[] = {{0, 0xFFFFFFFF, false}, {-5, 0xFFFFFFFF, false}, {250, 250, true}};
  for (const auto& s : stops) {
    SCOPED_TRACE(s.written);
    board->SetBufferedMode(!s.buffered);
    clearSent();
    clearLog();
    write("stop", s.written);
    const std::vector<Command> out = sent(kL6);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].command, KELBoard::TRIGGERPOINTS);
    EXPECT_EQ(out[0].payload, pack("'<I', " + std::to_string(s.points)));
    EXPECT_EQ(out[1].command, KELBoard::GETOUTPUT);
    EXPECT_EQ(board->GetBufferedMode(), s.buffered);
    EXPECT_TRUE(log().empty());
  }
  EXPECT_TRUE(waitFor([&] { return intOf("stop") == 250; }));

  // A refused command is logged with its code; an unexpected name alone.
  answer(L6::CONFIGURERANGE, {}, -113);
  clearLog();
  write("range1", 2);
  EXPECT_EQ(log(), std::vector<std::string>{
                       "Write refused - channel: range1 - value: 2 - [l6commandwire] Device "
                       "command failed in serviceSet() : -113 command does not exist"});
  std::shared_ptr<wire> command;
  ASSERT_TRUE(w->subwire("int_out_range_1", command));
  wire::channel stray("stray", "int_out_range_3", "l6", "L6", "", KEL_ChannelInteger,
                      KEL_ChannelOut);
  stray.setIntValue(1);
  clearSent();
  clearLog();
  command->serviceSet(stray);
  EXPECT_TRUE(codes(kL6).empty());
  EXPECT_EQ(log(), std::vector<std::string>{
                       "[l6commandwire] Unexpected wire name in serviceSet() : int_out_range_3: "
                       "no such setting"});
}

}  // namespace

}  // namespace l6wiretest_cpp
