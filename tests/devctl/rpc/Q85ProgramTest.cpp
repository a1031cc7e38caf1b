// The Q85 program (20000004 v1) as a device serves it, called by libtirpc
// clients made from the library's own interface definition: what the
// device's implementation object receives from rpcgen's encodings, the
// device's own checks, unserved procedures and versions, another model's
// hash; the proxy's argument records against golden bytes from python.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "K93.h"
#include "Q85.h"
#include "Q85Program.h"
#include "LocalDevice.h"
#include "RpcTestSupport.h"
#include "TirpcModels.h"
#include "TirpcQ85.h"

namespace q85programtest_cpp {

using namespace KEL_RPC;
using rpctest::Bytes;

namespace {

// These equal the third string SetUp gives for each device, "0000001085" and "0000001093", read as
// decimal. Change one side alone and the calls below no longer name the device they mean.
constexpr uint32_t kQ85Hash = 1085, kK93Hash = 1093;

// The device-side implementation object: what the server procedures hand on.
struct Received : AbstractQ85 {
  // Guards the fields below, which the overrides write while a call is being served and the tests
  // read afterwards. It is not recursive, and Take locks it itself.
  std::mutex lock;
  std::vector<std::string> calls;
  Q85VariableConfiguration configuration{};
  Q85Compensation compensation{};
  // -1 marks a value not yet received; no test sends -1 to the device for these three, so a method
  // that was not reached cannot pass for one that was.
  int channel = -1;
  int capacitor = -1;
  int beam = -1;

  // Records the call and sends its name back as the message, so a test can tell from answer.text
  // which method ran as well as from the calls list.
  bool Take(const char* what, KEL_Return* result) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(what);
    result->Status = None;
    result->Message = what;
    return true;
  }
  bool SetConfiguration(const Q85VariableConfiguration& c, KEL_Return* r) override {
    {
      // The inner scope releases the lock before Take locks the same mutex again; holding it
      // across that call would deadlock.
      std::lock_guard<std::mutex> g(lock);
      configuration = c;
    }
    return Take("configuration", r);
  }
  bool SaveConfiguration(KEL_Return* r) override { return Take("save", r); }
  bool SetOutput(const Q85Output&, KEL_Return* r) override { return Take("output", r); }
  bool Calibrate(int ch, Q85Capacitor cap, KEL_Return* r) override {
    {
      std::lock_guard<std::mutex> g(lock);
      channel = ch;
      capacitor = cap;
    }
    return Take("calibrate", r);
  }
  bool ClearCalibration(KEL_Return* r) override { return Take("clear", r); }
  bool SetCalibration(const Q85Calibrations&, KEL_Return* r) override {
    return Take("calibration", r);
  }
  bool SendInterlockCommand(const InterlockCommand&, KEL_Return* r) override {
    return Take("interlock", r);
  }
  bool SetDosimetry(const Q85DosimetrySettings&, KEL_Return* r) override {
    return Take("dosimetry", r);
  }
  bool SetBeamEnable(bool on, KEL_Return* r) override {
    {
      std::lock_guard<std::mutex> g(lock);
      beam = on ? 1 : 0;
    }
    return Take("beam", r);
  }
  bool SetCompensation(const Q85Compensation& c, KEL_Return* r) override {
    {
      std::lock_guard<std::mutex> g(lock);
      compensation = c;
    }
    return Take("compensation", r);
  }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}
};

// The test has no direct hold on the object the factory makes, so MakeReceived leaves a pointer to
// the latest one here.
std::atomic<Received*> g_received{nullptr};

AbstractQ85* MakeReceived(Q85*) {
  auto* received = new Received;
  g_received = received;
  return received;
}

