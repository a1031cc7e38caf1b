// The real ostroserver on a "dds" description that also serves Channel
// Access: the C peer's channels reach pyepics, pyepics puts reach the peer as
// commands, and a second server hears the first one's commands. Loopback
// only, with a Cyclone configuration of the test's own (the engine's domain
// id stays 0).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "CycloneEnv.h"
#include "DdsPeer.h"
#include "EngineTestSupport.h"
#include "Eventually.h"
#include "Freeze.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "ServerProcess.h"

namespace ddsengineprocesstest_cpp {

namespace {

namespace fs = std::filesystem;
using enginetest::ServerProcess;
using testsupport::eventually;

const char* const kConfig = R"(<system type="dds"><interpreter><devices>
  <epicscas name="cas"/>
  <memblock name="mb" type="memblock" size="3"><channels>
    <channel name="aout" wire="analog_out_1" units="V"/>
    <channel name="ain" wire="analog_in_1"/>
    <channel name="bin" wire="analog_in_2"/>
    <channel name="cin" wire="analog_in_3"/>
    <channel name="sin" wire="string_in_1"/>
  </channels></memblock>
</devices></interpreter></system>)";

// Channels silent for a second count as lost.
const char* const kWatched = R"(<system type="dds" updateTimeout="1000"><interpreter><devices>
  <epicscas name="cas"/>
  <memblock name="mb" type="memblock" size="2"><channels>
    <channel name="aout" wire="analog_out_1"/>
    <channel name="ain" wire="analog_in_1"/>
  </channels></memblock>
</devices></interpreter></system>)";

// Silent for 300 ms: lost, so that many returns from a silence take little time.
const char* const kQuick = R"(<system type="dds" updateTimeout="300"><interpreter><devices>
  <epicscas name="cas"/>
  <memblock name="mb" type="memblock" size="2"><channels>
    <channel name="aout" wire="analog_out_1"/>
    <channel name="ain" wire="analog_in_1"/>
  </channels></memblock>
</devices></interpreter></system>)";

// A digital and an integer channel, for kinds they cannot show.
const char* const kKinds = R"(<system type="dds"><interpreter><devices>
  <epicscas name="cas"/>
  <memblock name="mb" type="memblock" size="1"><channels>
    <channel name="din" wire="digital_in_1"/>
    <channel name="nin" wire="int_in_1"/>
  </channels></memblock>
</devices></interpreter></system>)";

// Without a Channel Access server: the second node, which logs what it hears.
const char* const kListener = R"(<system type="dds" logSamples="true"><interpreter><devices>
  <memblock name="mb" type="memblock" size="1"><channels>
    <channel name="aout" wire="analog_out_1"/>
  </channels></memblock>
</devices></interpreter></system>)";

const char* const kStarted = "OSTRO DDS service channels resest update timers";

// The alarm a Channel Access read shows, as "severity=N status=N".
const std::string kNoAlarm = "severity=0 status=0";
const std::string kCommInvalid = "severity=3 status=9";
const std::string kUndefined = "severity=3 status=17";

