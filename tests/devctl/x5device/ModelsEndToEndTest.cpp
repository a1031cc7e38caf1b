// Host-side K93 and K71 nodes against devctl/x5device serving two
// K93s and a K71 as this device, inside a network namespace of the test's
// own with its own rpcbind: updates reach the models' observers, the model
// programs answer their versions, commands travel synchronously and queued,
// the device-service proxy's main paths work beside them, and a host that
// leaves one controller's update list stays on the others'.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "K71.h"
#include "K71Program.h"
#include "K93.h"
#include "K93Program.h"
#include "KELSystem.h"
#include "NetNamespace.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"
#include "XMLNode.h"

namespace modelsendtoendtest_cpp {

using testsupport::eventually;

namespace {

const char* const kDevices =
    "<loopcontroller type='K93' name='k93a' ip='127.0.0.1' sn='0000005001'%s/>"
    "<loopcontroller type='K93' name='k93b' ip='127.0.0.1' sn='0000005002'%s/>"
    "<loopcontroller type='K71' name='k71' ip='127.0.0.1' sn='0000005003'%s/>";

std::string Devices(const char* extra) {
  char text[512];
  std::snprintf(text, sizeof text, kDevices, extra, extra, extra);
  return text;
}

// What the observers and callbacks saw, in order.
std::mutex g_mutex;
std::vector<std::string> g_seen;
void Seen(const std::string& what) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_seen.push_back(what);
}
std::vector<std::string> SeenSoFar() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_seen;
}

void Callback(KEL_Return r) { Seen("callback " + std::to_string(r.Status)); }

class K93Seen : public K93Application {
 public:
  std::atomic<int> hardware{0};
  bool ProcessSingleUpdate(const KEL_Return* r) override {
    Seen("single " + std::to_string(r->Status));
    return K93Application::ProcessSingleUpdate(r);
  }

 protected:
  bool ProcessHardwareConfiguration(K93HardwareConfiguration*) override {
    ++hardware;
    return true;
  }
};

class K71Seen : public K71Application {
 public:
  std::atomic<int> hardware{0};

 protected:
  bool ProcessHardwareConfiguration(K71HardwareConfiguration*) override {
    ++hardware;
    return true;
  }
};

class ModelsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving());
    const std::string description = (dir.path() / "device.xml").string();
    std::ofstream(description) << "<system><loopcontrollers>" << Devices(" localhost='true'")
                               << "</loopcontrollers></system>";
    device =
        std::make_unique<testsupport::X5DeviceProcess>(ns.name(), description, dir.path().string());
    std::vector<testsupport::X5DeviceProcess::Device> devices;
    ASSERT_TRUE(device->WaitReady(&devices));
    ASSERT_EQ(devices.size(), 3u);
    hostDescription = (dir.path() / "host.xml").string();
    std::ofstream(hostDescription)
        << "<system><hosts><host ip='127.0.0.1' name='host' localhost='true'/></hosts>"
           "<loopcontrollers>"
        << Devices("") << "</loopcontrollers></system>";
    std::lock_guard<std::mutex> guard(g_mutex);
    g_seen.clear();
  }

  // The host side, on a thread inside the namespace: its nodes and their
  // threads live there.
  void Host(const std::function<void(KELSystem&, K93&, K93&, K71&)>& body) {
    ASSERT_TRUE(ns.within([&] {
      KELSystem system;
      ASSERT_TRUE(system.LoadSystem(hostDescription.c_str()));
      auto* a = dynamic_cast<K93*>(system.GetHardware("k93a"));
      auto* b = dynamic_cast<K93*>(system.GetHardware("k93b"));
      auto* c = dynamic_cast<K71*>(system.GetHardware("k71"));
      ASSERT_TRUE(a && b && c);
      a->setApplicationSubscriber(&k93Seen);
      c->setApplicationSubscriber(&k71Seen);
      ASSERT_TRUE(system.StartSystem());
      ASSERT_TRUE(
          eventually([&] { return a->isConnected() && b->isConnected() && c->isConnected(); }));
      body(system, *a, *b, *c);
      system.StopSystem();
    }));
  }

  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::string hostDescription;
  K93Seen k93Seen;
  K71Seen k71Seen;
};

}  // namespace

TEST_F(ModelsEndToEnd, UpdatesVersionsAndTheDeviceServiceProxy) {
  Host([&](KELSystem& system, K93& a, K93&, K71& c) {
    a.AddSubscription({static_cast<KEL_DataTypes>(113), KEL_Rate100ms});
    c.AddSubscription({static_cast<KEL_DataTypes>(115), KEL_Rate100ms});
    for (KELDeviceX5* d : {static_cast<KELDeviceX5*>(&a), static_cast<KELDeviceX5*>(&c)}) {
      KEL_Return r;
      EXPECT_TRUE(d->AddHostToUpdateList(&r)) << r.Message;
      EXPECT_EQ(r.Status, 0) << r.Message;
    }
    EXPECT_TRUE(eventually([&] { return k93Seen.hardware > 0 && k71Seen.hardware > 0; }));

    // Each model program answers its interface version, without a header.
    struct Version {
      KELDeviceX5ModelBase* device;
      KEL_RPC::clnt_stat (*stub)(RPCResult*, KEL_RPC::CLIENT*);
      const char* text;
    } versions[] = {{&a, &KEL_RPC::k93_version_1, "0.0.1.1"},
                    {&c, &KEL_RPC::k71_version_1, "0.0.1.0"}};
    for (const Version& v : versions) {
      std::lock_guard<std::recursive_mutex> guard(v.device->rpcMutex());
      ASSERT_NE(v.device->modelClient(), nullptr);
      KEL_RPC::CLIENT* handle = v.device->modelClient()->client();
      RPCResult result;
      ASSERT_EQ(v.stub(&result, handle), KEL_RPC::RPC_SUCCESS);
      EXPECT_EQ(result.status, 0);
      EXPECT_STREQ(result.message, v.text);
      KEL_RPC::clnt_freeres(handle, KEL_RPC::kRPCResultRoutine, &result);
    }

    // The device service beside the model program.
    EXPECT_EQ(a.Initiate(), 0);
    EXPECT_EQ(a.Abort(), 0);
    EXPECT_EQ(c.ClearError(), 0);
    char shortBuffer[16];
    const char* text = a.Announce(system.toXML(-1), KELTextBuffer{sizeof shortBuffer, shortBuffer});
    EXPECT_EQ(text, shortBuffer);
    EXPECT_EQ(std::string(shortBuffer).size(), sizeof shortBuffer - 1);
    EXPECT_EQ(std::string(shortBuffer).rfind("<system", 0), 0u) << shortBuffer;
  });
}

