// The QD9 and R14 wires on real board models behind the fake K22: records
// reach their channels by offset, the QD9's charge accumulation, its
// one-time serial-number read and its settings with their read-back, the
// R14's range numbering, writes and external-bias poll.

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <string>
#include <vector>

#include "BoardWireRig.h"
#include "QD9.h"
#include "R14.h"
#include "wires/qd9wire.h"
#include "wires/r14wire.h"

namespace electrometerwirestest_cpp {

namespace {

using namespace boardwires;

typedef BoardWireRig ElectrometerWires;

const uint8_t kGetOutput = KELBoard::GETOUTPUT;
const uint8_t kSystemConfiguration = KELBoard::GETCONFIGURATIONSYSTEM;
constexpr uint8_t kQD9 = 8, kR14 = 9;

// QD9 output record (55 bytes): capacitor, calibration source, period,
// range, sample count at 14, trigger mode at 19, bias at 20, the two
// correction pairs at 26 and 30, the fixed correction at 34, resolution,
// monitor mode and mapping at 40, monitor scale at 43, log mode at 47.
const char* const kQD9Output = "'<BBff4xIxBh4x2H2HH4xBBBfB7x', ";

Bytes qd9Output(const std::string& fields) { return pack(kQD9Output + fields); }
// Capacitor, period and corrections; the other fields zero.
Bytes qd9Timing(int capacitor, float period, int first0, int first1, int second0, int second1,
                int fixed) {
  return qd9Output(std::to_string(capacitor) + ", 0, " + std::to_string(period) + ", 0, 0, 0, 0, " +
                   std::to_string(first0) + ", " + std::to_string(first1) + ", " +
                   std::to_string(second0) + ", " + std::to_string(second1) + ", " +
                   std::to_string(fixed) + ", 0, 0, 0, 0, 0");
}
// QD9 data record (22 bytes): trigger count at 12, status at 16, value at 18.
// Each a sample of its own, as a board numbers them: the wire shows only a
// sample it has not shown.
Bytes qd9Data(uint32_t trigger, int status, float value) {
  static uint32_t s_sample = 0;
  return pack("'<IIIIBxf', 1, 2, " + std::to_string(++s_sample) + ", " + std::to_string(trigger) +
              ", " + std::to_string(status) + ", " + std::to_string(value));
}

const std::vector<std::pair<std::string, std::string>> kQD9Channels = {
    {"current", "analog_in_current"},
    {"charge", "analog_in_accumulated_charge"},
    {"trigger", "int_in_trigger_count"},
    {"status", "int_in_status_byte"},
    {"serial", "string_in_serial_num"},
    {"initiate", "digital_out_initiate"},
    {"accumulate", "digital_out_accumulate_charge"},
    {"period", "analog_out_integration_period"},
    {"resolution", "int_out_resolution"},
    {"capacitor", "int_out_capacitor"},
    {"range", "analog_out_range"},
    {"calibrate", "digital_out_calibrate"},
    {"save", "digital_out_save_calibration"},
    {"recall", "digital_out_recall_calibration"},
    {"source", "digital_out_calibration_source"},
    {"bias", "int_out_external_bias"},
    {"biasmax", "int_out_external_bias_max"},
    {"trigmode", "int_out_trigger_mode"},
    {"fmode", "int_out_frequency_monitor_output_mode"},
    {"fmap", "int_out_frequency_monitor_mapping"},
    {"logmode", "digital_out_monitor_log_mode"},
    {"scale", "analog_out_monitor_scale"},
    {"calibration", "analog[5]_in_calibration"}};

TEST_F(ElectrometerWires, QD9ReadbacksByOffsetAndDataOnlyAfterAnOutput) {
  answer(kSystemConfiguration, pack("'<10s57x', b'QD9-0042\\x00Z'"));
  start({{"QD9", "qd9", kQD9, kQD9Channels}});
  auto* w = wireOf<qd9wire>("qd9");
  ASSERT_NE(w, nullptr);
  QD9::KEL_OutputQD9 held;
  EXPECT_FALSE(w->lastOutput(held));
  const auto subscriptions = w->subscriptions();
  ASSERT_EQ(subscriptions.size(), 4u);
  const uint32_t types[] = {106, 107, 109, 108};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(subscriptions[i].dataType, types[i]) << i;
    EXPECT_EQ(subscriptions[i].rate, i == 0 ? KEL_Rate50ms : KEL_RateOnChange) << i;
  }

