// The device manager's X5 pass against a device of devctl/x5device,
// run in a network namespace of the test's own with rpcbind: subscriptions,
// a device that goes silent and returns, the three ways of configuring it,
// the restore of a device that two wires share, the watch's count of a
// silence against the server's own passes, and the restore of a device
// that answers later than its time-out.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "Freeze.h"
#include "KELDeviceX5.h"
#include "KELSystem.h"
#include "ModelSwap.h"
#include "NetNamespace.h"
#include "PlainBoard.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "WireSupport.h"
#include "X5DeviceProcess.h"
#include "wires/keldevicemanager.h"

namespace managerx5test_cpp {

namespace {

using namespace wiretest;
using testsupport::eventually;

constexpr const char* kSerial = "1234567890";

class testmanager : public keldevicemanager {
 public:
  using keldevicemanager::hasSlaves;
  using keldevicemanager::keldevicemanager;
  using keldevicemanager::stripXMLLoopControllers;
  using keldevicemanager::buildLinks;
  using keldevicemanager::watchLinks;
  // A cycle and the restores it started: each device is restored on a
  // thread of its own.
  void processTimer() {
    keldevicemanager::processTimer();
    awaitRestores();
  }
};

// The host's model of a K71 in place of the library's for these tests: the
// library's networked device as it is, recording what it is subscribed.
class standin : public KELDeviceX5 {
 public:
  standin(const char* ip, const char* name, KELHardware* parent, KELSystem* system)
      : KELDeviceX5(ip, name, KEL_K71, 2, parent, system) {}
  ~standin() override { Shutdown(); }
  void toXML(XMLNode* node, int level) const override {
    KELDeviceX5::toXML(node, level);
    if (node) node->updateAttribute("K71", "type");
  }
  // Records what the manager subscribes, and for which node.
  void AddSubscription(DataUpdateSubscription s) override {
    subscribed.add(std::string(deviceName()) + " " + std::to_string(s.dataType) + " " +
                   std::to_string(s.rate));
    // The library's form for the device itself is the node's form.
    m_own = true;
    KELDeviceX5::AddSubscription(s);
    m_own = false;
  }
  void AddSubscription(KELHardware* node, DataUpdateSubscription s) override {
    if (!m_own)
      subscribed.add(std::string("for ") + node->deviceName() + " " + std::to_string(s.dataType) +
                     " " + std::to_string(s.rate));
    KELDeviceX5::AddSubscription(node, s);
  }
  // Run on the restore's thread before each announce, its first call to
  // the device.
  bool Announce(KEL_Return* result) override {
    if (beforeAnnounce) beforeAnnounce();
    return KELDeviceX5::Announce(result);
  }
  // The registration sends the subscriptions made before it.
  bool AddHostToUpdateList(KEL_Return* result) override {
    subscribed.add("register");
    return KELDeviceX5::AddHostToUpdateList(result);
  }
  journal subscribed;
  static inline std::function<void()> beforeAnnounce;

 private:
  bool m_own = false;  // the manager's thread only
};

KELDeviceX5* createStandIn(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                           unsigned, const XMLNode&) {
  return new standin(ip, name, parent, system);
}

std::atomic<uint32_t> s_now{0};
uint32_t fakeNow() { return s_now.load(); }

class ManagerX5 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(models.registered());
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving());
    deviceDescription = (dir.path() / "device.xml").string();
    std::ofstream(deviceDescription)
        << "<system><loopcontrollers><loopcontroller type='K71' name='dev' ip='127.0.0.1' sn='"
        << kSerial << "' localhost='true'/></loopcontrollers></system>";
  }

  void startDevice() {
    device = std::make_unique<testsupport::X5DeviceProcess>(ns.name(), deviceDescription,
                                                            dir.path().string());
    std::vector<testsupport::X5DeviceProcess::Device> devices;
    ASSERT_TRUE(device->WaitReady(&devices));
    ASSERT_EQ(devices.size(), 1u);
  }

  // The host's description: this host, then the device with what follows
  // its attributes.
  std::string writeHost(const std::string& controller) {
    const std::string path = (dir.path() / "host.xml").string();
    std::ofstream(path) << "<system><hosts><host ip='127.0.0.1' name='me' localhost='true'/>"
                           "</hosts><loopcontrollers><loopcontroller type='K71' name='dev' "
                           "ip='127.0.0.1' timeout='2000' sn='"
                        << kSerial << "'" << controller << "</loopcontrollers></system>";
    return path;
  }

  // Cycles, each past the status period, until one re-registers a device
  // (at most 50); log keeps the last cycle's lines.
  bool restoredWithinCycles(testmanager& manager) {
    for (int cycle = 0; cycle < 50; ++cycle) {
      s_now += kelwire::kStatusPeriodMs + 1;
      log.clear();
      manager.processTimer();
      if (manager.devicesInitialized(false)) return true;
    }
    return false;
  }

  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::string deviceDescription;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  // The stand-in in the K71's place; the library's K71 given back when the test ends.
  testsupport::ModelSwap models{{{"K71", KEL_K71, &createStandIn}}};
  loglines log;
};

