// The real ostroserver on make run's description with its log held, as a
// frozen disk or a stuck terminal holds the log's one writer: clients are
// answered as ever (a refused write, a write that logs, another client's
// put and get, a new client's connection), the lines come once the log is
// free again, and a stop ends within its bound whether the log frees or not.
// Held by the server's stand-in (OSTRO_TEST_LOG_HOLD) and by a real frozen
// and a full file system under logs/ where this machine lets a test mount
// one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "KELShutdown.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "ServerProcess.h"
#include "TempDir.h"

namespace heldlogservertest_cpp {

namespace {

namespace fs = std::filesystem;
using enginetest::ServerProcess;
using testsupport::PyCaClient;
using Clock = std::chrono::steady_clock;

// A request answered promptly takes a client's round trip, milliseconds;
// the log is held throughout (until the test frees it), so a server whose
// answer waited for its log would not answer at all. The bound only keeps a
// loaded machine from failing the test.
constexpr std::chrono::milliseconds kPrompt{2500};

const char* const kStarted = "Simulation system successfully started";
const char* const kRefusal = "Write refused - channel: q1_current_set - value: 250";

double secondsSince(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A small ext4 file system of the test's own, mounted at a folder: the only
// one the test ever freezes or fills.
class LoopFileSystem {
 public:
  explicit LoopFileSystem(const fs::path& dir, const fs::path& mount)
      : m_image(dir / "logs.img"), m_mount(mount) {
    fs::create_directories(m_mount);
    std::ofstream(m_image).close();
    fs::resize_file(m_image, 16 << 20);
    if (geteuid() != 0 || !run("mkfs.ext4 -q -F " + quoted(m_image)) ||
        !run("mount -o loop " + quoted(m_image) + " " + quoted(m_mount)))
      return;
    struct stat inner {
    }, outer{};
    m_mounted = stat(m_mount.c_str(), &inner) == 0 && stat(dir.c_str(), &outer) == 0 &&
                inner.st_dev != outer.st_dev;
  }
  ~LoopFileSystem() {
    thaw();
    for (int i = 0; m_mounted && i < 50 && !run("umount " + quoted(m_mount)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool mounted() const { return m_mounted; }
  // Frozen until thaw(), or for at most `seconds` whatever happens to the
  // test: the thaw is a detached shell's, of a session of its own.
  bool freeze(int seconds) {
    if (!run("fsfreeze -f " + quoted(m_mount))) return false;
    m_frozen = true;
    run("setsid sh -c 'sleep " + std::to_string(seconds) + "; fsfreeze -u " + quoted(m_mount) +
        "' </dev/null >/dev/null 2>&1 &");
    return true;
  }
  void thaw() {
    if (m_frozen) run("fsfreeze -u " + quoted(m_mount));
    m_frozen = false;
  }
  // Fills what room is left.
  void fill() { run("dd if=/dev/zero of=" + quoted(m_mount / "filler") + " bs=1M"); }

 private:
  fs::path m_image, m_mount;
  bool m_mounted = false;
  bool m_frozen = false;
};

class HeldLogServerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(logs()); }

  fs::path logs() const { return m_dir.path() / "logs"; }
  fs::path hold() const { return m_dir.path() / "hold"; }
  // make run's description.
  static std::string description() {
    return (fs::path(OSTRO_SOURCE_DIR) / "config" / "system.xml").string();
  }
  std::unique_ptr<ServerProcess> start() {
    auto server = std::make_unique<ServerProcess>(m_dir.path(), std::vector<std::string>{
                                                                    description()});
    EXPECT_TRUE(server->waitForLine(kStarted)) << server->tail();
    return server;
  }
  std::unique_ptr<PyCaClient> client() {
    return std::make_unique<PyCaClient>(m_env.port(), m_env.repeater());
  }

  // Each request answered as it should be, promptly, while the log stays
  // held (writes taking plain puts only, where the record's disk is the
  // log's: its own writes may wait for it, by design).
  void expectServedWhileHeld(bool plainPuts, bool consoleHeld) {
    auto writer = client(), other = client(), newcomer = client();
    for (const char* name : {"q1_current_set", "profile"})
      ASSERT_EQ(writer->call(std::string("connect ") + name).rfind("native=", 0), 0u) << name;
    ASSERT_EQ(other->call("connect counter_set").rfind("native=", 0), 0u);
    m_holdOn();
    struct request {
      PyCaClient* by;
      std::string command;
      std::function<bool(const std::string&)> good;
    };
    const auto is = [](std::string wanted) {
      return [wanted](const std::string& got) { return got == wanted; };
    };
    const std::vector<request> requests{
        {writer.get(), "putw q1_current_set 6 250", is("status=" + m_refusedStatus)},
        // Answered whichever way the variant takes a text: its line comes after.
        {writer.get(), plainPuts ? "put profile 0 ramp_a" : "putw profile 0 ramp_a",
         [](const std::string& got) { return got == "ok" || got.rfind("status=", 0) == 0; }},
        {other.get(), "caput counter_set 5 7", is("value=7")},
        {other.get(), "get counter_set 5",
         [](const std::string& got) { return got.rfind("value=7", 0) == 0; }},
        {newcomer.get(), "connect q1_current",
         [](const std::string& got) { return got.rfind("native=", 0) == 0; }},
    };
    for (const request& r : requests) {
      const auto began = Clock::now();
      const std::string answer = r.by->call(r.command, 10);
      const double took = secondsSince(began);
      EXPECT_TRUE(r.good(answer)) << r.command << ": " << answer;
      EXPECT_LT(took, kPrompt.count() / 1000.0) << r.command << " waited for the log";
    }
    if (consoleHeld) EXPECT_EQ(m_server->countLines(kRefusal), 0u) << "the log was not held";
  }

  testsupport::TempDir m_dir{"ostro-held-log"};
  testsupport::LoopbackEnv m_env;
  std::unique_ptr<ServerProcess> m_server;
  std::function<void()> m_holdOn;
  std::string m_refusedStatus = "160";  // ECA_PUTFAIL
};

// Held by the stand-in: the answers come at once, the lines once it is free.
TEST_F(HeldLogServerTest, ClientsAreAnsweredWhileTheLogIsHeldAndItsLinesComeAfter) {
  const testsupport::ScopedEnv env({{"OSTRO_TEST_LOG_HOLD", hold().string()}});
  m_server = start();
  ASSERT_FALSE(HasFatalFailure());
  m_holdOn = [&] { std::ofstream(hold()).close(); };
  expectServedWhileHeld(false, true);
  fs::remove(hold());
  EXPECT_TRUE(m_server->waitForLine(kRefusal));
  m_server->signal(SIGTERM);
  EXPECT_EQ(m_server->waitForExit(), 0);
  EXPECT_TRUE(m_server->hasLine("[main] EXITING..."));
}

// A refused write's line is logged once its answer is posted: with the
// thread that would log the line held there (the stand-in holding a line by
// its text), the answer reaches the client all the same, and the line comes
// once let go. A server that logged first would give no answer until then.
TEST_F(HeldLogServerTest, ARefusedWritesAnswerComesBeforeItsLine) {
  const testsupport::ScopedEnv env({{"OSTRO_TEST_LOG_HOLD", hold().string()}});
  m_server = start();
  ASSERT_FALSE(HasFatalFailure());
  auto writer = client();
  for (const char* name : {"q1_current_set", "counter_set"})
    ASSERT_EQ(writer->call(std::string("connect ") + name).rfind("native=", 0), 0u) << name;
  const struct {
    const char* put;
    const char* line;
  } cases[] = {
      // Refused as the request is read, outside the channel's soft limits.
      {"putw q1_current_set 6 250", "channel: q1_current_set - value: 250 - Data outside"},
      {"putw q1_current_set 0 abc", "channel: q1_current_set - value: \"abc\" - not a number"},
      {"putw counter_set 0 1.5", "channel: counter_set - value: \"1.5\" - not a whole number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.put);
    std::ofstream(hold()) << c.line << '\n';
    // Long enough for any loaded machine; a line logged first holds the
    // answer for good.
    EXPECT_EQ(writer->call(c.put, 30), "status=" + m_refusedStatus);
    EXPECT_EQ(m_server->countLines(c.line), 0u) << "the line was not held";
    fs::remove(hold());
    EXPECT_TRUE(m_server->waitForLine(c.line));
    EXPECT_EQ(m_server->countLines(c.line), 1u);
  }
  m_server->signal(SIGTERM);
  EXPECT_EQ(m_server->waitForExit(), 0);
}

// The record on a disk of its own, the log's held: a stall of the record
// (which it tells in the log) and its end hold no answer up beyond the
// record's own time, while the log stays held.
TEST_F(HeldLogServerTest, CompletionPutsAreAnsweredInTheRecordsOwnTimeWhileTheLogIsHeld) {
  const fs::path recordHold = m_dir.path() / "record-hold";
  const testsupport::ScopedEnv env({{"OSTRO_TEST_LOG_HOLD", hold().string()},
                                    {"OSTRO_TEST_RECORD_HOLD", recordHold.string()}});
  m_server = start();
  ASSERT_FALSE(HasFatalFailure());
  auto writer = client();
  ASSERT_EQ(writer->call("connect counter_set").rfind("native=", 0), 0u);
  EXPECT_EQ(writer->call("putw counter_set 5 1"), "status=1");
  // The record's first write (its journal made whole) may itself outlast
  // the bound on a loaded disk, and say so: those lines are out once a line
  // logged after them is.
  EXPECT_EQ(writer->call("putw counter_set 0 1.5"), "status=" + m_refusedStatus);
  ASSERT_TRUE(m_server->waitForLine("channel: counter_set - value: \"1.5\" - not a whole number"));
  const size_t stallsBefore = m_server->countLines("cannot be written");
  std::ofstream(hold()).close();
  // Past the record's stall bound: said in the log, which takes no line now.
  std::ofstream(recordHold).close();
  EXPECT_EQ(writer->call("putw counter_set 5 2", 30).rfind("status=", 0), 0u);
  fs::remove(recordHold);
  for (int value = 3; value < 8; ++value) {
    const auto began = Clock::now();
    EXPECT_EQ(writer->call("putw counter_set 5 " + std::to_string(value), 10), "status=1");
    EXPECT_LT(secondsSince(began), kPrompt.count() / 1000.0) << "waited for the log";
  }
  EXPECT_EQ(m_server->countLines("cannot be written"), stallsBefore)
      << "the log was not held\n"
      << m_server->tail();
  fs::remove(hold());
  EXPECT_TRUE(testsupport::eventually(
      [&] { return m_server->countLines("cannot be written") > stallsBefore; }));
  m_server->signal(SIGTERM);
  EXPECT_EQ(m_server->waitForExit(), 0);
}

// A stop while the log is held: what the log takes before the stop's bound
// is written (all of it when it frees within it); otherwise the stop ends
// all the same within its bound, cleanly, its last lines lost.
TEST_F(HeldLogServerTest, AStopWithTheLogHeldEndsWithinItsBound) {
  const testsupport::ScopedEnv env({{"OSTRO_TEST_LOG_HOLD", hold().string()}});
  const struct {
    const char* name;
    int freedAfterSeconds;  // -1: never
  } cases[] = {{"freed during the stop", 3}, {"held throughout", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ServerProcess> server = start();
    ASSERT_FALSE(HasFatalFailure());
    std::ofstream(hold()).close();
    const auto began = Clock::now();
    server->signal(SIGINT);
    if (c.freedAfterSeconds >= 0) {
      std::this_thread::sleep_for(std::chrono::seconds(c.freedAfterSeconds));
      fs::remove(hold());
    }
    // 0: ended by itself, not by its bound's watch (which ends it with 1).
    EXPECT_EQ(server->waitForExit(), 0);
    const double took = secondsSince(began);
    EXPECT_LT(took, KELShutdown::kStopBound.count() / 1000.0 + 5) << "the stop outlasted its bound";
    if (c.freedAfterSeconds >= 0) {
      EXPECT_TRUE(server->hasLine("SIGINT signal received"));
      EXPECT_TRUE(server->hasLine("[main] EXITING..."));
    } else {
      EXPECT_FALSE(server->hasLine("SIGINT signal received"));
    }
    fs::remove(hold());
  }
}

// A real frozen disk under logs/ (the record's too: the requests then take
// plain puts), then a full one.
TEST_F(HeldLogServerTest, ClientsAreAnsweredWhileTheLogsDiskIsFrozenOrFull) {
  LoopFileSystem disk(m_dir.path(), logs());
  if (!disk.mounted()) GTEST_SKIP() << "no loop file system can be mounted here";
  m_server = start();
  ASSERT_FALSE(HasFatalFailure());
  m_holdOn = [&] { ASSERT_TRUE(disk.freeze(30)); };
  expectServedWhileHeld(true, false);
  disk.thaw();
  EXPECT_TRUE(m_server->waitForLine(kRefusal));

  // Full: the file's copy of a line is lost, the console's is not.
  disk.fill();
  m_holdOn = [] {};
  auto writer = client();
  const auto began = Clock::now();
  EXPECT_EQ(writer->call("putw q1_current_set 6 251", 10), "status=" + m_refusedStatus);
  EXPECT_LT(secondsSince(began), kPrompt.count() / 1000.0);
  EXPECT_TRUE(m_server->waitForLine("Write refused - channel: q1_current_set - value: 251"));
  m_server->signal(SIGTERM);
  EXPECT_EQ(m_server->waitForExit(), 0);
}

}  // namespace

}  // namespace heldlogservertest_cpp
