// The L3 board: its commands byte for byte, the bookkeeping of each reply,
// fast I/O calibrated and corrected for the temperature, LSB sizes, the
// data buffer and channels.

#include <gtest/gtest.h>

#include <functional>

#include "IORig.h"
#include "L3.h"

namespace l3test_cpp {

using namespace iotest;

namespace {

using L3Test = IOTest<L3>;

// gain[r][c] = 1 + 0.01 (2r + c), offset[r][c] = 0.001 (2r + c + 1), then
// a1, a2, b, T0 and the board's 38 bytes.
KEL_CalibrationL3 Calibration(const std::string& coefficients) {
  // Little-endian without padding: 16 bytes of gains, 16 of offsets, 16 of coefficients and 38 raw
  // bytes make 86, the length the tests below copy out of the block.
  std::string pack = "'<4f4f4f38B'";
  for (int i = 0; i < 4; ++i) pack += ", 1 + 0.01 * " + std::to_string(i);
  for (int i = 0; i < 4; ++i) pack += ", 0.001 * " + std::to_string(i + 1);
  // The coefficients arrive as Python source text, four numbers separated by commas. The raw tail
  // counts 0 to 37, so a shifted copy would not compare equal.
  pack += ", " + coefficients + ", *range(38)";
  const Bytes bytes = StructPack(pack);
  KEL_CalibrationL3 calibration{};
  // A non-fatal check is needed here because the function returns a value, and the fatal ASSERT
  // form works only in functions returning void.
  EXPECT_EQ(bytes.size(), KEL_CalibrationL3::kSize);
  std::copy(bytes.begin(), bytes.end(), calibration.bytes);
  return calibration;
}

}  // namespace

// Every row calls the blocking form of one command and compares what the fake controller saw with
// bytes packed by Python. The rows run on one board in order, and the calibration sent by the
// first row is what the second half of the test starts from.
TEST_F(L3Test, CommandsCarryCodeNameAndPayload) {
  const KEL_CalibrationL3 calibration = Calibration("0.002, 0.0001, 0.05, 25");
  struct Case {
    unsigned char code;
    const char* name;
    Bytes payload;
    std::function<bool(L3&, KEL_Return*)> sync;
  } cases[] = {
      {1, "CALIBRATE", Bytes(calibration.bytes, calibration.bytes + 86),
       [&](L3& b, KEL_Return* r) { return b.SetCalibration(calibration, r); }},
      {2, "ConfigurePeriod", StructPack("'<f', 0.1"),
       [](L3& b, KEL_Return* r) { return b.SetPeriod(0.1f, r); }},
      {3, "CONFIGURERANGE", StructPack("'<BB', 1, 1"),
       [](L3& b, KEL_Return* r) { return b.SetRange(1, 1, r); }},
      {4, "FETCHTEMPERATURE", StructPack("'<H', 0"),
       [](L3& b, KEL_Return* r) { return b.GetTemperature(r); }},
      {5, "CALIBRATECLEAR", StructPack("'<H', 0"),
       [](L3& b, KEL_Return* r) { return b.ClearCalibration(r); }},
  };
  // The temperature row needs a float in its reply, so the device is scripted before the loop.
  SetDeviceReply(L3::FETCHTEMPERATURE, StructPack("'<f', 21.0"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEL_Return result;
    // The return value and the status are separate answers: a call can return true and still
    // report a bad reply in Status, as the 33-byte case at the end of this test does.
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    const FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.name, c.name);
    EXPECT_EQ(sent.payload, c.payload);
  }
  // The sent calibration is kept; a 32-byte calibration reply replaces the
  // gains and offsets only.
  EXPECT_EQ(Served(L3::kCalibrationType), Bytes(calibration.bytes, calibration.bytes + 86));
  // 32 bytes are eight floats, the four gains and four offsets. Bytes 32 to 85 of the kept block,
  // with the temperature coefficients, must survive the reply.
  SetRecord(KELBoard::GETCALIBRATION, Bytes(32, 0x11));
  KEL_Return result;
  ASSERT_TRUE(board->GetCalibration(0, &result));
  EXPECT_EQ(result.DataType, L3::kCalibrationType);
  Bytes expected(calibration.bytes, calibration.bytes + 86);
  std::fill(expected.begin(), expected.begin() + 32, 0x11);
  EXPECT_EQ(Served(L3::kCalibrationType), expected);
  // One byte more than the gains and offsets need is enough for the reply to be rejected.
  SetRecord(KELBoard::GETCALIBRATION, Bytes(33, 0));
  ASSERT_TRUE(board->GetCalibration(0, &result));
  EXPECT_EQ(result.Status, KEL_CorruptMessage);
}

// Expected values are computed in 32-bit floats in the same order of operations, so the comparison
// can be exact. The rows of the table are not independent: ranges, calibration and variant carry
// over from one to the next, so they must stay in this order.
TEST_F(L3Test, FastIOCalibratesAndCorrectsInput1ForTheTemperature) {
  KEL_Return result;
  // The reply holds the variant letter and the full scales of range 0 and range 1. Variant B has
  // the temperature correction; the last row switches to A to show its absence.
  SetRecord(KELBoard::GETVALUE, StructPack("'<cff', b'B', 10, 5"));
  ASSERT_TRUE(board->GetValue(&result));
  ASSERT_TRUE(board->SetCalibration(Calibration("0.002, 0.0001, 0.05, 25"), &result));
  // 30 degrees is 5 above the T0 of 25, so the correction factor is 1 - (0.002 * 5 + 0.0001 * 25)
  // = 0.9875 and the term subtracted afterwards is 0.05 * 5 = 0.25.
  SetDeviceReply(L3::FETCHTEMPERATURE, StructPack("'<f', 30"));
  ASSERT_TRUE(board->GetTemperature(&result));
  ASSERT_EQ(result.Status, None);

  // In range 0, a sum of 1000 over 4 samples is 250 counts, times 10 / 32768 about 0.0763; less
  // the offset 0.001 and times the gain 1 it is about 0.0753. Input 1 gives about -0.1561 before
  // the correction and -0.4042 after it at 30 degrees.
  const std::vector<float> golden = Float32s(
      "g=lambda i: np.float32(1+0.01*i); o=lambda i: np.float32(0.001*(i+1)); "
      "l=lambda r: np.float32([10,5][r])/np.float32(32768); "
      "x0=lambda r: (np.float32(1000)/np.float32(4)*l(r)-o(2*r))*g(2*r); "
      "x1=lambda r: (np.float32(-2000)/np.float32(4)*l(r)-o(2*r+1))*g(2*r+1); "
      "a1=np.float32(0.002); a2=np.float32(0.0001); b=np.float32(0.05); t0=np.float32(25); "
      "c=lambda x,t: (np.float32(1)-(a1*(t-t0)+a2*(t-t0)*(t-t0)))*x-b*(t-t0); "
      "r=[x0(1), c(x1(0), np.float32(30)), x0(0), c(x1(0), x0(0)), x1(0)]");
  ASSERT_EQ(golden.size(), 5u);
  struct Case {
    const char* what;
    std::function<void()> setup;
    float input0, input1;
  } cases[] = {
      {"input 0 in range 1: the last reported temperature",
       [&] {
         // Input 0 in range 1 is what makes the board use the last fetched temperature; with range
         // 0 in the next row, input 0 itself serves as the temperature.
         ASSERT_TRUE(board->SetRange(0, 1, &result));
         ASSERT_TRUE(board->SetRange(1, 0, &result));
       },
       golden[0], golden[1]},
      {"input 0 in range 0: its value is the temperature",
       [&] { ASSERT_TRUE(board->SetRange(0, 0, &result)); }, golden[2], golden[3]},
      {"coefficients 0: no change",
       [&] { ASSERT_TRUE(board->SetCalibration(Calibration("0, 0, 0, 25"), &result)); }, golden[2],
       golden[4]},
      {"variant A: no correction",
       [&] {
         // The non-zero coefficients are put back first, so the uncorrected result can come only
         // from the variant and not from the zeros of the previous row.
         ASSERT_TRUE(board->SetCalibration(Calibration("0.002, 0.0001, 0.05, 25"), &result));
         SetRecord(KELBoard::GETVALUE, StructPack("'<cff', b'A', 10, 5"));
         ASSERT_TRUE(board->GetValue(&result));
       },
       golden[2], golden[4]},
  };
  uint32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    // The 12-byte record is the sample count, two signed 32-bit sums and two status bytes. The
    // sums are divided by the count, here 4.
    Fast(StructPack("'<HiiBB', 4, 1000, -2000, 0x20, 0x42"));
    KEL_DataL3 data;
    board->GetLatestData(&data);
    EXPECT_EQ(data.input(0), c.input0);
    EXPECT_EQ(data.input(1), c.input1);
    // The board numbers the samples itself, starting at 1 and rising by one for each record that
    // held samples.
    EXPECT_EQ(data.sampleNumber(), ++number);
    EXPECT_EQ(data.statusBits(), 2);
    EXPECT_EQ(board->status() >> 16, 0x42u);
  }
  // No samples: -401, the inputs kept.
  g_log.clear();
  // A count of zero leaves nothing to divide by, so the record is reported as not collected and
  // neither the inputs nor the sample number move.
  Fast(StructPack("'<HiiBB', 0, 1, 1, 0, 0"), &Record);
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(g_log.all()[0].Status, KEL_DataNotCollected);
  KEL_DataL3 data;
  board->GetLatestData(&data);
  EXPECT_EQ(data.input(1), golden[4]);
  EXPECT_EQ(data.sampleNumber(), number);
}

