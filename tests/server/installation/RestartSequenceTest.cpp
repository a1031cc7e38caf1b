// The simulated installation (rpcbind, x5device and ostroserver as processes
// in a network namespace of the test's own, read and written by pyepics
// clients on 127.0.0.1) taken through restarts of the server and of the
// device program in either order, and through a device program frozen at
// each step of its restore: every set point the operator gave, whether the
// server wrote it or adopted it at its start, comes back; an initiate reads
// 1 only where the acquisition runs; a device lost during its restore is
// never said restored nor shown without alarm while it is away.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "InstallationFixture.h"
#include "KELTimer.h"
#include "StampedLines.h"
#include "WatchEvents.h"

namespace installation {
namespace {

using testsupport::stampMs;
using testsupport::watchEvents;

// The operator's set points, one on every networked device and on the
// boards behind the K93 that read them back, with their field type.
struct setpoint {
  const char* name;
  const char* type;
  const char* value;
};
const std::vector<setpoint>& setPoints() {
  static const std::vector<setpoint> all = {
      {"y8_out1", "6", "1.5"},      {"y8_dout1", "5", "1"},         {"p66_relay3", "5", "1"},
      {"l6_setpoint1", "6", "2.5"}, {"j84_bias1_set", "6", "2.5"},  {"r36_bias_set", "6", "4"},
      {"q51_hv_set", "6", "12.5"},  {"r88x_adc_rate", "5", "5000"}};
  return all;
}

// Each acquisition of the installation, a reading that streams while it
// runs, and what the operator did with it: started, started then stopped,
// or never started (the R14 among them).
enum class run { started, stopped, never };
struct acquisition {
  const char* device;
  const char* reading;
  run how;
};
const std::vector<acquisition>& acquisitions() {
  static const std::vector<acquisition> all = {
      {"y8", "y8_in2", run::started},          {"l6", "l6_adc1", run::started},
      {"r36", "r36_current1", run::started},   {"q51", "q51_adc1", run::started},
      {"qd9", "qd9_current", run::stopped},    {"y2", "y2_in1", run::never},
      {"r14", "r14_in1", run::never},          {"r88x", "r88x_data", run::never}};
  return all;
}

// The installation with the server and the device program restarted each
// on its own.
class Restarts : public Installation {
 protected:
  // The server stopped as an operator stops it, and started again beside
  // the running device program.
  void restartServer() {
    clients.clear();
    client.reset();
    server->signal(SIGINT);
    ASSERT_EQ(server->waitForExit(), 0);
    ns.within([&] {
      server = std::make_unique<ServerProcess>(
          dir.path(), std::vector<std::string>{(dir.path() / "installation.xml").string()},
          serverStderr);
    });
    ASSERT_TRUE(server->waitForLine("Vantor system successfully started")) << server->tail();
    client = newClient();
  }
  // The device program killed and started again.
  void restartDevices() {
    device->Stop(SIGKILL);
    startDevices();
  }

  std::map<std::string, std::string> read(const std::string& name, const char* extra = "") {
    return fields(client->call("get " + name + " " + std::to_string(kTimeDouble) + extra));
  }
  // Writes until the device shows the value: a write before the device
  // is in service is refused.
  bool written(const std::string& name, const char* type, const std::string& value) {
    return writeUntil(*client, "putw " + name + " " + type + " " + value,
                      [&] { return same(at(read(name), "value"), value); });
  }
  // Whether the reading's time stamp moves without alarm, within the bound.
  bool streams(const std::string& reading) {
    const char* count = reading == "r88x_data" ? " 4" : "";
    std::string first;
    return eventually(
        [&] {
          const auto f = read(reading, count);
          if (at(f, "severity") != "0") return false;
          const std::string stamp = at(f, "posixseconds") + "." + at(f, "nanoseconds");
          if (first.empty()) first = stamp;
          return stamp != first;
        },
        kBound);
  }
  // Lines of the server holding text, from the `from`th on.
  size_t linesWith(const std::string& text, size_t from = 0) {
    const std::vector<std::string> lines = server->texts();
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
    return n;
  }

