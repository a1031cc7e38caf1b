/*
 * Exercises the store for a device's map, its reported rows and its ring of timeslices, without a
 * device. Record builds the bytes of a report, AddRow or PushTimeslice takes them in, and NextRow
 * or LendTimeslice hands them back as RTDatabase entries that Value reads. Storage has to be
 * allocated before reports are stored, and the row storage also needs a map, since the map sets
 * how many rows there are. The memory cap is an argument of each allocation, so the tests can meet
 * it exactly or stay far below it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "FailingBlocks.h"
#include "KELRTDatabases.h"

namespace rtdatabasestest_cpp {

namespace {

// One GiB, far above what these small databases need, so only tests that pass a cap of their own
// meet the limit.
constexpr size_t kRoomy = size_t(1) << 30;

// One reported row or slice: the 16-byte header, then `values` words.
std::vector<uint8_t> Record(uint32_t w0, int32_t w2, uint32_t w3, std::vector<uint32_t> values) {
  // Four header words and the values, 4 bytes each: a record with two values is 24 bytes long.
  std::vector<uint8_t> bytes(16 + 4 * values.size());
  auto put = [&](size_t at, uint32_t v) {
    // Writes the least significant byte first, so 0x0102 becomes 02 01 00 00.
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, w0);
  // Word 1 differs from word 0 by one, so swapped seconds and nanoseconds would show: a w0 of 10
  // has to come back as 10 s and 11 ns.
  put(4, w0 + 1);
  put(8, static_cast<uint32_t>(w2));
  put(12, w3);
  for (size_t i = 0; i < values.size(); ++i) put(16 + 4 * i, values[i]);
  return bytes;
}

// The offset into values is in bytes, so word 1 starts at byte 4; memcpy needs no alignment there.
uint32_t Value(const RTDatabase& r, unsigned i) {
  uint32_t v;
  std::memcpy(&v, r.values + 4 * i, 4);
  return v;
}

}  // namespace

TEST(RTDatabases, MapRowsFollowTheMapAndInitiateLimitsThem) {
  KELRTDatabases db;
  std::vector<uint32_t> map(20, 7);  // 10 rows of 2 channels
  EXPECT_TRUE(db.SetMap(map.data(), 20, 2));
  // Taking the flag also clears it, which is why the second call returns false.
  EXPECT_TRUE(db.TakeMapChanged());
  EXPECT_FALSE(db.TakeMapChanged());
  EXPECT_EQ(db.mapRows(), 10u);
  EXPECT_EQ(db.map()->count, 20u);

  EXPECT_EQ(db.AllocateRows(0, 3, kRoomy), None);  // 0: all rows
  EXPECT_EQ(db.rowCount(), 10u);
  EXPECT_EQ(db.AllocateRows(3, 3, kRoomy), None);
  EXPECT_EQ(db.rowCount(), 3u);
  EXPECT_EQ(db.AllocateRows(5, 3, kRoomy), None);  // the limit only shrinks
  EXPECT_EQ(db.rowCount(), 3u);
  db.ClearRows();
  EXPECT_EQ(db.rowCount(), 0u);

  // A map that is not a whole number of rows has none.
  EXPECT_FALSE(db.SetMap(map.data(), 7, 2));
  EXPECT_EQ(db.mapRows(), 0u);
  // The 7 words are still stored although they make no whole row of 2 channels.
  EXPECT_EQ(db.map()->count, 7u);
  // A null pointer with a count of 0 is accepted as an empty map.
  EXPECT_TRUE(db.SetMap(nullptr, 0, 2));
  EXPECT_EQ(db.map()->entries, nullptr);
}

TEST(RTDatabases, RowsBeyondTheCapAllocateNothing) {
  KELRTDatabases db;
  std::vector<uint32_t> map(1000, 0);
  db.SetMap(map.data(), 1000, 1);
  // 1000 rows of 1000 values at 4 bytes take 4,000,000 bytes. A cap one byte lower refuses them
  // all and leaves no rows, while a cap of exactly that size is enough.
  EXPECT_EQ(db.AllocateRows(0, 1000, 1000 * 4000 - 1), KEL_AllocationFailed);
  EXPECT_EQ(db.rowCount(), 0u);
  EXPECT_EQ(db.AllocateRows(0, 1000, 1000 * 4000), None);
  EXPECT_EQ(db.rowCount(), 1000u);
}

TEST(RTDatabases, ReportedRowsAreCheckedAndStoredInOrder) {
  KELRTDatabases db;
  std::vector<uint32_t> map(4, 0);
  db.SetMap(map.data(), 4, 2);
  ASSERT_EQ(db.AllocateRows(0, 2, kRoomy), None);
  uint32_t expected = 0;
  // The order of the cases matters, since they share one database. The four refused records must
  // take up no row, so that the next two fill both rows (4 map words / 2 channels) and the last
  // finds no room.
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    KELRTDatabases::RowResult result;
  } cases[] = {
      {"no header", std::vector<uint8_t>(12), KELRTDatabases::RowNoHeader},
      {"bad length", std::vector<uint8_t>(18), KELRTDatabases::RowBadLength},
      {"negative word 2", Record(1, -1, 0, {1, 2}), KELRTDatabases::RowIgnored},
      {"wrong size", Record(1, 0, 0, {1, 2, 3}), KELRTDatabases::RowWrongSize},
      {"row 0", Record(10, 0, 5, {1, 2}), KELRTDatabases::RowStored},
      {"row 1", Record(20, 1, 6, {3, 4}), KELRTDatabases::RowStored},
      {"overflow", Record(30, 2, 7, {5, 6}), KELRTDatabases::RowOverflow},
  };
  for (const Case& c : cases)
    EXPECT_EQ(db.AddRow(c.bytes.data(), uint32_t(c.bytes.size()), &expected), c.result) << c.name;
  EXPECT_EQ(db.rowsReceived(), 2u);

  // Not running, the cursor wraps; running, it ends with -401.
  RTDatabase* row = nullptr;
  ASSERT_EQ(db.NextRow(false, &row), None);
  EXPECT_EQ(row->time.tv_sec, 10);
  EXPECT_EQ(row->time.tv_nsec, 11);
  // Header word 3 comes back as count, and header word 2, the row number, as word.
  EXPECT_EQ(row->count, 5u);
  EXPECT_EQ(Value(*row, 1), 2u);
  ASSERT_EQ(db.NextRow(false, &row), None);
  EXPECT_EQ(row->word, 1);
  ASSERT_EQ(db.NextRow(false, &row), None);
  EXPECT_EQ(row->time.tv_sec, 10);
  // The wrapped cursor has just handed out row 0, so row 1 is still left for this call and only
  // the next one reaches the end.
  ASSERT_EQ(db.NextRow(true, &row), None);
  EXPECT_EQ(db.NextRow(true, &row), KEL_DataNotCollected);
  db.ClearRows();
  // With no rows there is nothing to wrap to, so even a cursor that is not running reports missing
  // data.
  EXPECT_EQ(db.NextRow(false, &row), KEL_DataNotCollected);
}

TEST(RTDatabases, TheRingKeepsTheNewestSlicesAndLendsTheOldest) {
  KELRTDatabases db;
  ASSERT_EQ(db.AllocateTimesliceDatabase(2, kRoomy), None);
  uint32_t entries = 0;
  // 12 bytes are shorter than the 16-byte header, 22 leave 6 bytes that are no whole words, and 28
  // leave three words where the database takes two. That last check still reports the 3 it found.
  EXPECT_EQ(db.CheckTimeslice(12, &entries), KELRTDatabases::SliceNoHeader);
  EXPECT_EQ(db.CheckTimeslice(22, &entries), KELRTDatabases::SliceBadLength);
  EXPECT_EQ(db.CheckTimeslice(16 + 12, &entries), KELRTDatabases::SliceWrongSize);
  EXPECT_EQ(entries, 3u);
  EXPECT_EQ(db.CheckTimeslice(16 + 8, &entries), KELRTDatabases::SliceOk);

  const unsigned n = KELRTDatabases::MAX_DATABASE_DATA_BUFFER;
  // Fullness is asked before each push, so it is false up to i = n - 1 and true from i = n on. The
  // three pushes after that drop slices 0, 1 and 2.
  for (unsigned i = 0; i < n + 3; ++i) {
    EXPECT_EQ(db.TimesliceFull(), i >= n) << i;
    std::vector<uint8_t> slice = Record(i, 0, 0, {i, i * 2});
    db.PushTimeslice(slice.data(), uint32_t(slice.size()));
  }
  EXPECT_EQ(db.TimesliceCount(), n);

  // The oldest kept slice is the fourth pushed, its values intact although
  // the pool lent its buffer three times more.
  RTDatabase* slice = nullptr;
  ASSERT_EQ(db.LendTimeslice(&slice), KEL_MoreQueued);
  EXPECT_EQ(slice->time.tv_sec, 3);
  EXPECT_EQ(Value(*slice, 1), 6u);
  EXPECT_EQ(slice->length, 8u);
  EXPECT_TRUE(db.ReturnTimeslice(slice));
  // A returned slice is the oldest again, so the next lend yields slice 3 once more and not slice
  // 4.
  ASSERT_EQ(db.LendTimeslice(&slice), KEL_MoreQueued);
  EXPECT_EQ(slice->time.tv_sec, 3);

  db.ClearTimeslices();
  std::vector<uint8_t> last = Record(77, 0, 0, {1, 2});
  db.PushTimeslice(last.data(), uint32_t(last.size()));
  // None instead of KEL_MoreQueued says that no slice is left behind this one. It is not returned
  // here, so the next lend finds nothing.
  EXPECT_EQ(db.LendTimeslice(&slice), None);  // the last one
  EXPECT_EQ(db.LendTimeslice(&slice), KEL_DataNotCollected);

  db.DeleteTimesliceDatabase();
  // A slice of two values passed this check before; with the database deleted the same length is
  // the wrong size.
  EXPECT_EQ(db.CheckTimeslice(16 + 8, &entries), KELRTDatabases::SliceWrongSize);
  EXPECT_FALSE(db.hasTimesliceDatabase());
}

// A slice the ring has no memory for is dropped and counted, and takes no
// pool buffer: the pool stays in step with the ring, so no buffer comes
// round again while a kept slice still uses it.
TEST(RTDatabases, ASliceTheRingHasNoMemoryForIsCountedAndOverwritesNothing) {
  KELRTDatabases db;
  ASSERT_EQ(db.AllocateTimesliceDatabase(2, kRoomy), None);
  const unsigned n = KELRTDatabases::MAX_DATABASE_DATA_BUFFER;
  const unsigned block = CircularBuffer<RTDatabase>::kBlock;
  ASSERT_LT(block, n) << "the ring needs a second block";
  testsupport::FailingBlocks failing(sizeof(RTDatabase), 1);
  auto push = [&](unsigned i) {
    std::vector<uint8_t> slice = Record(i, 0, 0, {i, i * 2});
    db.PushTimeslice(slice.data(), uint32_t(slice.size()));
  };
  // The first block of slices fits in the one block granted. The next three need a second block,
  // which is refused, so they are lost and the count stays at block.
  for (unsigned i = 0; i < block + 3; ++i) push(i);
  EXPECT_EQ(db.TimesliceCount(), block);
  EXPECT_EQ(db.TimeslicesLost(), 3u);
  // Filled exactly: the ring holds every slice but the three lost ones.
  failing.Grant(100);
  // Pushing n + 3 slices with 3 lost leaves exactly n, so the ring fills up without dropping an
  // old slice.
  const unsigned last = n + 3;
  for (unsigned i = block + 3; i < last; ++i) push(i);
  EXPECT_EQ(db.TimesliceCount(), n);
  EXPECT_EQ(db.TimeslicesLost(), 3u);
  unsigned expected = 0;
  RTDatabase* slice = nullptr;
  KEL_Error more = KEL_MoreQueued;
  while (more == KEL_MoreQueued) {
    more = db.LendTimeslice(&slice);
    ASSERT_TRUE(more == None || more == KEL_MoreQueued);
    ASSERT_EQ(slice->time.tv_sec, static_cast<int32_t>(expected));
    ASSERT_EQ(Value(*slice, 0), expected) << "a kept slice's buffer was reused";
    ASSERT_EQ(Value(*slice, 1), expected * 2);
    // The lost slices are numbers block to block + 2, so the sequence jumps from block - 1 to
    // block + 3.
    expected = expected + 1 == block ? block + 3 : expected + 1;
  }
  EXPECT_EQ(expected, last);
}

TEST(RTDatabases, TimesliceDatabaseBeyondTheCapIsRefused) {
  KELRTDatabases db;
  // One slice of 100000 values takes 400,000 bytes, so three slices already exceed the cap of
  // 1,048,576.
  EXPECT_EQ(db.AllocateTimesliceDatabase(100000, 1 << 20), KEL_AllocationFailed);
  EXPECT_FALSE(db.hasTimesliceDatabase());
}

TEST(RTDatabases, DiagnosticsKeepTheirOwnRetryCount) {
  KELRTDatabases db;
  KEL_DeviceDiagnostics d;
  db.SetDiagnostics(d);
  EXPECT_FALSE(db.TakeDiagnosticsChanged());  // same as stored
  d.value1 = 4;
  db.SetDiagnostics(d);
  EXPECT_TRUE(db.TakeDiagnosticsChanged());
  db.SetRetryCount(3);
  db.SetDiagnostics(d);
  // d was filled before SetRetryCount and still has its initial value2, yet storing it again
  // neither raises the flag nor replaces the 3.
  EXPECT_FALSE(db.TakeDiagnosticsChanged());
  EXPECT_EQ(db.diagnostics().value2, 3);
  d.value2 = 9;  // a reporter's word 5 always counts as a change, and is not kept
  db.SetDiagnostics(d);
  EXPECT_TRUE(db.TakeDiagnosticsChanged());
  EXPECT_EQ(db.diagnostics().value2, 3);
}

}  // namespace rtdatabasestest_cpp
