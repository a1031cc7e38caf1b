// Devices of tests/support/x5device in a network namespace of the test's own
// with its rpcbind, and a "vantor" engine started on them from the test's
// folder: the fixture of the device-wire tests that meet simulated devices.
// A test names its devices through simdevices() and runs its body on a thread
// inside the namespace (ns.within).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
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

// Counts a channel's updates.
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

// A device the runner serves and the engine wires, with the engine's
// channels on it as (channel name, wire).
struct simdevice {
  std::string type, name, serial;
  std::vector<std::pair<std::string, std::string>> channels;
};

class x5devicefixture : public ::testing::Test {
 protected:
  // The devices, each on 127.0.0.1.
  virtual std::vector<simdevice> simdevices() const = 0;

  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving());
    const std::string description = (dir.path() / "devices.xml").string();
    std::ofstream file(description);
    file << "<system><loopcontrollers>";
    for (const simdevice& d : simdevices())
      file << "<loopcontroller type='" << d.type << "' name='" << d.name << "' ip='127.0.0.1' sn='"
           << d.serial << "' localhost='true'/>";
    file << "</loopcontrollers></system>";
    file.close();
    device =
        std::make_unique<testsupport::X5DeviceProcess>(ns.name(), description, dir.path().string());
    std::vector<testsupport::X5DeviceProcess::Device> ready;
    ASSERT_TRUE(device->WaitReady(&ready));
    ASSERT_EQ(ready.size(), simdevices().size());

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

  // A "vantor" engine on the devices with their channels, and a Channel
  // Access server when asked, started; its log lines are collected from here
  // on. The devices' posts wait up to 2 s (the 50 ms default drops them on a
  // loaded machine). The engine drops every line that names a channel from
  // the library's copy, so each channel element has a line of its own.
  std::shared_ptr<engineX5> startEngine(bool channelAccess) {
    std::string system =
        "<system type=\"vantor\">\n"
        "<hosts><host ip=\"127.0.0.1\" name=\"me\" localhost=\"true\" timeout=\"2000\"/></hosts>\n"
        "<loopcontrollers>\n";
    for (const simdevice& d : simdevices()) {
      system += "<loopcontroller type=\"" + d.type + "\" name=\"" + d.name +
                "\" ip=\"127.0.0.1\" timeout=\"2000\" sn=\"" + d.serial + "\">\n<channels>\n";
      for (const auto& c : d.channels)
        system += "<channel name=\"" + c.first + "\" wire=\"" + c.second + "\"/>\n";
      system += "</channels>\n</loopcontroller>\n";
    }
    system += "</loopcontrollers>\n";
    if (channelAccess)
      system += "<interpreter>\n<devices>\n<epicscas name=\"cas\"/>\n</devices>\n</interpreter>\n";
    system += "</system>\n";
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
