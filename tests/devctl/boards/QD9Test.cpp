// The QD9 electrometer: command return values, short and full samples, the
// ring switched by the output's sample count, and its typed data.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "Eventually.h"
#include "ModelRig.h"
#include "QD9.h"

namespace qd9test_cpp {

using namespace modeltest;

namespace {

using QD9Test = ModelTest<QD9>;

// The two forms of one command; the arguments end with a comma.
#define BOTH(Method, ...)                                        \
  [](QD9& b, KEL_Return* r) { return b.Method(__VA_ARGS__ r); }, \
      [](QD9& b, KELMessagePriority p, void (*c)(KEL_Return)) {  \
        return b.Method(__VA_ARGS__ p, c);                       \
      }

}  // namespace

// Every row runs its command in the synchronous form and then in the callback form at low
// priority, and both must send the same bytes. Python's struct.pack supplies the expected bytes,
// independent of the board's own packing.
TEST_F(QD9Test, CommandsCarryTheirBytesAndTheirReturnValues) {
  struct Case {
    unsigned char code;
    const char* name;
    // Arguments for struct.pack, format first. The '<' means little-endian without padding, so
    // '<HHbb' with 500, 65535, -3, 4 gives the six bytes F4 01 FF FF FD 04.
    const char* pack;
    std::function<bool(QD9&, KEL_Return*)> sync;
    std::function<bool(QD9&, KELMessagePriority, void (*)(KEL_Return))> async;
  } cases[] = {
      {1, "_CalibrationChargeGain", "'<BB', 2, 0", BOTH(Calibrate, 2, )},
      {2, "_CalibrationChargeSource", "'<BB', 7, 0", BOTH(SetCalibrationCurrent, 7, )},
      {3, "_CalibrationRcl", "'<H', 0", BOTH(RecallCalibration, )},
      {4, "_CalibrationSave", "'<H', 0", BOTH(SaveCalibration, )},
      {5, "_ConfigureAveraging", "'<BB', 4, 7", BOTH(SetAveraging, 4, 7, )},
      {6, "_ConfigureCapacitor", "'<BB', 1, 0", BOTH(SetCapacitor, 1, )},
      {7, "_ConfigureGateExternalPolarity", "'<BB', 1, 0", BOTH(SetGatePolarity, 1, )},
      {8, "_ConfigureGateInternalPeriod", "'<f', 0.01", BOTH(SetIntegrationPeriod, 0.01f, )},
      {9, "_ConfigureGateInternalRange", "'<f', 2e-9", BOTH(SetRange, 2e-9f, )},
      {10, "_ConfigureGateInternalReset", "'<HHbb', 500, 65535, -3, 4",
       BOTH(SetResetTime, 500, 65535, -3, 4, )},
      {11, "_ConfigureHivoltageExternalMaxValue", "'<h', 1200", BOTH(SetExternalBiasMax, 1200, )},
      {12, "_ConfigureHivoltageExternalVolts", "'<h', -800", BOTH(SetExternalBias, -800, )},
      {15, "_FetchExternal", "'<H', 0", BOTH(ReadExternalBias, )},
      {17, "_ConfigureResolution", "'<BB', 3, 0", BOTH(SetResolution, 3, )},
      {18, "_ConfigureFrequency", "'<BB', 1, 0", BOTH(SetFrequencyMode, 1, )},
      {19, "_ConfigureMonitorGain", "'<f', 2.5", BOTH(SetMonitorGain, 2.5f, )},
      {20, "_ConfigureLogOutputMode", "'<BB', 1, 0", BOTH(SetLogOutputMode, true, )},
  };
  // The loop expects status None from every row, and code 15 needs a four-byte reply for that; a
  // reply of three bytes ends in KEL_CorruptMessage.
  AnswerWith(15, Bytes(4, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = StructPack(c.pack);
    KEL_Return result;
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    EXPECT_EQ(LastSent().code, c.code);
    EXPECT_EQ(LastSent().name, c.name);
    EXPECT_EQ(LastSent().type, KEL_MessageBoardDevice);
    EXPECT_EQ(LastSent().payload, payload);
    // Empties the callback log, so that the wait for one callback cannot be met by the row before.
    g_log.clear();
    ASSERT_TRUE(c.async(*board, KEL_PriorityLow, &Record));
    ASSERT_TRUE(WaitCallbacks(1));
    EXPECT_EQ(LastSent().payload, payload);
    EXPECT_EQ(LastSent().priority, KEL_PriorityLow);
  }
  // The capacitor reply has no payload: the sent capacitor is kept.
  KEL_OutputQD9 output;
  board->GetLatestOutput(&output);
  EXPECT_EQ(output.capacitor(), 1);

  // Refused by the loop: the five always-true synchronous forms and every
  // asynchronous form but SetResetTime still answer true.
  rig.controller->refuse = true;
  KEL_Return result;
  EXPECT_TRUE(board->SetExternalBias(1, &result));
  EXPECT_TRUE(board->SetExternalBiasMax(1, &result));
  EXPECT_TRUE(board->ReadExternalBias(&result));
  EXPECT_TRUE(board->SetMonitorGain(1, &result));
  EXPECT_TRUE(board->SetResetTime(1, 2, 3, 4, &result));
  EXPECT_FALSE(board->Calibrate(1, &result));
  EXPECT_TRUE(board->Calibrate(1, KEL_PriorityNormal, nullptr));
  EXPECT_FALSE(board->SetResetTime(1, 2, 3, 4, KEL_PriorityNormal, nullptr));
  rig.controller->refuse = false;
}

// Four stages whose order matters: nothing sampled yet, short samples without a ring, a ring
// switched on by output count 2, and the ring switched off by count 1. Each stage starts from the
// records the one before left behind.
TEST_F(QD9Test, SamplesTheRingAndTheServedData) {
  DeviceData item;
  item.type = static_cast<KEL_DataTypes>(QD9::kDataType);
  unsigned size = 0;
  EXPECT_EQ(board->dataByType(&item, &size), KEL_DataNotCollected) << "no sample yet";

  // A short sample with bit 5 set fills the record; with it clear only the status.
  Bytes shortSample = StructPack("'<IBBf', 42, 0x21, 0, 1.5");
  // Ten bytes, 12 fewer than the 22-byte record: they land from offset 12 on, the number at 12,
  // the status at 16 and the value at 18. 0x21 has bit 5 (0x20) set, so the board takes them all
  // and also uses 42 as the sample number.
  AnswerWith(KELBoard::SENDIO, shortSample);
  unsigned char buffer[22] = {};
  KEL_Return result;
  result.Data = buffer;
  ASSERT_TRUE(board->GetData(&result));
  EXPECT_EQ(result.DataType, QD9::kDataType);
  KEL_DataQD9 data;
  board->GetLatestData(&data);
  EXPECT_EQ(data.sampleNumber(), 42u);
  EXPECT_EQ(data.boardSampleNumber(), 42u);
  EXPECT_EQ(data.value(), 1.5f);
  EXPECT_EQ(Bytes(buffer, buffer + 22), Bytes(data.bytes, data.bytes + 22)) << "22 bytes delivered";
  AnswerWith(KELBoard::SENDIO, StructPack("'<IBBf', 43, 0x02, 0, 9.0"));
  ASSERT_TRUE(board->GetData(&result));
  KEL_DataQD9 after;
  board->GetLatestData(&after);
  Bytes expected(data.bytes, data.bytes + 22);
  // The status sits at 16, which is 12 for the part a short sample lacks plus 4 for its number. As
  // 0x02 has bit 5 clear, number 43 and value 9.0 are dropped and the other bytes stay those of
  // sample 42.
  expected[16] = 0x02;
  EXPECT_EQ(Bytes(after.bytes, after.bytes + 22), expected);
  ASSERT_EQ(board->dataByType(&item, &size), None) << "the latest sample without a ring";

  // Output count 2 switches the ring on (the 55-byte record is not copied out).
  result = KEL_Return();
  Bytes outputRecord(55, 0);
  // The count is a little-endian 32-bit number at offset 14, so with the other bytes zero, setting
  // its lowest byte is enough to make it 2.
  outputRecord[14] = 2;
  AnswerWith(KELBoard::GETOUTPUT, outputRecord);
  ASSERT_TRUE(board->GetOutput(&result));
  EXPECT_TRUE(board->Buffering());
  Bytes full(22, 0);
  for (uint32_t number : {50u, 51u, 51u, 52u}) {
    KELRecordPutLE32(full.data() + 8, number);
    AnswerWith(KELBoard::SENDIO, full);
    ASSERT_TRUE(board->GetData(&result));
  }
  EXPECT_EQ(board->BufferedSamples(), 3u) << "a repeated number is pushed once";
  KEL_Error served[4];
  // Three samples, four calls: the first two loans leave samples behind and give KEL_MoreQueued,
  // the third empties the ring and gives None. The fourth finds nothing, since with a ring on the
  // board does not fall back to its latest sample.
  for (KEL_Error& s : served) s = board->dataByType(&item, &size);
  EXPECT_EQ(served[0], KEL_MoreQueued);
  EXPECT_EQ(served[1], KEL_MoreQueued);
  EXPECT_EQ(served[2], None);
  EXPECT_EQ(served[3], KEL_DataNotCollected);

  // Count 1 switches it off with its samples.
  KELRecordPutLE32(full.data() + 8, 60);
  // Sample 60 goes into the emptied ring first, so that the 0 below comes from the switch and not
  // from the loans above.
  AnswerWith(KELBoard::SENDIO, full);
  ASSERT_TRUE(board->GetData(&result));
  outputRecord[14] = 1;
  AnswerWith(KELBoard::GETOUTPUT, outputRecord);
  ASSERT_TRUE(board->GetOutput(&result));
  EXPECT_FALSE(board->Buffering());
  EXPECT_EQ(board->BufferedSamples(), 0u);
  EXPECT_EQ(board->returnDataByType(&item), None);
  item.type = static_cast<KEL_DataTypes>(QD9::kExternalBiasType);
  EXPECT_EQ(board->returnDataByType(&item), KEL_NotSupported);
}

// Command replies can change the records that dataByType serves: code 15 fills the external bias,
// an acknowledged code 6 the capacitor in the output. A wrong length or a board error must leave
// the record alone.
TEST_F(QD9Test, ExternalBiasAndCapacitorRepliesUpdateTheServedRecords) {
  const auto biasType = static_cast<KEL_DataTypes>(QD9::kExternalBiasType);
  const auto outputType = static_cast<KEL_DataTypes>(QD9::kOutputType);
  EXPECT_FALSE(board->dataTypeChanged(biasType));
  AnswerWith(15, Bytes{9, 8, 7, 6});
  unsigned char copy[4] = {};
  KEL_Return result;
  result.Data = copy;
  ASSERT_TRUE(board->ReadExternalBias(&result));
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(result.DataType, QD9::kExternalBiasType);
  EXPECT_EQ(Bytes(copy, copy + 4), (Bytes{9, 8, 7, 6}));
  EXPECT_TRUE(board->dataTypeChanged(biasType));
  DeviceData item;
  item.type = biasType;
  unsigned size = 0;
  ASSERT_EQ(board->dataByType(&item, &size), None);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(item.bytes), static_cast<uint8_t*>(item.bytes) + 4),
            (Bytes{9, 8, 7, 6}));
  // Another length: -230 and the record kept (the always-true form still true).
  AnswerWith(15, Bytes{1, 2, 3});
  result = KEL_Return();
  ASSERT_TRUE(board->ReadExternalBias(&result));
  EXPECT_EQ(result.Status, KEL_CorruptMessage);
  ASSERT_EQ(board->dataByType(&item, &size), None);
  EXPECT_EQ(static_cast<uint8_t*>(item.bytes)[0], 9);

