// The K22's asynchronous channel: subscription, status blocks, the silent
// channel, the update-rate-0 mode, datagrams from a foreign address, the
// datagram decoder's bounds, the status callbacks and discovery.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "ControllerSupport.h"
#include "K22.h"
#include "KELLoop9Bit.h"
#include "StubNode.h"

namespace k22channeltest_cpp {

using ctltest::Recorder;
using ctltest::Rig;
using ctltest::waitUntil;
using fakek22::Bytes;
using fakek22::Command;

namespace {

// The callbacks are free functions, so what they receive goes into statics that the tests share. A
// test has to clear a recorder, or zero a counter, before it registers the callback, or it would
// read values left by an earlier test.
Recorder<KEL_Error> s_status;
void recordStatus(KEL_Error e) { s_status.add(e); }
// Atomic because the K22's passes count them while the test body polls them.
std::atomic<int> s_countA{0}, s_countB{0}, s_countSource{0};
void countA(KEL_Error) { ++s_countA; }
void countB(KEL_Error) { ++s_countB; }
std::atomic<K22*> s_source{nullptr};
void countWithSource(KEL_Error, K22* k) {
  s_source = k;
  ++s_countSource;
}
Recorder<KEL_Return> s_fast;
void recordFast(KEL_Return r) { s_fast.add(r); }
Recorder<KEL_Return> s_results;
void recordResult(KEL_Return r) { s_results.add(r); }

// Stands in a loop slot where only the node's flags matter.
class SlotNode : public StubNode {
 public:
  // A counter given here is written by the destructor, so it has to live at least as long as the
  // node.
  explicit SlotNode(KELHardware* loop, int* destroyed = nullptr)
      : StubNode("slot", KEL_R88, loop), m_destroyed(destroyed) {}
  ~SlotNode() override {
    if (m_destroyed) ++*m_destroyed;
  }

 private:
  int* m_destroyed;
};

// Loop numbers start at 1 and slots at 0, so loop 7 goes into slot 6. The name follows the same
// "loop_<n>" form that the discovery test expects of loops built by Discover. The caller gets a
// pointer for further set-up and doesn't delete the loop.
KELLoop9Bit* addLoop(K22& k, unsigned char n) {
  char name[16];
  std::snprintf(name, sizeof name, "loop_%d", n);
  auto* loop = new KELLoop9Bit(name, n, &k, nullptr);
  EXPECT_TRUE(k.AddSubDevice(loop, n - 1u));
  return loop;
}

// Builds the words of a status block in which only word 0, the controller's connected flag, is
// set. Eight leading words are followed by four per loop: 28 words (56 bytes) make a 5-loop block
// and 48 words (96 bytes) a 10-loop block. The count must be at least 1, as word 0 is written
// unconditionally.
std::vector<uint16_t> words(unsigned count) {
  std::vector<uint16_t> w(count, 0);
  w[0] = 1;
  return w;
}

// Remembers every status block it decodes.
class RecordingK22 : public K22 {
 public:
  using K22::K22;
  // Copies the block before handing it to the real decoder, so even a block the decoder refuses is
  // on record. The lock covers only the copy; the base class runs without it.
  KEL_Error Decode10LoopStatus(const unsigned char* block, uint32_t length) override {
    {
      std::lock_guard<std::mutex> g(m_);
      blocks_.emplace_back(block, block + length);
    }
    return K22::Decode10LoopStatus(block, length);
  }
  // Returns a copy made under the lock, so the caller can walk it while further blocks are being
  // recorded.
  std::vector<Bytes> blocks() {
    std::lock_guard<std::mutex> g(m_);
    return blocks_;
  }

