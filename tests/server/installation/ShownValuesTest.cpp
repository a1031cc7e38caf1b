// The simulated installation (rpcbind, x5device and ostroserver as processes
// in a network namespace of the test's own, watched by pyepics monitors on
// 127.0.0.1): what a channel shows is never older than what it showed, and
// it leaves an alarm only with a value the operator or the device left, in
// one event: the written value when a write ends it, the record's once it
// is written back, a sample's once it shows one.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Freeze.h"
#include "InstallationFixture.h"
#include "WatchEvents.h"

namespace installation {
namespace shownvaluestest_cpp {
namespace {

using testsupport::WatchEvent;
using testsupport::watchEvents;

constexpr int kValueAndAlarm = 5;  // DBE_VALUE | DBE_ALARM

// A monitor's events so far, as "value/severity" each, from `from` on.
std::vector<std::string> shown(const std::vector<WatchEvent>& events, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < events.size(); ++i)
    out.push_back(events[i].value + "/" + std::to_string(events[i].severity));
  return out;
}

class ShownValues : public Installation {
 protected:
  std::vector<WatchEvent> eventsOf(PyCaClient& c, const std::string& key) {
    return watchEvents(c.call("events " + key + " 0"));
  }
  std::map<std::string, std::string> read(const std::string& name) {
    return fields(client->call("get " + name + " " + std::to_string(kTimeDouble)));
  }
  bool written(const std::string& name, const char* type, const std::string& value) {
    return writeUntil(*client, "putw " + name + " " + type + " " + value,
                      [&] { return same(at(read(name), "value"), value); });
  }
  // A set point of the L6 written while it does not acquire, then a server
  // started again: the board reports it only in samples it does not take,
  // so it stays in alarm until written. A monitor of it (heldWatch), once it
  // showed the alarm, and how many events it had then (inAlarm).
  void heldUntilWritten() {
    ASSERT_TRUE(written("l6_setpoint1", "6", "2.5"));
    ASSERT_EQ(stopServer(), 0);
    ASSERT_TRUE(startServer()) << server->tail();
    ASSERT_TRUE(server->waitForLine(kHeldLine + std::string("l6_setpoint1"))) << server->tail();
    heldWatch = newClient();
    ASSERT_EQ(heldWatch->call("watch sp l6_setpoint1 " + std::to_string(kValueAndAlarm)), "ok");
    std::vector<WatchEvent> events;
    ASSERT_TRUE(eventually(
        [&] {
          events = eventsOf(*heldWatch, "sp");
          return !events.empty() && events.back().severity != 0;
        },
        kBound))
        << testsupport::shownEvents(events);
    inAlarm = events.size();
  }
  // The held set point's events since its alarm, up to the first that
  // shows `value`.
  std::vector<std::string> shownUntil(const std::string& value) {
    std::vector<WatchEvent> events;
    size_t end = 0;
    EXPECT_TRUE(eventually(
        [&] {
          events = eventsOf(*heldWatch, "sp");
          for (end = inAlarm; end < events.size(); ++end)
            if (same(events[end].value, value)) return true;
          return false;
        },
        kBound))
        << testsupport::shownEvents(events);
    events.resize(std::min(events.size(), end + 1));
    return shown(events, inAlarm);
  }
  std::unique_ptr<PyCaClient> heldWatch;
  size_t inAlarm = 0;
  static constexpr const char* kHeldLine =
      "set points its boards report only while acquiring; in alarm until written: ";
};

// With a script IDevice, named by a path relative to the server's folder.
class ShownValuesOfScripts : public ShownValues {
 protected:
  void describe(std::string& xml) override {
    const std::string cas = "<epicscas name=\"epics\"/>\n";
    const size_t at = xml.find(cas);
    ASSERT_NE(at, std::string::npos);
    xml.insert(at + cas.size(),
               "\t\t\t<script name=\"scr\" type=\"script\"><channels>\n"
               "\t\t\t\t<channel name=\"scr_run\" wire=\"string_out_run_script_file\"/>\n"
               "\t\t\t</channels></script>\n");
  }
  // Runs a script that writes l6_setpoint1, and waits for its write to
  // return.
  void scriptWrites(const std::string& file, const std::string& value) {
    std::ofstream(dir.path() / file)
        << "v = libvantor_py.pythonvariant()\n"
           "v.analog = "
        << value
        << "\n"
           "libvantor_py.pythonutilities.setChannel('l6_setpoint1', v)\n"
           "print('"
        << file << " wrote')\n";
    ASSERT_EQ(client->call("putw scr_run 0 " + file), "status=1");
    ASSERT_TRUE(server->waitForLine("[PYTHON LOG]: " + file + " wrote")) << server->tail();
  }
};

// The L6's simulator hands, 1.5 s after each set point it takes, the sample
// it sent before it once more, as a post that came late: past the hold a
// write of its channel gets, the sample shows the set point of before.
// The L6 acquires for longer than a post is ever late first, so that its
// late samples are told from a new acquisition.
class LateSamples : public ShownValues {
 protected:
  static constexpr int kLateMs = 1500;
  void SetUp() override {
    deviceOptions = {"--late-sample", "l6", std::to_string(kLateMs)};
    ShownValues::SetUp();
  }
};

TEST_F(LateSamples, ASampleStampedOlderThanTheOneShownIsNotShown) {
  ASSERT_TRUE(initiated(*client, "l6", "l6_adc1"));
  std::unique_ptr<PyCaClient> monitor = newClient();
  ASSERT_EQ(monitor->call("watch adc l6_adc1 1"), "ok");
  // Its samples come every 50 ms: 4 s of them.
  ASSERT_TRUE(eventually([&] { return eventsOf(*monitor, "adc").size() >= 80; }, kBound));
  ASSERT_EQ(monitor->call("watch sp l6_setpoint1 " + std::to_string(kValueAndAlarm)), "ok");
  // Each write's late sample comes before the samples of the next write:
  // once two events of a value came (its write's, then a sample's), the
  // late sample of the write before it has been taken or dropped.
  const std::vector<std::string> values = {"2.5", "6.25", "9"};
  size_t lates = 0;
  for (const std::string& v : values) {
    SCOPED_TRACE("l6_setpoint1 " + v);
    ASSERT_EQ(client->call("putw l6_setpoint1 6 " + v), "status=1");
    std::vector<WatchEvent> events;
    ASSERT_TRUE(eventually(
        [&] {
          events = eventsOf(*monitor, "sp");
          size_t n = 0;
          for (const WatchEvent& e : events) n += same(e.value, v);
          return n >= 2;
        },
        kBound))
        << testsupport::shownEvents(events);
    ++lates;
    ASSERT_TRUE(eventually(
        [&] {
          size_t n = 0;
          for (const std::string& line : device->Lines())
            n += line.find("late sample for l6") != std::string::npos;
          return n >= lates;
        },
        kBound))
        << device->Tail();
  }
  // From the first write on, each value follows the one before, never an
  // older one again.
  const std::vector<WatchEvent> events = eventsOf(*monitor, "sp");
  std::vector<std::string> distinct;
  bool began = false;
  for (const WatchEvent& e : events) {
    began = began || same(e.value, values.front());
    if (!began) continue;
    const std::string s = e.value + "/" + std::to_string(e.severity);
    if (distinct.empty() || distinct.back() != s) distinct.push_back(s);
  }
  EXPECT_EQ(distinct, (std::vector<std::string>{"2.5/0", "6.25/0", "9/0"}))
      << testsupport::shownEvents(events);
}

// A set point held in alarm until written (heldUntilWritten): the write
// that ends the alarm is one event, the value written without alarm: no
// value of before without alarm first, whoever writes it.
// A client's writes of a device's set points, each followed by the device's
// read-back of it: every monitor's events come in time order.
TEST_F(ShownValues, AMonitorsTimeNeverGoesBackOverAThousandSetPointWrites) {
  const char* const names[] = {"r36_bias_set", "y8_out1"};
  for (const char* name : names) ASSERT_TRUE(written(name, "6", "0.5"));
  std::unique_ptr<PyCaClient> watcher = newClient();
  for (const char* name : names)
    ASSERT_EQ(watcher->call(std::string("watch ") + name + " " + name + " " +
                            std::to_string(kValueAndAlarm)),
              "ok");
  std::vector<std::unique_ptr<PyCaClient>> writers;
  for (const char* name : names) {
    writers.push_back(newClient());
    ASSERT_EQ(writers.back()->call(std::string("connect ") + name).rfind("native=", 0), 0u);
  }
  // 1 000 writes of each, a few at a time, so that each is sent apart.
  for (int batch = 0; batch < 100; ++batch)
    for (size_t i = 0; i < writers.size(); ++i) {
      const std::string start = std::to_string(0.001 * (batch * 10 + 1));
      ASSERT_EQ(writers[i]->call(std::string("putseq ") + names[i] + " 6 10 " + start + " 0.001"),
                "ok");
    }
  for (auto& w : writers) {
    const std::string done = w->call("seqdone 1000 " + std::to_string(kBound), kBound + 10);
    ASSERT_EQ(done.rfind("done=1000 ", 0), 0u) << done.substr(0, 200);
  }
  for (const char* name : names) {
    SCOPED_TRACE(name);
    // The last value written shown: every event has come.
    EXPECT_TRUE(eventually([&] { return same(at(read(name), "value"), "1"); }, kBound));
    const std::vector<WatchEvent> events = eventsOf(*watcher, name);
    EXPECT_GT(events.size(), 1u);
    size_t back = 0;
    std::string first;
    for (size_t i = 1; i < events.size(); ++i)
      if (events[i].seconds < events[i - 1].seconds) {
        if (back++ == 0) first = events[i - 1].text + " then " + events[i].text;
      }
    EXPECT_EQ(back, 0u) << "time went back " << back << " times, first: " << first;
  }
}

TEST_F(ShownValues, ASetPointInAlarmUntilWrittenLeavesItWithTheWrittenValueInOneEvent) {
  heldUntilWritten();
  if (HasFatalFailure()) return;
  ASSERT_EQ(client->call("putw l6_setpoint1 6 6.25"), "status=1");
  // A later write ends what the first one shows.
  ASSERT_EQ(client->call("putw l6_setpoint1 6 7.5"), "status=1");
  EXPECT_EQ(shownUntil("7.5"), (std::vector<std::string>{"6.25/0", "7.5/0"}));
}

TEST_F(ShownValuesOfScripts, AScriptsWriteOfASetPointInAlarmUntilWrittenIsOneEventWithItsValue) {
  heldUntilWritten();
  if (HasFatalFailure()) return;
  scriptWrites("ends.py", "6.25");
  if (HasFatalFailure()) return;
  // Each event the first write made is queued before it returns: the
  // later write's is queued behind them all.
  ASSERT_FALSE(shownUntil("6.25").empty());
  scriptWrites("next.py", "7.5");
  if (HasFatalFailure()) return;
  EXPECT_EQ(shownUntil("7.5"), (std::vector<std::string>{"6.25/0", "7.5/0"}));
}

// A script's write of a set point held in alarm until written, as the
// device program freezes or once the server found it lost: the write is
// never taken, and the set point stays in alarm through the device's
// restore, until a write is taken.
TEST_F(ShownValuesOfScripts, AScriptsWriteOfASetPointInAlarmUntilWrittenAtALossLeavesItInAlarm) {
  heldUntilWritten();
  if (HasFatalFailure()) return;
  const struct {
    const char* name;
    bool lossFirst;  // else written at once, the server not knowing yet
  } cases[] = {{"written as the device program freezes", false},
               {"written once the server found the device lost", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t lost = server->countLines("[ALERT] Device k93 lost");
    const size_t restored = server->countLines("[ALERT] Device k93 restored");
    const size_t from = server->texts().size();
    ASSERT_TRUE(testsupport::freeze(device->pid()));
    if (c.lossFirst) {
      ASSERT_TRUE(
          eventually([&] { return server->countLines("[ALERT] Device k93 lost") > lost; }, kBound))
          << server->tail();
    }
    const std::string file = c.lossFirst ? "late.py" : "early.py";
    scriptWrites(file, "6.25");
    if (HasFatalFailure()) return;
    EXPECT_FALSE(refusalsSince(*server, from, "l6_setpoint1").empty());
    ASSERT_TRUE(
        eventually([&] { return server->countLines("[ALERT] Device k93 lost") > lost; }, kBound))
        << server->tail();
    ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
    ASSERT_TRUE(eventually(
        [&] { return server->countLines("[ALERT] Device k93 restored") > restored; }, kBound))
        << server->tail();
    EXPECT_NE(at(read("l6_setpoint1"), "severity"), "0");
  }
  // A write taken at last ends the alarm: none ended it before.
  ASSERT_TRUE(writeUntil(*client, "putw l6_setpoint1 6 7.5",
                         [&] { return at(read("l6_setpoint1"), "severity") == "0"; }));
  const std::vector<std::string> events = shownUntil("7.5");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "7.5/0");
  for (size_t i = 0; i + 1 < events.size(); ++i)
    EXPECT_NE(events[i].substr(events[i].find('/')), "/0") << "event " << i;
}

// Both programs killed and started afresh, as after a power cut: each
// device holds its defaults, and the server gives it the record back. The
// first value a monitor sees without alarm is the record's, for set points
// of every kind of device, never the fresh program's default first; and
// none shows another value without alarm after it.
TEST_F(ShownValues, AfterBothProgramsStartedAfreshTheFirstValueWithoutAlarmIsTheRecords) {
  struct setpoint {
    const char* name;
    const char* type;
    const char* value;  // the fresh program's is another
  };
  const std::vector<setpoint> setPoints = {{"r88x_adc_rate", "5", "5000"},
                                           {"r36_bias_set", "6", "4"},
                                           {"j84_bias1_set", "6", "2.5"},
                                           {"y8_out1", "6", "1.5"}};
  for (const setpoint& s : setPoints) ASSERT_TRUE(written(s.name, s.type, s.value)) << s.name;
  clients.clear();
  client.reset();
  server->signal(SIGKILL);
  ASSERT_EQ(server->waitForExit(), 128 + SIGKILL);
  device->Stop(SIGKILL);
  startDevices();
  if (HasFatalFailure()) return;
  launchServer();
  // Subscribed at once, as camonitor does: from the first moment served.
  std::unique_ptr<PyCaClient> monitor = newClient();
  for (const setpoint& s : setPoints)
    ASSERT_EQ(monitor->call(std::string("prewatch ") + s.name + " " + s.name + " " +
                            std::to_string(kValueAndAlarm)),
              "ok");
  ASSERT_TRUE(server->waitForLine("Vantor system successfully started")) << server->tail();
  for (const setpoint& s : setPoints) {
    SCOPED_TRACE(s.name);
    std::vector<WatchEvent> events;
    EXPECT_TRUE(eventually(
        [&] {
          events = eventsOf(*monitor, s.name);
          for (const WatchEvent& e : events)
            if (e.severity == 0) return true;
          return false;
        },
        kBound))
        << testsupport::shownEvents(events) << "\n"
        << server->tail();
    for (const WatchEvent& e : events) {
      if (e.severity != 0) continue;
      EXPECT_TRUE(same(e.value, s.value)) << testsupport::shownEvents(events);
    }
  }
}

// The L6 acquires, so its set point is the one its samples show. Its
// program frozen until the server finds it lost, a write of the set point
// is refused; the program killed and started afresh, the server starts the
// acquisition again, and the set point leaves its alarm at the value the
// board's samples show: not the refused write's, and not held in alarm
// while the board samples.
TEST_F(ShownValues, ASetPointRefusedAtALossLeavesItsAlarmWithTheSampleOnceTheBoardAcquiresAgain) {
  ASSERT_TRUE(initiated(*client, "l6", "l6_adc1"));
  std::map<std::string, std::string> f;
  ASSERT_TRUE(eventually(
      [&] {
        f = read("l6_setpoint1");
        return at(f, "severity") == "0";
      },
      kBound))
      << "l6_setpoint1 reads " << at(f, "value") << " severity " << at(f, "severity");
  const std::string sampled = at(f, "value");
  std::unique_ptr<PyCaClient> monitor = newClient();
  ASSERT_EQ(monitor->call("watch sp l6_setpoint1 " + std::to_string(kValueAndAlarm)), "ok");
  ASSERT_TRUE(testsupport::freeze(device->pid()));
  ASSERT_TRUE(server->waitForLine("[ALERT] Device k93 lost")) << server->tail();
  size_t from = server->texts().size();
  EXPECT_NE(client->call("putw l6_setpoint1 6 6.25"), "status=1");
  EXPECT_TRUE(eventually([&] { return !refusalsSince(*server, from, "l6_setpoint1").empty(); }));
  from = server->texts().size();
  const size_t before = eventsOf(*monitor, "sp").size();
  device->Stop(SIGKILL);
  startDevices();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(server->waitForLine("[ALERT] Device k93: acquisitions started again: "))
      << server->tail();
  std::vector<WatchEvent> events;
  ASSERT_TRUE(eventually(
      [&] {
        events = eventsOf(*monitor, "sp");
        return events.size() > before && events.back().severity == 0;
      },
      kBound))
      << testsupport::shownEvents(events, before) << "\n"
      << server->tail();
  for (size_t i = before; i < events.size(); ++i) {
    if (events[i].severity != 0) continue;
    EXPECT_TRUE(same(events[i].value, sampled)) << testsupport::shownEvents(events, before);
  }
  const std::vector<std::string> lines = server->texts();
  for (size_t i = from; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].find("in alarm until written: l6_setpoint1"), std::string::npos) << lines[i];
}

}  // namespace
}  // namespace shownvaluestest_cpp
}  // namespace installation
