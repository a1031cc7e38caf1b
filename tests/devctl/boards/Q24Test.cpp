// The Q24 current integrator: its own commands, the ring remade with the
// trigger points, fast updates into amperes and its read-back replies.

#include <gtest/gtest.h>

#include <functional>

#include "Q24.h"
#include "QSeriesRig.h"

namespace q24test_cpp {

using namespace qseriestest;

namespace {

using Q24Test = QSeriesTest<Probe<Q24>>;

using Sync = std::function<bool(Q24&, KEL_Return*)>;
using Async = std::function<bool(Q24&, KELMessagePriority, void (*)(KEL_Return))>;

// Produces the sync and the async lambda of a Case from one method name. The trailing comma in
// each use is needed, since r or p comes straight after the arguments; BOTH(GetDigital, ) leaves
// them empty and gives GetDigital(r) and GetDigital(p, c).
#define BOTH(Method, ...)                                        \
  [](Q24& b, KEL_Return* r) { return b.Method(__VA_ARGS__ r); }, \
      [](Q24& b, KELMessagePriority p, void (*c)(KEL_Return)) {  \
        return b.Method(__VA_ARGS__ p, c);                       \
      }

// Builds a 45-byte output reply with the fields these tests vary: capacitor at byte 0, period at
// 3, sub-samples at 11 and trigger points at 17. The rest stays zero.
Bytes OutputRecord(uint8_t capacitor, float period, uint8_t subSamples, uint32_t points) {
  Bytes output(45, 0);
  output[0] = capacitor;
  PutF32(output, 3, period);
  output[11] = subSamples;
  PutU32(output, 17, points);
  return output;
}

// A full 32-byte data record that is zero except for its sample number at offset 8, the field the
// ring's push rule looks at.
Bytes Sample(uint32_t number) {
  Bytes sample(32, 0);
  PutU32(sample, 8, number);
  return sample;
}

}  // namespace

TEST_F(Q24Test, OwnCommandsCarryTheirBytesAndTheirReturnValues) {
  struct Case {
    unsigned char code;
    const char* name;
    const char* pack;
    Sync sync;
    Async async;
    // There is no matching async field, because the async form of each command here returns false
    // when the controller refuses.
    bool syncAlwaysTrue;
  } cases[] = {
      {11, "CONFIGUREHIVOLTAGEEXTERNALMAXVALUE", "'<hH', -1200, 0",
       BOTH(SetExternalBiasMax, -1200, ), true},
      {12, "CONFIGUREHIVOLTAGEEXTERNALVOLTS", "'<hH', 300, 0", BOTH(SetExternalBias, 300, ), true},
      {15, "FETCHEXTERNAL", "'<H', 0", BOTH(ReadExternalBias, ), true},
      {16, "FETCHDIGITAL", "'<H', 0", BOTH(GetDigital, ), false},
      {20, "PIDSETUP", "'<bbfffffHfff', -2, 3, 1.5, -2.5, 0.125, 4, 5, 65535, 6.5, 7, -8",
       BOTH(SetPIDSetup, -2, 3, 1.5f, -2.5f, 0.125f, 4.0f, 5.0f, 65535, 6.5f, 7.0f, -8.0f, ), true},
      {21, "PIDSETUPREAD", "'<H', 0", BOTH(GetPIDSetup, ), true},
      {22, "PID", "'<BB', 1, 0", BOTH(SetPID, true, ), true},
      {23, "PIDREAD", "'<H', 0", BOTH(GetPID, ), true},
      {24, "PROFILE", "'<BB', 0, 0", BOTH(SetProfile, false, ), true},
      {25, "PROFILEREAD", "'<H', 0", BOTH(GetProfile, ), true},
  };
  // The read-backs are not what this table is about: every code gets an
  // empty reply.
  rig.device->setScript([](FakeBoardDevice& d, const KELLoopOutMessage9Bit& command) {
    // Returning true marks the command as answered; false leaves messages of other types to the
    // fake device.
    if (command.GetMessageType() != KEL_MessageBoardDevice) return false;
    d.reply(command, Bytes{});
    return true;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = StructPack(c.pack);
    KEL_Return result;
    // Status is not checked after this call: an empty reply has the wrong length for the read-back
    // commands, and the next test covers their lengths.
    ASSERT_TRUE(c.sync(*board, &result));
    FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.name, c.name);
    EXPECT_EQ(sent.type, KEL_MessageBoardDevice);
    EXPECT_EQ(sent.payload, payload);
    g_log.clear();
    ASSERT_TRUE(c.async(*board, KEL_PriorityLow, &Record));
    ASSERT_TRUE(g_log.waitCount(1));
    EXPECT_EQ(LastSent().payload, payload);
    EXPECT_EQ(LastSent().priority, KEL_PriorityLow);
    rig.controller->refuse = true;
    EXPECT_EQ(c.sync(*board, &result), c.syncAlwaysTrue);
    EXPECT_FALSE(c.async(*board, KEL_PriorityLow, nullptr));
    rig.controller->refuse = false;
  }
  // 2 + 5 * 4 + 2 + 3 * 4 = 36, the same length the PID setup read-back expects in the next test.
  // With native alignment instead of '<' the padding would make it 40.
  EXPECT_EQ(StructPack("'<bbfffffHfff', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0").size(), 36u);
}

TEST_F(Q24Test, ReadBacksReachTheCallerWithTheirTypesAndExactLengths) {
  struct Case {
    const char* name;
    unsigned char code;
    // The exact reply length; one byte more or less must be refused.
    unsigned size;
    uint32_t type;
    Sync sync;
  } cases[] = {
      {"external bias", 15, 4, 100, [](Q24& b, KEL_Return* r) { return b.ReadExternalBias(r); }},
      {"digital", 16, 1, 26, [](Q24& b, KEL_Return* r) { return b.GetDigital(r); }},
      {"PID setup", 21, 36, 190, [](Q24& b, KEL_Return* r) { return b.GetPIDSetup(r); }},
      {"PID state", 23, 29, 189, [](Q24& b, KEL_Return* r) { return b.GetPID(r); }},
      {"profile", 25, 5, 100, [](Q24& b, KEL_Return* r) { return b.GetProfile(r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Right length first, then one short and one long. For the digital reply of size 1 this gives
    // 1, 0 and 2 bytes, so the empty reply is covered too.
    for (int delta : {0, -1, 1}) {
      Bytes payload(c.size + delta);
      // Starting at 0x40 keeps the payload bytes non-zero, so the zero expected just behind the
      // copied data reveals an overrun.
      for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<uint8_t>(0x40 + k);
      answers.set(c.code, payload);
      // Must hold the longest reply, 36 bytes, plus the guard byte checked below.
      unsigned char copy[40] = {};
      KEL_Return result;
      result.Data = copy;
      ASSERT_TRUE(c.sync(*board, &result));
      if (delta) {
        EXPECT_EQ(result.Status, KEL_CorruptMessage);
        continue;
      }
      EXPECT_EQ(result.Status, None);
      EXPECT_EQ(result.DataType, c.type);
      EXPECT_EQ(Bytes(copy, copy + c.size), payload);
      EXPECT_EQ(copy[c.size], 0) << "no more than the reply";
    }
  }
  // The external bias is kept and served; the profile, of the same type, is not.
  DeviceData item;
  // The profile was read last and has five bytes, so a size of 4 shows that it did not replace the
  // stored bias.
  item.type = static_cast<KEL_DataTypes>(Q24::kExternalBiasType);
  unsigned size = 0;
  ASSERT_EQ(board->dataByType(&item, &size), None);
  ASSERT_EQ(size, 4u);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(item.bytes), static_cast<uint8_t*>(item.bytes) + 4),
            (Bytes{0x40, 0x41, 0x42, 0x43}));
}

TEST_F(Q24Test, RangeFactorsAreNumpyFloat32OfTheFullScaleCodes) {
  EXPECT_EQ(Bits(board->RangeFactor(0)), 0x275BE6FFu) << "preset: code 10";
  Bytes value(12, 0);
  // Two full-scale codes, at offsets 1 and 3. A factor is code * 1e-12 * 10 / 32768, so code 10
  // gives about 3.05e-15 and code 1000 about 3.05e-13.
  PutU16(value, 1, 10);
  PutU16(value, 3, 1000);
  ASSERT_EQ(Value(value).Status, None);
  const std::vector<float> reference =
      NumpyFloat32(std::vector<std::string>{"10*1e-12*10.0/32768.0", "1000*1e-12*10.0/32768.0"});
  // Bits are compared because a different order of rounding could change the last bit, which a
  // tolerance would hide.
  EXPECT_EQ(Bits(board->RangeFactor(0)), Bits(reference[0]));
  EXPECT_EQ(Bits(board->RangeFactor(1)), Bits(reference[1]));
  EXPECT_FLOAT_EQ(board->RangeFactor(1), 3.0517578e-13f);
  // A value reply of the wrong length changes nothing.
  PutU16(value, 1, 20);
  // The record is now 13 bytes instead of 12. Had it been accepted, code 20 would have doubled
  // factor 0.
  value.push_back(0);
  EXPECT_EQ(Value(value).Status, KEL_CorruptMessage);
  EXPECT_EQ(Bits(board->RangeFactor(0)), 0x275BE6FFu);
}

TEST_F(Q24Test, FastUpdatesGiveTimesAndAmperesWithoutDelivering) {
  // Gains: capacitor 0 A, B, capacitor 1 A, B.
  Bytes calibration = StructPack("'<ffffB', 1.5, 2.0, 0.5, 0.25, 0");
  // Four floats and one byte make the 17 bytes of this reply; the gains reach the board through
  // the normal calibration read, so its parsing is part of the test.
  answers.set(KELBoard::GETCALIBRATION, calibration);
  KEL_Return result;
  ASSERT_TRUE(board->GetCalibration(0, &result));
  ASSERT_EQ(result.Status, None);
  Bytes value(12, 0);
  PutU16(value, 1, 10);
  PutU16(value, 3, 1000);
  ASSERT_EQ(Value(value).Status, None);
  ASSERT_EQ(Output(OutputRecord(0, 0.001f, 4, 0)).Status, None);
  // INITIATE zeroes the data, and the first fast update after it carries number 0. The checks in
  // the loop rely on that start.
  ASSERT_TRUE(board->Initiate(&result));

  struct Case {
    int16_t a;
    int16_t b;
    uint8_t status;
  } cases[] = {{100, -200, 0x11}, {32767, 1, 0x12}, {-32768, 0, 0x13}, {7, 7, 0x14}, {1, 1, 0x15}};
  // Four sub-samples split the 1 ms period into steps of 250 microseconds. Update n shows n % 4
  // steps, with 0 standing for a full period, so updates 0 and 4 both give 0.001.
  const float expectedTimes[] = {0.001f, 0.00025f, 0.0005f, 0.00075f, 0.001f};
  // float32 step by step, as the board computes: counts x factor x (-gain).
  std::vector<std::string> expressions;
  for (unsigned n = 0; n < 5; ++n) {
    const Case& c = cases[n];
    // Each operand is cast to float32 so that numpy rounds after each multiplication, as the board
    // does; one product in double precision could differ in the last bit. For counts of 100 and
    // gain 1.5 the result is about -4.58e-13 A.
    const std::string factor = ")*numpy.float32(10*1e-12*10.0/32768.0)*numpy.float32(";
    expressions.push_back("numpy.float32(" + std::to_string(c.a) + factor + "-1.5)");
    expressions.push_back("numpy.float32(" + std::to_string(c.b) + factor + "-2.0)");
    // Third expression of the case. The reference therefore holds three values per update, read
    // back below as 3 * number, + 1 and + 2.
    expressions.push_back("numpy.float32(" + std::to_string(n % 4 ? n % 4 : 4) +
                          ")*numpy.float32(1e-6)*numpy.float32(250)");
  }
  const std::vector<float> reference = NumpyFloat32(expressions);
  uint32_t number = 0;
  g_log.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(number);
    // A raw update is seven bytes: a flag word, the two signed counts and the status byte.
    Fast(StructPack("'<HhhB', 0, " + std::to_string(c.a) + ", " + std::to_string(c.b) + ", " +
                    std::to_string(c.status)));
    KEL_DataQ24 data;
    // Fast updates call no handler, so the result has to be fetched from the latest data.
    board->GetLatestData(&data);
    EXPECT_EQ(data.sampleNumber(), number);
    EXPECT_EQ(data.triggerCount(), number);
    EXPECT_EQ(data.status(), c.status);
    // The tolerance check guards against hand-written times; the bit check below then pins the
    // exact float32 arithmetic.
    EXPECT_NEAR(data.integrationTime(), expectedTimes[number], 1e-9);
    EXPECT_EQ(Bits(data.current(0)), Bits(reference[3 * number]));
    EXPECT_EQ(Bits(data.current(1)), Bits(reference[3 * number + 1]));
    EXPECT_EQ(Bits(data.integrationTime()), Bits(reference[3 * number + 2]));
    ++number;
  }
  EXPECT_TRUE(g_log.all().empty()) << "fast updates deliver nothing";

  // No new sample: only the status byte.
  KEL_DataQ24 before;
  board->GetLatestData(&before);
  // Bit 0x4000 says the counts are not a new sample. The two fives must be ignored and the sample
  // number must stand still; byte 16 is the status.
  Fast(StructPack("'<HhhB', 0x4000, 5, 5, 0x77"));
  KEL_DataQ24 after;
  board->GetLatestData(&after);
  Bytes expected(before.bytes, before.bytes + 32);
  expected[16] = 0x77;
  EXPECT_EQ(Bytes(after.bytes, after.bytes + 32), expected);

  // A capacitor byte from the board beyond the two tables keeps the currents.
  ASSERT_EQ(Output(OutputRecord(7, 0.001f, 1, 0)).Status, None);
  // The sample still counts although its currents cannot be converted: numbers 0 to 4 came from
  // the table and the update without a sample took none, so this one is 5.
  Fast(StructPack("'<HhhB', 0, 9, 9, 0x01"));
  board->GetLatestData(&after);
  EXPECT_EQ(after.current(0), before.current(0));
  EXPECT_EQ(after.current(1), before.current(1));
  EXPECT_EQ(after.sampleNumber(), 5u);
  EXPECT_EQ(after.integrationTime(), 0.001f) << "one sub-sample: the period";
  EXPECT_EQ(after.status(), 0x01);

  // Capacitor 1 uses the second factor and pair.
  ASSERT_EQ(Output(OutputRecord(1, 0.001f, 1, 0)).Status, None);
  Fast(StructPack("'<HhhB', 0, 4, -4, 0"));
  board->GetLatestData(&after);
  // The gains 0.5 and 0.25 are applied with a minus sign, so positive counts give a negative
  // current: 4 * 3.05e-13 * -0.5 is about -6.1e-13 A, and the second channel with -4 counts comes
  // out positive.
  EXPECT_EQ(after.current(0), 4 * board->RangeFactor(1) * -0.5f);
  EXPECT_EQ(after.current(1), -4 * board->RangeFactor(1) * -0.25f);

  // Another length is corrupt and changes nothing.
  board->GetLatestData(&before);
  // One byte longer than a valid update of seven.
  Fast(Bytes(8, 0));
  board->GetLatestData(&after);
  EXPECT_EQ(Bytes(after.bytes, after.bytes + 32), Bytes(before.bytes, before.bytes + 32));
}

TEST_F(Q24Test, TheRingFollowsTheTriggerPointsAndItsPushRule) {
  // A ring is made for 2 points or more, with at most 65535 places; 0, 1 and 0xFFFFFFFF mean no
  // ring. The steps run in sequence, so they also cover removing a ring and making one again, and
  // the last leaves the 5 places used below.
  struct Step {
    uint32_t points;
    unsigned capacity;
  } steps[] = {{100, 100}, {1, 0}, {0, 0}, {0xFFFFFFFF, 0}, {100000, 65535}, {5, 5}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.points);
    ASSERT_EQ(Output(OutputRecord(0, 0.01f, 1, s.points)).Status, None);
    EXPECT_EQ(board->BufferCapacity(), s.capacity);
    // Making a ring marks the data type as changed even though no sample has arrived.
    EXPECT_EQ(board->dataTypeChanged(static_cast<KEL_DataTypes>(Q24::kDataType)), s.capacity != 0);
  }
  // Points 5: rising numbers below 5 are kept; a repeat, a fall, 5 itself are not.
  for (uint32_t number : {1u, 2u, 2u, 1u, 3u, 5u, 4u}) ASSERT_EQ(Data(Sample(number)).Status, None);
  EXPECT_EQ(board->BufferedSamples(), 3u);
  // Unchanged points keep the ring and its samples.
  ASSERT_EQ(Output(OutputRecord(1, 0.02f, 2, 5)).Status, None);
  EXPECT_EQ(board->BufferedSamples(), 3u);

