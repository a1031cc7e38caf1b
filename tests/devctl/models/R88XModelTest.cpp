// The R88X on the model frame without a device: each command's checks with
// the codes and texts the device's users see, what reaches the
// implementation object after them (normalised), the queued road with its
// payload lengths, the observer's dispatch and the device-side record
// service with its histories.
#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "FailingBlocks.h"
#include "KELLoopMessage.h"
#include "R88X.h"
#include "StampedLines.h"
#include "XMLNode.h"

namespace r88xmodeltest_cpp {

using testsupport::eventually;

namespace {

// The implementation object behind a running R88X: records what reaches it.
struct Recorder : AbstractR88X {
  // Guards the call list, which queued commands extend on the device's messaging thread while a
  // test reads it.
  std::mutex lock;
  std::vector<std::string> calls;
  // The last arguments received. The overrides that keep one store it before they call Note, so a
  // test that finds the call in the list also finds its argument in place.
  R88XVariableConfiguration configuration{};
  R88XAnalogOutputWaveform waveform{};
  int calibrateArgument = 0;
  R88XRange calibrateRange = R88XRange0;

  // Logs the call and answers with success. A status of 0 in the tests below therefore comes from
  // here, after the model's own checks have let the command through.
  bool Note(const std::string& call, KEL_Return* result) {
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(call);
    result->Status = None;
    return true;
  }
  // Hands out a copy made under the lock, so a test can compare it at leisure while the messaging
  // thread goes on appending.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> guard(lock);
    return calls;
  }
  bool SetConfiguration(const R88XVariableConfiguration& c, KEL_Return* r) override {
    configuration = c;
    return Note("SetConfiguration", r);
  }
  bool SaveConfiguration(KEL_Return* r) override { return Note("SaveConfiguration", r); }
  bool SetOutput(const R88XOutput&, KEL_Return* r) override { return Note("SetOutput", r); }
  bool SetEncoderConfiguration(const R88XEncoderConfiguration&, KEL_Return* r) override {
    return Note("SetEncoderConfiguration", r);
  }
  bool SetOutputWaveform(const R88XAnalogOutputWaveform& w, KEL_Return* r) override {
    waveform = w;
    return Note("SetOutputWaveform", r);
  }
  bool Calibrate(int argument, R88XRange range, KEL_Return* r) override {
    calibrateArgument = argument;
    calibrateRange = range;
    return Note("Calibrate", r);
  }
  bool ClearCalibration(KEL_Return* r) override { return Note("ClearCalibration", r); }
  bool ZeroEncoder(KEL_Return* r) override { return Note("ZeroEncoder", r); }
  bool SetCalibration(const R88XCalibrations&, KEL_Return* r) override {
    return Note("SetCalibration", r);
  }
  bool SetCompensation(const R88XCompensation&, KEL_Return* r) override {
    return Note("SetCompensation", r);
  }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}
};

// An R88X on a host, connected without the network, its proxy replaced by
// a recorder once started.
class BenchR88X : public R88X {
 public:
  BenchR88X() : R88X("r88x", "127.0.0.1", KEL_R88X, nullptr, nullptr) {}
  // Shuts down while the overrides below still apply: once this destructor is done, a virtual call
  // made by the base no longer reaches ShutdownComms here.
  ~BenchR88X() override { Shutdown(); }
  // Marks the device connected and opens nothing, which is enough for commands to be accepted.
  bool StartUpComms() override {
    setConnected(true);
    return true;
  }
  bool ShutdownComms() override {
    setConnected(false);
    return true;
  }
  // Swaps the recorder in and deletes the implementation it replaces. The caller gets a plain
  // pointer for reading and does not delete it. One test still reads the recorder after Shutdown,
  // so stopping the device must leave it alive.
  Recorder* Install() {
    auto* recorder = new Recorder;
    delete _impl.exchange(recorder);
    return recorder;
  }
};

class R88XCommands : public ::testing::Test {
 protected:
  // The order matters: the recorder has to go in after the start, as it takes the place of the
  // implementation a started device has.
  void SetUp() override {
    ASSERT_TRUE(device.StartUp());
    recorder = device.Install();
  }
  BenchR88X device;
  Recorder* recorder = nullptr;
};

// A record that passes the checks as it stands, in acquisition mode 0 and with all ranges 0. The
// cases change it in one or two places, so a refusal can be put down to that change.
R88XVariableConfiguration ValidConfiguration() {
  R88XVariableConfiguration c{};
  c.adcRate = 10000;
  c.conversionsPerSample = 10;
  // All 32 bits must be set, since a mask with a cleared bit is refused with -913.
  c.channelMask = 0xFFFFFFFF;
  // Three different non-zero values, so that a source cleared or swapped by a mode shows up. 3 is
  // also the highest source accepted; 4 is refused.
  c.startSource = 1;
  c.pauseSource = 2;
  c.stopSource = 3;
  c.polarityA = 1;
  c.polarityB = 1;
  c.stopCount = 100;
  c.burstCount = 500;
  // The filter and the calibration channel stand at their highest accepted values; 16 and 32 are
  // refused in the table below.
  c.filter = 15;
  c.calibrationChannel = 31;
  c.extraSelect = R88XExtraSelect{7, 0xABCD};  // carried, whatever its value
  return c;
}

// One row: a change to the valid record, the status and text expected, and an optional look at
// what arrived. A row without that look checks acceptance alone.
struct ConfigurationCase {
  const char* what;
  std::function<void(R88XVariableConfiguration&)> change;
  int status;        // 0: forwarded
  const char* text;  // on failure
  std::function<void(const R88XVariableConfiguration&)> forwarded =
      nullptr;  // what the device gets
};

// Fills the encoder part of the acquisition union and selects it with mode 7. Width and period
// share one word, width in the upper 16 bits: width 5 and period 4 give 0x00050004.
void SetEncoder(R88XVariableConfiguration& c, int32_t offset, uint32_t width, uint32_t period,
                uint32_t hr) {
  c.acquisition.mode = 7;
  c.acquisition.u.encoder = R88XEncoderAcquisition{offset, width << 16 | period, hr, 0};
}

