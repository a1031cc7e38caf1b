// The Q19 current integrator: its own commands and their return values,
// the two names of its monitor command, its traced replies and typed data.

#include <gtest/gtest.h>

#include <functional>

#include "Q19.h"
#include "QSeriesRig.h"

namespace q19test_cpp {

using namespace qseriestest;

namespace {

using Q19Test = QSeriesTest<Probe<Q19>>;

using Sync = std::function<bool(Q19&, KEL_Return*)>;
using Async = std::function<bool(Q19&, KELMessagePriority, void (*)(KEL_Return))>;

// Expands to two lambdas separated by a comma, so one use fills both the sync and the async field
// of a Case. The arguments must end in a comma, because the result pointer or the priority follows
// them directly: BOTH(SetAveraging, 4, 9, ) calls SetAveraging(4, 9, r) and SetAveraging(4, 9, p,
// c).
#define BOTH(Method, ...)                                        \
  [](Q19& b, KEL_Return* r) { return b.Method(__VA_ARGS__ r); }, \
      [](Q19& b, KELMessagePriority p, void (*c)(KEL_Return)) {  \
        return b.Method(__VA_ARGS__ p, c);                       \
      }

// These values are repeated as text in the pack string of the last case below; change both
// together.
const float kFirst[4] = {1.5f, -2.0f, 0.25f, 8.0f};
const float kSecond[4] = {3.0f, 4.5f, -0.5f, 1e-3f};

}  // namespace

TEST_F(Q19Test, OwnCommandsCarryTheirBytesAndTheirReturnValues) {
  struct Case {
    unsigned char code;
    const char* syncName;
    const char* asyncName;
    const char* pack;
    Sync sync;
    Async async;
    // What the two calls return while the controller refuses to send: true means the method hides
    // the refusal from its caller.
    bool syncAlwaysTrue;
    bool asyncAlwaysTrue;
  } cases[] = {
      {2, "CALIBRATIONCHARGESOURCE", "CALIBRATIONCHARGESOURCE", "'<BB', 1, 0",
       BOTH(SetCalibrationCurrent, true, ), false, false},
      {5, "CONFIGUREAVERAGING", "CONFIGUREAVERAGING", "'<BB', 4, 9", BOTH(SetAveraging, 4, 9, ),
       false, true},
      {8, "CONFIGUREGATEINTERNALPERIOD", "CONFIGUREGATEINTERNALPERIOD", "'<f', 0.02",
       BOTH(SetIntegrationPeriod, 0.02f, ), false, false},
      {9, "CONFIGUREGATEINTERNALRANGE", "CONFIGUREGATEINTERNALRANGE", "'<f', 2e-10",
       BOTH(SetRange, 2e-10f, ), false, false},
      {11, "CONFIGUREHIVOLTAGEEXTERNALMAXVALUE", "CONFIGUREHIVOLTAGEEXTERNALMAXVALUE", "'<h', -300",
       BOTH(SetExternalBiasMax, -300, ), false, false},
      {12, "CONFIGUREHIVOLTAGEEXTERNALVOLTS", "CONFIGUREHIVOLTAGEEXTERNALVOLTS", "'<h', 42",
       BOTH(SetExternalBias, 42, ), false, false},
      {13, "CONFIGURMONITOR", "CONFIGUREMONITOR", "'<BB', 2, 0", BOTH(SetMonitor, 2, ), false,
       false},
      {15, "FETCHEXTERNAL", "FETCHEXTERNAL", "'<H', 0", BOTH(GetExternalBias, ), false, false},
      {16, "FETCHDIGITAL", "FETCHDIGITAL", "'<H', 0", BOTH(GetDigital, ), false, false},
      {17, "CONFIGUREPOSITION", "CONFIGUREPOSITION", "'<hB', -5, 2", BOTH(SetPosition, -5, 2, ),
       false, true},
      {18, "CONFIGURERESOLUTION", "CONFIGURERESOLUTION", "'<BB', 3, 0", BOTH(SetResolution, 3, ),
       false, true},
      {19, "CONFIGUREFREQUENCY", "CONFIGUREFREQUENCY", "'<BB', 1, 0", BOTH(SetFrequencyMode, 1, ),
       false, true},
      {20, "CALIBRATIONCOMPENSATIONFACTORS", "CALIBRATIONCOMPENSATIONFACTORS",
       "'<Bffffffff', 1, 1.5, -2.0, 0.25, 8.0, 3.0, 4.5, -0.5, 1e-3",
       BOTH(SetCalibrationCompensationFactors, true, kFirst, kSecond, ), false, true},
  };
  // The external bias read needs a reply of exactly 22 bytes, otherwise its Status would be
  // KEL_CorruptMessage and the check for None in the loop would fail.
  answers.set(15, Bytes(22, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.syncName);
    // The text holds the arguments of Python's struct.pack. '<' means little-endian without
    // padding, so "'<hB', -5, 2" becomes the three bytes FB FF 02.
    const Bytes payload = StructPack(c.pack);
    KEL_Return result;
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.name, c.syncName);
    EXPECT_EQ(sent.type, KEL_MessageBoardDevice);
    EXPECT_EQ(sent.payload, payload);
    // Without clearing, the record of an earlier case would satisfy waitCount(1) at once and
    // LastSent() could still show the synchronous command.
    g_log.clear();
    ASSERT_TRUE(c.async(*board, KEL_PriorityLow, &Record));
    ASSERT_TRUE(g_log.waitCount(1));
    EXPECT_EQ(LastSent().name, c.asyncName);
    EXPECT_EQ(LastSent().payload, payload);
    rig.controller->refuse = true;
    EXPECT_EQ(c.sync(*board, &result), c.syncAlwaysTrue);
    EXPECT_EQ(c.async(*board, KEL_PriorityLow, nullptr), c.asyncAlwaysTrue);
    rig.controller->refuse = false;
  }
  // One flag byte and eight floats: 1 + 8 * 4 = 33. Index 12 is the last row, so a row inserted
  // before it moves this check to another command.
  EXPECT_EQ(StructPack(cases[12].pack).size(), 33u);
  KEL_Return result;
  // The controller accepts commands again here, so the false comes from the null table.
  EXPECT_FALSE(board->SetCalibrationCompensationFactors(true, nullptr, kSecond, &result));
}

