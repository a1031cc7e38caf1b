// A host-side R88X against devctl/x5device serving an R88X as this
// device with its simulator, inside a network namespace of the test's own
// with its own rpcbind: the commands the simulator takes come back to the
// host's observer as the records the device stored (goldens from python),
// the ones it does not know answer -113, samples and sweeps reach the host,
// and a calibration answers at once and posts its table later.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "KELSystem.h"
#include "NetNamespace.h"
#include "R88X.h"
#include "Rpcbind.h"
#include "RpcTestSupport.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"

namespace r88xendtoendtest_cpp {

using testsupport::eventually;

namespace {

// Encodes a record into its wire image so it can be compared byte for byte with a golden packed by
// python. The buffer takes its size from the C++ struct, so the comparison needs sizeof(T) to
// equal the image length, for example 196 bytes for the configuration.
template <class T>
rpctest::Bytes Image(const T& record) {
  rpctest::Bytes bytes(sizeof(T));
  R88XToImage(record, bytes.data());
  return bytes;
}

// What reached the host's observer, guarded: the host service's thread
// writes, the test reads.
class Seen : public R88XApplication {
 public:
  // Records are stored by value in order of arrival, so back() is the latest. sweepPoints runs
  // parallel to sweeps: entry s of one belongs to entry s of the other.
  struct Records {
    std::vector<R88XVariableConfiguration> configurations;
    std::vector<R88XOutput> outputs;
    std::vector<R88XCalibrations> calibrations;
    std::vector<R88XCompensation> compensations;
    std::vector<R88XData> samples;
    std::vector<R88XAuxiliaryReadbacks> auxiliary;
    std::vector<R88XSweepData> sweeps;
    std::vector<std::vector<R88XSweepBlock>> sweepPoints;
  };
  // Runs f on the records under the lock. The plain auto return type yields a copy, so a result
  // such as a record from back() stays valid after the lock is released. The mutex is not
  // recursive, so f must not call With again.
  template <class F>
  auto With(F&& f) {
    std::lock_guard<std::mutex> guard(m_lock);
    return f(m_records);
  }

 protected:
  bool ProcessVariableConfiguration(R88XVariableConfiguration* c) override {
    return Keep([&](Records& r) { r.configurations.push_back(*c); });
  }
  bool ProcessOutput(R88XOutput* o) override {
    return Keep([&](Records& r) { r.outputs.push_back(*o); });
  }
  bool ProcessCalibration(R88XCalibrations* c) override {
    return Keep([&](Records& r) { r.calibrations.push_back(*c); });
  }
  bool ProcessCompensation(R88XCompensation* c) override {
    return Keep([&](Records& r) { r.compensations.push_back(*c); });
  }
  bool ProcessData(R88XData* d) override {
    return Keep([&](Records& r) { r.samples.push_back(*d); });
  }
  bool ProcessAuxiliaryReadbacks(R88XAuxiliaryReadbacks* a) override {
    return Keep([&](Records& r) { r.auxiliary.push_back(*a); });
  }
  // The stored copy must not lean on the sender's array after this callback. The points are
  // therefore copied into sweepPoints first, and the pointer in the kept record is then cleared. A
  // count of 3 copies three blocks, a count of 0 leaves an empty vector.
  bool ProcessSweepData(R88XSweepData* s) override {
    return Keep([&](Records& r) {
      r.sweeps.push_back(*s);
      r.sweepPoints.emplace_back(s->points, s->points + s->pointsCount);
      r.sweeps.back().points = nullptr;
    });
  }

