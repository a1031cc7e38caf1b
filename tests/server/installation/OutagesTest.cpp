// The device program killed, paused or quiet beside a running server: the
// channels show the loss and recover, set points are taken after its
// services closed their connections, and the server's log of an outage is a
// few stamped lines. The server itself held up: no device is lost.

#include <chrono>
#include <iostream>

#include "Freeze.h"
#include "InstallationFixture.h"
#include "KELTimer.h"
#include "StampedLines.h"
#include "WatchEvents.h"

namespace installation {
namespace outagestest_cpp {
namespace {

TEST_F(Installation, TheDeviceProgramKilledShowsItsErrorAndRecoversWithoutTheServer) {
  PyCaClient& c = *client;
  ASSERT_TRUE(initiated(c, "y8", "y8_in2"));
  moves(c, "q77_current", 8);

  // The devices' own channels, beside their boards': name, record type and count.
  // The Q51's channel is read after a client's clearing of its errors.
  const std::vector<std::string> own{"k93_interlocks 20", "j84_counts1 20", "r88x_data 20 4",
                                     "r36_current1 20"};
  EXPECT_TRUE(q51ErrorsCleared(c));
  const auto clear = [](auto& f) { return at(f, "severity") == "0"; };
  for (const std::string& name : own) {
    std::string last;
    EXPECT_TRUE(readsAs(c, "get " + name, clear, &last)) << name << ": " << last;
  }

  // Subscribers as an alarm handler (alarm events only) and camonitor
  // (value and alarm) have them: each sees the loss and the return once,
  // whether or not the value moved (r36_current1 streams only after an
  // initiate, k93_interlocks rarely changes).
  std::unique_ptr<PyCaClient> watcher = newClient();
  const std::vector<std::pair<std::string, int>> watches{
      {"k93_interlocks", 4}, {"r36_current1", 4}, {"q77_current", 5}};
  for (const auto& [name, mask] : watches) {
    ASSERT_EQ(watcher->call("watch " + name + " " + name + " " + std::to_string(mask)), "ok");
    EXPECT_EQ(watcher->call("events " + name + " 1").rfind("values=", 0), 0u);
  }
  // The severities a watch saw, in order ("0/0|3/9|...": severity/status).
  const auto alarmsSeen = [&](const std::string& name, size_t n) {
    std::string out;
    for (const testsupport::WatchEvent& e :
         testsupport::watchEvents(watcher->call("events " + name + " " + std::to_string(n)))) {
      if (e.severity < 0) continue;
      out += (out.empty() ? "" : "|") + std::to_string(e.severity) + "/" + std::to_string(e.status);
    }
    return out;
  };

  // Killed mid-run: the devices' and the boards' channels show the device
  // error, the server serves the rest.
  device->Stop(SIGKILL);
  const auto inError = [](auto& f) { return at(f, "severity") == "3" && at(f, "status") == "9"; };
  std::vector<std::string> flagged{"y8_in2 20", "q77_current 20", "p66_neg3 20", "l3_in1 20"};
  flagged.insert(flagged.end(), own.begin(), own.end());
  flagged.push_back("q51_adc1 20");
  for (const std::string& name : flagged) {
    std::string last;
    EXPECT_TRUE(readsAs(c, "get " + name, inError, &last)) << name << ": " << last;
  }
  EXPECT_EQ(c.call("putw pid_sp 6 3"), "status=1");
  EXPECT_TRUE(readsAs(c, "get pid_sp 6", [](auto& f) { return at(f, "value") == "3"; }));
  EXPECT_EQ(c.call("connect k93_interlocks").rfind("native=", 0), 0u);

  // Restarted: the channels recover, the same server still running.
  startDevices();
  EXPECT_TRUE(readsAs(c, "get q77_current 20 8", clear));
  for (const std::string& name : own) {
    std::string last;
    EXPECT_TRUE(readsAs(c, "get " + name, clear, &last)) << name << ": " << last;
  }
  EXPECT_TRUE(q51ErrorsCleared(c));
  // One event into the alarm and one out of it.
  for (const char* name : {"k93_interlocks", "r36_current1"})
    EXPECT_EQ(alarmsSeen(name, 3), "0/0|3/9|0/0") << name;
  const std::string q77 = alarmsSeen("q77_current", 3);
  EXPECT_NE(q77.find("0/0|3/9"), std::string::npos) << q77;
  EXPECT_EQ(q77.substr(q77.size() - 3), "0/0") << q77;
  moves(c, "q77_current", 8);
  // The restarted board runs again once initiated; its last value before
  // the kill must not pass for a new one.
  std::string before;
  EXPECT_TRUE(writeUntil(c, "putw y8_initiate 5 1", [&] {
    const std::string now = at(fields(c.call("get y8_in2 6")), "value");
    const bool changed = !before.empty() && now != before;
    before = now;
    return changed;
  }));
  moves(c, "y8_in2");
  EXPECT_EQ(server->countLines("[main] EXITING..."), 0u);
}

// The server held up for 4 s (stopped, as a starved machine may hold it),
// longer than a device's silence limit and the wires' status period, while
// the device program posts: its posts wait for the server, which loses no
// device once it runs again, and the devices keep posting to it.
TEST_F(Installation, AServerHeldUpForSecondsLosesNoDevice) {
  PyCaClient& c = *client;
  const std::vector<std::string> own{"k93_interlocks 20", "j84_counts1 20", "r88x_data 20 4",
                                     "r36_current1 20"};
  const auto clear = [](auto& f) { return at(f, "severity") == "0"; };
  for (const std::string& name : own) {
    std::string last;
    ASSERT_TRUE(readsAs(c, "get " + name, clear, &last)) << name << ": " << last;
  }
  ASSERT_TRUE(moves(c, "q77_current", 8));
  // An alarm handler's watches: any alarm the hold caused is seen.
  std::unique_ptr<PyCaClient> watcher = newClient();
  const std::vector<std::string> watched{"k93_interlocks", "r36_current1", "j84_counts1",
                                         "q77_current"};
  std::map<std::string, size_t> before;
  for (const std::string& name : watched) {
    ASSERT_EQ(watcher->call("watch " + name + " " + name + " 4"), "ok");
    const std::string first = watcher->call("events " + name + " 1");
    ASSERT_EQ(first.rfind("values=", 0), 0u) << first;
    before[name] = testsupport::watchEvents(first).size();
  }
  const size_t serverFrom = server->lines().size();
  const size_t deviceFrom = device->Lines().size();

  ASSERT_TRUE(testsupport::freeze(server->pid()));
  std::this_thread::sleep_for(std::chrono::seconds(4));  // the hold itself
  const auto continued = std::chrono::system_clock::now();
  ASSERT_EQ(kill(server->pid(), SIGCONT), 0);

  // Running again for longer than the silence limit and the status period:
  // a reading it took 4 s after, without an alarm.
  const double after = std::chrono::duration<double>(continued.time_since_epoch()).count() + 4;
  std::string last;
  EXPECT_TRUE(readsAs(
      c, "get q77_current 20 8",
      [&](auto& f) {
        return clear(f) &&
               std::stod(at(f, "posixseconds")) + std::stod(at(f, "nanoseconds")) * 1e-9 >= after;
      },
      &last))
      << last;
  for (const std::string& name : own) {
    EXPECT_TRUE(readsAs(c, "get " + name, clear, &last)) << name << ": " << last;
  }
  const std::vector<std::string> lines = server->lines();
  for (size_t i = serverFrom; i < lines.size(); ++i)
    for (const char* loss : {" lost (", " lost again ", " not restored ("})
      EXPECT_EQ(lines[i].find(loss), std::string::npos) << lines[i];
  for (const std::string& name : watched) {
    for (const testsupport::WatchEvent& e :
         testsupport::watchEvents(watcher->call("events " + name + " 1"), before[name]))
      EXPECT_NE(e.severity, 3) << name << ": " << e.text;
  }
  const std::vector<std::string> deviceLines = device->Lines();
  for (size_t i = deviceFrom; i < deviceLines.size(); ++i)
    EXPECT_EQ(deviceLines[i].find("Removing host"), std::string::npos) << deviceLines[i];
}

TEST_F(InstallationOfQuietServices, ASetPointWrittenAfterTheServiceClosedItsConnectionIsTaken) {
  PyCaClient& c = *client;
  allTaken(c, false);
  const size_t refused = server->countLines("refused");
  for (int round = 0; round < 2; ++round) {
    quietFor(3);
    // The first write after the quiet spell, not a retry, is taken.
    for (const setpoint& s : setpoints()) {
      SCOPED_TRACE(std::string(s.name) + " round " + std::to_string(round));
      const std::string value = round == 0 ? s.second : s.first;
      EXPECT_EQ(c.call(std::string("putw ") + s.name + " " + value), "status=1");
      EXPECT_TRUE(
          readsAs(c, std::string("get ") + s.name, [&](auto& f) { return shows(f, value); }));
    }
  }
  EXPECT_EQ(server->countLines("refused"), refused);
}

TEST_F(InstallationOfQuietServices, SetPointsAreTakenAfterTheDeviceProgramIsStoppedAndContinued) {
  PyCaClient& c = *client;
  allTaken(c, false);
  ASSERT_EQ(kill(device->pid(), SIGSTOP), 0);
  quietFor(3);
  ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
  allTaken(c, true);
  for (const std::string& line : device->Lines())
    EXPECT_EQ(line.find("event processing stopped"), std::string::npos) << line;
  EXPECT_FALSE(server->hasLine("event processing stopped"));
}

// The server's log of a device program paused for 10 s, standard error
// included, as an operator reads it during the outage: every line stamped,
// each device's loss and restore told, the attempts between not one set of
// lines each.
class OutageLog : public InstallationOfQuietServices {
 protected:
  void SetUp() override {
    serverStderr = true;
    // The library's debug lines too (each new connection's): those a run
    // holds back.
    setenv("DEVCTL_DEBUG", "1", 1);
    InstallationOfQuietServices::SetUp();
  }
  void TearDown() override {
    InstallationOfQuietServices::TearDown();
    unsetenv("DEVCTL_DEBUG");
  }
  // A line's kind: its text without the stamp, numbers as '#'.
  static std::string kind(const std::string& line) {
    const std::string text = testsupport::unstampedLine(line);
    std::string out;
    for (char ch : text) {
      if (std::isdigit(static_cast<unsigned char>(ch))) {
        if (out.empty() || out.back() != '#') out.push_back('#');
      } else {
        out.push_back(ch);
      }
    }
    return out;
  }
};

TEST_F(OutageLog, APausedDeviceProgramLeavesAFewStampedLinesNotASetPerAttempt) {
  PyCaClient& c = *client;
  allTaken(c, false);
  const size_t from = server->lines().size();
  const size_t restored = server->countLines("[ALERT] Device k93 restored");
  ASSERT_TRUE(testsupport::freeze(device->pid()));
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the outage itself
  const int64_t thawed = testsupport::stampMs(KELTimer::GetDateString());
  ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually(
      [&] { return server->countLines("[ALERT] Device k93 restored") > restored; }, kBound));
  allTaken(c, true);

