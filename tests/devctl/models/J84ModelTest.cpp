// The J84 model on a host without its device: the argument checks with
// their codes, texts and normalisations, the queued road's payload lengths,
// the observer and the records the device side keeps.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "J84.h"
#include "KELLoopMessage.h"
#include "XMLNode.h"

namespace j84modeltest_cpp {

using testsupport::eventually;

namespace {

// A J84 on a host whose comms come up without the network: connected, but
// the proxy has no client of the model program, so whatever passes the
// checks ends in 17 "Client not initialized.".
class OfflineJ84 : public J84 {
 public:
  OfflineJ84() : J84("j84", "127.0.0.1", KEL_J84, nullptr, nullptr) {}
  // Shutdown has to be called at this level: once ~J84 runs, the object is no longer an
  // OfflineJ84, and a virtual call would miss the ShutdownComms override below. A test that has
  // already shut the device down brings a second Shutdown here, so the call must tolerate being
  // repeated.
  ~OfflineJ84() override { Shutdown(); }
  bool StartUpComms() override {
    setConnected(true);
    return true;
  }
  bool ShutdownComms() override {
    setConnected(false);
    return true;
  }
};

// A configuration every check passes: positive windows, mode 0.
J84VariableConfiguration Valid() {
  // Value-initialisation zeroes every field not set below, so the trigger mode, the three sources,
  // the polarity and the sweep all start at 0. The table rows count on this, for instance where a
  // row sets only one source.
  J84VariableConfiguration c{};
  c.period = {1, 0};
  // All four channels get the same good window, 0.1 to 0.4. A row that spoils one channel
  // therefore gets its refusal from that channel alone.
  for (int i = 0; i < 4; ++i) {
    c.discriminatorLow[i] = 0.1f;
    c.discriminatorHigh[i] = 0.4f;
    c.analogOut[i] = 0;
  }
  // With a burst count of 0 the buffer size of 100 survives the check, as the first row expects. A
  // burst of 10 under an internal start would replace it.
  c.bufferSize = 100;
  c.burstCount = 0;
  return c;
}

const char* const kNotInitialized = "Client not initialized.";

// ---------------------------------------------------------------- configuration

struct ConfigurationCase {
  const char* what;
  // Applied to a fresh Valid() for each row, so rows do not influence one another and their order
  // is free. A row names only what differs from the valid configuration.
  std::function<void(J84VariableConfiguration&)> change;
  const char* refusal;  // null: passes (and reaches the proxy)
  // Inspects the copy that CheckConfiguration has normalised. It is called only for rows without a
  // refusal, so an expectation added to a refused row would never run. Rows that leave it out
  // check the verdict alone.
  std::function<void(const J84VariableConfiguration&)> sent = nullptr;
};

const ConfigurationCase kConfigurations[] = {
    {"valid as it stands", [](J84VariableConfiguration&) {}, nullptr,
     [](const J84VariableConfiguration& c) { EXPECT_EQ(c.bufferSize, 100u); }},
    {"channel 2 low above high",
     [](J84VariableConfiguration& c) {
       // Both limits have the same sign and lie within 5, which leaves their order as the only
       // broken rule.
       c.discriminatorLow[1] = 0.5f;
       c.discriminatorHigh[1] = 0.2f;
     },
     "Discriminator limit out of range."},
    {"channel 2 signs differ",
     [](J84VariableConfiguration& c) {
       // Numerically -0.2 is below 0.5, so this pair is in order; the refusal is about the signs
       // and has its own text.
       c.discriminatorLow[1] = -0.2f;
       c.discriminatorHigh[1] = 0.5f;
     },
     "Discriminator limit polarities do not match."},
    {"high limit exactly 0",
     [](J84VariableConfiguration& c) {
       // Zero is refused as a high limit even when the low limit equals it. An all-zero
       // configuration breaks the same rule on its first channel, which the queued test below
       // relies on for its -224.
       c.discriminatorLow[3] = 0;
       c.discriminatorHigh[3] = 0;
     },
     "Discriminator limit out of range."},
    {"negative window",
     [](J84VariableConfiguration& c) {
       // A negative window is ordered by magnitude: -0.1 is the low limit and -4.9 the high one,
       // although -4.9 is the smaller number. A plain low < high comparison would wrongly refuse
       // this row.
       c.discriminatorLow[0] = -0.1f;
       c.discriminatorHigh[0] = -4.9f;
     },
     nullptr},
    {"negative window beyond -5",
     [](J84VariableConfiguration& c) {
       c.discriminatorLow[0] = -0.1f;
       c.discriminatorHigh[0] = -5.1f;
     },
     "Discriminator limit out of range."},
    {"high limit above 5", [](J84VariableConfiguration& c) { c.discriminatorHigh[2] = 5.01f; },
     "Discriminator limit out of range."},
    {"analog output 5 passes", [](J84VariableConfiguration& c) { c.analogOut[2] = -5.0f; },
     nullptr},
    {"analog output above 5", [](J84VariableConfiguration& c) { c.analogOut[2] = 5.5f; },
     "Analog output limit out of range."},
    {"mode above 6 refused without a text", [](J84VariableConfiguration& c) { c.triggerMode = 7; },
     ""},
    {"mode 4, external start: burst forced to 1, buffer kept",
     [](J84VariableConfiguration& c) {
       // This mode uses neither pause nor stop, so sources 2 and 3 come out as 0, and the burst of
       // 10 becomes 1. The buffer stays at 1000 because the start source is not 0; the next row
       // shows the other outcome.
       c.triggerMode = J84::ExternalStartHold;
       c.startSource = 1;
       c.pauseSource = 2;
       c.stopSource = 3;
       c.burstCount = 10;
       c.bufferSize = 1000;
     },
     nullptr,
     [](const J84VariableConfiguration& c) {
       EXPECT_EQ(c.burstCount, 1u);
       EXPECT_EQ(c.bufferSize, 1000u);
       EXPECT_EQ(c.pauseSource, 0);
       EXPECT_EQ(c.stopSource, 0);
     }},
    {"mode 4, internal start: the forced burst sets the buffer",
     [](J84VariableConfiguration& c) {
       // The order of two normalisations shows here. The burst is first forced from 10 to 1, and
       // only then does the internal start copy the burst into the buffer, giving 1. Done the
       // other way round, the buffer would end up as 10.
       c.triggerMode = J84::ExternalStartHold;
       c.burstCount = 10;
       c.bufferSize = 1000;
     },
     nullptr,
     [](const J84VariableConfiguration& c) {
       EXPECT_EQ(c.burstCount, 1u);
       EXPECT_EQ(c.bufferSize, 1u);
     }},
    {"mode 0, internal start: buffer becomes the burst",
     [](J84VariableConfiguration& c) {
       c.burstCount = 10;
       c.bufferSize = 1000;
     },
     nullptr, [](const J84VariableConfiguration& c) { EXPECT_EQ(c.bufferSize, 10u); }},
    {"mode 1 clears the sources and the polarity",
     [](J84VariableConfiguration& c) {
       c.triggerMode = J84::Internal;
       // In mode 0 a pause and a stop source that are both 1 are refused for sharing a source. In
       // this mode the same pair has to pass and come out cleared.
       c.startSource = c.pauseSource = c.stopSource = 1;
       c.triggerPolarity = 1;
     },
     nullptr,
     [](const J84VariableConfiguration& c) {
       // One sum covers four fields: each was set to 1, so any field left uncleared makes the
       // total differ from 0.
       EXPECT_EQ(c.startSource + c.pauseSource + c.stopSource + c.triggerPolarity, 0);
     }},
    {"mode 3 keeps the stop source",
     [](J84VariableConfiguration& c) {
       // Pause and stop start out equal again, and only the one this mode uses survives. Mode 5
       // below is the mirror image, keeping pause and clearing stop.
       c.triggerMode = J84::ExternalStartStop;
       c.pauseSource = c.stopSource = 1;
     },
     nullptr,
     [](const J84VariableConfiguration& c) {
       EXPECT_EQ(c.pauseSource, 0);
       EXPECT_EQ(c.stopSource, 1);
     }},
    {"mode 5 keeps the pause source",
     [](J84VariableConfiguration& c) {
       c.triggerMode = J84::ExternalWindowed;
       c.pauseSource = c.stopSource = 1;
     },
     nullptr,
     [](const J84VariableConfiguration& c) {
       EXPECT_EQ(c.pauseSource, 1);
       EXPECT_EQ(c.stopSource, 0);
     }},
    {"mode 6 sweep 1 V to 2 V by 0.5 V",
     [](J84VariableConfiguration& c) {
       c.triggerMode = J84::DiscriminatorSweep;
       // After the leading pair the values are increment, start and end. From 1.0 in steps of 0.5
       // the sweep reaches 1.5 and then exactly 2.0, so the end lies on a whole step and must come
       // through unchanged.
       c.sweep = {{0, 500000000}, 0.5f, 1.0f, 2.0f};
       c.startSource = c.pauseSource = c.stopSource = 1;
       c.triggerPolarity = 1;
       c.accumulate = 1;
     },
     nullptr,
     [](const J84VariableConfiguration& c) {
       EXPECT_EQ(c.startSource + c.pauseSource + c.stopSource + c.triggerPolarity, 0);
       EXPECT_EQ(c.accumulate, 0);
       EXPECT_EQ(c.sweep.end, 2.0f);
     }},
    {"sweep increment 0.0004 V",
     [](J84VariableConfiguration& c) {
       c.triggerMode = J84::DiscriminatorSweep;
       c.sweep = {{0, 0}, 0.0004f, 1.0f, 2.0f};
     },
     "Sweep increment out of range."},
    {"sweep from 4.8 V",
     [](J84VariableConfiguration& c) {
       c.triggerMode = J84::DiscriminatorSweep;
       // The start of 4.8 is itself below 5, but a single step of 0.5 would already lead to 5.3.
       // The end of 5.0 is within the limit, and the refusal names the start.
       c.sweep = {{0, 0}, 0.5f, 4.8f, 5.0f};
     },
     "Sweep start is out of range."},
    {"sweep signs differ",
     [](J84VariableConfiguration& c) {
       c.triggerMode = J84::DiscriminatorSweep;
       c.sweep = {{0, 0}, 0.5f, -1.0f, 2.0f};
     },
     "Sweep start/end/increment polarities do not match."},
    {"sweep end beyond 5",
     [](J84VariableConfiguration& c) {
       c.triggerMode = J84::DiscriminatorSweep;
       c.sweep = {{0, 0}, 0.5f, 1.0f, 5.5f};
     },
     "Sweep end is out of range."},
    {"sweep end short of one step",
     [](J84VariableConfiguration& c) {
       c.triggerMode = J84::DiscriminatorSweep;
       // The first step from 1.0 leads to 1.5, past the end of 1.2, so not even one increment fits
       // between start and end.
       c.sweep = {{0, 0}, 0.5f, 1.0f, 1.2f};
     },
     "Sweep start and end are incompatible."},
    {"negative sweep -1 V to -2 V by -0.5 V",
     [](J84VariableConfiguration& c) {
       c.triggerMode = J84::DiscriminatorSweep;
       // A downward sweep is valid when all three values are negative: -1.0, -1.5, -2.0. The
       // leading pair is zero here and the row still passes, so that pair is not what gets the
       // other sweep rows refused.
       c.sweep = {{0, 0}, -0.5f, -1.0f, -2.0f};
     },
     nullptr},
    {"negative sweep ending above its start",
     [](J84VariableConfiguration& c) {
       c.triggerMode = J84::DiscriminatorSweep;
       // The signs agree, but steps of -0.5 from -2.0 move away from -1.0, so the end can never be
       // reached.
       c.sweep = {{0, 0}, -0.5f, -2.0f, -1.0f};
     },
     "Sweep start and end are incompatible."},
    {"source 4", [](J84VariableConfiguration& c) { c.stopSource = 4; }, "Invalid trigger source."},
    {"polarity 2", [](J84VariableConfiguration& c) { c.triggerPolarity = 2; },
     "Invalid trigger polarity."},
    {"pause and stop both BNC",
     [](J84VariableConfiguration& c) { c.pauseSource = c.stopSource = 1; },
     "Cannot use the same source for pause and stop trigger."},
    {"pause and stop both internal", [](J84VariableConfiguration& c) { c.pauseSource = 0; },
     nullptr},
    {"buffer 65536 with an external start",
     [](J84VariableConfiguration& c) {
       c.startSource = 1;
       // 65536 is one more than 16 bits can hold. An oversized buffer is refused with the same
       // text as an oversized burst, so the message alone does not say which of the two was wrong.
       c.bufferSize = 65536;
     },
     "Invalid burst size."},
    {"burst 65536", [](J84VariableConfiguration& c) { c.burstCount = 65536; },
     "Invalid burst size."},
    {"accumulate 7 becomes 0", [](J84VariableConfiguration& c) { c.accumulate = 7; }, nullptr,
     [](const J84VariableConfiguration& c) { EXPECT_EQ(c.accumulate, 0); }},
};

TEST(J84Checks, ConfigurationRulesAndNormalisations) {
  OfflineJ84 device;
  ASSERT_TRUE(device.StartUp());
  for (const ConfigurationCase& c : kConfigurations) {
    SCOPED_TRACE(c.what);
    J84VariableConfiguration configuration = Valid();
    c.change(configuration);
    // What the synchronous form would send.
    J84VariableConfiguration checked = configuration;
    KEL_Return verdict;
    // The check takes a pointer and writes its normalisations into the copy. The original
    // configuration stays as the row made it, so SetConfiguration below still receives the raw
    // values and has to do its own checking.
    const bool passes = J84::CheckConfiguration(&checked, &verdict);
    // The synchronous form: refused with -224 here, or handed to the proxy.
    KEL_Return result(reinterpret_cast<void*>(1), KEL_DataString, static_cast<KEL_Error>(77));
    // The call answers false whether the checks refuse the configuration or the proxy has no
    // client. Only the status and the text in the result tell the two apart.
    EXPECT_FALSE(device.SetConfiguration(configuration, &result));
    // Tests for a null pointer, not for an empty text: the row with mode 7 has "" as its refusal
    // and belongs in this branch.
    if (c.refusal) {
      EXPECT_FALSE(passes);
      EXPECT_EQ(result.Status, KEL_IllegalParameter);
      EXPECT_EQ(result.Message, c.refusal);
      // The result was created with a non-null pointer, a string type and status 77. A refusal
      // therefore has to overwrite every field, not just the status, to pass these checks.
      EXPECT_EQ(result.Data, nullptr);
      EXPECT_EQ(result.DataType, KEL_DataNone);
    } else {
      EXPECT_TRUE(passes) << verdict.Message;
      EXPECT_EQ(result.Status, KEL_NoDevice);
      EXPECT_EQ(result.Message, kNotInitialized);
      if (c.sent) c.sent(checked);
    }
  }
}

TEST(J84Checks, EncoderMaximumAndUncheckedCommands) {
  OfflineJ84 device;
  ASSERT_TRUE(device.StartUp());
  struct Case {
    // The limit lies between 65535, the last value accepted, and 65536. The row with 0xFFFFFFFF
    // makes sure the value is compared as unsigned: read as a signed number it would be -1 and
    // slip under the limit.
    uint32_t maxValue;
    KEL_Error status;
    const char* message;
  } cases[] = {
      {0, KEL_NoDevice, kNotInitialized},
      {65535, KEL_NoDevice, kNotInitialized},
      {65536, KEL_IllegalParameter, "Invalid max encoder value."},
      {0xFFFFFFFF, KEL_IllegalParameter, "Invalid max encoder value."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maxValue);
    J84EncoderConfiguration encoder{c.maxValue, 1, 0, 1, 0};
    KEL_Return result;
    EXPECT_FALSE(device.SetEncoderConfiguration(encoder, &result));
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Message, c.message);
  }
  // The rest go to the device as they are.
  const std::vector<std::function<bool(KEL_Return*)>> unchecked = {
      [&](KEL_Return* r) {
        // The negative and large arguments in this list are deliberate. Each call must still end
        // in 17 rather than -224, which shows that the model passes them on without judging them.
        return device.SetTestPulseConfiguration({{1, 1, 1, 1}, -5, -9}, r);
      },
      [&](KEL_Return* r) { return device.ZeroEncoder(r); },
      [&](KEL_Return* r) { return device.CalibrateDiscriminators(-3, r); },
      [&](KEL_Return* r) { return device.CalibrateHV(99, r); },
      [&](KEL_Return* r) { return device.ClearCalibration(r); },
      [&](KEL_Return* r) { return device.ClearOverflow(-7, r); },
      [&](KEL_Return* r) { return device.SaveConfiguration(r); },
  };
  for (size_t i = 0; i < unchecked.size(); ++i) {
    // The lambdas carry no names, so a failure is identified by its position in the list: 0 is the
    // test pulse, 6 is SaveConfiguration.
    SCOPED_TRACE(i);
    KEL_Return result;
    EXPECT_FALSE(unchecked[i](&result));
    EXPECT_EQ(result.Status, KEL_NoDevice);
  }
  // A stopped node sends nothing and leaves the result alone; its blocking
  // forms say 4.
  ASSERT_TRUE(device.Shutdown());
  // 77 is a marker no call here produces. If it is still there afterwards, the stopped device has
  // not written to the result at all.
  KEL_Return untouched(nullptr, KEL_DataNone, static_cast<KEL_Error>(77));
  EXPECT_FALSE(device.SetConfiguration(Valid(), &untouched));
  EXPECT_FALSE(device.ZeroEncoder(&untouched));
  EXPECT_EQ(untouched.Status, 77);
  // This overload takes no result and returns the code itself, so a stopped device has to be
  // reported through the return value. The forms above can only answer false.
  EXPECT_EQ(device.SetConfiguration(Valid()), KEL_Timeout);
  EXPECT_EQ(device.SaveConfiguration(), KEL_Timeout);
}

// ---------------------------------------------------------------- calibration

J84Calibrations Gains(float dac, float adc) {
  // Blocks 3 and 4 carry the DAC and ADC gains; everything else stays zero. All four channels
  // receive the same pair, but the calibration test gives only channel 3 a supply, so the gains of
  // the others are not judged.
  J84Calibrations c{};
  for (int i = 0; i < 4; ++i) {
    c.block[3].gain[i] = dac;
    c.block[4].gain[i] = adc;
  }
  return c;
}

TEST(J84Checks, CalibrationWindowsAgainstTheHardware) {
  // Each refused row below has exactly one gain outside its window, so the text shows which of the
  // two checks caught it.
  const char* const kDac = "HV DAC gain is out of range.  Check jumpers.";
  const char* const kAdc = "HV ADC gain is out of range.  Check jumpers.";
  struct Case {
    const char* what;
    // Selects the ADC window: fixed for kind 0, scaled from the supply for kind 1. The DAC window
    // follows the supply for both kinds.
    int32_t kind;
    int32_t supply;  // on channel 3; the others have none
    // For a supply of 3000 the nominal DAC gain is 32767 / 3000 = 10.92, with a window from 9.83
    // to 12.01. The kind 1 ADC window runs from 0.0824 to 0.1007, so 0.0916 passes and 0.101 does
    // not. With -3000 the same bounds turn negative, and -0.1007 becomes the lower one.
    float dac, adc;
    const char* refusal;
  } cases[] = {
      // 32767 / 1000 = 32.767: the DAC window is 29.49 to 36.04.
      {"no supply: anything", 0, 0, -1e9f, 1e9f, nullptr},
      {"kind 0 in both windows", 0, 1000, 32.767f, 0.1f, nullptr},
      {"DAC just below 0.9", 0, 1000, 29.45f, 0.1f, kDac},
      {"DAC just above 1.1", 0, 1000, 36.1f, 0.1f, kDac},
      {"kind 0 ADC fixed window, low edge", 0, 1000, 32.767f, 0.0915547f, nullptr},
      {"kind 0 ADC below its window", 0, 1000, 32.767f, 0.0915f, kAdc},
      {"kind 0 ADC above its window", 0, 1000, 32.767f, 0.112f, kAdc},
      // Kind 1: the ADC window is supply x 0.9 / 32767 to supply x 1.1 / 32767.
      {"kind 1 ADC inside", 1, 3000, 10.92f, 0.0916f, nullptr},
      {"kind 1 ADC above", 1, 3000, 10.92f, 0.101f, kAdc},
      // A negative supply: the set point carries its sign, and the readback
      // window's bounds are taken smaller first.
      {"negative supply inside both", 1, -3000, -10.92f, -0.0916f, nullptr},
      {"negative supply, DAC of the wrong sign", 1, -3000, 10.92f, -0.0916f, kDac},
      {"negative supply, ADC of the wrong sign", 1, -3000, -10.92f, 0.0916f, kAdc},
      {"NaN gain", 0, 1000, std::nanf(""), 0.1f, kDac},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh device for each row, so that no supply stored by an earlier row can take part in the
    // check.
    OfflineJ84 device;
    J84HardwareConfiguration hardware{};
    // Index 2 is channel 3, because the arrays count from 0. The other channels keep a supply of
    // 0, for which any gain is accepted.
    hardware.hvKind[2] = c.kind;
    hardware.hvSupply[2] = c.supply;
    // SetCalibration is given only the gains. The supplies they are measured against come from
    // this stored hardware record, so it has to be in place before the call.
    ASSERT_TRUE(device.records().Store(J84::kHardwareConfigurationType, &hardware));
    ASSERT_TRUE(device.StartUp());
    KEL_Return result;
    EXPECT_FALSE(device.SetCalibration(Gains(c.dac, c.adc), &result));
    // The NaN row belongs here as a refusal. Every ordered comparison with NaN is false, so the
    // check has to ask whether a gain lies inside its window; asking whether it lies outside would
    // let NaN through.
    if (c.refusal) {
      EXPECT_EQ(result.Status, KEL_CalibrationOutOfRange);
      EXPECT_EQ(result.Message, c.refusal);
    } else {
      EXPECT_EQ(result.Status, KEL_NoDevice);
      EXPECT_EQ(result.Message, kNotInitialized);
    }
  }
}

// ---------------------------------------------------------------- queued commands

std::mutex g_mutex;
std::vector<std::string> g_events;

void Record(const std::string& event) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_events.push_back(event);
}
// Returns a copy made under the lock, so the caller can compare it at leisure while callbacks go
// on recording.
std::vector<std::string> Events() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_events;
}
// The separating space is written even when the message is empty, which is why the expected texts
// "-904 " and "0 " end in a space.
void Callback(KEL_Return result) { Record(std::to_string(result.Status) + " " + result.Message); }

