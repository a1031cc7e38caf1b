// The Q51 model on a host without its device: the argument checks of its
// synchronous forms (what reaches the implementation object, normalised),
// the queued road with its record images and lengths, the update source and
// observer, the status word and the channel's wire names.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "KELLoopMessage.h"
#include "KELModelRecordsXdr.h"
#include "Q51.h"
#include "models/Q51Images.h"

namespace q51modeltest_cpp {

using testsupport::eventually;

namespace {

// The implementation object behind the model: records what reached it.
struct Recorder : AbstractQ51 {
  // Guards calls and the copied arguments, because queued commands may reach the recorder from
  // another thread than the test's. The mutex is not recursive, so a test that holds it must read
  // calls directly; calling count() there would block for good.
  std::mutex lock;
  std::vector<std::string> calls;
  Q51VariableConfiguration configuration{};
  Q51Output output{};
  Q51Calibrations calibrations{};
  Q51Compensation compensation{};
  Q51DosimetrySettings dosimetry{};
  InterlockCommand interlock{};
  int channel = -1;
  bool beam = false;
  unsigned nvramCount = 0;
  FirmwareUpdate* image = nullptr;

  // Appends without locking, so the caller must already hold lock. It sets only the Status of the
  // result, and any Message or Data the caller put there stays.
  bool Done(const char* what, KEL_Return* result) {
    calls.push_back(what);
    result->Status = None;
    return true;
  }
  bool SetConfiguration(const Q51VariableConfiguration& c, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    configuration = c;
    return Done("SetConfiguration", r);
  }
  bool SaveConfiguration(KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    return Done("SaveConfiguration", r);
  }
  bool SetOutput(const Q51Output& o, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    output = o;
    return Done("SetOutput", r);
  }
  bool Calibrate(int ch, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    channel = ch;
    return Done("Calibrate", r);
  }
  bool ClearCalibration(KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    return Done("ClearCalibration", r);
  }
  bool SetCalibration(const Q51Calibrations& c, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    calibrations = c;
    return Done("SetCalibration", r);
  }
  bool SendInterlockCommand(const InterlockCommand& c, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    interlock = c;
    return Done("SendInterlockCommand", r);
  }
  bool SetDosimetry(const Q51DosimetrySettings& d, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    dosimetry = d;
    return Done("SetDosimetry", r);
  }
  bool SetBeamEnable(bool on, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    beam = on;
    return Done("SetBeamEnable", r);
  }
  bool SetCompensation(const Q51Compensation& c, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    compensation = c;
    return Done("SetCompensation", r);
  }
  bool UploadSecondaryFPGAFirmware(FirmwareUpdate& i, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    // Only the address is kept, so that a test can tell that its own object came through rather
    // than a copy. The pointer must not be followed once the test's FirmwareUpdate has gone out of
    // scope.
    image = &i;
    return Done("UploadSecondaryFPGAFirmware", r);
  }
  bool ClearNVRAM(KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    return Done("ClearNVRAM", r);
  }
  bool ReadNVRAM(unsigned int n, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    nvramCount = n;
    return Done("ReadNVRAM", r);
  }
  // Starting and stopping are not logged in calls, so count() can be compared with the number of
  // commands alone, even after a shutdown.
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}

  // Takes the lock for the moment of the reading. Tests compare the count before and after a
  // command, which shows that a refused one never got as far as this object.
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return calls.size();
  }
};

// A Q51 on a host whose comms come up without the network, with the
// recorder as its implementation object.
class OfflineQ51 : public Q51 {
 public:
  OfflineQ51() : Q51("q51", "127.0.0.1", KEL_Q51, nullptr, nullptr) {}
  // Shutdown is called here rather than left to the base destructor, because during this
  // destructor virtual calls still reach the ShutdownComms below. Once it has ended, the object is
  // no longer an OfflineQ51 and the base's form would run instead.
  ~OfflineQ51() override { Shutdown(); }
  bool StartUpComms() override {
    setConnected(true);
    return true;
  }
  bool ShutdownComms() override {
    setConnected(false);
    return true;
  }
  // Swaps the recorder in for the implementation object the constructor left and deletes that one.
  // The device holds the recorder from then on, and the returned pointer is borrowed. Call it
  // before StartUp: the fixture checks after starting that the recorder is still the one in use.
  Recorder* UseRecorder() {
    auto* recorder = new Recorder;
    delete _impl.exchange(recorder);
    _implKind = ClientImplementation;
    return recorder;
  }
};

// The record's XDR bytes: equal bytes, equal records.
template <class R>
std::vector<unsigned char> Xdr(KEL_RPC::bool_t (*routine)(KEL_RPC::XDR*, R*), const R& record) {
  using namespace KEL_RPC;
  // The records are compared in encoded form and not with memcmp, since gaps between members may
  // hold different bytes in equal records. If a record outgrew these 2048 bytes the routine would
  // return false and the expectation below would fail, so nothing is cut short unnoticed.
  std::vector<unsigned char> bytes(2048);
  XDR x;
  xdrmem_create(&x, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_ENCODE);
  // An XDR routine serves encoding and decoding alike and therefore takes a pointer to a non-const
  // record, so it is given a copy.
  R copy = record;
  EXPECT_TRUE(routine(&x, &copy));
  // Cuts the buffer down to what was written. Without this the size check in the layout test would
  // see 2048, and two records of different length could differ only in trailing zeros.
  bytes.resize(xdr_getpos(&x));
  return bytes;
}

// A zeroed record would be refused, as its integration time of 0 ns lies below the lower bound.
// The counts 1 and 2 are the values that smaller ones are raised to, so this record passes through
// unchanged and each case can alter one thing at a time.
Q51VariableConfiguration ValidConfiguration() {
  Q51VariableConfiguration c{};
  c.integrationTime = {0, 250000};
  c.conversionsPerSample = 1;
  c.analogConversionsPerSample = 2;
  return c;
}

class Q51Host : public ::testing::Test {
 protected:
  // The recorder goes in before the start. The ASSERTs end SetUp at the first failure, and
  // googletest then skips the test body, so no test runs against another implementation object.
  void SetUp() override {
    recorder = device.UseRecorder();
    ASSERT_TRUE(device.StartUp());
    ASSERT_EQ(device.modelImplementation(), recorder);
  }
  OfflineQ51 device;
  // Borrowed from device, which outlives its use in a test body. It stays valid after Shutdown
  // too, which the test of the stopped device relies on.
  Recorder* recorder = nullptr;
};

// ---------------------------------------------------------------- checks

