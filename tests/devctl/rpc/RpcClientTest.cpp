// Our client transport against a libtirpc server and a raw one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AceLines.h"
#include "ChildRun.h"
#include "Eventually.h"
#include "KELRecordsXdr.h"
#include "KELShutdown.h"
#include "RawRpc.h"
#include "RpcTestService.h"
#include "TirpcNet.h"
#include "rpc/KELRpcClient.h"

namespace rpcclienttest_cpp {

using namespace KEL_RPC;

namespace {

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }
unsigned short network(uint16_t port) { return htons(port); }

class LibtirpcServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_port = peer_server_start(20000002, 3); }
  static void TearDownTestSuite() { peer_server_stop(); }
  static uint16_t s_port;
};
uint16_t LibtirpcServer::s_port = 0;

// Procedure 1 with an RPCResult; the handle's error text.
clnt_stat callResult(TCPClient& client, uint32_t proc, RPCResult* result) {
  *result = RPCResult();
  return clnt_call(client.client(), proc, nullptr, nullptr, &xdr_untyped<RPCResult, xdr_RPCResult>,
                   result, timeval_rpc{25, 0});
}

}  // namespace

TEST_F(LibtirpcServer, CallOutcomes) {
  ASSERT_NE(s_port, 0);
  struct Case {
    const char* what;
    unsigned long version;
    uint32_t proc;
    bool garbage;
    int timeoutMs;
    clnt_stat expected;
    const char* text;  // in clnt_sperror
  } cases[] = {
      {"success", 3, 1, false, 5000, RPC_SUCCESS, "RPC: Success"},
      {"procedure unavailable", 3, 77, false, 5000, RPC_PROCUNAVAIL, "RPC: Procedure unavailable"},
      {"version mismatch", 2, 1, false, 5000, RPC_PROGVERSMISMATCH,
       "RPC: Program/version mismatch; low version = 3, high version = 3"},
      {"garbage arguments", 3, 2, true, 5000, RPC_CANTDECODEARGS,
       "RPC: Server can't decode arguments"},
      {"silence", 3, 9, false, 300, RPC_TIMEDOUT, "RPC: Timed out"},
      {"closed by the server", 3, 10, false, 5000, RPC_CANTRECV,
       "RPC: Unable to receive; errno = Connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TCPClient client(loopback(), 20000002, c.version);
    client.SetServerPort(network(s_port));
    client.SetTimeout(ACE_Time_Value(0, c.timeoutMs * 1000));
    ASSERT_TRUE(client.Configure());
    RPCResult result;
    const auto start = std::chrono::steady_clock::now();
    clnt_stat status;
    if (c.garbage) {
      RPCDeviceHeader header;  // a post without its message
      status =
          clnt_call(client.client(), c.proc, &xdr_untyped<RPCDeviceHeader, xdr_RPCDeviceHeader>,
                    &header, &xdr_untyped<RPCResult, xdr_RPCResult>, &result, timeval_rpc{25, 0});
    } else {
      status = callResult(client, c.proc, &result);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, c.expected);
    std::string text = clnt_sperror(client.client(), "test");
    EXPECT_EQ(text, std::string("test: ") + c.text) << "one line, no newline";
    if (status == RPC_SUCCESS) {
      EXPECT_EQ(result.status, 7);
      EXPECT_STREQ(result.message, "peer");
    }
    clnt_freeres(client.client(), &xdr_untyped<RPCResult, xdr_RPCResult>, &result);
    EXPECT_LT(took, std::chrono::seconds(4)) << "the call waits at most its time-out";
  }
}

TEST_F(LibtirpcServer, ClientStatesAndTimeoutControl) {
  TCPClient client(loopback(), 20000002, 3);
  EXPECT_TRUE(client.Shutdown()) << "never configured: nothing to do";
  EXPECT_EQ(client.client(), nullptr);
  client.SetServerPort(network(s_port));
  ASSERT_TRUE(client.Configure());
  EXPECT_EQ(client.state(), Client::Connected);
  EXPECT_EQ(client.LocalIPAddress(), loopback());
  EXPECT_FALSE(client.Configure()) << "already connected";
  RPCResult result;
  EXPECT_EQ(callResult(client, 1, &result), RPC_SUCCESS) << "the connection is untouched";
  clnt_freeres(client.client(), &xdr_untyped<RPCResult, xdr_RPCResult>, &result);

  timeval_rpc zero{0, 0};
  ASSERT_TRUE(clnt_control(client.client(), CLSET_TIMEOUT, &zero));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(callResult(client, 1, &result), RPC_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  timeval_rpc got{9, 9};
  ASSERT_TRUE(clnt_control(client.client(), CLGET_TIMEOUT, &got));
  EXPECT_EQ(got.tv_sec, 0);
  EXPECT_FALSE(clnt_control(client.client(), 99, &got));

  EXPECT_TRUE(client.Shutdown());
  EXPECT_EQ(client.state(), Client::NotConfigured);
  EXPECT_TRUE(client.Configure()) << "configured again after Shutdown";

  Client base(loopback(), 1, 1);
  EXPECT_FALSE(base.Configure()) << "the base class cannot connect";
}

TEST(RpcClient, ForeignXidIsSkippedAndRefusedConnectFails) {
  using namespace rawrpc;
  // A server that answers every call twice: first with a stray XID, then
  // with the right one.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = Socket::address(0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread server([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) return;
    Bytes in;
    uint8_t buf[4096];
    ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n >= 8) {
      const uint32_t xid =
          (uint32_t(buf[4]) << 24) | (uint32_t(buf[5]) << 16) | (uint32_t(buf[6]) << 8) | buf[7];
      for (uint32_t x : {xid + 7, xid}) {
        Bytes body;
        for (uint32_t w : {x, 1u, 0u, 0u, 0u, 0u, x == xid ? 5u : 9u, 0u, 0u}) put(body, w);
        Bytes r = record(body);
        ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
      }
    }
    ::recv(c, buf, sizeof buf, 0);
    ::close(c);
  });
  TCPClient client(loopback(), 20000002, 3);
  client.SetServerPort(a.sin_port);
  ASSERT_TRUE(client.Configure());
  RPCResult result;
  EXPECT_EQ(callResult(client, 1, &result), RPC_SUCCESS);
  EXPECT_EQ(result.status, 5) << "the matching reply, not the stray one";
  clnt_freeres(client.client(), &xdr_untyped<RPCResult, xdr_RPCResult>, &result);
  client.Shutdown();
  server.join();
  ::close(listener);

  TCPClient refused(loopback(), 20000002, 3);
  refused.SetServerPort(a.sin_port);  // nobody listens there any more
  EXPECT_FALSE(refused.Configure());
  EXPECT_EQ(refused.state(), Client::NotConfigured);
}

