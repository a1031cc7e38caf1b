// The R36 wire over a running R36 without the network (R36WireRig.h):
// records injected through its kelwire::handler, writes on its settable
// sub-wires as one table of (channel, value, cached records) against (what
// was sent, what was logged, which channels echoed), the readbacks' and the
// sample block's edge cases, and updates racing writes on two threads.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "R36WireRig.h"
#include "WireSupport.h"
#include "wires/r36wire.h"

namespace r36wiretest_cpp {

namespace {

using namespace wiretest;
using r36rig::Sent;
using testsupport::eventually;
typedef VantorDDS::PropertyValue Value;

// The float's 32-bit pattern, so that a float field can stand in a list of record words next to
// integers and be compared exactly. The copy through memcpy reads the bytes without breaking the
// aliasing rules.
uint32_t bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Turns a value into the text the expectations are written in, by the kind the union holds. Nine
// significant digits tell two different floats apart, so 0.001f prints as 0.00100000005 and its
// lower neighbour as 0.000999999931. A kind without a case here, a double among them, prints as
// "?", so an echo of the wrong kind fails its comparison.
std::string text(const Value& v) {
  char buffer[64];
  switch (v._d()) {
    case VantorDDS::kind::Float:
      std::snprintf(buffer, sizeof buffer, "%.9g", v.floatValue());
      return buffer;
    case VantorDDS::kind::Int:
      return std::to_string(v.intValue());
    case VantorDDS::kind::Boolean:
      return v.booleanValue() ? "true" : "false";
    case VantorDDS::kind::String:
      return v.stringValue();
    case VantorDDS::kind::FloatSeq: {
      std::string s = "[";
      for (float f : v.floatValueSeq()) {
        // The string holds just the bracket before the first element, so a comma goes in front of
        // the second element and those after it.
        std::snprintf(buffer, sizeof buffer, "%s%.9g", s.size() > 1 ? "," : "", f);
        s += buffer;
      }
      return s + "]";
    }
    default:
      return "?";
  }
}

// The one-letter makers build a union value of one kind each. The kind matters as much as the
// number: F(1.5f), D(-22.8) and T("1.5") aimed at the same channel take different paths through
// the wire's conversion, and the table checks them separately.
Value F(float f) {
  Value v;
  v.floatValue(f);
  return v;
}
Value D(double d) {
  Value v;
  v.doubleValue(d);
  return v;
}
Value I(int32_t i) {
  Value v;
  v.intValue(i);
  return v;
}
Value B(bool b) {
  Value v;
  v.booleanValue(b);
  return v;
}
Value S(std::vector<float> f) {
  Value v;
  v.floatValueSeq(VantorDDS::FloatSeq(f));
  return v;
}
Value DS(std::vector<double> d) {
  Value v;
  v.doubleValueSeq(VantorDDS::DoubleSeq(d));
  return v;
}
Value T(const char* s) {
  Value v;
  v.stringValue(s);
  return v;
}

// Records every channel update, in order, as "name=value".
class updates : public KELClientHandler<channel> {
 public:
  // Updates can come from a thread other than the test's, as when records are pushed on a second
  // thread, so the list is guarded. The value is turned to text at once, which keeps what the
  // channel held at this update even if a later one replaces it.
  void clientUpdate(channel& c) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_seen.push_back(c.wireName() + "=" + text(c.value()));
  }
  // Hands over what was seen since the last call and leaves the list empty. Tests also call it
  // just to drop the updates of their own set-up before the step they check.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::string> out;
    out.swap(m_seen);
    return out;
  }

 private:
  std::mutex m_lock;
  std::vector<std::string> m_seen;
};

// A wire with one channel on every sub-wire, named after it.
struct rig {
  // The wire is given the device's address, so the device has to be declared, and thus built,
  // before it.
  rig() : w(&device) {
    for (const auto& entry : w.getWireMap()) {
      const std::string& name = entry.first;
      // This sub-wire gets no channel: its updates never show in the recorded list, and reading it
      // by name would throw.
      if (name == "r36_state") continue;
      auto c = std::make_unique<channel>(name, name, "r36", "R36", "", wireTypeFromName(name, ""),
                                         wireDirectionFromName(name, ""));
      // The wire gets a plain pointer while the map below keeps ownership, so the channels must
      // stay in the map for as long as the wire may publish to them.
      w.addChannel(c.get());
      c->addClientHandler(&seen);
      channels[name] = std::move(c);
    }
  }
  // Members are destroyed in reverse order, so the channels and the update recorder go before the
  // wire does. The worker has to stop first, or a tick could publish to a channel that is already
  // gone.
  ~rig() { w.stopWorker(); }
  // A client write of any kind, as the channel's service handler gets it.
  void write(const std::string& name, const Value& value) {
    // The value travels in a channel of its own, declared a variant so that text or a double can
    // be offered to a float setting. The rig's registered channel is left alone, so a change seen
    // there comes from the wire's read-back and not from the write itself.
    channel c(name, name, "r36", "R36", "", KEL_ChannelVariant, KEL_ChannelOut);
    c.setValue(value);
    w.subwire(name)->serviceSet(c);
  }
  // What the channel shows now, in the same text form as the recorded updates. An unknown name
  // throws instead of reading as empty.
  std::string read(const std::string& name) { return text(channels.at(name)->value()); }

  // Declaration order is build order here, and its reverse is the order of destruction: device,
  // wire, recorder, then the channels that point at the recorder.
  r36rig::RecordingR36 device;
  r36wire w;
  updates seen;
  std::map<std::string, std::unique_ptr<channel>> channels;
  loglines log;
};

// Bits naming the records pushed into the wire before a case's write. They are combined with |, so
// kCfg | kPid is 6 and pushes those two; 0 leaves the wire with no record at all.
enum cache : unsigned { kOut = 1, kCfg = 2, kPid = 4, kCal = 8 };

struct wrote {
  const char* wire;
  Value value;
};

// One 32-bit word of what was sent, by its index. In the output record word 1 is the bias in
// volts, so {1, bits(1.5f)} means the cached record with its bias replaced.
struct change {
  unsigned word;
  uint32_t value;
};

// What one command carried: a record as the cached one with some words
// changed, or the arguments as they stand.
struct sent {
  const char* command;
  std::vector<change> changes;
  // When set, the expected words are built from the changes alone: as many zeros as there are
  // changes, then each one filled in. Arguments that are zero must therefore be listed too, as the
  // four trailing ones of EnablePid are, and the indexes have to run from 0 without a gap.
  bool arguments = false;
};

// One row of the write table. The cached records and the earlier writes set the scene, the answer
// is the code the device gives to the write under test, and the last three lists are compared
// whole and in order. An empty list is a claim as well: no command sent, nothing logged or nothing
// echoed.
struct writeCase {
  const char* name;
  unsigned cached;
  std::vector<wrote> before;  // writes whose effects are not checked
  wrote written;
  int answer;
  std::vector<sent> commands;
  std::vector<std::string> log;
  std::vector<std::string> echoed;  // "name=value" of every channel updated, in order
};

