// Start-up on a host that cannot reach its device, reconnection, and the
// device service of this device, against a real portmapper (rpcbind on a
// private /run inside a network namespace the test makes).
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "KELDeviceX5.h"
#include "NetNamespace.h"
#include "Rpcbind.h"
#include "X5TestSupport.h"

extern char** environ;

namespace x5commstest_cpp {

using x5test::Scripted;
using x5test::TestX5;

namespace {

// Returns standard output and error in one string, so the complaint of a failed command shows up
// in the test's message. If the command cannot be started the string is empty and listed finds
// nothing in it.
std::string run(const NetNamespace& ns, const std::string& command) {
  std::string out;
  FILE* p = popen(("ip netns exec " + ns.name() + " " + command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// Matches the program, version and protocol columns of rpcinfo -p with the exact spacing between
// them, so another version of the same program does not count.
bool listed(const std::string& table, const char* proto) {
  return table.find(std::string("20000001    4   ") + proto) != std::string::npos;
}

// The lock is needed because a command may complete while the test is counting.
struct Completions {
  std::mutex mutex;
  std::vector<std::pair<KEL_Error, std::chrono::steady_clock::time_point>> seen;
};
// The completion callback has no argument for a context, so it finds its list through this
// pointer. It has to stay set while commands can still complete, so the test resets it only after
// the devices are gone.
Completions* s_completions = nullptr;

void completed(KEL_Return result) {
  std::lock_guard<std::mutex> guard(s_completions->mutex);
  s_completions->seen.emplace_back(result.Status, std::chrono::steady_clock::now());
}

std::size_t count(Completions& completions) {
  std::lock_guard<std::mutex> guard(completions.mutex);
  return completions.seen.size();
}

}  // namespace

TEST(X5Comms, AHostKeepsRetryingAndReconnectsOnceTheDeviceAnswers) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(ns.exec("ip link set lo up"));
  x5test::ScriptedImplementations implementations;
  Completions completions;
  s_completions = &completions;

  ns.within([&] {
    TestX5 host("127.0.0.1", "remote", KEL_R36, 1, nullptr, nullptr);
    host.offline = false;
    host.setCommsTimeout(1000);
    ASSERT_TRUE(host.StartUp()) << "an unreachable device is no failure on a host";
    EXPECT_TRUE(host.isRunning());
    // Running and connected are separate: start-up succeeds and the state is started although
    // nothing answers at the address.
    EXPECT_FALSE(host.isConnected());
    EXPECT_EQ(host.state(), KEL_ControllerStarted);

    // Nothing serves the address yet, so all three commands must come back through the callback
    // instead of staying queued.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.Initiate(KEL_PriorityNormal, &completed));
    ASSERT_TRUE(testsupport::eventually([&] { return count(completions) == 3; }));
    {
      std::lock_guard<std::mutex> guard(completions.mutex);
      // A failed attempt to connect refuses every command queued behind it,
      // not one a pass.
      for (const auto& done : completions.seen) EXPECT_EQ(done.first, KEL_Timeout);
      // Emptied so that the later count of 1 can only come from the command sent after the
      // connection.
      completions.seen.clear();
    }
    // The refused commands must not have reached the implementation.
    EXPECT_EQ(Scripted::last().load()->count("Initiate"), 0);

    // The device appears: a portmapper and this process's device service.
    Rpcbind rpcbind(ns);
    // The portmapper has to answer before the device starts, because a device set up as this
    // device fails to start without one.
    ASSERT_TRUE(rpcbind.serving());
    TestX5 device("127.0.0.1", "self", KEL_R36, 1, nullptr, nullptr);
    device.offline = false;
    device.setThisDevice(true);
    ASSERT_TRUE(device.StartUp());

    // The test does not ask the host to connect again, so the connection has to come from the
    // host's own retries.
    ASSERT_TRUE(testsupport::eventually([&] { return host.isConnected(); }));
    ASSERT_TRUE(host.Initiate(KEL_PriorityNormal, &completed));
    ASSERT_TRUE(testsupport::eventually([&] { return count(completions) == 1; }));
    {
      std::lock_guard<std::mutex> guard(completions.mutex);
      EXPECT_EQ(completions.seen.front().first, None);
    }
    // The host goes first, while the device it is connected to is still being served.
    host.Shutdown();
    EXPECT_FALSE(host.isConnected());
    device.Shutdown();
  });
  s_completions = nullptr;
}

TEST(X5Comms, ThisDeviceServesTheDeviceServiceThroughThePortmapper) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(ns.exec("ip link set lo up"));

  ns.within([&] {
    // Without a portmapper this device cannot start.
    {
      TestX5 device("127.0.0.1", "self", KEL_R36, 1, nullptr, nullptr);
      device.offline = false;
      device.setThisDevice(true);
      EXPECT_FALSE(device.StartUp());
      EXPECT_FALSE(device.isRunning());
      EXPECT_EQ(device.status() & 0x200u, 0u) << "no longer starting";
    }
    Rpcbind rpcbind(ns);
    ASSERT_TRUE(rpcbind.serving());

    TestX5 first("127.0.0.1", "first", KEL_R36, 1, nullptr, nullptr);
    TestX5 second("127.0.0.1", "second", KEL_Q51, 2, nullptr, nullptr);
    // Both devices live in this process, so the second start has to succeed with the service
    // already registered by the first.
    for (TestX5* device : {&first, &second}) {
      device->offline = false;
      device->setThisDevice(true);
      ASSERT_TRUE(device->StartUp());
    }
    std::string table = run(ns, "rpcinfo -p 127.0.0.1");
    EXPECT_TRUE(listed(table, "tcp")) << table;
    EXPECT_TRUE(listed(table, "udp")) << table;
    // This calls the service over TCP, so it shows that the program answers and is not merely
    // listed.
    std::string ping = run(ns, "rpcinfo -t 127.0.0.1 20000001 4");
    EXPECT_NE(ping.find("program 20000001 version 4 ready and waiting"), std::string::npos) << ping;

    // The service stays while another device still uses it.
    first.Shutdown();
    EXPECT_TRUE(listed(run(ns, "rpcinfo -p 127.0.0.1"), "tcp"));
    // The last device to stop takes the registration with it, for both protocols.
    second.Shutdown();
    table = run(ns, "rpcinfo -p 127.0.0.1");
    EXPECT_FALSE(listed(table, "tcp")) << table;
    EXPECT_FALSE(listed(table, "udp")) << table;
  });
}

}  // namespace x5commstest_cpp