TEST(RpcClient, AServerAwayIsLoggedWhenItGoesAndWhenItIsBackAnswering) {
  // A port nobody listens on, then a listener that takes connections and
  // answers nothing (a paused program), then one that answers: three
  // attempts fail, the fourth connects, and the run ends only at the first
  // call answered.
  rawrpc::Socket probe;
  sockaddr_in a = rawrpc::Socket::address(0);
  const int on = 1;
  ::setsockopt(probe.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(::bind(probe.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ASSERT_EQ(::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&a), &length), 0);
  // A program of its own: failures are counted per server for the process.
  rpctest::AceLines log;
  for (int i = 0; i < 3; ++i) {
    TCPClient client(loopback(), 20000095, 1);
    client.SetServerPort(a.sin_port);
    EXPECT_FALSE(client.Configure());
  }
  ASSERT_EQ(::listen(probe.fd(), 4), 0);
  TCPClient client(loopback(), 20000095, 1);
  client.SetServerPort(a.sin_port);
  client.SetTimeout(ACE_Time_Value(0, 300000));
  ASSERT_TRUE(client.Configure());
  RPCResult result;
  EXPECT_EQ(callResult(client, 1, &result), RPC_TIMEDOUT);
  EXPECT_TRUE(log.containing("reached again").empty()) << "connected, never answered";

  // Now it answers: the connections queued meanwhile are taken in turn.
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done) {
      pollfd p{probe.fd(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(probe.fd(), nullptr, nullptr);
      if (c < 0) continue;
      rawrpc::Bytes call;
      uint8_t buf[4096];
      pollfd q{c, POLLIN, 0};
      while (call.size() < 8 && ::poll(&q, 1, 1000) > 0) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        call.insert(call.end(), buf, buf + n);
      }
      if (call.size() >= 8) {
        rawrpc::Bytes body;
        for (uint32_t w : {rawrpc::get(call, 4), 1u, 0u, 0u, 0u, 0u, 5u, 0u, 0u})
          rawrpc::put(body, w);
        const rawrpc::Bytes r = rawrpc::record(body);
        ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
        ::recv(c, buf, sizeof buf, 0);  // until the client closes
      }
      ::close(c);
    }
  });
  client.SetTimeout(ACE_Time_Value(5, 0));
  ASSERT_TRUE(client.Shutdown() && client.Configure());
  EXPECT_EQ(callResult(client, 1, &result), RPC_SUCCESS);
  clnt_freeres(client.client(), &xdr_untyped<RPCResult, xdr_RPCResult>, &result);
  client.Shutdown();
  done = true;
  server.join();
  EXPECT_EQ(log.containing("connect()").size(), 1u) << "the reason, once";
  EXPECT_EQ(log.containing("not reached; further failures are counted").size(), 1u);
  EXPECT_EQ(log.containing("reached again after 3 failed attempts").size(), 1u);
}