// A Q85 and a K93 running as this device, in process, the Q85 with the
// recording implementation object.
class Q85Program : public ::testing::Test {
 protected:
  void SetUp() override {
    // The factory has to be in place before Start, which brings up the Q85 that asks it for its
    // implementation object. The previous factory is kept so that TearDown can put it back.
    previous = Q85::SetEndpointFactory(&MakeReceived);
    local.Start({Q85::Service(), K93::Service()},
                {{"Q85", "q", "0000001085"}, {"K93", "k", "0000001093"}});
    port = local.Port(0);
    // Without this stop, a Q85 that never used the factory would have received() dereference null
    // in the test body.
    ASSERT_NE(g_received.load(), nullptr);
  }
  void TearDown() override {
    // Serving ends first; only then are the factory and the pointer reset, so no call is still
    // being served while they change.
    local.Stop();
    Q85::SetEndpointFactory(previous);
    g_received = nullptr;
  }
  // Valid only after SetUp has succeeded and until TearDown, since the pointer is not checked
  // here.
  Received& received() { return *g_received.load(); }

  Q85::EndpointFactory previous = nullptr;
  rpctest::LocalDevice local;
  uint16_t port = 0;
};

TEST_F(Q85Program, VersionsNullUnservedProceduresAndTheOtherVersion) {
  dev_answer answer{};
  uint32_t low = 0, high = 0;
  // Two results are kept apart throughout: the return value is the outcome of the RPC itself, 0
  // for success, while answer.status is what the device replied.
  EXPECT_EQ(q85_version_call(port, 1, &answer, &low, &high), 0);
  EXPECT_EQ(answer.status, 0);
  EXPECT_STREQ(answer.text, "0.0.1.2");
  EXPECT_EQ(model_null(port, 20000004), 0);
  // The Q51's version of the same program is not served here.
  EXPECT_EQ(q85_version_call(port, 3, &answer, &low, &high), 9);  // RPC_PROGVERSMISMATCH
  // A version mismatch reply carries the lowest and highest version served; both are 1 because
  // version 1 is the only one.
  EXPECT_EQ(low, 1u);
  EXPECT_EQ(high, 1u);
  for (uint32_t proc : {5u, 7u, 14u, 255u}) {
    SCOPED_TRACE(proc);
    // A complete header with the right hash, so that the procedure number is the only thing left
    // to refuse.
    const uint32_t header[3] = {kQ85Hash, 0, 0};
    EXPECT_EQ(model_raw(port, 20000004, proc, header, 3, &answer), 10);  // PROC_UNAVAIL
  }
  std::lock_guard<std::mutex> g(received().lock);
  EXPECT_TRUE(received().calls.empty());
}

TEST_F(Q85Program, RpcgenEncodingsReachTheDeviceWhole) {
  dev_answer answer{};
  // The values are picked to show damage: 6.02e23 must come back exactly as a double, and
  // 0xCAFEF00D has its top bit set and is looked for in configWords[3], behind the other fields
  // checked.
  ASSERT_EQ(q85_configuration(port, kQ85Hash, 1, 6.02e23, 1000, 0xCAFEF00D, &answer), 0);
  EXPECT_EQ(answer.status, 0);
  EXPECT_STREQ(answer.text, "configuration");
  // The offset is looked for in the array's element 63 and the gain is a separate field, so a
  // miscounted array would put both wrong. The size -1e-6 is accepted here, while 2e-6 is refused
  // further down.
  ASSERT_EQ(q85_compensation(port, kQ85Hash, -1e-6f, 2.0f, &answer), 0);
  EXPECT_EQ(answer.status, 0);
  // Channel and capacitor differ, 65 and 1, so a swapped pair would be noticed.
  ASSERT_EQ(q85_calibrate(port, kQ85Hash, 65, 1, &answer), 0);
  ASSERT_EQ(q85_beam(port, kQ85Hash, 1, &answer), 0);
  EXPECT_STREQ(answer.text, "beam");
  // Taken only after the last call has returned. Held earlier, it would block the override serving
  // the call while this thread waited for the reply.
  std::lock_guard<std::mutex> g(received().lock);
  const Q85VariableConfiguration& c = received().configuration;
  EXPECT_EQ(c.integrationTime.tv_sec, 1);
  EXPECT_EQ(c.capacitor, 1);
  EXPECT_EQ(c.hcc.double1, 6.02e23);
  EXPECT_EQ(c.analogConversionsPerSample, 1000u);
  EXPECT_EQ(c.configWords[3], 0xCAFEF00Du);
  EXPECT_EQ(received().compensation.offset[63], -1e-6f);
  EXPECT_EQ(received().compensation.hccGain, 2.0f);
  EXPECT_EQ(received().channel, 65);
  EXPECT_EQ(received().capacitor, 1);
  EXPECT_EQ(received().beam, 1);
}

