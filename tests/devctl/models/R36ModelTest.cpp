// The R36 without a device: the argument checks of its commands (what is
// refused, what the implementation receives), the queued road, the update
// observer, the device-side record service and the channel's wire names.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "KELLoopMessage.h"
#include "R36.h"
#include "XMLNode.h"

namespace r36modeltest_cpp {

using testsupport::eventually;

namespace {

// What reached the implementation object, command by command.
struct Received {
  // Guards only the command list. The record fields below are written without it, so a test reads
  // them after the command has answered or its callback has been counted.
  std::mutex lock;
  std::vector<std::string> commands;
  R36VariableConfiguration configuration{};
  R36Output output{};
  R36Calibrations calibrations{};
  R36Compensations compensations{};
  R36PidArgs pidArgs{};
  R36PidSetup pidSetup{};
  int calibrate = 0;
  // Runs after the command's record has been copied, so a name in the list means its record is
  // already in place.
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> guard(lock);
    commands.push_back(what);
  }
  // Hands out a copy taken under the lock, so callers can use size() or back() while a queued
  // command is still adding.
  std::vector<std::string> All() {
    std::lock_guard<std::mutex> guard(lock);
    return commands;
  }
};

// Stands where the proxy or the endpoint would: answers 0 and keeps the record.
class Recorder : public AbstractR36 {
 public:
  // The record is borrowed and must outlive this object; Recorder does not delete it.
  explicit Recorder(Received* r) : r(r) {}
  bool SetConfiguration(const R36VariableConfiguration& c, KEL_Return* result) override {
    r->configuration = c;
    return Done("SetConfiguration", result);
  }
  bool SaveConfiguration(KEL_Return* result) override { return Done("SaveConfiguration", result); }
  bool SetOutput(const R36Output& o, KEL_Return* result) override {
    r->output = o;
    return Done("SetOutput", result);
  }
  bool Calibrate(int command, KEL_Return* result) override {
    r->calibrate = command;
    return Done("Calibrate", result);
  }
  bool ClearCalibration(KEL_Return* result) override { return Done("ClearCalibration", result); }
  bool SetCalibration(const R36Calibrations& c, KEL_Return* result) override {
    r->calibrations = c;
    return Done("SetCalibration", result);
  }
  bool SetCompensation(const R36Compensations& c, KEL_Return* result) override {
    r->compensations = c;
    return Done("SetCompensation", result);
  }
  bool EnablePid(const R36PidArgs& a, KEL_Return* result) override {
    r->pidArgs = a;
    return Done("EnablePid", result);
  }
  bool SetPidParameters(const R36PidSetup& s, KEL_Return* result) override {
    r->pidSetup = s;
    return Done("SetPidParameters", result);
  }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}

 private:
  // Sets nothing but Status. Message, DataType and Data stay as the R36 checks left them, which
  // lets the tests see whether a check cleared them.
  bool Done(const char* what, KEL_Return* result) {
    r->Add(what);
    result->Status = None;
    return true;
  }
  Received* r;
};

// An R36 on a host whose comms come up without the network; its commands
// reach a recorder.
class OfflineR36 : public R36 {
 public:
  // The parent is null for a device on its own; passing one makes the device report slave mode, as
  // the records test expects.
  explicit OfflineR36(KELHardware* parent = nullptr)
      : R36("r36", "127.0.0.1", KEL_R36, parent, nullptr) {}
  // Shutdown has to run here, while the object is still an OfflineR36: once the base destructor
  // runs, virtual calls no longer reach the ShutdownComms below.
  ~OfflineR36() override { Shutdown(); }
  bool StartUpComms() override {
    setConnected(true);
    return true;
  }
  bool ShutdownComms() override {
    setConnected(false);
    return true;
  }
  // Swaps in a new Recorder and deletes the implementation it replaces. The device then holds the
  // Recorder, while the Received stays the caller's.
  void Record(Received* received) { delete _impl.exchange(new Recorder(received)); }
};

// A baseline that passes every check. Tests change a field or two of a fresh copy, so a refusal
// can be traced to that change.
R36VariableConfiguration GoodConfiguration() {
  R36VariableConfiguration c{};
  // Zero seconds and 8000 ns, which is two steps of the 4000 ns minimum.
  c.period = {0, 8000};
  c.triggerMode = 0;
  for (float& s : c.outputScale) s = 1.0f;
  return c;
}

