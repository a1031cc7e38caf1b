// Our service transport against libtirpc clients, rpcinfo and raw sockets.
#include <gtest/gtest.h>

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "Eventually.h"
#include "RawRpc.h"
#include "RpcTestService.h"
#include "TirpcNet.h"

using namespace KEL_RPC;
using rpctest::counters;
using rpctest::hostOrder;
using rpctest::TestService;

namespace {

class RunningService : public ::testing::Test {
 protected:
  void SetUp() override {
    service = TestService::Instance();
    service->SetPortmapRequired(false);
    service->SetRecordTimeout(ACE_Time_Value(0, 300000));
    ASSERT_TRUE(service->Configure());
    ASSERT_TRUE(service->RunAsync());
    tcp = hostOrder(service->ServerPortTCP());
    udp = hostOrder(service->ServerPortUDP());
    ASSERT_NE(tcp, 0);
    ASSERT_NE(udp, 0);
  }
  void TearDown() override {
    if (service) {
      service->Stop();
      service->Shutdown();
    }
  }
  std::shared_ptr<TestService> service;
  uint16_t tcp = 0, udp = 0;
};

}  // namespace

TEST_F(RunningService, LibtirpcClientsWithAuthSysAndSmallFragments) {
  // 40 messages through 100-byte record buffers: many fragments per record.
  std::vector<peer_message> messages(40);
  for (uint32_t i = 0; i < messages.size(); ++i) messages[i] = {i, 246, 0, 0, i * 3};
  const int before = counters().messages;
  int status = -1;
  EXPECT_EQ(peer_post(tcp, 20000099, messages.data(), 40, 1, 100, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(counters().messages - before, 40);
  EXPECT_EQ(counters().lastFlavor, 1) << "AUTH_SYS accepted";
  EXPECT_EQ(counters().lastProtocol, 6);

  EXPECT_EQ(peer_call(udp, 1, 20000099, 3, 1, 1, nullptr, nullptr), 0);
  EXPECT_EQ(counters().lastProtocol, 17);
  uint32_t low = 0, high = 0;
  EXPECT_EQ(peer_call(tcp, 0, 20000099, 2, 0, 0, &low, &high), 9) << "version mismatch";
  EXPECT_EQ(low, 3u);
  EXPECT_EQ(high, 3u);
  EXPECT_EQ(peer_call(tcp, 0, 20000098, 3, 0, 0, nullptr, nullptr), 8) << "program unavailable";
  EXPECT_EQ(peer_call(tcp, 0, 20000099, 3, 55, 0, nullptr, nullptr), 10) << "procedure unavailable";
}

TEST_F(RunningService, RawRecordsJoinedSplitSilentAndMalformed) {
  using namespace rawrpc;
  // Two calls in one write: both answered, in order.
  {
    Socket s;
    ASSERT_TRUE(s.connect(tcp));
    Bytes both = record(call(0x101, 20000099, 3, 0));
    Bytes second = record(call(0x102, 20000099, 3, 1));
    both.insert(both.end(), second.begin(), second.end());
    ASSERT_TRUE(s.send(both));
    Bytes r1 = s.readRecord(5000), r2 = s.readRecord(5000);
    ASSERT_GE(r1.size(), 24u);
    ASSERT_GE(r2.size(), 24u);
    EXPECT_EQ(get(r1, 0), 0x101u);
    EXPECT_EQ(get(r2, 0), 0x102u);
    EXPECT_EQ(get(r2, 24), 7u) << "RPCResult status of procedure 1";
  }
  // One call split into fragments and bytes dribbled one by one.
  {
    Socket s;
    ASSERT_TRUE(s.connect(tcp));
    Bytes body = call(0x103, 20000099, 3, 1);
    Bytes wire;
    put(wire, 8);
    wire.insert(wire.end(), body.begin(), body.begin() + 8);
    put(wire, 0x80000000u | uint32_t(body.size() - 8));
    wire.insert(wire.end(), body.begin() + 8, body.end());
    for (uint8_t b : wire) ASSERT_TRUE(s.send(Bytes{b}));
    Bytes r = s.readRecord(5000);
    ASSERT_GE(r.size(), 4u);
    EXPECT_EQ(get(r, 0), 0x103u);
  }
  // Half a record, then silence: others are served meanwhile, and the silent
  // connection is closed once its time is up.
  {
    Socket silent;
    ASSERT_TRUE(silent.connect(tcp));
    Bytes half = record(call(0x104, 20000099, 3, 0));
    half.resize(half.size() / 2);
    ASSERT_TRUE(silent.send(half));
    EXPECT_EQ(peer_call(tcp, 0, 20000099, 3, 0, 0, nullptr, nullptr), 0);
    Bytes got;
    int r = 2;
    for (int i = 0; i < 100 && r == 2; ++i) r = silent.receive(got, 100);
    EXPECT_EQ(r, 0) << "the service closes a connection silent inside a record";
  }
  // A record whose rest waits in the socket while the service is busy past
  // the silence limit: the peer was not silent, and both calls are answered.
  {
    Socket s;
    ASSERT_TRUE(s.connect(tcp));
    const int busyBefore = counters().busyCalls;
    Bytes wire = record(call(0x107, 20000099, 3, 3));
    const Bytes next = record(call(0x108, 20000099, 3, 0));
    wire.insert(wire.end(), next.begin(), next.begin() + 20);
    ASSERT_TRUE(s.send(wire));
    ASSERT_TRUE(testsupport::eventually([&] { return counters().busyCalls > busyBefore; }));
    ASSERT_TRUE(s.send(Bytes(next.begin() + 20, next.end())));
    Bytes r1 = s.readRecord(20000), r2 = s.readRecord(20000);
    ASSERT_GE(r1.size(), 4u);
    EXPECT_EQ(get(r1, 0), 0x107u);
    ASSERT_GE(r2.size(), 4u) << "the connection was closed as silent";
    EXPECT_EQ(get(r2, 0), 0x108u);
  }
  // A record above the limit closes its connection.
  {
    service->SetMaxRecordSize(1024);
    Socket big;
    ASSERT_TRUE(big.connect(tcp));
    Bytes mark;
    put(mark, 0x80000000u | 4096);
    ASSERT_TRUE(big.send(mark));
    Bytes got;
    int r = 2;
    for (int i = 0; i < 50 && r == 2; ++i) r = big.receive(got, 100);
    EXPECT_EQ(r, 0);
  }
  // Datagrams: shorter than 16 bytes gets no answer, a call does.
  {
    Socket s(true);
    ASSERT_TRUE(s.sendTo(Bytes(12, 0), udp));
    Bytes got;
    EXPECT_EQ(s.receive(got, 300), 2);
    ASSERT_TRUE(s.sendTo(call(0x105, 20000099, 3, 0), udp));
    ASSERT_EQ(s.receive(got, 5000), 1);
    EXPECT_EQ(get(got, 0), 0x105u);
  }
  // Credentials that do not decode are refused with an authentication error.
  {
    Socket s;
    ASSERT_TRUE(s.connect(tcp));
    Bytes body;
    for (uint32_t w : {0x106u, 0u, 2u, 20000099u, 3u, 0u, 1u, 8u, 0u, 300u, 0u, 0u}) put(body, w);
    ASSERT_TRUE(s.send(record(body)));
    Bytes r = s.readRecord(5000);
    ASSERT_EQ(r.size(), 20u);
    EXPECT_EQ(get(r, 8), 1u) << "MSG_DENIED";
    EXPECT_EQ(get(r, 12), 1u) << "AUTH_ERROR";
    EXPECT_EQ(get(r, 16), 1u) << "AUTH_BADCRED";
  }
  // The service still serves after all that.
  EXPECT_EQ(peer_call(tcp, 0, 20000099, 3, 0, 0, nullptr, nullptr), 0);
}

TEST_F(RunningService, AFloodingConnectionTakesTurnsAndItsQueueStaysSmall) {
  using namespace rawrpc;
  // One connection sends NULL calls as fast as its socket takes them and
  // reads its replies on the side. Another connection's call is answered
  // while the flood goes on, and the heap stays near where it was.
  Socket flood;
  ASSERT_TRUE(flood.connect(tcp));
  Bytes calls;
  for (uint32_t i = 0; i < 1500; ++i) {
    const Bytes one = record(call(i, 20000099, 3, 0));
    calls.insert(calls.end(), one.begin(), one.end());
  }
  const uint64_t budget = uint64_t(256) << 20;
  const size_t heapBefore = mallinfo2().uordblks;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::atomic<size_t> heapPeak{heapBefore};
  std::thread replies([&] {
    uint8_t buffer[65536];
    for (;;) {
      pollfd p{flood.fd(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) {
        if (stop) return;
        continue;
      }
      if (::recv(flood.fd(), buffer, sizeof buffer, 0) <= 0) return;
    }
  });
  std::thread writer([&] {
    for (unsigned n = 0; !stop && sent < budget; ++n) {
      if (!flood.send(calls)) return;
      sent += calls.size();
      if (n % 8 == 0) heapPeak = std::max<size_t>(heapPeak, mallinfo2().uordblks);
    }
  });
  // A generous bound: a sanitizer build on a busy machine floods slowly. The
  // threads are joined before any verdict, so a failure is not an abort.
  const bool flooding = testsupport::eventually([&] { return sent > (uint64_t(8) << 20); }, 120);
  Bytes answer;
  uint64_t sentAtAnswer = 0;
  Socket other;
  if (flooding && other.connect(tcp) && other.send(record(call(0x201, 20000099, 3, 0)))) {
    answer = other.readRecord(60000);
    sentAtAnswer = sent;
  }
  stop = true;
  writer.join();
  ::shutdown(flood.fd(), SHUT_RDWR);
  replies.join();
  ASSERT_TRUE(flooding) << "the flood never reached 8 MiB";
  ASSERT_GE(answer.size(), 4u) << "the other connection's call was not answered";
  EXPECT_EQ(get(answer, 0), 0x201u);
  EXPECT_LT(sentAtAnswer, budget) << "answered only once the flood had ended";
  EXPECT_LT(heapPeak - heapBefore, size_t(32) << 20) << "what the service held for the flood";
}

TEST(RpcService, LifeCycle) {
  std::shared_ptr<TestService> service = TestService::Instance();
  EXPECT_EQ(TestService::Instance(), service) << "one instance while held";
  service->SetPortmapRequired(false);
  EXPECT_FALSE(service->Stop()) << "not running";
  EXPECT_FALSE(service->Run()) << "not configured";
  ASSERT_TRUE(service->Configure());
  EXPECT_FALSE(service->Configure()) << "configured twice";
  EXPECT_EQ(service->state(), Service::Configured);
  EXPECT_FALSE(service->Stop());
  ASSERT_TRUE(service->RunAsync());
  EXPECT_EQ(service->state(), Service::Running);
  EXPECT_FALSE(service->Shutdown()) << "a running service is stopped first";
  EXPECT_EQ(service->state(), Service::Running);
  const uint16_t port = hostOrder(service->ServerPortTCP());
  EXPECT_EQ(peer_call(port, 0, 20000099, 3, 0, 0, nullptr, nullptr), 0);
  EXPECT_TRUE(service->Stop());
  EXPECT_EQ(service->state(), Service::Configured);
  ASSERT_TRUE(service->RunAsync()) << "runs again after Stop";
  EXPECT_TRUE(service->Stop());
  EXPECT_TRUE(service->Shutdown());
  EXPECT_EQ(service->state(), Service::NotConfigured);
  std::weak_ptr<TestService> weak = service;
  service.reset();
  EXPECT_TRUE(weak.expired()) << "the accessor keeps no instance alive";
  EXPECT_EQ(TestService::Instance()->state(), Service::NotConfigured);
}