 private:
  std::mutex m_;
  std::vector<Bytes> blocks_;
};

}  // namespace

TEST(K22Channel, SubscribesAndAppliesStatusBlocks) {
  // The first argument is the asynchronous update rate; the fake is expected to see the same 1 in
  // the subscription below.
  Rig rig(1);
  K22& k = *rig.k22;
  addLoop(k, 1);
  addLoop(k, 7);
  // Loop n's four words start at 8 + 4 * (n - 1), in the order busy, connected, data available,
  // error. Loop 1 therefore has words 8 to 11, loop 2 starts at 12 and loop 7 at 32.
  rig.fake.setWord(8, 0x0005);          // loop 1 busy
  rig.fake.setWord(9, 0x0004);          // loop 1 connected
  rig.fake.setWord(10, 0x8000);         // loop 1 data available
  rig.fake.setWord(11, 0x0002);         // loop 1 error
  rig.fake.setWord(8 + 4 * 6, 0x1234);  // loop 7 busy
  rig.fake.setWord(8 + 4 * 1, 0x7777);  // loop 2, which has no loop object
  s_status.clear();
  k.SetStatusCallback(recordStatus);
  ASSERT_TRUE(k.StartUp());

  // The subscription goes out in the background after StartUp has returned, so it has to be polled
  // for.
  ASSERT_TRUE(waitUntil([&] { return rig.fake.subscribedPort() == k.GetAsynchronousPort(); }));
  EXPECT_EQ(rig.fake.subscribedRate(), 1u);
  // The flags below are read once, without polling. A pass that reported None shows that a status
  // block has been taken in first.
  s_status.waitFor([](KEL_Error e) { return e == None; });
  EXPECT_TRUE(k.isConnected());
  K22::LoopStatus one = k.GetLoopStatus(1);
  EXPECT_EQ(one.busy, 0x0005);
  EXPECT_EQ(one.connected, 0x0004);
  EXPECT_EQ(one.dataAvailable, 0x8000);
  EXPECT_EQ(one.deviceError, 0x0002);
  EXPECT_EQ(k.GetLoopStatus(7).busy, 0x1234);
  EXPECT_EQ(k.GetLoopStatus(2).busy, 0) << "sets of empty slots stay clear";
  unsigned char last[K22::kStatusBlock10];
  // The raw block is kept as it came: it must equal the fake's block byte for byte, including the
  // 0x7777 for loop 2 that the per-loop flags leave out.
  k.GetLast10LoopStatus(last);
  EXPECT_EQ(Bytes(last, last + sizeof last), rig.fake.currentBlock());

  // Commands flow while the channel lives.
  KEL_Return r;
  ASSERT_TRUE(k.Reset(&r));
  EXPECT_EQ(r.Status, None);

  // A 5-loop block.
  rig.fake.setTenLoops(false);
  // Changed after the switch to five loops, so busy going from 0x0005 to 0x0001 can only come from
  // a block of the new, shorter kind.
  rig.fake.setWord(8, 0x0001);
  ASSERT_TRUE(waitUntil([&] { return k.GetLoopStatus(1).busy == 0x0001; }));
  unsigned char last5[K22::kStatusBlock5];
  k.GetLast5LoopStatus(last5);
  EXPECT_EQ(Bytes(last5, last5 + sizeof last5), rig.fake.currentBlock());

  // The controller reports itself not connected: -200 every pass.
  rig.fake.setWord(0, 0);
  s_status.clear();
  // Waits for a matching value instead of taking the first one, as a pass already under way may
  // still report None after the clear.
  s_status.waitFor([](KEL_Error e) { return e == KEL_CommunicationFailure; });
  EXPECT_FALSE(k.isConnected());

  // Connected again: shutdown unsubscribes. (The fast-update "off" that
  // follows is exchanged only while datagrams still arrive.)
  rig.fake.setWord(0, 1);
  ASSERT_TRUE(waitUntil([&] { return k.isConnected(); }));
  k.Shutdown();
  bool unsubscribed = false;
  // The payload of 176 is two 32-bit words, port and rate. Eight zero bytes, port 0 and rate 0,
  // are what ends the subscription.
  for (const Command& c : rig.fake.commands())
    if (c.command == 176 && c.payload == Bytes(8, 0)) unsubscribed = true;
  EXPECT_TRUE(unsubscribed);
}

TEST(K22Channel, ASilentChannelTimesOutAndResubscribes) {
  // The second argument is the channel's time-out in milliseconds. At 30 the repeated time-outs
  // this test waits for come quickly.
  Rig rig(1, 30);
  K22& k = *rig.k22;
  rig.fake.setSilent(true);
  KELLoop9Bit* loop = addLoop(k, 2);
  // A node below loop 2 lets the test see that a channel time-out reaches the devices too: its
  // error flag must be set further down, although no status block ever named it.
  auto* node = new SlotNode(loop);
  ASSERT_TRUE(loop->AddSubDevice(node, 4));
  s_status.clear();
  s_fast.clear();
  s_results.clear();
  k.SetStatusCallback(recordStatus);
  k.SetFastUpdateCallback(recordFast);
  ASSERT_TRUE(k.StartUp());

  // One silent period is reported through both callbacks, the status callback and the fast-update
  // callback, even though fast update was never enabled here.
  EXPECT_EQ(s_status.waitForAny(), KEL_Timeout);
  EXPECT_EQ(s_fast.waitForAny().Status, KEL_Timeout);
  // A single subscription is not enough: each time-out makes the K22 subscribe again. Three
  // commands show the repetition, and the loop below checks that each one carries the same port
  // and rate.
  rig.fake.waitForCommand(176, 3);
  for (const Command& c : rig.fake.commands()) {
    if (c.command != 176) continue;
    EXPECT_EQ(loopwire::word(c.payload, 0), k.GetAsynchronousPort());
    EXPECT_EQ(loopwire::word(c.payload, 4), 1u);
  }
  EXPECT_TRUE(node->deviceError());
  EXPECT_FALSE(k.isConnected());

  // A queued command is answered with a time-out and never sent.
  ASSERT_TRUE(k.Reset(KEL_PriorityNormal, recordResult));
  KEL_Return cancelled = s_results.waitForAny();
  EXPECT_EQ(cancelled.Status, KEL_Timeout);
  KEL_Return r;
  // The blocking form behaves alike: it returns true and puts the time-out into the result, so
  // callers have to look at Status as well as at the return value.
  EXPECT_TRUE(k.Reset(&r));
  EXPECT_EQ(r.Status, KEL_Timeout);
  EXPECT_EQ(rig.fake.countOf(242), 0u);

  // The controller comes back: the channel recovers and commands flow (with
  // a time-out that a loaded machine does not miss).
  k.SetAsynchronousTimeout(1000);
  rig.fake.setSilent(false);
  // Recovery needs no new StartUp: the K22 has kept subscribing, so the first block that arrives
  // after the silence marks it connected again.
  ASSERT_TRUE(waitUntil([&] { return k.isConnected(); }));
  EXPECT_TRUE(k.Reset(&r));
  EXPECT_EQ(r.Status, None);
}

// With rate 0 there is no subscription, so no block can ever set the connected flag and each pass
// reports a communication failure. Commands use their own exchange and still have to work.
TEST(K22Channel, RateZeroNeverReadsAndReportsNotConnected) {
  Rig rig(0, 1000, 10000);  // a reply time-out that a loaded machine does not miss
  K22& k = *rig.k22;
  s_status.clear();
  k.SetStatusCallback(recordStatus);
  ASSERT_TRUE(k.StartUp());
  EXPECT_EQ(s_status.waitForAny(), KEL_CommunicationFailure);
  KEL_Return r;
  ASSERT_TRUE(k.Reset(&r));
  EXPECT_EQ(r.Status, None);
  k.Shutdown();
  // Counted after Shutdown, so it also covers stopping: a channel that never subscribed must not
  // send an unsubscribe either.
  EXPECT_EQ(rig.fake.countOf(176), 0u);
  for (KEL_Error e : s_status.values()) EXPECT_EQ(e, KEL_CommunicationFailure);
}

// With the channel off and no status callback the messaging thread sleeps
// until a command comes: one queued while it goes to sleep must wake it
// (after gaps from none to a few passes, so that commands meet it at every
// point of its way there).
TEST(K22Channel, AnIdleThreadServesEveryCommandQueuedAsItGoesToSleep) {
  Rig rig(0, 1000, 10000);  // a reply time-out that a loaded machine does not miss
  K22& k = *rig.k22;
  ASSERT_TRUE(k.StartUp());
  s_results.clear();
  for (int i = 0; i < 200; ++i) {
    // The gap runs from 0 to 2850 microseconds in steps of 150 and starts over every 20 rounds, so
    // each gap is tried ten times.
    std::this_thread::sleep_for(std::chrono::microseconds(i % 20 * 150));
    ASSERT_TRUE(k.Reset(KEL_PriorityNormal, recordResult));
    // Waits for exactly i + 1 results, so the next command is queued only after the previous one
    // was answered. A command answered twice would overshoot the count and fail here too.
    ASSERT_TRUE(waitUntil([&] { return s_results.values().size() == size_t(i) + 1; }))
        << "command " << i << " was not served";
  }
  for (const KEL_Return& r : s_results.values()) EXPECT_EQ(r.Status, None);
  // The fake must have read 200 resets, one per call: none lost, and none sent again.
  EXPECT_EQ(rig.fake.countOf(KELLoopController::kResetCommand), 200u);
}

// Nor does it sleep through a rate set, a status callback registered or a
// stop meanwhile.
TEST(K22Channel, AnIdleThreadWakesForARateACallbackAndAStop) {
  // Each case makes one change to an idle K22 and returns whether its effect was seen in time.
  struct Case {
    const char* what;
    std::function<bool(Rig&)> wakeAndSee;
  };
  const Case cases[] = {
      {"rate",
       [](Rig& rig) {
         // The connected flag can only be set by a status block, so seeing it proves that the
         // thread woke, subscribed and read the channel.
         rig.k22->SetAsynchronousUpdateRate(1);
         return waitUntil([&] { return rig.k22->isConnected(); });
       }},
      {"status callback",
       [](Rig& rig) {
         // Cleared before registering, so that a recorded value can only come from a pass made
         // after the wake-up.
         s_status.clear();
         rig.k22->SetStatusCallback(recordStatus);
         return waitUntil([] { return !s_status.values().empty(); });
       }},
      {"stop",
       [](Rig& rig) {
         // The launch policy matters: a deferred task would not start by itself, and wait_for
         // would return at once with a status other than ready.
         auto stopped = std::async(std::launch::async, [&] { return rig.k22->Shutdown(); });
         return stopped.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh rig for each case, because a rate or a callback set by one case would keep the
    // thread from sleeping in the next.
    Rig rig(0);
    ASSERT_TRUE(rig.k22->StartUp());
    EXPECT_TRUE(c.wakeAndSee(rig));
  }
}

TEST(K22Channel, StatusCallbacksAreRegisteredOnce) {
  Rig rig(0);
  K22& k = *rig.k22;
  s_countA = 0;
  s_countB = 0;
  s_countSource = 0;
  // countA is registered twice and countB once. If the second registration counted, countA would
  // run twice per pass and end at double countB's total.
  k.SetStatusCallback(countA);
  k.SetStatusCallback(countA);
  k.SetStatusCallback(countB);
  k.SetStatusCallbackWithSource(countWithSource);
  k.SetStatusCallbackWithSource(countWithSource);
  ASSERT_TRUE(k.StartUp());
  // Five passes make a double registration show clearly, as 10 against 5 rather than a difference
  // of one.
  ASSERT_TRUE(waitUntil([] { return s_countB.load() >= 5; }));
  k.Shutdown();
  // Compared only after Shutdown: while passes go on, one counter could move between the two
  // loads.
  EXPECT_EQ(s_countA.load(), s_countB.load());
  EXPECT_EQ(s_countSource.load(), s_countB.load());
  EXPECT_EQ(s_source.load(), &k);
}

TEST(K22Channel, DatagramsFromAnotherAddressAreDropped) {
  // Built by hand instead of through Rig, because the test needs the recording subclass. The fake
  // is declared first, so it outlives the K22 that talks to it.
  fakek22::FakeK22 fake;
  RecordingK22 k("k22", new UDPSocket("127.0.0.1", fake.port(), 1 << 20, 300));
  Rig::configure(k, 1, 1000);
  addLoop(k, 1);
  fake.setWord(8, 0x0001);
  ASSERT_TRUE(k.StartUp());
  // Waits for a genuine block, so that the channel is known to be reading before the forged
  // datagram is sent.
  ASSERT_TRUE(waitUntil([&] { return k.GetLoopStatus(1).busy == 0x0001; }));

  // The forged datagram is well formed in every respect but its sender: right length, right kind,
  // valid checksum. Only the address check can turn it away.
  std::vector<uint16_t> forged = words(48);
  forged[8] = 0xFFFF;
  const Bytes forgedBlock = fakek22::Block(forged);
  fakek22::SendFrom("127.0.0.2", k.GetAsynchronousPort(), fakek22::Datagram(2, forgedBlock));
  // The counter proves that the datagram arrived and was dropped. Without this wait the test would
  // also pass if the datagram had never been read.
  ASSERT_TRUE(waitUntil([&] { return k.GetForeignDatagramCount() >= 1; }));
  k.Shutdown();
  // Looking at the flags alone is not enough, since the next genuine block would overwrite a
  // forged one within a pass. So each block that ever reached the decoder is compared.
  for (const Bytes& b : k.blocks()) EXPECT_NE(b, forgedBlock) << "a forged block was applied";
  EXPECT_EQ(k.GetLoopStatus(1).busy, 0x0001);
  // Guards the loop above, which would pass without checking anything if no block had been
  // recorded.
  EXPECT_GT(k.blocks().size(), 0u);
}

TEST(K22Datagrams, MalformedDatagramsAreRefused) {
  // No socket and no StartUp: the decoder is called directly on the test's thread, so each case is
  // decided by its bytes alone.
  K22 k("k22");
  addLoop(k, 1);
  const Bytes five = fakek22::Block(words(28));
  const Bytes ten = fakek22::Block(words(48));
  Bytes badChecksum = fakek22::Datagram(2, ten);
  // Flipping bits with XOR always changes the byte, whatever the checksum was.
  badChecksum.back() ^= 0x55;
  Bytes badLength = fakek22::Datagram(2, ten);
  // Takes off the two checksum bytes, so that the altered length field can be sealed again. With a
  // stale checksum the datagram would be refused before its length was looked at.
  badLength.resize(badLength.size() - 2);
  badLength[8] = 0xFF;  // length field beyond the datagram, checksum intact
  loopwire::seal(badLength);
  auto withPayload = [](const Bytes& payload) {
    return loopwire::message(0, 0, 0x01, 0, 0, payload);
  };
  Bytes countOnly;
  // Announces two entries and supplies none.
  loopwire::putWord(countOnly, 2);
  struct Case {
    const char* name;
    Bytes datagram;
    KEL_Error expected;
  } cases[] = {
      {"bad checksum", badChecksum, KEL_BadChecksum},
      {"length field beyond the bytes", badLength, KEL_MessageLengthError},
      {"no kind", withPayload({1, 0}), KEL_CorruptMessage},
      {"kind 0", fakek22::Datagram(0, ten), KEL_CorruptMessage},
      {"kind 9", fakek22::Datagram(9, ten), KEL_CorruptMessage},
      {"short 5-loop block", fakek22::Datagram(1, Bytes(five.begin(), five.end() - 1)),
       KEL_CorruptMessage},
      {"short 10-loop block", fakek22::Datagram(2, five), KEL_CorruptMessage},
      {"5-loop status", fakek22::Datagram(1, five), None},
      {"10-loop status with trailing bytes", fakek22::Datagram(2, ten, {1, 2, 3}), None},
      {"fast update without count", fakek22::Datagram(6, ten), KEL_CorruptMessage},
      {"fast update, no board there",
       fakek22::Datagram(6, ten, fakek22::Entries({{1, 3, Bytes(5, 7)}})), None},
      {"fast update, entry longer than the datagram",
       fakek22::Datagram(6, ten,
                         [] {
                           // The entry claims 8 data bytes, but 5 bytes are then cut from the end,
                           // so only 3 of them are left.
                           Bytes b = fakek22::Entries({{1, 3, Bytes(8, 7)}});
                           b.resize(b.size() - 5);
                           return b;
                         }()),
       KEL_CorruptMessage},
      {"fast update, fewer entries than counted", fakek22::Datagram(5, five, countOnly),
       KEL_CorruptMessage},
      {"data log, no board", fakek22::Datagram(4, ten, Bytes(32, 0), 1, 3), KEL_CorruptMessage},
      {"data log, loop 11", fakek22::Datagram(4, ten, Bytes(32, 0), 11, 3), KEL_CorruptMessage},
      {"data log, address 16", fakek22::Datagram(4, ten, Bytes(32, 0), 1, 16), KEL_CorruptMessage},
      {"data log, short header", fakek22::Datagram(3, five, Bytes(15, 0), 1, 3),
       KEL_CorruptMessage},
  };
  for (const Case& c : cases) {
    // The decoder takes a pointer to non-const bytes, and the case table is const.
    Bytes copy = c.datagram;
    EXPECT_EQ(k.ProcessAsynchronousMessage(copy.data(), static_cast<unsigned>(copy.size())),
              c.expected)
        << c.name;
  }

  // A refused kind changes no flag.
  std::vector<uint16_t> w = words(48);
  // The blocks used above had all loop words at zero, so busy is still clear here. A decoder that
  // applied the block before checking the kind would leave 0x00FF behind.
  w[8] = 0x00FF;
  Bytes nine = fakek22::Datagram(9, fakek22::Block(w));
  EXPECT_EQ(k.ProcessAsynchronousMessage(nine.data(), static_cast<unsigned>(nine.size())),
            KEL_CorruptMessage);
  EXPECT_EQ(k.GetLoopStatus(1).busy, 0);
}

TEST(K22Datagrams, StatusBlockLengthsAndBits) {
  K22 k("k22");
  addLoop(k, 1);
  std::vector<uint16_t> w = words(48);
  w[8] = 0x0005;
  w[9] = 0x0004;
  Bytes block = fakek22::Block(w);
  // The length has to match exactly: 95 is one byte short of a 10-loop block, and 96 on the next
  // line is too long for a 5-loop block, which takes 56.
  EXPECT_EQ(k.Decode10LoopStatus(block.data(), 95), KEL_CorruptMessage);
  EXPECT_EQ(k.Decode5LoopStatus(block.data(), 96), KEL_CorruptMessage);
  EXPECT_EQ(k.GetLoopStatus(1).busy, 0);
  EXPECT_EQ(k.Decode10LoopStatus(block.data(), 96), None);
  EXPECT_EQ(k.GetLoopStatus(1).busy, 0x0005);
  EXPECT_EQ(k.GetLoopStatus(1).connected, 0x0004);
  EXPECT_TRUE(k.isConnected());
  w[0] = 0;
  // The first 28 words of the same block form a valid 5-loop block, now with the connected word
  // cleared.
  Bytes off = fakek22::Block(std::vector<uint16_t>(w.begin(), w.begin() + 28));
  EXPECT_EQ(k.Decode5LoopStatus(off.data(), 56), None);
  EXPECT_FALSE(k.isConnected());
  // Numbers outside 1 to 10 give a clear set instead of reading past the table.
  EXPECT_EQ(k.GetLoopStatus(0).busy, 0);
  EXPECT_EQ(k.GetLoopStatus(11).busy, 0);
}

TEST(K22Datagrams, PassthroughSeesEveryDatagram) {
  struct Passthrough : ISupportAsyncMessage {
    std::vector<Bytes> seen;
    void SetAsynchronousPort(unsigned short) override {}
    unsigned short GetAsynchronousPort() override { return 0; }
    void SetAsynchronousUpdateRate(unsigned) override {}
    unsigned GetAsynchronousUpdateRate() override { return 0; }
    void SetAsynchronousTimeout(int) override {}
    void SetAsynchronousBufferSize(int) override {}
    KEL_Error ProcessAsynchronousMessage(unsigned char* d, unsigned n) override {
      // Copies the bytes, as the pointer is the caller's and is only known to be good during the
      // call.
      seen.emplace_back(d, d + n);
      return None;
    }
    void SetAsynchronousPassthrough(ISupportAsyncMessage*) override {}
    ISupportAsyncMessage* GetAsynchronousPassthrough() override { return nullptr; }
  } passthrough;
  K22 k("k22");
  k.SetAsynchronousPassthrough(&passthrough);
  Bytes junk{1, 2, 3};
  Bytes good = fakek22::Datagram(2, fakek22::Block(words(48)));
  // The passthrough must get even a datagram that the K22 itself refuses; both show up in `seen`,
  // in the order they came.
  EXPECT_EQ(k.ProcessAsynchronousMessage(junk.data(), 3), KEL_BadChecksum);
  EXPECT_EQ(k.ProcessAsynchronousMessage(good.data(), static_cast<unsigned>(good.size())), None);
  ASSERT_EQ(passthrough.seen.size(), 2u);
  EXPECT_EQ(passthrough.seen[0], junk);
  EXPECT_EQ(passthrough.seen[1], good);
}

TEST(K22Commands, FastUpdateAndCreateDeviceBytes) {
  Rig rig(0);
  K22& k = *rig.k22;
  ASSERT_TRUE(k.StartUp());
  KEL_Return r;
  ASSERT_TRUE(k.EnableFastUpdate(true, 0, 2, &r));
  EXPECT_EQ(r.Status, None);
  s_results.clear();
  EXPECT_TRUE(k.EnableFastUpdate(false, 7, 1, KEL_PriorityNormal, recordResult));
  EXPECT_EQ(s_results.waitForAny().Status, None);
  std::vector<Command> seen = rig.fake.commands();
  // Exactly two, so with rate 0 StartUp sends nothing of its own.
  ASSERT_EQ(seen.size(), 2u);
  Bytes enable;
  loopwire::putWord(enable, k.GetAsynchronousPort());
  loopwire::putWord(enable, 0);
  loopwire::putWord(enable, 2);
  EXPECT_EQ(seen[0].command, 235);
  EXPECT_EQ(seen[0].payload, enable);
  // Switching off sends 0 in place of the port, followed by the two arguments 7 and 1 as
  // little-endian 32-bit words.
  EXPECT_EQ(seen[1].payload, (Bytes{0, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0}));
}

// ------------------------------------------------------------------ discovery

TEST(K22Discover, BuildsTenLoopsAndAcceptsSilentOnes) {
  // Silent loops cost one time-out each; the window is still wide enough that a
  // loaded machine never answers late and causes a resend.
  Rig rig(0, 1000, 250);
  K22& k = *rig.k22;
  int destroyed = 0;
  // A loop with a board from an earlier state. Discover has to destroy it and build a new loop 4
  // without boards.
  KELLoop9Bit* old = addLoop(k, 4);
  ASSERT_TRUE(old->AddSubDevice(new SlotNode(old, &destroyed), 1));
  ASSERT_TRUE(k.StartUp());
  rig.fake.setIdentityAnswer(2, {0});

  KEL_Return r;
  ASSERT_TRUE(k.Discover(&r));
  EXPECT_EQ(r.Status, None);
  EXPECT_EQ(destroyed, 1) << "the boards found before are gone";
  for (unsigned char n = 1; n <= 10; ++n) {
    // All ten loops must exist afterwards, whether they answered or not. Silence means a loop
    // without boards, not a failed discovery.
    auto* loop = dynamic_cast<KELLoop9Bit*>(k.GetLoop(n));
    ASSERT_TRUE(loop) << int(n);
    EXPECT_EQ(loop->loopNumber(), n);
    EXPECT_EQ(std::string(loop->deviceName()), "loop_" + std::to_string(n));
    EXPECT_TRUE(loop->GetPresentSubDevices().empty());
  }
  // The last loop is silent: Discover's time-out, not an answer, ends it, so
  // a loaded fake may not have read that command yet.
  rig.fake.waitForCommand(194, 10);
  std::vector<Command> seen = rig.fake.commands();
  // One connect (241) plus a 193 and a 194 for each of ten loops: 1 + 2 * 10 = 21. A single resend
  // would break the count.
  ASSERT_EQ(seen.size(), 21u);
  EXPECT_EQ(seen[0].command, 241);
  for (unsigned i = 0; i < 10; ++i) {
    // Loop i + 1 has entries 1 + 2 * i and 2 + 2 * i, so loop 10 has the last two, 19 and 20.
    EXPECT_EQ(seen[1 + 2 * i].command, 193);
    EXPECT_EQ(seen[2 + 2 * i].command, 194);
    EXPECT_EQ(seen[2 + 2 * i].loop, i + 1);
    EXPECT_EQ(seen[2 + 2 * i].address, 31);
  }
}

TEST(K22Discover, FailsWhenConnectFailsAndAnswersDroppedRequesters) {
  // Not started: queued commands wait, and Connect cannot be exchanged.
  fakek22::FakeK22 fake;
  K22 k("k22", new UDPSocket("127.0.0.1", fake.port(), 1 << 20, 50));
  s_results.clear();
  // Two commands of different priority, so that Discover is seen to drop waiting commands of both.
  ASSERT_TRUE(k.Reset(KEL_PriorityNormal, recordResult));
  ASSERT_TRUE(k.Identify(KEL_PriorityLow, recordResult));
  KEL_Return r;
  EXPECT_FALSE(k.Discover(&r));
  // Read without waiting: the dropped requesters must have been answered by the time Discover
  // returns.
  std::vector<KEL_Return> dropped = s_results.values();
  ASSERT_EQ(dropped.size(), 2u);
  for (const KEL_Return& d : dropped) EXPECT_EQ(d.Status, KEL_Timeout);
  EXPECT_TRUE(fake.commands().empty());

  // Connect answered with an error: false.
  Rig rig(0);
  // A hook that returns false leaves the command to the fake's usual answer. Returning true means
  // that only what it put into `out` is sent.
  rig.fake.setHook([](const Command& c, std::vector<Bytes>& out) {
    if (c.command != 241) return false;
    out.push_back(fakek22::ErrorReply(c, -224));
    return true;
  });
  ASSERT_TRUE(rig.k22->StartUp());
  EXPECT_FALSE(rig.k22->Discover(&r));
  EXPECT_EQ(r.Status, KEL_IllegalParameter);
  // Once connect is refused, discovery stops before the first loop is touched.
  EXPECT_EQ(rig.fake.countOf(193), 0u);
}

TEST(K22Commands, StatusPollAndCreateDevice) {
  // Reaches the protected status poll and device creation of the model.
  struct Probe : K22 {
    using K22::CreateDevice;
    using K22::K22;
    using K22::UpdateDeviceStatus;
    // Sets the upload flag directly, so the busy answer can be tested without running an upload.
    void uploading(bool on) { m_applicationUpload = on; }
  };
  struct Handler : KELCallback {
    Recorder<KEL_Error> codes;
    void ProcessReply(KELLoopInMessage*, KEL_Return result) override { codes.add(result.Status); }
  } handler;

  // The same steps run for a 5-loop and a 10-loop model. Loop 3's busy word is number 16, which
  // both block sizes contain.
  for (KELDeviceTypes type : {KEL_K22, KEL_K22_V8U8}) {
    fakek22::FakeK22 fake;
    fake.setTenLoops(type == KEL_K22_V8U8);
    fake.setWord(8 + 4 * 2, 0x0300);  // loop 3 busy
    // A reply time-out that a loaded machine does not miss.
    Probe k("k22", type, new UDPSocket("127.0.0.1", fake.port(), 1 << 20, 10000));
    Rig::configure(k, 0, 500);
    addLoop(k, 3);
    ASSERT_TRUE(k.StartUp());
    // The channel is off (rate 0), so the flags checked next can only come from this poll.
    EXPECT_EQ(k.UpdateDeviceStatus(), None) << type;
    EXPECT_EQ(k.GetLoopStatus(3).busy, 0x0300) << type;
    EXPECT_TRUE(k.isConnected());
    k.uploading(true);
    EXPECT_EQ(k.UpdateDeviceStatus(), KEL_Busy);
    k.uploading(false);

    // A 10-loop controller that answers with a 5-loop block: refused.
    fake.setTenLoops(type != KEL_K22_V8U8);
    EXPECT_EQ(k.UpdateDeviceStatus(), KEL_CorruptMessage) << type;

    k.CreateDevice(4, 5, 6, KEL_PriorityNormal, &handler);
    EXPECT_EQ(handler.codes.waitForAny(), None);
    // The handler serves both rounds of the loop, so an answer left from the first would satisfy
    // the wait in the second.
    handler.codes.clear();
    fake.waitForCommand(224);
    for (const Command& c : fake.commands())
      if (c.command == 224) {
        EXPECT_EQ(c.payload, (Bytes{4, 5, 6}));
      }
    k.Shutdown();
  }
}

}  // namespace k22channeltest_cpp
