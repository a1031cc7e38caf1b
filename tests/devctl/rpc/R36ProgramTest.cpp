// The R36 program (20000008 v1) as a device serves it, called by a libtirpc
// client made from the library's own interface definition; its argument
// records against golden bytes from python.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "K93.h"
#include "R36.h"
#include "R36Program.h"
#include "LocalDevice.h"
#include "RpcTestSupport.h"
#include "TirpcModels.h"
#include "TirpcR36.h"

namespace r36programtest_cpp {

using namespace KEL_RPC;
using rpctest::Bytes;

namespace {

// Equal to the digits of the third string given for each device in SetUp, which is how a header
// comes to name one of them.
constexpr uint32_t kR36Hash = 2001, kK93Hash = 2002;

// An R36 and a K93 running as this device, in process.
class R36Program : public ::testing::Test {
 protected:
  // No recording object is installed here, so these tests judge by the replies alone.
  void SetUp() override {
    local.Start({R36::Service(), K93::Service()},
                {{"R36", "r", "0000002001"}, {"K93", "k", "0000002002"}});
    port = local.Port(0);
  }
  void TearDown() override { local.Stop(); }

  rpctest::LocalDevice local;
  uint16_t port = 0;
};

TEST_F(R36Program, VersionNullAndProceduresThatDoNotExist) {
  dev_answer answer{};
  ASSERT_EQ(r36_version(port, &answer), 0);
  EXPECT_EQ(answer.status, 0);
  EXPECT_STREQ(answer.text, "0.0.1.2");
  EXPECT_EQ(model_null(port, 20000008), 0);
  for (uint32_t proc : {5u, 7u, 13u, 100u}) {
    SCOPED_TRACE(proc);
    // The header names the R36 correctly and a further word follows; the reply must still be that
    // the procedure does not exist.
    const uint32_t words[4] = {kR36Hash, 0, 0, 1};
    EXPECT_EQ(model_raw(port, 20000008, proc, words, 4, &answer), 10);  // PROC_UNAVAIL
  }
}

TEST_F(R36Program, TheDevicesChecksAnswerAndOtherHashesGet17) {
  // The two refused configurations differ in cause: 0, 6000, 0 fails on its integration time and
  // 1, 0, 6 on its trigger mode. The second comes back with an empty text, so there the status
  // alone carries the reason.
  struct Case {
    const char* what;
    std::function<int(dev_answer*)> call;
    int status;
    const char* text;
  } cases[] = {
      {"period refused on the device",
       [&](dev_answer* a) { return r36_configure(port, kR36Hash, 0, 6000, 0, a); },
       KEL_IllegalParameter, "Integration time out of range."},
      {"trigger mode refused without a text",
       [&](dev_answer* a) { return r36_configure(port, kR36Hash, 1, 0, 6, a); },
       KEL_IllegalParameter, ""},
      {"compensation gain refused",
       [&](dev_answer* a) { return r36_compensate(port, kR36Hash, 2.5f, a); },
       KEL_CalibrationOutOfRange, "Compensation gain is out of range."},
      {"a K93's hash does not reach the R36 interface",
       [&](dev_answer* a) { return r36_configure(port, kK93Hash, 1, 0, 0, a); }, KEL_NoDevice, ""},
      {"unknown hash", [&](dev_answer* a) { return r36_calibrate(port, 999, 2, a); }, KEL_NoDevice,
       ""},
      {"save with a K93's hash", [&](dev_answer* a) { return r36_save(port, kK93Hash, a); },
       KEL_NoDevice, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev_answer answer{};
    // The RPC succeeds in each case, and the refusal is found in the answer.
    ASSERT_EQ(c.call(&answer), 0);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_STREQ(answer.text, c.text);
  }
  // Arguments cut short are garbage; the service still answers.
  const uint32_t shortConfiguration[5] = {kR36Hash, 0, 0, 0, 8000};
  dev_answer answer{};
  EXPECT_EQ(model_raw(port, 20000008, 2, shortConfiguration, 5, &answer), 11);
  EXPECT_EQ(r36_version(port, &answer), 0);
}

TEST(R36Arguments, GoldenBytes) {
  R36ConfigurationArgs configuration;
  configuration.header = RPCDeviceHeader{0xCAFEF00D, 0, 0};
  R36VariableConfiguration& k = configuration.arg;
  k.period = {0, 8000};
  // Setting the first and last range to different values fixes both the order and the length of
  // the array: 3, 0, 0, 1 on the wire.
  k.range[0] = 3;
  k.range[3] = 1;
  k.positionCalculation = 2;
  k.triggerMode = 5;
  // Two words lie between the start source and the trigger polarity; they are left unset and
  // expected as zeros, as are the unset array elements.
  k.startSource = 1;
  k.triggerPolarity = 1;
  k.buffered = 1;
  k.stopCount = 65535;
  k.burstCount = 7;
  k.calibrationSource = 2;
  k.calibrationChannel = 3;
  k.outputScale[0] = 1.0f;
  k.outputScale[1] = 0.5f;
  k.extra[3] = 0xDEADBEEF;
  R36CalibrateArgs calibrate;
  calibrate.header = RPCDeviceHeader{7, 0, 0};
  calibrate.arg = -1;
  R36PidSetupArgs setup;
  setup.header = RPCDeviceHeader{1, 0, 0};
  // The initializer follows the declaration order of the members, which is also the wire order:
  // six floats, a pair of ints and two unsigned words, 13 words or 52 bytes with the header.
  setup.arg = R36PidSetup{-1.0f, 1.0f, 0.5f, 0.25f, 1e-9f, 2.0f, {1, 0}, 1000, 9};
  const std::vector<rpctest::GoldenArgs> cases = {
      {"configuration", &R36ConfigurationArgs::xdr, &configuration,
       "struct.pack('>3I2i4i6iIIIiI4f4I', 0xCAFEF00D, 0, 0, 0, 8000, 3, 0, 0, 1, 2, 5, 1, 0, 0, "
       "1, 1, 65535, 7, 2, 3, 1.0, 0.5, 0, 0, 0, 0, 0, 0xDEADBEEF)"},
      {"calibration command", &R36CalibrateArgs::xdr, &calibrate,
       "struct.pack('>3Ii', 7, 0, 0, -1)"},
      {"servo setup", &R36PidSetupArgs::xdr, &setup,
       "struct.pack('>3I6f2i2I', 1, 0, 0, -1.0, 1.0, 0.5, 0.25, 1e-9, 2.0, 1, 0, 1000, 9)"},
  };
  rpctest::expectGoldenArgs(cases);
}

}  // namespace

}  // namespace r36programtest_cpp