  // The operator's work: every set point written, the acquisitions started
  // (one of them stopped again).
  void operate() {
    for (const setpoint& s : setPoints())
      ASSERT_TRUE(written(s.name, s.type, s.value)) << s.name;
    for (const acquisition& a : acquisitions()) {
      if (a.how == run::never) continue;
      const std::string initiate = std::string(a.device) + "_initiate";
      ASSERT_TRUE(written(initiate, "5", "1")) << initiate;
      ASSERT_TRUE(streams(a.reading)) << a.reading;
      if (a.how == run::stopped) {
        ASSERT_TRUE(written(initiate, "5", "0")) << initiate;
      }
    }
  }

  // After a step, once the devices are back: each set point reads back the operator's value without
  // alarm; each initiate reads 1 without alarm exactly where the operator
  // left the acquisition running, and there its reading streams. What was
  // read goes to `table`.
  void checkAsLeft(std::ostringstream& table) {
    table << "    set points:";
    for (const setpoint& s : setPoints()) {
      std::map<std::string, std::string> f;
      EXPECT_TRUE(eventually(
          [&] {
            f = read(s.name);
            return at(f, "severity") == "0" && same(at(f, "value"), s.value);
          },
          kBound))
          << s.name << " was set to " << s.value << ", reads " << at(f, "value") << " severity "
          << at(f, "severity");
      table << " " << s.name << "=" << at(f, "value")
            << (at(f, "severity") == "0" ? "" : "(alarm " + at(f, "severity") + ")");
    }
    table << "\n    initiates:";
    for (const acquisition& a : acquisitions()) {
      const std::string initiate = std::string(a.device) + "_initiate";
      // Read once the set points are back: the devices are in service.
      std::map<std::string, std::string> f = read(initiate);
      const bool one = at(f, "value") == "1" && at(f, "severity") == "0";
      if (a.how == run::started) {
        EXPECT_TRUE(eventually(
            [&] {
              f = read(initiate);
              return at(f, "value") == "1" && at(f, "severity") == "0";
            },
            kBound))
            << initiate << " reads " << at(f, "value") << " severity " << at(f, "severity");
        EXPECT_TRUE(streams(a.reading)) << a.reading;
        table << " " << initiate << "=1 (" << a.reading << " streams)";
      } else {
        EXPECT_FALSE(one) << initiate << " reads 1 without alarm; nobody left it running";
        table << " " << initiate << "="
              << (at(f, "value").empty() ? "undefined" : at(f, "value"))
              << (at(f, "severity") == "0" ? "" : " (alarm " + at(f, "severity") + ")");
      }
    }
    table << "\n";
  }

};

// --- restarts in either order ----------------------------------------------

enum class restart { server, devices };
struct sequence {
  const char* name;
  std::vector<restart> steps;
};
void PrintTo(const sequence& row, std::ostream* out) { *out << row.name; }

class RestartSequence : public Restarts, public ::testing::WithParamInterface<sequence> {};

TEST_P(RestartSequence, EverySetPointAndAcquisitionComesBackAsTheOperatorLeftIt) {
  const sequence& row = GetParam();
  operate();
  if (HasFatalFailure()) return;
  std::ostringstream table;
  table << "[sequence " << row.name << "]\n";
  const std::vector<std::string> devicesNamed = {"k93", "j84", "r36", "q51", "r88x"};
  int stepNumber = 0;
  for (restart step : row.steps) {
    ++stepNumber;
    SCOPED_TRACE("step " + std::to_string(stepNumber));
    const std::string what = step == restart::server ? "server restart" : "device restart";
    size_t from = 0;
    if (step == restart::server) {
      restartServer();
      if (HasFatalFailure()) return;
      // Every device in service again.
      for (const std::string& name : devicesNamed)
        ASSERT_TRUE(server->waitForLine("AddHostToUpdateList() success: " + name))
            << server->tail();
    } else {
      from = server->texts().size();
      restartDevices();
      if (HasFatalFailure()) return;
      for (const std::string& name : devicesNamed)
        ASSERT_TRUE(eventually(
            [&] { return linesWith("[ALERT] Device " + name + " restored", from) > 0; }, kBound))
            << name << "\n"
            << server->tail();
    }
    table << "  step " << stepNumber << ", " << what << ":\n";
    checkAsLeft(table);
    // Configured from the same text whatever configured it last: nothing
    // was set up anew.
    EXPECT_EQ(linesWith("set up anew"), 0u);
    if (step == restart::devices) {
      // Each set point given back, those adopted at the server's start too.
      for (const setpoint& s : setPoints()) {
        const std::string device = s.name[0] == 'y' || s.name[0] == 'p' || s.name[0] == 'l'
                                       ? std::string("k93")
                                       : std::string(s.name).substr(0, std::string(s.name).find('_'));
        EXPECT_EQ(linesWith("[ALERT] Device " + device +
                                ": its program started again; set points written again: ",
                            from),
                  1u)
            << device;
        const std::vector<std::string> lines = server->texts();
        bool named = false;
        for (size_t i = from; i < lines.size(); ++i)
          if (lines[i].find("Device " + device + ": its program started again") !=
                  std::string::npos &&
              lines[i].find(std::string(s.name) + " ") != std::string::npos)
            named = true;
        EXPECT_TRUE(named) << s.name << " not written again";
      }
      // Only what ran is started again.
      const std::vector<std::string> lines = server->texts();
      for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find("acquisitions started again") == std::string::npos) continue;
        for (const acquisition& a : acquisitions()) {
          if (a.how == run::started) continue;
          EXPECT_EQ(lines[i].find(std::string(a.device) + "_initiate"), std::string::npos)
              << lines[i];
        }
      }
    }
    table << "    lines:\n";
    const std::vector<std::string> lines = server->lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find("[ALERT] Device") != std::string::npos ||
          lines[i].find("acquiring when the server started") != std::string::npos ||
          lines[i].find("ConfigureXMLFile()") != std::string::npos)
        table << "      " << lines[i] << "\n";
  }
  // For the record: what an operator saw.
  std::cout << table.str();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RestartSequence,
    ::testing::Values(
        sequence{"ServerThenDevices", {restart::server, restart::devices}},
        sequence{"DevicesThenServer", {restart::devices, restart::server}},
        sequence{"ServerThenDevicesTwice",
                 {restart::server, restart::devices, restart::server, restart::devices}},
        sequence{"DevicesThenServerTwice",
                 {restart::devices, restart::server, restart::devices, restart::server}}),
    [](const ::testing::TestParamInfo<sequence>& info) { return std::string(info.param.name); });