// The words of the record the test cached, picked by the command that sends that kind of record.
// Other commands give an empty list, so their rows must be marked as arguments; without the mark,
// filling in a word would throw.
std::vector<uint32_t> cachedWords(const std::string& command) {
  if (command == "SetOutput") return r36rig::Words(r36rig::Output());
  if (command == "SetConfiguration") return r36rig::Words(r36rig::Configuration());
  if (command == "SetPidParameters") return r36rig::Words(r36rig::PidSetup());
  if (command == "SetCalibration") return r36rig::Words(r36rig::Calibrations());
  return {};
}

// The six updates that follow an accepted output write. The wire reads back the whole record, so
// changing the bias alone still updates the other five channels with their old values. The floats
// are printed with the same format as the recorder uses, or equal numbers would not match as text.
std::vector<std::string> outputEchoes(float a1, float a2, float a3, float a4, float bias,
                                      int monitor) {
  auto f = [](float x) {
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", x);
    return std::string(b);
  };
  return {"analog_out_1=" + f(a1),      "analog_out_2=" + f(a2),
          "analog_out_3=" + f(a3),      "analog_out_4=" + f(a4),
          "analog_out_bias=" + f(bias), "int_out_monitor=" + std::to_string(monitor)};
}

// The configuration's channels for the cached record with the given
// changes of (channel, value).
std::vector<std::string> configurationEchoes(const std::map<std::string, std::string>& changes) {
  // The channels in the order the wire updates them. The integration time of 7.99999998e-06 is how
  // the float nearest to 8 microseconds prints with nine digits.
  std::vector<std::string> lines = {"int_out_range_1=0",
                                    "int_out_range_2=1",
                                    "int_out_range_3=2",
                                    "int_out_range_4=3",
                                    "analog_out_integration_time=7.99999998e-06",
                                    "int_out_acquisition_mode=0",
                                    "int_out_start_trigger_source=1",
                                    "int_out_pause_trigger_source=0",
                                    "int_out_stop_trigger_source=1",
                                    "int_out_bnc_start_gate=1",
                                    "int_out_stop_count=10",
                                    "int_out_burst_count=20",
                                    "digital_out_buffered_acquisition=true",
                                    "int_out_position_calculation=1",
                                    "int_out_calibration_source=3",
                                    "int_out_calibration_channel=2"};
  // Replaces the value after the equals sign for the channels named in the changes and keeps the
  // order. A key that matches no line is ignored, so a misspelt channel name leaves the cached
  // value in the expectation.
  for (std::string& line : lines) {
    const std::string name = line.substr(0, line.find('='));
    const auto found = changes.find(name);
    if (found != changes.end()) line = name + "=" + found->second;
  }
  return lines;
}

// The servo channels in publishing order, which is not the order of the words in the record: the
// low DAC limit is the second line here but word 0 of what is sent, and kp is the third after ki
// but word 2. A new field needs its place worked out for both.
std::vector<std::string> pidEchoes(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> lines = {"analog_out_dac_high_limit=2.5",
                                    "analog_out_dac_low_limit=-1",
                                    "analog_out_ki=0.25",
                                    "analog_out_kp=0.5",
                                    "analog_out_low_current_limit=9.99999972e-10",
                                    "analog_out_reference=2",
                                    "int_out_servo_period=1000",
                                    "int_out_servo_mode=1"};
  for (std::string& line : lines) {
    const std::string name = line.substr(0, line.find('='));
    const auto found = changes.find(name);
    if (found != changes.end()) line = name + "=" + found->second;
  }
  return lines;
}

// The eight calibration channels, updated together whichever block was written. Each array starts
// with the enable or mask and goes on with pairs of gain and offset: one pair for the HV blocks,
// two for the analog input, four for the ranges and the analog output. That gives lengths of 3, 5
// and 9.
std::vector<std::string> calibrationEchoes(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> lines = {
      "variant_out_hvdac_calibration=[1,1,0.5]",
      "variant_out_hvadc_calibration=[1,1,0.25]",
      "variant_out_calibration_range_1=[15,1,0,1,0.125,1,0.25,1,0.375]",
      "variant_out_calibration_range_2=[15,1,0.125,1,0.25,1,0.375,1,0.5]",
      "variant_out_calibration_range_3=[15,1,0.25,1,0.375,1,0.5,1,0.625]",
      "variant_out_calibration_range_4=[15,1,0.375,1,0.5,1,0.625,1,0.75]",
      "variant_out_analoginput_calibration=[3,1,0,1,0]",
      "variant_out_analogoutput_calibration=[15,1,0,1,0,1,0,1,0]"};
  for (std::string& line : lines) {
    const std::string name = line.substr(0, line.find('='));
    const auto found = changes.find(name);
    if (found != changes.end()) line = name + "=" + found->second;
  }
  return lines;
}

// The three register channels are echoed together, so a write to the offset also repeats the
// contents and the base address.
std::vector<std::string> registerEchoes(int offset, int contents, int base) {
  return {"int_out_register_offset=" + std::to_string(offset),
          "int_out_register_contents=" + std::to_string(contents),
          "int_out_base_address=" + std::to_string(base)};
}

