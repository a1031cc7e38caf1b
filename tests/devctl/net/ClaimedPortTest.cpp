// The ports the tests claim for the programs they start (peers::claimedPort):
// a claim holds while the process that made it lives, against that process
// and any other, so that parallel tests never hand one port out twice.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <set>

#include "Peers.h"

namespace claimedporttest_cpp {

namespace {

constexpr int kClaims = 20;

TEST(ClaimedPort, NoPortIsHandedOutTwiceWhileItsClaimantLives) {
  std::set<uint16_t> held;
  for (int i = 0; i < kClaims; ++i) held.insert(peers::claimedPort({SOCK_DGRAM, SOCK_STREAM}));
  EXPECT_EQ(held.size(), static_cast<size_t>(kClaims));

  // Another process claims while this one holds its ports.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    for (int i = 0; i < kClaims; ++i) {
      const uint16_t port = peers::claimedPort({SOCK_DGRAM, SOCK_STREAM});
      if (write(fds[1], &port, sizeof port) != sizeof port) _exit(1);
    }
    _exit(0);
  }
  close(fds[1]);
  std::set<uint16_t> theirs;
  uint16_t port = 0;
  while (read(fds[0], &port, sizeof port) == sizeof port) theirs.insert(port);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(theirs.size(), static_cast<size_t>(kClaims));
  for (uint16_t p : theirs) EXPECT_EQ(held.count(p), 0u) << "port " << p << " claimed twice";
}

}  // namespace

}  // namespace claimedporttest_cpp