std::string wordOf(const std::string& answer, const std::string& key) {
  const size_t at = answer.find(" " + key + "=");
  if (at == std::string::npos) return key + "=?";
  const size_t end = answer.find(' ', at + 1);
  return answer.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

class DdsEngineProcessTest : public ::testing::Test {
 protected:
  void SetUp() override { m_dir = testsupport::makeTempDir(); }
  void TearDown() override {
    m_client.reset();
    m_servers.clear();
    m_peer.reset();
    fs::remove_all(m_dir);
  }

  // Its standard error among its lines: what it writes there shows.
  ServerProcess& start(const std::string& text) {
    // The client before the server it reads: one that takes seconds to start
    // on a loaded machine would let channels fall silent under a test that
    // has just given them a sample.
    if (text.find("<epicscas") != std::string::npos) client();
    const fs::path dir = m_dir / ("node" + std::to_string(m_servers.size()));
    fs::create_directories(dir);
    std::ofstream(dir / "system.xml") << text;
    m_servers.push_back(std::make_unique<ServerProcess>(
        dir, std::vector<std::string>{(dir / "system.xml").string()}, true));
    if (!m_servers.back()->waitForLine(kStarted)) {
      ADD_FAILURE() << "the server did not start";
      for (const auto& line : m_servers.back()->texts()) std::cerr << line << "\n";
    }
    return *m_servers.back();
  }
  testsupport::DdsPeer& peer() {
    if (!m_peer) m_peer = std::make_unique<testsupport::DdsPeer>();
    return *m_peer;
  }
  testsupport::PyCaClient& client() {
    if (!m_client)
      m_client = std::make_unique<testsupport::PyCaClient>(m_ca.port(), m_ca.repeater());
    return *m_client;
  }
  // Asks until the answer is the expected one (a sample may still travel).
  bool eventuallyAnswers(const std::string& command, const std::string& answer) {
    return eventually([&] { return client().call(command) == answer; }, 60);
  }
  std::string alarmOf(const std::string& name) {
    const std::string answer = client().call("get " + name + " 20");
    return wordOf(answer, "severity") + " " + wordOf(answer, "status");
  }
  bool stopsCleanly(ServerProcess& server) {
    server.signal(SIGTERM);
    const int status = server.waitForExit();
    if (status != 0) std::cerr << "exit status " << status << ":\n" << server.tail() << "\n";
    return status == 0;
  }
  // The commands a listening server has logged, once it hears the first
  // server's (until the two have found each other a command may go unheard);
  // 0 if it never does.
  static size_t commandsHeard(ServerProcess& listener) { return listener.countLines(kHeard); }
  // The listener tells a command it heard once its dispatch thread has it,
  // after the writer had the acknowledgement that answered the put: every
  // put taken is waited for, so that none is heard after the count is read.
  size_t heardOnceFound(ServerProcess& listener) {
    size_t taken = 0;
    const bool found = eventually(
        [&] {
          if (client().call("putw aout 6 1") == "status=1") ++taken;
          return commandsHeard(listener) > 0;
        },
        60);
    if (!found || !eventually([&] { return commandsHeard(listener) >= taken; }, 60)) return 0;
    return commandsHeard(listener);
  }
  static constexpr const char* kHeard = "[OSTRO][DSS UPDATE] 'Command'";

  testsupport::CycloneEnv m_dds;
  testsupport::LoopbackEnv m_ca;
  fs::path m_dir;
  std::vector<std::unique_ptr<ServerProcess>> m_servers;
  std::unique_ptr<testsupport::DdsPeer> m_peer;
  std::unique_ptr<testsupport::PyCaClient> m_client;
};

// A publishing node: "ain" every 100 ms until it is stopped.
class Publisher {
 public:
  explicit Publisher(testsupport::DdsPeer& peer) : m_thread([this, &peer] { run(peer); }) {}
  ~Publisher() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
  }

 private:
  void run(testsupport::DdsPeer& peer) {
    for (int n = 0;; ++n) {
      peer.send("channel ain 0 " + std::to_string(1000 + n) + " 0 V 6 " + std::to_string(n % 50));
      std::unique_lock<std::mutex> lock(m_mutex);
      if (m_wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return m_stop; })) return;
    }
  }

  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_stop = false;
  std::thread m_thread;
};

double stampOf(const std::string& answer) {
  return answer.rfind("stamp=", 0) == 0 ? std::stod(answer.substr(6)) : -1;
}

TEST_F(DdsEngineProcessTest, MirrorsPeerChannelsToCaClientsAndPutsBecomeCommands) {
  ServerProcess& server = start(kConfig);
  ASSERT_EQ(peer().call("wait-readers channel 1", "readers"), "readers channel 1");
  ASSERT_EQ(peer().call("wait-writers command 1", "writers"), "writers command 1");

  // The value of a valid sample (the CA adapter names no unit of its own).
  peer().call("channel ain 0 100 0 degC 6 21.5", "sent");
  ASSERT_TRUE(eventuallyAnswers("get ain 6", "value=21.5"));

  // The CA time stamp follows the sample's: kept while the sample's stays,
  // moved when it moves.
  const double first = stampOf(client().call("stamp ain"));
  ASSERT_GT(first, 0);
  peer().call("channel ain 0 100 0 degC 6 22.5", "sent");
  ASSERT_TRUE(eventuallyAnswers("get ain 6", "value=22.5"));
  EXPECT_EQ(stampOf(client().call("stamp ain")), first);
  peer().call("channel ain 0 101 0 degC 6 23.5", "sent");
  ASSERT_TRUE(eventuallyAnswers("get ain 6", "value=23.5"));
  EXPECT_GT(stampOf(client().call("stamp ain")), first);

  // A bad status: the value is stored, the stamp kept.
  const double before = stampOf(client().call("stamp ain"));
  peer().call("channel ain 3 555 0 other 6 24.5", "sent");
  ASSERT_TRUE(eventuallyAnswers("get ain 6", "value=24.5"));
  EXPECT_EQ(stampOf(client().call("stamp ain")), before);

  // A batch with a name no channel has: the others are applied.
  peer().call("seq 9 bin=1.5 nochannel=2.5 cin=3.5", "sent seq");
  ASSERT_TRUE(eventuallyAnswers("get cin 6", "value=3.5"));
  EXPECT_EQ(client().call("get bin 6"), "value=1.5");

  // A put is one Command with the tabled fields; a later put's command comes
  // after it, and nothing else in between. A put the peer did not
  // acknowledge within the window is refused, as promised: put again (a
  // loaded machine held the sanitized peer up for seconds). The refused
  // one's command may still reach the peer: one command per put made.
  const size_t from = peer().lineCount();
  size_t puts = 0;
  const auto put = [&](const std::string& value) {
    return eventually(
        [&] {
          ++puts;
          return client().call("putw aout 6 " + value) == "status=1";
        },
        60);
  };
  ASSERT_TRUE(put("5"));
  ASSERT_TRUE(put("6"));
  ASSERT_EQ(peer().waitLine("item name=aout unit=1 kind=6 value=6", from).empty(), false);
  std::vector<std::string> commands, items;
  const auto lines = peer().lines();
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind("command ", 0) == 0) commands.push_back(lines[i]);
    if (lines[i].rfind("item ", 0) == 0) items.push_back(lines[i]);
  }
  EXPECT_GE(commands.size(), 2u);
  EXPECT_LE(commands.size(), puts);
  for (const std::string& command : commands)
    EXPECT_EQ(command, "command key=0 issuer=4 room=0 command=31 op=1 items=1");
  ASSERT_EQ(items.size(), commands.size());
  const std::string five = "item name=aout unit=1 kind=6 value=5";
  const std::string six = "item name=aout unit=1 kind=6 value=6";
  EXPECT_EQ(items.front(), five);
  EXPECT_EQ(items.back(), six);
  const auto firstSix = std::find(items.begin(), items.end(), six);
  EXPECT_TRUE(std::all_of(items.begin(), firstSix, [&](const std::string& i) { return i == five; }));
  EXPECT_TRUE(std::all_of(firstSix, items.end(), [&](const std::string& i) { return i == six; }));

  // The line per sample is off unless the description asks for it.
  EXPECT_FALSE(server.hasLine("[OSTRO][DSS UPDATE] 'Channel'"));
  EXPECT_TRUE(stopsCleanly(server));
}

