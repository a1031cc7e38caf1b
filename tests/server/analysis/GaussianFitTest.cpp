// The Gaussian fit IDevice against numpy reference profiles: one and two
// peaks, the options and their rounding, and the checks of its inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "AnalysisFixture.h"
#include "analysis/gaussianfit.h"

namespace gaussianfittest_cpp {

namespace {

using namespace analysistest;

// One detector per set of options, all on the same sample input.
std::string detector(const std::string& name, int peaks, const char* threshold,
                     const char* channels, const char* weighting) {
  // The name prefixes each channel, so several detectors can share one set of inputs without their
  // outputs clashing. The second-peak channels are declared whatever num_peaks is, which lets a
  // test check that a one-peak fit leaves them alone. The options are passed as text so that a
  // test can also give values such as nan.
  const std::string n = name;
  return "<detector name=\"" + n +
         "\" type=\"gaussianfit\" hcc=\"hcc\" integrationtime=\"it\" "
         "current=\"q51\" biasrdbk=\"brb\" biascmd=\"bcmd\" initiate=\"ini\" "
         "signal_threshold_percent=\"" +
         threshold + "\" max_signal_channels=\"" + channels + "\" weighting=\"" + weighting +
         "\" num_peaks=\"" + std::to_string(peaks) +
         "\"><channels>"
         "<channel name=\"" +
         n +
         "_strips\" wire=\"variant_in_channels\"/>"
         "<channel name=\"" +
         n +
         "_data\" wire=\"analog[142]_in_gaussian_data\"/>"
         "<channel name=\"" +
         n +
         "_data_2\" wire=\"analog[142]_in_gaussian_data_2\"/>"
         "<channel name=\"" +
         n +
         "_options\" wire=\"analog[5]_out_regression_options\"/>"
         "<channel name=\"" +
         n +
         "_window\" wire=\"int_out_confidence_window\"/>"
         "<channel name=\"" +
         n +
         "_bias\" wire=\"analog_in_bias\"/>"
         "<channel name=\"" +
         n +
         "_mode\" wire=\"int_out_mode\"/>"
         "<channel name=\"" +
         n +
         "_position\" wire=\"analog_in_position\"/>"
         "<channel name=\"" +
         n +
         "_sigma\" wire=\"analog_in_sigma\"/>"
         "<channel name=\"" +
         n +
         "_amplitude\" wire=\"analog_in_amplitude\"/>"
         "<channel name=\"" +
         n +
         "_confidence\" wire=\"analog_in_confidence\"/>"
         "<channel name=\"" +
         n +
         "_position_2\" wire=\"analog_in_position_2\"/>"
         "<channel name=\"" +
         n +
         "_sigma_2\" wire=\"analog_in_sigma_2\"/>"
         "<channel name=\"" +
         n +
         "_amplitude_2\" wire=\"analog_in_amplitude_2\"/>"
         "<channel name=\"" +
         n +
         "_confidence_2\" wire=\"analog_in_confidence_2\"/>"
         "</channels></detector>";
}

// The channel names here are the ones each detector's attributes refer to: q51 carries the sample,
// it the integration time and brb the bias readback that settle() uses.
const std::string kInputs = R"(
      <memblock name="mb" type="memblock" size="2"><channels>
        <channel name="q51" wire="variant_out_1"/>
        <channel name="hcc" wire="analog_in_1"/>
        <channel name="it" wire="int_in_1"/>
        <channel name="brb" wire="analog_in_2"/>
        <channel name="bcmd" wire="analog_out_1"/>
        <channel name="ini" wire="digital_out_1"/>
      </channels></memblock>)";

// Runs four fits side by side on the same inputs and reads their results from their channels. Fits
// run on worker threads, so a test writes an input, calls settle() and only then compares. The
// engine is built anew for each test, so options changed in one don't reach the next.
class GaussianFitTest : public AnalysisFixture {
 protected:
  void SetUp() override {
    AnalysisFixture::SetUp();
    // g1 fits one peak, g2 two and g0 none, with equal options; g3 has a half width and weighting
    // that need rounding. An empty string from build() means that nothing was thrown.
    ASSERT_EQ(
        build(kInputs + detector("g1", 1, "10", "20", "1") + detector("g2", 2, "10", "20", "1") +
              detector("g3", 1, "20", "4.5", "1.49") + detector("g0", 0, "10", "20", "1")),
        "");
  }

