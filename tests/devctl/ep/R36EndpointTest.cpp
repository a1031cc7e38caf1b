// The R36 endpoint in an R36 that runs as this device without the network:
// the device-resident server and the R36 simulator answer the forwarded
// commands; the echoed records, the unsolicited calibrations and the status
// message become the device-side records; the R36 text commands run on them.

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "KELByteOrder.h"
#include "KELDeviceX5_Server.h"
#include "R36.h"
#include "R36_Sim.h"
#include "ep/R36_EP.h"

namespace r36endpointtest_cpp {

using testsupport::eventually;

namespace {

// An R36 running as this device whose comms stay down: no services, the
// rest (server, simulator, endpoint, messaging) as on the device.
class OfflineR36 : public R36 {
 public:
  OfflineR36() : R36("r36", "127.0.0.1", KEL_R36, nullptr, nullptr) { setThisDevice(true); }
  // Shutdown is called while this class still exists, so that the comms overrides below are the
  // ones used. From the base destructor the calls would go to the base class.
  ~OfflineR36() override { Shutdown(); }
  // Reporting success without doing anything lets StartUp go on to the other parts.
  bool StartUpComms() override { return true; }
  bool ShutdownComms() override { return true; }
};

// Looks for an event with exactly this text. strnlen stops at the size of the field, so a text
// that fills it without a terminating zero is not read past its end.
bool HasEvent(KELDeviceX5& device, const std::string& text) {
  for (const DeviceEvent& e : device.events())
    if (text == std::string(e.text, strnlen(e.text, sizeof e.text))) return true;
  return false;
}

// The period is given in nanoseconds and stays below one second, as the seconds are fixed at 0.
// The output scales are set to 1 and the other fields stay zero.
R36VariableConfiguration Configuration(int32_t nsec) {
  R36VariableConfiguration c{};
  c.period = {0, nsec};
  for (float& s : c.outputScale) s = 1.0f;
  return c;
}

// Starts a device for each test and looks up its simulator. The pointer belongs to the server
// inside the device and is valid while the device is.
class R36Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device.StartUp());
    // The endpoint is checked once here, so the tests can cast modelImplementation() and use the
    // result without a null check.
    ASSERT_NE(dynamic_cast<R36_EP*>(device.modelImplementation()), nullptr);
    auto* server = dynamic_cast<KELDeviceX5_Server*>(device.implementation());
    ASSERT_NE(server, nullptr);
    sim = dynamic_cast<R36_Sim*>(server->simulator());
    ASSERT_NE(sim, nullptr);
  }

  OfflineR36 device;
  R36_Sim* sim = nullptr;
};

}  // namespace