TEST_F(DdsEngineProcessTest, AChannelReadsUndefinedUntilItsFirstSampleAndLostOnceSilent) {
  // No time-out in the description: the engine's default of 5 s.
  ServerProcess& server = start(kConfig);
  EXPECT_EQ(alarmOf("aout"), kUndefined);
  EXPECT_EQ(alarmOf("ain"), kUndefined);
  ASSERT_EQ(peer().call("wait-readers channel 1", "readers"), "readers channel 1");
  peer().call("channel ain 0 100 0 degC 6 21.5", "sent");
  ASSERT_TRUE(eventually([&] { return alarmOf("ain") == kNoAlarm; }, 60));
  ASSERT_TRUE(eventually([&] { return alarmOf("ain") == kCommInvalid; }, 60));
  // The watchdog's line follows the alarm it raised.
  EXPECT_TRUE(eventually(
      [&] {
        return server.hasLine("DDS: 1 channel silent past 5000 ms (DDS channel update timeout): ain");
      },
      60));
  // Never received: undefined still, not a valid 0, and named as such once,
  // not as silent. (ain is among them where its first sample came later
  // than that, as on a loaded machine.)
  EXPECT_EQ(alarmOf("aout"), kUndefined);
  std::multiset<std::string> unheard;
  for (const std::string& line : server.texts()) {
    const std::string said = " had no value 5000 ms after the start:";
    const size_t at = line.find(said);
    if (at == std::string::npos) continue;
    std::istringstream names(line.substr(at + said.size()));
    for (std::string name; names >> name;) unheard.insert(name);
  }
  unheard.erase("ain");
  EXPECT_EQ(unheard, (std::multiset<std::string>{"aout", "bin", "cin", "sin"})) << server.tail();
  EXPECT_EQ(server.countLines("silent past"), 1u);
  peer().call("channel ain 0 101 0 degC 6 22.5", "sent");
  ASSERT_TRUE(eventually([&] { return alarmOf("ain") == kNoAlarm; }, 60));
  EXPECT_TRUE(server.waitForLine("DDS: 1 channel updating again: ain"));
  EXPECT_TRUE(stopsCleanly(server));
}