// The base address the wire starts with, 0x08810000. A register command adds the offset to the
// base: offset 16 is sent as 16 + kBase, and after the client writes a base of 0x1000, offset 4 is
// sent as 0x1004.
const int kBase = 142671872;
// NaN compares false with everything, so a range check written as "below the minimum or above the
// maximum" would let it pass. The table writes it as a time and as a mask to hold the wire to
// refusing it before any conversion to an integer.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// For the settings held in a record, the rows cover four outcomes. With no such record cached,
// nothing is sent and the log says what is missing. A value that cannot be converted, or that the
// model turns down, also sends nothing. A refusal by the device shows the command sent, one log
// line and no echo. Success shows the command and the echo of the record's channels. Calibrate,
// ClearCalibration and EnablePid carry arguments instead and echo nothing even when they succeed.
TEST(R36Wire, WritesSendTheCachedRecordWithTheirFieldsAndReadItBack) {
  // These endings follow the text for the setting that was written, which may name the setting and
  // the missing record differently: a reference written without a servo set-up logs "analog out"
  // and then R36PidSetup. The register and calibration rows spell out their lines in full because
  // the wording differs there.
  const std::string noOutput = " - R36Output has not been received yet";
  const std::string noConfiguration = " - R36VariableConfiguration has not been received yet";
  const std::string noPid = " - R36PidSetup has not been received yet";
  // Some numbers traced. A time of 0.001 s becomes 0 s and 1000000 ns, words 0 and 1; 3.0 s would
  // be 3000000000 ns, above the 32-bit limit of 2147483647, and is refused. A range of -2.7 is cut
  // towards zero to -2. Calibration arrays come as pairs but the record keeps the gains together
  // and then the offsets: range 2 starts at word 9, so its gains are words 10 to 13 and its
  // offsets 14 to 17. Four such blocks of nine words put the HV DAC at word 36.
  const std::vector<writeCase> cases = {
      // Output record.
      {"bias",
       kOut,
       {},
       {"analog_out_bias", F(1.5f)},
       0,
       {{"SetOutput", {{1, bits(1.5f)}}}},
       {},
       outputEchoes(1, 2, 3, 4, 1.5f, 2)},
      {"bias before any output",
       kCfg | kPid | kCal,
       {},
       {"analog_out_bias", F(1.5f)},
       0,
       {},
       {"Error setting R36 bias" + noOutput},
       {}},
      {"bias refused by the device",
       kOut,
       {},
       {"analog_out_bias", F(1.5f)},
       19,
       {{"SetOutput", {{1, bits(1.5f)}}}},
       {"Error setting R36 bias: 19 not supported"},
       {}},
      // Code 17 comes with the library's text, as from a model without a
      // connected client: the line names the device.
      {"bias sent without a connected client",
       kOut,
       {},
       {"analog_out_bias", F(1.5f)},
       17,
       {{"SetOutput", {{1, bits(1.5f)}}}},
       {"Error setting R36 bias: r36 is not connected (17 Client not initialized.)"},
       {}},
      {"bias as a double",
       kOut,
       {},
       {"analog_out_bias", D(-22.8)},
       0,
       {{"SetOutput", {{1, bits(-22.8f)}}}},
       {},
       outputEchoes(1, 2, 3, 4, -22.8f, 2)},
      {"bias as text",
       kOut,
       {},
       {"analog_out_bias", T("1.5")},
       0,
       {},
       {"Error setting R36 bias"},
       {}},
      {"bias beyond a float",
       kOut,
       {},
       {"analog_out_bias", D(1e300)},
       0,
       {},
       {"Error setting R36 bias"},
       {}},
      {"monitor",
       kOut,
       {},
       {"int_out_monitor", I(3)},
       0,
       {{"SetOutput", {{4, 3}}}},
       {},
       outputEchoes(1, 2, 3, 4, 10, 3)},
      {"monitor before any output",
       0,
       {},
       {"int_out_monitor", I(3)},
       0,
       {},
       {"Error setting R36 monitor out" + noOutput},
       {}},
      {"analog out 3",
       kOut,
       {},
       {"analog_out_3", F(22.8f)},
       0,
       {{"SetOutput", {{7, bits(22.8f)}}}},
       {},
       outputEchoes(1, 2, 22.8f, 4, 10, 2)},
      {"analog out before any output",
       kPid,
       {},
       {"analog_out_1", F(1)},
       0,
       {},
       {"Error setting R36 analog out" + noOutput},
       {}},
      // Configuration record.
      {"integration time 0.001",
       kCfg,
       {},
       {"analog_out_integration_time", F(0.001f)},
       0,
       {{"SetConfiguration", {{0, 0}, {1, 1000000}}}},
       {},
       configurationEchoes({{"analog_out_integration_time", "0.000999999931"}})},
      {"integration time of 6 us, refused by the model",
       kCfg,
       {},
       {"analog_out_integration_time", F(6e-6f)},
       0,
       {},
       {"Error setting R36 integration time: -224 Integration time out of range."},
       {}},
      {"integration time beyond 32-bit nanoseconds",
       kCfg,
       {},
       {"analog_out_integration_time", F(3.0f)},
       0,
       {},
       {"Error setting R36 integration time"},
       {}},
      {"integration time NaN",
       kCfg,
       {},
       {"analog_out_integration_time", F(kNaN)},
       0,
       {},
       {"Error setting R36 integration time"},
       {}},
      {"integration time before any configuration",
       kOut | kPid,
       {},
       {"analog_out_integration_time", F(0.001f)},
       0,
       {},
       {"Error setting R36 integration time" + noConfiguration},
       {}},
      {"range 2",
       kCfg,
       {},
       {"int_out_range_2", I(3)},
       0,
       {{"SetConfiguration", {{3, 3}}}},
       {},
       configurationEchoes({{"int_out_range_2", "3"}})},
      {"range as a float is truncated",
       kCfg,
       {},
       {"int_out_range_4", F(-2.7f)},
       0,
       {{"SetConfiguration", {{5, static_cast<uint32_t>(-2)}}}},
       {},
       configurationEchoes({{"int_out_range_4", "-2"}})},
      {"range as a huge double",
       kCfg,
       {},
       {"int_out_range_1", D(1e12)},
       0,
       {},
       {"Error setting R36 range"},
       {}},
      {"range before any configuration",
       0,
       {},
       {"int_out_range_1", I(1)},
       0,
       {},
       {"Error setting R36 range" + noConfiguration},
       {}},
      // Servo set-up.
      {"kp",
       kPid,
       {},
       {"analog_out_kp", F(0.75f)},
       0,
       {{"SetPidParameters", {{2, bits(0.75f)}}}},
       {},
       pidEchoes({{"analog_out_kp", "0.75"}})},
      {"dac low limit refused",
       kPid,
       {},
       {"analog_out_dac_low_limit", F(-2)},
       7,
       {{"SetPidParameters", {{0, bits(-2.0f)}}}},
       {"Error setting R36 pid parameters: 7 not the device expected"},
       {}},
      {"reference before any set-up",
       kOut | kCfg,
       {},
       {"analog_out_reference", F(1)},
       0,
       {},
       {"Error setting R36 analog out" + noPid},
       {}},
      {"servo period with both",
       kPid | kCfg,
       {},
       {"int_out_servo_period", I(2000)},
       0,
       {{"SetPidParameters", {{8, 2000}}}},
       {},
       pidEchoes({{"int_out_servo_period", "2000"}})},
      {"servo mode with both",
       kPid | kCfg,
       {},
       {"int_out_servo_mode", I(3)},
       0,
       {{"SetPidParameters", {{6, 3}}}},
       {},
       pidEchoes({{"int_out_servo_mode", "3"}})},
      {"servo period with neither",
       kOut,
       {},
       {"int_out_servo_period", I(2000)},
       0,
       {},
       {"Error setting R36 int out" + noPid},
       {}},
      // Configuration integers.
      {"acquisition mode without a set-up",
       kCfg,
       {},
       {"int_out_acquisition_mode", I(3)},
       0,
       {{"SetConfiguration", {{7, 3}}}},
       {"Error setting R36 int out" + noPid},
       configurationEchoes({{"int_out_acquisition_mode", "3"}})},
      {"start trigger source",
       kCfg | kPid,
       {},
       {"int_out_start_trigger_source", I(0)},
       0,
       {{"SetConfiguration", {{8, 0}}}},
       {},
       configurationEchoes({{"int_out_start_trigger_source", "0"}})},
      {"stop count",
       kCfg | kPid,
       {},
       {"int_out_stop_count", I(500)},
       0,
       {{"SetConfiguration", {{13, 500}}}},
       {},
       configurationEchoes({{"int_out_stop_count", "500"}})},
      {"stop count refused by the model",
       kCfg | kPid,
       {},
       {"int_out_stop_count", I(70000)},
       0,
       {},
       {"Error setting R36 configuration: -224 Invalid burst or stop count."},
       {}},
      {"buffered acquisition off",
       kCfg | kPid,
       {},
       {"digital_out_buffered_acquisition", B(false)},
       0,
       {{"SetConfiguration", {{12, 0}}}},
       {},
       configurationEchoes({{"digital_out_buffered_acquisition", "false"}})},
      {"buffered acquisition as text",
       kCfg | kPid,
       {},
       {"digital_out_buffered_acquisition", T("on")},
       0,
       {},
       {"Error setting R36 configuration"},
       {}},
      {"calibration channel",
       kCfg | kPid,
       {},
       {"int_out_calibration_channel", I(0)},
       0,
       {{"SetConfiguration", {{16, 0}}}},
       {},
       configurationEchoes({{"int_out_calibration_channel", "0"}})},
      {"position calculation refused by the device",
       kCfg | kPid,
       {},
       {"int_out_position_calculation", I(0)},
       5,
       {{"SetConfiguration", {{6, 0}}}},
       {"Error setting R36 configuration: 5 file error"},
       {}},
      {"calibration command",
       kCfg | kPid,
       {},
       {"int_out_calibration_command", I(2)},
       0,
       {{"Calibrate", {{0, 2}}, true}},
       {},
       {}},
      {"calibration command refused",
       kCfg | kPid,
       {},
       {"int_out_calibration_command", I(7)},
       3,
       {{"Calibrate", {{0, 7}}, true}},
       {"Error Calibrating R36"},
       {}},
      {"calibration command before any configuration",
       kPid,
       {},
       {"int_out_calibration_command", I(2)},
       0,
       {},
       {"Error setting R36 configuration" + noConfiguration},
       {}},
      {"clear calibrations written false",
       kCfg | kPid,
       {},
       {"digital_out_clear_calibrations", B(false)},
       0,
       {{"ClearCalibration", {}, true}},
       {},
       {}},
      {"clear calibrations refused",
       kCfg | kPid,
       {},
       {"digital_out_clear_calibrations", B(true)},
       1,
       {{"ClearCalibration", {}, true}},
       {"Error clearing R36 Calibrations"},
       {}},
      {"maximum bias is no setting",
       kCfg | kPid,
       {},
       {"int_in_max_bias", I(5)},
       0,
       {},
       {"R36 ConfigurationWire ServiceSet() Error: int_in_max_bias"},
       {}},
      // Digital outputs.
      {"initiate, read back as taken",
       0,
       {},
       {"digital_out_initiate", B(true)},
       0,
       {{"Initiate", {}, true}},
       {},
       {"digital_out_initiate=true"}},
      {"abort, refused with the device's code",
       0,
       {},
       {"digital_out_initiate", B(false)},
       9,
       {{"Abort", {}, true}},
       {"Error setting R36 initiate: 9 (no text came with the code)"},
       {}},
      {"servo enable",
       0,
       {},
       {"digital_out_servo_enable", B(true)},
       0,
       {{"EnablePid", {{0, 1}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, true}},
       {},
       {}},
      {"servo disable refused",
       0,
       {},
       {"digital_out_servo_enable", I(0)},
       2,
       {{"EnablePid", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}}, true}},
       {"Error setting R36 pid enable"},
       {}},
      {"servo enable as text",
       0,
       {},
       {"digital_out_servo_enable", T("1")},
       0,
       {},
       {"Error setting R36 pid enable"},
       {}},
      {"initiate as text, refused unreported",
       0,
       {},
       {"digital_out_initiate", T("1")},
       0,
       {},
       {},
       {}},
      // Registers: present from the first output record on.
      {"register before any output",
       kCfg,
       {},
       {"int_out_register_offset", I(16)},
       0,
       {},
       {"Error setting R36 register- R36Regiser has not been received yet"},
       {}},
      {"register offset",
       kOut,
       {},
       {"int_out_register_offset", I(16)},
       0,
       {},
       {},
       registerEchoes(16, 0, kBase)},
      {"register written",
       kOut,
       {{"int_out_register_offset", I(16)}, {"int_out_register_contents", I(5)}},
       {"digital_out_register_command", B(true)},
       0,
       {{"SetRegister", {{0, 16 + kBase}, {1, 5}}, true}},
       {},
       registerEchoes(16, 5, kBase)},
      {"register read",
       kOut,
       {{"int_out_register_offset", I(4)}, {"int_out_base_address", I(0x1000)}},
       {"digital_out_register_command", B(false)},
       0,
       {{"GetRegister", {{0, 0x1004}}, true}},
       {},
       registerEchoes(4, 0x1234, 0x1000)},
      {"register access failed",
       kOut,
       {},
       {"digital_out_register_command", B(true)},
       -1,
       {{"SetRegister", {{0, kBase}, {1, 0}}, true}},
       {"Error reading or writing register"},
       {}},
      {"register answering a positive code",
       kOut,
       {},
       {"digital_out_register_command", B(true)},
       19,
       {{"SetRegister", {{0, kBase}, {1, 0}}, true}},
       {},
       registerEchoes(0, 0, kBase)},
      // Calibrations.
      {"hv dac",
       kCal,
       {},
       {"variant_out_hvdac_calibration", S({3.9f, 1.05f, 0.25f})},
       0,
       {{"SetCalibration", {{36, 3}, {37, bits(1.05f)}, {38, bits(0.25f)}}}},
       {},
       calibrationEchoes({{"variant_out_hvdac_calibration", "[3,1.04999995,0.25]"}})},
      {"hv dac gain refused by the model",
       kCal,
       {},
       {"variant_out_hvdac_calibration", S({3.9f, 0.5f, 0.25f})},
       0,
       {},
       {"Error setting R36 calibration: -222 HV DAC gain is out of range. You may need to clear "
        "calibration or check jumpers."},
       {}},
      {"hv adc, negative enable, longer value",
       kCal,
       {},
       {"variant_out_hvadc_calibration", S({-1.5f, 0.95f, -0.5f, 99})},
       0,
       {{"SetCalibration",
         {{39, static_cast<uint32_t>(-1)}, {40, bits(0.95f)}, {41, bits(-0.5f)}}}},
       {},
       calibrationEchoes({{"variant_out_hvadc_calibration", "[-1,0.949999988,-0.5]"}})},
      {"hv dac short",
       kCal,
       {},
       {"variant_out_hvdac_calibration", S({1, 1})},
       0,
       {},
       {"Error setting R36 calibration - variant_out_hvdac_calibration needs 3 values"},
       {}},
      {"range 2 block",
       kCal,
       {},
       {"variant_out_calibration_range_2",
        S({7, 1.0f, 0.5f, 1.01f, 0.25f, 0.99f, 0.75f, 1.02f, 1})},
       0,
       {{"SetCalibration",
         {{9, 7},
          {10, bits(1.0f)},
          {11, bits(1.01f)},
          {12, bits(0.99f)},
          {13, bits(1.02f)},
          {14, bits(0.5f)},
          {15, bits(0.25f)},
          {16, bits(0.75f)},
          {17, bits(1.0f)}}}},
       {},
       calibrationEchoes({{"variant_out_calibration_range_2",
                           "[7,1,0.5,1.00999999,0.25,0.99000001,0.75,1.01999998,1]"}})},
      {"range 4 short",
       kCal,
       {},
       {"variant_out_calibration_range_4", S({1, 1, 0, 1, 0, 1, 0, 1})},
       0,
       {},
       {"Error setting R36 calibration - variant_out_calibration_range_4 needs 9 values"},
       {}},
      {"analog input",
       kCal,
       {},
       {"variant_out_analoginput_calibration", S({2, 1.05f, 0.5f, 0.95f, 0.25f})},
       0,
       {{"SetCalibration",
         {{42, 2}, {43, bits(1.05f)}, {44, bits(0.95f)}, {45, bits(0.5f)}, {46, bits(0.25f)}}}},
       {},
       calibrationEchoes(
           {{"variant_out_analoginput_calibration", "[2,1.04999995,0.5,0.949999988,0.25]"}})},
      {"analog input short",
       kCal,
       {},
       {"variant_out_analoginput_calibration", S({2, 1, 0, 1})},
       0,
       {},
       {"Error setting R36 calibration - variant_out_analoginput_calibration needs 5 values"},
       {}},
      {"analog output mask of 2^32",
       kCal,
       {},
       {"variant_out_analogoutput_calibration", S({4294967296.0f, 1, 0, 1, 0, 1, 0, 1, 0})},
       0,
       {},
       {"Error setting R36 calibration"},
       {}},
      {"analog output negative mask",
       kCal,
       {},
       {"variant_out_analogoutput_calibration", S({-1, 1, 0, 1, 0, 1, 0, 1, 0})},
       0,
       {},
       {"Error setting R36 calibration"},
       {}},
      {"analog output NaN mask",
       kCal,
       {},
       {"variant_out_analogoutput_calibration", S({kNaN, 1, 0, 1, 0, 1, 0, 1, 0})},
       0,
       {},
       {"Error setting R36 calibration"},
       {}},
      {"calibration as one float",
       kCal,
       {},
       {"variant_out_hvdac_calibration", F(1)},
       0,
       {},
       {"Error setting R36 calibration - variant_out_hvdac_calibration needs 3 values"},
       {}},
      {"calibration as text",
       kCal,
       {},
       {"variant_out_hvdac_calibration", T("1 1 0")},
       0,
       {},
       {"Error setting R36 calibration"},
       {}},
      {"calibration gain beyond a float",
       kCal,
       {},
       {"variant_out_hvdac_calibration", DS({1, 1e300, 0})},
       0,
       {},
       {"Error setting R36 calibration"},
       {}},
      {"calibration before any",
       kOut | kCfg | kPid,
       {},
       {"variant_out_calibration_range_1", S({1, 1, 0, 1, 0, 1, 0, 1, 0})},
       0,
       {},
       {"Error setting R36 calibrations - R36Calibrations has not been received yet"},
       {}},
  };

  // Each row is played in a fixed order: cache the records, make the earlier writes, forget their
  // traces, set the device's answer, make the one write under test, then compare commands, log and
  // echoes.
  for (const writeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for every row, so that cached records, register values and journal entries of one
    // row cannot reach the next.
    rig r;
    R36Output output = r36rig::Output();
    R36VariableConfiguration configuration = r36rig::Configuration();
    R36PidSetup setup = r36rig::PidSetup();
    R36Calibrations calibrations = r36rig::Calibrations();
    // Pushed the way the device would post them, through the wire's handler. A record whose bit is
    // not set stays missing, which is what the "before any" rows depend on.
    if (c.cached & kOut) r36rig::Push(r.w, R36::kOutputType, &output);
    if (c.cached & kCfg) r36rig::Push(r.w, R36::kConfigurationType, &configuration);
    if (c.cached & kPid) r36rig::Push(r.w, R36::kPidSetupType, &setup);
    if (c.cached & kCal) r36rig::Push(r.w, R36::kCalibrationsType, &calibrations);
    // What the device hands back for a register read; the "register read" row expects it on the
    // contents channel.
    r.device.journal.contents = 0x1234;
    for (const wrote& b : c.before) r.write(b.wire, b.value);
    // Pushing records and making the earlier writes both publish and may send, so the journal, the
    // updates and the log are emptied here. Doing this any earlier would mix the set-up into the
    // row's results.
    r.device.journal.take();
    r.seen.take();
    r.log.clear();
    // Set after the earlier writes, or a row with a refusal code could have its preparation
    // refused as well.
    r.device.journal.answer = c.answer;
    // Code 17 is the one answer that arrives with a text of its own; the expected line then shows
    // that text in brackets after the code.
    r.device.journal.setAnswerText(c.answer == 17 ? "Client not initialized." : "",
                                   c.answer == 17 ? &r.device : nullptr);

    r.write(c.written.wire, c.written.value);

    const std::vector<Sent> sentNow = r.device.journal.take();
    // The loop below indexes the row's list by what was sent, so the counts have to match first. A
    // mismatch ends the whole test, and the rows after it do not run.
    ASSERT_EQ(sentNow.size(), c.commands.size());
    for (size_t i = 0; i < sentNow.size(); ++i) {
      EXPECT_EQ(sentNow[i].command, c.commands[i].command);
      std::vector<uint32_t> expected = cachedWords(c.commands[i].command);
      // For plain arguments the cached record plays no part: Calibrate with one change becomes a
      // list of one word, and ClearCalibration with none becomes an empty list.
      if (c.commands[i].arguments) expected.assign(c.commands[i].changes.size(), 0);
      // The checked access makes a row with a word index beyond the record throw instead of
      // writing past its end.
      for (const change& ch : c.commands[i].changes) expected.at(ch.word) = ch.value;
      // The whole list is compared, so a write that disturbs a neighbouring field fails too, not
      // just one that misses its own.
      EXPECT_EQ(sentNow[i].words, expected) << c.commands[i].command;
    }
    // Comparing the complete lists also catches a surplus log line or an echo after a refusal.
    EXPECT_EQ(r.log.all(), c.log);
    EXPECT_EQ(r.seen.take(), c.echoed);
  }
}