// Limits are tried from both sides where it matters, for example 2000 and 1000000 accepted against
// 1999 and 1000001 refused. Rows with status 0 may also show how the mode rewrites fields before
// they are forwarded.
const ConfigurationCase kConfigurationCases[] = {
    {"ADC rate at its bounds", [](auto& c) { c.adcRate = 2000; }, 0, ""},
    {"ADC rate upper bound", [](auto& c) { c.adcRate = 1000000; }, 0, ""},
    {"ADC rate below", [](auto& c) { c.adcRate = 1999; }, -224, "ADC rate out of range."},
    {"ADC rate above", [](auto& c) { c.adcRate = 1000001; }, -224, "ADC rate out of range."},
    {"first fault wins",
     [](auto& c) {
       // Both fields are wrong. The answer is -224 for the rate and not -913 for the mask, so the
       // rate is looked at first.
       c.adcRate = 1;
       c.channelMask = 0;
     },
     -224, "ADC rate out of range."},
    {"0 conversions become 1", [](auto& c) { c.conversionsPerSample = 0; }, 0, "",
     [](const auto& c) { EXPECT_EQ(c.conversionsPerSample, 1u); }},
    {"65535 conversions", [](auto& c) { c.conversionsPerSample = 65535; }, 0, ""},
    {"65536 conversions", [](auto& c) { c.conversionsPerSample = 65536; }, -224,
     "Up to 65535 conversions per sample allowed."},
    {"a channel disabled", [](auto& c) { c.channelMask = 0x7FFFFFFF; }, -913,
     "Disabling channels not supported."},
    {"range 4", [](auto& c) { c.range[15] = 4; }, -224, "Invalid range."},
    {"negative range passes", [](auto& c) { c.range[3] = -1; }, 0, ""},
    {"analog input mode 2", [](auto& c) { c.analogInputMode = 2; }, -224,
     "Invalid analog input mode."},
    {"mode 0 keeps the sources", [](auto&) {}, 0, "",
     [](const auto& c) {
       // In mode 0 the three sources arrive as 1, 2 and 3, and the extra select comes through
       // unchanged.
       EXPECT_EQ(c.startSource, 1);
       EXPECT_EQ(c.pauseSource, 2);
       EXPECT_EQ(c.stopSource, 3);
       EXPECT_EQ(c.extraSelect.select, 7);
       EXPECT_EQ(c.extraSelect.value, 0xABCDu);
     }},
    {"mode 1 clears sources and polarities", [](auto& c) { c.acquisition.mode = 1; }, 0, "",
     [](const auto& c) {
       // The valid record holds 1, 2, 3, 1 and 1 here, none of them negative, so a sum of 0 means
       // that the mode cleared each one.
       EXPECT_EQ(c.startSource + c.pauseSource + c.stopSource + c.polarityA + c.polarityB, 0);
     }},
    {"mode 2", [](auto& c) { c.acquisition.mode = 2; }, 0, "",
     [](const auto& c) {
       // Mode 2 keeps the start source and clears the other two.
       EXPECT_EQ(c.startSource, 1);
       EXPECT_EQ(c.pauseSource + c.stopSource, 0);
     }},
    {"mode 3", [](auto& c) { c.acquisition.mode = 3; }, 0, "",
     [](const auto& c) {
       // Mode 3 clears the pause source and keeps the stop source; mode 5 below does the reverse.
       EXPECT_EQ(c.pauseSource, 0);
       EXPECT_EQ(c.stopSource, 3);
     }},
    {"mode 4: bursts of one", [](auto& c) { c.acquisition.mode = 4; }, 0, "",
     [](const auto& c) {
       // The 500 asked for is replaced by 1, and of the sources the start source alone remains.
       EXPECT_EQ(c.burstCount, 1u);
       EXPECT_EQ(c.pauseSource + c.stopSource, 0);
       EXPECT_EQ(c.startSource, 1);
     }},
    {"mode 5", [](auto& c) { c.acquisition.mode = 5; }, 0, "",
     [](const auto& c) {
       EXPECT_EQ(c.pauseSource, 2);
       EXPECT_EQ(c.stopSource, 0);
     }},
    {"sweep of 1024 points",
     [](auto& c) {
       // One more than the longest sweep accepted, 1023, with an averaging that is valid.
       c.acquisition.mode = 6;
       c.acquisition.u.sweep = R88XSweepAcquisition{1024, 1, 0, 0};
     },
     -224, "Sweep length out of range."},
    {"sweep averaging 0",
     [](auto& c) {
       // The length of 1024 is out of range here too, yet the text names the averaging, so the
       // averaging is checked before the length.
       c.acquisition.mode = 6;
       c.acquisition.u.sweep = R88XSweepAcquisition{1024, 0, 0, 0};
     },
     -224, "Sweep averaging out of range."},
    {"valid sweep: one conversion per sample",
     [](auto& c) {
       // Length and averaging are both at their upper limits. The 200 conversions are a legal
       // value that a sweep must still reduce to 1.
       c.acquisition.mode = 6;
       c.acquisition.u.sweep = R88XSweepAcquisition{1023, 65535, 5, 6};
       c.conversionsPerSample = 200;
     },
     0, "",
     [](const auto& c) {
       EXPECT_EQ(c.conversionsPerSample, 1u);
       EXPECT_EQ(c.pauseSource + c.stopSource, 0);
       // The sweep's own words must survive the normalisation of the fields around them.
       EXPECT_EQ(c.acquisition.u.sweep.sweepLength, 1023);
       EXPECT_EQ(c.acquisition.u.sweep.word2, 6u);
     }},
    {"encoder period below its width", [](auto& c) { SetEncoder(c, 0, 5, 4, 0); }, -224,
     "Encoder period out of range."},
    {"encoder period equal to its width", [](auto& c) { SetEncoder(c, 65535, 4, 4, 0xFFFFFF); }, 0,
     "",
     [](const auto& c) {
       // Encoder mode forces buffering on and clears the counts of 100 and 500 along with the
       // sources and polarities. The row's offset of 65535 and HR offset of 0xFFFFFF are the
       // largest accepted; one more of either is refused below.
       EXPECT_EQ(c.buffered, 1u);
       EXPECT_EQ(c.stopCount + c.burstCount, 0u);
       EXPECT_EQ(c.startSource + c.pauseSource + c.stopSource + c.polarityA + c.polarityB, 0);
     }},
    {"encoder width 0", [](auto& c) { SetEncoder(c, 0, 0, 4, 0); }, -224,
     "Encoder width out of range."},
    {"encoder offset negative", [](auto& c) { SetEncoder(c, -1, 1, 1, 0); }, -224,
     "Encoder offset out of range."},
    {"encoder offset 65536", [](auto& c) { SetEncoder(c, 65536, 1, 1, 0); }, -224,
     "Encoder offset out of range."},
    {"encoder HR offset", [](auto& c) { SetEncoder(c, 0, 1, 1, 0x1000000); }, -224,
     "Encoder HR offset out of range."},
    {"mode 8", [](auto& c) { c.acquisition.mode = 8; }, -224, "Invalid acquisition mode."},
    {"mode -1", [](auto& c) { c.acquisition.mode = -1; }, -224, "Invalid acquisition mode."},
    {"trigger source 4", [](auto& c) { c.pauseSource = 4; }, -224, "Invalid trigger source."},
    {"source 4 cleared by the mode",
     [](auto& c) {
       // Source 4 is refused in the row above, but mode 2 clears the pause source first. The
       // triggers are thus checked after the mode has rewritten them.
       c.pauseSource = 4;
       c.acquisition.mode = 2;
     },
     0, ""},
    {"polarity 2", [](auto& c) { c.polarityB = 2; }, -224, "Invalid trigger polarity."},
    {"stop count 65536", [](auto& c) { c.stopCount = 65536; }, -224, "Invalid burst size."},
    {"burst count 65536", [](auto& c) { c.burstCount = 65536; }, -224, "Invalid burst size."},
    {"filter 16", [](auto& c) { c.filter = 16; }, -224, "Invalid filter setting."},
    {"calibration channel 32", [](auto& c) { c.calibrationChannel = 32; }, -224,
     "Invalid calibration current channel."},
};

