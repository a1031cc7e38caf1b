// The current-integrator, K22 and L3 device wires on the library's boards
// behind the fake K22 on 127.0.0.1, bound as the engine binds them: record
// tables (what each record shows on which channel), write tables (what each
// channel write sends to the board), the Q77 high-voltage operations and
// the workers.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "QBoardRig.h"
#include "WireSupport.h"
#include "wires/k22wire.h"
#include "wires/keldevicemanager.h"
#include "wires/l3wire.h"
#include "wires/q13wire.h"
#include "wires/q19wire.h"
#include "wires/q24wire.h"
#include "wires/q77wire.h"

namespace qwirestest_cpp {

namespace {

using namespace wiretest;
using qboards::Bytes;
using qboards::pack;
using testsupport::eventually;
using Command = loopwire::Command;

// Commands of the boards, by code.
enum : uint8_t {
  GETOUTPUT = 249,
  GETCONFIGURATION = 248,
  GETCALIBRATION = 246,
  GETVALUE = 251,
  PASSWORD = 198,
  TRIGGERSOURCE = 218,
  TRIGGERPOINTS = 217,
  INITIATE = 214,
  ABORT = 208,
};

// A Q77 wire that counts its bias tests and, when told, does not wait
// between them.
class countingq77 : public q77wire {
 public:
  using q77wire::q77wire;
  std::atomic<int> tests{0};
  std::atomic<bool> realPause{true};

 protected:
  KEL_Error atHv(bool& at, int target) override {
    ++tests;
    return q77wire::atHv(at, target);
  }
  void pause() override {
    if (realPause) q77wire::pause();
  }
};

class testmanager : public keldevicemanager {
 public:
  using keldevicemanager::keldevicemanager;
  std::atomic<int> pauses{0};

 protected:
  void retryPause() override { ++pauses; }
};

// The channel a system description would give that wire name.
// The wire's own texts of refusal lines, each of which must name `channel`
// (a line that does not is kept whole, so that it shows): the reason without
// the board's code and its words that end it. A wire driven with no write open logs the
// reason alone.
std::vector<std::string> refusals(const std::vector<std::string>& lines,
                                  const std::string& channel) {
  const std::string named = "Write refused - channel: " + channel + " - value: ";
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    std::string why = line;
    if (line.rfind(named, 0) == 0) {
      const size_t at = line.find(" - ", named.size());
      why = at == std::string::npos ? line : line.substr(at + 3);
    } else if (line.rfind("Write refused - ", 0) == 0) {
      out.push_back(line);
      continue;
    }
    const size_t code = why.rfind(": ");
    out.push_back(code == std::string::npos ? line : why.substr(0, code));
  }
  return out;
}

std::shared_ptr<channel> channelFor(const std::string& wireName, const std::string& board) {
  KELChannelDataType type = KEL_ChannelAnalog;
  if (wireName.rfind("int_", 0) == 0) type = KEL_ChannelInteger;
  if (wireName.rfind("digital_", 0) == 0) type = KEL_ChannelDigital;
  if (wireName.rfind("variant_", 0) == 0) type = KEL_ChannelVariant;
  const KELChannelDataDirection direction =
      wireName.find("_out_") != std::string::npos ? KEL_ChannelOut : KEL_ChannelIn;
  return std::make_shared<channel>(board + "." + wireName, wireName, board, "", "", type,
                                   direction);
}

std::string text(const VantorDDS::PropertyValue& v) {
  namespace kind = VantorDDS::kind;
  switch (v._d()) {
    case kind::Boolean:
      return v.booleanValue() ? "true" : "false";
    case kind::Int:
      return std::to_string(v.intValue());
    case kind::Float: {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.6g", v.floatValue());
      return buffer;
    }
    case kind::FloatSeq: {
      std::string s = "[";
      for (uint32_t i = 0; i < v.floatValueSeq().length(); ++i) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%s%.6g", i ? "," : "", v.floatValueSeq()[i]);
        s += buffer;
      }
      return s + "]";
    }
    default:
      return "none";
  }
}

// The loop pads payloads shorter than two bytes with zeros.
Bytes padded(Bytes payload) {
  if (payload.size() < 2) payload.resize(2, 0);
  return payload;
}

// The periodic reads of the workers (the library's own start-up commands
// aside).
const std::vector<uint8_t> kPolls{249, 246, 15, 17, 18, 19, 20};
std::vector<uint8_t> polls(const std::vector<Command>& commands) {
  std::vector<uint8_t> out;
  for (const Command& c : commands)
    for (uint8_t p : kPolls)
      if (c.command == p) out.push_back(c.command);
  return out;
}

std::vector<uint8_t> codes(const std::vector<Command>& commands) {
  std::vector<uint8_t> out;
  for (const Command& c : commands) out.push_back(c.command);
  return out;
}

class QWires : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(boards.load());
    q24 = std::make_unique<q24wire>(boards.q24);
    q77 = std::make_unique<countingq77>(boards.q77);
    q13 = std::make_unique<q13wire>(boards.q13);
    q19 = std::make_unique<q19wire>(boards.q19);
    l3 = std::make_unique<l3wire>(boards.l3);
    k22 = std::make_unique<k22wire>(boards.k22);
    // Every channel of every wire, as a system description naming them all.
    for (kelwire* w : wires())
      for (const auto& entry : w->getWireMap()) ch(*w, entry.first);
    for (kelwire* w : wires()) w->device()->setApplicationSubscriber(w->kelapplication());
    ASSERT_TRUE(boards.start());
  }
  void TearDown() override {
    for (kelwire* w : wires()) w->stopWorker();
    boards.system.StopSystem();
    for (kelwire* w : wires()) w->device()->setApplicationSubscriber(nullptr);
  }
  std::vector<kelwire*> wires() {
    return {q24.get(), q77.get(), q13.get(), q19.get(), l3.get(), k22.get()};
  }

  // The channel of that wire name on a wire, made on first use.
  channel* ch(kelwire& w, const std::string& wireName) {
    auto& made = m_channels[w.name() + "/" + wireName];
    if (!made) {
      made = channelFor(wireName, w.name());
      w.addChannel(made.get());
    }
    return made.get();
  }
  std::string value(kelwire& w, const std::string& wireName) {
    return text(ch(w, wireName)->value());
  }
  // Waits until every (wire name, value text) pair shows; the failure lists
  // what showed instead.
  void expectShows(kelwire& w, const std::vector<std::pair<std::string, std::string>>& expected,
                   const std::string& label) {
    for (const auto& e : expected) ch(w, e.first);
    const bool all = eventually([&] {
      for (const auto& e : expected)
        if (value(w, e.first) != e.second) return false;
      return true;
    });
    if (all) return;
    for (const auto& e : expected)
      EXPECT_EQ(value(w, e.first), e.second) << label << ": " << e.first;
  }
  // Writes through the channel as a client does.
  void write(kelwire& w, const std::string& wireName, double v) {
    channel* c = ch(w, wireName);
    switch (c->type()) {
      case KEL_ChannelInteger:
        c->setIntValue(static_cast<int>(v));
        break;
      case KEL_ChannelDigital:
        c->setBooleanValue(v != 0);
        break;
      default:
        c->setFloatValue(static_cast<float>(v));
    }
  }
  // The value of a configuration entry, as a "configuration" element sets it.
  void configure(kelwire& w, const std::string& name, int value) {
    kelwire::channelPtr entry;
    ASSERT_TRUE(w.config(name, entry));
    entry->setIntValue(value);
  }

  qboards::rig boards;
  loglines log;
  std::map<std::string, std::shared_ptr<channel>> m_channels;
  std::unique_ptr<q24wire> q24;
  std::unique_ptr<countingq77> q77;
  std::unique_ptr<q13wire> q13;
  std::unique_ptr<q19wire> q19;
  std::unique_ptr<l3wire> l3;
  std::unique_ptr<k22wire> k22;
};