// A running device whose commands end in a Recorder, so a test can compare what it passed in with
// what came out behind the checks.
class R36Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both steps are needed: a device that is not started gives KEL_Timeout, and a started one
    // without an implementation gives KEL_NoDevice. In either state the argument checks could not
    // be observed.
    ASSERT_TRUE(device.StartUp());
    device.Record(&received);
  }
  // The configuration's verdict; on success the forwarded record.
  void Check(const R36VariableConfiguration& c, KEL_Error code, const std::string& text) {
    // The list grows over all the cases of a test, so only the difference in size tells what this
    // call sent.
    const size_t before = received.All().size();
    // Starts from junk in type, data and status, so a field that the call fails to write shows up
    // in the comparisons below.
    KEL_Return result(&received, static_cast<KEL_DataTypes>(5), static_cast<KEL_Error>(99));
    const bool sent = device.SetConfiguration(c, &result);
    // The bool answer and the status have to agree: true goes with None, false with any refusal.
    EXPECT_EQ(sent, code == None);
    EXPECT_EQ(result.Status, code);
    EXPECT_EQ(result.Message, text);
    // The checking form clears type and data first.
    EXPECT_EQ(result.DataType, KEL_DataNone);
    EXPECT_EQ(result.Data, nullptr);
    // An accepted configuration must arrive exactly once, and a refused one must not arrive at
    // all.
    EXPECT_EQ(received.All().size(), before + (code == None ? 1 : 0)) << "nothing sent on refusal";
  }

  // Declared before the device so that it is destroyed after it, because the Recorder inside the
  // device points here.
  Received received;
  OfflineR36 device;
};

// Seconds and nanoseconds are judged as one sum, from 4000 ns to 1 s in steps of 4000 ns. 996000
// is 249 steps and passes, 6000 is one and a half and fails, and 1000004000 is a whole number of
// steps but above the maximum. One second passes in either spelling, {1, 0} or {0, 1000000000}.
TEST_F(R36Checks, IntegrationPeriod) {
  struct Case {
    int32_t sec, nsec;
    bool accepted;
  } cases[] = {
      {1, 0, true},          {1, 1, false},    {0, 1000004000, false}, {0, 4000, true},
      {0, 1000000000, true}, {0, 6000, false}, {0, 0, false},          {0, -4000, false},
      {0, 996000, true},     {2, 0, false},    {-1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.sec) + " " + std::to_string(c.nsec));
    R36VariableConfiguration r = GoodConfiguration();
    r.period = {c.sec, c.nsec};
    Check(r, c.accepted ? None : KEL_IllegalParameter,
          c.accepted ? "" : "Integration time out of range.");
  }
}

