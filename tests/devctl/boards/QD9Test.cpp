// The QD9 electrometer: command return values, short and full samples, the
// ring switched by the output's sample count, and its typed data.

#include <gtest/gtest.h>

#include <functional>

#include "ModelRig.h"
#include "QD9.h"

using namespace modeltest;

namespace {

using QD9Test = ModelTest<QD9>;

}  // namespace

TEST_F(QD9Test, CommandsCarryTheirBytesAndTheirReturnValues) {
  struct Case {
    unsigned char code;
    const char* name;
    const char* pack;
    std::function<bool(QD9&, KEL_Return*)> sync;
  } cases[] = {
      {1, "_CalibrationChargeGain", "'<BB', 2, 0",
       [](QD9& b, KEL_Return* r) { return b.Calibrate(2, r); }},
      {3, "_CalibrationRcl", "'<H', 0",
       [](QD9& b, KEL_Return* r) { return b.RecallCalibration(r); }},
      {5, "_ConfigureAveraging", "'<BB', 4, 7",
       [](QD9& b, KEL_Return* r) { return b.SetAveraging(4, 7, r); }},
      {6, "_ConfigureCapacitor", "'<BB', 1, 0",
       [](QD9& b, KEL_Return* r) { return b.SetCapacitor(1, r); }},
      {8, "_ConfigureGateInternalPeriod", "'<f', 0.01",
       [](QD9& b, KEL_Return* r) { return b.SetIntegrationPeriod(0.01f, r); }},
      {10, "_ConfigureGateInternalReset", "'<HHbb', 500, 65535, -3, 4",
       [](QD9& b, KEL_Return* r) { return b.SetResetTime(500, 65535, -3, 4, r); }},
      {12, "_ConfigureHivoltageExternalVolts", "'<h', -800",
       [](QD9& b, KEL_Return* r) { return b.SetExternalBias(-800, r); }},
      {19, "_ConfigureMonitorGain", "'<f', 2.5",
       [](QD9& b, KEL_Return* r) { return b.SetMonitorGain(2.5f, r); }},
      {20, "_ConfigureLogOutputMode", "'<BB', 1, 0",
       [](QD9& b, KEL_Return* r) { return b.SetLogOutputMode(true, r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEL_Return result;
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    EXPECT_EQ(LastSent().code, c.code);
    EXPECT_EQ(LastSent().name, c.name);
    EXPECT_EQ(LastSent().payload, StructPack(c.pack));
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

TEST_F(QD9Test, SamplesTheRingAndTheServedData) {
  DeviceData item;
  item.type = static_cast<KEL_DataTypes>(QD9::kDataType);
  unsigned size = 0;
  EXPECT_EQ(board->dataByType(&item, &size), KEL_DataNotCollected) << "no sample yet";

  // A short sample with bit 5 set fills the record; with it clear only the status.
  Bytes shortSample = StructPack("'<IBBf', 42, 0x21, 0, 1.5");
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
  expected[16] = 0x02;
  EXPECT_EQ(Bytes(after.bytes, after.bytes + 22), expected);
  ASSERT_EQ(board->dataByType(&item, &size), None) << "the latest sample without a ring";

  // Output count 2 switches the ring on (the 55-byte record is not copied out).
  result = KEL_Return();
  Bytes outputRecord(55, 0);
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
  for (KEL_Error& s : served) s = board->dataByType(&item, &size);
  EXPECT_EQ(served[0], KEL_MoreQueued);
  EXPECT_EQ(served[1], KEL_MoreQueued);
  EXPECT_EQ(served[2], None);
  EXPECT_EQ(served[3], KEL_DataNotCollected);

  // Count 1 switches it off with its samples.
  KELRecordPutLE32(full.data() + 8, 60);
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
