// NULL calls per second over TCP loopback: our client and service against
// libtirpc's clnttcp/svctcp in the same run, with a raw TCP ping-pong of the
// same size as the floor of what any RPC layer can reach.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "TirpcNet.h"
#include "rpc/KELRpcClient.h"
#include "rpc/KELRpcService.h"

using namespace KEL_RPC;

namespace {

// Answers procedure 0 with an empty reply. Another procedure number gets a "no such procedure"
// error, so a mistaken caller hears back at once instead of waiting for its timeout.
void nullDispatch(svc_req* request, SVCXPRT* xprt) {
  if (request->rq_proc == 0)
    svc_sendreply(xprt, &xdr_void, nullptr);
  else
    svcerr_noproc(xprt);
}

// The program and version here must match the 20000097 and 1 that the benchmarks pass to their
// clients.
typedef Service_T<20000097, 1, nullDispatch> BenchService;

// Returns the TCP port in host byte order, or 0 if the service fails to configure or start.
// Clients are handed this port directly, so the service can run without a portmapper.
uint16_t startOurs(std::shared_ptr<BenchService>* service) {
  *service = BenchService::Instance();
  (*service)->SetPortmapRequired(false);
  if (!(*service)->Configure() || !(*service)->RunAsync()) return 0;
  return ntohs((*service)->ServerPortTCP());
}

void stopOurs(const std::shared_ptr<BenchService>& service) {
  service->Stop();
  service->Shutdown();
}

// The client lives in this function's scope, so it is destroyed before the caller stops the
// service.
void ourCalls(benchmark::State& state, uint16_t port, uint32_t prog, uint32_t vers) {
  TCPClient client(htonl(INADDR_LOOPBACK), prog, vers);
  // The port arrives in host order and is swapped here, as the loopback address is above.
  client.SetServerPort(htons(port));
  if (!client.Configure()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (clnt_call(client.client(), 0, nullptr, nullptr, &xdr_void, nullptr, timeval_rpc{25, 0}) !=
        RPC_SUCCESS) {
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void tirpcCalls(benchmark::State& state, uint16_t port, uint32_t prog, uint32_t vers) {
  void* client = peer_bench_open(port, prog, vers);
  if (!client) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (peer_bench_null(client) != 0) {
      state.SkipWithError("call failed");
      break;
    }
  }
  // Also reached after a failed call, so an opened handle is closed on both paths.
  peer_bench_close(client);
  state.SetItemsProcessed(state.iterations());
}

void BM_NullCall_OurClient_OurService(benchmark::State& state) {
  std::shared_ptr<BenchService> service;
  const uint16_t port = startOurs(&service);
  ourCalls(state, port, 20000097, 1);
  stopOurs(service);
}
// Wall time is used because the calling thread sleeps while the service works, and its CPU time
// would miss most of the round trip.
BENCHMARK(BM_NullCall_OurClient_OurService)->UseRealTime();

void BM_NullCall_Libtirpc_Libtirpc(benchmark::State& state) {
  const uint16_t port = peer_server_start(20000096, 1);
  tirpcCalls(state, port, 20000096, 1);
  peer_server_stop();
}
BENCHMARK(BM_NullCall_Libtirpc_Libtirpc)->UseRealTime();

// Shares the service with the first benchmark and differs only in the client, so comparing the two
// isolates the client's cost.
void BM_NullCall_LibtirpcClient_OurService(benchmark::State& state) {
  std::shared_ptr<BenchService> service;
  const uint16_t port = startOurs(&service);
  tirpcCalls(state, port, 20000097, 1);
  stopOurs(service);
}
BENCHMARK(BM_NullCall_LibtirpcClient_OurService)->UseRealTime();

void BM_RawTcpPingPong(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back for connect.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener, 1);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  // The socket already listens, so connect can succeed even before this thread reaches accept.
  std::thread echo([listener] {
    int c = ::accept(listener, nullptr, nullptr);
    int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    char buf[64];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, 28, MSG_NOSIGNAL);
    ::close(c);
  });
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int on = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A NULL call without credentials is a 4-byte record mark plus ten 4-byte words, 44 bytes; its
  // accepted reply is 4 plus six words, 28.
  char call[44] = {}, reply[64];
  for (auto _ : state) {
    ::send(s, call, sizeof call, MSG_NOSIGNAL);
    ssize_t got = 0;
    // TCP may split the reply, so reads add up until 28 bytes are in.
    while (got < 28) {
      ssize_t n = ::recv(s, reply, sizeof reply, 0);
      if (n <= 0) break;
      got += n;
    }
  }
  ::close(s);
  // The echo thread ends when recv returns 0, which takes the close of s above; joining first
  // would hang.
  echo.join();
  ::close(listener);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawTcpPingPong)->UseRealTime();

}  // namespace
