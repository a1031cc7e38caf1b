// The N7 spectroscopy board: its commands, its read-backs, and the
// spectrum read as a chain of 22 segment reads.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "KELApplication.h"
#include "N7.h"
#include "QSeriesRig.h"

namespace n7test_cpp {

using namespace qseriestest;

namespace {

using N7Test = ModelTest<N7>;

using Sync = std::function<bool(N7&, KEL_Return*)>;
using Async = std::function<bool(N7&, KELMessagePriority, void (*)(KEL_Return))>;

// Expands to two table entries, the blocking and the callback form of one method. Arguments must
// end with a comma because the macro puts its own last parameter right behind them: BOTH(SetKPW,
// 3, 4, ) calls b.SetKPW(3, 4, r), and BOTH(GetRoi, ) calls b.GetRoi(r). The lambdas capture
// nothing, so arguments have to be constants.
#define BOTH(Method, ...)                                       \
  [](N7& b, KEL_Return* r) { return b.Method(__VA_ARGS__ r); }, \
      [](N7& b, KELMessagePriority p, void (*c)(KEL_Return)) {  \
        return b.Method(__VA_ARGS__ p, c);                      \
      }

// Counts what reaches the board's observer, but for the connect record:
// the board may still be finishing its start-up connect when the observer
// is installed.
class Observer : public KELApplication {
 public:
  // Runs on the board's thread while the test reads the list from its own, hence the lock. Only
  // the status is copied, so nothing of the record is held after the call.
  bool ProcessSingleUpdate(const KEL_Return* record) override {
    if (record->DataType == KELBoard::kConnectDataType) return false;
    std::lock_guard<std::mutex> guard(mutex);
    statuses.push_back(record->Status);
    return false;
  }
  // Returns a copy taken under the lock, so the caller can look through it while the board goes on
  // reporting.
  std::vector<KEL_Error> seen() {
    std::lock_guard<std::mutex> guard(mutex);
    return statuses;
  }
  std::mutex mutex;
  std::vector<KEL_Error> statuses;
};

// A well-formed segment: value 1.5 x segment, bin b holds b with a high
// byte the board does not keep.
Bytes Segment(unsigned segment, unsigned size = N7::kSegmentSize) {
  // A full segment is 2 bytes, a float and 48 counts of 4 bytes, 198 in all. Sizes under 6 have no
  // room for the float and come back as zeros.
  Bytes bytes(size, 0);
  if (size < 6) return bytes;
  PutF32(bytes, 2, 1.5f * segment);
  // The second condition drops a count that would not fit whole: at 197 bytes the last one would
  // end at 198 and is left out.
  for (unsigned i = 0; i < 48 && 6 + 4 * i + 4 <= size; ++i)
    PutU32(bytes, 6 + 4 * i, 0xAB000000u | (segment * 48 + i));
  return bytes;
}

// Adds an observer and a scripted segment reader to the connected board. The observer is a member
// of the fixture and is called from the board's thread, so the board must be shut down and
// detached from it before the fixture goes away.
class N7ChainTest : public N7Test {
 protected:
  void SetUp() override {
    // The base creates and connects the board, so it has to run before the observer can be
    // attached.
    N7Test::SetUp();
    board->setApplicationSubscriber(&observer);
  }
  void TearDown() override {
    // The board's thread tells the observer after the requester: it may
    // still be inside the observer when the test ends.
    board->Shutdown();
    board->setApplicationSubscriber(nullptr);
    rig.device->stop();
  }

  // Answers segment reads: `answer(segment)` gives the reply, or nothing
  // for a silent board.
  void Segments(
      std::function<bool(FakeBoardDevice&, const KELLoopOutMessage9Bit&, unsigned)> answer) {
    // The script keeps its own copy of the callable. Commands other than 21 are passed on to the
    // device's default answer. For segment reads it returns true whatever the callable did, so a
    // callable that sends no reply makes the board look silent.
    rig.device->setScript([answer](FakeBoardDevice& d, const KELLoopOutMessage9Bit& command) {
      if (command.GetCommand() != 21) return false;
      answer(d, command, command.GetData().data[0]);
      return true;
    });
  }
  size_t SegmentReads() { return rig.controller->countSent(21); }