 private:
  // The writing counterpart of With, on the same mutex, so a waiting test sees a record either
  // whole or not at all. For a sweep that includes the matching sweepPoints entry.
  template <class F>
  bool Keep(F&& f) {
    std::lock_guard<std::mutex> guard(m_lock);
    f(m_records);
    return true;
  }
  std::mutex m_lock;
  Records m_records;
};

// Brings up the device side in SetUp and leaves the host side to Host, which each test calls with
// its own body.
class R88XEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    // The port mapper has to be serving before the device process starts, since RPC services
    // register with it.
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving());
    const std::string description = (dir.path() / "device.xml").string();
    // The stream is a temporary, closed at the end of this statement, so the description is
    // completely written before the device process is given its path.
    std::ofstream(description) << "<system><loopcontrollers>"
                                  "<loopcontroller type='R88X' name='r' ip='127.0.0.1' "
                                  "sn='0000006001' localhost='true'/>"
                                  "</loopcontrollers></system>";
    // The calibration delay makes the table post arrive well after the command's answer, which is
    // the order the last step of the first test is about.
    device = std::make_unique<testsupport::X5DeviceProcess>(
        ns.name(), description, dir.path().string(), "10",
        std::vector<std::string>{"--calibration-delay", "300"});
    ASSERT_TRUE(device->WaitReady(nullptr));
    hostDescription = (dir.path() / "host.xml").string();
    // Same controller name, address and serial number as in the device's description, but here
    // localhost marks the host entry and not the controller, so the R88X is a remote device to
    // this side.
    std::ofstream(hostDescription)
        << "<system><hosts><host ip='127.0.0.1' name='host' localhost='true'/></hosts>"
           "<loopcontrollers><loopcontroller type='R88X' name='r' ip='127.0.0.1' "
           "sn='0000006001'/></loopcontrollers></system>";
  }

  // The host side, on a thread inside the namespace, subscribed to every
  // R88X record.
  void Host(const std::function<void(R88X&)>& body) {
    // A fatal assertion inside the lambda leaves only the lambda. The outer assertion checks what
    // within itself reports.
    ASSERT_TRUE(ns.within([&] {
      KELSystem system;
      ASSERT_TRUE(system.LoadSystem(hostDescription.c_str()));
      auto* r88x = dynamic_cast<R88X*>(system.GetHardware("r"));
      ASSERT_NE(r88x, nullptr);
      // Set before the system starts, so the observer is in place when the first record arrives.
      r88x->setApplicationSubscriber(&seen);
      // These records are wanted when they change; the two types in the next loop come
      // periodically, every 50 ms.
      for (uint32_t type : {117u, 118u, 130u, 131u, 133u})
        r88x->AddSubscription({static_cast<KEL_DataTypes>(type), KEL_RateOnChange});
      for (uint32_t type : {128u, 134u})
        r88x->AddSubscription({static_cast<KEL_DataTypes>(type), KEL_Rate50ms});
      ASSERT_TRUE(system.StartSystem());
      ASSERT_TRUE(eventually([&] { return r88x->isConnected(); }));
      KEL_Return added;
      ASSERT_TRUE(r88x->AddHostToUpdateList(&added)) << added.Message;
      ASSERT_EQ(added.Status, 0) << added.Message;
      // The new host receives the records the device holds, once, as they
      // are at its start (no configuration is in force yet, so none comes).
      ASSERT_TRUE(eventually([&] {
        return seen.With([](auto& r) {
          return !r.outputs.empty() && !r.compensations.empty() && !r.calibrations.empty();
        });
      }));
      // Checks and reset happen under one lock. Without the reset, the initial records would
      // satisfy the later waits for non-empty lists before any command had been echoed.
      seen.With([](auto& r) {
        EXPECT_EQ(r.outputs.size(), 1u);
        EXPECT_EQ(r.compensations.size(), 1u);
        EXPECT_EQ(r.calibrations.size(), 1u);
        EXPECT_TRUE(r.configurations.empty());
        r = {};
      });
      // A fatal assertion in the body returns only from the body, so the system is still stopped
      // afterwards.
      body(*r88x);
      system.StopSystem();
    }));
  }

  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::string hostDescription;
  Seen seen;
};

}  // namespace

