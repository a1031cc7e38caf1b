// The Q13 current integrator: its own commands, read-backs handed on
// unkept, two calibration tables, the shortened data reply and the periodic
// reads.

#include <gtest/gtest.h>

#include <functional>

#include "Q13.h"
#include "QSeriesRig.h"

namespace q13test_cpp {

using namespace qseriestest;

namespace {

using Q13Test = QSeriesTest<Probe<Q13>>;

using Sync = std::function<bool(Q13&, KEL_Return*)>;
using Async = std::function<bool(Q13&, KELMessagePriority, void (*)(KEL_Return))>;

// Makes the synchronous and the asynchronous lambda for two neighbouring fields of a row.
// Arguments must end in a comma, since r or p follows them directly: BOTH(SetExternalBias, 150, )
// calls b.SetExternalBias(150, r), and BOTH(GetPressure, ) calls b.GetPressure(r).
#define BOTH(Method, ...)                                        \
  [](Q13& b, KEL_Return* r) { return b.Method(__VA_ARGS__ r); }, \
      [](Q13& b, KELMessagePriority p, void (*c)(KEL_Return)) {  \
        return b.Method(__VA_ARGS__ p, c);                       \
      }

// A 38-byte output record, all zero but for the trigger points at offset 16.
Bytes OutputRecord(uint32_t points) {
  Bytes output(38, 0);
  PutU32(output, 16, points);
  return output;
}

// Which typed handler ran, in order.
class Observer : public Q13Application {
 public:
  bool ProcessBoardTemperature(KEL_TemperatureQ13*) override { return add("temperature"); }
  bool ProcessBoardPressure(KEL_PressureQ13*) override { return add("pressure"); }
  bool ProcessExternalBias(KEL_ExternalBiasQ13*) override { return add("external bias"); }
  bool ProcessSignalBias(KEL_SignalBiasQ13*) override { return add("signal bias"); }
  // Locked because the board's thread can append while the test thread clears or copies the list.
  bool add(const char* name) {
    std::lock_guard<std::mutex> guard(mutex);
    seen.push_back(name);
    return true;
  }
  void clear() {
    std::lock_guard<std::mutex> guard(mutex);
    seen.clear();
  }
  // Returns a copy, so the caller can compare it without holding the lock.
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> guard(mutex);
    return seen;
  }
  std::mutex mutex;
  std::vector<std::string> seen;
};

}  // namespace

TEST_F(Q13Test, OwnCommandsCarryTheirBytesAndTheirReturnValues) {
  struct Case {
    unsigned char code;
    const char* name;
    // The "<" in the formats means little-endian without padding: "'<HHH', 1, 2, 65535" gives 01
    // 00 02 00 FF FF, and "'<Bf'" is 5 bytes, not 8.
    const char* pack;
    Sync sync;
    Async async;
    // What the synchronous form returns when the controller refuses the command. SetResetTime
    // returns true even then, so its result does not show that anything was sent; the other rows
    // return false.
    bool syncAlwaysTrue;
  } cases[] = {
      {2, "CALIBRATIONCHARGESOURCE", "'<BB', 1, 0", BOTH(SetCalibrationCurrent, true, ), false},
      {10, "CONFIGUREGATEINTERNALRESET", "'<HHH', 1, 2, 65535", BOTH(SetResetTime, 1, 2, 65535, ),
       true},
      {11, "CONFIGUREHIVOLTAGEEXTERNALMAXVALUE", "'<h', -2000", BOTH(SetExternalBiasMax, -2000, ),
       false},
      {12, "CONFIGUREHIVOLTAGEEXTERNALVOLTS", "'<h', 150", BOTH(SetExternalBias, 150, ), false},
      {13, "CONFIGUREHIVOLTAGESIGNALMAXVALUE", "'<h', 900", BOTH(SetSignalBiasMax, 900, ), false},
      {14, "CONFIGUREHIVOLTAGESIGNALVOLTS", "'<h', -90", BOTH(SetSignalBias, -90, ), false},
      {16, "FETCHMONITOR", "'<H', 0", BOTH(GetMonitorVoltage, ), false},
      {17, "FETCHPRESSURE", "'<H', 0", BOTH(GetPressure, ), false},
      {18, "FETCHTEMPERATURE", "'<H', 0", BOTH(GetTemperature, ), false},
      {19, "FETCHEXTERNAL", "'<H', 0", BOTH(ReadExternalBias, ), false},
      {20, "FETCHSIGNAL", "'<H', 0", BOTH(GetSignalBias, ), false},
      {21, "FETCHDIGITAL", "'<H', 0", BOTH(GetDigital, ), false},
      {22, "CALIBRATIONCHARGEGAINEXTERNAL", "'<Bf', 3, 2.5e-12",
       BOTH(CalibrateExternal, 3, 2.5e-12f, ), false},
      {23, "CALIBRATIONCHARGEGAINFACTORY", "'<H', 0", BOTH(CalibrateFactory, ), false},
  };
  // Codes 16 to 20 are the reads whose replies must be exactly 4 bytes; any other length would
  // make the None check below fail.
  for (unsigned char code = 16; code <= 20; ++code) answers.set(code, Bytes(4, 0));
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
    ASSERT_TRUE(c.async(*board, KEL_PriorityLow, &Record));
    ASSERT_TRUE(g_log.waitCount(1));
    EXPECT_EQ(LastSent().payload, payload);
    // Set only after the accepted calls have been checked, and taken back at the end of the row,
    // or each later row would be refused as well. The asynchronous form returns false for all
    // rows, and no callback is passed as none is awaited.
    rig.controller->refuse = true;
    EXPECT_EQ(c.sync(*board, &result), c.syncAlwaysTrue);
    EXPECT_FALSE(c.async(*board, KEL_PriorityLow, nullptr));
    rig.controller->refuse = false;
  }
}