  // Before any output record a sample updates nothing; the board handles
  // its records in order, so the output's read-back comes after it.
  data(kQD9, qd9Data(5, 3, 1.0f));
  const Bytes out = qd9Output("1, 7, 0.5, 2.5, 0, 4, -300, 1, 2, 3, 4, 5, 12, 3, 9, 1.5, 2");
  ASSERT_EQ(out.size(), 55u);
  output(kQD9, out);
  ASSERT_TRUE(waitFor([&] { return floatOf("scale") == 1.5f; }));
  EXPECT_FALSE(hasValue("current"));
  EXPECT_FALSE(hasValue("trigger"));
  EXPECT_FALSE(hasValue("status"));
  ASSERT_TRUE(w->lastOutput(held));
  EXPECT_EQ(Bytes(held.bytes, held.bytes + 55), out);

  EXPECT_EQ(floatOf("range"), 2.5f);
  EXPECT_EQ(floatOf("period"), 0.5f);
  EXPECT_EQ(intOf("resolution"), 12);
  EXPECT_EQ(intOf("capacitor"), 1);
  EXPECT_TRUE(boolOf("source"));
  EXPECT_EQ(intOf("trigmode"), 4);
  EXPECT_EQ(intOf("bias"), -300);
  EXPECT_EQ(intOf("fmode"), 3);
  EXPECT_EQ(intOf("fmap"), 9);
  EXPECT_TRUE(boolOf("logmode"));
  // The serial number: the first ten bytes, cut at the first NUL.
  ASSERT_TRUE(waitFor([&] { return hasValue("serial"); }));
  EXPECT_EQ(ch("serial")->stringValue(), "QD9-0042");

  data(kQD9, qd9Data(0xFFFFFFF0u, 0x81, 0.25f));
  // The status is the record's last channel.
  ASSERT_TRUE(waitFor([&] { return hasValue("status"); }));
  EXPECT_EQ(floatOf("current"), 0.5f);
  EXPECT_EQ(intOf("trigger"), -16);
  EXPECT_EQ(intOf("status"), 0x81);
  // Accumulation is off: nothing accumulates.
  EXPECT_FALSE(hasValue("charge"));

  // With period 0 a sample is dropped whole.
  output(kQD9, qd9Output("0, 0, 0.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2.0, 0"));
  data(kQD9, qd9Data(7, 1, 3.0f));
  output(kQD9, qd9Output("0, 0, 0.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3.0, 0"));
  ASSERT_TRUE(waitFor([&] { return floatOf("scale") == 3.0f; }));
  EXPECT_EQ(intOf("trigger"), -16);