TEST(J84Queued, PayloadLengthsAndTheSynchronousChecks) {
  {
    // The list is global and outlives a single test, so it is emptied before the counting starts.
    std::lock_guard<std::mutex> guard(g_mutex);
    g_events.clear();
  }
  OfflineJ84 device;
  ASSERT_TRUE(device.StartUp());
  struct Case {
    unsigned char code;
    const char* name;
    unsigned length;   // the record's
    const char* good;  // the completion of a message of the right length (zero bytes)
  } cases[] = {
      // A zero configuration breaks the first discriminator rule.
      {2, "J84_SetConfiguration", 156, "-224 Discriminator limit out of range."},
      {3, "J84_SaveConfiguration", 0, "17 Client not initialized."},
      {4, "J84_SetEncoderConfiguration", 20, "17 Client not initialized."},
      {5, "J84_SetTestPulseConfiguration", 24, "17 Client not initialized."},
      {6, "J84_ZeroEncoder", 0, "17 Client not initialized."},
      {7, "J84_CalibrateDiscriminators", 4, "17 Client not initialized."},
      {8, "J84_CalibrateHV", 4, "17 Client not initialized."},
      {9, "J84_SetCalibration", 180, "17 Client not initialized."},
      {10, "J84_ClearCalibration", 0, "17 Client not initialized."},
      {11, "J84_ClearOverflow", 4, "17 Client not initialized."},
      {12, "J84_Unknown", 0, "0 "},
  };
  // Has to cover the longest message queued below: the 180 bytes of a calibration plus the 4
  // surplus bytes, 184 in all.
  const std::vector<unsigned char> zeros(200);
  // Queues one raw message and waits for its completion, so the events arrive in the order of the
  // calls. An ASSERT in here leaves only the lambda, not the test around it.
  auto queue = [&](unsigned char code, const char* name, unsigned length) {
    KELLoopOutMessage* m =
        device.GetLoopOutMessage(&device, 0, code, name, length ? zeros.data() : nullptr, length,
                                 KEL_MessageControllerDevice, KEL_PriorityNormal);
    ASSERT_NE(m, nullptr);
    m->SetCallback(&Callback);
    // Counted before the message is handed over, because its completion may be recorded before
    // ProcessOutMessage returns.
    const size_t before = Events().size();
    ASSERT_TRUE(device.ProcessOutMessage(m));
    ASSERT_TRUE(eventually([&] { return Events().size() > before; }));
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue(c.code, c.name, c.length);
    expected.push_back(c.good);
    // Code 12 is unknown to the model and has no length to get wrong; it completes with status 0
    // and no text.
    if (c.code > 11) continue;
    queue(c.code, c.name, c.length + 4);
    expected.push_back("-904 ");
    // A command without a payload cannot be made shorter: the length is unsigned, and 0 - 1 would
    // wrap to a huge value. Such commands are tried only with 4 bytes too many.
    if (c.length > 0) {
      queue(c.code, c.name, c.length - 1);
      expected.push_back("-904 ");
    }
  }
  EXPECT_EQ(Events(), expected);

  // The model's own forms queue the right lengths under the right names.
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_events.clear();
  }
  ASSERT_TRUE(device.SetConfiguration(Valid(), KEL_PriorityNormal, &Callback));
  // Queuing succeeds although 65536 is not a valid maximum. The check is made when the command is
  // carried out, and the refusal arrives through the callback as -224.
  ASSERT_TRUE(device.SetEncoderConfiguration({65536, 0, 0, 0, 0}, KEL_PriorityNormal, &Callback));
  ASSERT_TRUE(device.ClearOverflow(2, KEL_PriorityNormal, &Callback));
  ASSERT_TRUE(device.SetCalibration(J84Calibrations{}, KEL_PriorityNormal, &Callback));
  ASSERT_TRUE(device.SaveConfiguration(KEL_PriorityNormal, &Callback));
  // The five commands are queued without waiting in between, so the comparison that follows also
  // checks that they complete in the order they were queued.
  ASSERT_TRUE(eventually([&] { return Events().size() >= 5; }));
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "17 Client not initialized.", "-224 Invalid max encoder value.",
                          "17 Client not initialized.", "17 Client not initialized.",
                          "17 Client not initialized."}));
}

