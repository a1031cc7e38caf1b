// One loop message exchange over UDP against a responder on 127.0.0.1 that
// answers, stays silent, answers late or answers with another command's tag.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "KELLegacyLoop.h"
#include "KELLoopMessage.h"
#include "KELSocket.h"
#include "LoopPeer.h"
#include "Peers.h"

namespace loopexchangetest_cpp {

using loopwire::Bytes;
using loopwire::Command;

namespace {

// The transport half on its own: a loop node whose exchange the test drives.
class ExchangeLoop : public KELLegacyLoop {
 public:
  // Takes ownership of the stream. Null is accepted and gives a loop that cannot start and whose
  // exchanges end in error 4.
  explicit ExchangeLoop(KELDataStream* stream)
      : KELLegacyLoop("controller", KEL_K22, stream, 10, nullptr) {}
  ~ExchangeLoop() override { Shutdown(); }
  // Left empty because no messaging thread is spawned here: the test's own thread calls
  // SendReceiveProcess directly.
  void MessagingLoop() override {}
  bool operator==(const DeviceID&) const override { return false; }
  DeviceID deviceID() override { return DeviceID{}; }
};

// A responder whose answers a script decides from the commands seen so far.
class LoopResponder {
 public:
  using Script = std::function<std::vector<Bytes>(const std::vector<Command>& seen)>;

  // The script runs on the peer's thread with m_ held, so it must not call seen() or
  // seenAtLeast(), which would lock the same mutex again.
  explicit LoopResponder(Script script)
      : peer_([this, script](const Bytes& in) {
          std::lock_guard<std::mutex> g(m_);
          // Recorded before the script runs, so seen.back() is the command being answered and
          // seen.size() is its 1-based number.
          seen_.push_back(loopwire::parse(in));
          arrived_.notify_all();
          return script(seen_);
        }) {}
  uint16_t port() const { return peer_.port(); }
  std::vector<Command> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  // A send returns once the datagram is queued on loopback; the responder's
  // thread may not have read it yet. Waits (bounded) until `count` arrived.
  std::vector<Command> seenAtLeast(size_t count) {
    std::unique_lock<std::mutex> g(m_);
    // If the time runs out, whatever has arrived is returned, so a missing command shows up as a
    // wrong count in the test rather than as a hang.
    arrived_.wait_for(g, std::chrono::seconds(10), [&] { return seen_.size() >= count; });
    return seen_;
  }

