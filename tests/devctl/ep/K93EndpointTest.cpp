// The K93 and K71 endpoints in a device that runs as this device without the
// network: the device-resident server and its simulator answer the
// forwarded commands; the K93's registers are emulated over stand-in files
// built with python3 (never the real /dev/mem).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "Eventually.h"
#include "K71.h"
#include "K93.h"
#include "K93_Sim.h"
#include "KELDeviceX5_Server.h"
#include "KELNvram.h"
#include "TempDir.h"
#include "ep/K71_EP.h"
#include "ep/K93_EP.h"

namespace k93endpointtest_cpp {

using Bytes = std::vector<uint8_t>;
using testsupport::eventually;

namespace {

// Stream buffer iterators take the bytes raw, without skipping white space. A file that cannot be
// opened gives an empty vector, so callers check the size.
Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Two NVRAM samples (time slices 7 and 9) and an identity block naming
// another controller.
const char* kFilesScript = R"(import struct, sys, zlib
def rec(ts, words):
    payload = list(words) + [sum(words) & 0xFFFFFFFF]
    return (struct.pack('<IIiI', 1, 2, ts, 4 * len(payload)) +
            struct.pack('<%dI' % len(payload), *payload))
nvram = bytearray(rec(7, [1, 2, 3]) + rec(9, [4, 5, 6, 7, 8]))
nvram += bytes((i * 7) & 0xFF for i in range(131072 - len(nvram)))
open(sys.argv[1] + '/nvram', 'wb').write(nvram)
crc = lambda b: zlib.crc32(b) ^ 0xFFFFFFFF
data = b'1234567890'.ljust(12, b'\0') + b'9999999999'.ljust(12, b'\0') + bytes(40)
head = struct.pack('<7I', 0, 7, 1700000000, len(data), crc(data), 0, 0)
open(sys.argv[1] + '/identity', 'wb').write(head + struct.pack('<I', crc(head)) + data)
)";

// The test of the start expects this word masked with 0x00FF000F, which leaves 0x00CD000A. Bits
// are set on both sides of the mask, so a missing mask would show.
constexpr uint32_t kMiscControl = 0xABCDEF5A;

// A model running as this device whose comms stay down: no services, the
// rest (server, simulator, endpoint, messaging) as on the device.
template <class Model>
class Offline : public Model {
 public:
  // Passes the arguments by value to whichever model is wrapped, as K93 takes one more than K71.
  // The this-> is needed because the members belong to a base class that depends on the template
  // parameter.
  template <class... Args>
  explicit Offline(Args... args) : Model(args...) {
    this->setThisDevice(true);
  }
  // Shuts down while the two overrides below still apply; in the base destructor they would no
  // longer be reached.
  ~Offline() override { this->Shutdown(); }
  bool StartUpComms() override { return true; }
  bool ShutdownComms() override { return true; }
};

using OfflineK93 = Offline<K93>;
using OfflineK71 = Offline<K71>;

// Looks for an event whose whole text equals the argument; a part of it does not count.
bool HasEvent(KELDeviceX5& device, const std::string& text) {
  for (const DeviceEvent& e : device.events())
    if (text == e.text) return true;
  return false;
}

class K93Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before python runs it.
    std::ofstream(dir.path() / "mk.py") << kFilesScript;
    const std::string cmd = std::string(OSTRO_PYTHON) + " " + (dir.path() / "mk.py").string() +
                            " " + dir.path().string();
    // A fatal failure in SetUp() keeps the test body from running on missing files.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    nvramFile = dir.path() / "nvram";
    identityFile = dir.path() / "identity";
    // Kept to compare with later. Each record is a 16-byte header, its words and their sum: slice
    // 7 takes 16 + 4 * 4 = 32 bytes at offset 0, and slice 9 takes 16 + 6 * 4 = 40 bytes at offset
    // 32.
    before = ReadFile(nvramFile);
    ASSERT_EQ(before.size(), nvram::NVRAM_SIZE);
  }
  // The emulation is registered globally and would otherwise remain for the next test. The models
  // are locals of the test bodies, so they have shut down by now.
  void TearDown() override { devctl::osi::ClearRegisterEmulations(); }

  void Emulate(uint32_t misc = kMiscControl) {
    devctl::osi::SetRegisterEmulation(
        nvram::K93Emulation(nvramFile.string(), identityFile.string(), misc));
  }

  testsupport::TempDir dir;
  std::filesystem::path nvramFile, identityFile;
  Bytes before;
};

}  // namespace