// ---------------------------------------------------------------- observer

class Recorder : public J84Application {
 public:
  std::vector<std::string> calls;
  bool ProcessData(J84Data* r) override { return Note("data", r->encoder); }
  bool ProcessVariableConfiguration(J84VariableConfiguration* r) override {
    return Note("configuration", r->deadTime);
  }
  bool ProcessEncoderConfiguration(J84EncoderConfiguration* r) override {
    return Note("encoder", static_cast<int>(r->maxValue));
  }
  bool ProcessTestPulseConfiguration(J84TestPulseConfiguration* r) override {
    return Note("pulser", r->periodNs);
  }
  bool ProcessHardwareConfiguration(J84HardwareConfiguration* r) override {
    return Note("hardware", r->hvSupply[0]);
  }
  bool ProcessAuxiliaryReadbacks(J84AuxiliaryReadbacks* r) override {
    return Note("aux", r->extraWord);
  }
  bool ProcessCalibration(J84Calibrations* r) override {
    return Note("calibration", static_cast<int>(r->block[0].tag));
  }

 private:
  // Each handler notes its own name and one field of its record. The test gives those fields the
  // values 1 to 7, so a record sent to the wrong handler or read at the wrong place shows up in
  // the list.
  bool Note(const char* what, int value) {
    calls.push_back(std::string(what) + " " + std::to_string(value));
    return true;
  }
};