TEST_F(Q51Host, ConfigurationChecksRefuseOrNormaliseACopy) {
  using Edit = std::function<void(Q51VariableConfiguration&)>;
  using Verify = std::function<void(const Q51VariableConfiguration&)>;
  // One edit of a valid configuration and what must follow. The loop tests refusal as a pointer,
  // so a non-null text means the record must be refused with just that message. An empty sent
  // function means that only the forwarding itself is checked.
  struct Case {
    const char* what;
    Edit edit;
    const char* refusal = nullptr;  // null: forwarded
    Verify sent = nullptr;
  } cases[] = {
      {"0 s 50720 ns",
       [](auto& c) {
         // The bounds 50720 ns and 1103520 ns are both still accepted. The cases 50719 and 1103521
         // below lie one nanosecond outside them.
         c.integrationTime = {0, 50720};
       }},
      {"0 s 1103520 ns",
       [](auto& c) {
         c.integrationTime = {0, 1103520};
       }},
      {"0 s 50719 ns",
       [](auto& c) {
         c.integrationTime = {0, 50719};
       },
       "Integration time out of range."},
      {"0 s 1103521 ns",
       [](auto& c) {
         c.integrationTime = {0, 1103521};
       },
       "Integration time out of range."},
      {"1 s 50720 ns",
       [](auto& c) {
         // The nanoseconds alone would be in range here, so a check that ignored the seconds would
         // let this time through.
         c.integrationTime = {1, 50720};
       },
       "Integration time out of range."},
      {"0 s -5 ns",
       [](auto& c) {
         c.integrationTime = {0, -5};
       },
       "Integration time out of range."},
      {"256 conversions", [](auto& c) { c.conversionsPerSample = 256; },
       "Up to 255 conversions per sample allowed."},
      {"255 conversions", [](auto& c) { c.conversionsPerSample = 255; }},
      {"counts raised",
       [](auto& c) {
         // Counts that are too small are raised rather than refused: 0 conversions becomes 1 and 1
         // analog conversion becomes 2. Counts that are too large, such as 256 or 16777216, are
         // refused instead.
         c.conversionsPerSample = 0;
         c.analogConversionsPerSample = 1;
       },
       nullptr,
       [](const auto& s) {
         EXPECT_EQ(s.conversionsPerSample, 1u);
         EXPECT_EQ(s.analogConversionsPerSample, 2u);
       }},
      {"analog conversions", [](auto& c) { c.analogConversionsPerSample = 16777216; },
       "Up to 16777215 conversions per sample allowed for analog."},
      {"most analog conversions", [](auto& c) { c.analogConversionsPerSample = 16777215; }},
      {"analog input mode", [](auto& c) { c.analogInputMode = 2; }, "Invalid analog input mode."},
      {"analog input mode -1", [](auto& c) { c.analogInputMode = -1; },
       "Invalid analog input mode."},
      {"mode 1",
       [](auto& c) {
         // The acquisition mode decides which trigger sources survive. Mode 1 drops all three and
         // the polarity as well. They were each set to 1, so the sum of 0 expected below stands
         // for three cleared fields.
         c.acquisitionMode = 1;
         c.startTriggerSource = c.pauseTriggerSource = c.stopTriggerSource = 1;
         c.triggerPolarity = 1;
       },
       nullptr,
       [](const auto& s) {
         EXPECT_EQ(s.startTriggerSource + s.pauseTriggerSource + s.stopTriggerSource, 0);
         EXPECT_EQ(s.triggerPolarity, 0);
       }},
      {"mode 2",
       [](auto& c) {
         // Mode 2 keeps the start source and clears pause and stop.
         c.acquisitionMode = 2;
         c.startTriggerSource = c.pauseTriggerSource = c.stopTriggerSource = 1;
       },
       nullptr,
       [](const auto& s) {
         EXPECT_EQ(s.startTriggerSource, 1);
         EXPECT_EQ(s.pauseTriggerSource + s.stopTriggerSource, 0);
       }},
      {"mode 3",
       [](auto& c) {
         // Mode 3 keeps the stop source and clears pause. The start source is not set in this
         // case, so nothing is said about it here.
         c.acquisitionMode = 3;
         c.pauseTriggerSource = c.stopTriggerSource = 1;
       },
       nullptr,
       [](const auto& s) {
         EXPECT_EQ(s.pauseTriggerSource, 0);
         EXPECT_EQ(s.stopTriggerSource, 1);
       }},
      {"mode 4",
       [](auto& c) {
         // Mode 4 keeps only the start source and also forces the burst count: the caller's 500
         // arrives as 1.
         c.acquisitionMode = 4;
         c.startTriggerSource = c.pauseTriggerSource = c.stopTriggerSource = 1;
         c.burstCount = 500;
       },
       nullptr,
       [](const auto& s) {
         EXPECT_EQ(s.burstCount, 1u);
         EXPECT_EQ(s.startTriggerSource, 1);
         EXPECT_EQ(s.pauseTriggerSource, 0);
         EXPECT_EQ(s.stopTriggerSource, 0);
       }},
      {"mode 5 keeps pause",
       [](auto& c) {
         // Mode 5 is the one that keeps the pause source while stop is cleared.
         c.acquisitionMode = 5;
         c.pauseTriggerSource = c.stopTriggerSource = 1;
       },
       nullptr,
       [](const auto& s) {
         EXPECT_EQ(s.pauseTriggerSource, 1);
         EXPECT_EQ(s.stopTriggerSource, 0);
       }},
      {"mode 0 keeps all",
       [](auto& c) {
         // Mode 0 is the counterpart to mode 1: the three sources add up to 3 and the polarity
         // stays 1, so nothing was altered.
         c.acquisitionMode = 0;
         c.startTriggerSource = c.pauseTriggerSource = c.stopTriggerSource = 1;
         c.triggerPolarity = 1;
       },
       nullptr,
       [](const auto& s) {
         EXPECT_EQ(s.startTriggerSource + s.pauseTriggerSource + s.stopTriggerSource, 3);
         EXPECT_EQ(s.triggerPolarity, 1);
       }},
      {"mode 6", [](auto& c) { c.acquisitionMode = 6; }, ""},
      {"mode -1", [](auto& c) { c.acquisitionMode = -1; }, ""},
      {"trigger source", [](auto& c) { c.pauseTriggerSource = 2; }, "Invalid trigger source."},
      {"trigger polarity", [](auto& c) { c.triggerPolarity = 2; }, "Invalid trigger polarity."},
      {"stop count", [](auto& c) { c.stopCount = 65536; }, "Invalid burst or stop count."},
      {"burst count", [](auto& c) { c.burstCount = 65536; }, "Invalid burst or stop count."},
      {"largest counts",
       [](auto& c) {
         // 65535 is the largest value for either count; 65536 is refused in the two cases above,
         // with one message for both.
         c.stopCount = 65535;
         c.burstCount = 65535;
       }},
      {"filter", [](auto& c) { c.filter = 16; }, "Invalid filter setting."},
      {"filter 15", [](auto& c) { c.filter = 15; }},
      {"HCC range", [](auto& c) { c.hcc.range = 4; }, "Invalid HCC range."},
      {"HCC range -1", [](auto& c) { c.hcc.range = -1; }, "Invalid HCC range."},
      {"HCC range 3", [](auto& c) { c.hcc.range = 3; }},
      {"HCC filter", [](auto& c) { c.hcc.filter = 16; }, "Invalid HCC filter setting."},
      {"calibration channel 128", [](auto& c) { c.calibrationChannel = 128; }},
      {"calibration channel 129", [](auto& c) { c.calibrationChannel = 129; },
       "Invalid calibration current channel."},
      // The first failing check wins.
      {"time before conversions",
       [](auto& c) {
         // Both fields are wrong, 1 ns and 1000 conversions. The message about the time shows that
         // it is checked first, so moving the checks changes what a caller is told.
         c.integrationTime = {0, 1};
         c.conversionsPerSample = 1000;
       },
       "Integration time out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Q51VariableConfiguration record = ValidConfiguration();
    c.edit(record);
    // Snapshot for the check that normalising works on a copy. In the mode 4 case the recorder
    // gets a burst count of 1 while the caller's record must still say 500.
    const auto before = Xdr(&KEL_RPC::xdr_Q51VariableConfiguration, record);
    const size_t calls = recorder->count();
    // The result starts with a data pointer, a status of 99 and an old message, so that a refusal
    // has to overwrite all three. With a fresh result a field the check forgot to set could not be
    // told from one it had set.
    KEL_Return result(&record, static_cast<KEL_DataTypes>(138), static_cast<KEL_Error>(99));
    result.Message = "stale";
    const bool sent = device.SetConfiguration(record, &result);
    EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q51VariableConfiguration, record), before) << "caller's record";
    if (c.refusal) {
      EXPECT_FALSE(sent);
      EXPECT_EQ(result.Status, KEL_IllegalParameter);
      EXPECT_EQ(result.Message, c.refusal);
      EXPECT_EQ(result.Data, nullptr);
      EXPECT_EQ(recorder->count(), calls) << "nothing sent";
      continue;
    }
    EXPECT_TRUE(sent);
    EXPECT_EQ(result.Status, None);
    // ASSERT and not EXPECT: if nothing was forwarded, configuration would still hold the record
    // of an earlier case and the checks on it would mislead.
    ASSERT_EQ(recorder->count(), calls + 1);
    // Read without the lock, as the synchronous form has returned and no other command is under
    // way in this test.
    if (c.sent) c.sent(recorder->configuration);
  }
}

