// Writes when the device program is lost or frozen: writes elsewhere are
// taken, each write to a lost device is refused in words (unanswered with its
// wait, or not sent), and none answered done is dropped.

#include <iostream>
#include <set>

#include "Freeze.h"
#include "InstallationFixture.h"
#include "StampedLines.h"

namespace installation {
namespace writesatalosstest_cpp {
namespace {

// The R36 given 10 s to answer a write, not 2: its write waiting at the
// frozen program is the time in which the writes elsewhere are shown taken,
// and a loaded machine's round trips must fit in it.
class InstallationOfAPatientR36 : public Installation {
 protected:
  static constexpr unsigned kR36DeadlineMs = 10000;
  void describe(std::string& xml) override {
    const std::string r36 = "name=\"r36\" ip=\"127.0.0.1\" sn=\"1000003601\" timeout=\"";
    const size_t at = xml.find(r36 + "2000\"");
    ASSERT_NE(at, std::string::npos);
    xml.replace(at + r36.size(), 4, std::to_string(kR36DeadlineMs));
  }
};

// The device program frozen with writes queued for its devices: a write to a
// channel with no device behind it and to an IDevice's set point is taken,
// and reads back, while those writes wait. Each unanswered write is refused
// saying so; the device applies it once thawed, and the channel shows what it
// reports. A loaded machine may find the R36 lost (1 s without a post) before
// its write reaches the device: that write is refused unsent, as not
// reachable, and is not applied once thawed; the scenario is then played
// again, up to kFreezes times, until the R36's write went out.
TEST_F(InstallationOfAPatientR36, WritesElsewhereAreTakenWhileTheDeviceProgramIsFrozen) {
  constexpr int kFreezes = 5;
  PyCaClient& c = *client;
  const std::string unanswered =
      "Write refused - channel: r36_bias_set - value: 0.75 - Error setting R36 bias: no answer "
      "from r36 in the " +
      std::to_string(kR36DeadlineMs / 1000) + " s after its command went out (the write waited ";
  for (int freeze = 1;; ++freeze) {
    SCOPED_TRACE("freeze " + std::to_string(freeze));
    // Also waits out the restore of the devices after a thaw: a write is
    // refused until then.
    ASSERT_TRUE(writeUntil(c, "putw y8_out1 6 0.5",
                           [&] { return at(fields(c.call("get y8_out1 6")), "value") == "0.5"; }));
    ASSERT_TRUE(writeUntil(c, "putw r36_bias_set 6 -2.25", [&] {
      return at(fields(c.call("get r36_bias_set 6")), "value") == "-2.25";
    }));
    // Its channels connected before the freeze, so that its writes leave at
    // once after it.
    std::unique_ptr<PyCaClient> waiting = newClient();
    for (const char* name : {"y8_out1", "r36_bias_set"})
      ASSERT_EQ(waiting->call(std::string("connect ") + name).rfind("native=", 0), 0u) << name;
    const size_t skip = server->texts().size();
    const size_t r36Restored = server->countLines("[ALERT] Device r36 restored");
    ASSERT_TRUE(testsupport::freeze(device->pid()));
    const auto frozen = std::chrono::steady_clock::now();
    ASSERT_EQ(waiting->call("putmany y8_out1 w6 2 1.5"), "ok");
    ASSERT_EQ(waiting->call("putmany r36_bias_set w6 1 0.75"), "ok");
    const double putAfter =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen).count();
    ASSERT_EQ(c.call("put y8_out1 6 1.5"), "ok");
    // Each taken and read back; those answered while the frozen devices'
    // writes wait are counted as they come (the Y8's may already be refused
    // at the loss, which a loaded machine can find before these rounds end).
    std::set<std::string> takenWhileWaiting;
    for (const auto& [put, shows] : std::vector<std::pair<std::string, std::string>>{
             {"free1 6 3.5", "3.5"}, {"pid_sp 6 4.5", "4.5"}, {"free1 6 -1.5", "-1.5"}}) {
      SCOPED_TRACE(put);
      const std::string answer = c.call("putwget " + put);
      EXPECT_EQ(at(fields(answer), "status"), "1") << answer;
      EXPECT_EQ(at(fields(answer), "value"), shows) << answer;
      const std::string pending = waiting->call("completions 3 0.05");
      EXPECT_NE(pending.find(" ok=0"), std::string::npos) << pending;
      if (pending != "done=3 ok=0") takenWhileWaiting.insert(put.substr(0, put.find(' ')));
    }
    EXPECT_EQ(waiting->call("completions 3 " + std::to_string(kBound)), "done=3 ok=0");
    std::vector<std::string> r36;
    ASSERT_TRUE(eventually(
        [&] { return !(r36 = refusalsSince(*server, skip, "r36_bias_set")).empty(); }, kBound));
    ASSERT_EQ(r36.size(), 1u) << r36[0];
    const bool wentOut = r36[0].find("Device r36 is not reachable") == std::string::npos;
    std::cout << "[ figures  ] freeze " << freeze << ": the R36's put sent " << putAfter
              << " s after it; refused: " << r36[0] << std::endl;
    // The Y8's waited behind whatever the K93's connection carried when the
    // program froze: sent and unanswered, or refused unsent once the K93 was
    // found lost; only a write that went out may show once thawed.
    std::vector<std::string> y8;
    ASSERT_TRUE(eventually(
        [&] { return (y8 = refusalsSince(*server, skip, "y8_out1")).size() >= 2; }, kBound));
    bool sent = false;
    for (const std::string& why : y8) {
      const bool late =
          why.rfind("Error setting Y8: no answer from k93 in the 2 s after its command went out",
                    0) == 0;
      EXPECT_TRUE(late || why.find("Device k93 is not reachable") != std::string::npos) << why;
      sent = sent || late;
    }
    const char* const y8Shows = sent ? "1.5" : "0.5";
    if (!wentOut) {
      // Found lost first: refused unsent, so never applied.
      ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
      ASSERT_TRUE(eventually(
          [&] { return server->countLines("[ALERT] Device r36 restored") > r36Restored; }, kBound));
      EXPECT_TRUE(
          readsAs(c, "get r36_bias_set 6", [](auto& f) { return at(f, "value") == "-2.25"; }));
      EXPECT_TRUE(readsAs(c, "get y8_out1 6", [&](auto& f) { return at(f, "value") == y8Shows; }));
      ASSERT_LT(freeze, kFreezes) << "the R36's write never went out before its loss was found";
      continue;
    }
    // The R36's write went out on its own connection and waited its
    // deadline: the writes elsewhere were taken meanwhile.
    EXPECT_EQ(takenWhileWaiting, (std::set<std::string>{"free1", "pid_sp"}))
        << "a channel with no device and an IDevice's set point each taken while the writes wait";
    // Unanswered, saying how long it waited, and applied once thawed.
    EXPECT_TRUE(server->hasLine(unanswered)) << r36[0];
    EXPECT_TRUE(server->hasLine("s); the device may still apply it"));
    ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
    EXPECT_TRUE(readsAs(c, "get r36_bias_set 6", [](auto& f) { return at(f, "value") == "0.75"; }));
    EXPECT_TRUE(readsAs(c, "get y8_out1 6", [&](auto& f) { return at(f, "value") == y8Shows; }));
    break;
  }
}

// Three boards behind the K93, each on its own lane but all on the K93's
// one connection, written at once by three clients just after the device
// program froze. The write whose command went out waits its own time-out
// and is refused as unanswered, saying how long it waited; those waiting
// behind it are refused when the K93 is found lost, never sent. Thawed, the
// device shows only a write refused as unanswered.
TEST_F(Installation, WritesToBoardsOfAFrozenDeviceWaitingWhenItIsLostAreRefusedAndNeverSent) {
  PyCaClient& c = *client;
  // The L6 reports its set point in its data, which it sends once initiated.
  ASSERT_TRUE(initiated(c, "l6", "l6_adc1"));
  const struct board {
    const char* channel;
    const char* type;
    const char* before;
    const char* written;
  } boards[] = {{"y8_out1", "6", "0.5", "1.5"},
                {"l6_setpoint1", "6", "-1.25", "2.5"},
                {"p66_relay3", "5", "0", "1"}};
  std::vector<std::unique_ptr<PyCaClient>> writers;
  for (const board& b : boards) {
    const std::string get = std::string("get ") + b.channel + " " + b.type;
    ASSERT_TRUE(writeUntil(c, std::string("putw ") + b.channel + " " + b.type + " " + b.before,
                           [&] { return at(fields(c.call(get)), "value") == b.before; }))
        << b.channel;
    writers.push_back(newClient());
    ASSERT_EQ(writers.back()->call(std::string("connect ") + b.channel).rfind("native=", 0), 0u);
  }
  const size_t skip = server->texts().size();
  const size_t restoredBefore = server->countLines("[ALERT] Device k93 restored");

  ASSERT_TRUE(testsupport::freeze(device->pid()));
  std::vector<std::string> answers(std::size(boards));
  std::vector<double> seconds(std::size(boards));
  {
    std::vector<std::thread> puts;
    for (size_t i = 0; i < std::size(boards); ++i)
      puts.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        answers[i] = writers[i]->call(std::string("putw ") + boards[i].channel + " " +
                                      boards[i].type + " " + boards[i].written);
        seconds[i] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
    for (std::thread& t : puts) t.join();
  }

  // Each refused with its reason: sent and unanswered (at most the one the
  // connection was carrying), or not sent since the K93 was lost.
  std::vector<bool> unanswered(std::size(boards));
  for (size_t i = 0; i < std::size(boards); ++i) {
    SCOPED_TRACE(boards[i].channel);
    EXPECT_EQ(answers[i], "status=160");
    std::vector<std::string> why;
    ASSERT_TRUE(eventually(
        [&] { return !(why = refusalsSince(*server, skip, boards[i].channel)).empty(); }, kBound));
    ASSERT_EQ(why.size(), 1u);
    std::cout << "[ figures  ] " << boards[i].channel << " answered after " << seconds[i]
              << " s: " << why[0] << std::endl;
    unanswered[i] =
        why[0].find(
            "no answer from k93 in the 2 s after its command went out (the write waited ") !=
        std::string::npos;
    if (!unanswered[i]) {
      EXPECT_NE(why[0].find("Device k93 is not reachable"), std::string::npos);
    }
  }
  // The K93 is lost once it was silent over a time the server kept pace; a
  // loaded server may find that only after the first write's time-out, and
  // a write behind it goes out meanwhile: unanswered too, honestly. None
  // goes out once the loss is found.
  int64_t lossMs = -1, firstUnansweredMs = -1;
  std::vector<int64_t> sentMs;
  {
    const std::vector<std::string> lines = server->lines();
    for (size_t i = skip; i < lines.size(); ++i) {
      if (lossMs < 0 && lines[i].find("[ALERT] Device k93 lost") != std::string::npos)
        lossMs = testsupport::stampMs(lines[i]);
      if (lines[i].find("Write refused - channel: ") == std::string::npos ||
          lines[i].find("no answer from k93 in the 2 s after its command went out") ==
              std::string::npos)
        continue;
      const int64_t at = testsupport::stampMs(lines[i]);
      if (firstUnansweredMs < 0) firstUnansweredMs = at;
      sentMs.push_back(at - 2000);
    }
  }
  ASSERT_GE(lossMs, 0) << server->tail();
  if (firstUnansweredMs < 0 || lossMs <= firstUnansweredMs) {
    EXPECT_LE(std::count(unanswered.begin(), unanswered.end(), true), 1)
        << "a write waiting behind an unanswered one is not sent once the K93 is lost";
  } else {
    // Its command went out 2 s before its refusal (a few ms either way).
    for (const int64_t sent : sentMs)
      EXPECT_LT(sent, lossMs + 50) << "a write went out after the K93 was found lost";
  }

  ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually(
      [&] { return server->countLines("[ALERT] Device k93 restored") > restoredBefore; }, kBound));
  // A write through the K93 after its restore, read back: whatever the
  // connection carried before has reached the device by then.
  ASSERT_TRUE(writeUntil(c, "putw y8_dout1 5 1",
                         [&] { return at(fields(c.call("get y8_dout1 5")), "value") == "1"; }));
  for (size_t i = 0; i < std::size(boards); ++i) {
    SCOPED_TRACE(boards[i].channel);
    const std::string get = std::string("get ") + boards[i].channel + " " + boards[i].type;
    const char* shows = unanswered[i] ? boards[i].written : boards[i].before;
    EXPECT_TRUE(readsAs(c, get, [&](auto& f) { return at(f, "value") == shows; }));
    EXPECT_EQ(at(fields(c.call(get)), "value"), shows);
  }
}

// Writes in the moments after the device program is killed, before and
// after the K93 is found lost: each refused saying what happened, in
// words, never with a bare code.
TEST_F(Installation, WritesJustAfterTheDeviceProgramIsKilledAreRefusedInWords) {
  PyCaClient& c = *client;
  ASSERT_TRUE(writeUntil(c, "putw y8_out1 6 0.5",
                         [&] { return at(fields(c.call("get y8_out1 6")), "value") == "0.5"; }));
  const size_t skip = server->texts().size();
  const size_t lostBefore = server->countLines("[ALERT] Device k93 lost");
  device->Stop(SIGKILL);
  // Writes until a few after the loss.
  int after = 0;
  double value = 1;
  ASSERT_TRUE(eventually(
      [&] {
        EXPECT_EQ(c.call("putw y8_out1 6 " + std::to_string(value += 0.25)), "status=160");
        if (server->countLines("[ALERT] Device k93 lost") > lostBefore) ++after;
        return after >= 3;
      },
      kBound));
  const std::vector<std::string> why = refusalsSince(*server, skip, "y8_out1");
  EXPECT_GE(why.size(), 3u);
  for (const std::string& w : why) {
    std::cout << "[ figures  ] " << w << std::endl;
    EXPECT_FALSE(endsInBareCode(w)) << w;
    EXPECT_TRUE(w.find("not reachable") != std::string::npos ||
                w.find("no answer") != std::string::npos ||
                w.find("not sent: no connection to k93") != std::string::npos)
        << w;
  }
}

TEST_F(InstallationOfQuietServices, AWriteWhileTheDeviceProgramIsGoneIsRefusedAtOnceAndNoneIsLost) {
  PyCaClient& c = *client;
  allTaken(c, false);
  EXPECT_TRUE(writeUntil(c, "putw y8_out1 6 1.5",
                         [&] { return at(fields(c.call("get y8_out1 6")), "value") == "1.5"; }));

  // Lines of the outage, counted from here.
  const auto more = [&](const char* text) {
    const size_t before = server->countLines(text);
    return [this, text, before] { return server->countLines(text) > before; };
  };
  const auto lost = more("[ALERT] Device k93 not restored");
  const auto restored = more("[ALERT] Device k93 restored");
  const auto unreachable = more("Device k93 is not reachable");
  device->Stop(SIGKILL);
  ASSERT_TRUE(eventually(lost, kBound));
  // Gone: refused at once with the reason, the device not asked.
  for (const char* put : {"y8_out1 6 2.5", "r36_bias_set 6 3", "j84_bias1_set 6 80"}) {
    SCOPED_TRACE(put);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.call(std::string("putw ") + put), "status=160");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
        << "no attempt to reach the device per write";
  }
  EXPECT_TRUE(eventually(unreachable, kBound)) << "the refusals say why";

  // Back: a write before the restore is refused or taken, never answered
  // done and dropped; after the restore every write is taken.
  startDevices();
  const std::string early = c.call("putw y8_out1 6 -1.25");
  const std::string earlyBias = c.call("putw r36_bias_set 6 -3");
  ASSERT_TRUE(eventually(restored, kBound));
  if (early == "status=1")
    EXPECT_TRUE(readsAs(c, "get y8_out1 6", [](auto& f) { return at(f, "value") == "-1.25"; }))
        << "taken, so applied";
  else
    EXPECT_EQ(early, "status=160");
  if (earlyBias == "status=1")
    EXPECT_TRUE(readsAs(c, "get r36_bias_set 6", [](auto& f) { return shows(f, "-3"); }));
  else
    EXPECT_EQ(earlyBias, "status=160");
  allTaken(c, true);
  EXPECT_TRUE(writeUntil(c, "putw y8_out1 6 0.75",
                         [&] { return at(fields(c.call("get y8_out1 6")), "value") == "0.75"; }));
}

}  // namespace
}  // namespace writesatalosstest_cpp
}  // namespace installation