TEST(J84Observer, EachRecordToItsHandlerCountedWithOrWithoutOne) {
  Recorder recorder;
  J84Application plain;
  J84Data data{};
  data.encoder = 1;
  J84VariableConfiguration configuration{};
  configuration.deadTime = 2;
  J84EncoderConfiguration encoder{3, 0, 0, 0, 0};
  J84HardwareConfiguration hardware{};
  hardware.hvSupply[0] = 4;
  J84AuxiliaryReadbacks aux{};
  aux.extraWord = 5;
  J84TestPulseConfiguration pulser{};
  pulser.periodNs = 6;
  J84Calibrations calibrations{};
  calibrations.block[0].tag = 7;
  struct Case {
    KELApplication* observer;
    int type;
    void* record;
    // This is the answer of ProcessUpdates, not of the handler: the plain observer's handler
    // answers false and the update still counts as processed. Only a type the model does not own
    // gives false.
    bool answer;
    int counted;
  } cases[] = {
      {&recorder, 144, &data, true, 1},
      {&recorder, 145, &configuration, true, 1},
      {&recorder, 146, &encoder, true, 1},
      {&recorder, 147, &hardware, true, 1},
      {&recorder, 148, &aux, true, 1},
      {&recorder, 149, &pulser, true, 1},
      {&recorder, 150, &calibrations, true, 1},
      {&recorder, 146, nullptr, true, 1},  // no record: no handler, still counted
      {&recorder, 113, &data, false, 0},   // another model's record
      {&plain, 144, &data, true, 1},       // the handlers' default answers false
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(c.type);
    item.value.pointer = c.record;
    KEL_Return update(&item, item.type, None);
    // The recorder is shared by most rows and its counter keeps growing, so each row looks at the
    // difference only.
    const int before = c.observer->GetUpdateCount();
    EXPECT_EQ(c.observer->ProcessUpdates(&update), c.answer);
    EXPECT_EQ(c.observer->GetUpdateCount() - before, c.counted);
  }
  // Seven calls for nine rows on this recorder: the row without a record and the one with the
  // foreign type 113 must leave no trace.
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"data 1", "configuration 2", "encoder 3", "hardware 4",
                                      "aux 5", "pulser 6", "calibration 7"}));
}