TEST(R36Wire, ReadbacksPublishTheRecordsWords) {
  rig r;
  // An integration time of 1 ms is the single-precision product, not the
  // float nearest 0.001; a negative one a negative float.
  R36VariableConfiguration configuration = r36rig::Configuration();
  // The nanoseconds are multiplied by the single-precision 1e-9, which is slightly below one
  // billionth. 1000000 times it is about 0.00099999997, and the nearest float to that is
  // 0.000999999931, one step under 0.001f.
  configuration.period.tv_nsec = 1000000;
  r36rig::Push(r.w, R36::kConfigurationType, &configuration);
  EXPECT_EQ(r.channels.at("analog_out_integration_time")->value().floatValue(),
            0.0009999999310821295f);
  // Makes sure the two constants really are different floats; if they were equal, the check above
  // could not tell the product from a plain 0.001.
  EXPECT_NE(0.0009999999310821295f, 0.001f);
  // A negative time is passed on with its sign. The expectation multiplies in double precision and
  // rounds to float once at the end, since rounding at another point may give a neighbouring
  // float.
  configuration.period.tv_nsec = -20000;
  r36rig::Push(r.w, R36::kConfigurationType, &configuration);
  EXPECT_EQ(r.channels.at("analog_out_integration_time")->value().floatValue(),
            static_cast<float>(-20000.0 * static_cast<double>(1e-9f)));
  EXPECT_LT(r.channels.at("analog_out_integration_time")->value().floatValue(), 0.0f);
  ASSERT_NE(r.w.configuration(), nullptr);
  // The cache keeps the nanoseconds as they came; the rounding applies to the published value
  // alone, so a later write sends the time back unchanged.
  EXPECT_EQ(r.w.configuration()->period.tv_nsec, -20000);

  // The first output record publishes the versions and the registers before
  // the outputs; later ones only the outputs.
  r.seen.take();
  // Both are null until an output record arrives. The registers have no record of their own: the
  // first output record brings them into being, which is why register writes are refused before
  // it.
  EXPECT_EQ(r.w.output(), nullptr);
  EXPECT_EQ(r.w.reg(), nullptr);
  R36Output output = r36rig::Output();
  r36rig::Push(r.w, R36::kOutputType, &output);
  const std::vector<std::string> first = r.seen.take();
  // The order matters as well as the content: versions, serial number and base address come first,
  // then the three register channels, then the six outputs. The base address therefore appears
  // twice in the list.
  std::vector<std::string> expected = {"string_in_firmware=0.0.0.0",
                                       "string_in_fpga=0.0.0.0",
                                       "string_in_software_rev=0.0.0.0",
                                       "string_in_secondary_fpga=0.0.0.0",
                                       "string_in_rtp_rev=0.0.0.0",
                                       "string_in_hardware_rev=0.0.0.0",
                                       "string_in_serial_num=" + r.device.serialNumber(),
                                       "int_out_base_address=142671872"};
  for (const std::string& line : registerEchoes(0, 0, kBase)) expected.push_back(line);
  for (const std::string& line : outputEchoes(1, 2, 3, 4, 10, 2)) expected.push_back(line);
  EXPECT_EQ(first, expected);
  ASSERT_NE(r.w.reg(), nullptr);
  EXPECT_EQ(r.w.reg()->baseAddress, 142671872u);
  // The second record changes the monitor to 0. An update list of just the six outputs shows that
  // the identity and register channels are not published again, which would reset what a client
  // had written there.
  output.monitor = 0;
  r36rig::Push(r.w, R36::kOutputType, &output);
  EXPECT_EQ(r.seen.take(), outputEchoes(1, 2, 3, 4, 10, 0));

  // One byte per part, highest first, each taken as unsigned: 0xFF0A0009 splits into FF, 0A, 00
  // and 09, and the top byte prints as 255, not -1.
  EXPECT_EQ(r36wire::int_to_version(0x01020304), "1.2.3.4");
  EXPECT_EQ(r36wire::int_to_version(0), "0.0.0.0");
  EXPECT_EQ(r36wire::int_to_version(0xFF0A0009), "255.10.0.9");

  // Calibrations: the tag, then gain and offset of each entry.
  R36Calibrations calibrations = r36rig::Calibrations();
  // A mask with every bit set is 4294967295, which a float cannot hold; it rounds up to 4294967296
  // and prints as 4.2949673e+09.
  calibrations.range[2].channelMask = 0xFFFFFFFF;
  // Gain k of a block is published at position 1 + 2k and its offset at 2 + 2k, counting from 0.
  // So gain 1 and offset 1 of this block land at positions 3 and 4, and gain 3 of the analog
  // output below at position 7.
  calibrations.range[2].gain[1] = 1.5f;
  calibrations.range[2].offset[1] = -0.5f;
  // The HV enable is signed, unlike the masks, and keeps its sign as a float.
  calibrations.hvDac.enabled = -3;
  calibrations.analogOutput.gain[3] = 2.0f;
  r36rig::Push(r.w, R36::kCalibrationsType, &calibrations);
  EXPECT_EQ(r.seen.take(),
            calibrationEchoes({{"variant_out_hvdac_calibration", "[-3,1,0.5]"},
                               {"variant_out_calibration_range_3",
                                "[4.2949673e+09,1,0.25,1.5,-0.5,1,0.5,1,0.625]"},
                               {"variant_out_analogoutput_calibration", "[15,1,0,1,0,1,0,2,0]"}}));

  R36PidSetup setup = r36rig::PidSetup();
  // An unchanged set-up gives the default lines, so this checks the order and the text that the
  // write table relies on.
  r36rig::Push(r.w, R36::kPidSetupType, &setup);
  EXPECT_EQ(r.seen.take(), pidEchoes({}));

  R36HardwareConfiguration hardware{};
  hardware.hvSupply = 500;
  r36rig::Push(r.w, R36::kHardwareConfigurationType, &hardware);
  EXPECT_EQ(r.seen.take(), std::vector<std::string>{"int_in_max_bias=500"});

  // The time-slice database: 44 bytes, or nothing.
  unsigned char block[44] = {};
  block[0] = 1;
  const float value = 54.7f, target = -22.8f;
  std::memcpy(block + 16, &value, 4);
  std::memcpy(block + 20, &target, 4);
  RTDatabase database;
  database.length = 44;
  database.count = 11;
  // The database just points at the local block, which has to live until the last push that uses
  // it.
  database.values = block;
  r36rig::Push(r.w, KEL_DataTimesliceRTDatabase, &database);
  EXPECT_EQ(r.seen.take(), (std::vector<std::string>{"digital_out_servo_enable=true",
                                                     "analog_in_process_value=54.7000008",
                                                     "analog_in_process_target=-22.7999992"}));
  // The block and the count of 11 stay as they were, so the length alone decides: 44 bytes publish
  // three channels, 40 publish none. A short block must not be read at all, not even for the
  // fields that would still fit.
  database.length = 40;
  r36rig::Push(r.w, KEL_DataTimesliceRTDatabase, &database);
  EXPECT_TRUE(r.seen.take().empty());

  // Auxiliary readbacks and compensations are taken, not published.
  R36AuxiliaryReadbacks readbacks{};
  R36Compensations compensations{};
  r36rig::Push(r.w, R36::kAuxiliaryReadbacksType, &readbacks);
  r36rig::Push(r.w, R36::kCompensationsType, &compensations);
  EXPECT_TRUE(r.seen.take().empty());

  // Device events go to the log.
  DeviceEvent event;
  // The expected line puts the model and the device's name in front of this text, so events of
  // several devices can be told apart in one log.
  std::strcpy(event.text, "Invalid calibration channel.");
  r.log.clear();
  r36rig::Push(r.w, KEL_DataDeviceEvent, &event);
  EXPECT_EQ(r.log.all(), std::vector<std::string>{"[R36 r36 event] Invalid calibration channel."});
}