TEST_F(R36Endpoint, EchoedRecordsBecomeTheDevicesOwn) {
  // Nothing is held before the first echo, so the records checked below come from the commands of
  // this test.
  EXPECT_FALSE(device.configurationValid());
  ASSERT_EQ(device.SetConfiguration(Configuration(8000)), 0);
  EXPECT_TRUE(device.configurationValid());
  EXPECT_EQ(device.configuration().period.tv_nsec, 8000);
  EXPECT_TRUE(device.dataTypeChanged(R36::kConfigurationType));
  EXPECT_FALSE(device.isBusy());

  R36Output output{};
  output.hv.volts = 12.5f;
  output.analogOut[3] = -1.0f;
  // The gains come first and the offsets second. Channel 2 is the one that differs, with gain 0.5
  // and offset 0.25, so a mix-up of channels shows in offset[2].
  R36Compensations compensations{15, {1, 1, 0.5f, 1}, {0, 0, 0.25f, 0}};
  // The fields are filled by position: {1, 2} becomes the mode and 1000 the period in
  // microseconds, both checked after the echo.
  R36PidSetup setup{-1.0f, 1.0f, 0.5f, 0.25f, 1e-9f, 2.0f, {1, 2}, 1000, 0};
  R36HardwareConfiguration hardware{};
  // This supply has to be set before the calibration is cleared, because the high voltage gain
  // checked at the end is worked out from it.
  hardware.hvSupply = 500;
  for (unsigned r = 0; r < 4; ++r) hardware.rangeScale[r] = 32767.0f * (r + 1);
  ASSERT_EQ(device.SetOutput(output), 0);
  ASSERT_EQ(device.SetCompensation(compensations), 0);
  ASSERT_EQ(device.SetPidParameters(setup), 0);
  ASSERT_EQ(device.EnablePid(R36PidArgs{1, 0, 0, 0, 0}), 0);
  KEL_Return result;
  // This command is called on the endpoint and not on the device, so it returns a bool and fills a
  // KEL_Return instead of returning a status.
  ASSERT_TRUE(dynamic_cast<R36_EP*>(device.modelImplementation())
                  ->SetHardwareConfiguration(hardware, &result));
  EXPECT_EQ(device.output().hv.volts, 12.5f);
  EXPECT_EQ(device.output().analogOut[3], -1.0f);
  EXPECT_EQ(device.compensations().offset[2], 0.25f);
  EXPECT_EQ(device.pidSetup().periodUs, 1000u);
  EXPECT_EQ(device.pidSetup().mode[1], 2);
  EXPECT_EQ(device.hardwareConfiguration().hvSupply, 500);
  // Each echoed record must raise its own change mark and not just replace the held values.
  for (KEL_DataTypes type : {R36::kOutputType, R36::kCompensationsType, R36::kPidSetupType,
                             R36::kHardwareConfigurationType}) {
    EXPECT_TRUE(device.dataTypeChanged(type)) << static_cast<int>(type);
  }

  // The cleared calibration comes back in the reply.
  ASSERT_EQ(device.ClearCalibration(), 0);
  // A cleared calibration has the mask bits set and not zeroed, in every range.
  for (const auto& block : device.calibrations().range) EXPECT_EQ(block.channelMask, 0xFFFFFFFFu);
  // The gain is full scale over the supply set above: 65535 / 500 = 131.07 counts per volt.
  EXPECT_EQ(device.calibrations().hvDac.gain[0], 65535.0f / 500.0f);

  // The simulator does not save: its refusal comes back and is an event.
  EXPECT_EQ(device.SaveConfiguration(), KEL_UndefinedHeader);
  EXPECT_TRUE(HasEvent(device, "ERROR: Command does not exist."));
  EXPECT_FALSE(device.isBusy());
}

TEST_F(R36Endpoint, CalibrationsArriveOnTheirOwn) {
  R36HardwareConfiguration hardware{};
  // The four ranges get different scales, 100 to 400, so that a gain stored under the wrong range
  // is noticed.
  for (unsigned r = 0; r < 4; ++r) hardware.rangeScale[r] = 100.0f * (r + 1);
  KEL_Return result;
  ASSERT_TRUE(dynamic_cast<R36_EP*>(device.modelImplementation())
                  ->SetHardwareConfiguration(hardware, &result));
  // Taken after the hardware configuration, so that what differs later is the work of the
  // calibration alone.
  const R36Calibrations before = device.calibrations();
  // The result is dropped on purpose. The call takes down a mark left by earlier steps, so that
  // the wait below ends on the new calibration.
  device.dataTypeChanged(R36::kCalibrationsType);
  ASSERT_EQ(device.Calibrate(2), 0);
  ASSERT_TRUE(eventually([&] { return device.dataTypeChanged(R36::kCalibrationsType); }));
  const R36Calibrations after = device.calibrations();
  for (unsigned r = 0; r < 4; ++r) {
    SCOPED_TRACE(r);
    // The mask is 1 << 2 = 4: channel 2, the one that was calibrated, in each range.
    EXPECT_EQ(after.range[r].channelMask, 4u);
    for (unsigned j = 0; j < 4; ++j) {
      // The other three channels must keep their gain and offset bit for bit.
      if (j == 2) continue;
      EXPECT_EQ(after.range[r].gain[j], before.range[r].gain[j]);
      EXPECT_EQ(after.range[r].offset[j], before.range[r].offset[j]);
    }
    // The quotient is formed in double and narrowed once, which is what an exact comparison needs.
    // For range 1 it is 200 / 32767, about 0.0061.
    EXPECT_EQ(after.range[r].gain[2], static_cast<float>(100.0 * (r + 1) / 32767.0));
    EXPECT_EQ(after.range[r].offset[2], 1.0f);
  }
  // A channel the device does not know: accepted, then refused as an event;
  // the calibration stays.
  ASSERT_EQ(device.Calibrate(7), 0);
  // Calibrate has already returned 0 for channel 7, so the event is the only sign of the refusal,
  // and it arrives later.
  ASSERT_TRUE(eventually([&] { return HasEvent(device, "Invalid calibration channel."); }));
  const R36Calibrations still = device.calibrations();
  // Compares the whole records, so a change in any range or channel counts, not just in channel 2.
  EXPECT_EQ(std::memcmp(&after, &still, sizeof after), 0);
  EXPECT_FALSE(device.isBusy());
}

