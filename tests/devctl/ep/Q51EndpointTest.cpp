// The Q51 endpoint in a Q51 that runs as this device without the network:
// the device-resident server hands the forwarded commands to the Q51's
// simulator; the registers, the EEPROM, the NVRAM, the secondary FPGA's
// flash and the shared memory are emulated over stand-in files, the settings
// partition is a file of the test's directory. Stand-ins and goldens are
// built with python3 (struct, zlib).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Eventually.h"
#include "FirmwareBlock.h"
#include "KELApplication.h"
#include "KELByteOrder.h"
#include "KELDeviceX5_Server.h"
#include "KELFlash.h"
#include "KELLoopMessage.h"
#include "KELNvram.h"
#include "Q51.h"
#include "Q51_Sim.h"
#include "OfflineDevice.h"
#include "TempDir.h"
#include "X5_Sim.h"
#include "ep/KELEndpointForward.h"
#include "ep/Q51Hardware.h"
#include "ep/Q51_EP.h"
#include "models/Q51Images.h"

namespace q51endpointtest_cpp {

using Bytes = std::vector<uint8_t>;
using devctl::osi::FlashOperation;
using testsupport::eventually;

namespace {

// A file that can't be opened gives an empty vector and not an error, so callers that depend on
// the contents check the size as well.
Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file. The temporary stream is closed at the end of the statement, so the
// bytes are in the file before the function returns.
void WriteFile(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// argv: directory, baseboard NVRAM flag, settings ("none", "saved",
// "not-settings", "refused").
const char* kStandInsScript = R"(import struct, sys, zlib
d, flag, settings = sys.argv[1], int(sys.argv[2]), sys.argv[3]
crc = lambda b: zlib.crc32(b) ^ 0xFFFFFFFF
def block(data, word1=0xFFFFFFFF):
    head = struct.pack('<7I', 0, word1, 1700000000, len(data), crc(data), 0, 0)
    return head + struct.pack('<I', crc(head)) + data
def rec(ts, words):
    payload = list(words) + [sum(words) & 0xFFFFFFFF]
    return (struct.pack('<IIiI', 1, 2, ts, 4 * len(payload)) +
            struct.pack('<%dI' % len(payload), *payload))
nvram = bytearray(rec(7, [1, 2, 3]) + rec(9, [4, 5, 6, 7, 8]))
nvram += bytes((i * 7) & 0xFF for i in range(131072 - len(nvram)))
open(d + '/nvram', 'wb').write(nvram)
identity = block(b'1234567890'.ljust(12, b'\0') + b'0123456789'.ljust(12, b'\0') + bytes(40), 1)
baseboard = block(struct.pack('<fIII', 1.0, 500, 2500, flag) + bytes(48), 1)
open(d + '/eeprom', 'wb').write(identity + baseboard + bytes(1024 - 192))
gains = [1.0] * 128
gains[3] = 1.05
offsets = [0] * 128
offsets[3] = -123
entry = struct.pack('<Iff', 1, 1.0, 0.0)
pair = struct.pack('<Iffff', 3, 1.0, 1.0, 0.0, 0.0)
calibration = (struct.pack('<4I', 0xF, 0, 0, 0) + struct.pack('<128f', *gains) +
               struct.pack('<128i', *offsets) + entry * 4 + entry * 3 + pair * 2)
assert len(calibration) == 1164
ns = 1000000000 if settings == 'refused' else 300000
seconds = 1 if settings == 'refused' else 0
configuration = (struct.pack('<iiI4xdd', seconds, 300000 if seconds else ns, 1, 2e-7, 0.0) +
                 bytes(24) + struct.pack('<10I', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0) +
                 struct.pack('<iIffi4xdfII4x', 3, 0, 0.0, 0.0, 1, 0.0, 0.0, 0, 0) +
                 struct.pack('<ffiI', 1e-15, 0.05, 4, 0) + struct.pack('<IIiI', 41667, 0, 0, 1))
assert len(configuration) == 176, len(configuration)
data = (bytes([1 if settings == 'not-settings' else 0, 0, 0, 0]) + calibration + bytes([0]) +
        bytes(7) + configuration)
if settings != 'none':
    open(d + '/mtd12', 'wb').write(block(data))
open(d + '/calibration', 'wb').write(calibration)
open(d + '/configuration', 'wb').write(configuration)
)";

// A Q51 as this device, named q51, without the network.
typedef testsupport::OfflineDevice<Q51> OfflineQ51;

// Every device event, in order.
class EventLog : public KELApplication {
 public:
  // Copies kind and text out under the lock, because events can arrive on another thread while the
  // test is polling the log.
  bool ProcessDeviceEvent(DeviceEvent* event) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back({event->kind, event->text});
    return true;
  }
  // Returns a copy, so a caller can walk the list without holding the lock while further events
  // come in.
  std::vector<std::pair<DeviceEventType, std::string>> events() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_events;
  }
  // Matches the whole text, not a part of it. The lock is left to events(): m_lock is not
  // recursive, so taking it here too would deadlock.
  bool has(const std::string& text) {
    for (const auto& e : events())
      if (e.second == text) return true;
    return false;
  }

