// The J84 and R88X device wires over nodes running as this device in
// process, whose model commands reach a recording endpoint: each write
// against the records the wire holds, as one table per wire of what is sent,
// logged and shown; the updates on the channels; the R88X register interface
// and sample buffer; records and writes from two threads at once.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "WireSupport.h"
#include "X5WireRig.h"

namespace x5wirestest_cpp {

namespace {

using namespace x5rig;
using wiretest::loglines;
typedef VantorDDS::PropertyValue value;

// One maker for each kind of value, so that a row fixes the kind as well as the number.
// Double(200.9) and Int(200) take different paths through the checked reads even where the wire
// ends up with the same integer.
value Int(int32_t v) {
  value p;
  p.intValue(v);
  return p;
}
value Float(float v) {
  value p;
  p.floatValue(v);
  return p;
}
value Double(double v) {
  value p;
  p.doubleValue(v);
  return p;
}
value Bool(bool v) {
  value p;
  p.booleanValue(v);
  return p;
}
value Long(int64_t v) {
  value p;
  p.longValue(v);
  return p;
}
value Text(const char* v) {
  value p;
  p.stringValue(v);
  return p;
}
value Floats(std::vector<float> v) {
  value p;
  p.floatValueSeq(VantorDDS::FloatSeq(v));
  return p;
}
value Doubles(std::vector<double> v) {
  value p;
  p.doubleValueSeq(VantorDDS::DoubleSeq(v));
  return p;
}
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Pairs of a channel name and the text shown() has to give for its value. "none" stands for a
// channel that has no value yet.
typedef std::vector<std::pair<const char*, std::string>> shownlist;

// ------------------------------------------------------------ J84

J84TestPulseConfiguration j84Pulse() {
  // Zeroed first, so the enable flags start at 0 and the comparison word by word meets no stray
  // content.
  J84TestPulseConfiguration p{};
  p.periodNs = 1000;
  p.widthNs = 100;
  return p;
}

// Which records the wire has received before the write. The J84 wire caches two, and a write is
// refused when the one it edits is not there; configurationOnly tells a write that needs the test
// pulse from one that does not.
enum held { nothing, configurationOnly, both };

// These stand alone in the log when the written value itself does not fit, such as NaN, text or an
// integer past 32 bits. When the node or the device refuses, the code and its text follow after a
// colon.
const char* const kJ84Error = "Error setting J84 configuration";
const char* const kJ84PulseError = "Error setting J84 pulse configuration";

TEST(J84Wire, WritesAgainstTheCachedRecords) {
  typedef std::function<void(J84VariableConfiguration&)> configedit;
  typedef std::function<void(J84TestPulseConfiguration&)> pulseedit;
  // One write and everything it may cause. A row gives only the differences from the reported
  // records, so a field it does not mention must go out unchanged.
  struct row {
    const char* what;
    const char* channel;
    value written;
    held records;
    // Matters only if a command reaches the endpoint. The -224 row keeps 0 here because the node
    // refuses the burst before sending, while the -222 rows expect the record to be sent and then
    // refused.
    int answer;           // the device's code
    configedit before;    // the reported configuration, edited
    // Applied to a copy of the reported configuration, after the edit in "before". Null means that
    // no configuration may leave at all, which is how the rows for held values and refusals are
    // told from a write that sends.
    configedit sent;      // the configuration sent, edited from the reported one; null: none
    pulseedit sentPulse;  // likewise the test-pulse configuration
    std::vector<std::string> log;
    // After a refusal these are the old values: the burst of 70000 leaves 10 on the channel, and
    // an accumulate mode the device refused leaves 0.
    shownlist shown;  // channels after the write
  };
  const configedit same = [](J84VariableConfiguration&) {};
  // The period rows split seconds into a whole part and nanoseconds. NaN, infinity and 2147483648
  // s, one more than a signed 32-bit field holds, are refused. So is -1e-10 s, although it would
  // truncate to 0 ns: the sign is judged before the truncation.
  const row rows[] = {
      {"bias on",
       "analog_out_bias_2",
       Float(150),
       both,
       0,
       nullptr,
       [](J84VariableConfiguration& c) {
         // Channel names count from 1 and the arrays from 0, so bias_2 is index 1. One written
         // bias changes two fields, because a voltage other than zero also turns the output on.
         c.hvVolts[1] = 150;
         c.hvEnable[1] = 1;
       },
       nullptr,
       {},
       {{"analog_out_bias_2", "150"}}},
      {"bias off",
       "analog_out_bias_2",
       Float(0),
       both,
       0,
       [](J84VariableConfiguration& c) {
         c.hvVolts[1] = 150;
         c.hvEnable[1] = 1;
       },
       [](J84VariableConfiguration& c) {
         // Zero volts clears the enable flag along with the voltage. The "before" edit turns the
         // output on first; without it the write would match what is held and send nothing, as in
         // the next row.
         c.hvVolts[1] = 0;
         c.hvEnable[1] = 0;
       },
       nullptr,
       {},
       {{"analog_out_bias_2", "0"}}},
      {"the bias held: nothing sent",
       "analog_out_bias_2",
       Float(0),
       both,
       0,
       nullptr,
       nullptr,
       nullptr,
       {},
       {{"analog_out_bias_2", "0"}}},
      {"the trigger mode held",
       "int_out_trig_mode",
       Int(0),
       both,
       0,
       nullptr,
       nullptr,
       nullptr,
       {},
       {{"int_out_trig_mode", "0"}}},
      {"negative polarity",
       "digital_out_polarity_3",
       Bool(false),
       both,
       0,
       nullptr,
       [](J84VariableConfiguration& c) {
         // Polarity travels as the sign of the two discriminator limits: false makes both negative
         // and keeps their size. Only index 2 may change, which the row checks by reading the
         // polarity of channel 2 as well.
         c.discriminatorLow[2] = -0.1f;
         c.discriminatorHigh[2] = -0.4f;
       },
       nullptr,
       {},
       {{"digital_out_polarity_3", "false"},
        {"analog_out_low_limit_3", "-0.100000001"},
        {"analog_out_high_limit_3", "-0.400000006"},
        {"digital_out_polarity_2", "true"}}},
      {"positive polarity held",
       "digital_out_polarity_1",
       Bool(true),
       both,
       0,
       nullptr,
       nullptr,
       nullptr,
       {},
       {{"digital_out_polarity_1", "true"}}},
      {"period 0.25 s",
       "analog_out_period",
       Float(0.25f),
       both,
       0,
       nullptr,
       [](J84VariableConfiguration& c) {
         // 0.25 s is exact as a float, so it gives 250000000 ns with nothing to truncate, and the
         // seconds field stays 0.
         c.period = {0, 250000000};
       },
       nullptr,
       {},
       {{"analog_out_period", "0.25"}}},
      {"truncated to whole nanoseconds",
       "analog_out_period",
       Double(0.0009999999310821295),
       both,
       0,
       nullptr,
       [](J84VariableConfiguration& c) {
         // The value is the float just below 0.001f. It comes to 999999.93 ns and is cut to
         // 999999, not rounded to the 1000000 that is held, so the write counts as a change and is
         // sent. The next row writes 0.001f, about 1000000.05 ns, which cuts to the held value and
         // sends nothing.
         c.period = {0, 999999};
       },
       nullptr,
       {},
       {{"analog_out_period", "0.000999999"}}},
      {"the period shown, written back, is the one held",
       "analog_out_period",
       Float(0.001f),
       both,
       0,
       nullptr,
       nullptr,
       nullptr,
       {},
       {{"analog_out_period", "0.00100000005"}}},
      {"period 1.1 s: whole seconds in their own field",
       "analog_out_period",
       Double(1.1),
       both,
       0,
       nullptr,
       [](J84VariableConfiguration& c) {
         // The written double has to be split as a double. Narrowed to a float first, 1.1 would be
         // 1.10000002384 and leave 100000023 ns in place of 100000000. The channel shows
         // 1.10000002 because it publishes a float.
         c.period = {1, 100000000};
       },
       nullptr,
       {},
       {{"analog_out_period", "1.10000002"}}},
      {"period 1.5 s",
       "analog_out_period",
       Float(1.5f),
       both,
       0,
       nullptr,
       [](J84VariableConfiguration& c) {
         c.period = {1, 500000000};
       },
       nullptr,
       {},
       {{"analog_out_period", "1.5"}}},
      {"period 3 s",
       "analog_out_period",
       Double(3.0),
       both,
       0,
       nullptr,
       [](J84VariableConfiguration& c) {
         // A whole number of seconds leaves no nanoseconds; the old fraction must not stay behind
         // in the second field.
         c.period = {3, 0};
       },
       nullptr,
       {},
       {{"analog_out_period", "3"}}},
      {"a NaN period",
       "analog_out_period",
       Float(kNaN),
       both,
       0,
       nullptr,
       nullptr,
       nullptr,
       {kJ84Error},
       {{"analog_out_period", "0.00100000005"}}},
      {"an infinite period",
       "analog_out_period",
       Float(std::numeric_limits<float>::infinity()),
       both,
       0,
       nullptr,
       nullptr,
       nullptr,
       {kJ84Error},
       {{"analog_out_period", "0.00100000005"}}},
      {"a negative period",
       "analog_out_period",
       Double(-1e-10),
       both,
       0,
       nullptr,
       nullptr,
       nullptr,
       {kJ84Error},
       {{"analog_out_period", "0.00100000005"}}},
      {"a period past the seconds field",
       "analog_out_period",
       Double(2147483648.0),
       both,
       0,
       nullptr,
       nullptr,
       nullptr,
       {kJ84Error},
       {{"analog_out_period", "0.00100000005"}}},
      {"a burst the node refuses",
       "int_out_trig_bur",
       Int(70000),
       both,
       0,
       nullptr,
       nullptr,
       nullptr,
       {kJ84Error + std::string(": -224 Invalid burst size.")},
       {{"int_out_trig_bur", "10"}}},
      {"internal trigger: the node clears the sources it sends",
       "int_out_trig_mode",
       Int(1),
       both,
       0,
       nullptr,
       [](J84VariableConfiguration& c) {
         // The client wrote the mode alone; the other two edits are what the node changes in the
         // record it sends. The wire keeps the copy it asked for, so the start source channel
         // still shows 1 after this write, until a report from the device replaces it.
         c.triggerMode = J84::Internal;
         c.startSource = 0;
         c.bufferSize = 10;  // a burst below the buffer, without a start source
       },
       nullptr,
       {},
       {{"int_out_trig_mode", "1"}, {"int_out_trig_source_start", "1"}}},
      {"buffer size truncated",
       "int_out_trig_buf",
       Double(200.9),
       both,
       0,
       nullptr,
       [](J84VariableConfiguration& c) { c.bufferSize = 200; },
       nullptr,
       {},
       {{"int_out_trig_buf", "200"}}},
      {"a text for an integer",
       "int_out_trig_buf",
       Text("1.2.3.4"),
       both,
       0,
       nullptr,
       nullptr,
       nullptr,
       {kJ84Error},
       {{"int_out_trig_buf", "100"}}},
      {"an integer past 32 bits",
       "int_out_trig_buf",
       Long(1000000000000),
       both,
       0,
       nullptr,
       nullptr,
       nullptr,
       {kJ84Error},
       {{"int_out_trig_buf", "100"}}},
      {"pulse period",
       "int_out_pulse_period",
       Int(2000),
       both,
       0,
       nullptr,
       nullptr,
       [](J84TestPulseConfiguration& p) { p.periodNs = 2000; },
       {},
       {{"int_out_pulse_period", "2000"}}},
      {"pulse enable 4",
       "digital_out_pulse_enable_4",
       Bool(true),
       both,
       0,
       nullptr,
       nullptr,
       [](J84TestPulseConfiguration& p) { p.enable[3] = 1; },
       {},
       {{"digital_out_pulse_enable_4", "true"}, {"digital_out_pulse_enable_3", "false"}}},
      {"the device refuses the configuration",
       "int_out_accum_mode",
       Int(1),
       both,
       -222,
       nullptr,
       [](J84VariableConfiguration& c) { c.accumulate = 1; },
       nullptr,
       {kJ84Error + std::string(": -222 calibration out of range")},
       {{"int_out_accum_mode", "0"}}},
      {"the device refuses the pulse",
       "int_out_pulse_width",
       Int(50),
       both,
       -222,
       nullptr,
       nullptr,
       [](J84TestPulseConfiguration& p) { p.widthNs = 50; },
       {kJ84PulseError + std::string(": -222 calibration out of range")},
       {{"int_out_pulse_width", "100"}}},
      {"before any record",
       "analog_out_bias_2",
       Float(150),
       nothing,
       0,
       nullptr,
       nullptr,
       nullptr,
       {"Error setting J84 configuration - J84VariableConfiguration has not been received yet"},
       {{"analog_out_bias_2", "none"}}},
      {"initiate before any record",
       "digital_out_initiate",
       Bool(true),
       nothing,
       0,
       nullptr,
       nullptr,
       nullptr,
       {"Error setting J84 configuration - J84VariableConfiguration has not been received yet"},
       {}},
      {"an integer before the pulse",
       "int_out_pulse_width",
       Int(50),
       configurationOnly,
       0,
       nullptr,
       nullptr,
       nullptr,
       {"Error setting J84 configuration - J84TestPulseConfiguration has not been received yet"},
       {{"int_out_pulse_width", "none"}}},
      {"a limit needs no pulse",
       "analog_out_low_limit_1",
       Float(0.2f),
       configurationOnly,
       0,
       nullptr,
       [](J84VariableConfiguration& c) { c.discriminatorLow[0] = 0.2f; },
       nullptr,
       {},
       {{"analog_out_low_limit_1", "0.200000003"}}},
  };
  recorders installed;
  // Lives longer than the rigs made in the loop, so what a wire logs while it is built or torn
  // down reaches the hook too. The list is therefore cleared again just before each write.
  loglines log;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new wire for each row, since records cached by the previous row would turn "before any
    // record" into an ordinary write.
    j84rig rig("j84");
    J84VariableConfiguration reported = j84Configuration();
    // The edit goes into the record that is pushed and that the expected one is copied from, so
    // both sides start from the same state.
    if (r.before) r.before(reported);
    const J84TestPulseConfiguration pulse = j84Pulse();
    if (r.records != nothing) rig.push(J84::kVariableConfigurationType, &reported);
    if (r.records == both) rig.push(J84::kTestPulseConfigurationType, &pulse);
    // Emptied after the records are pushed, so that only what the write itself causes is compared.
    // The answer is set anew in each row; otherwise the -222 of one row would refuse the writes of
    // the next.
    journal().clear();
    journal().answer = r.answer;
    log.clear();

    rig.write(r.channel, r.written);

    // Records are compared as lists of 32-bit words, which covers every field without naming it.
    // The outer list counts the commands: a row without an edit expects an empty list, so one
    // needless send fails it.
    std::vector<std::vector<uint32_t>> expected, expectedPulses, got, gotPulses;
    if (r.sent) {
      J84VariableConfiguration c = reported;
      r.sent(c);
      expected.push_back(words(c));
    }
    if (r.sentPulse) {
      J84TestPulseConfiguration p = pulse;
      r.sentPulse(p);
      expectedPulses.push_back(words(p));
    }
    for (const auto& c : journal().taken(journal().j84Configurations)) got.push_back(words(c));
    for (const auto& p : journal().taken(journal().j84Pulses)) gotPulses.push_back(words(p));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(gotPulses, expectedPulses);
    // The whole list has to match, so a write that succeeds must log nothing.
    EXPECT_EQ(log.reasons(), r.log);
    for (const auto& s : r.shown) EXPECT_EQ(shown(rig.at(s.first).value()), s.second) << s.first;
  }
}

TEST(J84Wire, RecordsAndStatusesReachTheChannels) {
  recorders installed;
  loglines log;
  j84rig rig("j84");
  // Rates per second of the whole duration, seconds field included.
  J84Data sample{};
  // The channel publishes a signed 32-bit integer, so the same bits read 4000000000 - 4294967296 =
  // -294967296.
  sample.counts[3] = 4000000000u;  // beyond 31 bits: the word as it is
  // 50 counts in 0.1 s are 500 per second and 55 in 1.1 s are 50; taking the nanoseconds alone
  // would give 550 for the second. With a duration of zero the counts move on to 70, while the
  // rate keeps the 60 of the sample before.
  const struct {
    KEL_RPC::timespec duration;
    uint32_t counts;
    const char* rate;
  } rates[] = {
      {{0, 100000000}, 50, "500"},
      {{1, 100000000}, 55, "50"},
      {{1, 0}, 60, "60"},
      {{0, 0}, 70, "60"},  // no duration: counts, no rates
  };
  for (const auto& r : rates) {
    SCOPED_TRACE(r.counts);
    sample.duration = r.duration;
    sample.counts[0] = r.counts;
    ++sample.time.tv_nsec;  // each a sample of its own
    rig.push(J84::kDataType, &sample);
    EXPECT_EQ(shown(rig.at("int_in_counts_1").value()), std::to_string(r.counts));
    EXPECT_EQ(shown(rig.at("analog_in_rate_1").value()), r.rate);
  }
  EXPECT_EQ(shown(rig.at("int_in_counts_4").value()), "-294967296");
  // A counter at zero with a valid duration publishes a rate of 0, so the channel is not left
  // without a value.
  EXPECT_EQ(shown(rig.at("analog_in_rate_2").value()), "0");

  J84AuxiliaryReadbacks readbacks{};
  readbacks.hvVoltage[2] = -22.8f;
  rig.push(J84::kAuxiliaryReadbacksType, &readbacks);
  // The text has nine significant digits, enough to tell any two floats apart, so -22.8f appears
  // as the float nearest to it.
  EXPECT_EQ(shown(rig.at("analog_in_bias_3").value()), "-22.7999992");

  J84VariableConfiguration c = j84Configuration();
  c.period = {1, 500000000};  // 1.5 s
  c.discriminatorLow[1] = -0.2f;
  c.discriminatorHigh[1] = -0.3f;
  // Zero is the border case: channel 3 still shows positive polarity below, while channel 2 with
  // its negative limits shows negative.
  c.discriminatorLow[2] = 0;
  c.hvVolts[3] = 54.7f;
  c.accumulate = 1;
  c.stopSource = 2;
  rig.push(J84::kVariableConfigurationType, &c);
  const shownlist fromConfiguration = {
      {"analog_out_period", "1.5"},
      {"int_out_accum_mode", "1"},
      {"int_out_trig_buf", "100"},
      {"int_out_trig_bur", "10"},
      {"int_out_trig_mode", "0"},
      {"int_out_trig_source_start", "1"},
      {"int_out_trig_source_stop", "2"},
      {"int_out_trig_source_pause", "0"},
      {"analog_out_low_limit_2", "-0.200000003"},
      {"analog_out_high_limit_2", "-0.300000012"},
      {"analog_out_bias_4", "54.7000008"},
      {"digital_out_polarity_1", "true"},
      {"digital_out_polarity_2", "false"},
      {"digital_out_polarity_3", "true"},
  };
  for (const auto& s : fromConfiguration)
    EXPECT_EQ(shown(rig.at(s.first).value()), s.second) << s.first;
  // The cached copy has to equal the pushed record in every word, edits included. No test-pulse
  // record was pushed in this test, so that cache stays null and is not filled with zeros.
  ASSERT_NE(rig.w.configuration(), nullptr);
  EXPECT_EQ(words(*rig.w.configuration()), words(c));
  EXPECT_EQ(rig.w.pulseConfiguration(), nullptr);

  // Run state from bits 16, 17 and 18 of the status word.
  DeviceStatus status;
  // Bit 17 alone sets paused. Bit 0 is set as well, to show that the lower bits of the word move
  // none of the three channels.
  status.status = (1u << 17) | 1u;
  rig.w.kelapplication()->ProcessStatus(status);
  EXPECT_EQ(shown(rig.at("digital_in_running").value()), "false");
  EXPECT_EQ(shown(rig.at("digital_in_paused").value()), "true");
  EXPECT_EQ(shown(rig.at("digital_in_stopped").value()), "false");

  DeviceEvent event;
  std::strcpy(event.text, "HV trip");
  log.clear();
  // The event arrives as a record like the others, but ends as a log line with the wire's type and
  // name in front of its text.
  rig.push(KEL_DataDeviceEvent, &event);
  EXPECT_EQ(log.reasons(), std::vector<std::string>{"[J84 j84 event] HV trip"});

  const std::vector<DataUpdateSubscription> subscriptions = rig.w.subscriptions();
  // Reduced to pairs of data type and rate so that they can be compared in one go. The order
  // counts too.
  std::vector<std::pair<int, int>> pairs;
  for (const auto& s : subscriptions) pairs.push_back({s.dataType, s.rate});
  EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{
                       {144, 50}, {148, 50}, {121, -1}, {145, -1}, {149, -1}}));
  EXPECT_EQ(rig.w.configure(), None);
  // Pins the number of sub-wires, so adding or removing a J84 channel means changing this number
  // as well.
  EXPECT_EQ(rig.w.getWireMap().size(), 47u);
}