  // The bias limit and the calibration's five values in their order, as
  // replies to the board's reads.
  QD9* board = boardOf<QD9>("qd9");
  ASSERT_NE(board, nullptr);
  answer(KELBoard::GETCONFIGURATION, pack("'<h', -1234"));
  answer(KELBoard::GETCALIBRATION, pack("'<BffhH', 3, 1.25, 2.5, -7, 300"));
  KEL_Return result;
  ASSERT_TRUE(board->GetConfiguration(&result));
  ASSERT_TRUE(board->GetCalibration(0, &result));
  ASSERT_TRUE(waitFor([&] { return intOf("biasmax") == -1234 && hasValue("calibration"); }));
  const VantorDDS::FloatSeq values = ch("calibration")->value().floatValueSeq();
  ASSERT_EQ(values.length(), 5u);
  const float expected[] = {3.0f, 1.25f, -7.0f, 2.5f, 300.0f};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(values[i], expected[i]) << i;
}

// Dead-time corrected accumulation: each reported sample adds r x v times
// the triggers since the last reported sample, r = (P x 1e6 + corrections
// of the selected capacitor + fixed correction) / (P x 1e6).
TEST_F(ElectrometerWires, QD9AccumulatesChargeByTriggersAndDeadTime) {
  start({{"QD9", "qd9", kQD9, kQD9Channels}});
  struct sample {
    uint32_t trigger;
    float value;
    uint32_t triggers;  // what it adds, in r x v
  };
  struct accumulation {
    const char* name;
    Bytes output;
    float r;
    std::vector<sample> samples;
  } cases[] = {
      {"steps of 3, capacitor 0",
       qd9Timing(0, 0.5f, 100, 7, 200, 9, 200),
       1.001f,
       {{10, 2.0f, 1}, {13, 2.0f, 3}, {16, -1.0f, 3}}},
      {"capacitor 1 picks the second corrections",
       qd9Timing(1, 2.0f, 7, 100, 9, 200, 200),
       1.00025f,
       {{100, 4.0f, 1}, {103, 4.0f, 3}}},
      {"no corrections, a wrapping counter",
       qd9Timing(0, 0.25f, 0, 0, 0, 0, 0),
       1.0f,
       {{0xFFFFFFF0u, 1.5f, 1}, {0xFFFFFFFEu, 1.5f, 14}, {1, 1.5f, 3}}},
      {"a sample counted 0xFFFFFFFF counts as the first",
       qd9Timing(0, 1.0f, 0, 0, 0, 0, 0),
       1.0f,
       {{5, 1.0f, 1}, {0xFFFFFFFFu, 2.0f, 0xFFFFFFFAu}, {9, 3.0f, 1}}},
      {"a capacitor beyond the two has only the fixed correction",
       qd9Timing(5, 0.1f, 100, 100, 100, 100, 500),
       1.005f,
       {{1, 1.0f, 1}, {2, 1.0f, 1}}},
  };
  float previousPeriod = -1.0f;
  for (const accumulation& a : cases) {
    SCOPED_TRACE(a.name);
    const float period = loopboard::f32(a.output.data(), 2);
    ASSERT_NE(period, previousPeriod);  // each case's output shows by its period
    previousPeriod = period;
    output(kQD9, a.output);
    ASSERT_TRUE(waitFor([&] { return floatOf("period") == period; }));
    // Switching on restarts the total.
    ch("accumulate")->setBooleanValue(true);
    EXPECT_TRUE(boolOf("accumulate"));
    EXPECT_EQ(floatOf("charge"), 0.0f);
    float total = 0.0f;
    for (const sample& s : a.samples) {
      const float q = a.r * s.value;
      total += static_cast<float>(s.triggers) * q;
      data(kQD9, qd9Data(s.trigger, 0, s.value));
      ASSERT_TRUE(waitFor([&] { return intOf("trigger") == static_cast<int>(s.trigger); }))
          << s.trigger;
      EXPECT_FLOAT_EQ(floatOf("charge"), total) << s.trigger;
      EXPECT_FLOAT_EQ(floatOf("current"), s.value / period) << s.trigger;
    }
    // Switching off keeps the total; samples no longer add.
    ch("accumulate")->setBooleanValue(false);
    EXPECT_FALSE(boolOf("accumulate"));
    data(kQD9, qd9Data(77, 0, 5.0f));
    ASSERT_TRUE(waitFor([&] { return intOf("trigger") == 77; }));
    EXPECT_FLOAT_EQ(floatOf("charge"), total);
  }
}

// The system configuration is read once, on the first output record, and
// not again when that read failed.
TEST_F(ElectrometerWires, QD9ReadsTheSerialNumberOnceEvenAfterAFailure) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "refused" : "answered");
    TearDown();
    if (fails)
      answer(kSystemConfiguration, {}, -113);
    else
      answer(kSystemConfiguration, pack("'<10s57x', b'0123456789ABC'"));
    start({{"QD9", "qd9", kQD9, kQD9Channels}});
    clearSent();
    for (const float scale : {1.0f, 2.0f, 3.0f}) {
      output(kQD9, qd9Output("0, 0, 1.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, " +
                             std::to_string(scale) + ", 0"));
      ASSERT_TRUE(waitFor([&] { return floatOf("scale") == scale; }));
    }
    if (fails) {
      ASSERT_TRUE(waitFor([&] {
        return testsupport::LogLines::has("Error getting QD9 System Configuration: -113");
      }));
      EXPECT_FALSE(hasValue("serial"));
    } else {
      ASSERT_TRUE(waitFor([&] { return hasValue("serial"); }));
      EXPECT_EQ(ch("serial")->stringValue(), "0123456789");
    }
    // A settled round trip: whatever the wire asked for has been asked.
    answer(kGetOutput, qd9Output("0, 0, 1.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4.0, 0"));
    write("scale", 4.0f);
    EXPECT_EQ(sentCount(kQD9, kSystemConfiguration), 1u);
  }
}