// One host system, its device wire and the manager, inside the namespace.
struct hostside {
  explicit hostside(const std::string& path) : manager(system, path) {
    if (!system.LoadSystem(path.c_str())) return;
    x = dynamic_cast<standin*>(system.GetHardware("dev"));
    if (!x) return;
    deviceWire = std::make_unique<testwire>(x);
    bind(*deviceWire);
  }
  ~hostside() {
    system.StopSystem();
    for (KELHardware* node : system.GetAllHardware()) node->setApplicationSubscriber(nullptr);
  }
  void bind(testwire& w) {
    w.statusClock(&fakeNow);
    w.subscribe({{KEL_DataDeviceEvent, KEL_RateOnChange},
                 {static_cast<KEL_DataTypes>(114), KEL_Rate1000ms}});
    w.device()->setApplicationSubscriber(w.kelapplication());
    manager.addkelwire(&w);
  }

  KELSystem system;
  testmanager manager;
  standin* x = nullptr;
  std::unique_ptr<testwire> deviceWire;
};

TEST_F(ManagerX5, EachWayOfConfiguringTheDeviceIsTakenByItsElement) {
  struct WayCase {
    const char* what;
    std::string element;  // after the device's attributes
    std::vector<std::string> lines;
    bool registered;
    // The device wire's state once restored: the restore ends after the
    // device's posts, which tell an error of the device.
    kelwire::kelwirestate state;
  };
  const std::string rtp = (dir.path() / "rtp.xml").string();
  std::ofstream(rtp) << "<system><loopcontrollers><loopcontroller type='K71' name='dev' "
                        "ip='127.0.0.1' sn='"
                     << kSerial << "'/></loopcontrollers></system>";
  const std::string missing = (dir.path() / "missing.xml").string();
  const WayCase cases[] = {
      {"no loops",
       "/>",
       {"Announce() success: dev", "ConfigureXMLFile() not needed, dev has no slaves",
        "AddHostToUpdateList() success: dev", "Device dev in service"},
       true,
       kelwire::connected},
      // A device program configured for the first time, no record kept:
      // what it holds is taken as it is, and nothing more said.
      {"a real-time configuration file",
       " rtpfile='" + rtp + "'/>",
       {"Announce() success: dev", "ConfigureXMLFile() success: dev",
        "AddHostToUpdateList() success: dev", "Device dev in service"},
       true,
       kelwire::connected},
      {"a real-time configuration file that is not there",
       " rtpfile='" + missing + "'/>",
       {"[ALERT] Device dev not restored (ConfigureXMLFile() fail : dev : 5 Error opening "
        "file); wires in error: dev"},
       false,
       kelwire::reconfigure},
      // The device still holds the file's configuration: this one differs,
      // and its board, which no loop of the device program answers for,
      // puts the device in error.
      {"loops with boards",
       "><loops><loop number='1' name='l1'><boards><board type='Q19' name='b1' "
       "address='3'/></boards></loop></loops></loopcontroller>",
       {"Announce() success: dev", "ConfigureXMLFile() success: dev",
        "[ALERT] Device dev: the configuration sent differs from the one it had (Changing system "
        "configuration.); its boards were set up anew: their acquisitions stopped and their "
        "outputs were reset",
        "AddHostToUpdateList() success: dev", "[ALERT] Device dev in error",
        "Device dev in service"},
       true,
       kelwire::inerror},
  };
  startDevice();
  for (const WayCase& c : cases) {
    SCOPED_TRACE(c.what);
    ns.within([&] {
      hostside host(writeHost(c.element));
      ASSERT_NE(host.x, nullptr);
      ASSERT_TRUE(host.system.StartSystem());
      log.clear();
      host.manager.processTimer();
      EXPECT_EQ(log.all(), c.lines);
      EXPECT_EQ(host.manager.devicesInitialized(true), c.registered);
      EXPECT_FALSE(host.manager.devicesInitialized(false));
      // Configured and in service in the cycle that restored the device; a
      // wire of a device not restored waits for it.
      EXPECT_EQ(host.deviceWire->configures.load(), c.registered ? 1 : 0);
      EXPECT_EQ(host.deviceWire->state(), c.state);
      if (c.registered) {
        EXPECT_TRUE(eventually([&] { return host.deviceWire->statuses.load() > 0; }));
      }
    });
  }
}