// Runs the table against one device. For each row it checks the answer, whether the command went
// on to the implementation, and that the record passed in was not altered.
TEST_F(R88XCommands, ConfigurationCheckAndNormalisation) {
  for (const ConfigurationCase& c : kConfigurationCases) {
    SCOPED_TRACE(c.what);
    R88XVariableConfiguration configuration = ValidConfiguration();
    c.change(configuration);
    const R88XVariableConfiguration asked = configuration;
    // The recorder is shared by the rows, so a row counts from where the previous one left off.
    const size_t before = recorder->Calls().size();
    // Starts with a data pointer, a data type and status 99 already set, so the expectations below
    // show that the command overwrites all three on success and on failure alike.
    KEL_Return result(&configuration, KEL_DataString, static_cast<KEL_Error>(99));
    const bool ok = device.SetConfiguration(configuration, &result);
    EXPECT_EQ(ok, c.status == 0);
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.DataType, KEL_DataNone);
    EXPECT_EQ(result.Data, nullptr);
    EXPECT_EQ(recorder->Calls().size(), before + (c.status == 0 ? 1 : 0)) << "nothing sent";
    if (c.status != 0) {
      EXPECT_EQ(result.Message, c.text);
      continue;
    }
    if (c.forwarded) c.forwarded(recorder->configuration);
    // Normalisation has to work on a copy. In mode 4, for instance, the recorder gets a burst
    // count of 1 while the record here must still say 500.
    EXPECT_EQ(std::memcmp(&configuration, &asked, sizeof asked), 0) << "the caller's record";
  }
}

// The three helpers below build a command from a few numbers and return it as a closure, so that a
// table row can hold the call itself and run it later.
TEST_F(R88XCommands, OutputEncoderAndWaveformChecks) {
  struct Case {
    const char* what;
    std::function<bool(KEL_Return*)> call;
    int status;
    const char* text;
  };
  // A NaN compares false with both limits, so a check that looks for values outside them lets it
  // pass. The first row below holds the model to that.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto output = [&](uint32_t actuators, uint32_t digitals, float a0, float a1, float a2) {
    // The numbers are captured by value because the helper has returned by the time a row runs.
    // The device is reached through the captured fixture pointer.
    return [=](KEL_Return* r) {
      R88XOutput o{};
      o.actuatorDigitals = actuators;
      o.digitals = digitals;
      o.analogOut[0] = a0;
      o.analogOut[1] = a1;
      o.analogOut[2] = a2;
      return device.SetOutput(o, r);
    };
  };
  // The arguments are source, index and maximum; the record's remaining fields are 0.
  auto encoder = [&](int32_t source, int32_t index, uint32_t max) {
    return [=](KEL_Return* r) {
      return device.SetEncoderConfiguration(R88XEncoderConfiguration{source, index, max, 0, 0, 0},
                                            r);
    };
  };
  auto waveform = [&](int32_t frequency, uint32_t length, std::vector<std::pair<int, float>> set) {
    return [=](KEL_Return* r) {
      // The record starts zeroed, so samples that are not listed in the set are 0 and a single
      // listed one makes a step up and a step down.
      auto w = std::make_unique<R88XAnalogOutputWaveform>();
      w->frequency = frequency;
      w->length = length;
      for (auto [index, value] : set) w->samples[index] = value;
      return device.SetOutputWaveform(*w, r);
    };
  };
  // Actuators up to 7, digitals up to 15 and outputs from -10 to 10 pass, limits included. The
  // text gives an output in six significant digits, so -10.1234567 reads -10.1235. With encoder
  // source 0 the index is not looked at, hence 9 passes. In the first-step row the samples go from
  // 5.0 to 0 and are still accepted.
  const Case cases[] = {
      {"outputs at their bounds", output(7, 15, -10.0f, 10.0f, nan), 0, ""},
      {"actuators 8", output(8, 0, 0, 0, 0), -224, "Invalid actuator digitals."},
      {"digitals 16", output(0, 16, 0, 0, 0), -224, "Invalid digitals."},
      {"second analog output 10.5", output(0, 0, 0, 10.5f, 0), -224,
       "Analog output 1 value 10.5 out of range."},
      {"third analog output", output(0, 0, 0, 0, -10.1234567f), -224,
       "Analog output 2 value -10.1235 out of range."},
      {"encoder index as its source", encoder(1, 1, 0), -224, "Invalid encoder index source."},
      {"encoder index 3", encoder(2, 3, 0), -224, "Invalid encoder index source."},
      {"encoder source 3", encoder(3, 0, 0), -224, "Invalid encoder source."},
      {"no encoder: any index", encoder(0, 9, 65535), 0, ""},
      {"encoder 1 with index 2", encoder(1, 2, 0), 0, ""},
      {"encoder maximum 65536", encoder(0, 0, 65536), -224, "Invalid max encoder value."},
      {"513 points, looked at before the frequency", waveform(0, 513, {}), -224,
       "Waveform length must be <= 512."},
      {"frequency 999", waveform(999, 0, {}), -224, "Waveform frequency out of range."},
      {"frequency 65536", waveform(65536, 0, {}), -224, "Waveform frequency out of range."},
      {"first step not looked at", waveform(1000, 512, {{0, 5.0f}}), 0, ""},
      {"steps past the length not looked at", waveform(65535, 10, {{10, 3.0f}}), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Refused commands must leave this count as it is, and accepted ones must raise it by exactly
    // one.
    const size_t before = recorder->Calls().size();
    KEL_Return result;
    EXPECT_EQ(c.call(&result), c.status == 0);
    EXPECT_EQ(result.Status, c.status);
    if (c.status != 0) {
      EXPECT_EQ(result.Message, c.text);
    }
    EXPECT_EQ(recorder->Calls().size(), before + (c.status == 0 ? 1 : 0));
  }

  // A waveform whose steps into 7 and 9 (and no others) are too large: both
  // are reported, then it fails.
  testsupport::captureStdout();
  KEL_Return result;
  EXPECT_FALSE(
      waveform(2000, 12, {{7, 0.2f}, {8, 0.15f}, {9, 0.3f}, {10, 0.25f}, {11, 0.2f}})(&result));
  // The steps of +0.2 into index 7 and +0.15 into index 9 are reported, while the falls of 0.05
  // into 8, 10 and 11 pass. Index 11 is the last one within the length of 12. The check goes on
  // after the first bad step, which is why there are two lines.
  EXPECT_EQ(testsupport::unstamped(testsupport::capturedStdout()),
            "bad waveform at index 7\nbad waveform at index 9\n");
  EXPECT_EQ(result.Status, -224);
  EXPECT_EQ(result.Message, "Waveform corrupted.");
}

