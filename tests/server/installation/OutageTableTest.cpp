// The outage table: the device program paused or killed for each length in
// the table while clients write and watch; every device comes back as it was
// and no write answered done is lost.

#include <atomic>
#include <iostream>

#include "InstallationFixture.h"
#include "KELTimer.h"
#include "StampedLines.h"
#include "WatchEvents.h"

namespace installation {
namespace outagetabletest_cpp {
namespace {

using testsupport::stampMs;
using testsupport::WatchEvent;
using testsupport::watchEvents;
using testsupport::watchSeverities;

// One row of the outage table: the device program paused (SIGSTOP, then
// SIGCONT) or killed and started again after `ms`, on new ports or on the
// ones it had; ms < 0 pauses it until the server says a device was not
// restored and has found each watched device lost, and continues it at once.
struct outage {
  const char* name;
  int signal;
  int ms;
  bool oldPorts = false;
};
void PrintTo(const outage& row, std::ostream* out) { *out << row.name; }

class DeviceProgramOutage : public InstallationOfQuietServices,
                            public ::testing::WithParamInterface<outage> {
 protected:
  // Acquiring boards and devices, the reading that streams while each runs.
  static std::vector<std::pair<std::string, std::string>> acquisitions() {
    return {{"y8", "y8_in2"},     {"qd9", "qd9_current"}, {"r36", "r36_current1"},
            {"r36", "r36_bias"},  {"q51", "q51_adc1"},    {"q51", "q51_current"},
            {"r88x", "r88x_data"}};
  }
  // The networked devices with a channel watched (the K93's through its Y8).
  static constexpr const char* kWatchedDevices[] = {"k93", "j84", "r36", "q51", "r88x"};
  // One channel of each networked device (the K93's through its Y8).
  static std::vector<std::string> watched() {
    return {"y8_in2", "j84_counts1", "r88x_data", "r36_current1", "q51_adc1"};
  }
  // An operator's set points on every networked device and the boards
  // behind the K93, with the field type they are written as (the Y8's
  // output is the writer's, below).
  struct operatorSetPoint {
    const char* name;
    const char* type;
    const char* value;
  };
  static std::vector<operatorSetPoint> operatorSetPoints() {
    return {{"y8_dout1", "5", "1"},       {"p66_relay3", "5", "1"},
            {"l6_setpoint1", "6", "2.5"},  {"j84_bias1_set", "6", "2.5"},
            {"r36_bias_set", "6", "4"},    {"q51_hv_set", "6", "12.5"},
            {"r88x_adc_rate", "5", "5000"}};
  }
  // The events of a watch after the first `skip` that show a value without
  // an alarm other than `held`.
  static std::vector<std::string> shownNotHeld(const std::string& answer, size_t skip,
                                               const std::string& held) {
    std::vector<std::string> out;
    const double want = std::strtod(held.c_str(), nullptr);
    for (const WatchEvent& e : watchEvents(answer, skip)) {
      if (e.severity != 0) continue;
      if (std::fabs(e.number() - want) > 1e-6 * std::max(1.0, std::fabs(want)))
        out.push_back(e.text);
    }
    return out;
  }
};

TEST_P(DeviceProgramOutage, EveryDeviceComesBackAsItWasAndNoWriteTakenIsLost) {
  const outage& row = GetParam();
  PyCaClient& c = *client;
  // In service: set points held, acquisitions running, readings streaming.
  allTaken(c, false);
  ASSERT_TRUE(writeUntil(c, "putw y8_out1 6 1.5",
                         [&] { return at(fields(c.call("get y8_out1 6")), "value") == "1.5"; }));
  for (const operatorSetPoint& s : operatorSetPoints()) {
    SCOPED_TRACE(s.name);
    std::string last;
    ASSERT_TRUE(writeUntil(c, std::string("putw ") + s.name + " " + s.type + " " + s.value, [&] {
      last = c.call(std::string("get ") + s.name + " " + s.type);
      return shows(fields(last), s.value);
    })) << last;
  }
  for (const auto& [device, reading] : acquisitions()) {
    SCOPED_TRACE(device);
    ASSERT_TRUE(eventually(
        [&] { return c.call("putw " + device + "_initiate 5 1") == "status=1"; }, kBound));
    ASSERT_TRUE(streams(c, reading));
  }

  // A monitor of each device's channel as an alarm handler has it.
  std::unique_ptr<PyCaClient> watcher = newClient();
  std::map<std::string, size_t> before;
  for (const std::string& name : watched()) {
    ASSERT_EQ(watcher->call("watch " + name + " " + name + " 4"), "ok");
    const std::string first = watcher->call("events " + name + " 1");
    ASSERT_EQ(first.rfind("values=", 0), 0u);
    before[name] = watchEvents(first).size();
  }
  // A monitor of each set point: no event may show, without an alarm, a
  // value the device does not hold.
  std::map<std::string, size_t> setPointsBefore;
  for (const operatorSetPoint& s : operatorSetPoints()) {
    const std::string key = std::string("sp_") + s.name;
    ASSERT_EQ(watcher->call("watch " + key + " " + s.name + " 5"), "ok");
    setPointsBefore[key] = watchEvents(watcher->call("events " + key + " 1")).size();
  }
  // The K93's channel timed as it arrives: into INVALID and out of it.
  std::unique_ptr<PyCaClient> timer = newClient();
  ASSERT_EQ(timer->call("watch t y8_in2 4"), "ok");
  const size_t timedBefore = watchEvents(timer->call("events t 1")).size();

  // A client writes the Y8's output throughout: each write is answered,
  // and one answered done is what the device holds in the end.
  std::unique_ptr<PyCaClient> writer = newClient();
  std::atomic<bool> writing{true};
  struct put {
    double value;
    bool done;
    int64_t sentMs, answeredMs;  // on the scale of the server's stamps
    double sentSeconds;          // since t0
  };
  std::vector<put> puts;
  const size_t lostLines = server->countLines("not restored");
  const auto t0 = std::chrono::steady_clock::now();
  std::thread writes([&] {
    for (int i = 0; writing.load(); ++i) {
      const double value = 10 + 0.25 * (i % 200);
      std::ostringstream text;
      text << value;
      const int64_t sentMs = stampMs(KELTimer::GetDateString());
      const auto sent = std::chrono::steady_clock::now();
      const std::string answer = writer->call("putw y8_out1 6 " + text.str());
      puts.push_back({value, answer == "status=1", sentMs, stampMs(KELTimer::GetDateString()),
                      std::chrono::duration<double>(sent - t0).count()});
      if (answer != "status=1" && answer != "status=160") ADD_FAILURE() << "answered " << answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  double toInvalid = -1, untilBack = -1;
  std::thread timing([&] {
    const auto seconds = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (size_t want = timedBefore + 1; writing.load() && untilBack < 0;) {
      const std::string answer = timer->call("events t " + std::to_string(want));
      const std::vector<int> seen = watchSeverities(answer, timedBefore);
      if (toInvalid < 0 && std::find(seen.begin(), seen.end(), 3) != seen.end())
        toInvalid = seconds();
      if (toInvalid >= 0 && !seen.empty() && seen.back() == 0) untilBack = seconds();
      want = timedBefore + seen.size() + 1;
    }
  });

  // A silence of a loaded machine before the outage is a pause, kept.
  std::map<std::string, size_t> keptBefore, lossesBefore;
  for (const char* name : kWatchedDevices) {
    keptBefore[name] = server->countLines(std::string("ConfigureXMLFile() not needed, ") + name +
                                          " kept its configuration");
    lossesBefore[name] = server->countLines(std::string("[ALERT] Device ") + name + " lost");
  }
  int64_t killedMs = -1;
  // The outage itself: time is what is waited for.
  if (row.signal == SIGSTOP) {
    EXPECT_EQ(kill(device->pid(), SIGSTOP), 0);
    if (row.ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(row.ms));
    } else {
      // Each watched device found lost, too: a server that did not keep
      // pace with the devices' posts (a loaded machine) counts their
      // silence from when it did again, and may find one lost well after
      // another has failed its restore.
      EXPECT_TRUE(eventually(
          [&] {
            for (const auto& [name, count] : lossesBefore)
              if (server->countLines("[ALERT] Device " + name + " lost") == count) return false;
            return server->countLines("not restored") > lostLines;
          },
          kBound));
    }
    EXPECT_EQ(kill(device->pid(), SIGCONT), 0);
  } else {
    const std::vector<testsupport::X5DeviceProcess::Device> before = ready;
    device->Stop(SIGKILL);
    killedMs = stampMs(KELTimer::GetDateString());
    std::this_thread::sleep_for(std::chrono::milliseconds(row.ms));
    if (row.oldPorts && !before.empty()) {
      deviceOptions = {"--tcp-port", std::to_string(before.front().tcpPort), "--udp-port",
                       std::to_string(before.front().udpPort)};
    }
    startDevices();
    if (row.oldPorts && !before.empty()) {
      for (const auto& d : ready) {
        EXPECT_EQ(d.tcpPort, before.front().tcpPort) << d.name;
        EXPECT_EQ(d.udpPort, before.front().udpPort) << d.name;
      }
    }
  }
  const double outageSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // A monitor sees the outage while it lasts, when it lasts longer than the
  // loss takes to find (a second; a restarted program never posts before
  // it is restored).
  const bool shown = row.signal == SIGKILL || row.ms < 0 || row.ms >= 6000;
  const auto sawInvalid = [&](const std::string& name) {
    const std::vector<int> seen =
        watchSeverities(watcher->call("events " + name + " 1"), before[name]);
    return std::find(seen.begin(), seen.end(), 3) != seen.end();
  };
  if (shown) {
    for (const std::string& name : watched())
      EXPECT_TRUE(eventually([&] { return sawInvalid(name); }, kBound)) << name;
  }

  // Back as it was: every channel out of its alarm, the acquisitions
  // streaming (their initiates read 1), set points taken.
  const auto clear = [](auto& f) { return at(f, "severity") == "0"; };
  for (const std::string& name : watched()) {
    std::string last;
    EXPECT_TRUE(readsAs(c, "get " + name + " 20" + (name == "r88x_data" ? " 4" : ""), clear,
                        &last))
        << name << ": " << last;
  }
  const double back =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The set points as the operator left them, paused or started again.
  std::ostringstream readBack;
  for (const operatorSetPoint& s : operatorSetPoints()) {
    std::string last;
    EXPECT_TRUE(readsAs(c, std::string("get ") + s.name + " " + std::to_string(kTimeDouble),
                        [&](auto& f) { return shows(f, s.value) && at(f, "severity") == "0"; },
                        &last))
        << s.name << " was " << s.value << ": " << last;
    readBack << " " << s.name << "=" << at(fields(last), "value");
    const std::string key = std::string("sp_") + s.name;
    EXPECT_EQ(shownNotHeld(watcher->call("events " + key + " 1"), setPointsBefore[key], s.value),
              std::vector<std::string>{})
        << s.name << " showed without an alarm a value the device does not hold";
  }
  writing.store(false);
  writes.join();
  timing.join();
  for (const auto& [device, reading] : acquisitions()) {
    SCOPED_TRACE(device);
    streams(c, reading);
    EXPECT_TRUE(readsAs(c, "get " + device + "_initiate 5",
                        [](auto& f) { return at(f, "value") == "1"; }));
  }
  // No write answered done and then lost: the device holds the last one
  // taken, or a later one refused as unanswered, which it may still apply.
  std::vector<std::string> allowed;
  for (const put& p : puts) {
    std::ostringstream text;
    text << p.value;
    if (p.done) allowed.clear();
    if (p.done || !allowed.empty()) allowed.push_back(text.str());
  }
  std::string held;
  if (!allowed.empty()) {
    EXPECT_TRUE(readsAs(
        c, "get y8_out1 6",
        [&](auto& f) {
          held = at(f, "value");
          return std::find(allowed.begin(), allowed.end(), held) != allowed.end();
        }))
        << "holds " << held << ", the last write taken was " << allowed.front();
  }
  allTaken(c, true);
  EXPECT_TRUE(writeUntil(c, "putw y8_out1 6 0.75",
                         [&] { return at(fields(c.call("get y8_out1 6")), "value") == "0.75"; }));

  // Each monitor's last word is the alarm's end.
  for (const std::string& name : watched()) {
    const std::vector<int> seen = watchSeverities(watcher->call("events " + name + " 1"), before[name]);
    if (!seen.empty()) {
      EXPECT_EQ(seen.back(), 0) << name;
    }
  }
  // A program started again is configured again, wherever it came back,
  // and given back its set points; a paused one keeps its configuration.
  for (const char* name : kWatchedDevices) {
    SCOPED_TRACE(name);
    const bool fresh = row.signal == SIGKILL;
    EXPECT_EQ(server->hasLine(std::string("[ALERT] Device ") + name +
                              ": its program started again; set points written again: "),
              fresh);
    if (fresh) {
      // Its last restore, the started program's, configured it. (A restore
      // of the program before the kill, of a pause found on a loaded
      // machine, may have said it kept its configuration when the count
      // above was taken, or just after.)
      const std::string kept =
          std::string("ConfigureXMLFile() not needed, ") + name + " kept its configuration";
      const std::vector<std::string> texts = server->texts();
      std::string last;
      for (const std::string& line : texts)
        if (line.find(kept) != std::string::npos ||
            line.find(std::string("ConfigureXMLFile() success: ") + name) != std::string::npos ||
            line.find(std::string("ConfigureXMLFile() not needed, ") + name + " has no slaves") !=
                std::string::npos)
          last = line;
      EXPECT_EQ(last.find(kept), std::string::npos)
          << "kept lines before the outage: " << keptBefore[name] << ", since: "
          << server->countLines(kept) - keptBefore[name];
    }
  }
  // Once the loss shows, a program started again takes no write before its
  // restore, wherever it came back: what the server took is what it gives
  // back to the program.
  if (row.signal == SIGKILL) {
    int64_t restoredMs = -1;
    for (const std::string& line : server->lines()) {
      if (line.find("[ALERT] Device k93 restored") != std::string::npos &&
          stampMs(line) >= killedMs) {
        restoredMs = stampMs(line);
        break;
      }
    }
    EXPECT_GE(restoredMs, 0);
    for (const put& p : puts) {
      EXPECT_FALSE(p.done && toInvalid >= 0 && p.sentSeconds > toInvalid &&
                   p.sentMs > killedMs && p.answeredMs < restoredMs)
          << "a write of " << p.value << " was taken before the restore";
    }
    if (row.oldPorts) {
      EXPECT_TRUE(server->hasLine("Device k93 is not reachable"));
    }
  }
  size_t taken = 0;
  for (const put& p : puts) taken += p.done;
  // What an operator saw, for the record.
  std::cout << "[outage " << row.name << "] outage " << outageSeconds << " s; INVALID at "
            << toInvalid << " s; back (alarm cleared) at " << untilBack << " s; all channels clear "
            << back << " s; writes during it: " << puts.size() << ", taken " << taken
            << "; set points read back:" << readBack.str() << "; lines:\n";
  for (const std::string& line : server->texts())
    if (line.find("[ALERT] Device") != std::string::npos ||
        line.find("ConfigureXMLFile()") != std::string::npos ||
        line.find("is not reachable") != std::string::npos)
      std::cout << "  " << line << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceProgramOutage,
    ::testing::Values(outage{"Paused1s", SIGSTOP, 1000}, outage{"Paused6s", SIGSTOP, 6000},
                      outage{"Paused10s", SIGSTOP, 10000}, outage{"Paused30s", SIGSTOP, 30000},
                      outage{"ContinuedAfterNotRestored", SIGSTOP, -1},
                      outage{"Restarted300ms", SIGKILL, 300}, outage{"Restarted1s", SIGKILL, 1000},
                      outage{"Restarted3s", SIGKILL, 3000}, outage{"Restarted10s", SIGKILL, 10000},
                      outage{"RestartedOnItsOldPorts", SIGKILL, 1000, true}),
    [](const ::testing::TestParamInfo<outage>& info) { return std::string(info.param.name); });


}  // namespace
}  // namespace outagetabletest_cpp
}  // namespace installation