TEST_F(R36Endpoint, TheStatusMessageSplitsIntoSampleReadbacksAndDiagnostics) {
  ASSERT_EQ(device.SetConfiguration(Configuration(8000)), 0);
  // The configuration alone must not raise the mark of the data record.
  EXPECT_FALSE(device.dataTypeChanged(R36::kDataType));
  ASSERT_EQ(device.Initiate(), 0);
  // Initiate returns before a sample is there. The tick count serves as the signal, since the 8000
  // ns period configured above gives 2 ticks.
  ASSERT_TRUE(eventually([&] { return device.data().integrationTicks == 2; }));
  const R36Data sample = device.data();
  EXPECT_EQ(sample.xPosition, 2.3f);
  EXPECT_EQ(sample.yPosition, 4.2f);
  EXPECT_EQ(sample.analogIn[0], 1.0f);
  EXPECT_EQ(sample.analogIn[1], 2.0f);
  EXPECT_EQ(sample.bias, 10.0f);
  for (unsigned i = 0; i < 4; ++i) {
    // The currents vary from run to run, so they are held to a range: channel i lies between i and
    // 1023 + i.
    EXPECT_GE(sample.current[i], static_cast<float>(i));
    EXPECT_LE(sample.current[i], static_cast<float>(1023 + i));
    // No compensation was set in this test, so the compensated value must equal the raw current
    // exactly.
    EXPECT_EQ(sample.sensor[i], sample.current[i]) << "unit compensation";
  }
  EXPECT_EQ(device.auxiliaryReadbacks().hvVoltage, 10.0f);
  EXPECT_TRUE(device.dataTypeChanged(R36::kDataType));
  // Stops the acquisition before the fixture shuts the device down.
  ASSERT_EQ(device.Abort(), 0);
}

// ---------------------------------------------------------------- text commands

namespace {

// One text command with the status and the exact reply it must give. A command can have a status
// without any text, so the two are checked separately.
struct Line {
  const char* command;
  int status;
  const char* reply;  // null: no reply written
};

// Sends one text command and returns its reply. The text is cut by the length handed back and not
// by a terminating zero, and a length left at 0 gives an empty string.
std::string Ask(R36& device, const std::string& command, int* status) {
  // The call does not pass the size of this buffer, so the device has to keep to its own limit.
  // That limit is 1020 bytes, checked after each call, and it leaves 4 of the 1024 unused.
  char reply[1024];
  uint32_t length = 0;
  *status = device.ProcessAsciiMessage(command.c_str(), static_cast<uint32_t>(command.size()),
                                       reply, &length);
  EXPECT_LE(length, 1020u);
  return std::string(reply, length);
}

// Runs the lines in order on one device, so each command finds the settings left by the ones
// before it. Moving or removing a line can change what later queries answer. A null reply is
// compared as an empty string.
void RunLines(R36& device, const std::vector<Line>& lines) {
  for (const Line& l : lines) {
    SCOPED_TRACE(l.command);
    int status = 0;
    const std::string reply = Ask(device, l.command, &status);
    EXPECT_EQ(status, l.status);
    EXPECT_EQ(reply, l.reply ? l.reply : "");
  }
}

}  // namespace

