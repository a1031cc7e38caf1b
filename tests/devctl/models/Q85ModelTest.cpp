// The Q85 model on a host without its device: the argument checks of its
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
#include "Q85.h"

namespace q85modeltest_cpp {

using testsupport::eventually;

namespace {

// The implementation object behind the model: records what reached it.
struct Recorder : AbstractQ85 {
  // Queued commands complete while the test waits, so an override may run on another thread than
  // the one that reads the results. Every override that touches the fields below takes this lock
  // first, and readers in the queued tests do the same.
  std::mutex lock;
  std::vector<std::string> calls;
  Q85VariableConfiguration configuration{};
  Q85Output output{};
  Q85Calibrations calibrations{};
  Q85Compensation compensation{};
  Q85DosimetrySettings dosimetry{};
  InterlockCommand interlock{};
  int channel = -1;
  Q85Capacitor capacitor = Q85Capacitor0;
  bool beam = false;

  // Runs with the lock already held by the override that calls it. Taking the lock here again
  // would deadlock, as std::mutex is not recursive. It reports success whatever the arguments
  // were, so a refusal seen by a test comes from the model's own checks and not from the recorder.
  bool Done(const char* what, KEL_Return* result) {
    calls.push_back(what);
    result->Status = None;
    return true;
  }
  bool SetConfiguration(const Q85VariableConfiguration& c, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    configuration = c;
    return Done("SetConfiguration", r);
  }
  bool SaveConfiguration(KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    return Done("SaveConfiguration", r);
  }
  bool SetOutput(const Q85Output& o, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    output = o;
    return Done("SetOutput", r);
  }
  bool Calibrate(int ch, Q85Capacitor cap, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    channel = ch;
    capacitor = cap;
    return Done("Calibrate", r);
  }
  bool ClearCalibration(KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    return Done("ClearCalibration", r);
  }
  bool SetCalibration(const Q85Calibrations& c, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    calibrations = c;
    return Done("SetCalibration", r);
  }
  bool SendInterlockCommand(const InterlockCommand& c, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    interlock = c;
    return Done("SendInterlockCommand", r);
  }
  bool SetDosimetry(const Q85DosimetrySettings& d, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    dosimetry = d;
    return Done("SetDosimetry", r);
  }
  bool SetBeamEnable(bool on, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    beam = on;
    return Done("SetBeamEnable", r);
  }
  bool SetCompensation(const Q85Compensation& c, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    compensation = c;
    return Done("SetCompensation", r);
  }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}