// Gains of 1.0 with channel masks and offsets left at 0. A case then spoils single values of it.
R88XCalibrations ValidCalibrations() {
  R88XCalibrations c{};
  for (auto& block : c.range)
    for (float& g : block.gain) g = 1.0f;
  // Setting gain[0] of each HV block is enough for the record to pass.
  for (auto& hv : c.hv) hv.gain[0] = 1.0f;
  for (float& g : c.adc.gain) g = 1.0f;
  for (float& g : c.dac.gain) g = 1.0f;
  return c;
}

// Calibration records first, then compensation records. Both are refused with -222, unlike the
// -224 of the settings above, and the text tells which gain or offset was at fault.
TEST_F(R88XCommands, CalibrationAndCompensationChecks) {
  struct Case {
    const char* what;
    std::function<void(R88XCalibrations&)> change;
    const char* text;  // null: forwarded
  };
  const char* gain = "Gain is out of range. You may need to clear calibration.";
  const char* hvDac =
      "HV DAC gain is out of range. You may need to clear calibration or check jumpers.";
  const char* hvAdc =
      "HV ADC gain is out of range. You may need to clear calibration or check jumpers.";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case calibrations[] = {
      {"valid", [](auto&) {}, nullptr},
      {"bounds inclusive and NaN",
       [&](auto& c) {
         // Mask 7 selects channels 0 to 2, which hold the lower limit, the upper limit and a NaN.
         // All three pass, as does the NaN in the HV block.
         c.range[0].channelMask = 7;
         c.range[0].gain[0] = 0.9f;
         c.range[0].gain[1] = 1.1f;
         c.range[0].gain[2] = nan;
         c.hv[0].gain[0] = nan;
       },
       nullptr},
      {"unmasked range-0 channel not looked at", [](auto& c) { c.range[0].gain[4] = 5.0f; },
       nullptr},
      {"masked range-0 channel",
       [](auto& c) {
         // Bit 4 selects channel 4. The row above has 5.0 in the same channel without the bit and
         // passes, so the mask decides what is checked in range 0.
         c.range[0].channelMask = 1u << 4;
         c.range[0].gain[4] = 1.2f;
       },
       gain},
      {"other ranges not looked at",
       [](auto& c) {
         // A gain of 0.0 in range 2 passes although the mask selects every channel there.
         c.range[2].channelMask = 0xFFFFFFFF;
         c.range[2].gain[0] = 0.0f;
       },
       nullptr},
      {"bias DAC", [](auto& c) { c.hv[0].gain[0] = 0.5f; }, hvDac},
      {"bias ADC", [](auto& c) { c.hv[1].gain[0] = 1.2f; }, hvAdc},
      {"second bias ADC, disabled", [](auto& c) { c.hv[2].gain[0] = 0.0f; }, hvAdc},
      {"DAC", [](auto& c) { c.dac.gain[2] = 0.8f; },
       "DAC gain is out of range. You may need to clear calibration."},
      {"ADC", [](auto& c) { c.adc.gain[3] = 1.2f; },
       "ADC gain is out of range. You may need to clear calibration."},
      {"the order: range 0 before the DAC",
       [](auto& c) {
         // Both gains are wrong. The text for range 0 comes back, so that block is checked before
         // the HV DAC.
         c.range[0].channelMask = 1;
         c.range[0].gain[0] = 2.0f;
         c.hv[0].gain[0] = 0.0f;
       },
       gain},
  };
  for (const Case& c : calibrations) {
    SCOPED_TRACE(c.what);
    R88XCalibrations record = ValidCalibrations();
    c.change(record);
    KEL_Return result;
    EXPECT_EQ(device.SetCalibration(record, &result), c.text == nullptr);
    // A row without a text is one that must be accepted, so the text decides the expected status
    // as well.
    EXPECT_EQ(result.Status, c.text ? -222 : 0);
    if (c.text) {
      EXPECT_EQ(result.Message, c.text);
    }
  }
  // What the node starts with (bias gains 0.0) would not pass.
  KEL_Return initial;
  // The refusal names the HV DAC, which is checked after range 0, so the initial range gains have
  // already passed.
  EXPECT_FALSE(device.SetCalibration(device.calibrations(), &initial));
  EXPECT_EQ(initial.Message, hvDac);
  // The last gain of the last range starts at 1.0, and its mask selects no channel.
  EXPECT_EQ(device.calibrations().range[3].gain[31], 1.0f);
  EXPECT_EQ(device.calibrations().range[3].channelMask, 0u);

  struct CompensationCase {
    const char* what;
    int channel;
    float gain;
    float offset;
    const char* text;
  };
  // Gains from 0.1 to 2.0 are accepted, limits included. An offset of 1e-6 passes and 2e-6 fails
  // with either sign. In the last row the gain of 5.0 is wrong as well, but the offset is
  // reported, so it is looked at first.
  const CompensationCase compensations[] = {
      {"gain 2.0", 5, 2.0f, 0.0f, nullptr},
      {"gain 0.1 and offset 1e-6", 31, 0.1f, 1e-6f, nullptr},
      {"gain 2.01", 5, 2.01f, 0.0f, "Compensation gain is out of range."},
      {"gain 0.09", 0, 0.09f, 0.0f, "Compensation gain is out of range."},
      {"offset 2e-6", 31, 1.0f, 2e-6f, "Compensation offset is out of range."},
      {"offset before gain", 3, 5.0f, -2e-6f, "Compensation offset is out of range."},
  };
  for (const CompensationCase& c : compensations) {
    SCOPED_TRACE(c.what);
    R88XCompensation record{};  // the mask exempts nothing
    // Zero gains would be refused, so the channels a row does not touch are set to 1.0.
    for (float& g : record.gain) g = 1.0f;
    record.gain[c.channel] = c.gain;
    record.offset[c.channel] = c.offset;
    KEL_Return result;
    EXPECT_EQ(device.SetCompensation(record, &result), c.text == nullptr);
    EXPECT_EQ(result.Status, c.text ? -222 : 0);
    if (c.text) {
      EXPECT_EQ(result.Message, c.text);
    }
  }
}

