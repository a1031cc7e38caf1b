// Our client transport against a libtirpc server and a raw one.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "AceLines.h"
#include "KELRecordsXdr.h"
#include "RawRpc.h"
#include "TirpcNet.h"
#include "rpc/KELRpcClient.h"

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
    EXPECT_EQ(text, std::string("test: ") + c.text + "\n");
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

TEST(RpcClient, AServerAwayIsLoggedWhenItGoesAndWhenItIsBack) {
  // A port nobody listens on, then a listener on it: three attempts fail
  // and the fourth connects.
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
  EXPECT_TRUE(client.Configure());
  EXPECT_EQ(log.containing("connect()").size(), 1u) << "the reason, once";
  EXPECT_EQ(log.containing("not reached; further failures are counted").size(), 1u);
  EXPECT_EQ(log.containing("reached again after 3 failed attempts").size(), 1u);
}
