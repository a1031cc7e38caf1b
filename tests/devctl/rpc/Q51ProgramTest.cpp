// The Q51 program (20000004 v3) as a device serves it, called by libtirpc
// clients made from the library's own interface definition: what the
// device's implementation object receives from rpcgen's encodings, the
// device's own checks, the NVRAM read's reply buffer, unserved procedures
// and versions, another model's hash; the proxy's argument records against
// golden bytes from python; the Q51 and the Q85 (version 1 of the same
// program) behind one portmapper, and the host's proxy reaching its version.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "NetNamespace.h"
#include "Q51.h"
#include "Q51Program.h"
#include "Q85.h"
#include "LocalDevice.h"
#include "RpcTestSupport.h"
#include "Rpcbind.h"
#include "TirpcQ51.h"
#include "TirpcQ85.h"

namespace q51programtest_cpp {

using namespace KEL_RPC;
using rpctest::Bytes;

namespace {

// The values match the serial strings Q51Device::Start gives the two devices, so "0000001051" goes
// with 1051. A call carries the hash as the first of its three header words, and a hash the Q51
// service does not hold is answered with 17, so change a hash and its serial together.
constexpr uint32_t kQ51Hash = 1051, kQ85Hash = 1085;

// The device-side implementation object: what the server procedures hand on.
struct Received : AbstractQ51 {
  // Guards the record below: calls arrive through the running service while the test body reads or
  // sets the same fields. It is not recursive, so a test must let it go before making a call that
  // ends in this object.
  std::mutex lock;
  // One entry per call that got this far, in order of arrival. Tests of refused calls check that
  // it is empty, which proves the refusal came before the implementation object.
  std::vector<std::string> calls;
  Q51VariableConfiguration configuration{};
  Q51DosimetrySettings dosimetry{};
  Q51Calibrations calibrations{};
  Q51Compensation compensation{};
  Q51Output output{};
  InterlockCommand interlock{};
  // The -1 here and in beam marks "never called". SetBeamEnable stores only 0 or 1, so a recorded
  // false cannot be mistaken for no call.
  int channel = -1;
  int beam = -1;
  // The NVRAM read: what it was asked, and how many bytes it claims to
  // deliver (0: it refuses).
  unsigned nvramCount = 0;
  // The buffer size as handed over, taken before ReadNVRAM overwrites it; 0 also when no buffer
  // came.
  uint32_t nvramCapacity = 0;
  uint32_t nvramDelivers = 40;

