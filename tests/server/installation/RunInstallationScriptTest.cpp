// scripts/run-installation on a pseudo-terminal of its own, as an operator
// runs it: the script leads the terminal's session and is its foreground
// group, so Ctrl-C (the terminal's ^C) signals it alone. It runs in a network
// namespace of the test's with a private /run, where it starts rpcbind itself.
// What the operator reads is the terminal's output: the script's own lines,
// the device program's start and the server's lines. Ctrl-C stops the server,
// then the device program, then rpcbind, each within a bound; a second Ctrl-C
// kills the rest at once; a program that ends by itself is named; every log
// line is stamped.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "ChildReports.h"
#include "ChildSignals.h"
#include "Freeze.h"
#include "InstallationFixture.h"
#include "KELTimer.h"
#include "LastLines.h"
#include "StampedLines.h"

extern char** environ;

namespace installation {
namespace runinstallationscripttest_cpp {

namespace {

using testsupport::stampMs;

// A stop may take the script's 15 s for each of two programs.
constexpr double kStopBound = 2 * kBound;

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
  }
  void TearDown() override {
    // The server's and the device program's lines, for a failed test's report.
    if (HasFailure()) std::cout << "the terminal showed:\n" << console();
    if (pid > 0 && status == kRunning) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (pid_t left : inNamespace()) {
      kill(left, SIGKILL);
      kill(left, SIGCONT);
    }
    done = true;
    if (reader.joinable()) reader.join();
    if (master >= 0) close(master);
    testsupport::expectNoChildReports("the installation script");
  }

  // Starts the script with the terminal as its controlling terminal, every
  // signal at its default, or SIGINT ignored as a background job of a
  // non-interactive shell has it; or `make run-installation` on the bin
  // folder, its build taken as done.
  void launch(bool sigintIgnored = false, bool throughMake = false) {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    char terminal[128];
    ASSERT_EQ(ptsname_r(master, terminal, sizeof terminal), 0);
    reader = std::thread([this] { readTerminal(); });
    const std::string script =
        (fs::path(OSTRO_SOURCE_DIR) / "scripts" / "run-installation").string();
    const std::string run = throughMake
                                ? "make --no-print-directory -C " + std::string(OSTRO_SOURCE_DIR) +
                                      " -o build run-installation BUILD_DIR=" + dir.path().string()
                                : script + " " + bin.string();
    const std::string command = "mount -t tmpfs tmpfs /run && exec " +
                                std::string(sigintIgnored ? "env --ignore-signal=INT " : "") + run;
    const char* argv[] = {"ip", "netns", "exec", ns.name().c_str(), "unshare",
                          "-m", "sh",    "-c",   command.c_str(),   nullptr};
    // A session of its own whose first terminal opened becomes its
    // controlling terminal.
    const testsupport::DefaultSignalsSpawn attributes(POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, terminal, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&files, 0, 1);
    posix_spawn_file_actions_adddup2(&files, 0, 2);
    const int spawned =
        posix_spawnp(&pid, "ip", &files, attributes.get(), const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&files);
    ASSERT_EQ(spawned, 0);
  }
  // Launches it and waits until it says the installation is up.
  void start(bool sigintIgnored = false, bool throughMake = false) {
    ASSERT_NO_FATAL_FAILURE(launch(sigintIgnored, throughMake));
    ASSERT_TRUE(eventually([&] { return up() || ended(); }, 2 * kBound)) << console();
    ASSERT_TRUE(up()) << console();
    ASSERT_EQ(getsid(pid), pid) << "the script (or make) leads its session";
    server = one("ostroserver");
    device = one("x5device");
    ASSERT_GT(server, 0) << console();
    ASSERT_GT(device, 0) << console();
  }

  // Ctrl-C on the terminal: the line discipline signals its foreground group.
  void ctrlC() { ASSERT_EQ(write(master, "\x03", 1), 1); }