// A client that never had a port asks no portmapper once the stop has
// begun: its attempt fails saying so, and starts no run of failures to
// reach the server (it says nothing of the server). The stop is one-way for
// the process: a child of its own begins it, its log read here.
TEST(RpcClient, AnAttemptTheStopRefusesStartsNoRunOfFailures) {
  const rpctest::childrun run = rpctest::runInChild([] {
    KELShutdown::Begin();
    TCPClient client(loopback(), 20000096, 1);
    return client.Configure() ? 1 : 0;
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status << "\n" << run.lines;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << "refused at the stop\n" << run.lines;
  EXPECT_NE(run.lines.find("Configure: not started: the program stops."), std::string::npos)
      << run.lines;
  EXPECT_EQ(run.lines.find("not reached"), std::string::npos) << run.lines;
}

namespace {

// A server of raw records, one thread per connection: procedure 10 is taken
// and its connection closed without a reply; 11 is answered and its
// connection then reset; 12 is answered only after 2 s; any other is
// answered at once with RPCResult {5, ""}. Calls are counted by procedure.
// The clients wait 1 s: long enough for an answer at once on a loaded
// machine, short of 12's. It listens on 127.0.0.1, or on another loopback
// address (host order) for a test whose lines no other test's runs of
// failing calls may hold: they are kept for the process, per address.
class ForgetfulServer {
 public:
  explicit ForgetfulServer(uint32_t address = INADDR_LOOPBACK) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = rawrpc::Socket::address(0);
    a.sin_addr.s_addr = htonl(address);
    ::bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(m_listener, 8);
    socklen_t len = sizeof a;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = a.sin_port;
    m_acceptor = std::thread([this] { acceptLoop(); });
  }
  ~ForgetfulServer() {
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_acceptor.join();
    for (std::thread& t : m_connections) t.join();
    ::close(m_listener);
  }
  unsigned short port() const { return m_port; }  // network order
  int calls(uint32_t procedure) const { return m_calls[procedure].load(); }
  int accepted() const { return m_accepted.load(); }
  int ended() const { return m_ended.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      const int c = ::accept(m_listener, nullptr, nullptr);
      if (c < 0 || m_stopping) {
        if (c >= 0) ::close(c);
        return;
      }
      ++m_accepted;
      m_connections.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    rawrpc::Bytes pending;
    bool reset = false;
    while (!m_stopping && !reset) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[4096];
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.insert(pending.end(), buf, buf + n);
      if (pending.size() < 4) continue;
      const uint32_t length = rawrpc::get(pending, 0) & 0x7FFFFFFF;
      if (pending.size() < 4 + length) continue;
      const uint32_t xid = rawrpc::get(pending, 4);
      const uint32_t procedure = rawrpc::get(pending, 24);
      pending.erase(pending.begin(), pending.begin() + 4 + length);
      if (procedure < 16) ++m_calls[procedure];
      if (procedure == 10) break;
      if (procedure == 12) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
      rawrpc::Bytes body;
      for (uint32_t w : {xid, 1u, 0u, 0u, 0u, 0u, 5u, 0u, 0u}) rawrpc::put(body, w);
      const rawrpc::Bytes r = rawrpc::record(body);
      ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
      if (procedure == 11) {
        const linger abort{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        reset = true;
      }
    }
    ::close(c);
    ++m_ended;
  }

  int m_listener = -1;
  unsigned short m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_accepted{0}, m_ended{0};
  std::atomic<int> m_calls[16] = {};
  std::thread m_acceptor;
  std::vector<std::thread> m_connections;  // the acceptor's alone until it is joined
};

// A client of the server at 127.0.0.1 that waits 1 s, connected.
std::unique_ptr<TCPClient> connectedTo(const ForgetfulServer& server) {
  auto client = std::make_unique<TCPClient>(loopback(), 20000002, 3);
  client->SetServerPort(server.port());
  client->SetTimeout(ACE_Time_Value(1, 0));
  EXPECT_TRUE(client->Configure());
  return client;
}

}  // namespace

// However the server ended the last connection, the next call goes out on a
// new one; a call that went out and got no answer fails with its reason and
// is never sent again.
TEST(RpcClientReconnection, ACallAfterTheServerEndedTheConnectionGoesOnANewOne) {
  ForgetfulServer server;
  const std::unique_ptr<TCPClient> connected = connectedTo(server);
  TCPClient& client = *connected;
  struct Step {
    const char* what;
    uint32_t procedure;
    clnt_stat expected;
    const char* text;  // in clnt_sperror
    int connections;   // accepted by the server after the step
  } steps[] = {
      {"first call", 1, RPC_SUCCESS, "RPC: Success", 1},
      {"answered, then the connection reset", 11, RPC_SUCCESS, "RPC: Success", 1},
      {"after the reset", 1, RPC_SUCCESS, "RPC: Success", 2},
      {"taken and left unanswered", 10, RPC_CANTRECV,
       "RPC: Unable to receive; errno = Connection reset by peer", 2},
      {"after the unanswered call", 1, RPC_SUCCESS, "RPC: Success", 3},
      {"answered after the time-out", 12, RPC_TIMEDOUT, "RPC: Timed out", 3},
      {"after the time-out: its own answer, not the late one", 1, RPC_SUCCESS, "RPC: Success", 4},
  };
  int ended = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    RPCResult result;
    EXPECT_EQ(callResult(client, s.procedure, &result), s.expected);
    EXPECT_EQ(std::string(clnt_sperror(client.client(), "c")), std::string("c: ") + s.text);
    if (s.expected == RPC_SUCCESS) {
      EXPECT_EQ(result.status, 5);
    }
    clnt_freeres(client.client(), &xdr_untyped<RPCResult, xdr_RPCResult>, &result);
    EXPECT_EQ(server.accepted(), s.connections);
    if (s.procedure == 10 || s.procedure == 11) {
      // The server's end is gone before the next call is made.
      ++ended;
      ASSERT_TRUE(testsupport::eventually([&] { return server.ended() >= ended; }));
    }
  }
  EXPECT_EQ(server.calls(10), 1) << "an unanswered call is not sent again";
  EXPECT_EQ(server.calls(12), 1);
  EXPECT_EQ(server.calls(1), 4);
}