TEST_F(Q51Host, OutputChecks) {
  // Inputs and the expected message, null where the record must be forwarded. 0x40FFF, 15 and plus
  // or minus 10 are still accepted. The row with 0x50000, 16 and 20 breaks three rules at once and
  // must report the actuators, which shows the order of the checks.
  struct Case {
    uint32_t actuators;
    uint32_t digitals;
    float dac0, dac1;
    const char* refusal;
  } cases[] = {
      {0x40FFF, 15, 10.0f, -10.0f, nullptr},
      {0x41000, 0, 0, 0, "Invalid actuator digitals."},
      {0, 16, 0, 0, "Invalid digitals."},
      {0x50000, 16, 20.0f, 0, "Invalid actuator digitals."},
      {0, 0, 10.0f, -10.5f, "Analog output 1 value -10.5 out of range."},
      {0, 0, -12.25f, 0, "Analog output 0 value -12.25 out of range."},
      // Written with six significant digits, as a stream writes a float.
      {0, 0, 10.0001f, 0, "Analog output 0 value 10.0001 out of range."},
      {0, 0, 0, 1234.5678f, "Analog output 1 value 1234.57 out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal ? c.refusal : "accepted");
    Q51Output output{};
    // A field that none of the messages concerns. It is set so that the comparison of the whole
    // record below would notice if only the checked fields were passed on.
    output.outputFloat1 = 1.0f;
    output.actuatorDigitals = c.actuators;
    output.digitals = c.digitals;
    output.dac[0] = c.dac0;
    output.dac[1] = c.dac1;
    const size_t calls = recorder->count();
    KEL_Return result;
    const bool sent = device.SetOutput(output, &result);
    if (c.refusal) {
      EXPECT_FALSE(sent);
      EXPECT_EQ(result.Status, KEL_IllegalParameter);
      EXPECT_EQ(result.Message, c.refusal);
      EXPECT_EQ(recorder->count(), calls);
    } else {
      EXPECT_TRUE(sent);
      // Compared in full: unlike a configuration, an accepted output must arrive without any
      // change.
      EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q51Output, recorder->output),
                Xdr(&KEL_RPC::xdr_Q51Output, output));
    }
  }
}

// A calibration every check passes: unit gains.
Q51Calibrations UnitCalibrations() {
  // Gains of zero lie outside the permitted range, so a zeroed record would fail. The valid flags
  // stay 0, which leaves the channels and the HCC entries unchecked until a case marks them.
  Q51Calibrations c{};
  for (float& g : c.channels[0].gain) g = 1.0f;
  for (auto& e : c.hcc) e.gain[0] = 1.0f;
  c.hvDac.gain[0] = 1.0f;
  for (auto& e : c.hvAdc) e.gain[0] = 1.0f;
  c.adc.gain[0] = c.adc.gain[1] = 1.0f;
  c.dac.gain[0] = c.dac.gain[1] = 1.0f;
  return c;
}

TEST_F(Q51Host, CalibrationChecksInOrderWithSinglePrecisionBounds) {
  const char* const kGain = "Gain is out of range. You may need to clear calibration.";
  const char* const kHcc = "HCC Gain is out of range. You may need to clear calibration.";
  const char* const kHvDac =
      "HV DAC gain is out of range. You may need to clear calibration or check jumpers.";
  const char* const kHvAdc =
      "HV ADC gain is out of range. You may need to clear calibration or check jumpers.";
  const char* const kDac = "DAC gain is out of range. You may need to clear calibration.";
  const char* const kAdc = "ADC gain is out of range. You may need to clear calibration.";
  using Edit = std::function<void(Q51Calibrations&)>;
  // A case edits the unit calibration; refusal is null where the record must reach the recorder.
  // The cases together fix the order of the checks: channels, HCC, HV DAC, and DAC before ADC. The
  // zeroed record reports the HV DAC because its channels and HCC entries are not marked and so
  // are skipped.
  struct Case {
    const char* what;
    Edit edit;
    const char* refusal;
  } cases[] = {
      {"unit gains", [](auto&) {}, nullptr},
      {"bounds exactly",
       [](auto& c) {
         // Each valid word covers 32 channels, lowest bit first: bit 31 of word 3 is channel 3 *
         // 32 + 31 = 127. Without the mark its gain would not be looked at and the bound would go
         // untested.
         c.channels[0].valid[3] = 0x80000000;
         // The bounds have to be compared as floats. Widened to double, 0.9f is slightly below 0.9
         // and 1.1f slightly above 1.1, so a comparison with double constants would refuse these
         // values although they are the limits themselves.
         c.channels[0].gain[127] = 0.9f;
         c.hvDac.gain[0] = 1.1f;
         c.dac.gain[1] = 0.9f;
       },
       nullptr},
      {"an uncalibrated channel is not checked", [](auto& c) { c.channels[0].gain[5] = 0; },
       nullptr},
      {"channel 127 marked",
       [](auto& c) {
         c.channels[0].valid[3] = 0x80000000;
         c.channels[0].gain[127] = 1.2f;
       },
       kGain},
      {"channel 32 marked",
       [](auto& c) {
         // Bit 0 of word 1 is channel 1 * 32 + 0 = 32, the first one past a word boundary. A
         // lookup that used the wrong word or bit would miss the gain of 0.89.
         c.channels[0].valid[1] = 1;
         c.channels[0].gain[32] = 0.89f;
       },
       kGain},
      {"HCC entry not valid", [](auto& c) { c.hcc[2].gain[0] = 5; }, nullptr},
      {"HCC entry valid",
       [](auto& c) {
         // The same gain of 5 passes in the case above, where the entry is not marked valid. The
         // flag alone decides whether an HCC entry is checked, unlike the HV DAC, which is checked
         // whatever its flag.
         c.hcc[2].valid = 1;
         c.hcc[2].gain[0] = 5;
       },
       kHcc},
      {"HV DAC whatever its flag", [](auto& c) { c.hvDac.gain[0] = 1.1001f; }, kHvDac},
      {"HV ADC 1", [](auto& c) { c.hvAdc[1].gain[0] = 0.8f; }, kHvAdc},
      {"DAC 1", [](auto& c) { c.dac.gain[1] = 2.0f; }, kDac},
      {"ADC 0", [](auto& c) { c.adc.gain[0] = 0; }, kAdc},
      {"all zeros", [](auto& c) { c = Q51Calibrations{}; }, kHvDac},
      {"channels before HCC",
       [](auto& c) {
         // Both the channel and the HCC entry are marked and out of range, so the message tells
         // which of the two checks runs first.
         c.channels[0].valid[0] = 1;
         c.channels[0].gain[0] = 3;
         c.hcc[0].valid = 1;
         c.hcc[0].gain[0] = 3;
       },
       kGain},
      {"DAC before ADC",
       [](auto& c) {
         c.adc.gain[1] = 3;
         c.dac.gain[0] = 3;
       },
       kDac},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Q51Calibrations record = UnitCalibrations();
    c.edit(record);
    const size_t calls = recorder->count();
    KEL_Return result;
    const bool sent = device.SetCalibration(record, &result);
    if (c.refusal) {
      EXPECT_FALSE(sent);
      EXPECT_EQ(result.Status, KEL_CalibrationOutOfRange);
      EXPECT_EQ(result.Message, c.refusal);
      EXPECT_EQ(recorder->count(), calls);
    } else {
      EXPECT_TRUE(sent);
      EXPECT_EQ(recorder->count(), calls + 1);
    }
  }
}

