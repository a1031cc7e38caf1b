// The L6 field controller: its commands byte for byte, the parameter blocks
// kept from the sent commands, 54-byte fast I/O, the data buffer that keeps
// the sample numbered like the count, presets and channels.

#include <gtest/gtest.h>

#include <functional>

#include "IORig.h"
#include "L6.h"

namespace l6test_cpp {

using namespace iotest;

namespace {

using L6Test = IOTest<L6>;

// Fills a block with consecutive byte values from a chosen start. The test gives each block its
// own start, so a block stored in the wrong place, or shifted by a byte, does not compare equal.
template <class Block>
Block Filled(unsigned char first) {
  Block block;
  for (unsigned i = 0; i < Block::kSize; ++i)
    block.bytes[i] = static_cast<unsigned char>(first + i);
  return block;
}

template <class Block>
Bytes BytesOf(const Block& block) {
  return Bytes(block.bytes, block.bytes + Block::kSize);
}

// A fast-I/O record: status, board byte, n, board byte, flags, time stamp, ten floats.
Bytes FastRecord(unsigned status, unsigned n, unsigned flags, const char* floats) {
  // The packed sizes add up to 1 + 1 + 2 + 1 + 1 + 4 + 4 + 40 = 54 bytes. The last argument is
  // Python source for ten numbers, so callers can pass an unpacked list.
  return StructPack("'<BBHBBII10f', " + std::to_string(status) + ", 0x21, " + std::to_string(n) +
                    ", 0x43, " + std::to_string(flags) + ", 11, 250, " + floats);
}

}  // namespace

// Rows are sent in order on one board, and the acknowledged ones build up the calibration and
// configuration blocks examined after the loop. Arguments mix index 0 and index 1 so that a wrong
// stride between the two halves would show.
TEST_F(L6Test, CommandsCarryCodeNameAndPayloadAndKeepTheirBlocks) {
  const auto parameters = Filled<L6::KEL_L6Parameters>(10);
  const auto probe = Filled<L6::KEL_L6ProbeParameters>(100);
  const auto temperature = Filled<L6::KEL_L6TempParameters>(200);
  const auto pid = Filled<L6::KEL_L6PIDParameters>(50);
  struct Case {
    unsigned char code;
    const char* name;
    Bytes payload;
    std::function<bool(L6&, KEL_Return*)> sync;
  } cases[] = {
      {1, "CALIBRATE", Concat({{1}, BytesOf(parameters)}),
       [&](L6& b, KEL_Return* r) { return b.SetL6Calibration(1, parameters, r); }},
      {2, "PROBECALIBRATE", Concat({{0}, BytesOf(probe)}),
       [&](L6& b, KEL_Return* r) { return b.SetProbeCalibration(0, probe, r); }},
      {3, "TEMPCALIBRATE", Concat({{1}, BytesOf(temperature)}),
       [&](L6& b, KEL_Return* r) { return b.SetTempCalibration(1, temperature, r); }},
      {4, "CONFIGURATION", StructPack("'<BIB', 1, 123456, 7"),
       [](L6& b, KEL_Return* r) { return b.SetConfiguration(1, 123456, 7, r); }},
      {5, "ConfigurePeriod", StructPack("'<f', 0.2"),
       [](L6& b, KEL_Return* r) { return b.SetPeriod(0.2f, r); }},
      {6, "CONFIGURERANGE", StructPack("'<BB', 1, 1"),
       [](L6& b, KEL_Return* r) { return b.SetRange(1, 1, r); }},
      {7, "CONFIGUREMODE", StructPack("'<BB', 0, 5"),
       [](L6& b, KEL_Return* r) { return b.SetMode(0, static_cast<L6::DEVICE_MODE>(5), r); }},
      {8, "CONFIGURATIONPID", Concat({{1}, BytesOf(pid)}),
       [&](L6& b, KEL_Return* r) { return b.SetPIDConfiguration(1, pid, r); }},
      {9, "CALIBRATECLEAR", Bytes{0x01, 0x00},
       [](L6& b, KEL_Return* r) { return b.SetDefaults(1, r); }},
      {10, "FETCHTEMPERATURE", StructPack("'<H', 0"),
       [](L6& b, KEL_Return* r) { return b.GetTemperature(r); }},
      {11, "SAVESETTINGS", StructPack("'<H', 0"),
       [](L6& b, KEL_Return* r) { return b.SaveSettings(r); }},
      {12, "RECALLSETTINGS", StructPack("'<H', 0"),
       [](L6& b, KEL_Return* r) { return b.RecallSettings(r); }},
      {13, "TEMPCORRECTED", Bytes{0x01, 0x00},
       [](L6& b, KEL_Return* r) { return b.SetTempCorrection(true, r); }},
      {14, "OUTPUTVOLTAGE", StructPack("'<Bf', 1, -0.5"),
       [](L6& b, KEL_Return* r) { return b.SetAnalog(1, -0.5f, r); }},
      {15, "FIELDCOMMAND", StructPack("'<Bf', 0, 1250.5"),
       [](L6& b, KEL_Return* r) { return b.SetFieldCommand(0, 1250.5f, r); }},
  };
  // The temperature command expects a float in its reply, so one is scripted before the rows run.
  SetDeviceReply(L6::FETCHTEMPERATURE, StructPack("'<f', 22.5"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEL_Return result;
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    const FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.name, c.name);
    EXPECT_EQ(sent.payload, c.payload);
  }
  // The leading < in the format turns padding off: 1 + 4 + 1 = 6 bytes. Native alignment would put
  // three bytes before the integer.
  EXPECT_EQ(StructPack("'<BIB', 1, 123456, 7").size(), 6u);

  // The blocks as the board acknowledged them.
  const Bytes calibration = Served(L6::kCalibrationType);
  // The block is two halves of 96 bytes. Within a half the parameters start at 0, the probe block
  // at 48 and the temperature block at 76, so the temperature block of index 1 is at 96 + 76 =
  // 172.
  ASSERT_EQ(calibration.size(), 192u);
  EXPECT_EQ(Bytes(calibration.begin() + 96, calibration.begin() + 144), BytesOf(parameters));
  EXPECT_EQ(Bytes(calibration.begin() + 48, calibration.begin() + 76), BytesOf(probe));
  EXPECT_EQ(Bytes(calibration.begin() + 172, calibration.begin() + 184), BytesOf(temperature));
  // Nothing was sent for the parameters of index 0, so they must still be zero after index 1 was
  // written.
  EXPECT_EQ(Bytes(calibration.begin(), calibration.begin() + 48), Bytes(48, 0));
  const Bytes configuration = Served(L6::kConfigurationType);
  ASSERT_EQ(configuration.size(), 96u);
  EXPECT_EQ(Bytes(configuration.begin(), configuration.begin() + 4), StructPack("'<f', 0.2"));
  // Entries of the two indexes lie 44 bytes apart: the range of index 1 is at 9 + 44 = 53, and its
  // PID block at 12 + 44 = 56. The mode checked next belongs to index 0 and needs no stride.
  EXPECT_EQ(configuration[9 + 44], 1);
  EXPECT_EQ(configuration[10], 5);
  EXPECT_EQ(Bytes(configuration.begin() + 56, configuration.begin() + 92), BytesOf(pid));

  // The ones that change nothing locally.
  KEL_Return result;
  // Restoring defaults and saving act on the device; the local copies stay as last sent, so both
  // blocks are compared with the earlier snapshots.
  ASSERT_TRUE(board->SetDefaults(0, &result));
  ASSERT_TRUE(board->SaveSettings(&result));
  EXPECT_EQ(Served(L6::kCalibrationType), calibration);
  EXPECT_EQ(Served(L6::kConfigurationType), configuration);
}

// A period of -1 marks one that was never set. A preset is held back until a connect and is then
// sent as an ordinary period command.
TEST_F(L6Test, ThePeriodReadsMinusOneUntilSetAndThePresetFollowsTheConnect) {
  KEL_Return result;
  const Bytes configuration = Served(L6::kConfigurationType);
  ASSERT_EQ(configuration.size(), 96u);
  EXPECT_EQ(Bytes(configuration.begin(), configuration.begin() + 4), StructPack("'<f', -1.0"));
  board->SetPresetAveragingPeriod(0.75f);
  // Clearing first makes the wait below count just the commands that follow the new connect.
  rig.controller->clearSent();
  ASSERT_TRUE(board->Connect(&result));
  // The preset goes out separately from the blocking Connect call, so the test waits for it
  // instead of looking at once.
  ASSERT_TRUE(WaitSentDevice(L6::CONFIGUREPERIOD, 1));
  EXPECT_EQ(SentWith(L6::CONFIGUREPERIOD)[0].payload, StructPack("'<f', 0.75"));
  EXPECT_EQ(SentWith(L6::CONFIGUREPERIOD)[0].priority, KEL_PriorityNormal);
}

// The rows share one board and build on each other. A record with flag bit 1 changes nothing; a
// record without samples still advances the number and the status, but keeps the floats of the
// first row.
TEST_F(L6Test, FastIOCopiesTheTenFloatsAndKeepsThemWithoutSamples) {
  struct Case {
    const char* what;
    Bytes record;
    uint32_t number;
    uint8_t status;
    float measured0;
  } cases[] = {
      {"two samples", FastRecord(0x81, 2, 0, "*[0.5 * i for i in range(10)]"), 1, 0x81, 2.0f},
      {"flag bit 1: ignored", FastRecord(0x01, 2, 2, "*([9.0] * 10)"), 1, 0x81, 2.0f},
      {"no samples: values kept", FastRecord(0x07, 0, 0, "*([9.0] * 10)"), 2, 0x07, 2.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fast(c.record);
    KEL_DataL6 data;
    board->GetLatestData(&data);
    EXPECT_EQ(data.sampleNumber(), c.number);
    EXPECT_EQ(data.boardSampleNumber(), c.number);
    EXPECT_EQ(data.status(), c.status);
    EXPECT_EQ(data.bytes[18], 0x21);
    EXPECT_EQ(data.bytes[19], 0x43);
    EXPECT_EQ(data.seconds(), 11u);
    // Measured values start at the fifth of the ten floats: 0.5 * 4 = 2.0 for index 0 and 0.5 * 9
    // = 4.5 for index 5. A 9.0 here would mean a later row had overwritten them.
    EXPECT_EQ(data.measured(0), c.measured0);
    EXPECT_EQ(data.measured(5), 4.5f);
  }
  g_log.clear();
  // One byte short of the 54 is reported to the callback as a corrupt message.
  Fast(Bytes(53, 0), &Record);
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_EQ(g_log.all()[0].Status, KEL_CorruptMessage);
}

TEST_F(L6Test, TheBufferKeepsTheSampleNumberedLikeTheCount) {
  KEL_Return result;
  Bytes output(96, 0);
  // The count is in the first bytes of the 96-byte output record, low byte first, so setting one
  // byte is enough for 3.
  output[0] = 3;
  SetRecord(KELBoard::GETOUTPUT, output);
  ASSERT_TRUE(board->GetOutput(&result));
  // The second 2 stands for the same sample read twice, and 4 lies beyond the count. The number is
  // at offset 8 of the 60-byte form.
  for (uint32_t number : {1u, 2u, 2u, 3u, 4u}) {
    Bytes data(60, 0);
    KELRecordPutLE32(data.data() + 8, number);
    SetRecord(KELBoard::SENDIO, data);
    ASSERT_TRUE(board->GetData(&result));
  }
  EXPECT_EQ(board->BufferedSamples(), 3u) << "1, 2 and 3; the repeat and 4 are not kept";
  DeviceData item;
  // The caller names the wanted type before the call; dataByType then fills in the pointer to the
  // bytes.
  item.type = static_cast<KEL_DataTypes>(L6::kDataType);
  unsigned size = 0;
  // Samples come out oldest first. The status tells what remains: more queued twice, None with the
  // last sample, and not collected once the buffer is empty.
  EXPECT_EQ(board->dataByType(&item, &size), KEL_MoreQueued);
  EXPECT_EQ(KELRecordLE32(static_cast<unsigned char*>(item.bytes) + 8), 1u);
  EXPECT_EQ(board->dataByType(&item, &size), KEL_MoreQueued);
  EXPECT_EQ(board->dataByType(&item, &size), None);
  EXPECT_EQ(board->dataByType(&item, &size), KEL_DataNotCollected);

  // The 48-byte form and a wrong length.
  SetRecord(KELBoard::SENDIO, Concat({StructPack("'<I', 77"), Bytes(44, 0)}));
  ASSERT_TRUE(board->GetData(&result));
  KEL_DataL6 data;
  board->GetLatestData(&data);
  EXPECT_EQ(data.sampleNumber(), 77u);
  SetRecord(KELBoard::SENDIO, Bytes(59, 0));
  ASSERT_TRUE(board->GetData(&result));
  EXPECT_EQ(result.Status, KEL_CorruptMessage);
}

TEST_F(L6Test, ChannelsReadMeasuredValuesAndWriteOutputs) {
  AddChannels(
      "<channel name='m6' wire='analog_in_6'/><channel name='out2' wire='analog_out_2'/>"
      "<channel name='d' wire='digital_in_8'/>");
  Bytes data(60, 0);
  const Bytes value = StructPack("'<f', 12.25");
  // The sixth measured value is the last float of the 60-byte record, at bytes 56 to 59.
  std::copy(value.begin(), value.end(), data.begin() + 56);
  SetRecord(KELBoard::SENDIO, data);
  KEL_Return result;
  ASSERT_TRUE(board->GetData(&result));
  EXPECT_EQ(Channel("m6")->GetRawUnits().value.analog, 12.25f);
  EXPECT_EQ(Channel("d")->GetRawUnits().type, KEL_ChannelDigital);
  KELChannel::KELChannelData out{};
  out.type = KEL_ChannelAnalog;
  out.value.analog = 3.5f;
  rig.controller->clearSent();
  EXPECT_TRUE(Channel("out2")->SetValue(out));
  // Wire names count from 1 and the command counts from 0, so analog_out_2 is sent with index 1.
  EXPECT_EQ(LastSent().payload, StructPack("'<Bf', 1, 3.5"));
  EXPECT_FALSE(Channel("m6")->SetValue(out));
  EXPECT_FALSE(Channel("d")->SetValue(out));
  // Just the accepted write reached the controller; the two refused ones sent nothing.
  EXPECT_EQ(rig.controller->sent().size(), 1u);

  // Each numbered wire here is one past its last valid number, apart from field_in_1, whose kind
  // is unknown to this board. The accepted int_in_1 below marks the edge for int_in_2.
  for (const char* wire :
       {"analog_out_3", "analog_in_7", "digital_out_9", "int_in_2", "field_in_1"})
    EXPECT_EQ(TryWire(board, wire), Refusal("L6", "c", wire)) << wire;
  EXPECT_EQ(TryWire(board, "int_in_1"), "");
}

}  // namespace l6test_cpp