TEST_F(DdsEngineProcessTest, APausedOrKilledPublisherPutsItsChannelsInAlarmAndWritesAreRefused) {
  ServerProcess& server = start(kWatched);
  ASSERT_EQ(peer().call("wait-readers channel 1", "readers"), "readers channel 1");
  ASSERT_EQ(peer().call("wait-writers command 1", "writers"), "writers command 1");
  auto publisher = std::make_unique<Publisher>(peer());
  ASSERT_TRUE(eventually([&] { return alarmOf("ain") == kNoAlarm; }, 60));
  ASSERT_EQ(client().call("watch w ain 5"), "ok");  // value and alarm events
  // Taken (put again if the peer, held up on a loaded machine, did not
  // acknowledge within the window), and every command before it told.
  ASSERT_TRUE(eventuallyAnswers("putw aout 6 1", "status=1"));
  ASSERT_FALSE(peer().waitLine("item name=aout unit=1 kind=6 value=1").empty());
  const size_t paused = peer().lineCount();

  // Paused: silent past its time-out, and deaf to commands.
  peer().stop();
  ASSERT_TRUE(eventually([&] { return alarmOf("ain") == kCommInvalid; }, 60));
  EXPECT_NE(client().call("putw aout 6 7"), "status=1");
  EXPECT_TRUE(server.waitForLine("no DDS node acknowledged the command within 500 ms"));
  peer().resume();
  ASSERT_TRUE(eventually([&] { return alarmOf("ain") == kNoAlarm; }, 60)) << server.tail();
  // The refused command was on its way: it arrives, older than the window
  // by its stamp, and the peer drops it.
  EXPECT_FALSE(peer().waitLine("expired command age_ms=", paused).empty());
  // Commands arrive in order: once a later one is there, the refused one
  // would have been too. It came expired and was not applied.
  const size_t from = peer().lineCount();
  ASSERT_TRUE(eventually([&] { return client().call("putw aout 6 9") == "status=1"; }, 60));
  EXPECT_FALSE(peer().waitLine("item name=aout unit=1 kind=6 value=9", from).empty());
  for (const std::string& line : peer().linesStarting("item name=aout"))
    EXPECT_NE(line, "item name=aout unit=1 kind=6 value=7");
  // A subscriber saw the alarm come and go.
  const std::string events = client().call("events w 1");
  const size_t invalid = events.find("/3/9/");
  ASSERT_NE(invalid, std::string::npos) << events;
  EXPECT_NE(events.find("/0/0/", invalid), std::string::npos) << events;

  // Killed: lost again; once its lease has run out no node takes commands.
  publisher.reset();
  kill(peer().pid(), SIGKILL);
  m_peer.reset();
  ASSERT_TRUE(eventually([&] { return alarmOf("ain") == kCommInvalid; }, 60));
  EXPECT_NE(client().call("putw aout 6 8"), "status=1");
  ASSERT_TRUE(eventually(
      [&] {
        EXPECT_NE(client().call("putw aout 6 8"), "status=1");
        return server.hasLine("no DDS node takes commands");
      },
      60));

  // Restarted: back, and its commands with it.
  publisher = std::make_unique<Publisher>(peer());
  ASSERT_TRUE(eventually([&] { return alarmOf("ain") == kNoAlarm; }, 60));
  ASSERT_TRUE(eventually([&] { return client().call("putw aout 6 10") == "status=1"; }, 60));
  publisher.reset();
  EXPECT_TRUE(stopsCleanly(server));
}

TEST_F(DdsEngineProcessTest, ASecondServerHearsTheFirstOnesCommands) {
  ServerProcess& first = start(kConfig);
  ServerProcess& second = start(kListener);
  const size_t before = heardOnceFound(second);
  ASSERT_GT(before, 0u);
  // Three puts taken. One refused (not acknowledged within the window on a
  // loaded machine) is put again; the listener may still have heard it, in
  // time by its own clock while the acknowledgement came late to the
  // writer. Every put taken is heard, and nothing more than was put.
  size_t made = 0, taken = 0;
  for (int n = 0; n < 3; ++n)
    ASSERT_TRUE(eventually(
        [&] {
          ++made;
          if (client().call("putw aout 6 " + std::to_string(n)) != "status=1") return false;
          ++taken;
          return true;
        },
        60));
  ASSERT_EQ(taken, 3u);
  EXPECT_TRUE(eventually([&] { return commandsHeard(second) >= before + taken; }, 60))
      << second.tail(40);
  EXPECT_LE(commandsHeard(second), before + made) << second.tail(40);
  EXPECT_TRUE(stopsCleanly(second));
  EXPECT_TRUE(stopsCleanly(first));
}

// The events a subscription collected, one "value/severity/status/time" each.
std::vector<std::vector<std::string>> eventsOf(const std::string& answer) {
  std::vector<std::vector<std::string>> events;
  const std::string body = answer.rfind("values=", 0) == 0 ? answer.substr(7) : "";
  std::istringstream all(body);
  for (std::string event; std::getline(all, event, '|');) {
    std::vector<std::string> fields;
    std::istringstream parts(event);
    for (std::string field; std::getline(parts, field, '/');) fields.push_back(field);
    if (fields.size() == 4) events.push_back(fields);
  }
  return events;
}

bool alarmed(const std::vector<std::string>& event) { return event[1] == "3" && event[2] == "9"; }