// The trigger mode decides which fields count, and the device overrides the others in the copy it
// forwards. The caller's record stays as it was.
TEST_F(R36Checks, TriggerModesNormaliseACopy) {
  struct Case {
    // Each case goes in with all sources and the polarity at 1 and a burst count of 7, so any
    // other value here was put there by the mode. Mode 0 changes nothing, mode 1 clears all four,
    // mode 3 clears only the pause source, and mode 4 also forces the burst count to 1.
    int32_t mode;
    // start, pause, stop, polarity, burst as forwarded
    int32_t start, pause, stop, polarity;
    uint32_t burst;
  } cases[] = {
      {0, 1, 1, 1, 1, 7}, {1, 0, 0, 0, 0, 7}, {2, 1, 0, 0, 1, 7},
      {3, 1, 0, 1, 1, 7}, {4, 1, 0, 0, 1, 1}, {5, 1, 1, 0, 1, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    R36VariableConfiguration r = GoodConfiguration();
    r.triggerMode = c.mode;
    r.startSource = r.pauseSource = r.stopSource = 1;
    r.triggerPolarity = 1;
    r.burstCount = 7;
    // A byte copy of the input, compared after the call to catch any write into the caller's
    // record.
    const R36VariableConfiguration before = r;
    Check(r, None, "");
    // Reading this without the lock is fine because the direct form has already delivered the
    // record when Check returns.
    const R36VariableConfiguration& sent = received.configuration;
    EXPECT_EQ(sent.startSource, c.start);
    EXPECT_EQ(sent.pauseSource, c.pause);
    EXPECT_EQ(sent.stopSource, c.stop);
    EXPECT_EQ(sent.triggerPolarity, c.polarity);
    EXPECT_EQ(sent.burstCount, c.burst);
    EXPECT_EQ(sent.period.tv_nsec, 8000);
    EXPECT_EQ(std::memcmp(&r, &before, sizeof r), 0) << "the caller's record is not changed";
  }
  // Internal mode clears a source that would be refused otherwise.
  R36VariableConfiguration cleared = GoodConfiguration();
  cleared.triggerMode = 1;
  // In mode 0 a source of 9 would be refused. Acceptance here shows that the mode's overrides are
  // applied before the sources are checked.
  cleared.startSource = 9;
  Check(cleared, None, "");
  EXPECT_EQ(received.configuration.startSource, 0);
  // The values just outside the range 0 to 5. This refusal carries the code but an empty text.
  for (int32_t mode : {6, -1}) {
    SCOPED_TRACE(mode);
    R36VariableConfiguration r = GoodConfiguration();
    r.triggerMode = mode;
    Check(r, KEL_IllegalParameter, "");
  }
}

// Walks the limits of the remaining fields: sources and polarity up to 1, counts up to 65535,
// calibration channel up to 3, output scales from 0 to 2 with both ends included. A source of -1
// passes because the comparison is signed and only looks for values above 1.
TEST_F(R36Checks, SourcesPolarityCountsChannelAndOutputScale) {
  // Every ordered comparison with NaN is false, so a check that asks whether a value is below or
  // above a limit lets it through.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(R36VariableConfiguration&)> edit;
    const char* refusal;  // null: accepted
  } cases[] = {
      {"start source 2", [](R36VariableConfiguration& r) { r.startSource = 2; },
       "Invalid trigger source."},
      {"pause source 2", [](R36VariableConfiguration& r) { r.pauseSource = 2; },
       "Invalid trigger source."},
      {"stop source 2", [](R36VariableConfiguration& r) { r.stopSource = 2; },
       "Invalid trigger source."},
      {"sources compare signed", [](R36VariableConfiguration& r) { r.stopSource = -1; }, nullptr},
      {"polarity 2", [](R36VariableConfiguration& r) { r.triggerPolarity = 2; },
       "Invalid trigger polarity."},
      {"stop count 65535", [](R36VariableConfiguration& r) { r.stopCount = 65535; }, nullptr},
      {"stop count 65536", [](R36VariableConfiguration& r) { r.stopCount = 65536; },
       "Invalid burst or stop count."},
      {"burst count 65536", [](R36VariableConfiguration& r) { r.burstCount = 65536; },
       "Invalid burst or stop count."},
      {"calibration channel 3", [](R36VariableConfiguration& r) { r.calibrationChannel = 3; },
       nullptr},
      {"calibration channel 4", [](R36VariableConfiguration& r) { r.calibrationChannel = 4; },
       "Invalid calibration current channel."},
      {"output scale 2.0 and 0.0",
       [](R36VariableConfiguration& r) { r.outputScale[0] = 2.0f, r.outputScale[3] = 0.0f; },
       nullptr},
      {"output scale above 2", [](R36VariableConfiguration& r) { r.outputScale[2] = 2.001f; },
       "Invalid output scale."},
      {"output scale below 0", [](R36VariableConfiguration& r) { r.outputScale[1] = -0.001f; },
       "Invalid output scale."},
      {"output scale NaN passes", [nan](R36VariableConfiguration& r) { r.outputScale[1] = nan; },
       nullptr},
      // The first failing check speaks: the period before the sources.
      {"period first",
       [](R36VariableConfiguration& r) {
         // Both fields are bad, 1 ns being no multiple of 4000 and 5 being no valid source, so the
         // text reveals which check ran first.
         r.period = {0, 1};
         r.startSource = 5;
       },
       "Integration time out of range."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh baseline for each case keeps one edit from leaking into the next.
    R36VariableConfiguration r = GoodConfiguration();
    c.edit(r);
    // A null refusal has to become an empty text here, since a std::string must not be built from
    // a null pointer.
    Check(r, c.refusal ? KEL_IllegalParameter : None, c.refusal ? c.refusal : "");
  }
}

// Unit gains wherever a check looks. The zeros of a plain value-initialised record would be
// refused for the analog inputs and outputs, whose gains are checked without a mask. All masks and
// enable flags stay zero.
R36Calibrations GoodCalibrations() {
  R36Calibrations k{};
  for (auto& block : k.range)
    for (float& g : block.gain) g = 1.0f;
  // The high-voltage blocks are filled only at index 0, the entry that the cases below vary.
  k.hvDac.gain[0] = k.hvAdc.gain[0] = 1.0f;
  for (float& g : k.analogInput.gain) g = 1.0f;
  for (float& g : k.analogOutput.gain) g = 1.0f;
  return k;
}

// Gains must lie between 0.9 and 1.1, ends included. In range 0 this holds only for channels whose
// mask bit is set; the high-voltage and analog gains are checked regardless of any flag.
TEST_F(R36Checks, CalibrationGains) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const char* gain = "Gain is out of range. You may need to clear calibration.";
  struct Case {
    const char* what;
    std::function<void(R36Calibrations&)> edit;
    const char* refusal;
  } cases[] = {
      {"range 0 masked gain 1.2",
       [](R36Calibrations& k) {
         // Mask 4 has only bit 2 set, which selects gain[2], and 1.2 is above 1.1.
         k.range[0].channelMask = 4;
         k.range[0].gain[2] = 1.2f;
       },
       gain},
      {"range 0 gain 0.89 of a channel not masked",
       [](R36Calibrations& k) {
         // 0xB is binary 1011: bits 0, 1 and 3 are set and bit 2 is clear, so the 0.89 in gain[2]
         // is not looked at.
         k.range[0].channelMask = 0xB;
         k.range[0].gain[2] = 0.89f;
       },
       nullptr},
      {"limits 0.9 and 1.1 themselves",
       [](R36Calibrations& k) {
         // Mask 3 selects channels 0 and 1, which hold exactly the two limits.
         k.range[0].channelMask = 3;
         k.range[0].gain[0] = 0.9f;
         k.range[0].gain[1] = 1.1f;
       },
       nullptr},
      {"range 0 gain NaN",
       [nan](R36Calibrations& k) {
         // The channel is masked in and therefore checked, but NaN is neither below 0.9 nor above
         // 1.1.
         k.range[0].channelMask = 1;
         k.range[0].gain[0] = nan;
       },
       nullptr},
      {"ranges 1-3 never checked",
       [](R36Calibrations& k) {
         // All four channels are masked in, so it is the range index and not the mask that exempts
         // these gains.
         k.range[1].channelMask = k.range[3].channelMask = 15;
         k.range[1].gain[0] = 5.0f;
         k.range[3].gain[3] = 0.0f;
       },
       nullptr},
      {"HV DAC gain 1.2 though not enabled",
       [](R36Calibrations& k) {
         // The enable flag is off and the gain is refused all the same, so the check does not
         // depend on the flag.
         k.hvDac.enabled = 0;
         k.hvDac.gain[0] = 1.2f;
       },
       "HV DAC gain is out of range. You may need to clear calibration or check jumpers."},
      {"HV ADC gain 0.5", [](R36Calibrations& k) { k.hvAdc.gain[0] = 0.5f; },
       "HV ADC gain is out of range. You may need to clear calibration or check jumpers."},
      {"analog output gain", [](R36Calibrations& k) { k.analogOutput.gain[3] = 1.11f; },
       "DAC gain is out of range. You may need to clear calibration."},
      {"analog input gain", [](R36Calibrations& k) { k.analogInput.gain[1] = 0.0f; },
       "ADC gain is out of range. You may need to clear calibration."},
      {"DAC before ADC",
       [](R36Calibrations& k) { k.analogOutput.gain[0] = k.analogInput.gain[0] = 3.0f; },
       "DAC gain is out of range. You may need to clear calibration."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    R36Calibrations k = GoodCalibrations();
    c.edit(k);
    const size_t before = received.All().size();
    // The data pointer starts non-null so that the comparison with nullptr below proves it was
    // cleared.
    KEL_Return result(&received, static_cast<KEL_DataTypes>(5), None);
    EXPECT_EQ(device.SetCalibration(k, &result), c.refusal == nullptr);
    EXPECT_EQ(result.Status, c.refusal ? KEL_CalibrationOutOfRange : None);
    EXPECT_EQ(result.Message, c.refusal ? c.refusal : "");
    EXPECT_EQ(result.Data, nullptr);
    EXPECT_EQ(received.All().size(), before + (c.refusal ? 0 : 1));
    if (!c.refusal) {
      // Comparing bytes also works for the NaN case, where comparing the floats would fail because
      // NaN is not equal to itself.
      EXPECT_EQ(std::memcmp(&received.calibrations, &k, sizeof k), 0) << "forwarded as given";
    }
  }
}

// Compensation gains must lie within -2 to 2, ends included, whatever the channel mask says. NaN
// is refused here, unlike in the range gains and the output scales, so the two kinds of check are
// not interchangeable.
TEST_F(R36Checks, CompensationGains) {
  struct Case {
    float gain;
    uint32_t mask;
    bool accepted;
  } cases[] = {
      {-2.0f, 15, true},
      {2.0f, 15, true},
      {-2.01f, 15, false},
      {2.01f, 0, false},  // also for a channel whose mask bit is clear
      {std::numeric_limits<float>::quiet_NaN(), 15, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    R36Compensations k{};
    k.channelMask = c.mask;
    for (float& g : k.gain) g = 1.0f;
    // Only channel 2 gets the value under test; the other three stay at 1 and cannot cause a
    // refusal.
    k.gain[2] = c.gain;
    KEL_Return result(&received, static_cast<KEL_DataTypes>(5), None);
    EXPECT_EQ(device.SetCompensation(k, &result), c.accepted);
    EXPECT_EQ(result.Status, c.accepted ? None : KEL_CalibrationOutOfRange);
    EXPECT_EQ(result.Message, c.accepted ? "" : "Compensation gain is out of range.");
    // This check does not clear the result first.
    EXPECT_EQ(result.Data, &received);
  }
  // The blocking form returns the code itself instead of filling a result. The third gain, 3, is
  // above the limit of 2.
  EXPECT_EQ(device.SetCompensation(R36Compensations{15, {1, 1, 3, 1}, {}}),
            KEL_CalibrationOutOfRange);
}

TEST(R36Commands, NotRunningLeavesTheResultAndBlockingFormsGive4) {
  Received received;
  OfflineR36 device;
  // A status of 77 is a marker that no command is expected to produce, so any write to the result
  // would replace it.
  KEL_Return untouched(nullptr, KEL_DataNone, static_cast<KEL_Error>(77));
  // The same object through its abstract interface, whose forms report through a KEL_Return. The
  // blocking forms further down are called on the device and return the code.
  AbstractR36& model = device;
  EXPECT_FALSE(model.SetConfiguration(GoodConfiguration(), &untouched));
  EXPECT_FALSE(model.SaveConfiguration(&untouched));
  EXPECT_FALSE(model.SetOutput(R36Output{}, &untouched));
  EXPECT_FALSE(model.Calibrate(1, &untouched));
  EXPECT_FALSE(model.ClearCalibration(&untouched));
  EXPECT_FALSE(model.SetCalibration(GoodCalibrations(), &untouched));
  EXPECT_FALSE(model.SetCompensation(R36Compensations{}, &untouched));
  EXPECT_FALSE(model.EnablePid(R36PidArgs{}, &untouched));
  EXPECT_FALSE(model.SetPidParameters(R36PidSetup{}, &untouched));
  // One comparison covers all nine calls above, since they shared this result and none may have
  // written to it.
  EXPECT_EQ(untouched.Status, 77);
  EXPECT_EQ(device.SetConfiguration(GoodConfiguration()), KEL_Timeout);
  EXPECT_EQ(device.Calibrate(2), KEL_Timeout);
  EXPECT_EQ(device.SaveConfiguration(), KEL_Timeout);
  // Running, without a client of the program: 17.
  ASSERT_TRUE(device.StartUp());
  // The device runs now but no Recorder was installed, so the command passes the running test and
  // fails for want of an implementation. This time the result is filled in.
  KEL_Return r;
  EXPECT_FALSE(model.Calibrate(2, &r));
  EXPECT_EQ(r.Status, KEL_NoDevice);
  EXPECT_EQ(r.Message, "Client not initialized.");
  EXPECT_EQ(device.SetPidParameters(R36PidSetup{}), KEL_NoDevice);
}

// ---------------------------------------------------------------- queued commands

std::mutex g_lock;
// Statuses of finished queued commands in the order of their callbacks, shared by all tests and
// not cleared between them. A test therefore notes DoneCount first and waits for it to grow.
std::vector<std::string> g_done;
// The callback receives only the result, with nothing that points back to the test, so it reports
// through the globals. The lock is needed because it may run while the test is polling.
void Callback(KEL_Return r) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_done.push_back(std::to_string(r.Status));
}
size_t DoneCount() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_done.size();
}

