// The Y2 board: its commands byte for byte, the bookkeeping of each reply,
// calibrated fast I/O, LSB sizes and the version type, the data buffer, the
// output ramps on an injected clock, channels and creation from XML.

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "IORig.h"
#include "TempDir.h"
#include "Y2.h"

namespace y2test_cpp {

using namespace iotest;

namespace {

using Y2Test = IOTest<Y2>;

// Builds a 45-byte output record: a zero byte, three floats, the sample count at offset 13 and 28
// zero bytes. std::to_string prints six decimals, so a value such as 1e-9 would be packed as 0;
// callers pass only values that survive this.
Bytes OutputRecord(float analog0, float analog1, float reported, uint32_t count) {
  return Concat({StructPack("'<Bfff', 0, " + std::to_string(analog0) + ", " +
                            std::to_string(analog1) + ", " + std::to_string(reported)),
                 StructPack("'<I', " + std::to_string(count)), Bytes(28, 0)});
}

// An analog write is five bytes, the channel and then a little-endian float. A payload of another
// length yields -999, which no test expects, so the comparison fails instead of reading past the
// end.
float SentFloat(const FakeController::Sent& sent) {
  return sent.payload.size() == 5 ? KELRecordFloat(sent.payload.data() + 1) : -999.0f;
}

// A second completion callback, to tell two ramps apart.
std::atomic<int> g_second{0};
// Ignores the status and only counts, atomically, because the reply may be delivered on another
// thread. The test that uses it sets the counter back to 0 first.
void Second(KEL_Return) { ++g_second; }

}  // namespace

// Runs each command in its synchronous form, then compares the last message the fake controller
// got with a payload packed independently by Python's struct rules.
TEST_F(Y2Test, CommandsCarryCodeNameAndPayload) {
  KEL_CalibrationY2 calibration;
  // Every byte differs from its neighbours, so a shifted, swapped or truncated calibration cannot
  // match range(80).
  for (unsigned i = 0; i < KEL_CalibrationY2::kSize; ++i)
    calibration.bytes[i] = static_cast<unsigned char>(i);
  Y2::Y2PulseCount count{{1, 2, 3, 4, 5, 6, 7, 8}};
  // One row per command: its code, the exact spelling of its name (the comparison is
  // case-sensitive), the struct arguments of the expected payload and the call that should produce
  // it.
  struct Case {
    unsigned char code;
    const char* name;
    const char* pack;
    std::function<bool(Y2&, KEL_Return*)> sync;
  } cases[] = {
      {1, "CALIBRATE", "'<80B', *range(80)",
       [&](Y2& b, KEL_Return* r) { return b.SetCalibration(calibration, r); }},
      {2, "CALIBRATECLEAR", "'<H', 0", [](Y2& b, KEL_Return* r) { return b.ClearCalibration(r); }},
      {3, "CONFIGUREDIGITALPOLARITY", "'<BB', 2, 1",
       [](Y2& b, KEL_Return* r) { return b.SetInputPolarity(2, 1, r); }},
      {4, "ConfigurePeriod", "'<f', 0.5",
       [](Y2& b, KEL_Return* r) { return b.SetPeriod(0.5f, r); }},
      {5, "ConfigurePulseTrain", "'<BHH8B', 1, 500, 65535, 1, 2, 3, 4, 5, 6, 7, 8",
       [&](Y2& b, KEL_Return* r) { return b.ConfigurePulseTrain(1, 500, 65535, count, r); }},
      {6, "CONFIGURERANGE", "'<BB', 1, 3",
       [](Y2& b, KEL_Return* r) { return b.SetRange(1, 3, r); }},
      {7, "FETCHTEMPERATURE", "'<H', 0", [](Y2& b, KEL_Return* r) { return b.GetTemperature(r); }},
      {8, "OUTPUTDIGITAL", "'<BB', 2, 1",
       [](Y2& b, KEL_Return* r) { return b.SetDigital(2, 1, r); }},
      {9, "PulseTrain", "'<BB', 1, 0",
       [](Y2& b, KEL_Return* r) { return b.OutputPulseTrain(1, r); }},
      {10, "OUTPUTVOLTAGE", "'<Bf', 1, 2.5",
       [](Y2& b, KEL_Return* r) { return b.SetAnalog(1, 2.5f, r); }},
      {11, "ConfigureRamp", "'<Bf', 0, 1.5",
       [](Y2& b, KEL_Return* r) { return b.ConfigureRamp(0, 1.5f, r); }},
      {13, "OUTPUTDIGITALMASK", "'<II', 3, 255",
       [](Y2& b, KEL_Return* r) { return b.SetDigitalMask(3, 255, r); }},
  };
  // Must be set before the loop: a temperature reply that is not four bytes long would leave a
  // corrupt status in that row.
  SetDeviceReply(Y2::FETCHTEMPERATURE, StructPack("'<f', 31.5"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEL_Return result;
    // Fatal on purpose, since after a failed call LastSent could still hold the previous row's
    // message.
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    const FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.name, c.name);
    EXPECT_EQ(sent.type, KEL_MessageBoardDevice);
    EXPECT_EQ(sent.payload, StructPack(c.pack));
  }
  // 1 + 2 + 2 + 8 bytes. The '<' prefix turns padding off; native alignment would put a byte
  // before the first 16-bit field and make it 14.
  EXPECT_EQ(StructPack("'<BHH8B', 1, 500, 65535, 1, 2, 3, 4, 5, 6, 7, 8").size(), 13u);

  // The asynchronous forms of SetAnalog without a ramp rate: one direct write,
  // its reply to the callback, or to the callback object alone.
  g_log.clear();
  ASSERT_TRUE(board->SetAnalog(0, -1.25f, KEL_PriorityLow, &Record));
  // A true return from the asynchronous form says nothing about the reply, so the test waits for
  // the callback before it looks at the message.
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(LastSent().payload, StructPack("'<Bf', 0, -1.25"));
  EXPECT_EQ(LastSent().priority, KEL_PriorityLow);
  // The counter is atomic because the reply may come from another thread. The object lives on the
  // stack, so the test waits for its call before going on.
  struct Handler : KELCallback {
    std::atomic<int> calls{0};
    void ProcessReply(KELLoopInMessage*, KEL_Return) override { ++calls; }
  } handler;
  ASSERT_TRUE(board->SetAnalog(1, 4.0f, KEL_PriorityNormal, &Record, &handler));
  ASSERT_TRUE(PollFor([&] { return handler.calls.load() == 1; }));
  EXPECT_EQ(LastSent().payload, StructPack("'<Bf', 1, 4.0"));
  // The single entry is from the first write. Had Record also been called for the second write,
  // there would be two.
  EXPECT_EQ(g_log.all().size(), 1u) << "the callback object alone hears the reply";

  // ConfigureRamp's asynchronous form answers true even when the loop refuses.
  rig.controller->refuse = true;
  EXPECT_TRUE(board->ConfigureRamp(0, 1.0f, KEL_PriorityNormal, nullptr));
  // With the same refusing loop SetPeriod reports the failure, so the true from ConfigureRamp is
  // particular to that command.
  EXPECT_FALSE(board->SetPeriod(1.0f, KEL_PriorityNormal, nullptr));
  rig.controller->refuse = false;
}

// Checks that the board updates its stored records from the command it sent once the reply is
// good, without fetching them again.
TEST_F(Y2Test, RepliesKeepWhatTheSentCommandChanged) {
  SetRecord(KELBoard::GETOUTPUT, OutputRecord(1.0f, 2.0f, 0.0f, 0));
  KEL_Return result;
  ASSERT_TRUE(board->GetOutput(&result));
  auto digital = [&] {
    KEL_OutputY2 output;
    board->GetLatestOutput(&output);
    return output.digital();
  };
  // The rows build on each other and must keep their order. The value 7 for bit 0 counts simply as
  // on: 0x04 becomes 0x05. The last row takes the bits in mask 0x13 from 0x05 and keeps the rest
  // of 0x0A: 0x08 | 0x01 = 0x09.
  struct Case {
    const char* what;
    std::function<bool(KEL_Return*)> command;
    uint8_t digital;
  } cases[] = {
      {"bit 2 set", [&](KEL_Return* r) { return board->SetDigital(2, 1, r); }, 0x04},
      {"bit 0 set", [&](KEL_Return* r) { return board->SetDigital(0, 7, r); }, 0x05},
      {"bit 2 cleared", [&](KEL_Return* r) { return board->SetDigital(2, 0, r); }, 0x01},
      {"channel 4: the byte", [&](KEL_Return* r) { return board->SetDigital(4, 0x0A, r); }, 0x0A},
      {"channel 5: nothing", [&](KEL_Return* r) { return board->SetDigital(5, 1, r); }, 0x0A},
      {"mask", [&](KEL_Return* r) { return board->SetDigitalMask(0x13, 0x05, r); }, 0x09},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Asking clears the changed flag, so the true expected after the command can only come from
    // that command. Even the channel 5 row, which alters no bit, raises it.
    board->dataTypeChanged(static_cast<KEL_DataTypes>(Y2::kOutputType));
    ASSERT_TRUE(c.command(&result));
    EXPECT_EQ(result.Status, None);
    EXPECT_EQ(digital(), c.digital);
    EXPECT_TRUE(board->dataTypeChanged(static_cast<KEL_DataTypes>(Y2::kOutputType)));
  }
  // A refused command changes nothing.
  Fail(Y2::OUTPUTDIGITAL, -224);
  // The call is true because a reply arrived; the device's -224 shows up only in Status. Had the
  // write been recorded, the byte would be 0 instead of 0x09.
  ASSERT_TRUE(board->SetDigital(4, 0, &result));
  EXPECT_EQ(result.Status, KEL_IllegalParameter);
  EXPECT_EQ(digital(), 0x09);

  ASSERT_TRUE(board->SetAnalog(1, -3.5f, &result));
  KEL_OutputY2 output;
  board->GetLatestOutput(&output);
  EXPECT_EQ(output.analog(1), -3.5f);
  // The reply for channel 1 touches that channel alone; channel 0 keeps the 1.0 from the fetched
  // record.
  EXPECT_EQ(output.analog(0), 1.0f);

  KEL_CalibrationY2 calibration;
  // Runs from 200 down to 121, a pattern that default or zeroed calibration data cannot match by
  // chance.
  for (unsigned i = 0; i < KEL_CalibrationY2::kSize; ++i)
    calibration.bytes[i] = static_cast<unsigned char>(200 - i);
  ASSERT_TRUE(board->SetCalibration(calibration, &result));
  EXPECT_EQ(Served(Y2::kCalibrationType), Bytes(calibration.bytes, calibration.bytes + 80));

  ASSERT_TRUE(board->SetInputPolarity(3, 1, &result));
  ASSERT_TRUE(board->SetInputPolarity(0, 1, &result));
  ASSERT_TRUE(board->SetInputPolarity(3, 0, &result));
  // Byte 2 of the configuration holds one polarity bit per input. Bit 3 is set and cleared again
  // while bit 0 stays set, which leaves 0x01.
  EXPECT_EQ(Served(Y2::kConfigurationType)[2], 0x01);

  // The temperature reply: four bytes, type 9; anything else is corrupt.
  SetDeviceReply(Y2::FETCHTEMPERATURE, StructPack("'<f', -4.25"));
  ASSERT_TRUE(board->GetTemperature(&result));
  EXPECT_EQ(result.DataType, Y2::kTemperatureType);
  SetDeviceReply(Y2::FETCHTEMPERATURE, Bytes{1, 2, 3});
  // A reply of the wrong size is still a reply, so the call returns true and the error is in
  // Status.
  ASSERT_TRUE(board->GetTemperature(&result));
  EXPECT_EQ(result.Status, KEL_CorruptMessage);
}

// The LSB size is the full scale of the selected range divided by 65536 when unipolar, or by 32768
// when its bit in the bipolar mask is set. The value record also carries a variant letter that
// decides which device type the version check uses.
TEST_F(Y2Test, LsbSizesFollowTheBipolarMaskAndTheVersionTypeTheVariant) {
  // Full scales 10, 5, 0 and 1; range 1 bipolar.
  const Bytes value = Concat({StructPack("'<Bc4fBfB', 0, b'b', 10, 5, 0, 1, 2, 10, 0")});
  // 1 + 1 + 16 + 1 + 4 + 1 bytes. The byte after the four full scales is the bipolar mask; its
  // value 2 has only bit 1 set, so range 1 alone is bipolar.
  ASSERT_EQ(value.size(), 24u);
  SetRecord(KELBoard::GETVALUE, value);
  KEL_Return result;
  ASSERT_TRUE(board->GetValue(&result));
  EXPECT_EQ(board->LSBSize(0), 10.0f / 65536.0f) << "range 0 unipolar";
  ASSERT_TRUE(board->SetRange(0, 1, &result));
  EXPECT_EQ(board->LSBSize(0), 5.0f / 32768.0f);
  ASSERT_TRUE(board->SetRange(1, 3, &result));
  EXPECT_EQ(board->LSBSize(1), 1.0f / 65536.0f);
  ASSERT_TRUE(board->SetRange(1, 2, &result));
  // Range 2 has full scale 0, so the 1/65536 from range 3 stays in force rather than becoming 0.
  EXPECT_EQ(board->LSBSize(1), 1.0f / 65536.0f) << "a zero full scale keeps the size";
  SetRecord(KELBoard::GETCONFIGURATION, Bytes(16, 0));
  ASSERT_TRUE(board->GetConfiguration(&result));
  EXPECT_EQ(result.Status, None) << "the 16-byte form";
  // The all-zero configuration selects range 0 for both inputs, so input 1 goes from 1/65536 to
  // 10/65536. This shows that a fetched configuration recomputes the sizes just as SetRange does.
  EXPECT_EQ(board->LSBSize(1), 10.0f / 65536.0f);

  // The default connect record reads firmware "3.7b", FPGA "2.4.11".
  testsupport::TempDir dir;
  const std::string filter = (dir.path() / "filter.xml").string();
  {
    FILE* file = std::fopen(filter.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fputs(
        "<tovcompatibility><version><devicetype boardType=\"211\">"
        "<compatible><device>3.7b</device><fpga>2.4.11</fpga></compatible>"
        "</devicetype></version></tovcompatibility>",
        file);
    // Closing flushes the buffered text, which must be on disk before the filter is loaded by name
    // below.
    std::fclose(file);
  }
  ASSERT_TRUE(VersionCompatibility::LoadVersionFilter(filter.c_str()));
  EXPECT_EQ(board->VerifyBoardVersion(), KEL_VersionNotListed) << "checked as type 8";
  // Either case of the letter moves the check to type 211, the only type in the filter, so the
  // same firmware and FPGA versions are now listed.
  for (const char* variant : {"c", "C"}) {
    SetRecord(KELBoard::GETVALUE,
              StructPack(std::string("'<Bc4fBfB', 0, b'") + variant + "', 10, 5, 0, 1, 2, 10, 0"));
    ASSERT_TRUE(board->GetValue(&result));
    EXPECT_EQ(board->VerifyBoardVersion(), KEL_VersionListed) << variant;
  }
  // Going back to 'b' shows that the type follows the latest value record and does not stick once
  // it was 'c'.
  SetRecord(KELBoard::GETVALUE, value);
  ASSERT_TRUE(board->GetValue(&result));
  EXPECT_EQ(board->VerifyBoardVersion(), KEL_VersionNotListed);
  // The table is reached through static calls and outlives this board, so it is dropped here to
  // keep the filter from affecting later tests.
  VersionCompatibility::DestroyVersionTable();
}

// Each analog result is (sum / samples * LSB size - offset) * gain, with gain and offset picked by
// range and input. Value, configuration and calibration records must all be loaded before the fast
// record arrives, since it carries only raw sums.
TEST_F(Y2Test, FastIOCalibratesTheSumsAndAClearPolarityBitInverts) {
  KEL_Return result;
  SetRecord(KELBoard::GETVALUE, StructPack("'<Bc4fBfB', 0, b'b', 10, 5, 2.5, 1, 2, 10, 0"));
  ASSERT_TRUE(board->GetValue(&result));
  Bytes configuration(52, 0);
  // Input 0 uses range 1 and input 1 uses range 2, so the calibration indices 2r + c are 2 and 5.
  // The different ranges expose an index with row and column swapped.
  configuration[0] = 1;
  configuration[1] = 2;
  configuration[2] = 0x05;
  SetRecord(KELBoard::GETCONFIGURATION, configuration);
  ASSERT_TRUE(board->GetConfiguration(&result));
  // gain[r][c] = 1 + 0.01 (2r + c), offset[r][c] = 0.001 (2r + c + 1)
  std::string gains = "'<16B8f8f', *([0] * 16)";
  for (int i = 0; i < 8; ++i) gains += ", 1 + 0.01 * " + std::to_string(i);
  for (int i = 0; i < 8; ++i) gains += ", 0.001 * " + std::to_string(i + 1);
  SetRecord(KELBoard::GETCALIBRATION, StructPack(gains));
  ASSERT_TRUE(board->GetCalibration(0, &result));
  ASSERT_EQ(result.Status, None);

  // Worked out in single precision and in the same order of operations, which lets the results be
  // compared exactly. Input 0: 1000 / 3 * 5 / 32768 is about 0.05086, less 0.003, times 1.02,
  // about 0.0488.
  const std::vector<float> expected = Float32s(
      "g=lambda i: np.float32(1+0.01*i); o=lambda i: np.float32(0.001*(i+1)); "
      "r=[(np.float32(1000)/np.float32(3)*np.float32(5/32768)-o(2))*g(2), "
      "(np.float32(-7)/np.float32(3)*np.float32(2.5/65536)-o(5))*g(5)]");
  ASSERT_EQ(expected.size(), 2u);
  // Twelve bytes: sample count, two signed sums, the digital byte and the status. In 0x36 the low
  // nibble 0110 is the inputs and the high nibble 0011 is the status bits.
  Fast(StructPack("'<HiiBB', 3, 1000, -7, 0x36, 0x81"));
  KEL_DataY2 data;
  board->GetLatestData(&data);
  EXPECT_EQ(data.analog(0), expected[0]);
  EXPECT_EQ(data.analog(1), expected[1]);
  EXPECT_EQ(data.digitalInputs(), 0x0C) << "raw 0110, polarity 0101";
  EXPECT_EQ(data.statusBits(), 3);
  EXPECT_EQ(data.status(), 0x81);
  // The fast record has no sample number of its own; the board counts the good ones, so the first
  // is 1.
  EXPECT_EQ(data.sampleNumber(), 1u);
  EXPECT_EQ(data.boardSampleNumber(), 1u);
  EXPECT_EQ(board->status() >> 16, 0x81u);

  // No samples: -401 to the requester; the inputs keep their values.
  g_log.clear();
  Fast(StructPack("'<HiiBB', 0, 5, 5, 0x0F, 0x01"), &Record);
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(g_log.all()[0].Status, KEL_DataNotCollected);
  board->GetLatestData(&data);
  EXPECT_EQ(data.analog(0), expected[0]);
  // Still 1: a record without samples is not counted.
  EXPECT_EQ(data.sampleNumber(), 1u);
  // A record of another length is corrupt.
  g_log.clear();
  Fast(Bytes(11, 0), &Record);
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(g_log.all()[0].Status, KEL_CorruptMessage);
}

TEST_F(Y2Test, TheDataBufferFollowsTheOutputsSampleCount) {
  KEL_Return result;
  // Puts the number at offset 8 of a 28-byte data record and fetches it with GetData, so each call
  // delivers one sample to the board.
  auto sample = [&](uint32_t number) {
    Bytes data(28, 0);
    KELRecordPutLE32(data.data() + 8, number);
    SetRecord(KELBoard::SENDIO, data);
    KEL_Return r;
    EXPECT_TRUE(board->GetData(&r));
    EXPECT_EQ(r.Status, None);
  };
  sample(7);
  EXPECT_EQ(Served(Y2::kDataType).size(), 28u) << "no buffer: the latest record";
  EXPECT_TRUE(board->dataTypeChanged(static_cast<KEL_DataTypes>(Y2::kDataType)));
  // The first query cleared the flag, and no new record has come since.
  EXPECT_FALSE(board->dataTypeChanged(static_cast<KEL_DataTypes>(Y2::kDataType)));

  SetRecord(KELBoard::GETOUTPUT, OutputRecord(0, 0, 0, 10));
  ASSERT_TRUE(board->GetOutput(&result));
  ASSERT_EQ(result.Status, None);
  // With a count of 10, samples 8 and 9 are stored, the repeated 9 is dropped and 10 is not below
  // the count. Sample 7 arrived before the count was known and is not in the buffer.
  for (uint32_t number : {8u, 9u, 9u, 10u}) sample(number);
  EXPECT_EQ(board->BufferedSamples(), 2u) << "numbers below the count, each once";
  EXPECT_TRUE(board->dataTypeChanged(static_cast<KEL_DataTypes>(Y2::kDataType)));
  DeviceData item;
  item.type = static_cast<KEL_DataTypes>(Y2::kDataType);
  unsigned size = 0;
  // KEL_MoreQueued means that a record was handed out and another is waiting; the second call
  // takes the last one and answers None.
  EXPECT_EQ(board->dataByType(&item, &size), KEL_MoreQueued);
  EXPECT_EQ(board->dataByType(&item, &size), None);
  EXPECT_EQ(board->returnDataByType(&item), None) << "the last loan goes back";
  // After the return one more record can be fetched, and then the buffer reports that nothing is
  // left.
  EXPECT_EQ(board->dataByType(&item, &size), None);
  EXPECT_EQ(size, 28u);
  EXPECT_EQ(board->dataByType(&item, &size), KEL_DataNotCollected);

  // Counts of 1 and 0xFFFFFFFF both mean no buffering: nothing is stored, and dataByType hands out
  // the latest record instead.
  for (uint32_t count : {1u, 0xFFFFFFFFu}) {
    SetRecord(KELBoard::GETOUTPUT, OutputRecord(0, 0, 0, count));
    ASSERT_TRUE(board->GetOutput(&result));
    sample(1);
    EXPECT_EQ(board->BufferedSamples(), 0u);
    EXPECT_EQ(board->dataByType(&item, &size), None);
  }
  // The 16-byte form fills offsets 12 to 27 and copies the sample number.
  Bytes shortForm = StructPack("'<IBBBBff', 99, 0x40, 0x03, 0, 2, 1.5, -2.5");
  // The 16 bytes land 12 bytes further on, so the floats at 8 and 12 go to 20 and 24. The leading
  // 99 is also copied to offset 8, where sampleNumber reads it.
  SetRecord(KELBoard::SENDIO, shortForm);
  // Sized for the full 28-byte record, not the 16 bytes on the wire, because the caller's buffer
  // receives the expanded form.
  unsigned char buffer[28] = {};
  result.Data = buffer;
  ASSERT_TRUE(board->GetData(&result));
  EXPECT_EQ(result.DataType, Y2::kDataType);
  KEL_DataY2 data;
  board->GetLatestData(&data);
  EXPECT_EQ(data.sampleNumber(), 99u);
  EXPECT_EQ(data.analog(1), -2.5f);
  EXPECT_EQ(Bytes(buffer, buffer + 28), Bytes(data.bytes, data.bytes + 28));
  // Initiate clears the record.
  result.Data = nullptr;
  ASSERT_TRUE(board->Initiate(&result));
  board->GetLatestData(&data);
  EXPECT_EQ(data.sampleNumber(), 0u);
}

// At 2 V/s and one step every 100 ms each step is 0.2 V, giving 0.2, 0.4, 0.6, 0.8 and then
// exactly 1.0 rather than an accumulated sum.
TEST_F(Y2Test, ARampOfRate2StepsATenthEvery100ms) {
  SetRecord(KELBoard::GETOUTPUT, OutputRecord(0.0f, 0.0f, 0.0f, 0));
  KEL_Return result;
  ASSERT_TRUE(board->GetOutput(&result));
  board->SetRampRate(0, 2.0f);
  EXPECT_EQ(board->GetRampRate(0), 2.0f);
  const std::vector<float> expected = Float32s(
      "import itertools as it; s=np.float32(2)/np.float32(10); "
      "r=[x for x in list(it.accumulate([np.float32(0)]+[s]*9))[1:] if x < 1]+[1.0]");
  ASSERT_EQ(expected.size(), 5u);
  g_log.clear();
  rig.controller->clearSent();
  // A nonzero ramp rate turns this asynchronous call into a ramp; it returns at once, and the
  // steps follow as the clock moves.
  ASSERT_TRUE(board->SetAnalog(0, 1.0f, KEL_PriorityLow, &Record));
  EXPECT_TRUE(board->GetRamping(0));
  EXPECT_EQ(board->GetRampTarget(0), 1.0f);
  for (size_t step = 1; step <= expected.size(); ++step) {
    SCOPED_TRACE(step);
    // The step must be seen before the clock moves on, otherwise the next one could not be tied to
    // its own 100 ms. On the last step the callback may or may not have run yet, so the log check
    // allows both.
    ASSERT_TRUE(WaitSentDevice(Y2::OUTPUTVOLTAGE, step));
    EXPECT_TRUE(g_log.all().empty() || step == expected.size());
    clock.advanceMillis(101);
  }
  ASSERT_TRUE(WaitCallbacks(1));
  // Polled separately, as the callback may be heard shortly before the channel is marked idle.
  ASSERT_TRUE(PollFor([&] { return !board->GetRamping(0); }));
  const auto sent = SentWith(Y2::OUTPUTVOLTAGE);
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(SentFloat(sent[i]), expected[i]) << i;
    EXPECT_EQ(sent[i].payload[0], 0);
    EXPECT_EQ(sent[i].priority, KEL_PriorityLow);
    if (i) {
      EXPECT_GE(sent[i].stamp - sent[i - 1].stamp, 100) << i;
    }
  }
  EXPECT_EQ(g_log.all().size(), 1u) << "the callback once, at the end";
  EXPECT_EQ(g_log.all()[0].Status, None);
  KEL_OutputY2 output;
  board->GetLatestOutput(&output);
  EXPECT_EQ(output.analog(0), 1.0f);
  EXPECT_FALSE(board->GetRamping(1));

  // Rate 0: the target alone, at once since the last step is 100 ms ago.
  board->SetRampRate(1, 0.0f);
  ASSERT_TRUE(board->SetAnalog(1, 3.0f, KEL_PriorityNormal, &Record));
  ASSERT_TRUE(WaitCallbacks(2));
  const auto direct = SentWith(Y2::OUTPUTVOLTAGE);
  ASSERT_EQ(direct.size(), expected.size() + 1);
  EXPECT_EQ(direct.back().payload, StructPack("'<Bf', 1, 3.0"));

  // A rate too small to change the value ends at once with the target.
  board->SetRampRate(0, 1e-9f);
  // The step would be 1e-10 V, but floats just above 1.0 are about 1.2e-7 apart, so 1.0 plus the
  // step is still 1.0. Without the jump to the target this ramp would never end.
  ASSERT_TRUE(board->SetAnalog(0, 2.0f, KEL_PriorityNormal, &Record));
  clock.advanceMillis(101);
  ASSERT_TRUE(WaitCallbacks(3));
  const auto tiny = SentWith(Y2::OUTPUTVOLTAGE);
  ASSERT_EQ(tiny.size(), expected.size() + 2);
  EXPECT_EQ(SentFloat(tiny.back()), 2.0f);
}

// Unlike at 1 V, such a tiny step does change the value near 0 V. It stops doing so at 2^-9, about
// 0.00195 V, where half the float spacing (1.16e-10) exceeds the step.
TEST_F(Y2Test, AVerySlowRampFrom0VStartsAtOnceAndHoldsNoSetPoints) {
  // 0 V to 1 V at 1e-9 V/s: some 1.7e7 set points of 1e-10 V, sent one at a
  // time; the request holds none of them.
  SetRecord(KELBoard::GETOUTPUT, OutputRecord(0.0f, 0.0f, 0.0f, 0));
  KEL_Return result;
  ASSERT_TRUE(board->GetOutput(&result));
  board->SetRampRate(0, 1e-9f);
  char rate[64];
  // Hexadecimal float notation carries every bit of the rate to Python; std::to_string would have
  // given 0.000000.
  std::snprintf(rate, sizeof rate, "%a", static_cast<double>(1e-9f));
  const std::vector<float> expected =
      Float32s(std::string("s=np.float32(float.fromhex('") + rate +
               "'))/np.float32(10); r=list(np.cumsum(np.full(3,s,np.float32),dtype=np.float32))");
  ASSERT_EQ(expected.size(), 3u);
  rig.controller->clearSent();
  const size_t heapBefore = mallinfo2().uordblks;
  ASSERT_TRUE(board->SetAnalog(0, 1.0f, KEL_PriorityNormal, &Record));
  const size_t heapAfter = mallinfo2().uordblks;
  // Holding 1.7e7 floats would take about 68 MB, far above the 1 MiB allowed here. The condition
  // keeps the unsigned difference from wrapping when the heap has shrunk.
  EXPECT_LT(heapAfter > heapBefore ? heapAfter - heapBefore : 0, size_t(1) << 20);
  for (size_t step = 1; step <= expected.size(); ++step) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(WaitSentDevice(Y2::OUTPUTVOLTAGE, step));
    clock.advanceMillis(101);
  }
  const auto sent = SentWith(Y2::OUTPUTVOLTAGE);
  // At least, not exactly: the ramp is still running, and the last clock advance may already have
  // released a fourth step.
  ASSERT_GE(sent.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(SentFloat(sent[i]), expected[i]) << i;
  EXPECT_TRUE(board->GetRamping(0));
  board->KillRamp();
}

// The first step, 0.2, is sent but its reply is held back while a second request arrives. The new
// ramp must start from the acknowledged 0.0, so its first step is -0.2; starting from the value in
// flight would give 0.0.
TEST_F(Y2Test, ASecondRequestDuringAStepStartsFromTheAcknowledgedValue) {
  SetRecord(KELBoard::GETOUTPUT, OutputRecord(0.0f, 0.0f, 0.0f, 0));
  KEL_Return result;
  ASSERT_TRUE(board->GetOutput(&result));
  board->SetRampRate(0, 2.0f);
  Hold(Y2::OUTPUTVOLTAGE);
  g_log.clear();
  g_second = 0;
  ASSERT_TRUE(board->SetAnalog(0, 1.0f, KEL_PriorityNormal, &Record));
  // Waits until the step really is in flight; a second request made earlier would not test the
  // overlap.
  ASSERT_TRUE(PollFor([&] { return Pending() == 1; }));
  ASSERT_TRUE(board->SetAnalog(0, -0.6f, KEL_PriorityNormal, &Second));
  Release();
  const std::vector<float> expected = {0.2f, -0.2f, -0.4f, -0.6f};
  // Starts at 2 because step 1 went out before the second request.
  for (size_t step = 2; step <= expected.size(); ++step) {
    clock.advanceMillis(101);
    ASSERT_TRUE(WaitSentDevice(Y2::OUTPUTVOLTAGE, step)) << step;
  }
  ASSERT_TRUE(PollFor([&] { return g_second.load() == 1; }));
  const auto sent = SentWith(Y2::OUTPUTVOLTAGE);
  ASSERT_EQ(sent.size(), expected.size());
  EXPECT_EQ(SentFloat(sent[0]), 0.2f);
  const std::vector<float> down = Float32s(
      "s=np.float32(2)/np.float32(10); a=np.float32(0)-s; b=a-s; r=[a, b, np.float32(-0.6)]");
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(SentFloat(sent[i]), down[i - 1]) << i;
  EXPECT_TRUE(g_log.all().empty()) << "the first request's callback never runs";
}

// A synchronous write takes the channel over from a running ramp, and a refused step ends the ramp
// with an error instead of a retry.
TEST_F(Y2Test, ASynchronousWriteCancelsTheRampAndAFailedStepEndsIt) {
  SetRecord(KELBoard::GETOUTPUT, OutputRecord(0.0f, 0.0f, 0.0f, 0));
  KEL_Return result;
  ASSERT_TRUE(board->GetOutput(&result));
  board->SetRampRate(0, 2.0f);
  Hold(Y2::OUTPUTVOLTAGE);
  g_log.clear();
  ASSERT_TRUE(board->SetAnalog(0, 1.0f, KEL_PriorityNormal, &Record));
  ASSERT_TRUE(PollFor([&] { return Pending() == 1; }));
  ASSERT_TRUE(board->SetAnalog(0, 5.0f, &result));
  EXPECT_EQ(result.Status, None);
  EXPECT_FALSE(board->GetRamping(0));
  Release();  // the step in flight is answered late and ignored
  clock.advanceMillis(500);
  // A full exchange with the device after 500 ms gives a leftover step the chance to appear. Only
  // two writes may exist: the held step and the synchronous 5.0.
  ASSERT_TRUE(board->Reset(&result));
  EXPECT_FALSE(board->GetRamping(0));
  EXPECT_EQ(SentWith(Y2::OUTPUTVOLTAGE).size(), 2u);
  EXPECT_TRUE(g_log.all().empty());

  // A failed step: the callback hears the error once, the channel goes idle.
  Fail(Y2::OUTPUTVOLTAGE, -224);
  // The output now stands at 5.0, so the target 0.0 calls for a real ramp, and its first step is
  // the one refused.
  ASSERT_TRUE(board->SetAnalog(0, 0.0f, KEL_PriorityNormal, &Record));
  clock.advanceMillis(101);
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(g_log.all()[0].Status, KEL_IllegalParameter);
  ASSERT_TRUE(PollFor([&] { return !board->GetRamping(0); }));
  // The ramp keeps the device's raw code, while the callback got it translated to
  // KEL_IllegalParameter.
  EXPECT_EQ(board->Ramp().LastError(0), -224);
  clock.advanceMillis(500);
  ASSERT_TRUE(board->Reset(&result));
  EXPECT_EQ(g_log.all().size(), 1u);
}

// Without an output record the ramp has no starting value. The request then triggers a GETOUTPUT
// and leaves the channel waiting, which also counts as ramping, but no voltage is sent until a new
// request is made.
TEST_F(Y2Test, ARequestBeforeTheOutputIsKnownOnlyAsksForIt) {
  board->SetRampRate(0, 2.0f);
  SetRecord(KELBoard::GETOUTPUT, OutputRecord(0.5f, 0.0f, 0.0f, 0));
  rig.controller->clearSent();
  ASSERT_TRUE(board->SetAnalog(0, 1.0f, KEL_PriorityNormal, &Record));
  ASSERT_TRUE(rig.controller->waitSent(KELBoard::GETOUTPUT, 1));
  EXPECT_EQ(board->Ramp().StateOf(0), RampState::kWaiting);
  EXPECT_TRUE(board->GetRamping(0));
  // Waits for the record to reach the board, so that the absence of steps below is not merely due
  // to a late reply.
  ASSERT_TRUE(PollFor([&] {
    KEL_OutputY2 output;
    board->GetLatestOutput(&output);
    return output.analog(0) == 0.5f;
  }));
  clock.advanceMillis(500);
  KEL_Return result;
  ASSERT_TRUE(board->Reset(&result));
  EXPECT_TRUE(SentWith(Y2::OUTPUTVOLTAGE).empty()) << "not retried when the record arrives";
  EXPECT_EQ(board->Ramp().StateOf(0), RampState::kWaiting);

  // A new request ramps from the reported value.
  g_log.clear();
  ASSERT_TRUE(board->SetAnalog(0, 0.8f, KEL_PriorityNormal, &Record));
  for (size_t step = 1; step <= 2; ++step) {
    ASSERT_TRUE(WaitSentDevice(Y2::OUTPUTVOLTAGE, step));
    clock.advanceMillis(101);
  }
  ASSERT_TRUE(WaitCallbacks(1));
  const auto sent = SentWith(Y2::OUTPUTVOLTAGE);
  ASSERT_EQ(sent.size(), 2u);
  // From 0.5 one step of 0.2 gives 0.7; the remaining 0.1 is less than a step, so the second write
  // is the target 0.8.
  EXPECT_EQ(SentFloat(sent[0]), 0.5f + 0.2f);
  EXPECT_EQ(SentFloat(sent[1]), 0.8f);
  board->KillRamp();
  EXPECT_FALSE(board->GetRamping(0));
}

// Races KillRamp against new requests. The interleaving varies from run to run, so only the final
// idle state is checked, not the messages sent.
TEST_F(Y2Test, KillRampFromAnotherThreadDuringARamp) {
  SetRecord(KELBoard::GETOUTPUT, OutputRecord(0.0f, 0.0f, 0.0f, 0));
  KEL_Return result;
  ASSERT_TRUE(board->GetOutput(&result));
  // A full ramp to 10 V at this rate takes 1000 s, while the loop advances the clock by only 20.2
  // s, so no ramp reaches its target unaided.
  board->SetRampRate(0, 0.01f);
  board->SetRampRate(1, 0.01f);
  std::atomic<bool> stop{false};
  std::thread killer([&] {
    while (!stop.load()) {
      board->KillRamp();
      std::this_thread::yield();
    }
  });
  for (int round = 0; round < 200; ++round) {
    board->SetAnalog(static_cast<unsigned char>(round & 1), 10.0f, KEL_PriorityNormal, nullptr);
    clock.advanceMillis(101);
  }
  stop = true;
  killer.join();
  // A request may have come in after the killer's last pass, so one more kill is needed before
  // both channels are sure to be idle.
  board->KillRamp();
  EXPECT_FALSE(board->GetRamping(0));
  EXPECT_FALSE(board->GetRamping(1));
}

// One thread copies the latest record in a loop while 40 fast records come in.
TEST_F(Y2Test, GetLatestDataDuringFastIONeverSeesATornRecord) {
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop.load()) {
      KEL_DataY2 data;
      board->GetLatestData(&data);
      // Fast I/O gives both numbers the same value in every record, so a copy that mixes two
      // records shows up as a difference.
      if (data.sampleNumber() != data.boardSampleNumber()) ++torn;
      std::this_thread::yield();
    }
  });
  // Packed here: one interpreter per record would dominate the test.
  for (int i = 0; i < 40; ++i) {
    // The same 12-byte layout as a packed fast record. The sample count is 1, since a count of 0
    // would be rejected and not numbered.
    const KELPayload record = KELPayload().U16(1).I32(i).I32(0).U8(0).U8(0);
    Fast(Bytes(record.data(), record.data() + record.size()));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
  KEL_DataY2 data;
  board->GetLatestData(&data);
  EXPECT_EQ(data.sampleNumber(), 40u);
}