  // The cast gives null for an unknown name or another kind of device, and callers use the result
  // without a check, so pass one of the names built in SetUp.
  std::shared_ptr<gaussianfit> fit(const std::string& name) {
    return std::dynamic_pointer_cast<gaussianfit>(m_engine->idevice(name));
  }

  // Waits until every worker has run what was posted before.
  void settle() {
    for (const char* name : {"g0", "g1", "g2", "g3"}) {
      // A new marker goes in through the bias readback and must come out on this device's bias
      // channel. It was posted after the test's own writes, so once it shows, those have been
      // handled. The marker must differ each time, or the old value would end the wait at once.
      channel("brb")->update(float(++m_marker));
      EXPECT_TRUE(eventually([&] {
        // Before the first readback the channel holds no float, so the kind is checked before the
        // value is read.
        const VantorDDS::PropertyValue v = channel(std::string(name) + "_bias")->value();
        return v._d() == VantorDDS::kind::Float && v.floatValue() == float(m_marker);
      }));
    }
  }

  int m_marker = 0;
};

// Compares each fit with numbers calculated outside the engine, then checks that the published
// record agrees with the separate channels.
TEST_F(GaussianFitTest, ReferenceProfilesGiveTheScriptsResults) {
  struct Run {
    const char* reference;
    const char* device;
  };
  const Run runs[] = {{"gauss_one_peak", "g1"},
                      {"gauss_two_peaks", "g2"},
                      {"gauss_rounded_options", "g3"},
                      {"gauss_plain_options", "g1"}};
  const std::vector<ReferenceCase> table = cases("gaussianfit");
  // Stops here if the reference file gained or lost a case; otherwise a new case would go
  // unchecked without notice.
  ASSERT_EQ(table.size(), 4u);
  // Sent once before the samples, since each record is expected to carry it at index 135.
  channel("it")->update(250);
  for (const Run& run : runs) {
    SCOPED_TRACE(run.reference);
    // Points into table, which outlives the loop body. It stays null if the name is not found, and
    // the assertion below catches that.
    const ReferenceCase* c = nullptr;
    for (const ReferenceCase& r : table)
      if (r.name == run.reference) c = &r;
    ASSERT_NE(c, nullptr);
    channel("q51")->update(sequence(c->samples));
    settle();
    const std::string d = run.device;
    const int peaks = int(c->param("peaks"));
    // The first peak's channels have no suffix and the second's end in _2, so one loop covers
    // both.
    for (int p = 0; p < peaks; ++p) {
      const std::string suffix = p == 0 ? "" : "_2";
      for (const char* key : {"position", "sigma", "amplitude", "confidence"}) {
        const float got = analog(d + "_" + key + suffix);
        EXPECT_TRUE(near(got, c->want(key + suffix), 5e-3)) << key << suffix << " " << got;
      }
      const std::vector<float> record = floatsOf(channel(d + "_data" + suffix)->value());
      ASSERT_EQ(record.size(), 142u);
      EXPECT_EQ(record[0], float(c->samples[0]));
      // A sample has 135 values, so index 135 is the first place behind them in a record of 142.
      // It holds the integration time, followed by the position at 136; the last two places repeat
      // samples 129 and 130.
      EXPECT_EQ(record[135], 250.0f);
      EXPECT_EQ(record[136], analog(d + "_position" + suffix));
      EXPECT_EQ(record[140], float(c->samples[129]));
      EXPECT_EQ(record[141], float(c->samples[130]));
    }
    EXPECT_EQ(floatsOf(channel(d + "_strips")->value()).size(), 128u);
    // The second peak is placed in whole-profile strips.
    if (peaks == 2) {
      // 64 is half of the 128 strips. A position counted from the start of the upper half would
      // come out below it.
      EXPECT_GE(analog(d + "_position_2"), 64.0f);
    }
  }
  // One peak publishes nothing on the second set; no peaks publish only the strips.
  EXPECT_EQ(channel("g1_data_2")->value()._d(), 0);
  EXPECT_EQ(channel("g0_data")->value()._d(), 0);
  EXPECT_EQ(floatsOf(channel("g0_strips")->value()).size(), 128u);
}

TEST_F(GaussianFitTest, OptionsArePublishedWithTheFirstReadbackAndChangedByWrites) {
  // The readback that settle() writes is also what makes each device publish its options for the
  // first time.
  settle();
  // Each IDevice published its own options and window.
  EXPECT_EQ(floatsOf(channel("g3_options")->value()),
            (std::vector<float>{20.0f, 4.5f, 1e-15f, 1e-14f, 1.49f}));
  EXPECT_EQ(floatsOf(channel("g1_options")->value()),
            (std::vector<float>{10.0f, 20.0f, 1e-15f, 1e-14f, 1.0f}));
  EXPECT_EQ(channel("g1_window")->value().intValue(), 1);

  channel("g1_options")->setValue(sequence({20, 4.5, 1e-15, 1e-14, 1.49}));
  channel("g1_window")->setIntValue(3);
  settle();
  // The device holds 4.5 as written, the same value a client reads back.
  EXPECT_EQ(fit("g1")->regressionOptionValues()[1], 4.5f);
  EXPECT_EQ(fit("g1")->confidenceWindowValue(), 3);
  EXPECT_EQ(channel("g1_window")->value().intValue(), 3);

  LogLines::clear();
  // The mode wire exists but takes no commands: the write itself reports failure, and the log
  // names the channel.
  EXPECT_FALSE(channel("g1_mode")->setIntValue(1));
  EXPECT_TRUE(LogLines::hasRefusal("g1_mode", "[gaussianfit]: error!!! int_out_mode"));
}

// A client's options and window are taken whole when the fit can use them,
// or refused whole with a line naming the channel; a refused write changes
// nothing.
TEST_F(GaussianFitTest, OptionsAndWindowsTheFitCannotUseAreRefused) {
  const float nan = std::nanf("");
  const float inf = INFINITY;
  // The limits apply after rounding, and halves go up. A half width of 0.5 becomes 1 and is taken,
  // 127.49 becomes 127, but 127.5 becomes 128 and is refused. A weighting of -0.5 becomes 0 and is
  // taken, while -0.51 becomes -1 and is refused. The values 1e10 and 3e9 lie beyond the int range
  // and must be refused as well, not wrapped into it.
  const struct {
    std::vector<double> options;  // an empty one: a scalar is written
    const char* refusal;          // null: taken
  } options[] = {
      {{20, 4.5, 1e-15, 1e-14, 1.49}, nullptr},
      {{-5, 0.5, -1, -1, -0.5}, nullptr},  // rounds to a half width of 1 and no weighting
      {{150, 127.49, 0, 0, 16.49}, nullptr},
      {{10, 20, 1e-15, 1e-14, 3}, nullptr},
      {{10, 20, 1e-15, 1e-14, 4}, nullptr},
      {{1, 2, 3, 4}, "regression variant value not size 5"},
      {{1, 2, 3, 4, 5, 6}, "regression variant value not size 5"},
      {{}, "regression variant value not size 5"},
      {{nan, 20, 1e-15, 1e-14, 1}, "signal threshold percent must be finite"},
      {{-inf, 20, 1e-15, 1e-14, 1}, "signal threshold percent must be finite"},
      {{10, 0.49, 1e-15, 1e-14, 1}, "half width must round to 1 to 127"},
      {{10, -5, 1e-15, 1e-14, 1}, "half width must round to 1 to 127"},
      {{10, 127.5, 1e-15, 1e-14, 1}, "half width must round to 1 to 127"},
      {{10, 1e10, 1e-15, 1e-14, 1}, "half width must round to 1 to 127"},
      {{10, nan, 1e-15, 1e-14, 1}, "half width must round to 1 to 127"},
      {{10, 20, nan, 1e-14, 1}, "minimum peak must be finite"},
      {{10, 20, 1e-15, inf, 1}, "minimum sum must be finite"},
      {{10, 20, 1e-15, 1e-14, -0.51}, "weighting must round to 0 to 16"},
      {{10, 20, 1e-15, 1e-14, 16.5}, "weighting must round to 0 to 16"},
      {{10, 20, 1e-15, 1e-14, 1e9}, "weighting must round to 0 to 16"},
      {{10, 20, 1e-15, 1e-14, 3e9}, "weighting must round to 0 to 16"},
      {{10, 20, 1e-15, 1e-14, nan}, "weighting must round to 0 to 16"},
  };
  // Makes sure that the options have been published once, so the first row has a real earlier
  // value to compare with.
  settle();
  for (const auto& c : options) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    const std::vector<float> before = floatsOf(channel("g1_options")->value());
    VantorDDS::PropertyValue written = sequence(c.options);
    // Setting the float turns the union from a sequence into a scalar, the one row that tests the
    // wrong kind instead of a wrong size.
    if (c.options.empty()) written.floatValue(4.0f);
    // Cleared for each row so that a refusal logged for an earlier row can't satisfy this one.
    LogLines::clear();
    EXPECT_EQ(channel("g1_options")->setValue(written), c.refusal == nullptr);
    settle();
    if (c.refusal == nullptr) {
      EXPECT_EQ(floatsOf(channel("g1_options")->value()), floatsOf(written));
      EXPECT_TRUE(LogLines::after("Error!").empty());
    } else {
      // Compared with the values from before the write, so a refusal after part of the options had
      // been stored would show.
      EXPECT_EQ(floatsOf(channel("g1_options")->value()), before);
      EXPECT_TRUE(
          LogLines::hasRefusal("g1_options", std::string("Error! gaussianfit ") + c.refusal + "!"));
    }
    // In both outcomes the options the fit uses must equal the ones clients see.
    const std::array<float, 5> held = fit("g1")->regressionOptionValues();
    EXPECT_EQ(std::vector<float>(held.begin(), held.end()),
              floatsOf(channel("g1_options")->value()));
  }
  // The fit still runs on the options taken last.
  channel("q51")->update(sequence(cases("gaussianfit").at(0).samples));
  settle();
  EXPECT_NE(analog("g1_position"), -10000.0f);

