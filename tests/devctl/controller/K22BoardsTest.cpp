// What the K22 does to boards: identify answers create them, status blocks
// set their flags and reach their observers, fast updates and data-log
// packets arrive on them.

#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "ControllerSupport.h"
#include "K22.h"
#include "KELApplication.h"
#include "KELBoard.h"
#include "KELLoop9Bit.h"

namespace k22boardstest_cpp {

using ctltest::Recorder;
using ctltest::Rig;
using ctltest::waitUntil;
using fakek22::Bytes;
using fakek22::Command;

namespace {

// A board model that keeps the data of its SENDIO and GETOUTPUT replies.
class TestBoard : public KELBoard {
 public:
  TestBoard(const char* name, unsigned char address, KELHardware* parent)
      : KELBoard(name, KEL_Q19, address, parent, 0) {}
  ~TestBoard() override { Shutdown(); }

  std::vector<Bytes> io() {
    std::lock_guard<std::mutex> g(m_);
    return io_;
  }
  std::vector<Bytes> outputs() {
    std::lock_guard<std::mutex> g(m_);
    return outputs_;
  }

 protected:
  static Bytes Payload(KELLoopInMessage* m) {
    KELLoopMessage::Message d = m->GetData();
    return Bytes(d.data, d.data + d.length);
  }
  void ProcessDeviceMessage(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  void ProcessBoardValue(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  KEL_Return ProcessBoardOutput(KELLoopInMessage* m) override {
    {
      std::lock_guard<std::mutex> g(m_);
      outputs_.push_back(Payload(m));
    }
    KEL_Return r(nullptr, KEL_DataNone, None);
    m->ProcessCallback(r, 0);
    return r;
  }
  void ProcessBoardCalibration(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  void ProcessBoardConfiguration(KELLoopInMessage* m) override { ProcessVoidReturnMessage(m); }
  void ProcessSingleIO(KELLoopInMessage* m) override {
    {
      std::lock_guard<std::mutex> g(m_);
      io_.push_back(Payload(m));
    }
    m->ProcessCallback(KEL_Return(nullptr, KEL_DataNone, None), 0);
  }

 private:
  std::mutex m_;
  std::vector<Bytes> io_, outputs_;
};

class StatusObserver : public KELApplication {
 public:
  bool ProcessStatus(DeviceStatus status) override {
    std::lock_guard<std::mutex> g(m_);
    statuses_.push_back(status.status);
    return true;
  }
  std::vector<uint32_t> statuses() {
    std::lock_guard<std::mutex> g(m_);
    return statuses_;
  }

 private:
  std::mutex m_;
  std::vector<uint32_t> statuses_;
};

Recorder<KEL_Return> s_fast;
void recordFast(KEL_Return r) { s_fast.add(r); }

KELLoop9Bit* addLoop(K22& k, unsigned char n) {
  char name[16];
  std::snprintf(name, sizeof name, "loop_%d", n);
  auto* loop = new KELLoop9Bit(name, n, &k, nullptr);
  EXPECT_TRUE(k.AddSubDevice(loop, n - 1u));
  return loop;
}

TestBoard* addBoard(KELLoop9Bit* loop, unsigned char address) {
  char name[16];
  std::snprintf(name, sizeof name, "b%d", address);
  auto* board = new TestBoard(name, address, loop);
  EXPECT_TRUE(loop->AddSubDevice(board, address));
  return board;
}

Bytes identity(uint8_t address, uint8_t legacy, uint8_t type) {
  return {address, legacy, type, 0, 0};
}

}  // namespace

// Wherever the real model is linked in, it is the one created (registration
// then fails quietly); these tests only look at what every board has.
KEL_REGISTER_BOARD_MODEL(TestBoard, "Q19", KEL_Q19, nullptr, nullptr)

TEST(K22Boards, DiscoverCreatesBoardsFromIdentities) {
  // Silent loops cost the command time-out each; an answering loop slower
  // than it counts as silent, so it must outlast a loaded machine's delay.
  Rig rig(0, 1000, 300);
  K22& k = *rig.k22;
  rig.fake.setIdentities(
      2, {identity(3, 0, KEL_Q19), identity(5, KEL_Q19 << 4, 0), identity(7, 0, KEL_W41)});
  ASSERT_TRUE(k.StartUp());

  // Another thread looks boards up while they appear.
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (!stop) {
      if (KELBoard* b = k.GetBoard(2, 3)) seen = b->address();
      std::this_thread::yield();
    }
  });
  KEL_Return r;
  testsupport::captureStdout();
  bool discovered = k.Discover(&r);
  stop = true;
  reader.join();
  std::string said = testsupport::capturedStdout();
  ASSERT_TRUE(discovered);