// Checks what one start does with the block: it reads the control word and passes it on, brings
// the identity up to date and reports the stored samples.
TEST_F(K93Endpoint, StartUpTakesTheControlWordTheIdentityAndTheSample) {
  Emulate();
  OfflineK93 k93("k93", "127.0.0.1", KEL_K93, 10u, nullptr, nullptr);
  ASSERT_TRUE(k93.StartUp());
  auto* endpoint = dynamic_cast<K93_EP*>(k93.modelImplementation());
  ASSERT_NE(endpoint, nullptr);
  EXPECT_TRUE(endpoint->mapped());

  // The record is the word masked, and the real-time process got it.
  EXPECT_EQ(k93.hardwareConfiguration().word, kMiscControl & 0x00FF000Fu);
  auto* server = dynamic_cast<KELDeviceX5_Server*>(k93.implementation());
  ASSERT_NE(server, nullptr);
  // Reaches through the device's server to the simulator, to see what really arrived there and not
  // only what the model recorded.
  auto* sim = dynamic_cast<K93_Sim*>(server->simulator());
  ASSERT_NE(sim, nullptr);
  // Puts the four bytes together with the lowest first. The casts come before the shifts because a
  // byte of 0x80 or more shifted by 24 would overflow an int.
  const auto sent = sim->hardware();
  EXPECT_EQ(uint32_t(sent[0]) | uint32_t(sent[1]) << 8 | uint32_t(sent[2]) << 16 |
                uint32_t(sent[3]) << 24,
            kMiscControl & 0x00FF000Fu);
  EXPECT_EQ(endpoint->lastCommand(), 20u);
  EXPECT_FALSE(k93.isBusy());

  // The identity block named another controller: rewritten for this one.
  EXPECT_TRUE(HasEvent(k93, "K6 changed. Old SN: 9999999999. New SN: " + k93.serialNumber() + "."));
  // Taken from the block in the file, where it fills the first 12 data bytes; the controller's
  // number is in the next 12.
  EXPECT_EQ(k93.baseboardSerialNumber(), "1234567890");
  const Bytes identity = ReadFile(identityFile);
  // 32 bytes of header and 64 of data. The controller's number starts at 32 + 12 = 44, and its ten
  // characters end before 54.
  ASSERT_EQ(identity.size(), 96u);
  EXPECT_EQ(std::string(identity.begin() + 44, identity.begin() + 54), k93.serialNumber());

  // Both samples were found; data recovery is required.
  EXPECT_TRUE(HasEvent(k93, "Found NVRAM sample for time-slice 7. Data recovery required."));
  EXPECT_TRUE(HasEvent(k93, "Found NVRAM sample for time-slice 9. Data recovery required."));
  // Stays set until ClearNVRAM(), as the next test shows.
  EXPECT_TRUE(k93.nvramRecoveryRequired());
  // The status messages of the real-time process keep the readbacks coming.
  EXPECT_TRUE(eventually([&] { return k93.dataTypeChanged(K93::kAuxiliaryReadbacksType); }));
}