  // Takes the lock itself, so it must not be called by code that already holds it. Such code reads
  // calls.size() directly.
  size_t count() {
    std::lock_guard<std::mutex> g(lock);
    return calls.size();
  }
};

// A Q85 on a host whose comms come up without the network, with the
// recorder as its implementation object.
class OfflineQ85 : public Q85 {
 public:
  OfflineQ85() : Q85("q85", "127.0.0.1", KEL_Q85, nullptr, nullptr) {}
  // Shutdown has to run here, while the derived part still exists: a virtual call made later, from
  // the base destructor, would no longer reach the ShutdownComms override below.
  ~OfflineQ85() override { Shutdown(); }
  // Marking the device connected is all that coming up takes here; no socket is opened, so StartUp
  // can succeed without a device at the address.
  bool StartUpComms() override {
    setConnected(true);
    return true;
  }
  bool ShutdownComms() override {
    setConnected(false);
    return true;
  }
  // Has to run before StartUp, so that the device starts with the recorder in place. The exchange
  // puts the recorder in the model and hands back the previous object, which is deleted here. The
  // caller gets a plain pointer for looking at the recorder and must not delete it, since the
  // model still uses it.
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
  // The buffer only has to be larger than the longest record encoded here; the calibrations need
  // 1204 bytes. If a record outgrew it, the routine would return false and the expectation below
  // would fail. Comparing encoded bytes covers every encoded field and leaves out struct padding,
  // which memcmp would not.
  std::vector<unsigned char> bytes(2048);
  XDR x;
  xdrmem_create(&x, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_ENCODE);
  // The XDR routine takes a pointer to a non-const record because the same routine also decodes,
  // hence the copy.
  R copy = record;
  EXPECT_TRUE(routine(&x, &copy));
  // Cuts the buffer to what was encoded, so that the vectors also differ when the encoded lengths
  // do.
  bytes.resize(xdr_getpos(&x));
  return bytes;
}

// The smallest counts that pass unaltered: a configCount of 0 would be raised to 1 and a
// conversion count of 1 to 2. A wholly zeroed record would not do as a base, because its
// integration time of 0 s 0 ns is refused.
Q85VariableConfiguration ValidConfiguration() {
  Q85VariableConfiguration c{};
  c.integrationTime = {1, 0};
  c.configCount = 1;
  c.analogConversionsPerSample = 2;
  return c;
}

class Q85Host : public ::testing::Test {
 protected:
  // The recorder goes in before StartUp, and the last assertion makes sure that StartUp kept it
  // and did not put an implementation object of its own in its place. Without that, the tests
  // would count calls on an object that is no longer in use.
  void SetUp() override {
    recorder = device.UseRecorder();
    ASSERT_TRUE(device.StartUp());
    ASSERT_EQ(device.modelImplementation(), recorder);
  }
  OfflineQ85 device;
  Recorder* recorder = nullptr;
};

// ---------------------------------------------------------------- checks

TEST_F(Q85Host, ConfigurationChecksRefuseOrNormaliseACopy) {
  using Edit = std::function<void(Q85VariableConfiguration&)>;
  using Verify = std::function<void(const Q85VariableConfiguration&)>;
  // Each case edits a fresh valid record, so one field or group of fields decides the outcome. The
  // refusal is tested as a pointer, not for its length: an empty string, as in the cases for modes
  // 6 and -1, still means refused, with an empty message.
  struct Case {
    const char* what;
    Edit edit;
    const char* refusal = nullptr;  // null: forwarded
    Verify sent = nullptr;
  } cases[] = {
      {"0 s 19999 ns",
       [](auto& c) {
         c.integrationTime = {0, 19999};
       },
       "Integration time out of range."},
      {"0 s -5 ns",
       [](auto& c) {
         c.integrationTime = {0, -5};
       },
       "Integration time out of range."},
      {"0 s 20000 ns",
       [](auto& c) {
         // The lower limit is inclusive: 20000 ns passes while 19999 ns, one less, is refused.
         c.integrationTime = {0, 20000};
       }},
      {"1 s 0 ns", [](auto&) {}},
      {"capacitor 2", [](auto& c) { c.capacitor = 2; }, "Invalid capacitor."},
      {"counts raised",
       [](auto& c) {
         c.configCount = 0;
         c.analogConversionsPerSample = 1;
       },
       nullptr,
       [](const auto& s) {
         EXPECT_EQ(s.configCount, 1u);
         EXPECT_EQ(s.analogConversionsPerSample, 2u);
       }},
      {"conversions", [](auto& c) { c.analogConversionsPerSample = 16777216; },
       "Up to 16777215 conversions per sample allowed for analog."},
      {"most conversions", [](auto& c) { c.analogConversionsPerSample = 16777215; }},
      {"analog input mode", [](auto& c) { c.analogInputMode = 2; }, "Invalid analog input mode."},
      {"mode 1",
       [](auto& c) {
         // In mode 1 the trigger settings are legal but do not apply, so they are cleared in the
         // forwarded copy and the call still succeeds.
         c.acquisitionMode = 1;
         c.startTriggerSource = c.pauseTriggerSource = c.stopTriggerSource = 1;
         c.triggerPolarity = 1;
       },
       nullptr,
       [](const auto& s) {
         EXPECT_EQ(s.startTriggerSource + s.pauseTriggerSource + s.stopTriggerSource, 0);
         EXPECT_EQ(s.triggerPolarity, 0);
       }},
      {"mode 4",
       [](auto& c) {
         // Mode 4 keeps the start trigger, drops pause and stop, and forces the burst count to 1
         // whatever was asked, here 500. Setting all three sources to 1 shows which of them
         // survives.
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
         // Mode 5 differs from mode 4 in the pause source: it stays 1 here, while the stop source
         // is again cleared.
         c.acquisitionMode = 5;
         c.pauseTriggerSource = c.stopTriggerSource = 1;
       },
       nullptr,
       [](const auto& s) {
         EXPECT_EQ(s.pauseTriggerSource, 1);
         EXPECT_EQ(s.stopTriggerSource, 0);
       }},
      {"mode 6", [](auto& c) { c.acquisitionMode = 6; }, ""},
      {"mode -1", [](auto& c) { c.acquisitionMode = -1; }, ""},
      {"trigger source", [](auto& c) { c.pauseTriggerSource = 2; }, "Invalid trigger source."},
      {"trigger polarity", [](auto& c) { c.triggerPolarity = 2; }, "Invalid trigger polarity."},
      {"stop count", [](auto& c) { c.stopCount = 65536; }, "Invalid burst or stop count."},
      {"burst count", [](auto& c) { c.burstCount = 65536; }, "Invalid burst or stop count."},
      {"largest counts",
       [](auto& c) {
         // Both counts at the largest accepted value, 65535; the two cases before this one show
         // 65536 refused for each count on its own.
         c.stopCount = 65535;
         c.burstCount = 65535;
       }},
      {"filter", [](auto& c) { c.filter = 16; }, "Invalid filter setting."},
      {"HCC mode", [](auto& c) { c.hcc.mode = 2; }, "Invalid HCC mode."},
      {"HCC range", [](auto& c) { c.hcc.range = 4; }, "Invalid HCC range."},
      {"HCC range 3", [](auto& c) { c.hcc.range = 3; }},
      {"HCC capacitor", [](auto& c) { c.hcc.capacitor = -1; }, "Invalid HCC capacitor."},
      {"HCC filter", [](auto& c) { c.hcc.filter = 16; }, "Invalid HCC filter setting."},
      {"calibration channel 65", [](auto& c) { c.calibrationChannel = 65; }},
      {"calibration channel 66", [](auto& c) { c.calibrationChannel = 66; },
       "Invalid calibration current channel."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Q85VariableConfiguration record = ValidConfiguration();
    c.edit(record);
    // Taken after the edit and compared after the call. Normalising must happen on the model's own
    // copy, so even a case whose forwarded record was altered has to leave the caller's record
    // byte for byte as it was.
    const auto before = Xdr(&KEL_RPC::xdr_Q85VariableConfiguration, record);
    const size_t calls = recorder->count();
    // The result starts out filled with a data pointer, an odd status and an old message. A
    // refusal must overwrite all three, and a check that set the status alone would be caught by
    // the message or the data pointer.
    KEL_Return result(&record, static_cast<KEL_DataTypes>(178), static_cast<KEL_Error>(99));
    result.Message = "stale";
    const bool sent = device.SetConfiguration(record, &result);
    EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q85VariableConfiguration, record), before) << "caller's record";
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
    // An assertion and not an expectation, because the recorder still holds the configuration of
    // an earlier case if no call arrived, and the next line would then verify the wrong record.
    ASSERT_EQ(recorder->count(), calls + 1);
    if (c.sent) c.sent(recorder->configuration);
  }
}