  // 0 and 127 are the limits. The 5 comes last among the taken ones, so a refused window that was
  // cut to a limit instead of ignored would show. The smallest int is written as a subtraction
  // because 2147483648 does not fit an int.
  const struct {
    int window;
    bool taken;
  } windows[] = {{0, true},
                 {127, true},
                 {5, true},
                 {-5, false},
                 {128, false},
                 {2147483647, false},
                 {-2147483647 - 1, false}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.window);
    const int before = fit("g1")->confidenceWindowValue();
    LogLines::clear();
    EXPECT_EQ(channel("g1_window")->setIntValue(w.window), w.taken);
    settle();
    EXPECT_EQ(fit("g1")->confidenceWindowValue(), w.taken ? w.window : before);
    EXPECT_EQ(channel("g1_window")->value().intValue(), w.taken ? w.window : before);
    // Compared in both directions: a refused window must log the line and a taken one must not.
    EXPECT_EQ(
        LogLines::hasRefusal("g1_window", "Error! gaussianfit confidence window must be 0 to 127!"),
        !w.taken);
  }
}

// The description's values pass the same check: what the fit cannot use
// stops the start-up, naming the attribute.
using GaussianDescriptionTest = AnalysisFixture;

// The rounding is that of the client writes: 0.5 passes as 1 and 0.4 fails as 0, while 16.4 passes
// as 16. Nan and inf fail earlier, when the attribute is read as a number, so their message is a
// different one.
TEST_F(GaussianDescriptionTest, ValuesTheFitCannotUseStopTheStartUp) {
  const std::string attribute = "error - gaussianfit attribute: ";
  const struct {
    const char* threshold;
    const char* channels;
    const char* weighting;
    int peaks;
    std::string error;  // "": built
  } table[] = {
      {"10", "20", "1", 1, ""},
      {"-5", "0.5", "16.4", 2, ""},
      {"10", "127.4", "0", 0, ""},
      // Not finite: the attribute does not parse as a number.
      {"nan", "20", "1", 1,
       "Could not parse value of attribute with the name "
       "'signal_threshold_percent' in node <detector> with name='g'"},
      {"inf", "20", "1", 1,
       "Could not parse value of attribute with the name "
       "'signal_threshold_percent' in node <detector> with name='g'"},
      {"10", "0.4", "1", 1, attribute + "max_signal_channels: half width must round to 1 to 127"},
      {"10", "-5", "1", 1, attribute + "max_signal_channels: half width must round to 1 to 127"},
      {"10", "1e10", "1", 1, attribute + "max_signal_channels: half width must round to 1 to 127"},
      {"10", "20", "1e9", 1, attribute + "weighting: weighting must round to 0 to 16"},
      {"10", "20", "3e9", 1, attribute + "weighting: weighting must round to 0 to 16"},
      {"10", "20", "-1", 1, attribute + "weighting: weighting must round to 0 to 16"},
      {"10", "20", "nan", 1,
       "Could not parse value of attribute with the name 'weighting' in "
       "node <detector> with name='g'"},
      {"10", "20", "1", 3, attribute + "num_peaks: num_peaks must be 0 to 2"},
      {"10", "20", "1", -1, attribute + "num_peaks: num_peaks must be 0 to 2"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.threshold) + " " + c.channels + " " + c.weighting + " " +
                 std::to_string(c.peaks));
    const std::string thrown =
        build(kInputs + detector("g", c.peaks, c.threshold, c.channels, c.weighting));
    EXPECT_EQ(thrown, c.error.empty() ? "" : "[EXCEPTION] " + c.error);
    // Each row uses the name g again, so the engine goes first and then the state shared between
    // engines, or the next build would meet leftovers.
    m_engine.reset();
    testsupport::resetEngineState();
  }
}