// ------------------------------------------------------------ records

TEST_F(QWires, Q24OutputRecordsShowEverySettingAndTheSampleRate) {
  // Output record: capacitor, accumulate, calibration source, period,
  // range, subsamples, connector, points, passed byte, trigger source,
  // bias, reset, settle and setup times, switch times.
  const char* format = "'<BBBffBB4xIBBxxh4xHHHHHBBxx'";
  struct row {
    std::string values;
    std::vector<std::pair<std::string, std::string>> shows;
  };
  const row rows[] = {
      {"0, 1, 2, 0.1, 3.5, 10, 4, 4294967295, 7, 5, -1200, 100, 300, 200, 400, 50, 9, 11",
       {{"int_out_capacitor", "0"},
        {"int_out_accumulate_mode", "1"},
        {"int_out_calibration_source", "2"},
        {"analog_out_integration_period", "0.1"},
        {"analog_out_range", "3.5"},
        {"int_out_subsamples", "10"},
        {"int_out_trigger_connector", "4"},
        {"int_out_trigger_points", "-1"},
        {"int_out_trigger_source", "3"},
        {"int_out_hv_external_bias", "-1200"},
        {"int_out_cap1_reset_time", "100"},
        {"int_out_cap2_reset_time", "300"},
        {"int_out_cap1_settle_time", "200"},
        {"int_out_cap2_settle_time", "400"},
        {"int_out_setup_time", "50"},
        {"int_out_cap1_sw1_time", "9"},
        {"int_out_cap2_sw1_time", "11"},
        {"analog_in_sample_rate", "99.6512"}}},
      // The second capacitor's times; board code 6 reads 4, 3 reads 3.
      {"1, 0, 0, 0.1, 1, 10, 0, 5, 0, 6, 0, 100, 300, 200, 400, 50, 0, 0",
       {{"int_out_capacitor", "1"},
        {"int_out_trigger_source", "4"},
        {"int_out_trigger_points", "5"},
        {"analog_in_sample_rate", "99.2556"}}},
      {"1, 0, 0, 0.2, 1, 10, 0, 5, 0, 3, 0, 100, 300, 200, 400, 50, 0, 0",
       {{"int_out_trigger_source", "3"}, {"analog_in_sample_rate", "49.8132"}}},
      // Period 0: every other channel follows, the rate stays.
      {"0, 0, 0, 0, 2, 20, 0, 6, 0, 2, 0, 100, 300, 200, 400, 50, 0, 0",
       {{"analog_out_integration_period", "0"},
        {"int_out_subsamples", "20"},
        {"int_out_trigger_source", "2"},
        {"analog_in_sample_rate", "49.8132"}}},
  };
  std::vector<std::string> arguments;
  for (const row& r : rows) arguments.push_back(std::string(format) + ", " + r.values);
  const std::vector<Bytes> records = pack(arguments);
  ASSERT_EQ(records.size(), 4u);
  for (size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].size(), Q24::KEL_OutputQ24::kSize);
    boards.reply(qboards::kQ24, GETOUTPUT, records[i]);
    KEL_Return result;
    ASSERT_TRUE(boards.q24->GetOutput(&result));
    ASSERT_EQ(result.Status, None);
    expectShows(*q24, rows[i].shows, "record " + std::to_string(i));
  }
  EXPECT_EQ(q24->lastIntegrationPeriod(), 0.0f);
}

TEST_F(QWires, Q24DataRecordsMarkErrorsWrapTriggerCountsAndDivideByThePeriod) {
  // Data record: seconds, nanoseconds, sample, trigger count, status,
  // errors, period, charges a and b.
  const char* format = "'<IIIIBBxxfff'";
  const std::vector<Bytes> p =
      pack({"'<BBBffBB4xIBBxxh4xHHHHHBBxx', 0, 0, 0, 0.5, 1, 1, 0, 1, "
            "0, 1, 0, 0, 0, 0, 0, 0, 0, 0",
            std::string(format) + ", 1, 2, 3, 2147483647, 96, 0, 9, 1, 2",
            std::string(format) + ", 1, 2, 4, 2147483648, 0, 2, 9, 1, 2",
            std::string(format) + ", 1, 2, 5, 7, 0, 0, 0.25, 3, 4"});
  ASSERT_EQ(p.size(), 4u);
  // The last output's period divides pushed data.
  boards.reply(qboards::kQ24, GETOUTPUT, p[0]);
  KEL_Return result;
  ASSERT_TRUE(boards.q24->GetOutput(&result));
  ASSERT_TRUE(eventually([&] { return q24->lastIntegrationPeriod() == 0.5f; }));

  boards.push(qboards::kQ24, p[1]);
  expectShows(*q24,
              {{"analog[5]_in_data", "[0,2,4,1,2]"},
               {"analog_in_channel_a", "2"},
               {"analog_in_channel_b", "4"},
               {"int_in_trigger_count", "0"}},
              "count 2147483647");
  boards.push(qboards::kQ24, p[2]);
  expectShows(*q24,
              {{"analog[5]_in_data", "[1,2,-10000,1,-10000]"},
               {"analog_in_channel_b", "-10000"},
               {"int_in_trigger_count", "1"}},
              "input b in error");
  // Pushed data never sets the actuators, whatever its status byte.
  EXPECT_EQ(value(*q24, "digital_in_actuator_a"), "none");
  EXPECT_EQ(value(*q24, "digital_in_actuator_b"), "none");

  // configure() forgets the period: divided by 1 until the next output.
  // It also starts the worker, whose output read may come at once (its
  // period ran out while the test ran) and bring 0.5 back before the push
  // is handled: the board refuses that read here.
  boards.refuse(qboards::kQ24, GETOUTPUT, -113);
  EXPECT_EQ(q24->configure(), None);
  boards.push(qboards::kQ24, p[3]);
  // Each channel of the record is set in turn: the buffered data below
  // comes after the last of them.
  expectShows(*q24, {{"analog[5]_in_data", "[7,3,4,3,4]"}, {"int_in_trigger_count", "7"}},
              "after configure");

  // Buffered data: its own period, or 1; the actuators from status bits 5, 6.
  Q24::KEL_DataQ24 buffered;
  std::memcpy(buffered.bytes, p[1].data(), sizeof buffered.bytes);
  q24->dataBuffered(&buffered);
  expectShows(*q24,
              {{"analog[5]_in_buffered_data", "[0,0.111111,0.222222,1,2]"},
               {"digital_in_actuator_a", "true"},
               {"digital_in_actuator_b", "true"},
               {"int_in_trigger_count", "0"}},
              "buffered");
  std::memcpy(buffered.bytes, p[2].data(), sizeof buffered.bytes);
  buffered.bytes[16] = 0x20;
  std::memset(buffered.bytes + 20, 0, 4);  // period 0
  q24->dataBuffered(&buffered);
  expectShows(*q24,
              {{"analog[5]_in_buffered_data", "[1,1,-10000,1,-10000]"},
               {"digital_in_actuator_a", "true"},
               {"digital_in_actuator_b", "false"}},
              "buffered, period 0");
}