TEST_F(DdsEngineProcessTest, DoubleAndIntSamplesAreMirroredAndAKindAChannelCannotShowIsAnAlarm) {
  ServerProcess& server = start(kConfig);
  ASSERT_EQ(peer().call("wait-readers channel 1", "readers"), "readers channel 1");
  peer().call("channel ain 0 100 0 V 5 2.25", "sent");
  ASSERT_TRUE(eventuallyAnswers("get ain 6", "value=2.25"));
  EXPECT_EQ(alarmOf("ain"), kNoAlarm);
  peer().call("channel ain 0 101 0 V 7 -7", "sent");
  ASSERT_TRUE(eventuallyAnswers("get ain 6", "value=-7"));
  peer().call("channel cin 0 101 0 V 9 12", "sent");  // a short
  ASSERT_TRUE(eventuallyAnswers("get cin 6", "value=12"));

  // A text for an analog channel: in alarm, its last value kept, one line
  // however often it comes; never given a value, it stays undefined.
  for (int n = 0; n < 3; ++n) {
    peer().call("channel ain 0 102 0 V A 3.5", "sent");
    peer().call("channel bin 0 102 0 V A 4.5", "sent");
  }
  const std::string line =
      "DDS: channel ain (analog) cannot show a sample of kind string: in alarm until a sample "
      "it can show";
  ASSERT_TRUE(server.waitForLine(line));
  EXPECT_TRUE(eventually([&] { return alarmOf("ain") == kCommInvalid; }, 60));
  EXPECT_EQ(client().call("get ain 6"), "value=-7");
  EXPECT_EQ(alarmOf("bin"), kUndefined);
  peer().call("channel ain 0 103 0 V 6 1.5", "sent");
  ASSERT_TRUE(eventuallyAnswers("get ain 6", "value=1.5"));
  EXPECT_TRUE(eventually([&] { return alarmOf("ain") == kNoAlarm; }, 60));
  EXPECT_EQ(server.countLines(line), 1u);
  EXPECT_EQ(server.countLines("DDS: channel bin (analog) cannot show a sample of kind string"), 1u);
  EXPECT_FALSE(server.hasLine("log4cxx"));  // nothing on its standard error
  EXPECT_TRUE(stopsCleanly(server));
}

TEST_F(DdsEngineProcessTest, APublisherOrReaderWhoseQosDoesNotMatchIsNamedInOneLine) {
  ServerProcess& server = start(kConfig);
  peer().call("badqos", "badqos ready");
  const std::string publisher =
      "[DDS] DataReader: on_requested_incompatible_qos() called with topic name: Channel - a "
      "writer offers less than this reader requests: DDS_RELIABILITY_QOS_POLICY_ID (11); its "
      "samples are not received";
  ASSERT_TRUE(server.waitForLine(publisher)) << server.tail();
  peer().call("badreader", "badreader ready");
  const std::string reader =
      "[DDS] TopicWriter: on_offered_incompatible_qos() called with topic name: Command - a "
      "reader requests more than this writer offers: DDS_DURABILITY_QOS_POLICY_ID (2); it "
      "receives nothing from this writer";
  ASSERT_TRUE(server.waitForLine(reader)) << server.tail();
  EXPECT_EQ(server.countLines("incompatible"), 2u);
  EXPECT_FALSE(server.hasLine("log4cxx"));
  EXPECT_TRUE(stopsCleanly(server));
}

TEST_F(DdsEngineProcessTest, ASubscriberSeesOneEventIntoASilenceAndOneOutOfIt) {
  ServerProcess& server = start(kWatched);
  ASSERT_EQ(peer().call("wait-readers channel 1", "readers"), "readers channel 1");
  auto publisher = std::make_unique<Publisher>(peer());
  ASSERT_TRUE(eventually([&] { return alarmOf("ain") == kNoAlarm; }, 60));
  ASSERT_EQ(client().call("watch w ain 5"), "ok");  // value and alarm, as camonitor
  ASSERT_FALSE(eventsOf(client().call("events w 1")).empty());
  publisher.reset();
  ASSERT_TRUE(eventually([&] { return alarmOf("ain") == kCommInvalid; }, 60));
  // "aout" speaks once ain is silent, and falls silent a second later: ten
  // ticks of the watchdog at least while ain stays silent.
  peer().call("channel aout 0 50 0 V 6 1", "sent");
  ASSERT_TRUE(server.waitForLine("DDS: 1 channel silent past 1000 ms (DDS channel update "
                                 "timeout): aout"));
  publisher = std::make_unique<Publisher>(peer());
  std::vector<std::vector<std::string>> events;
  size_t into = 0;
  ASSERT_TRUE(eventually(
      [&] {
        events = eventsOf(client().call("events w 1"));
        into = 0;
        while (into < events.size() && !alarmed(events[into])) ++into;
        return into + 1 < events.size();
      },
      60));
  ASSERT_GT(into, 0u);
  // Into the alarm, stamped when it came (a second at least after the last
  // sample), then out of it with the next sample's value; nothing between.
  EXPECT_EQ(events[into][1] + "/" + events[into][2], "3/9");
  EXPECT_EQ(events[into][0], events[into - 1][0]);
  EXPECT_GE(std::stod(events[into][3]) - std::stod(events[into - 1][3]), 0.99);
  EXPECT_EQ(events[into + 1][1] + "/" + events[into + 1][2], "0/0");
  for (size_t i = into + 1; i < events.size(); ++i) EXPECT_FALSE(alarmed(events[i])) << i;
  publisher.reset();
  EXPECT_TRUE(stopsCleanly(server));
}

