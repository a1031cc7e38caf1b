// The shipped simulated installation (the device program on
// config/installation-devices.xml, ostroserver on config/installation.xml, in
// a network namespace of the test's own) watched by a real pyepics client:
// a board's or device's readings post only samples it took, so a monitor of
// one that does not acquire hears nothing new; and the texts an operator
// meets at its start and at a refused configuration name what they are
// about.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "InstallationFixture.h"

namespace readingstest_cpp {

namespace {

using namespace installation;

// The Q77's wire initiates its board itself, and the board samples at every
// pass of the K93's loops: each event of its currents is one post of the
// K93 with a new sample. The windows below count these, not seconds.
const char* const kClock = "q77_current";
// Posts a reading of a board that does not acquire is watched over.
constexpr size_t kWindow = 20;
// Posts that may still carry a sample the board took before its stop was
// answered.
constexpr size_t kSettle = 5;

// The device program alone at the set-up: each test starts the server.
class InstallationSamples : public Installation {
 protected:
  void SetUp() override {
    startsServer = false;
    Installation::SetUp();
  }

  // The events a monitor has had so far.
  size_t events(const std::string& name) {
    const std::string answer = client->call("events " + name + " 0");
    if (answer.rfind("values=", 0) != 0) return 0;
    if (answer.size() == 7) return 0;
    size_t n = 1;
    for (char ch : answer)
      if (ch == '|') ++n;
    return n;
  }
  // Every device the server restores at its start is in service: until
  // then its readings are in alarm, and the end of the alarm is an event of
  // its own, which a loaded machine may bring late.
  bool allInService() {
    const std::string head = "Devices to restore before their writes are taken: ";
    if (!server->waitForLine(head)) return false;
    std::string list;
    for (const std::string& text : server->texts())
      if (text.find(head) != std::string::npos) list = text.substr(text.find(head) + head.size());
    std::istringstream names(list);
    for (std::string name; std::getline(names, name, ',');) {
      name.erase(0, name.find_first_not_of(' '));
      if (!name.empty() && !server->waitForLine("Device " + name + " in service")) return false;
    }
    return true;
  }
  // Waits for `posts` more events of the clock; false past the bound.
  bool posts(size_t count) {
    const size_t until = events(kClock) + count;
    return eventually([&] { return events(kClock) >= until; }, kBound);
  }
};

struct reading {
  const char* name;
  const char* count;     // the elements monitored ("" for one value)
  const char* initiate;  // the channel that starts its acquisition ("": none does)
};

// Every streaming reading of the installation's boards and networked devices.
const reading kReadings[] = {
    {"y2_in1", "", "y2_initiate"},
    {"y2_in2", "", "y2_initiate"},
    {"y8_in1", "", "y8_initiate"},
    {"y8_in2", "", "y8_initiate"},
    {"r14_in1", "", "r14_initiate"},
    {"qd9_current", "", "qd9_initiate"},
    {"qd9_triggers", "", "qd9_initiate"},
    {"l6_adc1", "", "l6_initiate"},
    {"l6_field1", "", "l6_initiate"},
    {"l3_in1", "", ""},
    {"l3_in2", "", ""},
    {"r36_current1", "", "r36_initiate"},
    {"r36_bias", "", "r36_initiate"},
    {"r36_data", " 17", "r36_initiate"},
    {"r88x_data", " 4", "r88x_initiate"},
    {"q51_adc1", "", "q51_initiate"},
    {"q51_current", " 135", "q51_initiate"},
};

// Not acquiring: a monitor has its first event (the value at subscription)
// and nothing more over a window of posts. Acquiring: events flow. Stopped
// (initiate 0): nothing more once the samples in flight are in.
TEST_F(InstallationSamples, AReadingPostsOnlySamplesItsBoardOrDeviceTook) {
  ASSERT_TRUE(startServer()) << server->tail() << device->Tail();
  ASSERT_EQ(client->call("monitor " + std::string(kClock) + " 6"), "ok");
  for (const reading& r : kReadings)
    ASSERT_EQ(client->call(std::string("monitor ") + r.name + " 6" + r.count), "ok") << r.name;
  // Every subscription has its first event, and the K93 posts.
  for (const reading& r : kReadings)
    EXPECT_TRUE(eventually([&] { return events(r.name) >= 1; }, kBound)) << r.name;
  ASSERT_TRUE(allInService()) << server->tail();
  ASSERT_TRUE(posts(kSettle));

  std::map<std::string, size_t> before;
  for (const reading& r : kReadings) before[r.name] = events(r.name);
  ASSERT_TRUE(posts(kWindow));
  for (const reading& r : kReadings)
    EXPECT_EQ(events(r.name), before[r.name]) << r.name << " posted though nothing acquires";

  // Started: each posts its samples.
  std::map<std::string, bool> started;
  for (const reading& r : kReadings) {
    if (!*r.initiate || started[r.initiate]) continue;
    started[r.initiate] = true;
    // Writes are refused until the server has the K93 in service, which a
    // loaded machine may take longer to reach than the window above.
    EXPECT_TRUE(eventually(
        [&] { return client->call(std::string("putw ") + r.initiate + " 5 1") == "status=1"; },
        kBound))
        << r.initiate;
  }
  for (const reading& r : kReadings) before[r.name] = events(r.name);
  for (const reading& r : kReadings) {
    SCOPED_TRACE(r.name);
    if (*r.initiate) {
      EXPECT_TRUE(eventually([&] { return events(r.name) >= before[r.name] + 3; }, kBound));
    }
  }
  // L3: no channel starts it, so it never posts a sample.
  for (const reading& r : kReadings) {
    if (!*r.initiate) {
      EXPECT_EQ(events(r.name), before[r.name]) << r.name;
    }
  }

  // Stopped: once the samples it took before the stop are in, nothing more.
  started.clear();
  for (const reading& r : kReadings) {
    if (!*r.initiate || started[r.initiate]) continue;
    started[r.initiate] = true;
    EXPECT_EQ(client->call(std::string("putw ") + r.initiate + " 5 0"), "status=1") << r.initiate;
  }
  ASSERT_TRUE(posts(kSettle));
  for (const reading& r : kReadings) before[r.name] = events(r.name);
  ASSERT_TRUE(posts(kWindow));
  for (const reading& r : kReadings)
    EXPECT_EQ(events(r.name), before[r.name]) << r.name << " posted after its stop";
}

// The Y8's clock set back 30 s a few seconds into its acquisition, its
// sample number going on (x5device --clock-back): its readings go on as a
// new run of it, said in one line, never held back until its clock catches
// up.
class ClockSteppingBack : public Installation {
 protected:
  void SetUp() override {
    deviceOptions = {"--clock-back", "y8", "30", "3000"};
    Installation::SetUp();
  }
};

TEST_F(ClockSteppingBack, ABoardWhoseClockStepsBackPostsOnAsANewRunSaidInOneLine) {
  ASSERT_TRUE(initiated(*client, "y8", "y8_in2"));
  ASSERT_EQ(client->call("monitor y8_in2 6"), "ok");
  ASSERT_TRUE(device->WaitForLine("clock back for y8")) << device->Tail();
  // Back by the step, less the time between the two samples either side.
  EXPECT_TRUE(server->waitForLine("y8: its clock went back ")) << server->tail();
  EXPECT_TRUE(server->hasLine(" s; its samples are shown from there as a new run"));
  // Its samples go on from there: a window of them long after the step.
  const auto eventsNow = [&] {
    const std::string answer = client->call("events y8_in2 0");
    return static_cast<size_t>(std::count(answer.begin(), answer.end(), '|'));
  };
  const size_t after = eventsNow();
  EXPECT_TRUE(eventually([&] { return eventsNow() >= after + 10; }, kBound));
  EXPECT_EQ(server->countLines("its clock went back"), 1u) << server->tail();
}

// Texts an operator meets name the device and what failed: a command a
// simulated device does not take at the start (no bare device text), a
// configuration file that cannot be loaded (the channel shows "failure"), a
// configuration parameter the description names that its device lacks.
TEST_F(InstallationSamples, TextsNameTheDeviceAndWhatFailed) {
  const std::string bareText = "ERROR: Command does not exist.";
  const std::string dosimetry =
      "Device q51 did not take the zero dosimetry settings sent at its first output record "
      "(Q51_SetDosimetry): -113 ERROR: Command does not exist.";
  ASSERT_TRUE(startServer()) << server->tail() << device->Tail();
  EXPECT_TRUE(server->waitForLine(dosimetry)) << server->tail();
  for (const std::string& text : server->texts()) EXPECT_NE(text, bareText);

  // A file that is not there: refused, saying why, and the channel shows
  // "failure" in place of what it showed.
  EXPECT_EQ(valueOf(client->call("get q51_configure 0")), "InputFileName");
  const std::string line =
      "Write refused - channel: q51_configure - value: \"nosuchfile\" - Error parsing XML file: "
      "\"nosuchfile.xml\": ";
  EXPECT_NE(client->call("putw q51_configure 0 nosuchfile"), "status=1");
  EXPECT_TRUE(eventually([&] { return server->hasLine(line); }, kBound)) << server->tail();
  std::string shown;
  EXPECT_TRUE(eventually(
      [&] {
        shown = client->call("get q51_configure 0");
        return valueOf(shown) == "failure";
      },
      kBound))
      << shown;
}

TEST_F(InstallationSamples, AConfigurationParameterItsDeviceLacksStopsTheStartNamingIt) {
  std::ifstream in(description);
  std::stringstream text;
  text << in.rdbuf();
  std::string xml = text.str();
  const std::string j84 = "<loopcontroller type=\"J84\" name=\"j84\"";
  const size_t at = xml.find('>', xml.find(j84));
  ASSERT_NE(at, std::string::npos);
  xml.insert(at + 1,
             "\n<configurations>\n<configuration name=\"bogus\" value=\"1\"/>\n"
             "</configurations>");
  std::ofstream(description) << xml;
  launchServer();
  EXPECT_TRUE(server->waitForLine(
      "[EXCEPTION] Error - <configuration> node contains invalid configuration parameter : "
      "bogus (j84 has no such parameter)"))
      << server->tail();
  EXPECT_FALSE(server->hasLine("Vantor system successfully started"));
}

}  // namespace

}  // namespace readingstest_cpp