  const std::vector<std::string> all = server->lines();
  std::map<std::string, size_t> kinds;
  for (size_t i = from; i < all.size(); ++i) {
    EXPECT_TRUE(testsupport::stamped(all[i])) << all[i];
    ++kinds[kind(all[i])];
  }
  // The device program's own lines, from its start through the outage.
  for (const std::string& line : device->Lines())
    EXPECT_TRUE(testsupport::stamped(line)) << "x5device: " << line;
  // What an operator read, for the record.
  std::cout << "[outage log] " << all.size() - from << " lines, by kind:\n";
  for (const auto& [text, count] : kinds) std::cout << "  " << count << "  " << text << "\n";

  // While a program's calls failed, its attempts made new connections and
  // failed their calls again: none of their lines between its run's two
  // lines, the second of which counts them. A run is a program's (its
  // address and number): it ends when that program answers, once thawed,
  // never by another's answer.
  size_t runs = 0, ended = 0;
  bool heldSome = false;
  for (size_t i = from; i < all.size(); ++i) {
    const size_t failing = all[i].find("): calls failing (");
    const size_t open = all[i].find("RPC TCP Client (");
    const size_t of = all[i].find("; the lines of ");
    if (failing == std::string::npos || open == std::string::npos || of == std::string::npos)
      continue;
    ++runs;
    // "127.0.0.1 k93 device service" and "127.0.0.1 program 20000001 version 1".
    const std::string label = all[i].substr(open + 16, failing - open - 16);
    const size_t keyAt = of + 15;
    const std::string key = all[i].substr(keyAt, all[i].find(" and of its", keyAt) - keyAt);
    size_t end = i + 1;
    while (end < all.size() && all[end].find(" held back (" + key + ").") == std::string::npos)
      ++end;
    // One that failed as the program was found lost may have no call to end
    // it before the test's last line.
    if (end == all.size()) continue;
    ++ended;
    EXPECT_GE(testsupport::stampMs(all[end]), thawed) << all[end] << ": ended while frozen";
    heldSome = heldSome || all[end].find("; 0 lines") == std::string::npos;
    const std::string peer = label.substr(label.find(' ') + 1);
    for (size_t j = i + 1; j < end; ++j) {
      for (const std::string& connection :
           {"Portmap Client (127.0.0.1 portmapper (for " + peer + ")) started.",
            "RPC TCP Client (" + label + ") started.", "RPC Client (" + label + "): using socket",
            "RPC TCP Client (" + label + ") read: select() timed out",
            "RPC TCP Client (" + label + "): calls failing"})
        EXPECT_EQ(all[j].find(connection), std::string::npos) << all[j];
    }
  }
  // A connection the frozen program's kernel takes is no sign that it is
  // back: no server is said reached again before the thaw.
  for (size_t j = from; j < all.size() && testsupport::stampMs(all[j]) < thawed; ++j)
    EXPECT_EQ(all[j].find("Configure: reached again"), std::string::npos) << all[j];
  std::cout << "[outage log] " << runs << " runs of failing calls, " << ended << " ended\n";
  EXPECT_GT(ended, 0u);
  EXPECT_TRUE(heldSome) << "no run held a line back";
  // Once a program of the frozen host fails, the new connections the
  // attempts make to any of its programs say nothing until it is thawed.
  size_t i = from;
  while (i < all.size() && all[i].find("): calls failing (") == std::string::npos) ++i;
  for (; i < all.size() && testsupport::stampMs(all[i]) < thawed; ++i) {
    for (const char* connection : {") started.", "): using socket"})
      EXPECT_EQ(all[i].find(connection), std::string::npos) << all[i];
  }
}

}  // namespace
}  // namespace outagestest_cpp
}  // namespace installation