// ---------------------------------------------------------------- records and state

TEST(J84Records, SampleAndConfigurationOnlyWhenThereAndTheRunState) {
  J84 device("j84", "127.0.0.1", KEL_J84, nullptr, nullptr);
  EXPECT_EQ(device.deviceDescription(), "J84 Detector Controller");
  EXPECT_EQ(device.numberOfLoops(), 1u);
  XMLNode node = XMLNode::createXMLTopNode("loopcontroller");
  device.toXML(&node, 1);
  EXPECT_STREQ(node.getAttribute("type"), "J84");

  struct Size {
    // Types 144 and 145 are missing here because they are lent only under conditions, tested
    // further down. The five listed are available at once, although nothing has been stored for
    // them yet.
    int type;
    unsigned size;
  } sizes[] = {{146, 20}, {147, 32}, {148, 36}, {149, 24}, {150, 180}};
  for (const Size& s : sizes) {
    SCOPED_TRACE(s.type);
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(s.type);
    unsigned size = 0;
    EXPECT_EQ(device.dataByType(&item, &size), None);
    EXPECT_EQ(size, s.size);
  }

  // A sample without a duration is no sample yet.
  DeviceData sample;
  sample.type = J84::kDataType;
  unsigned size = 0;
  J84Data data{};
  data.encoder = 42;
  ASSERT_TRUE(device.records().Store(J84::kDataType, &data));
  // The sample has been stored, with 42 in its encoder field, but its duration is still zero, so
  // it is withheld. Storing it again with a duration is all that changes the answer.
  EXPECT_EQ(device.dataByType(&sample, &size), KEL_DataNotCollected);
  data.duration = {0, 1000};
  ASSERT_TRUE(device.records().Store(J84::kDataType, &data));
  ASSERT_EQ(device.dataByType(&sample, &size), None);
  EXPECT_EQ(size, 56u);
  EXPECT_EQ(static_cast<J84Data*>(sample.value.pointer)->encoder, 42);
  // Asking also clears the flag: the first call reports the change and the second finds nothing
  // new.
  EXPECT_TRUE(device.dataTypeChanged(J84::kDataType));
  EXPECT_FALSE(device.dataTypeChanged(J84::kDataType));

  // A configuration counts only once one is in force.
  DeviceData configuration;
  configuration.type = J84::kVariableConfigurationType;
  const J84VariableConfiguration stored = Valid();
  ASSERT_TRUE(device.records().Store(J84::kVariableConfigurationType, &stored));
  // Store puts the record in place but does not make it the configuration in force. Until
  // StoreConfiguration is called, no change is reported and nothing is lent, and handing back an
  // item that was never lent does not raise the flag either.
  EXPECT_FALSE(device.dataTypeChanged(J84::kVariableConfigurationType));
  EXPECT_EQ(device.dataByType(&configuration, &size), KEL_DataNotCollected);
  EXPECT_EQ(device.returnDataByType(&configuration), None);
  EXPECT_FALSE(device.dataTypeChanged(J84::kVariableConfigurationType));
  device.StoreConfiguration(stored);
  EXPECT_TRUE(device.configurationValid());
  ASSERT_EQ(device.dataByType(&configuration, &size), None);
  EXPECT_EQ(size, 156u);
  EXPECT_TRUE(device.dataTypeChanged(J84::kVariableConfigurationType));
  // Handing back a lent configuration raises the flag again, so the next question is answered with
  // true although nothing new has been stored.
  EXPECT_EQ(device.returnDataByType(&configuration), None);
  EXPECT_TRUE(device.dataTypeChanged(J84::kVariableConfigurationType));

  // Bits 16-23 of the status word are the device's run state.
  DeviceStatus status{};
  // 0x00050000 shifted right by 16 gives 5, the run state. The extra bit 0x100 lies outside that
  // field and has to survive beside it.
  status.status = 0x00050000 | 0x100;
  status.state = KEL_ControllerStarted;
  ASSERT_TRUE(device.ProcessStatus(status));
  EXPECT_EQ((device.status() >> 16) & 0xFF, 5u);
  EXPECT_EQ(device.status() & 0x100, 0x100u);
  status.status = 0x00020000;
  device.ProcessStatus(status);
  // The new run state replaces the old one. If the bits were merely combined, 5 and 2 would give
  // 7.
  EXPECT_EQ((device.status() >> 16) & 0xFF, 2u);
}

}  // namespace

}  // namespace j84modeltest_cpp