TEST_F(R88XEndToEnd, CommandsAreEchoedAndPostedOrRefusedByTheSimulator) {
  Host([&](R88X& r88x) {
    // A burst configuration comes back normalised: bursts of one, no pause
    // or stop source.
    R88XVariableConfiguration configuration{};
    configuration.adcRate = 20000;
    // Sent as 0 and expected back as 1, the second word of the golden.
    configuration.conversionsPerSample = 0;
    configuration.channelMask = 0xFFFFFFFF;
    // The repeating pattern 0, 1, 2, 3 makes a shifted or dropped entry visible in the image.
    for (int i = 0; i < 16; ++i) configuration.range[i] = i % 4;
    configuration.acquisition.mode = 4;
    configuration.startSource = 1;
    configuration.pauseSource = 2;
    configuration.stopSource = 3;
    configuration.burstCount = 500;
    configuration.calibrationChannel = 7;
    configuration.extraSelect = R88XExtraSelect{9, 0x01020304};
    EXPECT_EQ(r88x.SetConfiguration(configuration), 0);
    ASSERT_TRUE(
        eventually([&] { return seen.With([](auto& r) { return !r.configurations.empty(); }); }));
    // Packed little-endian without padding; the pieces add up to 12 + 64 + 20 + 20 + 20 + 20 + 12
    // + 8 + 20 = 196 bytes.
    const rpctest::Bytes configurationGolden = rpctest::pyBytes(
        "struct.pack('<3I', 20000, 1, 0xFFFFFFFF) + struct.pack('<16i', *[i % 4 for i in "
        "range(16)]) + struct.pack('<5i', 4, 0, 0, 0, 0) + struct.pack('<5i', 1, 0, 0, 0, 0) + "
        "struct.pack('<I2IiI', 0, 0, 1, 0, 7) + bytes(20) + struct.pack('<2Ii', 0, 0, 0) + "
        "struct.pack('<iI', 9, 0x01020304) + bytes(20)");
    EXPECT_EQ(rpctest::hex(Image(seen.With([](auto& r) { return r.configurations.back(); })), 196),
              rpctest::hex(configurationGolden, 196));

    R88XOutput output{};
    output.bias = R88XBiasOutput{1, 50.0f, 100.0f, -100.0f};
    output.actuatorDigitals = 5;
    output.digitals = 12;
    output.analogOut[0] = -10.0f;
    output.analogOut[1] = 2.5f;
    output.analogOut[2] = 10.0f;
    output.extra[1] = 77;
    EXPECT_EQ(r88x.SetOutput(output), 0);

    R88XCalibrations calibrations{};
    for (auto& block : calibrations.range)
      for (float& g : block.gain) g = 1.0f;
    // Only the first range block differs from the others, and only gain 5 within it, so the golden
    // shows whether blocks and entries keep their places.
    calibrations.range[0].channelMask = 0xF0;
    calibrations.range[0].gain[5] = 1.05f;
    for (auto& hv : calibrations.hv) hv.gain[0] = 1.0f;
    for (float& g : calibrations.adc.gain) g = 0.95f;
    for (float& g : calibrations.dac.gain) g = 1.1f;
    calibrations.dac.offset[2] = -0.25f;
    EXPECT_EQ(r88x.SetCalibration(calibrations), 0);

    R88XCompensation compensation{};
    compensation.channelMask = 0x3;
    for (float& g : compensation.gain) g = 1.5f;
    KEL_Return compensated;
    // Two results are checked: the call returning true, and the status the device answered with.
    // The unknown commands below return true as well, yet carry an error status.
    EXPECT_TRUE(r88x.SetCompensation(compensation, &compensated));
    EXPECT_EQ(compensated.Status, 0) << compensated.Message;

    // The echoes are posted separately from the answers, so all three kinds must have arrived
    // before back() is read.
    ASSERT_TRUE(eventually([&] {
      return seen.With([](auto& r) {
        return !r.outputs.empty() && !r.calibrations.empty() && !r.compensations.empty();
      });
    }));
    const rpctest::Bytes outputGolden = rpctest::pyBytes(
        "struct.pack('<I3f2I3f2I', 1, 50.0, 100.0, -100.0, 5, 12, -10.0, 2.5, 10.0, 0, 77)");
    EXPECT_EQ(rpctest::hex(Image(seen.With([](auto& r) { return r.outputs.back(); }))),
              rpctest::hex(outputGolden));
    // Four range blocks of 260 bytes, three hv blocks of 12, then 36 for adc and 28 for dac make
    // 1140 bytes. Offsets not set above stay 0.
    const rpctest::Bytes calibrationGolden = rpctest::pyBytes(
        "struct.pack('<I32f32f', 0xF0, *([1.0] * 5 + [1.05] + [1.0] * 26), *([0.0] * 32)) + "
        "struct.pack('<I32f32f', 0, *([1.0] * 32), *([0.0] * 32)) * 3 + "
        "struct.pack('<Iff', 0, 1.0, 0.0) * 3 + struct.pack('<I4f4f', 0, *([0.95] * 4), "
        "*([0.0] * 4)) + struct.pack('<I3f3f', 0, 1.1, 1.1, 1.1, 0.0, 0.0, -0.25)");
    EXPECT_EQ(rpctest::hex(Image(seen.With([](auto& r) { return r.calibrations.back(); })), 1140),
              rpctest::hex(calibrationGolden, 1140));
    const rpctest::Bytes compensationGolden =
        rpctest::pyBytes("struct.pack('<I32f32f', 3, *([1.5] * 32), *([0.0] * 32))");
    EXPECT_EQ(rpctest::hex(Image(seen.With([](auto& r) { return r.compensations.back(); })), 260),
              rpctest::hex(compensationGolden, 260));

    // Commands the simulated device does not know: answered, with -113.
    using Call = std::function<bool(KEL_Return*)>;
    auto waveform = std::make_unique<R88XAnalogOutputWaveform>();
    waveform->frequency = 1000;
    // The lambdas give commands with different arguments one signature, so a single loop can check
    // that they are all refused alike.
    const Call unknown[] = {
        [&](KEL_Return* r) {
          return r88x.SetEncoderConfiguration(R88XEncoderConfiguration{1, 2, 100, 0, 1, 1}, r);
        },
        [&](KEL_Return* r) { return r88x.SetOutputWaveform(*waveform, r); },
        [&](KEL_Return* r) { return r88x.ZeroEncoder(r); },
    };
    for (const Call& call : unknown) {
      KEL_Return result;
      EXPECT_TRUE(call(&result));
      EXPECT_EQ(result.Status, KEL_UndefinedHeader);
      EXPECT_EQ(result.Message, "ERROR: Command does not exist.");
    }
    // Refused commands must not leave the node marked busy.
    EXPECT_FALSE(r88x.isBusy());

    // A calibration answers at once; its table follows after the delay.
    const size_t tables = seen.With([](auto& r) { return r.calibrations.size(); });
    EXPECT_EQ(r88x.Calibrate(0, R88XRange1), 0);
    ASSERT_TRUE(eventually(
        [&] { return seen.With([](auto& r) { return r.calibrations.size(); }) > tables; }));
    // The same golden as before: the calibration posts the stored table with its values unchanged.
    EXPECT_EQ(rpctest::hex(Image(seen.With([](auto& r) { return r.calibrations.back(); })), 1140),
              rpctest::hex(calibrationGolden, 1140))
        << "the table the device holds";
  });
}