TEST(R36Wire, SubscriptionsAndSubWires) {
  rig r;
  const std::vector<DataUpdateSubscription> list = r.w.subscriptions();
  // Pairs of data type and rate, in the order the wire lists them. The order is part of the check,
  // so adding a subscription means adding it at the same place here.
  const std::vector<std::pair<int, int>> expected = {{162, 10}, {126, 1},  {121, -1}, {163, -1},
                                                     {164, -1}, {165, -1}, {166, -1}, {167, -1},
                                                     {168, -1}, {169, -1}};
  // Stops here on a different length, because the loop reads the expected list by the index of the
  // actual one.
  ASSERT_EQ(list.size(), expected.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].dataType, expected[i].first) << i;
    EXPECT_EQ(list[i].rate, expected[i].second) << i;
  }
  // The count includes r36_state, which has a sub-wire but gets no channel in the rig.
  EXPECT_EQ(r.w.getWireMap().size(), 72u);
  EXPECT_EQ(r.w.configure(), None);
  // One sample is 17 floats, and the buffered channel is a count followed by 240 samples: 1 + 240
  // * 17 = 4081. The calibration sizes are the enable or mask plus two values per channel: 5 for
  // two channels, 3 for one, 9 for four.
  EXPECT_EQ(r.w.subwire("variant_in_data")->arraySize(), 17);
  EXPECT_EQ(r.w.subwire("analog[4081]_in_buffered_variant_data")->arraySize(), 4081);
  EXPECT_EQ(r.w.subwire("variant_out_analoginput_calibration")->arraySize(), 5);
  EXPECT_EQ(r.w.subwire("variant_out_hvadc_calibration")->arraySize(), 3);
  EXPECT_EQ(r.w.subwire("variant_out_calibration_range_3")->arraySize(), 9);
}

