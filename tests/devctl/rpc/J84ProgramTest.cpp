// The J84 program (20000005 version 2) as a device serves it, called by a
// libtirpc client made from the library's own interface definition: the
// version without a header, unknown procedures, the checks run on the device,
// undecodable arguments; the argument records against golden bytes from
// python.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "J84.h"
#include "J84Program.h"
#include "LocalDevice.h"
#include "RpcTestSupport.h"
#include "TirpcJ84.h"

namespace j84programtest_cpp {

using namespace KEL_RPC;
using rpctest::Bytes;

namespace {

// The serial number '0000002001' given to the controller below, without its leading zeros.
constexpr uint32_t kJ84Hash = 2001;

// A J84 running as this device, in process.
class J84Program : public ::testing::Test {
 protected:
  void SetUp() override {
    local.Start({J84::Service()}, {{"J84", "j", "0000002001"}});
    // Port takes the index in the list of services given to Start, where the J84's is the only
    // one; the device service is not counted.
    port = local.Port(0);
    // The cast gives null both when no node is called j and when the node is of another class, so
    // one check covers the two.
    node = dynamic_cast<J84*>(local.system.GetHardware("j"));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->deviceIDHash(), kJ84Hash);
  }
  void TearDown() override { local.Stop(); }

  rpctest::LocalDevice local;
  uint16_t port = 0;
  J84* node = nullptr;
};

TEST_F(J84Program, VersionWithoutHeaderNullAndUnknownProcedures) {
  dev_answer answer{};
  ASSERT_EQ(j84_version(port, &answer), 0);
  EXPECT_EQ(answer.status, 0);
  EXPECT_STREQ(answer.text, "0.0.2.1");
  // A complete header with the right hash, so a refusal can only come from the procedure number.
  const uint32_t header[3] = {kJ84Hash, 0, 0};
  for (uint32_t proc : {12u, 13u, 255u}) {
    SCOPED_TRACE(proc);
    EXPECT_EQ(j84_raw(port, proc, header, 3, &answer), 10);  // PROC_UNAVAIL
  }
}

TEST_F(J84Program, ChecksRunOnTheDeviceAndUnknownHashesAnswer17) {
  J84VariableConfiguration zero{};  // its high limit of 0 is refused
  J84EncoderConfiguration encoder{70000, 0, 0, 0, 0};
  J84TestPulseConfiguration pulser{};
  J84Calibrations calibrations{};  // a DAC gain of 0 is outside any window
  J84HardwareConfiguration hardware{};
  hardware.hvSupply[1] = -2000;
  hardware.hvKind[1] = 1;
  // Stored before the calls, so the hardware record with a supply of -2000 on channel 1 is in
  // place when the calibrations are checked.
  ASSERT_TRUE(node->records().Store(J84::kHardwareConfigurationType, &hardware));
  struct Record {
    uint32_t proc;
    const void* record;
    uint32_t size;
    int status;  // at the J84's own hash
    const char* text;
  } records[] = {
      {2, &zero, sizeof zero, -224, "Discriminator limit out of range."},
      {4, &encoder, sizeof encoder, -224, "Invalid max encoder value."},
      {9, &calibrations, sizeof calibrations, -222, "HV DAC gain is out of range.  Check jumpers."},
      {5, &pulser, sizeof pulser, 0, nullptr},
  };
  for (const Record& r : records) {
    SCOPED_TRACE(r.proc);
    dev_answer answer{};
    // Hash 999 belongs to no device. Records that the J84 itself would refuse still answer 17
    // here, so the device is looked up before the contents are checked.
    ASSERT_EQ(j84_record_call(port, r.proc, 999, r.record, r.size, &answer), 0);
    EXPECT_EQ(answer.status, 17);
    EXPECT_STREQ(answer.text, "");
    // The test pulse record has no text and stops here: it is sent to the unknown hash only, and
    // its status of 0 is not compared.
    if (!r.text) continue;
    ASSERT_EQ(j84_record_call(port, r.proc, kJ84Hash, r.record, r.size, &answer), 0);
    EXPECT_EQ(answer.status, r.status);
    EXPECT_STREQ(answer.text, r.text);
  }
  // These procedures take the header alone. With the records above and the integers below, each
  // procedure from 2 to 11 is called once with an unknown hash.
  for (uint32_t proc : {3u, 6u, 10u}) {
    SCOPED_TRACE(proc);
    dev_answer answer{};
    ASSERT_EQ(j84_header_call(port, proc, 999, &answer), 0);
    EXPECT_EQ(answer.status, 17);
    EXPECT_STREQ(answer.text, "");
  }
  for (uint32_t proc : {7u, 8u, 11u}) {
    SCOPED_TRACE(proc);
    dev_answer answer{};
    ASSERT_EQ(j84_int_call(port, proc, 999, -1, &answer), 0);
    EXPECT_EQ(answer.status, 17);
    EXPECT_STREQ(answer.text, "");
  }
}

TEST_F(J84Program, ArgumentsThatDoNotDecodeAreGarbage) {
  struct Case {
    uint32_t proc;
    // The words sent as arguments, the three of the header included. The full configuration has 39
    // words after the header and the calibrations 5 * (1 + 4 + 4) = 45, so 38 and 44 fall one
    // short.
    std::vector<uint32_t> words;
  } cases[] = {
      {2, std::vector<uint32_t>(3 + 38, 0)},  // one word short of the configuration
      {3, {kJ84Hash, 0}},                     // a header cut short
      {4, {kJ84Hash, 0, 0, 5, 0, 0, 0}},      // encoder without its last flag
      {7, {kJ84Hash, 0, 0}},                  // no int
      {9, std::vector<uint32_t>(3 + 44, 0)},  // calibration one word short
      {11, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    dev_answer answer{};
    // The return value is the RPC layer's result, not a device status. The all-zero cases name
    // hash 0, yet they give 11 and not 17: decoding fails before any device is looked up.
    EXPECT_EQ(j84_raw(port, c.proc, c.words.data(), static_cast<uint32_t>(c.words.size()), &answer),
              11);  // GARBAGE_ARGS
  }
  // A good call after the bad ones shows that the service still answers.
  dev_answer answer{};
  EXPECT_EQ(j84_version(port, &answer), 0);
}

TEST(J84Arguments, GoldenBytes) {
  J84ConfigurationArgs configuration;
  configuration.header = RPCDeviceHeader{0xCAFEF00D, 0, 0};
  J84VariableConfiguration& c = configuration.arg;
  c.period = {1, 500000000};
  // The values are exact in binary, so the floats match what python packs. At i = 0 hvVolts is
  // -0.0, whose sign bit is sent, which is why the golden text spells out -0.0.
  for (int i = 0; i < 4; ++i) {
    c.discriminatorLow[i] = 0.25f * i;
    c.discriminatorHigh[i] = -1.5f - i;
    c.hvEnable[i] = i & 1;
    c.hvVolts[i] = -100.0f * i;
    c.analogOut[i] = 0.5f + i;
  }
  c.deadTime = -7;
  c.triggerMode = 6;
  c.startSource = 1;
  c.pauseSource = 2;
  c.stopSource = 3;
  c.triggerPolarity = 1;
  c.bufferSize = 65535;
  c.burstCount = 0xFFFFFFFF;
  // On the wire the sweep comes before hvEnable, hvVolts and analogOut, though the loop above
  // fills those together with the discriminators that stand near the front.
  c.sweep = {{2, 3}, 0.5f, -1.0f, 4.75f};
  c.accumulate = 1;
  c.extra[0] = 10;
  c.extra[1] = 11;
  c.extra[2] = 12;
  J84IntArgs overflow;
  overflow.header = RPCDeviceHeader{7, 0, 0};
  // A negative argument shows that the int is sent as a signed word, FF FF FF FF.
  overflow.arg = -1;
  J84EncoderArgs encoder;
  encoder.header = RPCDeviceHeader{8, 0, 0};
  encoder.arg = J84EncoderConfiguration{65535, 1, 0, 1, 0};
  J84TestPulseArgs pulser;
  pulser.header = RPCDeviceHeader{9, 0, 0};
  pulser.arg = J84TestPulseConfiguration{{1, 0, 0, 1}, 1000, -20};
  J84CalibrationArgs calibration;
  calibration.header = RPCDeviceHeader{10, 0, 0};
  // Each number differs by block or index, so swapped blocks or fields would show: block 4 has tag
  // 104, a last gain of 4 + 0.5 * 3 = 5.5 and a last offset of -0.75.
  for (int b = 0; b < 5; ++b) {
    calibration.arg.block[b].tag = 100 + b;
    for (int i = 0; i < 4; ++i) {
      calibration.arg.block[b].gain[i] = b + 0.5f * i;
      calibration.arg.block[b].offset[i] = -0.25f * i;
    }
  }
  // Zeroed first, so the fields left unset have known values. byte0 and byte2 are set and their
  // neighbours are not, which shows that each byte fills a word of its own: 17 words, 68 bytes.
  J84Data data{};
  data.time = {5, 6};
  data.byte0 = 0xAB;
  data.byte2 = 0xCD;
  data.duration = {0, 1000};
  data.voltages[3] = 3.0f;
  data.encoder = -2;
  data.counts[0] = 0xFFFFFFFF;
  // This record is encoded by a free function, which xdr_untyped adapts to the signature the table
  // needs.
  ModelHeaderArgs header{RPCDeviceHeader{11, 0, 0}};
  const std::vector<rpctest::GoldenArgs> cases = {
      {"configuration after the header", &J84ConfigurationArgs::xdr, &configuration,
       "struct.pack('>3I2i4f4fi5i2I2i3f4I4f4fi3I', 0xCAFEF00D, 0, 0, 1, 500000000, "
       "0, 0.25, 0.5, 0.75, -1.5, -2.5, -3.5, -4.5, -7, 6, 1, 2, 3, 1, 65535, 0xFFFFFFFF, "
       "2, 3, 0.5, -1.0, 4.75, 0, 1, 0, 1, -0.0, -100, -200, -300, 0.5, 1.5, 2.5, 3.5, 1, "
       "10, 11, 12)"},
      {"int after the header", &J84IntArgs::xdr, &overflow, "struct.pack('>3Ii', 7, 0, 0, -1)"},
      {"encoder after the header", &J84EncoderArgs::xdr, &encoder,
       "struct.pack('>3II4i', 8, 0, 0, 65535, 1, 0, 1, 0)"},
      {"test pulses after the header", &J84TestPulseArgs::xdr, &pulser,
       "struct.pack('>3I6i', 9, 0, 0, 1, 0, 0, 1, 1000, -20)"},
      {"calibrations after the header", &J84CalibrationArgs::xdr, &calibration,
       "struct.pack('>3I', 10, 0, 0) + b''.join(struct.pack('>I4f4f', 100 + b, "
       "*[b + 0.5 * i for i in range(4)], *[-0.25 * i for i in range(4)]) for b in range(5))"},
      {"header alone", &xdr_untyped<ModelHeaderArgs, xdr_ModelHeaderArgs>, &header,
       "struct.pack('>3I', 11, 0, 0)"},
      {"a sample: 68 bytes, each byte a word", &xdr_untyped<J84Data, xdr_J84Data>, &data,
       "struct.pack('>2i4I2i4fi4I', 5, 6, 0xAB, 0, 0xCD, 0, 0, 1000, 0, 0, 0, 3.0, -2, "
       "0xFFFFFFFF, 0, 0, 0)"},
  };
  // The table holds pointers to the records above, so they must stay alive and unchanged until
  // this call has encoded them.
  rpctest::expectGoldenArgs(cases);
}

}  // namespace

}  // namespace j84programtest_cpp