// ------------------------------------------------------------ R88X

const char* const kR88XError = "Error setting R88X configuration";

TEST(R88XWire, WritesAgainstTheCachedConfiguration) {
  typedef std::function<void(R88XVariableConfiguration&)> configedit;
  // As in the J84 table, but with a single cached record, so a flag is enough to say whether it
  // arrived before the write.
  struct row {
    const char* what;
    const char* channel;
    value written;
    bool reported;    // a configuration arrived before
    int answer;       // the device's code
    configedit sent;  // the configuration sent, edited from the reported one; null: none
    std::vector<std::string> log;
    shownlist shown;
  };
  // An edit that changes nothing still expects one configuration to be sent, equal to the reported
  // one. A null edit expects none.
  const configedit same = [](R88XVariableConfiguration&) {};
  // Builds the text shown() gives for a sequence: {2, 1} becomes "[2,1]". The size test puts a
  // comma before each number but the first, as the text is then longer than its opening bracket.
  auto ranges = [](std::initializer_list<int> r) {
    std::string out = "[";
    for (int v : r) out += (out.size() > 1 ? "," : "") + std::to_string(v);
    return out + "]";
  };
  // A range write is a pair of range number and value. Number n from 1 to 16 goes to index n - 1
  // and -1 goes to all sixteen. The limits are applied before the fraction is cut: 1.9 selects the
  // first range, but 16.5 and 0.5 are refused although 16.5 would cut to 16. The value is cut as
  // well, so {1.9, 1.5} puts 1 into range[0].
  const row rows[] = {
      {"ADC rate",
       "int_out_adc_rate",
       Int(2500),
       true,
       0,
       [](R88XVariableConfiguration& c) { c.adcRate = 2500; },
       {},
       {{"int_out_adc_rate", "2500"}}},
      {"the rate held is sent all the same",
       "int_out_adc_rate",
       Int(10000),
       true,
       0,
       same,
       {},
       {{"int_out_adc_rate", "10000"}}},
      {"a rate the node refuses",
       "int_out_adc_rate",
       Int(500),
       true,
       0,
       nullptr,
       {kR88XError + std::string(": -224 ADC rate out of range.")},
       {{"int_out_adc_rate", "10000"}}},
      {"a rate truncated",
       "int_out_adc_rate",
       Double(2500.7),
       true,
       0,
       [](R88XVariableConfiguration& c) { c.adcRate = 2500; },
       {},
       {{"int_out_adc_rate", "2500"}}},
      {"a text for a rate",
       "int_out_adc_rate",
       Text("1.2.3.4"),
       true,
       0,
       nullptr,
       {kR88XError},
       {{"int_out_adc_rate", "10000"}}},
      {"the device refuses",
       "int_out_conversions_per_sample",
       Int(20),
       true,
       -222,
       [](R88XVariableConfiguration& c) { c.conversionsPerSample = 20; },
       {kR88XError + std::string(": -222 calibration out of range")},
       {{"int_out_conversions_per_sample", "10"}}},
      {"every range",
       "variant_out_range_set",
       Floats({-1, 2}),
       true,
       0,
       [](R88XVariableConfiguration& c) {
         // Range number -1 is the one negative number the table accepts; it sets the sixteen
         // entries with a single command.
         for (int32_t& r : c.range) r = 2;
       },
       {},
       {{"variant_in_range", ranges({2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2})}}},
      {"the third range",
       "variant_out_range_set",
       Floats({3, 1}),
       true,
       0,
       [](R88XVariableConfiguration& c) { c.range[2] = 1; },
       {},
       {{"variant_in_range", ranges({0, 1, 1, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3})}}},
      {"range 1.9 is the first, as doubles",
       "variant_out_range_set",
       Doubles({1.9, 1.5}),
       true,
       0,
       [](R88XVariableConfiguration& c) { c.range[0] = 1; },
       {},
       {}},
      {"range 16",
       "variant_out_range_set",
       Doubles({16, -2}),
       true,
       0,
       [](R88XVariableConfiguration& c) { c.range[15] = -2; },
       {},
       {}},
      {"range 16.5: refused, nothing sent",
       "variant_out_range_set",
       Floats({16.5f, 1}),
       true,
       0,
       nullptr,
       {"Range number not valid"},
       {}},
      {"range 17: refused, nothing sent",
       "variant_out_range_set",
       Floats({17, 1}),
       true,
       0,
       nullptr,
       {"Range number not valid"},
       {}},
      {"range 0.5: refused, nothing sent",
       "variant_out_range_set",
       Floats({0.5f, 1}),
       true,
       0,
       nullptr,
       {"Range number not valid"},
       {}},
      {"a NaN range: refused, nothing sent",
       "variant_out_range_set",
       Floats({kNaN, 1}),
       true,
       0,
       nullptr,
       {"Range number not valid"},
       {}},
      {"one value only",
       "variant_out_range_set",
       Floats({5}),
       true,
       0,
       nullptr,
       {"Error setting R88X configuration - variant_out_range_set needs a range number and a "
        "value"},
       {{"variant_out_range_set", "[0,0]"}}},
      {"a range value past 32 bits",
       "variant_out_range_set",
       Doubles({3, 1e10}),
       true,
       0,
       nullptr,
       {kR88XError},
       {}},
      {"buffered",
       "digital_out_buffered_acquisition",
       Bool(true),
       true,
       0,
       [](R88XVariableConfiguration& c) { c.buffered = 1; },
       {},
       {{"digital_out_buffered_acquisition", "true"}}},
      {"internal acquisition: the node clears the sources it sends",
       "int_out_acquisition_mode",
       Int(1),
       true,
       0,
       [](R88XVariableConfiguration& c) {
         // Start and stop source go out as 0, though the write touched only the mode. The channel
         // keeps showing start source 1, because the wire's copy still holds what was reported.
         c.acquisition.mode = 1;
         c.startSource = c.stopSource = 0;
       },
       {},
       {{"int_out_acquisition_mode", "1"}, {"int_out_start_trigger_source", "1"}}},
      {"stop count",
       "int_out_stop_count",
       Int(7),
       true,
       0,
       [](R88XVariableConfiguration& c) { c.stopCount = 7; },
       {},
       {{"int_out_stop_count", "7"}}},
      {"burst count",
       "int_out_burst_count",
       Int(4),
       true,
       0,
       [](R88XVariableConfiguration& c) { c.burstCount = 4; },
       {},
       {{"int_out_burst_count", "4"}}},
      {"pause source",
       "int_out_pause_trigger_source",
       Int(3),
       true,
       0,
       [](R88XVariableConfiguration& c) { c.pauseSource = 3; },
       {},
       {{"int_out_pause_trigger_source", "3"}}},
      {"before any configuration",
       "int_out_adc_rate",
       Int(2500),
       false,
       0,
       nullptr,
       {"Error setting R88X configuration - R88XVariableConfiguration has not been received yet"},
       {{"int_out_adc_rate", "none"}}},
      {"a range before any configuration",
       "variant_out_range_set",
       Floats({3, 1}),
       false,
       0,
       nullptr,
       {"Error setting R88X configuration - R88XVariableConfiguration has not been received yet"},
       {{"variant_out_range_set", "none"}}},
  };
  recorders installed;
  loglines log;
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new wire for each row, so that the rows without a reported configuration meet an empty
    // cache.
    r88xrig rig("r88x");
    const R88XVariableConfiguration reported = r88xConfiguration();
    if (r.reported) rig.push(R88X::kConfigurationType, &reported);
    // After the push and before the write, as in the J84 table, so that the record's own effects
    // are not taken for the write's.
    journal().clear();
    journal().answer = r.answer;
    log.clear();

    rig.write(r.channel, r.written);

    std::vector<std::vector<uint32_t>> expected, got;
    // With no edit both lists have to be empty, which is how a refused range proves that nothing
    // was sent.
    if (r.sent) {
      R88XVariableConfiguration c = reported;
      r.sent(c);
      expected.push_back(words(c));
    }
    for (const auto& c : journal().taken(journal().r88xConfigurations)) got.push_back(words(c));
    EXPECT_EQ(got, expected);
    EXPECT_EQ(log.reasons(), r.log);
    for (const auto& s : r.shown) EXPECT_EQ(shown(rig.at(s.first).value()), s.second) << s.first;
  }
}