// --- a device program frozen during its restore --------------------------

// The device program killed and started again, then frozen (SIGSTOP) at a
// step of the K93's restore: the line that marks it, written by the device
// program or by the server.
struct freeze {
  const char* name;
  const char* line;
  bool deviceLine;
};
void PrintTo(const freeze& row, std::ostream* out) { *out << row.name; }

class LossDuringRestore : public Restarts, public ::testing::WithParamInterface<freeze> {};

TEST_P(LossDuringRestore, NoRestoredLineNorEventWithoutAlarmWhileTheDeviceIsAway) {
  const freeze& row = GetParam();
  operate();
  if (HasFatalFailure()) return;
  // A monitor of each set point, as an alarm handler has it: no event may
  // show, without an alarm, a value the device does not hold.
  std::unique_ptr<PyCaClient> watcher = newClient();
  std::map<std::string, size_t> before;
  const auto eventsOf = [&](const std::string& key) {
    return watchEvents(watcher->call("events " + key + " 1"));
  };
  for (const setpoint& s : setPoints()) {
    ASSERT_EQ(watcher->call(std::string("watch ") + s.name + " " + s.name + " 5"), "ok");
    before[s.name] = eventsOf(s.name).size();
  }
  const size_t from = server->texts().size();
  const size_t marksBefore = row.deviceLine ? 0 : server->countLines(row.line);
  device->Stop(SIGKILL);
  startDevices();
  if (HasFatalFailure()) return;
  // Frozen the moment the restore reaches the step (looked for as often
  // as the machine lets the test run: a loaded one may reach it later).
  ASSERT_TRUE(eventually(
      [&] {
        if (row.deviceLine) return device->WaitForLine(row.line, std::chrono::seconds(0));
        return server->countLines(row.line) > marksBefore;
      },
      kBound))
      << server->tail();
  const size_t stopped = server->texts().size();
  ASSERT_EQ(kill(device->pid(), SIGSTOP), 0);
  // Lost: said so, and not restored while away, however long its restore's
  // waits would have lasted: a later attempt has found it away too.
  const auto lossSaid = [&] {
    return linesWith("Device k93 lost", stopped) + linesWith("Device k93 not restored", stopped) >
           0;
  };
  EXPECT_TRUE(eventually(lossSaid, kBound)) << server->tail();
  EXPECT_TRUE(
      eventually([&] { return linesWith("Device k93 not restored", stopped) > 0; }, kBound))
      << server->tail();
  // Writes are refused while it is away.
  EXPECT_EQ(client->call("putw y8_out1 6 7.25"), "status=160");
  const int64_t continuedMs = stampMs(KELTimer::GetDateString());
  ASSERT_EQ(kill(device->pid(), SIGCONT), 0);

  // Back: restored once it is back, with every set point as the operator
  // left it.
  ASSERT_TRUE(eventually([&] { return linesWith("[ALERT] Device k93 restored", from) > 0; },
                         kBound))
      << server->tail();
  // From the loss the freeze made until the program went on, nothing said
  // it restored. (A restore that ended before the freeze landed is not
  // judged here.)
  std::string landed;
  {
    const std::vector<std::string> all = server->lines();
    int64_t lostMs = -1;
    bool restoredBefore = false;
    for (size_t i = from; i < all.size(); ++i) {
      const bool loss = all[i].find("Device k93 lost") != std::string::npos ||
                        all[i].find("Device k93 not restored") != std::string::npos;
      const bool restored = all[i].find("[ALERT] Device k93 restored") != std::string::npos;
      if (loss && lostMs < 0 && i >= stopped) {
        lostMs = stampMs(all[i]);
        landed = restoredBefore ? "after its restore ended" : "during its restore: " + all[i];
      }
      if (!restored) continue;
      if (lostMs < 0) restoredBefore = true;
      EXPECT_FALSE(lostMs >= 0 && stampMs(all[i]) >= lostMs && stampMs(all[i]) < continuedMs)
          << "restored while frozen: " << all[i];
    }
    EXPECT_GE(lostMs, 0) << "the freeze was never found";
  }
  std::ostringstream table;
  table << "[loss " << row.name << "] the freeze landed " << landed << "\n";
  checkAsLeft(table);
  for (const setpoint& s : setPoints()) {
    const std::vector<testsupport::WatchEvent> events = eventsOf(s.name);
    for (size_t i = before[s.name]; i < events.size(); ++i) {
      const testsupport::WatchEvent& e = events[i];
      if (e.severity != 0) continue;
      EXPECT_TRUE(same(e.value, s.value))
          << s.name << " showed " << e.text << " without alarm; the device holds " << s.value;
    }
  }
  table << "    lines:\n";
  const std::vector<std::string> lines = server->lines();
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find("Device k93") != std::string::npos ||
        lines[i].find(": k93") != std::string::npos)
      table << "      " << lines[i] << "\n";
  std::cout << table.str();
}

INSTANTIATE_TEST_SUITE_P(
    Table, LossDuringRestore,
    ::testing::Values(
        freeze{"RightAfterTheAnnounce", "k93: Initial system configuration.", true},
        freeze{"BeforeItsSetPointsAreWrittenAgain", "AddHostToUpdateList() success: k93", false},
        freeze{"WhileItsPostsAreAwaited",
               "[ALERT] Device k93: its program started again; set points written again: ",
               false}),
    [](const ::testing::TestParamInfo<freeze>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace installation