TEST_F(Q51Host, CompensationChecksAreSinglePrecisionBoundsInclusive) {
  using Edit = std::function<void(Q51Compensation&)>;
  // A compensation case, built like the calibration's. Gains from 0.1 to 2 and offsets up to 1e-6
  // either way are accepted, for the channels and for HCC. Refusals share the status of the
  // calibration but have their own messages.
  struct Case {
    const char* what;
    Edit edit;
    const char* refusal;
  } cases[] = {
      {"bounds exactly",
       [](auto& c) {
         c.gain[0] = 0.1f;
         c.gain[1] = 2.0f;
         c.offset[2] = 1e-6f;
         // The last of the 128 channels is used here and in two refusals below, so a loop that
         // stopped one short would be noticed.
         c.offset[127] = -1e-6f;
         c.hccGain = 0.1f;
         c.hccOffset = -1e-6f;
       },
       nullptr},
      {"gain below", [](auto& c) { c.gain[5] = 0.0999f; }, "Compensation gain is out of range."},
      {"gain above", [](auto& c) { c.gain[0] = 2.0001f; }, "Compensation gain is out of range."},
      {"offset of the last channel", [](auto& c) { c.offset[127] = 2e-6f; },
       "Compensation offset is out of range."},
      {"gain of the last channel", [](auto& c) { c.gain[127] = 0; },
       "Compensation gain is out of range."},
      {"offset before gain of a channel",
       [](auto& c) {
         // Within one channel the offset is checked before the gain: both are wrong here and the
         // offset is reported.
         c.gain[7] = 3.0f;
         c.offset[7] = -2e-6f;
       },
       "Compensation offset is out of range."},
      {"HCC offset", [](auto& c) { c.hccOffset = 1.5e-6f; },
       "Compensation HCC offset is out of range."},
      {"HCC gain", [](auto& c) { c.hccGain = 2.01f; }, "Compensation HCC gain is out of range."},
      {"HCC before channels",
       [](auto& c) {
         // Channel 0 and HCC are both wrong and HCC is reported, so here HCC comes before the
         // channels. In the calibration it is the other way round.
         c.gain[0] = 0;
         c.hccGain = 0;
       },
       "Compensation HCC gain is out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The record's flags stay 0 and yet a bad channel gain is refused. A channel here needs no
    // mark to be checked, in contrast to the calibration, so every gain has to be set to something
    // valid first.
    Q51Compensation record{};
    record.hccGain = 1.0f;
    for (float& g : record.gain) g = 1.0f;
    c.edit(record);
    const size_t calls = recorder->count();
    KEL_Return result;
    const bool sent = device.SetCompensation(record, &result);
    if (c.refusal) {
      EXPECT_FALSE(sent);
      EXPECT_EQ(result.Status, KEL_CalibrationOutOfRange);
      EXPECT_EQ(result.Message, c.refusal);
      EXPECT_EQ(recorder->count(), calls);
    } else {
      EXPECT_TRUE(sent);
      EXPECT_EQ(recorder->count(), calls + 1);
    }
  }
}

TEST_F(Q51Host, InterlockLoopNumbers) {
  ASSERT_EQ(device.numberOfLoops(), 2u);
  struct Case {
    // Loop numbers run up to numberOfLoops() inclusive, and 0 is accepted as well; 3 is the first
    // one refused. 0xFFFFFFFF is there because a signed comparison would take it for -1 and let it
    // pass.
    uint32_t loop;
    bool sent;
  } cases[] = {{0, true}, {2, true}, {3, false}, {0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loop);
    const size_t calls = recorder->count();
    KEL_Return result;
    EXPECT_EQ(device.SendInterlockCommand(InterlockCommand{c.loop, 33}, &result), c.sent);
    if (c.sent) {
      EXPECT_EQ(recorder->count(), calls + 1);
      EXPECT_EQ(recorder->interlock.loop, c.loop);
    } else {
      EXPECT_EQ(result.Status, KEL_InvalidLoop);
      EXPECT_EQ(result.Message, "Invalid loop number.");
      EXPECT_EQ(recorder->count(), calls);
    }
  }
}

TEST_F(Q51Host, UncheckedFormsForwardTheirArguments) {
  KEL_Return result;
  // Channel 129 is forwarded as it is, although a configuration that names it as calibration
  // channel is refused. This form makes no range check of its own.
  EXPECT_TRUE(device.Calibrate(129, &result));
  EXPECT_TRUE(device.SetDosimetry(Q51DosimetrySettings{1e9, 7}, &result));
  EXPECT_TRUE(device.SetBeamEnable(true, &result));
  EXPECT_TRUE(device.ClearCalibration(&result));
  // The calls go through the base class, the way code that knows only a KELDeviceX5 makes them,
  // and must still end at the model's implementation object.
  EXPECT_TRUE(static_cast<KELDeviceX5&>(device).SaveConfiguration(&result));
  EXPECT_TRUE(static_cast<KELDeviceX5&>(device).ClearNVRAM(&result));
  EXPECT_TRUE(static_cast<KELDeviceX5&>(device).ReadNVRAMSample(&result));
  // nvramCount is 0 from the start, so this line alone would not show that the call arrived. The
  // list of calls at the end does, with three ReadNVRAM entries: one for the sample (0), one for
  // all (0xFFFFFFFF) and one with an explicit count of 6.
  EXPECT_EQ(recorder->nvramCount, 0u);
  EXPECT_TRUE(static_cast<KELDeviceX5&>(device).ReadNVRAMAll(&result));
  EXPECT_EQ(recorder->nvramCount, 0xFFFFFFFFu);
  EXPECT_TRUE(device.ReadNVRAM(6, &result));
  EXPECT_EQ(recorder->nvramCount, 6u);
  FirmwareUpdate image;
  // The device service's upload slot of the node reaches the model's
  // implementation object.
  EXPECT_TRUE(static_cast<KELDeviceX5&>(device).UploadSecondaryFPGAFirmware(image, &result));
  std::lock_guard<std::mutex> g(recorder->lock);
  EXPECT_EQ(recorder->image, &image);
  EXPECT_EQ(recorder->channel, 129);
  EXPECT_EQ(recorder->dosimetry.targetDose, 1e9);
  EXPECT_EQ(recorder->dosimetry.optEnable, 7u);
  EXPECT_TRUE(recorder->beam);
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{
                                 "Calibrate", "SetDosimetry", "SetBeamEnable", "ClearCalibration",
                                 "SaveConfiguration", "ClearNVRAM", "ReadNVRAM", "ReadNVRAM",
                                 "ReadNVRAM", "UploadSecondaryFPGAFirmware"}));
}

// On a stopped device the synchronous forms return false before they touch the result. A caller
// therefore has to look at the return value, as the Status may still be whatever it was before the
// call.
TEST_F(Q51Host, StoppedDeviceLeavesTheResultAlone) {
  ASSERT_TRUE(device.Shutdown());
  KEL_Return untouched(nullptr, KEL_DataNone, static_cast<KEL_Error>(77));
  // A zeroed configuration would give KEL_IllegalParameter on a running device. The status stays
  // 77 here, so the test for a running device comes before the argument checks.
  EXPECT_FALSE(device.SetConfiguration(Q51VariableConfiguration{}, &untouched));
  EXPECT_FALSE(device.SetBeamEnable(true, &untouched));
  EXPECT_FALSE(device.ReadNVRAM(4, &untouched));
  FirmwareUpdate image;
  EXPECT_FALSE(device.UploadSecondaryFPGAFirmware(image, &untouched));
  EXPECT_EQ(untouched.Status, 77);
  EXPECT_EQ(recorder->count(), 0u);
  // The form without a result argument has only its return value to report with, and on a stopped
  // device that is KEL_Timeout.
  EXPECT_EQ(device.Calibrate(3), KEL_Timeout);
}

// ---------------------------------------------------------------- queued commands

std::mutex g_mutex;
// Completion codes in the order they arrived, guarded by g_mutex. They are global because the
// callback is a plain function that gets nothing but the result, with no way to hand it the
// fixture.
std::vector<int> g_completed;

void Completed(KEL_Return result) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_completed.push_back(result.Status);
}

// Adds the queued road to the started device. The tests send one command at a time through Run,
// which turns the asynchronous completion back into a plain return value.
class Q51Queued : public Q51Host {
 protected:
  void SetUp() override {
    Q51Host::SetUp();
    std::lock_guard<std::mutex> guard(g_mutex);
    // Codes left by an earlier test must go, since the list outlives the fixture.
    g_completed.clear();
  }
  // Queues and waits for the completion; its code.
  int Run(const std::function<bool()>& queue) {
    // The length of the list before queuing is also the index at which the next code will appear.
    // With codes {0, 0} before is 2, and the command's own code is then g_completed[2]. This holds
    // only while one command is outstanding at a time.
    size_t before;
    {
      // The guard has its own block so that g_mutex is free again before queue() runs. Completed
      // needs the same mutex, and holding it over the wait would keep the completion from ever
      // being stored.
      std::lock_guard<std::mutex> guard(g_mutex);
      before = g_completed.size();
    }
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns int.
    EXPECT_TRUE(queue());
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> guard(g_mutex);
      return g_completed.size() > before;
    }));
    std::lock_guard<std::mutex> guard(g_mutex);
    // 12345 marks a completion that never came. It keeps the index within the list after a timeout
    // and matches none of the codes the tests expect.
    return g_completed.size() > before ? g_completed[before] : 12345;
  }
  int RunRaw(unsigned char code, const char* name, unsigned length) {
    // One byte more than needed, so that data() gives a usable address even for a length of 0. The
    // buffer lives until Run has seen the completion or given up waiting.
    std::vector<unsigned char> data(length + 1, 0);
    return Run([&] {
      KELLoopOutMessage* m =
          device.GetLoopOutMessage(&device, 0, code, name, data.data(), length,
                                   KEL_MessageControllerDevice, KEL_PriorityNormal);
      // The callback is attached before the message is handed over; the command could otherwise
      // complete before there was anything to call.
      m->SetCallback(&Completed);
      return device.ProcessOutMessage(m);
    });
  }
};

