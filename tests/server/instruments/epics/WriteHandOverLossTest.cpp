// The hand-over of client writes when a device is found lost: the writes
// waiting in its lane behind one that waits out the device's deadline, and
// those handed to that lane afterwards, are refused at once, each with its
// reason, and never applied; the writes of other lanes, and of a device
// that is not lost, go on in their order.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Eventually.h"
#include "core/writequeues.h"
#include "instruments/epics/writehandover.h"

namespace writehandoverlosstest_cpp {

namespace {

using interpreter_X5::writehandover;
using interpreter_X5::writequeues;
using testsupport::eventually;

constexpr double kBound = 60;

struct device {
  const char* name;
  std::atomic<bool> lost{false};
};

struct write {
  device* target = nullptr;  // its lane; none: the dispatcher applies it
  int value = 0;
};

// What became of each write. A write of the held device being applied
// waits until it is let go, as one that waits out a deadline does.
struct outcome {
  std::mutex lock;
  std::condition_variable changed;
  device* held = nullptr;
  std::set<int> applying;
  std::vector<int> applied;
  std::map<int, std::string> refused;
  int stopped = 0;
};
outcome* s_out = nullptr;

void apply(write& w) {
  std::unique_lock<std::mutex> g(s_out->lock);
  s_out->applying.insert(w.value);
  s_out->changed.notify_all();
  s_out->changed.wait(g, [&] { return s_out->held != w.target || w.target == nullptr; });
  s_out->applied.push_back(w.value);
  s_out->applying.erase(w.value);
}
writehandover<write>::refusal refuse(write&) {
  std::lock_guard<std::mutex> g(s_out->lock);
  ++s_out->stopped;
  return {1, 1};
}
const void* laneOf(const write& w) { return w.target; }
std::string why(const write& w) {
  return w.target && w.target->lost.load()
             ? std::string("Device ") + w.target->name + " is not reachable"
             : std::string();
}
void refuseLost(write& w, const std::string& reason) {
  std::lock_guard<std::mutex> g(s_out->lock);
  s_out->refused[w.value] = reason;
}

struct lossCase {
  const char* name;
  bool lost;
  // Values 1..19 queued behind 0; 20 handed over after the loss.
  std::vector<int> refused;
  std::vector<int> applied;  // in order, 100, 200 and 300 aside
};

std::vector<int> range(int from, int to) {
  std::vector<int> out;
  for (int i = from; i <= to; ++i) out.push_back(i);
  return out;
}

class WriteHandOverLoss : public ::testing::TestWithParam<lossCase> {};

TEST_P(WriteHandOverLoss, RefusesAtOnceWhatWaitsForALostDeviceAndNothingElse) {
  const lossCase& c = GetParam();
  outcome out;
  s_out = &out;
  device k93{"k93"}, r36{"r36"};
  writehandover<write> writes(&apply, &refuse, &laneOf, &why, &refuseLost);
  writes.start();
  out.held = &k93;
  writes.accept(write{&k93, 0});
  {
    std::unique_lock<std::mutex> g(out.lock);
    ASSERT_TRUE(out.changed.wait_for(g, std::chrono::seconds(60),
                                     [&] { return out.applying.count(0) == 1; }));
  }
  for (int v = 1; v < 20; ++v) writes.accept(write{&k93, v});
  // Another device's lane and the dispatcher's writes are not held up.
  writes.accept(write{&r36, 100});
  writes.accept(write{nullptr, 200});
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> g(out.lock);
        return std::count(out.applied.begin(), out.applied.end(), 100) == 1 &&
               std::count(out.applied.begin(), out.applied.end(), 200) == 1;
      },
      kBound));

  k93.lost.store(c.lost);
  writequeues::deviceLost();
  writes.accept(write{&k93, 20});
  // The dispatcher takes its writes in order: once it has applied the one
  // after 20, it has passed 20 to its lane or refused it.
  writes.accept(write{nullptr, 300});
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> g(out.lock);
        return std::count(out.applied.begin(), out.applied.end(), 300) == 1;
      },
      kBound));
  // While the write ahead still waits: refused, each with its reason.
  {
    std::lock_guard<std::mutex> g(out.lock);
    EXPECT_EQ(out.applying, std::set<int>{0});
    std::map<int, std::string> refused;
    for (int v : c.refused) refused[v] = "Device k93 is not reachable";
    EXPECT_EQ(out.refused, refused);
    // Let the write ahead go.
    out.held = nullptr;
    out.changed.notify_all();
  }
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> g(out.lock);
        return out.applied.size() == c.applied.size() + 3;
      },
      kBound));
  writes.stop();
  std::vector<int> applied;
  for (int v : out.applied)
    if (v != 100 && v != 200 && v != 300) applied.push_back(v);
  EXPECT_EQ(applied, c.applied);
  EXPECT_EQ(out.refused.size(), c.refused.size());
  EXPECT_EQ(out.stopped, 0);
  // Stopped, it is told of losses no more.
  writequeues::deviceLost();
  s_out = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteHandOverLoss,
                         ::testing::Values(lossCase{"Lost", true, range(1, 20), {0}},
                                           lossCase{"NotLost", false, {}, range(0, 20)}),
                         [](const ::testing::TestParamInfo<lossCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace

}  // namespace writehandoverlosstest_cpp