namespace {

// A sample whose every reading tells where it belongs: base plus its position in the 17-value
// variant. Currents take 0 to 3, sensors 4 to 7, the x and y positions 8 and 9, the analog inputs
// 10 and 11, the spares 12 to 15 and the bias 16. The time stamp is the caller's to choose, since
// the wire treats an equal stamp as the same sample.
R36Data sample(int32_t second, int32_t ns, float base) {
  R36Data d{};
  d.time = {second, ns};
  for (int i = 0; i < 4; ++i) {
    d.current[i] = base + static_cast<float>(i);
    d.sensor[i] = base + 4 + static_cast<float>(i);
    d.spare[i] = base + 12 + static_cast<float>(i);
  }
  d.xPosition = base + 8;
  d.yPosition = base + 9;
  d.analogIn[0] = base + 10;
  d.analogIn[1] = base + 11;
  d.bias = base + 16;
  return d;
}

// The block publications of the buffered channel, each as its values.
class blocks : public KELClientHandler<channel> {
 public:
  void clientUpdate(channel& c) override {
    std::lock_guard<std::mutex> g(m_lock);
    // Copies the floats out, so that a block keeps its content when the wire goes on filling the
    // next one.
    m_seen.push_back(c.value().floatValueSeq().vector());
  }
  std::vector<std::vector<float>> take() {
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<std::vector<float>> out;
    out.swap(m_seen);
    return out;
  }