// Covers the commands that go on without a check, the forms that return a plain status, and a
// device that has been stopped. The single call list at the end of the first half shows what got
// through, in order.
TEST_F(R88XCommands, UncheckedFormsForwardAndStoppedNodesSendNothing) {
  KEL_Return result;
  // The argument has no range check: -3 arrives as given.
  EXPECT_TRUE(device.Calibrate(-3, R88XRange2, &result));
  EXPECT_EQ(recorder->calibrateArgument, -3);
  EXPECT_EQ(recorder->calibrateRange, R88XRange2);
  EXPECT_EQ(device.ClearCalibration(), 0);
  EXPECT_EQ(device.ZeroEncoder(), 0);
  EXPECT_EQ(device.SaveConfiguration(), 0);
  // A call through the base class must reach the same implementation, which accounts for the
  // second SaveConfiguration in the list below.
  KELDeviceX5& base = device;
  EXPECT_TRUE(base.SaveConfiguration(&result)) << "the base's pair is the model's";
  R88XVariableConfiguration bad = ValidConfiguration();
  // The short form runs the same check as the long one. The refusal comes back as the return value
  // and leaves no entry in the list.
  bad.filter = 99;
  EXPECT_EQ(device.SetConfiguration(bad), -224);
  EXPECT_EQ(recorder->Calls(),
            (std::vector<std::string>{"Calibrate", "ClearCalibration", "ZeroEncoder",
                                      "SaveConfiguration", "SaveConfiguration"}));

  ASSERT_TRUE(device.Shutdown());
  // Status 77 is a marker: a stopped device returns false and must not write to the result.
  KEL_Return untouched(nullptr, KEL_DataNone, static_cast<KEL_Error>(77));
  EXPECT_FALSE(device.SetConfiguration(ValidConfiguration(), &untouched));
  EXPECT_FALSE(device.Calibrate(1, R88XRange0, &untouched));
  // The zero gains here would be refused with -222 on a running device. The marker stays, so the
  // device looks at whether it runs before it checks the record.
  EXPECT_FALSE(device.SetCompensation(R88XCompensation{}, &untouched));
  EXPECT_EQ(untouched.Status, 77);
  // Without a result object to leave alone, the short form reports a command that was not sent as
  // KEL_Timeout.
  EXPECT_EQ(device.SetOutput(R88XOutput{}), KEL_Timeout);
  EXPECT_EQ(recorder->Calls().size(), 5u);
}

// ---------------------------------------------------------------- queued commands

std::mutex g_mutex;
// Statuses in the order of completion. The list outlives a test, so each test that uses it clears
// it first.
std::vector<int> g_completions;

// Runs on the messaging thread and carries no state of its own, which is why the list and its lock
// sit at namespace scope.
void Completed(KEL_Return result) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_completions.push_back(result.Status);
}

// Sends raw command codes with payloads down the queue. A row is finished before the next one is
// sent, so completions and recorded calls can be matched to it.
TEST_F(R88XCommands, QueuedCommandsAndTheirPayloadLengths) {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_completions.clear();
  }
  struct Case {
    unsigned char code;
    const char* name;
    unsigned length;
    const char* reaches;  // null: nothing reaches the device
    int status;
  };
  // A payload must have the exact length of its record: 195 and 197 bytes both give -904, as the
  // configuration takes 196. The -222 row shows that the right length is not enough and that the
  // record's check runs on this road too. Codes 6, 7 and 99 complete with status 0 and reach
  // nothing.
  const Case cases[] = {
      {2, "R88X_SetConfiguration", 195, nullptr, -904},
      {2, "R88X_SetConfiguration", 197, nullptr, -904},
      {4, "R88X_SetEncoderConfiguration", 23, nullptr, -904},
      {5, "R88X_SetOutputWaveform", 2055, nullptr, -904},
      {10, "R88X_SetCalibration", 1141, nullptr, -904},
      {11, "R88X_SetOutput", 40, nullptr, -904},
      {12, "R88X_SetCompensation", 256, nullptr, -904},
      {5, "R88X_SetOutputWaveform", 2056, "SetOutputWaveform", 0},  // frequency 1000
      {4, "R88X_SetEncoderConfiguration", 24, "SetEncoderConfiguration", 0},
      {11, "R88X_SetOutput", 44, "SetOutput", 0},
      {12, "R88X_SetCompensation", 260, nullptr, -222},  // gains 0 fail the check
      {3, "R88X_SaveConfiguration", 0, "SaveConfiguration", 0},
      {8, "R88X_ClearCalibration", 0, "ClearCalibration", 0},
      {9, "R88X_ZeroEncoder", 0, "ZeroEncoder", 0},
      {6, "R88X_Calibrate", 8, nullptr, 0},
      {7, "R88X_Unknown", 0, nullptr, 0},
      {99, "R88X_Unknown", 4, nullptr, 0},
  };
  std::vector<int> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.length));
    // The payload is all zeros, so a record sent this way has zero in its fields unless a byte is
    // set below.
    std::vector<unsigned char> payload(c.length);
    // The low byte comes first: 0xE8 and 0x03 make 0x03E8, which is 1000, the lowest frequency
    // accepted. With a frequency of 0 the waveform would be refused and would not reach the
    // recorder.
    if (c.code == 5 && c.length == 2056) payload[1] = 0x03, payload[0] = 0xE8;  // 1000
    const size_t before = recorder->Calls().size();
    KELLoopOutMessage* m =
        device.GetLoopOutMessage(&device, 0, c.code, c.name, payload.data(), c.length,
                                 KEL_MessageControllerDevice, KEL_PriorityNormal);
    m->SetCallback(&Completed);
    ASSERT_TRUE(device.ProcessOutMessage(m));
    expected.push_back(c.status);
    // The completion arrives on another thread. Waiting for it here means that the call list is
    // settled for this row when it is read below.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> guard(g_mutex);
      return g_completions.size() == expected.size();
    }));
    const std::vector<std::string> calls = recorder->Calls();
    // The name is checked as well as the count, so a code that ends up at the wrong command is
    // noticed.
    if (c.reaches) {
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_EQ(calls.back(), c.reaches);
    } else {
      EXPECT_EQ(calls.size(), before);
    }
  }
  std::lock_guard<std::mutex> guard(g_mutex);
  EXPECT_EQ(g_completions, expected);
}

// Checks that the forms taking a priority and a callback copy the complete record to the other
// side of the queue, and that commands of equal priority arrive in the order given.
TEST_F(R88XCommands, AsynchronousFormsCarryTheirRecordsWhole) {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_completions.clear();
  }
  R88XVariableConfiguration configuration = ValidConfiguration();
  // Mode 4 turns the burst count of 500 into 1, which gives a visible sign that the queued record
  // went through normalisation.
  configuration.acquisition.mode = 4;
  auto waveform = std::make_unique<R88XAnalogOutputWaveform>();
  waveform->frequency = 4000;
  waveform->length = 512;
  // The samples repeat 0, 0.04, 0.08, so the steps are 0.04 up and 0.08 down, which the step check
  // accepts. The full 512 points are used so that a shortened copy would show in the comparison
  // below.
  for (unsigned i = 0; i < 512; ++i) waveform->samples[i] = 0.04f * (i % 3);
  ASSERT_TRUE(device.SetConfiguration(configuration, KEL_PriorityNormal, &Completed));
  ASSERT_TRUE(device.SetOutputWaveform(*waveform, KEL_PriorityNormal, &Completed));
  ASSERT_TRUE(device.ZeroEncoder(KEL_PriorityNormal, &Completed));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_completions.size() == 3;
  }));
  EXPECT_EQ(recorder->Calls(),
            (std::vector<std::string>{"SetConfiguration", "SetOutputWaveform", "ZeroEncoder"}));
  EXPECT_EQ(recorder->configuration.burstCount, 1u) << "checked on the messaging thread";
  EXPECT_EQ(recorder->configuration.extraSelect.value, 0xABCDu);
  // Compared byte by byte, up to the last sample.
  EXPECT_EQ(std::memcmp(&recorder->waveform, waveform.get(), sizeof *waveform), 0);
}

