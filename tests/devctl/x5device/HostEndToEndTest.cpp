// A host meets the device of devctl/x5device the way an application
// does: a system description with this machine's host and the device by
// address and serial number. The host finds the device through the
// namespace's rpcbind, announces itself, discovers the loops, subscribes,
// configures and commands it, and receives its posts; the device dies and
// comes back, and the same host carries on.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "KELApplication.h"
#include "KELDeviceX5.h"
#include "KELRPCHost.h"
#include "KELSystem.h"
#include "NetNamespace.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"
#include "XMLNode.h"

namespace hostendtoendtest_cpp {

namespace {

using Clock = std::chrono::steady_clock;
using testsupport::eventually;

constexpr uint32_t kSerial = 1234567891;
constexpr KEL_DataTypes kIPConfiguration = static_cast<KEL_DataTypes>(112);

// The host's stand-in of the device's model, for as long as no model of
// that type is linked in: the networked base class under the model's type.
class StandInK71 : public KELDeviceX5 {
 public:
  StandInK71(const char* ip, const char* name, KELHardware* parent, KELSystem* system)
      : KELDeviceX5(ip, name, KEL_K71, 2, parent, system) {}
};

KELDeviceX5* CreateStandIn(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                           unsigned, const XMLNode&) {
  return new StandInK71(ip, name, parent, system);
}

// What reaches the application: every item with its arrival time, the
// statuses, the event texts and the last map.
class Subscriber : public KELApplication {
 public:
  bool ProcessUpdates(KEL_Return* record) override {
    auto* item = static_cast<DeviceData*>(record->Data);
    std::lock_guard<std::mutex> g(m_mutex);
    m_arrivals[item->type].push_back(Clock::now());
    if (item->type == KEL_DataDeviceEvent && item->value.pointer)
      m_events.emplace_back(static_cast<DeviceEvent*>(item->value.pointer)->text);
    if (item->type == KEL_DataRTMap && item->value.pointer) {
      auto* map = static_cast<RTMap*>(item->value.pointer);
      m_map.assign(map->entries, map->entries + map->count);
    }
    return true;
  }
  bool ProcessStatus(DeviceStatus status) override {
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_statuses;
    m_lastState = status.state;
    return true;
  }

  // Arrivals of a type from `since` on.
  std::vector<Clock::time_point> arrivals(KEL_DataTypes type, Clock::time_point since) {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<Clock::time_point> out;
    for (Clock::time_point t : m_arrivals[type])
      if (t >= since) out.push_back(t);
    return out;
  }
  size_t count(KEL_DataTypes type) {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_arrivals[type].size();
  }
  bool sawEvent(const std::string& part) {
    std::lock_guard<std::mutex> g(m_mutex);
    return std::any_of(m_events.begin(), m_events.end(),
                       [&](const std::string& e) { return e.find(part) != std::string::npos; });
  }
  std::vector<uint32_t> map() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_map;
  }
  int lastState() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_lastState;
  }

 private:
  std::mutex m_mutex;
  std::map<int, std::vector<Clock::time_point>> m_arrivals;
  std::vector<std::string> m_events;
  std::vector<uint32_t> m_map;
  int m_statuses = 0;
  int m_lastState = -1;
};

// The results of queued commands, which complete through plain callbacks.
std::mutex g_completionsMutex;
std::vector<int> g_completions;
void Completed(KEL_Return result) {
  std::lock_guard<std::mutex> g(g_completionsMutex);
  g_completions.push_back(static_cast<int>(result.Status));
}
void ClearCompletions() {
  std::lock_guard<std::mutex> g(g_completionsMutex);
  g_completions.clear();
}
std::vector<int> Completions() {
  std::lock_guard<std::mutex> g(g_completionsMutex);
  return g_completions;
}

class HostAndDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearCompletions();
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving());
    const std::string device =
        "<loopcontroller type='K71' name='dev' ip='127.0.0.1' sn='" + std::to_string(kSerial) + "'";
    deviceDescription = (dir.path() / "device.xml").string();
    std::ofstream(deviceDescription) << "<system><loopcontrollers>" << device
                                     << " localhost='true'/></loopcontrollers></system>";
    // Generous time-outs: the machine may be loaded.
    hostDescription = (dir.path() / "host.xml").string();
    std::ofstream(hostDescription)
        << "<system><hosts><host ip='127.0.0.1' name='me' localhost='true' timeout='2000'/>"
           "</hosts><loopcontrollers>"
        << device << " timeout='3000'/></loopcontrollers></system>";
    registeredStandIn = KELDeviceX5::RegisterModel({"K71", KEL_K71, &CreateStandIn});
  }
  void TearDown() override {
    if (registeredStandIn) KELDeviceX5::UnregisterModel("K71");
  }

  void StartDevice() {
    process = std::make_unique<testsupport::X5DeviceProcess>(ns.name(), deviceDescription,
                                                             dir.path().string());
    std::vector<testsupport::X5DeviceProcess::Device> devices;
    ASSERT_TRUE(process->WaitReady(&devices));
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_EQ(devices[0].hash, kSerial);
  }

  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::string deviceDescription, hostDescription;
  bool registeredStandIn = false;
  std::unique_ptr<testsupport::X5DeviceProcess> process;
};