  KELBoard* three = k.GetBoard(2, 3);
  KELBoard* five = k.GetBoard(2, 5);
  ASSERT_TRUE(three);
  ASSERT_TRUE(five);
  EXPECT_EQ(three->deviceType(), KEL_Q19);
  EXPECT_STREQ(three->deviceName(), "Q19_3");
  EXPECT_EQ(five->deviceType(), KEL_Q19) << "an older board's type from byte 1";
  EXPECT_EQ(k.GetBoard(2, 7), nullptr) << "type 7 makes no board";
  EXPECT_TRUE(three->isRunning()) << "discovery starts the boards";
  EXPECT_EQ(k.GetBoard(1, 3), nullptr);

  // Identify again: the boards stay as they are, and the board no model
  // serves has been named once, however often it is found.
  auto* loop = dynamic_cast<KELLoop9Bit*>(k.GetLoop(2));
  ASSERT_TRUE(loop);
  testsupport::captureStdout();
  ASSERT_TRUE(loop->Identify(&r));
  said += testsupport::capturedStdout();
  EXPECT_EQ(r.Status, None);
  EXPECT_EQ(k.GetBoard(2, 3), three);
  const std::string unserved = "no board model serves device type 7, found at loop 2 address 7\n";
  const size_t at = said.find(unserved);
  EXPECT_NE(at, std::string::npos) << said;
  EXPECT_EQ(said.find(unserved, at + 1), std::string::npos) << said;