TEST_F(Q85Host, OutputChecks) {
  // The first row sits on every limit at once: actuator digitals up to 3, digitals up to 15 and
  // both analog outputs at the ends of the range from -10 to 10. The next rows step just past a
  // limit, such as 4 or 16, and the message for an analog output names its index and the value.
  struct Case {
    uint32_t actuators;
    uint32_t digitals;
    float dac0, dac1;
    const char* refusal;
  } cases[] = {
      {3, 15, 10.0f, -10.0f, nullptr},
      {4, 0, 0, 0, "Invalid actuator digitals."},
      {0, 16, 0, 0, "Invalid digitals."},
      {0, 0, 10.0f, -10.5f, "Analog output 1 value -10.5 out of range."},
      {0, 0, -12.25f, 0, "Analog output 0 value -12.25 out of range."},
      // Written with six significant digits, as a stream writes a float.
      {0, 0, 10.00001f, 0, "Analog output 0 value 10 out of range."},
      {0, 0, 0, 1234.5678f, "Analog output 1 value 1234.57 out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal ? c.refusal : "accepted");
    Q85Output output{};
    // A field that none of these checks concerns. It is not zero, so the comparison of the whole
    // record below would show it being dropped on the way.
    output.outputWord1 = 7;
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
      EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q85Output, recorder->output),
                Xdr(&KEL_RPC::xdr_Q85Output, output));
    }
  }
}

TEST_F(Q85Host, CompensationChecksAreSinglePrecisionBoundsInclusive) {
  using Edit = std::function<void(Q85Compensation&)>;
  // Gains may run from 0.1 to 2.0 and offsets from -1e-6 to 1e-6, ends included, for the channels
  // and for the HCC pair alike.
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
         c.offset[3] = -1e-6f;
         c.hccGain = 0.1f;
         c.hccOffset = -1e-6f;
       },
       nullptr},
      {"gain below", [](auto& c) { c.gain[5] = 0.0999f; }, "Compensation gain is out of range."},
      {"gain above", [](auto& c) { c.gain[0] = 2.0001f; }, "Compensation gain is out of range."},
      {"offset of the last channel", [](auto& c) { c.offset[63] = 2e-6f; },
       "Compensation offset is out of range."},
      {"offset before gain of a channel",
       [](auto& c) {
         // Both values of channel 7 are out of range, so the message tells the order of the
         // checks: within a channel the offset is looked at before the gain.
         c.gain[7] = 3.0f;
         c.offset[7] = -2e-6f;
       },
       "Compensation offset is out of range."},
      {"HCC offset", [](auto& c) { c.hccOffset = 1.5e-6f; },
       "Compensation HCC offset is out of range."},
      {"HCC gain", [](auto& c) { c.hccGain = 2.01f; }, "Compensation HCC gain is out of range."},
      {"HCC before channels",
       [](auto& c) {
         // Channel 0 and the HCC gain are both wrong, and the HCC message wins. Moving the HCC
         // check behind the loop over the channels would change the answer here.
         c.gain[0] = 0;
         c.hccGain = 0;
       },
       "Compensation HCC gain is out of range."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Q85Compensation record{};
    // A zeroed compensation is itself refused, since a gain of 0 lies below 0.1. Every gain is
    // therefore set to 1 before the edit, so that the edited value alone decides.
    record.hccGain = 1.0f;
    for (float& g : record.gain) g = 1.0f;
    c.edit(record);
    const size_t calls = recorder->count();
    KEL_Return result;
    const bool sent = device.SetCompensation(record, &result);
    if (c.refusal) {
      EXPECT_FALSE(sent);
      // Compensation answers with its own status, unlike the configuration and output checks,
      // which report KEL_IllegalParameter.
      EXPECT_EQ(result.Status, KEL_CalibrationOutOfRange);
      EXPECT_EQ(result.Message, c.refusal);
      EXPECT_EQ(recorder->count(), calls);
    } else {
      EXPECT_TRUE(sent);
      EXPECT_EQ(recorder->count(), calls + 1);
    }
  }
}