TEST_F(QWires, Q24ConfigurationCalibrationAndBiasReadBacks) {
  const std::vector<Bytes> p = pack({"'<h', -300", "'<ffffx', 1.5, 2.5, 3.5, 4.5", "'<f', 812.5"});
  boards.reply(qboards::kQ24, GETCONFIGURATION, p[0]);
  boards.reply(qboards::kQ24, GETCALIBRATION, p[1]);
  boards.reply(qboards::kQ24, 15, p[2]);  // FETCHEXTERNAL
  // One worker run: output, calibrations, external bias.
  boards.mark();
  q24->processTimerEvent();
  EXPECT_EQ(codes(boards.sent(qboards::kQ24)),
            (std::vector<uint8_t>{GETOUTPUT, GETCALIBRATION, GETCALIBRATION, 15}));
  KEL_Return result;
  ASSERT_TRUE(boards.q24->GetConfiguration(&result));
  expectShows(*q24,
              {{"int_in_external_bias_max", "-300"},
               {"analog[4]_in_calibration_gain", "[1.5,2.5,3.5,4.5]"},
               {"analog_in_hv_external_bias", "812.5"}},
              "read-backs");
  // A refused bias read leaves the channel alone.
  boards.refuse(qboards::kQ24, 15, -113);
  q24->processTimerEvent();
  EXPECT_EQ(value(*q24, "analog_in_hv_external_bias"), "812.5");
}

// What a channel showed, in order: a value's text, a sequence's first
// element.
class shownvalues : public KELClientHandler<channel> {
 public:
  void clientUpdate(channel& c) override {
    std::string shown = text(c.value());
    if (!shown.empty() && shown[0] == '[') shown = shown.substr(1, shown.find_first_of(",]") - 1);
    std::lock_guard<std::mutex> g(m_lock);
    m_seen.push_back(shown);
  }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_seen;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_seen;
};

// A device posts a board's record at its own rate whether or not the board
// sampled: a reading shows each sample once (told by the record's time and
// sample number), never the record of a board that never sampled, and not
// the same sample posted again, whatever else that record carries.
TEST_F(QWires, AReadingShowsEachSampleOnceAndNothingBeforeTheFirst) {
  // A record's struct.pack arguments: its time (seconds), sample number and
  // the value the reading shows.
  typedef std::string (*recordof)(const std::string& seconds, const std::string& sample,
                                  const std::string& value);
  struct row {
    const char* board;
    uint8_t address;
    kelwire* w;
    const char* wireName;
    recordof record;
  };
  const row rows[] = {
      // time, sample number, trigger count, status, errors, period, charges
      {"Q13", qboards::kQ13, q13.get(), "int_in_trigger_count",
       [](const std::string& t, const std::string& n, const std::string& v) {
         return "'<IIIIBBfffff', " + t + ", 0, " + n + ", " + v + ", 0, 0, 1, 1, 2, 3, 4";
       }},
      // time, sample number, trigger count, status, errors, values
      {"Q19", qboards::kQ19, q19.get(), "int_in_trigger_count",
       [](const std::string& t, const std::string& n, const std::string& v) {
         return "'<IIIIBBffff8x', " + t + ", 0, " + n + ", " + v + ", 0, 0, 1, 2, 3, 4";
       }},
      // time, sample number, trigger count, status, errors, period, charges
      {"Q24", qboards::kQ24, q24.get(), "int_in_trigger_count",
       [](const std::string& t, const std::string& n, const std::string& v) {
         return "'<IIIIBBxxfff', " + t + ", 0, " + n + ", " + v + ", 0, 0, 1, 1, 2";
       }},
      // time, sample number, trigger count, status, error word, period, the
      // 32 charges (the first shown)
      {"Q77", qboards::kQ77, q77.get(), "variant_in_current",
       [](const std::string& t, const std::string& n, const std::string& v) {
         std::string rest;
         for (int i = 0; i < 31; ++i) rest += ", 0";
         return "'<IIIIB3xIf32f', " + t + ", 0, " + n + ", 0, 0, 0, 1, " + v + rest;
       }},
      // time, sample number (twice), status, bits, the two inputs
      {"L3", qboards::kL3, l3.get(), "analog_in_1",
       [](const std::string& t, const std::string& n, const std::string& v) {
         return "'<IIIIBBff', " + t + ", 0, " + n + ", " + n + ", 0, 0, " + v + ", 0";
       }},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.board);
    shownvalues shown;
    ch(*r.w, r.wireName)->addClientHandler(&shown);
    const std::vector<Bytes> records = pack({
        r.record("0", "0", "7"),    // never sampled: all zeros but the value
        r.record("5", "1", "11"),   // a sample
        r.record("5", "1", "13"),   // the same sample again
        r.record("5", "2", "17"),   // the next sample
    });
    ASSERT_EQ(records.size(), 4u);
    for (const Bytes& record : records) boards.push(r.address, record);
    // The channel holds a value before its clients are told of it: the
    // last sample's event is waited for, not its value.
    EXPECT_TRUE(eventually([&] {
      const std::vector<std::string> seen = shown.seen();
      return !seen.empty() && seen.back() == "17";
    })) << value(*r.w, r.wireName);
    EXPECT_EQ(shown.seen(), (std::vector<std::string>{"11", "17"}));
    ch(*r.w, r.wireName)->removeClientHandler(&shown);
  }
}

