// The dispatch thread between the reader listeners and the application: it
// takes all queued jobs at a wake-up, and posters wake it only while it
// sleeps, so these are the places where a sample could be lost, reordered or
// left waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "Peers.h"
#include "dds_common.h"

namespace sampledispatchertest_cpp {

namespace {

using testsupport::eventually;

// Several listeners post at once into a queue small enough that they are held
// back for room while a batch runs: every job runs once, each poster's in the
// order it posted them.
TEST(SampleDispatcher, PostersHeldBackForRoomLoseAndReorderNothing) {
  const int kPosters = 4, kJobs = 5000;
  std::vector<std::vector<int>> seen(kPosters);  // only the dispatch thread writes
  std::atomic<int> run{0};
  {
    ospl_dds::SampleDispatcher dispatcher(16);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
      posters.emplace_back([&, p] {
        for (int i = 0; i < kJobs; ++i)
          ASSERT_TRUE(dispatcher.post(
              [&, p, i] {
                seen[p].push_back(i);
                run.fetch_add(1);
              },
              1 + i % 3));
      });
    for (auto& t : posters) t.join();
    ASSERT_TRUE(eventually([&] { return run.load() == kPosters * kJobs; }));
    EXPECT_EQ(dispatcher.pending(), 0u);
  }
  for (int p = 0; p < kPosters; ++p) {
    ASSERT_EQ(seen[p].size(), static_cast<size_t>(kJobs)) << "poster " << p;
    for (int i = 0; i < kJobs; ++i) ASSERT_EQ(seen[p][i], i) << "poster " << p;
  }
}

// One job at a time, each posted only once the last has run, so most posts
// find the thread asleep or on its way there: none may be left waiting.
TEST(SampleDispatcher, AJobPostedAsTheThreadGoesToSleepRunsAtOnce) {
  ospl_dds::SampleDispatcher dispatcher;
  std::atomic<int> run{0};
  for (int i = 1; i <= 2000; ++i) {
    ASSERT_TRUE(dispatcher.post([&] { run.fetch_add(1); }, 1));
    ASSERT_TRUE(eventually([&] { return run.load() == i; }, 10)) << "job " << i;
  }
}

// Jobs the thread has already taken but not run are dropped by close like
// those still queued; the one running finishes.
TEST(SampleDispatcher, CloseDropsTheRestOfABatchAlreadyTaken) {
  ospl_dds::SampleDispatcher dispatcher;
  peers::Gate first, second;
  std::atomic<bool> secondStarted{false};
  std::atomic<int> after{0};
  ASSERT_TRUE(dispatcher.post([&] { first.wait(); }, 1));
  // Queued behind the first job, so the thread takes them as one batch.
  ASSERT_TRUE(dispatcher.post(
      [&] {
        secondStarted = true;
        second.wait();
      },
      1));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(dispatcher.post([&] { after.fetch_add(1); }, 1));
  first.open();
  ASSERT_TRUE(eventually([&] { return secondStarted.load(); }));
  std::thread closer([&] { dispatcher.close(); });
  // close empties the count before it waits for the running job.
  ASSERT_TRUE(eventually([&] { return dispatcher.pending() == 0; }));
  second.open();
  closer.join();
  EXPECT_EQ(after.load(), 0);
  EXPECT_FALSE(dispatcher.post([] {}, 1));
}

}  // namespace

}  // namespace sampledispatchertest_cpp