// The size of one bit is the full scale of the selected range divided by 32768. Before anything
// has been read, a full scale of 10 applies.
TEST_F(L3Test, LsbSizesFollowTheRangesFullScale) {
  KEL_Return result;
  EXPECT_EQ(board->LSBSize(0), 10.0f / 32768.0f);
  // Range 0 gets a zero, which is ignored, and range 1 gets 2.5, which does not show until an
  // input is switched to that range.
  SetRecord(KELBoard::GETVALUE, StructPack("'<cff', b'B', 0, 2.5"));
  ASSERT_TRUE(board->GetValue(&result));
  EXPECT_EQ(board->LSBSize(0), 10.0f / 32768.0f) << "a zero full scale keeps the size";
  // One range byte per input: both go to range 1, whose 2.5 was stored by the earlier value read.
  // A third byte makes the reply corrupt.
  SetRecord(KELBoard::GETCONFIGURATION, Bytes{1, 1});
  ASSERT_TRUE(board->GetConfiguration(&result));
  EXPECT_EQ(board->LSBSize(0), 2.5f / 32768.0f);
  EXPECT_EQ(board->LSBSize(1), 2.5f / 32768.0f);
  SetRecord(KELBoard::GETCONFIGURATION, Bytes{1, 1, 1});
  ASSERT_TRUE(board->GetConfiguration(&result));
  EXPECT_EQ(result.Status, KEL_CorruptMessage);
}

