// The J84 endpoint in a J84 that runs as this device without the network:
// the device-resident server and its simulator answer the forwarded
// commands; echoed records land in the record store, the status message
// becomes sample and readbacks; the J84's text commands on top.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Eventually.h"
#include "J84.h"
#include "KELDeviceX5_Server.h"
#include "ep/J84_EP.h"

namespace j84endpointtest_cpp {

using testsupport::eventually;

namespace {

// A J84 running as this device whose comms stay down: no services, the
// rest (server, simulator, endpoint, messaging) as on the device.
class OfflineJ84 : public J84 {
 public:
  // The device mark is set in the constructor so that it already holds when a test calls
  // StartUp(). Both pointer arguments stay null.
  OfflineJ84() : J84("j84", "127.0.0.1", KEL_J84, nullptr, nullptr) { setThisDevice(true); }
  // Shutdown() has to be called from this destructor and not left to the base class: once this
  // body has ended, virtual calls no longer reach the overrides below, and ShutdownComms() would
  // resolve to J84's own version.
  ~OfflineJ84() override { Shutdown(); }
  // Reports success without opening anything, so that a start which checks this result can go on
  // to the rest.
  bool StartUpComms() override { return true; }
  bool ShutdownComms() override { return true; }
};

// Baseline that passes the configuration check; the tests change single fields of a copy. The
// braces zero the whole record first, so fields not set here, such as triggerMode, are 0. On each
// channel the low level 0.1 stays below the high level 0.4. The pattern in extra[1] shows in a
// byte comparison whether that field survives the round trip.
J84VariableConfiguration Valid() {
  J84VariableConfiguration c{};
  c.period = {1, 0};
  for (int i = 0; i < 4; ++i) {
    c.discriminatorLow[i] = 0.1f;
    c.discriminatorHigh[i] = 0.4f;
  }
  c.bufferSize = 100;
  c.extra[1] = 0xDEADBEEF;
  return c;
}

// Compares the raw bytes, so padding counts too, and so does the difference between 0.0f and
// -0.0f. Use it only on records that started as copies of one zeroed record; two records filled
// separately could differ in padding alone.
bool Same(const J84VariableConfiguration& a, const J84VariableConfiguration& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Text that the simulator's error reply leaves in KEL_Return::Message. It is compared in full, so
// a change of wording there fails the cases below.
const char* const kNoCommand = "ERROR: Command does not exist.";

// The steps build on each other: the configuration accepted first is the one that later refusals
// must leave alone, and Initiate() comes last because the simulator's status messages then begin
// to change the records.
TEST(J84Endpoint, EchoesAreStoredRefusalsAreNotAndTheStatusMessageIsSplit) {
  OfflineJ84 j84;
  ASSERT_TRUE(j84.StartUp());
  ASSERT_NE(dynamic_cast<J84_EP*>(j84.modelImplementation()), nullptr);
  EXPECT_FALSE(j84.configurationValid());

  // The configuration goes out normalised and comes back as it went.
  J84VariableConfiguration mode4 = Valid();
  // This mode is chosen because the check alters its record: the buffer size goes in as 1000 and
  // has to come back as 1.
  mode4.triggerMode = J84::ExternalStartHold;
  mode4.burstCount = 10;
  mode4.bufferSize = 1000;
  J84VariableConfiguration expected = mode4;
  KEL_Return checked;
  // CheckConfiguration() edits its argument in place, so it works on a copy. The unedited mode4 is
  // what gets sent, which proves that SetConfiguration() normalises by itself and does not rely on
  // the caller.
  ASSERT_TRUE(J84::CheckConfiguration(&expected, &checked));
  KEL_Return result;
  ASSERT_TRUE(j84.SetConfiguration(mode4, &result)) << result.Message;
  EXPECT_EQ(result.Status, None);
  EXPECT_FALSE(j84.isBusy());
  // The flag was false right after StartUp(); the accepted configuration is what turns it true.
  EXPECT_TRUE(j84.configurationValid());
  EXPECT_TRUE(Same(j84.configuration(), expected));
  EXPECT_EQ(j84.configuration().bufferSize, 1u);
  EXPECT_TRUE(j84.dataTypeChanged(J84::kVariableConfigurationType));

  // Acknowledged commands, and those the real-time process does not know.
  struct Case {
    // One row per command: a label for the trace, the call, and the status and text expected in
    // its KEL_Return. The calls sit in std::function because the lambdas capture j84 by reference
    // and so cannot be plain function pointers.
    const char* what;
    std::function<bool(KEL_Return*)> call;
    KEL_Error status;
    const char* message;
  } cases[] = {
      {"save", [&](KEL_Return* r) { return j84.SaveConfiguration(r); }, None, ""},
      {"clear calibration", [&](KEL_Return* r) { return j84.ClearCalibration(r); }, None, ""},
      {"encoder",
       [&](KEL_Return* r) {
         return j84.SetEncoderConfiguration({100, 0, 0, 0, 0}, r);
       },
       KEL_UndefinedHeader, kNoCommand},
      {"test pulses",
       [&](KEL_Return* r) {
         return j84.SetTestPulseConfiguration({{1, 0, 0, 0}, 10, 5}, r);
       },
       KEL_UndefinedHeader, kNoCommand},
      {"zero encoder", [&](KEL_Return* r) { return j84.ZeroEncoder(r); }, KEL_UndefinedHeader,
       kNoCommand},
      {"overflow", [&](KEL_Return* r) { return j84.ClearOverflow(-1, r); }, KEL_UndefinedHeader,
       kNoCommand},
      {"calibration", [&](KEL_Return* r) { return j84.SetCalibration(J84Calibrations{}, r); },
       KEL_UndefinedHeader, kNoCommand},
  };
  // A refusal by the real-time process still counts as a completed exchange: the call returns true
  // and the refusal shows only in Status and Message. A caller that looks at the bool alone would
  // miss it. The busy state must end after an error reply just as after an acknowledgement.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KEL_Return r;
    EXPECT_TRUE(c.call(&r));
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_FALSE(j84.isBusy());
  }
  // The refused command carried 10 and 5 in its two timing fields, so a period of 0 shows that the
  // record was not stored from the request. The change flags below must stay down for the same
  // reason.
  EXPECT_EQ(j84.testPulseConfiguration().periodNs, 0);
  EXPECT_FALSE(j84.dataTypeChanged(J84::kTestPulseConfigurationType));
  EXPECT_FALSE(j84.dataTypeChanged(J84::kEncoderConfigurationType));

  // A refused configuration leaves the one in force.
  J84VariableConfiguration bad = Valid();
  // Puts channel 1's high level at 0, below its low level of 0.1. Here the call itself returns
  // false, unlike the commands refused by an error reply above, which return true.
  bad.discriminatorHigh[0] = 0;
  KEL_Return refused;
  EXPECT_FALSE(j84.SetConfiguration(bad, &refused));
  EXPECT_TRUE(Same(j84.configuration(), expected));

  // Once initiated, the status messages carry sample and readbacks.
  ASSERT_EQ(j84.Initiate(), 0);
  // Status messages arrive on their own time, so the test polls. The condition names one value
  // from the readbacks and one from the sample, because the two records are stored separately and
  // seeing one does not prove that the other has arrived.
  ASSERT_TRUE(eventually([&] {
    const J84AuxiliaryReadbacks aux = j84.auxiliaryReadbacks();
    return aux.hvVoltage[3] == 3.0f && j84.data().encoder == 5;
  }));
  const J84AuxiliaryReadbacks aux = j84.auxiliaryReadbacks();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(aux.hvVoltage[i], 3.0f);
    EXPECT_EQ(aux.extraReadbacks[i], static_cast<float>(i));
  }
  EXPECT_EQ(aux.extraWord, 2);
  const J84Data data = j84.data();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(data.counts[i], static_cast<uint32_t>(i));
  EXPECT_TRUE(j84.dataTypeChanged(J84::kAuxiliaryReadbacksType));
  // The simulator's samples have no duration: nothing to post yet.
  DeviceData item;
  // The type field is an input: it tells dataByType() which record to fetch, so it has to be set
  // before the call.
  item.type = J84::kDataType;
  unsigned size = 0;
  EXPECT_EQ(j84.dataByType(&item, &size), KEL_DataNotCollected);
  // Running, as the status word's bit 16 says.
  EXPECT_TRUE(eventually([&] { return ((j84.status() >> 16) & 1) == 1; }));
  ASSERT_EQ(j84.Abort(), 0);
}

// Decodes a message built by hand, without a device. The bytes not set stay zero, and the values
// are chosen to expose a wrong offset, a wrong byte order or a lost sign.
TEST(J84Endpoint, TheStatusMessageLayout) {
  // 56 bytes of sample, 36 of readbacks, 32 of diagnostics, little-endian.
  unsigned char m[J84_EP::kStatusMessageSize] = {};
  // Writes the lowest byte first by shifting, so the message is little-endian whatever the byte
  // order of the host.
  auto put = [&](unsigned at, uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  // Copies the float's bit pattern through memcpy, since reading it through a cast uint32_t
  // pointer would break the aliasing rules.
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  put(0, 7);
  put(4, 8);
  // Four different values in neighbouring bytes, so that a swapped pair cannot pass.
  m[8] = 0x11;
  m[9] = 0x22;
  m[10] = 0x33;
  m[11] = 0x44;
  // Seconds at offset 12 and nanoseconds at 16 make a duration of 1.25 s.
  put(12, 1);
  put(16, 250000000);
  // The last element of each array is tested, since it also proves the start and the spacing: the
  // fourth voltage at 32 means that the array begins at 20, as 20 + 3 * 4 = 32. In the same way
  // counts[3] at 52 means a start at 40.
  put(32, bits(-2.5f));
  // 0xFFFFFFFE has to decode as the signed value -2, while the count 0x80000000 below has to stay
  // unsigned and positive.
  put(36, 0xFFFFFFFE);
  put(52, 0x80000000);
  put(56 + 12, bits(1.25f));
  // The last word of the 36 bytes of readbacks, at 32 within them; all bits set must read as -1.
  put(56 + 32, 0xFFFFFFFF);
  // Diagnostics begin at 92, which is 56 + 36. Their last word, at 28, ends at byte 124, the sum
  // of the three parts.
  put(92 + 8, 3);
  put(92 + 20, 0xFFFFFF00);
  put(92 + 28, 0xA5A5A5A5);
  // DecodeData() takes the start of the message, but the other two decoders take the start of
  // their own part, so the caller has to add 56 or 92.
  const J84Data d = J84_EP::DecodeData(m);
  EXPECT_EQ(d.time.tv_sec, 7);
  EXPECT_EQ(d.time.tv_nsec, 8);
  EXPECT_EQ(d.byte0, 0x11);
  EXPECT_EQ(d.byte1, 0x22);
  EXPECT_EQ(d.byte2, 0x33);
  EXPECT_EQ(d.byte3, 0x44);
  EXPECT_EQ(d.duration.tv_sec, 1);
  EXPECT_EQ(d.duration.tv_nsec, 250000000);
  EXPECT_EQ(d.voltages[3], -2.5f);
  EXPECT_EQ(d.encoder, -2);
  EXPECT_EQ(d.counts[3], 0x80000000u);
  const J84AuxiliaryReadbacks a = J84_EP::DecodeAuxiliaryReadbacks(m + 56);
  EXPECT_EQ(a.hvVoltage[3], 1.25f);
  EXPECT_EQ(a.extraWord, -1);
  const KEL_DeviceDiagnostics g = J84_EP::DecodeDiagnostics(m + 92);
  EXPECT_EQ(g.time2.tv_sec, 3);
  EXPECT_EQ(g.value2, -256);
  EXPECT_EQ(g.word2, 0xA5A5A5A5u);
}

// ---------------------------------------------------------------- text commands

struct Line {
  // One exchange of a table: the text sent, the status that ProcessAsciiMessage() must return, and
  // the reply.
  const char* command;
  int status;
  const char* reply;  // null: any text
};

// Sends the command with its length, without the terminating zero, and builds the reply from the
// returned length rather than from a terminator. An untouched length of 0 gives an empty string.
std::string Ask(J84& j84, const char* command, int* status) {
  char reply[KELAsciiDevice::kReplyBufferSize + 1] = {};
  uint32_t length = 0;
  *status =
      j84.ProcessAsciiMessage(command, static_cast<uint32_t>(std::strlen(command)), reply, &length);
  return std::string(reply, length);
}

// Runs the lines in order on one device, so each line sees the settings left by those before it;
// moving a line can change later answers. The trace names the command that failed.
void Expect(J84& j84, const std::vector<Line>& lines) {
  for (const Line& l : lines) {
    SCOPED_TRACE(l.command);
    int status = 0;
    const std::string reply = Ask(j84, l.command, &status);
    EXPECT_EQ(status, l.status) << reply;
    // Null skips the comparison, whereas "" demands an empty reply.
    if (l.reply) {
      EXPECT_EQ(reply, l.reply);
    }
    EXPECT_FALSE(j84.isBusy());
  }
}

// Expected together with status -914 from commands that need a configuration while none is in
// force.
const char* const kInvalid = "Current configuration is invalid";

TEST(J84Text, CommandsOnTheDeviceWithItsSimulator) {
  OfflineJ84 j84;
  // The first table has to run before SetConfiguration(). FET ENCO? reads the sample record, which
  // is still zero, and therefore succeeds while the configuration commands are refused.
  ASSERT_TRUE(j84.StartUp());
  // Without a configuration in force.
  Expect(j84, {
                  {"TRIG MODE INT", -914, kInvalid},
                  {"CONF DEAD?", -914, kInvalid},
                  {"SCAN 1 2 0.5 1", -914, kInvalid},
                  {"FET ENCO?", 0, "0"},
              });
  // Expected values in the long table follow from Valid() and the lines before. CONF POL P N P N
  // turns the levels of channels 2 and 4 negative, 0.1 to -0.1 and 0.4 to -0.4. After that CONF
  // DLO 0.2 -0.2 0.2 0.2 stores channel 4 as -0.2, because the sign follows the polarity. High
  // levels of 0.1 are then refused, being smaller than the low levels of 0.2.
  KEL_Return result;
  // After a refused command the table often asks for the setting again to show that it kept its
  // value: the period stays 0.25 s after 1e300, and the trigger mode stays EXTERNAL_START after
  // the refused scans.
  ASSERT_TRUE(j84.SetConfiguration(Valid(), &result));
  // The accepted SCAN stands near the end of the table because it changes the trigger mode, turns
  // accumulation from 1 to 0 and starts the device, which would disturb the lines that expect a
  // device at rest.
  ASSERT_EQ(result.Status, None);
  Expect(j84, {
                  {"*RCL", 19, ""},
                  {"FETCH?", 19, ""},
                  {"fet?", 19, ""},
                  {"FETch COUNts? 70000", -224, "Number of samples must be 0-65535"},
                  {"FETCH:COUNTS? 65535", -401, ""},
                  {"FET COUN? 65536", -224, "Number of samples must be 0-65535"},
                  {"FETch RATE? 65536", -401, ""},
                  {"FET RATE? 65537", -224, "Number of samples must be 0-65536"},
                  {"FET RATE? -1", -224, "Number of samples must be 0-65536"},
                  {"FET HIVO?", 0, "0.0000e+00 V,0.0000e+00 V,0.0000e+00 V,0.0000e+00 V"},
                  {"FET BOGUS?", -113, ""},
                  {"TRIG MODE?", 0, "CUSTom"},
                  {"trigger:mode external_start", 0, ""},
                  {"TRIG MODE?", 0, "EXTERNAL_START"},
                  {"TRIG MODE SIDEWAYS", -113, ""},
                  {"TRIG MODE", -113, ""},
                  {"TRIG SOUR STAR BNC", 0, ""},
                  {"TRIG SOUR STAR?", 0, "BNC"},
                  // The mode holds the pause source at internal.
                  {"TRIG SOUR PAU BNC", 0, ""},
                  {"TRIG SOUR PAU?", 0, "INTernal"},
                  {"TRIG SOUR STOP XLR", -113, ""},
                  {"TRIG POL 1", 0, ""},
                  {"TRIG POL?", 0, "1"},
                  {"TRIG POL 2", -224, "POLarity must be 0 (rising edge) or 1 (falling edge)"},
                  {"TRIG BUF 500", 0, ""},
                  {"TRIG BUF?", 0, "500"},
                  {"TRIG BUF many", -224, "BUFfer size must be 0-65536."},
                  {"TRIG BUF 70000", -224, ""},
                  {"TRIG BUR 7", 0, ""},
                  {"TRIG BUR?", 0, "7"},
                  {"TRIG BUR -1", -224, "BURst count must be 0-65536."},
                  {"CONF DEAD 25", 0, ""},
                  {"CONF DEAD?", 0, "25"},
                  {"CONF DEAD 2.5", -224, "DEADtime must be a whole number of ns"},
                  {"CONF DAC 2 1.5", 0, ""},
                  {"CONF DAC?", 0, "0.0000e+00 V,1.5000e+00 V,0.0000e+00 V,0.0000e+00 V"},
                  {"CONF DAC 5 1", -224, "DAC must select channel 1-4 and value in volts"},
                  {"CONF DAC 1 6", -224, ""},
                  {"CONF DAC 1", -113, ""},
                  {"CONF POL P N P N", 0, ""},
                  {"CONF POL?", 0, "P,N,P,N"},
                  {"CONF DLO?", 0, "1.0000e-01 V,-1.0000e-01 V,1.0000e-01 V,-1.0000e-01 V"},
                  {"CONF DHI?", 0, "4.0000e-01 V,-4.0000e-01 V,4.0000e-01 V,-4.0000e-01 V"},
                  {"CONF POL P N X N", -224, "POLarity must be P or N."},
                  {"CONF DLO 0.2 -0.2 0.2 0.2", 0, ""},
                  {"CONF DLO?", 0, "2.0000e-01 V,-2.0000e-01 V,2.0000e-01 V,-2.0000e-01 V"},
                  {"CONF DLO 1 2 3", -113, ""},
                  {"CONF DHI 1 2 x 4", -224, "DHI must be 4 values in volts"},
                  {"CONF DHI 0.1 0.1 0.1 0.1", -224, ""},
                  {"CONF ENCO", 19, ""},
                  {"CONF HIVO VOL -100 200 -300 400", 0, ""},
                  {"CONF HIVO VOL?", 0, "-1.0000e+02 V,2.0000e+02 V,-3.0000e+02 V,4.0000e+02 V"},
                  {"CONF HIVO MAX 1 2 3 4", 19, ""},
                  {"CONF HIVO MAX 1 2 3 x", -224, "HIVOltage must be 4 values in volts"},
                  {"CONF HIVO MAX?", 19, ""},
                  {"CONF HIVO EN 1 0 1 0", 0, ""},
                  {"CONF HIVO EN?", 0, "1,0,1,0"},
                  {"CONF HIVO EN 1 0 2 0", -224, "HIVOltage:ENable must be 0 or 1 for 4 channels."},
                  {"CONF HIVO SUP?", 0, "0 V,0 V,0 V,0 V"},
                  {"CONF PER 0.25", 0, ""},
                  {"CONF PER?", 0, "2.5000e-01 S"},
                  {"CONF PER soon", -224, "PERiod must be a value in seconds"},
                  // Seconds beyond the record's 32-bit field never reach the device.
                  {"CONF PER 1e300", -224, "PERiod must be a value in seconds"},
                  {"CONF PER -2147483649", -224, "PERiod must be a value in seconds"},
                  {"CONF PER?", 0, "2.5000e-01 S"},
                  {"CONF ACCUM 1", 0, ""},
                  {"CONF ACCUM?", 0, "1"},
                  {"CONF ACCUM 3", -224, "ACCUMulate must be 0 or 1"},
                  // The simulator knows no test pulses nor overflow commands.
                  {"CONF PULS 1000 100", -113, ""},
                  {"CONF PULS?", 0, "0 ns,0 ns"},
                  {"CONF PULS 1.5 3", -224, "PULSer period and width must be whole numbers of ns"},
                  {"PULS 16", -224, "Channels must be a bit mask, 0-15."},
                  {"PULS 5", -113, ""},
                  {"COUNTS OVERFLOW CLEAR", -113, ""},
                  {"COUNT OVER CLE 2", -113, ""},
                  {"COUNT OVER CLE two", -224, "Channel number must be 1-4"},
                  {"SCAN 1 2", -224, "Usage: scan start_V stop_V window_V period_S"},
                  {"SCAN 4.8 5 0.5 1", -224, ""},
                  {"SCAN 1 2 0.5 5.6e59", -224, "Usage: scan start_V stop_V window_V period_S"},
                  {"TRIG MODE?", 0, "EXTERNAL_START"},
                  {"SCAN 1 2 0.5 0.1", 0, ""},
                  {"TRIG MODE?", 0, "DISCRIMINATOR_SWEEP"},
                  {"CONF ACCUM?", 0, "0"},
                  {"BOGUS", -113, ""},
              });
  // The sweep initiated the device: samples and readbacks flow, and the run
  // state follows in the device's own status, which travels apart from them.
  ASSERT_TRUE(eventually([&] { return j84.data().encoder == 5 && ((j84.status() >> 16) & 1); }))
      << std::hex << j84.status();
  // Valid only after the wait above: the same queries answered 0 before the simulator's first
  // messages came in.
  Expect(j84, {
                  {"FET ENCO?", 0, "5"},
                  {"FET HIVO?", 0, "3.0000e+00 V,3.0000e+00 V,3.0000e+00 V,3.0000e+00 V"},
                  {"FET COUN?", 0, nullptr},
                  {"FET DIG?", 0, nullptr},
              });
  int status = 0;
  // rfind with position 0 tests for a prefix. The zero duration and the counts 0 to 3 are fixed by
  // the simulator; what follows them is left open.
  EXPECT_EQ(Ask(j84, "FET COUN?", &status).rfind("0.0000e+00 S,0,1,2,3,", 0), 0u);
  const std::string digital = Ask(j84, "FET DIG?", &status);
  // The reply begins with the status word in decimal, so bit 16, the running bit, is taken from
  // the parsed number.
  EXPECT_EQ((std::stoul(digital) >> 16) & 1, 1u) << digital;
  ASSERT_EQ(j84.Abort(), 0);
}

}  // namespace

}  // namespace j84endpointtest_cpp