 private:
  // Guards m_events.
  std::mutex m_lock;
  std::vector<std::pair<DeviceEventType, std::string>> m_events;
};

class Q51Endpoint : public ::testing::Test {
 public:
  // Runs before Start, so that the device finds the settings partition in this test's directory
  // from its first read on. The erase pause of zero keeps flash tests from waiting.
  void SetUp() override {
    KELDeviceX5_Server::SetErasePause(std::chrono::milliseconds(0));
    KELFlash::SetPartitionPath(KELFlash::SETTINGS_PARTITION, Path("mtd12"));
  }
  // The emulations, the partition path and the erase pause are not members of the fixture and
  // would outlive it. Left in place, they would point the next test at a directory that belongs to
  // this one.
  void TearDown() override {
    devctl::osi::ClearRegisterEmulations();
    KELFlash::SetPartitionPath(KELFlash::SETTINGS_PARTITION, "");
    KELDeviceX5_Server::SetErasePause(std::chrono::milliseconds(1000));
  }

  // Only builds the name. The file may be absent on purpose, as mtd12 is with settings "none".
  std::string Path(const char* name) const { return (dir.path() / name).string(); }

  // Writes the script into the test's directory and runs it there. A script that fails, for
  // example on one of its size asserts, gives a nonzero exit status and fails the test here.
  void MakeStandIns(int baseboardFlag, const std::string& settings) {
    std::ofstream(dir.path() / "mk.py") << kStandInsScript;
    const std::string cmd = std::string(OSTRO_PYTHON) + " " + Path("mk.py") + " " +
                            dir.path().string() + " " + std::to_string(baseboardFlag) + " " +
                            settings;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // Registers the emulated hardware for the files MakeStandIns has written. misc and version are
  // the register values the device reads its jumpers and revision from.
  void Emulate(uint32_t misc, uint32_t version) {
    q51hw::StandIns s;
    s.nvram = Path("nvram");
    s.eeprom = Path("eeprom");
    s.flash = Path("flash");
    s.flashSize = 0x4000;
    s.sharedMemory = Path("shared");
    s.miscControl = misc;
    s.version = version;
    s.revision = 0x31;  // a pause after each flash word, as old boards need
    // Called for each flash operation. It records the operation first and then blocks while
    // holdFlash is set, so a test can see which operation the upload is stopped in. The wait gives
    // up flashLock, which lets the test read flashSeen and clear the flag meanwhile.
    s.flashObserver = [this](FlashOperation op, uint32_t offset) {
      std::unique_lock<std::mutex> lock(flashLock);
      flashSeen.push_back({op, offset});
      flashCond.wait(lock, [this] { return !holdFlash; });
    };
    q51hw::EmulateQ51(s);
  }

  // A started Q51 over the stand-ins.
  void Start(uint32_t misc = 0, uint32_t version = 4, int baseboardFlag = 1,
             const std::string& settings = "saved") {
    // The order matters: the files must exist before they are emulated, the emulation before the
    // device starts, and the log must be subscribed before StartUp or the start-up events would be
    // lost.
    MakeStandIns(baseboardFlag, settings);
    Emulate(misc, version);
    q51.setApplicationSubscriber(&log);
    // Kept and not asserted, so that each test decides what a failed start means to it.
    started = q51.StartUp();
    // endpoint and sim are borrowed from q51; the fixture never deletes them.
    endpoint = dynamic_cast<Q51_EP*>(q51.modelImplementation());
    ASSERT_NE(endpoint, nullptr);
    auto* server = dynamic_cast<KELDeviceX5_Server*>(q51.implementation());
    ASSERT_NE(server, nullptr);
    sim = dynamic_cast<Q51_Sim*>(server->simulator());
    ASSERT_NE(sim, nullptr);
  }

  // dir and log are declared before q51 and so are destroyed after it: the device never outlives
  // its files or its subscriber.
  testsupport::TempDir dir;
  EventLog log;
  OfflineQ51 q51{"q51", "127.0.0.1", KEL_Q51, nullptr, nullptr};
  bool started = false;
  Q51_EP* endpoint = nullptr;
  Q51_Sim* sim = nullptr;
  std::mutex flashLock;
  std::condition_variable flashCond;
  // Guarded by flashLock. Whoever clears it must also notify flashCond, or the waiting upload
  // stays asleep.
  bool holdFlash = false;
  // Operations in the order they were made, with their flash offsets. Guarded by flashLock while
  // an upload runs.
  std::vector<std::pair<FlashOperation, uint32_t>> flashSeen;
};

}  // namespace