  DeviceData item;
  item.type = static_cast<KEL_DataTypes>(Q24::kDataType);
  unsigned size = 0;
  std::vector<uint32_t> served;
  KEL_Error answer;
  // A call takes the oldest sample out before it answers. The ring then holds 2, 1 and 0 samples,
  // so the answers are KEL_MoreQueued twice and None once; the fourth call finds nothing and ends
  // the loop.
  while ((answer = board->dataByType(&item, &size)) != KEL_DataNotCollected) {
    served.push_back(static_cast<KEL_DataQ24*>(item.bytes)->sampleNumber());
    EXPECT_EQ(answer, board->BufferedSamples() ? KEL_MoreQueued : None);
    EXPECT_EQ(size, 32u);
  }
  EXPECT_EQ(served, (std::vector<uint32_t>{1, 2, 3}));
  // The failed call that ended the loop left item pointing at sample 3. Returning it puts it back
  // into the ring, which also gives INITIATE something to empty.
  EXPECT_EQ(board->returnDataByType(&item), None) << "the last loan goes back";
  EXPECT_EQ(board->BufferedSamples(), 1u);

  // INITIATE empties the ring and zeroes the data; the ring stays.
  KEL_Return result;
  ASSERT_TRUE(board->Initiate(&result));
  EXPECT_EQ(board->BufferedSamples(), 0u);
  EXPECT_EQ(board->BufferCapacity(), 5u);
  KEL_DataQ24 data;
  board->GetLatestData(&data);
  EXPECT_EQ(Bytes(data.bytes, data.bytes + 32), Bytes(32, 0));

