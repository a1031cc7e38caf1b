// Our service transport against libtirpc clients, rpcinfo and raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "AceLines.h"
#include "Eventually.h"
#include "LogLimit.h"
#include "RawRpc.h"
#include "RpcTestService.h"
#include "TirpcNet.h"
#include "rpc/KELDeviceService.h"
#include "rpc/KELRPCHostService.h"

namespace rpcservicetest_cpp {

using namespace KEL_RPC;
using rpctest::counters;
using rpctest::hostOrder;
using rpctest::TestService;

namespace {

// "127.0.0.1:40312": the socket's own end, as the service sees its peer.
std::string peerOf(rawrpc::Socket& socket) {
  sockaddr_in a{};
  socklen_t length = sizeof a;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&a), &length);
  return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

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
  // Closed by the service: the flood left its replies unread past the
  // backlog limit (its reader slowed by a sanitizer on a busy machine), and
  // it alone loses.
  std::atomic<bool> cut{false};
  std::thread writer([&] {
    for (unsigned n = 0; !stop && sent < budget; ++n) {
      if (!flood.send(calls)) {
        cut = true;
        return;
      }
      sent += calls.size();
      if (n % 8 == 0) heapPeak = std::max<size_t>(heapPeak, mallinfo2().uordblks);
    }
  });
  // Flooding once 8 MiB went out, or once the socket is full: a service
  // slowed down (a sanitizer build on a busy machine) is behind sooner; or
  // the flood was cut. The threads are joined before any verdict, so a
  // failure is not an abort.
  const auto full = [&] {
    pollfd p{flood.fd(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0;
  };
  const bool flooding = testsupport::eventually(
      [&] { return sent > (uint64_t(8) << 20) || (sent > 0 && full()) || cut; }, 120);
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
  ASSERT_TRUE(flooding) << "the flood never filled its socket nor reached 8 MiB, and was not cut";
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

// A service with a pace is found behind while its thread is held (a call
// that holds it a second, as a server held to a small share of a processor
// leaves its thread), and by the late turn that ended the hold; once it
// turns on time again it is not. One without a pace never is.
TEST(RpcService, APaceFindsTheServiceBehindWhileItsThreadIsHeld) {
  using namespace rawrpc;
  std::shared_ptr<TestService> service = TestService::Instance();
  service->SetPortmapRequired(false);
  uint64_t seen = 0;
  struct stop {
    std::shared_ptr<TestService>& s;
    ~stop() {
      s->Stop();
      s->Shutdown();
    }
  } atEnd{service};
  for (const bool paced : {false, true}) {
    SCOPED_TRACE(paced ? "paced" : "no pace");
    if (paced) service->SetPace(std::chrono::milliseconds(25), std::chrono::milliseconds(50));
    ASSERT_TRUE(service->Configure());
    ASSERT_TRUE(service->RunAsync());
    Socket s;
    ASSERT_TRUE(s.connect(hostOrder(service->ServerPortTCP())));
    service->BehindSince(&seen);
    const uint64_t before = seen;
    const int busyBefore = counters().busyCalls;
    ASSERT_TRUE(s.send(record(call(0x301, 20000099, 3, 3))));
    ASSERT_TRUE(testsupport::eventually([&] { return counters().busyCalls > busyBefore; }));
    if (paced) {
      EXPECT_TRUE(testsupport::eventually([&] { return service->BehindSince(&seen); }))
          << "overdue while held";
    } else {
      EXPECT_FALSE(service->BehindSince(&seen));
    }
    ASSERT_GE(s.readRecord(20000).size(), 4u);
    if (paced) {
      // The turn after the hold came late: counted, whenever it is asked.
      EXPECT_TRUE(testsupport::eventually([&] {
        service->BehindSince(&seen);
        return seen != before;
      }));
      EXPECT_TRUE(testsupport::eventually([&] { return !service->BehindSince(&seen); }));
    } else {
      EXPECT_FALSE(service->BehindSince(&seen));
    }
    ASSERT_TRUE(service->Stop());
    ASSERT_TRUE(service->Shutdown());
    EXPECT_FALSE(service->BehindSince(&seen)) << "not running";
  }
}

// ---------------------------------------------------------------- peers that
// stall, crowd or hoard, against the library's two services as their owners
// run them: the host service of the server and the device service of a
// device.

namespace {

// Closed by the service within the bound: what still comes is read and
// dropped until the end.
bool closedByService(rawrpc::Socket& s, double bound = 60) {
  return testsupport::eventually(
      [&] {
        rawrpc::Bytes sink;
        const int r = s.receive(sink, 20);
        return r == 0 || r == -1;
      },
      bound);
}

template <class S>
class PeerLimits : public ::testing::Test {
 protected:
  void start(const ACE_Time_Value& recordTimeout,
             size_t connectionLimit = kDefaultConnectionLimit) {
    service = S::Instance();
    service->SetPortmapRequired(false);
    // As the owners configure them.
    service->SetSocketSendBufferSize(0x8000);
    service->SetSocketRecvBufferSize(0x8000);
    service->SetRecordTimeout(recordTimeout);
    service->SetConnectionLimit(connectionLimit);
    ASSERT_TRUE(service->Configure());
    ASSERT_TRUE(service->RunAsync());
    tcp = hostOrder(service->ServerPortTCP());
    udp = hostOrder(service->ServerPortUDP());
  }
  void TearDown() override {
    if (service) {
      service->Stop();
      service->Shutdown();
    }
    Service::SetSharedInputLimit(kDefaultSharedInputLimit);
  }
  // A NULL call of a libtirpc client on a connection (or socket) of its own.
  int nullCall(bool overUdp = false) {
    return peer_call(overUdp ? udp : tcp, overUdp, static_cast<uint32_t>(service->program()),
                     static_cast<uint32_t>(service->version()), 0, 0, nullptr, nullptr);
  }
  rawrpc::Bytes nullRecord(uint32_t xid) {
    return rawrpc::record(rawrpc::call(xid, static_cast<uint32_t>(service->program()),
                                       static_cast<uint32_t>(service->version()), 0));
  }
  // A call on the connection answered with its XID.
  bool answers(rawrpc::Socket& s, uint32_t xid) {
    if (!s.send(nullRecord(xid))) return false;
    const rawrpc::Bytes reply = s.readRecord(20000);
    return reply.size() >= 4 && rawrpc::get(reply, 0) == xid;
  }
  std::shared_ptr<S> service;
  uint16_t tcp = 0, udp = 0;
};

struct ServiceNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same<T, HostService>::value ? "HostService" : "DeviceService";
  }
};

typedef ::testing::Types<HostService, DeviceService> LibraryServices;
TYPED_TEST_SUITE(PeerLimits, LibraryServices, ServiceNames);

}  // namespace

TYPED_TEST(PeerLimits, DeafPeerIsClosedWhileOthersAreAnswered) {
  this->start(ACE_Time_Value(20, 0));
  // Sends NULL calls as fast as its socket takes them and never reads: its
  // replies fill its own receive buffer (kept small), then the service's.
  rawrpc::Socket deaf;
  const int small = 4096;
  ::setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(deaf.connect(this->tcp));
  rawrpc::Bytes calls;
  for (uint32_t i = 0; i < 256; ++i) {
    const rawrpc::Bytes one = this->nullRecord(i);
    calls.insert(calls.end(), one.begin(), one.end());
  }
  std::atomic<bool> stop{false}, refused{false};
  std::atomic<uint64_t> sent{0};
  std::thread sender([&] {
    while (!stop) {
      pollfd p{deaf.fd(), POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = ::send(deaf.fd(), calls.data(), calls.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent += static_cast<uint64_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        refused = true;
        return;
      }
    }
  });
  // Once its replies are far past what the sockets buffer, the others are
  // answered, over TCP and UDP.
  const bool underWay = testsupport::eventually([&] { return sent > (128u << 10); }, 60);
  int answered = 0, udpAnswered = 0;
  for (int i = 0; i < 20; ++i) {
    if (this->nullCall() == 0) ++answered;
    if (this->nullCall(true) == 0) ++udpAnswered;
  }
  const bool closed = testsupport::eventually([&] { return refused.load(); }, 60);
  stop = true;
  sender.join();
  EXPECT_TRUE(underWay) << "the deaf peer's calls were taken";
  EXPECT_EQ(answered, 20) << "TCP calls of a normal peer";
  EXPECT_EQ(udpAnswered, 20) << "UDP calls of a normal peer";
  EXPECT_TRUE(closed) << "the peer that never reads is closed";
  EXPECT_TRUE(testsupport::eventually([&] { return this->service->ConnectionCount() == 0; }));
}

TYPED_TEST(PeerLimits, AFloodOfDatagramsTakesTurnsWithConnections) {
  this->start(ACE_Time_Value(20, 0));
  rawrpc::Socket flood(true);
  const rawrpc::Bytes datagram =
      rawrpc::call(0x601, static_cast<uint32_t>(this->service->program()),
                   static_cast<uint32_t>(this->service->version()), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread flooder([&] {
    while (!stop)
      if (flood.sendTo(datagram, this->udp)) ++sent;
  });
  const bool flooding = testsupport::eventually([&] { return sent > 10000; }, 60);
  int answered = 0;
  for (int i = 0; i < 20; ++i) answered += this->nullCall() == 0 ? 1 : 0;
  stop = true;
  flooder.join();
  EXPECT_TRUE(flooding);
  EXPECT_EQ(answered, 20) << "TCP calls during the flood";
}

TYPED_TEST(PeerLimits, SilentConnectionsPastTheLimitMakeRoomForNewPeers) {
  // Silence is allowed for a minute here: only the limit closes them.
  constexpr size_t kLimit = 8;
  this->start(ACE_Time_Value(60, 0), kLimit);
  std::vector<std::unique_ptr<rawrpc::Socket>> silent;
  for (size_t i = 0; i < kLimit + 4; ++i) {
    silent.emplace_back(new rawrpc::Socket);
    ASSERT_TRUE(silent.back()->connect(this->tcp));
    if (i < kLimit)
      ASSERT_TRUE(testsupport::eventually([&] {
        return this->service->ConnectionCount() == i + 1;
      })) << "connection "
          << i << " taken";
    else
      ASSERT_TRUE(closedByService(*silent[i - kLimit]))
          << "connection " << i << " closes the oldest idle one, " << i - kLimit;
    EXPECT_LE(this->service->ConnectionCount(), kLimit);
  }
  // A new peer is served, in place of the next oldest ...
  EXPECT_EQ(this->nullCall(), 0);
  EXPECT_TRUE(closedByService(*silent[4]));
  // ... and the newest silent connections are still there.
  EXPECT_TRUE(this->answers(*silent.back(), 0x301));
  EXPECT_TRUE(this->answers(*silent[kLimit], 0x302));
}

TYPED_TEST(PeerLimits, ConnectionSilentFromItsConnectOnIsClosed) {
  this->start(ACE_Time_Value(0, 300000));
  rpctest::AceLines log;
  rawrpc::Socket active;
  ASSERT_TRUE(active.connect(this->tcp));
  ASSERT_TRUE(this->answers(active, 0x401));
  // Connected after the other's last call: when its silence has lasted the
  // time-out, so has the other's pause between records.
  rawrpc::Socket silent;
  ASSERT_TRUE(silent.connect(this->tcp));
  EXPECT_TRUE(closedByService(silent)) << "never sent a byte";
  EXPECT_TRUE(this->answers(active, 0x402)) << "a pause between records is no silence";
  // A client that connects ahead of a call it never makes did nothing
  // wrong; one silent inside its first record did.
  EXPECT_EQ(log.containing("timed out").size(), 0u);
  rawrpc::Socket halfway;
  ASSERT_TRUE(halfway.connect(this->tcp));
  ASSERT_TRUE(halfway.send(rawrpc::Bytes{0x80, 0, 0}));
  EXPECT_TRUE(closedByService(halfway));
  EXPECT_EQ(
      log.containing("RPC TCP Service read: select() timed out (timeout: 0 sec 300000 usec; " +
                     this->service->name() + ", peer " + peerOf(halfway) + ").")
          .size(),
      1u);
}

TYPED_TEST(PeerLimits, RecordsThatClaimMuchStayWithinTheSharedBound) {
  // Four connections each send 2.5 MiB of a record that claims 3 MiB, with
  // 4 MiB for all of them beyond their own 64 KiB: at most one can be held.
  constexpr size_t kPool = 4u << 20, kClaim = 3u << 20, kSend = (5u << 20) / 2;
  Service::SetSharedInputLimit(kPool);
  this->start(ACE_Time_Value(60, 0));
  constexpr int kHoarders = 4;
  std::vector<std::unique_ptr<rawrpc::Socket>> hoarders;
  std::vector<std::thread> senders;
  for (int i = 0; i < kHoarders; ++i) {
    hoarders.emplace_back(new rawrpc::Socket);
    ASSERT_TRUE(hoarders.back()->connect(this->tcp));
  }
  for (int i = 0; i < kHoarders; ++i)
    senders.emplace_back([&, i] {
      rawrpc::Bytes chunk;
      rawrpc::put(chunk, 0x80000000u | uint32_t(kClaim));
      chunk.resize(64u << 10, 0);
      for (size_t at = 0; at < kSend; at += chunk.size())
        if (!hoarders[i]->send(chunk)) return;  // closed by the service
    });
  for (std::thread& t : senders) t.join();
  int closed = 0;
  for (auto& h : hoarders) closed += closedByService(*h, 0.2) ? 1 : 0;
  const bool settled = testsupport::eventually([&] {
    closed = 0;
    for (auto& h : hoarders) closed += closedByService(*h, 0) ? 1 : 0;
    return closed >= kHoarders - 1;
  });
  EXPECT_TRUE(settled) << closed << " of " << kHoarders << " closed";
  const Service::InputUse use = Service::InputHeld();
  EXPECT_LE(use.sharedPeak, kPool);
  EXPECT_LE(use.held, kPool + kHoarders * kConnectionInputAllowance);
  EXPECT_EQ(this->nullCall(), 0) << "the service stays up for others";
  hoarders.clear();
  EXPECT_TRUE(testsupport::eventually([] { return Service::InputHeld().held == 0; }))
      << "held after the peers went: " << Service::InputHeld().held;
  EXPECT_EQ(Service::InputHeld().shared, 0u);
}

namespace {

void ignoreSignal(int) {}

// The threads of this process.
std::set<int> threadIds() {
  std::set<int> ids;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(std::stoi(task.path().filename().string()));
  return ids;
}

// A thread of this process that waits in epoll, as a service's reactor does.
bool waitsInEpoll(int id) {
  std::ifstream call("/proc/self/task/" + std::to_string(id) + "/syscall");
  long number = -1;
  if (!(call >> number)) return false;  // "running"
  return number == SYS_epoll_wait || number == SYS_epoll_pwait;
}

}  // namespace

TYPED_TEST(PeerLimits, ServesOnAfterSignalsInterruptItsWait) {
  // The signal goes to the service's own thread, the one its start made: no
  // other thread of the test program sees it (the handler does not restart
  // calls).
  const std::set<int> before = threadIds();
  this->start(ACE_Time_Value(20, 0));
  // Other threads may start beside it (a sanitizer's own): the service's
  // is the new one that waits in epoll.
  std::vector<int> made;
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        made.clear();
        for (int id : threadIds())
          if (before.count(id) == 0 && waitsInEpoll(id)) made.push_back(id);
        return made.size() == 1;
      },
      60))
      << "the service's thread: " << made.size() << " new threads wait in epoll";
  const int serviceThread = made.front();
  // A handler without SA_RESTART; epoll_wait is never restarted anyway.
  struct sigaction action {
  }, previous{};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR2, &action, &previous), 0);
  rawrpc::Socket held;
  ASSERT_TRUE(held.connect(this->tcp));
  ASSERT_TRUE(this->answers(held, 0x701));
  int answered = 0;
  for (int round = 0; round < 10; ++round) {
    EXPECT_EQ(::syscall(SYS_tgkill, ::getpid(), serviceThread, SIGUSR2), 0);
    answered += this->nullCall() == 0 ? 1 : 0;
  }
  ::sigaction(SIGUSR2, &previous, nullptr);
  EXPECT_EQ(answered, 10) << "calls on new connections after each signal";
  EXPECT_TRUE(this->answers(held, 0x702)) << "a connection made before the signals";
  EXPECT_EQ(this->service->state(), Service::Running);
  EXPECT_TRUE(this->service->Stop()) << "Stop still ends it";
  EXPECT_EQ(this->service->state(), Service::Configured);
}

