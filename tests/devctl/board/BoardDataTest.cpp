// Data-log download, data collection and fast updates through the fake
// controller's asynchronous link.

#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <algorithm>
#include <set>

#include "BoardFixture.h"
#include "KELChannel.h"

namespace boarddatatest_cpp {

using namespace boardtest;

namespace {

// Writes v as four little-endian bytes, so 0x01020304 at offset 0 becomes 04 03 02 01. There is no
// bounds check: the caller sizes the buffer to at least at + 4 bytes.
void Put(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads back what Put writes. The top byte is widened before the shift because a uint8_t promotes
// to int, where a value of 128 or more shifted by 24 would not fit.
uint32_t Get(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Gives byte k of an entry a value that a test can work out again, so a misplaced entry shows. It
// wraps at 256: entry 997, byte 0 is 6979 modulo 256, which is 67.
uint8_t EntryByte(uint32_t entry, unsigned k) { return static_cast<uint8_t>(entry * 7 + k); }

// The board's log: statistics, then packets for every segment request.
struct LogDevice {
  // `packetOrder` may be null as long as `order` is set before the first GETDATABASE arrives,
  // since Answer calls it without a check.
  LogDevice(unsigned size, uint32_t entries,
            std::function<std::vector<size_t>(bool, size_t)> packetOrder)
      : entrySize(size), total(entries), order(std::move(packetOrder)) {}

  // Has to match the size given to the board's database with SetEntrySize. Answer divides by it,
  // so it must not be zero.
  unsigned entrySize;
  uint32_t total;  // what the board reports
  // Which packets of a request go out, in order (indices into the request's
  // packets); `again` is false the first time a segment is asked for.
  std::function<std::vector<size_t>(bool again, size_t packets)> order;

  std::mutex mutex;
  std::vector<std::pair<uint32_t, uint32_t>> requests;  // {first, count}
  std::atomic<unsigned> pointer{0};

  // Lays out a 16-byte header, with the count at offset 4 and the first entry number at offset 8,
  // then the entries back to back. 41 entries of 32 bytes make 16 + 1312 = 1328 bytes.
  Bytes Packet(uint32_t first, uint32_t count) const {
    Bytes p(16 + count * entrySize, 0);
    Put(p, 0, 0x01020304);
    Put(p, 4, count);
    Put(p, 8, first);
    for (uint32_t e = 0; e < count; ++e)
      for (unsigned k = 0; k < entrySize; ++k) p[16 + e * entrySize + k] = EntryByte(first + e, k);
    return p;
  }

  // Plays the board's side of the log commands. True means the command has been dealt with; false
  // leaves it to the fake device's own handling.
  bool Answer(FakeBoardDevice& d, const KELLoopOutMessage9Bit& c, unsigned char address) {
    KELLoopMessage::Message data = c.GetData();
    Bytes payload(data.data, data.data + data.length);
    switch (c.GetCommand()) {
      case KELBoard::GETDATABASESTATISTICS: {
        Bytes stats(8, 0);
        Put(stats, 0, total);
        d.reply(c, stats);
        return true;
      }
      case KELBoard::GETDATABASE: {
        uint32_t first = Get(payload, 0);
        uint32_t count = Get(payload, 4);
        bool again;
        {
          // The search has to come before the push_back, or a request would find itself and
          // `again` would be true the first time. The lock ends with this block, so the reply and
          // the packets go out without it.
          std::lock_guard<std::mutex> guard(mutex);
          again = std::find(requests.begin(), requests.end(),
                            std::pair<uint32_t, uint32_t>{first, count}) != requests.end();
          requests.push_back({first, count});
        }
        d.reply(c, Bytes{});
        // Integer division gives the whole entries that fit: 1320 / 32 = 41 and 1320 / 156 = 8.
        // The last packet takes what is left, so 20 entries of 156 bytes travel as 8, 8 and 4.
        unsigned perPacket = 1320 / entrySize;
        std::vector<Bytes> packets;
        for (uint32_t at = first; at < first + count; at += perPacket)
          packets.push_back(Packet(at, std::min<uint32_t>(perPacket, first + count - at)));
        // The indices are used unchecked, so `order` must return values below the packet count. An
        // index left out is a lost packet, and one listed twice is a duplicate.
        for (size_t i : order(again, packets.size()))
          d.push(AsyncDatabasePacket, address, false, packets[i]);
        return true;
      }
      case KELBoard::SETDATABASEPOINTER:
        pointer.store(Get(payload, 0));
        d.reply(c, Bytes{});
        return true;
      default:
        return false;
    }
  }
};

// The counts are atomic because the board's thread raises them while the test reads them. The
// channel argument is ignored, which lets a test pass a pointer to something that is not a
// channel.
struct Notices {
  static inline std::atomic<int> input{0};
  static inline std::atomic<int> output{0};
  static void Input(KELChannel*) { input.fetch_add(1); }
  static void Output(KELChannel*) { output.fetch_add(1); }
};

std::atomic<int> g_collections{0};
// The count carries over from one test to the next, so a test that reads it sets it to zero first.
void Collected(KEL_Return) { g_collections.fetch_add(1); }

class BoardDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board = rig.addBoard(6);
    ASSERT_TRUE(board->StartUp());
    ASSERT_TRUE(PollFor([&] { return board->isConnected(); }));
  }
  // The time-out is a static setting, so the 20 set by the download test would otherwise carry
  // over into later tests.
  void TearDown() override { KELDatabase::SetDatabaseTimeout(200); }

  // Announces data until the board asks for its statistics (it polls at most
  // every 200 ms).
  void Announce() {
    // A second call in the same test needs a clearSent before it, or the earlier statistics
    // request ends the wait at once.
    ASSERT_TRUE(PollFor([&] {
      rig.device->push(AsyncDataAvailable, 6, true, Bytes{});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return rig.controller->countSent(KELBoard::GETDATABASESTATISTICS) > 0;
    }));
  }

  BoardRig rig{2};
  FakeBoard* board = nullptr;
};

}  // namespace

// The log reports 100000 entries, but the board is expected to take 41000 of them here: two
// segments of 20500, each made of 500 packets of 41 entries.
TEST_F(BoardDataTest, FullDownloadSurvivesLostDuplicatedAndReorderedPackets) {
  KELDatabase::SetDatabaseTimeout(20);
  board->database().SetEntrySize(32);  // 41 entries a packet
  board->SetBufferedMode(true);
  // Shared with the script, so the log stays alive for the device thread as long as the script
  // holds it.
  auto shared = std::make_shared<LogDevice>(32, 100000, nullptr);
  LogDevice& log = *shared;
  // Each segment's first delivery is reversed, loses one packet, duplicates
  // another and carries packets that do not fit; the re-request after the
  // time-out delivers everything in order.
  log.order = [](bool again, size_t n) {
    std::vector<size_t> order;
    if (!again) {
      // Testing before decrementing lets the unsigned index reach 0 and stop. With 500 packets
      // this sends 499 down to 0, without 250 and with 3 twice, so entries 10250 to 10290 of the
      // first segment wait for the re-request.
      for (size_t i = n; i-- > 0;) {
        if (i == n / 2) continue;  // lost
        order.push_back(i);
        if (i == 3) order.push_back(i);  // duplicated
      }
    } else {
      for (size_t i = 0; i < n; ++i) order.push_back(i);
    }
    return order;
  };
  rig.device->setScript([shared](FakeBoardDevice& d, const KELLoopOutMessage9Bit& c) {
    return shared->Answer(d, c, 6);
  });

  Announce();
  // Garbage on the data link while the transfer runs changes nothing.
  Bytes bogus(16 + 41 * 32, 0);
  // Claims entries 40 to 80, while the real packets start at multiples of 41, so it lines up with
  // none of them.
  Put(bogus, 4, 41);
  Put(bogus, 8, 40);  // between two packets
  rig.device->push(AsyncDatabasePacket, 6, false, bogus);
  rig.device->push(AsyncDatabasePacket, 6, false, Bytes(2000, 0));

  ASSERT_TRUE(PollFor([&] { return board->database().GetUserQueueCount() >= 41000; }));
  ASSERT_TRUE(PollFor([&] { return log.pointer.load() == 41000; }));
  EXPECT_TRUE(PollFor([&] { return board->boardState() == 0; }));
  // The wait above also accepts more than 41000, so this exact check is what catches entries
  // queued twice.
  EXPECT_EQ(board->database().GetUserQueueCount(), 41000u);
  {
    std::lock_guard<std::mutex> guard(log.mutex);
    // Two segments, each asked for again after the time-out (a slow link may
    // cause more re-requests, never other ones).
    ASSERT_GE(log.requests.size(), 4u);
    EXPECT_EQ(log.requests.front(), (std::pair<uint32_t, uint32_t>{0, 20500}));
    EXPECT_EQ(log.requests.back(), (std::pair<uint32_t, uint32_t>{20500, 20500}));
    // The set folds repeats together: extra re-requests pass, but a third range would fail.
    std::set<std::pair<uint32_t, uint32_t>> distinct(log.requests.begin(), log.requests.end());
    EXPECT_EQ(distinct.size(), 2u);
  }
  EXPECT_EQ(rig.controller->countSent(KELBoard::SETDATABASEPOINTER), 1u);

  // Every entry arrives once and in order.
  std::vector<unsigned char> buffer(41000 * 32);
  KELBoardDataRequest request{0, buffer.data()};
  KEL_Return result;
  result.Data = &request;
  ASSERT_TRUE(board->GetDataAvailable());
  ASSERT_TRUE(board->GetData(&result, 41000));
  for (uint32_t e = 0; e < 41000; e += 997)
    for (unsigned k = 0; k < 32; k += 31)
      ASSERT_EQ(buffer[e * 32 + k], EntryByte(e, k)) << "entry " << e;
  // The stride of 997 stops at entry 40877, so the last entry is checked by itself. Its first byte
  // is 40999 * 7 modulo 256 = 17.
  EXPECT_EQ(buffer[40999 * 32], EntryByte(40999, 0));
  EXPECT_FALSE(board->GetDataAvailable());
}

// Runs three rounds on one board: no entries, an error reply, then a real download. The last one
// shows that neither of the others left the board stuck.
TEST_F(BoardDataTest, AnEmptyLogOrAFailedStatisticsRequestReturnsToIdle) {
  board->database().SetEntrySize(156);
  board->SetBufferedMode(true);
  auto shared = std::make_shared<LogDevice>(156, 0, [](bool, size_t n) {
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    return all;
  });
  LogDevice& log = *shared;
  rig.device->setScript([shared](FakeBoardDevice& d, const KELLoopOutMessage9Bit& c) {
    return shared->Answer(d, c, 6);
  });
  Announce();
  ASSERT_TRUE(PollFor([&] { return board->boardState() == 0; }));
  EXPECT_EQ(rig.controller->countSent(KELBoard::GETDATABASE), 0u);

  // An error reply to the statistics request must not leave the board waiting.
  rig.device->setScript([](FakeBoardDevice& d, const KELLoopOutMessage9Bit& c) {
    if (c.GetCommand() != KELBoard::GETDATABASESTATISTICS) return false;
    d.error(c, 4, "Timeout");
    return true;
  });
  // Without this the first round's statistics request would satisfy Announce before the error
  // script had answered anything.
  rig.controller->clearSent();
  Announce();
  ASSERT_TRUE(PollFor([&] { return board->boardState() == 0; }));

  // The next announcement starts a real download of 20 entries in 3 packets.
  log.total = 20;
  rig.device->setScript([shared](FakeBoardDevice& d, const KELLoopOutMessage9Bit& c) {
    return shared->Answer(d, c, 6);
  });
  rig.controller->clearSent();
  Announce();
  ASSERT_TRUE(PollFor([&] { return board->database().GetUserQueueCount() == 20; }));
  std::lock_guard<std::mutex> guard(log.mutex);
  EXPECT_EQ(log.requests.back(), (std::pair<uint32_t, uint32_t>{0, 20}));
}

// Without memory for its log's slots the board drops the download, says so
// on its status and goes on; the next announcement, with memory, downloads.
TEST_F(BoardDataTest, ALogWithoutMemoryForItsSlotsIsReportedAndTheBoardGoesOn) {
  board->database().SetEntrySize(156);
  board->SetBufferedMode(true);
  auto shared = std::make_shared<LogDevice>(156, 20, [](bool, size_t n) {
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    return all;
  });
  rig.device->setScript([shared](FakeBoardDevice& d, const KELLoopOutMessage9Bit& c) {
    return shared->Answer(d, c, 6);
  });
  // Refuses slots for as long as the object lives. The destructor lifts the refusal even when an
  // ASSERT leaves the test early, so later tests are not affected.
  struct NoSlots {
    NoSlots() {
      KELDatabase::slotGate.store([] { return false; });
    }
    ~NoSlots() { KELDatabase::slotGate.store(nullptr); }
  };
  {
    NoSlots noSlots;
    testsupport::captureStderr();
    for (int attempt = 0; attempt < 2; ++attempt) {
      rig.controller->clearSent();
      Announce();
      ASSERT_TRUE(PollFor([&] {
        // A state of 0 alone might be read before the download was tried; the count shows that the
        // request for entries went out first.
        return rig.controller->countSent(KELBoard::GETDATABASE) > 0 && board->boardState() == 0;
      }));
      EXPECT_EQ(board->lastError(), KELBoard::kDataLogNoMemory);
    }
    const std::string log = testsupport::capturedStderr();
    size_t lines = 0;
    for (size_t at = log.find(KELBoard::kDataLogNoMemory); at != std::string::npos;
         at = log.find(KELBoard::kDataLogNoMemory, at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << "reported once until a download succeeds:\n" << log;
  }
  EXPECT_EQ(board->database().GetUserQueueCount(), 0u);
  EXPECT_TRUE(board->isRunning());
  rig.controller->clearSent();
  Announce();
  ASSERT_TRUE(PollFor([&] { return board->database().GetUserQueueCount() == 20; }));
  EXPECT_TRUE(board->isRunning());
}

TEST_F(BoardDataTest, AbortAndInitiateDropTheLogAndItsQueue) {
  board->database().SetEntrySize(32);
  // The test keeps no pointer to these entries, so releasing them is left to the database.
  for (int i = 0; i < 5; ++i) board->database().AddToUserQueue(new unsigned char[32]());
  KEL_Return result;
  ASSERT_TRUE(board->Abort(&result));
  EXPECT_EQ(board->database().GetUserQueueCount(), 0u);
  for (int i = 0; i < 5; ++i) board->database().AddToUserQueue(new unsigned char[32]());
  ASSERT_TRUE(board->Initiate(&result));
  EXPECT_EQ(board->database().GetUserQueueCount(), 0u);
}

TEST_F(BoardDataTest, CollectionHandsOverWhatIsQueuedAtTheTimeOutOrAbort) {
  board->database().SetEntrySize(32);
  EXPECT_FALSE(board->GetData(50, KEL_PriorityNormal, &Collected));  // not buffered
  board->SetBufferedMode(true);
  for (int i = 0; i < 20; ++i) board->database().AddToUserQueue(new unsigned char[32]());
  board->SetAsynchronousDataCollectTimeout(30);
  g_collections.store(0);
  ASSERT_TRUE(board->GetData(50, KEL_PriorityNormal, &Collected));
  EXPECT_FALSE(board->GetData(50, KEL_PriorityNormal, &Collected));  // one at a time
  ASSERT_TRUE(PollFor([&] { return g_collections.load() == 1; }));
  EXPECT_EQ(board->collected.load(), 20);

  // The time-out is made so long that the abort below has to be what ends this collection.
  board->SetAsynchronousDataCollectTimeout(1000000);
  for (int i = 0; i < 3; ++i) board->database().AddToUserQueue(new unsigned char[32]());
  ASSERT_TRUE(board->GetData(50, KEL_PriorityNormal, &Collected));
  EXPECT_TRUE(board->GetDataAbort(nullptr));
  EXPECT_FALSE(board->GetDataAbort(nullptr));
  ASSERT_TRUE(PollFor([&] { return g_collections.load() == 2; }));
  // Counts this collection alone: 3, not 20 + 3.
  EXPECT_EQ(board->collected.load(), 3);
  EXPECT_FALSE(board->GetDataAbort(nullptr));
}

TEST_F(BoardDataTest, SynchronousReadWithoutDataTimesOut) {
  board->database().SetEntrySize(32);
  KELBoardDataRequest request{0, nullptr};
  KEL_Return result;
  result.Data = &request;
  EXPECT_FALSE(board->GetData(&result, 1));
  EXPECT_EQ(result.Status, KEL_Timeout);
  EXPECT_EQ(result.Data, nullptr);
}

TEST_F(BoardDataTest, FastUpdatesAreHandledOnTheBoardsThread) {
  // Notices never looks through the pointer, so the address of an int will do.
  int channelStandIn = 0;
  auto* channel = reinterpret_cast<KELChannel*>(&channelStandIn);
  board->AddFastUpdateValueAvailableCallback(&Notices::Input, channel, true);
  board->AddFastUpdateValueAvailableCallback(&Notices::Output, channel, false);
  Notices::input.store(0);
  Notices::output.store(0);

  KEL_Return value;
  ASSERT_TRUE(board->GetValue(&value));
  // The answered GetValue has left a record of the thread that handled its reply, which serves as
  // the reference for the checks below.
  std::thread::id boardThread = board->handled().back().thread;

  rig.device->push(AsyncFastUpdate, 6, true, Bytes{0x34, 0x12, 0, 0});
  rig.device->push(AsyncFastUpdate, 6, false, Bytes{0x78, 0x56, 0, 0});
  rig.device->push(AsyncFastUpdate, 6, true, Bytes{1, 2});  // malformed
  ASSERT_TRUE(rig.controller->waitFastResults(3));
  std::vector<KEL_Return> results = rig.controller->fastResults();
  EXPECT_EQ(results[0].Status, None);
  EXPECT_EQ(results[0].DataType, KEL_DataULong);
  EXPECT_EQ(results[0].Source, board);
  EXPECT_EQ(results[1].Status, None);
  EXPECT_EQ(results[2].Status, KEL_CorruptMessage);
  // The bytes 78 56 00 00 read as little-endian. The malformed block came later and did not change
  // the value.
  EXPECT_EQ(board->latestValue(), 0x5678u);
  EXPECT_EQ(Notices::input.load(), 1);
  EXPECT_EQ(Notices::output.load(), 1);

  auto handled = board->handled();
  ASSERT_GE(handled.size(), 4u);
  std::vector<std::string> last;
  for (size_t i = handled.size() - 3; i < handled.size(); ++i) {
    last.push_back(handled[i].handler);
    EXPECT_EQ(handled[i].thread, boardThread);
    EXPECT_NE(handled[i].thread, rig.controller->asyncThread());
  }
  EXPECT_EQ(last, (std::vector<std::string>{"singleio", "output", "singleio"}));

  // While a buffered collection waits, input blocks are dropped unseen.
  board->database().SetEntrySize(32);
  board->SetBufferedMode(true);
  board->SetAsynchronousDataCollectTimeout(1000000);
  ASSERT_TRUE(board->GetData(10, KEL_PriorityNormal, &Collected));
  size_t before = board->handled().size();
  rig.device->push(AsyncFastUpdate, 6, true, Bytes{9, 0, 0, 0});
  // Results add up over the test, so the dropped block is the fourth. It still completes with
  // status None; the unchanged number of handled records is what shows the drop.
  ASSERT_TRUE(rig.controller->waitFastResults(4));
  EXPECT_EQ(rig.controller->fastResults()[3].Status, None);
  EXPECT_EQ(board->handled().size(), before);
  board->GetDataAbort(nullptr);
}

TEST_F(BoardDataTest, FastUpdateToAStoppedBoardReturnsAtOnceStillPending) {
  auto singleIO = [&] {
    size_t n = 0;
    for (const FakeBoard::Handled& h : board->handled()) n += h.handler == "singleio";
    return n;
  };
  board->Shutdown();
  const size_t handled = singleIO();
  // The length is passed separately because the block contains zero bytes, which would end a C
  // string after the first byte.
  KEL_Return result = board->ProcessFastUpdateMessage("\1\0\0\0", 4, true);
  EXPECT_EQ(result.Status, KEL_Pending);
  EXPECT_EQ(result.Source, board);
  // Nor is the block handled once the board runs again.
  ASSERT_TRUE(board->StartUp());
  KEL_Return later = board->ProcessFastUpdateMessage("\2\0\0\0", 4, true);
  EXPECT_EQ(later.Status, None);
  // One more than before the shutdown. Had the earlier block been kept, it would be two.
  EXPECT_EQ(singleIO(), handled + 1);
}

// A board channel of a given direction, kept in the channel collection.
class DirectedChannel : public KELBoardChannel {
 public:
  // The direction is set here because ResolveDataTypeAndDirection does nothing in this class. The
  // name doubles as the wire name.
  DirectedChannel(const char* name, bool input) : KELBoardChannel(name, name) {
    setDataDirection(input ? KEL_ChannelIn : KEL_ChannelOut);
  }
  using KELChannel::AddToKELChannelCollection;
  void ResolveDataTypeAndDirection() override {}
  bool SetValue(const KELChannelData&) override { return false; }
};

// Channels made again from a description while the board runs: a channel
// that goes takes its notices with it, so no notice reaches a deleted one.
TEST_F(BoardDataTest, ChannelsReplacedWhileFastUpdatesArriveAreNeverNotifiedAfterTheyGo) {
  std::atomic<bool> stop{false};
  // Calls the board directly from a second thread, so blocks for both sides keep arriving while
  // channels come and go.
  std::thread feeder([&] {
    uint8_t n = 0;
    while (!stop.load()) {
      board->ProcessFastUpdateMessage(std::vector<uint8_t>{n++, 0, 0, 0}.data(), 4, true);
      board->ProcessFastUpdateMessage(std::vector<uint8_t>{n++, 0, 0, 0}.data(), 4, false);
    }
  });
  for (int round = 0; round < 200; ++round) {
    auto* in = new DirectedChannel("in", true);
    auto* out = new DirectedChannel("out", false);
    in->SetKELHardware(board);
    out->SetKELHardware(board);
    DirectedChannel::AddToKELChannelCollection(in);
    DirectedChannel::AddToKELChannelCollection(out);
    std::this_thread::yield();
    // Takes the board's channels out and deletes them, so `in` and `out` must not be used after
    // this line.
    KELChannel::ClearKELChannelCollection(board);
  }
  stop.store(true);
  // The feeder uses `stop` and the board, so it has to finish before either goes.
  feeder.join();

  // A channel moved to another board leaves the first one's notices.
  auto* moved = new DirectedChannel("moved", true);
  moved->SetKELHardware(board);
  moved->SetKELHardware(nullptr);
  board->ProcessFastUpdateMessage("\1\0\0\0", 4, true);
  EXPECT_FALSE(moved->GetNewValueAvailable());
  // This channel was never added to the collection, so the test deletes it itself.
  delete moved;
}

}  // namespace boarddatatest_cpp