  // Answers success with the method's own label as the message. The label travels back as the
  // answer's text, so the tests can tell which method ran, and their case names must equal these
  // strings.
  bool Take(const char* what, KEL_Return* result) {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back(what);
    result->Status = None;
    result->Message = what;
    return true;
  }
  // Both the target and the record deduce R, so they must have exactly the same type; that is why
  // SetBeamEnable turns its bool into an int first.
  template <class R>
  bool Keep(R* kept, const R& record, const char* what, KEL_Return* result) {
    {
      // The inner block drops the lock before Take locks the same mutex; holding it across that
      // call would deadlock.
      std::lock_guard<std::mutex> g(lock);
      *kept = record;
    }
    return Take(what, result);
  }
  bool SetConfiguration(const Q51VariableConfiguration& c, KEL_Return* r) override {
    return Keep(&configuration, c, "configuration", r);
  }
  bool SaveConfiguration(KEL_Return* r) override { return Take("save", r); }
  bool SetOutput(const Q51Output& o, KEL_Return* r) override {
    return Keep(&output, o, "output", r);
  }
  bool Calibrate(int ch, KEL_Return* r) override { return Keep(&channel, ch, "calibrate", r); }
  bool ClearCalibration(KEL_Return* r) override { return Take("clear", r); }
  bool SetCalibration(const Q51Calibrations& c, KEL_Return* r) override {
    return Keep(&calibrations, c, "calibration", r);
  }
  bool UploadSecondaryFPGAFirmware(FirmwareUpdate&, KEL_Return* r) override {
    return Take("upload", r);
  }
  bool SendInterlockCommand(const InterlockCommand& c, KEL_Return* r) override {
    return Keep(&interlock, c, "interlock", r);
  }
  bool SetDosimetry(const Q51DosimetrySettings& d, KEL_Return* r) override {
    return Keep(&dosimetry, d, "dosimetry", r);
  }
  bool SetBeamEnable(bool on, KEL_Return* r) override { return Keep(&beam, on ? 1 : 0, "beam", r); }
  bool SetCompensation(const Q51Compensation& c, KEL_Return* r) override {
    return Keep(&compensation, c, "compensation", r);
  }
  bool ClearNVRAM(KEL_Return* r) override { return Take("clearnvram", r); }
  // Plays a device that may claim more than it was given room for. It writes at most the buffer's
  // size but reports nvramDelivers unchanged: with 8 bytes of room and a claim of 100 it writes 8
  // and sets size to 100, and the caller has to cut that down.
  bool ReadNVRAM(unsigned int count, KEL_Return* r) override {
    std::lock_guard<std::mutex> g(lock);
    calls.push_back("read");
    nvramCount = count;
    auto* buffer = static_cast<KELNVRAMBuffer*>(r->Data);
    // Must be read before size is replaced by the claimed count further down.
    nvramCapacity = buffer ? buffer->size : 0;
    if (nvramDelivers == 0 || !buffer) {
      r->Status = KEL_DataNotCollected;
      return false;
    }
    // Each byte is its index times 7, cut to 8 bits: index 36 gives 252, index 37 gives 259,
    // stored as 3. Delivered builds the same pattern, so the two must change together.
    for (uint32_t i = 0; i < buffer->size && i < nvramDelivers; ++i)
      buffer->data[i] = static_cast<unsigned char>(i * 7);
    buffer->size = nvramDelivers;
    r->Status = None;
    return true;
  }
  bool StartUp() override { return true; }
  bool Shutdown() override { return true; }
  void ProcessAsynchronousMessage(KELLoopInMessage*) override {}
  void ProcessDeviceSpecificMessage(KELLoopInMessage*) override {}
};

// Does not own the object: MakeReceived returns it to the Q51 that asked for it. It is meaningful
// only between Q51Device::Start and Stop.
std::atomic<Received*> g_received{nullptr};

// Each call makes a fresh recorder and repoints g_received at it, so the tests see the latest one
// made.
AbstractQ51* MakeReceived(Q51*) {
  auto* received = new Received;
  g_received = received;
  return received;
}

// The bytes a delivering device writes.
Bytes Delivered(uint32_t count) {
  Bytes bytes(count);
  // Builds the expected bytes separately from the recorder's buffer, so a shifted, repeated or
  // shortened reply shows up in a plain comparison.
  for (uint32_t i = 0; i < count; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  return bytes;
}

// A Q51 and a Q85 running as this device, in process, the Q51 with the
// recording implementation object.
class Q51Device {
 public:
  void Start() {
    // The factory has to be in place before the devices start, because starting the Q51 is what
    // asks it for an implementation object.
    previous = Q51::SetEndpointFactory(&MakeReceived);
    // The order of the services fixes the port indexes: Q51 is Port(0) and Q85 is Port(1) in the
    // accessors below.
    local.Start({Q51::Service(), Q85::Service()},
                {{"Q51", "q", "0000001051"}, {"Q85", "p", "0000001085"}});
    // Shows that starting the Q51 really went through the factory; received() dereferences this
    // pointer without a check.
    ASSERT_NE(g_received.load(), nullptr);
  }
  // The device stops first, while its recorder can still be reached; then the earlier factory
  // returns, so a later test does not get recorders by accident, and the pointer is cleared last.
  void Stop() {
    local.Stop();
    Q51::SetEndpointFactory(previous);
    g_received = nullptr;
  }
  Received& received() { return *g_received.load(); }
  uint16_t q51Port() const { return local.Port(0); }
  uint16_t q85Port() const { return local.Port(1); }

  Q51::EndpointFactory previous = nullptr;
  rpctest::LocalDevice local;
};

// gtest makes a new fixture for each test, so every test starts its own devices with an empty
// recorder. That is what lets a test assert that no call arrived.
class Q51Program : public ::testing::Test {
 protected:
  void SetUp() override {
    device.Start();
    port = device.q51Port();
  }
  void TearDown() override { device.Stop(); }
  Received& received() { return device.received(); }

  Q51Device device;
  uint16_t port = 0;
};

// The version call takes the version as an argument, so the one client function serves for both
// ports. A service refuses the other version and reports the only one it serves as both low and
// high: 3 on the Q51's port, 1 on the Q85's.
TEST_F(Q51Program, VersionsUnservedProceduresAndTheOtherVersion) {
  dev_answer answer{};
  uint32_t low = 0, high = 0;
  EXPECT_EQ(q85_version_call(port, 3, &answer, &low, &high), 0);
  EXPECT_EQ(answer.status, 0);
  EXPECT_STREQ(answer.text, "0.0.3.9");
  // Each version of the program is a service of its own.
  EXPECT_EQ(q85_version_call(port, 1, &answer, &low, &high), 9);  // RPC_PROGVERSMISMATCH
  EXPECT_EQ(low, 3u);
  EXPECT_EQ(high, 3u);
  EXPECT_EQ(q85_version_call(device.q85Port(), 3, &answer, &low, &high), 9);
  EXPECT_EQ(low, 1u);
  EXPECT_EQ(high, 1u);
  for (uint32_t proc : {5u, 7u, 16u, 255u}) {
    SCOPED_TRACE(proc);
    // The hash is a valid one, so the refusal can only be due to the procedure number.
    const uint32_t header[3] = {kQ51Hash, 0, 0};
    EXPECT_EQ(q51_raw(port, proc, header, 3, &answer), 10);  // PROC_UNAVAIL
  }
  std::lock_guard<std::mutex> g(received().lock);
  EXPECT_TRUE(received().calls.empty());
}

// Sends every command once, then checks the recorder's fields at the end. Values that do not
// appear in the calls, such as 0xA5A5A5A5, -7 and 4.5, are filled in by the client helpers and
// must agree with them.
TEST_F(Q51Program, RpcgenEncodingsReachTheDeviceWhole) {
  struct Case {
    const char* what;
    std::function<int(dev_answer*)> call;
  } cases[] = {
      {"configuration",
       [&](dev_answer* a) {
         return q51_configuration(port, kQ51Hash, 1103520, 2e-7, 6.02e23, 41667, 1, a);
       }},
      {"dosimetry", [&](dev_answer* a) { return q51_dosimetry(port, kQ51Hash, 1.5e3, 7, a); }},
      {"calibration", [&](dev_answer* a) { return q51_calibration(port, kQ51Hash, 1.1f, a); }},
      {"compensation",
       [&](dev_answer* a) { return q51_compensation(port, kQ51Hash, -1e-6f, 2.0f, a); }},
      {"output", [&](dev_answer* a) { return q51_output(port, kQ51Hash, 0x40FFF, -10.0f, a); }},
      {"calibrate", [&](dev_answer* a) { return q51_calibrate(port, kQ51Hash, 129, a); }},
      {"beam", [&](dev_answer* a) { return q51_beam(port, kQ51Hash, 1, a); }},
      {"interlock", [&](dev_answer* a) { return q51_interlock(port, kQ51Hash, 2, 33, a); }},
      {"save",
       [&](dev_answer* a) {
         // Procedure 3 takes nothing beyond the header, so its arguments are just the hash and two
         // zero words; 8 and 14 below are called the same way.
         const uint32_t header[3] = {kQ51Hash, 0, 0};
         return q51_raw(port, 3, header, 3, a);
       }},
      {"clear",
       [&](dev_answer* a) {
         const uint32_t header[3] = {kQ51Hash, 0, 0};
         return q51_raw(port, 8, header, 3, a);
       }},
      {"clearnvram",
       [&](dev_answer* a) {
         const uint32_t header[3] = {kQ51Hash, 0, 0};
         return q51_raw(port, 14, header, 3, a);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev_answer answer{};
    // The return value is the RPC outcome, 0 for success; the device's own verdict comes
    // separately in answer.status.
    ASSERT_EQ(c.call(&answer), 0);
    EXPECT_EQ(answer.status, 0);
    EXPECT_STREQ(answer.text, c.what);
  }
  std::lock_guard<std::mutex> g(received().lock);
  const Q51VariableConfiguration& c = received().configuration;
  EXPECT_EQ(c.integrationTime.tv_nsec, 1103520);
  // Exact comparison is right here: XDR carries the IEEE bits of a double or float unchanged, so
  // nothing is rounded on the way.
  EXPECT_EQ(c.currentRange, 2e-7);
  // The last of the five trigger words; a decoder that lost or added a word earlier would put
  // something else here.
  EXPECT_EQ(c.triggerExtension.words[4], 0xA5A5A5A5u);
  EXPECT_EQ(c.hcc.int1, -7);
  EXPECT_EQ(c.hcc.double1, 6.02e23);
  EXPECT_EQ(c.hcc.monitorCharge, 0.25f);
  EXPECT_EQ(c.fit.curveFitChamberType, 3u);
  EXPECT_EQ(c.analogConversionsPerSample, 41667u);
  EXPECT_EQ(c.savedMarker, 1u);
  EXPECT_EQ(received().dosimetry.targetDose, 1.5e3);
  EXPECT_EQ(received().dosimetry.optEnable, 7u);
  EXPECT_EQ(received().calibrations.hvDac.gain[0], 1.1f);
  EXPECT_EQ(received().calibrations.dac.offset[1], -0.5f);
  EXPECT_EQ(received().compensation.offset[127], -1e-6f);
  EXPECT_EQ(received().compensation.hccGain, 2.0f);
  // The highest actuator value used that passes; the next value up, 0x41000, is refused in the
  // test of the device's checks.
  EXPECT_EQ(received().output.actuatorDigitals, 0x40FFFu);
  EXPECT_EQ(received().output.dac[1], -10.0f);
  EXPECT_EQ(received().output.outputFloat4, 4.5f);
  EXPECT_EQ(received().channel, 129);
  EXPECT_EQ(received().beam, 1);
  EXPECT_EQ(received().interlock.command, 33u);
}

// These arguments all decode, so the RPC itself succeeds and the refusal is in the answer: a
// negative status with a text for a bad value, or 17 with an empty text for a hash that is not a
// Q51 of this service.
TEST_F(Q51Program, TheDeviceChecksAgainAndAnswersOtherHashes17) {
  struct Case {
    const char* what;
    std::function<int(dev_answer*)> call;
    int status;
    const char* text;
  } cases[] = {
      {"integration time",
       [&](dev_answer* a) { return q51_configuration(port, kQ51Hash, 50719, 0, 0, 2, 0, a); }, -224,
       "Integration time out of range."},
      {"analog conversions",
       [&](dev_answer* a) {
         // 16777216 is 2 to the 24th, one above the limit the message names. The time, 50720, is
         // one more than the value refused in the case before.
         return q51_configuration(port, kQ51Hash, 50720, 0, 0, 16777216, 0, a);
       },
       -224, "Up to 16777215 conversions per sample allowed for analog."},
      {"HV DAC gain", [&](dev_answer* a) { return q51_calibration(port, kQ51Hash, 0.0f, a); }, -222,
       "HV DAC gain is out of range. You may need to clear calibration or check jumpers."},
      {"last offset", [&](dev_answer* a) { return q51_compensation(port, kQ51Hash, 2e-6f, 1, a); },
       -222, "Compensation offset is out of range."},
      {"actuators", [&](dev_answer* a) { return q51_output(port, kQ51Hash, 0x41000, 0, a); }, -224,
       "Invalid actuator digitals."},
      {"loop 3", [&](dev_answer* a) { return q51_interlock(port, kQ51Hash, 3, 33, a); }, -910,
       "Invalid loop number."},
      {"unknown hash", [&](dev_answer* a) { return q51_interlock(port, 999, 2, 33, a); }, 17, ""},
      {"a Q85's hash", [&](dev_answer* a) { return q51_interlock(port, kQ85Hash, 2, 33, a); }, 17,
       ""},
      {"a Q85's hash, no arguments",
       [&](dev_answer* a) {
         // The Q85 runs in this same process, yet its hash is unknown to the Q51 service, and a
         // procedure without arguments checks the hash as well.
         const uint32_t header[3] = {kQ85Hash, 0, 0};
         return q51_raw(port, 14, header, 3, a);
       },
       17, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dev_answer answer{};
    ASSERT_EQ(c.call(&answer), 0);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_STREQ(answer.text, c.text);
  }
  std::lock_guard<std::mutex> g(received().lock);
  // Every refusal above was made before the implementation object was called.
  EXPECT_TRUE(received().calls.empty());
}

// A count of 0 gives the device a 65536-byte buffer; any other count is used as it is, up to
// 131072, so 200000 and 0xFFFFFFFF both become 131072. The reply is then held to the buffer: a
// claim of 100 bytes against a count of 8 returns 8. A count of 6 returns 6, as XDR's padding is
// not part of the length.
TEST_F(Q51Program, TheNVRAMReadSizesItsReplyBuffer) {
  struct Case {
    const char* what;
    uint32_t hash;
    uint32_t count;
    uint32_t delivers;  // what the device claims to write; 0 refuses
    uint32_t capacity;  // the reply buffer the device was handed
    uint32_t got;
  } cases[] = {
      {"the sample", kQ51Hash, 0, 40, 65536, 40},
      {"all of it", kQ51Hash, 0xFFFFFFFF, 131072, 131072, 131072},
      {"a count below the store", kQ51Hash, 4096, 4096, 4096, 4096},
      {"a count not a multiple of 4", kQ51Hash, 6, 6, 6, 6},
      {"a count above the store", kQ51Hash, 200000, 131072, 131072, 131072},
      {"a device that claims more than the buffer", kQ51Hash, 8, 100, 8, 8},
      {"nothing to give", kQ51Hash, 0, 0, 65536, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // Held only for this assignment. The read below makes the recorder take the same lock, so
      // keeping it would hang the call.
      std::lock_guard<std::mutex> g(received().lock);
      received().nvramDelivers = c.delivers;
    }
    // Room for the largest reply in the table.
    Bytes out(131072);
    // A starting value that no case expects, so a length left unset is noticed.
    uint32_t got = 12345;
    ASSERT_EQ(q51_read(port, c.hash, c.count, out.data(), static_cast<uint32_t>(out.size()), &got),
              0);
    EXPECT_EQ(got, c.got);
    out.resize(got);
    EXPECT_EQ(out, Delivered(c.got));
    std::lock_guard<std::mutex> g(received().lock);
    EXPECT_EQ(received().nvramCount, c.count);
    EXPECT_EQ(received().nvramCapacity, c.capacity);
  }
  // Another model's device, or none, gets an empty byte string.
  for (uint32_t hash : {kQ85Hash, 999u}) {
    SCOPED_TRACE(hash);
    Bytes out(16);
    uint32_t got = 12345;
    ASSERT_EQ(q51_read(port, hash, 4, out.data(), 16, &got), 0);
    // The client sees only bytes and a length here, so a wrong hash looks the same as a device
    // with nothing to give.
    EXPECT_EQ(got, 0u);
  }
}

// Each list stops short of what its procedure needs, so decoding fails and the RPC layer answers
// 11 instead of a device status. The dosimetry case sends three header words and the two words of
// the double but not the word after them; the last case cuts the header itself to one word.
TEST_F(Q51Program, ArgumentsThatDoNotDecodeAreGarbage) {
  struct Case {
    uint32_t proc;
    std::vector<uint32_t> words;
  } cases[] = {
      {6, {kQ51Hash, 0, 0}},               // the channel missing
      {12, {kQ51Hash, 0, 0}},              // no bool
      {11, {kQ51Hash, 0, 0, 0, 0}},        // the dosimetry word missing
      {2, {kQ51Hash, 0, 0, 0, 50720, 1}},  // a configuration cut short
      {15, {kQ51Hash, 0, 0}},              // no count
      {14, {kQ51Hash}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proc);
    dev_answer answer{};
    EXPECT_EQ(q51_raw(port, c.proc, c.words.data(), static_cast<uint32_t>(c.words.size()), &answer),
              11);  // GARBAGE_ARGS
  }
  std::lock_guard<std::mutex> g(received().lock);
  EXPECT_TRUE(received().calls.empty());
}

// Encodes each record and compares it with big-endian bytes packed by python, a second source that
// does not share the library's encoder. Most fields get distinct values, so that swapped fields
// change the bytes.
TEST(Q51Arguments, GoldenBytes) {
  // Fields not assigned below are expected as zeros in the python string, for example the float
  // between 0.5 and 1 in the hcc group, so a new default value would break this case.
  Q51ConfigurationArgs configuration;
  configuration.header = RPCDeviceHeader{0x51, 0, 0};
  Q51VariableConfiguration& c = configuration.arg;
  c.integrationTime = {0, 250000};
  c.conversionsPerSample = 1;
  c.currentRange = 2e-7;
  c.chargeRange = -1.5;
  c.triggerExtension.enable = 1;
  c.triggerExtension.words[4] = 5;
  c.acquisitionMode = 1;
  c.triggerPolarity = 1;
  c.bufferedAcquisition = 1;
  c.stopCount = 100;
  c.burstCount = 2;
  c.calibrationSource = 1;
  c.calibrationChannel = 128;
  c.hcc.range = 3;
  c.hcc.combineChannels = 1;
  c.hcc.float1 = 0.5f;
  c.hcc.int1 = 1;
  c.hcc.double1 = 6.25;
  c.hcc.monitorCharge = 2.0f;
  c.hcc.filter = 15;
  c.hcc.alignment = 9;
  c.fit.float1 = 0.25f;
  c.fit.float2 = 0.05f;
  c.fit.int1 = 4;
  c.fit.curveFitChamberType = 2;
  c.analogConversionsPerSample = 41667;
  c.filter = 3;
  c.analogInputMode = 1;
  c.savedMarker = 1;
  Q51DosimetryArgs dose;
  dose.header = RPCDeviceHeader{8, 0, 0};
  // In memory a double followed by a 32-bit word is usually padded to 16 bytes; on the wire it
  // must take 8 + 4 = 12.
  dose.arg = Q51DosimetrySettings{2.5, 0xFEEDFACE};
  Q51CalibrateArgs calibrate;
  calibrate.header = RPCDeviceHeader{7, 0, 0};
  // A negative value shows the channel goes out as a signed int, in two's complement.
  calibrate.arg = -1;
  Q51BeamEnableArgs beam;
  beam.header = RPCDeviceHeader{0xCAFEF00D, 0, 0};
  beam.arg = 1;
  Q51ReadNVRAMArgs read;
  read.header = RPCDeviceHeader{9, 0, 0};
  read.arg = 0xFFFFFFFF;
  const std::vector<rpctest::GoldenArgs> cases = {
      {"configuration: 164 bytes, no gaps", &Q51ConfigurationArgs::xdr, &configuration,
       "struct.pack('>3I' 'iiIdd' '6I' '5i' '3I' 'iI' 'iIffidfII' 'ffiI' 'IIiI', 0x51, 0, 0, "
       "0, 250000, 1, 2e-7, -1.5, 1, 0, 0, 0, 0, 5, 1, 0, 0, 0, 1, 1, 100, 2, 1, 128, "
       "3, 1, 0.5, 0, 1, 6.25, 2.0, 15, 9, 0.25, 0.05, 4, 2, 41667, 3, 1, 1)"},
      {"dosimetry: no gap on the wire", &Q51DosimetryArgs::xdr, &dose,
       "struct.pack('>3IdI', 8, 0, 0, 2.5, 0xFEEDFACE)"},
      {"calibrate: one int", &Q51CalibrateArgs::xdr, &calibrate,
       "struct.pack('>3Ii', 7, 0, 0, -1)"},
      {"beam enable true is the XDR bool 1", &Q51BeamEnableArgs::xdr, &beam,
       "struct.pack('>4I', 0xCAFEF00D, 0, 0, 1)"},
      {"NVRAM count after the header", &Q51ReadNVRAMArgs::xdr, &read,
       "struct.pack('>4I', 9, 0, 0, 0xFFFFFFFF)"},
  };
  rpctest::expectGoldenArgs(cases);
  // Checks the python strings themselves, by position in the list. After the 12-byte header the
  // configuration groups take 28 + 24 + 20 + 12 + 8 + 40 + 16 + 16 = 164 bytes.
  EXPECT_EQ(rpctest::pyBytes(cases[0].python).size(), 12u + 164u);
  EXPECT_EQ(rpctest::pyBytes(cases[1].python).size(), 12u + 12u);
}

// ---------------------------------------------------------------- one portmapper

// A host's Q51 node of the device's hash, its proxy's connection made
// through the portmapper as StartUpComms makes it, without the device
// service's messaging.
class HostQ51 : public Q51 {
 public:
  // The hash is set by hand and must equal the serving device's; a node made with any other, like
  // the 4242 below, connects but has its calls refused.
  explicit HostQ51(uint32_t hash) : Q51("host", "127.0.0.1", KEL_Q51, nullptr, nullptr) {
    setDeviceIDHash(hash);
  }
  // The client is stopped under rpcMutex, the same rule Connect follows to start it. The guard is
  // released at the end of this body, before the Q51 base is destroyed.
  ~HostQ51() override {
    std::lock_guard<std::recursive_mutex> guard(rpcMutex());
    StopModelClient();
  }
  // Returns false with nothing else changed if the client cannot start. The proxy implementation
  // and the connected and running flags follow only once there is a connection for them to stand
  // for.
  bool Connect() {
    {
      std::lock_guard<std::recursive_mutex> guard(rpcMutex());
      if (!StartModelClient()) return false;
    }
    CreateDeviceImpl(ClientImplementation);
    setConnected(true);
    setRunning(true);
    return true;
  }
};

TEST(Q51AndQ85, OnePortmapperServesBothVersionsOnTheirOwnPorts) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(ns.exec("ip link set lo up"));
  Rpcbind rpcbind(ns);
  ASSERT_TRUE(rpcbind.serving());

  Q51Device device;
  ns.within([&] {
    // Started inside the namespace so that the sockets and the registrations belong to the private
    // rpcbind; the Stop at the end is inside for the same reason.
    device.Start();
    const std::string q51 = std::to_string(device.q51Port());
    const std::string q85 = std::to_string(device.q85Port());
    // With equal ports the table checks below could not tell whether each version was mapped to
    // its own service.
    ASSERT_NE(q51, q85);
    const std::string table = ns.output("rpcinfo -p 127.0.0.1");
    // The spaces follow rpcinfo's column layout, so the match ties program, version, protocol and
    // port together on one line.
    EXPECT_NE(table.find("20000004    3   tcp  " + q51), std::string::npos) << table;
    EXPECT_NE(table.find("20000004    1   tcp  " + q85), std::string::npos) << table;

    // libtirpc reaches each version on its port; a version served by
    // neither gets the mismatch.
    dev_answer answer{};
    uint32_t low = 0, high = 0;
    EXPECT_EQ(q85_version_call(device.q51Port(), 3, &answer, &low, &high), 0);
    EXPECT_STREQ(answer.text, "0.0.3.9");
    EXPECT_EQ(q85_version_call(device.q85Port(), 1, &answer, &low, &high), 0);
    EXPECT_STREQ(answer.text, "0.0.1.2");
    EXPECT_EQ(q85_version_call(device.q51Port(), 2, &answer, &low, &high), 9);
    EXPECT_EQ(low, 3u);
    EXPECT_EQ(high, 3u);
    const std::string wrong = ns.output("rpcinfo -t 127.0.0.1 20000004 2");
    EXPECT_EQ(wrong.find("ready and waiting"), std::string::npos) << wrong;
    // Without this, empty output from an rpcinfo that never ran would pass the check above.
    EXPECT_NE(wrong.find("20000004"), std::string::npos) << wrong;

    // The host's proxy asks the portmapper for version 3 and reaches the
    // Q51's service.
    HostQ51 host(kQ51Hash);
    ASSERT_TRUE(host.Connect());
    KEL_Return result;
    // The message "beam" comes from the recorder's Take, so getting it back proves the whole round
    // trip from proxy to device.
    EXPECT_TRUE(host.SetBeamEnable(true, &result));
    EXPECT_EQ(result.Status, None);
    EXPECT_EQ(result.Message, "beam");
    // A default-made configuration is refused; the one below is accepted once it has an
    // integration time of 250000 ns.
    EXPECT_EQ(host.SetConfiguration(Q51VariableConfiguration{}), KEL_IllegalParameter);
    Q51VariableConfiguration configuration{};
    configuration.integrationTime = {0, 250000};
    configuration.hcc.double1 = -2.5;
    EXPECT_EQ(host.SetConfiguration(configuration), None);
    {
      // The block ends the lock before the NVRAM reads below, which need it on the device side.
      std::lock_guard<std::mutex> g(device.received().lock);
      EXPECT_EQ(device.received().configuration.hcc.double1, -2.5);
      // The test never sets this field, yet the device receives 1.
      EXPECT_EQ(device.received().configuration.conversionsPerSample, 1u) << "normalised";
    }

    // ReadNVRAM: the caller's buffer description against what came back.
    struct Case {
      const char* what;
      uint32_t count;
      uint32_t delivers;
      bool descriptor;
      // Size of the caller's buffer; 0 also makes its data pointer null. What counts is the number
      // of bytes that came back, not the count asked for: 40 bytes fit a capacity of 40 but fail
      // with 15 at 39.
      uint32_t capacity;
      bool ok;
      int status;
      const char* message;
    } cases[] = {
        {"exact buffer", 0, 40, true, 40, true, 0, ""},
        {"larger buffer", 6, 6, true, 64, true, 0, ""},
        {"one byte short", 0, 40, true, 39, false, 15, "Insufficient buffer provided."},
        {"no buffer pointer", 0, 40, true, 0, false, 15, "Insufficient buffer provided."},
        {"no descriptor", 0, 40, false, 0, false, 15, "No buffer provided."},
        {"nothing to give", 0, 0, true, 64, false, KEL_DataNotCollected, ""},
        {"all of it", 0xFFFFFFFF, 131072, true, 131072, true, 0, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      {
        std::lock_guard<std::mutex> g(device.received().lock);
        // Set on the device side before each read, so the reply's length is known in advance.
        device.received().nvramDelivers = c.delivers;
      }
      // One byte more than the largest read, all filled with 0xEE, so even the case of 131072
      // bytes has an untouched byte after it to check.
      Bytes buffer(131072 + 1, 0xEE);
      KELNVRAMBuffer descriptor{c.capacity, c.capacity ? buffer.data() : nullptr};
      KEL_Return read(c.descriptor ? &descriptor : nullptr, KEL_DataNone, None);
      EXPECT_EQ(host.ReadNVRAM(c.count, &read), c.ok);
      EXPECT_EQ(read.Status, c.status);
      EXPECT_EQ(read.Message, c.message);
      if (c.ok) {
        EXPECT_EQ(read.DataType, Q51::kNVRAMDataType);
        // On success the size changes from the room offered to the bytes delivered, so 64 becomes
        // 6 in the second case.
        EXPECT_EQ(descriptor.size, c.delivers);
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.delivers), Delivered(c.delivers));
        // The first byte past the data must still hold the fill value, which shows that the proxy
        // wrote no further than it reported.
        EXPECT_EQ(buffer[c.delivers], 0xEE);
      }
    }
    // The device's hash unknown to the device: 17.
    HostQ51 stranger(4242);
    ASSERT_TRUE(stranger.Connect());
    EXPECT_EQ(stranger.Calibrate(3), KEL_NoDevice);
    // Stopped while both host nodes are still connected; their destructors stop their clients as
    // the lambda ends.
    device.Stop();
  });
}

}  // namespace

}  // namespace q51programtest_cpp