  Observer observer;
};

}  // namespace

// Each row sends the same command through the blocking and the callback form and expects the same
// payload from both. One-byte arguments are followed by a zero byte, and commands without
// arguments carry two zero bytes.
TEST_F(N7Test, CommandsCarryCodeNameAndPayloadInBothForms) {
  struct Case {
    unsigned char code;
    const char* name;
    const char* pack;
    Sync sync;
    Async async;
  } cases[] = {
      {3, "ClearSpectrum", "'<H', 0", BOTH(ClearSpectrum, )},
      {4, "ConfigureBias", "'<f', -350.5", BOTH(SetBias, -350.5f, )},
      {5, "ConfigureBiasMax", "'<f', 1000", BOTH(SetBiasMax, 1000.0f, )},
      {6, "ConfigureBiasScale", "'<f', 0.125", BOTH(SetBiasScale, 0.125f, )},
      {7, "ConfigureKDD", "'<BB', 9, 0", BOTH(SetKDD, 9, )},
      {8, "ConfigureKDT", "'<I', 4000000000", BOTH(SetKDT, 4000000000u, )},
      {9, "ConfigureKOA", "'<H', 65000", BOTH(SetKOA, 65000, )},
      {10, "ConfigureKOG", "'<hh', -3, 700", BOTH(SetKOG, -3, 700, )},
      {11, "ConfigureKPD", "'<BB', 1, 0", BOTH(SetKPD, 1, )},
      {12, "ConfigureKPU", "'<BB', 2, 0", BOTH(SetKPU, 2, )},
      {13, "ConfigureKPW", "'<BB', 3, 4", BOTH(SetKPW, 3, 4, )},
      {14, "ConfigureKPT", "'<BB', 5, 0", BOTH(SetKPT, 5, )},
      {15, "ConfigureKST", "'<BB', 6, 0", BOTH(SetKST, 6, )},
      {16, "FetchTemperature", "'<H', 0", BOTH(GetTemperature, )},
      {17, "Gate", "'<BB', 1, 0", BOTH(SetGate, 1, )},
      {18, "GetRoi", "'<H', 0", BOTH(GetRoi, )},
      {19, "PulseLED", "'<BB', 200, 0", BOTH(PulseLED, 200, )},
      {20, "ReadCounters", "'<H', 0", BOTH(ReadCounters, )},
      {23, "ConfigureKCD", "'<h', -20", BOTH(SetKCD, -20, )},
      {24, "ConfigureKCT", "'<h', 31000", BOTH(SetKCT, 31000, )},
      {25, "ConfigureCurrentScale", "'<f', 2e-9", BOTH(SetCurrentScale, 2e-9f, )},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Packed once and used for both forms, so they are measured against the same bytes.
    const Bytes payload = StructPack(c.pack);
    KEL_Return result;
    ASSERT_TRUE(c.sync(*board, &result));
    FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.name, c.name);
    EXPECT_EQ(sent.type, KEL_MessageBoardDevice);
    EXPECT_EQ(sent.payload, payload);
    // The log is emptied before the callback form so that waiting for one entry means the reply to
    // this very command.
    g_log.clear();
    ASSERT_TRUE(c.async(*board, KEL_PriorityLow, &Record));
    ASSERT_TRUE(WaitCallbacks(1));
    EXPECT_EQ(LastSent().payload, payload);
    EXPECT_EQ(LastSent().priority, KEL_PriorityLow);
  }