namespace {

// A record of `size` body bytes: a NULL call whose arguments the service
// reads whole and ignores.
rawrpc::Bytes largeNullRecord(uint32_t xid, uint32_t program, uint32_t version, size_t size) {
  return rawrpc::record(rawrpc::call(xid, program, version, 0, rawrpc::Bytes(size - 40, 0)));
}

// Sends the first `bytes` of a record declaring `claim` bytes.
bool beginRecord(rawrpc::Socket& s, size_t claim, size_t bytes) {
  rawrpc::Bytes start;
  rawrpc::put(start, 0x80000000u | uint32_t(claim));
  start.resize(4 + bytes, 0);
  return s.send(start);
}

// What the lines of one kind say: lines that went, and the counts of those
// held back that the summaries told.
struct KindCount {
  size_t lines = 0;
  uint64_t held = 0;
};

KindCount countKind(rpctest::AceLines& log, const std::string& kind) {
  KindCount count;
  const std::string summary = ": ";
  for (const std::string& line : log.containing(kind)) {
    const size_t at = line.find(" more such lines held back");
    if (at == std::string::npos) {
      ++count.lines;
      continue;
    }
    const size_t number = line.rfind(' ', at - 1);
    count.held += std::stoull(line.substr(number + 1, at - number - 1));
  }
  return count;
}

}  // namespace