TEST_F(Q19Test, RepliesOfTheWrongLengthAreTracedAndChangeNothing) {
  TraceCapture trace;
  answers.set(KELBoard::GETVALUE, Bytes(28, 7));
  KEL_Return result;
  ASSERT_TRUE(board->GetValue(&result));
  ASSERT_EQ(result.Status, None);
  // One byte too many and another fill value, so a stored reply would show up as nines instead of
  // the sevens read before.
  answers.set(KELBoard::GETVALUE, Bytes(29, 9));
  unsigned char copy[28] = {};
  result.Data = copy;
  // The call itself still succeeds; the bad length is reported in Status.
  ASSERT_TRUE(board->GetValue(&result));
  EXPECT_EQ(result.Status, KEL_CorruptMessage);
  EXPECT_TRUE(trace.has("ProcessBoardValue size 29 does not match expected size 28"));
  DeviceData item;
  item.type = static_cast<KEL_DataTypes>(Q19::kValueType);
  unsigned size = 0;
  ASSERT_EQ(board->dataByType(&item, &size), None);
  EXPECT_EQ(Bytes(static_cast<uint8_t*>(item.bytes), static_cast<uint8_t*>(item.bytes) + 28),
            Bytes(28, 7));
  EXPECT_TRUE(trace.has("dataByType"));

  // A data reply without its header is traced, stamped and numbered.
  Bytes reply(30);
  // A rising pattern makes a shifted or truncated copy visible. The 42 bytes of data are a 12-byte
  // header followed by these 30.
  for (unsigned k = 0; k < 30; ++k) reply[k] = static_cast<uint8_t>(k);
  unsigned char data[42] = {};
  ASSERT_EQ(Data(reply, data).Status, None);
  EXPECT_TRUE(trace.has("No header"));
  // The header's number at offset 8 is taken from the first four reply bytes: 00 01 02 03 read
  // little-endian gives 0x03020100 in both places.
  EXPECT_EQ(KELRecordLE32(data + 8), KELRecordLE32(data + 12));
  EXPECT_EQ(Bytes(data + 12, data + 42), reply);
  KEL_DataQ19 latest;
  board->GetLatestData(&latest);
  EXPECT_EQ(Bytes(latest.bytes, latest.bytes + 42), Bytes(data, data + 42));

  // The external bias comes back as a configuration-sized record.
  answers.set(15, Bytes(22, 3));
  // A new result drops the copy pointer and the status left by the value reads.
  result = KEL_Return();
  ASSERT_TRUE(board->GetExternalBias(&result));
  EXPECT_EQ(result.DataType, Q19::kConfigurationType);
  // One byte short: the type is withdrawn together with the data, so a caller cannot take the
  // error for a configuration record.
  answers.set(15, Bytes(21, 3));
  ASSERT_TRUE(board->GetExternalBias(&result));
  EXPECT_EQ(result.Status, KEL_CorruptMessage);
  EXPECT_EQ(result.DataType, KEL_DataNone);
  item.type = static_cast<KEL_DataTypes>(Q19::kBufferedDataType);
  EXPECT_EQ(board->dataByType(&item, &size), KEL_NotSupported);
}

}  // namespace q19test_cpp

#undef BOTH