// A plain TEST with a table: each case needs a device started from scratch, so the loop builds and
// tears down a fixture of its own for each row.
TEST(Q51StartUp, OverEmulatedRegisters) {
  // The first group of fields is what the hardware and the files present, the rest is what the
  // device must make of it.
  struct Case {
    const char* name;
    uint32_t misc;
    uint32_t version;
    int baseboardFlag;  // in the EEPROM
    const char* settings;
    // Both come from the misc register: the jumpers from bit 20 up, the option from bit 18. For
    // example 0x9 << 20 | 1 << 18 is 0x940000 and must give -2000 and 1.
    int32_t hvRange, boardOption;
    // Expected when the EEPROM flag does not fit the revision: revision 4 wants 1, while revision
    // 3 accepts 0.
    bool baseboardRewritten;
    bool calibrationRestored;
    // 300000 is the value in the saved settings; 250000 is what the device runs with when nothing
    // usable was saved.
    int32_t integrationNs;
    // False in every row: even the refused configuration must not raise this event.
    bool configurationEvent;  // "Failed to restore configuration."
  };
  // The last row saves 1 s plus 300000 ns. Its configuration is refused while the calibration from
  // the same block is still restored, so the two parts are judged separately.
  const Case cases[] = {
      {"HV jumpers 0x3", 0x3u << 20, 4, 1, "saved", -200, 0, false, true, 300000, false},
      {"HV jumpers 0x9, board option", 0x9u << 20 | 1u << 18, 4, 1, "saved", -2000, 1, false, true,
       300000, false},
      {"HV jumpers 0xA, no settings", 0xAu << 20, 4, 1, "none", 0, 0, false, false, 250000, false},
      {"baseboard NVRAM flag disagrees", 0x4u << 20, 4, 0, "saved", 500, 0, true, true, 300000,
       false},
      {"revision 3: flag 0 agrees", 0, 3, 0, "saved", 0, 0, false, true, 300000, false},
      {"settings block with data byte 0 not 0", 0, 4, 1, "not-settings", 0, 0, false, false, 250000,
       false},
      {"saved configuration refused by the checks", 0, 4, 1, "refused", 0, 0, false, true, 250000,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ::testing::Test is abstract, so an empty TestBody is needed to create the fixture by hand. A
    // new one per row gives each case its own directory, log and device.
    struct Fixture : Q51Endpoint {
      void TestBody() override {}
    } f;
    // GoogleTest does not run SetUp and TearDown for an object made by hand, so the loop calls
    // both.
    f.SetUp();
    f.Start(c.misc, c.version, c.baseboardFlag, c.settings);
    EXPECT_TRUE(f.started);
    OfflineQ51& q51 = f.q51;

    const Q51HardwareConfiguration hardware = q51.hardwareConfiguration();
    EXPECT_EQ(hardware.hvRange, c.hvRange);
    EXPECT_EQ(hardware.boardOption, c.boardOption);
    EXPECT_EQ(hardware.hwFloat1[0], 2e-7f);
    EXPECT_EQ(hardware.hwFloat2, 10.0f);
    EXPECT_EQ(hardware.hwFloat3, 10.0f);
    EXPECT_EQ(q51.firmwareRevision(), c.version);
    EXPECT_EQ(q51.FPGAVersion().major, c.version);
    EXPECT_EQ(q51.baseboardSerialNumber(), "1234567890");

    // The baseboard block: kept, or rewritten with the defaults and a flag
    // that follows the revision.
    EXPECT_EQ(f.log.has("Baseboard configuration is invalid, using defaults."),
              c.baseboardRewritten);
    // Read back from the file, to see what the device really left in the EEPROM. Two blocks of 96
    // bytes lie at its start, each a 32-byte header and 64 data bytes: identity first, then
    // baseboard.
    const Bytes eeprom = ReadFile(f.dir.path() / "eeprom");
    ASSERT_EQ(eeprom.size(), 1024u);
    EXPECT_EQ(FirmwareBlockVerify(eeprom.data() + 96, 96), None);
    // Offset 140: the second block at 96, its header of 32, then three 4-byte fields before the
    // flag.
    const uint32_t flag = kelbytes::GetLE32(eeprom.data() + 96 + 32 + 12);
    EXPECT_EQ(flag, c.baseboardRewritten ? 1u : uint32_t(c.baseboardFlag));
    // The script writes 1 into this header word and a rewritten block carries 0xFFFFFFFF, so the
    // word tells a kept block from a rewritten one.
    EXPECT_EQ(FirmwareBlockWord(eeprom.data() + 96, 1), c.baseboardRewritten ? 0xFFFFFFFFu : 1u);

    // The NVRAM is read from revision 4 on.
    const bool scanned = c.version >= 4;
    // Time-slice 9 is the timestamp of the second of the two records at the start of the NVRAM;
    // the first one has 7.
    EXPECT_EQ(f.log.has("Found NVRAM sample for time-slice 9. Data recovery required."), scanned);
    EXPECT_EQ(q51.nvramSampleFound(), scanned);

    const Q51Calibrations calibrations = q51.calibrations();
    // Gain 1.05, offset -123 and valid word 0xF are the script's values, chosen to differ from the
    // defaults around them.
    if (c.calibrationRestored) {
      EXPECT_EQ(calibrations.channels[0].gain[3], 1.05f);
      EXPECT_EQ(calibrations.channels[0].offset[3], -123);
      EXPECT_EQ(calibrations.channels[0].valid[0], 0xFu);
    } else {
      EXPECT_EQ(calibrations.channels[0].valid[0], 0xFFFFFFFFu);  // the simulator's cleared one
    }
    EXPECT_TRUE(q51.configurationValid());
    EXPECT_EQ(q51.configuration().integrationTime.tv_sec, 0);
    EXPECT_EQ(q51.configuration().integrationTime.tv_nsec, c.integrationNs);
    EXPECT_EQ(f.log.has("Failed to restore configuration."), c.configurationEvent);
    EXPECT_EQ(q51.output().actuatorDigitals, 0xF0u);
    EXPECT_EQ(q51.output().outputFloat1, 1.0f);
    EXPECT_FALSE(q51.isBusy());
    EXPECT_TRUE(f.endpoint->mapped());
    // Errors: the rewritten baseboard block, a partition not there to save
    // into, the simulator's answer to the baseboard configuration (22).
    for (const auto& e : f.log.events())
      EXPECT_TRUE(e.first != DeviceEventError ||
                  e.second == "Baseboard configuration is invalid, using defaults." ||
                  e.second == "Unable to open flash partition for reading." ||
                  e.second == "ERROR: Command does not exist.")
          << e.second;
    // The device is stopped while its emulated registers still exist; TearDown removes them.
    f.q51.Shutdown();
    f.TearDown();
  }
}

// Reads with a table of counts and buffer sizes, then clears the NVRAM, and last tries both
// commands on an old revision and on an unmapped endpoint. The order is fixed, since each later
// part changes the state the earlier ones need.
TEST_F(Q51Endpoint, NvramCommands) {
  Start();
  // Taken after start-up, so the reads are compared with what the NVRAM holds now.
  const Bytes before = ReadFile(dir.path() / "nvram");
  // count selects what is read: 0 the last record found, 0xFFFFFFFF the whole NVRAM, another
  // number that many bytes from its start.
  struct Case {
    const char* name;
    unsigned count;
    bool descriptor;
    uint32_t capacity;
    bool ok;
    KEL_Error status;
    const char* message;
    // The first record takes 16 header bytes and 4 words, 32 bytes in all. The second therefore
    // starts at 32 and takes 16 + 6 * 4 = 40. A refused read delivers 0 bytes.
    uint32_t offset, size;  // the file bytes delivered
  };
  const Case cases[] = {
      {"count 0: the second of two records", 0, true, 65536, true, None, "", 32, 40},
      {"count 0, exact buffer", 0, true, 40, true, None, "", 32, 40},
      {"count 0, one byte short", 0, true, 39, false, nvram::BUFFER_ERROR,
       "Insufficient buffer provided.", 0, 0},
      {"all", 0xFFFFFFFF, true, nvram::NVRAM_SIZE, true, None, "", 0, nvram::NVRAM_SIZE},
      {"all, one byte short", 0xFFFFFFFF, true, nvram::NVRAM_SIZE - 1, false, nvram::BUFFER_ERROR,
       "Insufficient buffer provided.", 0, 0},
      {"six bytes", 6, true, 8, true, None, "", 0, 6},
      {"no descriptor", 6, false, 0, false, nvram::BUFFER_ERROR, "No buffer provided.", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than the descriptor admits to. The extra 0xEE is a guard that shows a write
    // past the capacity.
    Bytes buffer(c.capacity + 1, 0xEE);
    KELNVRAMBuffer descriptor{c.capacity, buffer.data()};
    KEL_Return result;
    if (c.descriptor) result.Data = &descriptor;
    EXPECT_EQ(q51.ReadNVRAM(c.count, &result), c.ok);
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Message, c.message);
    EXPECT_FALSE(q51.isBusy());
    if (!c.descriptor) continue;
    // Holds for refused reads too: the capacity passed in is replaced by 0, so a caller can't take
    // the old value for delivered data.
    EXPECT_EQ(descriptor.size, c.size);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.size),
              Bytes(before.begin() + c.offset, before.begin() + c.offset + c.size));
    EXPECT_EQ(buffer[c.capacity], 0xEE) << "wrote past the buffer";
  }

  KEL_Return cleared;
  // Clearing both zeroes the file and forgets the record found at start-up, so the read with count
  // 0 below has nothing to deliver.
  ASSERT_TRUE(q51.ClearNVRAM(&cleared));
  EXPECT_EQ(cleared.Status, None);
  EXPECT_FALSE(q51.nvramSampleFound());
  EXPECT_EQ(ReadFile(dir.path() / "nvram"), Bytes(nvram::NVRAM_SIZE, 0));
  Bytes buffer(256);
  KELNVRAMBuffer descriptor{256, buffer.data()};
  KEL_Return none;
  none.Data = &descriptor;
  EXPECT_FALSE(q51.ReadNVRAM(0, &none));
  EXPECT_EQ(none.Status, KEL_DataNotCollected);
  EXPECT_EQ(descriptor.size, 0u);

  // Unmapped, and on an old revision.
  q51.setFirmwareRevision(3);
  KEL_Return old;
  old.Data = &descriptor;
  EXPECT_FALSE(q51.ReadNVRAM(0, &old));
  EXPECT_EQ(old.Status, KEL_NotYetSupported);
  EXPECT_FALSE(q51.ClearNVRAM(&old));
  EXPECT_EQ(old.Status, KEL_NotYetSupported);
  // The revision is still 3 here, yet the status changes to KEL_InvalidConfiguration: the missing
  // mapping is reported ahead of the revision.
  endpoint->Shutdown();
  EXPECT_FALSE(q51.ClearNVRAM(&old));
  EXPECT_EQ(old.Status, KEL_InvalidConfiguration);
}