TEST_F(Q13Test, ReadBacksAreHandedOnWithTheirTypesAndOnlyTheBiasIsKept) {
  Observer observer;
  board->setApplicationSubscriber(&observer);
  struct Case {
    const char* name;
    unsigned char code;
    uint32_t type;
    Sync sync;
    const char* handler;  // null: none
  } cases[] = {
      {"monitor", 16, 91, [](Q13& b, KEL_Return* r) { return b.GetMonitorVoltage(r); }, nullptr},
      {"pressure", 17, 90, [](Q13& b, KEL_Return* r) { return b.GetPressure(r); }, "pressure"},
      {"temperature", 18, 89, [](Q13& b, KEL_Return* r) { return b.GetTemperature(r); },
       "temperature"},
      {"external bias", 19, 87, [](Q13& b, KEL_Return* r) { return b.ReadExternalBias(r); },
       "external bias"},
      {"signal bias", 20, 88, [](Q13& b, KEL_Return* r) { return b.GetSignalBias(r); },
       "signal bias"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    observer.clear();
    // The first byte repeats the command code, which marks whose reply a record came from; the
    // check for 19 after the loop relies on it.
    answers.set(c.code, Bytes{c.code, 2, 3, 4});
    unsigned char copy[4] = {};
    KEL_Return result;
    result.Data = copy;
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    EXPECT_EQ(result.DataType, c.type);
    EXPECT_EQ(Bytes(copy, copy + 4), (Bytes{c.code, 2, 3, 4}));
    // One byte too many. The result is made new first, so the status and type of the good reply
    // cannot pass for this one's, and its null Data keeps the copy out of play.
    answers.set(c.code, Bytes(5, 0));
    result = KEL_Return();
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, KEL_CorruptMessage);
    EXPECT_EQ(result.DataType, KEL_DataNone);
    // The observer heard the first reply before the board took the second.
    if (c.handler)
      EXPECT_EQ(observer.all(), std::vector<std::string>{c.handler});
    else
      EXPECT_TRUE(observer.all().empty());
  }
  // Done before the observer goes out of scope, as the board belongs to the fixture.
  DetachObserver();
  DeviceData item;
  unsigned size = 0;
  item.type = static_cast<KEL_DataTypes>(Q13::kExternalBiasType);
  ASSERT_EQ(board->dataByType(&item, &size), None);
  // Still the first byte of the good reply: the 5-byte reply that followed was all zeros and did
  // not replace it.
  EXPECT_EQ(static_cast<uint8_t*>(item.bytes)[0], 19);
  for (uint32_t unkept : {88u, 89u, 90u, 91u, 86u}) {
    item.type = static_cast<KEL_DataTypes>(unkept);
    EXPECT_EQ(board->dataByType(&item, &size), KEL_NotSupported) << unkept;
  }
  // The output is served whole.
  ASSERT_EQ(Output(OutputRecord(0)).Status, None);
  item.type = static_cast<KEL_DataTypes>(Q13::kOutputType);
  ASSERT_EQ(board->dataByType(&item, &size), None);
  EXPECT_EQ(size, 38u);
}