 private:
  std::mutex m_;
  std::condition_variable arrived_;
  std::vector<Command> seen_;
  // Must stay the last member: its handler uses the three above, so they have to exist before the
  // peer can deliver a datagram and remain until it has been destroyed.
  peers::UdpPeer peer_;
};

// Addressed to loop 2, address 5, with three payload bytes, the values the first exchange test
// looks for on the wire. There is no source node.
std::unique_ptr<KELLoopOutMessage9Bit> boardCommand(unsigned char command = 7,
                                                    KELMessageType type = KEL_MessageBoardDevice) {
  const unsigned char payload[] = {0x11, 0x22, 0x33};
  return std::unique_ptr<KELLoopOutMessage9Bit>(new KELLoopOutMessage9Bit(
      nullptr, 2, 5, command, "TEST_CMD", payload, sizeof payload, type, KEL_PriorityNormal));
}

// Holds copies, because the reply and its command are both freed when exchange returns.
struct Outcome {
  short error = 0;
  std::string text;
  Bytes payload;
  uint32_t replyTag = 0;
};

// Runs one exchange; the in-message owns the command, so the command is
// released to it.
Outcome exchange(ExchangeLoop& loop, std::unique_ptr<KELLoopOutMessage9Bit> command,
                 uint32_t* finalTag = nullptr) {
  // The raw pointer stays usable until the end of the function, since the in-message that now owns
  // the command lives that long.
  KELLoopOutMessage9Bit* out = command.release();
  std::unique_ptr<KELLoopInMessage> in(loop.SendReceiveProcess(out));
  EXPECT_EQ(in->GetOutMessage(), out);
  Outcome o;
  o.error = in->GetErrorCode();
  o.text = in->GetErrorMessage() ? in->GetErrorMessage() : "";
  KELLoopMessage::Message data = in->GetData();
  // The data is taken as a payload only after success; with an error set it is not a plain answer.
  if (o.error == 0) o.payload.assign(data.data, data.data + data.length);
  o.replyTag = static_cast<KELLoopInMessage9Bit*>(in.get())->GetTag();
  // Read after the exchange, because resends change the tag: this is the command's last tag, not
  // the one it started with.
  if (finalTag) *finalTag = out->GetTag();
  return o;
}

// Duplicates collapse in the set, so a set as large as the list of commands proves that no tag was
// used twice.
std::set<uint32_t> tags(const std::vector<Command>& seen) {
  std::set<uint32_t> t;
  for (const auto& c : seen) t.insert(c.tag);
  return t;
}

// The caller owns the returned loop, which makes up to retries + 1 attempts. StartUp is checked
// with EXPECT because gtest's ASSERT macros need a function returning void.
ExchangeLoop* loopTo(uint16_t port, int timeoutMs, unsigned char retries) {
  auto* loop = new ExchangeLoop(new UDPSocket("127.0.0.1", port, 65536, timeoutMs));
  EXPECT_TRUE(loop->StartUp());
  loop->SetMaxTimeoutRetries(retries);
  return loop;
}

}  // namespace

TEST(LoopExchange, AnsweredCommandDecodesTheReplyAndSendsTheRightBytes) {
  LoopResponder device([](const std::vector<Command>& seen) {
    return std::vector<Bytes>{loopwire::reply(seen.back(), {0xAB, 0xCD})};
  });
  std::unique_ptr<ExchangeLoop> loop(loopTo(device.port(), 500, 3));
  uint32_t tag = 0;
  Outcome o = exchange(*loop, boardCommand(), &tag);
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.payload, (Bytes{0xAB, 0xCD}));
  EXPECT_EQ(o.replyTag, tag);
  // No waiting is needed here: the reply was sent only after the command had been recorded.
  auto seen = device.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].checksumOk);
  EXPECT_EQ(seen[0].loop, 2);
  EXPECT_EQ(seen[0].address, 5);
  EXPECT_EQ(seen[0].command, 7);
  EXPECT_EQ(seen[0].tag, tag);
  EXPECT_EQ(seen[0].payload, (Bytes{0x11, 0x22, 0x33}));
}

TEST(LoopExchange, RetriesAndRetagsUntilTheDeviceAnswers) {
  // The number of sends is the smaller of answerAt and retries + 1. An answer due at send 3 is
  // reached with 3 retries, but with 1 retry the exchange gives up after 2 sends.
  struct Case {
    const char* name;
    int answerAt;  // 1-based send that gets an answer; 0: never
    unsigned char retries;
    size_t sends;
    short error;
  } cases[] = {
      {"silent, 2 retries", 0, 2, 3, 4},
      {"silent, no retry", 0, 0, 1, 4},
      {"third send answered", 3, 3, 3, 0},
      {"answer needs more sends than allowed", 3, 1, 2, 4},
  };
  for (const Case& c : cases) {
    LoopResponder device([&](const std::vector<Command>& seen) {
      if (c.answerAt == 0 || static_cast<int>(seen.size()) != c.answerAt)
        return std::vector<Bytes>{};
      return std::vector<Bytes>{loopwire::reply(seen.back(), {1})};
    });
    std::unique_ptr<ExchangeLoop> loop(loopTo(device.port(), 300, c.retries));
    uint32_t tag = 0;
    Outcome o = exchange(*loop, boardCommand(), &tag);
    // Waits for the count because the last send of a silent case has no reply to prove that the
    // responder's thread has read it.
    auto seen = device.seenAtLeast(c.sends);
    EXPECT_EQ(seen.size(), c.sends) << c.name;
    EXPECT_EQ(tags(seen).size(), seen.size()) << c.name << ": every resend carries a new tag";
    EXPECT_EQ(o.error, c.error) << c.name;
    if (c.error == 4) {
      EXPECT_EQ(o.text, "Timeout") << c.name;
      // The command gets a new tag even when no send follows, so an answer arriving after the
      // exchange gave up no longer matches it.
      EXPECT_NE(tag, seen.back().tag) << c.name << ": re-tagged after the last silence";
    } else {
      EXPECT_EQ(tag, seen.back().tag) << c.name;
    }
  }
}

