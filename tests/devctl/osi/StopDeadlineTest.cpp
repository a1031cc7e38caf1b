// The bound of a stop: a child process arms it and hangs; it ends with the
// deadline's exit code once the bound has passed, even when what it says on
// the way cannot be said, and not at all when the stop ends in time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "osi/osiProcess.h"

namespace stopdeadlinetest_cpp {

namespace {

using devctl::osi::StopDeadline;
using std::chrono::milliseconds;

// Runs body in a child process; its exit status as waitpid gives it, or -1
// when it did not end within the hang guard (it is then killed).
int inChild(void (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    if (std::chrono::steady_clock::now() > guard) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void hangForever() {
  for (;;) pause();
}

TEST(StopDeadline, EndsAHangingStopWithItsCodeOrStaysOutOfAStopThatEnded) {
  struct Case {
    const char* name;
    void (*body)();
    int exitCode;
  };
  const Case cases[] = {
      {"a stop that hangs",
       [] {
         StopDeadline deadline(
             milliseconds(100), [] {}, 3);
         hangForever();
       },
       3},
      {"a stop that hangs, and so does what it would say",
       [] {
         StopDeadline deadline(
             milliseconds(100), [] { hangForever(); }, 4);
         hangForever();
       },
       4},
      {"a stop that ends in time",
       [] {
         {
           StopDeadline deadline(
               milliseconds(200), [] {}, 3);
           deadline.disarm();
         }
         std::this_thread::sleep_for(milliseconds(400));
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int status = inChild(c.body);
    ASSERT_NE(status, -1) << "still running at the hang guard";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exitCode);
  }
}

}  // namespace

}  // namespace stopdeadlinetest_cpp