// Each setting sends its command, then reads the output record back and
// shows it.
TEST_F(ElectrometerWires, QD9SettingsSendTheirCommandThenReadTheOutputBack) {
  answer(kSystemConfiguration, Bytes(67, 0));
  start({{"QD9", "qd9", kQD9, kQD9Channels}});
  auto* w = wireOf<qd9wire>("qd9");
  ASSERT_NE(w, nullptr);
  const setting settings[] = {
      {"period", 0.125f, 8, "'<f', 0.125"},
      {"resolution", 18, 17, "'<Bx', 18"},
      {"capacitor", 1, 6, "'<Bx', 1"},
      {"range", 2.5f, 9, "'<f', 2.5"},
      {"calibrate", 1, 1, "'<Bx', 1"},
      {"save", 0, 4, "'2x'"},
      {"recall", 1, 3, "'2x'"},
      {"source", 1, 2, "'<Bx', 1"},
      {"bias", 40000, 12, "'<h', 32767"},
      {"bias", -40000, 12, "'<h', -32768"},
      {"biasmax", 1200, 11, "'<h', 1200"},
      {"trigmode", 2, KELBoard::TRIGGERSOURCE, "'<Bx', 2"},
      {"fmode", 1, 18, "'<Bx', 1"},
      {"fmap", 7, KELBoard::SYSTEMFREQUENCY, "'<Bx', 7"},
      {"logmode", 1, 20, "'<Bx', 1"},
      {"scale", 0.75f, 19, "'<f', 0.75"},
  };
  // The first output record starts the wire's one-time serial-number read
  // on the board's thread, without waiting for it: over before the
  // settings, so that what each sends is its own.
  output(kQD9, qd9Output("0, 0, 1.0, 99.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.0, 0"));
  ASSERT_TRUE(waitFor([&] { return hasValue("serial"); }));
  ASSERT_EQ(sentCount(kQD9, kSystemConfiguration), 1u);
  int n = 0;
  for (const setting& s : settings) {
    SCOPED_TRACE(s.channel);
    // A distinct read-back each time: its range shows it arrived.
    const float shown = 100.0f + n++;
    answer(kGetOutput, qd9Output("0, 0, 1.0, " + std::to_string(shown) +
                                 ", 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1.0, 0"));
    clearSent();
    clearLog();
    write(s.channel, s.written);
    const std::vector<Command> out = sent(kQD9);
    std::vector<int> outCodes;
    for (const Command& c : out) outCodes.push_back(c.command);
    ASSERT_EQ(out.size(), 2u) << ::testing::PrintToString(outCodes);
    EXPECT_EQ(out[0].command, s.command);
    EXPECT_EQ(out[0].payload, pack(s.payload));
    EXPECT_EQ(out[1].command, kGetOutput);
    EXPECT_EQ(floatOf("range"), shown);
    EXPECT_TRUE(log().empty());
  }

  // A refused setting skips the read-back; a failed read-back is logged.
  clearSent();
  clearLog();
  answer(8, {}, -113);
  write("period", 1.0f);
  EXPECT_EQ(codes(kQD9), std::vector<uint8_t>{8});
  EXPECT_EQ(log(),
            std::vector<std::string>{"Write refused - channel: period - value: 1 - Error setting "
                                     "QD9 output wire: -113 command does not exist"});
  unanswer(8);
  answer(kGetOutput, {}, -113);
  clearSent();
  clearLog();
  write("period", 1.0f);
  EXPECT_EQ(codes(kQD9), (std::vector<uint8_t>{8, kGetOutput}));
  EXPECT_EQ(log(), std::vector<std::string>{"Error getting QD9 output: -113"});

  // The calibration is not settable; initiate and abort wait for the board.
  clearSent();
  clearLog();
  writeBeside(w, "analog[5]_in_calibration", 1.0, KEL_ChannelAnalog);
  EXPECT_EQ(log(),
            std::vector<std::string>{"Error: CalibrationWire is not settable: a reading only"});
  ch("initiate")->setBooleanValue(true);
  ch("initiate")->setBooleanValue(false);
  const std::vector<Command> out = waitSent(kQD9, 2);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].command, KELBoard::INITIATE);
  EXPECT_EQ(out[1].command, KELBoard::ABORT);
}

const std::vector<std::pair<std::string, std::string>> kR14Channels = {
    {"ain1", "analog_in_1"},
    {"ain2", "analog_in_2"},
    {"aout2", "analog_out_2"},
    {"dout1", "digital_out_1"},
    {"initiate", "digital_out_initiate"},
    {"range", "int_out_range"},
    {"hvbias", "int_out_hv_bias"},
    {"calcurrent", "digital_out_calibration_current"},
    {"actuator", "digital_out_actuator"},
    {"period", "analog_out_averaging_period"},
    {"hvin", "analog_in_hv_bias"}};

size_t threadCount() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