TEST_F(Q85Host, InterlockLoopNumbers) {
  ASSERT_EQ(device.numberOfLoops(), 2u);
  struct Case {
    // With two loops the numbers 0, 1 and 2 are in range, as the upper bound includes the loop
    // count itself; 3 is the first one refused. The field is unsigned, so 0xFFFFFFFF has to count
    // as very large and not as -1.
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

TEST_F(Q85Host, StoppedDeviceLeavesTheResultAlone) {
  // The zeroed configuration below would fail the argument checks, yet the status stays 77. So the
  // test for a running device comes before those checks and returns without writing to the result.
  // The recorder is still read at the end, which relies on Shutdown leaving the implementation
  // object alive.
  ASSERT_TRUE(device.Shutdown());
  KEL_Return untouched(nullptr, KEL_DataNone, static_cast<KEL_Error>(77));
  EXPECT_FALSE(device.SetConfiguration(Q85VariableConfiguration{}, &untouched));
  EXPECT_FALSE(device.SetBeamEnable(true, &untouched));
  EXPECT_EQ(untouched.Status, 77);
  EXPECT_EQ(recorder->count(), 0u);
}

// ---------------------------------------------------------------- queued commands

std::mutex g_mutex;
// Completion codes in order of arrival, guarded by g_mutex. They live at namespace scope because
// the callback is a plain function and has no way to reach the fixture.
std::vector<int> g_completed;

void Completed(KEL_Return result) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_completed.push_back(result.Status);
}

class Q85Queued : public Q85Host {
 protected:
  // The vector outlives each fixture, so codes from an earlier test are dropped before the first
  // command of this one.
  void SetUp() override {
    Q85Host::SetUp();
    std::lock_guard<std::mutex> guard(g_mutex);
    g_completed.clear();
  }
  // Queues and waits for the completion; its code.
  int Run(const std::function<bool()>& queue) {
    // The size is noted before queueing, because the completion may arrive before queue() even
    // returns. With 3 codes held, before is 3, the wait ends once the size passes 3, and
    // g_completed[3] is the answer. This holds only while one command is outstanding at a time.
    size_t before;
    {
      std::lock_guard<std::mutex> guard(g_mutex);
      before = g_completed.size();
    }
    EXPECT_TRUE(queue());
    // The lock is taken afresh on each poll and released in between; holding it throughout the
    // wait would shut out the callback that the wait depends on.
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> guard(g_mutex);
      return g_completed.size() > before;
    }));
    std::lock_guard<std::mutex> guard(g_mutex);
    // If the wait ran out there is no element at this index. The made-up 12345 then fails the
    // caller's comparison and spares an access past the end.
    return g_completed.size() > before ? g_completed[before] : 12345;
  }
  // Builds the message by hand, so that the payload length can disagree with the command code,
  // which the typed methods do not allow. The payload is all zero.
  int RunRaw(unsigned char code, const char* name, unsigned length) {
    // One byte more than is sent, so that a command of length 0 still has a real buffer behind its
    // pointer. The vector stays alive until Run returns.
    std::vector<unsigned char> data(length + 1, 0);
    return Run([&] {
      KELLoopOutMessage* m =
          device.GetLoopOutMessage(&device, 0, code, name, data.data(), length,
                                   KEL_MessageControllerDevice, KEL_PriorityNormal);
      m->SetCallback(&Completed);
      return device.ProcessOutMessage(m);
    });
  }
};