TEST_F(ManagerX5, ADeviceThatGoesSilentIsFlaggedAndRestoredWhenItReturns) {
  startDevice();
  ns.within([&] {
    // The device takes a configuration without loops, so that it stays
    // free of errors; the host knows the boards behind it.
    const std::string rtp = (dir.path() / "rtp.xml").string();
    std::ofstream(rtp) << "<system><loopcontrollers><loopcontroller type='K71' name='dev' "
                          "ip='127.0.0.1' sn='"
                       << kSerial << "'/></loopcontrollers></system>";
    // What the boards' threads write to outlives the host side, which stops
    // those threads when it goes.
    std::vector<std::unique_ptr<testwire>> boards;
    std::vector<std::shared_ptr<channel>> channels;
    journal seen;
    auto own =
        std::make_shared<channel>("devin", "", "dev", "K71", "", KEL_ChannelAnalog, KEL_ChannelIn);
    hostside host(writeHost(
        " rtpfile='" + rtp +
        "'><loops><loop number='1' name='l1'><boards><board type='Q19' name='b1' address='3'/>"
        "<board type='Q19' name='b2' address='4'/></boards></loop></loops></loopcontroller>"));
    ASSERT_NE(host.x, nullptr);
    // The device's own channel, flagged and cleared with its boards'.
    channels.push_back(own);
    // Two boards behind the device, each with a wire and a channel.
    for (const char* name : {"b1", "b2"}) {
      KELHardware* board = host.system.GetHardware(name);
      ASSERT_NE(board, nullptr);
      boards.push_back(std::make_unique<testwire>(board, &seen));
      channels.push_back(std::make_shared<channel>(std::string(name) + "in", "analog_in_a", name,
                                                   "Q19", "", KEL_ChannelAnalog, KEL_ChannelIn));
      boards.back()->addChannel(channels.back().get());
      host.bind(*boards.back());
    }
    host.deviceWire->addChannel(own.get());
    // A failing configure is said so, once for all wires it fails on, and
    // does not keep the others waiting.
    boards[0]->configureResult = KEL_Busy;
    boards[1]->configureResult = KEL_Busy;
    ASSERT_TRUE(host.system.StartSystem());

    // First cycle: every wire is new, the device is restored once for all
    // three and each wire is configured once.
    s_now = 1000;
    log.clear();
    host.manager.processTimer();
    EXPECT_TRUE(host.manager.devicesInitialized(true));
    EXPECT_EQ(log.all(), (std::vector<std::string>{
                             "Announce() success: dev", "ConfigureXMLFile() success: dev",
                             "AddHostToUpdateList() success: dev",
                             "[EXCEPTION] vantor configure() wire/device error : b1, b2",
                             "Device dev in service"}));
    EXPECT_FALSE(host.manager.devicesInitialized(false));
    EXPECT_EQ(host.x->subscribed.lines(),
              (std::vector<std::string>{"dev 121 -1", "dev 114 1000", "for b1 121 -1",
                                        "for b1 114 1000", "for b2 121 -1", "for b2 114 1000",
                                        "dev 121 -1", "dev 114 1000", "register"}));
    for (testwire* w : {host.deviceWire.get(), boards[0].get(), boards[1].get()}) {
      EXPECT_EQ(w->configures.load(), 1) << w->name();
      EXPECT_EQ(w->state(), kelwire::connected) << w->name();
    }
    for (const auto& c : channels) EXPECT_FALSE(c->error());
    ASSERT_TRUE(eventually([&] { return host.deviceWire->statuses.load() > 0; }));

    // In service: only the device's own subscriptions are repeated, and the
    // flag goes with the first cycle that restores nothing.
    host.x->subscribed.clear();
    log.clear();
    host.manager.processTimer();
    EXPECT_TRUE(log.all().empty());
    EXPECT_EQ(host.x->subscribed.lines(), (std::vector<std::string>{"dev 121 -1", "dev 114 1000"}));
    EXPECT_FALSE(host.manager.devicesInitialized(false));

    // The device goes: once the status period passed, the channels behind it
    // are flagged and the restore fails at the announce. Each is said once,
    // naming every wire behind the device; the wires that still fail to
    // configure are not said again.
    device->Stop(SIGKILL);
    s_now += kelwire::kStatusPeriodMs + 1;
    log.clear();
    host.manager.processTimer();
    std::vector<std::string> lines = log.all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[ALERT] Device dev lost (no status for 3000 ms); wires in error: dev, b1, b2");
    // The announce finds the device gone, said in words: its program
    // refused the connection, or the client went with an earlier failure.
    EXPECT_EQ(lines[1],
              "[ALERT] Device dev not restored (Announce() of dev failed: no connection to dev's "
              "program could be made); wires in error: dev, b1, b2");
    EXPECT_EQ(lines[1].substr(lines[1].find(");")), "); wires in error: dev, b1, b2");
    EXPECT_FALSE(host.x->isConnected());
    // Retried every other cycle while it stays away, quietly; the wires
    // behind it are not configured meanwhile (they would fail for want of
    // the device, not of their configuration).
    boards[1]->configureResult = None;
    for (int cycle = 0; cycle < 2; ++cycle) {
      s_now += kelwire::kStatusPeriodMs + 1;
      log.clear();
      host.manager.processTimer();
      EXPECT_EQ(log.all(), std::vector<std::string>{});
    }
    EXPECT_FALSE(host.manager.devicesInitialized(false));
    for (const auto& c : channels) {
      EXPECT_TRUE(c->error()) << c->name();
      EXPECT_EQ(c->errorDescription(), "Controller NOT CONNECTED");
    }
    EXPECT_EQ(boards[1]->configures.load(), 1);

    // It returns: cycles go on until the restore gets through, then the
    // errors are cleared and its statuses come again. Its program was
    // started again: the set points taken (none here) are written again.
    startDevice();
    const int before = host.deviceWire->statuses.load();
    ASSERT_TRUE(restoredWithinCycles(host.manager));
    EXPECT_EQ(log.all(),
              (std::vector<std::string>{
                  "Announce() success: dev", "ConfigureXMLFile() success: dev",
                  "AddHostToUpdateList() success: dev",
                  "vantor configure() wire/device error ended : b2",
                  "[ALERT] Device dev: its program started again; set points written again: none",
                  "[ALERT] Device dev restored; wires back in service: dev, b1, b2"}));
    for (const auto& c : channels) {
      EXPECT_FALSE(c->error()) << c->name();
      EXPECT_EQ(c->errorDescription(), "");
    }
    EXPECT_TRUE(eventually([&] { return host.deviceWire->statuses.load() > before; }));
    EXPECT_EQ(host.deviceWire->state(), kelwire::connected);
  });
}

