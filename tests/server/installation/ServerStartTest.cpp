// What a server start shows, on the simulated installation (rpcbind,
// x5device and ostroserver as processes in a network namespace of the
// test's own, pyepics clients on 127.0.0.1): no channel of a device shows a
// value without alarm before the server holds the device's; a board whose
// run state cannot be told holds up no other board of its device; a fresh
// device program runs nothing; a device that does not answer is said so in
// words an operator can act on.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "Freeze.h"
#include "InstallationFixture.h"
#include "StampedLines.h"
#include "WatchEvents.h"

namespace installation {
namespace serverstarttest_cpp {
namespace {

using testsupport::stampMs;
using testsupport::watchEvents;

// The networked devices of the installation that answer the server.
const std::vector<std::string>& networked() {
  static const std::vector<std::string> all = {"k93", "j84", "r36", "q51", "r88x"};
  return all;
}

class ServerStart : public Installation {
 protected:
  void stopServerCleanly() { ASSERT_EQ(stopServer(), 0); }
  // Started again with no client of its own: the test's are made before.
  void startServerWithoutClient() {
    launchServer();
    ASSERT_TRUE(server->waitForLine("Vantor system successfully started")) << server->tail();
  }
  std::map<std::string, std::string> read(PyCaClient& c, const std::string& name) {
    return fields(c.call("get " + name + " " + std::to_string(kTimeDouble)));
  }
  bool written(PyCaClient& c, const std::string& name, const char* type,
               const std::string& value) {
    return writeUntil(c, "putw " + name + " " + type + " " + value,
                      [&] { return same(at(read(c, name), "value"), value); });
  }
  // Reads the channel until it shows `value` without alarm.
  bool readsClear(PyCaClient& c, const std::string& name, const std::string& value) {
    return eventually(
        [&] {
          const auto f = read(c, name);
          return at(f, "severity") == "0" && same(at(f, "value"), value);
        },
        kBound);
  }
  // The stamped lines of the server holding text.
  std::vector<std::string> linesWith(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : server->lines())
      if (line.find(text) != std::string::npos) out.push_back(line);
    return out;
  }
};

// A client that monitors the channels before the server runs, as an
// archiver does across a server restart, sees each channel first in alarm
// or at the value the device holds: never a value without alarm that the
// server did not have from the device.
TEST_F(ServerStart, AClientMonitoringBeforeTheStartSeesNoValueWithoutAlarmThatNoDeviceHolds) {
  // Values the operator gave (none the programs' defaults), and
  // acquisitions left running.
  struct held {
    const char* name;
    const char* type;
    const char* value;
  };
  const std::vector<held> heldValues = {
      {"y8_out1", "6", "1.5"},         {"p66_relay3", "5", "1"},  {"r36_bias_set", "6", "4"},
      {"r88x_adc_rate", "5", "5000"}, {"j84_bias1_set", "6", "2.5"}, {"q51_hv_set", "6", "12.5"},
      {"y8_initiate", "5", "1"},       {"r36_initiate", "5", "1"}};
  for (const held& h : heldValues) ASSERT_TRUE(written(*client, h.name, h.type, h.value)) << h.name;

  constexpr int kStarts = 20;
  constexpr int kMask = 5;  // DBE_VALUE | DBE_ALARM, camonitor's
  int eventsSeen = 0, clearFirst = 0;
  std::vector<std::string> wrong;
  for (int start = 0; start < kStarts; ++start) {
    SCOPED_TRACE("start " + std::to_string(start + 1));
    // The watcher's program starts (about a second of Python's imports)
    // while the server stops; it looks for no channel until told.
    std::future<std::unique_ptr<PyCaClient>> starting =
        std::async(std::launch::async, [&] { return newClient(); });
    stopServerCleanly();
    std::unique_ptr<PyCaClient> watcher = starting.get();
    if (HasFatalFailure()) return;
    // Subscribed at once, the channels not yet found: the subscriptions go
    // to the server the moment it answers the search.
    for (const held& h : heldValues)
      ASSERT_EQ(watcher->call(std::string("prewatch ") + h.name + " " + h.name + " " +
                              std::to_string(kMask)),
                "ok");
    startServerWithoutClient();
    if (HasFatalFailure()) return;
    // Until each channel shows the device's value without alarm.
    for (const held& h : heldValues) {
      std::string answer;
      ASSERT_TRUE(eventually(
          [&] {
            answer = watcher->call(std::string("events ") + h.name + " 0");
            for (const auto& e : watchEvents(answer))
              if (e.severity == 0 && same(e.value, h.value)) return true;
            return false;
          },
          kBound))
          << h.name << ": " << answer << "\n"
          << server->tail();
      const auto events = watchEvents(answer);
      eventsSeen += static_cast<int>(events.size());
      if (!events.empty() && events.front().severity == 0) ++clearFirst;
      for (const auto& e : events)
        if (e.severity == 0 && !same(e.value, h.value))
          wrong.push_back(std::string(h.name) + " " + e.text);
    }
  }
  std::cout << "[server starts] " << kStarts << " starts, " << heldValues.size()
            << " channels monitored from before each start: " << eventsSeen << " events, "
            << wrong.size() << " without alarm at a value no device held, " << clearFirst
            << " channels whose first event was without alarm (at the held value)\n";
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

// A board the operator stopped keeps the measuring bit of its last sample:
// at the next server start its run state cannot be told. It is held in
// alarm until written, and its device's other boards take writes meanwhile.
TEST_F(ServerStart, AStoppedBoardHoldsUpNoOtherBoardOfItsDevice) {
  ASSERT_TRUE(written(*client, "qd9_initiate", "5", "1"));
  ASSERT_TRUE(eventually(
      [&] {
        const auto f = read(*client, "qd9_current");
        return at(f, "severity") == "0" && !at(f, "value").empty() &&
               at(f, "value") != "0";
      },
      kBound));
  ASSERT_TRUE(written(*client, "qd9_initiate", "5", "0"));
  ASSERT_TRUE(written(*client, "y8_out1", "6", "1.5"));
  ASSERT_TRUE(written(*client, "y8_initiate", "5", "1"));

  stopServerCleanly();
  if (HasFatalFailure()) return;
  // The client looks for the channel before the start: it is connected
  // the moment the server answers, as an operator's panel is.
  client = newClient();
  PyCaClient& c = *client;
  ASSERT_EQ(c.call("prewatch y8 y8_out1 5"), "ok");
  startServerWithoutClient();
  if (HasFatalFailure()) return;
  const std::string unknownLine =
      "[ALERT] Device k93: whether these acquire is not reported; in alarm until written: "
      "qd9_initiate";
  // The K93 in service, its Y8 showing what it holds, then one write to it.
  ASSERT_TRUE(readsClear(c, "y8_out1", "1.5")) << server->tail();
  const bool toldBefore = server->hasLine(unknownLine);
  EXPECT_EQ(c.call("putw y8_out1 6 2.25"), "status=1");
  const bool toldAfter = server->hasLine(unknownLine);
  EXPECT_TRUE(refusalsSince(*server, 0, "y8_out1").empty())
      << ::testing::PrintToString(refusalsSince(*server, 0, "y8_out1"));
  EXPECT_TRUE(same(at(read(c, "y8_out1"), "value"), "2.25"));
  // Taken before the stopped board's state was given up on: nothing waited
  // for it.
  EXPECT_FALSE(toldBefore) << server->tail();
  // The stopped board: unknown, in alarm until written; never shown
  // acquiring.
  ASSERT_TRUE(server->waitForLine(unknownLine)) << server->tail();
  const auto qd9 = read(c, "qd9_initiate");
  EXPECT_NE(at(qd9, "severity"), "0") << at(qd9, "value");
  EXPECT_TRUE(linesWith("acquiring when the server started: qd9_initiate").empty());
  EXPECT_TRUE(linesWith(", qd9_initiate").empty());
  EXPECT_TRUE(written(c, "qd9_initiate", "5", "0"));
  EXPECT_TRUE(readsClear(c, "qd9_initiate", "0"));
  const std::vector<std::string> contact = linesWith("Announce() success: k93");
  const std::vector<std::string> inService = linesWith("Device k93 acquiring when the server started");
  ASSERT_EQ(contact.size(), 1u);
  ASSERT_FALSE(inService.empty());
  std::cout << "[stopped board] the K93 in service "
            << testsupport::stampMs(inService.front()) - testsupport::stampMs(contact.front())
            << " ms after its first contact; a write to its Y8 taken "
            << (toldAfter ? "after" : "before") << " the QD9 was said unknown ("
            << testsupport::stampMs(linesWith(unknownLine).front()) -
                   testsupport::stampMs(contact.front())
            << " ms after the contact)\n";
}

// Both programs started afresh: the K93 answered "Initial system
// configuration." and runs nothing; every initiate, the R14's among them,
// reads 0 without alarm, and nothing is said unknown.
TEST_F(ServerStart, AFreshDeviceProgramRunsNothingAndItsInitiatesReadZeroWithoutAlarm) {
  ASSERT_TRUE(server->waitForLine("AddHostToUpdateList() success: k93")) << server->tail();
  for (const char* initiate : {"r14_initiate", "y2_initiate", "y8_initiate", "qd9_initiate",
                               "l6_initiate", "k93_initiate"}) {
    SCOPED_TRACE(initiate);
    EXPECT_TRUE(readsClear(*client, initiate, "0"))
        << at(read(*client, initiate), "value") << " severity "
        << at(read(*client, initiate), "severity");
  }
  EXPECT_FALSE(server->hasLine("whether these acquire is not reported")) << server->tail();
  EXPECT_FALSE(server->hasLine("acquiring when the server started")) << server->tail();
}

// The start tells each device's serial number once (as the description
// gives it; the device repeating it at its announce says nothing new), and
// each step of the K93's configuration once: the device's own, not the
// server's checks before it hands the description over as well.
TEST_F(ServerStart, EachSerialNumberAndEachConfigurationStepIsToldOnce) {
  for (const std::string& name : networked())
    ASSERT_TRUE(server->waitForLine("AddHostToUpdateList() success: " + name)) << server->tail();
  // The device's steps: it builds its loops anew, the server never does.
  const std::string step = "[K93 k93 event] ConfigureXML ";
  ASSERT_TRUE(eventually(
      [&] {
        const std::vector<std::string> texts = server->texts();
        const auto built = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
          return t.find("(configuration step: its loops built anew)") != std::string::npos;
        });
        return std::find_if(built, texts.end(), [&](const std::string& t) {
                 return t.rfind(step + "2493", 0) == 0;
               }) != texts.end();
      },
      kBound))
      << server->tail();
  std::map<std::string, int> told;
  for (const std::string& text : server->texts())
    if (text.rfind(step, 0) == 0 || text.rfind("Valid sn: ", 0) == 0) ++told[text];
  int serials = 0;
  for (const auto& [text, count] : told) {
    EXPECT_EQ(count, 1) << text;
    if (text.rfind("Valid sn: ", 0) == 0) ++serials;
  }
  EXPECT_EQ(serials, 7) << "every device of the description, the Q85's too";
}

// The device program frozen through the server's start, then thawed: one
// alert per device says, within a few seconds of the start, that it did
// not answer and how long the server waited for it (at least the devices'
// 2 s, no more than since the start), and each is restored once it
// answers. Killed later: the loss's alert says no connection to its
// program could be made, not the library's code.
TEST_F(ServerStart, ADeviceThatDoesNotAnswerAtTheStartIsSaidSoInWords) {
  stopServerCleanly();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testsupport::freeze(device->pid()));
  startServerWithoutClient();
  if (HasFatalFailure()) return;
  for (const std::string& name : networked())
    ASSERT_TRUE(server->waitForLine("[ALERT] Device " + name + " not restored (")) << server->tail();
  // A bound a loaded machine keeps with room to spare (each device is told
  // once its first contact waited out its 2 s), well under the 16 s that
  // the K93's eight boards alone take when each waits out its time-out in
  // turn before any contact begins. Counted from the first device's
  // connection: what the server does before it (reading its description,
  // bringing up its services) takes 10 s and more on a loaded machine under
  // a sanitizer, and is not the devices'.
  constexpr int64_t kToldWithinMs = 12000;
  const std::vector<std::string> contacts = linesWith(" device service: connected to ");
  ASSERT_FALSE(contacts.empty()) << server->tail();
  const int64_t start = testsupport::stampMs(contacts.front());
  std::cout << "[unanswered start] each device told, ms after the first device's connection:";
  for (const std::string& name : networked()) {
    SCOPED_TRACE(name);
    const std::string line = linesWith("[ALERT] Device " + name + " not restored (").front();
    const int64_t after = testsupport::stampMs(line) - start;
    std::cout << " " << name << " " << after;
    EXPECT_LT(after, kToldWithinMs) << line;
    // The figure in whole tenths of a second.
    std::smatch waited;
    ASSERT_TRUE(std::regex_search(line, waited,
                                  std::regex(name + R"( did not answer within (\d+(\.\d)?) s\))")))
        << line;
    EXPECT_GE(std::stod(waited[1].str()), 2.0) << line;
    EXPECT_LE(std::stod(waited[1].str()) * 1000, static_cast<double>(after)) << line;
  }
  std::cout << "\n";
  // Several attempts fail while it stays frozen (one a second): each
  // device said once.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  kill(device->pid(), SIGCONT);
  std::vector<std::string> said;
  for (const std::string& name : networked()) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(server->waitForLine("[ALERT] Device " + name + " restored")) << server->tail();
    const std::vector<std::string> alerts = linesWith("[ALERT] Device " + name + " not restored (");
    EXPECT_EQ(alerts.size(), 1u) << ::testing::PrintToString(alerts);
    for (const std::string& line : alerts) said.push_back(testsupport::unstampedLine(line));
  }
  client = newClient();
  ASSERT_TRUE(readsClear(*client, "r36_initiate", "0"));

  // Killed: the restore finds no program to connect to.
  const size_t before = server->texts().size();
  device->Stop(SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        const auto lines = server->texts();
        for (size_t i = before; i < lines.size(); ++i)
          if (lines[i].find("[ALERT] Device k93 not restored (") != std::string::npos) return true;
        return false;
      },
      kBound))
      << server->tail();
  const std::vector<std::string> texts = server->texts();
  for (size_t i = before; i < texts.size(); ++i) {
    if (texts[i].find(" not restored (") == std::string::npos) continue;
    said.push_back(texts[i]);
    EXPECT_NE(texts[i].find("no connection to "), std::string::npos) << texts[i];
    EXPECT_EQ(texts[i].find("Client not initialized"), std::string::npos) << texts[i];
  }
  std::cout << "[unanswered start, loss] lines:\n";
  for (const std::string& line : said) std::cout << "  " << line << "\n";
}

}  // namespace
}  // namespace serverstarttest_cpp
}  // namespace installation