TEST_F(Q13Test, OneExpiryQueuesTheFourReadsInOrderAtLowPriority) {
  for (unsigned char code = 17; code <= 20; ++code) answers.set(code, Bytes(4, 0));
  board->SetHVUpdatePeriod(50);
  // Code 20 is the last read of a round, so seeing it means a whole round has gone out before the
  // period is set to 0.
  ASSERT_TRUE(rig.controller->waitSent(20, 1));
  board->SetHVUpdatePeriod(0);
  // A round under way finishes before the board's thread handles this reply.
  KEL_Return result;
  ASSERT_TRUE(board->GetValue(&result));
  std::vector<FakeController::Sent> sent;
  for (const FakeController::Sent& s : rig.controller->sent())
    if (s.code != KELBoard::GETVALUE) sent.push_back(s);
  // Whatever the number of expiries, each queued exactly these four in turn.
  ASSERT_GE(sent.size(), 4u);
  // A remainder would mean a round was cut short or a read was queued twice. Two expiries give 8
  // entries, and entry 5 is compared with order[1], code 18.
  ASSERT_EQ(sent.size() % 4, 0u);
  const unsigned char order[4] = {19, 18, 17, 20};
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].code, order[i % 4]) << i;
    EXPECT_EQ(sent[i].priority, KEL_PriorityLow) << i;
  }
}

TEST_F(Q13Test, ShortenedDataRepliesKeepTheirTailAndCalibrationHasTwoTables) {
  Bytes reply(36);
  // Values 1 to 36, so each byte of the copy tells its place in the reply.
  for (unsigned k = 0; k < 36; ++k) reply[k] = static_cast<uint8_t>(k + 1);
  unsigned char copy[38] = {};
  ASSERT_EQ(Data(reply, copy).Status, None);
  // The reply is 2 bytes shorter than the 38-byte record. Its first 17 bytes stay in place and the
  // other 19 move up by two, so reply[17], value 18, lands at copy[19]. Bytes 17 and 18 of the
  // copy lie in the gap and are not checked.
  EXPECT_EQ(Bytes(copy, copy + 17), Bytes(reply.begin(), reply.begin() + 17));
  EXPECT_EQ(Bytes(copy + 19, copy + 38), Bytes(reply.begin() + 17, reply.end()));

  for (unsigned char index : {0, 1, 2}) {
    SCOPED_TRACE(static_cast<int>(index));
    // Each table is filled with its index plus one, which tells them apart once they sit side by
    // side.
    answers.set(KELBoard::GETCALIBRATION, Bytes(66, static_cast<uint8_t>(index + 1)));
    KEL_Return result;
    ASSERT_TRUE(board->GetCalibration(index, &result));
    // Index 2 names no table: the call still returns true, but the reply is reported as corrupt
    // although its length is right.
    EXPECT_EQ(result.Status, index < 2 ? None : KEL_CorruptMessage);
  }
  DeviceData item;
  item.type = static_cast<KEL_DataTypes>(Q13::kCalibrationType);
  unsigned size = 0;
  ASSERT_EQ(board->dataByType(&item, &size), None);
  ASSERT_EQ(size, 132u);
  // Two tables of 66 bytes make up the 132. Byte 65 ends the first, filled with 1, and byte 66
  // begins the second, filled with 2; the refused third reply has overwritten neither at that
  // seam.
  EXPECT_EQ(static_cast<uint8_t*>(item.bytes)[65], 1);
  EXPECT_EQ(static_cast<uint8_t*>(item.bytes)[66], 2);

  // The ring: made once by trigger points above 1, dropped by 0.
  ASSERT_EQ(Output(OutputRecord(4)).Status, None);
  // The capacity is 65535 although only 4 points were asked for, so it must not be read as the
  // point count.
  EXPECT_EQ(board->BufferCapacity(), 65535u);
  ASSERT_EQ(Output(OutputRecord(0)).Status, None);
  EXPECT_EQ(board->BufferCapacity(), 0u);
}

}  // namespace q13test_cpp

#undef BOTH
