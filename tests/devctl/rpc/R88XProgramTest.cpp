// The R88X program (20000003 v4) as a device serves it, called by a libtirpc
// client made from the library's own interface definition: versions,
// procedures not served, arguments that do not decode, the checks run on the
// device, Calibrate's arguments in their order (golden bytes from python);
// and the host's proxy without a connection.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "K93.h"
#include "R88X.h"
#include "R88XProgram.h"
#include "LocalDevice.h"
#include "RpcTestSupport.h"
#include "TirpcR88X.h"

namespace r88xprogramtest_cpp {

using namespace KEL_RPC;
using rpctest::Bytes;

namespace {

// Each matches the digits of a third string in SetUp: 1101 is device "a", 1102 is "b" and 1103 the
// K93 "c".
constexpr uint32_t kA = 1101, kB = 1102, kK93 = 1103;

// What the devices' endpoint was asked for, with the device it served.
std::atomic<int> g_argument{0}, g_range{0};
// The device whose endpoint answered last. With two R88Xs behind one port, this is what shows that
// the hash in the header picked the right one.
std::atomic<R88X*> g_served{nullptr};

struct Endpoint : AbstractR88X {
  // Each endpoint remembers the R88X it was made for, so that Answer can report which one was
  // served.
  explicit Endpoint(R88X* d) : device(d) {}
  // The common end of the commands: it notes the device and replies with status None and the text
  // "done", which tells a request that got here from one refused earlier.
  bool Answer(KEL_Return* r) {
    g_served = device;
    r->Status = None;
    r->Message = "done";
    return true;
  }
  bool SetConfiguration(const R88XVariableConfiguration&, KEL_Return* r) override {
    return Answer(r);
  }
  bool SaveConfiguration(KEL_Return* r) override { return Answer(r); }
  bool SetOutput(const R88XOutput&, KEL_Return* r) override { return Answer(r); }
  bool SetEncoderConfiguration(const R88XEncoderConfiguration&, KEL_Return* r) override {
    return Answer(r);
  }
  bool SetOutputWaveform(const R88XAnalogOutputWaveform&, KEL_Return* r) override {
    return Answer(r);
  }
  bool Calibrate(int argument, R88XRange range, KEL_Return* r) override {
    // Both arguments are stored before the reply goes out, so a test may read them as soon as its
    // call returns.
    g_argument = argument;
    g_range = range;
    return Answer(r);
  }
  bool ClearCalibration(KEL_Return* r) override { return Answer(r); }
  bool ZeroEncoder(KEL_Return* r) override { return Answer(r); }
  bool SetCalibration(const R88XCalibrations&, KEL_Return* r) override { return Answer(r); }
  bool SetCompensation(const R88XCompensation&, KEL_Return* r) override { return Answer(r); }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}
  R88X* device;
};

AbstractR88X* MakeEndpoint(R88X* device) { return new Endpoint(device); }

// Two R88Xs and a K93 running as this device, in process, the R88Xs with a
// recording endpoint.
class R88XProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before Start, which brings up the R88Xs that are to use these endpoints.
    previous = R88X::SetEndpointFactory(&MakeEndpoint);
    local.Start(
        {R88X::Service(), K93::Service()},
        {{"R88X", "a", "0000001101"}, {"R88X", "b", "0000001102"}, {"K93", "c", "0000001103"}});
    port = local.Port(0);
  }
  void TearDown() override {
    // The devices stop before the factory goes back, so none of them is running while it is
    // exchanged.
    local.Stop();
    R88X::SetEndpointFactory(previous);
  }

  R88X::EndpointFactory previous = nullptr;
  rpctest::LocalDevice local;
  uint16_t port = 0;
};