  // The acknowledged capacitor changes output byte 0 and marks the output.
  board->dataTypeChanged(outputType);
  result = KEL_Return();
  ASSERT_TRUE(board->SetCapacitor(1, &result));
  EXPECT_TRUE(board->dataTypeChanged(outputType));
  KEL_OutputQD9 output;
  board->GetLatestOutput(&output);
  EXPECT_EQ(output.capacitor(), 1);
  // Refused by the board: nothing taken over.
  AnswerWith(6, Bytes{}, -222);
  // True says that the message went out; the board's refusal shows in the status. Asking for 0
  // while 1 is stored makes a wrong takeover visible.
  ASSERT_TRUE(board->SetCapacitor(0, &result));
  EXPECT_NE(result.Status, None);
  board->GetLatestOutput(&output);
  EXPECT_EQ(output.capacitor(), 1);
}

// Three threads meet here: the device's thread runs the script, the poster borrows samples, and
// the test thread feeds new ones and switches the ring. The mutex guards the two records that the
// script and the test share.
TEST_F(QD9Test, LendingWhileSamplesArriveAndTheRingIsSwitched) {
  std::mutex mutex;
  Bytes output(55, 0);
  Bytes sample(22, 0);
  rig.device->setScript([&](FakeBoardDevice& d, const KELLoopOutMessage9Bit& command) {
    std::lock_guard<std::mutex> guard(mutex);
    if (command.GetCommand() == KELBoard::GETOUTPUT) {
      d.reply(command, output);
      return true;
    }
    if (command.GetCommand() == KELBoard::SENDIO) {
      d.reply(command, sample);
      return true;
    }
    return false;
  });
  // The lock ends before GetOutput: the script takes the same mutex on the device's thread to
  // answer, so a synchronous read made under the lock would wait for a reply that cannot come.
  auto setCount = [&](uint32_t count) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      KELRecordPutLE32(output.data() + 14, count);
    }
    KEL_Return result;
    ASSERT_TRUE(board->GetOutput(&result));
  };
  setCount(1000);
  std::atomic<bool> stop{false};
  std::atomic<int> lent{0};
  std::atomic<bool> started{false};
  std::thread poster([&] {
    started = true;
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(QD9::kDataType);
    while (!stop.load()) {
      unsigned size = 0;
      KEL_Error served = board->dataByType(&item, &size);
      if (served == None || served == KEL_MoreQueued) {
        // volatile keeps the compiler from dropping the reads, so the bytes on loan are really
        // touched while the board goes on taking samples.
        volatile unsigned sum = 0;
        for (unsigned i = 0; i < size; ++i) sum += static_cast<unsigned char*>(item.bytes)[i];
        // fetch_add gives the old count: loans 0, 2, 4 are kept and 1, 3, 5 given back, so both
        // paths run against the feeding.
        if (lent.fetch_add(1) % 2) board->returnDataByType(&item);
      }
      board->dataTypeChanged(item.type);
    }
  });
  EXPECT_TRUE(testsupport::eventually([&] { return started.load(); }));
  for (uint32_t round = 0; round < 20; ++round) {
    for (uint32_t number = 1; number < 30; ++number) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        // Round 0 uses 1 to 29 and round 19 uses 571 to 599, so no sample is left out as a repeat.
        KELRecordPutLE32(sample.data() + 8, round * 30 + number);
      }
      KEL_Return result;
      ASSERT_TRUE(board->GetData(&result));
    }
    // Rounds 0, 3 and so on up to 18 set count 1, which switches the ring off; the others set a
    // new count above 1000. Round 19 ends with 1019, so the ring is on for the last acquisition.
    setCount(round % 3 ? 1000 + round : 1);
  }
  // The last acquisition: pushed after the last switch, which drops what a
  // poster that has not had its turn yet never took. On a loaded machine
  // the poster may only now get its turn.
  for (uint32_t number = 601; number <= 610; ++number) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      KELRecordPutLE32(sample.data() + 8, number);
    }
    KEL_Return result;
    ASSERT_TRUE(board->GetData(&result));
  }
  EXPECT_TRUE(testsupport::eventually([&] { return lent.load() > 0; }, 120));
  stop = true;
  poster.join();
  rig.device->stop();  // its script reads this test's locals
}

}  // namespace qd9test_cpp

#undef BOTH
