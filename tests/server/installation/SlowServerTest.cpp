// The simulated installation with a server that runs slowly rather than not
// at all: stopped and continued in turn (SIGSTOP and SIGCONT, its own process
// group), so that it has a few percent of a processor, while clients write.
// The device program's posts wait for it and time out at their deadline,
// and are sent again: no device is declared lost for that, a monitor of a
// set point written in rising steps never shows a value older than one it
// showed (a post sent again, or one the device made before it took a
// write), whether the value comes in a board's record or a device's
// output record (no stamp, no sample number: only the post's own number
// tells it was taken before), and every device keeps taking writes once
// the server runs again. Stopped for most of a second at a time, a
// networked device's set point still never shows an older value. And the
// first writes after the server's start: each taken, or refused saying the
// device is being restored.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "InstallationFixture.h"
#include "WatchEvents.h"

namespace installation {
namespace slowservertest_cpp {
namespace {

// The server held to runMs of every periodMs for `seconds`, then left
// running.
void runSlowly(pid_t pid, double seconds, int runMs, int periodMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    kill(pid, SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(runMs));
    kill(pid, SIGSTOP);
    std::this_thread::sleep_for(std::chrono::milliseconds(periodMs - runMs));
  }
  kill(pid, SIGCONT);
}

// The lines that declare a device lost, from the `skip`th on.
std::vector<std::string> lossLines(const std::vector<std::string>& texts, size_t skip) {
  std::vector<std::string> out;
  for (size_t i = skip; i < texts.size(); ++i)
    if (texts[i].find("[ALERT] Device ") != std::string::npos &&
        (texts[i].find(" lost (") != std::string::npos ||
         texts[i].find(" lost again while being restored") != std::string::npos ||
         texts[i].find(" not restored (") != std::string::npos))
      out.push_back(texts[i]);
  return out;
}

// A set point of each networked device the installation's clients write.
const char* const kWritten[] = {"y8_out1", "r36_bias_set", "q51_integration_time", "q51_hv_set"};
// Those written in rising steps from kRising, and watched: a board's
// output, the R36's and the Q51's output records.
const char* const kRisingNames[] = {"y8_out1", "r36_bias_set", "q51_hv_set"};
constexpr double kRising = 2.0;
constexpr int kValueAndAlarm = 5;  // DBE_VALUE | DBE_ALARM

// Events of a value lower than one shown before, from the first at kRising
// on, as "before then after" each.
std::vector<std::string> olderValues(const std::vector<testsupport::WatchEvent>& events) {
  std::vector<std::string> out;
  double highest = -1;
  std::string shown;
  for (const testsupport::WatchEvent& e : events) {
    const double v = e.number();
    if (highest < 0 && v < kRising - 1e-9) continue;
    if (v < highest - 1e-6) out.push_back(shown + " then " + e.text);
    if (v > highest) {
      highest = v;
      shown = e.text;
    }
  }
  return out;
}

// The devices whose last loss or failed restore no restore followed.
std::vector<std::string> unrestored(const std::vector<std::string>& texts) {
  std::map<std::string, bool> out;
  const std::string alert = "[ALERT] Device ";
  for (const std::string& text : texts) {
    const size_t at = text.find(alert);
    if (at == std::string::npos) continue;
    const size_t from = at + alert.size(), end = text.find(' ', from);
    if (end == std::string::npos) continue;
    const std::string rest = text.substr(end);
    if (rest.rfind(" not restored (", 0) == 0 || rest.rfind(" lost (", 0) == 0)
      out[text.substr(from, end - from)] = true;
    else if (rest.rfind(" restored;", 0) == 0)
      out[text.substr(from, end - from)] = false;
  }
  std::vector<std::string> names;
  for (const auto& entry : out)
    if (entry.second) names.push_back(entry.first);
  return names;
}

// The fixture's own: a new client, and a value written until read back.
struct Hands {
  std::function<std::unique_ptr<PyCaClient>()> newClient;
  std::function<bool(const std::string& name, const std::string& value)> take;
};

// Each device takes a write of its set point: `value`, the integration
// time's own aside.
void expectWritesTaken(const Hands& hands, const std::string& value) {
  for (const char* name : kWritten) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(hands.take(name, std::string(name) == "q51_integration_time" ? "0.0005" : value));
  }
}

// The installation's set points taken (kWritten), then written by one
// client each, those of `watched` in rising steps from kRising and watched
// by another client, while `schedule` runs the server slowly; the events of
// each watched channel, in its order.
std::vector<std::vector<testsupport::WatchEvent>> writeWhile(
    const Hands& hands, const std::vector<std::string>& watched,
    const std::function<void()>& schedule) {
  expectWritesTaken(hands, "1.5");
  const auto& newClient = hands.newClient;
  std::unique_ptr<PyCaClient> watcher = newClient();
  for (const std::string& name : watched)
    EXPECT_EQ(watcher->call("watch " + name + " " + name + " " + std::to_string(kValueAndAlarm)),
              "ok");
  // Clients write throughout, each its own channel.
  std::atomic<bool> writing{true};
  std::vector<std::unique_ptr<PyCaClient>> writers;
  for (size_t i = 0; i < std::size(kWritten); ++i) writers.push_back(newClient());
  std::vector<std::future<void>> loops;
  for (size_t i = 0; i < writers.size(); ++i)
    loops.push_back(std::async(std::launch::async, [&, i] {
      const std::string name = kWritten[i];
      for (int n = 0; writing.load(); ++n) {
        const std::string value = name == "q51_integration_time"
                                      ? (n % 2 ? "0.001" : "0.0005")
                                      : std::to_string(kRising + n * 0.005);
        writers[i]->call("putw " + name + " 6 " + value, 30);
      }
    }));
  schedule();
  writing.store(false);
  for (auto& loop : loops) loop.get();
  std::vector<std::vector<testsupport::WatchEvent>> out;
  for (const std::string& name : watched)
    out.push_back(testsupport::watchEvents(watcher->call("events " + name + " 0")));
  return out;
}

// A monitor of each channel written in rising steps has more than one event
// and never one older than one it showed.
void expectRising(const std::vector<std::string>& watched,
                  const std::vector<std::vector<testsupport::WatchEvent>>& events) {
  ASSERT_EQ(events.size(), watched.size());
  for (size_t i = 0; i < watched.size(); ++i) {
    SCOPED_TRACE(watched[i]);
    EXPECT_GT(events[i].size(), 1u);
    EXPECT_EQ(olderValues(events[i]), std::vector<std::string>{});
  }
}

TEST_F(Installation, AServerThatRunsSlowlyDeclaresNoDeviceLost) {
  const Hands hands{[&] { return newClient(); },
                    [&](const std::string& name, const std::string& value) {
                      return writeUntil(*client, "putw " + name + " 6 " + value, [&] {
                        return same(valueOf(client->call("get " + name + " 6")), value);
                      });
                    }};
  const std::vector<std::string> watched(std::begin(kRisingNames), std::end(kRisingNames));
  size_t skip = 0;
  const auto events = writeWhile(hands, watched, [&] {
    // The start's restores over: one may have been retried, the device
    // program too slow to answer within the deadline on a loaded machine,
    // which is the start's, not the slow server's.
    std::vector<std::string> waiting;
    EXPECT_TRUE(eventually(
        [&] {
          waiting = unrestored(server->texts());
          return waiting.empty();
        },
        kBound))
        << ::testing::PrintToString(waiting);
    skip = server->texts().size();
    // Three spells of 8 s at about 3 % of a processor, 3 s apart.
    for (int spell = 0; spell < 3; ++spell) {
      runSlowly(server->pid(), 8, 3, 100);
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  });
  // Given the time a loss takes to be found after the server caught up.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(lossLines(server->texts(), skip), std::vector<std::string>{});
  expectRising(watched, events);
  expectWritesTaken(hands, "2.75");
}

// Stopped for most of a second at a time, the server takes the device's
// posts long after the answers of writes made since (a device may be
// declared lost meanwhile, which this test leaves aside). A networked
// device's answer names its newest post made before it applied the write:
// no such post is shown after the answer, however late it comes. (A loop
// board's set point, answered in the board's own bytes, has the hold alone
// and is not watched here.)
TEST_F(Installation, SetPointsOfNetworkedDevicesNeverShowAValueOlderThanOneShownOnASlowServer) {
  const Hands hands{[&] { return newClient(); },
                    [&](const std::string& name, const std::string& value) {
                      return writeUntil(*client, "putw " + name + " 6 " + value, [&] {
                        return same(valueOf(client->call("get " + name + " 6")), value);
                      });
                    }};
  const std::vector<std::string> watched{"r36_bias_set", "q51_hv_set"};
  const auto events = writeWhile(hands, watched, [&] {
    for (int spell = 0; spell < 2; ++spell) {
      runSlowly(server->pid(), 10, 10, 600);
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  });
  expectRising(watched, events);
  expectWritesTaken(hands, "2.75");
}

// The server started beside the running device program: a client writes the
// R36's set point from the ready line on. Each write is taken, or refused
// saying the device is being restored, never that it is not reachable.
class InstallationAtItsStart : public Installation {
 protected:
  void SetUp() override {
    startsServer = false;
    Installation::SetUp();
  }
};

TEST_F(InstallationAtItsStart, WritesBeforeADeviceIsRestoredAreRefusedAsBeingRestored) {
  launchServer();
  ASSERT_TRUE(server->waitForLine("Vantor system successfully started")) << server->tail();
  ASSERT_TRUE(server->waitForLine("Devices to restore before their writes are taken: "));
  client = newClient();
  ASSERT_EQ(client->call("connect r36_bias_set").rfind("native=", 0), 0u);
  // Until a write reads back, then a few more.
  int after = 0;
  for (int n = 0; after < 5 && n < 2000; ++n) {
    const std::string value = std::to_string(1 + (n % 8) * 0.5);
    client->call("putw r36_bias_set 6 " + value);
    if (same(valueOf(client->call("get r36_bias_set 6")), value)) ++after;
  }
  EXPECT_EQ(after, 5) << "no write of r36_bias_set read back";
  EXPECT_TRUE(server->hasLine("Device r36 in service"));
  for (const std::string& why : refusalsSince(*server, 0, "r36_bias_set"))
    EXPECT_NE(why.find("Device r36 is being restored"), std::string::npos) << why;
}

}  // namespace
}  // namespace slowservertest_cpp
}  // namespace installation