 private:
  std::mutex m_lock;
  std::vector<std::vector<float>> m_seen;
};

}  // namespace

// Walks the sample block through its states in sequence: filling, published when full, started
// again, flushed by idle ticks, and left alone once it has gone out. The steps build on each
// other, so a push added in the middle shifts the counts below it.
TEST(R36Wire, SamplesFillBlocksOf240PublishedOnceAndAnIdleTickFlushesAPartOne) {
  rig r;
  r.w.stopWorker();  // the ticks below are the test's own
  blocks published;
  r.channels.at("analog[4081]_in_buffered_variant_data")->addClientHandler(&published);

  // One sample: every single-value channel, the 17-value variant.
  r36rig::PushSample(r.w, sample(1, 0, 100));
  EXPECT_EQ(r.read("analog_in_1"), "110");
  EXPECT_EQ(r.read("analog_in_2"), "111");
  EXPECT_EQ(r.read("analog_in_current_4"), "103");
  EXPECT_EQ(r.read("analog_in_channel_1"), "104");
  EXPECT_EQ(r.read("analog_in_x_pos"), "108");
  EXPECT_EQ(r.read("analog_in_y_pos"), "109");
  EXPECT_EQ(r.read("analog_in_bias"), "116");
  EXPECT_EQ(r.read("variant_in_data"),
            "[100,101,102,103,104,105,106,107,108,109,110,111,112,113,114,115,116]");
  EXPECT_EQ(r.w.size(), 1u);  // the record queue holds the latest only

  // A repeated time stamp is the same sample posted again: no channel
  // shows it, the block does not take it.
  r.seen.take();
  // The same stamp with a base of 200: had the sample been taken, the channels would show 200 and
  // up, and the block would fill one sample too early.
  r36rig::PushSample(r.w, sample(1, 0, 200));
  EXPECT_EQ(r.seen.take(), std::vector<std::string>{});
  EXPECT_EQ(r.read("variant_in_data"),
            "[100,101,102,103,104,105,106,107,108,109,110,111,112,113,114,115,116]");
  EXPECT_EQ(r.read("analog_in_current_1"), "100");

  // 239 more distinct samples: one whole block, count 240 first.
  for (int k = 1; k < 240; ++k) r36rig::PushSample(r.w, sample(1, k, static_cast<float>(k)));
  std::vector<std::vector<float>> got = published.take();
  ASSERT_EQ(got.size(), 1u);
  // The array has its full length however few samples it holds, so a reader has to go by the count
  // in element 0.
  ASSERT_EQ(got[0].size(), 4081u);
  EXPECT_EQ(got[0][0], 240.0f);
  EXPECT_EQ(got[0][1], 100.0f);   // the first sample's current 1
  EXPECT_EQ(got[0][17], 116.0f);  // and its bias
  // Value v of sample s sits at 1 + 17 * s + v, both counted from 0. The last sample, 239, starts
  // at element 4064, and its bias at 17 + 17 * 239 = 4080 is the last element of the array.
  EXPECT_EQ(got[0][1 + 17 * 239], 239.0f);
  EXPECT_EQ(got[0][17 + 17 * 239], 255.0f);

  // The 241st starts a new block at count 0; nothing is published yet.
  r36rig::PushSample(r.w, sample(2, 0, 1000));
  EXPECT_TRUE(published.take().empty());
  // Nine more, then silence: the first tick clears the arrived flag, the
  // next publishes the 10 samples, the one after nothing.
  for (int k = 1; k < 10; ++k) r36rig::PushSample(r.w, sample(2, k, 1000.0f + k));
  r.w.processTimerEvent();
  EXPECT_TRUE(published.take().empty());
  // This tick finds that no sample came since the one before it, so the part block is due. Waiting
  // for a second tick keeps a steady stream from being cut into short blocks.
  r.w.processTimerEvent();
  got = published.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], 10.0f);
  EXPECT_EQ(got[0][1], 1000.0f);
  EXPECT_EQ(got[0][1 + 17 * 9], 1009.0f);
  // Element 171 is the first value of sample 10, beyond the ten that count. It still holds what
  // the block before put there, the sample with base 10.
  EXPECT_EQ(got[0][1 + 17 * 10], 10.0f);  // the earlier block's rest is copied as it stands
  r.w.processTimerEvent();
  EXPECT_TRUE(published.take().empty());

  // A block published whole goes out once: the idle ticks send nothing, and
  // the next sample starts a new block.
  for (int k = 0; k < 240; ++k) r36rig::PushSample(r.w, sample(3, k, static_cast<float>(k)));
  got = published.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], 240.0f);
  // Two idle ticks are enough to flush a part block, so three without a publication show that the
  // full one is not waiting to be sent again.
  r.w.processTimerEvent();
  r.w.processTimerEvent();
  r.w.processTimerEvent();
  EXPECT_TRUE(published.take().empty());
  // A single sample after the full block: the first tick notes the arrival, the second sends it
  // with a count of 1, so nothing of the finished block is counted in.
  r36rig::PushSample(r.w, sample(4, 0, 2000));
  r.w.processTimerEvent();
  r.w.processTimerEvent();
  got = published.take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0], 1.0f);
  EXPECT_EQ(got[0][1], 2000.0f);
}