TEST(R88XWire, RecordsReachTheChannels) {
  recorders installed;
  r88xrig rig("r88x");
  R88XData sample{};
  sample.time = {3, 500};  // a sample the device took
  // Each current gets a different value, so a swapped or shifted element in the published sequence
  // is noticed.
  for (int i = 0; i < 32; ++i) sample.current[i] = 0.5f * i;
  sample.status = 0x40000000u;
  sample.tag = 7;
  sample.analogIn[3] = 22.8f;
  sample.analogOut[0] = -20000;
  sample.flags = 0x80000000u;
  pushSample(rig, sample);
  const VantorDDS::FloatSeq published = rig.at("variant_in_data").value().floatValueSeq();
  // Fatal, as the indexes below need the full length. The 32 currents come first, then status at
  // 32, tag at 33, the analog inputs from 34, the analog outputs from 38 and the flags at 41.
  ASSERT_EQ(published.length(), 42u);
  for (uint32_t i = 0; i < 32; ++i) EXPECT_EQ(published[i], 0.5f * i) << i;
  // Status, tag and flags are copied bit by bit into floats, not converted. 0x40000000 happens to
  // be the pattern of 2.0f, while the tag 7 becomes a tiny number, so it has to be read back
  // through floatToInt.
  EXPECT_EQ(published[32], 2.0f);  // the bits 0x40000000
  EXPECT_EQ(interpreter_X5::floatToInt(published[32]), 0x40000000);
  EXPECT_EQ(interpreter_X5::floatToInt(published[33]), 7);
  EXPECT_EQ(published[37], 22.8f);
  // Analog inputs and outputs are published by value, unlike the words around them.
  EXPECT_EQ(published[38], -20000.0f);
  // Negative zero, not 2147483648.
  EXPECT_EQ(static_cast<uint32_t>(interpreter_X5::floatToInt(published[41])), 0x80000000u);
  // Negative zero equals 0.0f, so the comparison alone would also pass if the flag had been lost;
  // the sign bit is what carries it.
  EXPECT_TRUE(std::signbit(published[41]) && published[41] == 0.0f);

  // The first configuration clears the range write, the first output sets
  // the register window.
  R88XVariableConfiguration c = r88xConfiguration();
  c.buffered = 1;
  c.acquisition.mode = 2;
  rig.push(R88X::kConfigurationType, &c);
  const shownlist fromConfiguration = {
      {"variant_out_range_set", "[0,0]"},
      {"variant_in_range", "[0,1,2,3,0,1,2,3,0,1,2,3,0,1,2,3]"},
      {"int_out_adc_rate", "10000"},
      {"int_out_conversions_per_sample", "10"},
      {"digital_out_buffered_acquisition", "true"},
      {"int_out_acquisition_mode", "2"},
      {"int_out_start_trigger_source", "1"},
      {"int_out_pause_trigger_source", "0"},
      {"int_out_stop_trigger_source", "2"},
      {"int_out_stop_count", "5"},
      {"int_out_burst_count", "3"},
  };
  for (const auto& s : fromConfiguration)
    EXPECT_EQ(shown(rig.at(s.first).value()), s.second) << s.first;
  // The configuration has no part in the register window, so this channel is still without a
  // value.
  EXPECT_EQ(shown(rig.at("int_out_base_address").value()), "none");
  R88XOutput output{};
  rig.push(R88X::kOutputType, &output);
  // The decimal form of 0x08810000, the default base address that the register test checks on the
  // record itself.
  EXPECT_EQ(shown(rig.at("int_out_base_address").value()), "142671872");
  // A value put there by hand between two outputs. If the second output set the window again, the
  // 5 would be gone.
  rig.at("int_out_base_address").update(Int(5));
  rig.push(R88X::kOutputType, &output);  // only the first
  EXPECT_EQ(shown(rig.at("int_out_base_address").value()), "5");

  // Six subscriptions added to the node each time, none returned.
  const std::vector<std::pair<int, int>> six = {{130, -1}, {117, -1}, {128, 50},
                                                {134, 50}, {131, -1}, {132, -1}};
  std::vector<std::pair<int, int>> expected;
  // Two calls have to leave twelve entries on the node: the wire does not remember that it already
  // subscribed, so each further call adds the same six again.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(rig.w.subscriptions().empty());
    expected.insert(expected.end(), six.begin(), six.end());
  }
  std::vector<std::pair<int, int>> added;
  for (const auto& s : rig.node.added()) added.push_back({s.dataType, s.rate});
  EXPECT_EQ(added, expected);
}

