#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Peers.h"
#include "KELEthernetClient.h"

namespace ethernetclienttest_cpp {

namespace {

// The least concrete client: no commands, no periodic work.
class Client : public KELEthernetClient {
 public:
  Client(uint16_t port, Protocol protocol)
      : KELEthernetClient("client", "127.0.0.1", port, protocol) {}
  ~Client() override { Shutdown(); }

 protected:
  void ProcessQueueMessage(KELQueueMessage*) override {}
  void SelectedProcess() override {}
  bool StartUpProcess() override { return true; }
  bool ShutdownProcess() override { return true; }
};

std::string Ask(KELEthernetClient& client, const std::string& request, int* result = nullptr) {
  char reply[256] = {};
  int n = client.SendReceive(request.data(), static_cast<uint32_t>(request.size()), reply,
                             sizeof reply);
  if (result) *result = n;
  return n > 0 ? std::string(reply, n) : std::string();
}

// Counts what a TCP peer session receives, for peers that must stay silent.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  int requests = 0;
  int sessions = 0;
  void add(int* field) {
    {
      std::lock_guard<std::mutex> g(m);
      ++*field;
    }
    cv.notify_all();
  }
  void waitRequests(int n) {
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return requests >= n; });
  }
};

}  // namespace

TEST(EthernetClient, AnswersOverTcpAndUdp) {
  peers::TcpPeer tcp(&peers::TcpPeer::echo);
  Client overTcp(tcp.port(), KELEthernetClient::TCP);
  EXPECT_EQ(Ask(overTcp, "PING"), "PING");
  EXPECT_EQ(Ask(overTcp, "again"), "again");

  peers::UdpPeer udp([](const peers::Bytes& in) {
    peers::Bytes out{'A', ':'};
    out.insert(out.end(), in.begin(), in.end());
    return std::vector<peers::Bytes>{out};
  });
  Client overUdp(udp.port(), KELEthernetClient::UDP);
  EXPECT_EQ(Ask(overUdp, "status"), "A:status");
  // A loaded machine may answer after the first try's time-out, and a late
  // answer is a legitimate reason to try again; the retry count itself is
  // pinned by the silent-peer test.
  EXPECT_GE(udp.received(), 1);
}

TEST(EthernetClient, SilentPeerGetsThreeTriesAndResets) {
  peers::UdpPeer udp([](const peers::Bytes&) { return std::vector<peers::Bytes>{}; });
  Client overUdp(udp.port(), KELEthernetClient::UDP);
  int n = 1;
  EXPECT_EQ(Ask(overUdp, "hello?", &n), "");
  EXPECT_LE(n, 0);
  // Each try reached the peer, each from a freshly reset stream.
  while (udp.received() < 3) std::this_thread::yield();
  EXPECT_EQ(udp.received(), 3);

  Counter seen;
  peers::TcpPeer tcp([&](int fd, const std::atomic<bool>& stop) {
    seen.add(&seen.sessions);
    uint8_t buf[256];
    while (peers::waitReadable(fd, stop)) {
      if (recv(fd, buf, sizeof buf, 0) <= 0) return;
      seen.add(&seen.requests);
    }
  });
  Client overTcp(tcp.port(), KELEthernetClient::TCP);
  EXPECT_EQ(Ask(overTcp, "hello?", &n), "");
  EXPECT_LE(n, 0);
  seen.waitRequests(3);
  std::lock_guard<std::mutex> g(seen.m);
  EXPECT_EQ(seen.requests, 3);
  // The first connection and one after each reset.
  EXPECT_GE(seen.sessions, 3);
}

TEST(EthernetClient, ResetAfterFailureReachesThePeerAgain) {
  // The first connection is dropped at once; later ones are served.
  std::atomic<int> sessions{0};
  peers::TcpPeer tcp([&](int fd, const std::atomic<bool>& stop) {
    if (sessions++ == 0) return;
    peers::TcpPeer::echo(fd, stop);
  });
  Client client(tcp.port(), KELEthernetClient::TCP);
  int n = 0;
  EXPECT_EQ(Ask(client, "after drop", &n), "after drop");
  EXPECT_EQ(n, 10);
  EXPECT_GE(sessions.load(), 2);

  // An explicit reset opens a new connection that works too.
  EXPECT_TRUE(client.Reset());
  EXPECT_EQ(Ask(client, "fresh"), "fresh");
}

TEST(EthernetClient, FlushDiscardsPendingInput) {
  peers::UdpPeer udp([](const peers::Bytes&) {
    return std::vector<peers::Bytes>{{'1'}, {'2'}, {'3'}};
  });
  Client client(udp.port(), KELEthernetClient::UDP);
  ASSERT_EQ(client.Send("go", 2), 2);
  char buf[16];
  ASSERT_EQ(client.Receive(buf, sizeof buf), 1);
  EXPECT_EQ(buf[0], '1');
  EXPECT_TRUE(client.Flush());
  EXPECT_LE(client.Receive(buf, sizeof buf), 0);
  // Still usable afterwards.
  EXPECT_EQ(Ask(client, "x"), "1");
}

TEST(EthernetClient, UnknownProtocolFailsEveryTransfer) {
  Client client(1, static_cast<KELEthernetClient::Protocol>(7));
  char buf[8];
  EXPECT_EQ(client.Send("a", 1), -1);
  EXPECT_EQ(client.Receive(buf, sizeof buf), -1);
  EXPECT_EQ(client.SendReceive("a", 1, buf, sizeof buf), -1);
  EXPECT_FALSE(client.Reset());
  EXPECT_TRUE(client.Flush());
}

// Requests from several threads are answered pairwise: no thread gets
// another's answer.
TEST(EthernetClient, ConcurrentRequestsKeepTheirAnswers) {
  peers::TcpPeer tcp(&peers::TcpPeer::echo);
  Client client(tcp.port(), KELEthernetClient::TCP);
  ASSERT_TRUE(client.StartUp());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        std::string request = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (Ask(client, request) != request) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(client.Shutdown());
}

}  // namespace ethernetclienttest_cpp