  // A list whose length does not match its count creates nothing.
  rig.fake.setIdentityAnswer(4, {2, 1, 0, KEL_Q19, 0, 0, 2, 0, KEL_Q19, 0});  // 10 bytes
  auto* four = dynamic_cast<KELLoop9Bit*>(k.GetLoop(4));
  ASSERT_TRUE(four);
  ASSERT_TRUE(four->Identify(&r));
  EXPECT_EQ(r.Status, KEL_MessageLengthError);
  EXPECT_TRUE(four->GetPresentSubDevices().empty());
  rig.fake.setIdentityAnswer(4, {2, 1, 0, KEL_Q19, 0, 0, 2, 0, KEL_Q19, 0, 0});  // 11 bytes
  ASSERT_TRUE(four->Identify(&r));
  EXPECT_EQ(r.Status, None);
  EXPECT_EQ(four->GetPresentSubDevices().size(), 2u);
}

TEST(K22Boards, StatusBlocksSetBoardFlagsAndReachTheObserver) {
  Rig rig(1);
  K22& k = *rig.k22;
  KELLoop9Bit* loop = addLoop(k, 1);
  TestBoard* b0 = addBoard(loop, 0);
  TestBoard* b2 = addBoard(loop, 2);
  StatusObserver observer;
  b2->setApplicationSubscriber(&observer);
  rig.fake.setWord(8, 0x0005);   // busy: 0 and 2
  rig.fake.setWord(9, 0x0004);   // connected: 2
  rig.fake.setWord(10, 0x0004);  // data available: 2
  rig.fake.setWord(11, 0x0001);  // error: 0
  ASSERT_TRUE(k.StartUp());

  ASSERT_TRUE(waitUntil([&] {
    return b0->isBusy() && !b0->isConnected() && b0->deviceError() && b2->isBusy() &&
           b2->isConnected() && !b2->deviceError() && b2->GetDataAvailable() &&
           !b0->GetDataAvailable();
  }));
  ASSERT_TRUE(waitUntil([&] {
    for (uint32_t s : observer.statuses())
      if ((s & 0x03) == 0x03) return true;  // connected and busy
    return false;
  }));
  k.Shutdown();
  b2->setApplicationSubscriber(nullptr);
}

TEST(K22Boards, FastUpdatesAndDataLogPacketsReachTheirBoards) {
  Rig rig(1);
  K22& k = *rig.k22;
  KELLoop9Bit* loop = addLoop(k, 1);
  TestBoard* board = addBoard(loop, 3);
  // A data log of two 4-byte entries that expects its first packet.
  board->database().SetEntrySize(4);
  KELDatabase::DatabaseStatistics statistics;
  statistics.totalEntries = 2;
  board->database().SetDatabaseStatistics(&statistics);
  board->database().SetStarted();
  rig.fake.setWord(9, 0x0008);  // keep it connected
  s_fast.clear();
  k.SetFastUpdateCallback(recordFast);
  ASSERT_TRUE(k.StartUp());
  ASSERT_TRUE(waitUntil([&] { return k.isConnected(); }));

  const Bytes block = rig.fake.currentBlock();
  rig.fake.queueDatagram(fakek22::Datagram(
      6, block,
      fakek22::Entries({{1, 3, {1, 2, 3, 4, 5}}, {1, 9, {7}}, {1, 3, {9, 9, 9, 9, 9, 9, 9, 9}}})));
  ASSERT_TRUE(waitUntil([&] { return board->io().size() == 2; }));
  EXPECT_EQ(board->io()[0], (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(board->io()[1], Bytes(8, 9));
  s_fast.waitFor([&](const KEL_Return& r) { return r.Source == board && r.Status == None; });

  rig.fake.queueDatagram(fakek22::Datagram(8, block, fakek22::Entries({{1, 3, {4, 4}}})));
  ASSERT_TRUE(waitUntil([&] { return board->outputs().size() == 1; }));
  EXPECT_EQ(board->outputs()[0], (Bytes{4, 4}));

  Bytes packet;
  loopwire::putWord(packet, 0);  // marker
  loopwire::putWord(packet, 2);  // entries
  loopwire::putWord(packet, 0);  // first index
  loopwire::putWord(packet, 0);
  loopwire::putWord(packet, 0x11111111);
  loopwire::putWord(packet, 0x22222222);
  rig.fake.queueDatagram(fakek22::Datagram(4, block, packet, 1, 3));
  ASSERT_TRUE(waitUntil(
      [&] { return board->database().GetMessageStatus() == KELDatabase::MessageStored; }));
  int slots = 0, entries = 0;
  EXPECT_TRUE(board->database().GetSegmentFinished(&slots, &entries));
  EXPECT_EQ(entries, 2);
  k.Shutdown();
}

TEST(K22Boards, CommandsForABusyBoardWaitInTheQueue) {
  Rig rig(1);
  K22& k = *rig.k22;
  KELLoop9Bit* loop = addLoop(k, 1);
  TestBoard* board = addBoard(loop, 2);
  rig.fake.setWord(8, 0x0004);  // busy
  rig.fake.setWord(9, 0x0004);
  ASSERT_TRUE(k.StartUp());
  ASSERT_TRUE(waitUntil([&] { return board->isBusy(); }));
  s_fast.clear();
  ASSERT_TRUE(board->GetValue(KEL_PriorityNormal, recordFast));

  // Many passes later nothing has gone to the busy board.
  const uint64_t sent = rig.fake.datagramsSent();
  ASSERT_TRUE(waitUntil([&] { return rig.fake.datagramsSent() > sent + 30; }));
  auto toBoard = [&](uint8_t command) {
    size_t n = 0;
    for (const Command& c : rig.fake.commands())
      n += c.loop == 1 && c.address == 2 && c.command == command;
    return n;
  };
  EXPECT_EQ(toBoard(251), 0u);
  EXPECT_TRUE(s_fast.values().empty());

  rig.fake.setWord(8, 0);
  EXPECT_EQ(s_fast.waitForAny().Status, None);
  EXPECT_EQ(toBoard(251), 1u);
  k.Shutdown();
}

}  // namespace k22boardstest_cpp
