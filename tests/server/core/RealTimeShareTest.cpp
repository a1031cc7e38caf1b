#include "core/realtimeshare.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace realtimesharetest_cpp {

namespace {

using interpreter_X5::realtimeshare;
using ms = std::chrono::milliseconds;

// A thread's platform with a clock and a processor time the test moves, and
// a scheduler that records what it was asked and may refuse real time.
struct FakeThread {
  realtimeshare::clock::time_point now{};
  std::chrono::nanoseconds cpu{0};
  bool refuses = false;
  std::vector<bool> asked;

  realtimeshare::platform platform() {
    return realtimeshare::platform{[this](bool realTime) {
                                     asked.push_back(realTime);
                                     return !(realTime && refuses);
                                   },
                                   [this] { return now; }, [this] { return cpu; }};
  }
};

// One tick: the wall time and processor time passed since the last one,
// whether the caller wants real time, and what the thread should run as.
struct Step {
  int wallMs;
  int cpuMs;
  bool wanted;
  bool realTime;
};

struct Case {
  const char* name;
  bool refuses;
  std::vector<Step> steps;
  // What the scheduler should have been asked, in order.
  std::vector<bool> asked;
};

TEST(RealTimeShare, AThreadBusyPastItsShareRunsTimeSharingUntilAWholeWindowWithin) {
  const std::vector<Case> cases = {
      {"idle: real time from the first tick, asked once",
       false,
       {{0, 0, true, true}, {30, 1, true, true}, {100, 1, true, true}, {500, 2, true, true}},
       {true}},
      {"9 ms of 100 in every window: within its share",
       false,
       {{0, 0, true, true},
        {50, 9, true, true},
        {50, 0, true, true},
        {50, 9, true, true},
        {50, 0, true, true}},
       {true}},
      {"11 ms in one window: time-sharing at once, through the next window, back after it",
       false,
       {{0, 0, true, true},
        {10, 11, true, false},
        {40, 0, true, false},
        {50, 0, true, false},  // the window over its share ends: the next stays out
        {50, 0, true, false},
        {50, 0, true, true}},  // a whole window within its share
       {true, false, true}},
      {"small pieces that add up past the share",
       false,
       {{0, 0, true, true},
        {10, 3, true, true},
        {10, 3, true, true},
        {10, 3, true, true},
        {10, 3, true, false}},
       {true, false}},
      {"busy in every window: never back",
       false,
       {{0, 0, true, true},
        {20, 20, true, false},
        {100, 20, true, false},
        {100, 20, true, false},
        {100, 20, true, false}},
       {true, false}},
      {"the caller's reason keeps it time-sharing, its end brings real time back",
       false,
       {{0, 0, false, false},
        {10, 0, false, false},
        {10, 0, true, true},
        {10, 0, false, false},
        {10, 0, true, true}},
       {true, false, true}},
      {"refused: time-sharing, never asked again",
       true,
       {{0, 0, true, false}, {10, 0, true, false}, {200, 0, true, false}},
       {true}},
  };
  for (const Case& c : cases) {
    FakeThread thread;
    thread.refuses = c.refuses;
    realtimeshare share(thread.platform());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      thread.now += ms(s.wallMs);
      thread.cpu += ms(s.cpuMs);
      EXPECT_EQ(share.tick(s.wanted), s.realTime) << c.name << ", tick " << i;
      EXPECT_EQ(share.realTime(), s.realTime) << c.name << ", tick " << i;
    }
    EXPECT_EQ(share.allowed(), !c.refuses) << c.name;
    EXPECT_EQ(thread.asked, c.asked) << c.name;
  }
}

// A thread held at time-sharing that blocks for work ticks at each
// backAt(): it is back in real time once a whole window within its share has
// passed, so that its next work finds it so, not time-sharing behind others.
TEST(RealTimeShare, AnIdleThreadTickingAtBackAtIsBackInRealTimeAfterAWholeQuietWindow) {
  struct BackCase {
    const char* name;
    std::vector<Step> steps;   // from the first tick, at 0 ms
    std::vector<int> ticksMs;  // at each backAt, the last one back in real time
  };
  const std::vector<BackCase> cases = {
      {"over its share in the window under way: that window and the next",
       {{10, 11, true, false}},
       {100, 200}},
      {"far over it, idle since", {{10, 60, true, false}, {30, 0, true, false}}, {100, 200}},
      {"ticked as the window over its share ended: the quiet one it began",
       {{10, 11, true, false}, {90, 0, true, false}},
       {200}},
      {"over in a window that began late",
       {{10, 0, true, true}, {120, 0, true, true}, {5, 12, true, false}},
       {230, 330}},
  };
  for (const BackCase& c : cases) {
    FakeThread thread;
    realtimeshare share(thread.platform());
    const auto start = thread.now;
    EXPECT_EQ(share.backAt(), realtimeshare::clock::time_point::max()) << c.name;
    ASSERT_TRUE(share.tick()) << c.name;
    EXPECT_EQ(share.backAt(), realtimeshare::clock::time_point::max()) << c.name;
    for (const Step& s : c.steps) {
      thread.now += ms(s.wallMs);
      thread.cpu += ms(s.cpuMs);
      ASSERT_EQ(share.tick(s.wanted), s.realTime) << c.name;
    }
    for (size_t k = 0; k < c.ticksMs.size(); ++k) {
      ASSERT_EQ(share.backAt(), start + ms(c.ticksMs[k])) << c.name << ", tick " << k;
      // A moment early the window is not over: nothing changes.
      thread.now = share.backAt() - std::chrono::microseconds(1);
      EXPECT_FALSE(share.tick()) << c.name << ", just before tick " << k;
      thread.now = start + ms(c.ticksMs[k]);
      EXPECT_EQ(share.tick(), k + 1 == c.ticksMs.size()) << c.name << ", tick " << k;
    }
    EXPECT_EQ(share.backAt(), realtimeshare::clock::time_point::max()) << c.name;
  }
  // Time-sharing for the caller's reason alone is the caller's to end.
  FakeThread thread;
  realtimeshare share(thread.platform());
  EXPECT_FALSE(share.tick(false));
  EXPECT_EQ(share.backAt(), realtimeshare::clock::time_point::max());
}

}  // namespace

}  // namespace realtimesharetest_cpp
