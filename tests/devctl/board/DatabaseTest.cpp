// The data-log reassembly buffer on its own.

#include <gtest/gtest.h>

#include <cstring>

#include "KELDatabase.h"
#include "KELTimer.h"

namespace databasetest_cpp {

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, the order in which the packet header is read. The four bytes from at must lie
// inside b.
void Put(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A packet of `count` entries starting at `first`; entry i is filled with i.
Bytes Packet(uint32_t first, uint32_t count, unsigned entrySize, size_t length = 0) {
  // A length of 0 means just enough room for the entries. Any other value sets the size as it is,
  // so a header can promise more than the packet holds.
  Bytes p(length ? length : KELDatabase::kPacketHeaderSize + count * entrySize, 0);
  // The first word only has to differ from 0xFFFFFFFF, which marks an empty slot. The count and
  // the first index follow; bytes 12 to 15 stay zero.
  Put(p, 0, 0xA5A5A5A5);
  Put(p, 4, count);
  Put(p, 8, first);
  // Stops at the first entry that no longer fits, so a large count cannot write past the buffer.
  // The fill value is the low byte of the index: entry 256 is filled with 0.
  for (uint32_t e = 0; e < count && 16 + (e + 1) * entrySize <= p.size(); ++e)
    std::memset(&p[16 + e * entrySize], static_cast<int>((first + e) & 0xFF), entrySize);
  return p;
}

KELDatabase::DatabaseStatistics Stats(uint32_t total) {
  KELDatabase::DatabaseStatistics s;
  s.totalEntries = total;
  // A value that nothing here computes, so a test can see that it is carried through unchanged.
  s.reserved = 77;
  return s;
}

// The wall clock, in ms, while a test holds it.
int64_t g_nowMs = 0;
KELWallTime HeldClock() {
  // Whole seconds, and the remainder turned from ms into microseconds: 1700000000123 gives
  // 1700000000 and 123000.
  return KELWallTime{g_nowMs / 1000, static_cast<int32_t>(g_nowMs % 1000) * 1000};
}

}  // namespace

TEST(DatabaseTest, StatisticsAreCappedAndCountPackets) {
  KELDatabase db;
  db.SetEntrySize(32);
  // 41 entries of 32 bytes with the 16-byte header take 1328 bytes. One more would take 1360, too
  // long for a slot, since 1337 bytes are already refused as too long.
  EXPECT_EQ(db.GetEntriesPerPacket(), 41u);
  auto s = Stats(100000);
  db.SetDatabaseStatistics(&s);
  // The cap is 1000 packets, so the entry limit depends on the entry size: 1000 times 41 is 41000.
  EXPECT_EQ(db.GetDatabaseStatistics()->totalEntries, 41000u);
  EXPECT_EQ(db.GetDatabaseStatistics()->reserved, 77u);
  EXPECT_EQ(db.GetPacketCount(), 1000u);
  EXPECT_EQ(db.GetRemainingEntries(), 41000u);

  KELDatabase small;
  small.SetEntrySize(156);
  auto twenty = Stats(20);
  small.SetDatabaseStatistics(&twenty);
  EXPECT_EQ(small.GetEntriesPerPacket(), 8u);
  // 20 entries at 8 per packet are 8, 8 and 4; the part-filled last packet counts.
  EXPECT_EQ(small.GetPacketCount(), 3u);

  // Without an entry size nothing is divided by zero: the statistics are ignored.
  KELDatabase none;
  none.SetDatabaseStatistics(&s);
  EXPECT_EQ(none.GetPacketCount(), 0u);
  EXPECT_FALSE(none.EntriesNeeded());
}

TEST(DatabaseTest, PacketsLandInTheirSlotAndCompleteTheSegment) {
  KELDatabase db;
  db.SetEntrySize(32);
  auto s = Stats(100);  // 3 packets: 41, 41, 18
  db.SetDatabaseStatistics(&s);
  // Dropped while no transfer is started.
  EXPECT_EQ(db.ProcessMessage(Packet(0, 41, 32).data(), 16 + 41 * 32), KELDatabase::MessageStored);
  EXPECT_EQ(db.GetState(), KELDatabase::DatabaseIdle);
  db.SetStarted();

  int slots = 0;
  int entries = 0;
  EXPECT_FALSE(db.GetSegmentFinished(&slots, &entries));
  // The last packet comes first. Its slot follows from its first index, 82 / 41 = 2, and not from
  // the order of arrival; being the last, it needs only 18 entries.
  Bytes third = Packet(82, 18, 32);
  EXPECT_EQ(db.ProcessMessage(third.data(), static_cast<unsigned>(third.size())),
            KELDatabase::MessageStored);
  EXPECT_EQ(db.GetState(), KELDatabase::DatabaseReceiving);
  Bytes first = Packet(0, 41, 32);
  db.ProcessMessage(first.data(), static_cast<unsigned>(first.size()));
  db.ProcessMessage(first.data(), static_cast<unsigned>(first.size()));  // duplicate
  // Reset before each call, so that the number checked comes from that call alone. The duplicate
  // must not stand in for the second packet, which is still to come.
  entries = 0;
  EXPECT_FALSE(db.GetSegmentFinished(&slots, &entries));
  Bytes second = Packet(41, 41, 32);
  db.ProcessMessage(second.data(), static_cast<unsigned>(second.size()));
  entries = 0;
  EXPECT_TRUE(db.GetSegmentFinished(&slots, &entries));
  EXPECT_EQ(slots, 3);
  EXPECT_EQ(entries, 100);

  EXPECT_EQ(db.GetRawEntry(0), nullptr);  // nothing completed yet
  // Finding the segment complete moves nothing. The caller advances both positions, the index in
  // entries and the base in packets, and only then can the entries be read.
  db.IncrementIndex(100);
  db.IncrementBasePacketIndex(3);
  EXPECT_FALSE(db.EntriesNeeded());
  auto* e82 = static_cast<unsigned char*>(db.GetRawEntry(82));
  ASSERT_NE(e82, nullptr);
  // Entry 82 is the first in the third slot. Its first and last bytes show that the whole entry
  // lies where it should.
  EXPECT_EQ(e82[0], 82);
  EXPECT_EQ(e82[31], 82);
  EXPECT_EQ(db.GetRawEntry(100), nullptr);

  db.CopyCompletedToUserQueue();
  EXPECT_EQ(db.GetUserQueueCount(), 100u);
  std::vector<unsigned char> out(3 * 32);
  // Entries leave the queue from the front, oldest first, so 0, 1 and 2 come out and 97 remain.
  EXPECT_EQ(db.RemoveFromUserQueue(3, out.data()), 3u);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[32], 1);
  EXPECT_EQ(out[64], 2);
  EXPECT_EQ(db.GetUserQueueCount(), 97u);
  db.ClearUserQueue();
  EXPECT_EQ(db.GetUserQueueCount(), 0u);
}