  // Waits for the script's end and for the terminal's last line.
  void waitForTheEnd() {
    ASSERT_TRUE(eventually([&] { return ended(); }, kStopBound)) << console();
    ASSERT_TRUE(eventually([&] { return eof.load(); }, kBound)) << console();
  }

  static constexpr int kRunning = -1000;
  bool up() { return console().find("The simulated installation is up") != std::string::npos; }
  bool ended() {
    if (status != kRunning) return true;
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) != pid) return false;
    status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    finished = true;
    return true;
  }
  std::string console() {
    std::lock_guard<std::mutex> lock(mutex);
    return output;
  }
  std::vector<std::string> consoleLines() {
    std::vector<std::string> lines;
    std::istringstream in(console());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The script's own lines, in order (after the "^C" the terminal echoes).
  std::vector<std::string> scriptLines() {
    std::vector<std::string> mine;
    for (std::string line : consoleLines()) {
      while (line.rfind("^C", 0) == 0) line.erase(0, 2);
      if (line.rfind("run-installation: ", 0) == 0) mine.push_back(line);
    }
    return mine;
  }
  bool said(const std::string& line) {
    const std::vector<std::string> mine = scriptLines();
    return std::find(mine.begin(), mine.end(), line) != mine.end();
  }

  // The processes in the test's namespace (the script, what it started),
  // or those of one name.
  std::vector<pid_t> inNamespace(const std::string& name = "") {
    std::vector<pid_t> found;
    std::FILE* p = popen(("ip netns pids " + ns.name()).c_str(), "r");
    if (!p) return found;
    char line[64];
    while (std::fgets(line, sizeof line, p)) {
      const pid_t id = static_cast<pid_t>(std::atoi(line));
      std::ifstream comm("/proc/" + std::to_string(id) + "/comm");
      std::string command;
      if (id > 0 && std::getline(comm, command) && (name.empty() || command == name))
        found.push_back(id);
    }
    pclose(p);
    return found;
  }
  pid_t one(const std::string& name) {
    const std::vector<pid_t> found = inNamespace(name);
    return found.size() == 1 ? found[0] : -1;
  }
  // Nothing it started is left: rpcbind answers no more.
  void nothingLeft() {
    EXPECT_TRUE(inNamespace().empty()) << inNamespace().size() << " left";
    EXPECT_FALSE(ns.exec("rpcinfo -p 127.0.0.1 >/dev/null 2>&1"));
  }
  // No line of bash's own about a job ("line 131: 4242 Killed ...", or a
  // bare "Terminated" for a command the group's SIGTERM ended).
  void noJobLines() {
    for (std::string line : consoleLines()) {
      EXPECT_EQ(line.find("Killed"), std::string::npos) << line;
      EXPECT_EQ(line.find(": line "), std::string::npos) << line;
      while (line.rfind("^C", 0) == 0) line.erase(0, 2);
      EXPECT_NE(line, "Terminated") << console();
    }
  }
  std::vector<std::string> deviceLog() { return fileLines(bin / "logs" / "x5device.out"); }
  std::vector<std::string> serverLog() { return fileLines(bin / "logs" / "ostroserver.out"); }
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
    const std::vector<std::string> log = deviceLog();
    EXPECT_EQ(linesWith(log, "received: stopping"), 1u);
    const size_t stopping = lineWith(log, "x5device: SIGTERM received: stopping");
    ASSERT_LT(stopping, log.size()) << testsupport::lastLines(log, 20);
    EXPECT_GE(stampMs(log[stopping]), serverEnd) << log[stopping];
    EXPECT_EQ(linesWith(log, "at once"), 0u);
    // rpcbind is still there: nothing but the posts to a server that is
    // gone (killed before) may find a connection refused.
    size_t refused = 0;
    for (size_t i = stopping; i < log.size(); ++i)
      if (log[i].find("Connection refused") != std::string::npos &&
          log[i].find("host service") == std::string::npos &&
          log[i].find("PostUpdate") == std::string::npos)
        ++refused;
    EXPECT_EQ(refused, 0u) << "rpcbind still there\n" << testsupport::lastLines(log, 30);
    EXPECT_NE(log.back().find("x5device: stopped"), std::string::npos) << log.back();
  }

  std::string stopping(const std::string& name, pid_t p) {
    return "run-installation: stopping " + name + " (pid " + std::to_string(p) +
           "): SIGTERM, SIGKILL after 15 s";
  }

  NetNamespace ns;
  testsupport::TempDir dir;
  fs::path bin;
  pid_t pid = -1;
  int status = kRunning;
  pid_t server = -1;
  pid_t device = -1;

 private:
  // Until the last holder of the terminal has closed it (the read then
  // fails); the terminal writes "\r\n" for each newline.
  void readTerminal() {
    char buffer[4096];
    while (!done) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard<std::mutex> lock(mutex);
        for (ssize_t i = 0; i < n; ++i)
          if (buffer[i] != '\r') output += buffer[i];
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // Nobody holds the terminal before the script has opened it either.
      if (finished) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    eof = true;
  }

  int master = -1;
  std::thread reader;
  std::atomic<bool> done{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> eof{false};
  std::mutex mutex;
  std::string output;
};