  // Regions: n and n entries; more than the record holds is refused unsent.
  KEL_RoiSetupN7 setup{};
  // Each region takes four entry bytes, so three regions use 12 and the payload is 1 + 12 = 13
  // bytes.
  setup.count = 3;
  for (unsigned k = 0; k < 12; ++k) setup.entries[k] = static_cast<unsigned char>(k + 1);
  KEL_Return result;
  ASSERT_TRUE(board->SetRoi(&setup, &result));
  EXPECT_EQ(LastSent().code, 22);
  EXPECT_EQ(LastSent().name, "SetRoi");
  EXPECT_EQ(LastSent().payload, StructPack("'<13B', 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12"));
  rig.controller->clearSent();
  // Fifty regions are the limit. Clearing the sent list just before lets the check at the end
  // prove that none of the refused calls reached the controller.
  setup.count = 51;
  EXPECT_FALSE(board->SetRoi(&setup, &result));
  EXPECT_EQ(result.Status, KEL_IllegalParameter);
  g_log.clear();
  EXPECT_FALSE(board->SetRoi(&setup, KEL_PriorityNormal, &Record));
  // No wait is needed: the refusal calls the callback before SetRoi returns, and exactly once.
  ASSERT_EQ(g_log.all().size(), 1u);
  EXPECT_EQ(g_log.all()[0].Status, KEL_IllegalParameter);
  EXPECT_FALSE(board->SetRoi(nullptr, &result));
  // No device-I/O read.
  EXPECT_FALSE(board->GetData(&result));
  EXPECT_TRUE(rig.controller->sent().empty());
}

