// The Q77 current integrator: its own commands, the capacitor taken over
// from acknowledged commands, range factors with the programmable gain, two
// calibration tables, 32-channel fast updates, the ring made once, the
// external-bias read-back and the read-out of the data log.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "Q77.h"
#include "QSeriesRig.h"

namespace q77test_cpp {

using namespace qseriestest;

namespace {

using Q77Test = QSeriesTest<Probe<Q77>>;

using Sync = std::function<bool(Q77&, KEL_Return*)>;
using Async = std::function<bool(Q77&, KELMessagePriority, void (*)(KEL_Return))>;

// Gives the sync and the async lambda for one table row. Arguments are passed with a trailing
// comma because r or p is appended directly: BOTH(SetContinuity, 3, ) becomes SetContinuity(3, r)
// and SetContinuity(3, p, c).
#define BOTH(Method, ...)                                        \
  [](Q77& b, KEL_Return* r) { return b.Method(__VA_ARGS__ r); }, \
      [](Q77& b, KELMessagePriority p, void (*c)(KEL_Return)) {  \
        return b.Method(__VA_ARGS__ p, c);                       \
      }

// Builds a 41-byte output reply: capacitor at byte 0, period at 3, sub-samples at 11, trigger
// points at 18 and the gain code in the last byte. The default gain code 0 leaves the range
// factors undivided.
Bytes OutputRecord(uint8_t capacitor, float period, uint8_t subSamples, uint32_t points,
                   uint8_t gain = 0) {
  Bytes output(41, 0);
  output[0] = capacitor;
  PutF32(output, 3, period);
  output[11] = subSamples;
  PutU32(output, 18, points);
  output[40] = gain;
  return output;
}

// A 156-byte data record with its number at offset 8 and integration time at 24. The default time
// is non-zero because data without an integration time is not served.
Bytes Sample(uint32_t number, float time = 0.5f) {
  Bytes sample(156, 0);
  PutU32(sample, 8, number);
  PutF32(sample, 24, time);
  return sample;
}

// What the observer's data handler saw: sample numbers and record sizes.
class Observer : public Q77Application {
 public:
  // Runs while the test thread polls seen(), so both take the mutex.
  bool ProcessData(KEL_DataQ77* data) override {
    std::lock_guard<std::mutex> guard(mutex);
    numbers.push_back(data->sampleNumber());
    return true;
  }
  // Returns a copy made under the lock, so the caller can compare it while further samples arrive.
  std::vector<uint32_t> seen() {
    std::lock_guard<std::mutex> guard(mutex);
    return numbers;
  }
  std::mutex mutex;
  std::vector<uint32_t> numbers;
};

}  // namespace

TEST_F(Q77Test, OwnCommandsCarryTheirBytesAndTheirReturnValues) {
  struct Case {
    unsigned char code;
    const char* name;
    const char* pack;
    Sync sync;
    Async async;
    // Applies to the sync form alone; the async form returns false for each of these commands when
    // the controller refuses.
    bool syncAlwaysTrue;
  } cases[] = {
      {1, "ACTUATERELAY", "'<BB', 1, 0", BOTH(ActuateRelay, true, ), false},
      {13, "CONFIGUREHIVOLTAGEEXTERNALMAXVALUE", "'<hH', -1500, 0",
       BOTH(SetExternalBiasMax, -1500, ), true},
      {14, "CONFIGUREHIVOLTAGEEXTERNALVOLTS", "'<hH', 250, 0", BOTH(SetExternalBias, 250, ), true},
      {15, "CONTINUITY", "'<BB', 3, 0", BOTH(SetContinuity, 3, ), false},
      {17, "FETCHEXTERNAL", "'<H', 0", BOTH(ReadExternalBias, ), false},
      {19, "SETPROGGAIN", "'<BB', 4, 0", BOTH(SetProgrammableGain, 4, ), false},
  };
  // The external bias read-back must be four bytes long for the Status check in the loop to see
  // None.
  answers.set(17, Bytes(4, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = StructPack(c.pack);
    KEL_Return result;
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.name, c.name);
    EXPECT_EQ(sent.type, KEL_MessageBoardDevice);
    EXPECT_EQ(sent.payload, payload);
    g_log.clear();
    // The callback is awaited before LastSent() is read and before the refusal is switched on, so
    // the async command has finished by then.
    ASSERT_TRUE(c.async(*board, KEL_PriorityLow, &Record));
    ASSERT_TRUE(g_log.waitCount(1));
    EXPECT_EQ(LastSent().payload, payload);
    rig.controller->refuse = true;
    EXPECT_EQ(c.sync(*board, &result), c.syncAlwaysTrue);
    EXPECT_FALSE(c.async(*board, KEL_PriorityLow, nullptr));
    rig.controller->refuse = false;
  }
  // The data read carries four zero bytes and is processed even as an error.
  KEL_Return result;
  answers.set(KELBoard::SENDIO, Sample(1));
  ASSERT_TRUE(board->GetData(&result));
  EXPECT_EQ(LastSent().payload, Bytes(4, 0));
  EXPECT_TRUE(LastSent().alwaysProcess);
}

TEST_F(Q77Test, RangeFactorsFollowValueGainAndTheAcknowledgedCapacitor) {
  Bytes value(8, 0);
  PutU16(value, 2, 10);
  PutU16(value, 4, 1000);
  ASSERT_EQ(Value(value).Status, None);
  // Gain code 3 divides both factors by 2^3 = 8: code 10 gives 3.05e-15 / 8, about 3.8e-16.
  ASSERT_EQ(Output(OutputRecord(0, 0.01f, 1, 0, 3)).Status, None);
  const std::vector<float> reference = NumpyFloat32(
      std::vector<std::string>{"10*1e-12*10.0/32768.0/8", "1000*1e-12*10.0/32768.0/8"});
  EXPECT_EQ(Bits(board->RangeFactor(0)), Bits(reference[0]));
  EXPECT_EQ(Bits(board->RangeFactor(1)), Bits(reference[1]));
  EXPECT_EQ(board->RangeFactor(0), 3.0517578e-15f / 8);
  // The gain byte is taken modulo 32.
  ASSERT_EQ(Output(OutputRecord(0, 0.01f, 1, 0, 35)).Status, None);
  EXPECT_EQ(Bits(board->RangeFactor(0)), Bits(reference[0]));

  // An acknowledged capacitor command (and configuration) sets the output's
  // capacitor without an output reply, and marks the output changed.
  EXPECT_TRUE(board->dataTypeChanged(static_cast<KEL_DataTypes>(Q77::kOutputType)));
  // The query just above cleared the mark left by the output replies, so the next true can come
  // from the capacitor command alone.
  KEL_Return result;
  ASSERT_TRUE(board->SetCapacitor(1, &result));
  KEL_OutputQ77 output;
  board->GetLatestOutput(&output);
  EXPECT_EQ(output.capacitor(), 1);
  EXPECT_TRUE(board->dataTypeChanged(static_cast<KEL_DataTypes>(Q77::kOutputType)));
  ASSERT_TRUE(
      board->SetConfiguration(0, 0, static_cast<KELTriggerSource>(0), 1, 0, 0.1f, 0, &result));
  // The command before left capacitor 1, so a 0 here was written by the acknowledged
  // configuration.
  board->GetLatestOutput(&output);
  EXPECT_EQ(output.capacitor(), 0);
}

TEST_F(Q77Test, CalibrationTablesByIndexAndIndexTwoIsCorrupt) {
  // Index 2 gets a reply of the right length too, so the error comes from the index and not from
  // the size. The fill bytes 0x10, 0x11 and 0x12 tell the replies apart.
  for (unsigned char index : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(index));
    Bytes table(132, static_cast<uint8_t>(0x10 + index));
    answers.set(KELBoard::GETCALIBRATION, table);
    unsigned char copy[132] = {};
    KEL_Return result;
    result.Data = copy;
    ASSERT_TRUE(board->GetCalibration(index, &result));
    if (index == 2) {
      EXPECT_EQ(result.Status, KEL_CorruptMessage);
      continue;
    }
    EXPECT_EQ(result.Status, None);
    EXPECT_EQ(result.DataType, Q77::kCalibrationType);
    EXPECT_EQ(Bytes(copy, copy + 132), table);
  }
  // Both tables are served together.
  DeviceData item;
  item.type = static_cast<KEL_DataTypes>(Q77::kCalibrationType);
  unsigned size = 0;
  ASSERT_EQ(board->dataByType(&item, &size), None);
  // Two tables of 132 bytes lie back to back. The first byte comes from table 0 and the last from
  // table 1, which also shows that the refused reply for index 2 overwrote neither end.
  ASSERT_EQ(size, 264u);
  const auto* bytes = static_cast<const uint8_t*>(item.bytes);
  EXPECT_EQ(bytes[0], 0x10);
  EXPECT_EQ(bytes[263], 0x11);
}