TEST_F(K93Endpoint, NvramCommandsThroughTheModel) {
  Emulate();
  OfflineK93 k93("k93", "127.0.0.1", KEL_K93, 10u, nullptr, nullptr);
  ASSERT_TRUE(k93.StartUp());

  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    bool (*read)(K93&, KEL_Return*);
    bool descriptor;
    uint32_t capacity;
    bool ok;
    KEL_Error status;
    const char* message;
    uint32_t offset, size;  // the file bytes delivered
  };
  // Delivers the newest sample, slice 9, hence the 40 bytes at offset 32 in the table. The header
  // belongs to the delivered bytes.
  auto sample = [](K93& d, KEL_Return* r) { return d.ReadNVRAMSample(r); };
  auto all = [](K93& d, KEL_Return* r) { return d.ReadNVRAMAll(r); };
  // Six bytes are no whole number of 32-bit words, so the last word has to be cut.
  auto six = [](K93& d, KEL_Return* r) { return d.ReadNVRAM(6, r); };
  const Case cases[] = {
      {"sample", sample, true, 65536, true, None, "", 32, 40},
      {"sample exact", sample, true, 40, true, None, "", 32, 40},
      {"sample one byte short", sample, true, 39, false, nvram::BUFFER_ERROR,
       "Insufficient buffer provided.", 0, 0},
      {"all", all, true, nvram::NVRAM_SIZE, true, None, "", 0, nvram::NVRAM_SIZE},
      {"all one byte short", all, true, nvram::NVRAM_SIZE - 1, false, nvram::BUFFER_ERROR,
       "Insufficient buffer provided.", 0, 0},
      {"six bytes", six, true, 8, true, None, "", 0, 6},
      {"no buffer", all, false, 0, false, nvram::BUFFER_ERROR, "No buffer provided.", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than the capacity told to the model; it holds 0xEE and has to keep it.
    Bytes buffer(c.capacity + 1, 0xEE);
    // The size goes in as the capacity and comes back as the number of bytes delivered. A refusal
    // sets it to 0: with 39 bytes offered for the 40-byte sample nothing is delivered.
    KELNVRAMBuffer descriptor{c.capacity, buffer.data()};
    KEL_Return result;
    if (c.descriptor) result.Data = &descriptor;
    EXPECT_EQ(c.read(k93, &result), c.ok);
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Message, c.message);
    EXPECT_FALSE(k93.isBusy());
    // Without a descriptor there is no size or content to compare.
    if (!c.descriptor) continue;
    EXPECT_EQ(descriptor.size, c.size);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.size),
              Bytes(before.begin() + c.offset, before.begin() + c.offset + c.size));
    EXPECT_EQ(buffer[c.capacity], 0xEE) << "wrote past the buffer";
  }

  KEL_Return cleared;
  ASSERT_TRUE(k93.ClearNVRAM(&cleared));
  EXPECT_EQ(cleared.Status, None);
  EXPECT_FALSE(k93.nvramRecoveryRequired());
  EXPECT_EQ(ReadFile(nvramFile), Bytes(nvram::NVRAM_SIZE, 0));
  Bytes buffer(256);
  KELNVRAMBuffer descriptor{256, buffer.data()};
  KEL_Return none;
  none.Data = &descriptor;
  // A memory full of zeros holds no sample. The call answers KEL_DataNotCollected and takes the
  // size from 256 down to 0.
  EXPECT_FALSE(k93.ReadNVRAMSample(&none));
  EXPECT_EQ(none.Status, KEL_DataNotCollected);
  EXPECT_EQ(descriptor.size, 0u);
}

TEST_F(K93Endpoint, AForwardedCommandThatFailsLeavesNothingBusy) {
  Emulate();
  OfflineK93 k93("k93", "127.0.0.1", KEL_K93, 10u, nullptr, nullptr);
  ASSERT_TRUE(k93.StartUp());
  // The simulator has no code 10: an error reply, which never reaches the
  // endpoint's reply handler.
  for (int i = 0; i < 2; ++i) {
    // The command is sent twice, because a busy state left by the first failure would only get in
    // the way of the second. The call returns true both times; the error is found in Status.
    KEL_Return result;
    EXPECT_TRUE(k93.SendInterlockCommand(InterlockCommand{0, 33}, &result));
    EXPECT_EQ(result.Status, KEL_UndefinedHeader);
    EXPECT_EQ(result.Message, "ERROR: Command does not exist.");
    EXPECT_FALSE(k93.isBusy());
  }
  // So a queued command is not held back.
  static std::atomic<int> completed{0};
  // Static so that the callback needs no capture and the counter outlives the test body, and
  // atomic because the callback may run on another thread. The reset makes a repeated run in the
  // same process start from 0.
  completed = 0;
  ASSERT_TRUE(
      k93.interlockBoard().SetEnabled(true, KEL_PriorityNormal, [](KEL_Return) { ++completed; }));
  EXPECT_TRUE(eventually([] { return completed.load() == 1; }));
}