// A queued command arrives as raw bytes, so its length must match the record's image exactly. One
// byte fewer or more ends in status -904 and does not reach the implementation.
TEST_F(R36Checks, QueuedPayloadsOfTheWrongLengthAre904) {
  struct Case {
    unsigned char code;
    const char* name;
    unsigned length;
    // The name the Recorder notes when the payload is accepted, which ties the message code to the
    // command it must call.
    const char* reached;
  } cases[] = {
      {2, "R36_SetConfiguration", 100, "SetConfiguration"},
      {3, "R36_SaveConfiguration", 0, "SaveConfiguration"},
      {4, "R36_SetOutput", 48, "SetOutput"},
      {8, "R36_ClearCalibration", 0, "ClearCalibration"},
      {9, "R36_SetCalibration", 224, "SetCalibration"},
      {10, "R36_SetCompensation", 36, "SetCompensation"},
      {11, "R36_Pid", 20, "EnablePid"},
      {12, "R36_PidSetup", 40, "SetPidParameters"},
  };
  // Images whose every check passes (a period of 8000 ns, unit gains), with
  // room for the byte one too long of the longest record.
  std::vector<unsigned char> image(224 + 1, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only these two need a real image: zeros would fail as a period of 0 and as analog gains of
    // 0. For the other records zeros pass, compensation gains of 0 included.
    if (c.code == 2) {
      r36image::Encode(GoodConfiguration(), image.data());
    } else if (c.code == 9) {
      r36image::Encode(GoodCalibrations(), image.data());
    } else {
      // The buffer is shared by all cases, so what an earlier one encoded has to be wiped.
      std::fill(image.begin(), image.end(), 0);
    }
    // The right length goes last, which also shows that refused messages do not block the one
    // after them. For a length of 48 the order is 47, 49, 48.
    std::vector<unsigned> lengths = {c.length + 1, c.length};
    // A command without payload has no shorter form; subtracting 1 from an unsigned 0 would wrap
    // to a huge length.
    if (c.length > 0) lengths.insert(lengths.begin(), c.length - 1);
    for (unsigned length : lengths) {
      const bool right = length == c.length;
      const size_t before = DoneCount();
      const size_t reached = received.All().size();
      KELLoopOutMessage* m =
          device.GetLoopOutMessage(&device, 0, c.code, c.name, image.data(), length,
                                   KEL_MessageControllerDevice, KEL_PriorityNormal);
      m->SetCallback(&Callback);
      ASSERT_TRUE(device.ProcessOutMessage(m));
      // The next message goes out only after this one's callback, so the last entry in g_done
      // belongs to this message.
      ASSERT_TRUE(eventually([&] { return DoneCount() > before; }));
      {
        std::lock_guard<std::mutex> guard(g_lock);
        EXPECT_EQ(g_done.back(), right ? "0" : "-904") << length;
      }
      // The implementation is called before the callback, so the count is final once the callback
      // has been seen.
      EXPECT_EQ(received.All().size(), reached + (right ? 1 : 0));
      if (right) {
        EXPECT_EQ(received.All().back(), c.reached);
      }
    }
  }
}

