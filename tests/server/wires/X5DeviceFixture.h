// Devices of tests/support/x5device in a network namespace of the test's own
// with its rpcbind, and a "vantor" engine started on them from the test's
// folder: the fixture of the device-wire tests that meet simulated devices.
// A test names its devices through devices() and runs its body on a thread
// inside the namespace (ns.within).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "Eventually.h"
#include "NetNamespace.h"
#include "PyCaClient.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "WireSupport.h"
#include "X5DeviceProcess.h"
#include "core/engineX5.h"

namespace wiretest {

// Counts a channel's updates: the wire's own echo of a write, then the
// device's post of what it took.
class countingclient : public KELClientHandler<wire::channel> {
 public:
  void clientUpdate(wire::channel&) override { ++count; }
  std::atomic<int> count{0};
};

// Reads `get` until the client answers `value` (the whole value); a
// failure names the last answer.
inline bool caReads(testsupport::PyCaClient& client, const std::string& get,
                    const std::string& value) {
  std::string last;
  const bool ok = testsupport::eventually(
      [&] {
        last = client.call(get);
        return last.rfind("value=" + value + " ", 0) == 0 || last == "value=" + value;
      },
      60);
  EXPECT_TRUE(ok) << get << " read " << last;
  return ok;
}

class x5devicefixture : public ::testing::Test {
 protected:
  // The "loopcontroller" elements the runner serves (ip, sn and
  // localhost='true' each) and how many they are.
  virtual std::string devices() const = 0;
  virtual size_t deviceCount() const = 0;

  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->started());
    ASSERT_TRUE(testsupport::eventually([&] { return ns.exec("rpcinfo -p 127.0.0.1"); }));
    const std::string description = (dir.path() / "devices.xml").string();
    std::ofstream(description) << "<system><loopcontrollers>" << devices()
                               << "</loopcontrollers></system>";
    device =
        std::make_unique<testsupport::X5DeviceProcess>(ns.name(), description, dir.path().string());
    std::vector<testsupport::X5DeviceProcess::Device> ready;
    ASSERT_TRUE(device->WaitReady(&ready));
    ASSERT_EQ(ready.size(), deviceCount());

    previousDir = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());  // the engine writes "tempsystem.xml" here
    testsupport::resetEngineState();
    testsupport::useRealHardwareEngine();
  }
  void TearDown() override {
    if (previousDir.empty()) return;
    testsupport::resetEngineState();
    std::filesystem::current_path(previousDir);
  }

  // The engine of the system description given, started, its log lines
  // collected from here on.
  std::shared_ptr<engineX5> startEngineWith(const std::string& system) {
    const std::filesystem::path path = dir.path() / "system.xml";
    std::ofstream(path) << system;
    std::shared_ptr<engineX5> engine = engineX5::initialize(path, nullptr);
    log.clear();
    setEngineLogHook(&LogLines::hook);
    engine->start();
    return engine;
  }

  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::filesystem::path previousDir;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  loglines log;
};

}  // namespace wiretest