TEST_F(R88XProgram, VersionWithoutHeaderAndProceduresNotServed) {
  dev_answer answer{};
  ASSERT_EQ(r88x_version(port, &answer), 0);
  EXPECT_EQ(answer.status, 0);
  EXPECT_STREQ(answer.text, "0.0.4.1");
  // A valid header for device "a", leaving the procedure number as the only reason to refuse.
  const uint32_t header[3] = {kA, 0, 0};
  for (uint32_t proc : {7u, 13u, 0xFFFFu}) {
    SCOPED_TRACE(proc);
    EXPECT_EQ(r88x_raw(port, proc, header, 3, &answer), 10);  // PROC_UNAVAIL
  }
}

TEST_F(R88XProgram, ArgumentsThatDoNotDecodeAreGarbage) {
  // A configuration: three words, sixteen ranges, then the acquisition mode.
  std::vector<uint32_t> configuration{kA, 0, 0, 10000, 1, 0xFFFFFFFF};
  configuration.resize(configuration.size() + 16, 0);
  configuration.push_back(8);  // no such acquisition mode
  // The padding makes 53 words: 6 at the start, 16 ranges, the mode and 30 more. Even a sweep's
  // record needs only 208 bytes, or 52 words, so the refusal comes from the mode and not from a
  // short message.
  configuration.resize(configuration.size() + 30, 0);
  // Apart from the bad mode the cases are short messages. Calibrate needs five words and gets
  // four, while procedure 9 gets two of the three header words.
  struct Case {
    const char* what;
    uint32_t proc;
    std::vector<uint32_t> words;
  } cases[] = {
      {"acquisition mode 8", 2, configuration},
      {"Calibrate without its range", 6, {kA, 0, 0, 1}},
      {"header cut short", 9, {kA, 0}},
      {"output cut short", 11, {kA, 0, 0, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev_answer answer{};
    EXPECT_EQ(
        r88x_raw(port, c.proc, c.words.data(), static_cast<uint32_t>(c.words.size()), &answer),
        11);  // GARBAGE_ARGS
  }
  EXPECT_EQ(g_served.load(), nullptr) << "no procedure ran";
  dev_answer answer{};
  EXPECT_EQ(r88x_version(port, &answer), 0) << "the service still answers";
}

TEST_F(R88XProgram, ChecksRunOnTheDeviceTheHeaderNames) {
  // The lookup is by the name given in SetUp, and the cast yields null for a device of another
  // type, which the assertion below catches before the pointers are used.
  auto* a = dynamic_cast<R88X*>(local.system.GetHardware("a"));
  auto* b = dynamic_cast<R88X*>(local.system.GetHardware("b"));
  ASSERT_TRUE(a && b);
  // Ties the string "0000001101" to the number 1101; the cases below rely on it when they name a
  // device by its hash.
  ASSERT_EQ(a->deviceIDHash(), kA);
  // Refused and accepted values stand side by side: ADC rate 1 fails and 2000 passes, channel mask
  // 1 fails and all ones passes. The two accepted requests go to different devices, first b and
  // then a.
  struct Case {
    const char* what;
    std::function<int(dev_answer*)> call;
    int status;
    const char* text;
    R88X* served;  // null: nothing reached an endpoint
  } cases[] = {
      {"unknown hash", [&](dev_answer* r) { return r88x_plain(port, 999, 9, r); }, 17, "", nullptr},
      {"a K93's hash", [&](dev_answer* r) { return r88x_plain(port, kK93, 8, r); }, 17, "",
       nullptr},
      {"ADC rate", [&](dev_answer* r) { return r88x_configure(port, kA, 1, ~0u, 0, r); }, -224,
       "ADC rate out of range.", nullptr},
      {"channel mask", [&](dev_answer* r) { return r88x_configure(port, kB, 2000, 1, 6, r); }, -913,
       "Disabling channels not supported.", nullptr},
      {"output", [&](dev_answer* r) { return r88x_output(port, kA, 10.5f, r); }, -224,
       "Analog output 1 value 10.5 out of range.", nullptr},
      {"compensation", [&](dev_answer* r) { return r88x_compensate(port, kA, 0.05f, r); }, -222,
       "Compensation gain is out of range.", nullptr},
      {"a sweep, on the second device",
       [&](dev_answer* r) { return r88x_configure(port, kB, 2000, ~0u, 6, r); }, 0, "done", b},
      {"save", [&](dev_answer* r) { return r88x_plain(port, kA, 3, r); }, 0, "done", a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared before each call; otherwise the device served in an earlier pass could be taken for
    // the one served now, and a refused request would seem to have reached an endpoint.
    g_served = nullptr;
    dev_answer answer{};
    ASSERT_EQ(c.call(&answer), 0);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_STREQ(answer.text, c.text);
    EXPECT_EQ(g_served.load(), c.served);
  }
}

TEST_F(R88XProgram, CalibrateTakesTheIntegerThenTheRange) {
  dev_answer answer{};
  // One argument is negative and the two differ, so a lost sign or a swapped order would show.
  ASSERT_EQ(r88x_calibrate(port, kB, -7, 3, &answer), 0);
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(g_argument.load(), -7);
  EXPECT_EQ(g_range.load(), 3);

  // Five words, 20 bytes: the header with kB's value 1102, then the integer and the range, both
  // signed.
  const Bytes golden = rpctest::pyBytes("struct.pack('>3I2i', 1102, 0, 0, -7, 3)");
  Bytes peer(64);
  // The peer's routine returns the number of bytes it wrote, and the buffer is cut to that length
  // so that unused space does not enter the comparison.
  peer.resize(r88x_calibrate_xdr(kB, -7, 3, peer.data(), static_cast<uint32_t>(peer.size())));
  EXPECT_EQ(rpctest::hex(peer), rpctest::hex(golden));
  R88XCalibrateArgs mine;
  mine.header = RPCDeviceHeader{kB, 0, 0};
  mine.argument = -7;
  mine.range = R88XRange3;
  Bytes ours(64);
  XDR x;
  xdrmem_create(&x, ours.data(), static_cast<uint32_t>(ours.size()), XDR_ENCODE);
  // Our own routine encodes the same values as the rpcgen one above. Both are held against the
  // python bytes, so an error shared by the two would still be found.
  ASSERT_TRUE(xdr_R88XCalibrateArgs(&x, &mine));
  ours.resize(xdr_getpos(&x));
  EXPECT_EQ(rpctest::hex(ours), rpctest::hex(golden));
}

// The configuration's argument record: modes 0-5 send the mode alone (192
// bytes with the header), a sweep its four words; extraSelect is {enum,
// u_int} whatever its value.
TEST(R88XArguments, ConfigurationGoldenBytes) {
  R88XConfigurationArgs args;
  args.header = RPCDeviceHeader{0xCAFEF00D, 0, 0};
  // An alias into args, so every change made through c, including the mode set in the loop, is in
  // the record that gets encoded.
  R88XVariableConfiguration& c = args.arg;
  c.adcRate = 2000;
  c.conversionsPerSample = 3;
  c.channelMask = 0xFFFFFFFF;
  // Gives 0, 1, 2, 3 four times over, the same sequence as the python expression in head.
  for (int i = 0; i < 16; ++i) c.range[i] = i % 4;
  c.acquisition.mode = 5;
  c.acquisition.u.sweep = R88XSweepAcquisition{9, 9, 9, 9};  // not sent in mode 5
  c.startSource = 1;
  c.pauseSource = 2;
  c.stopSource = 3;
  c.polarityA = 1;
  c.buffered = 1;
  c.stopCount = 7;
  c.burstCount = 8;
  c.calibrationSelect = 2;
  c.calibrationChannel = 31;
  c.extraBlock = R88XExtraBlock{1.5f, -2.0f, -3, {4, 5}};
  c.filter = 15;
  c.extraWord = 0xDEADBEEF;
  c.analogInputMode = 1;
  c.extraSelect = R88XExtraSelect{7, 0x12345678};
  c.extraCount = 11;
  c.extra[3] = 12;
  // Only the acquisition between head and tail differs from case to case. Head is 12 + 12 + 64 =
  // 88 bytes and tail is 100, so a lone mode word makes 192 and a mode with four sweep words 208.
  const std::string head =
      "struct.pack('>3I', 0xCAFEF00D, 0, 0) + struct.pack('>3I', 2000, 3, "
      "0xFFFFFFFF) + struct.pack('>16i', *[i % 4 for i in range(16)])";
  const std::string tail =
      "struct.pack('>5i', 1, 2, 3, 1, 0) + struct.pack('>I2Ii', 1, 7, 8, 2) + "
      "struct.pack('>I', 31) + struct.pack('>ffi2I', 1.5, -2.0, -3, 4, 5) + "
      "struct.pack('>2Ii', 15, 0xDEADBEEF, 1) + struct.pack('>iI', 7, 0x12345678) + "
      "struct.pack('>I4I', 11, 0, 0, 0, 12)";
  struct Case {
    int32_t mode;
    std::string acquisition;
    size_t size;
  } cases[] = {
      {5, "struct.pack('>i', 5)", 192},
      {6, "struct.pack('>3i2I', 6, 9, 9, 9, 9)", 208},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    // The sweep words keep their nines in both passes: left out in mode 5 and sent in mode 6,
    // which shows that the mode alone decides.
    c.acquisition.mode = k.mode;
    Bytes mine(512);
    XDR x;
    xdrmem_create(&x, mine.data(), static_cast<uint32_t>(mine.size()), XDR_ENCODE);
    ASSERT_TRUE(R88XConfigurationArgs::xdr(&x, &args));
    mine.resize(xdr_getpos(&x));
    EXPECT_EQ(mine.size(), k.size);
    EXPECT_EQ(rpctest::hex(mine, 512),
              rpctest::hex(rpctest::pyBytes(head + " + " + k.acquisition + " + " + tail), 512));
  }
}

// A host's R88X whose comms came up without the model program's client.
class OfflineR88X : public R88X {
 public:
  OfflineR88X() : R88X("r88x", "127.0.0.1", KEL_R88X, nullptr, nullptr) {}
  // Shutdown is called here, while the overrides of this class still apply; from the base
  // destructor a virtual call would no longer reach ShutdownComms below.
  ~OfflineR88X() override { Shutdown(); }
  bool StartUpComms() override {
    // Reports a connection without creating a client, the state in which the commands have to find
    // out for themselves that there is none.
    setConnected(true);
    return true;
  }
  bool ShutdownComms() override { return true; }
};

TEST(R88XProxy, WithoutAClientEveryCommandIs17AndDisconnects) {
  OfflineR88X device;
  ASSERT_TRUE(device.StartUp());
  using Call = std::function<bool(KEL_Return*)>;
  const Call calls[] = {
      [&](KEL_Return* r) { return device.Calibrate(1, R88XRange0, r); },
      [&](KEL_Return* r) { return device.ZeroEncoder(r); },
      [&](KEL_Return* r) { return device.SetOutput(R88XOutput{}, r); },
  };
  for (const Call& call : calls) {
    // The command before has dropped the connection, so it is set again; without this the last
    // check of the pass would hold no matter what the command did.
    device.setConnected(true);
    KEL_Return result;
    EXPECT_FALSE(call(&result));
    EXPECT_EQ(result.Status, KEL_NoDevice);
    EXPECT_EQ(result.Message, "Client not initialized.");
    EXPECT_FALSE(device.isConnected());
  }
  // The overload without a result object returns the status itself.
  EXPECT_EQ(device.ClearCalibration(), KEL_NoDevice);
}

}  // namespace

}  // namespace r88xprogramtest_cpp