TEST(R88XWire, RegisterWritesAndReadsCarryTheDevicesCode) {
  recorders installed;
  loglines log;
  r88xrig rig("r88x");
  // The first register write makes the record with the default window.
  rig.write("int_out_register_offset", Int(4));
  // Writing one field creates the whole record, so the base address appears on its channel without
  // having been written.
  EXPECT_EQ(shown(rig.at("int_out_register_offset").value()), "4");
  EXPECT_EQ(shown(rig.at("int_out_base_address").value()), "142671872");
  rig.write("int_out_register_contents", Int(7));
  // Offset and contents are only stored for the next command. No access takes place yet, so
  // nothing can fail and nothing is logged.
  EXPECT_TRUE(log.reasons().empty());
  // The in-process device service has no register block: 19, the
  // library's own code, given in the refusal's line.
  rig.write("digital_out_register_command", Bool(true));
  // A true command writes the register. The refusal code lands in the record's status, and the
  // contents meant for the device stay at 7.
  ASSERT_NE(rig.w.reg(), nullptr);
  EXPECT_EQ(rig.w.reg()->status, KEL_NotSupported);
  EXPECT_EQ(rig.w.reg()->contents, 7u);
  rig.write("digital_out_register_command", Bool(false));
  // A false command reads. The contents are replaced even though the read failed, so 7 gives way
  // to 0 on the record and on the channel, while the offset stays.
  EXPECT_EQ(rig.w.reg()->contents, 0u);
  EXPECT_EQ(rig.w.reg()->offset, 4u);
  EXPECT_EQ(shown(rig.at("int_out_register_contents").value()), "0");
  EXPECT_EQ(log.reasons(),
            std::vector<std::string>(2, "Error reading or writing register: code 19"));
  log.clear();
  // Text cannot become an address, so the write fails before any command: the line carries no
  // code, and the address keeps its default.
  rig.write("int_out_base_address", Text("x"));
  EXPECT_EQ(log.reasons(), std::vector<std::string>{"Error reading or writing register"});
  EXPECT_EQ(rig.w.reg()->baseAddress, 0x08810000u);
}