// ---------------------------------------------------------------- observer

class Observer : public R88XApplication {
 public:
  // What the handlers were given, in order. The test calls ProcessUpdates on its own thread, so
  // there is no lock.
  std::vector<std::string> seen;

 protected:
  bool Note(const std::string& what) {
    seen.push_back(what);
    return true;
  }
  bool ProcessSweepData(R88XSweepData* d) override {
    return Note("sweep " + std::to_string(d->pointsCount));
  }
  // Writes the first status word and the last current, so a sample decoded from its image wrongly
  // at either place gives a different text.
  bool ProcessData(R88XData* d) override {
    return Note("data " + std::to_string(d->status) + " " + std::to_string(d->current[31]));
  }
  bool ProcessVariableConfiguration(R88XVariableConfiguration* c) override {
    return Note("configuration " + std::to_string(c->adcRate));
  }
  bool ProcessOutput(R88XOutput* o) override {
    return Note("output " + std::to_string(o->digitals));
  }
  bool ProcessEncoderConfiguration(R88XEncoderConfiguration*) override { return Note("encoder"); }
  bool ProcessAnalogOutputWaveform(R88XAnalogOutputWaveform*) override { return Note("waveform"); }
  bool ProcessCalibration(R88XCalibrations*) override { return Note("calibration"); }
  bool ProcessHardwareConfiguration(R88XHardwareConfiguration*) override {
    return Note("hardware");
  }
  bool ProcessAuxiliaryReadbacks(R88XAuxiliaryReadbacks* a) override {
    return Note("aux " + std::to_string(a->hvVoltage));
  }
  bool ProcessCompensation(R88XCompensation*) override { return Note("compensation"); }
  // The IC readbacks travel inside the auxiliary record, so one item of type 134 leads to this
  // handler as well as to the one above.
  bool ProcessICReadbacks(R88XICReadbacks* ic) override {
    return Note("ic " + std::to_string(ic->word2));
  }
};

// Feeds items straight to the observer and checks three things for each: the answer, whether the
// update count moved, and, through the list at the end, which handler ran with what.
TEST(R88XObserver, EachRecordReachesItsHandlerAndIsCounted) {
  Observer observer;
  R88XOutput output{};
  output.digitals = 9;
  R88XVariableConfiguration configuration{};
  configuration.adcRate = 5000;
  R88XCompensation compensation{};
  R88XEncoderConfiguration encoder{};
  R88XCalibrations calibrations{};
  R88XHardwareConfiguration hardware{};
  R88XSweepData sweep{};
  sweep.pointsCount = 3;
  R88XAuxiliaryReadbacks aux{};
  aux.hvVoltage = 10.0f;
  aux.ic.word2 = 4;
  auto waveform = std::make_unique<R88XAnalogOutputWaveform>();
  R88XData sample{};
  // Appears in the expected list in decimal, as 1073741825.
  sample.status = 0x40000001;
  sample.current[31] = 0.62f;
  unsigned char image[177];
  R88XToImage(sample, image);

  struct Case {
    uint32_t type;
    void* record;     // record types
    unsigned length;  // the opaque sample's length
    bool answer;
    int counted;
  } cases[] = {
      {117, &output, 0, true, 1},   {118, &compensation, 0, true, 1},
      {128, nullptr, 176, true, 1}, {128, nullptr, 175, true, 1},  // counted, not handed on
      {129, &encoder, 0, true, 1},  {130, &configuration, 0, true, 1},
      {130, nullptr, 0, true, 1},   {131, &calibrations, 0, true, 1},
      {132, &hardware, 0, true, 1}, {133, &sweep, 0, true, 1},
      {134, &aux, 0, true, 1},      {135, waveform.get(), 0, true, 1},
      {136, &output, 0, false, 0},  // another model's record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(c.type);
    // A sample travels as bytes with a length; the other types travel as a pointer to the record.
    // The item must be filled to match its type.
    if (c.type == 128) {
      item.value.length = c.length;
      item.bytes = image;
    } else {
      item.value.pointer = c.record;
    }
    KEL_Return update(&item, item.type, None);
    const int before = observer.GetUpdateCount();
    EXPECT_EQ(observer.ProcessUpdates(&update), c.answer);
    EXPECT_EQ(observer.GetUpdateCount() - before, c.counted);
  }
  // Thirteen items leave eleven entries. The sample of 175 bytes, the configuration with a null
  // pointer and type 136 add none, while the auxiliary record adds two.
  EXPECT_EQ(observer.seen,
            (std::vector<std::string>{"output 9", "compensation", "data 1073741825 0.620000",
                                      "encoder", "configuration 5000", "calibration", "hardware",
                                      "sweep 3", "aux 10.000000", "ic 4", "waveform"}));
}

// ---------------------------------------------------------------- record service

struct Lent {
  // The outcome of asking a device for a record: the status, the size to send and the item that
  // refers to the data. The same item is needed to give the record back.
  KEL_Error status;
  unsigned size;
  DeviceData item;
};

// Asks as a post to an observer would. The type has to be in the item before the call, since it
// tells the device which record is wanted.
Lent Lend(R88X& device, uint32_t type) {
  Lent lent{};
  lent.item.type = static_cast<KEL_DataTypes>(type);
  lent.status = device.dataByType(&lent.item, &lent.size);
  return lent;
}