TEST_F(R36Checks, QueuedFormsCarryTheRecordImage) {
  // Every field has a different value, so swapped or shifted fields in the image would show in the
  // byte comparison.
  R36PidSetup setup{1.5f, -2.5f, 0.25f, 4.0f, 1e-9f, 3.0f, {1, 2}, 1000, 77};
  R36VariableConfiguration c = GoodConfiguration();
  c.triggerMode = 4;  // the queued road runs the checks too
  // Goes in as 9 and must arrive as 1, because mode 4 forces a single burst. That proves the
  // queued form normalises the record as the direct one does.
  c.burstCount = 9;
  // A field that no trigger mode touches, to show that the rest of the record travels unchanged.
  c.range[2] = 3;
  const size_t before = DoneCount();
  ASSERT_TRUE(device.SetPidParameters(setup, KEL_PriorityNormal, &Callback));
  ASSERT_TRUE(device.SetConfiguration(c, KEL_PriorityHigh, &Callback));
  // The blocking form has no callback, so it adds nothing to DoneCount and the wait below expects
  // just two.
  ASSERT_TRUE(device.Calibrate(2) == 0);
  // The two commands have different priorities and may finish in either order, so both must be
  // done before either record is read.
  ASSERT_TRUE(eventually([&] { return DoneCount() >= before + 2; }));
  EXPECT_EQ(std::memcmp(&received.pidSetup, &setup, sizeof setup), 0);
  EXPECT_EQ(received.configuration.range[2], 3);
  EXPECT_EQ(received.configuration.burstCount, 1u);
  EXPECT_EQ(received.calibrate, 2);
}