// A sample that is zero except for its tag, by which the buffer test recognises the order of the
// samples and which of them were dropped.
R88XData tagged(uint32_t tag) {
  R88XData d{};
  d.tag = tag;
  return d;
}

TEST(R88XWire, TheSampleBufferKeepsOrderWaitsAndCaps) {
  recorders installed;
  loglines log;
  r88xrig rig("r88x");
  R88XData d = tagged(1);
  rig.w.ProcessData(&d);  // buffering off: nothing kept
  EXPECT_EQ(rig.w.getDataBufferSize(), 0u);
  rig.w.bufferData(true);
  // Switching the buffer on writes a line of its own; the log is cleared later, before the line
  // about the full buffer is checked.
  EXPECT_EQ(log.reasons(), std::vector<std::string>{"Data buffering enabled"});
  for (uint32_t t = 10; t < 13; ++t) {
    d = tagged(t);
    rig.w.ProcessData(&d);
  }
  // Fewer than asked: all of them once the time-out passed, oldest first.
  const auto start = std::chrono::steady_clock::now();
  // Asks for 10 samples and waits up to 100 ms. Only 3 exist, so the wait runs out and returns
  // those instead of an empty list.
  std::vector<R88XData*> got = rig.w.getData(10, 100);
  // Only a lower bound is checked. A loaded machine may take longer, and an upper bound would make
  // the test depend on its speed.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  ASSERT_EQ(got.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(got[i]->tag, 10 + i);
  // getData takes the samples out of the buffer and passes them to the caller, who has to give
  // them back through freeData. The tags must be read before that.
  r88xwire::freeData(got);
  EXPECT_EQ(rig.w.getDataBufferSize(), 0u);

  // A waiting reader takes the samples as soon as enough arrived.
  std::thread producer([&] {
    for (uint32_t t = 20; t < 25; ++t) {
      R88XData s = tagged(t);
      rig.w.ProcessData(&s);
    }
  });
  // The minute is only a ceiling: the call returns once 4 samples are there, whether the producer
  // was ahead of it or not.
  got = rig.w.getData(4, 60000);
  // Joined before the next ASSERT, which could leave the function while the thread is still
  // joinable and so end the program. It also makes sure that the fifth sample is in the buffer
  // when its size is checked.
  producer.join();
  ASSERT_EQ(got.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(got[i]->tag, 20 + i);
  r88xwire::freeData(got);
  EXPECT_EQ(rig.w.getDataBufferSize(), 1u);
  rig.w.clearDataBuffer();
  EXPECT_EQ(rig.w.getDataBufferSize(), 0u);

  // Past the cap the oldest go, with one line.
  log.clear();
  const uint32_t extra = 5;
  // Fills the buffer to its limit and five samples beyond it. Tags 0 to 4 are pushed out, so the
  // oldest one left carries tag 5.
  for (uint32_t t = 0; t < r88xwire::kBufferLimit + extra; ++t) {
    d = tagged(t);
    rig.w.ProcessData(&d);
  }
  EXPECT_EQ(rig.w.getDataBufferSize(), r88xwire::kBufferLimit);
  // Five samples were dropped but there is one line: the warning marks the start of the overflow
  // and is not repeated for each loss.
  EXPECT_EQ(log.reasons(),
            std::vector<std::string>{"R88X data buffer full - oldest samples dropped"});
  // A time-out of 0 is enough when the samples asked for are already there.
  got = rig.w.getData(1, 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->tag, extra);
  r88xwire::freeData(got);
  rig.w.bufferData(false);
  d = tagged(99);
  rig.w.ProcessData(&d);
  // Switching off stops the intake but keeps what is stored. One sample was taken out above and
  // tag 99 was not let in, which leaves the limit less one.
  EXPECT_EQ(rig.w.getDataBufferSize(), r88xwire::kBufferLimit - 1);
}

// ------------------------------------------------------------ two threads

// A J84 and an R88X wire over the recording devices, the J84's test-pulse
// configuration reported.
class X5Wires : public ::testing::Test {
 protected:
  // Without this record every write to int_out_pulse_width would be refused and the two-thread
  // test would not reach the pulse cache.
  void SetUp() override {
    const J84TestPulseConfiguration pulse = j84Pulse();
    j84.push(J84::kTestPulseConfigurationType, &pulse);
  }
  // The callback holds references to locals of the test, and the journal outlasts the test.
  // Clearing it here covers a test that leaves early.
  void TearDown() override { journal().whileSent = nullptr; }

  // Members are built in this order and destroyed in reverse, so the recorders and the log hook
  // are in place before the wires exist and until they are gone.
  recorders installed;
  loglines log;
  j84rig j84{"j84"};
  r88xrig r88x{"r88x"};
};

// The device's report of a configuration, arriving while a write of it is
// on its way, stands over the copy the write sent.
TEST_F(X5Wires, ADeviceRecordArrivingWhileAWriteIsSentStands) {
  J84VariableConfiguration j84Reported = j84Configuration();
  j84.push(J84::kVariableConfigurationType, &j84Reported);
  R88XVariableConfiguration r88xReported = r88xConfiguration();
  r88x.push(R88X::kConfigurationType, &r88xReported);
  // Changed after the first push, so the second report differs from the cached record and from
  // what the writes send: burst 7 against the written 3.
  j84Reported.burstCount = 7;
  r88xReported.stopCount = 9;
  // Runs while a command is on its way, at the moment when the wire has built its record but has
  // not yet stored it as its own.
  journal().whileSent = [&] {
    j84.push(J84::kVariableConfigurationType, &j84Reported);
    r88x.push(R88X::kConfigurationType, &r88xReported);
  };
  j84.write("int_out_trig_bur", Int(3));
  r88x.write("int_out_adc_rate", Int(2500));
  // Taken out before the second pair of writes, which have to run with no report in between.
  journal().whileSent = nullptr;
  // Had the wire stored its own copy after sending, the burst would be 3 here and the device's
  // newer 7 would be lost.
  EXPECT_EQ(j84.w.configuration()->burstCount, 7u);
  EXPECT_EQ(r88x.w.configuration()->stopCount, 9u);
  // The report carried the old rate, so the 2500 just written must not show, even though the
  // device accepted the command.
  EXPECT_EQ(r88x.w.configuration()->adcRate, r88xConfiguration().adcRate);

  // Without a device record meanwhile, the write's copy is read back.
  j84.write("int_out_trig_bur", Int(3));
  r88x.write("int_out_adc_rate", Int(2500));
  EXPECT_EQ(j84.w.configuration()->burstCount, 3u);
  EXPECT_EQ(r88x.w.configuration()->adcRate, 2500u);
  // Two writes on each wire, two commands each: the writes overtaken by a report were sent as
  // well, and a report by itself sends nothing.
  EXPECT_EQ(journal().taken(journal().j84Configurations).size(), 2u);
  EXPECT_EQ(journal().taken(journal().r88xConfigurations).size(), 2u);
}

TEST_F(X5Wires, RecordsAndWritesFromTwoThreads) {
  // Run under TSan: the device's records replace the caches while clients
  // write from another thread.
  std::atomic<bool> done{false};
  std::thread device([&] {
    // Runs until the writer is done and for at least 200 rounds, so the device side does its share
    // even if the writer finishes first.
    for (int i = 0; !done.load() || i < 200; ++i) {
      J84VariableConfiguration c = j84Configuration();
      // The buffer size moves between 100 and 106, so that the reports keep replacing the cache
      // with different content.
      c.bufferSize = 100 + i % 7;
      j84.push(J84::kVariableConfigurationType, &c);
      R88XVariableConfiguration r = r88xConfiguration();
      r.stopCount = i;
      r88x.push(R88X::kConfigurationType, &r);
      R88XData d = tagged(i);
      pushSample(r88x, d);
      r88x.w.ProcessData(&d);
    }
  });
  // Switched on while the device thread may already be delivering, which puts the switch itself
  // into the race. Samples that came earlier are not kept.
  r88x.w.bufferData(true);
  for (int i = 0; i < 200; ++i) {
    j84.write("int_out_trig_bur", Int(i % 20));
    j84.write("analog_out_bias_1", Float(i % 3));
    j84.write("int_out_pulse_width", Int(i));
    r88x.write("int_out_adc_rate", Int(2000 + i));
    r88x.write("variant_out_range_set", Floats({-1, static_cast<float>(i % 4)}));
    r88x.write("int_out_register_offset", Int(i));
    // Waits at most 1 ms, so the loop does not stall when fewer than 3 samples are there, and
    // frees whatever came back at once.
    r88xwire::freeData(r88x.w.getData(3, 1));
    (void)r88x.w.getDataBufferSize();
  }
  // Must come before the join, as the device thread loops until it sees this flag.
  done = true;
  device.join();
  // Which thread touched a cache last is open, so no values are compared. The checks ask only that
  // both caches still hold a record.
  EXPECT_NE(j84.w.configuration(), nullptr);
  EXPECT_NE(r88x.w.configuration(), nullptr);
}

}  // namespace

}  // namespace x5wirestest_cpp