// --- the start ----------------------------------------------------------------

// While the device program starts, the terminal says so and what it waits for,
// then shows its devices' lines as they come: each model's start and the
// Q51's flash erase, one line a second, before the server starts.
void startShown(const std::vector<std::string>& mine) {
  std::vector<std::string> expected = {
      "run-installation: starting rpcbind: none answers on 127.0.0.1",
      "run-installation: starting x5device with the devices of "
      "config/installation-devices.xml (its log: logs/x5device.out); waiting for its ready line"};
  for (int percent = 0; percent <= 100; percent += 10)
    expected.push_back("run-installation: x5device: q51: Erasing ... -- " +
                       std::to_string(percent) + " % complete.");
  expected.push_back("run-installation: x5device: q51: Flash partition erased successfully.");
  expected.push_back("run-installation: x5device ready; starting ostroserver on config/installation.xml");
  size_t from = 0;
  for (const std::string& line : expected) {
    const auto found = std::find(mine.begin() + from, mine.end(), line);
    ASSERT_NE(found, mine.end()) << "missing or out of order: " << line << "\n"
                                 << testsupport::lastLines(mine, 60);
    from = found - mine.begin() + 1;
  }
  for (const char* model : {"K93", "K71", "J84", "R88X", "R36", "Q51", "Q85"})
    EXPECT_EQ(linesWith(mine, std::string("run-installation: x5device: ") + model + " Started."), 1u)
        << model;
}

// The script's lines from `first` on are these and no more.
void linesFrom(const std::vector<std::string>& mine, const std::string& first,
               const std::vector<std::string>& expected, const std::string& console) {
  const auto from = std::find(mine.begin(), mine.end(), first);
  ASSERT_NE(from, mine.end()) << console;
  EXPECT_EQ(std::vector<std::string>(from, mine.end()), expected) << console;
}

// --- the stop -----------------------------------------------------------------