  // Without a ring the latest record is served and a return re-arms it.
  ASSERT_EQ(Output(OutputRecord(0, 0.01f, 1, 1)).Status, None);
  ASSERT_EQ(Data(Sample(9)).Status, None);
  // Asking clears the mark, so the second query is false until the record is returned.
  EXPECT_TRUE(board->dataTypeChanged(item.type));
  EXPECT_FALSE(board->dataTypeChanged(item.type));
  ASSERT_EQ(board->dataByType(&item, &size), None);
  EXPECT_EQ(static_cast<KEL_DataQ24*>(item.bytes)->sampleNumber(), 9u);
  EXPECT_EQ(board->returnDataByType(&item), None);
  EXPECT_TRUE(board->dataTypeChanged(item.type));
  item.type = static_cast<KEL_DataTypes>(Q24::kBufferedDataType);
  EXPECT_EQ(board->dataByType(&item, &size), KEL_NotSupported);
}

// Needs no fixture and no controller: nothing is sent, and the check covers the state right after
// construction, before a data status has arrived.
TEST(Q24Status, TheDataStatusByteInTheHighWord) {
  Q24 board("q24", 2, nullptr);
  EXPECT_EQ(board.status() >> 16, 0u);
}

}  // namespace q24test_cpp

#undef BOTH
