/*
 * Checks how a dataqueue accepts, refuses and hands back elements in its two modes, and that it
 * loses nothing between threads. A buffering queue keeps elements in order up to its size limit,
 * while a non-buffering one replaces what it holds.
 */
#include "core/dataqueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace dataqueuetest_cpp {

using interpreter_X5::dataqueue;

namespace {

TEST(DataQueue, BufferingHoldsUpToOneMoreThanTheLimit) {
  dataqueue<int> q;
  q.buffer(true);
  q.maxSize(2);
  EXPECT_FALSE(q.maxedSizeReached());
  EXPECT_TRUE(q.addElement(1));
  EXPECT_TRUE(q.addElement(2));
  EXPECT_TRUE(q.maxedSizeReached());
  // An add succeeds while the size is not above the limit. With a limit of 2, the adds at sizes 0,
  // 1 and 2 pass and the one at size 3 is refused.
  EXPECT_TRUE(q.addElement(3));
  EXPECT_FALSE(q.addElement(4));
  EXPECT_EQ(q.size(), 3u);
  int out = 0;
  for (int expected : {1, 2, 3}) {
    ASSERT_TRUE(q.nextElement(out));
    EXPECT_EQ(out, expected);
  }
  EXPECT_FALSE(q.maxedSizeReached());
  EXPECT_TRUE(q.addElement(5)) << "room again after taking";
}

TEST(DataQueue, NonBufferingKeepsOnlyTheNewest) {
  dataqueue<std::string> q;  // new queue: no limit, not buffering
  for (const char* v : {"a", "b", "c"}) EXPECT_TRUE(q.addElement(v));
  EXPECT_EQ(q.size(), 1u);
  EXPECT_FALSE(q.maxedSizeReached());
  std::string out = "untouched";
  ASSERT_TRUE(q.nextElement(out));
  EXPECT_EQ(out, "c");
  out = "untouched";
  EXPECT_FALSE(q.nextElement(out));
  EXPECT_EQ(out, "untouched");

  q.maxSize(0);
  EXPECT_TRUE(q.addElement("d")) << "a non-buffering queue always accepts";
  q.buffer(true);
  EXPECT_EQ(q.size(), 1u) << "switching modes keeps the elements";
  EXPECT_FALSE(q.addElement("e"));
}

TEST(DataQueue, NewQueueBuffersWithoutLimitOnceAsked) {
  dataqueue<int> q;
  q.addElement(1);
  q.addElement(2);
  EXPECT_EQ(q.size(), 1u);
  q.buffer(true);
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(q.addElement(i));
  EXPECT_EQ(q.size(), 1001u);
  EXPECT_FALSE(q.maxedSizeReached());
}

TEST(DataQueue, ProducersAndConsumersLoseNothing) {
  dataqueue<int> q;
  q.buffer(true);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      // Values are unique across producers: producer 2 at i = 7 adds 10007, which is also its
      // index in seen.
      for (int i = 0; i < kPerProducer; ++i) q.addElement(p * kPerProducer + i);
      ++done;
    });
  }
  std::vector<int> seen(kProducers * kPerProducer, 0);
  std::thread consumer([&] {
    int v;
    while (true) {
      if (q.nextElement(v)) {
        ++seen[v];
      } else if (done.load() == kProducers && q.size() == 0) {
        break;
      } else {
        std::this_thread::yield();
      }
    }
  });
  for (auto& t : threads) t.join();
  consumer.join();
  for (int count : seen) ASSERT_EQ(count, 1);
}

}  // namespace

}  // namespace dataqueuetest_cpp