// Refused images first, then an upload held in its first flash operation to test the busy answer,
// then the exact sequence of operations and the flash contents, and at the end a second upload.
TEST_F(Q51Endpoint, UploadingTheSecondaryFpga) {
  Start();
  // An image of 700 bytes behind its block header.
  Bytes image(32 + 700);
  // The payload is filled before the header is made, because the header carries a checksum of it.
  for (size_t i = 32; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 11);
  FirmwareBlockHeaderInit(image.data(), image.data() + 32, 700);

  // Refused images: nothing reaches the flash.
  struct Refused {
    const char* name;
    Bytes bytes;
    KEL_Error code;
  };
  Bytes corrupt = image;
  // Byte 40 is payload byte 8, so the header stays intact and only the data checksum fails.
  corrupt[40] ^= 1;
  const Refused refused[] = {{"CRC", corrupt, KEL_BlockCRCError},
                             {"under 32 bytes", Bytes(31, 0), KEL_MessageLengthError},
                             {"empty", Bytes(), KEL_MessageLengthError}};
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    Bytes bytes = r.bytes;
    FirmwareUpdate update{static_cast<uint32_t>(bytes.size()),
                          bytes.empty() ? nullptr : bytes.data()};
    KEL_Return result;
    EXPECT_FALSE(q51.UploadSecondaryFPGAFirmware(update, &result));
    EXPECT_EQ(result.Status, r.code);
  }
  {
    // The hold is set before the upload starts, so that its very first operation is caught.
    std::lock_guard<std::mutex> g(flashLock);
    EXPECT_TRUE(flashSeen.empty());
    holdFlash = true;  // the first operation waits
  }

  FirmwareUpdate update{static_cast<uint32_t>(image.size()), image.data()};
  KEL_Return result;
  // Returns while the flash work is still held, so success here means only that the image was
  // accepted. The outcome comes later as an event.
  ASSERT_TRUE(q51.UploadSecondaryFPGAFirmware(update, &result)) << result.Message;
  EXPECT_EQ(result.Status, None);
  // Once an operation is recorded, the upload is known to be running and stopped in the observer,
  // which makes the refusal below certain and not a matter of timing.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> g(flashLock);
    return !flashSeen.empty();
  }));
  // While it runs a second upload is refused (the device's own flags follow
  // the simulator's status passes here).
  KEL_Return second;
  EXPECT_FALSE(q51.UploadSecondaryFPGAFirmware(update, &second));
  EXPECT_EQ(second.Status, KEL_Busy);
  EXPECT_EQ(second.Message, "Firmware update already in progress.");
  {
    std::lock_guard<std::mutex> g(flashLock);
    // Cleared under the lock and followed by the notify. Without either, the upload would stay
    // blocked and JoinUpload would not return.
    holdFlash = false;
  }
  flashCond.notify_all();
  ASSERT_TRUE(eventually([&] { return log.has("Verification completed successfully."); }));
  // The event may come before the upload thread has ended. After the join, the busy flags are
  // final and flashSeen can be read without the lock.
  endpoint->JoinUpload();
  EXPECT_FALSE(q51.firmwareUpdateInProgress());
  EXPECT_FALSE(q51.isBusy());

  // For 700 bytes: unlock, one erase, 3 pages of up to 256 bytes, 700 / 4 = 175 words read back
  // for verification, and lock, 181 operations in all.
  std::vector<std::pair<FlashOperation, uint32_t>> expected = {{FlashOperation::Unlock, 0},
                                                               {FlashOperation::Erase, 0}};
  for (uint32_t page = 0; page < 3; ++page)
    expected.push_back({FlashOperation::Program, 256 * page});
  for (uint32_t word = 0; word < 175; ++word) expected.push_back({FlashOperation::Read, 4 * word});
  expected.push_back({FlashOperation::Lock, 0});
  EXPECT_EQ(flashSeen, expected);
  const Bytes flash = ReadFile(dir.path() / "flash");
  ASSERT_EQ(flash.size(), 0x4000u);
  // Only the payload is programmed, from flash offset 0; the 32-byte header stays out of the
  // flash.
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 700), Bytes(image.begin() + 32, image.end()));
  // The rest of the 0x4000 bytes reads as erased, although the last page holds just 700 - 512 =
  // 188 bytes of image.
  EXPECT_EQ(Bytes(flash.begin() + 700, flash.end()), Bytes(0x4000 - 700, 0xFF));
  EXPECT_TRUE(log.has("Erased flash for secondary FPGA."));
  EXPECT_TRUE(log.has("Wrote secondary FPGA fragment 1 of 3"));
  EXPECT_FALSE(log.has("Upload failed: unable to abort acquisition."));

  // Another upload once it is over.
  flashSeen.clear();
  ASSERT_TRUE(q51.UploadSecondaryFPGAFirmware(update, &result)) << result.Message;
  endpoint->JoinUpload();
  EXPECT_EQ(flashSeen.size(), expected.size());
}