TEST_F(Q51Queued, PayloadLengthsOtherThanTheRecordsAre904) {
  // A command code with the exact payload length of its record and the call it must lead to. The
  // lengths are those of the records in memory, gaps included, so a changed record layout shows up
  // here as well.
  struct Case {
    unsigned char code;
    const char* name;
    unsigned length;
    const char* call;
  } cases[] = {
      {2, "Q51_SetConfiguration", 176, "SetConfiguration"},
      {3, "Q51_SaveConfiguration", 0, "SaveConfiguration"},
      {4, "Q51_SetOutput", 40, "SetOutput"},
      {8, "Q51_ClearCalibration", 0, "ClearCalibration"},
      {9, "Q51_SetCalibration", 1164, "SetCalibration"},
      {10, "Q51_SendInterlockCommand", 8, "SendInterlockCommand"},
      {11, "Q51_SetDosimetry", 16, "SetDosimetry"},
      {12, "Q51_SetBeamEnable", 1, "SetBeamEnable"},
      {13, "Q51_SetCompensation", 1040, "SetCompensation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t calls = recorder->count();
    EXPECT_EQ(RunRaw(c.code, c.name, c.length + 1), KEL_MessageLengthError);
    // Commands without a payload have no shorter length to try: the unsigned 0 - 1 would wrap to a
    // huge value.
    if (c.length > 0) {
      EXPECT_EQ(RunRaw(c.code, c.name, c.length - 1), KEL_MessageLengthError);
    }
    EXPECT_EQ(recorder->count(), calls) << "nothing called";
    // The record's own length runs the synchronous form (zeroed records:
    // the configuration's, calibration's and compensation's checks refuse
    // them).
    const int code = RunRaw(c.code, c.name, c.length);
    if (c.code == 2) {
      EXPECT_EQ(code, KEL_IllegalParameter);
    } else if (c.code == 9 || c.code == 13) {
      EXPECT_EQ(code, KEL_CalibrationOutOfRange);
    } else {
      EXPECT_EQ(code, None);
      std::lock_guard<std::mutex> g(recorder->lock);
      EXPECT_EQ(recorder->calls.back(), c.call);
    }
  }
  // Calibrate and the NVRAM commands are not queued: their codes complete
  // empty.
  EXPECT_EQ(RunRaw(6, "Q51_Calibrate", 4), None);
  EXPECT_EQ(RunRaw(14, "Q51_ClearNVRAM", 0), None);
  EXPECT_EQ(RunRaw(15, "Q51_ReadNVRAM", 4), None);
  // Nine commands ran with their proper length, and the zeroed configuration, calibration and
  // compensation were refused, which leaves 9 - 3 = 6 calls. The three codes just above added
  // none.
  EXPECT_EQ(recorder->count(), 6u);
}

TEST_F(Q51Queued, RecordsArriveWholeThroughTheQueue) {
  // The values are spread over the whole record, up to its end, so that a shifted or shortened
  // image is noticed. They must also be in normalised form already, because the recorder's copy is
  // compared with this one in full.
  Q51VariableConfiguration c = ValidConfiguration();
  c.integrationTime = {0, 1000000};
  c.conversionsPerSample = 200;
  c.currentRange = 2e-7;
  c.chargeRange = -3.5e9;
  c.triggerExtension.enable = 1;
  c.triggerExtension.words[4] = 0xDEADBEEF;
  c.acquisitionMode = 3;
  // Mode 3 would clear a pause source, so only the stop source is set. With pause set as well the
  // final comparison would fail even though the queue had done its work.
  c.stopTriggerSource = 1;
  c.bufferedAcquisition = 1;
  c.stopCount = 100;
  c.calibrationChannel = 128;
  c.hcc.range = 3;
  c.hcc.combineChannels = 1;
  c.hcc.int1 = -4;
  c.hcc.double1 = 6.02e23;
  c.hcc.monitorCharge = 0.5f;
  c.hcc.alignment = 0xA5A5A5A5;
  c.fit.float1 = 1e-15f;
  c.fit.curveFitChamberType = 9;
  c.analogConversionsPerSample = 41667;
  c.filter = 15;
  c.analogInputMode = 1;
  c.savedMarker = 1;
  Q51Calibrations cal = UnitCalibrations();
  cal.channels[0].offset[127] = -16000;
  // Marks channel 1 * 32 + 31 = 63, whose gain is 1 and passes the check.
  cal.channels[0].valid[1] = 0x80000000;
  cal.hvAdc[1].offset[0] = 3.25f;
  cal.dac.offset[1] = 0.75f;
  Q51DosimetrySettings dose{123.456, 0xFEEDFACE};
  Q51Compensation comp{};
  comp.hccGain = 1.0f;
  for (float& g : comp.gain) g = 1.5f;
  comp.offset[127] = -1e-6f;
  comp.flags[1] = 3;
  Q51Output out{};
  out.enableExternalHv = 1;
  out.hv = -500.0f;
  out.actuatorDigitals = 0xF0;
  out.dac[1] = -9.5f;
  out.outputFloat4 = 2.5f;

  // The priorities vary, but Run waits for each command before the next is queued, so they cannot
  // change the order of the calls.
  EXPECT_EQ(Run([&] { return device.SetConfiguration(c, KEL_PriorityNormal, &Completed); }), 0);
  EXPECT_EQ(Run([&] { return device.SetCalibration(cal, KEL_PriorityHigh, &Completed); }), 0);
  EXPECT_EQ(Run([&] { return device.SetDosimetry(dose, KEL_PriorityLow, &Completed); }), 0);
  EXPECT_EQ(Run([&] { return device.SetCompensation(comp, KEL_PriorityNormal, &Completed); }), 0);
  EXPECT_EQ(Run([&] { return device.SetOutput(out, KEL_PriorityNormal, &Completed); }), 0);
  EXPECT_EQ(Run([&] { return device.SetBeamEnable(true, KEL_PriorityNormal, &Completed); }), 0);
  EXPECT_EQ(Run([&] { return device.SaveConfiguration(KEL_PriorityNormal, &Completed); }), 0);
  EXPECT_EQ(Run([&] { return device.ClearCalibration(KEL_PriorityNormal, &Completed); }), 0);
  EXPECT_EQ(
      Run([&] {
        return device.SendInterlockCommand(InterlockCommand{2, 5}, KEL_PriorityNormal, &Completed);
      }),
      0);
  EXPECT_EQ(
      Run([&] {
        // The loop check works on the queued road too. Queuing succeeds, since Run expects true,
        // and the refusal comes only with the completion code.
        return device.SendInterlockCommand(InterlockCommand{3, 1}, KEL_PriorityNormal, &Completed);
      }),
      KEL_InvalidLoop);
  std::lock_guard<std::mutex> g(recorder->lock);
  EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q51VariableConfiguration, recorder->configuration),
            Xdr(&KEL_RPC::xdr_Q51VariableConfiguration, c));
  EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q51Calibrations, recorder->calibrations),
            Xdr(&KEL_RPC::xdr_Q51Calibrations, cal));
  EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q51DosimetrySettings, recorder->dosimetry),
            Xdr(&KEL_RPC::xdr_Q51DosimetrySettings, dose));
  EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q51Compensation, recorder->compensation),
            Xdr(&KEL_RPC::xdr_Q51Compensation, comp));
  EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q51Output, recorder->output), Xdr(&KEL_RPC::xdr_Q51Output, out));
  EXPECT_EQ(recorder->interlock.loop, 2u);
  EXPECT_EQ(recorder->interlock.command, 5u);
  EXPECT_TRUE(recorder->beam);
  // Ten commands were queued and the one for loop 3 was refused, so nine arrived. For the same
  // reason interlock still holds loop 2 and command 5.
  EXPECT_EQ(recorder->calls.size(), 9u);
}