TEST_F(ModelsEndToEnd, InterlockCommandsSynchronousAndQueued) {
  Host([&](KELSystem&, K93& a, K93& b, K71&) {
    // The device's endpoint forwards the command to the real-time process,
    // which knows no interlock command here: -113 from the device itself.
    KEL_Return answered;
    ASSERT_TRUE(a.SendInterlockCommand(InterlockCommand{0, 33}, &answered)) << answered.Message;
    EXPECT_EQ(answered.Status, KEL_UndefinedHeader) << answered.Message;
    EXPECT_EQ(answered.Message, "ERROR: Command does not exist.");
    EXPECT_FALSE(a.isBusy());
    // The second K93 is served by the same service and answers alike.
    KEL_Return second;
    ASSERT_TRUE(b.SendInterlockCommand(InterlockCommand{0, 33}, &second));
    EXPECT_EQ(second.Status, answered.Status);
    EXPECT_EQ(second.Message, answered.Message);
    // The last loop still goes out; one more is refused here.
    KEL_Return last;
    EXPECT_TRUE(a.SendInterlockCommand(InterlockCommand{a.numberOfLoops(), 33}, &last));
    EXPECT_EQ(last.Status, KEL_UndefinedHeader);
    KEL_Return refused;
    EXPECT_FALSE(a.SendInterlockCommand(InterlockCommand{a.numberOfLoops() + 1, 33}, &refused));
    EXPECT_EQ(refused.Status, KEL_InvalidLoop);

    // Queued, and through the interlock board: each completes once, the
    // callback before the subscriber.
    ASSERT_TRUE(a.SendInterlockCommand(InterlockCommand{0, 33}, KEL_PriorityNormal, &Callback));
    ASSERT_TRUE(a.interlockBoard().SetEnabled(true, KEL_PriorityHigh, &Callback));
    ASSERT_TRUE(eventually([&] { return SeenSoFar().size() >= 4; }));
    const std::string code = std::to_string(answered.Status);
    EXPECT_EQ(SeenSoFar(), (std::vector<std::string>{"callback " + code, "single " + code,
                                                     "callback " + code, "single " + code}));
    EXPECT_FALSE(a.isBusy());

    // With the device gone a sent command fails (18, or 17 once the host
    // dropped the connection); the refused one still gets -910, since it is
    // never sent.
    EXPECT_EQ(device->Stop(), 0);
    KEL_Return failed;
    EXPECT_FALSE(a.SendInterlockCommand(InterlockCommand{0, 33}, &failed));
    EXPECT_TRUE(failed.Status == KEL_RPCCallFailed || failed.Status == KEL_NoDevice)
        << failed.Status;
    KEL_Return local;
    EXPECT_FALSE(a.SendInterlockCommand(InterlockCommand{a.numberOfLoops() + 1, 33}, &local));
    EXPECT_EQ(local.Status, KEL_InvalidLoop);
  });
}

TEST_F(ModelsEndToEnd, AHostWithdrawnFromOneControllerStillHearsTheOthers) {
  Host([&](KELSystem& system, K93& a, K93&, K71& c) {
    a.AddSubscription({static_cast<KEL_DataTypes>(113), KEL_Rate100ms});
    c.AddSubscription({static_cast<KEL_DataTypes>(115), KEL_Rate100ms});
    // Announced first, as a server does: the device then knows this machine
    // by its address apart from the host entry that both registrations share.
    char text[4096];
    ASSERT_EQ(a.Announce(system.toXML(-1), KELTextBuffer{sizeof text, text}), text);
    for (KELDeviceX5* d : {static_cast<KELDeviceX5*>(&a), static_cast<KELDeviceX5*>(&c)}) {
      KEL_Return r;
      ASSERT_TRUE(d->AddHostToUpdateList(&r)) << r.Message;
    }
    ASSERT_TRUE(eventually([&] { return k93Seen.hardware > 0 && k71Seen.hardware > 0; }));
    KEL_Return withdrawn;
    ASSERT_TRUE(a.RemoveHostFromUpdateList(&withdrawn)) << withdrawn.Message;
    EXPECT_EQ(withdrawn.Status, 0) << withdrawn.Message;
    // The K71 goes on posting to the host it shares with the withdrawn K93.
    const int before = k71Seen.hardware;
    EXPECT_TRUE(eventually([&] { return k71Seen.hardware >= before + 5; }))
        << k71Seen.hardware << " after " << before;
    // And a new registration with the K93 finds the host again.
    KEL_Return again;
    ASSERT_TRUE(a.AddHostToUpdateList(&again)) << again.Message;
    const int k93Before = k93Seen.hardware;
    EXPECT_TRUE(eventually([&] { return k93Seen.hardware > k93Before; }));
  });
}

}  // namespace modelsendtoendtest_cpp