// The mirroring server itself paused 3 s (past the 1 s time-out), five
// times, while the publisher goes on: whatever it says of the silence is
// what a subscriber sees, in the same order: as many alarm events as "silent
// past" lines, each followed by its return, and as many returns as
// "updating again" lines.
TEST_F(DdsEngineProcessTest, ASilenceLineComesWithItsAlarmWhenTheServerItselfWasPaused) {
  ServerProcess& server = start(kWatched);
  ASSERT_EQ(peer().call("wait-readers channel 1", "readers"), "readers channel 1");
  auto publisher = std::make_unique<Publisher>(peer());
  ASSERT_TRUE(eventually([&] { return alarmOf("ain") == kNoAlarm; }, 60));
  ASSERT_EQ(client().call("watch w ain 5"), "ok");  // value and alarm, as camonitor
  ASSERT_FALSE(eventsOf(client().call("events w 1")).empty());
  for (int pause = 0; pause < 5; ++pause) {
    server.signal(SIGSTOP);
    // The pause is what is tested: 3 s, past the time-out.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    server.signal(SIGCONT);
    ASSERT_TRUE(eventually([&] { return alarmOf("ain") == kNoAlarm; }, 60));
  }
  // Long enough after the last pause for its lines and events to be out.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  publisher.reset();
  const std::vector<std::vector<std::string>> events = eventsOf(client().call("events w 1"));
  std::string shown;
  size_t into = 0, out = 0;
  bool in = false;
  for (const auto& e : events) {
    shown += e[0] + "/" + e[1] + " ";
    if (alarmed(e) && !in) ++into;
    if (!alarmed(e) && in) ++out;
    in = alarmed(e);
  }
  SCOPED_TRACE(shown);
  EXPECT_EQ(into, server.countLines("silent past 1000 ms")) << server.tail();
  EXPECT_EQ(out, server.countLines("updating again: ain")) << server.tail();
  EXPECT_FALSE(in);
  EXPECT_TRUE(stopsCleanly(server));
}

TEST_F(DdsEngineProcessTest, ANodePausedPastTheWindowDropsTheCommandItWasRefused) {
  ServerProcess& first = start(kConfig);
  ServerProcess& second = start(kListener);
  const size_t before = heardOnceFound(second);
  ASSERT_GT(before, 0u);

  // The only node that reads commands is paused: the put is refused, and
  // says that the node may still get it. Paused once every thread of it
  // stopped: kill() only queues the signal, and on a loaded machine the
  // node took a command after it and was stopped before acknowledging it.
  ASSERT_TRUE(testsupport::freeze(second.pid()));
  EXPECT_NE(client().call("putw aout 6 7"), "status=1");
  EXPECT_TRUE(first.waitForLine(
      "Write refused - channel: aout - value: 7 - no DDS node acknowledged the command within "
      "500 ms (a node that was paused may still receive it later, older than 500 ms by its "
      "source time stamp)"));
  // pyepics's own put with wait=True does not tell the refusal.
  EXPECT_EQ(client().call("pyput aout 8"), "ret=1");
  second.signal(SIGCONT);

  // It gets them, late, and drops them with a line each.
  EXPECT_TRUE(second.waitForLine(
      "ms ago, past the 500 ms acknowledgement window (its writer refused it): aout = 7"))
      << second.tail(80) << "\nthe writing node:\n" << first.tail(40);
  EXPECT_TRUE(second.waitForLine(
      "ms ago, past the 500 ms acknowledgement window (its writer refused it): aout = 8"))
      << second.tail(80);
  EXPECT_EQ(commandsHeard(second), before) << second.tail(80);
  // Taken again once it is back.
  ASSERT_TRUE(eventually([&] { return client().call("putw aout 6 9") == "status=1"; }, 60));
  EXPECT_TRUE(eventually([&] { return commandsHeard(second) > before; }, 60));
  EXPECT_TRUE(stopsCleanly(second));
  EXPECT_TRUE(stopsCleanly(first));
}

