// Registration with a real portmapper: rpcbind on a private /run inside a
// network namespace the test makes, so nothing reaches the machine's own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "ChildRun.h"
#include "Eventually.h"
#include "KELShutdown.h"
#include "NetNamespace.h"
#include "RpcTestService.h"
#include "Rpcbind.h"
#include "ServerProcess.h"
#include "rpc/KELRpcClient.h"

namespace portmaptest_cpp {

using namespace KEL_RPC;
using rpctest::hostOrder;
using rpctest::TestService;

namespace {

std::string rpcinfo(const NetNamespace& ns) { return ns.output("rpcinfo -p 127.0.0.1"); }

bool listed(const std::string& table, const char* proto) {
  std::string line = std::string("20000099    3   ") + proto;
  return table.find(line) != std::string::npos;
}

}  // namespace

TEST(Portmap, RegistrationLookupAndRemoval) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(ns.exec("ip link set lo up"));

  // Without a portmapper: required fails and leaves nothing, optional runs.
  ns.within([&] {
    std::shared_ptr<TestService> service = TestService::Instance();
    EXPECT_FALSE(service->Configure());
    EXPECT_EQ(service->state(), Service::NotConfigured);
    service->SetPortmapRequired(false);
    EXPECT_TRUE(service->Configure());
    EXPECT_NE(service->ServerPortTCP(), 0);
    EXPECT_NE(service->ServerPortUDP(), 0);
    EXPECT_TRUE(service->Shutdown());
  });

  Rpcbind rpcbind(ns);
  ASSERT_TRUE(rpcbind.serving());

  ns.within([&] {
    std::shared_ptr<TestService> service = TestService::Instance();
    service->SetPortmapRequired(true);
    ASSERT_TRUE(service->Configure());
    ASSERT_TRUE(service->RunAsync());
    std::string table = rpcinfo(ns);
    EXPECT_TRUE(listed(table, "tcp")) << table;
    EXPECT_TRUE(listed(table, "udp")) << table;
    EXPECT_NE(table.find(std::to_string(hostOrder(service->ServerPortTCP()))), std::string::npos);

    // rpcinfo calls it over both transports; another version is refused with
    // the one served.
    struct Ping {
      const char* args;
      const char* expected;
    } pings[] = {
        {"-t 127.0.0.1 20000099 3", "program 20000099 version 3 ready and waiting"},
        {"-u 127.0.0.1 20000099 3", "program 20000099 version 3 ready and waiting"},
        {"-t 127.0.0.1 20000099 2", "low version = 3, high version = 3"},
    };
    for (const Ping& ping : pings) {
      std::string out = ns.output(std::string("rpcinfo ") + ping.args);
      EXPECT_NE(out.find(ping.expected), std::string::npos) << ping.args << ": " << out;
    }

    // A client without a port asks the portmapper, and keeps the answer.
    TCPClient client(htonl(INADDR_LOOPBACK), rpctest::kTestProgram, rpctest::kTestVersion);
    ASSERT_TRUE(client.Configure());
    EXPECT_EQ(client.ServerPort(), service->ServerPortTCP());
    EXPECT_EQ(clnt_call(client.client(), 0, nullptr, nullptr, &xdr_void, nullptr, timeval_rpc{}),
              RPC_SUCCESS);

    TCPClient unknown(htonl(INADDR_LOOPBACK), 20000098, 1);
    EXPECT_FALSE(unknown.Configure()) << "Failed to get port from portmap";
    EXPECT_EQ(unknown.state(), Client::NotConfigured);

    EXPECT_TRUE(service->Stop());
    EXPECT_TRUE(service->Shutdown());
    table = rpcinfo(ns);
    EXPECT_FALSE(listed(table, "tcp")) << table;
    EXPECT_FALSE(listed(table, "udp")) << table;
  });
}

TEST(Portmap, TheServerWithALocalHostRunsTheHostService) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(ns.exec("ip link set lo up"));
  Rpcbind rpcbind(ns);
  ASSERT_TRUE(rpcbind.serving());

  const std::filesystem::path dir = enginetest::makeTempDir();
  const std::filesystem::path config = dir / "system.xml";
  std::ofstream(config) << "<system type=\"vantor\">\n"
                           "  <hosts>\n"
                           "    <host ip=\"127.0.0.1\" name=\"here\" localhost=\"true\"/>\n"
                           "  </hosts>\n"
                           "  <loopcontrollers/>\n"
                           "  <interpreter>\n"
                           "    <devices/>\n"
                           "  </interpreter>\n"
                           "</system>\n";
  ns.within([&] {
    enginetest::ServerProcess server(dir, {config.string()});
    ASSERT_TRUE(server.waitForLine("Vantor system successfully started"));
    std::string table;
    EXPECT_TRUE(testsupport::eventually([&] {
      table = rpcinfo(ns);
      return table.find("20000002    3   tcp") != std::string::npos;
    })) << table;
    EXPECT_NE(table.find("20000002    3   udp"), std::string::npos) << table;
  });
  std::filesystem::remove_all(dir);
}

// A stop whose device calls took their whole grace still withdraws the
// service's mapping, and waits for the portmapper's answer: given no time,
// a connection not made at once left the mapping pointing the devices at a
// closed port until the next start. The stop is one-way for the process: a
// child of its own begins it, its log read here.
TEST(Portmap, AStopPastItsGraceStillWithdrawsTheMapping) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(ns.exec("ip link set lo up"));
  Rpcbind rpcbind(ns);
  ASSERT_TRUE(rpcbind.serving());

  const rpctest::childrun run = rpctest::runInChild([&] {
    int status = 2;
    ns.within([&] {
      std::shared_ptr<TestService> service = TestService::Instance();
      service->SetPortmapRequired(true);
      if (!service->Configure() || !service->RunAsync() || !listed(rpcinfo(ns), "tcp")) return;
      // The grace over before the service goes, as after a hung device.
      KELShutdown::Begin(std::chrono::milliseconds(0));
      service->Stop();
      service->Shutdown();
      const std::string table = rpcinfo(ns);
      status = listed(table, "tcp") || listed(table, "udp") ? 1 : 0;
      if (status != 0) std::fprintf(stderr, "left mapped:\n%s", table.c_str());
    });
    return status;
  });
  ASSERT_TRUE(WIFEXITED(run.status)) << run.status << "\n" << run.lines;
  EXPECT_EQ(WEXITSTATUS(run.status), 0) << "2: not set up, 1: the mapping stayed\n" << run.lines;
  EXPECT_EQ(run.lines.find("abandoned"), std::string::npos) << run.lines;
}

}  // namespace portmaptest_cpp