// A client handler that holds the fit's worker while it is closed.
class Gate : public KELClientHandler<channels::channel> {
 public:
  // Runs on the fit's worker when the position is published and blocks it there until open().
  // Waiting releases the mutex, so the test thread can still call the other methods meanwhile.
  // Once the gate is open, later calls count and pass straight through.
  void clientUpdate(channels::channel&) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_fits;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_open = true;
    // Two waits with different conditions share this one variable, so all waiters are woken and
    // each checks its own.
    m_changed.notify_all();
  }
  // Returns at once if n fits were already counted, so a fit that finishes before the call is not
  // missed.
  void awaitFits(int n) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_fits >= n; });
  }
  int fits() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_fits;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  // Both this and m_open are touched by the worker and the test thread, and are read and written
  // with m_mutex held.
  int m_fits = 0;
  bool m_open = false;
};

TEST_F(GaussianFitTest, AFitThatFallsBehindTakesTheNewestSampleOnly) {
  Gate gate;
  channel("g1_position")->addClientHandler(&gate);
  std::vector<double> sample = cases("gaussianfit").at(0).samples;
  // The first sample value ends up at index 0 of the record, so it serves as a serial number for
  // the sample that was fitted.
  sample[0] = 1;
  channel("q51")->update(sequence(sample));
  // Without this wait, a later sample could replace the first before its fit began, and the count
  // of fits would depend on timing.
  gate.awaitFits(1);  // the worker is held inside the first fit
  // 49 samples arrive while the worker is held; 2 to 49 must be skipped.
  for (int i = 2; i <= 50; ++i) {
    sample[0] = i;
    channel("q51")->update(sequence(sample));
  }
  // Must come before settle(), which waits for g1's worker and would time out while the gate is
  // closed.
  gate.open();
  settle();
  // One fit for the sample that was held and one for the newest, number 50.
  EXPECT_EQ(gate.fits(), 2);
  EXPECT_EQ(floatsOf(channel("g1_data")->value()).at(0), 50.0f);
  // The gate lives on this test's stack, so the channel must let go of it before the function
  // returns.
  channel("g1_position")->removeClientHandler(&gate);
}

// One value short of the 135 expected, and then a string in place of a sequence: neither may reach
// a fit.
TEST_F(GaussianFitTest, SamplesOfAnotherSizeOrKindPublishNothing) {
  LogLines::clear();
  channel("q51")->update(sequence(std::vector<double>(134, 1.0)));
  channel("q51")->update(std::string("not a sample"));
  settle();
  size_t reports = 0;
  for (const std::string& line : LogLines::all())
    if (line == "Error! Q51 variant value not size 135!") ++reports;
  // Two unusable updates were sent, yet exactly four of these lines are expected.
  EXPECT_EQ(reports, 4u);  // one per IDevice
  // Even the strips, which g0 publishes without fitting any peak, stay unset, so the sample is
  // checked before anything is derived from it.
  EXPECT_EQ(channel("g1_strips")->value()._d(), 0);
  EXPECT_EQ(channel("g1_position")->value()._d(), 0);
}

}  // namespace

}  // namespace gaussianfittest_cpp