// The registration carries the subscription of every node behind the
// device, the boards' included, whether or not the first cycle finds the
// server held up (a loaded machine at the start): a board missing from it
// is never posted, and goes silent once the device is in service.
TEST_F(ManagerX5, TheRegistrationSubscribesEveryBoardWhenTheFirstCycleIsLate) {
  const std::string rtp = (dir.path() / "rtp.xml").string();
  std::ofstream(rtp) << "<system><loopcontrollers><loopcontroller type='K71' name='dev' "
                        "ip='127.0.0.1' sn='"
                     << kSerial << "'/></loopcontrollers></system>";
  startDevice();
  for (const bool heldUp : {false, true}) {
    SCOPED_TRACE(heldUp ? "held up before the first cycle" : "on time");
    ns.within([&] {
      std::vector<std::unique_ptr<testwire>> boards;
      journal seen;
      hostside host(writeHost(
          " rtpfile='" + rtp +
          "'><loops><loop number='1' name='l1'><boards><board type='Q19' name='b1' address='3'/>"
          "<board type='Q19' name='b2' address='4'/></boards></loop></loops></loopcontroller>"));
      ASSERT_NE(host.x, nullptr);
      for (const char* name : {"b1", "b2"}) {
        KELHardware* board = host.system.GetHardware(name);
        ASSERT_NE(board, nullptr);
        boards.push_back(std::make_unique<testwire>(board, &seen));
        host.bind(*boards.back());
      }
      ASSERT_TRUE(host.system.StartSystem());
      s_now = 1000;
      if (heldUp) {
        // The watch's pass comes late: the server did not run meanwhile.
        host.manager.buildLinks();
        host.manager.watchLinks();
        s_now += keldevicemanager::kWatchMs + keldevicemanager::kLateMs + 1;
        host.manager.watchLinks();
      }
      host.manager.processTimer();
      EXPECT_TRUE(host.manager.devicesInitialized(true));
      std::vector<std::string> lines = host.x->subscribed.lines();
      const auto registration = std::find(lines.begin(), lines.end(), "register");
      ASSERT_NE(registration, lines.end());
      lines.erase(registration, lines.end());
      std::string before;
      for (const std::string& line : lines) before += line + "; ";
      for (const char* wanted :
           {"for b1 121 -1", "for b1 114 1000", "for b2 121 -1", "for b2 114 1000"})
        EXPECT_TRUE(std::find(lines.begin(), lines.end(), wanted) != lines.end())
            << wanted << " not before the registration: " << before;
    });
  }
}