TEST_F(Y2Test, ChannelsReadAndWriteTheirInputsAndOutputs) {
  AddChannels(
      "<channel name='ain2' wire='analog_in_2'/><channel name='aout1' wire='analog_out_1'/>"
      "<channel name='din4' wire='digital_in_4'/><channel name='dout2' wire='digital_out_2'/>"
      "<channel name='int' wire='int_out_1'/>");
  Bytes data(28, 0);
  // Bit 3 of byte 17 is the fourth digital input: wire names count from 1, bits from 0.
  data[17] = 0x08;
  const Bytes analog = StructPack("'<ff', 1.5, -6.25");
  std::copy(analog.begin(), analog.end(), data.begin() + 20);
  SetRecord(KELBoard::SENDIO, data);
  KEL_Return result;
  ASSERT_TRUE(board->GetData(&result));
  // The channels may be updated after GetData returns, so the new value is polled for.
  ASSERT_TRUE(PollFor([&] { return Channel("ain2")->GetNewValueAvailable(); }));
  EXPECT_EQ(Channel("ain2")->GetRawUnits().value.analog, -6.25f);
  EXPECT_TRUE(Channel("din4")->GetRawUnits().value.digital);

  KELChannel::KELChannelData value{};
  value.type = KEL_ChannelAnalog;
  value.value.analog = 2.75f;
  rig.controller->clearSent();
  EXPECT_TRUE(Channel("aout1")->SetValue(value));
  // Wire analog_out_1 is channel 0 in the message, and likewise digital_out_2 below is channel 1.
  EXPECT_EQ(LastSent().payload, StructPack("'<Bf', 0, 2.75"));
  EXPECT_EQ(Channel("aout1")->GetRawUnits().value.analog, 2.75f);
  value.type = KEL_ChannelDigital;
  value.value.digital = true;
  EXPECT_TRUE(Channel("dout2")->SetValue(value));
  EXPECT_EQ(LastSent().payload, (Bytes{1, 1}));
  EXPECT_TRUE(Channel("dout2")->GetRawUnits().value.digital);
  EXPECT_FALSE(Channel("ain2")->SetValue(value));
  EXPECT_FALSE(Channel("int")->SetValue(value));
  // Only the two accepted writes went out; the refused ones on the input and the integer channel
  // sent nothing.
  EXPECT_EQ(rig.controller->sent().size(), 2u);
}