TEST_F(Q77Test, FastUpdatesPickTheCapacitorFromTheStatusWord) {
  // Table 0 gains 1.0, table 1 gains 2.0 + channel / 4.
  Bytes tables[2] = {Bytes(132, 0), Bytes(132, 0)};
  // Table 1 differs per channel, from 2.0 on channel 0 to 9.75 on channel 31, so a mix-up of
  // channels or tables changes the result.
  for (unsigned i = 0; i < 32; ++i) {
    PutF32(tables[0], 4 * i, 1.0f);
    PutF32(tables[1], 4 * i, 2.0f + i / 4.0f);
  }
  for (unsigned char index : {0, 1}) {
    answers.set(KELBoard::GETCALIBRATION, tables[index]);
    KEL_Return result;
    ASSERT_TRUE(board->GetCalibration(index, &result));
    ASSERT_EQ(result.Status, None);
  }
  Bytes value(8, 0);
  PutU16(value, 2, 10);
  PutU16(value, 4, 1000);
  ASSERT_EQ(Value(value).Status, None);
  ASSERT_EQ(Output(OutputRecord(0, 0.001f, 4, 0)).Status, None);

  // Lays out a 72-byte raw update: flag word at 0, board word at 2, 32 signed counts from 6 to 69
  // and the status at 70. Channel i gets base + i, and the cast keeps the two's complement bits of
  // negative counts.
  auto raw = [](uint16_t word, int16_t base, uint8_t status) {
    Bytes r(72, 0);
    PutU16(r, 0, word);
    PutU32(r, 2, 0xA1B2C3D4);
    for (unsigned i = 0; i < 32; ++i) PutU16(r, 6 + 2 * i, static_cast<uint16_t>(base + i));
    r[70] = status;
    return r;
  };
  g_log.clear();
  // Bit 0x2000 selects capacitor 1 although the output record names capacitor 0. With base -16 the
  // counts run from -16 to 15, so both signs are converted.
  Fast(raw(0x2000, -16, 0x21));
  KEL_DataQ77 data;
  board->GetLatestData(&data);
  EXPECT_EQ(data.sampleNumber(), 1u) << "counted before it is written";
  EXPECT_EQ(data.triggerCount(), 1u);
  EXPECT_EQ(data.status(), 0x21);
  EXPECT_EQ(data.boardWord(), 0xA1B2C3D4u);
  // One of four sub-samples of a 1 ms period: 250 microseconds. The expression multiplies in the
  // board's order, so exact equality holds.
  EXPECT_EQ(data.integrationTime(), 1 * 1e-6f * 250);
  const float factor1 = board->RangeFactor(1);
  // The gain is applied without a change of sign: channel 0 gives -16 * 3.05e-13 * 2.0, about
  // -9.8e-12 A. Keep the order counts, factor, gain, since float rounding depends on it.
  for (unsigned i = 0; i < 32; ++i)
    EXPECT_EQ(data.current(i),
              static_cast<float>(-16 + static_cast<int>(i)) * factor1 * (2.0f + i / 4.0f))
        << i;

  Fast(raw(0x0000, 100, 0x22));
  board->GetLatestData(&data);
  EXPECT_EQ(data.sampleNumber(), 2u);
  // Bit 0x2000 is clear, so capacitor 0 applies: channel 5 has 100 + 5 counts and a gain of 1.0.
  EXPECT_EQ(data.current(5), 105 * board->RangeFactor(0) * 1.0f);

  // No new sample: the status byte only.
  KEL_DataQ77 before = data;
  // With bit 0x4000 set the capacitor bit and the counts have no effect; byte 16 of the record is
  // the status.
  Fast(raw(0x4000 | 0x2000, 9, 0x55));
  board->GetLatestData(&data);
  Bytes expected(before.bytes, before.bytes + 156);
  expected[16] = 0x55;
  EXPECT_EQ(Bytes(data.bytes, data.bytes + 156), expected);
  EXPECT_TRUE(g_log.all().empty()) << "fast updates deliver nothing";
}