TEST_F(QWires, Q13AndQ19AndL3RecordsShowOnTheirChannels) {
  const std::vector<Bytes> p = pack({
      // Q13 output: capacitor, period, range, subsamples, points, source,
      // bias, signal bias.
      "'<BxxffB4xIxBxxhh10x', 1, 0.5, 2, 3, 4294967295, 5, -7, 70",
      // Q13 data (time, sample number, trigger count, ...): errors 0x05,
      // period 0.5; then period 0.
      "'<IIIIBBfffff', 1, 0, 1, 2147483648, 0, 5, 0.5, 1, 2, 3, 4",
      "'<IIIIBBfffff', 1, 0, 2, 3, 0, 0, 0, 1, 2, 3, 4",
      // Q19 output: capacitor, period, range, points, source, bias.
      "'<Bxff4xIxBh44x', 1, 0.25, 2.5, 12, 6, -40",
      // Q19 data: error bit 1.
      "'<IIIIBBffff8x', 1, 0, 1, 2147483647, 0, 2, 1.5, 2.5, 3.5, 4.5",
      // L3 data.
      "'<IIIIBBff', 1, 0, 1, 1, 0, 0, 1.25, -3.5",
  });
  ASSERT_EQ(p.size(), 6u);
  KEL_Return result;
  boards.reply(qboards::kQ13, GETOUTPUT, p[0]);
  ASSERT_TRUE(boards.q13->GetOutput(&result));
  expectShows(*q13,
              {{"int_out_capacitor", "1"},
               {"analog_out_integration_period", "0.5"},
               {"analog_out_range", "2"},
               {"int_out_subsamples", "3"},
               {"int_out_trigger_points", "-1"},
               {"int_out_trigger_source", "5"},
               {"int_out_hv_external_bias", "-7"},
               {"int_out_signal_bias", "70"}},
              "Q13 output");
  boards.push(qboards::kQ13, p[1]);
  expectShows(*q13,
              {{"analog[9]_in_data", "[1,-10000,4,-10000,8,-10000,2,-10000,4]"},
               {"analog_in_channel_a", "-10000"},
               {"analog_in_channel_b", "4"},
               {"analog_in_channel_c", "-10000"},
               {"analog_in_channel_d", "8"},
               {"int_in_trigger_count", "1"}},
              "Q13 data, errors 0x05");
  boards.push(qboards::kQ13, p[2]);
  expectShows(*q13, {{"analog[9]_in_data", "[3,1,2,3,4,1,2,3,4]"}}, "Q13 data, period 0");

  boards.reply(qboards::kQ19, GETOUTPUT, p[3]);
  ASSERT_TRUE(boards.q19->GetOutput(&result));
  expectShows(*q19,
              {{"int_out_capacitor", "1"},
               {"analog_out_integration_period", "0.25"},
               {"analog_out_range", "2.5"},
               {"int_out_trigger_points", "12"},
               {"int_out_trigger_source", "4"},
               {"int_out_hv_external_bias", "-40"}},
              "Q19 output");
  boards.push(qboards::kQ19, p[4]);
  expectShows(*q19,
              {{"analog[9]_in_data", "[0,1.5,-10000,3.5,4.5,1.5,-10000,3.5,4.5]"},
               {"int_in_trigger_count", "0"}},
              "Q19 data");
  // The same record found by the buffered poll.
  Q19::KEL_DataQ19 buffered;
  std::memcpy(buffered.bytes, p[4].data(), sizeof buffered.bytes);
  std::memcpy(buffered.bytes + 12, pack("'<I', 9").data(), 4);
  q19->dataBuffered(&buffered);
  expectShows(*q19,
              {{"analog[9]_in_buffered_data", "[9,1.5,-10000,3.5,4.5,1.5,-10000,3.5,4.5]"},
               {"int_in_trigger_count", "9"}},
              "Q19 buffered");

  boards.push(qboards::kL3, p[5]);
  expectShows(*l3, {{"analog_in_1", "1.25"}, {"analog_in_2", "-3.5"}}, "L3 data");
}

TEST_F(QWires, Q13ReadBacksAndDeviceEvents) {
  const std::vector<Bytes> p = pack({"'<f', 21.5", "'<f', 1013.25", "'<f', -4.5", "'<f', 900"});
  boards.reply(qboards::kQ13, 18, p[0]);  // temperature
  boards.reply(qboards::kQ13, 17, p[1]);  // pressure
  boards.reply(qboards::kQ13, 20, p[2]);  // signal bias
  boards.reply(qboards::kQ13, 19, p[3]);  // external bias
  q13->processTimerEvent();
  expectShows(*q13,
              {{"analog_in_temperature", "21.5"},
               {"analog_in_pressure", "1013.25"},
               {"analog_in_signal_bias", "-4.5"},
               {"analog_in_hv_external_bias", "900"}},
              "Q13 read-backs");

  // Device events, as the library hands them on.
  for (kelwire* w : std::vector<kelwire*>{q13.get(), q24.get(), q19.get()}) {
    DeviceEvent event;
    std::strcpy(event.text, "gate lost");
    DeviceData item;
    item.type = KEL_DataDeviceEvent;
    item.value.pointer = &event;
    KEL_Return posted(&item, KEL_DataDeviceEvent, None);
    log.clear();
    w->device()->applicationSubscriber()->ProcessUpdates(&posted);
    const std::string model = w == q13.get() ? "Q13" : (w == q24.get() ? "Q24" : "Q19");
    EXPECT_EQ(log.all(), std::vector<std::string>{"[" + model + "  event] gate lost"});
  }
}

// ------------------------------------------------------------ writes

