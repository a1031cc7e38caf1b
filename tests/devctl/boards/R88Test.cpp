// The R88 electrometer: its commands byte for byte, its wires, the 32
// currents, the corrupt-data notice and its external-bias read.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ModelRig.h"
#include "R88.h"

namespace r88test_cpp {

using namespace modeltest;

namespace {

// Drives an R88 board against a fake controller and compares the traffic with bytes packed the way
// Python's struct.pack does it. A command called on the board is recorded by the controller, which
// gives back a prepared answer; the board hands that to the caller's KEL_Return, to a callback or
// to its channels. An answer therefore has to be prepared before the call that fetches it. The
// wire-name test needs no controller and builds channels on a board of its own. At the end of a
// fixture test the board is shut down before its channel collection is cleared.
class R88Test : public ModelTest<R88> {
 protected:
  // The board stops first: it keeps its channels' notices until it goes.
  void TearDown() override {
    board->Shutdown();
    KELChannel::ClearKELChannelCollection(board);
  }
};

using R88Sync = std::function<bool(R88&, KEL_Return*)>;
using R88Async = std::function<bool(R88&, KELMessagePriority, void (*)(KEL_Return))>;

// Expands to two lambdas with a comma between them, so one use fills both the sync and the async
// field of a row. The arguments bring their own trailing comma: BOTH(ActuateRelay, true, ) gives
// b.ActuateRelay(true, r) and b.ActuateRelay(true, p, c), while BOTH(RecallCalibration, ) leaves
// nothing before r.
#define BOTH(Method, ...)                                        \
  [](R88& b, KEL_Return* r) { return b.Method(__VA_ARGS__ r); }, \
      [](R88& b, KELMessagePriority p, void (*c)(KEL_Return)) {  \
        return b.Method(__VA_ARGS__ p, c);                       \
      }

}  // namespace

// Codes 7 and 8 each stand in two rows with different payloads, so the code alone does not settle
// the layout. The cast on 12 picks the SetRange overload that packs two bytes; the float overload
// packs a float and a byte. Values go low byte first: -1000 is sent as 18 FC.
TEST_F(R88Test, CommandsCarryCodeNameAndPayloadInBothForms) {
  struct Case {
    unsigned char code;
    const char* name;
    const char* pack;
    R88Sync sync;
    R88Async async;
  } cases[] = {
      {1, "ActuateRelay", "'<BB', 1, 0", BOTH(ActuateRelay, true, )},
      {2, "CalibrationInternal", "'<BB', 0, 0", BOTH(Calibrate, false, )},
      {3, "CalibrationSource", "'<BB', 9, 0", BOTH(SetCalibrationSource, 9, )},
      {4, "CalibrationRcl", "'<H', 0", BOTH(RecallCalibration, )},
      {5, "CalibrationSave", "'<H', 0", BOTH(SaveCalibration, )},
      {6, "ConfigureGateExternalPolarity", "'<BB', 1, 0", BOTH(SetGatePolarity, true, )},
      {7, "ConfigureGateInternalPeriod", "'<f', 0.25", BOTH(SetPeriod, 0.25f, )},
      {7, "ConfigureGateInternalPeriod", "'<fB', 1.5, 3", BOTH(SetAcquisitionTime, 1.5f, 3, )},
      {8, "ConfigureGateInternalRange", "'<BB', 12, 0",
       BOTH(SetRange, static_cast<unsigned char>(12), )},
      {8, "ConfigureGateInternalRange", "'<fB', 2e-9, 1", BOTH(SetRange, 2e-9f, 1, )},
      {9, "ConfigureHiVoltageExternalMaxValue", "'<h', -1000",
       BOTH(SetBiasMax, static_cast<short>(-1000), )},
      {10, "ConfigureHiVoltageExternalVolts", "'<h', 350",
       BOTH(SetBias, static_cast<short>(350), )},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEL_Return result;
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.name, c.name);
    EXPECT_EQ(sent.type, KEL_MessageBoardDevice);
    EXPECT_EQ(sent.payload, StructPack(c.pack));
    // Emptied so that the wait below is met by this row's callback and not by an earlier one.
    g_log.clear();
    ASSERT_TRUE(c.async(*board, KEL_PriorityLow, &Record));
    ASSERT_TRUE(WaitCallbacks(1));
    EXPECT_EQ(LastSent().code, c.code);
    EXPECT_EQ(LastSent().payload, StructPack(c.pack));
    EXPECT_EQ(LastSent().priority, KEL_PriorityLow);
  }
}