TEST_F(Q77Test, TheRingIsMadeOnceAndPushesNewerSamples) {
  DeviceData item;
  item.type = static_cast<KEL_DataTypes>(Q77::kDataType);
  unsigned size = 0;
  EXPECT_EQ(board->dataByType(&item, &size), KEL_DataNotCollected) << "no integration time yet";
  ASSERT_EQ(Data(Sample(3, 0.25f)).Status, None);
  EXPECT_EQ(board->dataByType(&item, &size), None);

  // From 2 points on the ring has its full 65535 places whatever the count, so 2, 100 and 7 give
  // the same capacity; 1 and 0xFFFFFFFF give none.
  struct Step {
    uint32_t points;
    unsigned capacity;
  } steps[] = {{1, 0}, {2, 65535}, {100, 65535}, {0xFFFFFFFF, 0}, {7, 65535}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.points);
    ASSERT_EQ(Output(OutputRecord(0, 0.01f, 1, s.points)).Status, None);
    EXPECT_EQ(board->BufferCapacity(), s.capacity);
  }
  // Pushed when the ring is empty or its oldest sample is older.
  for (uint32_t number : {5u, 4u, 6u, 5u, 9u}) ASSERT_EQ(Data(Sample(number)).Status, None);
  EXPECT_EQ(board->BufferedSamples(), 3u) << "5, 6, 9";
  ASSERT_EQ(Output(OutputRecord(0, 0.01f, 1, 50)).Status, None);
  EXPECT_EQ(board->BufferedSamples(), 3u) << "another count keeps the ring";
  std::vector<uint32_t> served;
  // Nothing is returned between the calls; each one takes the next sample out until the ring is
  // empty.
  while (board->dataByType(&item, &size) != KEL_DataNotCollected)
    served.push_back(static_cast<KEL_DataQ77*>(item.bytes)->sampleNumber());
  EXPECT_EQ(served, (std::vector<uint32_t>{5, 6, 9}));
  EXPECT_TRUE(board->dataTypeChanged(item.type));
}

