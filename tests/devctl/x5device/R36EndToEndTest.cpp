// A host-side R36 node against devctl/x5device serving an R36 as
// this device with its simulator, inside a network namespace of the test's
// own with its own rpcbind: commands travel over program 20000008, the
// device's echoes, samples, calibrations and events come back to the host's
// observer.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "KELSystem.h"
#include "NetNamespace.h"
#include "R36.h"
#include "R36Program.h"
#include "RpcTestSupport.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"

namespace r36endtoendtest_cpp {

using testsupport::eventually;

namespace {

const char* const kDevice = "<loopcontroller type='R36' name='r36' ip='127.0.0.1' sn='0000003601'";

template <class T>
std::string Image(const T& record) {
  std::string bytes(sizeof(T), '\0');
  r36image::Encode(record, reinterpret_cast<unsigned char*>(&bytes[0]));
  return rpctest::hex(rpctest::Bytes(bytes.begin(), bytes.end()), 512);
}

std::string Python(const std::string& expression) {
  return rpctest::hex(rpctest::pyBytes(expression), 512);
}

// What the host's observer received, under one lock.
class Seen : public R36Application {
 public:
  std::vector<R36VariableConfiguration> configurations() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_configurations;
  }
  std::vector<R36Data> samples() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_samples;
  }
  std::vector<R36Calibrations> calibrations() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_calibrations;
  }
  std::vector<R36PidSetup> pidSetups() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_pidSetups;
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_events;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_configurations.clear();
    m_samples.clear();
    m_calibrations.clear();
    m_pidSetups.clear();
    m_events.clear();
  }

  bool ProcessDeviceEvent(DeviceEvent* event) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_events.emplace_back(event->text, strnlen(event->text, sizeof event->text));
    return true;
  }

 protected:
  bool ProcessData(R36Data* d) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_samples.push_back(*d);
    return true;
  }
  bool ProcessVariableConfiguration(R36VariableConfiguration* c) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_configurations.push_back(*c);
    return true;
  }
  bool ProcessCalibration(R36Calibrations* c) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_calibrations.push_back(*c);
    return true;
  }
  bool ProcessPidSetup(R36PidSetup* s) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_pidSetups.push_back(*s);
    return true;
  }

 private:
  std::mutex m_lock;
  std::vector<R36VariableConfiguration> m_configurations;
  std::vector<R36Data> m_samples;
  std::vector<R36Calibrations> m_calibrations;
  std::vector<R36PidSetup> m_pidSetups;
  std::vector<std::string> m_events;
};

