// The boards' sample ring: records allocated a block at a time as pushes
// reach them, lent and given back across block boundaries, and a lent
// sample left where it was by a resize.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "boards/SampleRing.h"

namespace sampleringtest_cpp {

namespace {

struct Sample {
  static constexpr unsigned kSize = 4;
  unsigned char bytes[kSize];
};

Sample Numbered(uint32_t n) {
  Sample s;
  std::memcpy(s.bytes, &n, sizeof n);
  return s;
}

uint32_t NumberOf(const DeviceData& d) {
  uint32_t n = 0;
  std::memcpy(&n, d.bytes, sizeof n);
  return n;
}

constexpr unsigned kBlock = SampleRing<Sample>::Ring::kBlock;

}  // namespace

TEST(SampleRing, SamplesSpanBlocksInOrderAndLoansGoBack) {
  SampleRing<Sample> ring;
  const unsigned capacity = 2 * kBlock + 5;
  ASSERT_TRUE(ring.Resize(capacity));
  EXPECT_EQ(ring.Capacity(), capacity);

  // A give-back after a clear reaches the last slot, whose block was never
  // allocated: refused, nothing changed.
  ring.Push(Numbered(1));
  DeviceData lent;
  unsigned size = 0;
  ASSERT_EQ(ring.Lend(&lent, &size), None);
  EXPECT_EQ(size, Sample::kSize);
  ring.Clear();
  EXPECT_EQ(ring.GiveBack(&lent), KEL_IllegalParameter);
  EXPECT_EQ(ring.Size(), 0u);

  // Three blocks' worth wraps through all of them: the oldest `capacity`
  // remain, lent in order, each given back and lent again.
  const uint32_t pushed = 3 * kBlock;
  for (uint32_t n = 1; n <= pushed; ++n) ring.Push(Numbered(n));
  EXPECT_EQ(ring.Size(), capacity);
  uint32_t expected = pushed - capacity + 1;
  for (KEL_Error e = KEL_MoreQueued; e == KEL_MoreQueued; ++expected) {
    e = ring.Lend(&lent, &size);
    ASSERT_TRUE(e == KEL_MoreQueued || e == None) << e;
    ASSERT_EQ(NumberOf(lent), expected);
    ASSERT_EQ(ring.GiveBack(&lent), None) << expected;
    DeviceData again;
    ASSERT_EQ(ring.Lend(&again, &size), e);
    ASSERT_EQ(NumberOf(again), expected);
  }
  EXPECT_EQ(expected, pushed + 1);
  EXPECT_EQ(ring.Lend(&lent, &size), KEL_DataNotCollected);

  // A sample lent before a resize stays as it was, though the pushes after
  // it reach its record's slot.
  for (uint32_t n = 1; n <= 3; ++n) ring.Push(Numbered(n));
  ASSERT_EQ(ring.Lend(&lent, &size), KEL_MoreQueued);
  ASSERT_TRUE(ring.Resize(3));
  for (uint32_t n : {100u, 101u, 102u}) ring.Push(Numbered(n));
  EXPECT_EQ(NumberOf(lent), 1u);
  // So does one lent before the ring, full again, wrapped onto its slot; it
  // is no longer the one to give back.
  DeviceData first;
  ASSERT_EQ(ring.Lend(&first, &size), KEL_MoreQueued);
  ring.Push(Numbered(103));
  EXPECT_EQ(NumberOf(first), 100u);
  EXPECT_EQ(ring.GiveBack(&first), KEL_IllegalParameter);
  DeviceData oldest;
  EXPECT_EQ(ring.Lend(&oldest, &size), KEL_MoreQueued);
  EXPECT_EQ(NumberOf(oldest), 101u);

  // Dropped: no ring, the caller serves the latest record.
  ASSERT_TRUE(ring.Resize(0));
  EXPECT_EQ(ring.Lend(&lent, &size), KEL_NotSupported);
}

}  // namespace sampleringtest_cpp
