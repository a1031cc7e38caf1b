// scripts/run-installation as a terminal runs it: Ctrl-C stops the server,
// then the device program, then rpcbind; a server that ends by itself stops
// the rest; every log line is stamped.

#include <spawn.h>

#include "InstallationFixture.h"
#include "KELTimer.h"
#include "LastLines.h"
#include "StampedLines.h"

namespace installation {
namespace {

using testsupport::stampMs;

std::vector<std::string> fileLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line holding text at or after `from`; lines.size() when none.
size_t lineWith(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return lines.size();
}

size_t linesWith(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
  return n;
}

// scripts/run-installation as a terminal runs it: the script leads a session
// of its own (the terminal's foreground group), in a network namespace of the
// test's with a private /run, where it starts rpcbind itself. Ctrl-C is
// SIGINT to that group.
class RunInstallationScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    bin = dir.path() / "bin";
    fs::create_directories(bin);
    for (const char* program : {"ostroserver", "x5device"})
      fs::create_symlink(fs::path(OSTRO_BIN_DIR) / program, bin / program);
    fs::copy(fs::path(OSTRO_SOURCE_DIR) / "config", bin / "config", fs::copy_options::recursive);
    const std::string script =
        (fs::path(OSTRO_SOURCE_DIR) / "scripts" / "run-installation").string();
    const std::string command = "mount -t tmpfs tmpfs /run && exec setsid " + script + " " +
                                bin.string() + " >" + (dir.path() / "console").string() + " 2>&1";
    const char* argv[] = {"ip", "netns", "exec", ns.name().c_str(), "unshare",
                          "-m", "sh",    "-c",   command.c_str(),   nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "ip", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(eventually([&] { return up() || ended(); }, 2 * kBound)) << console();
    ASSERT_TRUE(up()) << console();
    ASSERT_EQ(getsid(pid), pid) << "the script leads its session";
  }
  void TearDown() override {
    if (pid > 0 && status == kRunning) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (pid_t left : inFolder()) kill(left, SIGKILL);
  }

  static constexpr int kRunning = -1000;
  bool up() { return console().find("The simulated installation is up") != std::string::npos; }
  bool ended() {
    if (status != kRunning) return true;
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) != pid) return false;
    status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    return true;
  }
  std::string console() {
    std::ifstream in(dir.path() / "console");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The processes working in the script's folder: what it started.
  std::vector<pid_t> inFolder(const std::string& name = "") {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string id = entry.path().filename().string();
      if (id.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code e;
      if (fs::read_symlink(entry.path() / "cwd", e) != bin || e) continue;
      std::ifstream comm(entry.path() / "comm");
      std::string command;
      std::getline(comm, command);
      if (name.empty() || command == name) found.push_back(std::stoi(id));
    }
    return found;
  }
  fs::path dailyLog() {
    for (const auto& entry : fs::directory_iterator(bin / "logs"))
      if (entry.path().filename().string().rfind("interpreter.log.", 0) == 0) return entry.path();
    return {};
  }
  // The server's stop in one of its logs: one signal, taken in order, the
  // devices and rpcbind still there while it stopped; its last line.
  void serverStoppedInOrder(const std::vector<std::string>& log, const std::string& which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(linesWith(log, "signal received"), 1u);
    const size_t signal = lineWith(log, "SIGTERM signal received");
    ASSERT_LT(signal, log.size());
    EXPECT_LT(lineWith(log, "[main] interpreter_X5 SERVICE STOPPED", signal), log.size());
    EXPECT_EQ(linesWith(log, "at once"), 0u);
    EXPECT_EQ(linesWith(log, "Connection refused", signal), 0u);
    EXPECT_EQ(linesWith(log, "lost (", signal), 0u);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("[main] EXITING..."), std::string::npos) << log.back();
  }
  // x5device's stop after the server's: its two lines, nothing refused.
  void deviceStoppedAfter(int64_t serverEnd) {
    const std::vector<std::string> log = fileLines(bin / "logs" / "x5device.out");
    EXPECT_EQ(linesWith(log, "received: stopping"), 1u);
    const size_t stopping = lineWith(log, "x5device: SIGTERM received: stopping");
    ASSERT_LT(stopping, log.size()) << testsupport::lastLines(log, 20);
    EXPECT_GE(stampMs(log[stopping]), serverEnd) << log[stopping];
    EXPECT_EQ(linesWith(log, "at once"), 0u);
    EXPECT_EQ(linesWith(log, "Connection refused", stopping), 0u) << "rpcbind still there";
    EXPECT_NE(log.back().find("x5device: stopped"), std::string::npos) << log.back();
  }
  // Nothing it started is left: rpcbind answers no more.
  void nothingLeft() {
    EXPECT_TRUE(inFolder().empty());
    EXPECT_FALSE(ns.exec("rpcinfo -p 127.0.0.1 >/dev/null 2>&1"));
  }

  NetNamespace ns;
  testsupport::TempDir dir;
  fs::path bin;
  pid_t pid = -1;
  int status = kRunning;
};

TEST_F(RunInstallationScript, CtrlCStopsTheServerThenTheDeviceProgramThenRpcbindAndExitsZero) {
  ASSERT_EQ(kill(-pid, SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return ended(); }, kBound)) << console();
  EXPECT_EQ(status, 0) << console();

  // Both logs of the server: the console's copy and its daily file.
  const std::vector<std::string> copy = fileLines(bin / "logs" / "ostroserver.out");
  const std::vector<std::string> daily = fileLines(dailyLog());
  serverStoppedInOrder(copy, "console copy");
  serverStoppedInOrder(daily, "daily file");
  EXPECT_NE(console().find("[main] EXITING..."), std::string::npos) << "the console has it all";
  deviceStoppedAfter(stampMs(daily.back()));
  nothingLeft();
  // From the start to the stop, as an operator reads them: every line of
  // each log carries its time (the device program's flash writes, firmware
  // checks, endpoint starts and ready lines too).
  for (const auto& [which, log] :
       {std::pair{"console copy", copy}, std::pair{"daily file", daily},
        std::pair{"x5device.out", fileLines(bin / "logs" / "x5device.out")}}) {
    EXPECT_GT(log.size(), 20u) << which;
    for (const std::string& line : log) EXPECT_TRUE(testsupport::stamped(line)) << which << ": " << line;
  }
}

// A server that ends by itself (here killed) ends the installation: the
// others stop in order and the exit status says the run did not end well.
TEST_F(RunInstallationScript, AServerThatEndsByItselfStopsTheRestAndTheExitStatusSaysSo) {
  const std::vector<pid_t> servers = inFolder("ostroserver");
  ASSERT_EQ(servers.size(), 1u);
  const int64_t killed = stampMs(KELTimer::GetDateString());
  ASSERT_EQ(kill(servers[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ended(); }, kBound)) << console();
  EXPECT_NE(status, 0) << console();
  deviceStoppedAfter(killed);
  nothingLeft();
}

}  // namespace
}  // namespace installation