TEST(DatabaseTest, PacketsThatDoNotFitTheLogAreRefused) {
  struct Case {
    const char* name;
    Bytes packet;
    KELDatabase::DatabaseMessageStatus status;
  };
  Bytes emptyMarker = Packet(0, 41, 32);
  Put(emptyMarker, 0, 0xFFFFFFFF);
  Bytes countTooLarge = Packet(0, 41, 32);
  // 0x10000000 entries of 32 bytes are 2 to the power 33, which is 0 in 32 bits. A size check in
  // 32 bits would let this packet pass.
  Put(countTooLarge, 4, 0x10000000);
  // The log has 100 entries in slots 0 to 2, starting at 0, 41 and 82. Index 40 lies inside a
  // packet; 123 would be slot 3. 0xFFFFFFD7 is -41 when read as signed, which would give slot -1.
  // A packet must hold exactly what its slot needs, 41 or, in the last, 18. The one cut short says
  // 41 but has bytes for 40.
  std::vector<Case> cases = {
      {"longer than a slot", Bytes(1337, 0), KELDatabase::MessageTooLong},
      {"shorter than a header", Bytes(15, 0), KELDatabase::MessageRefused},
      {"index between packets", Packet(40, 41, 32), KELDatabase::MessageRefused},
      {"slot past the log", Packet(41 * 3, 41, 32), KELDatabase::MessageRefused},
      {"slot past the slots", Packet(41 * 1000, 41, 32), KELDatabase::MessageRefused},
      {"index wraps a slot number", Packet(0xFFFFFFD7u, 41, 32), KELDatabase::MessageRefused},
      {"too few entries", Packet(0, 40, 32), KELDatabase::MessageRefused},
      {"too many for the last", Packet(82, 41, 32), KELDatabase::MessageRefused},
      {"no entries", Packet(0, 0, 32), KELDatabase::MessageRefused},
      {"count beyond the bytes", countTooLarge, KELDatabase::MessageRefused},
      {"entries cut short", Packet(0, 41, 32, 16 + 40 * 32), KELDatabase::MessageRefused},
      {"empty-slot marker", emptyMarker, KELDatabase::MessageRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KELDatabase db;
    db.SetEntrySize(32);
    auto s = Stats(100);
    db.SetDatabaseStatistics(&s);
    // Without this a packet is dropped but still answered with MessageStored, and the case would
    // not reach the checks.
    db.SetStarted();
    EXPECT_EQ(db.ProcessMessage(c.packet.data(), static_cast<unsigned>(c.packet.size())), c.status);
    EXPECT_EQ(db.GetMessageStatus(), c.status);
    int entries = 0;
    db.GetSegmentFinished(nullptr, &entries);
    EXPECT_EQ(entries, 0);
  }

  // A slot already handed on is not written again.
  KELDatabase db;
  db.SetEntrySize(32);
  auto s = Stats(100);
  db.SetDatabaseStatistics(&s);
  db.SetStarted();
  // Moves the base past slot 0, so a late copy of the first packet now lies below it.
  db.IncrementBasePacketIndex(1);
  Bytes stale = Packet(0, 41, 32);
  EXPECT_EQ(db.ProcessMessage(stale.data(), static_cast<unsigned>(stale.size())),
            KELDatabase::MessageRefused);

  // A log without an entry size refuses every packet.
  KELDatabase none;
  none.SetStarted();
  EXPECT_EQ(none.ProcessMessage(stale.data(), static_cast<unsigned>(stale.size())),
            KELDatabase::MessageRefused);
}

TEST(DatabaseTest, TransferResetEmptiesTheSlots) {
  KELDatabase db;
  db.SetEntrySize(156);
  auto s = Stats(20);
  db.SetDatabaseStatistics(&s);
  db.SetStarted();
  Bytes p = Packet(0, 8, 156);
  db.ProcessMessage(p.data(), static_cast<unsigned>(p.size()));
  // Moves the index as well, so that the reset has both a stored packet and a position to clear.
  db.IncrementIndex(8);
  db.InitializeTransfer();
  EXPECT_EQ(db.GetState(), KELDatabase::DatabaseIdle);
  EXPECT_EQ(db.GetIndex(), 0u);
  EXPECT_EQ(db.GetMessageStatus(), KELDatabase::MessageNone);
  EXPECT_EQ(db.GetRawEntry(0), nullptr);
  // Started again without new packets: had the old one been left in its slot, it could count
  // towards the new segment.
  db.SetStarted();
  EXPECT_FALSE(db.GetSegmentFinished(nullptr, nullptr));
  EXPECT_FALSE(db.Save(nullptr));
}

// Packets lost: the time-out asks for the segment again. It counts from the
// link's last packet, kept or refused: while packets of an earlier request
// still come (a segment complete already, sent again), the answer to the
// last request is behind them and a request more would only add a segment.
TEST(DatabaseTest, TheTimeOutCountsFromTheLinksLastPacket) {
  g_nowMs = 1700000000000;
  // The clock is replaced before the database is made, so no time it takes comes from the real
  // one. It applies outside this test too and is put back at the end.
  SetKELWallClock(HeldClock);
  KELDatabase db;
  db.SetEntrySize(32);
  auto s = Stats(82);  // 2 packets
  db.SetDatabaseStatistics(&s);
  db.SetStarted();
  Bytes first = Packet(0, 41, 32);
  EXPECT_EQ(db.ProcessMessage(first.data(), static_cast<unsigned>(first.size())),
            KELDatabase::MessageStored);
  // The first packet taken; the second asked for.
  db.IncrementIndex(41);
  db.IncrementBasePacketIndex(1);
  db.ResetTimer();
  // Read once, so that all the steps below use the same value. With 1000 ms the refused packet
  // comes at 500; the check at 1001 is past the request's time-out but only 501 after the packet,
  // and at 1501 it is 1001 after it and has expired.
  const int timeout = KELDatabase::databaseTimeout.load();
  g_nowMs += timeout / 2;
  EXPECT_EQ(db.ProcessMessage(first.data(), static_cast<unsigned>(first.size())),
            KELDatabase::MessageRefused);
  g_nowMs += timeout / 2 + 1;
  EXPECT_FALSE(db.GetTimerExpired());  // past the request's time-out, not the packet's
  g_nowMs += timeout / 2;
  EXPECT_TRUE(db.GetTimerExpired());
  Bytes second = Packet(41, 41, 32);
  EXPECT_EQ(db.ProcessMessage(second.data(), static_cast<unsigned>(second.size())),
            KELDatabase::MessageStored);
  // A stored packet restarts the count too, even after the time-out has already been reported.
  EXPECT_FALSE(db.GetTimerExpired());
  SetKELWallClock(nullptr);
}

}  // namespace databasetest_cpp