TEST_F(ManagerX5, ADeviceWithoutBoardsReconnectsWhenItsProgramReturns) {
  startDevice();
  ns.within([&] {
    auto own =
        std::make_shared<channel>("devin", "", "dev", "K71", "", KEL_ChannelAnalog, KEL_ChannelIn);
    hostside host(writeHost("/>"));
    ASSERT_NE(host.x, nullptr);
    host.deviceWire->addChannel(own.get());
    ASSERT_TRUE(host.system.StartSystem());
    s_now = 1000;
    host.manager.processTimer();
    ASSERT_TRUE(host.manager.devicesInitialized(true));
    EXPECT_FALSE(own->error());

    // Gone: its own channel is flagged, the announce fails on the dead
    // connection and then without one.
    device->Stop(SIGKILL);
    for (int cycle = 0; cycle < 2; ++cycle) {
      s_now += kelwire::kStatusPeriodMs + 1;
      host.manager.processTimer();
    }
    EXPECT_FALSE(host.manager.devicesInitialized(false));
    EXPECT_TRUE(own->error());
    EXPECT_EQ(own->errorDescription(), "Controller NOT CONNECTED");

    // Back: with no command queued for it, the restore itself connects anew.
    startDevice();
    ASSERT_TRUE(restoredWithinCycles(host.manager)) << (log.all().empty() ? "" : log.all().front());
    EXPECT_FALSE(own->error());
    EXPECT_TRUE(eventually([&] { return host.deviceWire->statuses.load() > 0; }));
  });
}

