// The R88X implant IDevice against sample streams and results computed by a
// numpy reference (r88x_reference.py beside this file), and its guards: bad
// indices, values of the wrong kind, large results carried whole.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "IDeviceFixture.h"
#include "IDeviceRig.h"
#include "KELTimer.h"
#include "idevices/ControlR88XIDevice.h"

namespace controlr88xtest_cpp {

namespace {

using namespace idevicetest;
using VantorDDS::PropertyValue;

// Milliseconds of the fake clock, moved by the tests instead of by waiting. Atomic because an
// IDevice may ask for the time on a sample thread.
std::atomic<int64_t> g_nowMs{0};
// Splits the milliseconds into whole seconds and microseconds: 50001234 becomes 50001 s and 234000
// us.
KELWallTime testClock() {
  const int64_t ms = g_nowMs.load();
  return KELWallTime{ms / 1000, static_cast<int32_t>((ms % 1000) * 1000)};
}
// CLOCK lines count from this base, so "CLOCK 1500" sets the clock to 50001500.
constexpr int64_t kClockBase = 50000000;

// Counts what each channel was told.
class counter : public KELClientHandler<channels::channel> {
 public:
  void clientUpdate(channels::channel&) override { ++count; }
  // Atomic since channels can be updated from the sample thread and the action thread of the last
  // test.
  std::atomic<int> count{0};
};

// The IDevice of a rig, with a counter on every channel.
struct r88 {
  // The counters go on after the rig has built the IDevice, so whatever it publishes during
  // construction is not counted. The cast gives a null device if the rig built some other type.
  explicit r88(const std::string& name, const std::string& properties = "")
      : r("control_r88x", name, properties),
        device(std::dynamic_pointer_cast<ControlR88XIDevice>(r.device)) {
    for (const std::string& w : r.device->getWires()) {
      counters[w].reset(new counter);
      r[w].addClientHandler(counters[w].get());
    }
  }
  // Members die in reverse order, counters first and the rig last, so without this the rig's
  // channels would still hold pointers to counters that are gone.
  ~r88() {
    for (auto& entry : counters) r[entry.first].removeClientHandler(entry.second.get());
  }

  // The setter follows from the wire name's prefix, because a channel refuses a value of the wrong
  // type. Integers are truncated from the double, and names with other prefixes are written as a
  // float, with float precision.
  void write(const std::string& wire, double value) {
    channels::channel& c = r[wire];
    if (wire.rfind("int_", 0) == 0)
      c.setIntValue(static_cast<int>(value));
    else if (wire.rfind("digital_", 0) == 0)
      c.setBooleanValue(value != 0);
    else
      c.setFloatValue(static_cast<float>(value));
  }
  // Copies bits, not numbers: the word 0x3f800000 arrives as 1.0, while the word 7 becomes a tiny
  // float whose bits are still 7. That lets integers ride in a float sequence.
  void sample(const std::vector<uint32_t>& words, long ns) {
    VantorDDS::FloatSeq seq;
    for (uint32_t w : words) {
      float f;
      std::memcpy(&f, &w, sizeof f);
      seq.push_back(f);
    }
    PropertyValue v;
    v.floatValueSeq(std::move(seq));
    sample(v, ns);
  }
  void sample(const PropertyValue& v, long ns = 0) {
    channels::channel& c = r["variant_out_channel_data"];
    // The stamp has to be in the channel before setValue, which starts the processing of the
    // sample. It goes in as nanoseconds of second 0, so ns must stay below one billion.
    c.update(timespec{0, ns});
    c.setValue(v);
  }
  // at() throws for an unknown wire, so a misspelled name fails the test and does not pass as a
  // count of 0.
  int count(const std::string& wire) { return counters.at(wire)->count.load(); }