// Once the stop has begun, a call that got no byte of its answer leaves its
// connection standing: the stop makes no new one (which would close this one
// under the server's answer under way), and its next call goes on it and
// takes its own answer, the late one skipped. The stop is one-way for the
// process: a child of its own begins it, and holds the server too (a child
// forked beside threads may start none of its own under ThreadSanitizer).
TEST(RpcClientReconnection, InAStopTheCallAfterOneUnansweredGoesOnTheSameConnection) {
  const rpctest::childrun run = rpctest::runInChild([] {
    ForgetfulServer server;
    const std::unique_ptr<TCPClient> client = connectedTo(server);
    // A grace beyond every call here: each keeps its own time-out.
    KELShutdown::Begin(std::chrono::seconds(60));
    RPCResult result;
    if (callResult(*client, 12, &result) != RPC_TIMEDOUT) return 1;
    SetThreadWait(std::chrono::seconds(30));  // for the late answer, then its own
    if (callResult(*client, 1, &result) != RPC_SUCCESS || result.status != 5) return 2;
    clnt_freeres(client->client(), &xdr_untyped<RPCResult, xdr_RPCResult>, &result);
    if (server.accepted() != 1) return 3;
    return server.calls(12) == 1 && server.calls(1) == 1 ? 0 : 4;
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status << "\n" << run.lines;
  // 1: the first call not timed out; 2: the second not answered with its
  // own answer; 3: a second connection made; 4: a request sent twice.
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << run.lines;
  EXPECT_NE(run.lines.find("call XID does not match"), std::string::npos) << run.lines;
}

// A thread's wait, where it is longer than the client's time-out, is what
// the thread's calls wait for their answer; a shorter one leaves them the
// client's own.
TEST(RpcClientReconnection, AThreadsLongerWaitLetsItsCallsOutlastTheClientsTimeOut) {
  ForgetfulServer server;
  const std::unique_ptr<TCPClient> connected = connectedTo(server);
  TCPClient& client = *connected;
  struct Case {
    int waitMs;  // the thread's; 0 none
    clnt_stat expected;
  } cases[] = {{0, RPC_TIMEDOUT}, {500, RPC_TIMEDOUT}, {10000, RPC_SUCCESS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waitMs);
    const std::chrono::milliseconds before = SetThreadWait(std::chrono::milliseconds(c.waitMs));
    RPCResult result;
    EXPECT_EQ(callResult(client, 12, &result), c.expected);
    clnt_freeres(client.client(), &xdr_untyped<RPCResult, xdr_RPCResult>, &result);
    SetThreadWait(before);
  }
  EXPECT_EQ(ThreadWait(), std::chrono::milliseconds(0));
  EXPECT_EQ(server.calls(12), 3);
}

// A server that takes connections and answers too late (a paused program)
// fails each attempt of its owner alike: from the first failed call to the
// next answered one, the lines of the calls and of the new connections are
// counted, and two lines tell the run.
TEST(RpcClientReconnection, LinesOfAServerWhoseCallsKeepFailingAreCountedUntilOneIsAnswered) {
  ForgetfulServer server(0x7F000004);
  rpctest::AceLines log;
  const auto attempt = [&](uint32_t procedure) {
    TCPClient client(htonl(0x7F000004), 20000002, 3);
    client.SetServerPort(server.port());
    client.SetTimeout(ACE_Time_Value(1, 0));
    EXPECT_TRUE(client.Configure());
    RPCResult result;
    const clnt_stat status = callResult(client, procedure, &result);
    clnt_freeres(client.client(), &xdr_untyped<RPCResult, xdr_RPCResult>, &result);
    return status;
  };
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(attempt(12), RPC_TIMEDOUT);  // answered after 2 s
  }
  EXPECT_EQ(attempt(1), RPC_SUCCESS);
  EXPECT_EQ(attempt(1), RPC_SUCCESS);

  // The first attempt's lines and the last one's; the three failed
  // attempts between and the answered one held back three connection
  // lines each and the failed ones their time-out line.
  const std::vector<std::pair<std::string, size_t>> expected = {
      {"RPC TCP Client (127.0.0.4 program 20000002 version 3) started.", 2},
      {"RPC Client (127.0.0.4 program 20000002 version 3): using socket send buffer size", 2},
      {"RPC Client (127.0.0.4 program 20000002 version 3): using socket rcv buffer size", 2},
      {"RPC TCP Client (127.0.0.4 program 20000002 version 3) read: select() timed out", 1},
      {"RPC TCP Client (127.0.0.4 program 20000002 version 3): calls failing (RPC: Timed out)", 1},
      {"RPC TCP Client (127.0.0.4 program 20000002 version 3): a call answered again; 15 lines "
       "held back (127.0.0.4 program 20000002 version 3).",
       1},
  };
  for (const auto& [line, count] : expected) EXPECT_EQ(log.containing(line).size(), count) << line;
}

// Two programs at one address (a device's service and its model program),
// one answering and one not: each program's run of failed calls is held back
// and ended on its own, never by the other's answers, and every line of
// either names its device and program.
TEST(RpcClientReconnection, ProgramsAtOneAddressHoldBackAndEndTheirRunsEachOnItsOwn) {
  // An address of its own: no other test's run may hold its lines.
  ForgetfulServer server(0x7F000005);
  struct program {
    uint32_t number;
    const char* peer;
  };
  // Programs of this test alone: runs are kept for the process.
  const program service{20000091, "k93 device service"}, model{20000092, "k93 K93 program"};
  struct row {
    const char* what;
    std::vector<std::pair<const program*, uint32_t>> calls;  // procedure 12 fails, 1 answers
    // Per program: the count its run's end tells (-1: no run). A failed
    // attempt inside its run holds back four lines (its connection's three,
    // its time-out's), an answered one its connection's three; a new
    // connection of the other program while no run of its own is under way
    // counts its three in this one (the host is failing).
    int serviceHeld, modelHeld;
  };
  const row rows[] = {
      // The model program hangs while the service answers, then answers.
      {"the model program fails, the service answers",
       {{&model, 12}, {&service, 1}, {&model, 12}, {&service, 1}, {&model, 1}},
       -1,
       13},
      {"the service fails, the model program answers",
       {{&service, 12}, {&model, 1}, {&service, 12}, {&model, 1}, {&service, 1}},
       13,
       -1},
      // Both hang; the service comes back first, the model program later.
      {"both fail, each comes back",
       {{&service, 12}, {&model, 12}, {&service, 12}, {&service, 1}, {&model, 12}, {&model, 1}},
       10,
       7},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    rpctest::AceLines log;
    for (const auto& [p, procedure] : r.calls) {
      TCPClient client(htonl(0x7F000005), p->number, 1);
      client.SetPeer(p->peer);
      client.SetServerPort(server.port());
      client.SetTimeout(ACE_Time_Value(1, 0));
      ASSERT_TRUE(client.Configure());
      RPCResult result;
      EXPECT_EQ(callResult(client, procedure, &result),
                procedure == 1 ? RPC_SUCCESS : RPC_TIMEDOUT);
      clnt_freeres(client.client(), &xdr_untyped<RPCResult, xdr_RPCResult>, &result);
    }
    for (const auto& [p, held] :
         {std::pair{&service, r.serviceHeld}, std::pair{&model, r.modelHeld}}) {
      SCOPED_TRACE(p->peer);
      const std::string label = std::string("RPC TCP Client (127.0.0.5 ") + p->peer + "): ";
      EXPECT_EQ(log.containing(label + "calls failing (RPC: Timed out)").size(),
                held < 0 ? 0u : 1u);
      const std::vector<std::string> ended = log.containing(label + "a call answered again; ");
      ASSERT_EQ(ended.size(), held < 0 ? 0u : 1u);
      if (held >= 0) {
        EXPECT_NE(
            ended[0].find("; " + std::to_string(held) + " lines held back (127.0.0.5 program " +
                          std::to_string(p->number) + " version 1)."),
            std::string::npos)
            << ended[0];
      }
    }
    // Every line of the clients names its peer: the service's or the model
    // program's, the device with it.
    for (const std::string& line : log.containing("Client")) {
      EXPECT_TRUE(line.find(std::string("127.0.0.5 ") + service.peer) != std::string::npos ||
                  line.find(std::string("127.0.0.5 ") + model.peer) != std::string::npos)
          << line;
    }
  }
}

// A service closes a connection that stays silent for its record time-out
// (one that made no call yet, at least); the client's next call still goes
// through, on a new connection, and a service that is gone fails it at once
// with the reason.
TEST(RpcClientReconnection, AnIdleConnectionTheServiceClosedIsReplaced) {
  std::shared_ptr<rpctest::TestService> service = rpctest::TestService::Instance();
  service->SetPortmapRequired(false);
  service->SetRecordTimeout(ACE_Time_Value(0, 200000));
  ASSERT_TRUE(service->Configure());
  ASSERT_TRUE(service->RunAsync());
  TCPClient client(loopback(), rpctest::kTestProgram, rpctest::kTestVersion);
  client.SetServerPort(service->ServerPortTCP());
  ASSERT_TRUE(client.Configure());
  ASSERT_TRUE(testsupport::eventually([&] { return service->ConnectionCount() == 0; }))
      << "the service closes a silent connection";
  const int calls = rpctest::counters().calls.load();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RPCResult result;
    EXPECT_EQ(callResult(client, 1, &result), RPC_SUCCESS);
    EXPECT_EQ(result.status, 7);
    clnt_freeres(client.client(), &xdr_untyped<RPCResult, xdr_RPCResult>, &result);
    EXPECT_EQ(service->ConnectionCount(), 1u) << "one new connection, kept while in use";
  }
  EXPECT_EQ(rpctest::counters().calls.load() - calls, 2);
  service->Stop();
  service->Shutdown();
  RPCResult result;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(callResult(client, 1, &result), RPC_CANTSEND);
  EXPECT_EQ(std::string(clnt_sperror(client.client(), "c")),
            "c: RPC: Unable to send; errno = Connection refused");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4))
      << "nobody listens: refused at once";
}

}  // namespace rpcclienttest_cpp