TEST_F(QWires, WritesSendTheirCommands) {
  // A Q24 output record to edit: capacitor 1, accumulate 0, calibration
  // source 0, period 0.5, range 2, subsamples 3, connector 0, points 8,
  // passed byte 7, trigger source 5, bias 0, times 100 300 200 400 50,
  // switch times 9 11.
  const Bytes q24Output = pack(
      "'<BBBffBB4xIBBxxh4xHHHHHBBxx', 1, 0, 0, 0.5, 2, 3, 0, 8, 7, 5, 0, 100, 300, 200, 400, 50, "
      "9, 11");
  const Bytes q19Output = pack("'<Bxff4xIxBh44x', 1, 0.25, 2.5, 12, 6, -40");
  const Bytes q13Output = pack("'<BxxffB4xIxBxxhh10x', 1, 0.5, 2, 3, 4, 5, -7, 70");
  boards.reply(qboards::kQ24, GETOUTPUT, q24Output);
  boards.reply(qboards::kQ19, GETOUTPUT, q19Output);
  boards.reply(qboards::kQ13, GETOUTPUT, q13Output);

  struct row {
    kelwire* w;
    uint8_t board;
    const char* name;
    double value;
    // struct.pack arguments of each command's payload, after its code.
    std::vector<std::pair<uint8_t, std::string>> sends;
  };
  const row rows[] = {
      {q24.get(), qboards::kQ24, "int_out_trigger_source", 3, {{TRIGGERSOURCE, "'<B', 5"}}},
      {q24.get(), qboards::kQ24, "int_out_trigger_source", 4, {{TRIGGERSOURCE, "'<B', 6"}}},
      {q24.get(), qboards::kQ24, "int_out_trigger_source", 7, {{TRIGGERSOURCE, "'<B', 7"}}},
      {q24.get(),
       qboards::kQ24,
       "int_out_trigger_points",
       -1,
       {{TRIGGERPOINTS, "'<I', 4294967295"}}},
      {q24.get(), qboards::kQ24, "int_out_capacitor", 1, {{6, "'<B', 1"}}},
      {q24.get(), qboards::kQ24, "int_out_trigger_connector", 2, {{19, "'<B', 2"}}},
      {q24.get(), qboards::kQ24, "int_out_hv_external_bias", 70000, {{12, "'<hH', 32767, 0"}}},
      {q24.get(), qboards::kQ24, "int_out_hv_external_bias", -70000, {{12, "'<hH', -32768, 0"}}},
      {q24.get(),
       qboards::kQ24,
       "int_out_subsamples",
       4,
       {{GETOUTPUT, "''"}, {8, "'<fB', 0.5, 4"}}},
      {q24.get(),
       qboards::kQ24,
       "analog_out_integration_period",
       0.25,
       {{GETOUTPUT, "''"}, {8, "'<fB', 0.25, 3"}}},
      {q24.get(),
       qboards::kQ24,
       "analog_out_range",
       2.5,
       {{GETOUTPUT, "''"}, {9, "'<fB', 2.5, 3"}}},
      {q24.get(),
       qboards::kQ24,
       "int_out_accumulate_mode",
       2,
       {{GETOUTPUT, "''"}, {18, "'<BBBIBfB', 1, 2, 5, 8, 7, 0.5, 3"}}},
      {q24.get(),
       qboards::kQ24,
       "int_out_cap1_reset_time",
       111,
       {{GETOUTPUT, "''"}, {10, "'<HHHBB', 111, 200, 50, 9, 11"}}},
      {q24.get(),
       qboards::kQ24,
       "int_out_cap2_reset_time",
       222,
       {{GETOUTPUT, "''"}, {10, "'<HHHBB', 222, 400, 50, 9, 11"}}},
      {q24.get(),
       qboards::kQ24,
       "int_out_cap1_settle_time",
       333,
       {{GETOUTPUT, "''"}, {10, "'<HHHBB', 100, 333, 50, 9, 11"}}},
      {q24.get(),
       qboards::kQ24,
       "int_out_cap2_settle_time",
       444,
       {{GETOUTPUT, "''"}, {10, "'<HHHBB', 300, 444, 50, 9, 11"}}},
      {q24.get(),
       qboards::kQ24,
       "int_out_setup_time",
       55,
       {{GETOUTPUT, "''"}, {10, "'<HHHBB', 100, 200, 55, 9, 11"}}},
      {q24.get(),
       qboards::kQ24,
       "int_out_cap1_sw1_time",
       5,
       {{GETOUTPUT, "''"}, {10, "'<HHHBB', 100, 200, 50, 5, 11"}}},
      {q24.get(),
       qboards::kQ24,
       "int_out_cap2_sw1_time",
       6,
       {{GETOUTPUT, "''"}, {10, "'<HHHBB', 300, 400, 50, 9, 6"}}},
      {q24.get(),
       qboards::kQ24,
       "int_out_calibration_source",
       1,
       {{GETOUTPUT, "''"}, {2, "'<B', 1"}}},
      {q24.get(), qboards::kQ24, "digital_out_calibrate", 0, {{1, "'<B', 0"}}},
      {q24.get(), qboards::kQ24, "digital_out_initiate", 1, {{INITIATE, "'<I', 0"}}},
      {q24.get(), qboards::kQ24, "digital_out_initiate", 0, {{ABORT, "''"}}},
      {q13.get(), qboards::kQ13, "int_out_trigger_source", 3, {{TRIGGERSOURCE, "'<B', 3"}}},
      {q13.get(), qboards::kQ13, "int_out_trigger_source", 5, {{TRIGGERSOURCE, "'<B', 5"}}},
      {q13.get(), qboards::kQ13, "int_out_signal_bias", -70000, {{14, "'<h', -32768"}}},
      {q13.get(), qboards::kQ13, "int_out_hv_external_bias", 1500, {{12, "'<h', 1500"}}},
      {q13.get(),
       qboards::kQ13,
       "int_out_subsamples",
       9,
       {{GETOUTPUT, "''"}, {8, "'<fB', 0.5, 9"}}},
      {q13.get(),
       qboards::kQ13,
       "analog_out_range",
       1.5,
       {{GETOUTPUT, "''"}, {9, "'<fB', 1.5, 3"}}},
      {q19.get(), qboards::kQ19, "int_out_trigger_source", 4, {{TRIGGERSOURCE, "'<B', 6"}}},
      {q19.get(), qboards::kQ19, "int_out_trigger_source", 7, {{TRIGGERSOURCE, "'<B', 7"}}},
      {q19.get(), qboards::kQ19, "int_out_hv_external_bias", 70000, {{12, "'<h', 32767"}}},
      {q19.get(),
       qboards::kQ19,
       "analog_out_integration_period",
       0.75,
       {{GETOUTPUT, "''"}, {8, "'<f', 0.75"}}},
      {q77.get(), qboards::kQ77, "int_out_trigger_mode", 3, {{TRIGGERSOURCE, "'<B', 3"}}},
      {q77.get(), qboards::kQ77, "int_out_trigger_start", 2, {{22, "'<B', 2"}}},
      {q77.get(),
       qboards::kQ77,
       "int_out_trigger_points",
       -1,
       {{TRIGGERPOINTS, "'<I', 4294967295"}}},
      {q77.get(), qboards::kQ77, "int_out_capacitor", 1, {{7, "'<B', 1"}}},
      {q77.get(), qboards::kQ77, "analog_out_period", 0.5, {{10, "'<fB', 0.5, 0"}}},
      {q77.get(), qboards::kQ77, "digital_out_actuator", 1, {{1, "'<?', True"}}},
      {q77.get(), qboards::kQ77, "digital_out_initiate", 0, {{ABORT, "''"}}},
      // The bias: password, 0, the maximum, then the bias, truncated.
      {q77.get(),
       qboards::kQ77,
       "analog_out_bias",
       500.7,
       {{PASSWORD, "'<H', " + std::to_string(KELBoard::WritePassword())},
        {14, "'<hH', 0, 0"},
        {13, "'<hH', 500, 0"},
        {14, "'<hH', 500, 0"}}},
      {q77.get(),
       qboards::kQ77,
       "analog_out_bias",
       1e6,
       {{PASSWORD, "'<H', " + std::to_string(KELBoard::WritePassword())},
        {14, "'<hH', 0, 0"},
        {13, "'<hH', 32767, 0"},
        {14, "'<hH', 32767, 0"}}},
  };
  std::vector<std::string> expressions;
  for (const row& r : rows)
    for (const auto& s : r.sends) expressions.push_back(s.second);
  const std::vector<Bytes> payloads = pack(expressions);
  ASSERT_EQ(payloads.size(), expressions.size());
  size_t next = 0;
  const std::vector<uint8_t> polls{17};  // the Q77's own bias read-back
  for (const row& r : rows) {
    const std::string label = r.w->name() + " " + r.name + " " + std::to_string(r.value);
    std::vector<std::pair<uint8_t, Bytes>> expected;
    for (const auto& s : r.sends) expected.push_back({s.first, padded(payloads[next++])});
    boards.mark();
    log.clear();
    write(*r.w, r.name, r.value);
    // The queued trigger points arrive in their own time.
    ASSERT_TRUE(eventually([&] { return boards.sent(r.board, polls).size() >= expected.size(); }))
        << label;
    std::vector<std::pair<uint8_t, Bytes>> seen;
    for (const Command& c : boards.sent(r.board, polls)) seen.push_back({c.command, c.payload});
    EXPECT_EQ(seen, expected) << label;
    EXPECT_TRUE(log.all().empty()) << label << ": " << (log.all().empty() ? "" : log.all()[0]);
  }
}

