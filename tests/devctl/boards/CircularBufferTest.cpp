// The sample ring against a std::deque model on random operation sequences,
// and the cases its users rely on.

#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <deque>
#include <random>
#include <string>

#include "CircularBuffer.h"
#include "FailingBlocks.h"

namespace circularbuffertest_cpp {

namespace {

struct Sample {
  uint32_t id;
  unsigned char payload[20];
};

}  // namespace

TEST(CircularBuffer, FullBufferOverwritesTheOldestAndLoansGoBack) {
  CircularBuffer<int> buffer(3);
  EXPECT_EQ(buffer.Front(), nullptr);
  EXPECT_FALSE(buffer.PopFront());
  EXPECT_EQ(buffer.Loan(), nullptr);
  for (int v : {1, 2, 3}) ASSERT_TRUE(buffer.PushBack(v));
  EXPECT_EQ(*buffer.Front(), 1) << "filled exactly: the front is the record at index 0";
  ASSERT_TRUE(buffer.PushBack(4));
  EXPECT_EQ(buffer.Size(), 3u);
  EXPECT_EQ(*buffer.Front(), 2);
  int* loaned = buffer.Loan();
  ASSERT_NE(loaned, nullptr);
  EXPECT_EQ(*loaned, 2);
  EXPECT_FALSE(buffer.ReturnLoan(loaned + 1)) << "not the record just lent";
  EXPECT_EQ(buffer.Size(), 2u);
  EXPECT_TRUE(buffer.ReturnLoan(loaned));
  EXPECT_EQ(buffer.Size(), 3u);
  EXPECT_EQ(*buffer.Front(), 2);
  EXPECT_FALSE(buffer.ReturnLoan(loaned)) << "full: nothing to undo";
  // A push after a loan from a full buffer writes into the lent slot.
  loaned = buffer.Loan();
  ASSERT_TRUE(buffer.PushBack(5));
  EXPECT_FALSE(buffer.ReturnLoan(loaned));
  EXPECT_EQ(*loaned, 5);
  buffer.Clear();
  EXPECT_TRUE(buffer.Empty());
  ASSERT_TRUE(buffer.PushBack(6));
  EXPECT_EQ(buffer.Front(), loaned - 1) << "a clear starts again at index 0";
}

// A record lent before a clear or resize belongs to the acquisition before
// it: given back afterwards it is refused, even where its slot happens to be
// the one in front of the oldest.
TEST(CircularBuffer, ALoanFromBeforeAClearOrResizeIsNotTakenBack) {
  const struct {
    const char* name;
    void (*reset)(CircularBuffer<int>&);
  } cases[] = {
      {"resize", [](CircularBuffer<int>& b) { ASSERT_TRUE(b.SetCapacity(1)); }},
      {"clear", [](CircularBuffer<int>& b) { b.Clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CircularBuffer<int> buffer(3);
    ASSERT_TRUE(buffer.PushBack(1));
    int* old = buffer.Loan();
    ASSERT_NE(old, nullptr);
    c.reset(buffer);
    EXPECT_FALSE(buffer.ReturnLoan(old));
    EXPECT_TRUE(buffer.Empty());
    ASSERT_TRUE(buffer.PushBack(2));
    int* fresh = buffer.Loan();
    EXPECT_EQ(fresh, old) << "the same slot lent again";
    EXPECT_TRUE(buffer.ReturnLoan(fresh)) << "a loan made since is taken back";
    EXPECT_EQ(*buffer.Front(), 2);
  }
}

TEST(CircularBuffer, BehavesAsABoundedDequeOnRandomOperations) {
  std::mt19937 random(20261212);
  for (int round = 0; round < 200; ++round) {
    const unsigned capacity = 1 + random() % 8;
    CircularBuffer<Sample> buffer(capacity);
    std::deque<uint32_t> model;
    uint32_t next = 1;
    Sample* lastLoan = nullptr;  // valid for a return only right after its loan
    for (int step = 0; step < 300; ++step) {
      const std::string where = "round " + std::to_string(round) + " step " + std::to_string(step);
      Sample* loaned = nullptr;
      switch (random() % 7) {
        case 0:
        case 1: {
          Sample s{next++, {}};
          s.payload[0] = static_cast<unsigned char>(s.id);
          ASSERT_TRUE(buffer.PushBack(s)) << where;
          if (model.size() == capacity) model.pop_front();
          model.push_back(s.id);
          break;
        }
        case 2:
          ASSERT_EQ(buffer.PopFront(), !model.empty()) << where;
          if (!model.empty()) model.pop_front();
          break;
        case 3:
          loaned = buffer.Loan();
          ASSERT_EQ(loaned != nullptr, !model.empty()) << where;
          if (loaned) {
            ASSERT_EQ(loaned->id, model.front()) << where;
            model.pop_front();
          }
          break;
        case 4:
          if (lastLoan) {
            ASSERT_TRUE(buffer.ReturnLoan(lastLoan)) << where;
            model.push_front(lastLoan->id);
          } else if (Sample* front = buffer.Front()) {
            ASSERT_FALSE(buffer.ReturnLoan(front)) << where;  // never lent
          } else {
            ASSERT_FALSE(buffer.ReturnLoan(nullptr)) << where;
          }
          break;
        case 5:
          if (random() % 4 == 0) {
            buffer.Clear();
            model.clear();
          }
          break;
        default:
          if (Sample* front = buffer.Front()) {
            ASSERT_FALSE(model.empty()) << where;
            ASSERT_EQ(front->id, model.front()) << where;
          } else {
            ASSERT_TRUE(model.empty()) << where;
          }
          break;
      }
      lastLoan = loaned;
      ASSERT_EQ(buffer.Size(), model.size()) << where;
      ASSERT_EQ(buffer.Empty(), model.empty()) << where;
    }
    // Drained in order.
    for (uint32_t id : model) {
      Sample* front = buffer.Loan();
      ASSERT_NE(front, nullptr);
      EXPECT_EQ(front->id, id);
    }
    EXPECT_TRUE(buffer.Empty());
  }
}

// Records come a block at a time: a ring larger than a block wraps through
// several, keeps its order across their edges and never moves a lent record.
TEST(CircularBuffer, RingOverSeveralBlocksKeepsOrderAndLentRecords) {
  using Buffer = CircularBuffer<uint32_t>;
  const unsigned capacity = 2 * Buffer::kBlock + Buffer::kBlock / 2;
  Buffer buffer(capacity);
  ASSERT_TRUE(buffer.Allocated());
  EXPECT_EQ(buffer.Capacity(), capacity);
  // Fill past the capacity so the front sits inside the first block and the
  // newest wrapped into it.
  const uint32_t pushed = capacity + Buffer::kBlock / 2 + 7;
  for (uint32_t v = 0; v < pushed; ++v) ASSERT_TRUE(buffer.PushBack(v));
  EXPECT_EQ(buffer.Size(), capacity);
  uint32_t expected = pushed - capacity;
  // Drain across the block edges, returning one loan at each edge.
  while (!buffer.Empty()) {
    uint32_t* lent = buffer.Loan();
    ASSERT_NE(lent, nullptr);
    ASSERT_EQ(*lent, expected);
    if (expected % Buffer::kBlock == 0) {
      ASSERT_TRUE(buffer.ReturnLoan(lent));
      ASSERT_EQ(buffer.Front(), lent);
      buffer.PopFront();
    }
    ++expected;
  }
  EXPECT_EQ(expected, pushed);
  // A lent record outlives a clear and a smaller capacity.
  ASSERT_TRUE(buffer.PushBack(42));
  uint32_t* lent = buffer.Loan();
  ASSERT_TRUE(buffer.SetCapacity(3));
  EXPECT_EQ(*lent, 42u);
  EXPECT_FALSE(buffer.SetCapacity(capacity + 1)) << "above the allocation";
}

// A block that cannot be allocated fails the push and changes nothing; the
// ring keeps what it held, and a later push gets the block.
TEST(CircularBuffer, AFailedBlockAllocationFailsThePushAlone) {
  using Buffer = CircularBuffer<uint32_t>;
  const unsigned capacity = Buffer::kBlock + 3;
  Buffer buffer(capacity);
  testsupport::FailingBlocks failing(sizeof(uint32_t), 1);
  for (uint32_t v = 0; v < Buffer::kBlock; ++v) ASSERT_TRUE(buffer.PushBack(v));
  EXPECT_FALSE(buffer.ReserveNext()) << "the second block is refused";
  EXPECT_FALSE(buffer.PushBack(999));
  EXPECT_EQ(failing.refused(), 2);
  EXPECT_EQ(buffer.Size(), Buffer::kBlock);
  EXPECT_EQ(*buffer.Front(), 0u);
  failing.Grant(1);
  EXPECT_TRUE(buffer.ReserveNext());
  EXPECT_TRUE(buffer.ReserveNext()) << "reserved already: no second allocation";
  for (uint32_t v = Buffer::kBlock; v < capacity + 2; ++v) ASSERT_TRUE(buffer.PushBack(v));
  EXPECT_EQ(buffer.Size(), capacity);
  EXPECT_EQ(*buffer.Front(), 2u) << "in order, the two oldest overwritten";
  EXPECT_EQ(failing.refused(), 2) << "a wrapped ring asks for no block again";
}

// Losses are counted one by one and reported once a burst, with the count.
TEST(CircularBuffer, RingLossReportsOnceABurst) {
  RingLoss loss;
  testsupport::captureStderr();
  for (bool kept : {true, false, false, false, true, true, false, false})
    EXPECT_EQ(loss.Note(kept, "board", "sample ring"), kept);
  const std::string log = testsupport::capturedStderr();
  EXPECT_EQ(loss.Count(), 5u);
  EXPECT_EQ(log,
            "board: sample ring: out of memory, record lost (1 lost so far)\n"
            "board: sample ring: out of memory, record lost (4 lost so far)\n");
}

}  // namespace circularbuffertest_cpp