TEST_F(Q85Program, BeamEnableWordsAsTheDeviceReadsThem) {
  for (uint32_t word : {0u, 1u}) {
    SCOPED_TRACE(word);
    // Three header words and then the XDR bool as a raw word, which bypasses the client's own
    // encoding. The lock below lasts for one pass only, so the next call can be served.
    const uint32_t args[4] = {kQ85Hash, 0, 0, word};
    dev_answer answer{};
    ASSERT_EQ(model_raw(port, 20000004, 12, args, 4, &answer), 0);
    std::lock_guard<std::mutex> g(received().lock);
    EXPECT_EQ(received().beam, static_cast<int>(word));
  }
}

TEST_F(Q85Program, TheDeviceChecksAgainAndAnswersOtherHashes17) {
  // The limits are tested at their edges: 16777216 conversions is one more than the 16777215
  // allowed, and loop 3 is refused where loop 2 passes. Status and text are those in the device's
  // reply, not errors of the RPC.
  struct Case {
    const char* what;
    std::function<int(dev_answer*)> call;
    int status;
    const char* text;
  } cases[] = {
      {"capacitor", [&](dev_answer* a) { return q85_configuration(port, kQ85Hash, 2, 0, 2, 0, a); },
       -224, "Invalid capacitor."},
      {"conversions",
       [&](dev_answer* a) { return q85_configuration(port, kQ85Hash, 0, 0, 16777216, 0, a); }, -224,
       "Up to 16777215 conversions per sample allowed for analog."},
      {"last offset", [&](dev_answer* a) { return q85_compensation(port, kQ85Hash, 2e-6f, 1, a); },
       -222, "Compensation offset is out of range."},
      {"loop 3", [&](dev_answer* a) { return q85_interlock(port, kQ85Hash, 3, 33, a); }, -910,
       "Invalid loop number."},
      {"loop 2", [&](dev_answer* a) { return q85_interlock(port, kQ85Hash, 2, 33, a); }, 0,
       "interlock"},
      {"unknown hash", [&](dev_answer* a) { return q85_interlock(port, 999, 2, 33, a); }, 17, ""},
      {"a K93's hash", [&](dev_answer* a) { return q85_interlock(port, kK93Hash, 2, 33, a); }, 17,
       ""},
      {"a K93's hash, no arguments",
       [&](dev_answer* a) {
         // Procedure 3 takes the header alone, so this shows the hash being refused even where no
         // argument follows it.
         const uint32_t header[3] = {kK93Hash, 0, 0};
         return model_raw(port, 20000004, 3, header, 3, a);
       },
       17, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev_answer answer{};
    // A refusal by the device is still a successful RPC, hence 0 even for the cases that expect
    // status 17 or a negative one.
    ASSERT_EQ(c.call(&answer), 0);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_STREQ(answer.text, c.text);
  }
  std::lock_guard<std::mutex> g(received().lock);
  // Of all the cases only "loop 2" may get through to the implementation object; a refused request
  // that was handed on as well would add a second entry.
  EXPECT_EQ(received().calls, std::vector<std::string>{"interlock"});
}

TEST_F(Q85Program, ArgumentsThatDoNotDecodeAreGarbage) {
  // Each list stops before its procedure's arguments are complete. Procedure 12, for example,
  // needs four words, as the beam test sends, and gets three.
  struct Case {
    uint32_t proc;
    std::vector<uint32_t> words;
  } cases[] = {
      {6, {kQ85Hash, 0, 0, 1}},      // the capacitor missing
      {12, {kQ85Hash, 0, 0}},        // no bool
      {11, {kQ85Hash, 0, 0, 0, 0}},  // the dosimetry word missing
      {2, {kQ85Hash, 0, 0, 1, 0}},   // a configuration cut short
      {3, {kQ85Hash}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    dev_answer answer{};
    EXPECT_EQ(model_raw(port, 20000004, c.proc, c.words.data(),
                        static_cast<uint32_t>(c.words.size()), &answer),
              11);  // GARBAGE_ARGS
  }
  std::lock_guard<std::mutex> g(received().lock);
  // Decoding fails before anything is handed on, so not even the fields that did arrive reach the
  // implementation object.
  EXPECT_TRUE(received().calls.empty());
}

TEST(Q85Arguments, GoldenBytes) {
  Q85BeamEnableArgs beam;
  beam.header = RPCDeviceHeader{0xCAFEF00D, 0, 0};
  beam.arg = 1;
  Q85CalibrateArgs calibrate;
  calibrate.header = RPCDeviceHeader{7, 0, 0};
  // A negative channel shows that the field travels as a signed word: -1 becomes four bytes of
  // 0xFF.
  calibrate.channel = -1;
  calibrate.capacitor = 1;
  Q85DosimetryArgs dose;
  dose.header = RPCDeviceHeader{8, 0, 0};
  // On the wire the double and the word take 8 + 4 bytes directly after the 12 of the header, 24
  // in all, whatever padding the struct has in memory.
  dose.arg = Q85DosimetrySettings{2.5, 0xFEEDFACE};
  Q85OutputArgs output;
  output.header = RPCDeviceHeader{9, 0, 0};
  // Only some fields are set; the zeros in the expected bytes stand for the others, so the record
  // has to start out zeroed.
  output.arg.outputWord1 = 1;
  output.arg.actuatorDigitals = 3;
  output.arg.digitals = 15;
  output.arg.dac[0] = -10.0f;
  output.arg.dac[1] = 0.5f;
  output.arg.outputWord3 = 4;
  // Each entry pairs a record and its XDR routine with a python expression for the expected bytes;
  // '>' means big-endian without padding. The entries point at the locals above, which must
  // outlive the comparison.
  const std::vector<rpctest::GoldenArgs> cases = {
      {"beam enable true is the XDR bool 1", &Q85BeamEnableArgs::xdr, &beam,
       "struct.pack('>4I', 0xCAFEF00D, 0, 0, 1)"},
      {"calibrate: channel, then capacitor", &Q85CalibrateArgs::xdr, &calibrate,
       "struct.pack('>3Iii', 7, 0, 0, -1, 1)"},
      {"dosimetry: no gap on the wire", &Q85DosimetryArgs::xdr, &dose,
       "struct.pack('>3IdI', 8, 0, 0, 2.5, 0xFEEDFACE)"},
      {"output", &Q85OutputArgs::xdr, &output,
       "struct.pack('>3II3f2I2f2I', 9, 0, 0, 1, 0, 0, 0, 3, 15, -10.0, 0.5, 0, 4)"},
  };
  rpctest::expectGoldenArgs(cases);

  // The configuration's wire form has no gaps: 272 bytes after the header.
  Q85ConfigurationArgs configuration;
  // Larger than the 284 bytes expected, so that encoding cannot fail for lack of room and the
  // position alone decides.
  Bytes bytes(1024);
  XDR x;
  xdrmem_create(&x, bytes.data(), static_cast<uint32_t>(bytes.size()), XDR_ENCODE);
  ASSERT_TRUE(Q85ConfigurationArgs::xdr(&x, &configuration));
  EXPECT_EQ(xdr_getpos(&x), 12u + 272u);
}

}  // namespace

}  // namespace q85programtest_cpp