TEST_F(QWires, RefusedWritesAndUnknownNamesAreLogged) {
  // A refused GetOutput sends nothing else.
  boards.refuse(qboards::kQ24, GETOUTPUT, -230);
  boards.refuse(qboards::kQ19, GETOUTPUT, -230);
  struct row {
    kelwire* w;
    uint8_t board;
    const char* name;
    double value;
    const char* logged;
  };
  const row rows[] = {
      {q24.get(), qboards::kQ24, "int_out_accumulate_mode", 1, "Error setting Q24OutputWire"},
      {q24.get(), qboards::kQ24, "int_out_cap2_settle_time", 1, "Error setting Q24OutputWire"},
      {q19.get(), qboards::kQ19, "analog_out_range", 1, "Error setting Q19OutputWire"},
  };
  for (const row& r : rows) {
    boards.mark();
    log.clear();
    write(*r.w, r.name, r.value);
    EXPECT_EQ(codes(boards.sent(r.board)), std::vector<uint8_t>{GETOUTPUT}) << r.name;
    EXPECT_EQ(refusals(log.all(), ch(*r.w, r.name)->name()), std::vector<std::string>{r.logged})
        << r.name;
  }

  // Refused commands, a refused trigger-points write among them.
  boards.refuse(qboards::kQ13, 6, -113);
  boards.refuse(qboards::kQ13, INITIATE, -113);
  boards.refuse(qboards::kQ24, TRIGGERPOINTS, -113);
  boards.refuse(qboards::kQ77, TRIGGERSOURCE, -113);
  boards.refuse(qboards::kQ77, 1, -113);
  const std::vector<std::pair<std::pair<kelwire*, std::string>, std::string>> refused = {
      {{q13.get(), "int_out_capacitor"}, "Error setting Q13OutputWire"},
      {{q13.get(), "digital_out_initiate"}, "Error setting Q13CommandWire"},
      {{q77.get(), "int_out_trigger_mode"}, "Error setting Q77OutputWire"},
      {{q77.get(), "digital_out_actuator"}, "ERROR SETTING ACTUATOR"},
      {{q24.get(), "int_out_trigger_points"}, "Error setting Q24OutputWire"},
  };
  for (const auto& r : refused) {
    log.clear();
    write(*r.first.first, r.first.second, 1);
    EXPECT_EQ(refusals(log.all(), ch(*r.first.first, r.first.second)->name()),
              std::vector<std::string>{r.second})
        << r.first.second;
  }

  // The Q77's bias is four steps (password, bias 0, maximum, bias): the
  // board's answer to the first two is not examined; a refused maximum ends
  // the write, and no bias follows it.
  const struct {
    uint8_t refused;
    std::vector<uint8_t> sent;
    std::vector<std::string> logged;
  } steps[] = {
      {13, {PASSWORD, 14, 13}, {"ERROR SETTING MAX HV: 100: -113 command does not exist"}},
      {14, {PASSWORD, 14, 13, 14}, {"ERROR SETTING HV: -113 command does not exist"}},
      {PASSWORD, {PASSWORD, 14, 13, 14}, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.refused));
    boards.refuse(qboards::kQ77, step.refused, -113);
    boards.mark();
    log.clear();
    write(*q77, "analog_out_bias", 100);
    EXPECT_EQ(codes(boards.sent(qboards::kQ77, {17})), step.sent);
    std::vector<std::string> lines;
    const std::string named =
        "Write refused - channel: " + ch(*q77, "analog_out_bias")->name() + " - value: 100 - ";
    for (const std::string& line : log.all())
      lines.push_back(line.rfind(named, 0) == 0 ? line.substr(named.size()) : line);
    EXPECT_EQ(lines, step.logged);
    boards.forget(qboards::kQ77, step.refused);
  }

  // Names a sub-wire does not serve.
  struct stray {
    kelwire* w;
    const char* subwire;
    const char* name;
    KELChannelDataType type;
    const char* logged;
  };
  const stray strays[] = {
      {q24.get(), "int_out_capacitor", "int_out_bogus", KEL_ChannelInteger,
       "Q24outputWire ServiceSet() Error: int_out_bogus"},
      {q24.get(), "digital_out_initiate", "digital_out_bogus", KEL_ChannelDigital,
       "Q24CommandWire ServiceSet() Error: digital_out_bogus"},
      {q13.get(), "int_out_capacitor", "int_out_bogus", KEL_ChannelInteger,
       "Q13outputWire ServiceSet() Error: int_out_bogus"},
      {q13.get(), "digital_out_initiate", "digital_out_bogus", KEL_ChannelDigital,
       "Q13CommandWire ServiceSet() Error: digital_out_bogus"},
      {q19.get(), "int_out_capacitor", "int_out_bogus", KEL_ChannelInteger,
       "Q19outputWire ServiceSet() Error: int_out_bogus"},
      {q19.get(), "digital_out_initiate", "digital_out_bogus", KEL_ChannelDigital,
       "Q19CommandWire ServiceSet() Error: digital_out_bogus"},
      {q77.get(), "int_out_trigger_mode", "int_out_bogus", KEL_ChannelInteger,
       "Q77outputWire ServiceSet() Error: int_out_bogus"},
  };
  for (const stray& s : strays) {
    channel c("stray", s.name, s.w->name(), "", "", s.type, KEL_ChannelOut);
    VantorDDS::PropertyValue v;
    v.intValue(1);
    c.setValue(v);
    boards.mark();
    log.clear();
    s.w->subwire(s.subwire)->serviceSet(c);
    EXPECT_EQ(refusals(log.all(), "stray"), std::vector<std::string>{s.logged});
    EXPECT_TRUE(boards
                    .sent(s.w == q24.get()   ? qboards::kQ24
                          : s.w == q13.get() ? qboards::kQ13
                          : s.w == q19.get() ? qboards::kQ19
                                             : qboards::kQ77,
                          {17})
                    .empty())
        << s.logged;
  }
  // Read-only sub-wires take writes silently.
  log.clear();
  channel c("stray", "analog_in_1", "l3", "", "", KEL_ChannelAnalog, KEL_ChannelOut);
  c.setFloatValue(2);
  l3->subwire("analog_in_1")->serviceSet(c);
  k22->serviceSet(c);
  EXPECT_TRUE(log.all().empty());
}

// ------------------------------------------------------------ Q77 high voltage

TEST_F(QWires, Q77AtHighVoltageWithinFivePercentOrThirtyAroundZero) {
  testmanager manager(boards.system, boards.path);
  manager.addkelwire(q77.get());
  // Before the first reading it is neither on nor off.
  bool on = true, off = true;
  EXPECT_EQ(q77->hvOn(on), None);
  EXPECT_EQ(q77->hvOff(off), None);
  EXPECT_FALSE(on);
  EXPECT_FALSE(off);
  EXPECT_FALSE(manager.allQ77HvOff());
  EXPECT_FALSE(manager.allQ77HvOn());

  struct row {
    int target;
    float measured;
    bool on;
  };
  const row rows[] = {{1000, 1040, true}, {1000, 1051, false}, {-1000, -1049, true},
                      {0, 25, true},      {0, 31, false},      {0, -30, true}};
  for (const row& r : rows) {
    const std::string label = std::to_string(r.target) + " " + std::to_string(r.measured);
    configure(*q77, "bias", r.target);
    boards.reply(qboards::kQ77, 17, pack("'<f', " + std::to_string(r.measured)));
    char shown[32];
    std::snprintf(shown, sizeof shown, "%.6g", r.measured);
    expectShows(*q77, {{"analog_in_bias", shown}}, label);
    EXPECT_EQ(q77->hvOn(on), None);
    EXPECT_EQ(on, r.on) << label;
    EXPECT_EQ(manager.allQ77HvOn(), r.on) << label;
    EXPECT_EQ(q77->hvOff(off), None);
    EXPECT_EQ(off, std::fabs(r.measured) <= 30) << label;
    EXPECT_EQ(manager.allQ77HvOff(), off) << label;
  }
  // Without Q77 wires the answers are yes.
  testmanager none(boards.system, boards.path);
  none.addkelwire(q24.get());
  EXPECT_TRUE(none.allQ77HvOn());
  EXPECT_TRUE(none.allQ77HvOff());
  EXPECT_TRUE(none.enableAllQ77Hv(true));
}