TEST_F(Q77Test, ExternalBiasReadBackOnlyWithAPeriod) {
  answers.set(17, Bytes{1, 2, 3, 4});
  // A period of 0 turns the read-back off. The value reads keep the board busy, so a read-back
  // triggered by other traffic would be seen.
  board->SetHVUpdatePeriod(0);
  KEL_Return result;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(board->GetValue(&result));
  // Leaves time for a late read-back to show itself before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(rig.controller->countSent(17), 0u);

  board->SetHVUpdatePeriod(20);
  // Waiting for two shows that the read-back repeats.
  ASSERT_TRUE(rig.controller->waitSent(17, 2));
  board->SetHVUpdatePeriod(0);
  // The list also holds the value reads from above, hence the filter on code 17.
  for (const FakeController::Sent& s : rig.controller->sent())
    if (s.code == 17) {
      EXPECT_EQ(s.priority, KEL_PriorityLow);
    }
  DeviceData item;
  item.type = static_cast<KEL_DataTypes>(Q77::kExternalBiasType);
  unsigned size = 0;
  // waitSent saw the command go out, which does not mean that its reply has been stored yet, so
  // the change mark is polled.
  ASSERT_TRUE(PollFor([&] { return board->dataTypeChanged(item.type); }));
  ASSERT_EQ(board->dataByType(&item, &size), None);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(item.bytes), static_cast<uint8_t*>(item.bytes) + 4),
            (Bytes{1, 2, 3, 4}));
}

