// The simulated installation (rpcbind, x5device and ostroserver as processes
// in a network namespace of the test's own, read and written by pyepics
// clients on 127.0.0.1) taken through restarts of the server and of the
// device program in either order, killed or stopped, with rpcbind started
// again, and through a device program frozen at each step of its restore:
// every set point, memory channel and acquisition the operator left comes
// back (the record kept on disk gives it back to whichever program lost
// it); an initiate reads 1 only where the acquisition runs; no monitor sees,
// without an alarm, a value nobody left; a device lost during its restore
// is never said restored nor shown without alarm while it is away.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Freeze.h"
#include "InstallationFixture.h"
#include "KELTimer.h"
#include "StampedLines.h"
#include "WatchEvents.h"

namespace installation {
namespace restartsequencetest_cpp {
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

// The memory channels the operator writes.
const std::vector<setpoint>& memoryChannels() {
  static const std::vector<setpoint> all = {{"free1", "6", "2.5"}};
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

// The networked devices, and the one each set point or board belongs to.
const std::vector<std::string>& networked() {
  static const std::vector<std::string> all = {"k93", "j84", "r36", "q51", "r88x"};
  return all;
}
std::string deviceOf(const std::string& name) {
  const std::string own = name.substr(0, name.find('_'));
  for (const std::string& d : networked())
    if (d == own) return d;
  return "k93";  // a board behind it
}

// The installation with the server and the device program restarted each
// on its own.
class Restarts : public Installation {
 protected:
  // The server stopped as an operator stops it, and started again beside
  // the running device program.
  void restartServer() {
    ASSERT_EQ(stopServer(), 0);
    ASSERT_TRUE(startServer()) << server->tail();
  }
  // The device program killed and started again.
  void restartDevices() {
    device->Stop(SIGKILL);
    startDevices();
  }
  // The server killed (SIGKILL), its clients first.
  void killServer() {
    clients.clear();
    client.reset();
    server->signal(SIGKILL);
    ASSERT_EQ(server->waitForExit(), 128 + SIGKILL);
  }
  // The device program started again, and the server killed once the
  // restore that follows has written `line`, and started again.
  void restartDevicesKillingServer(const std::string& line) {
    const size_t before = server->countLines(line);
    restartDevices();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(eventually([&] { return server->countLines(line) > before; }, kBound))
        << server->tail();
    killServer();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(startServer()) << server->tail();
  }
  // The server stopped and started again beside the device program, which
  // is killed once the new server has written each of `lines` and
  // `beforeKill` has run, and started again at once: lost while the new
  // server reads its state.
  void restartServerKillingDevices(const std::vector<std::string>& lines,
                                   const std::function<void()>& beforeKill) {
    ASSERT_EQ(stopServer(), 0);
    launchServer();
    for (const std::string& line : lines)
      ASSERT_TRUE(server->waitForLine(line)) << server->tail();
    beforeKill();
    if (HasFatalFailure()) return;
    restartDevices();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(server->waitForLine("Vantor system successfully started")) << server->tail();
    client = newClient();
  }
  // Before the kill: the device program frozen the moment the new server
  // has registered with every device (before most of them posted to it),
  // and kept so until the server has given up each restore: a program that
  // went before it showed the new server anything.
  void frozenUntilEveryRestoreFailed() {
    ASSERT_TRUE(testsupport::freeze(device->pid()));
    for (const std::string& d : networked())
      ASSERT_TRUE(eventually(
          [&] {
            return linesWith("[ALERT] Device " + d + " not restored") +
                       linesWith("[ALERT] Device " + d + " lost again while being restored") +
                       linesWith("[ALERT] Device " + d + " lost while being restored") >
                   0;
          },
          kBound))
          << d << "\n"
          << server->tail();
  }
  // Frozen, the device program gets a write of the R36 (`name`, of field
  // type `type`, `value`), whose command goes out unanswered: refused, the
  // device may still apply it. Thawed, it does, and the channel reads it
  // without alarm. (A write held up past the finding of the loss is refused
  // unsent: tried again.)
  void appliedAfterNoAnswer(const std::string& name, const char* type, const std::string& value) {
    bool unanswered = false;
    for (int attempt = 0; attempt < 3 && !unanswered; ++attempt) {
      ASSERT_TRUE(eventually([&] { return at(read(name), "severity") == "0"; }, kBound));
      const size_t from = server->texts().size();
      ASSERT_TRUE(testsupport::freeze(device->pid()));
      const std::string answer = client->call("putw " + name + " " + type + " " + value);
      ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
      EXPECT_NE(answer, "status=1");
      ASSERT_TRUE(eventually([&] { return !refusalsSince(*server, from, name).empty(); }, kBound));
      const std::vector<std::string> why = refusalsSince(*server, from, name);
      unanswered = why.front().find("the device may still apply it") != std::string::npos;
    }
    ASSERT_TRUE(unanswered) << server->tail();
    std::map<std::string, std::string> f;
    EXPECT_TRUE(eventually(
        [&] {
          f = read(name);
          return at(f, "severity") == "0" && same(at(f, "value"), value);
        },
        kBound))
        << name << " reads " << at(f, "value") << " severity " << at(f, "severity");
  }
  // The L6 stopped, then a set point of it written: the board reports its
  // set points only in the samples it takes while acquiring.
  void l6Stopped() {
    ASSERT_TRUE(written("l6_initiate", "5", "0"));
    // Its last samples in; a sample taken before the write shows the set
    // point of its time.
    std::string last;
    ASSERT_TRUE(eventually(
        [&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          const auto f = read("l6_adc1");
          const std::string stamp = at(f, "posixseconds") + "." + at(f, "nanoseconds");
          const bool still = stamp == last;
          last = stamp;
          return still;
        },
        kBound));
    ASSERT_TRUE(written("l6_setpoint1", "6", "1.25"));
    left["l6_setpoint1"] = "1.25";
    runs["l6"] = run::stopped;
    unknowable.insert("l6_setpoint1");
  }
  // Every networked device back in service: one set point of each reads
  // without alarm.
  void awaitInService() {
    for (const std::string& d : networked()) {
      const std::string probe = d == "k93" ? "y8_out1" : d == "j84" ? "j84_bias1_set"
                                : d == "r36" ? "r36_bias_set" : d == "q51" ? "q51_hv_set"
                                             : "r88x_adc_rate";
      EXPECT_TRUE(eventually([&] { return at(read(probe), "severity") == "0"; }, kBound))
          << d << " not back in service\n"
          << server->tail();
    }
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
  bool streams(const std::string& reading, double bound = kBound) {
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
        bound);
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
    for (const setpoint& s : setPoints()) left[s.name] = s.value;
    for (const setpoint& s : memoryChannels()) left[s.name] = s.value;
    for (const acquisition& a : acquisitions()) runs[a.device] = a.how;
    for (const setpoint& s : setPoints())
      ASSERT_TRUE(written(s.name, s.type, s.value)) << s.name;
    for (const setpoint& s : memoryChannels())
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
  // A set point the server cannot read back (a board's that reports it
  // only while acquiring) may instead be in alarm; none ever shows, without
  // alarm, a value other than the operator's.
  void checkAsLeft(std::ostringstream& table) {
    // One bound for all: a step that went wrong is reported within it, not
    // after a bound for each channel.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kBound);
    const auto bound = [&] {
      return std::max(0.0, std::chrono::duration<double>(end - std::chrono::steady_clock::now())
                               .count());
    };
    table << "    set points and memory channels:";
    std::vector<setpoint> all = setPoints();
    all.insert(all.end(), memoryChannels().begin(), memoryChannels().end());
    for (const setpoint& s : all) {
      std::map<std::string, std::string> f;
      const std::string& value = left[s.name];
      const bool mayBeUnknown = unknowable.count(s.name) != 0;
      EXPECT_TRUE(eventually(
          [&] {
            f = read(s.name);
            if (at(f, "severity") == "0") return same(at(f, "value"), value);
            return mayBeUnknown && !at(f, "severity").empty();
          },
          bound()))
          << s.name << " was set to " << value << ", reads " << at(f, "value") << " severity "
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
      if (runs[a.device] == run::started) {
        EXPECT_TRUE(eventually(
            [&] {
              f = read(initiate);
              return at(f, "value") == "1" && at(f, "severity") == "0";
            },
            bound()))
            << initiate << " reads " << at(f, "value") << " severity " << at(f, "severity");
        EXPECT_TRUE(streams(a.reading, bound())) << a.reading;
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

  // Every set point, memory channel and initiate as the operator left it
  // now (an initiate 1 where the acquisition runs, else 0).
  std::map<std::string, std::string> leftNow() {
    std::map<std::string, std::string> now = left;
    for (const acquisition& a : acquisitions())
      now[std::string(a.device) + "_initiate"] = runs[a.device] == run::started ? "1" : "0";
    return now;
  }
  // A monitor of each of them, as an alarm handler or camonitor has it,
  // kept through every restart of the server.
  void watchAll() {
    monitors = newClient();
    for (const auto& [name, value] : leftNow())
      ASSERT_EQ(monitors->call("watch " + name + " " + name + " 5"), "ok") << name;
  }
  std::vector<testsupport::WatchEvent> monitored(const std::string& name) {
    return watchEvents(monitors->call("events " + name + " 1"));
  }
  // How many events each monitor has had so far.
  std::map<std::string, size_t> eventCounts() {
    std::map<std::string, size_t> counts;
    for (const auto& entry : leftNow()) counts[entry.first] = monitored(entry.first).size();
    return counts;
  }
  // The events since `counts` that show, without an alarm, a value nobody
  // left: neither what the operator left before (`before`) nor now.
  std::vector<std::string> shownNobodyLeft(const std::map<std::string, size_t>& counts,
                                           const std::map<std::string, std::string>& before) {
    std::vector<std::string> wrong;
    const std::map<std::string, std::string> now = leftNow();
    for (const auto& [name, value] : now) {
      const std::vector<testsupport::WatchEvent> events = monitored(name);
      const auto was = before.find(name);
      for (size_t i = counts.at(name); i < events.size(); ++i) {
        const testsupport::WatchEvent& e = events[i];
        if (e.severity != 0 || same(e.value, value) ||
            (was != before.end() && same(e.value, was->second)) ||
            leftMeanwhile.count({name, e.value}) != 0)
          continue;
        wrong.push_back(name + " " + e.value);
      }
    }
    return wrong;
  }

  // What the operator left: each set point's and memory channel's value,
  // each acquisition's run, the set points the server may hold in alarm as
  // unknown.
  std::map<std::string, std::string> left;
  std::map<std::string, run> runs;
  std::set<std::string> unknowable;
  // Values the operator left for a while within a step (a channel and the
  // value as a monitor shows it).
  std::set<std::pair<std::string, std::string>> leftMeanwhile;
  std::unique_ptr<PyCaClient> monitors;
};

// --- restarts in either order ----------------------------------------------

enum class restart {
  server,
  devices,
  // The server started again, the device program killed once the new
  // server reached every device and says a device acquires (its first
  // device read), or 0.05 s or 0.02 s after it reached every device, and
  // started again.
  serverKilledAtAdoption,
  serverKilledAfterStart,
  serverKilledSoonAfterStart,
  // The server started again, the device program frozen once the new
  // server registered with every device, killed once each restore failed,
  // and started again.
  serverFrozenAtRegistration,
  // A write refused "the device may still apply it" that the device
  // applied.
  appliedAfterNoAnswer,
  // A set point of a board that does not acquire.
  l6Stopped,
  // The server killed (SIGKILL) and started again.
  serverKilled,
  // The same once frozen for 3 s, the device program's posts to it queued
  // meanwhile.
  serverFrozenThenKilled,
  // The device program started again, and the server killed while it
  // restores the K93 (once it registered with it, once it wrote its set
  // points again), and started again.
  serverKilledAtK93Registration,
  serverKilledAtK93WrittenAgain,
  // Both programs killed and started again afresh, as after a power cut.
  bothAfresh,
  // rpcbind killed and started again (the programs' registrations gone),
  // the server started again, then the device program.
  rpcbindRestarted,
  // The R36 stopped, then its start refused "the device may still apply
  // it" and applied.
  initiateAppliedAfterNoAnswer,
};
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
  watchAll();
  if (HasFatalFailure()) return;
  std::ostringstream table;
  table << "[sequence " << row.name << "]\n";
  int stepNumber = 0;
  for (restart step : row.steps) {
    ++stepNumber;
    SCOPED_TRACE("step " + std::to_string(stepNumber));
    const char* const names[] = {
        "server restart",
        "device restart",
        "server restart, device program killed at its first read",
        "server restart, device program killed 0.05 s after the server reached it",
        "server restart, device program killed 0.02 s after the server reached it",
        "server restart, device program frozen at its registration, killed",
        "r36_bias_set 5.5 refused unanswered, applied",
        "the L6 stopped, l6_setpoint1 1.25 written",
        "server killed, started again",
        "server frozen 3 s, killed, started again",
        "device restart, server killed at the K93's registration, started again",
        "device restart, server killed once the K93's set points were written again, started "
        "again",
        "both programs killed, started again afresh",
        "rpcbind started again, then the server, then the device program",
        "the R36 stopped, r36_initiate 1 refused unanswered, applied"};
    static_assert(sizeof names / sizeof names[0] ==
                      static_cast<size_t>(restart::initiateAppliedAfterNoAnswer) + 1,
                  "a name for each step");
    const std::string what = names[static_cast<int>(step)];
    const std::map<std::string, std::string> before = leftNow();
    const std::map<std::string, size_t> counts = eventCounts();
    // The server's lines of the step: all of a new server's.
    size_t from = server->texts().size();
    if (step == restart::l6Stopped) {
      l6Stopped();
      if (HasFatalFailure()) return;
    } else if (step == restart::appliedAfterNoAnswer) {
      appliedAfterNoAnswer("r36_bias_set", "6", "5.5");
      if (HasFatalFailure()) return;
      left["r36_bias_set"] = "5.5";
      awaitInService();
    } else if (step == restart::initiateAppliedAfterNoAnswer) {
      ASSERT_TRUE(written("r36_initiate", "5", "0"));
      leftMeanwhile.insert({"r36_initiate", "0"});
      appliedAfterNoAnswer("r36_initiate", "5", "1");
      if (HasFatalFailure()) return;
      runs["r36"] = run::started;
      EXPECT_TRUE(streams("r36_current1"));
      awaitInService();
    } else if (step == restart::serverKilledAtAdoption || step == restart::serverKilledAfterStart ||
               step == restart::serverKilledSoonAfterStart ||
               step == restart::serverFrozenAtRegistration) {
      // Not before the server reached each device: a program it never met
      // is one started before the server, whose defaults it adopts.
      const bool frozen = step == restart::serverFrozenAtRegistration;
      std::vector<std::string> reached;
      for (const std::string& d : networked())
        reached.push_back((frozen ? "AddHostToUpdateList() success: " : "Announce() success: ") +
                          d);
      std::function<void()> beforeKill = [] {};
      if (step == restart::serverKilledAtAdoption)
        reached.push_back(" acquiring when the server started: ");
      else if (frozen)
        beforeKill = [&] { frozenUntilEveryRestoreFailed(); };
      else
        beforeKill = [step] {
          std::this_thread::sleep_for(
              std::chrono::milliseconds(step == restart::serverKilledAfterStart ? 50 : 20));
        };
      restartServerKillingDevices(reached, beforeKill);
      if (HasFatalFailure()) return;
      from = 0;
      awaitInService();
    } else if (step == restart::server || step == restart::serverKilled ||
               step == restart::serverFrozenThenKilled) {
      if (step == restart::server) {
        restartServer();
      } else {
        if (step == restart::serverFrozenThenKilled) {
          ASSERT_TRUE(testsupport::freeze(server->pid()));
          std::this_thread::sleep_for(std::chrono::seconds(3));
        }
        killServer();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(startServer()) << server->tail();
      }
      if (HasFatalFailure()) return;
      from = 0;
      // Every device in service again.
      for (const std::string& name : networked())
        ASSERT_TRUE(server->waitForLine("AddHostToUpdateList() success: " + name))
            << server->tail();
      awaitInService();
    } else if (step == restart::serverKilledAtK93Registration ||
               step == restart::serverKilledAtK93WrittenAgain) {
      restartDevicesKillingServer(
          step == restart::serverKilledAtK93Registration
              ? "AddHostToUpdateList() success: k93"
              : "[ALERT] Device k93: its program started again; set points written again: ");
      if (HasFatalFailure()) return;
      from = 0;
      awaitInService();
    } else if (step == restart::bothAfresh) {
      killServer();
      if (HasFatalFailure()) return;
      restartDevices();
      if (HasFatalFailure()) return;
      ASSERT_TRUE(startServer()) << server->tail();
      from = 0;
      awaitInService();
    } else if (step == restart::rpcbindRestarted) {
      ASSERT_EQ(stopServer(), 0);
      rpcbind.reset();
      rpcbind = std::make_unique<Rpcbind>(ns);
      ASSERT_TRUE(rpcbind->serving(kBound));
      ASSERT_TRUE(startServer()) << server->tail();
      from = 0;
      // No program registered: said so for each device, as the cause.
      for (const std::string& d : networked())
        EXPECT_TRUE(eventually(
            [&] {
              return linesWith("[ALERT] Device " + d + " not restored (Announce() of " + d +
                               " failed: " + d + "'s program is not registered with rpcbind") > 0;
            },
            kBound))
            << d << "\n"
            << server->tail();
      restartDevices();
      if (HasFatalFailure()) return;
      awaitInService();
    } else {
      restartDevices();
      if (HasFatalFailure()) return;
      for (const std::string& name : networked())
        ASSERT_TRUE(eventually(
            [&] { return linesWith("[ALERT] Device " + name + " restored", from) > 0; }, kBound))
            << name << "\n"
            << server->tail();
    }
    table << "  step " << stepNumber << ", " << what << ":\n";
    checkAsLeft(table);
    // The record is kept on disk: no program, started again whenever,
    // holds its defaults instead of what the operator left.
    EXPECT_EQ(linesWith("holds its program's defaults"), 0u);
    // Configured from the same text whatever configured it last: nothing
    // was set up anew.
    EXPECT_EQ(linesWith("set up anew"), 0u);
    // Only what stays in alarm is said to.
    for (const std::string& line : server->texts())
      if (line.find("set points not restored, in alarm until written") != std::string::npos)
        ADD_FAILURE() << line;
    if (step == restart::devices) {
      // Each set point given back, those adopted at the server's start too.
      for (const setpoint& s : setPoints()) {
        const std::string device = deviceOf(s.name);
        if (unknowable.count(s.name) != 0) continue;
        // Once, and once more for each restore a loss cut short (a loaded
        // machine may silence a device past its bound meanwhile).
        const size_t again = linesWith(
            "[ALERT] Device " + device + ": its program started again; set points written again: ",
            from);
        const size_t cut =
            linesWith("[ALERT] Device " + device + " lost again while being restored", from) +
            linesWith("[ALERT] Device " + device + " lost while being restored", from);
        EXPECT_GE(again, 1u) << device;
        EXPECT_LE(again, 1u + cut) << device;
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
          if (runs[a.device] == run::started) continue;
          EXPECT_EQ(lines[i].find(std::string(a.device) + "_initiate"), std::string::npos)
              << lines[i];
        }
      }
    }
    const std::vector<std::string> wrong = shownNobodyLeft(counts, before);
    EXPECT_EQ(wrong, std::vector<std::string>{}) << "shown without an alarm, nobody left them";
    table << "    events without alarm at a value nobody left: " << wrong.size() << "\n";
    table << "    lines:\n";
    const std::vector<std::string> lines = server->lines();
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find("[ALERT] Device") != std::string::npos ||
          lines[i].find("acquiring when the server started") != std::string::npos ||
          lines[i].find("ConfigureXMLFile()") != std::string::npos ||
          lines[i].find("Operator record") != std::string::npos ||
          lines[i].find("learnt before it was lost") != std::string::npos)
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
                 {restart::devices, restart::server, restart::devices, restart::server}},
        sequence{"KilledAtAdoptionThenDevices",
                 {restart::serverKilledAtAdoption, restart::devices}},
        sequence{"KilledAfterStartThenDevices",
                 {restart::serverKilledAfterStart, restart::devices}},
        sequence{"KilledSoonAfterStartThenDevices",
                 {restart::serverKilledSoonAfterStart, restart::devices}},
        sequence{"FrozenAtRegistrationThenDevices",
                 {restart::serverFrozenAtRegistration, restart::devices}},
        sequence{"AppliedAfterNoAnswerThenDevices",
                 {restart::appliedAfterNoAnswer, restart::devices}},
        sequence{"NotAcquiringThenServerThenDevices",
                 {restart::l6Stopped, restart::server, restart::devices}},
        sequence{"ServerKilled", {restart::serverKilled}},
        sequence{"ServerFrozenThenKilled", {restart::serverFrozenThenKilled}},
        sequence{"ServerKilledAtTheK93sRegistration", {restart::serverKilledAtK93Registration}},
        sequence{"ServerKilledOnceTheK93sSetPointsWereWrittenAgain",
                 {restart::serverKilledAtK93WrittenAgain}},
        sequence{"BothProgramsStartedAfresh", {restart::bothAfresh}},
        sequence{"RpcbindStartedAgain", {restart::rpcbindRestarted}},
        sequence{"InitiateAppliedAfterNoAnswerThenDevices",
                 {restart::initiateAppliedAfterNoAnswer, restart::devices}}),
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

// The device program killed while the K93's set points are written again
// and started again at once: the restore under way is lost again, and the
// program that answers next receives nothing of it: its first loop message
// for the boards comes once its own restore has registered it, which
// writes every set point again from the record.
class LossWhileWrittenAgain : public Restarts {
 protected:
  void SetUp() override {
    deviceOptions = {"--log-loop-messages"};
    Restarts::SetUp();
  }
};

TEST_F(LossWhileWrittenAgain, NothingOfTheLostRestoreReachesTheNextProgram) {
  operate();
  if (HasFatalFailure()) return;
  const size_t from = server->texts().size();
  restartDevices();
  if (HasFatalFailure()) return;
  // The Y8's set point is the first written again.
  ASSERT_TRUE(device->WaitForLine("loop message for y8: ")) << device->Tail();
  restartDevices();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually([&] { return linesWith("[ALERT] Device k93 restored", from) > 0; },
                         kBound))
      << server->tail();
  std::ostringstream table;
  table << "[loss while written again]\n";
  checkAsLeft(table);
  // The restore that ended in service: its registration, the last before
  // the restored line.
  const std::vector<std::string> lines = server->lines();
  int64_t registeredMs = -1, lostMs = -1;
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].find("[ALERT] Device k93 restored") != std::string::npos) break;
    if (lines[i].find("AddHostToUpdateList() success: k93") != std::string::npos)
      registeredMs = stampMs(lines[i]);
    if (lines[i].find("Device k93 lost") != std::string::npos ||
        lines[i].find("Device k93 not restored") != std::string::npos)
      lostMs = stampMs(lines[i]);
  }
  ASSERT_GE(registeredMs, 0);
  ASSERT_GE(lostMs, 0) << "the loss was never said";
  size_t received = 0;
  for (const std::string& line : device->Lines()) {
    if (line.find("loop message for y8: ") == std::string::npos &&
        line.find("loop message for p66: ") == std::string::npos)
      continue;
    ++received;
    EXPECT_GE(stampMs(line), registeredMs) << "before its restore registered it: " << line;
    EXPECT_GE(stampMs(line), lostMs) << "before the loss was said: " << line;
  }
  EXPECT_GT(received, 0u);
  table << "    lines:\n";
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find("Device k93") != std::string::npos) table << "      " << lines[i] << "\n";
  std::cout << table.str();
}

}  // namespace
}  // namespace restartsequencetest_cpp
}  // namespace installation