// Starts without a settings partition, adds a blank one, and then follows a calibration and a
// configuration into the block they share.
TEST_F(Q51Endpoint, CalibrationsAndConfigurationsInTheSettingsBlock) {
  Start(0, 4, 1, "none");
  ASSERT_TRUE(started);
  // Without a partition nothing could be saved.
  EXPECT_TRUE(log.has("Unable to open flash partition for reading."));
  // All 0xFF, as erased flash reads: a partition that can be written but holds no valid block yet.
  WriteFile(dir.path() / "mtd12", Bytes(q51settings::BLOCK_SIZE, 0xFF));

  KEL_Return result;
  // Channel 5. The changed calibration is waited for through its event, as it may arrive after
  // this call has returned.
  ASSERT_TRUE(q51.Calibrate(5, &result)) << result.Message;
  EXPECT_EQ(result.Status, None);
  ASSERT_TRUE(eventually([&] { return log.has("Calibration changed."); }));
  EXPECT_EQ(q51.calibrations().channels[0].offset[5], -16000);
  EXPECT_TRUE(q51.dataTypeChanged(Q51::kCalibrationsType));
  q51settings::Contents contents;
  KEL_Return read;
  // The block is read straight from the file, so the check does not rest on what the device
  // remembers.
  ASSERT_TRUE(q51settings::Read(Path("mtd12"), &contents, &read)) << read.Message;
  ASSERT_TRUE(contents.calibrationSaved);
  // 1164 bytes: 16 for the valid words, 128 gains and 128 offsets of 4 bytes each, 7 entries of 12
  // and 2 pairs of 20.
  const auto saved = q51image::Decode<Q51Calibrations>(contents.calibration.data(), 1164);
  EXPECT_EQ(saved.channels[0].offset[5], -16000);
  EXPECT_EQ(saved.channels[0].gain[5], 1.6e-17f);

  // The same calibration again: the block is not rewritten.
  const auto block = ReadFile(dir.path() / "mtd12");
  // Equal contents alone would not show a rewrite with the same bytes; the unchanged time does.
  const auto modified = std::filesystem::last_write_time(dir.path() / "mtd12");
  // (Through the endpoint: the simulator's gains are beyond the model's checks.)
  ASSERT_TRUE(endpoint->SetCalibration(q51.calibrations(), &result)) << result.Message;
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(ReadFile(dir.path() / "mtd12"), block);
  EXPECT_EQ(std::filesystem::last_write_time(dir.path() / "mtd12"), modified);

  // A saved configuration carries the mark; the device's record does not.
  Q51VariableConfiguration configuration = Q51_EP::DefaultConfiguration();
  // Differs from the 250000 of a start without settings, so the value read back can only be this
  // one.
  configuration.integrationTime.tv_nsec = 400000;
  // Sent as 0, so the 1 found in the block below must have been put there by saving.
  configuration.savedMarker = 0;
  ASSERT_TRUE(q51.SetConfiguration(configuration, &result)) << result.Message;
  ASSERT_TRUE(q51.SaveConfiguration(&result)) << result.Message;
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(q51.configuration().savedMarker, 0u);
  EXPECT_FALSE(q51.isBusy());
  ASSERT_TRUE(q51settings::Read(Path("mtd12"), &contents, &read)) << read.Message;
  ASSERT_TRUE(contents.configurationSaved);
  const auto savedConfiguration =
      q51image::Decode<Q51VariableConfiguration>(contents.configuration.data(), 176);
  EXPECT_EQ(savedConfiguration.savedMarker, 1u);
  EXPECT_EQ(savedConfiguration.integrationTime.tv_nsec, 400000);
  // Saving the configuration must carry over the calibration already in the block.
  EXPECT_TRUE(contents.calibrationSaved);
}