namespace {

// The callback is a plain function pointer and cannot capture, so its results go into globals
// shared with the test under this mutex.
std::mutex g_collectedMutex;
std::vector<KEL_Return> g_collected;
uint32_t g_collectedCount = 0;

void Collected(KEL_Return result) {
  std::lock_guard<std::mutex> guard(g_collectedMutex);
  // The count is copied while the callback runs, so the test need not follow result.Data later. A
  // null pointer gives 0xFFFFFFFF, which cannot be mistaken for the expected 3.
  g_collectedCount = result.Data ? *static_cast<uint32_t*>(result.Data) : 0xFFFFFFFFu;
  g_collected.push_back(result);
}

}  // namespace

TEST_F(Q77Test, LoggedRecordsAreReplayedAsDataRepliesThenCalledBack) {
  Observer observer;
  board->setApplicationSubscriber(&observer);
  board->SetBufferedMode(true);
  board->SetAsynchronousDataCollectTimeout(1000000);
  for (uint32_t number : {11u, 12u, 13u}) {
    Bytes record = Sample(number);
    // The queue receives a raw array from new[] and the test does not delete it: ownership goes
    // with AddToUserQueue. The bytes must be copied because record ends with this pass of the
    // loop.
    auto* entry = new unsigned char[record.size()];
    std::memcpy(entry, record.data(), record.size());
    board->database().AddToUserQueue(entry);
  }
  // Asks for exactly the three queued records. They pass through the observer as if they were data
  // replies, in queue order, before Collected is called.
  ASSERT_TRUE(board->GetData(3, KEL_PriorityNormal, &Collected));
  ASSERT_TRUE(PollFor([&] { return observer.seen().size() == 3; }));
  EXPECT_EQ(observer.seen(), (std::vector<uint32_t>{11, 12, 13}));
  // Seeing the third record does not mean the callback has run yet, so it gets a wait of its own.
  ASSERT_TRUE(PollFor([&] {
    std::lock_guard<std::mutex> guard(g_collectedMutex);
    return !g_collected.empty();
  }));
  {
    std::lock_guard<std::mutex> guard(g_collectedMutex);
    ASSERT_EQ(g_collected.size(), 1u);
    EXPECT_EQ(g_collected[0].Status, None);
    EXPECT_EQ(g_collected[0].DataType, Q77::kBufferedDataType);
    EXPECT_EQ(g_collected[0].Source, board);
    EXPECT_EQ(g_collectedCount, 3u);
  }
  EXPECT_EQ(board->database().GetUserQueueCount(), 0u);
  // The observer is a local object, so the board must let go of it before it is destroyed.
  DetachObserver();

  // The synchronous read answers with the count it read.
  Bytes record = Sample(20);
  auto* entry = new unsigned char[record.size()];
  std::memcpy(entry, record.data(), record.size());
  board->database().AddToUserQueue(entry);
  // Room for two records while one is queued: the read ends with what is there, reports None and
  // sets count to 1.
  std::vector<unsigned char> buffer(2 * 156);
  KELBoardDataRequest request{0, buffer.data()};
  KEL_Return result;
  // Here result.Data is an input: it points to the request, which names the buffer to fill and
  // takes back the count.
  result.Data = &request;
  ASSERT_TRUE(board->GetData(&result, 2));
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(result.DataType, Q77::kBufferedDataType);
  EXPECT_EQ(request.count, 1u);
  EXPECT_EQ(KELRecordLE32(buffer.data() + 8), 20u);
}

TEST_F(Q77Test, RepliesAndAStopEndTheWaitForAReadBackAnHourAway) {
  // The thread sleeps until the next read-back is due: a reply queued
  // meanwhile is handled at once, and a stop does not wait for the hour.
  board->SetHVUpdatePeriod(3600 * 1000);
  KEL_Return result;
  // These calls block until their reply is handled; if the thread slept through, the test would
  // hang here.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(board->GetValue(&result)) << i;
  EXPECT_EQ(rig.controller->countSent(17), 0u);
  const auto start = std::chrono::steady_clock::now();
  board->Shutdown();
  // The bound is wide enough for a slow machine and still far below the hour.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace q77test_cpp

#undef BOTH