// ---------------------------------------------------------------- observer

class Observer : public R36Application {
 public:
  // One entry per handler call, in order. An update that is counted but brings no entry here was
  // taken without reaching a handler.
  std::vector<std::string> seen;

 protected:
  bool ProcessData(R36Data* d) override {
    // std::to_string writes floats with six decimals, hence texts such as "2.500000" in the
    // expected list.
    seen.push_back("data " + std::to_string(d->integrationTicks) + " " +
                   std::to_string(d->xPosition) + " " + std::to_string(d->bias));
    return true;
  }
  // Dereferences the record at once, so it relies on not being called for an update whose pointer
  // is null; the test includes such an update.
  bool ProcessVariableConfiguration(R36VariableConfiguration* c) override {
    seen.push_back("configuration " + std::to_string(c->period.tv_nsec));
    return true;
  }
  bool ProcessOutput(R36Output*) override { return Add("output"); }
  bool ProcessCalibration(R36Calibrations*) override { return Add("calibrations"); }
  bool ProcessCompensation(R36Compensations*) override { return Add("compensations"); }
  bool ProcessHardwareConfiguration(R36HardwareConfiguration*) override { return Add("hardware"); }
  bool ProcessAuxiliaryReadbacks(R36AuxiliaryReadbacks*) override { return Add("readbacks"); }
  bool ProcessPidSetup(R36PidSetup*) override { return Add("pid"); }

 private:
  // Notes the handler's name without looking at the record, which allows the test to pass one
  // dummy record for six different types.
  bool Add(const char* what) {
    seen.push_back(what);
    return true;
  }
};

TEST(R36Observer, RecordsReachTheirHandlersSamplesOnlyWhenWhole) {
  Observer observer;
  R36Data sample{};
  sample.integrationTicks = 2;
  sample.xPosition = 2.5f;
  sample.bias = 10.0f;
  // One byte more than the 88 of a whole sample, so the case with length 89 still stays inside the
  // buffer.
  std::vector<unsigned char> image(89);
  r36image::Encode(sample, image.data());
  R36VariableConfiguration configuration = GoodConfiguration();
  R36Output output{};
  struct Case {
    uint32_t type;
    void* record;
    uint32_t length;  // opaque items
    // Samples of 87 or 89 bytes and a configuration with a null pointer are still answered true
    // and counted, though no handler sees them. Types 170 and 113 are neither answered nor
    // counted.
    bool answer;
    int counted;
  } cases[] = {
      {162, nullptr, 88, true, 1},       {162, nullptr, 87, true, 1}, {162, nullptr, 89, true, 1},
      {163, &configuration, 0, true, 1}, {163, nullptr, 0, true, 1},  {164, &output, 0, true, 1},
      {165, &output, 0, true, 1},        {166, &output, 0, true, 1},  {167, &output, 0, true, 1},
      {168, &output, 0, true, 1},        {169, &output, 0, true, 1},  {170, &output, 0, false, 0},
      {113, &output, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.length));
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(c.type);
    // A sample travels as a byte image with a length, the other records as a pointer to the
    // structure.
    if (c.type == 162) {
      item.value.length = c.length;
      item.bytes = image.data();
    } else {
      item.value.pointer = c.record;
    }
    KEL_Return update(&item, item.type, None);
    const int before = observer.GetUpdateCount();
    EXPECT_EQ(observer.ProcessUpdates(&update), c.answer);
    EXPECT_EQ(observer.GetUpdateCount() - before, c.counted);
  }
  // Thirteen updates leave eight entries: one of the three samples, one of the two configurations,
  // and one for each type from 164 to 169.
  EXPECT_EQ(observer.seen, (std::vector<std::string>{
                               "data 2 2.500000 10.000000", "configuration 8000", "calibrations",
                               "hardware", "readbacks", "output", "compensations", "pid"}));
}

// ---------------------------------------------------------------- device-side records