class R36EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving());
    const std::string description = (dir.path() / "device.xml").string();
    std::ofstream(description) << "<system><loopcontrollers>" << kDevice
                               << " localhost='true'/></loopcontrollers></system>";
    device =
        std::make_unique<testsupport::X5DeviceProcess>(ns.name(), description, dir.path().string());
    std::vector<testsupport::X5DeviceProcess::Device> devices;
    ASSERT_TRUE(device->WaitReady(&devices));
    ASSERT_EQ(devices.size(), 1u);
    hostDescription = (dir.path() / "host.xml").string();
    std::ofstream(hostDescription)
        << "<system><hosts><host ip='127.0.0.1' name='host' localhost='true'/></hosts>"
           "<loopcontrollers>"
        << kDevice << "/></loopcontrollers></system>";
  }

  // The host side, on a thread inside the namespace.
  void Host(const std::function<void(R36&)>& body) {
    ASSERT_TRUE(ns.within([&] {
      KELSystem system;
      ASSERT_TRUE(system.LoadSystem(hostDescription.c_str()));
      auto* r36 = dynamic_cast<R36*>(system.GetHardware("r36"));
      ASSERT_NE(r36, nullptr);
      r36->setApplicationSubscriber(&seen);
      ASSERT_TRUE(system.StartSystem());
      ASSERT_TRUE(eventually([&] { return r36->isConnected(); }));
      // Samples every 10 ms (which also sets the post period), the records
      // when they change.
      r36->AddSubscription({R36::kDataType, KEL_Rate10ms});
      for (KEL_DataTypes type : {R36::kConfigurationType, R36::kCalibrationsType,
                                 R36::kPidSetupType, KEL_DataDeviceEvent})
        r36->AddSubscription({type, KEL_RateOnChange});
      KEL_Return added;
      ASSERT_TRUE(r36->AddHostToUpdateList(&added)) << added.Message;
      ASSERT_EQ(added.Status, 0) << added.Message;
      // The new host receives the records the device holds, once: its
      // calibration and servo setup as it starts (no configuration is in
      // force yet, so none comes).
      ASSERT_TRUE(
          eventually([&] { return !seen.calibrations().empty() && !seen.pidSetups().empty(); }));
      EXPECT_EQ(seen.calibrations().size(), 1u);
      EXPECT_EQ(seen.pidSetups().size(), 1u);
      EXPECT_TRUE(seen.configurations().empty());
      seen.clear();
      body(*r36);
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

TEST_F(R36EndToEnd, ConfigurationSamplesCalibrationsAndServo) {
  Host([&](R36& r36) {
    // The version of the model program, without a header.
    {
      std::lock_guard<std::recursive_mutex> guard(r36.rpcMutex());
      ASSERT_NE(r36.modelClient(), nullptr);
      KEL_RPC::CLIENT* handle = r36.modelClient()->client();
      RPCResult result;
      ASSERT_EQ(KEL_RPC::r36_version_1(&result, handle), KEL_RPC::RPC_SUCCESS);
      EXPECT_STREQ(result.message, "0.0.1.2");
      KEL_RPC::clnt_freeres(handle, KEL_RPC::kRPCResultRoutine, &result);
    }

    // A configuration refused on the host is never sent; one refused on the
    // device would come back the same way.
    R36VariableConfiguration configuration{};
    configuration.period = {0, 6000};
    EXPECT_EQ(r36.SetConfiguration(configuration), KEL_IllegalParameter);

    configuration.period = {0, 8000};
    ASSERT_EQ(r36.SetConfiguration(configuration), 0);
    ASSERT_TRUE(eventually([&] { return !seen.configurations().empty(); }));
    EXPECT_EQ(Image(seen.configurations().back()),
              Python("struct.pack('<2i23I', 0, 8000, *([0] * 23))"));

    // Samples while initiated.
    ASSERT_EQ(r36.Initiate(), 0);
    ASSERT_TRUE(eventually([&] { return seen.samples().size() >= 5; }));
    ASSERT_EQ(r36.Abort(), 0);
    for (const R36Data& s : seen.samples()) {
      EXPECT_EQ(s.integrationTicks, 2u);
      EXPECT_EQ(s.xPosition, 2.3f);
      EXPECT_EQ(s.yPosition, 4.2f);
      EXPECT_EQ(s.bias, 10.0f);
      for (unsigned i = 0; i < 4; ++i) {
        EXPECT_GE(s.current[i], static_cast<float>(i));
        EXPECT_LE(s.current[i], static_cast<float>(1023 + i));
      }
    }

    // A calibration of channel 2: only entry 2 of each range changes (the
    // simulator's hardware configuration is all zero: scale 0, offset 1).
    ASSERT_EQ(r36.Calibrate(2), 0);
    ASSERT_TRUE(eventually([&] { return !seen.calibrations().empty(); }));
    const auto calibrated = Python(
        "b''.join(struct.pack('<I4f4f', 4, 1, 1, 0, 1, 0, 0, 1, 0) for r in range(4)) + "
        "bytes(80)");
    EXPECT_EQ(Image(seen.calibrations().back()), calibrated);

    // A channel the device does not know: accepted, then an event.
    ASSERT_EQ(r36.Calibrate(7), 0);
    ASSERT_TRUE(eventually([&] {
      for (const std::string& e : seen.events())
        if (e == "Invalid calibration channel.") return true;
      return false;
    }));
    // No other calibration: a post the host answered later than the
    // device waited (a loaded machine) is sent again, the same record.
    for (const auto& record : seen.calibrations()) EXPECT_EQ(Image(record), calibrated);

    // The servo's setup comes back as its own record.
    const R36PidSetup setup{-1.0f, 2.5f, 0.5f, 0.25f, 1e-9f, 2.0f, {1, 2}, 1000, 0};
    ASSERT_EQ(r36.SetPidParameters(setup), 0);
    ASSERT_TRUE(eventually([&] { return !seen.pidSetups().empty(); }));
    EXPECT_EQ(Image(seen.pidSetups().back()),
              Python("struct.pack('<6f2i2I', -1.0, 2.5, 0.5, 0.25, 1e-9, 2.0, 1, 2, 1000, 0)"));
  });
}

}  // namespace r36endtoendtest_cpp
