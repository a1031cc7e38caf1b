#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "Eventually.h"
#include "KELSocket.h"
#include "Peers.h"

namespace sockettest_cpp {

using peers::Bytes;
using peers::TcpPeer;
using peers::UdpPeer;

namespace {

Bytes bytes(const char* text) { return Bytes(text, text + std::strlen(text)); }

std::string received(const unsigned char* buf, int n) {
  return n > 0 ? std::string(reinterpret_cast<const char*>(buf), n) : std::string();
}

int sendText(KELDataStream& s, const char* text) {
  return s.Send(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

int serverSendText(KELSocket& s, const char* text) {
  return s.ServerSend(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

// Answers on loopback come from a peer thread, which a loaded machine may run
// late: receives that expect data wait this long; only the silence checks use
// short windows.
const int kAnswerWindowMs = 10000;

// Waits (bounded) for something a peer thread does; the bound only stops a
// hung test.
template <class Predicate>
bool eventually(Predicate predicate) {
  return testsupport::eventually(predicate, 10);
}

// A TCP port on 127.0.0.1 that refuses every connection while this lives: a
// socket bound there and never listening holds it, so no parallel test can be
// handed the port and answer in its place (a port found free and released
// could be).
class RefusingTcpPort {
 public:
  RefusingTcpPort() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a = peers::loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = peers::boundPort(fd_);
  }
  ~RefusingTcpPort() { close(fd_); }
  RefusingTcpPort(const RefusingTcpPort&) = delete;
  RefusingTcpPort& operator=(const RefusingTcpPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

bool inRandomRange(unsigned short p) { return p >= 40020 && p <= 60000 && (p - 40020) % 20 == 0; }

}  // namespace

TEST(TCPSocket, ExchangesWithEchoPeerAndTimesOutOnSilence) {
  TcpPeer echo(TcpPeer::echo);
  TCPSocket s("127.0.0.1", echo.port(), 65536, kAnswerWindowMs);
  ASSERT_TRUE(s.Open());
  EXPECT_EQ(sendText(s, "hello"), 5);
  unsigned char buf[64];
  int n = s.Receive(buf, sizeof buf);
  EXPECT_EQ(received(buf, n), "hello");
  s.SetTimeout(100);
  EXPECT_EQ(s.Receive(buf, sizeof buf), -1) << "nothing more was sent";
  EXPECT_TRUE(s.Close());
}

TEST(TCPSocket, ReceiveIsBoundedByTheGivenLength) {
  TcpPeer echo(TcpPeer::echo);
  TCPSocket s("127.0.0.1", echo.port(), 65536, kAnswerWindowMs);
  ASSERT_TRUE(s.Open());
  ASSERT_EQ(sendText(s, "0123456789"), 10);
  unsigned char buf[8];
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(s.Receive(buf, 4), 4);
  EXPECT_EQ(buf[4], 0xAA);
}

TEST(TCPSocket, PeerThatClosesGivesZeroAndSendsNeverRaiseSigpipe) {
  TcpPeer closer(TcpPeer::closeAtOnce);
  TCPSocket s("127.0.0.1", closer.port(), 65536, kAnswerWindowMs);
  ASSERT_TRUE(s.Open());
  unsigned char buf[16];
  EXPECT_EQ(s.Receive(buf, sizeof buf), 0);
  // Writing into a closed connection fails by result once the peer's reset
  // is in (until then TCP takes the bytes, for as long as a loaded machine
  // takes to answer); the process lives on.
  EXPECT_TRUE(eventually([&] { return sendText(s, "are you there?") == -1; }));
  EXPECT_NE(s.GetLastError(), 0);
}

TEST(TCPSocket, OpenFailsWhereNothingListens) {
  RefusingTcpPort nobody;
  TCPSocket s("127.0.0.1", nobody.port(), 65536, 200);
  EXPECT_FALSE(s.Open());
  EXPECT_EQ(s.Receive(reinterpret_cast<unsigned char*>(&s), 0), -1);
  EXPECT_EQ(sendText(s, "x"), -1);
}

TEST(TCPSocket, FlushDiscardsALateAnswer) {
  peers::Gate answer;
  peers::Gate sent;
  TcpPeer late([&](int fd, const std::atomic<bool>& stop) {
    uint8_t buf[64];
    if (!peers::waitReadable(fd, stop) || recv(fd, buf, sizeof buf, 0) <= 0) return;
    answer.wait();
    send(fd, "late", 4, MSG_NOSIGNAL);
    send(fd, "later", 5, MSG_NOSIGNAL);
    sent.open();
    TcpPeer::silent(fd, stop);
  });
  peers::OpenOnExit release(answer);
  TCPSocket s("127.0.0.1", late.port(), 65536, 100);
  ASSERT_TRUE(s.Open());
  ASSERT_EQ(sendText(s, "ask"), 3);
  unsigned char buf[64];
  EXPECT_EQ(s.Receive(buf, sizeof buf), -1) << "the answer is not there yet";
  answer.open();
  // Wait for the late bytes to arrive, then throw them away.
  sent.wait();
  ASSERT_TRUE(eventually([&] { return s.ServerDataAvailable(); }));
  s.FlushInputBuffer();
  EXPECT_EQ(s.Receive(buf, sizeof buf), -1);
}

TEST(TCPSocket, ServerSideAcceptsAndAnswersOnItsRandomPort) {
  std::unique_ptr<TCPSocket> server;
  // A random port can be taken by someone else; try a few.
  for (int i = 0; i < 5 && !server; ++i) {
    server.reset(new TCPSocket("127.0.0.1", 0, 65536, kAnswerWindowMs));
    EXPECT_TRUE(inRandomRange(server->GetPort())) << server->GetPort();
    if (!server->ServerOpen()) server.reset();
  }
  ASSERT_TRUE(server);
  EXPECT_EQ(server->GetServer_ReceivePort(), server->GetPort());
  EXPECT_EQ(server->GetServer_SenderPort(), 0);
  EXPECT_FALSE(server->ServerReset());

  TCPSocket client("127.0.0.1", server->GetPort(), 65536, kAnswerWindowMs);
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(server->Accept());
  EXPECT_FALSE(server->ServerDataAvailable());
  ASSERT_EQ(sendText(client, "ping"), 4);
  ASSERT_TRUE(eventually([&] { return server->ServerDataAvailable(); }));
  unsigned char buf[16];
  EXPECT_EQ(received(buf, server->ServerReceive(buf, sizeof buf)), "ping");
  EXPECT_EQ(serverSendText(*server, "pong"), 4);
  EXPECT_EQ(received(buf, client.Receive(buf, sizeof buf)), "pong");
  EXPECT_TRUE(server->Close());
}

TEST(TCPSocket, SetIPChangesNothing) {
  TcpPeer echo(TcpPeer::echo);
  TCPSocket s("127.0.0.1", echo.port());
  s.SetIP("10.0.0.1");
  EXPECT_STREQ(s.GetIPAddress(), "127.0.0.1");
  EXPECT_TRUE(s.Open());
}

TEST(UDPSocket, ExchangesWithEchoPeerAndTimesOutOnSilence) {
  UdpPeer echo([](const Bytes& in) { return std::vector<Bytes>{in}; });
  UDPSocket s("127.0.0.1", echo.port(), 65536, kAnswerWindowMs);
  ASSERT_TRUE(s.Open());
  EXPECT_EQ(sendText(s, "datagram"), 8);
  unsigned char buf[64];
  EXPECT_EQ(received(buf, s.Receive(buf, sizeof buf)), "datagram");
  s.SetTimeout(100);
  EXPECT_EQ(s.Receive(buf, sizeof buf), -1);
}

TEST(UDPSocket, ADatagramLongerThanTheBufferIsCutToIt) {
  UdpPeer echo([](const Bytes& in) { return std::vector<Bytes>{in}; });
  UDPSocket s("127.0.0.1", echo.port(), 65536, kAnswerWindowMs);
  ASSERT_TRUE(s.Open());
  ASSERT_EQ(sendText(s, "0123456789"), 10);
  unsigned char buf[8];
  std::memset(buf, 0xAA, sizeof buf);
  EXPECT_EQ(s.Receive(buf, 4), 4);
  EXPECT_EQ(buf[4], 0xAA);
}

TEST(UDPSocket, FlushDiscardsLateAnswersAndReturnsOnQuiet) {
  peers::Gate answer;
  UdpPeer late([&](const Bytes&) {
    answer.wait();
    return std::vector<Bytes>{bytes("late-1"), bytes("late-2")};
  });
  peers::OpenOnExit release(answer);
  UDPSocket s("127.0.0.1", late.port(), 65536, 50);
  ASSERT_TRUE(s.Open());
  ASSERT_EQ(sendText(s, "ask"), 3);
  unsigned char buf[64];
  EXPECT_EQ(s.Receive(buf, sizeof buf), -1);
  answer.open();
  // The first late answer is there once a longer receive sees it.
  s.SetTimeout(kAnswerWindowMs);
  EXPECT_EQ(received(buf, s.Receive(buf, sizeof buf)), "late-1");
  // The peer sends late-2 right after late-1, but its thread may be held up:
  // the flush ends after a quiet that long.
  s.SetTimeout(2000);
  s.FlushInputBuffer();
  s.SetTimeout(200);
  EXPECT_EQ(s.Receive(buf, sizeof buf), -1);
}

TEST(UDPSocket, ServerAnswersTheSenderAndAnotherPortWithoutForgettingIt) {
  std::unique_ptr<UDPSocket> server;
  for (int i = 0; i < 5 && !server; ++i) {
    server.reset(new UDPSocket("127.0.0.1", 0, 65536, 2000));
    EXPECT_TRUE(inRandomRange(server->GetPort())) << server->GetPort();
    if (!server->ServerOpen()) server.reset();
  }
  ASSERT_TRUE(server);
  EXPECT_EQ(server->GetServer_ReceivePort(), server->GetPort());
  EXPECT_EQ(server->GetServer_SenderPort(), 0);

  std::atomic<int> fromServer{0};
  UdpPeer other([&](const Bytes&) {
    ++fromServer;
    return std::vector<Bytes>{};
  });
  // The sender is a plain socket of the test.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in srv = peers::loopback(server->GetPort());
  ASSERT_EQ(sendto(fd, "hi", 2, 0, reinterpret_cast<sockaddr*>(&srv), sizeof srv), 2);
  unsigned char buf[16];
  EXPECT_EQ(received(buf, server->ServerReceive(buf, sizeof buf)), "hi");
  // To the sender's other port, then back to the sender itself.
  EXPECT_EQ(server->ServerSend(reinterpret_cast<const unsigned char*>("x"), 1, other.port()), 1);
  EXPECT_EQ(serverSendText(*server, "answer"), 6);
  char in[16] = {0};
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  EXPECT_EQ(recv(fd, in, sizeof in, 0), 6);
  EXPECT_STREQ(in, "answer");
  EXPECT_TRUE(eventually([&] { return fromServer != 0; }));
  close(fd);
}

TEST(UDPSocket, ServerDataAvailableSeesAWaitingDatagram) {
  std::unique_ptr<UDPSocket> server;
  for (int i = 0; i < 5 && !server; ++i) {
    server.reset(new UDPSocket("127.0.0.1", 0, 65536, kAnswerWindowMs));
    if (!server->ServerOpen()) server.reset();
  }
  ASSERT_TRUE(server);
  EXPECT_FALSE(server->ServerDataAvailable());
  UDPSocket client("127.0.0.1", server->GetPort(), 65536, kAnswerWindowMs);
  ASSERT_TRUE(client.Open());
  ASSERT_EQ(sendText(client, "knock"), 5);
  ASSERT_TRUE(eventually([&] { return server->ServerDataAvailable(); }));
  unsigned char buf[16];
  EXPECT_EQ(received(buf, server->ServerReceive(buf, sizeof buf)), "knock");
  // The peer recorded by the peek and the receive is the client.
  EXPECT_EQ(serverSendText(*server, "who"), 3);
  EXPECT_EQ(received(buf, client.Receive(buf, sizeof buf)), "who");
}

TEST(UDPSocket, SetIPTakesEffectAtTheNextOpen) {
  UdpPeer echo([](const Bytes& in) { return std::vector<Bytes>{in}; });
  UDPSocket s("no.such.host.invalid", echo.port(), 65536, kAnswerWindowMs);
  EXPECT_FALSE(s.Open());
  s.SetIP("127.0.0.1");
  ASSERT_TRUE(s.Open());
  ASSERT_EQ(sendText(s, "now"), 3);
  unsigned char buf[8];
  EXPECT_EQ(received(buf, s.Receive(buf, sizeof buf)), "now");
}

TEST(KELSocket, RandomPortsInRangeAndDistinctWithinASecond) {
  std::set<unsigned short> ports;
  for (int i = 0; i < 50; ++i) {
    UDPSocket u("127.0.0.1", 0, 1000, 10);
    TCPSocket t("127.0.0.1", 0, 1000, 10);
    EXPECT_TRUE(inRandomRange(u.GetPort()));
    EXPECT_TRUE(inRandomRange(t.GetPort()));
    ports.insert(u.GetPort());
    ports.insert(t.GetPort());
  }
  EXPECT_EQ(ports.size(), 100u);
}

TEST(KELSocket, HostTextKeepsAtMost21Characters) {
  UDPSocket u("123456789012345678901234567890", 5);
  EXPECT_STREQ(u.GetIPAddress(), "123456789012345678901");
  EXPECT_EQ(u.GetPort(), 5);
  EXPECT_EQ(u.GetBufferSize(), 5000000);
  EXPECT_EQ(u.GetTimeout(), 200);
}

TEST(KELSocket, UnopenedSocketsFailByResult) {
  UDPSocket u("127.0.0.1", 9);
  unsigned char buf[4];
  EXPECT_EQ(u.Send(buf, 4), -1);
  EXPECT_EQ(u.Receive(buf, 4), -1);
  EXPECT_EQ(u.ServerReceive(buf, 4), -1);
  EXPECT_FALSE(u.ServerDataAvailable());
  EXPECT_TRUE(u.Close());
}

}  // namespace sockettest_cpp