TEST_F(Q85Queued, PayloadLengthsOtherThanTheRecordsAre904) {
  struct Case {
    unsigned char code;
    const char* name;
    unsigned length;
    const char* call;
  } cases[] = {
      {2, "Q85_SetConfiguration", 280, "SetConfiguration"},
      {3, "Q85_SaveConfiguration", 0, "SaveConfiguration"},
      {4, "Q85_SetOutput", 40, "SetOutput"},
      {8, "Q85_ClearCalibration", 0, "ClearCalibration"},
      {9, "Q85_SetCalibration", 1204, "SetCalibration"},
      {10, "Q85_SendInterlockCommand", 8, "SendInterlockCommand"},
      {11, "Q85_SetDosimetry", 16, "SetDosimetry"},
      {12, "Q85_SetBeamEnable", 1, "SetBeamEnable"},
      {13, "Q85_SetCompensation", 528, "SetCompensation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t calls = recorder->count();
    // One byte too many must be refused as well as one too few, so the length check is for
    // equality and not for a minimum.
    EXPECT_EQ(RunRaw(c.code, c.name, c.length + 1), KEL_MessageLengthError);
    // Commands without a payload have nothing shorter to try, and 0 - 1 would wrap round in the
    // unsigned length.
    if (c.length > 0) {
      EXPECT_EQ(RunRaw(c.code, c.name, c.length - 1), KEL_MessageLengthError);
    }
    EXPECT_EQ(recorder->count(), calls) << "nothing called";
    // The record's own length runs the synchronous form (zeroed records:
    // the configuration's and compensation's checks refuse them).
    const int code = RunRaw(c.code, c.name, c.length);
    if (c.code == 2) {
      EXPECT_EQ(code, KEL_IllegalParameter);
    } else if (c.code == 13) {
      EXPECT_EQ(code, KEL_CalibrationOutOfRange);
    } else {
      // The other zeroed records pass their checks: the interlock command, for one, then names
      // loop 0, which is accepted.
      EXPECT_EQ(code, None);
      std::lock_guard<std::mutex> g(recorder->lock);
      EXPECT_EQ(recorder->calls.back(), c.call);
    }
  }
  // Calibrate is not queued: its code completes empty.
  EXPECT_EQ(RunRaw(6, "Q85_Calibrate", 8), None);
}

TEST_F(Q85Queued, RecordsArriveWholeThroughTheQueue) {
  Q85VariableConfiguration c = ValidConfiguration();
  // Values are spread over the record, many of them at the last index of an array, so that a field
  // lost or shifted in encoding shows up. All are within range and need no normalising, as the
  // record must arrive exactly as it was sent.
  c.integrationTime = {2, 500};
  c.configDouble1 = 1.25;
  c.configDouble2 = -3.5e9;
  c.capacitor = 1;
  c.configCount = 3;
  c.auxBlock.words3[3] = 0xDEADBEEF;
  c.acquisitionMode = 3;
  // Chosen to go with mode 3, which keeps the stop source; under mode 4 or 5 it would be cleared
  // and the comparison at the end would fail.
  c.stopTriggerSource = 1;
  c.calibrationChannel = 64;
  c.hcc.range = 3;
  c.hcc.double1 = 6.02e23;
  c.hcc.float2 = 0.5f;
  c.hcc.auxBlock.word3 = 17;
  c.hcc.word2 = 0xA5A5A5A5;
  c.extra.words[1] = 9;
  c.analogConversionsPerSample = 1000;
  c.configWords[3] = 0x12345678;
  Q85Calibrations cal{};
  cal.banks[1].offset[63] = -16000.0f;
  cal.banks[0].valid[1] = 0x80000000;
  cal.single3.gain[0] = 3.25f;
  cal.pair.offset[1] = 0.75f;
  Q85DosimetrySettings dose{123.456, 0xFEEDFACE};
  Q85Compensation comp{};
  comp.hccGain = 1.0f;
  for (float& g : comp.gain) g = 1.5f;
  comp.offset[63] = -1e-6f;
  comp.flags[1] = 3;

  // The three priorities are each used at least once, but they do not affect the order, since Run
  // waits for one command before the next is queued.
  EXPECT_EQ(Run([&] { return device.SetConfiguration(c, KEL_PriorityNormal, &Completed); }), 0);
  EXPECT_EQ(Run([&] { return device.SetCalibration(cal, KEL_PriorityHigh, &Completed); }), 0);
  EXPECT_EQ(Run([&] { return device.SetDosimetry(dose, KEL_PriorityLow, &Completed); }), 0);
  EXPECT_EQ(Run([&] { return device.SetCompensation(comp, KEL_PriorityNormal, &Completed); }), 0);
  EXPECT_EQ(Run([&] { return device.SetBeamEnable(true, KEL_PriorityNormal, &Completed); }), 0);
  EXPECT_EQ(
      Run([&] {
        // Loop 3 is out of range, yet Run still expects queueing to succeed. On the queued road
        // the argument check happens when the command runs, and its refusal comes back as the
        // completion code.
        return device.SendInterlockCommand(InterlockCommand{3, 1}, KEL_PriorityNormal, &Completed);
      }),
      KEL_InvalidLoop);
  std::lock_guard<std::mutex> g(recorder->lock);
  EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q85VariableConfiguration, recorder->configuration),
            Xdr(&KEL_RPC::xdr_Q85VariableConfiguration, c));
  EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q85Calibrations, recorder->calibrations),
            Xdr(&KEL_RPC::xdr_Q85Calibrations, cal));
  EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q85DosimetrySettings, recorder->dosimetry),
            Xdr(&KEL_RPC::xdr_Q85DosimetrySettings, dose));
  EXPECT_EQ(Xdr(&KEL_RPC::xdr_Q85Compensation, recorder->compensation),
            Xdr(&KEL_RPC::xdr_Q85Compensation, comp));
  EXPECT_TRUE(recorder->beam);
  // Six commands were queued but five reached the recorder, as the interlock command was refused.
  // The size is read directly because count() would take the lock that is already held here.
  EXPECT_EQ(recorder->calls.size(), 5u);
}