TYPED_TEST(PeerLimits, ATrickledRecordMissesItsDeadlineWhileALargeOneIsServed) {
  // Silence is allowed for 2 s; a record declaring 1 MiB has 2 s + 2 s.
  this->start(ACE_Time_Value(2, 0));
  rpctest::AceLines log;
  const uint32_t program = static_cast<uint32_t>(this->service->program());
  const uint32_t version = static_cast<uint32_t>(this->service->version());
  rawrpc::Socket trickler;
  ASSERT_TRUE(trickler.connect(this->tcp));
  ASSERT_TRUE(beginRecord(trickler, 1u << 20, 600u << 10));
  // A byte every 100 ms: never silent, never done.
  std::atomic<bool> stop{false}, refused{false};
  std::thread trickle([&] {
    while (!stop && !refused) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!trickler.send(rawrpc::Bytes{0})) refused = true;
    }
  });
  // An honest record of 300 KiB, past every connection's own allowance.
  rawrpc::Socket honest;
  rawrpc::Bytes reply;
  if (honest.connect(this->tcp) &&
      honest.send(largeNullRecord(0x801, program, version, 300u << 10)))
    reply = honest.readRecord(20000);
  const bool tricklerOpen = !refused;
  const bool closed = testsupport::eventually([&] { return refused.load(); }, 60);
  stop = true;
  trickle.join();
  ASSERT_GE(reply.size(), 4u) << "the honest record was not answered";
  EXPECT_EQ(rawrpc::get(reply, 0), 0x801u);
  EXPECT_TRUE(tricklerOpen) << "answered while the trickler still sent";
  EXPECT_TRUE(closed) << "the trickler was never closed";
  EXPECT_EQ(log.containing("record not whole by its deadline").size(), 1u);
  EXPECT_EQ(log.containing("timed out").size(), 0u) << "closed for its deadline, not for silence";
  EXPECT_TRUE(this->answers(honest, 0x802));
  EXPECT_TRUE(testsupport::eventually([] { return Service::InputHeld().shared == 0; }));
}