TEST(LoopExchange, RetryCount255MeansTwoHundredFiftySixSends) {
  LoopResponder device([](const std::vector<Command>&) { return std::vector<Bytes>{}; });
  // 255 is the largest value of the retry setting, and the attempt count one above it no longer
  // fits in eight bits. The 1 ms timeout keeps 256 silent waits short.
  std::unique_ptr<ExchangeLoop> loop(loopTo(device.port(), 1, 255));
  EXPECT_EQ(loop->GetAttempts(), 256u);
  Outcome o = exchange(*loop, boardCommand());
  EXPECT_EQ(o.error, 4);
  EXPECT_EQ(device.seenAtLeast(256u).size(), 256u);
}

// A reply carrying an earlier command's tag is skipped and counts as an
// attempt; the genuine answer that follows it is still taken.
TEST(LoopExchange, StaleReplyIsSkippedAndTheRealAnswerStillCounts) {
  LoopResponder device([](const std::vector<Command>& seen) {
    const Command& c = seen.back();
    return std::vector<Bytes>{loopwire::reply(c, {0xEE}, c.tag - 1), loopwire::reply(c, {0x42})};
  });
  // No retries means a single attempt, which the stale reply uses up. Receiving 0x42 shows that
  // the exchange goes on listening after that.
  std::unique_ptr<ExchangeLoop> loop(loopTo(device.port(), 500, 0));
  Outcome o = exchange(*loop, boardCommand());
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.payload, Bytes{0x42});
  EXPECT_EQ(device.seen().size(), 1u) << "listened again without sending";
}

TEST(LoopExchange, OnlyStaleRepliesEndInATimeout) {
  LoopResponder device([](const std::vector<Command>& seen) {
    const Command& c = seen.back();
    // The offsets keep both replies well away from the tags this exchange is likely to draw, so a
    // resend does not match one by chance.
    return std::vector<Bytes>{loopwire::reply(c, {1}, c.tag + 1000),
                              loopwire::reply(c, {2}, c.tag + 2000)};
  });
  std::unique_ptr<ExchangeLoop> loop(loopTo(device.port(), 40, 1));
  Outcome o = exchange(*loop, boardCommand());
  EXPECT_EQ(o.error, 4);
  EXPECT_EQ(o.text, "Timeout");
  // An upper bound, not an exact count: a stale reply uses up an attempt without a new send, so
  // the two attempts can be gone after one send.
  EXPECT_LE(device.seen().size(), 2u);
}

// The device answers the first send only after the resend arrived: the late
// answer is skipped, the answer to the resend is taken.
TEST(LoopExchange, LateAnswerAfterAResendIsSkipped) {
  LoopResponder device([](const std::vector<Command>& seen) {
    // Silence on the first send forces the resend; both answers then go out together, the outdated
    // one first.
    if (seen.size() < 2) return std::vector<Bytes>{};
    return std::vector<Bytes>{loopwire::reply(seen[0], {0x01}), loopwire::reply(seen[1], {0x02})};
  });
  std::unique_ptr<ExchangeLoop> loop(loopTo(device.port(), 300, 1));
  Outcome o = exchange(*loop, boardCommand());
  EXPECT_EQ(o.error, 0);
  EXPECT_EQ(o.payload, Bytes{0x02});
  auto seen = device.seenAtLeast(2u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].tag, seen[1].tag);
}

// Five retries are allowed, yet a damaged reply must end the exchange after one send: resending is
// kept for silence, not for answers that arrive broken.
TEST(LoopExchange, CorruptRepliesEndTheExchangeAtOnce) {
  struct Case {
    const char* name;
    std::function<Bytes(const Command&)> make;
    short error;
  } cases[] = {
      {"bad checksum",
       [](const Command& c) {
         Bytes b = loopwire::reply(c, {1, 2});
         // Changes the high byte of the checksum, which is stored low byte first at the end of the
         // message.
         b.back() ^= 0x55;
         return b;
       },
       1},
      {"length field beyond the datagram",
       [](const Command& c) {
         Bytes b = loopwire::message(c.loop, c.address, 0x01, 0, c.tag, {1, 2});
         b[8] = 200;  // claims 200 payload bytes; the checksum is made to match
         // Drops the old two-byte checksum before sealing again. With a matching sum the length is
         // the one thing wrong: 200 bytes claimed, 2 present, hence -904 and not 1.
         b.resize(b.size() - 2);
         loopwire::seal(b);
         return b;
       },
       -904},
  };
  for (const Case& c : cases) {
    LoopResponder device(
        [&](const std::vector<Command>& seen) { return std::vector<Bytes>{c.make(seen.back())}; });
    std::unique_ptr<ExchangeLoop> loop(loopTo(device.port(), 200, 5));
    Outcome o = exchange(*loop, boardCommand());
    EXPECT_EQ(o.error, c.error) << c.name;
    EXPECT_EQ(device.seen().size(), 1u) << c.name << ": no retry";
  }
}