// Out of a silence and out of a bad-status sample, 30 times each: a
// subscriber sees every return as one event carrying the sample that ended
// the alarm, never the value it had in the alarm first with the alarm gone.
//
// Each update waits for the subscriber in a queue of its own: by default a
// PV keeps its newest update alone, and a notify worker held up past the
// time-out on a loaded machine would rightly post only the silence's alarm,
// the clean value it replaced never an event.
TEST_F(DdsEngineProcessTest, AChannelLeavesItsAlarmInOneEventCarryingTheNewValue) {
  const std::string plain = R"(<epicscas name="cas"/>)";
  std::string queued = kQuick;
  queued.replace(queued.find(plain), plain.size(), R"(<epicscas name="cas" aMax="16"/>)");
  ServerProcess& server = start(queued);
  ASSERT_EQ(peer().call("wait-readers channel 1", "readers"), "readers channel 1");
  peer().call("channel ain 0 100 0 V 6 1", "sent");
  ASSERT_TRUE(eventuallyAnswers("get ain 6", "value=1"));
  ASSERT_EQ(client().call("watch w ain 5"), "ok");  // value and alarm, as camonitor
  constexpr int kRounds = 30;
  // Each sample once the subscriber has its predecessor: events the client
  // library coalesces would hide returns.
  const auto send = [&](int status, int n, int value) {
    peer().call("channel ain " + std::to_string(status) + " " + std::to_string(100 + n) +
                    " 0 V 6 " + std::to_string(value),
                "sent");
    const std::string event = "|" + std::to_string(value) + "/";
    return eventually(
        [&] { return ("|" + client().call("events w 1")).find(event) != std::string::npos; }, 60);
  };
  // Every sample's value is its own, so an event of an earlier value shows.
  for (int n = 1; n <= kRounds; ++n) {
    // Silent: the subscriber has the alarm.
    ASSERT_TRUE(eventually(
        [&] {
          const auto events = eventsOf(client().call("events w 1"));
          return !events.empty() && alarmed(events.back());
        },
        60))
        << n;
    ASSERT_TRUE(send(0, n, 1000 + n));
    ASSERT_TRUE(send(3, n, 2000 + n));
    ASSERT_TRUE(send(0, n, 3000 + n));
  }
  const double last = 3000 + kRounds;
  std::vector<std::vector<std::string>> events;
  ASSERT_TRUE(eventually(
      [&] {
        events = eventsOf(client().call("events w 1"));
        return !events.empty() && std::stod(events.back()[0]) == last && !alarmed(events.back());
      },
      60))
      << client().call("events w 1");
  std::set<std::string> seen;
  int fromSilence = 0, fromBadStatus = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const std::string& value = events[i][0];
    if (i > 0 && alarmed(events[i - 1]) && !alarmed(events[i])) {
      EXPECT_EQ(seen.count(value), 0u) << "event " << i << " left the alarm with an old value "
                                       << value << " before the new one";
      const double v = std::stod(value);
      fromSilence += v > 1000 && v < 2000;
      fromBadStatus += v > 3000;
    }
    // A bad-status sample's value comes with its alarm.
    if (std::stod(value) > 2000 && std::stod(value) < 3000) {
      EXPECT_TRUE(alarmed(events[i])) << i;
    }
    seen.insert(value);
  }
  EXPECT_EQ(fromSilence, kRounds) << client().call("events w 1");
  EXPECT_EQ(fromBadStatus, kRounds) << client().call("events w 1");
  EXPECT_TRUE(stopsCleanly(server));
}

// An acknowledged put to an output channel no node publishes: it reads the
// value written without an alarm, at once and while no node publishes it
// (nothing fell silent); once a node does, it is that node's channel.
TEST_F(DdsEngineProcessTest, AnAcknowledgedPutLeavesTheOutputReadableWithoutAnAlarm) {
  ServerProcess& server = start(kQuick);
  ASSERT_EQ(peer().call("wait-readers channel 1", "readers"), "readers channel 1");
  ASSERT_EQ(peer().call("wait-writers command 1", "writers"), "writers command 1");
  EXPECT_EQ(alarmOf("aout"), kUndefined);
  ASSERT_EQ(client().call("watch w aout 5"), "ok");
  // A put the peer did not acknowledge within the window is refused, as
  // promised (a loaded machine may hold the peer up that long): put again.
  // A refused one gives the channel no value.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string answer = client().call("putwget aout 6 108");
        if (answer == "status=1 value=108") return true;
        EXPECT_EQ(alarmOf("aout"), kUndefined) << answer;
        return false;
      },
      60));
  EXPECT_EQ(alarmOf("aout"), kNoAlarm);
  std::vector<std::vector<std::string>> events;
  ASSERT_TRUE(eventually(
      [&] {
        events = eventsOf(client().call("events w 1"));
        return !events.empty() && events.back()[0] == "108";
      },
      60));
  EXPECT_EQ(events.back()[1] + "/" + events.back()[2], "0/0");

  // ain falls silent past the time-out; aout is not named with it.
  peer().call("channel ain 0 100 0 V 6 1", "sent");
  ASSERT_TRUE(
      server.waitForLine("DDS: 1 channel silent past 300 ms (DDS channel update timeout): ain"));
  EXPECT_EQ(server.countLines("silent past"), 1u);
  EXPECT_EQ(client().call("get aout 6"), "value=108");
  EXPECT_EQ(alarmOf("aout"), kNoAlarm);

  // A node publishes it: its value, and silent in its turn.
  peer().call("channel aout 0 100 0 V 6 7", "sent");
  ASSERT_TRUE(eventuallyAnswers("get aout 6", "value=7"));
  ASSERT_TRUE(
      server.waitForLine("DDS: 1 channel silent past 300 ms (DDS channel update timeout): aout"));
  EXPECT_TRUE(stopsCleanly(server));
}

