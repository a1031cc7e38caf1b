// The Y8 board: its commands byte for byte, the bookkeeping of each reply,
// averaged fast I/O with its own polarity rule, ramps over eight channels,
// channels and creation from XML.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "IORig.h"
#include "Y8.h"

namespace y8test_cpp {

using namespace iotest;

namespace {

using Y8Test = IOTest<Y8>;

// Outputs 0 to 7 at `analog`, known (offset 33 at 0), buffering `count`.
Bytes OutputRecord(float analog, uint32_t count) {
  // The packed part is 1 + 8*4 + 4 + 4 = 41 bytes, and 28 zero bytes fill the record up to 69. The
  // float list is repeated inside the pack expression, so one number sets all eight outputs.
  return Concat({StructPack("'<B8ffI', 0x00, *([" + std::to_string(analog) + "] * 8), 0.0, " +
                            std::to_string(count)),
                 Bytes(28, 0)});
}

// A voltage command is one channel byte followed by a 4-byte float, so the value starts at offset
// 1. A payload of another size gives -999, which makes the caller's comparison fail instead of
// reading past the end.
float SentFloat(const FakeController::Sent& sent) {
  return sent.payload.size() == 5 ? KELRecordFloat(sent.payload.data() + 1) : -999.0f;
}

// A fast-I/O record: status, raw inputs, n, board byte, flags, time stamp, sums.
Bytes FastRecord(unsigned status, unsigned raw, unsigned n, unsigned flags, const char* sums) {
  // The layout is 1 + 1 + 2 + 1 + 1 + 4 + 4 + 32 = 46 bytes. The board byte and the time stamp are
  // fixed, so the cases differ just in status, inputs, sample count, flags and sums.
  return StructPack("'<BBHBBII8f', " + std::to_string(status) + ", " + std::to_string(raw) + ", " +
                    std::to_string(n) + ", 0x5A, " + std::to_string(flags) + ", 7, 500, " + sums);
}

}  // namespace

TEST_F(Y8Test, CommandsCarryCodeNameAndPayload) {
  // The pattern 3 * i wraps at 256 (i = 85 gives 255, i = 86 gives 2) and repeats no value within
  // 128 bytes, so a shifted or shortened copy can't compare equal.
  KEL_CalibrationY8 calibration;
  for (unsigned i = 0; i < KEL_CalibrationY8::kSize; ++i)
    calibration.bytes[i] = static_cast<unsigned char>(3 * i);
  // Each row pairs one synchronous call with the code, name and payload it must put on the wire.
  // Names are compared exactly, mixed case included, as in "ConfigurePeriod".
  struct Case {
    unsigned char code;
    const char* name;
    Bytes payload;
    std::function<bool(Y8&, KEL_Return*)> sync;
  } cases[] = {
      {1, "CALIBRATE", Bytes(calibration.bytes, calibration.bytes + 128),
       [&](Y8& b, KEL_Return* r) { return b.SetCalibration(calibration, r); }},
      {2, "CALIBRATECLEAR", StructPack("'<H', 0"),
       [](Y8& b, KEL_Return* r) { return b.ClearCalibration(r); }},
      {3, "CONFIGUREDIGITALPOLARITY", StructPack("'<BB', 7, 1"),
       [](Y8& b, KEL_Return* r) { return b.SetInputPolarity(7, 1, r); }},
      {4, "ConfigurePeriod", StructPack("'<f', 0.02"),
       [](Y8& b, KEL_Return* r) { return b.SetPeriod(0.02f, r); }},
      {7, "FETCHTEMPERATURE", StructPack("'<H', 0"),
       [](Y8& b, KEL_Return* r) { return b.GetTemperature(r); }},
      {8, "OUTPUTDIGITAL", StructPack("'<BB', 8, 255"),
       [](Y8& b, KEL_Return* r) { return b.SetDigital(8, 255, r); }},
      {10, "OUTPUTVOLTAGE", StructPack("'<Bf', 7, -9.5"),
       [](Y8& b, KEL_Return* r) { return b.SetAnalog(7, -9.5f, r); }},
      {13, "OUTPUTDIGITALMASK", StructPack("'<II', 4294967295, 0"),
       [](Y8& b, KEL_Return* r) { return b.SetDigitalMask(0xFFFFFFFFu, 0, r); }},
  };
  // The temperature command is the one here whose reply carries data, so its float is prepared
  // before the loop sends it.
  SetDeviceReply(Y8::FETCHTEMPERATURE, StructPack("'<f', 40"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEL_Return result;
    // This is an assertion because LastSent() says nothing about this row unless its own command
    // went through.
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    const FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.name, c.name);
    EXPECT_EQ(sent.payload, c.payload);
  }
  // The calibration from the first row is still served in full, although CALIBRATECLEAR was sent
  // right after it.
  EXPECT_EQ(Served(Y8::kCalibrationType), Bytes(calibration.bytes, calibration.bytes + 128));
  // SetInputPolarity(7, 1) left bit 7 set in the first configuration byte: 1 << 7 = 0x80.
  EXPECT_EQ(Served(Y8::kConfigurationType)[0], 0x80);
}

TEST_F(Y8Test, RepliesKeepWhatTheSentCommandChanged) {
  KEL_Return result;
  // Fetches a fresh copy of the output on each call, so a check sees the state after the latest
  // reply.
  auto digital = [&] {
    KEL_OutputY8 output;
    board->GetLatestOutput(&output);
    return output.digital();
  };
  // The rows build on each other and can't be reordered. Clearing bit 2 turns 0x3C into 0x38. The
  // mask row then replaces the low four bits: (0x38 & 0xF0) | (0xF5 & 0x0F) = 0x35, and bit 8 of
  // mask and value falls outside the byte. Channel 9 still succeeds but changes nothing.
  struct Case {
    const char* what;
    std::function<bool(KEL_Return*)> command;
    uint8_t digital;
  } cases[] = {
      {"bit 7 set", [&](KEL_Return* r) { return board->SetDigital(7, 1, r); }, 0x80},
      {"channel 8: the byte", [&](KEL_Return* r) { return board->SetDigital(8, 0x3C, r); }, 0x3C},
      {"channel 9: nothing", [&](KEL_Return* r) { return board->SetDigital(9, 0, r); }, 0x3C},
      {"bit 2 cleared", [&](KEL_Return* r) { return board->SetDigital(2, 0, r); }, 0x38},
      {"mask", [&](KEL_Return* r) { return board->SetDigitalMask(0x10F, 0x1F5, r); }, 0x35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.command(&result));
    EXPECT_EQ(result.Status, None);
    EXPECT_EQ(digital(), c.digital);
  }
  // 1.25 has an exact float form, so the value can be compared for equality after its trip through
  // the command.
  ASSERT_TRUE(board->SetAnalog(6, 1.25f, &result));
  KEL_OutputY8 output;
  board->GetLatestOutput(&output);
  EXPECT_EQ(output.analog(6), 1.25f);
  EXPECT_EQ(output.reported(), -1.0f) << "still not reported by the board";
}

TEST_F(Y8Test, FastIOAveragesTheSumsAndASetPolarityBitInverts) {
  KEL_Return result;
  // With polarity bit 0 set, input 0 is inverted in what follows: raw 0x01 reads as 0x00, raw 0x00
  // as 0x01 and raw 0x81 as 0x80.
  ASSERT_TRUE(board->SetInputPolarity(0, 1, &result));
  // The averages are worked out in single precision, each sum rounded to a float before it is
  // divided by 3, so that the loop can demand exact equality.
  const std::vector<float> expected = Float32s(
      "s=[1.5, -3.0, 1e6, 0.1, 7.0, -0.7, 2.0, 3.0]; r=[np.float32(x)/np.float32(3) for x in s]");
  ASSERT_EQ(expected.size(), 8u);
  // A row lists the state after its record, not the change. The ignored record leaves number 1 and
  // status 0x11 from the row before. The record without samples still counts as number 3 and
  // updates inputs and status, but keeps the analog values, as there is nothing to divide by.
  struct Case {
    const char* what;
    Bytes record;
    uint32_t number;
    uint8_t digital;
    uint8_t status;
    bool averaged;
  } cases[] = {
      {"three samples", FastRecord(0x11, 0x01, 3, 0, "1.5, -3.0, 1e6, 0.1, 7.0, -0.7, 2.0, 3.0"), 1,
       0x00, 0x11, true},
      {"flag bit 1: ignored", FastRecord(0x22, 0xF0, 3, 2, "*([9.0] * 8)"), 1, 0x00, 0x11, true},
      {"flag bit 0: used", FastRecord(0x33, 0x00, 3, 1, "1.5, -3.0, 1e6, 0.1, 7.0, -0.7, 2.0, 3.0"),
       2, 0x01, 0x33, true},
      {"no samples: values kept", FastRecord(0x44, 0x81, 0, 0, "*([9.0] * 8)"), 3, 0x80, 0x44,
       true},
  };
  // One expected array serves all rows: the first and third carry the same sums, the second is
  // ignored and the fourth keeps the old values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_log.clear();
    Fast(c.record, &Record);
    KEL_DataY8 data;
    board->GetLatestData(&data);
    EXPECT_EQ(data.sampleNumber(), c.number);
    EXPECT_EQ(data.boardSampleNumber(), c.number);
    EXPECT_EQ(data.digitalInputs(), c.digital);
    EXPECT_EQ(data.status(), c.status);
    EXPECT_EQ(data.seconds(), 7u) << "the record's own time stamp";
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(data.analog(i), expected[i]) << i;
    EXPECT_TRUE(g_log.all().empty()) << "no reply callback";
  }
  // One byte short of the 46-byte record. Unlike the good records it does reach the callback, with
  // an error status.
  Fast(Bytes(45, 0), &Record);
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(g_log.all()[0].Status, KEL_CorruptMessage);
}

