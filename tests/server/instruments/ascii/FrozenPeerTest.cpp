// A peer a test freezes (SIGSTOP) outlives the shell that started the test
// as a background job: the kernel sends SIGHUP and SIGCONT to a process
// group that is orphaned with a stopped process in it, and a test started
// by `sh -c '... &'` is in the shell's group, orphaned once the shell exits.
// The peer runs in a group of its own, which its parent keeps from being
// orphaned.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "Eventually.h"
#include "Freeze.h"
#include "LinePeer.h"
#include "TempDir.h"

namespace frozenpeertest_cpp {

namespace {

namespace fs = std::filesystem;
using testsupport::eventually;

const char* const kRunner = "OSTRO_FROZEN_PEER_RUNNER";

std::string readAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Written whole or not at all: the other side polls for it.
void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream(file.string() + ".part") << text;
  fs::rename(file.string() + ".part", file);
}

char stateOf(pid_t pid) {
  const std::string text = readAll("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// The test as the shell's background job: a peer frozen, then, once the
// shell is gone, found still stopped, thawed and answering.
void runAsTheShellsJob(const fs::path& dir) {
  testsupport::LinePeer peer({"/bin/cat"});
  ASSERT_TRUE(testsupport::freeze(peer.pid())) << testsupport::threadStates(peer.pid());
  writeFile(dir / "frozen", std::to_string(getpid()) + " " + std::to_string(peer.pid()));
  // The shell exits, and its exit is over, before this goes on.
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "shell-gone"); }, 120));
  const char state = stateOf(peer.pid());
  std::string outcome = std::string("state ") + state;
  if (state == 'T') {
    ::kill(peer.pid(), SIGCONT);
    outcome += ", then answers " + peer.call("thawed");
  }
  writeFile(dir / "outcome", outcome);
}

TEST(FrozenPeer, OutlivesTheShellThatStartedItsTestInTheBackground) {
  if (const char* dir = std::getenv(kRunner)) {
    runAsTheShellsJob(dir);
    return;
  }
  const fs::path dir = testsupport::makeTempDir("ostro-frozen");
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string filter =
      std::string("--gtest_filter=") +
      ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
      ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // The shell starts the test as a background job and exits once told: it
  // is in a group of its own, as a job of an interactive shell is.
  const std::string script = "\"$0\" \"$1\" >\"$2/job.log\" 2>&1 & read go";
  const std::string env = std::string(kRunner) + "=" + dir.string();
  const char* argv[] = {"/bin/sh",      "-c",        script.c_str(), self.c_str(),
                        filter.c_str(), dir.c_str(), nullptr};
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_adddup2(&files, input[0], 0);
  posix_spawn_file_actions_addclose(&files, input[1]);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  ::setenv(kRunner, dir.c_str(), 1);
  pid_t shell = -1;
  const int spawned =
      posix_spawn(&shell, "/bin/sh", &files, &attributes, const_cast<char**>(argv), environ);
  ::unsetenv(kRunner);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  ::close(input[0]);
  ASSERT_EQ(spawned, 0);

  pid_t job = -1, peer = -1;
  const bool frozen = eventually([&] { return fs::exists(dir / "frozen"); }, 120);
  if (frozen) std::istringstream(readAll(dir / "frozen")) >> job >> peer;
  ::close(input[1]);  // the shell reads its end of file and exits
  int status = 0;
  ASSERT_EQ(::waitpid(shell, &status, 0), shell);
  writeFile(dir / "shell-gone", "");
  ASSERT_TRUE(frozen) << readAll(dir / "job.log");
  // The job is not this process's child: gone once nothing answers for it.
  const auto gone = [](pid_t pid) { return ::kill(pid, 0) != 0; };
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "outcome") || gone(job); }, 120));
  EXPECT_EQ(readAll(dir / "outcome"), "state T, then answers thawed") << readAll(dir / "job.log");
  EXPECT_TRUE(eventually([&] { return gone(job); }, 60));
  for (pid_t pid : {job, peer})
    if (pid > 0 && !gone(pid)) ::kill(pid, SIGKILL);
  fs::remove_all(dir);
}

}  // namespace

}  // namespace frozenpeertest_cpp