// Replies must have the exact length of their record. For regions the length follows from the
// first byte, 1 + 4 * n: 9 bytes for two, 201 for fifty. Filling all 201 bytes with 50 also sets
// the count byte, and 205 bytes of 51 are one region too many.
TEST_F(N7Test, ReadBacksOfExactLengthAndRegionsUpToFifty) {
  struct Case {
    const char* name;
    unsigned char code;
    Bytes reply;
    KEL_Error status;
    uint32_t type;
    Sync sync;
  } cases[] = {
      {"temperature", 16, Bytes(8, 0x11), None, 55,
       [](N7& b, KEL_Return* r) { return b.GetTemperature(r); }},
      {"temperature of 9", 16, Bytes(9, 0x11), KEL_CorruptMessage, 0,
       [](N7& b, KEL_Return* r) { return b.GetTemperature(r); }},
      {"counters", 20, Bytes(24, 0x22), None, 57,
       [](N7& b, KEL_Return* r) { return b.ReadCounters(r); }},
      {"counters of 23", 20, Bytes(23, 0x22), KEL_CorruptMessage, 0,
       [](N7& b, KEL_Return* r) { return b.ReadCounters(r); }},
      {"two regions", 18, Bytes{2, 1, 2, 3, 4, 5, 6, 7, 8}, None, 56,
       [](N7& b, KEL_Return* r) { return b.GetRoi(r); }},
      {"fifty regions", 18, Bytes(201, 50), None, 56,
       [](N7& b, KEL_Return* r) { return b.GetRoi(r); }},
      {"fifty-one regions", 18, Bytes(205, 51), KEL_CorruptMessage, 0,
       [](N7& b, KEL_Return* r) { return b.GetRoi(r); }},
      {"empty regions", 18, Bytes{}, KEL_CorruptMessage, 0,
       [](N7& b, KEL_Return* r) { return b.GetRoi(r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(c.code, c.reply);
    // The caller supplies the destination through Data. It is as large as the longest reply in the
    // table.
    std::vector<unsigned char> copy(205, 0xEE);
    KEL_Return result;
    result.Data = copy.data();
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, c.status);
    // A rejected reply leaves the data type at 0, so a caller can't mistake it for a filled
    // record.
    EXPECT_EQ(result.DataType, c.type);
    if (c.status == None) {
      EXPECT_EQ(Bytes(copy.begin(), copy.begin() + c.reply.size()), c.reply);
    }
  }
}

// Follows a complete read: the board asks for segments 0 to 21 one after another, joins them and
// hands the callback a single result. The observer must not see the spectrum or its segments.
TEST_F(N7ChainTest, TwentyTwoSegmentsMakeOneSpectrumForTheCallbackOnly) {
  Segments([](FakeBoardDevice& d, const KELLoopOutMessage9Bit& c, unsigned segment) {
    d.reply(c, Segment(segment));
    return true;
  });
  // The callback is a plain function pointer, so its lambda can't capture and the results go into
  // statics. They are set back by hand because statics outlive a single run of the test.
  static std::atomic<int> results{0};
  static KEL_Return last;
  static std::vector<uint32_t> counts;
  static float value = 0;
  results = 0;
  auto callback = [](KEL_Return result) {
    last = result;
    if (result.Status == None && result.DataType == static_cast<KEL_DataTypes>(N7::kSpectrumType)) {
      // The spectrum is copied inside the callback, so the checks below do not depend on how long
      // the board keeps the record behind Data.
      const auto* spectrum = static_cast<const KEL_SpectrumN7*>(result.Data);
      counts.assign(spectrum->counts, spectrum->counts + N7::kBins);
      value = spectrum->value;
    }
    // Counting comes last: once the test sees 1, the values written above are complete.
    results.fetch_add(1);
  };
  ASSERT_TRUE(board->GetHistogram(KEL_PriorityLow, callback));
  ASSERT_TRUE(PollFor([] { return results.load() == 1; }));
  EXPECT_EQ(last.Status, None);
  EXPECT_EQ(last.DataType, N7::kSpectrumType);
  EXPECT_EQ(last.Source, board);
  ASSERT_EQ(counts.size(), 1024u);
  // Each bin was sent with 0xAB in its top byte, so a match also shows that only the low 24 bits
  // are kept. The last segment covers bins 1008 to 1055, of which the 16 below 1024 are used.
  for (uint32_t bin = 0; bin < 1024; ++bin) ASSERT_EQ(counts[bin], bin) << bin;
  // The value of the spectrum is the one from the last segment, 1.5 * 21 = 31.5, not a sum or the
  // first.
  EXPECT_EQ(value, 1.5f * 21);
  EXPECT_FALSE(board->HistogramInProgress());
  auto sent = rig.controller->sent();
  // 1024 bins at 48 per segment need 21.3 reads, rounded up to 22.
  ASSERT_EQ(sent.size(), 22u);
  for (unsigned i = 0; i < 22; ++i) {
    EXPECT_EQ(sent[i].code, 21);
    EXPECT_EQ(sent[i].name, "ReadData");
    EXPECT_EQ(sent[i].payload, (Bytes{static_cast<uint8_t>(i), 0}));
    EXPECT_EQ(sent[i].priority, KEL_PriorityLow);
    EXPECT_TRUE(sent[i].alwaysProcess);
  }
  KEL_Return sync;
  // Serves as a marker: a reply handled after the whole chain. If the chain had told the observer
  // anything, it would be in the list by the time this one arrives.
  ASSERT_TRUE(board->GetValue(&sync));  // after every reply of the chain
  ASSERT_TRUE(PollFor([&] { return !observer.seen().empty(); }));
  EXPECT_EQ(observer.seen().size(), 1u) << "only the value read reached the observer";
  EXPECT_NE(observer.seen()[0], None);
  EXPECT_EQ(results.load(), 1);
}

TEST_F(N7ChainTest, AShortSegmentEndsTheChainWithCorruptAndFreesIt) {
  Segments([](FakeBoardDevice& d, const KELLoopOutMessage9Bit& c, unsigned segment) {
    // Segment 4 comes one byte short of the full 198.
    d.reply(c, Segment(segment, segment == 4 ? 197 : N7::kSegmentSize));
    return true;
  });
  g_log.clear();
  ASSERT_TRUE(board->GetHistogram(KEL_PriorityNormal, &Record));
  ASSERT_TRUE(g_log.waitCount(1));
  EXPECT_EQ(g_log.all()[0].Status, KEL_CorruptMessage);
  EXPECT_EQ(g_log.all()[0].DataType, KEL_DataNone);
  // The observer is told after the requester, so its entry may come later than the callback and
  // has to be polled for. Unlike a finished spectrum, a failed read does reach the observer.
  ASSERT_TRUE(PollFor([&] { return observer.seen().size() == 1; }));
  EXPECT_EQ(observer.seen()[0], KEL_CorruptMessage);
  EXPECT_FALSE(board->HistogramInProgress());
  // Segments 0 to 4 were asked for; the chain must not go on to 5 after the bad one.
  EXPECT_EQ(SegmentReads(), 5u);
  ASSERT_TRUE(board->GetHistogram(KEL_PriorityNormal, &Record)) << "a new read is taken";
}

TEST_F(N7ChainTest, ASilentSegmentTimesOutAndASecondReadIsRefusedMeanwhile) {
  Segments([](FakeBoardDevice& d, const KELLoopOutMessage9Bit& c, unsigned segment) {
    // Segment 5 is swallowed without a reply, which holds the chain in progress while the second
    // read is tried.
    if (segment != 5) d.reply(c, Segment(segment));
    return true;
  });
  g_log.clear();
  ASSERT_TRUE(board->GetHistogram(KEL_PriorityNormal, &Record));
  ASSERT_TRUE(rig.controller->waitSent(21, 6));
  EXPECT_TRUE(board->HistogramInProgress());
  // One histogram read at a time: the second returns false. Its callback is not called either,
  // since the first entry logged later is the timeout.
  EXPECT_FALSE(board->GetHistogram(KEL_PriorityNormal, &Record));
  EXPECT_EQ(SegmentReads(), 6u) << "the refused read sent nothing";
  // The read is pending once the controller's thread has sent it.
  ASSERT_TRUE(PollFor([&] {
    // Cancelling is repeated on each poll because a cancel that comes before the read is pending
    // has nothing to act on.
    rig.controller->cancelPending();
    return !g_log.all().empty();
  }));
  EXPECT_EQ(g_log.all()[0].Status, KEL_Timeout);
  // Comparing the whole list shows that the observer hears of the timeout once and of nothing
  // else.
  EXPECT_EQ(observer.seen(), std::vector<KEL_Error>{KEL_Timeout});
  EXPECT_FALSE(board->HistogramInProgress());
}

TEST_F(N7ChainTest, ASegmentReadRefusedAtOnceEndsTheChain) {
  Segments([this](FakeBoardDevice& d, const KELLoopOutMessage9Bit& c, unsigned segment) {
    // Set on the device side before segment 3 is answered, so the refusal is already in place when
    // that reply makes the board send the read of segment 4.
    if (segment == 3) rig.controller->refuse = true;  // the next read is refused
    d.reply(c, Segment(segment));
    return true;
  });
  g_log.clear();
  ASSERT_TRUE(board->GetHistogram(KEL_PriorityNormal, &Record));
  ASSERT_TRUE(g_log.waitCount(1));
  EXPECT_EQ(g_log.all()[0].Status, KEL_Busy);
  // The callback can run before the board has released the chain, so the flag is polled rather
  // than checked once.
  ASSERT_TRUE(PollFor([&] { return !board->HistogramInProgress(); }));
  // Segments 0 to 3 were sent; the refused fifth read is not counted.
  EXPECT_EQ(SegmentReads(), 4u);
  // A first read refused: nothing runs.
  g_log.clear();
  // With the controller still refusing, the first read fails inside the call itself, so
  // GetHistogram returns false and must not leave the board marked as busy.
  EXPECT_FALSE(board->GetHistogram(KEL_PriorityNormal, &Record));
  EXPECT_FALSE(board->HistogramInProgress());
  // Lets the controller accept commands again before TearDown shuts the board down.
  rig.controller->refuse = false;
}

}  // namespace n7test_cpp

#undef BOTH