// The gaps between successive arrivals, in ms.
std::vector<double> Gaps(const std::vector<Clock::time_point>& times) {
  std::vector<double> gaps;
  for (size_t i = 1; i < times.size(); ++i)
    gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
  return gaps;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

TEST_F(HostAndDevice, DiscoversSubscribesConfiguresCommandsAndOutlivesTheDevice) {
  if (IsSkipped()) return;
  StartDevice();
  if (HasFatalFailure()) return;
  ns.within([&] {
    KELSystem system;
    ASSERT_TRUE(system.LoadSystem(hostDescription.c_str()));
    ASSERT_TRUE(system.StartSystem());
    ASSERT_NE(KELSystem::RPCHost(), nullptr) << "this machine's host runs the host service";
    KELDeviceX5* device = KELSystem::GetHardware(kSerial);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(eventually([&] { return device->isConnected(); }))
        << "found through the portmapper";
    Subscriber subscriber;
    device->setApplicationSubscriber(&subscriber);

    // Announce: the device learns this host and describes itself.
    std::vector<char> text(KELDeviceX5::kDeviceInformationSize);
    KELTextBuffer buffer{static_cast<uint32_t>(text.size()), text.data()};
    XMLNode hostSystem = system.toXML(3);
    KEL_Return answer(&buffer, KEL_DataNone, None);
    EXPECT_TRUE(device->Announce(hostSystem, &answer)) << answer.Status << " " << answer.Message;
    EXPECT_EQ(answer.Status, 0) << answer.Message;
    const std::string announced = text.data();
    EXPECT_NE(announced.find("name=\"dev\""), std::string::npos) << announced;
    EXPECT_NE(announced.find("127.0.0.1"), std::string::npos) << announced;

    // Discover: the device's loops come back and become the node's.
    KEL_Return found(&buffer, KEL_DataNone, None);
    EXPECT_TRUE(device->Discover(&found)) << found.Status << " " << found.Message;
    EXPECT_EQ(found.Status, 0) << found.Message;
    const std::string discovered = text.data();
    EXPECT_NE(discovered.find("loop_1"), std::string::npos) << discovered;
    EXPECT_NE(discovered.find("loop_2"), std::string::npos) << discovered;
    EXPECT_NE(device->GetLoop(1), nullptr);
    EXPECT_NE(device->GetLoop(2), nullptr);

    // Subscribe: a record every 100 ms, one every 500 ms, the events and
    // the map whenever they change.
    device->AddSubscription({kIPConfiguration, KEL_Rate100ms});
    device->AddSubscription({KEL_DataDeviceDiagnostics, KEL_Rate500ms});
    device->AddSubscription({KEL_DataDeviceEvent, KEL_Rate100ms});
    device->AddSubscription({KEL_DataRTMap, KEL_RateOnChange});
    KEL_Return r;
    ASSERT_TRUE(device->AddHostToUpdateList(&r)) << r.Status << " " << r.Message;
    EXPECT_EQ(r.Status, 0);
    EXPECT_TRUE(eventually([&] { return subscriber.sawEvent("Added host 'me' (127.0.0.1:"); }))
        << "the device's own event about this host reaches it";

    // The rates: over a window of about three seconds, the 100 ms record
    // comes about five times as often as the 500 ms one, and never faster
    // than asked. A loaded machine may post late, never early.
    ASSERT_TRUE(eventually([&] { return subscriber.count(kIPConfiguration) > 0; }));
    const Clock::time_point from = Clock::now();
    ASSERT_TRUE(eventually([&] {
      return subscriber.arrivals(KEL_DataDeviceDiagnostics, from).size() >= 7 &&
             Clock::now() - from > std::chrono::seconds(3);
    }));
    const Clock::time_point to = Clock::now();
    const std::vector<Clock::time_point> fast = subscriber.arrivals(kIPConfiguration, from);
    const std::vector<Clock::time_point> slow =
        subscriber.arrivals(KEL_DataDeviceDiagnostics, from);
    const double windowMs = std::chrono::duration<double, std::milli>(to - from).count();
    EXPECT_LE(fast.size(), windowMs / 100 + 2) << "never faster than every 100 ms";
    EXPECT_LE(slow.size(), windowMs / 500 + 2) << "never faster than every 500 ms";
    EXPECT_GE(fast.size(), 3 * slow.size()) << fast.size() << " against " << slow.size();
    EXPECT_GE(Median(Gaps(fast)), 60.0);
    EXPECT_GE(Median(Gaps(slow)), 300.0);

    // Configure, then the map cycle and the run commands; the device's
    // status posts bring its state back to the node.
    const std::string configuration =
        "<system><loopcontrollers><loopcontroller type='K71' name='dev' ip='127.0.0.1'>"
        "</loopcontroller></loopcontrollers>"
        "<map><channel name='a' type='analog'/><channel name='b' type='integer'/></map>"
        "<database><channels count='2'/></database></system>";
    r = KEL_Return();
    ASSERT_TRUE(device->ConfigureXML(configuration.c_str(), KELDeviceX5::ConfigureRebuild, &r))
        << r.Message;
    EXPECT_EQ(r.Status, 0) << r.Message;
    EXPECT_TRUE(eventually([&] { return subscriber.lastState() == KEL_ControllerConfigured; }));

    const std::string mapFile = (dir.path() / "map.csv").string();
    std::ofstream(mapFile) << "a,b\n1.5,7\n-2,8\n";
    r = KEL_Return();
    ASSERT_TRUE(device->UploadMap(mapFile.c_str(), &r)) << r.Message;
    EXPECT_EQ(r.Status, 0) << r.Message;
    const std::vector<uint32_t> expected = {0x3FC00000u, 7u, 0xC0000000u, 8u};
    EXPECT_TRUE(eventually([&] { return subscriber.map() == expected; }))
        << "the uploaded map comes back to the subscriber";
    const size_t maps = subscriber.count(KEL_DataRTMap);
    const Clock::time_point mapped = Clock::now();
    ASSERT_TRUE(
        eventually([&] { return subscriber.arrivals(kIPConfiguration, mapped).size() >= 5; }));
    EXPECT_EQ(subscriber.count(KEL_DataRTMap), maps) << "an unchanged map is not posted again";

    struct Step {
      const char* what;
      std::function<bool(KEL_Return*)> command;
      int state;  // expected afterwards, -1 when not checked
    } steps[] = {
        {"ArmMap", [&](KEL_Return* x) { return device->ArmMap(x); }, KEL_ControllerMapArmed},
        {"InitiateMap", [&](KEL_Return* x) { return device->InitiateMap(0, 1, x); }, -1},
        {"AbortMap", [&](KEL_Return* x) { return device->AbortMap(x); }, -1},
        {"Initiate", [&](KEL_Return* x) { return device->Initiate(x); }, -1},
        {"Abort", [&](KEL_Return* x) { return device->Abort(x); }, -1},
    };
    for (const Step& step : steps) {
      r = KEL_Return();
      EXPECT_TRUE(step.command(&r)) << step.what << ": " << r.Status << " " << r.Message;
      EXPECT_EQ(r.Status, 0) << step.what << ": " << r.Message;
      if (step.state >= 0) {
        EXPECT_TRUE(eventually([&] { return subscriber.lastState() == step.state; })) << step.what;
      }
    }

    // The device dies: the next call fails and marks the node disconnected;
    // queued commands then end one by one with 4 while it cannot reconnect.
    ASSERT_EQ(process->Stop(SIGKILL), SIGKILL);
    r = KEL_Return();
    EXPECT_FALSE(device->ClearError(&r));
    EXPECT_EQ(r.Status, KEL_RPCCallFailed) << r.Message;
    EXPECT_FALSE(device->isConnected());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(device->ClearError(KEL_PriorityNormal, &Completed));
    ASSERT_TRUE(eventually([] { return Completions().size() == 3; }, 60));
    EXPECT_EQ(Completions(), std::vector<int>(3, KEL_Timeout));

    // It comes back: the same node reconnects by itself, and once this host
    // is on the new device's update list the posts flow again.
    StartDevice();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(eventually(
        [&] {
          KEL_Return x;
          return device->ClearError(&x) && x.Status == 0;
        },
        60))
        << "reconnected without restarting the host";
    EXPECT_TRUE(device->isConnected());
    r = KEL_Return();
    ASSERT_TRUE(device->AddHostToUpdateList(&r)) << r.Status << " " << r.Message;
    const Clock::time_point again = Clock::now();
    EXPECT_TRUE(
        eventually([&] { return subscriber.arrivals(kIPConfiguration, again).size() >= 3; }));

    system.StopSystem();
  });
  if (process) {
    EXPECT_EQ(process->Stop(), 0);
  }
}

}  // namespace hostendtoendtest_cpp