// ---------------------------------------------------------------- updates

struct Seen : Q85Application {
  // One line per handler call, in order, mostly with a field from the record. Comparing the whole
  // list shows wrong routing, wrong order and surplus calls at once.
  std::vector<std::string> calls;
  float channel63 = 0;

 protected:
  bool ProcessData(Q85Data* d) override {
    channel63 = d->channel[63];
    calls.push_back("data " + std::to_string(d->timestamp.tv_sec) + " " + std::to_string(d->state));
    return true;
  }
  bool ProcessVariableConfiguration(Q85VariableConfiguration* c) override {
    calls.push_back("configuration " + std::to_string(c->configCount));
    return true;
  }
  bool ProcessOutput(Q85Output*) override {
    calls.push_back("output");
    return true;
  }
  bool ProcessCalibration(Q85Calibrations*) override {
    calls.push_back("calibration");
    return true;
  }
  bool ProcessHardwareConfiguration(Q85HardwareConfiguration*) override {
    calls.push_back("hardware");
    return true;
  }
  bool ProcessAuxiliaryReadbacks(Q85AuxiliaryReadbacks* r) override {
    calls.push_back("aux " + std::to_string(r->status));
    return true;
  }
  bool ProcessCompensation(Q85Compensation*) override {
    calls.push_back("compensation");
    return true;
  }
  bool ProcessICReadbacks(Q85ICReadbacks* r) override {
    calls.push_back("ic " + std::to_string(r->icWord2));
    return true;
  }
};