TYPED_TEST(PeerLimits, HonestRecordsAreServedBesideSlowPeersHoldingTheirShares) {
  // 4 MiB for all connections beyond their own 64 KiB: with four peers
  // drawing, a share is 1 MiB each. Each peer has an address of its own.
  Service::SetSharedInputLimit(4u << 20);
  this->start(ACE_Time_Value(60, 0));
  const uint32_t prog = static_cast<uint32_t>(this->service->program());
  const uint32_t vers = static_cast<uint32_t>(this->service->version());
  const size_t kRecord = 1u << 20;
  // A 1 MiB record on a connection of its own, answered with its XID.
  auto honestAnswered = [&](uint32_t xid) {
    rawrpc::Socket honest;
    if (!honest.from("127.0.0.2") || !honest.connect(this->tcp) ||
        !honest.send(largeNullRecord(xid, prog, vers, kRecord)))
      return false;
    const rawrpc::Bytes reply = honest.readRecord(20000);
    return reply.size() >= 4 && rawrpc::get(reply, 0) == xid;
  };
  // Three slow peers each hold 900 KiB of a 1 MiB record, within their
  // shares: an honest 1 MiB record is served beside them, and they finish
  // theirs later and are answered too.
  {
    std::vector<std::unique_ptr<rawrpc::Socket>> slow;
    const rawrpc::Bytes whole = largeNullRecord(0x900, prog, vers, kRecord);
    const size_t part = 900u << 10;
    for (int i = 0; i < 3; ++i) {
      slow.emplace_back(new rawrpc::Socket);
      ASSERT_TRUE(slow.back()->from(("127.0.0." + std::to_string(3 + i)).c_str()));
      ASSERT_TRUE(slow.back()->connect(this->tcp));
      ASSERT_TRUE(slow.back()->send(rawrpc::Bytes(whole.begin(), whole.begin() + part)));
    }
    ASSERT_TRUE(testsupport::eventually(
        [] { return Service::InputHeld().held >= 3 * (part - kConnectionInputAllowance); }));
    ASSERT_TRUE(honestAnswered(0x901)) << "the honest record beside three slow ones";
    for (auto& s : slow) {
      ASSERT_TRUE(s->send(rawrpc::Bytes(whole.begin() + part, whole.end())));
      const rawrpc::Bytes r = s->readRecord(20000);
      ASSERT_GE(r.size(), 4u) << "a slow peer within its share was closed";
      EXPECT_EQ(rawrpc::get(r, 0), 0x900u);
    }
  }
  // One peer holds nearly the whole pool: past its share once another
  // draws, so it makes room for the honest record.
  {
    rpctest::AceLines log;
    rawrpc::Socket hoarder;
    ASSERT_TRUE(hoarder.from("127.0.0.6"));
    ASSERT_TRUE(hoarder.connect(this->tcp));
    ASSERT_TRUE(beginRecord(hoarder, 4u << 20, (7u << 20) / 2));
    ASSERT_TRUE(testsupport::eventually([] { return Service::InputHeld().shared >= (3u << 20); }));
    ASSERT_TRUE(honestAnswered(0x902)) << "the honest record beside the hoarder";
    EXPECT_TRUE(closedByService(hoarder));
    EXPECT_EQ(log.containing("to make room for another's record").size(), 1u);
  }
  EXPECT_LE(Service::InputHeld().sharedPeak, size_t(4u << 20));
}

