#ifndef TESTS_DEVCTL_RPC_RPCTESTSERVICE_H
#define TESTS_DEVCTL_RPC_RPCTESTSERVICE_H

// A small program served by our transport for the transport tests:
// procedure 0 null, 1 answers RPCResult {7, "ours"}, 2 takes a host post and
// counts its messages, 3 holds the service's thread for a second before it
// answers null; it remembers the credentials' flavor of the last call.

#include <atomic>
#include <chrono>
#include <thread>

#include "KELRecordsXdr.h"
#include "rpc/KELRpcService.h"

namespace rpctest {

constexpr unsigned long kTestProgram = 20000099;
constexpr unsigned long kTestVersion = 3;

struct TestServiceCounters {
  std::atomic<int> calls{0};
  std::atomic<int> messages{0};
  std::atomic<int> lastFlavor{-1};
  std::atomic<int> lastProtocol{-1};
  std::atomic<int> busyCalls{0};  // procedure 3 calls begun
};

inline TestServiceCounters& counters() {
  static TestServiceCounters c;
  return c;
}

inline void testDispatch(KEL_RPC::svc_req* request, KEL_RPC::SVCXPRT* xprt) {
  using namespace KEL_RPC;
  ++counters().calls;
  counters().lastFlavor = static_cast<int>(request->rq_cred.oa_flavor);
  counters().lastProtocol = Service::TransportProtocol(xprt);
  switch (request->rq_proc) {
    case 0:
      svc_sendreply(xprt, &xdr_void, nullptr);
      return;
    case 1: {
      char text[] = "ours";
      RPCResult result{7, text, 0};
      svc_sendreply(xprt, &xdr_untyped<RPCResult, xdr_RPCResult>, &result);
      return;
    }
    case 2: {
      HostUpdateArgs args;
      if (!svc_getargs(xprt, &xdr_untyped<HostUpdateArgs, xdr_HostUpdateArgs>, &args)) {
        svcerr_decode(xprt);
      } else {
        counters().messages += static_cast<int>(args.message.count);
        RPCResult result{};
        svc_sendreply(xprt, &xdr_untyped<RPCResult, xdr_RPCResult>, &result);
      }
      svc_freeargs(xprt, &xdr_untyped<HostUpdateArgs, xdr_HostUpdateArgs>, &args);
      return;
    }
    case 3:
      ++counters().busyCalls;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      svc_sendreply(xprt, &xdr_void, nullptr);
      return;
    default:
      svcerr_noproc(xprt);
  }
}

typedef KEL_RPC::Service_T<kTestProgram, kTestVersion, testDispatch> TestService;

inline uint16_t hostOrder(unsigned short networkPort) {
  return static_cast<uint16_t>((networkPort >> 8) | (networkPort << 8));
}

}  // namespace rpctest

#endif