  // Declared before device, which the constructor initialises from r.device.
  rig r;
  std::shared_ptr<ControlR88XIDevice> device;
  std::map<std::string, std::unique_ptr<counter>> counters;
};

// Every value a channel holds as floats; 'F' values flattened, each part
// within the float-sequence bound and all but the last full.
std::vector<double> valuesOf(const PropertyValue& v, std::string& why) {
  std::vector<double> out;
  switch (v._d()) {
    case VantorDDS::kind::Float:
      out.push_back(v.floatValue());
      break;
    case VantorDDS::kind::Int:
      out.push_back(v.intValue());
      break;
    case VantorDDS::kind::Boolean:
      out.push_back(v.booleanValue() ? 1 : 0);
      break;
    case VantorDDS::kind::FloatSeq:
      for (float f : v.floatValueSeq()) out.push_back(f);
      break;
    case VantorDDS::kind::PropSeq: {
      const auto& parts = v.propValueSeq();
      for (uint32_t i = 0; i < parts.length(); ++i) {
        const VantorDDS::FloatSeq& part = parts[i].floatValueSeq();
        // A result of 10000 values must come as parts of 4096, 4096 and 1808. A short part before
        // the last one is reported, even though the flattened values would look the same.
        if (part.length() > 4096 || (i + 1 < parts.length() && part.length() != 4096))
          why = "part " + std::to_string(i) + " holds " + std::to_string(part.length());
        for (float f : part) out.push_back(f);
      }
      break;
    }
    default:
      // An unexpected kind is reported through why and yields no values, so the caller can name
      // the case and the wire in its message.
      why = std::string("kind ") + std::to_string(int(v._d()));
  }
  return out;
}

// The tolerance is relative, 2e-5 of the larger magnitude, so 100 may be off by about 0.002; the
// 1e-37 covers values at or next to zero. NaN needs its own test because a comparison with it is
// false.
bool near(double got, double want) {
  if (std::isnan(want)) return std::isnan(got);
  return std::fabs(got - want) <= 2e-5 * std::max(std::fabs(got), std::fabs(want)) + 1e-37;
}

// Returns what the script prints to its standard output. An empty string stands for each way of
// failing: no pipe, a non-zero exit or no output.
std::string runReference() {
  const std::string cmd = std::string(OSTRO_PYTHON) + " " + OSTRO_SOURCE_DIR +
                          "/tests/server/idevices/r88x_reference.py";
  std::string text;
  FILE* pipe = popen(cmd.c_str(), "r");
  if (!pipe) return text;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, got);
  if (pclose(pipe) != 0) text.clear();  // a failed script must not pass as "no cases"
  return text;
}

class ControlR88XTest : public IDeviceFixture {
 protected:
  void SetUp() override {
    IDeviceFixture::SetUp();
    g_nowMs = kClockBase;
    SetKELWallClock(&testClock);
  }
  void TearDown() override {
    // The hook is set by a free function and not through an IDevice, so it does not go away with
    // the fixture and has to be taken out here.
    SetKELWallClock(nullptr);
    IDeviceFixture::TearDown();
  }
};

// Plays the script's output as a small command language, one operation a line. CASE and PROP
// collect a name and properties, WRITE, CLOCK and SAMPLE drive the IDevice, and EXPECT and COUNT
// compare what its wires show by then, so the order of the lines is part of the test.
TEST_F(ControlR88XTest, ReferenceStreamsGiveTheScriptsResults) {
  const std::string text = runReference();
  ASSERT_FALSE(text.empty()) << "r88x_reference.py did not run";
  std::istringstream lines(text);
  std::string line, caseName, properties;
  std::unique_ptr<r88> dev;
  std::map<std::string, int> baseCounts;
  int cases = 0, checks = 0;
  bool ended = false;
  // Construction waits for the first line that needs the IDevice, because the properties are read
  // at construction and the PROP lines follow their CASE. Later calls within a case do nothing.
  auto build = [&] {
    if (dev || caseName.empty()) return;
    g_nowMs = kClockBase;
    dev.reset(new r88(caseName, properties));
    ++cases;
  };
  while (std::getline(lines, line)) {
    std::istringstream in(line);
    std::string op;
    in >> op;
    if (op == "CASE") {
      dev.reset();
      in >> caseName;
      properties.clear();
    } else if (op == "PROP") {
      std::string name, value;
      in >> name >> value;
      // Name and value are read as single words, so a property value from the script cannot
      // contain a space.
      properties += "<property name='" + name + "' value='" + value + "'/>";
    } else if (op == "WRITE") {
      build();
      std::string wire;
      double value;
      in >> wire >> value;
      dev->write(wire, value);
    } else if (op == "CLOCK") {
      build();
      int64_t ms;
      in >> ms;
      // An absolute offset from the base, not a step from the previous CLOCK line.
      g_nowMs = kClockBase + ms;
    } else if (op == "SAMPLE") {
      build();
      long ns;
      in >> ns;
      std::vector<uint32_t> words;
      std::string w;
      while (in >> w) words.push_back(static_cast<uint32_t>(std::stoul(w, nullptr, 16)));
      dev->sample(words, ns);
    } else if (op == "EXPECT") {
      build();
      std::string wire, why;
      size_t n;
      in >> wire >> n;
      std::vector<double> want(n);
      std::string v;
      for (double& x : want) {
        in >> v;
        // strtod accepts "nan", which reading a double from the stream does not; near then
        // compares it as NaN.
        x = std::strtod(v.c_str(), nullptr);
      }
      const std::vector<double> got = valuesOf(dev->r[wire].value(), why);
      ++checks;
      EXPECT_EQ(why, "") << caseName << " " << wire;
      // A different length ends this operation here, since the loop below indexes got by the
      // expected count.
      if (got.size() != want.size()) {
        ADD_FAILURE() << caseName << " " << wire << ": " << got.size() << " values, want " << n;
        continue;
      }
      size_t bad = 0;
      for (size_t i = 0; i < n; ++i) {
        if (near(got[i], want[i])) continue;
        // Prints the first three differences of a wire and goes on counting, so a long result that
        // is wrong throughout does not flood the log.
        if (++bad <= 3)
          ADD_FAILURE() << caseName << " " << wire << "[" << i << "]: " << got[i] << " want "
                        << want[i];
      }
      EXPECT_EQ(bad, 0u) << caseName << " " << wire;
    } else if (op == "COUNT") {
      build();
      std::string wire;
      int n;
      in >> wire >> n;
      ++checks;
      // The count runs from the building of the case's IDevice and is not reset by an earlier
      // COUNT line.
      EXPECT_EQ(dev->count(wire), n) << caseName << " " << wire;
    } else if (op == "END") {
      ended = true;
    }
  }
  dev.reset();
  // The END line shows that the output was read to its end; a truncated run could otherwise pass
  // with fewer checks.
  EXPECT_TRUE(ended);
  // Has to change together with the script whenever a case is added or removed there.
  EXPECT_EQ(cases, 11);
  EXPECT_GT(checks, 400);
}

// Integers ride in elements 32, 33 and 41 as bits; the encoder count is the
// one the IDevice uses. Counts that are NaN or denormal as floats still
// select the right hole.
TEST_F(ControlR88XTest, ActionsModesAndTheHook) {
  r88 d("modes");
  struct Step {
    int action;
    int mode;
    bool implant;
  };
  // Rows build on each other, so their order matters. 9 is unknown and keeps mode 1; after 3 the
  // mode stays 4 whatever follows. In mode 4, action 4 does not start an implant but 5 does, a
  // further 4 leaves it running, and 6 stops it.
  const Step steps[] = {{2, 2, false}, {1, 1, false}, {9, 1, false}, {3, 4, false},
                        {1, 4, false}, {2, 4, false}, {7, 4, false}, {4, 4, false},
                        {5, 4, true},  {4, 4, true},  {6, 4, false}, {0, 4, false}};
  for (const Step& s : steps) {
    SCOPED_TRACE("action " + std::to_string(s.action));
    d.write("int_out_action", s.action);
    EXPECT_EQ(d.device->mode(), s.mode);
    EXPECT_EQ(d.r["int_in_mode"].intValue(), s.mode);
    // The action wire reads back the resulting mode and not the number written: after action 9 it
    // shows 1.
    EXPECT_EQ(d.r["int_out_action"].intValue(), s.mode);
    EXPECT_EQ(d.r["digital_in_implant_in_progress"].booleanValue(), s.implant);
  }
  // Twelve actions give twelve notices, so the implant state is published on each action, even an
  // unknown one or one that changes nothing.
  EXPECT_EQ(d.count("digital_in_implant_in_progress"), 12);
  EXPECT_TRUE(d.device->setConfiguration(25600, 0, 0));
}

TEST_F(ControlR88XTest, ASecondOffsetStartRestartsTheCountAndReturnsToTheFirstMode) {
  r88 d("again", "<property name='xCup' value='25'/><property name='gain1' value='1'/>");
  std::vector<uint32_t> words(42, 0);
  long ns = 0;
  // Each call moves the stamp on by 100 ns, so no two samples carry the same time. Only element 0,
  // the current, changes.
  auto sample = [&](float current) {
    std::memcpy(&words[0], &current, sizeof current);
    d.sample(words, ns += 100);
  };
  // Mode 2 is where the offset run must return to. The second start happens in mode 1, and
  // remembering that one would leave the IDevice in mode 1 for good.
  d.write("int_out_action", 2);
  d.write("int_out_action", 1);
  for (int i = 0; i < 5; ++i) sample(9e-6f);
  d.write("int_out_action", 1);
  EXPECT_EQ(d.r["int_in_mode"].intValue(), 1);
  // Counting starts again at the second action 1, so 39 samples still leave the mode at 1 and the
  // 40th ends the run.
  for (int i = 0; i < 39; ++i) sample(1e-6f);
  EXPECT_EQ(d.device->mode(), 1);
  sample(1e-6f);
  EXPECT_EQ(d.device->mode(), 2);
  // The offsets are the mean of the 40 samples after the restart alone.
  sample(3e-6f);
  // An offset of 1e-6 leaves 3e-6 - 1e-6 = 2e-6. Had the five samples of 9e-6 stayed in a mean of
  // 40, the offset would be (45 + 35) / 40 = 2e-6 and the result 1e-6.
  EXPECT_NEAR(d.r["analog_in_total_current"].floatValue(), 2e-6f, 1e-12);
}

TEST_F(ControlR88XTest, SamplesOfTheWrongKindOrLengthReprocessThePreviousOne) {
  r88 d("kinds", "<property name='xCup' value='25'/><property name='gain1' value='1'/>");
  d.write("int_out_action", 3);
  std::vector<uint32_t> words(42, 0);
  const float current = 2.5e-6f;
  std::memcpy(&words[0], &current, sizeof current);
  d.sample(words, 100);
  ASSERT_EQ(d.count("analog_in_total_current"), 1);
  EXPECT_FLOAT_EQ(d.r["analog_in_total_current"].floatValue(), 2.5e-6f);

  PropertyValue text;
  text.stringValue("not a sample");
  d.sample(text);
  // One element short of 42 and with another current, so using it by mistake would show as 9e-6.
  words.resize(41);
  const float other = 9e-6f;
  std::memcpy(&words[0], &other, sizeof other);
  d.sample(words, 200);  // too short: ignored
  // One publication for the good sample and one for each of the two bad ones, which run the good
  // sample again.
  EXPECT_EQ(d.count("analog_in_total_current"), 3);
  EXPECT_FLOAT_EQ(d.r["analog_in_total_current"].floatValue(), 2.5e-6f);
}

// An index outside the arrays it selects makes its step do nothing (ASan
// proves nothing is read outside them); E of 0 or less processes no dump.
TEST_F(ControlR88XTest, IndicesOutsideTheirArraysAreNeverUsed) {
  // Each index has its own range: 25 is a valid xCup in other tests but is refused as the image
  // cup. Values below zero are tried as well as those past the end.
  struct Case {
    const char* name;
    const char* properties;
    std::vector<std::pair<const char*, int>> writes;
    int action;
    const char* silent;  // the wire that must stay unpublished
  };
  // Both dump cups are valid here, so in the per_hole rows the encoder setting is the one reason
  // for silence. The rows keep a pointer into this string, so it has to outlive them.
  const std::string dump =
      "<property name='dumpInnerCup' value='28'/><property name='dumpOuterCup' value='29'/>";
  const Case cases[] = {
      {"xcup", "<property name='xCup' value='32'/>", {}, 3, "analog_in_total_current"},
      {"ycup", "<property name='yCup' value='-1'/>", {}, 3, "analog_in_total_current"},
      {"imagecup",
       "",
       {{"int_out_beam_image_cup", 32}, {"int_out_beam_image_samples", 1}},
       2,
       "int_in_image_tag"},
      {"imagecup_offsets",
       "",
       {{"int_out_beam_image_cup", 25}, {"int_out_beam_image_samples", 1}},
       2,
       "int_in_image_tag"},
      {"imagecup_negative",
       "",
       {{"int_out_beam_image_cup", -3}, {"int_out_beam_image_samples", 1}},
       2,
       "int_in_image_tag"},
      {"innercup",
       "<property name='dumpInnerCup' value='32'/>",
       {{"int_out_encoder_per_hole", 1}},
       7,
       "int_in_dump_tag"},
      {"outercup",
       "<property name='dumpOuterCup' value='-1'/>",
       {{"int_out_encoder_per_hole", 1}},
       7,
       "int_in_dump_tag"},
      {"per_hole_zero", dump.c_str(), {{"int_out_encoder_per_hole", 0}}, 7, "int_in_dump_tag"},
      {"per_hole_negative", dump.c_str(), {{"int_out_encoder_per_hole", -5}}, 7, "int_in_dump_tag"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r88 d(c.name, c.properties);
    for (const auto& w : c.writes) d.write(w.first, w.second);
    d.write("int_out_action", c.action);
    for (int i = 0; i < 80; ++i) {
      std::vector<uint32_t> words(42, 0x3f800000u);  // 1.0
      words[33] = static_cast<uint32_t>(i);          // one hole a sample with E = 1
      d.sample(words, 1000 + i);
    }
    EXPECT_EQ(d.count(c.silent), 0);
  }
  // The same streams with valid indices do publish.
  r88 d("valid", dump);
  d.write("int_out_encoder_per_hole", 1);
  d.write("int_out_action", 7);
  for (int i = 0; i < 80; ++i) {
    std::vector<uint32_t> words(42, 0x3f800000u);
    // The count falls back from 29 to 0 at samples 30 and 60, and these two wraps match the two
    // dumps expected below. In the rows above it rises to 79 without a wrap.
    words[33] = static_cast<uint32_t>(i % 30);
    d.sample(words, 1000 + i);
  }
  EXPECT_EQ(d.count("int_in_dump_tag"), 2);
}

// The exception leaves the constructor of the rig inside r88, before a counter is registered, so
// there is no handler to remove and the destructor of r88 does not run.
TEST_F(ControlR88XTest, BadPropertyTextEndsConstruction) {
  EXPECT_EQ(thrownText([] { r88("bad", "<property name='xCup' value='left'/>"); }),
            "[EXCEPTION] Failed to parse given string 'left'");
}

TEST_F(ControlR88XTest, ImageWidthsOfKnownProjections) {
  r88 d("widths");
  struct Case {
    const char* name;
    std::vector<float> projection;
    // Fractions of the total cut off at both ends: full is the distance between the levels f and 1
    // - f, half the one between g and 1 - g. For the flat case g = 0.3 gives levels 3 and 7, at
    // bins 2 and 6, so half is 4. Fractions past the curve and an empty projection give 0.
    float f, g;
    float full, half;
  };
  // Flat over bins 0..9 (C[0] = 0, C[i] = i + 1 for i >= 1): the 10% level
  // (1) lies half way up the bracket [0, 1], the 90% one (9) at bin 8.
  const Case cases[] = {
      {"flat", std::vector<float>(10, 1.0f), 0.1f, 0.3f, 7.5f, 4.0f},
      {"fractions beyond the curve", std::vector<float>(10, 1.0f), 5.0f, 20.0f, 0.0f, 0.0f},
      {"empty", std::vector<float>(10, 0.0f), 0.05f, 0.2f, 0.0f, 0.0f},
      // All in bin 3: the levels 1, 2, 2 and 3 of 4 sit at 2.25, 2.5, 2.5, 2.75.
      {"one bin", {0, 0, 0, 4, 0, 0}, 0.25f, 0.5f, 0.5f, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto w = d.device->computeImageWidths(c.projection.data(),
                                                static_cast<int>(c.projection.size()), c.f, c.g);
    EXPECT_FLOAT_EQ(w.first, c.full);
    EXPECT_FLOAT_EQ(w.second, c.half);
  }
}

}  // namespace

// Samples and actions arrive on different writers' threads; the modes change
// while samples are processed (TSan watches the shared state). No action
// leaves dosimetry, so it comes last.
TEST_F(ControlR88XTest, SamplesAndActionsFromTwoThreads) {
  r88 d("threads",
        "<property name='xCup' value='26'/><property name='yCup' value='27'/>"
        "<property name='gain14' value='1'/><property name='dumpInnerCup' value='28'/>"
        "<property name='dumpOuterCup' value='29'/>");
  d.write("int_out_beam_image_samples", 7);
  d.write("int_out_encoder_per_hole", 2);
  d.write("analog_out_dose_cup_radius", 0);
  d.write("analog_out_target_dose", 1e30);
  std::atomic<int> progress{0};
  std::atomic<int> actionsWritten{0};
  std::thread samples([&] {
    while (actionsWritten.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 4000; ++i) {
      std::vector<uint32_t> words(42, 0x3f000000u);  // 0.5
      // Counts 0 to 59 at 2 per hole cover 30 holes and then wrap, so action 7 has dumps to
      // process while the modes change.
      words[33] = static_cast<uint32_t>(i % 60);
      d.sample(words, 1000 + i);
      // Set after the sample has been handed over, so 4000 means that all samples are through.
      progress = i + 1;
    }
  });
  const int leaving[] = {2, 1, 7, 0};
  const int dosimetry[] = {4, 6, 5, 3};
  // Runs until the last sample is in, not for a fixed number of rounds, so actions overlap the
  // samples however fast either thread is.
  for (int i = 0; progress.load() < 4000; ++i) {
    d.write("int_out_action", progress.load() < 2000 ? leaving[i % 4] : dosimetry[i % 4]);
    ++actionsWritten;
  }
  samples.join();
  // Where the loop stops depends on timing, and it may end before a dosimetry action was written.
  // One more action 3 after the join makes the final mode 4 in either case.
  d.write("int_out_action", 3);
  EXPECT_EQ(d.device->mode(), 4);
  EXPECT_EQ(d.r["int_in_mode"].intValue(), 4);
}

}  // namespace controlr88xtest_cpp