// Plays the part of the hardware: samples are placed in the shared memory and block messages
// announce them. The release register shows when the endpoint is done with a block, so each step
// waits for it before checking the data.
TEST_F(Q51Endpoint, BufferedAcquisitionBlocksFromTheSharedMemory) {
  Start();
  // 20 samples in the shared memory at 0x1000, numbered by their timestamp.
  Bytes shared(q51hw::SHARED_MEMORY_SIZE, 0);
  // Sample i lies at 0x1000 + 608 * i and has timestamp i + 1. For example i = 4 is at 0x1980 with
  // timestamp 5.
  for (uint32_t i = 0; i < 20; ++i) {
    Q51Data sample{};
    sample.timestamp = {static_cast<int32_t>(i + 1), 0};
    sample.integrationTime = 100000;
    sample.current[127] = static_cast<float>(i);
    q51image::Encode(sample, shared.data() + 0x1000 + 608 * i, 608);
  }
  WriteFile(dir.path() / "shared", shared);

  // Sends a block message of three little-endian words: buffer number, sample count and byte
  // offset into the shared memory. A length below 12 cuts the message short.
  auto deliver = [this](uint32_t buffer, uint32_t count, uint32_t offset, unsigned length = 12) {
    unsigned char block[12];
    kelbytes::PutLE32(block, buffer);
    kelbytes::PutLE32(block + 4, count);
    kelbytes::PutLE32(block + 8, offset);
    std::vector<KELLoopInMessage9Bit*> out{kelsim::CreateUnsolicited(
        kelsim::Unsolicited::Calibration, Q51_EP::kAcquisitionBlockType, block, length)};
    kelsim::Deliver(&q51, &out);
  };
  // The endpoint writes this value once it has finished with a buffer, also when the block held no
  // samples or did not fit.
  auto released = [this](uint32_t buffer) {
    return endpoint->registers()->read(q51hw::ReleaseRegister(buffer)) == q51hw::RELEASE_BUFFER;
  };

  // Without a data buffer: the last sample of the block is the latest.
  deliver(3, 4, 0x1000);
  ASSERT_TRUE(eventually([&] { return released(3); }));
  // Samples 0 to 3 were delivered, so the latest has timestamp 4.
  EXPECT_EQ(q51.data().timestamp.tv_sec, 4);

  // Buffered, stopCount 10: a buffer of 10 samples.
  Q51VariableConfiguration configuration = Q51_EP::DefaultConfiguration();
  configuration.bufferedAcquisition = 1;
  configuration.stopCount = 10;
  KEL_Return result;
  ASSERT_TRUE(q51.SetConfiguration(configuration, &result)) << result.Message;
  EXPECT_EQ(q51.dataBufferCapacity(), 10u);
  // Samples 4 to 9, timestamps 5 to 10.
  deliver(5, 6, 0x1000 + 608 * 4);
  ASSERT_TRUE(eventually([&] { return released(5); }));
  EXPECT_EQ(q51.dataBufferSize(), 6u);
  EXPECT_EQ(q51.data().timestamp.tv_sec, 10);
  // Six more: four fit, the rest overflows and the acquisition is aborted.
  deliver(6, 6, 0x1000 + 608 * 10);
  ASSERT_TRUE(eventually([&] { return released(6); }));
  EXPECT_EQ(q51.dataBufferSize(), 10u);
  // Samples 10 to 13 fill the buffer, so the latest is timestamp 14, the last one stored, and not
  // 16, the last one delivered.
  EXPECT_EQ(q51.data().timestamp.tv_sec, 14);
  EXPECT_TRUE(log.has("Big Buffer overflow detected, aborting acquisition."));

  // Blocks outside the area or the register block are dropped with an
  // event; zero samples only release the buffer.
  const size_t before = log.events().size();
  // The offset leaves room for one sample and the count asks for two. The second message has a
  // valid area but a buffer number whose release register lies outside the register block.
  deliver(7, 2, q51hw::SHARED_MEMORY_SIZE - 608);
  deliver(952, 1, 0);
  // Neither message can be waited for through a release, so the two new events mark the end of the
  // handling.
  ASSERT_TRUE(eventually([&] { return log.events().size() >= before + 2; }));
  EXPECT_TRUE(log.has("Acquisition block outside the shared memory, dropped."));
  EXPECT_FALSE(released(7));
  // The offset is the very end of the area, which is accepted because no sample is read from it.
  deliver(8, 0, q51hw::SHARED_MEMORY_SIZE);
  ASSERT_TRUE(eventually([&] { return released(8); }));
  EXPECT_EQ(q51.dataBufferSize(), 10u);
  // A block message shorter than its three words stores nothing.
  deliver(9, 1, 0x1000, 11);
  // A marker sent behind the short message. Once buffer 10 is released, the message for buffer 9
  // has had its turn, so finding 9 unreleased means it was ignored and not just late.
  deliver(10, 0, 0);
  ASSERT_TRUE(eventually([&] { return released(10); }));
  EXPECT_FALSE(released(9));

  // An unbuffered configuration deletes the buffer.
  configuration.bufferedAcquisition = 0;
  ASSERT_TRUE(q51.SetConfiguration(configuration, &result)) << result.Message;
  EXPECT_FALSE(q51.hasDataBuffer());
}