TYPED_TEST(PeerLimits, AtTheLimitPeersWithoutAFinishedCallGoBeforeWaitingOnes) {
  constexpr size_t kLimit = 16, kSlow = 24;
  this->start(ACE_Time_Value(60, 0), kLimit);
  // Connections that made their call and wait, as hosts and devices hold
  // theirs.
  std::vector<std::unique_ptr<rawrpc::Socket>> waiting;
  for (size_t i = 0; i < kLimit; ++i) {
    waiting.emplace_back(new rawrpc::Socket);
    ASSERT_TRUE(waiting.back()->connect(this->tcp));
    ASSERT_TRUE(this->answers(*waiting.back(), 0xA00 + uint32_t(i)));
  }
  // Then peers that send a byte of a record and one more now and then, each
  // more recently than any waiting connection. The first takes the place
  // of the least recently active waiting one; each later one, the place of
  // the slow one before it.
  std::vector<std::unique_ptr<rawrpc::Socket>> slow;
  for (size_t i = 0; i < kSlow; ++i) {
    slow.emplace_back(new rawrpc::Socket);
    ASSERT_TRUE(slow.back()->connect(this->tcp));
    ASSERT_TRUE(slow.back()->send(rawrpc::Bytes{0x80}));
    if (i == 0)
      ASSERT_TRUE(closedByService(*waiting[0])) << "no room made for the first slow peer";
    else
      EXPECT_TRUE(closedByService(*slow[i - 1])) << "slow peer " << i - 1 << " kept";
    slow.back()->send(rawrpc::Bytes{0});
  }
  for (size_t i = 1; i < kLimit; ++i)
    EXPECT_TRUE(this->answers(*waiting[i], 0xB00 + uint32_t(i))) << "waiting connection " << i;
}