TEST_F(R88XEndToEnd, SamplesAndSweepsReachTheHost) {
  Host([&](R88X& r88x) {
    R88XVariableConfiguration configuration{};
    configuration.adcRate = 2000;
    configuration.channelMask = 0xFFFFFFFF;
    ASSERT_EQ(r88x.SetConfiguration(configuration), 0);
    ASSERT_EQ(r88x.Initiate(), 0);
    ASSERT_TRUE(eventually([&] {
      return seen.With([](auto& r) { return r.samples.size() >= 3 && !r.auxiliary.empty(); });
    }));
    // Samples may still be arriving, so the loop runs under the lock; a push_back meanwhile could
    // reallocate the vector being read.
    seen.With([](auto& r) {
      for (const R88XData& sample : r.samples) {
        // The low half of the status is 1 and the high half a counter below 256: a count of 5
        // gives 5 x 65536 + 1 = 327681.
        EXPECT_EQ(sample.status & 0xFFFFu, 1u);
        EXPECT_LT(sample.status >> 16, 256u) << "counter x 65536 + 1";
        EXPECT_EQ(sample.flags, 0x90900000u);
        // Divided as double and then rounded to float, so channel 1 is the float nearest 0.02 and
        // channel 31 the one nearest 0.62. The comparison is exact and depends on that rounding.
        for (int i = 0; i < 32; ++i) EXPECT_EQ(sample.current[i], static_cast<float>(i / 50.0));
      }
      const R88XAuxiliaryReadbacks& aux = r.auxiliary.back();
      EXPECT_EQ(aux.hvVoltage, 10.0f);
      EXPECT_EQ(aux.value1, 11.0f);
      EXPECT_EQ(aux.word3, 1u);
      EXPECT_EQ(aux.value3, 1);
    });

    // A sweep configuration: the device keeps the simulator's sweeps and
    // posts them.
    configuration.acquisition.mode = R88X::kSweepMode;
    configuration.acquisition.u.sweep = R88XSweepAcquisition{3, 1, 0, 0};
    ASSERT_EQ(r88x.SetConfiguration(configuration), 0);
    ASSERT_TRUE(
        eventually([&] { return seen.With([](auto& r) { return r.sweeps.size() >= 2; }); }));
    seen.With([](auto& r) {
      // One index walks both lists, since the points pointer in the kept sweep records is null and
      // the blocks are in sweepPoints.
      for (size_t s = 0; s < r.sweeps.size(); ++s) {
        EXPECT_EQ(r.sweeps[s].pointsCount, 3u);
        EXPECT_EQ(r.sweeps[s].flags, 0x09000040u);
        ASSERT_EQ(r.sweepPoints[s].size(), 3u);
        for (const R88XSweepBlock& point : r.sweepPoints[s])
          for (float value : point.current) EXPECT_EQ(value, 6.1234498f);
      }
    });
    EXPECT_EQ(r88x.Abort(), 0);
  });
}

}  // namespace r88xendtoendtest_cpp