// Hands replies directly to the endpoint. Each short row is one byte under the full record, for
// example 39 of the 40 bytes of an output; the last row is a full output and must pass.
TEST_F(Q51Endpoint, RepliesShorterThanTheirRecordAreCorrupt) {
  Start();
  struct Case {
    const char* name;
    unsigned char command;
    unsigned length;
    KEL_Error status;
  };
  const Case cases[] = {
      {"configuration, 175 bytes", Q51::kSetConfiguration, 175, KEL_CorruptMessage},
      {"output, 39 bytes", Q51::kSetOutput, 39, KEL_CorruptMessage},
      {"cleared calibration, 1163 bytes", Q51::kClearCalibration, 1163, KEL_CorruptMessage},
      {"calibration, 1163 bytes", Q51::kSetCalibration, 1163, KEL_CorruptMessage},
      {"interlock, 3 bytes", Q51::kSendInterlockCommand, 3, KEL_CorruptMessage},
      {"compensation, 1039 bytes", Q51::kSetCompensation, 1039, KEL_CorruptMessage},
      {"hardware configuration, 19 bytes", Q51_EP::kSetHardwareConfiguration, 19,
       KEL_CorruptMessage},
      {"unknown command", 77, 4, KEL_UndefinedHeader},
      {"output, 40 bytes", Q51::kSetOutput, 40, None},
  };
  const Q51Output before = q51.output();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEL_Return user;
    // The request is built but not sent. It ties the reply to its command and to user, where the
    // status ends up.
    auto* request = static_cast<KELLoopOutMessage9Bit*>(
        KELEndpointForward::CreateMessage(&q51, 0, 0, c.command, "Q51_Test", nullptr, 0, &user));
    // Every byte is 0x11, so any 32-bit field stored from it reads 0x11111111.
    const Bytes payload(c.length, 0x11);
    // The reply only borrows the request, so the test deletes both itself.
    KELLoopInMessage9Bit* reply = kelsim::NewReply(true, false, false, payload.data(), c.length,
                                                   request, kelsim::RequestUse::Borrow);
    endpoint->ProcessDeviceSpecificMessage(reply);
    EXPECT_EQ(user.Status, c.status);
    delete reply;
    delete request;
  }
  // Only the whole output was stored.
  EXPECT_NE(q51.output().actuatorDigitals, before.actuatorDigitals);
  EXPECT_EQ(q51.output().actuatorDigitals, 0x11111111u);
}