TEST_F(L3Test, TheBufferTakesSamplesBelowTheCountAndOutputsYieldNothing) {
  KEL_Return result;
  // The reply is a float followed by the sample count, 3. Samples are kept while their number is
  // below it, so 1 and 2 stay and 3 is dropped; the L6 board keeps the equal one.
  SetRecord(KELBoard::GETOUTPUT, StructPack("'<fI', 1.0, 3"));
  ASSERT_TRUE(board->GetOutput(&result));
  for (uint32_t number : {1u, 2u, 3u}) {
    Bytes data(26, 0);
    // The sample number sits at offset 8 of the 26-byte data record, stored little-endian.
    KELRecordPutLE32(data.data() + 8, number);
    SetRecord(KELBoard::SENDIO, data);
    ASSERT_TRUE(board->GetData(&result));
  }
  EXPECT_EQ(board->BufferedSamples(), 2u) << "the sample numbered like the count is not kept";

  AddChannels("<channel name='in2' wire='analog_in_2'/><channel name='out1' wire='analog_out_1'/>");
  Bytes data(26, 0);
  const Bytes input = StructPack("'<f', 7.5");
  // Input 2 is the last float of the record, bytes 22 to 25.
  std::copy(input.begin(), input.end(), data.begin() + 22);
  SetRecord(KELBoard::SENDIO, data);
  ASSERT_TRUE(board->GetData(&result));
  EXPECT_EQ(Channel("in2")->GetRawUnits().value.analog, 7.5f);
  // An output channel has no read-back on this board, so it yields 0 and also refuses to be
  // written.
  EXPECT_EQ(Channel("out1")->GetRawUnits().value.analog, 0.0f);
  KELChannel::KELChannelData value{};
  value.type = KEL_ChannelAnalog;
  EXPECT_FALSE(Channel("out1")->SetValue(value));

  for (const char* wire : {"analog_in_3", "digital_in_1", "analog_2", "int_out_1"})
    EXPECT_EQ(TryWire(board, wire), Refusal("L3", "c", wire)) << wire;
  // "analog_" anywhere in the name, as on the other boards.
  std::unique_ptr<KELChannel> prefixed;
  // An empty string means the wire was accepted. The new channel reads 7.5 at once because it
  // draws on the sample the board already holds.
  ASSERT_EQ(TryWire(board, "beam_analog_in_2", &prefixed), "");
  EXPECT_EQ(prefixed->GetRawUnits().value.analog, 7.5f);
}

}  // namespace l3test_cpp
