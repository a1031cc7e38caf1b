// The portmapper broadcast call against a device service registered with a
// real rpcbind (remote calls on), inside a namespace whose only network is
// one end of a veth pair with a broadcast address (the other end, also in
// the namespace, has no address: the kernel here has no dummy interfaces).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "KELDeviceX5.h"
#include "KELRecordsXdr.h"
#include "NetNamespace.h"
#include "Rpcbind.h"
#include "XMLNode.h"
#include "rpc/KELBroadcastCall.h"
#include "rpc/KELDeviceService.h"

namespace broadcastcalltest_cpp {

using namespace KEL_RPC;

namespace {

class Announcer : public DeviceServiceBackend {
 public:
  std::string level = "none";
  bool Call(uint32_t, const DeviceServiceArgs&, KEL_Return*, bool*) override { return false; }
  bool AnnounceAll(const XMLNode& node, KEL_Return* result, bool* allTrue) override {
    const char* l = node.getAttribute("level");
    level = l ? l : "none";
    const char* text = "<system name='device'/>";
    KELWriteTextBuffer(result, text, std::strlen(text));
    *allTrue = true;
    return true;
  }
  bool Discover(uint32_t, KEL_Return*, bool*) override { return false; }
  bool GetRegisterContents(uint32_t, const RegisterContents&,
                           std::vector<RegisterValue>*) override {
    return false;
  }
  Relay FindRelay(uint32_t, uint32_t, unsigned char, unsigned char) override { return Relay(); }
};

std::mutex s_mutex;
std::vector<std::pair<int, std::string>> s_replies;

void collect(KEL_Return reply) {
  auto* result = static_cast<RPCResult*>(reply.Data);
  std::lock_guard<std::mutex> guard(s_mutex);
  s_replies.emplace_back(result->status, result->message ? result->message : "");
}

struct AnnounceArgs {
  RPCDeviceHeader header;
  char* text;
};
bool_t xdr_AnnounceArgs(XDR* x, AnnounceArgs* a) {
  return xdr_RPCDeviceHeader(x, &a->header) && xdr_wrapstring(x, &a->text);
}

std::vector<std::pair<int, std::string>> s_announced;

void announced(KEL_Return reply) {
  std::lock_guard<std::mutex> guard(s_mutex);
  s_announced.emplace_back(reply.Status, reply.DataType == KEL_DataString && reply.Data
                                             ? static_cast<const char*>(reply.Data)
                                             : "");
}

int announce(double seconds) {
  AnnounceArgs args{};
  std::string text = "<system name='host'/>";
  args.text = &text[0];
  RPCResult result;
  KEL_Return ret(&result, KEL_DataNone, None);
  ACE_Time_Value timeout;
  timeout.msec(static_cast<long>(seconds * 1000));
  return BroadcastCall(kDeviceServiceProgram, kDeviceServiceVersion, kDeviceAnnounce,
                       &xdr_untyped<AnnounceArgs, xdr_AnnounceArgs>, &args,
                       &xdr_untyped<RPCResult, xdr_RPCResult>, &ret, &collect, timeout);
}

}  // namespace

TEST(BroadcastCall, ReachesTheDeviceServiceThroughThePortmapper) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(ns.exec("ip link set lo up"));
  ASSERT_TRUE(ns.exec("ip link add b0 type veth peer name b1"));
  ASSERT_TRUE(ns.exec("ip addr add 10.77.0.1/24 brd + dev b0"));
  ASSERT_TRUE(ns.exec("ip link set b0 up"));
  ASSERT_TRUE(ns.exec("ip link set b1 up"));
  ASSERT_TRUE(ns.waitUp("b0"));
  Rpcbind rpcbind(ns, "-r");
  ASSERT_TRUE(rpcbind.started());

  Announcer backend;
  DeviceServiceBackend* previous = SetDeviceServiceBackend(&backend);
  ns.within([&] {
    std::shared_ptr<DeviceService> service = deviceService();
    // The portmapper needs a moment before it takes registrations.
    ASSERT_TRUE(testsupport::eventually([&] { return service->Configure(); }));
    ASSERT_TRUE(service->RunAsync());

    EXPECT_EQ(announce(2.0), kBroadcastTimedOut) << "a broadcast ends by its time-out";
    {
      std::lock_guard<std::mutex> guard(s_mutex);
      ASSERT_EQ(s_replies.size(), 1u);
      EXPECT_EQ(s_replies[0].first, 0);
      EXPECT_EQ(s_replies[0].second, "<system name='device'/>");
    }
    EXPECT_EQ(backend.level, "1") << "the forwarded call arrived over UDP";

    // Without a callback the call is sent and nothing is awaited.
    ACE_Time_Value none;
    EXPECT_EQ(BroadcastCall(kDeviceServiceProgram, kDeviceServiceVersion, 0, nullptr, nullptr,
                            nullptr, nullptr, nullptr, none),
              kBroadcastSuccess);

    // The device object's broadcast announce: each device's code and text.
    XMLNode host = XMLNode::parseString("<system name='host'/>");
    EXPECT_TRUE(KELDeviceX5::AnnounceAll(host, &announced));
    {
      std::lock_guard<std::mutex> guard(s_mutex);
      ASSERT_EQ(s_announced.size(), 1u);
      EXPECT_EQ(s_announced[0].first, 0);
      EXPECT_EQ(s_announced[0].second, "<system name='device'/>");
    }

    // No device at all: still a normal end, after the whole 5 s.
    service->Stop();
    service->Shutdown();
    s_announced.clear();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(KELDeviceX5::AnnounceAll(host, &announced));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(s_announced.empty()) << "no device, no callback";
  });
  SetDeviceServiceBackend(previous);
}

}  // namespace broadcastcalltest_cpp