TEST(R88Channels, WireNamesResolveOrAreRefusedWithTheR88XText) {
  R88 board("r88", 2, nullptr);
  struct Case {
    const char* wire;
    bool accepted;
    // The defaults let a refused row stop after its second value.
    R88Channel::Kind kind = {};
    bool input = {};
    int hardware = {};
  } cases[] = {
      {"analog_in_32", true, R88Channel::None, true, 31},
      {"analog_in_1", true, R88Channel::None, true, 0},
      {"analog_in_33", false},
      {"analog_window_4", true, R88Channel::None, true, 3},  // "in" inside a word
      {"analog_out_range", true, R88Channel::Range, false, -1},
      {"analog_out_bias", true, R88Channel::Bias, false, -1},
      {"analog_x_1", false},
      {"digital_in_1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    XMLNode element = XMLNode::createXMLTopNode("channel");
    element.addAttribute("name", "ch");
    element.addAttribute("wire", c.wire);
    if (!c.accepted) {
      try {
        // The delete frees the channel if a wire is accepted against expectation; normally the
        // throw comes first.
        delete KELChannel::CreateIndividualChannelFromXml(&board, element);
        ADD_FAILURE() << "accepted";
      } catch (const char* text) {
        EXPECT_EQ(std::string(text),
                  std::string("Invalid wire assignment in R88X channel ch : ") + c.wire);
      }
      continue;
    }
    std::unique_ptr<KELChannel> channel(
        KELChannel::CreateIndividualChannelFromXml(&board, element));
    auto* r88 = dynamic_cast<R88Channel*>(channel.get());
    ASSERT_NE(r88, nullptr);
    EXPECT_EQ(r88->kind(), c.kind);
    // Input numbers count from 1 on the wire and from 0 in hardware, so analog_in_32 is 31. The -1
    // in the output rows is a filler that is not compared.
    if (c.kind == R88Channel::None) {
      EXPECT_EQ(r88->GetHardwareChannelNumber(), c.hardware);
    }
    // Writes go only through the output kinds.
    KELChannel::KELChannelData value{};
    if (c.input) {
      EXPECT_FALSE(r88->SetValue(value));
    }
  }
}

TEST_F(R88Test, CurrentsReadTheirBytesAndACorruptRecordStillNotifies) {
  XMLNode element = XMLNode::parseString(
      "<board><channels><channel name='c32' wire='analog_in_32'/>"
      "<channel name='c1' wire='analog_in_1'/></channels></board>");
  KELChannel::CreateChannelFromXml(board, element);
  KELChannel* c32 = nullptr;
  KELChannel* c1 = nullptr;
  // Picked by name, so the order of the collection does not matter.
  for (KELChannel* c : KELChannel::GetKELChannelCollection(board))
    (std::strcmp(c->GetName(), "c32") == 0 ? c32 : c1) = c;
  ASSERT_TRUE(c32 && c1);
  Bytes data(150, 0);
  data[16] = 0x0A;
  Bytes last = StructPack("'<f', 7.25");
  // The currents are consecutive four-byte floats from offset 22: input 32 lies at 22 + 31 * 4 =
  // 146 and ends the 150-byte record.
  std::copy(last.begin(), last.end(), data.begin() + 146);
  Bytes first = StructPack("'<f', -1.5");
  std::copy(first.begin(), first.end(), data.begin() + 22);
  AnswerWith(KELBoard::SENDIO, data);
  KEL_Return result;
  ASSERT_TRUE(board->GetData(&result));
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(result.DataType, R88::kDataType);
  ASSERT_TRUE(PollFor([&] { return c32->GetNewValueAvailable(); }));
  EXPECT_EQ(c32->GetRawUnits().value.analog, 7.25f);
  EXPECT_EQ(c1->GetRawUnits().value.analog, -1.5f);
  // Byte 16 of the record shows up from bit 16 of the status upwards.
  EXPECT_EQ(board->status() >> 16, 0x0Au);

  // One byte short of a full record. The filler differs from the earlier data, so any of it copied
  // into the record would show in the value read below.
  AnswerWith(KELBoard::SENDIO, Bytes(149, 0xEE));
  ASSERT_TRUE(board->GetData(&result));
  EXPECT_EQ(result.Status, KEL_CorruptMessage);
  ASSERT_TRUE(PollFor([&] { return c32->GetNewValueAvailable(); }));
  EXPECT_EQ(c32->GetRawUnits().value.analog, 7.25f) << "the data it had";

  AnswerWith(13, StructPack("'<h', -300"));
  unsigned char bias[2] = {};
  // Starts afresh so that the corrupt status and the old data type cannot pass for this reply's.
  // Data must point to room for the two bytes of the answer.
  result = KEL_Return();
  result.Data = bias;
  ASSERT_TRUE(board->GetExternalBias(&result));
  EXPECT_EQ(result.DataType, R88::kExternalBiasType);
  EXPECT_EQ(Bytes(bias, bias + 2), StructPack("'<h', -300"));
  EXPECT_EQ(LastSent().name, "FetchExternal");
  // No typed data for an update poster.
  DeviceData item;
  item.type = static_cast<KEL_DataTypes>(R88::kDataType);
  unsigned size = 0;
  EXPECT_EQ(board->dataByType(&item, &size), KEL_NotSupported);
}

}  // namespace r88test_cpp

#undef BOTH
