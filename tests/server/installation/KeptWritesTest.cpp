// The operator's record on the simulated installation (rpcbind, x5device and
// ostroserver as processes in a network namespace of the test's own, pyepics
// clients on 127.0.0.1): with the record's disk held (the server's stand-in),
// a device's set point and a memory channel written are applied and shown at
// once and answered once the file holds them (or the record's stall bound
// passed, which it says), while a plain put and a get behind it wait for
// nothing; and a write the device may still apply, made
// while the device's other channels are written and taken, never leaves an
// entry that a server killed in its next restore, both programs then started
// afresh, takes over the device's newer writes; and a set point the record
// holds beyond limits tightened since is never written to the device again.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Freeze.h"
#include "InstallationFixture.h"
#include "KELTimer.h"
#include "LoopbackEnv.h"
#include "StampedLines.h"
#include "WatchEvents.h"

namespace installation {
namespace keptwritestest_cpp {
namespace {

// The record's file: "logs/<description's name>.record".
std::string recordText(const fs::path& dir) {
  std::ifstream in(dir / "logs" / "installation.record");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The entries of a record's text of that kind ('v', 'f'), by channel: their
// order and value ("1" of "digital 1 1").
struct entry {
  uint64_t order = 0;
  std::string value;
};
std::map<std::string, entry> entriesOf(const std::string& text, char kind) {
  std::map<std::string, entry> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string k, channel, type, valueKind;
    entry e;
    if (!(words >> k >> e.order >> channel >> type >> valueKind >> e.value) || k.size() != 1 ||
        k[0] != kind)
      continue;
    out[channel] = e;
  }
  return out;
}

// The installation started with the record's disk held whenever the test
// makes the file `hold`.
class InstallationOfAHeldRecord : public Installation {
 protected:
  void SetUp() override {
    hold = dir.path() / "hold";
    env = std::make_unique<testsupport::ScopedEnv>(std::vector<std::pair<std::string, std::string>>{
        {"OSTRO_TEST_RECORD_HOLD", hold.string()}});
    Installation::SetUp();
  }
  void TearDown() override {
    fs::remove(hold);
    Installation::TearDown();
    env.reset();
  }
  fs::path hold;
  std::unique_ptr<testsupport::ScopedEnv> env;
};

TEST_F(InstallationOfAHeldRecord, WritesAreShownAtOnceAndAnsweredOnceTheFileHoldsThem) {
  ASSERT_TRUE(writeUntil(*client, "putw y8_out1 6 0.5",
                         [&] { return valueOf(client->call("get y8_out1 6")) == "0.5"; }));
  std::unique_ptr<PyCaClient> device = newClient(), memory = newClient();
  ASSERT_EQ(device->call("connect y8_out1").rfind("native=", 0), 0u);
  ASSERT_EQ(memory->call("connect free1").rfind("native=", 0), 0u);
  ASSERT_EQ(client->call("connect pid_sp").rfind("native=", 0), 0u);

  std::ofstream(hold).close();
  auto set = std::async(std::launch::async, [&] { return device->call("putw y8_out1 6 1.5"); });
  auto kept = std::async(std::launch::async, [&] { return memory->call("putw free1 6 2.5"); });
  // The device took its set point and the memory channel holds its value:
  // both shown to another client while their answers wait.
  EXPECT_TRUE(eventually([&] { return valueOf(client->call("get y8_out1 6")) == "1.5"; }, kBound));
  EXPECT_TRUE(eventually([&] { return valueOf(client->call("get free1 6")) == "2.5"; }, kBound));
  // A plain put and a get behind it (caput's order) wait for nothing.
  EXPECT_EQ(client->call("caput pid_sp 6 4.5"), "value=4.5");
  // Not answered while the replacement waits, unless the record stalled
  // (its bound passed), which it says.
  for (auto* answer : {&set, &kept})
    if (answer->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      // It answers what waited just before it logs that: the line may come
      // moments after.
      const int64_t seen = testsupport::stampMs(KELTimer::GetDateString());
      const int64_t stalled =
          server->stampOf("cannot be written (the disk has not finished writing it");
      EXPECT_TRUE(stalled >= 0 && stalled <= seen + 500)
          << "answered while the record's disk is held, before its stall bound";
    }
  fs::remove(hold);
  EXPECT_EQ(set.get(), "status=1");
  EXPECT_EQ(kept.get(), "status=1");
  std::string text;
  EXPECT_TRUE(eventually(
      [&] {
        text = recordText(dir.path());
        return text.find(" y8_out1 analog 6 1.5\n") != std::string::npos &&
               text.find(" free1 analog 6 2.5\n") != std::string::npos;
      },
      kBound))
      << text;
}

TEST_F(InstallationOfAQuietK93, AWriteTheDeviceMayStillApplyNeverTakesOverItsDevicesNewerWrites) {
  const std::vector<std::string> outputs = {"y8_dout1", "p66_relay3"};
  for (const std::string& name : outputs)
    ASSERT_TRUE(writeUntil(*client, "putw " + name + " 5 0",
                           [&] { return valueOf(client->call("get " + name + " 5")) == "0"; }));
  std::vector<std::unique_ptr<PyCaClient>> writers;
  for (const char* name : {"y8_out1", "y8_dout1", "p66_relay3"}) {
    writers.push_back(newClient());
    ASSERT_EQ(writers.back()->call(std::string("connect ") + name).rfind("native=", 0), 0u);
  }
  // Frozen: the Y8's set point goes out and is not answered, refused "the
  // device may still apply it", while the device's other outputs are
  // written (refused as the K93 is found lost).
  const size_t skip = server->texts().size();
  const size_t restoredBefore = server->countLines("[ALERT] Device k93 restored");
  const size_t unread = k93Connections().unread;
  ASSERT_TRUE(testsupport::freeze(device->pid()));
  // Awaited longer than a put's own wait: its deadline is the K93's.
  ASSERT_EQ(writers[0]->call("putseq y8_out1 6 1 2.5 0"), "ok");
  ASSERT_TRUE(eventually([&] { return k93Connections().unread > unread; }, kBound));
  std::vector<std::future<std::string>> others;
  for (size_t i = 0; i < outputs.size(); ++i)
    others.push_back(std::async(std::launch::async, [&, i] {
      return writers[i + 1]->call("putw " + outputs[i] + " 5 1");
    }));
  for (auto& answer : others) EXPECT_EQ(answer.get(), "status=160");
  const std::vector<put> unanswered = puts(writers[0]->call("seqdone 1 " + std::to_string(kBound)));
  ASSERT_EQ(unanswered.size(), 1u);
  EXPECT_EQ(unanswered[0].status, "160");
  ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually(
      [&] { return server->countLines("[ALERT] Device k93 restored") > restoredBefore; }, kBound))
      << server->tail();
  const std::vector<refusal> y8 = refusals(server->texts(), skip, "y8_out1");
  ASSERT_EQ(y8.size(), 1u);
  ASSERT_NE(y8[0].why.find("the device may still apply it"), std::string::npos) << y8[0].why;
  // A write in flight is only a write the client was told the device may
  // still apply, with the value it wrote.
  const std::vector<std::string> texts = server->texts();
  for (const auto& [channel, flight] : entriesOf(recordText(dir.path()), 'f')) {
    bool said = false;
    for (const refusal& r : refusals(texts, skip, channel))
      said = said || (r.why.find("the device may still apply it") != std::string::npos &&
                      same(r.value, flight.value));
    EXPECT_TRUE(said) << channel << " " << flight.value << " in flight, never refused so";
  }
  // The operator's newer writes, taken.
  for (const std::string& name : outputs)
    ASSERT_TRUE(writeUntil(*client, "putw " + name + " 5 1",
                           [&] { return valueOf(client->call("get " + name + " 5")) == "1"; }));