// The configuration's image: the double after a gap at 12, the nested HCC
// record's double at 120 and its closing gap before the fit block at 144.
TEST(Q51Images, ConfigurationAndDosimetryLayouts) {
  Q51VariableConfiguration c{};
  c.integrationTime = {0, 250000};
  c.conversionsPerSample = 3;
  c.currentRange = 2e-7;
  c.hcc.alignment = 0x11223344;
  c.hcc.double1 = -1.0;
  c.fit.float1 = 1e-15f;
  c.savedMarker = 1;
  // Deliberately not initialised: the zeros expected in the gaps at 12 and 140 have to be written
  // by Encode and must not depend on what the stack held.
  unsigned char image[Q51::kConfigurationSize];
  q51image::Encode(c, image, sizeof image);
  // Puts four bytes together, lowest first, independently of the host's own byte order. The bytes
  // 44 33 22 11 at 136 give 0x11223344.
  auto word = [&](unsigned at) {
    return static_cast<uint32_t>(image[at]) | static_cast<uint32_t>(image[at + 1]) << 8 |
           static_cast<uint32_t>(image[at + 2]) << 16 | static_cast<uint32_t>(image[at + 3]) << 24;
  };
  // The low word comes first, then the high one. The bits are copied with memcpy, as reading them
  // through a cast pointer would break the aliasing and alignment rules.
  auto dbl = [&](unsigned at) {
    const uint64_t bits = word(at) | static_cast<uint64_t>(word(at + 4)) << 32;
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
  };
  float fit;
  const uint32_t fitBits = word(144);
  std::memcpy(&fit, &fitBits, 4);
  EXPECT_EQ(word(4), 250000u);
  EXPECT_EQ(word(8), 3u);
  // The counts end at 12 while the double that follows needs an address divisible by 8 and so
  // starts at 16. These four bytes are the gap.
  EXPECT_EQ(word(12), 0u);
  EXPECT_EQ(dbl(16), 2e-7);
  EXPECT_EQ(dbl(120), -1.0);
  EXPECT_EQ(word(136), 0x11223344u);
  EXPECT_EQ(word(140), 0u);
  EXPECT_EQ(fit, 1e-15f);
  // The last word of the image: 172 + 4 = 176, the full size of the record.
  EXPECT_EQ(word(172), 1u);
  const auto back = q51image::Decode<Q51VariableConfiguration>(image, sizeof image);
  EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q51VariableConfiguration, back),
            Xdr(&KEL_RPC::xdr_Q51VariableConfiguration, c));
  // XDR carries no gaps: 164 bytes for 176 in memory, 12 for 16.
  EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q51VariableConfiguration, c).size(), 164u);
  // A double and a 32-bit word make 8 + 4 = 12 bytes. In memory the record is padded to 16, a
  // multiple of the double's alignment.
  EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q51DosimetrySettings, Q51DosimetrySettings{}).size(), 12u);
  EXPECT_EQ(sizeof(Q51DosimetrySettings), 16u);
}

// ---------------------------------------------------------------- updates

struct Seen : Q51Application {
  std::vector<std::string> calls;
  float channel127 = 0;

 protected:
  bool ProcessData(Q51Data* d) override {
    channel127 = d->current[127];
    calls.push_back("data " + std::to_string(d->timestamp.tv_sec) + " " + std::to_string(d->state));
    return true;
  }
  bool ProcessVariableConfiguration(Q51VariableConfiguration* c) override {
    calls.push_back("configuration " + std::to_string(c->conversionsPerSample));
    return true;
  }
  bool ProcessOutput(Q51Output*) override {
    calls.push_back("output");
    return true;
  }
  bool ProcessCalibration(Q51Calibrations*) override {
    calls.push_back("calibration");
    return true;
  }
  bool ProcessHardwareConfiguration(Q51HardwareConfiguration* h) override {
    calls.push_back("hardware " + std::to_string(h->hvRange));
    return true;
  }
  bool ProcessAuxiliaryReadbacks(Q51AuxiliaryReadbacks* r) override {
    calls.push_back("aux " + std::to_string(r->status));
    return true;
  }
  bool ProcessCompensation(Q51Compensation*) override {
    calls.push_back("compensation");
    return true;
  }
  bool ProcessICReadbacks(Q51ICReadbacks* r) override {
    calls.push_back("ic " + std::to_string(r->icWord2));
    return true;
  }
};