TEST(LoopExchange, EchoOffToASilentLoopIsSentOnce) {
  LoopResponder device([](const std::vector<Command>&) { return std::vector<Bytes>{}; });
  std::unique_ptr<ExchangeLoop> loop(loopTo(device.port(), 40, 5));
  // Command 193 is the exception to the retry rule, so the five retries set above must go unused.
  Outcome o = exchange(*loop, boardCommand(193, KEL_MessageBoardSystem));
  EXPECT_EQ(o.error, 4);
  EXPECT_EQ(device.seenAtLeast(1u).size(), 1u);
  // Any other command to the same silent loop uses all its attempts.
  LoopResponder other([](const std::vector<Command>&) { return std::vector<Bytes>{}; });
  std::unique_ptr<ExchangeLoop> loop2(loopTo(other.port(), 10, 5));
  exchange(*loop2, boardCommand(194, KEL_MessageBoardSystem));
  // One send and five retries make six.
  EXPECT_EQ(other.seenAtLeast(6u).size(), 6u);
}

TEST(LoopExchange, SendsThatFailEndInATimeoutWithoutWaiting) {
  // The stream was never opened: every send fails at once.
  ExchangeLoop loop(new UDPSocket("127.0.0.1", 9, 65536, 60000));
  loop.SetMaxTimeoutRetries(2);
  uint32_t before = 0;
  auto command = boardCommand();
  before = command->GetTag();
  uint32_t after = 0;
  Outcome o = exchange(loop, std::move(command), &after);
  EXPECT_EQ(o.error, 4);
  // A failed send renews the tag just as an unanswered one does.
  EXPECT_NE(before, after);
  ExchangeLoop noStream(nullptr);
  // Without a stream, start-up reports failure, but an exchange still returns a complete
  // in-message with error 4.
  EXPECT_FALSE(noStream.StartUp());
  EXPECT_EQ(exchange(noStream, boardCommand()).error, 4);
}

namespace {

// Accepts whatever is sent and delivers nothing. Its destructor counts into an int outside the
// object, which can still be read once the stream is gone.
struct CountingStream : KELDataStream {
  explicit CountingStream(int* destroyed) : destroyed(destroyed) {}
  ~CountingStream() override { ++*destroyed; }
  bool Open() override { return true; }
  bool Close() override { return true; }
  bool Reset() override { return true; }
  int Send(const unsigned char*, unsigned int length) override { return length; }
  int Receive(unsigned char*, unsigned int) override { return -1; }
  void FlushInputBuffer() override {}
  int GetBufferSize() override { return 0; }
  int GetTimeout() override { return timeout; }
  void SetBufferSize(int) override {}
  void SetTimeout(int t) override { timeout = t; }
  int* destroyed;
  int timeout = 0;
};

}  // namespace

TEST(LegacyLoop, AttemptsAndStreamOwnership) {
  int destroyed = 0;
  {
    ExchangeLoop loop(new CountingStream(&destroyed));
    // Deleting the old stream before noticing that both are the same would leave the loop with a
    // dangling pointer.
    loop.SetStream(loop.GetStream());  // the same stream again is kept
    EXPECT_EQ(destroyed, 0);
    loop.SetStream(new CountingStream(&destroyed));
    EXPECT_EQ(destroyed, 1);
    loop.SetTimeout(77);
    EXPECT_EQ(loop.GetStream()->GetTimeout(), 77);
  }
  // One stream went when it was replaced, the second with the loop at the end of the block.
  EXPECT_EQ(destroyed, 2);

  ExchangeLoop loop(nullptr);
  // Before a retry count has been set the loop makes one attempt, the same as with 0 retries.
  EXPECT_EQ(loop.GetAttempts(), 1u);
  loop.SetMaxTimeoutRetries(0);
  EXPECT_EQ(loop.GetAttempts(), 1u);
  loop.SetMaxTimeoutRetries(3);
  EXPECT_EQ(loop.GetAttempts(), 4u);
  loop.SetTimeout(77);  // no stream: nothing happens
}

}  // namespace loopexchangetest_cpp