// A calibration reply does not say what it holds: its length and the part number must agree on a
// place in the record, otherwise nothing may be stored.
TEST_F(Q51Endpoint, CalibrationRepliesByLengthAndPart) {
  Start();
  struct Case {
    const char* name;
    unsigned length;
    uint32_t part;
    bool stored;
    // Behind the channel bank at 1040 come the 12-byte entries of parts 4 to 10, so part 6 is at
    // 1040 + 2 * 12 = 1064 and part 10 at 1112. The 20-byte pairs follow from 1124, which puts
    // part 12 at 1144.
    unsigned at;  // where the bytes land in the record's image
  };
  const Case cases[] = {
      {"whole record", 1164, 0, true, 0},
      {"channel bank", 1040, 0, true, 0},
      {"channel bank, part 1", 1040, 1, false, 0},
      {"HCC entry 2", 12, 6, true, 1040 + 24},
      {"HV DAC", 12, 8, true, 1088},
      {"HV ADC 1", 12, 10, true, 1112},
      {"entry of part 3", 12, 3, false, 0},
      {"entry of part 11", 12, 11, false, 0},
      {"DAC pair", 20, 12, true, 1144},
      {"pair of part 10", 20, 10, false, 0},
      {"other length", 16, 4, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes before = [&] {
      Bytes b(1164);
      q51image::Encode(q51.calibrations(), b.data(), 1164);
      return b;
    }();
    Bytes payload(c.length);
    // Adding the length makes the pattern differ between the sizes, so bytes left by an earlier
    // row are not taken for this one's.
    for (unsigned i = 0; i < c.length; ++i) payload[i] = static_cast<uint8_t>(i + c.length);
    EXPECT_EQ(endpoint->StoreCalibrationReply({c.length, payload.data()}, c.part), c.stored);
    Bytes after(1164);
    q51image::Encode(q51.calibrations(), after.data(), 1164);
    Bytes expected = before;
    if (c.stored) std::copy(payload.begin(), payload.end(), expected.begin() + c.at);
    // The whole image is compared: a stored part must leave everything around it alone, and a
    // refused one must change nothing.
    EXPECT_EQ(after, expected);
  }
  // A group of 32 channels: its valid word, gains and offsets.
  Bytes group(260);
  // 260 bytes: a valid word of 4, then 32 gains and 32 offsets of 4 bytes each.
  for (unsigned i = 0; i < 260; ++i) group[i] = static_cast<uint8_t>(i * 3);
  ASSERT_TRUE(endpoint->StoreCalibrationReply({260, group.data()}, 2));
  Bytes image(1164);
  q51image::Encode(q51.calibrations(), image.data(), 1164);
  // Group 2 covers channels 64 to 95. Its valid word is at 2 * 4 = 8, its gains at 16 + 64 * 4,
  // and its offsets the same distance into the table at 528.
  EXPECT_EQ(Bytes(image.begin() + 8, image.begin() + 12), Bytes(group.begin(), group.begin() + 4));
  EXPECT_EQ(Bytes(image.begin() + 16 + 256, image.begin() + 16 + 384),
            Bytes(group.begin() + 4, group.begin() + 132));
  EXPECT_EQ(Bytes(image.begin() + 528 + 256, image.begin() + 528 + 384),
            Bytes(group.begin() + 132, group.end()));
  // 128 channels make four groups, 0 to 3, so part 4 is out of range for this length.
  EXPECT_FALSE(endpoint->StoreCalibrationReply({260, group.data()}, 4));
}

}  // namespace q51endpointtest_cpp
