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

}  // namespace

}  // namespace realtimesharetest_cpp