// The device's image of a sample: its first second 7, its state 9 and
// channel 63 at -2.5.
std::vector<unsigned char> SampleImage(unsigned length) {
  // Writes 32-bit words with the lowest byte first. A word that does not fit wholly within the
  // length is left out, so an image of 352 bytes has no state word, while one of 356 bytes is
  // complete.
  std::vector<unsigned char> bytes(length, 0);
  auto put = [&](unsigned at, uint32_t v) {
    if (at + 4 <= length)
      for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(0, 7);
  const float minus = -2.5f;
  uint32_t bits;
  std::memcpy(&bits, &minus, 4);
  // The channels start at byte 28 with four bytes each, so channel 63 sits at 28 + 252 = 280. The
  // bits of -2.5 are 0xC0200000, stored as 00 00 20 C0.
  put(28 + 4 * 63, bits);
  put(352, 9);
  return bytes;
}

TEST(Q85Observer, EachKindToItsHandlerAndCounted) {
  Seen seen;
  Q85AuxiliaryReadbacks aux{};
  // One auxiliary update reaches two handlers, the second with the ic part of the same record, yet
  // it counts as a single update. The two values differ, 5 and 6, to tell the calls apart.
  aux.status = 5;
  aux.ic.icWord2 = 6;
  Q85VariableConfiguration configuration{};
  configuration.configCount = 4;
  Q85Output output{};
  Q85Calibrations calibrations{};
  Q85HardwareConfiguration hardware{};
  Q85Compensation compensation{};
  auto whole = SampleImage(356);
  auto cut = SampleImage(352);
  // Counting and handling are separate: a sample that is too short or absent, or a record pointer
  // that is null, is still answered with true and counted, but calls no handler. A type that is
  // not known is neither accepted nor counted.
  struct Case {
    KEL_DataTypes type;
    void* record;                       // a record kind's pointer
    std::vector<unsigned char>* image;  // the sample's bytes
    bool answer;
    int counted;
  } cases[] = {
      {Q85::kDataType, nullptr, &whole, true, 1},
      {Q85::kDataType, nullptr, &cut, true, 1},  // no handler
      {Q85::kDataType, nullptr, nullptr, true, 1},
      {Q85::kAuxiliaryReadbacksType, &aux, nullptr, true, 1},
      {Q85::kVariableConfigurationType, &configuration, nullptr, true, 1},
      {Q85::kCalibrationsType, &calibrations, nullptr, true, 1},
      {Q85::kHardwareConfigurationType, &hardware, nullptr, true, 1},
      {Q85::kOutputType, &output, nullptr, true, 1},
      {Q85::kCompensationType, &compensation, nullptr, true, 1},
      {Q85::kCompensationType, nullptr, nullptr, true, 1},  // absent record
      {static_cast<KEL_DataTypes>(183), &compensation, nullptr, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    DeviceData item;
    item.type = c.type;
    if (c.image) {
      // A sample travels as bytes with a length, whereas the record kinds travel as a pointer to
      // the struct.
      item.value.length = static_cast<uint32_t>(c.image->size());
      item.bytes = c.image->data();
    } else {
      item.value.pointer = c.record;
    }
    KEL_Return update(&item, c.type, None);
    const int before = seen.GetUpdateCount();
    EXPECT_EQ(seen.ProcessUpdates(&update), c.answer);
    EXPECT_EQ(seen.GetUpdateCount() - before, c.counted);
  }
  // Eleven cases give eight entries: the auxiliary record adds two, and the cut sample, the two
  // absent items and the unknown type add none.
  EXPECT_EQ(seen.calls,
            (std::vector<std::string>{"data 7 9", "aux 5", "ic 6", "configuration 4", "calibration",
                                      "hardware", "output", "compensation"}));
  EXPECT_EQ(seen.channel63, -2.5f);
}

TEST(Q85UpdateSource, SampleAndConfigurationOnlyOnceHeld) {
  Q85 q85("q85", "127.0.0.1", KEL_Q85, nullptr, nullptr);
  DeviceData item;
  unsigned size = 0;
  item.type = Q85::kDataType;
  EXPECT_EQ(q85.dataByType(&item, &size), KEL_DataNotCollected);
  item.type = Q85::kVariableConfigurationType;
  EXPECT_EQ(q85.dataByType(&item, &size), KEL_DataNotCollected);
  EXPECT_FALSE(q85.dataTypeChanged(Q85::kVariableConfigurationType));

  Q85Data flagged{};
  flagged.flags = 1u << 30;
  flagged.channel[63] = -2.5f;
  flagged.state = 9;
  flagged.timestamp.tv_sec = 7;
  q85.StoreData(flagged);
  // Asking clears the mark: the first question after a store is answered with true, the second
  // with false.
  EXPECT_TRUE(q85.dataTypeChanged(Q85::kDataType));
  EXPECT_FALSE(q85.dataTypeChanged(Q85::kDataType));
  item = DeviceData();
  item.type = Q85::kDataType;
  ASSERT_EQ(q85.dataByType(&item, &size), None);
  EXPECT_EQ(size, 356u);
  ASSERT_EQ(item.value.length, 356u);
  auto expected = SampleImage(356);
  // Bit 30 gives 0x40000000, and with the lowest byte first its 0x40 lands in the fourth byte of
  // the word at 16, which is byte 19.
  expected[16 + 3] = 0x40;  // the flags word, bit 30
  EXPECT_EQ(std::vector<unsigned char>(static_cast<unsigned char*>(item.bytes),
                                       static_cast<unsigned char*>(item.bytes) + 356),
            expected);
  // Giving the item back marks the type as changed again, so the sample is not lost to whoever
  // asks next. The bytes are compared before this line, while the item is still held.
  ASSERT_EQ(q85.returnDataByType(&item), None);
  EXPECT_TRUE(q85.dataTypeChanged(Q85::kDataType));

  Q85VariableConfiguration configuration = ValidConfiguration();
  configuration.configCount = 4;
  q85.StoreConfiguration(configuration);
  EXPECT_TRUE(q85.configurationValid());
  EXPECT_TRUE(q85.dataTypeChanged(Q85::kVariableConfigurationType));
  item = DeviceData();
  item.type = Q85::kVariableConfigurationType;
  ASSERT_EQ(q85.dataByType(&item, &size), None);
  EXPECT_EQ(size, 280u);
  EXPECT_EQ(static_cast<Q85VariableConfiguration*>(item.value.pointer)->configCount, 4u);

  // The constructor's calibration banks: gain 1, nothing calibrated.
  const Q85Calibrations banks = q85.calibrations();
  EXPECT_EQ(banks.banks[1].gain[63], 1.0f);
  EXPECT_EQ(banks.banks[0].offset[0], 0.0f);
  EXPECT_EQ(banks.banks[0].valid[0] | banks.banks[1].valid[1], 0u);
}

TEST(Q85Status, StatusByteInitiatedAndBufferMode) {
  Q85 q85("q85", "127.0.0.1", KEL_Q85, nullptr, nullptr);
  // The order of the rows matters. The first two run before any configuration is stored, and
  // nothing in the loop takes a stored one away again, so rows without a configuration have to
  // stay in front.
  struct Case {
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
      Q85VariableConfiguration held = ValidConfiguration();
      // Buffer mode needs a stored configuration that asks for buffering. The first row has
      // buffered set to 1 but never stores it, so it expects false; the last row stores it and
      // expects true.
      held.bufferedAcquisition = c.buffered;
      q85.StoreConfiguration(held);
    }
    DeviceStatus status{};
    status.status = c.word;
    EXPECT_TRUE(q85.ProcessStatus(status));
    // The byte in question is bits 16 to 23. In 0xA3 its bit 2, which is bit 18 of the word, is
    // clear and the device counts as initiated; in 0xA7 it is set and the device does not.
    EXPECT_EQ((q85.status() >> 16) & 0xFF, (c.word >> 16) & 0xFF);
    EXPECT_EQ(q85.initiated(), c.initiated);
    EXPECT_EQ(q85.bufferMode(), c.bufferMode);
  }
}

TEST(Q85Facts, DescriptionLoopsTypeAndBoard) {
  Q85 q85("q85", "127.0.0.1", KEL_Q85, nullptr, nullptr);
  EXPECT_EQ(q85.deviceDescription(), "Q85 Electrometer");
  EXPECT_EQ(q85.numberOfLoops(), 2u);
  XMLNode node = XMLNode::createXMLTopNode("loopcontroller");
  q85.toXML(&node, 1);
  EXPECT_STREQ(node.getAttribute("type"), "Q85");
  EXPECT_EQ(q85.interlockBoard().index(), 0u);
  EXPECT_EQ(Q85::Facts().program, 20000004u);
  EXPECT_EQ(Q85::Facts().version, 1u);
}

// ---------------------------------------------------------------- channel

TEST(Q85Channel, WireNames) {
  // Numbers on the wire start at 1 and hardware numbers at 0, so analog_in_132 becomes 131. The
  // rows past the end, 133 and digital 5, and the row with 0 are refused. A number of -1 means
  // that the hardware number is not compared.
  struct Case {
    const char* wire;
    const char* refusal = nullptr;  // null: accepted
    KELChannelDataType type = KEL_ChannelAnalog;
    KELChannelDataDirection direction = KEL_ChannelIn;
    int number = -1;  // -1: unnumbered
  } cases[] = {
      {"analog_in_132", nullptr, KEL_ChannelAnalog, KEL_ChannelIn, 131},
      {"analog_out_1", nullptr, KEL_ChannelAnalog, KEL_ChannelOut, 0},
      {"digital_out_4", nullptr, KEL_ChannelDigital, KEL_ChannelOut, 3},
      {"int_in_dose", nullptr, KEL_ChannelInteger, KEL_ChannelIn, -1},
      {"analog_in_internal_3", nullptr, KEL_ChannelAnalog, KEL_ChannelIn, -1},
      {"analog_in_133", "Invalid wire assignment in Q85 channel c : analog_in_133"},
      {"analog_in_0", "Invalid wire assignment in Q85 channel c : analog_in_0"},
      {"digital_in_5", "Invalid wire assignment in Q85 channel c : digital_in_5"},
      {"int_in_1", "Invalid wire assignment in Q85 channel c : int_in_1"},
      {"analog_in", "Invalid wire assignment in Q85 channel c : analog_in"},
      {"analog_across_1", "Invalid wire direction in Q85 channel c : analog_across_1"},
      {"float_in_1", "Invalid wire type in Q85 channel c : float_in_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    // The direction is the channel's own business; the test reads it.
    struct Probe : Q85Channel {
      using KELChannel::dataDirection;
      using Q85Channel::Q85Channel;
    } channel("c", c.wire);
    // The refusal is thrown as a plain C string and kept here. It stays empty when nothing is
    // thrown, which is what the accepted rows check.
    std::string refused;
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
    EXPECT_FALSE(channel.isMemoryChannel());
    if (c.number >= 0) {
      EXPECT_EQ(channel.GetHardwareChannelNumber(), c.number);
    }
    KELChannel::KELChannelData value{};
    // Setting a value fails for the output names as well as for the inputs; the channel was built
    // from a name and a wire alone, with no device given.
    EXPECT_FALSE(channel.SetValue(value));
  }
  // The description makes a Q85 channel for a Q85.
  Q85 q85("q85", "127.0.0.1", KEL_Q85, nullptr, nullptr);
  XMLNode element = XMLNode::parseString("<channel name='m' wire='digital_in_2'/>", "channel");
  // The caller owns the channel it gets back. The device is declared before it and so destroyed
  // after it, which keeps the channel's device pointer valid for the channel's whole life.
  std::unique_ptr<KELChannel> made(KELChannel::CreateIndividualChannelFromXml(&q85, element));
  ASSERT_NE(dynamic_cast<Q85Channel*>(made.get()), nullptr);
  EXPECT_EQ(dynamic_cast<Q85Channel*>(made.get())->device(), &q85);
  // Wire number 2 gives hardware number 1 although the test did not resolve the wire itself, so
  // the factory must hand out channels that are already resolved.
  EXPECT_EQ(made->GetHardwareChannelNumber(), 1);
}

}  // namespace

}  // namespace q85modeltest_cpp