// The device's image of a sample: its first second `second`, its state 9
// and channel 127 at -2.5.
std::vector<unsigned char> SampleImage(unsigned length, uint32_t second = 7) {
  std::vector<unsigned char> bytes(length, 0);
  auto put = [&](unsigned at, uint32_t v) {
    // Skips a field that does not fit completely. At length 607 the state at 604 would need bytes
    // up to 608, so it is left out and the image is simply cut.
    if (at + 4 <= length)
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(0, second);
  const float minus = -2.5f;
  uint32_t bits;
  // Moves the float's bits into an integer, so that put can write them lowest byte first like the
  // other fields.
  std::memcpy(&bits, &minus, 4);
  // The currents begin at 28 with 4 bytes each, so channel 127 is at 28 + 508 = 536. Using the
  // last channel shows that the whole array is carried over.
  put(28 + 4 * 127, bits);
  put(604, 9);
  return bytes;
}

// The same sample as SampleImage(608, second), as a record. Tests store this one and compare the
// lent bytes with the image, so the two have to be changed together.
Q51Data Sample(int32_t second) {
  Q51Data sample{};
  sample.timestamp.tv_sec = second;
  sample.current[127] = -2.5f;
  sample.state = 9;
  return sample;
}

// Copies the lent bytes so that they can be compared by value. Call it only while the item is on
// loan and its length is set.
std::vector<unsigned char> Lent(const DeviceData& item) {
  const auto* bytes = static_cast<const unsigned char*>(item.bytes);
  return std::vector<unsigned char>(bytes, bytes + item.value.length);
}

TEST(Q51Observer, EachKindToItsHandlerAndCounted) {
  Seen seen;
  Q51AuxiliaryReadbacks aux{};
  aux.status = 5;
  Q51ICReadbacks ic{};
  ic.icWord2 = 6;
  Q51VariableConfiguration configuration{};
  configuration.conversionsPerSample = 4;
  Q51Output output{};
  Q51Calibrations calibrations{};
  Q51HardwareConfiguration hardware{};
  hardware.hvRange = -2000;
  Q51Compensation compensation{};
  auto whole = SampleImage(608);
  auto cut = SampleImage(607);
  // A sample travels as bytes with a length and the other kinds as a pointer to their record, so a
  // case fills image or record, or neither for data that is absent.
  struct Case {
    KEL_DataTypes type;
    void* record;                       // a record kind's pointer
    std::vector<unsigned char>* image;  // the sample's bytes
    bool answer;
    int counted;
  } cases[] = {
      {Q51::kDataType, nullptr, &whole, true, 1},
      {Q51::kDataType, nullptr, &cut, true, 1},  // no handler
      {Q51::kDataType, nullptr, nullptr, true, 1},
      {Q51::kICReadbacksType, &ic, nullptr, true, 1},
      {Q51::kVariableConfigurationType, &configuration, nullptr, true, 1},
      {Q51::kCalibrationsType, &calibrations, nullptr, true, 1},
      {Q51::kHardwareConfigurationType, &hardware, nullptr, true, 1},
      {Q51::kAuxiliaryReadbacksType, &aux, nullptr, true, 1},
      {Q51::kOutputType, &output, nullptr, true, 1},
      {Q51::kCompensationType, &compensation, nullptr, true, 1},
      {Q51::kCompensationType, nullptr, nullptr, true, 1},  // absent record
      {static_cast<KEL_DataTypes>(144), &compensation, nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    DeviceData item;
    item.type = c.type;
    // Sets either the length with the bytes or the pointer. With both null the item carries a null
    // pointer, which stands for an absent sample or record.
    if (c.image) {
      item.value.length = static_cast<uint32_t>(c.image->size());
      item.bytes = c.image->data();
    } else {
      item.value.pointer = c.record;
    }
    KEL_Return update(&item, c.type, None);
    const int before = seen.GetUpdateCount();
    // An update of a known kind is answered with true and counted even if it is cut short or
    // absent and no handler runs. Only the type the model does not know gives false and leaves the
    // count alone.
    EXPECT_EQ(seen.ProcessUpdates(&update), c.answer);
    EXPECT_EQ(seen.GetUpdateCount() - before, c.counted);
  }
  // Twelve updates and eight calls: the cut sample, the absent sample, the absent compensation and
  // the unknown type reached no handler.
  EXPECT_EQ(seen.calls,
            (std::vector<std::string>{"data 7 9", "ic 6", "configuration 4", "calibration",
                                      "hardware -2000", "aux 5", "output", "compensation"}));
  EXPECT_EQ(seen.channel127, -2.5f);
}

// The source's rule is that a sample or a configuration is reported as not collected until one has
// been stored, while the other records can be read right after construction. The device is never
// started here, so this does not depend on a connection.
TEST(Q51UpdateSource, SampleAndConfigurationOnlyOnceHeld) {
  Q51 q51("q51", "127.0.0.1", KEL_Q51, nullptr, nullptr);
  DeviceData item;
  unsigned size = 0;
  item.type = Q51::kDataType;
  EXPECT_EQ(q51.dataByType(&item, &size), KEL_DataNotCollected);
  item.type = Q51::kVariableConfigurationType;
  EXPECT_EQ(q51.dataByType(&item, &size), KEL_DataNotCollected);
  EXPECT_FALSE(q51.dataTypeChanged(Q51::kVariableConfigurationType));

  // Present by its flag alone.
  Q51Data flagged{};
  flagged.flags = 1u << 30;
  q51.StoreData(flagged);
  EXPECT_TRUE(q51.dataTypeChanged(Q51::kDataType));
  // Asking clears the mark: the first call after a store gives true and the second false. A caller
  // must therefore act on a true answer, as it is not repeated.
  EXPECT_FALSE(q51.dataTypeChanged(Q51::kDataType));
  item = DeviceData();
  item.type = Q51::kDataType;
  EXPECT_EQ(q51.dataByType(&item, &size), None);

  q51.StoreData(Sample(7));
  item = DeviceData();
  item.type = Q51::kDataType;
  ASSERT_EQ(q51.dataByType(&item, &size), None);
  EXPECT_EQ(size, 608u);
  EXPECT_EQ(Lent(item), SampleImage(608));
  ASSERT_EQ(q51.returnDataByType(&item), None);
  EXPECT_TRUE(q51.dataTypeChanged(Q51::kDataType));

  Q51VariableConfiguration configuration = ValidConfiguration();
  configuration.conversionsPerSample = 4;
  q51.StoreConfiguration(configuration);
  EXPECT_TRUE(q51.configurationValid());
  EXPECT_TRUE(q51.dataTypeChanged(Q51::kVariableConfigurationType));
  item = DeviceData();
  item.type = Q51::kVariableConfigurationType;
  ASSERT_EQ(q51.dataByType(&item, &size), None);
  EXPECT_EQ(size, 176u);
  EXPECT_EQ(static_cast<Q51VariableConfiguration*>(item.value.pointer)->conversionsPerSample, 4u);
  EXPECT_EQ(q51.returnDataByType(&item), None);
  // The mark was already used up by the check before the loan, so it is the return that set it
  // again. Data handed back counts as not yet delivered.
  EXPECT_TRUE(q51.dataTypeChanged(Q51::kVariableConfigurationType));

  // The other records with their lengths.
  const struct {
    // A record kind and its size in memory. Nothing has been stored for these six, and still each
    // is answered with None.
    KEL_DataTypes type;
    unsigned size;
  } records[] = {{Q51::kICReadbacksType, 24},
                 {Q51::kCalibrationsType, 1164},
                 {Q51::kHardwareConfigurationType, 20},
                 {Q51::kAuxiliaryReadbacksType, 24},
                 {Q51::kOutputType, 40},
                 {Q51::kCompensationType, 1040}};
  for (const auto& r : records) {
    SCOPED_TRACE(static_cast<int>(r.type));
    item = DeviceData();
    item.type = r.type;
    EXPECT_EQ(q51.dataByType(&item, &size), None);
    EXPECT_EQ(size, r.size);
  }

  // The constructor's calibration: gain 1, offset 0, nothing calibrated.
  const Q51Calibrations calibrations = q51.calibrations();
  EXPECT_EQ(calibrations.channels[0].gain[0], 1.0f);
  EXPECT_EQ(calibrations.channels[0].gain[127], 1.0f);
  EXPECT_EQ(calibrations.channels[0].offset[127], 0);
  EXPECT_EQ(calibrations.channels[0].valid[0] | calibrations.channels[0].valid[3], 0u);
}

TEST(Q51UpdateSource, TheDataBufferLendsOldestFirstAndTakesLoansBack) {
  Q51 q51("q51", "127.0.0.1", KEL_Q51, nullptr, nullptr);
  // A capacity of 0 or one above the maximum is refused, and no buffer is left behind by the
  // attempts.
  EXPECT_FALSE(q51.CreateDataBuffer(0));
  EXPECT_FALSE(q51.CreateDataBuffer(Q51::MAX_DATA_BUFFER + 1));
  EXPECT_FALSE(q51.hasDataBuffer());
  ASSERT_TRUE(q51.CreateDataBuffer(3));
  EXPECT_EQ(q51.dataBufferCapacity(), 3u);
  DeviceData item;
  unsigned size = 0;
  item.type = Q51::kDataType;
  EXPECT_TRUE(q51.dataTypeChanged(Q51::kDataType)) << "always, with a buffer";
  EXPECT_EQ(q51.dataByType(&item, &size), KEL_DataNotCollected);

  const Q51Data block[] = {Sample(1), Sample(2), Sample(3), Sample(4)};
  // Four samples go into three places, so the sample of second 1 is dropped and 2, 3 and 4 remain.
  // With a buffer in place the block goes there and does not become the latest sample.
  q51.StoreData(block, 4);  // the oldest goes
  EXPECT_EQ(q51.dataBufferSize(), 3u);
  EXPECT_EQ(q51.data().timestamp.tv_sec, 0) << "the latest sample stays as it was";

  DeviceData first, second, third;
  first.type = second.type = third.type = Q51::kDataType;
  // KEL_MoreQueued means that at least one more sample waits behind the one just lent. After 2
  // goes out, 3 and 4 remain; after 3, only 4. The last one is answered with None.
  EXPECT_EQ(q51.dataByType(&first, &size), KEL_MoreQueued);
  EXPECT_EQ(q51.dataByType(&second, &size), KEL_MoreQueued);
  EXPECT_EQ(Lent(first), SampleImage(608, 2));
  EXPECT_EQ(Lent(second), SampleImage(608, 3));
  // The last lent goes back and is lent again.
  EXPECT_EQ(q51.returnDataByType(&second), None);
  // Only sample 4 was left, and the returned 3 makes two. It goes back to the front, so the next
  // loan gives 3 again and the order by age is kept.
  EXPECT_EQ(q51.dataBufferSize(), 2u);
  EXPECT_EQ(q51.dataByType(&second, &size), KEL_MoreQueued);
  EXPECT_EQ(Lent(second), SampleImage(608, 3));
  EXPECT_EQ(q51.dataByType(&third, &size), None);
  EXPECT_EQ(Lent(third), SampleImage(608, 4));
  EXPECT_EQ(Lent(first), SampleImage(608, 2)) << "earlier images stay whole";
  EXPECT_EQ(q51.dataByType(&item, &size), KEL_DataNotCollected);

  q51.DeleteDataBuffer();
  EXPECT_FALSE(q51.hasDataBuffer());
  // A loan may come back after the buffer it was taken from has been deleted. It is accepted,
  // although there is no queue left to put it into.
  EXPECT_EQ(q51.returnDataByType(&third), None);
  EXPECT_TRUE(q51.dataTypeChanged(Q51::kDataType)) << "the return marks the latest again";
}

// The replies to the device service's initiate and abort.
void Reply(Q51& q51, bool initiate) {
  // The handlers are called directly with a reply that is never filled in, so their effect on the
  // held data can be tested without a device sending anything.
  KELLoopInMessage9Bit reply(16);
  if (initiate)
    q51.ProcessInitiate(&reply);
  else
    q51.ProcessAbort(&reply);
}

TEST(Q51Replies, InitiateClearsTheSampleAndBufferAbortKeepsAFullBuffer) {
  Q51 q51("q51", "127.0.0.1", KEL_Q51, nullptr, nullptr);
  q51.StoreData(Sample(5));
  Reply(q51, true);
  EXPECT_EQ(q51.data().timestamp.tv_sec, 0);
  // Initiating also takes back the changed mark, so a client is not told about a sample from
  // before the new run.
  EXPECT_FALSE(q51.dataTypeChanged(Q51::kDataType));

  ASSERT_TRUE(q51.CreateDataBuffer(2));
  const Q51Data block[] = {Sample(1), Sample(2)};
  q51.StoreData(block, 2);
  Reply(q51, false);
  // The buffer holds 2 of 2 samples, so the abort keeps them. Further down it holds 1 of 2, and
  // the same reply empties it.
  EXPECT_EQ(q51.dataBufferSize(), 2u) << "a full buffer is kept";
  Reply(q51, true);
  EXPECT_EQ(q51.dataBufferSize(), 0u);
  q51.StoreData(block, 1);
  Reply(q51, false);
  EXPECT_EQ(q51.dataBufferSize(), 0u) << "a partly filled one is emptied";
}

TEST(Q51Status, RunStateInitiatedAndBufferMode) {
  Q51 q51("q51", "127.0.0.1", KEL_Q51, nullptr, nullptr);
  struct Case {
    // One status word, the configuration held at that time and the expected answers. The rows
    // without a configuration must come first, because once stored it stays with the device for
    // the rows that follow.
    uint32_t word;
    bool valid;
    KELBool32 buffered;
    bool initiated;
    bool bufferMode;
  } cases[] = {
      {0x00A30000, false, 1, true, false},  // bit 18 clear
      {0x00A70000, false, 1, false, false},
      {0x00040000, true, 0, false, false},
      {0x00000000, true, 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    if (c.valid) {
      Q51VariableConfiguration held = ValidConfiguration();
      held.bufferedAcquisition = c.buffered;
      q51.StoreConfiguration(held);
    }
    DeviceStatus status{};
    status.status = c.word;
    EXPECT_TRUE(q51.ProcessStatus(status));
    // Only bits 16 to 23, the run state, are compared. In 0x00A30000 they are 0xA3 with bit 18
    // clear, which counts as initiated; 0x00A70000 differs in that one bit and does not.
    EXPECT_EQ((q51.status() >> 16) & 0xFF, (c.word >> 16) & 0xFF);
    EXPECT_EQ(q51.runState(), (c.word >> 16) & 0xFF);
    EXPECT_EQ(q51.initiated(), c.initiated);
    // Buffer mode needs a held configuration with buffered acquisition set. The first two rows ask
    // for it but store nothing, so the answer there is false.
    EXPECT_EQ(q51.bufferMode(), c.bufferMode);
  }
}

TEST(Q51Facts, DescriptionLoopsTypeAndBoard) {
  Q51 q51("q51", "127.0.0.1", KEL_Q51, nullptr, nullptr);
  EXPECT_EQ(q51.deviceDescription(), "Q51 Electrometer");
  EXPECT_EQ(q51.numberOfLoops(), 2u);
  XMLNode node = XMLNode::createXMLTopNode("loopcontroller");
  q51.toXML(&node, 1);
  EXPECT_STREQ(node.getAttribute("type"), "Q51");
  EXPECT_EQ(q51.interlockBoard().index(), 0u);
  EXPECT_EQ(Q51::Facts().program, 20000004u);
  EXPECT_EQ(Q51::Facts().version, 3u);
  EXPECT_STREQ(Q51::Facts().interfaceVersion, "0.0.3.9");
  KELDeviceX5Model registered;
  // The test registers no model itself; the lookup succeeds only if Q51 is already registered by
  // its name.
  ASSERT_TRUE(KELDeviceX5::GetModel("Q51", &registered));
  EXPECT_EQ(registered.type, KEL_Q51);
}

// ---------------------------------------------------------------- channel

TEST(Q51Channel, WireNames) {
  // A wire name and either its refusal or what it resolves to. Names count from 1 and hardware
  // numbers from 0, so analog_in_129 is number 128. The last analog input is 132; both 133 and 0
  // are refused, and so is a name without its last part.
  struct Case {
    const char* wire;
    const char* refusal = nullptr;  // null: accepted
    KELChannelDataType type = KEL_ChannelAnalog;
    KELChannelDataDirection direction = KEL_ChannelIn;
    int number = -1;  // -1: unnumbered
    bool memory = false;
  } cases[] = {
      {"analog_in_129", nullptr, KEL_ChannelAnalog, KEL_ChannelIn, 128},
      {"analog_in_132", nullptr, KEL_ChannelAnalog, KEL_ChannelIn, 131},
      {"analog_out_1", nullptr, KEL_ChannelAnalog, KEL_ChannelOut, 0},
      {"digital_out_4", nullptr, KEL_ChannelDigital, KEL_ChannelOut, 3},
      {"int_out_internal_3", nullptr, KEL_ChannelInteger, KEL_ChannelOut, 2, true},
      {"analog_in_dose", nullptr, KEL_ChannelAnalog, KEL_ChannelIn, -1},
      {"analog_in_133", "Invalid wire assignment in Q51 channel c : analog_in_133"},
      {"analog_in_0", "Invalid wire assignment in Q51 channel c : analog_in_0"},
      {"digital_in_5", "Invalid wire assignment in Q51 channel c : digital_in_5"},
      {"int_in_1", "Invalid wire assignment in Q51 channel c : int_in_1"},
      {"analog_in", "Invalid wire assignment in Q51 channel c : analog_in"},
      {"analog_across_1", "Invalid wire direction in Q51 channel c : analog_across_1"},
      {"float_in_1", "Invalid wire type in Q51 channel c : float_in_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    // The direction is the channel's own business; the test reads it.
    struct Probe : Q51Channel {
      using KELChannel::dataDirection;
      using Q51Channel::Q51Channel;
    } channel("c", c.wire);
    std::string refused;
    // A refusal is thrown as a plain C string, so the handler catches const char* and copies the
    // text. Changing the thrown type to an exception class would bypass this handler.
    try {
      channel.ResolveDataTypeAndDirection();
    } catch (const char* text) {
      refused = text;
    }
    if (c.refusal) {
      EXPECT_EQ(refused, c.refusal);
      continue;
    }
    EXPECT_EQ(refused, "");
    EXPECT_EQ(channel.dataType(), c.type);
    EXPECT_EQ(channel.dataDirection(), c.direction);
    EXPECT_EQ(channel.isMemoryChannel(), c.memory);
    // A wire such as analog_in_dose has no number, so -1 in the table skips this check.
    if (c.number >= 0) {
      EXPECT_EQ(channel.GetHardwareChannelNumber(), c.number);
    }
    KELChannel::KELChannelData value{};
    // Setting a value fails for each accepted wire, the outputs included. The channel was made on
    // its own here, with no device attached by the test.
    EXPECT_FALSE(channel.SetValue(value));
  }
  // The description makes a Q51 channel for a Q51.
  Q51 q51("q51", "127.0.0.1", KEL_Q51, nullptr, nullptr);
  XMLNode element = XMLNode::parseString("<channel name='m' wire='digital_in_2'/>", "channel");
  // The factory hands over ownership, hence the unique_ptr. It is declared after q51 and so
  // destroyed before it, which means the channel never outlives the device it points to.
  std::unique_ptr<KELChannel> made(KELChannel::CreateIndividualChannelFromXml(&q51, element));
  // ASSERT, because the next line follows the result of the same cast and would dereference null
  // if another kind of channel had been made.
  ASSERT_NE(dynamic_cast<Q51Channel*>(made.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Q51Channel*>(made.get())->device(), &q51);
  EXPECT_EQ(made->GetHardwareChannelNumber(), 1);
}

}  // namespace

}  // namespace q51modeltest_cpp