TEST(R36Records, ConstructionValuesFactsAndStatus) {
  // Not started on purpose, since the records must hold these values from construction on.
  OfflineR36 device;
  const R36Calibrations k = device.calibrations();
  for (const auto& block : k.range) {
    EXPECT_EQ(block.channelMask, 0u);
    for (unsigned i = 0; i < 4; ++i) {
      EXPECT_EQ(block.gain[i], 1.0f);
      EXPECT_EQ(block.offset[i], 0.0f);
    }
  }
  const R36Compensations c = device.compensations();
  // Compensation starts with all four channel bits set, while the calibration masks above start
  // empty.
  EXPECT_EQ(c.channelMask, 15u);
  for (float g : c.gain) EXPECT_EQ(g, 1.0f);
  EXPECT_FALSE(device.configurationValid());
  EXPECT_FALSE(device.isSlaveMode());
  EXPECT_EQ(device.deviceDescription(), "R36 Electrometer");
  EXPECT_EQ(device.numberOfLoops(), 1u);
  EXPECT_EQ(R36::ADC_RATE, 250000);
  // The shortest integration time is one ADC period: 1000000000 ns divided by 250000 samples per
  // second gives 4000 ns.
  EXPECT_EQ(R36::MIN_INT_TIME_NS, 4000);
  EXPECT_EQ(R36::MAX_INT_TIME_NS, 1000000000);
  XMLNode node = XMLNode::createXMLTopNode("loopcontroller");
  device.toXML(&node, 1);
  EXPECT_STREQ(node.getAttribute("type"), "R36");
  DeviceStatus status;
  status.status = 0x00AB0000;
  status.state = KEL_ControllerStarted;
  EXPECT_TRUE(device.ProcessStatus(status));
  // Only bits 16 to 23 are compared, so the test says nothing about the other bits of the status
  // word.
  EXPECT_EQ(device.status() & 0x00FF0000u, 0x00AB0000u);
  OfflineR36 behind(&device);
  EXPECT_TRUE(behind.isSlaveMode());
}

TEST(R36Records, TheSampleWithAndWithoutHistory) {
  OfflineR36 device;
  DeviceData item;
  item.type = R36::kDataType;
  unsigned size = 0;
  // No sample yet: nothing to post.
  EXPECT_FALSE(device.dataTypeChanged(R36::kDataType));
  EXPECT_EQ(device.dataByType(&item, &size), KEL_DataNotCollected);
  R36Data sample{};
  sample.status = 1u << 30;  // present, though its time is zero
  sample.integrationTicks = 2;
  device.StoreSample(sample);
  EXPECT_TRUE(device.dataTypeChanged(R36::kDataType));
  // Asking uses up the news: the second question is answered false until a sample is stored or
  // given back.
  EXPECT_FALSE(device.dataTypeChanged(R36::kDataType));
  ASSERT_EQ(device.dataByType(&item, &size), None);
  EXPECT_EQ(size, 88u);
  ASSERT_EQ(item.value.length, 88u);
  R36Data lent;
  r36image::Decode(static_cast<const unsigned char*>(item.bytes), &lent);
  EXPECT_EQ(lent.integrationTicks, 2u);
  EXPECT_EQ(device.returnDataByType(&item), None);
  EXPECT_TRUE(device.dataTypeChanged(R36::kDataType)) << "given back: new again";

  // With a history: lent oldest first; 20 while more wait.
  device.SetDataHistory(4);
  EXPECT_TRUE(device.dataTypeChanged(R36::kDataType));
  // The new history starts empty. The sample stored earlier is not carried over, so there is
  // nothing to lend although the type was just reported as changed.
  EXPECT_EQ(device.dataByType(&item, &size), KEL_DataNotCollected);
  // Three samples fit into the history of four, so none is pushed out before it is read.
  for (uint32_t ticks : {10u, 11u, 12u}) {
    sample.integrationTicks = ticks;
    device.StoreSample(sample);
  }
  ASSERT_EQ(device.dataByType(&item, &size), KEL_MoreQueued);
  r36image::Decode(static_cast<const unsigned char*>(item.bytes), &lent);
  EXPECT_EQ(lent.integrationTicks, 10u);
  // Giving the sample back puts 10 in front of 11 and 12 again; otherwise the loop below would
  // start at 11.
  EXPECT_EQ(device.returnDataByType(&item), None);  // back to the front
  std::vector<uint32_t> order;
  KEL_Error code;
  // The last sample comes with None and not with KEL_MoreQueued, so its value has to be taken
  // before the code is tested. Nothing is given back here, so each call lends the next sample.
  do {
    code = device.dataByType(&item, &size);
    r36image::Decode(static_cast<const unsigned char*>(item.bytes), &lent);
    order.push_back(lent.integrationTicks);
  } while (code == KEL_MoreQueued);
  EXPECT_EQ(code, None);
  EXPECT_EQ(order, (std::vector<uint32_t>{10, 11, 12}));
  // Initiate clears the sample and the history.
  device.StoreSample(sample);
  // A sample was stored just before, so the history has something to lose.
  device.ProcessInitiate(nullptr);
  EXPECT_EQ(device.dataHistorySize(), 0u);
  EXPECT_EQ(device.data().integrationTicks, 0u);
}