TEST_F(ElectrometerWires, R14RangeNumberingWritesAndThePoll) {
  answer(13, pack("'<f', 812.5"));
  start({{"R14", "r14", kR14, kR14Channels}});
  auto* w = wireOf<r14wire>("r14");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->setAnalog(0, 1.0f), 999);
  EXPECT_EQ(w->setDigital(3, true), 999);

  // Data: the range shown from 1, the current on the first input only.
  const Bytes record = pack("'<IIIIBBBf', 1, 2, 3, 4, 0, 0, 0, 6.25");
  ASSERT_EQ(record.size(), 23u);
  data(kR14, record);
  ASSERT_TRUE(waitFor([&] { return floatOf("ain1") == 6.25f; }));
  EXPECT_EQ(intOf("range"), 1);
  EXPECT_FALSE(hasValue("ain2"));
  const KEL_DataR14 kept = w->getData();
  EXPECT_EQ(Bytes(kept.bytes, kept.bytes + 23), record);

  const Bytes out = pack("'<f17xBhB21x', 0.5, 7, -250, 1");
  ASSERT_EQ(out.size(), 46u);
  output(kR14, out);
  // The record's channels are updated one after the other: the last one.
  ASSERT_TRUE(waitFor([&] { return floatOf("period") == 0.5f; }));
  EXPECT_EQ(intOf("hvbias"), -250);
  EXPECT_TRUE(boolOf("calcurrent"));
  EXPECT_TRUE(boolOf("actuator"));

  // No poll before configure(): the engine ran a while, and the records
  // above made their way through the board.
  EXPECT_EQ(sentCount(kR14, 13), 0u);
  EXPECT_FALSE(hasValue("hvin"));

  // Writes by wire name; the points send nothing and refuse the write.
  const setting writes[] = {
      {"range", 1, 8, "'<Bx', 0"},          {"range", 16, 8, "'<Bx', 15"},
      {"hvbias", 40000, 10, "'<h', 32767"}, {"calcurrent", 1, 3, "'<Bx', 1"},
      {"actuator", 1, 1, "'<Bx', 1"},       {"period", 0.2f, 7, "'<f', 0.2"},
  };
  for (const setting& s : writes) {
    SCOPED_TRACE(s.channel);
    clearSent();
    clearLog();
    write(s.channel, s.written);
    const std::vector<Command> sentNow = sent(kR14);
    ASSERT_EQ(sentNow.size(), 1u);
    EXPECT_EQ(sentNow[0].command, s.command);
    EXPECT_EQ(sentNow[0].payload, pack(s.payload));
    EXPECT_TRUE(log().empty());
  }
  clearSent();
  clearLog();
  ch("dout1")->setBooleanValue(true);
  ch("aout2")->setFloatValue(1.0f);
  writeBeside(w, "analog_in_hv_bias", 1.0, KEL_ChannelAnalog);
  EXPECT_TRUE(codes(kR14).empty());
  EXPECT_EQ(log(),
            (std::vector<std::string>{
                "Write refused - channel: dout1 - value: 1 - Error setting R14 digital_out_1: the "
                "board has no command for it",
                "Write refused - channel: aout2 - value: 1 - Error setting R14 analog_out_2: the "
                "board has no command for it",
                "No R14 config wire with that name: no such setting"}));
  clearLog();
  answer(10, {}, -113);
  write("hvbias", 5);
  EXPECT_EQ(log(), std::vector<std::string>{
                       "Write refused - channel: hvbias - value: 5 - Error "
                       "setting R14 Configuration Wire: -113 command does not exist"});

  // Initiate and abort wait for the board.
  clearSent();
  clearLog();
  ch("initiate")->setBooleanValue(true);
  ch("initiate")->setBooleanValue(false);
  EXPECT_EQ(codes(kR14), (std::vector<uint8_t>{KELBoard::INITIATE, KELBoard::ABORT}));
  answer(KELBoard::ABORT, {}, -113);
  ch("initiate")->setBooleanValue(false);
  EXPECT_EQ(log(), std::vector<std::string>{"Write refused - channel: initiate - value: 0 - Error "
                                            "initiating R14: -113 command does not exist"});

  // configure() connects and starts the poll, whose answers show; further
  // calls add no thread.
  clearSent();
  EXPECT_EQ(w->configure(), None);
  ASSERT_TRUE(waitFor([&] { return sentCount(kR14, 13) >= 3; }));
  EXPECT_EQ(floatOf("hvin"), 812.5f);
  EXPECT_EQ(sentCount(kR14, KELBoard::CONNECT), 1u);
  const size_t threads = threadCount();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(w->configure(), None);
  EXPECT_LE(threadCount(), threads);
  w->stopWorker();
}

}  // namespace

}  // namespace electrometerwirestest_cpp