// Walks through the command tree in one long session, errors included. The first group runs before
// a configuration exists, and there even the unknown TRIG:BOGUS gives -914: the missing
// configuration is reported before the keyword is looked at. Later, unknown keywords give -113.
TEST_F(R36Endpoint, TextCommands) {
  // Without a configuration on the device.
  RunLines(device, {
                       {"TRIG:MODE?", -914, "Current configuration is invalid"},
                       {"TRIG:BOGUS", -914, "Current configuration is invalid"},
                       {"CONF:PID:KP 1", -914, "Current configuration is invalid"},
                       {"CALIB:SOUR 1", -914, "Current configuration is invalid"},
                   });
  // Ends the state in which the commands above are refused. The 8000 ns are what CONF:PER? first
  // reports as 8.0000e-06 S.
  ASSERT_EQ(device.SetConfiguration(Configuration(8000)), 0);
  // Four gain and offset pairs of 1 and 0, the calibration of a device on which none was run.
  const char* unit =
      "1.0000e+00,0.0000e+00,1.0000e+00,0.0000e+00,1.0000e+00,0.0000e+00,"
      "1.0000e+00,0.0000e+00";
  // Later lines rest on earlier ones. TRIG:MODE INT replaces the three BNC sources with INTernal
  // and the polarity 1 with 0, and EXTERNAL_START_HOLD makes the burst count 1. A refused value
  // leaves the old one in place: after CONF:PER 0.00001 the query still gives 8 microseconds, and
  // after the refused periods beyond 32 bits it still gives 1 second. CONF:PID:MODE with a single
  // value sets the second mode back to 0, and in CALIB:COMP the refused lines stand after the
  // query that reads the accepted one.
  RunLines(device, {
                       {"*RCL", 19, nullptr},
                       {"FETCH?", -913, nullptr},
                       {"fet?", -913, nullptr},
                       {"BOGUS 1", -113, nullptr},
                       {"FETCH", -113, nullptr},
                       {"FETCH:BOGUS?", -113, nullptr},
                       {"FETC:SEN?", -113, nullptr},  // no other abbreviation
                       // Trigger settings.
                       {"TRIG:MODE?", 0, "CUSTom"},
                       {"TRIG:SOUR:STAR BNC", 0, nullptr},
                       {"TRIG:SOUR:PAU BNC", 0, nullptr},
                       {"trig:sour:stop bnc", 0, nullptr},
                       {"TRIG:POL 1", 0, nullptr},
                       {"TRIG:SOURCE:START?", 0, "BNC"},
                       {"TRIG:SOUR:STAR XYZ", -113, nullptr},
                       {"TRIG:MODE INT", 0, nullptr},
                       {"TRIG:MODE?", 0, "INTernal"},
                       {"TRIG:SOUR:STAR?", 0, "INTernal"},
                       {"TRIG:SOUR:PAU?", 0, "INTernal"},
                       {"TRIG:SOUR:STOP?", 0, "INTernal"},
                       {"TRIG:POL?", 0, "0"},
                       {"TRIG:MODE EXTERNAL_START_HOLD", 0, nullptr},
                       {"TRIG:BUR?", 0, "1"},
                       {"TRIG:MODE SIDEWAYS", -113, nullptr},
                       {"TRIG:MODE CUST", 0, nullptr},
                       {"TRIG:POL 2", -224, "POLarity must be 0 (rising edge) or 1 (falling edge)"},
                       {"TRIG:BUF 70000", -224, "Invalid burst or stop count."},
                       {"TRIG:BUF x", -224, "BUFfer size must be 0-65536."},
                       {"TRIG:BUF 100", 0, nullptr},
                       {"TRIG:BUF?", 0, "100"},
                       {"TRIG:BUR 5", 0, nullptr},
                       {"TRIG:BURST?", 0, "5"},
                       {"TRIG:BUR x", -224, "BURst count must be 0-65536."},
                       // Outputs.
                       {"OUT:ANA 4 1.0", -224, "Channel must be 0-3."},
                       {"OUT:ANA 2 1.5", 0, nullptr},
                       {"OUT:ANA? 2", 0, "1.5000e+00 V"},
                       {"OUT:ANA? -1", -224, "Channel must be 0-3."},
                       {"OUT:FREQ 2", 0, nullptr},
                       {"OUT:FREQ?", 0, "2"},
                       {"OUT:FREQ 4", -224, "Frequency mode must be 0-3."},
                       {"OUT:MON 3", 0, nullptr},
                       {"OUT:MONITOR?", 0, "3"},
                       {"OUT:MON -1", -224, "Monitor output mode must be 0-3."},
                       {"OUT:HIVO:VOL 100.5", 0, nullptr},
                       {"OUT:HIVO:VOL?", 0, "1.0050e+02 V"},
                       {"OUT:HIVO:VOL abc", -224, "HIVOltage must be 1 value in volts"},
                       {"OUT:HIVO:MAX 5", -913, nullptr},
                       {"OUT:HIVO:MAX x", -224, "HIVOltage must be 1 value in volts"},
                       {"OUT:HIVO:MAX?", -913, nullptr},
                       {"OUT:HIVO:EN 1", 0, nullptr},
                       {"OUT:HIVO:EN?", 0, "1"},
                       {"OUT:HIVO:EN 2", -224, "HIVOltage:ENable must be 0 or 1."},
                       {"OUT:HIVO:SUP?", 0, "0 V"},
                       {"OUT:HIVO", -113, nullptr},
                       // Period and ranges.
                       {"conf:per 0.00001", -224, "Integration time out of range."},
                       {"CONF:PER?", 0, "8.0000e-06 S"},
                       {"CONF:PER 1", 0, nullptr},
                       {"CONF:PER?", 0, "1.0000e+00 S"},
                       {"CONF:PER x", -224, "PERiod must be a value in seconds"},
                       // Seconds beyond the record's 32-bit field never reach the device.
                       {"CONF:PER 1e300", -224, "PERiod must be a value in seconds"},
                       {"CONF:PER 2147483648", -224, "PERiod must be a value in seconds"},
                       {"CONF:PER -2147483649", -224, "PERiod must be a value in seconds"},
                       {"CONF:PER 2147483647.5", -224, "Integration time out of range."},
                       {"CONF:PER?", 0, "1.0000e+00 S"},
                       {"CONF:RAN 1 2", 0, nullptr},
                       {"CONF:RAN? 1", 0, "2"},
                       {"CONF:RAN 4 0", -224, "RANge must be 0-3."},
                       {"CONF:RAN 0 4", -224, "RANge must be 0-3."},
                       {"CONF:RAN? 5", -224, "Channel must be 0-3."},
                       // Servo settings.
                       {"CONF:PID:RATE 0.0004", -224, "Period must be 0.0005-10.0."},
                       {"CONF:PID:RATE 0.001", 0, nullptr},
                       {"CONF:PID:RATE?", 0, "1.0000e-03 S"},
                       {"CONF:PID:MODE 2 3", 0, nullptr},
                       {"CONF:PID:MODE?", 0, "2"},
                       {"CONF:PID:MODE? 1", 0, "3"},
                       {"CONF:PID:MODE? 2", -224, nullptr},
                       {"CONF:PID:MODE 4", 0, nullptr},
                       {"CONF:PID:MODE? 1", 0, "0"},
                       {"CONF:PID:MODE x", -224, nullptr},
                       {"CONF:PID:LIM -1 2.5", 0, nullptr},
                       {"CONF:PID:LIM?", 0, "-1.00V,2.50V"},
                       {"CONF:PID:LIM a b", -224, "Invalid DAC limits."},
                       {"CONF:PID:ILOW 1e-9", 0, nullptr},
                       {"CONF:PID:ILOW?", 0, "1.0000e-09"},
                       {"CONF:PID:ILOW x", -224, "Invalid current limit."},
                       {"CONF:PID:KP 0.5", 0, nullptr},
                       {"CONF:PID:KP?", 0, "5.0000e-01"},
                       {"CONF:PID:KP x", -224, nullptr},
                       {"CONF:PID:KI 0.25", 0, nullptr},
                       {"CONF:PID:KI?", 0, "2.5000e-01"},
                       {"CONF:PID:REF 2", 0, nullptr},
                       {"CONF:PID:REFERENCE?", 0, "2.0000e+00"},
                       {"CONF:PID:PROF:LIM 0 1 0", -224, "Invalid profile limits."},
                       {"CONF:PID:PROF:LIM 0 1 37497", -224, "Invalid profile limits."},
                       {"CONF:PID:PROF:LIM 0 x 4", -224, "Invalid profile limits."},
                       {"CONF:PID:PROF:MAP 1 x", -224, nullptr},
                       {"CONF:PID:PROF:LIM?", -113, nullptr},
                       {"CONF:PID:PROF:POIN?", -113, nullptr},
                       {"CONF:PID:BOGUS 1", -113, nullptr},
                       // Calibration.
                       {"CALIB:GAIN? 2", 0, unit},
                       {"CALIB:GAIN? 4", -224, "Channel must be 0-3."},
                       {"CALIB:GAIN? x", -224, "Channel must be 0-3."},
                       {"CALIB:COMP 1 0 1 0 1 0 1 0.5", 0, nullptr},
                       {"CALIB:COMP? 3", 0, "1.0000e+00,5.0000e-01"},
                       {"CALIB:COMP? 9", -224, "Channel must be 0-3."},
                       {"CALIB:COMP 3 0 1 0 1 0 1 0", -222, nullptr},
                       {"CALIB:COMP x 0 1 0 1 0 1 0", -224, "Gain must be between -2.0 and 2.0."},
                       {"CALIB:COMP 1 0 1 y 1 0 1 0", -224, "Offset invalid."},
                       {"CALIB:RAN?", 0, "0.0000e+00,0.0000e+00,0.0000e+00,0.0000e+00"},
                       {"CALIB:SOUR 1", 0, nullptr},
                       {"CALIB:SOUR?", 0, "1"},
                       {"CALIB:SOUR 4", -224, "Invalid calibration current channel."},
                       {"CALIB:SOUR 9", 0, nullptr},
                       {"CALIB:SOUR?", 0, "1"},
                       // Servo and map run.
                       {"PID:SERV 1", 0, nullptr},
                       {"PID:SERV?", 0, "0"},
                       {"PID:SERV x", -224, nullptr},
                       {"PID:PROF 1", -909, "Profile configuration and map not ready."},
                       {"PID:PROF?", 0, "0"},
                       {"PID:PROF 0", 0, nullptr},
                       // Measurements without data.
                       {"FETCH:SEN?", 0,
                        "0.0000e+00 S,0.0000e+00 A,0.0000e+00 A,0.0000e+00 A,0.0000e+00 A,"
                        "0.0000e+00 S,0"},
                       {"FETCH:ANA?", 0, "0.0000e+00 S,0.0000e+00 V,0.0000e+00 V,0.0000e+00 S,0"},
                       {"FETCH:SEN? 5", -401, nullptr},
                       {"FETCH:CUR? 70000", -224, "Number of samples must be 0-65535"},
                       {"FETCH:PID? 0", -401, nullptr},
                       {"FETCH:PID?", -401, nullptr},
                       {"FETCH:PID? x", -224, "Number of samples must be 0-65535"},
                       {"FETCH:PROF?", -401, nullptr},
                       {"FETCH:HIVO?", 0, "0.0000e+00 V"},
                   });
  // The calibration source followed the channel's range, then went off.
  EXPECT_EQ(device.configuration().calibrationSource, 0);
  // CALIB:SOUR 1 chose this channel. CALIB:SOUR 9 switched the source off but left the channel,
  // which is why the query after it still answered 1.
  EXPECT_EQ(device.configuration().calibrationChannel, 1u);
  // Set by CONF:RAN 1 2. The refused lines for range 4 and channel 4 changed nothing here.
  EXPECT_EQ(device.configuration().range[1], 2);
  // The value of OUT:HIVO:VOL 100.5, which outlived the refused abc and the lines with MAX.
  EXPECT_EQ(device.output().hv.volts, 100.5f);
  // CONF:PID:RATE takes seconds and the record holds microseconds: 0.001 s is 1000. The refused
  // 0.0004 did not get this far.
  EXPECT_EQ(device.pidSetup().periodUs, 1000u);
  int status = 0;
  // The reply is the device status as a plain decimal number, so it is compared with the status
  // itself and not with a fixed text.
  EXPECT_EQ(Ask(device, "FETCH:DIG?", &status), std::to_string(static_cast<int>(device.status())));
}