TEST(R36Records, TheConfigurationOnlyOnceValid) {
  OfflineR36 device;
  DeviceData item;
  item.type = R36::kConfigurationType;
  unsigned size = 0;
  EXPECT_EQ(device.dataByType(&item, &size), KEL_DataNotCollected);
  // Giving back a record that was not lent is answered with None, and it must not make the type
  // look new, as the next line checks.
  EXPECT_EQ(device.returnDataByType(&item), None);
  EXPECT_FALSE(device.dataTypeChanged(R36::kConfigurationType));
  device.StoreConfiguration(GoodConfiguration());
  EXPECT_TRUE(device.configurationValid());
  EXPECT_TRUE(device.dataTypeChanged(R36::kConfigurationType));
  ASSERT_EQ(device.dataByType(&item, &size), None);
  // The same 100 bytes that the queued R36_SetConfiguration demands as its payload length.
  EXPECT_EQ(size, 100u);
  // The configuration is lent as a pointer to the structure, while the sample above had to be
  // decoded from its image.
  EXPECT_EQ(static_cast<R36VariableConfiguration*>(item.value.pointer)->period.tv_nsec, 8000);
  // The other records are always there, with their sizes.
  struct Case {
    KEL_DataTypes type;
    unsigned size;
  } cases[] = {{R36::kCalibrationsType, 224},      {R36::kHardwareConfigurationType, 44},
               {R36::kAuxiliaryReadbacksType, 20}, {R36::kOutputType, 48},
               {R36::kCompensationsType, 36},      {R36::kPidSetupType, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    DeviceData other;
    other.type = c.type;
    // These records can be read at any time but do not count as changed at first. Lending one and
    // giving it back is what makes it new, as the last line of the loop shows.
    EXPECT_FALSE(device.dataTypeChanged(c.type));
    ASSERT_EQ(device.dataByType(&other, &size), None);
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(device.returnDataByType(&other), None);
    EXPECT_TRUE(device.dataTypeChanged(c.type));
  }
}

// ---------------------------------------------------------------- channels

TEST(R36Channels, WireNames) {
  struct Case {
    const char* wire;
    const char* refusal;
    // The defaults let a refused row stop after its text, since none of these fields is compared
    // for it.
    KELChannelDataType type = {};
    bool memory = false;
    // Counts from zero, so "analog_in_10" is 9 and "analog_in_internal_3" is 2. The upid wires
    // give 0 whatever follows the prefix. With -1 the channel number is not compared.
    int number = -1;  // -1: none
  } cases[] = {
      {"analog_in_10", nullptr, KEL_ChannelAnalog, false, 9},
      {"analog_out_1", nullptr, KEL_ChannelAnalog, false, 0},
      {"digital_in_4", nullptr, KEL_ChannelDigital, false, 3},
      {"analog_in_11", "Invalid wire assignment in R36 channel c : analog_in_11"},
      {"digital_out_5", "Invalid wire assignment in R36 channel c : digital_out_5"},
      {"int_in_1", "Invalid wire assignment in R36 channel c : int_in_1"},
      {"int_in_upid_x", nullptr, KEL_ChannelInteger, true, 0},
      {"analog_out_upid_7", nullptr, KEL_ChannelAnalog, true, 0},
      {"analog_in_internal_3", nullptr, KEL_ChannelAnalog, true, 2},
      {"analog_in_upid", nullptr, KEL_ChannelAnalog, false, -1},
      {"analog_in_internal", nullptr, KEL_ChannelAnalog, false, -1},
      {"analog_in_internal_x", nullptr, KEL_ChannelAnalog, false, -1},
      {"analog_in_other_3", nullptr, KEL_ChannelAnalog, false, -1},
      {"float_in_1", "Invalid wire type in R36 channel c : float_in_1"},
      {"analog_up_1", "Invalid wire direction in R36 channel c : analog_up_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    // Construction takes any wire text; a bad name shows only when the type and direction are
    // resolved.
    R36Channel channel("c", c.wire);
    std::string refused;
    try {
      channel.ResolveDataTypeAndDirection();
    } catch (const char* text) {
      // The refusal is thrown as a plain C string, so a handler for std::exception would miss it.
      // Copying the text lets it be compared after the catch block.
      refused = text;
    }
    if (c.refusal) {
      EXPECT_EQ(refused, c.refusal);
      continue;
    }
    EXPECT_EQ(refused, "");
    EXPECT_EQ(channel.dataType(), c.type);
    EXPECT_EQ(channel.isMemoryChannel(), c.memory);
    if (c.number >= 0) {
      EXPECT_EQ(channel.GetHardwareChannelNumber(), c.number);
    }
    // Setting a value is answered false for every accepted wire in the table, the analog outputs
    // included.
    EXPECT_FALSE(channel.SetValue(KELChannel::KELChannelData{}));
  }
  OfflineR36 device;
  XMLNode element = XMLNode::parseString("<channel name='m' wire='analog_in_2'/>", "channel");
  // The caller owns the channel that the factory returns, hence the unique_ptr.
  std::unique_ptr<KELChannel> made(KELChannel::CreateIndividualChannelFromXml(&device, element));
  // The factory is given the device and must choose the R36's own channel class. A fatal check is
  // needed because the next line dereferences the same cast.
  ASSERT_NE(dynamic_cast<R36Channel*>(made.get()), nullptr);
  EXPECT_EQ(dynamic_cast<R36Channel*>(made.get())->device(), &device);
}

}  // namespace

}  // namespace r36modeltest_cpp
