// A host-side Q85 node against devctl/x5device serving a Q85 as this
// device with its simulator, inside a network namespace of the test's own
// with its own rpcbind: the configuration comes back as the device derived
// it, samples reach the observer as 356-byte images, interlock commands are
// answered by the device or refused on the host.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "KELSystem.h"
#include "NetNamespace.h"
#include "Q85.h"
#include "Rpcbind.h"
#include "RpcTestSupport.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"
#include "models/Q85Images.h"

namespace q85endtoendtest_cpp {

using testsupport::eventually;

namespace {

// What the host's observer saw.
class Q85Seen : public Q85Application {
 public:
  std::mutex lock;
  std::vector<Q85VariableConfiguration> configurations;
  std::vector<uint32_t> sampleLengths;
  std::atomic<int> samples{0};
  std::atomic<int> readbacks{0};

  bool ProcessUpdates(KEL_Return* record) override {
    if (record && record->DataType == Q85::kDataType && record->Data) {
      std::lock_guard<std::mutex> g(lock);
      sampleLengths.push_back(static_cast<DeviceData*>(record->Data)->value.length);
    }
    return Q85Application::ProcessUpdates(record);
  }

 protected:
  bool ProcessVariableConfiguration(Q85VariableConfiguration* c) override {
    std::lock_guard<std::mutex> g(lock);
    configurations.push_back(*c);
    return true;
  }
  bool ProcessData(Q85Data*) override {
    ++samples;
    return true;
  }
  bool ProcessICReadbacks(Q85ICReadbacks*) override {
    ++readbacks;
    return true;
  }
};

class Q85EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving());
    const std::string description = (dir.path() / "device.xml").string();
    std::ofstream(description) << "<system><loopcontrollers>"
                                  "<loopcontroller type='Q85' name='q85' ip='127.0.0.1' "
                                  "sn='0000008501' localhost='true'/>"
                                  "</loopcontrollers></system>";
    device =
        std::make_unique<testsupport::X5DeviceProcess>(ns.name(), description, dir.path().string());
    std::vector<testsupport::X5DeviceProcess::Device> devices;
    ASSERT_TRUE(device->WaitReady(&devices));
    ASSERT_EQ(devices.size(), 1u);
    hostDescription = (dir.path() / "host.xml").string();
    std::ofstream(hostDescription)
        << "<system><hosts><host ip='127.0.0.1' name='host' localhost='true'/></hosts>"
           "<loopcontrollers><loopcontroller type='Q85' name='q85' ip='127.0.0.1' "
           "sn='0000008501'/></loopcontrollers></system>";
  }

  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::string hostDescription;
  Q85Seen seen;
};

}  // namespace

TEST_F(Q85EndToEnd, ConfigurationSamplesAndInterlockCommands) {
  // The configuration {1 s, 0} as the device echoes it: one count, two
  // conversions and the timing words it derives (w13 35, w14 1000000,
  // w15 1000038).
  const rpctest::Bytes golden = rpctest::pyBytes(
      "struct.pack('<2i2d2I12I', 1, 0, 0.0, 0.0, 0, 1, 0, 0, 0, 20, 20, 35, 1000000, 1000038, 0, "
      "0, 0, 0) + bytes(168) + struct.pack('<I', 2) + bytes(28)");
  ASSERT_EQ(golden.size(), 280u);

  ASSERT_TRUE(ns.within([&] {
    KELSystem system;
    ASSERT_TRUE(system.LoadSystem(hostDescription.c_str()));
    auto* q85 = dynamic_cast<Q85*>(system.GetHardware("q85"));
    ASSERT_NE(q85, nullptr);
    q85->setApplicationSubscriber(&seen);
    ASSERT_TRUE(system.StartSystem());
    ASSERT_TRUE(eventually([&] { return q85->isConnected(); }));
    q85->AddSubscription({Q85::kVariableConfigurationType, KEL_RateOnChange});
    q85->AddSubscription({Q85::kDataType, KEL_Rate100ms});
    q85->AddSubscription({Q85::kAuxiliaryReadbacksType, KEL_Rate100ms});
    KEL_Return added;
    ASSERT_TRUE(q85->AddHostToUpdateList(&added)) << added.Message;
    ASSERT_EQ(added.Status, 0) << added.Message;

    Q85VariableConfiguration configuration{};
    configuration.integrationTime = {1, 0};
    KEL_Return configured;
    ASSERT_TRUE(q85->SetConfiguration(configuration, &configured)) << configured.Message;
    EXPECT_EQ(configured.Status, 0) << configured.Message;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> g(seen.lock);
      return !seen.configurations.empty();
    }));
    {
      std::lock_guard<std::mutex> g(seen.lock);
      rpctest::Bytes image(280);
      q85image::Encode(seen.configurations.back(), image.data(), 280);
      EXPECT_EQ(rpctest::hex(image, 600), rpctest::hex(golden, 600));
    }

    EXPECT_EQ(q85->Initiate(), 0);
    ASSERT_TRUE(eventually([&] { return seen.samples >= 2 && seen.readbacks >= 1; }));
    EXPECT_EQ(q85->Abort(), 0);
    {
      std::lock_guard<std::mutex> g(seen.lock);
      ASSERT_FALSE(seen.sampleLengths.empty());
      for (uint32_t length : seen.sampleLengths) EXPECT_EQ(length, 356u);
    }

    // Loop 2 is the last: the device answers that it has no such command.
    KEL_Return last;
    EXPECT_TRUE(q85->SendInterlockCommand(InterlockCommand{2, 33}, &last));
    EXPECT_EQ(last.Status, KEL_UndefinedHeader) << last.Message;
    KEL_Return refused;
    EXPECT_FALSE(q85->SendInterlockCommand(InterlockCommand{3, 33}, &refused));
    EXPECT_EQ(refused.Status, KEL_InvalidLoop);
    EXPECT_EQ(refused.Message, "Invalid loop number.");

    // With the device gone a sent command fails; loop 3 is still refused
    // here, never sent.
    EXPECT_EQ(device->Stop(), 0);
    KEL_Return failed;
    EXPECT_FALSE(q85->SendInterlockCommand(InterlockCommand{2, 33}, &failed));
    EXPECT_TRUE(failed.Status == KEL_RPCCallFailed || failed.Status == KEL_NoDevice)
        << failed.Status;
    KEL_Return local;
    EXPECT_FALSE(q85->SendInterlockCommand(InterlockCommand{3, 33}, &local));
    EXPECT_EQ(local.Status, KEL_InvalidLoop);
    system.StopSystem();
  }));
}

}  // namespace q85endtoendtest_cpp