// Unlike the test before, the worker is left running and no tick is called by hand, so the flush
// has to come from the wire's own timer.
TEST(R36Wire, ItsOwnTimerFlushesFromConstructionOn) {
  rig r;
  blocks published;
  r.channels.at("analog[4081]_in_buffered_variant_data")->addClientHandler(&published);
  for (int k = 0; k < 3; ++k) r36rig::PushSample(r.w, sample(5, k, static_cast<float>(k)));
  std::vector<std::vector<float>> got;
  // Polls, because the moment of the flush depends on the timer. Each take empties the recorder,
  // so the blocks are gathered outside the condition.
  ASSERT_TRUE(eventually([&] {
    for (auto& b : published.take()) got.push_back(b);
    return !got.empty();
  }));
  // All three samples are in one block, as the pushes follow each other much faster than the ticks
  // needed to call the wire idle.
  EXPECT_EQ(got[0][0], 3.0f);
}

// The device's post of what it took can reach the host before the answer to
// the write: the copy the write sent must not then replace it.
TEST(R36Wire, ADeviceRecordArrivingWhileAWriteIsSentStands) {
  rig r;
  R36VariableConfiguration configuration = r36rig::Configuration();
  configuration.triggerMode = 0;
  configuration.startSource = 1;
  R36Output output = r36rig::Output();
  r36rig::Push(r.w, R36::kConfigurationType, &configuration);
  r36rig::Push(r.w, R36::kOutputType, &output);
  // What the device took differs from what was sent (the node clears the
  // trigger sources on the way).
  R36VariableConfiguration taken = configuration;
  taken.triggerMode = 1;
  taken.startSource = 0;
  R36Output takenOutput = output;
  takenOutput.hv.volts = 7.0f;
  // Called in the middle of a send, before the write has its answer. The push enters the wire
  // again on the same thread, so the wire must not hold an ordinary mutex that taking a record
  // needs while it sends; this test would hang if it did.
  r.device.journal.whileSent = [&](const std::string& command) {
    if (command == "SetConfiguration") r36rig::Push(r.w, R36::kConfigurationType, &taken);
    if (command == "SetOutput") r36rig::Push(r.w, R36::kOutputType, &takenOutput);
  };
  r.write("int_out_acquisition_mode", I(1));
  r.write("analog_out_bias", F(6.5f));
  // Ends the simulated posts, so the last write below runs without a device record arriving during
  // it.
  r.device.journal.whileSent = nullptr;
  // The write's own copy still had a start source of 1. Reading 0 in both the cache and the
  // channel shows that the later device record was kept and the read-back dropped.
  EXPECT_EQ(r.w.configuration()->startSource, 0);
  EXPECT_EQ(r.read("int_out_start_trigger_source"), "0");
  EXPECT_EQ(r.read("int_out_acquisition_mode"), "1");
  // 6.5 was written and the device took 7, so a read-back that replaced the device's record would
  // show 6.5 here.
  EXPECT_EQ(r.w.output()->hv.volts, 7.0f);
  EXPECT_EQ(r.read("analog_out_bias"), "7");

  // Without a device record meanwhile, the write's copy is read back.
  r.write("int_out_start_trigger_source", I(2));
  EXPECT_EQ(r.w.configuration()->startSource, 2);
  EXPECT_EQ(r.read("int_out_start_trigger_source"), "2");
}

// Run under TSan: records replace the caches on one thread while clients
// write on another; every record sent is one whole cached record with the
// written field changed, never half of two.
TEST(R36Wire, UpdatesAndWritesOnTwoThreadsNeverMixTwoRecords) {
  rig r;
  // Fills every field but the bias voltage with the round number, so a record put together from
  // two rounds carries two different numbers. The voltage is left out because the write replaces
  // it.
  auto outputOf = [](int n) {
    R36Output o{};
    o.hv = {static_cast<uint32_t>(n), 10.0f, static_cast<float>(n), static_cast<float>(n)};
    o.monitor = n;
    for (float& a : o.analogOut) a = static_cast<float>(n);
    o.frequencyMode = n;
    o.extra[0] = o.extra[1] = static_cast<uint32_t>(n);
    return o;
  };
  // Starts from the valid calibrations and marks just some offsets, because the model refuses
  // gains that are out of range. The marks lie in every block except the HV DAC, the one the write
  // replaces.
  auto calibrationsOf = [](int n) {
    R36Calibrations c = r36rig::Calibrations();
    for (auto& b : c.range) b.offset[3] = static_cast<float>(n);
    c.hvAdc.offset[0] = static_cast<float>(n);
    c.analogInput.offset[1] = static_cast<float>(n);
    c.analogOutput.offset[0] = static_cast<float>(n);
    return c;
  };
  R36Output first = outputOf(0);
  R36Calibrations firstCalibrations = calibrationsOf(0);
  // Both records are cached before the second thread starts; otherwise the first writes could be
  // refused for want of a record and send nothing to check.
  r36rig::Push(r.w, R36::kOutputType, &first);
  r36rig::Push(r.w, R36::kCalibrationsType, &firstCalibrations);
  const int rounds = 400;
  std::thread updates([&] {
    for (int n = 1; n <= rounds; ++n) {
      R36Output o = outputOf(n);
      R36Calibrations c = calibrationsOf(n);
      r36rig::Push(r.w, R36::kOutputType, &o);
      r36rig::Push(r.w, R36::kCalibrationsType, &c);
      // The round number serves as the seconds, so each sample has a new time stamp and passes the
      // check for repeats while the writes go on.
      r36rig::PushSample(r.w, sample(n, 0, static_cast<float>(n)));
    }
  });
  for (int n = 0; n < rounds; ++n) {
    // Which round's record a write picks up depends on timing and is not checked. What is checked
    // afterwards is that each record sent belongs to a single round.
    r.write("analog_out_bias", F(1.5f));
    r.write("variant_out_hvdac_calibration", S({1, 1.0f, 0.5f}));
  }
  // The thread uses the rig and locals by reference and has to end before they go; destroying a
  // thread that was not joined would end the program.
  updates.join();
  for (const Sent& s : r.device.journal.take()) {
    if (s.command == "SetOutput") {
      // Word 0 of the output record was filled with the round number, so it tells which whole
      // record to expect for the other words.
      const int n = static_cast<int>(s.words[0]);
      std::vector<uint32_t> expected = r36rig::Words(outputOf(n));
      expected[1] = bits(1.5f);
      EXPECT_EQ(s.words, expected) << n;
    } else {
      ASSERT_EQ(s.command, "SetCalibration");
      float n;
      // Block 0 has its mask in word 0, gains in words 1 to 4 and offsets in 5 to 8, so word 8
      // holds the offset marked with the round. Whole numbers up to 400 are exact in a float, and
      // the cast back to int loses nothing.
      std::memcpy(&n, &s.words[8], 4);  // range block 0's last offset
      std::vector<uint32_t> expected = r36rig::Words(calibrationsOf(static_cast<int>(n)));
      // Words 36 to 38 are the HV DAC's enable, gain and offset, the fields the write sets. The
      // rest has to match the one cached record, offsets of the later blocks included.
      expected[36] = 1;
      expected[37] = bits(1.0f);
      expected[38] = bits(0.5f);
      EXPECT_EQ(s.words, expected) << n;
    }
  }
}

}  // namespace r36wiretest_cpp