TEST_F(Y8Test, EightChannelsRampTheirOutputsIn100msSteps) {
  // The ramps need a known starting point, so the outputs are first read back as 1 V.
  SetRecord(KELBoard::GETOUTPUT, OutputRecord(1.0f, 0));
  KEL_Return result;
  ASSERT_TRUE(board->GetOutput(&result));
  // 5 V per second over a 100 ms step is 0.5 V, which makes 1 V to 2 V exactly two steps.
  for (unsigned channel = 0; channel < 8; ++channel) board->SetRampRate(channel, 5.0f);
  g_log.clear();
  rig.controller->clearSent();
  // Each channel from 1 V to 2 V: 1.5 and then the target.
  for (unsigned char channel = 0; channel < 8; ++channel)
    ASSERT_TRUE(board->SetAnalog(channel, 2.0f, KEL_PriorityNormal, &Record));
  // All eight first steps must be out before the clock moves, otherwise the spacing checked below
  // would mean nothing.
  ASSERT_TRUE(WaitSentDevice(Y8::OUTPUTVOLTAGE, 8));
  clock.advanceMillis(101);
  ASSERT_TRUE(WaitSentDevice(Y8::OUTPUTVOLTAGE, 16));
  ASSERT_TRUE(WaitCallbacks(8));
  const auto sent = SentWith(Y8::OUTPUTVOLTAGE);
  ASSERT_EQ(sent.size(), 16u);
  // Entries 0 to 7 are the first steps in channel order, and entries 8 to 15 bring the targets at
  // least 100 ms later.
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(sent[i].payload[0], i);
    EXPECT_EQ(SentFloat(sent[i]), 1.5f);
    EXPECT_EQ(SentFloat(sent[i + 8]), 2.0f);
    EXPECT_GE(sent[i + 8].stamp - sent[i].stamp, 100);
  }
  // Polled, since the ramping state may drop slightly after the last callback has arrived.
  for (unsigned channel = 0; channel < 8; ++channel) {
    ASSERT_TRUE(PollFor([&] { return !board->GetRamping(channel); }));
  }
  KEL_OutputY8 output;
  board->GetLatestOutput(&output);
  EXPECT_EQ(output.analog(7), 2.0f);
  // Sixteen commands but eight callbacks: a ramp reports once, not at each step.
  EXPECT_EQ(g_log.all().size(), 8u);
}