TEST_F(K93Endpoint, WithoutRegistersTheStartGoesOnAndNvramCommandsAnswer914) {
  // Here, started is the result expected from the endpoint's own StartUp(), not from the model's.
  struct Case {
    const char* name;
    bool emulate;
    uint64_t physical;  // where the emulation stands
    bool started;
    const char* event;
  };
  const Case cases[] = {
      {"host without an emulation", false, 0, true, "error opening /dev/mem"},
      {"stand-in cannot be opened", true, nvram::REGISTER_BLOCK_ADDRESS, true,
       "error opening /dev/mem"},
      {"block not emulated", true, 0x1000, false, "Error mapping registers."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the row before registered, so the first kind of row really has no emulation.
    devctl::osi::ClearRegisterEmulations();
    if (c.emulate) {
      // The row at 0x1000 uses files that exist, so only the address is wrong. The other emulated
      // row names a directory that does not exist, which makes the opening fail.
      devctl::osi::RegisterEmulation e = nvram::K93Emulation(
          c.physical == 0x1000 ? nvramFile.string() : (dir.path() / "no/nvram").string(),
          identityFile.string(), kMiscControl);
      e.physical = c.physical;
      devctl::osi::SetRegisterEmulation(e);
    }
    OfflineK93 k93("k93", "127.0.0.1", KEL_K93, 10u, nullptr, nullptr);
    // The model starts in all three rows, even where its endpoint fails, so the endpoint's
    // StartUp() is called once more below to see its own result.
    ASSERT_TRUE(k93.StartUp());
    auto* endpoint = dynamic_cast<K93_EP*>(k93.modelImplementation());
    ASSERT_NE(endpoint, nullptr);
    EXPECT_FALSE(endpoint->mapped());
    EXPECT_EQ(endpoint->StartUp(), c.started);
    EXPECT_TRUE(HasEvent(k93, c.event));
    // The zero record went to the real-time process all the same (or the
    // start ended before it).
    EXPECT_EQ(k93.hardwareConfiguration().word, 0u);
    EXPECT_FALSE(k93.isBusy());

    Bytes buffer(16);
    KELNVRAMBuffer descriptor{16, buffer.data()};
    KEL_Return read;
    read.Data = &descriptor;
    // With no mapping the commands return false and set KEL_InvalidConfiguration.
    EXPECT_FALSE(k93.ReadNVRAM(16, &read));
    EXPECT_EQ(read.Status, KEL_InvalidConfiguration);
    KEL_Return clear;
    EXPECT_FALSE(k93.ClearNVRAM(&clear));
    EXPECT_EQ(clear.Status, KEL_InvalidConfiguration);
  }
  EXPECT_EQ(ReadFile(nvramFile), before);
}

// No registers are emulated here: the K71's start needs only the server and the simulator.
TEST(K71Endpoint, StartUpSendsTheZeroConfigurationAndTakesTheReply) {
  OfflineK71 k71("k71", "127.0.0.1", KEL_K71, nullptr, nullptr);
  ASSERT_TRUE(k71.StartUp());
  auto* endpoint = dynamic_cast<K71_EP*>(k71.modelImplementation());
  ASSERT_NE(endpoint, nullptr);
  EXPECT_EQ(endpoint->lastCommand(), 20u);
  // Busy has ended, so the reply to the command sent during the start has been handled.
  EXPECT_FALSE(k71.isBusy());
  // The reply became the record, flagged for the update poster.
  EXPECT_TRUE(k71.dataTypeChanged(K71::kHardwareConfigurationType));
}

}  // namespace k93endpointtest_cpp