// Covers the queries that list several records in one reply: samples, time slices and map rows.
// They share the limit of 1020 bytes but treat the records differently: samples that do not fit
// keep waiting, older slices are dropped, and map rows are repeated.
TEST_F(R36Endpoint, ListingsStayWithinTheReply) {
  // One line holds the integration time, four signed currents, the time of the sample and the
  // status as a decimal number. Each number has one digit before the point and four after it.
  const std::regex sensor(
      R"(\d\.\d{4}e[-+]\d\d S(,-?\d\.\d{4}e[-+]\d\d A){4},\d\.\d{4}e[-+]\d\d S,\d+)");
  // The same frame around two voltages in place of the four currents.
  const std::regex analog(
      R"(\d\.\d{4}e[-+]\d\d S(,-?\d\.\d{4}e[-+]\d\d V){2},\d\.\d{4}e[-+]\d\d S,\d+)");
  // Samples as the endpoint stores them: 70 waiting.
  device.SetDataHistory(200);
  // The history was set to 200, so none of the 70 samples is lost before the first query.
  for (uint32_t k = 0; k < 70; ++k) {
    R36Data sample{};
    // Sample k is stamped k + 0.25 s, so the time printed in a line tells which sample it came
    // from.
    sample.time = {static_cast<int32_t>(k), 250000000};
    // Bit 30 is set in each sample, yet the last sample is expected to print its status as 69, so
    // this bit must not appear in the listing.
    sample.status = 1u << 30 | k;
    // A tick counts as 4 microseconds: the 2 ticks here are printed as 8.0000e-06 S.
    sample.integrationTicks = 2;
    for (unsigned i = 0; i < 4; ++i) {
      sample.current[i] = static_cast<float>(k + i);
      // The sensor values are the negated currents, which tells a reply to FETCH:SEN? from one to
      // FETCH:CUR?.
      sample.sensor[i] = -static_cast<float>(k + i);
    }
    sample.analogIn[0] = 1.0f;
    sample.analogIn[1] = 2.0f;
    device.StoreSample(sample);
  }
  struct Case {
    const char* command;
    const std::regex* line;
  } cases[] = {{"FETCH:SEN? 60", &sensor}, {"FETCH:CUR? 60", &sensor}, {"FETCH:ANA? 60", &analog}};
  // The three queries draw on the same history, one after the other, and none of them gets a fresh
  // set of samples.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Read anew each time, because every listing removes what it printed. The first query finds 70
    // samples and drops the 10 oldest to get to 60. The later ones find fewer than 60 and drop
    // none.
    const unsigned before = device.dataHistorySize();
    int status = -1;
    const std::string reply = Ask(device, c.command, &status);
    EXPECT_EQ(status, 0);
    EXPECT_LE(reply.size(), 1020u);
    // A line end follows a line when another sample follows it, also the
    // last one that fitted.
    ASSERT_EQ(reply.substr(reply.size() - 2), "\r\n");
    // The final line end is cut off first, as the split below would otherwise produce an empty
    // last line that matches neither pattern.
    const std::string listed = reply.substr(0, reply.size() - 2);
    std::vector<std::string> lines;
    for (size_t at = 0;;) {
      const size_t end = listed.find("\r\n", at);
      // Without a further line end, substr takes everything up to the end of the text, and the
      // loop stops after storing that piece.
      lines.push_back(listed.substr(at, end == std::string::npos ? end : end - at));
      if (end == std::string::npos) break;
      at = end + 2;
    }
    // Guards against a listing that gives up early. A sensor line at the start of the first reply
    // takes 84 characters plus 2 for its line end, so eleven of them make 946 bytes and a twelfth
    // would pass 1020.
    EXPECT_GT(lines.size(), 5u);
    for (const std::string& l : lines) EXPECT_TRUE(std::regex_match(l, *c.line)) << l;
    // The oldest beyond 60 were dropped, what was listed is gone, what did
    // not fit waits.
    EXPECT_EQ(device.dataHistorySize(), std::min(before, 60u) - lines.size());
  }
  // The last sample of a listing has no line end after it.
  int status = -1;
  // Asking for one sample drops all but the newest, k = 69: currents 69 to 72 negated, time 69.25
  // s and status 69.
  EXPECT_EQ(Ask(device, "FETCH:SEN? 1", &status),
            "8.0000e-06 S,-6.9000e+01 A,-7.0000e+01 A,-7.1000e+01 A,-7.2000e+01 A,"
            "6.9250e+01 S,69");
  EXPECT_EQ(status, 0);
  // Nothing waits any more, as the older samples were dropped and the newest was printed.
  EXPECT_EQ(device.dataHistorySize(), 0u);
  EXPECT_EQ(Ask(device, "FETCH:SEN? 1", &status), "");
  // An empty history gives an error status and no text, so a caller can tell it from a listing.
  EXPECT_EQ(status, -401);

  // Time slices: the last n of those waiting.
  auto& rt = device.rtDatabases();
  // Each slice has 11 values, which must agree with the count written into every slice below.
  ASSERT_EQ(rt.AllocateTimesliceDatabase(11, 1u << 24), None);
  for (int s = 1; s <= 5; ++s) {
    // A 16-byte header of four little-endian words, followed by 11 values of 4 bytes each.
    unsigned char bytes[16 + 44];
    // The header words are the seconds, the nanoseconds, a status of 7 and the number of values.
    // Slice 4 is therefore printed with the time 4.5 s and a 7 at the end.
    kelbytes::PutLE32(bytes, static_cast<uint32_t>(s));
    kelbytes::PutLE32(bytes + 4, 500000000);
    kelbytes::PutLE32(bytes + 8, 7);
    kelbytes::PutLE32(bytes + 12, 11);
    for (int v = 0; v < 11; ++v) {
      // Values 0 and 8 to 10 stay integers: slice 4 holds 400, 408, 409 and 410 there. Values 1 to
      // 7 are replaced by the floats 0.5 to 3.5, the same in each slice.
      uint32_t bits = static_cast<uint32_t>(s * 100 + v);
      if (v >= 1 && v <= 7) {
        const float f = static_cast<float>(v) / 2;
        // Copies the bit pattern of the float. An assignment would convert the number and turn 0.5
        // into 0.
        std::memcpy(&bits, &f, 4);
      }
      kelbytes::PutLE32(bytes + 16 + 4 * v, bits);
    }
    rt.PushTimeslice(bytes, sizeof bytes);
  }
  // Two of the five slices are asked for, so the reply holds slices 4 and 5, oldest first. Unlike
  // in the sample listing, the last line has its line end as well.
  const std::string slices = Ask(device, "FETCH:PID? 2", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(slices,
            "400,5.0000e-01 V,1.0000e+00 V,1.5000e+00 V,2.0000e+00,2.5000e+00,3.0000e+00,"
            "3.5000e+00,408,409,410,4.5000e+00 S,7\r\n"
            "500,5.0000e-01 V,1.0000e+00 V,1.5000e+00 V,2.0000e+00,2.5000e+00,3.0000e+00,"
            "3.5000e+00,508,509,510,5.5000e+00 S,7\r\n");
  // Slices 1 to 3 went with the request for two, so nothing is left and the query fails like one
  // on an empty history.
  EXPECT_EQ(Ask(device, "FETCH:PID?", &status), "");
  EXPECT_EQ(status, -401);

  // Map rows go round while the map does not run, until the room is used.
  const uint32_t entries[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(rt.SetMap(entries, 6, 3));
  ASSERT_EQ(rt.AllocateRows(0, 3, 1u << 20), None);
  for (uint32_t r = 0; r < 2; ++r) {
    // The same layout as a slice, with a header of 16 bytes and here three values.
    unsigned char row[16 + 12];
    // The time is 2 s and 0 ns, followed by the row number and the number of values. The reply
    // prints the time and the row number at the end of each line.
    kelbytes::PutLE32(row, 2);
    kelbytes::PutLE32(row + 4, 0);
    kelbytes::PutLE32(row + 8, r);
    kelbytes::PutLE32(row + 12, 3);
    for (int v = 0; v < 3; ++v) {
      // Row 0 holds 0, 1 and 2, and row 1 holds 10, 11 and 12, so a line in the reply shows which
      // row it came from.
      const float f = static_cast<float>(r * 10 + v);
      uint32_t bits;
      std::memcpy(&bits, &f, 4);
      kelbytes::PutLE32(row + 16 + 4 * v, bits);
    }
    uint32_t expected = 0;
    // The rows go in by rising number, starting at 0, and each must be accepted as stored before
    // the query runs.
    ASSERT_EQ(rt.AddRow(row, sizeof row, &expected), KELRTDatabases::RowStored);
  }
  const std::string rows = Ask(device, "FETCH:PROF?", &status);
  EXPECT_EQ(status, 0);
  EXPECT_LE(rows.size(), 1020u);
  const std::string two =
      "0.0000e+00 V,1.0000e+00 V,2.0000e+00,2.0000e+00 S,0\r\n"
      "1.0000e+01 V,1.1000e+01 V,1.2000e+01,2.0000e+00 S,1\r\n";
  // Reading does not use up the rows: after row 1 the listing starts over at row 0, so the two
  // lines appear a second time.
  EXPECT_EQ(rows.substr(0, two.size()), two);
  EXPECT_EQ(rows.substr(two.size(), two.size()), two) << "round again";
  // One row takes 53 characters with its line end, so 19 rows make 1007 bytes and a twentieth
  // would pass 1020. More than 1020 - 64 = 956 bytes means that the listing went on until no
  // further row fitted.
  EXPECT_GT(rows.size(), 1020u - 64u);
}

}  // namespace r36endpointtest_cpp
