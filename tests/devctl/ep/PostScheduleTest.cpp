#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "KELPostSchedule.h"

namespace postscheduletest_cpp {

// The fake real-time process's loop, on a clock the test moves: one pass per
// millisecond, as the process runs.
TEST(PostSchedule, Period100PostsAt100AndAtTheSlowerBoundaries) {
  KELPostSchedule schedule;
  schedule.Restart(5000);
  std::vector<std::pair<int64_t, int32_t>> posts;
  for (int64_t now = 5000; now <= 7000; ++now) {
    int32_t rate = 0;
    if (schedule.Due(now, 100, false, &rate)) posts.emplace_back(now - 5000, rate);
  }
  ASSERT_EQ(posts.size(), 21u);
  std::map<int64_t, int32_t> expected = {
      {0, 1000}, {500, 500}, {1000, 1000}, {1500, 500}, {2000, 1000}};
  for (const auto& post : posts) {
    auto special = expected.find(post.first);
    EXPECT_EQ(post.second, special == expected.end() ? 100 : special->second)
        << "at " << post.first << " ms";
    EXPECT_EQ(post.first % 100, 0) << "at " << post.first << " ms";
  }
}

TEST(PostSchedule, LatePassesFullPostsAndAStoppedSchedule) {
  KELPostSchedule schedule;
  schedule.Restart(0);
  int32_t rate = 0;
  ASSERT_TRUE(schedule.Due(0, 10, false, &rate));
  EXPECT_EQ(rate, 1000);  // nothing crossed yet: the starting rate
  EXPECT_FALSE(schedule.Due(9, 10, false, &rate));
  // A pass that comes late posts once, at the largest boundary it crossed.
  ASSERT_TRUE(schedule.Due(57, 10, false, &rate));
  EXPECT_EQ(rate, 50);
  EXPECT_FALSE(schedule.Due(66, 10, false, &rate));
  ASSERT_TRUE(schedule.Due(67, 10, true, &rate));
  EXPECT_EQ(rate, 1000);  // a host was added
  ASSERT_TRUE(schedule.Due(77, 10, false, &rate));
  EXPECT_EQ(rate, 10);
  EXPECT_FALSE(schedule.Due(1000, 0, false, &rate));  // period 0: no posts
  ASSERT_TRUE(schedule.Due(1001, 1, false, &rate));
  EXPECT_EQ(rate, 1000);  // 1000 crossed since 77
}

}  // namespace postscheduletest_cpp