// Follows the changed flag of the records held once. Lending takes the flag down, and giving back
// puts it up again, so data whose post failed is offered once more.
TEST(R88XRecords, FixedRecordsConfigurationAndLatestSample) {
  R88X device("r88x", "127.0.0.1", KEL_R88X, nullptr, nullptr);
  EXPECT_EQ(device.deviceDescription(), "R88X Electrometer");
  EXPECT_EQ(device.numberOfLoops(), 2u);
  XMLNode node = XMLNode::createXMLTopNode("loopcontroller");
  device.toXML(&node, 1);
  EXPECT_STREQ(node.getAttribute("type"), "R88X");

  struct Fixed {
    uint32_t type;
    unsigned size;
  } fixed[] = {{117, 44}, {118, 260}, {129, 24}, {131, 1140}, {132, 184}, {134, 68}, {135, 2056}};
  for (const Fixed& f : fixed) {
    SCOPED_TRACE(f.type);
    Lent lent = Lend(device, f.type);
    EXPECT_EQ(lent.status, None);
    EXPECT_EQ(lent.size, f.size);
    EXPECT_NE(lent.item.value.pointer, nullptr);
    // The order of these three steps is the rule itself: the flag is down after the loan and up
    // after the return.
    EXPECT_FALSE(device.dataTypeChanged(lent.item.type));
    EXPECT_EQ(device.returnDataByType(&lent.item), None);
    EXPECT_TRUE(device.dataTypeChanged(lent.item.type));
  }

  // The configuration: only once valid, its flag cleared either way.
  R88XVariableConfiguration configuration = ValidConfiguration();
  // Storing does not make the configuration valid, so the loan is refused until
  // setConfigurationValid has been called.
  ASSERT_TRUE(device.records().Store(R88X::kConfigurationType, &configuration));
  EXPECT_EQ(Lend(device, 130).status, KEL_DataNotCollected);
  EXPECT_FALSE(device.dataTypeChanged(R88X::kConfigurationType));
  // Stored again because the refused loan above has already taken the flag down.
  device.records().Store(R88X::kConfigurationType, &configuration);
  device.setConfigurationValid(true);
  EXPECT_TRUE(device.dataTypeChanged(R88X::kConfigurationType));
  Lent lent = Lend(device, 130);
  ASSERT_EQ(lent.status, None);
  EXPECT_EQ(lent.size, 196u);
  EXPECT_EQ(static_cast<R88XVariableConfiguration*>(lent.item.value.pointer)->adcRate, 10000u);
  device.returnDataByType(&lent.item);
  EXPECT_TRUE(device.dataTypeChanged(R88X::kConfigurationType));

  // The latest sample: absent while its time is zero and bit 30 clear.
  EXPECT_EQ(Lend(device, 128).status, KEL_DataNotCollected);
  R88XData sample{};
  // The time stays zero, so bit 30 alone makes this sample count as present.
  sample.status = 1u << 30;
  sample.current[0] = 2.5f;
  device.StoreData(sample);
  // For samples the question itself takes the flag down: the first answer is true and the second
  // false. The loan that follows still succeeds, so it does not depend on the flag.
  EXPECT_TRUE(device.dataTypeChanged(R88X::kDataType));
  EXPECT_FALSE(device.dataTypeChanged(R88X::kDataType));
  lent = Lend(device, 128);
  ASSERT_EQ(lent.status, None);
  EXPECT_EQ(lent.size, 176u);
  EXPECT_EQ(lent.item.value.length, 176u);
  R88XData back;
  // A sample is lent as an image of 176 bytes, not as a struct, and has to be decoded before its
  // fields can be read.
  R88XFromImage(static_cast<const unsigned char*>(lent.item.bytes), &back);
  EXPECT_EQ(back.current[0], 2.5f);
  device.returnDataByType(&lent.item);
  EXPECT_TRUE(device.dataTypeChanged(R88X::kDataType));
  EXPECT_EQ(Lend(device, 133).status, KEL_DataNotCollected) << "no sweep history";
  EXPECT_FALSE(device.dataTypeChanged(R88X::kSweepDataType));

  // An acquisition's start clears the latest sample.
  KELLoopInMessage9Bit reply(16);
  // The return above left the flag up, so the start has to clear both the sample and its flag.
  device.ProcessInitiate(&reply);
  EXPECT_EQ(Lend(device, 128).status, KEL_DataNotCollected);
  EXPECT_FALSE(device.dataTypeChanged(R88X::kDataType));

  // The run state is bits 16-23 of the last status.
  DeviceStatus status;
  // 0x00AB0000 shifted right by 16 and cut to eight bits is 0xAB.
  status.status = 0x00AB0000;
  device.ProcessStatus(status);
  EXPECT_EQ(device.runState(), 0xAB);
  EXPECT_EQ(device.status() >> 16 & 0xFF, 0xABu);
}

// With a history, samples form a queue. Loans take them from the front, the status tells whether
// more are waiting, and returned ones go back to the front.
TEST(R88XRecords, SampleHistoryLendsOldestFirstAndTakesTheLastBack) {
  R88X device("r88x", "127.0.0.1", KEL_R88X, nullptr, nullptr);
  ASSERT_TRUE(device.CreateDataHistory(4));
  EXPECT_TRUE(device.dataTypeChanged(R88X::kDataType)) << "always, with a history";
  EXPECT_EQ(Lend(device, 128).status, KEL_DataNotCollected);
  // Five samples go into a history of four, so tag 1 is pushed out and tags 2 to 5 remain.
  for (uint32_t i = 1; i <= 5; ++i) {
    R88XData sample{};
    sample.tag = i;
    device.StoreData(sample);
  }
  // Decodes the image at the time of the call, so reading the same item twice shows whether a
  // later loan has overwritten it.
  auto tag = [](const Lent& lent) {
    R88XData d;
    R88XFromImage(static_cast<const unsigned char*>(lent.item.bytes), &d);
    return d.tag;
  };
  Lent a = Lend(device, 128), b = Lend(device, 128);
  EXPECT_EQ(a.status, KEL_MoreQueued);
  EXPECT_EQ(tag(a), 2u) << "the oldest was dropped";
  EXPECT_EQ(tag(b), 3u);
  EXPECT_EQ(tag(a), 2u) << "an earlier item of the same post stays whole";
  // A failed post gives them back, last first.
  device.returnDataByType(&b.item);
  device.returnDataByType(&a.item);
  Lent c = Lend(device, 128), d = Lend(device, 128), e = Lend(device, 128);
  EXPECT_EQ(tag(c), 2u);
  EXPECT_EQ(tag(d), 3u);
  // This is tag 4, with tag 5 still waiting. The loan of tag 5 then reports None, as it empties
  // the history.
  EXPECT_EQ(e.status, KEL_MoreQueued);
  Lent f = Lend(device, 128);
  EXPECT_EQ(tag(f), 5u);
  EXPECT_EQ(f.status, None);
  EXPECT_EQ(Lend(device, 128).status, KEL_DataNotCollected);
  // One sample is put in so that the abort has something to remove.
  device.StoreData(R88XData{});
  KELLoopInMessage9Bit reply(16);
  device.ProcessAbort(&reply);
  EXPECT_EQ(Lend(device, 128).status, KEL_DataNotCollected);
}

std::mutex g_freeLock;
// Addresses of the freed records, kept for counting and comparing; the memory behind them is gone.
std::vector<unsigned char*> g_freed;
// The history's release function. It notes the address before the memory is given up and holds the
// lock just for the list.
void FreeRecord(unsigned char* record) {
  {
    std::lock_guard<std::mutex> guard(g_freeLock);
    g_freed.push_back(record);
  }
  delete[] record;
}
size_t Freed() {
  std::lock_guard<std::mutex> guard(g_freeLock);
  return g_freed.size();
}