// A number an analog channel cannot hold as it is: in alarm with its line,
// the last value kept; never shown as a valid 0, NaN or infinity. Each ends
// with a sample it can show.
TEST_F(DdsEngineProcessTest, ANumberTheChannelCannotHoldAsItIsIsAMisfit) {
  ServerProcess& server = start(kConfig);
  ASSERT_EQ(peer().call("wait-readers channel 1", "readers"), "readers channel 1");
  peer().call("channel ain 0 100 0 V 6 2.5", "sent");
  ASSERT_TRUE(eventuallyAnswers("get ain 6", "value=2.5"));
  const struct {
    const char* sample;  // kind and value
    const char* what;
  } cases[] = {
      {"5 1e-300", "kind double (1e-300 would read 0 as a float)"},
      {"5 nan", "kind double (nan is not a finite number)"},
      {"6 inf", "kind float (inf is not a finite number)"},
      {"5 -1e39", "kind double (-1e+39 is out of the float range)"},
  };
  int shown = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    peer().call(std::string("channel ain 0 101 0 V ") + c.sample, "sent");
    EXPECT_TRUE(
        server.waitForLine(std::string("DDS: channel ain (analog) cannot show a sample of ") +
                           c.what + ": in alarm until a sample it can show"));
    EXPECT_EQ(alarmOf("ain"), kCommInvalid);
    EXPECT_EQ(client().call("get ain 6"), "value=" + std::to_string(shown) + ".5");
    ++shown;
    peer().call("channel ain 0 102 0 V 6 " + std::to_string(shown) + ".5", "sent");
    ASSERT_TRUE(eventuallyAnswers("get ain 6", "value=" + std::to_string(shown) + ".5"));
    EXPECT_EQ(alarmOf("ain"), kNoAlarm);
  }
  peer().call("channel ain 0 102 0 V 5 7.888609052210118e-31", "sent");  // 2^-100: a float holds it
  ASSERT_TRUE(eventuallyAnswers("get ain 6", "value=7.888609052e-31"));
  EXPECT_EQ(alarmOf("ain"), kNoAlarm);
  EXPECT_TRUE(stopsCleanly(server));
}

// A run of 100 samples of a kind a channel cannot show, each with another
// value (whole numbers past 1 on a digital channel, fractions on an integer
// one): one line naming the channel and the kind, the alarm throughout and
// the last value kept; a sample it can show ends the alarm, and a misfit
// after it is told again.
TEST_F(DdsEngineProcessTest, ARunOfSamplesAChannelCannotShowIsOneLine) {
  ServerProcess& server = start(kKinds);
  ASSERT_EQ(peer().call("wait-readers channel 1", "readers"), "readers channel 1");
  const struct {
    const char* channel;
    const char* first;  // a sample it shows (kind and value), then another
    const char* next;
    const char* misfitKind;
    std::function<std::string(int)> misfit;  // the value of the n-th misfit
    const char* line;
  } cases[] = {
      {"din", "1 1", "1 0", "7", [](int n) { return std::to_string(n + 2); },
       "DDS: channel din (digital) cannot show a sample of kind int (2 is neither 0 nor 1): in "
       "alarm until a sample it can show"},
      {"nin", "7 5", "7 6", "6", [](int n) { return std::to_string(n) + ".5"; },
       "DDS: channel nin (integer) cannot show a sample of kind float (0.5 is not a whole "
       "number): in alarm until a sample it can show"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    const std::string name = c.channel;
    const auto send = [&](const std::string& sample) {
      peer().call("channel " + name + " 0 100 0 - " + sample, "sent");
    };
    const auto valueOf = [](const char* sample) {
      return std::string("value=") + (std::strchr(sample, ' ') + 1);
    };
    send(c.first);
    ASSERT_TRUE(eventuallyAnswers("get " + name + " 5", valueOf(c.first)));
    for (int n = 0; n < 100; ++n) send(std::string(c.misfitKind) + " " + c.misfit(n));
    ASSERT_TRUE(server.waitForLine(c.line));
    EXPECT_EQ(alarmOf(name), kCommInvalid);
    EXPECT_EQ(client().call("get " + name + " 5"), valueOf(c.first));
    // One writer's samples come in order: shown, it came after every misfit.
    send(c.next);
    ASSERT_TRUE(eventuallyAnswers("get " + name + " 5", valueOf(c.next)));
    EXPECT_EQ(alarmOf(name), kNoAlarm);
    const std::string lines = "DDS: channel " + name + " (";
    EXPECT_EQ(server.countLines(lines), 1u) << server.tail();
    send(std::string(c.misfitKind) + " " + c.misfit(0));
    EXPECT_TRUE(eventually([&] { return server.countLines(c.line) == 2; }, 60));
  }
  EXPECT_TRUE(stopsCleanly(server));
}

}  // namespace

}  // namespace ddsengineprocesstest_cpp