  // The device program started again and the server killed in the restore
  // that follows; then both programs started afresh.
  const size_t registered = server->countLines("AddHostToUpdateList() success: k93");
  device->Stop(SIGKILL);
  startDevices();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(eventually(
      [&] { return server->countLines("AddHostToUpdateList() success: k93") > registered; },
      kBound))
      << server->tail();
  client.reset();
  server->signal(SIGKILL);
  ASSERT_EQ(server->waitForExit(), 128 + SIGKILL);
  // A write taken ends its channel's write in flight: no older one is left.
  const std::string left = recordText(dir.path());
  const auto values = entriesOf(left, 'v');
  for (const auto& [channel, flight] : entriesOf(left, 'f')) {
    const auto taken = values.find(channel);
    EXPECT_TRUE(taken == values.end() || taken->second.order < flight.order)
        << channel << " in flight beside a newer write taken:\n"
        << left;
  }
  device->Stop(SIGKILL);
  startDevices();
  if (HasFatalFailure()) return;
  launchServer();
  ASSERT_TRUE(server->waitForLine("Vantor system successfully started")) << server->tail();
  client = newClient();
  // Watched from the first event of each: never 0 without an alarm.
  std::unique_ptr<PyCaClient> watcher = newClient();
  for (const std::string& name : outputs) {
    ASSERT_EQ(watcher->call("prewatch " + name + " " + name + " 5"), "ok");
    ASSERT_EQ(watcher->call("connect " + name).rfind("native=", 0), 0u);
  }
  for (const std::string& name : outputs) {
    SCOPED_TRACE(name);
    std::map<std::string, std::string> f;
    EXPECT_TRUE(eventually(
        [&] {
          f = fields(client->call("get " + name + " " + std::to_string(kTimeDouble)));
          return at(f, "severity") == "0" && at(f, "value") == "1";
        },
        kBound))
        << "reads " << at(f, "value") << " severity " << at(f, "severity");
    for (const testsupport::WatchEvent& e :
         testsupport::watchEvents(watcher->call("events " + name + " 1")))
      EXPECT_FALSE(e.severity == 0 && e.number() == 0) << "shown 0 without alarm: " << e.text;
    bool writtenAgain = false;
    for (const std::string& line : server->texts())
      writtenAgain =
          writtenAgain || (line.find("[ALERT] Device k93: its program started again; set points "
                                     "written again: ") != std::string::npos &&
                           line.find(name + " 1") != std::string::npos);
    EXPECT_TRUE(writtenAgain) << "not written again";
  }
}

// The description's limits tightened while the server was down, and both
// programs started afresh: the set point the record holds beyond them is
// never written to the device, the restore's line names it, and it stays in
// alarm until a client writes it.
TEST_F(Installation, ASetPointBeyondLimitsTightenedSinceIsNotWrittenAgain) {
  ASSERT_TRUE(writeUntil(*client, "putw y8_out1 6 5",
                         [&] { return valueOf(client->call("get y8_out1 6")) == "5"; }));
  ASSERT_EQ(stopServer(), 0);
  {
    std::ifstream in(description);
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    const std::string y8 = R"(<channel name="y8_out1" wire="analog_out_1"/>)";
    const size_t at = xml.find(y8);
    ASSERT_NE(at, std::string::npos);
    xml.replace(at, y8.size(),
                R"(<channel name="y8_out1" wire="analog_out_1" limitLow="-2" limitHigh="2"/>)");
    std::ofstream(description) << xml;
  }
  device->Stop(SIGKILL);
  startDevices();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(startServer()) << server->tail();
  ASSERT_TRUE(
      server->waitForLine("[ALERT] Device k93: set points not restored, in alarm until "
                          "written: y8_out1 5"))
      << server->tail();
  const std::string refused =
      "refused: y8_out1 5 (Data outside of soft limits (limitLow: -2 limitHigh: 2))";
  size_t named = 0;
  for (const std::string& line : server->texts())
    named += line.find(
                 "[ALERT] Device k93: its program started again; set points written "
                 "again: ") != std::string::npos &&
             line.find(refused) != std::string::npos;
  EXPECT_EQ(named, 1u) << server->tail();
  // The device holds its own value, shown in alarm.
  auto f = fields(client->call("get y8_out1 " + std::to_string(kTimeDouble)));
  EXPECT_EQ(at(f, "value"), "0");
  EXPECT_NE(at(f, "severity"), "0");
  ASSERT_EQ(client->call("putw y8_out1 6 1.5"), "status=1");
  EXPECT_TRUE(readsAs(*client, "get y8_out1 " + std::to_string(kTimeDouble),
                      [](auto& f) { return at(f, "value") == "1.5" && at(f, "severity") == "0"; }));
}

}  // namespace
}  // namespace keptwritestest_cpp
}  // namespace installation