TEST_F(QWires, Q77EnableHvSendsOnlyWhatIsNeeded) {
  // Output record with bias 1000; value record limit 800; configuration
  // maximum 600 (then 800).
  const std::vector<Bytes> p =
      pack({"'<Bxxf6xB4xIxBhB14x', 0, 0.1, 0, 1, 0, 1000, 0", "'<6xh', 800", "'<h', 600",
            "'<h', 800", "'<f', 1000", "'<f', 0"});
  const std::vector<uint8_t> polls{17};
  configure(*q77, "bias", 1000);
  boards.reply(qboards::kQ77, GETOUTPUT, p[0]);
  boards.reply(qboards::kQ77, GETVALUE, p[1]);
  boards.reply(qboards::kQ77, GETCONFIGURATION, p[2]);

  // Already at the set value: nothing sent but the read.
  boards.mark();
  EXPECT_EQ(q77->enableHv(true), None);
  EXPECT_EQ(codes(boards.sent(qboards::kQ77, polls)), std::vector<uint8_t>{GETOUTPUT});

  // Off, settling at once: bias 0, password, value, configuration, the
  // limit as the new maximum, the bias.
  boards.reply(qboards::kQ77, 17, p[5]);
  expectShows(*q77, {{"analog_in_bias", "0"}}, "measured 0");
  q77->realPause = false;
  q77->tests = 0;
  boards.mark();
  EXPECT_EQ(q77->enableHv(false), None);
  EXPECT_EQ(q77->tests.load(), 1);
  std::vector<std::pair<uint8_t, Bytes>> seen;
  for (const Command& c : boards.sent(qboards::kQ77, polls)) seen.push_back({c.command, c.payload});
  const std::vector<Bytes> sends =
      pack({"'<hH', 0, 0", "'<H', " + std::to_string(KELBoard::WritePassword()), "'<hH', 800, 0",
            "'<hH', 0, 0"});
  EXPECT_EQ(seen, (std::vector<std::pair<uint8_t, Bytes>>{{GETOUTPUT, padded({})},
                                                          {14, sends[0]},
                                                          {PASSWORD, sends[1]},
                                                          {GETVALUE, padded({})},
                                                          {GETCONFIGURATION, padded({})},
                                                          {13, sends[2]},
                                                          {14, sends[3]}}));

  // Limit equal to the maximum: no maximum sent.
  boards.reply(qboards::kQ77, GETCONFIGURATION, p[3]);
  boards.reply(qboards::kQ77, 17, p[4]);
  expectShows(*q77, {{"analog_in_bias", "1000"}}, "measured 1000");
  boards.reply(qboards::kQ77, GETOUTPUT, pack("'<Bxxf6xB4xIxBhB14x', 0, 0.1, 0, 1, 0, 0, 0"));
  boards.mark();
  EXPECT_EQ(q77->enableHv(true), None);
  EXPECT_EQ(codes(boards.sent(qboards::kQ77, polls)),
            (std::vector<uint8_t>{GETOUTPUT, 14, PASSWORD, GETVALUE, GETCONFIGURATION, 14}));

  // A refused command ends it with its code; the steps before it stay done.
  boards.refuse(qboards::kQ77, PASSWORD, -113);
  boards.mark();
  EXPECT_EQ(q77->enableHv(true), static_cast<KEL_Error>(-113));
  EXPECT_EQ(codes(boards.sent(qboards::kQ77, polls)),
            (std::vector<uint8_t>{GETOUTPUT, 14, PASSWORD}));
  boards.refuse(qboards::kQ77, GETOUTPUT, -230);
  EXPECT_EQ(q77->enableHv(true), static_cast<KEL_Error>(-230));

  // The manager tries a failing board three times and says so.
  testmanager manager(boards.system, boards.path);
  manager.addkelwire(q77.get());
  log.clear();
  EXPECT_FALSE(manager.enableAllQ77Hv(true));
  EXPECT_EQ(manager.pauses.load(), 3);
  EXPECT_EQ(log.all(), std::vector<std::string>{"Error - could not set HV on Q77"});
}

TEST_F(QWires, Q77EnableHvThatNeverSettlesReturnsZeroAfterFiveTests) {
  configure(*q77, "bias", 1000);
  boards.reply(qboards::kQ77, GETOUTPUT, pack("'<Bxxf6xB4xIxBhB14x', 0, 0.1, 0, 1, 0, 0, 0"));
  boards.reply(qboards::kQ77, GETVALUE, pack("'<6xh', 800"));
  boards.reply(qboards::kQ77, GETCONFIGURATION, pack("'<h', 800"));
  boards.reply(qboards::kQ77, 17, pack("'<f', 3"));
  expectShows(*q77, {{"analog_in_bias", "3"}}, "measured 3");
  q77->tests = 0;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(q77->enableHv(true), None);
  // One test right after the write, then one a second until 5 s are past:
  // five, or a sixth when the fifth pause ends on the timer's last
  // millisecond.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(5000));
  EXPECT_GE(q77->tests.load(), 1);
  EXPECT_LE(q77->tests.load(), 6);
}

TEST_F(QWires, Q77ConfigureInitiatesAndItsReadersFollowTheBoard) {
  boards.mark();
  EXPECT_EQ(q77->configure(), None);
  const auto sent = boards.sent(qboards::kQ77, {17});
  ASSERT_EQ(codes(sent), std::vector<uint8_t>{INITIATE});
  EXPECT_EQ(sent[0].payload, pack("'<I', 0"));
  boards.refuse(qboards::kQ77, INITIATE, -113);
  EXPECT_EQ(q77->configure(), static_cast<KEL_Error>(-113));

  // Data: 32 currents over the period, bit 31 in error; measuring and limits.
  std::string charges;
  for (int i = 0; i < 32; ++i) charges += ", " + std::to_string(i + 1);
  const std::vector<Bytes> p =
      pack({"'<iIIIBxxxIf32f', 1700000000, 250000000, 0, 0, 0x41, 0x80000000, 0.5" + charges,
            "'<Bxxf6xB4xIxBhB14x', 1, 0.25, 4, 4294967295, 3, -1500, 1"});
  boards.push(qboards::kQ77, p[0]);
  std::string currents = "[";
  for (int i = 0; i < 31; ++i) currents += std::to_string((i + 1) * 2) + ",";
  currents += "-10000]";
  expectShows(*q77,
              {{"variant_in_current", currents},
               {"digital_in_measuring", "true"},
               {"digital_in_actuator_limitA", "false"},
               {"digital_in_actuator_limitB", "true"}},
              "Q77 data");
  EXPECT_EQ(ch(*q77, "variant_in_current")->timestamp().tv_sec, 1700000000);
  EXPECT_EQ(ch(*q77, "variant_in_current")->timestamp().tv_nsec, 250000000);
  boards.reply(qboards::kQ77, GETOUTPUT, p[1]);
  KEL_Return result;
  ASSERT_TRUE(boards.q77->GetOutput(&result));
  expectShows(*q77,
              {{"int_out_capacitor", "1"},
               {"analog_out_period", "0.25"},
               {"int_out_trigger_start", "4"},
               {"int_out_trigger_points", "-1"},
               {"int_out_trigger_mode", "3"},
               {"analog_out_bias", "-1500"},
               {"digital_out_actuator", "true"}},
              "Q77 output");
}

