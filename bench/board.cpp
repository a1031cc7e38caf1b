// Loop boards: fast-update blocks handled per second for 16 boards on 10
// loops (each block is a synthetic SENDIO reply processed on its board's
// thread while the controller's thread waits), the same for one W5 and its
// 46-byte data record, one full data-log download of 1000 packets through an
// in-process controller thread, and the sample ring beside boost's.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <boost/circular_buffer.hpp>

#include "CircularBuffer.h"
#include "KELBoard.h"
#include "KELLoop9Bit.h"
#include "KELTimer.h"
#include "W5.h"

namespace {

// A board model that keeps the last 4-byte value of each SENDIO/GETOUTPUT reply.
class BenchBoard : public KELBoard {
 public:
  BenchBoard(const char* name, unsigned char address, KELHardware* parent)
      : KELBoard(name, KEL_Q24, address, parent, 0) {}
  // Shut down here, while this class's overrides still exist: once this destructor has ended, a
  // message on the board's thread could no longer reach them.
  ~BenchBoard() override { Shutdown(); }

 protected:
  // Accepts exactly four bytes and copies them in the host's byte order, so 01 02 03 04 reads as
  // 0x04030201 on a little-endian machine. Any other length goes to ProcessCorruptMessage and
  // leaves m_value as it was.
  void Value(KELLoopInMessage* m) {
    KELLoopMessage::Message payload = m->GetData();
    if (payload.length != 4) {
      ProcessCorruptMessage(m);
      return;
    }
    std::memcpy(&m_value, payload.data, 4);
    // The result points at the member, not at a local, so the pointer stays good after this method
    // returns; the next valid reply overwrites the value behind it.
    KEL_Return result(&m_value, KEL_DataULong, None);
    m->ProcessCallback(result, 4);
  }
  void ProcessDeviceMessage(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  void ProcessBoardValue(KELLoopInMessage* m) override { Value(m); }
  KEL_Return ProcessBoardOutput(KELLoopInMessage* m) override {
    Value(m);
    return KEL_Return(&m_value, KEL_DataULong, None);
  }
  void ProcessBoardCalibration(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  void ProcessBoardConfiguration(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  void ProcessSingleIO(KELLoopInMessage* m) override { Value(m); }

 private:
  uint32_t m_value = 0;
};

// A controller node with its own thread that answers board commands at once
// and serves a data log of `total` entries.
class BenchController : public KELHardware {
 public:
  BenchController() : KELHardware("controller", KEL_K22, 16, nullptr, nullptr) {}
  // The order matters: Answer reaches the boards through each message's source, so shutdown comes
  // before the queue is emptied and the loops with their boards are cleared.
  ~BenchController() override {
    Shutdown();
    ClearOutQueue();
    ClearSubDevices();
  }

  // Atomic because the benchmark's thread stores it while Answer loads it on the messaging thread.
  std::atomic<uint32_t> total{0};
  // Bytes per log entry; it has to equal the size given to the board's database, 32 in the
  // download benchmark.
  unsigned entrySize = 32;
  KELBoard* logBoard = nullptr;

  bool StartUp() override {
    setMessaging(true);
    SpawnMessagingThread();
    setRunning(true);
    return true;
  }
  // Queues the command and returns; the answer is made later by MessagingLoop on the controller's
  // own thread.
  bool ProcessOutMessage(KELLoopOutMessage* m) override { return EnqueueOutMessage(m); }
  // Replies go straight to the source board, so a message that arrives here has no taker and is
  // deleted.
  bool ProcessInMessage(KELLoopInMessage* m) override {
    delete m;
    return false;
  }
  void MessagingLoop() override {
    setMessagingThreadActive(true);
    while (KELLoopOutMessage* out = WaitAndDequeueOutMessage()) Answer(out);
    setMessagingThreadActive(false);
  }
  KEL_Error dataByType(DeviceData*, unsigned*) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData*) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes) override { return false; }
  bool operator==(const DeviceID&) const override { return false; }
  DeviceID deviceID() override { return DeviceID{KEL_K22, 0, 0}; }
  KELLoopOutMessage* GetLoopOutMessage(KELHardware*, unsigned char, unsigned char, const char*,
                                       const unsigned char*, unsigned, KELMessageType,
                                       KELMessagePriority) override {
    return nullptr;
  }

 private:
  // Writes the lowest byte first whatever the host's order: 41000 (0xA028) becomes 28 A0 00 00.
  static void Put(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
  }

  // Runs on the messaging thread and hands the reply directly to the command's source. The cast is
  // unchecked, so each queued message must be a 9-bit one. The reply carries the command's
  // pointer, and neither object is deleted here.
  void Reply(KELLoopOutMessage* out, const unsigned char* data, unsigned length) {
    auto* command = static_cast<KELLoopOutMessage9Bit*>(out);
    auto* in = new KELLoopInMessage9Bit(0x01, data, length, command);
    out->GetSource()->ProcessInMessage(in);
  }

  void Answer(KELLoopOutMessage* out) {
    // A command that expects no response gets no reply to carry it, so it is deleted at this
    // point.
    if (!out->GetSource()->ResponseExpected(out)) {
      delete out;
      return;
    }
    unsigned char command = out->GetCommand();
    KELLoopMessage::Message request = out->GetData();
    if (command == KELBoard::CONNECT) {
      unsigned char record[11] = {0, 0, 1, 1, 'a', 1, 1, 1, 0, 0, 1};
      Reply(out, record, sizeof record);
    } else if (command == KELBoard::GETDATABASESTATISTICS) {
      unsigned char stats[8] = {};
      Put(stats, total.load());
      Reply(out, stats, sizeof stats);
    } else if (command == KELBoard::GETDATABASE && request.length == 8) {
      // Both numbers arrive lowest byte first. The top byte is widened to uint32_t before the
      // shift because it would otherwise be promoted to int, where a value of 128 or more shifted
      // by 24 does not fit.
      uint32_t first = request.data[0] | (request.data[1] << 8) | (request.data[2] << 16) |
                       (static_cast<uint32_t>(request.data[3]) << 24);
      uint32_t count = request.data[4] | (request.data[5] << 8) | (request.data[6] << 16) |
                       (static_cast<uint32_t>(request.data[7]) << 24);
      KELBoard* board = static_cast<KELBoard*>(out->GetSource());
      // The request is acknowledged with an empty reply before the first packet is delivered; the
      // packets then follow on this same thread.
      Reply(out, nullptr, 0);
      // With 32-byte entries 1320 / 32 gives 41 per packet, or 16 + 1312 = 1328 bytes, which fits
      // the 1336-byte buffer. entrySize must lie between 1 and 1320: 0 would divide by zero, and a
      // larger size would give 0 entries and a loop that makes no progress.
      unsigned perPacket = 1320 / entrySize;
      unsigned char packet[1336] = {};
      for (uint32_t at = first; at < first + count; at += perPacket) {
        // The last packet may be short: 100 entries from 0 go out as 41, 41 and 18.
        uint32_t n = std::min<uint32_t>(perPacket, first + count - at);
        Put(packet, 0x01020304);
        Put(packet + 4, n);
        Put(packet + 8, at);
        board->ProcessDatabasePacket(packet, 16 + n * entrySize);
      }
    } else {
      Reply(out, nullptr, 0);
    }
  }
};

template <class Board = BenchBoard>
struct Rig {
  explicit Rig(unsigned loops, unsigned boards) {
    // The controller must be running before a board starts, since its thread answers the CONNECT
    // commands awaited below.
    controller.StartUp();
    for (unsigned l = 0; l < loops; ++l) {
      auto* loop = new KELLoop9Bit("loop", static_cast<unsigned char>(l + 1), &controller, nullptr);
      controller.AddSubDevice(loop, l);
      this->loops.push_back(loop);
    }
    for (unsigned b = 0; b < boards; ++b) {
      // Boards are dealt to the loops in turn, and the address rises after each full round. With
      // 10 loops, board 2 gets loop index 2 and address 1, board 12 the same loop and address 2,
      // so no address repeats on a loop.
      KELLoop9Bit* loop = this->loops[b % loops];
      auto address = static_cast<unsigned char>(b / loops + 1);
      auto* board = new Board("board", address, loop);
      loop->AddSubDevice(board, address);
      board->StartUp();
      this->boards.push_back(board);
    }
    // Keeps connection out of the measured time. There is no timeout: a board that does not
    // connect holds the benchmark here.
    for (KELBoard* board : this->boards)
      while (!board->isConnected()) std::this_thread::yield();
  }
  BenchController controller;
  // Plain pointers for access; the objects are registered as subdevices, which the controller's
  // destructor clears.
  std::vector<KELLoop9Bit*> loops;
  std::vector<KELBoard*> boards;
};

void BM_FastUpdates16Boards10Loops(benchmark::State& state) {
  Rig<> rig(10, 16);
  const unsigned char block[4] = {1, 2, 3, 4};
  int64_t failed = 0;
  for (auto _ : state) {
    for (KELBoard* board : rig.boards) {
      KEL_Return result = board->ProcessFastUpdateMessage(block, sizeof block, true);
      failed += result.Status != None;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rig.boards.size()));
  state.counters["failed"] = static_cast<double>(failed);
}
// Real time, because the blocks are handled on the boards' threads and the caller's CPU time would
// miss that work.
BENCHMARK(BM_FastUpdates16Boards10Loops)->UseRealTime();

void BM_W5SendIORepliesOneBoard(benchmark::State& state) {
  Rig<W5> rig(1, 1);
  unsigned char block[W5::KEL_DataW5::kSize] = {};
  int64_t failed = 0;
  for (auto _ : state) {
    // Changes one byte per round so that successive records differ; it wraps from 255 to 0.
    ++block[17];
    KEL_Return result = rig.boards[0]->ProcessFastUpdateMessage(block, sizeof block, true);
    failed += result.Status != None;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_W5SendIORepliesOneBoard)->UseRealTime();

// A 22-byte sample, as an electrometer keeps them.
struct Sample {
  unsigned char bytes[22];
};

// Per iteration: push one sample, lend the oldest, hand it back, drop it.
void BM_CircularBufferPushLoanReturn(benchmark::State& state) {
  CircularBuffer<Sample> buffer(65535);
  Sample sample{};
  // A stock of 1000 keeps the ring from running empty, so Loan has a sample to lend; each round
  // adds one and drops one, so the count stays far below 65535.
  for (unsigned i = 0; i < 1000; ++i) benchmark::DoNotOptimize(buffer.PushBack(sample));
  for (auto _ : state) {
    ++sample.bytes[0];
    benchmark::DoNotOptimize(buffer.PushBack(sample));
    Sample* loaned = buffer.Loan();
    benchmark::DoNotOptimize(loaned->bytes[21]);
    buffer.ReturnLoan(loaned);
    buffer.PopFront();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CircularBufferPushLoanReturn);

// The same cycle on boost: a loan is a copy of the front, a return a push_front.
void BM_BoostCircularBufferPushCopyReturn(benchmark::State& state) {
  boost::circular_buffer<Sample> buffer(65535);
  Sample sample{};
  for (unsigned i = 0; i < 1000; ++i) buffer.push_back(sample);
  for (auto _ : state) {
    ++sample.bytes[0];
    buffer.push_back(sample);
    Sample loaned = buffer.front();
    buffer.pop_front();
    benchmark::DoNotOptimize(loaned.bytes[21]);
    // Goes into the place freed by pop_front, so it cannot push out a sample at the back as it
    // would on a full ring.
    buffer.push_front(loaned);
    buffer.pop_front();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BoostCircularBufferPushCopyReturn);

// The board polls for data at most every 200 ms; the bench moves the clock on
// instead of waiting.
std::atomic<int64_t> g_clockMs{1000000};
// Splits milliseconds into seconds and microseconds: 1000250 gives 1000 s and 250000 us.
KELWallTime BenchClock() {
  int64_t ms = g_clockMs.load();
  return KELWallTime{ms / 1000, static_cast<int32_t>((ms % 1000) * 1000)};
}

void BM_DataLogDownload1000Packets(benchmark::State& state) {
  SetKELWallClock(&BenchClock);
  {
    // The inner scope destroys the rig, and with it the board that uses the clock, before the
    // bench clock is taken away.
    Rig<> rig(1, 1);
    KELBoard* board = rig.boards[0];
    board->database().SetEntrySize(32);
    board->SetBufferedMode(true);
    rig.controller.total.store(41000);  // 1000 packets of 41 entries
    for (auto _ : state) {
      // One second is more than the 200 ms between polls, so the next poll is due at once.
      g_clockMs.fetch_add(1000);
      board->SetDataAvailable(true);
      // Both conditions are needed: the last entries can be queued while the board has yet to
      // return to state 0, and the next round must start from there.
      while (board->database().GetUserQueueCount() < 41000 || board->boardState() != 0)
        std::this_thread::yield();
      state.PauseTiming();
      // Without this the count would still be 41000 in the next round and the wait could end
      // before a new download. The pause keeps the clearing out of the time.
      board->database().ClearUserQueue();
      state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    // Counts the 16-byte header too: 1328 bytes per packet, 1328000 per download.
    state.SetBytesProcessed(state.iterations() * 1000 * (16 + 41 * 32));
  }
  SetKELWallClock(nullptr);
}
BENCHMARK(BM_DataLogDownload1000Packets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