TEST_F(RunInstallationScript, CtrlCStopsTheServerThenTheDeviceProgramThenRpcbindAndExitsZero) {
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NO_FATAL_FAILURE(startShown(scriptLines()));
  // The copy of the description the server wrote for the device library is
  // gone once the server runs: nothing of it is left beside the program.
  EXPECT_FALSE(fs::exists(bin / "tempsystem.xml"));
  // The device program's events before the server subscribed reach the
  // server too (the Q51's erase): its log keeps them, the console shows
  // them once.
  EXPECT_TRUE(eventually(
      [&] { return linesWith(serverLog(), "event] Erasing ... -- 100 % complete.") == 1; },
      kBound))
      << testsupport::lastLines(serverLog(), 60);
  EXPECT_EQ(console().find("event] Erasing"), std::string::npos) << console();
  const pid_t rpcbind = one("rpcbind");
  ASSERT_NO_FATAL_FAILURE(ctrlC());
  ASSERT_NO_FATAL_FAILURE(waitForTheEnd());
  EXPECT_EQ(status, 0) << console();
  linesFrom(scriptLines(), stopping("ostroserver", server),
            {stopping("ostroserver", server), stopping("x5device", device),
             stopping("rpcbind", rpcbind)},
            console());
  noJobLines();

  // Both logs of the server: the console's copy and its daily file.
  const std::vector<std::string> copy = serverLog();
  const std::vector<std::string> daily = fileLines(dailyLog());
  serverStoppedInOrder(copy, "console copy");
  serverStoppedInOrder(daily, "daily file");
  EXPECT_NE(console().find("[main] EXITING..."), std::string::npos) << "the console has it all";
  ASSERT_FALSE(daily.empty());
  deviceStoppedAfter(stampMs(daily.back()));
  nothingLeft();
  // From the start to the stop, as an operator reads them: every line of
  // each log carries its time (the device program's flash writes, firmware
  // checks, endpoint starts and ready lines too).
  for (const auto& [which, log] :
       {std::pair{"console copy", copy}, std::pair{"daily file", daily},
        std::pair{"x5device.out", deviceLog()}}) {
    EXPECT_GT(log.size(), 20u) << which;
    for (const std::string& line : log) EXPECT_TRUE(testsupport::stamped(line)) << which << ": " << line;
  }
}

enum class Frozen { nothing, server, device };