TYPED_TEST(PeerLimits, AFloodOfBadConnectionsLogsAFewLinesASecond) {
  this->start(ACE_Time_Value(20, 0));
  rpctest::AceLines log;
  const auto began = std::chrono::steady_clock::now();
  constexpr int kBad = 400;
  for (int i = 0; i < kBad; ++i) {
    rawrpc::Socket s;
    ASSERT_TRUE(s.connect(this->tcp));
    ASSERT_TRUE(s.send(rawrpc::Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
  }
  // Every bad record is either a line or counted in a line that tells how
  // many were held back.
  const std::string kind = "record too large";
  KindCount count;
  const bool told = testsupport::eventually(
      [&] {
        count = countKind(log, kind);
        return count.lines + count.held >= kBad;
      },
      60);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_TRUE(told) << count.lines << " lines and " << count.held << " held back of " << kBad;
  EXPECT_EQ(count.lines + count.held, uint64_t(kBad));
  EXPECT_GE(count.held, 1u);
  EXPECT_LE(count.lines, LogLimit::kLinesPerSecond * (size_t(seconds) + 2))
      << "lines in " << seconds << " s";
  EXPECT_EQ(this->nullCall(), 0);
}

namespace {

// Both library services in one process, as x5device runs them.
class TwoServices : public ::testing::Test {
 protected:
  void SetUp() override {
    Service::SetSharedInputLimit(4u << 20);
    for (Service* s : services()) {
      s->SetPortmapRequired(false);
      s->SetRecordTimeout(ACE_Time_Value(60, 0));
      ASSERT_TRUE(s->Configure());
      ASSERT_TRUE(s->RunAsync());
    }
  }
  void TearDown() override {
    for (Service* s : services()) {
      s->Stop();
      s->Shutdown();
    }
    Service::SetSharedInputLimit(kDefaultSharedInputLimit);
  }
  std::vector<Service*> services() { return {host.get(), device.get()}; }
  std::shared_ptr<HostService> host = HostService::Instance();
  std::shared_ptr<DeviceService> device = DeviceService::Instance();
};

}  // namespace

// The pool is the process's: room for a peer within its share is made
// whichever service holds it, and one peer has one share however many
// connections it opens.
TEST_F(TwoServices, RoomIsMadeAcrossServicesAndAPeerHasOneShare) {
  struct Held {
    int service;  // 0 host, 1 device
    size_t claim, sent;
  };
  const struct {
    const char* what;
    std::vector<Held> hoarder;  // all of peer 127.0.0.2
    int honestService;
    size_t honestRecord;
  } cases[] = {
      // Alone past its share once the honest peer draws (2 MiB each).
      {"a hoarder on the other service", {{1, 4u << 20, (7u << 20) / 2}}, 0, 1u << 20},
      // 3.4 MiB over three connections: three shares of 1 MiB if each
      // connection had one, so that the honest 1.5 MiB would be past its own.
      {"one peer's three connections on both services",
       {{0, 1300u << 10, 1200u << 10},
        {0, 1300u << 10, 1200u << 10},
        {1, 1300u << 10, 1200u << 10}},
       1,
       3u << 19},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    rpctest::AceLines log;
    std::vector<std::unique_ptr<rawrpc::Socket>> hoarder;
    size_t expected = 0;
    for (const Held& h : c.hoarder) {
      hoarder.emplace_back(new rawrpc::Socket);
      ASSERT_TRUE(hoarder.back()->from("127.0.0.2"));
      ASSERT_TRUE(hoarder.back()->connect(hostOrder(services()[h.service]->ServerPortTCP())));
      ASSERT_TRUE(beginRecord(*hoarder.back(), h.claim, h.sent));
      expected += h.sent - kConnectionInputAllowance;
    }
    ASSERT_TRUE(testsupport::eventually(
        [&] { return Service::InputHeld().shared >= expected - (64u << 10); }));
    Service& to = *services()[c.honestService];
    rawrpc::Socket honest;
    ASSERT_TRUE(honest.from("127.0.0.3"));
    ASSERT_TRUE(honest.connect(hostOrder(to.ServerPortTCP())));
    ASSERT_TRUE(honest.send(largeNullRecord(0xC01, static_cast<uint32_t>(to.program()),
                                            static_cast<uint32_t>(to.version()), c.honestRecord)));
    const rawrpc::Bytes reply = honest.readRecord(20000);
    ASSERT_GE(reply.size(), 4u) << "the honest record was not answered";
    EXPECT_EQ(rawrpc::get(reply, 0), 0xC01u);
    int closed = 0;
    for (auto& h : hoarder) closed += closedByService(*h, 0.5) ? 1 : 0;
    EXPECT_EQ(closed, 1) << "one connection of the hoarding peer makes the room";
    EXPECT_EQ(log.containing("to make room for another's record").size(), 1u);
    EXPECT_LE(Service::InputHeld().sharedPeak, size_t(4u << 20));
    hoarder.clear();
    ASSERT_TRUE(testsupport::eventually([] { return Service::InputHeld().shared == 0; }));
    Service::SetSharedInputLimit(4u << 20);  // the peak again
  }
}

// A line about a connection names the service and the peer (address and
// port), the way each peer ends it.
TEST_F(RunningService, LinesAboutAConnectionNameTheServiceAndThePeer) {
  service->SetName("test program");
  struct row {
    const char* how;
    bool reset;  // the peer resets its end, or closes it mid-record
    const char* line;
  } rows[] = {
      {"closed mid-record", false, "RPC Service connection died, deleting transport ("},
      {"reset", true, "RPC TCP Service read: recv(): Connection reset by peer ("},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.how);
    rpctest::AceLines log;
    std::string peer;
    {
      rawrpc::Socket s;
      ASSERT_TRUE(s.connect(tcp));
      peer = peerOf(s);
      rawrpc::Bytes half = rawrpc::record(rawrpc::call(0x503, 20000099, 3, 0));
      half.resize(10);
      ASSERT_TRUE(s.send(half));
      ASSERT_TRUE(testsupport::eventually([&] { return service->ConnectionCount() == 1; }));
      if (r.reset) {
        const linger abort{1, 0};
        ::setsockopt(s.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
    }
    const std::string line = std::string(r.line) + "test program, peer " + peer + ").";
    EXPECT_TRUE(testsupport::eventually([&] { return !log.containing(line).empty(); })) << line;
    ASSERT_TRUE(testsupport::eventually([&] { return service->ConnectionCount() == 0; }));
    for (const std::string& l : log.containing("RPC"))
      EXPECT_NE(l.find("test program, peer " + peer), std::string::npos) << l;
  }
  service->SetName("program 20000099 version 3");
}

TEST_F(RunningService, OrdinaryDisconnectsAreNotLogged) {
  rpctest::AceLines log;
  EXPECT_EQ(peer_call(tcp, 0, 20000099, 3, 0, 0, nullptr, nullptr), 0);
  {
    rawrpc::Socket s;
    ASSERT_TRUE(s.connect(tcp));
    ASSERT_TRUE(s.send(rawrpc::record(rawrpc::call(0x501, 20000099, 3, 0))));
    ASSERT_GE(s.readRecord(5000).size(), 4u);
  }
  ASSERT_TRUE(testsupport::eventually([&] { return service->ConnectionCount() == 0; }));
  // A connection that dies mid-record still says so.
  {
    rawrpc::Socket s;
    ASSERT_TRUE(s.connect(tcp));
    rawrpc::Bytes half = rawrpc::record(rawrpc::call(0x502, 20000099, 3, 0));
    half.resize(10);
    ASSERT_TRUE(s.send(half));
  }
  EXPECT_TRUE(testsupport::eventually([&] { return !log.containing("connection died").empty(); }));
  EXPECT_EQ(log.containing("recv()").size(), 0u);
  EXPECT_EQ(log.containing("connection died").size(), 1u) << "only the one closed mid-record";
}

}  // namespace rpcservicetest_cpp