// The watch with the status clock in the test's hand, its passes made by
// the test. Held past the silence limit and the status period while the
// device posts (the server's threads did not run, the posts waiting for
// it), it finds no loss, nor does the cycle after it. A device whose
// program is frozen is found lost within a pass or two of its limit, or
// after a few passes when every pass comes late.
TEST_F(ManagerX5, TheWatchCountsASilenceOnlyWhileTheServerRuns) {
  // The device posts once a second: its silence limit.
  constexpr uint32_t kLimitMs = 1500;
  startDevice();
  ns.within([&] {
    hostside host(writeHost("/>"));
    ASSERT_NE(host.x, nullptr);
    ASSERT_TRUE(host.system.StartSystem());
    s_now = 1000;
    host.manager.processTimer();
    ASSERT_TRUE(host.manager.devicesInitialized(true));
    testwire& w = *host.deviceWire;
    const auto posted = [&] {
      const int before = w.statuses.load();
      return eventually([&] { return w.statuses.load() > before; });
    };

    ASSERT_TRUE(posted());
    host.manager.watchLinks();
    log.clear();
    s_now += 5000;
    host.manager.watchLinks();
    host.manager.processTimer();
    // Running again: the post that waited comes, and the passes go on.
    ASSERT_TRUE(posted());
    for (int pass = 0; pass < 3; ++pass) {
      s_now += keldevicemanager::kWatchMs;
      host.manager.watchLinks();
    }
    EXPECT_EQ(log.all(), std::vector<std::string>{});
    EXPECT_EQ(w.state(), kelwire::connected);

    // The silence the loss names is counted from the last post taken (one
    // in flight at the freeze may come after it).
    struct Silence {
      const char* what;
      uint32_t stepMs;  // between passes
      uint32_t foundWithinMs;
    };
    constexpr uint32_t kLateStepMs = 2000;
    const Silence silences[] = {
        {"every pass on time", keldevicemanager::kWatchMs,
         kLimitMs + 2 * keldevicemanager::kWatchMs},
        {"every pass late", kLateStepMs, (keldevicemanager::kLatePasses + 2) * kLateStepMs},
    };
    const std::string lost = "[ALERT] Device dev lost (no post for ";
    for (const Silence& c : silences) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(testsupport::freeze(device->pid()));
      log.clear();
      int passes = 0;
      std::vector<std::string> lines;
      while (lines.empty() && passes < 100) {
        s_now += c.stepMs;
        host.manager.watchLinks();
        ++passes;
        lines = log.all();
      }
      kill(device->pid(), SIGCONT);
      ASSERT_EQ(lines.size(), 1u);
      ASSERT_EQ(lines[0].rfind(lost, 0), 0u) << lines[0];
      const unsigned long silent = std::stoul(lines[0].substr(lost.size()));
      EXPECT_GT(silent, kLimitMs) << lines[0];
      EXPECT_LE(silent, c.foundWithinMs) << lines[0];
      // In service again for the next.
      ASSERT_TRUE(restoredWithinCycles(host.manager));
      ASSERT_TRUE(posted());
      host.manager.watchLinks();
    }
  });
}

// A device program that answers later than the device's time-out (2 s),
// held up for 3 s at each announce as a starved machine holds it: the first
// try is said not restored, having waited the 2 s; the next waits longer
// and restores it, where a try waiting 2 s again would fail as before.
TEST_F(ManagerX5, ADeviceThatAnswersAfterItsTimeOutIsRestoredByATryThatWaitsLonger) {
  startDevice();
  std::thread thaw;
  standin::beforeAnnounce = [&] {
    if (thaw.joinable()) thaw.join();
    if (!testsupport::freeze(device->pid())) return;
    thaw = std::thread([pid = device->pid()] {
      std::this_thread::sleep_for(std::chrono::seconds(3));  // how long it is held up
      kill(pid, SIGCONT);
    });
  };
  ns.within([&] {
    hostside host(writeHost("/>"));
    ASSERT_NE(host.x, nullptr);
    ASSERT_TRUE(host.system.StartSystem());
    s_now = 1000;
    log.clear();
    host.manager.processTimer();
    EXPECT_FALSE(host.manager.devicesInitialized(false));
    std::vector<std::string> lines = log.all();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[ALERT] Device dev not restored (Announce() of dev failed: dev did "
                             "not answer within 2",
                             0),
              0u)
        << lines[0];
    log.clear();
    host.manager.processTimer();
    EXPECT_TRUE(host.manager.devicesInitialized(true));
    EXPECT_EQ(log.all(),
              (std::vector<std::string>{
                  "Announce() success: dev", "ConfigureXMLFile() not needed, dev has no slaves",
                  "AddHostToUpdateList() success: dev",
                  "[ALERT] Device dev restored; wires back in service: dev"}));
  });
  standin::beforeAnnounce = nullptr;
  if (thaw.joinable()) thaw.join();
}

}  // namespace

KEL_REGISTER_BOARD_MODEL(PlainBoard, "Q19", KEL_Q19, nullptr, nullptr)

}  // namespace managerx5test_cpp