struct StopCase {
  const char* name;
  bool sigintIgnored;  // the script started with SIGINT ignored
  Frozen frozen;       // stopped (SIGSTOP) before the first Ctrl-C
  int presses;         // Ctrl-C once, or again once the stop has begun
  bool groupSigterm;   // first SIGTERM to the script's process group, as a job
                       // runner ends a step, instead of Ctrl-C
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class ScriptStop : public RunInstallationScript, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ScriptStop, EachProgramGetsSIGTERMThenABoundedWaitAndASecondCtrlCKillsTheRestAtOnce) {
  const StopCase c = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(c.sigintIgnored));
  EXPECT_NO_FATAL_FAILURE(startShown(scriptLines()));
  if (c.frozen != Frozen::nothing) {
    ASSERT_TRUE(testsupport::freeze(c.frozen == Frozen::server ? server : device));
  }
  const pid_t rpcbind = one("rpcbind");
  if (c.groupSigterm) {
    ASSERT_EQ(kill(-pid, SIGTERM), 0);
  } else {
    ASSERT_NO_FATAL_FAILURE(ctrlC());
  }
  if (c.presses == 2) {
    ASSERT_TRUE(
        eventually([&] { return said(stopping("ostroserver", server)) || ended(); }, kStopBound))
        << console();
    ASSERT_NO_FATAL_FAILURE(ctrlC());
  }
  ASSERT_NO_FATAL_FAILURE(waitForTheEnd());

  const std::string serverPid = " (pid " + std::to_string(server) + ")";
  const std::string devicePid = " (pid " + std::to_string(device) + ")";
  const std::string rpcbindPid = " (pid " + std::to_string(rpcbind) + ")";
  std::vector<std::string> expected;
  if (c.presses == 2) {
    expected = {stopping("ostroserver", server),
                "run-installation: SIGINT again while stopping: SIGKILL to ostroserver" + serverPid + " now",
                "run-installation: SIGINT again while stopping: SIGKILL to x5device" + devicePid + " now",
                "run-installation: SIGINT again while stopping: SIGKILL to rpcbind" + rpcbindPid + " now"};
  } else {
    expected.push_back(stopping("ostroserver", server));
    if (c.frozen == Frozen::server)
      expected.push_back("run-installation: ostroserver" + serverPid +
                         " did not end within 15 s of its SIGTERM (it is stopped): SIGKILL");
    expected.push_back(stopping("x5device", device));
    if (c.frozen == Frozen::device)
      expected.push_back("run-installation: x5device" + devicePid +
                         " did not end within 15 s of its SIGTERM (it is stopped): SIGKILL");
    expected.push_back(stopping("rpcbind", rpcbind));
  }
  linesFrom(scriptLines(), stopping("ostroserver", server), expected, console());
  noJobLines();
  // Ended cleanly only when nothing had to be killed.
  EXPECT_EQ(status, c.frozen == Frozen::nothing && c.presses == 1 ? 0 : 1) << console();

  // What stopped on its SIGTERM stopped as it does: its last line.
  const std::vector<std::string> serverLines = serverLog();
  ASSERT_FALSE(serverLines.empty());
  if (c.frozen != Frozen::server && c.presses == 1) {
    EXPECT_EQ(linesWith(serverLines, "SIGTERM signal received"), 1u);
    EXPECT_NE(serverLines.back().find("[main] EXITING..."), std::string::npos)
        << serverLines.back();
  }
  const std::vector<std::string> deviceLines = deviceLog();
  ASSERT_FALSE(deviceLines.empty());
  if (c.frozen != Frozen::device && c.presses == 1) {
    EXPECT_EQ(linesWith(deviceLines, "x5device: SIGTERM received: stopping"), 1u);
    EXPECT_NE(deviceLines.back().find("x5device: stopped"), std::string::npos)
        << deviceLines.back();
  }
  nothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptStop,
    ::testing::Values(
        StopCase{"CtrlCToAScriptStartedWithSigintIgnored", true, Frozen::nothing, 1, false},
        StopCase{"SigtermToItsProcessGroup", false, Frozen::nothing, 1, true},
        StopCase{"CtrlCWithTheServerFrozen", false, Frozen::server, 1, false},
        StopCase{"CtrlCWithTheDeviceProgramFrozen", false, Frozen::device, 1, false},
        StopCase{"CtrlCTwiceWithTheServerFrozen", false, Frozen::server, 2, false}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// --- a stop during the first start's flash erase ----------------------------

// The Q51's first start erases its flash for about 12 s: a stop meanwhile
// cuts the erase short rather than waiting for it, and the device program
// ends as from any other stop, without a failure. The script says what was
// cut short. Ctrl-C, or SIGTERM to the script's process group (which reaches
// the commands it runs in the foreground too, and no "Terminated" shows).
class StopDuringTheErase : public RunInstallationScript,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(StopDuringTheErase, CutsTheEraseShortAndEveryProgramEndsCleanly) {
  const bool groupSigterm = GetParam();
  ASSERT_NO_FATAL_FAILURE(launch());
  const std::string erasing = "run-installation: x5device: q51: Erasing ... -- 20 % complete.";
  ASSERT_TRUE(eventually([&] { return said(erasing) || ended(); }, 2 * kBound)) << console();
  ASSERT_TRUE(said(erasing)) << console();
  device = one("x5device");
  const pid_t rpcbind = one("rpcbind");
  ASSERT_GT(device, 0) << console();
  if (groupSigterm) {
    ASSERT_EQ(kill(-pid, SIGTERM), 0);
  } else {
    ASSERT_NO_FATAL_FAILURE(ctrlC());
  }
  ASSERT_NO_FATAL_FAILURE(waitForTheEnd());

  EXPECT_EQ(status, 0) << console();
  linesFrom(scriptLines(), stopping("x5device", device),
            {stopping("x5device", device),
             "run-installation: x5device stopped before it was ready, during the Q51's flash "
             "erase: the erase was cut short and nothing saved, so the next start erases again",
             stopping("rpcbind", rpcbind)},
            console());
  EXPECT_FALSE(up()) << console();
  noJobLines();

  // The erase ended at the stop, not at 100 %, and nothing else failed.
  const std::vector<std::string> log = deviceLog();
  const size_t stopping = lineWith(log, "x5device: SIGTERM received: stopping");
  ASSERT_LT(stopping, log.size()) << testsupport::lastLines(log, 30);
  EXPECT_EQ(linesWith(log, "received: stopping"), 1u);
  EXPECT_LT(lineWith(log, "q51: Flash partition erase stopped.", stopping), log.size())
      << testsupport::lastLines(log, 30);
  for (const char* never : {"100 % complete", "erased successfully", "Failed", "cannot start"})
    EXPECT_EQ(linesWith(log, never), 0u) << never << "\n" << testsupport::lastLines(log, 30);
  EXPECT_LT(lineWith(log, "x5device: stopped during its start, before it was ready", stopping),
            log.size());
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log.back().find("x5device: stopped"), std::string::npos) << log.back();
  nothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Cases, StopDuringTheErase, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "SigtermToItsProcessGroup" : "CtrlC");
                         });