// Follows the ownership of sweep records. A true answer from StoreSweep passes the record to the
// device, and the count of freed records then accounts for each of them up to the destructor.
TEST(R88XRecords, SweepHistoryKeepsEightAndFreesWhatItDrops) {
  {
    std::lock_guard<std::mutex> guard(g_freeLock);
    g_freed.clear();
  }
  {
    // The inner block ends the device before the last count is taken.
    R88X device("r88x", "127.0.0.1", KEL_R88X, nullptr, nullptr);
    unsigned char* unkept = new unsigned char[16];
    EXPECT_FALSE(device.StoreSweep(R88XSweepData{}, unkept, unkept)) << "no history: the caller's";
    delete[] unkept;
    ASSERT_TRUE(device.CreateSweepHistory(&FreeRecord));
    // A second history is refused while the first is in place.
    EXPECT_FALSE(device.CreateSweepHistory(&FreeRecord));
    for (uint32_t s = 0; s < 11; ++s) {
      // The sweeps have 1, 2, 3, 1, 2, 3 points and so on, so that a size taken from the wrong
      // sweep does not fit.
      const uint32_t points = s % 3 + 1;
      // A record is a head of 48 bytes followed by 128 bytes per point, which is 32 floats. Three
      // points take 432 bytes.
      auto* record = new unsigned char[48 + 128 * points];
      auto* blocks = reinterpret_cast<float*>(record + 48);
      // Fills the points with the sweep's own number, so a head paired with another sweep's record
      // is found out.
      for (uint32_t k = 0; k < 32 * points; ++k) blocks[k] = static_cast<float>(s);
      R88XSweepData head{};
      head.tag = s;
      head.pointsCount = points;
      ASSERT_TRUE(device.StoreSweep(head, record, record + 48));
    }
    EXPECT_EQ(device.sweepsHeld(), 8u);
    EXPECT_EQ(Freed(), 3u) << "the three oldest dropped";
    EXPECT_TRUE(device.dataTypeChanged(R88X::kSweepDataType));
    std::vector<Lent> post;
    for (int i = 0; i < 3; ++i) post.push_back(Lend(device, 133));
    EXPECT_EQ(post[0].status, KEL_MoreQueued);
    for (size_t i = 0; i < post.size(); ++i) {
      auto* sweep = static_cast<R88XSweepData*>(post[i].item.value.pointer);
      // Sweeps 0 to 2 were dropped, so the first one lent is number 3.
      const uint32_t s = static_cast<uint32_t>(i) + 3;
      EXPECT_EQ(sweep->tag, s);
      EXPECT_EQ(sweep->pointsCount, s % 3 + 1);
      // Sweeps 3, 4 and 5 have 1, 2 and 3 points, so the sizes are 184, 312 and 440.
      EXPECT_EQ(post[i].size, sweep->pointsCount * 128 + 56);
      EXPECT_EQ(sweep->points[sweep->pointsCount - 1].current[31], static_cast<float>(s));
    }
    // Nothing but the loans ran on the device since the count stood at 3, so lending itself frees
    // the records. The points read above therefore no longer lie in them.
    EXPECT_EQ(Freed(), 6u) << "lent sweeps leave the history with their records";
    EXPECT_EQ(device.returnDataByType(&post[2].item), None);
    // Unlike a sample, a sweep is not put back: the call answers None, and 8 less the 3 lent
    // remain.
    EXPECT_EQ(device.sweepsHeld(), 5u) << "nothing given back";
  }
  EXPECT_EQ(Freed(), 11u) << "the destructor frees the rest";
}

// The sweeps and their records are two rings kept in step: when either has
// no memory for the next one, neither takes it, and the record is freed and
// counted. Sweeps stored afterwards still point at their own records (ASan
// sees a record freed early or twice, or one never freed).
TEST(R88XRecords, ASweepEitherRingHasNoMemoryForIsFreedAndCounted) {
  // The ring that gets no memory is chosen by the size of what it stores, a sweep head or a record
  // pointer.
  const struct {
    const char* name;
    size_t refusedRecord;
  } cases[] = {
      {"the sweep ring refuses", sizeof(R88XSweepData)},
      {"the record ring refuses", sizeof(unsigned char*)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(g_freeLock);
      g_freed.clear();
    }
    // Outlives the device, so that it can be compared with the freed list after the destructor has
    // run.
    std::vector<unsigned char*> stored;
    auto sweep = [&](R88X& device, uint32_t s) {
      auto* record = new unsigned char[48 + 128];
      auto* blocks = reinterpret_cast<float*>(record + 48);
      for (uint32_t k = 0; k < 32; ++k) blocks[k] = static_cast<float>(s);
      R88XSweepData head{};
      head.tag = s;
      head.pointsCount = 1;
      // Noted before the call, because StoreSweep may already have freed the record when it
      // returns.
      stored.push_back(record);
      return device.StoreSweep(head, record, record + 48);
    };
    {
      R88X device("r88x", "127.0.0.1", KEL_R88X, nullptr, nullptr);
      ASSERT_TRUE(device.CreateSweepHistory(&FreeRecord));
      // Set up after the history has been created, so that the refusals hit the storing of sweeps.
      testsupport::FailingBlocks failing(c.refusedRecord);
      testsupport::captureStderr();
      // True means that the device has taken the record, not that the sweep is in the history. A
      // caller must not free it even when the sweep is lost.
      EXPECT_TRUE(sweep(device, 100)) << "taken over, and freed";
      EXPECT_TRUE(sweep(device, 101));
      const std::string log = testsupport::capturedStderr();
      EXPECT_EQ(device.sweepsHeld(), 0u);
      EXPECT_EQ(device.sweepsLost(), 2u);
      EXPECT_EQ(Freed(), 2u);
      // Two sweeps are lost but one line is written, at the first loss, which is why it counts 1.
      EXPECT_EQ(log, "r88x: sweep history: out of memory, record lost (1 lost so far)\n")
          << "one line for the burst";
      failing.Grant(2);
      // Ten sweeps go into room for eight, so 0 and 1 are dropped. With the two lost earlier that
      // makes the four freed records expected below.
      for (uint32_t s = 0; s < 10; ++s) ASSERT_TRUE(sweep(device, s));
      EXPECT_EQ(device.sweepsHeld(), 8u);
      EXPECT_EQ(device.sweepsLost(), 2u);
      EXPECT_EQ(Freed(), 4u) << "the two lost and the two oldest dropped";
      // Every sweep kept is read through its own record.
      for (uint32_t s = 2; s < 10; ++s) {
        Lent lent = Lend(device, 133);
        // The last of the eight is lent with None, those before it with KEL_MoreQueued.
        ASSERT_TRUE(lent.status == None || lent.status == KEL_MoreQueued);
        auto* kept = static_cast<R88XSweepData*>(lent.item.value.pointer);
        EXPECT_EQ(kept->tag, s);
        EXPECT_EQ(kept->points[0].current[31], static_cast<float>(s));
      }
      // The loans have emptied both rings. This sweep shows that they still accept one, and it
      // leaves a record for the destructor to free.
      EXPECT_TRUE(sweep(device, 10));
    }
    std::lock_guard<std::mutex> guard(g_freeLock);
    std::vector<unsigned char*> freed = g_freed;
    // Records are freed in a different order than they were stored, so both lists are sorted. An
    // address that new hands out again stands in both lists equally often, so the comparison still
    // holds for the 13 records.
    std::sort(freed.begin(), freed.end());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(freed, stored) << "every record freed once";
  }
}

}  // namespace

}  // namespace r88xmodeltest_cpp