// ------------------------------------------------------------ workers

size_t threads() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST_F(QWires, WorkersPollOnlyAfterConfigureInTheirOrderOnOneThread) {
  // Nothing polled before configure(), while the Q77 polls its own bias.
  boards.mark();
  ASSERT_TRUE(eventually([&] { return boards.sent(qboards::kQ77).size() >= 3; }, 30));
  for (uint8_t b : {qboards::kQ24, qboards::kQ13, qboards::kQ19})
    EXPECT_TRUE(polls(boards.sent(b)).empty()) << int(b);

  // The Q13 cycle: output, external bias, temperature, pressure, signal
  // bias, unbroken by a refused bias read.
  boards.refuse(qboards::kQ13, 19, -113);
  boards.reply(qboards::kQ13, 20, pack("'<f', 2.5"));
  const size_t before = threads();
  EXPECT_EQ(q13->configure(), None);
  ASSERT_TRUE(eventually([&] { return polls(boards.sent(qboards::kQ13)).size() >= 10; }, 30));
  const std::vector<uint8_t> cycle{GETOUTPUT, 19, 18, 17, 20};
  const std::vector<uint8_t> seen = polls(boards.sent(qboards::kQ13));
  for (size_t i = 0; i + 5 <= seen.size(); i += 5)
    EXPECT_EQ(std::vector<uint8_t>(seen.begin() + i, seen.begin() + i + 5), cycle) << i;
  expectShows(*q13, {{"analog_in_signal_bias", "2.5"}}, "signal bias");
  EXPECT_TRUE(log.all().empty());

  // Further configure() calls keep the one thread.
  ASSERT_TRUE(eventually([&] { return threads() == before + 1; }));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q13->configure(), None);
  EXPECT_TRUE(eventually([&] { return threads() == before + 1; }));

  // Q24 and Q19: the output (and the Q24's calibrations and bias) each
  // second.
  boards.reply(qboards::kQ24, GETCALIBRATION, pack("'<ffffx', 1, 1, 1, 1"));
  boards.mark();
  EXPECT_EQ(q24->configure(), None);
  EXPECT_EQ(q19->configure(), None);
  ASSERT_TRUE(eventually([&] { return polls(boards.sent(qboards::kQ24)).size() >= 4; }, 30));
  const std::vector<uint8_t> q24polls = polls(boards.sent(qboards::kQ24));
  EXPECT_EQ(std::vector<uint8_t>(q24polls.begin(), q24polls.begin() + 4),
            (std::vector<uint8_t>{GETOUTPUT, GETCALIBRATION, GETCALIBRATION, 15}));
  ASSERT_TRUE(eventually([&] { return !polls(boards.sent(qboards::kQ19)).empty(); }, 30));
  EXPECT_EQ(polls(boards.sent(qboards::kQ19))[0], GETOUTPUT);
  // The buffered poll finds no data in the board's log and sends nothing.
  EXPECT_TRUE(boards.q24->GetBufferedMode());
  EXPECT_TRUE(boards.q19->GetBufferedMode());

  // Stopped for good: no poll afterwards, configure() does not restart it.
  for (kelwire* w : wires()) w->stopWorker();
  EXPECT_EQ(q13->configure(), None);
  boards.mark();
  ASSERT_TRUE(eventually([&] { return boards.sent(qboards::kQ77).size() >= 3; }, 30));
  for (uint8_t b : {qboards::kQ24, qboards::kQ13, qboards::kQ19})
    EXPECT_TRUE(polls(boards.sent(b)).empty()) << int(b);
}

TEST_F(QWires, SubscriptionsAndConfigurationEntries) {
  auto pairs = [](kelwire& w) {
    std::vector<std::pair<int, int>> out;
    for (const DataUpdateSubscription& s : w.subscriptions())
      out.push_back({static_cast<int>(s.dataType), static_cast<int>(s.rate)});
    return out;
  };
  using P = std::vector<std::pair<int, int>>;
  EXPECT_EQ(pairs(*q24), (P{{20, 50}, {24, -1}, {23, -1}, {22, -1}, {25, -1}}));
  EXPECT_EQ(pairs(*q77), (P{{14, 50}, {18, -1}, {17, -1}, {16, -1}, {19, -1}}));
  EXPECT_EQ(pairs(*q13),
            (P{{85, 50}, {83, -1}, {82, -1}, {81, -1}, {84, -1}, {89, -1}, {90, -1}, {88, -1}}));
  EXPECT_EQ(pairs(*q19), (P{{187, 50}, {185, -1}, {184, -1}, {183, -1}, {186, -1}}));
  EXPECT_EQ(pairs(*l3), (P{{98, 50}, {96, -1}, {95, -1}, {94, -1}, {97, -1}}));
  EXPECT_EQ(pairs(*k22), (P{{121, -1}}));
  EXPECT_EQ(k22->configure(), None);
  EXPECT_EQ(l3->configure(), None);
  EXPECT_TRUE(k22->getWireMap().empty());
  EXPECT_EQ(q24->getWireMap().size(), 31u);
  EXPECT_EQ(q13->getWireMap().size(), 20u);
  EXPECT_EQ(q19->getWireMap().size(), 11u);
  EXPECT_EQ(q77->getWireMap().size(), 13u);

  // The four configuration names load; any other ends the start-up.
  const std::string path = (boards.dir.path() / "configured.xml").string();
  std::ofstream(path) << "<system><board name=\"q24\"><configurations>"
                         "<configuration name=\"period\" value=\"0.5\"/>"
                         "<configuration name=\"bias\" value=\"1200\"/>"
                         "<configuration name=\"capacitor\" value=\"1\"/>"
                         "<configuration name=\"triggerSource\" value=\"3\"/>"
                         "</configurations></board>"
                         "<board name=\"q77\"><configurations>"
                         "<configuration name=\"gain\" value=\"2\">gain</configuration>"
                         "</configurations></board></system>";
  q24->loadConfigurations(path);
  kelwire::channelPtr bias;
  ASSERT_TRUE(q24->config("bias", bias));
  EXPECT_EQ(bias->setPoint().intValue(), 1200);
  try {
    q77->loadConfigurations(path);
    ADD_FAILURE() << "an unknown configuration name loaded";
  } catch (const std::string& e) {
    EXPECT_EQ(e,
              "[EXCEPTION] Error - <configuration> node contains invalid configuration parameter : "
              "gain (q77 has no such parameter)");
  }
  // Wires of the second constructor have neither sub-wires nor entries.
  q24wire bare(boards.q24, KEL_ChannelVariant, KEL_ChannelIn);
  EXPECT_TRUE(bare.getWireMap().empty());
  EXPECT_FALSE(bare.config("bias", bias));
  EXPECT_EQ(bare.configure(), None);
}

}  // namespace

}  // namespace qwirestest_cpp
