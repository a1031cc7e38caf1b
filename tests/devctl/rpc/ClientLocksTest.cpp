// A host's two clients of one device, the device service's (under the
// client lock) and its model program's (under the model's lock), against a
// device served by this process through a real portmapper: a model call
// that waits out its deadline holds up neither a reset of the connections
// nor the device service's calls after it, as a restore makes them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Eventually.h"
#include "K93.h"
#include "LocalDevice.h"
#include "NetNamespace.h"
#include "Rpcbind.h"

namespace clientlockstest_cpp {

using testsupport::eventually;

namespace {

constexpr uint32_t kHash = 93;

// The device's K93 endpoint: ClearNVRAM answers only once the test lets it,
// as a device busy with a model command answers after the host's deadline.
class HeldEndpoint : public AbstractK93 {
 public:
  bool ClearNVRAM(KEL_Return* result) override {
    std::unique_lock<std::mutex> hold(s_mutex);
    ++s_entered;
    s_changed.notify_all();
    s_changed.wait(hold, [] { return s_letGo; });
    result->Status = None;
    return true;
  }
  bool SendInterlockCommand(const InterlockCommand&, KEL_Return* result) override {
    result->Status = None;
    return true;
  }
  bool ReadNVRAM(unsigned int, KEL_Return* result) override {
    result->Status = KEL_DataNotCollected;
    return false;
  }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}

  static int entered() {
    std::lock_guard<std::mutex> hold(s_mutex);
    return s_entered;
  }
  static void letGo(bool go) {
    std::lock_guard<std::mutex> hold(s_mutex);
    s_letGo = go;
    s_changed.notify_all();
  }

 private:
  static inline std::mutex s_mutex;
  static inline std::condition_variable s_changed;
  static inline int s_entered = 0;
  static inline bool s_letGo = false;
};

AbstractK93* MakeHeld(K93*) { return new HeldEndpoint; }

// The host's node of the device, started as a host starts it; its calls
// wait two minutes for an answer, far past what the test waits.
class HostK93 : public K93 {
 public:
  HostK93() : K93("host", "127.0.0.1", KEL_K93, 10, nullptr, nullptr) {
    setDeviceIDHash(kHash);
    setCommsTimeout(120000);
  }
  ~HostK93() override { Shutdown(); }
};

TEST(ClientLocks, AModelCallWaitingOutItsDeadlineHoldsUpNoResetNorTheDeviceServiceAfterIt) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(ns.exec("ip link set lo up"));
  Rpcbind rpcbind(ns);
  ASSERT_TRUE(rpcbind.serving());
  ns.within([&] {
    HeldEndpoint::letGo(false);
    const K93::EndpointFactory previous = K93::SetEndpointFactory(&MakeHeld);
    rpctest::LocalDevice device;
    device.Start({K93::Service()}, {{"K93", "k", "0000000093"}});
    {
      HostK93 host;
      ASSERT_TRUE(host.StartUp());
      ASSERT_TRUE(host.isConnected());
      ASSERT_EQ(host.ClearError(), None) << "the device service answers";

      // A model call the device holds: it keeps the model's client.
      const int before = HeldEndpoint::entered();
      KEL_Return held;
      bool heldAnswered = false;
      std::thread modelCall([&] { heldAnswered = host.ClearNVRAM(&held); });
      ASSERT_TRUE(eventually([&] { return HeldEndpoint::entered() > before; }));

      // A restore's contact meanwhile: new connections, then the device
      // service's calls.
      std::atomic<bool> contacted{false};
      bool reset = false;
      int16_t cleared = -1;
      std::thread restore([&] {
        host.acceptProgram();
        reset = host.ResetComms();
        cleared = host.ClearError();
        contacted = true;
      });
      const bool inTime = eventually([&] { return contacted.load(); });
      EXPECT_TRUE(inTime) << "the reset and the device service waited for the model call";
      EXPECT_EQ(HeldEndpoint::entered(), before + 1);

      HeldEndpoint::letGo(true);
      restore.join();
      modelCall.join();
      EXPECT_TRUE(reset);
      EXPECT_EQ(cleared, None);
      EXPECT_TRUE(heldAnswered) << held.Status << " " << held.Message;
      EXPECT_EQ(held.Status, None);

      // The model call after it finds the model's new client.
      KEL_Return after;
      EXPECT_TRUE(host.ClearNVRAM(&after)) << after.Status << " " << after.Message;
      EXPECT_EQ(after.Status, None);
    }
    device.Stop();
    K93::SetEndpointFactory(previous);
  });
}

}  // namespace

}  // namespace clientlockstest_cpp