TEST_F(Y8Test, KillRampFromAnotherThreadDuringRampsOfEveryChannel) {
  SetRecord(KELBoard::GETOUTPUT, OutputRecord(0.0f, 0));
  KEL_Return result;
  ASSERT_TRUE(board->GetOutput(&result));
  // At 0.5 V per second a step is 0.05 V, so 0 V to 10 V takes 20 s of clock time. The 100 rounds
  // advance 10.1 s in all, too little for a ramp to end by itself.
  for (unsigned channel = 0; channel < 8; ++channel) board->SetRampRate(channel, 0.5f);
  std::atomic<bool> stop{false};
  std::thread killer([&] {
    while (!stop.load()) {
      board->KillRamp();
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 100; ++round) {
    board->SetAnalog(static_cast<unsigned char>(round % 8), 10.0f, KEL_PriorityNormal, nullptr);
    clock.advanceMillis(101);
  }
  // The killer thread is joined before the final KillRamp(), because a ramp started after its last
  // pass could still be running.
  stop = true;
  killer.join();
  board->KillRamp();
  for (unsigned channel = 0; channel < 8; ++channel) EXPECT_FALSE(board->GetRamping(channel));
}

TEST_F(Y8Test, ChannelsAndTheirWires) {
  AddChannels(
      "<channel name='ain8' wire='analog_in_8'/><channel name='aout3' wire='analog_out_3'/>"
      "<channel name='din1' wire='digital_in_1'/><channel name='dout8' wire='digital_out_8'/>");
  // Byte 18 holds the digital inputs, with input 1 in bit 0. The last four bytes, 48 to 51, hold
  // the float of analog input 8.
  Bytes data(52, 0);
  data[18] = 0x01;
  const Bytes analog = StructPack("'<f', 4.5");
  std::copy(analog.begin(), analog.end(), data.begin() + 48);
  SetRecord(KELBoard::SENDIO, data);
  KEL_Return result;
  ASSERT_TRUE(board->GetData(&result));
  EXPECT_EQ(Channel("ain8")->GetRawUnits().value.analog, 4.5f);
  EXPECT_TRUE(Channel("din1")->GetRawUnits().value.digital);
  KELChannel::KELChannelData value{};
  value.type = KEL_ChannelDigital;
  value.value.digital = true;
  EXPECT_TRUE(Channel("dout8")->SetValue(value));
  // Wire numbers start at 1 and channel bytes at 0: digital_out_8 is sent as channel 7, and
  // analog_out_3 below as channel 2.
  EXPECT_EQ(LastSent().payload, (Bytes{7, 1}));
  EXPECT_TRUE(Channel("dout8")->GetRawUnits().value.digital);
  value.type = KEL_ChannelAnalog;
  value.value.analog = -2.0f;
  EXPECT_TRUE(Channel("aout3")->SetValue(value));
  EXPECT_EQ(LastSent().payload, StructPack("'<Bf', 2, -2.0"));

  // The refused wires cover a number above 8 for an input and an output, an integer input, an
  // unknown type and a missing direction.
  for (const char* wire : {"analog_in_9", "digital_out_9", "int_in_2", "relay_out_1", "analog_8"})
    EXPECT_EQ(TryWire(board, wire), Refusal("Y8", "c", wire)) << wire;
  EXPECT_EQ(TryWire(board, "int_out_1"), "");
}

TEST(Y8Creation, RampRateSetsAllEightChannelsAndThePeriodFollowsTheConnect) {
  boardtest::BoardRig rig(2);
  XMLNode element = XMLNode::parseString(
      "<board type='Y8' name='y' address='5' ramp_rate='2.5' averagingPeriod='1e-2'/>", "board");
  auto* board = dynamic_cast<Y8*>(KELBoard::CreateBoardFromXML(element, rig.loop));
  ASSERT_NE(board, nullptr);
  rig.loop->AddSubDevice(board, 5);
  for (unsigned channel = 0; channel < 8; ++channel) EXPECT_EQ(board->GetRampRate(channel), 2.5f);
  // Channel 8 is one past the last, and asking for its rate gives 0 rather than an error.
  EXPECT_EQ(board->GetRampRate(8), 0.0f);
  ASSERT_TRUE(board->StartUp());
  // Collects the period commands sent once a CONNECT has been seen. A period sent earlier is left
  // out, so this checks the order as well as the sending.
  auto afterConnect = [&] {
    std::vector<FakeController::Sent> periods;
    bool connected = false;
    for (const auto& sent : rig.controller->sent()) {
      connected = connected || sent.code == KELBoard::CONNECT;
      if (connected && sent.code == Y8::CONFIGUREPERIOD) periods.push_back(sent);
    }
    return periods;
  };
  // The wait also guards the [0] below, which needs at least one collected command.
  ASSERT_TRUE(PollFor([&] { return !afterConnect().empty(); }));
  EXPECT_EQ(afterConnect()[0].payload, StructPack("'<f', 0.01"));
  XMLNode out = XMLNode::createXMLTopNode("board");
  board->toXML(&out, 0);
  EXPECT_STREQ(out.getAttribute("type"), "Y8");
}

}  // namespace y8test_cpp