// --- a program that ends by itself -------------------------------------------

// Named at once in the script's words; without the server nothing is left to
// run: the others stop in order and the exit status says the run did not end
// well.
TEST_F(RunInstallationScript, AServerThatEndsByItselfStopsTheRestAndTheExitStatusSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start());
  const pid_t rpcbind = one("rpcbind");
  const int64_t killed = stampMs(KELTimer::GetDateString());
  ASSERT_EQ(kill(server, SIGKILL), 0);
  ASSERT_NO_FATAL_FAILURE(waitForTheEnd());
  EXPECT_NE(status, 0) << console();
  const std::string told = "run-installation: ostroserver (pid " + std::to_string(server) +
                           ") ended by itself: killed by SIGKILL";
  linesFrom(scriptLines(), told, {told, stopping("x5device", device), stopping("rpcbind", rpcbind)},
            console());
  noJobLines();
  deviceStoppedAfter(killed);
  nothingLeft();
}

// Through make, as README starts it: make cannot end with its recipe's
// status. A stop that is not clean (here the server killed) ends the script
// with 1, which make names in its error line before it ends with 2.
TEST_F(RunInstallationScript, ThroughMakeAStopThatIsNotCleanEndsMakeWith2NamingTheScripts1) {
  ASSERT_NO_FATAL_FAILURE(start(false, true));
  ASSERT_EQ(kill(server, SIGKILL), 0);
  ASSERT_NO_FATAL_FAILURE(waitForTheEnd());
  EXPECT_EQ(status, 2) << console();
  EXPECT_NE(console().find("run-installation] Error 1"), std::string::npos) << console();
  noJobLines();
  nothingLeft();
}

// Named at once too; the server runs on without it until Ctrl-C stops the
// server and rpcbind.
TEST_F(RunInstallationScript, ADeviceProgramThatEndsByItselfIsNamedAtOnceAndTheServerRunsOn) {
  ASSERT_NO_FATAL_FAILURE(start());
  const pid_t rpcbind = one("rpcbind");
  ASSERT_EQ(kill(device, SIGKILL), 0);
  const std::string told = "run-installation: x5device (pid " + std::to_string(device) +
                           ") ended by itself: killed by SIGKILL; the rest runs on, Ctrl-C stops it";
  ASSERT_TRUE(eventually([&] { return said(told) || ended(); }, kBound)) << console();
  ASSERT_TRUE(said(told)) << console();
  EXPECT_FALSE(ended()) << "the server runs on\n" << console();
  ASSERT_NO_FATAL_FAILURE(ctrlC());
  ASSERT_NO_FATAL_FAILURE(waitForTheEnd());
  linesFrom(scriptLines(), told,
            {told, stopping("ostroserver", server), stopping("rpcbind", rpcbind)}, console());
  noJobLines();
  EXPECT_EQ(status, 1) << "one did not end cleanly\n" << console();
  const std::vector<std::string> log = serverLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(linesWith(log, "SIGTERM signal received"), 1u);
  EXPECT_NE(log.back().find("[main] EXITING..."), std::string::npos) << log.back();
  nothingLeft();
}

}  // namespace
}  // namespace runinstallationscripttest_cpp
}  // namespace installation