TEST(Y2Channels, WireNamesResolveOrAreRefusedWithTheModelsText) {
  Y2 board("y2", 3, nullptr);
  // Refused rows leave type and hardware at their defaults, as the loop never reads them. An
  // accepted wire's hardware number is its suffix minus one, so analog_out_2 gives 1.
  struct Case {
    const char* wire;
    bool accepted;
    KELChannelDataType type = {};
    int hardware = {};
  } cases[] = {
      {"analog_in_1", true, KEL_ChannelAnalog, 0},
      {"analog_out_2", true, KEL_ChannelAnalog, 1},
      {"analog_in_3", false},
      {"digital_in_4", true, KEL_ChannelDigital, 3},
      {"digital_out_5", false},
      {"int_out_1", true, KEL_ChannelInteger, 0},
      {"int_in_2", false},
      {"encoder_in_1", false},
      {"analog_1", false},
      {"digital_in_0", true, KEL_ChannelDigital, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    std::unique_ptr<KELChannel> channel;
    // Returns the text of the refusal, or an empty string when the wire was accepted and the
    // channel is filled in.
    const std::string thrown = TryWire(&board, c.wire, &channel);
    if (!c.accepted) {
      EXPECT_EQ(thrown, Refusal("Y2", "c", c.wire));
      continue;
    }
    ASSERT_EQ(thrown, "");
    ASSERT_NE(dynamic_cast<Y2Channel*>(channel.get()), nullptr);
    EXPECT_EQ(channel->dataType(), c.type);
    EXPECT_EQ(channel->GetHardwareChannelNumber(), c.hardware);
  }
}

TEST(Y2Creation, TheBoardElementSetsRampRatesAndThePresetPeriod) {
  boardtest::BoardRig rig(2);
  XMLNode element = XMLNode::parseString(
      "<board type='Y2' name='y' address='4' channel2_ramp_rate='2.5x' averagingPeriod='0.25'/>",
      "board");
  auto* board = dynamic_cast<Y2*>(KELBoard::CreateBoardFromXML(element, rig.loop));
  ASSERT_NE(board, nullptr);
  rig.loop->AddSubDevice(board, 4);
  EXPECT_EQ(board->GetRampRate(0), 0.0f);
  // The attribute counts channels from 1, so channel2 sets index 1. The trailing x in 2.5x is
  // ignored, and a channel without the attribute has rate 0.
  EXPECT_EQ(board->GetRampRate(1), 2.5f);
  ASSERT_TRUE(board->StartUp());
  // The preset period goes out again once the CONNECT reply is in.
  auto afterConnect = [&] {
    std::vector<FakeController::Sent> periods;
    bool connected = false;
    // Rescans all messages from the start on each call and collects periods only once a CONNECT
    // has been seen, so one sent earlier does not satisfy the test.
    for (const auto& sent : rig.controller->sent()) {
      connected = connected || sent.code == KELBoard::CONNECT;
      if (connected && sent.code == Y2::CONFIGUREPERIOD) periods.push_back(sent);
    }
    return periods;
  };
  ASSERT_TRUE(PollFor([&] { return !afterConnect().empty(); }));
  EXPECT_EQ(afterConnect()[0].payload, StructPack("'<f', 0.25"));
  EXPECT_EQ(afterConnect()[0].priority, KEL_PriorityNormal);
}

}  // namespace y2test_cpp
