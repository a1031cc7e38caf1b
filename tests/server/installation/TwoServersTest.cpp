// Two servers on one device program, each with its own working folder,
// Channel Access port and host service: one of them frozen for longer than
// the device program keeps a failing host, then thawed or killed. The
// other finds no device lost, and its monitors see the readings go on at
// the device's post period, each sample once and in order.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <regex>

#include "Freeze.h"
#include "InstallationFixture.h"
#include "WatchEvents.h"

namespace installation {
namespace twoserverstest_cpp {
namespace {

// The K93's posts carry the Q77's newest sample at the period the servers'
// streaming subscriptions ask for.
constexpr double kPostPeriod = 0.050;
// A loaded machine's delay of one post, beyond the period: a sanitized
// program at a load of 30 was seen 0.31 s late once.
constexpr double kMargin = 1.0;
// A poster that waited out the frozen host's deadline at each post would
// keep at most half the period's rate.
constexpr double kRateKept = 0.6;
// Longer than the device program keeps a host whose posts fail (10 s).
constexpr auto kFrozen = std::chrono::seconds(15);

class InstallationOfTwoServers : public Installation {
 protected:
  void SetUp() override {
    Installation::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The second server's Channel Access ports: its own, set for it alone.
    otherEnv = std::make_unique<testsupport::LoopbackEnv>();
    otherDir = dir.path() / "other";
    fs::create_directories(otherDir / "logs");
    std::ifstream in(description);
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    // Named apart in the device program's lines.
    const std::string host = "<host ip=\"127.0.0.1\" name=\"server\" localhost=\"true\"/>";
    const size_t at = xml.find(host);
    ASSERT_NE(at, std::string::npos);
    xml.replace(at, host.size(), "<host ip=\"127.0.0.1\" name=\"other\" localhost=\"true\"/>");
    // It watches the K93 and the K71 alone: two controllers of the device
    // program, and a load two servers under a sanitizer carry on a busy
    // machine.
    for (const char* model : {"J84", "R88X", "R36", "Q51", "Q85"}) {
      const std::regex controller(std::string("<loopcontroller type=\"") + model +
                                  "\"[^>]*?(/>|>[\\s\\S]*?</loopcontroller>)");
      ASSERT_TRUE(std::regex_search(xml, controller)) << model;
      xml = std::regex_replace(xml, controller, "");
    }
    const fs::path otherDescription = otherDir / "installation.xml";
    std::ofstream(otherDescription) << xml;
    ns.within([&] {
      other = std::make_unique<ServerProcess>(otherDir,
                                              std::vector<std::string>{otherDescription.string()});
    });
    ASSERT_TRUE(other->waitForLine("Vantor system successfully started")) << other->tail();
    ns.within([&] {
      otherClient = std::make_unique<PyCaClient>(otherEnv->port(), otherEnv->repeater());
    });
  }
  void TearDown() override {
    if (HasFailure() && other) std::cout << "other server wrote:\n" << other->tail(kShownLines);
    otherClient.reset();
    other.reset();
    Installation::TearDown();
    otherEnv.reset();
  }

  // The freeze and its end (thaw or kill) of the first server, with the
  // other's monitor of the Q77 watched through it.
  void frozenBesideTheOther(bool thawed) {
    ASSERT_TRUE(moves(*client, "q77_current", 8));
    ASSERT_TRUE(moves(*otherClient, "q77_current", 8));
    ASSERT_EQ(otherClient->call("watch q77 q77_current 1"), "ok");
    const size_t otherFrom = other->lines().size();
    const size_t deviceFrom = device->Lines().size();
    const size_t watchedFrom = testsupport::watchEvents(otherClient->call("events q77 1")).size();

    ASSERT_TRUE(testsupport::freeze(server->pid()));
    const auto frozenAt = std::chrono::steady_clock::now();
    // The freeze itself: the other server's readings meanwhile.
    std::this_thread::sleep_for(kFrozen);
    const size_t watchedTo = testsupport::watchEvents(otherClient->call("events q77 1")).size();
    const double frozenFor =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - frozenAt).count();
    if (thawed)
      ASSERT_EQ(kill(server->pid(), SIGCONT), 0);
    else
      server->signal(SIGKILL);

    const std::vector<testsupport::WatchEvent> events =
        testsupport::watchEvents(otherClient->call("events q77 1"));
    ASSERT_GT(watchedTo, watchedFrom + 1);
    double longest = 0;
    size_t longestAt = watchedFrom;
    for (size_t i = watchedFrom + 1; i < watchedTo; ++i) {
      const double gap = events[i].seconds - events[i - 1].seconds;
      EXPECT_GT(gap, 0) << "shown twice or out of order: " << events[i - 1].text << " then "
                        << events[i].text;
      if (gap > longest) {
        longest = gap;
        longestAt = i;
      }
    }
    std::cout << "[two servers] " << watchedTo - watchedFrom << " samples over " << frozenFor
              << " s of the freeze; longest gap " << longest << " s before "
              << events[longestAt].text << "\n";
    EXPECT_LE(longest, kPostPeriod + kMargin);
    EXPECT_GE(watchedTo - watchedFrom, kRateKept * frozenFor / kPostPeriod);

    const std::vector<std::string> lines = other->lines();
    for (size_t i = otherFrom; i < lines.size(); ++i)
      for (const char* loss : {" lost (", " lost again ", " not restored ("})
        EXPECT_EQ(lines[i].find(loss), std::string::npos) << lines[i];
    // The frozen server's host was dropped as a failing host is, the
    // other's never.
    const std::vector<std::string> deviceLines = device->Lines();
    size_t dropped = 0;
    for (size_t i = deviceFrom; i < deviceLines.size(); ++i) {
      EXPECT_EQ(deviceLines[i].find("Removing host 'other'"), std::string::npos) << deviceLines[i];
      dropped += deviceLines[i].find("Removing host 'server'") != std::string::npos;
    }
    EXPECT_GT(dropped, 0u);
  }

  std::unique_ptr<testsupport::LoopbackEnv> otherEnv;
  fs::path otherDir;
  std::unique_ptr<ServerProcess> other;
  std::unique_ptr<PyCaClient> otherClient;
};

TEST_F(InstallationOfTwoServers, AServerFrozenThenThawedCostsTheOtherNoneOfItsPosts) {
  frozenBesideTheOther(true);
  if (HasFatalFailure()) return;
  // The thawed server recovers: a reading taken after the thaw, without
  // an alarm.
  const double after =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string last;
  EXPECT_TRUE(readsAs(
      *client, "get q77_current 20 8",
      [&](auto& f) {
        return at(f, "severity") == "0" &&
               std::stod(at(f, "posixseconds")) + std::stod(at(f, "nanoseconds")) * 1e-9 >= after;
      },
      &last))
      << last;
  EXPECT_TRUE(moves(*otherClient, "q77_current", 8));
}

TEST_F(InstallationOfTwoServers, AServerFrozenThenKilledCostsTheOtherNoneOfItsPosts) {
  frozenBesideTheOther(false);
  if (HasFatalFailure()) return;
  EXPECT_EQ(server->waitForExit(), 128 + SIGKILL);
  EXPECT_TRUE(moves(*otherClient, "q77_current", 8));
}

}  // namespace
}  // namespace twoserverstest_cpp
}  // namespace installation
