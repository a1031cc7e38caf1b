// The Q51's hardware access over its emulated registers (jumpers, version
// register, baseboard EEPROM, the secondary FPGA's flash controller,
// acquisition blocks) and its settings block in a stand-in partition, with
// goldens built by python3 (struct, zlib).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "FirmwareBlock.h"
#include "KELByteOrder.h"
#include "TempDir.h"
#include "ep/Q51Hardware.h"
#include "ep/Q51Settings.h"

namespace q51hardwaretest_cpp {

using Bytes = std::vector<uint8_t>;
using devctl::osi::FlashOperation;

namespace {

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector rather
// than an error, so a missing file shows up only in a later size or content check.
Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole file with the given bytes. The stream is a temporary that closes at the end
// of the statement, so the bytes are on disk before the next call opens the same file.
void WriteFile(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Runs a python3 script with the directory as its argument.
void Python(const std::filesystem::path& dir, const std::string& script) {
  // The temporary stream is flushed and closed at this semicolon, before the interpreter below
  // opens the script.
  std::ofstream(dir / "run.py") << script;
  const std::string cmd =
      std::string(OSTRO_PYTHON) + " " + (dir / "run.py").string() + " " + dir.string();
  // A Python assert that fails ends the interpreter with a nonzero status, which is how the checks
  // inside a script reach the test. ASSERT_EQ returns from this helper only, so the calling test
  // goes on after such a failure.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << script;
}

using Events = std::vector<std::pair<DeviceEventType, std::string>>;

// Gives each test its own directory for the files behind the emulated hardware, and two records to
// compare with: the flash operations in the order they happened and the messages that were logged.
class Q51Hardware : public ::testing::Test {
 protected:
  // The emulation is installed by a free function and not owned by the fixture, so it has to be
  // dropped here. Its flash observer holds a pointer to this fixture and would dangle once the
  // test is over.
  void TearDown() override { devctl::osi::ClearRegisterEmulations(); }

  // Describes the emulated hardware without installing it, so a test can still change single
  // fields before it calls Map, as the test with the 512-byte flash does.
  q51hw::StandIns StandIns(uint32_t misc = 0) {
    q51hw::StandIns s;
    s.nvram = (dir.path() / "nvram").string();
    s.eeprom = (dir.path() / "eeprom").string();
    s.flash = (dir.path() / "flash").string();
    s.flashSize = 0x10000;
    s.sharedMemory = (dir.path() / "shared").string();
    s.miscControl = misc;
    // The version test expects 5 back from this value, so the 0xAB in the top byte checks that the
    // upper bits do not leak into the version.
    s.version = 0xAB000005;
    s.revision = 0x32;
    s.flashObserver = [this](FlashOperation op, uint32_t offset) { seen.push_back({op, offset}); };
    return s;
  }

  // Installs the emulation, then opens the memory device and maps the register block on it. It
  // returns null when the device does not open, which is why callers assert on the result first.
  // The memory device is local to this call, so the returned block is used after the device object
  // is gone.
  std::unique_ptr<devctl::osi::RegisterBlock> Map(const q51hw::StandIns& s) {
    q51hw::EmulateQ51(s);
    devctl::osi::MemoryDevice memory;
    if (!memory.open(true)) return nullptr;
    return memory.map(q51hw::REGISTER_BLOCK_ADDRESS, q51hw::REGISTER_BLOCK_SIZE, true);
  }

  // The returned function appends to this fixture's events and must not be called after the
  // fixture is destroyed.
  q51hw::Logger Log() {
    return [this](DeviceEventType type, const std::string& text) {
      events.push_back({type, text});
    };
  }

  testsupport::TempDir dir;
  // Operation and byte offset of what the emulated flash controller was asked to do, oldest first.
  // It grows over the whole test unless it is cleared.
  std::vector<std::pair<FlashOperation, uint32_t>> seen;
  Events events;
};

}  // namespace

// The range code sits in bits 20 to 23 and the board option in bit 18. Codes without a range, here
// 0, 1, 0xA and 0xF, decode to 0.
TEST(Q51Jumpers, HvRangeAndBoardOption) {
  struct Case {
    uint32_t misc;
    int32_t hvRange, boardOption;
  };
  // The last two rows check that the fields are independent. 0xFF0BFFFF sets the bits around both
  // fields but leaves bits 20 to 23 and bit 18 clear, so both results are 0. Bit 18 together with
  // code 6 gives 1000 and option 1.
  const Case cases[] = {
      {0x3u << 20, -200, 0}, {0x9u << 20, -2000, 0}, {0xAu << 20, 0, 0},
      {0x2u << 20, 200, 0},  {0x4u << 20, 500, 0},   {0x7u << 20, -1000, 0},
      {0x8u << 20, 2000, 0}, {0x1u << 20, 0, 0},     {0xFu << 20, 0, 0},
      {1u << 18, 0, 1},      {0xFF0BFFFFu, 0, 0},    {0x00040000u | (0x6u << 20), 1000, 1},
  };
  for (const Case& c : cases) {
    const q51hw::Jumpers j = q51hw::DecodeJumpers(c.misc);
    EXPECT_EQ(j.hvRange, c.hvRange) << std::hex << c.misc;
    EXPECT_EQ(j.boardOption, c.boardOption) << std::hex << c.misc;
  }
}

// A block has to pass two separate limits: its samples, 608 bytes each from the offset on, must
// end inside the shared memory, and its release word at 0x120 + 4 x buffer must lie inside the
// register block. A block of no samples may start exactly at the end of the area.
TEST(Q51AcquisitionBlocks, SamplesInsideTheAreaAndReleaseInsideTheBlock) {
  struct Case {
    uint32_t buffer, count, offset;
    bool fits;
  };
  // The division rounds down, so this many samples fit from offset 0 and one more does not.
  const uint32_t most = q51hw::SHARED_MEMORY_SIZE / q51hw::SAMPLE_SIZE;  // 1616
  const Case cases[] = {
      {0, 0, 0, true},
      {0, most, 0, true},
      {0, most + 1, 0, false},
      {0, 1, q51hw::SHARED_MEMORY_SIZE - 608, true},
      {0, 1, q51hw::SHARED_MEMORY_SIZE - 607, false},
      {0, 0, q51hw::SHARED_MEMORY_SIZE, true},
      {0, 0xFFFFFFFFu, 0xFFFFFFFFu, false},  // no wrap-around
      {0, 0x00400000u, 0, false},            // 608 x count wraps 32 bits
      {951, 1, 0, true},                     // 0x120 + 4 x 951 = 0xFFC
      {952, 1, 0, false},
      {0x40000000u, 1, 0, false},  // 4 x n wraps 32 bits
  };
  for (const Case& c : cases)
    EXPECT_EQ(q51hw::AcquisitionBlockFits({c.buffer, c.count, c.offset}), c.fits)
        << c.buffer << " " << c.count << " " << c.offset;
  q51hw::AcquisitionBlock block;
  // Three little-endian words: buffer 3, count 2 and offset 0x60 + 2 x 256 = 608.
  const uint8_t data[12] = {3, 0, 0, 0, 2, 0, 0, 0, 0x60, 2, 0, 0};
  // Eleven bytes are one short of three words, and the decoder refuses them instead of reading
  // past the end.
  EXPECT_FALSE(q51hw::DecodeAcquisitionBlock(data, 11, &block));
  ASSERT_TRUE(q51hw::DecodeAcquisitionBlock(data, 12, &block));
  EXPECT_EQ(block.buffer, 3u);
  EXPECT_EQ(block.count, 2u);
  EXPECT_EQ(block.offset, 608u);
}

TEST_F(Q51Hardware, VersionRegisterAndBaseboardBlock) {
  // The EEPROM: an identity block, then a sound baseboard block whose NVRAM
  // flag is 0, then words the check must not touch.
  Python(dir.path(), R"(import struct, sys, zlib
crc = lambda b: zlib.crc32(b) ^ 0xFFFFFFFF
def block(data, word1):
    head = struct.pack('<7I', 0, word1, 1700000000, len(data), crc(data), 0, 0)
    return head + struct.pack('<I', crc(head)) + data
identity = bytes(range(96))
base = block(struct.pack('<fIII', 2.5, 7, 8, 0) + bytes(48), 3)
open(sys.argv[1] + '/eeprom', 'wb').write(identity + base + bytes([0x5A]) * (1024 - 192))
open(sys.argv[1] + '/golden', 'wb').write(struct.pack('<fIII', 1.0, 500, 2500, 1) + bytes(48))
open(sys.argv[1] + '/kept', 'wb').write(base)
)");
  // The script wrote 96 identity bytes, a 96-byte baseboard block (32 of header, 64 of data) and
  // 832 filler bytes, 1024 in all. This copy is the reference for what must not change.
  const Bytes before = ReadFile(dir.path() / "eeprom");
  auto registers = Map(StandIns());
  ASSERT_NE(registers, nullptr);
  EXPECT_EQ(q51hw::ReadFirmwareVersion(*registers), 5u);

  // Its flag agrees: kept as it is.
  q51hw::BaseboardOutcome kept = q51hw::CheckBaseboard(*registers, false, 0x11);
  EXPECT_TRUE(kept.readable);
  EXPECT_FALSE(kept.rewritten);
  // The outcome carries the whole 96-byte block, header included, and not just its data.
  EXPECT_EQ(Bytes(kept.block, kept.block + 96), ReadFile(dir.path() / "kept"));
  EXPECT_EQ(ReadFile(dir.path() / "eeprom"), before);

  // The NVRAM flag disagrees: rewritten with the defaults.
  q51hw::BaseboardOutcome rewritten = q51hw::CheckBaseboard(*registers, true, 0x11);
  EXPECT_TRUE(rewritten.rewritten);
  EXPECT_TRUE(rewritten.written);
  registers.reset();
  const Bytes after = ReadFile(dir.path() / "eeprom");
  ASSERT_EQ(after.size(), 1024u);
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 96), Bytes(before.begin(), before.begin() + 96));
  EXPECT_EQ(Bytes(after.begin() + 192, after.end()), Bytes(before.begin() + 192, before.end()));
  // The golden holds only the 64 data bytes, which start 32 bytes into the block, at 96 + 32 =
  // 128. The header is checked further down through its checksums and its word 1.
  EXPECT_EQ(Bytes(after.begin() + 96 + 32, after.begin() + 192), ReadFile(dir.path() / "golden"));
  // The block handed back is the one that was written, so a caller can use it without reading the
  // EEPROM again.
  EXPECT_EQ(Bytes(after.begin() + 96, after.begin() + 192),
            Bytes(rewritten.block, rewritten.block + 96));
  EXPECT_EQ(FirmwareBlockVerify(after.data() + 96, 96), None);
  // Word 1 is the last argument given to CheckBaseboard. The script had put 3 there, so 0x11 shows
  // that the header was built anew.
  EXPECT_EQ(FirmwareBlockWord(after.data() + 96, 1), 0x11u);
}

TEST_F(Q51Hardware, ProgrammingTheSecondaryFlash) {
  // 1000 bytes: four pages, the last one partly filled.
  Bytes image(1000);
  // Neighbouring bytes differ, and since 13 is odd no value repeats within 256 bytes, so a byte
  // that lands in the wrong place within its page is noticed.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
  {
    auto registers = Map(StandIns());
    ASSERT_NE(registers, nullptr);
    q51hw::ProgramSecondaryFlash(*registers, image.data(), 1000, Log());
    // The controller must be locked by the time the call returns, without any help from the
    // caller.
    EXPECT_EQ(registers->read(q51hw::FLASH_CONTROL), uint32_t(devctl::osi::FLASH_LOCK));
  }
  // The complete order of work: one unlock, one erase at 0, the page programs, the read-back and
  // the lock. 1000 bytes make four pages at 0, 256, 512 and 768, and 1000 / 4 = 250 words read at
  // 0 to 996.
  std::vector<std::pair<FlashOperation, uint32_t>> expected = {{FlashOperation::Unlock, 0},
                                                               {FlashOperation::Erase, 0}};
  for (uint32_t page = 0; page < 4; ++page)
    expected.push_back({FlashOperation::Program, 256 * page});
  for (uint32_t word = 0; word < 250; ++word) expected.push_back({FlashOperation::Read, 4 * word});
  expected.push_back({FlashOperation::Lock, 0});
  EXPECT_EQ(seen, expected);
  Bytes flash = ReadFile(dir.path() / "flash");
  ASSERT_EQ(flash.size(), 0x10000u);
  EXPECT_EQ(Bytes(flash.begin(), flash.begin() + 1000), image);
  // The fourth page covers bytes 768 to 1023 but has image data only up to 999, so its last 24
  // bytes must read as erased, like the rest of the flash.
  EXPECT_EQ(Bytes(flash.begin() + 1000, flash.end()), Bytes(0x10000 - 1000, 0xFF));
  // Progress is not logged for each fragment: in this run the four pages and the 250 words bring
  // one message each, for the first of them.
  const Events progress = {{DeviceEventInformation, "Erased flash for secondary FPGA."},
                           {DeviceEventInformation, "Wrote secondary FPGA fragment 1 of 4"},
                           {DeviceEventInformation, "Flash write completed successfully."},
                           {DeviceEventInformation, "Verified secondary FPGA fragment 1 of 250"},
                           {DeviceEventInformation, "Verification completed successfully."}};
  EXPECT_EQ(events, progress);

  // A flash too small for the image: the pages beyond it are refused, the
  // verification stops at the first word there, the flash is locked all the
  // same.
  seen.clear();
  // Both records still hold the first run, and the checks below look at their last entries.
  events.clear();
  q51hw::StandIns small = StandIns();
  // 512 bytes hold 512 / 4 = 128 words, so word 129 is the first one that cannot verify.
  small.flashSize = 512;
  small.flash = (dir.path() / "small").string();
  {
    auto registers = Map(small);
    ASSERT_NE(registers, nullptr);
    q51hw::ProgramSecondaryFlash(*registers, image.data(), 1000, Log());
  }
  // back() is undefined on an empty vector, so the test has to stop here if nothing was logged.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(),
            std::make_pair(DeviceEventError,
                           std::string("Secondary FPGA fragment 129 of 250 verification failed.")));
  EXPECT_EQ(seen.back().first, FlashOperation::Lock);
}

TEST_F(Q51Hardware, AFlashThatDoesNotUnlockIsOnlyLocked) {
  auto registers = Map(StandIns());
  ASSERT_NE(registers, nullptr);
  // A block that ignores the unlock command: the lock bit stays set.
  class Stuck : public devctl::osi::RegisterBlock {
   public:
    // Keeps a reference only, so the wrapped block must outlive this one. Here it does, as
    // registers is declared first and destroyed last.
    explicit Stuck(devctl::osi::RegisterBlock& inner) : m_inner(inner) {}
    uint32_t read(uint32_t offset) override { return m_inner.read(offset); }
    void write(uint32_t offset, uint32_t value) override {
      // Only the unlock value is swallowed. Other writes pass through, so the lock at the end
      // still reaches the emulated controller and its observer.
      if (value != devctl::osi::FLASH_UNLOCK) m_inner.write(offset, value);
    }
    uint32_t size() const override { return m_inner.size(); }

   private:
    devctl::osi::RegisterBlock& m_inner;
  } stuck(*registers);
  const Bytes image(300, 0);
  q51hw::ProgramSecondaryFlash(stuck, image.data(), 300, Log());
  EXPECT_EQ(events, (Events{{DeviceEventError, "Error unlocking flash for secondary FPGA."}}));
  // No erase or program may be tried on a flash that stayed locked, and the lock is still written
  // on this path.
  EXPECT_EQ(seen, (std::vector<std::pair<FlashOperation, uint32_t>>{{FlashOperation::Lock, 0}}));
}

TEST_F(Q51Hardware, SettingsBlockSavedReadAndIgnored) {
  const std::filesystem::path partition = dir.path() / "mtd12";
  int erases = 0;
  q51settings::Flash flash;
  // Counts the calls and reports success but leaves the file alone. The comma operator makes the
  // result true whatever the count is.
  flash.erase = [&erases](const std::string&) { return ++erases, true; };
  flash.log = Log();
  // The script below expects this value back as word 1 of the block's header.
  flash.osVersion = 0xFFFFFFFF;
  Bytes calibration(q51settings::CALIBRATION_SIZE);
  for (size_t i = 0; i < calibration.size(); ++i) calibration[i] = static_cast<uint8_t>(i * 7);
  Bytes configuration(q51settings::CONFIGURATION_SIZE, 0x42);

  // No partition: -908, nothing written.
  KEL_Return result;
  EXPECT_FALSE(q51settings::Save(partition.string(), q51settings::Part::Calibration,
                                 calibration.data(), flash, &result));
  EXPECT_EQ(result.Status, KEL_FlashFault);
  EXPECT_EQ(events, (Events{{DeviceEventError, "Unable to open flash partition for reading."}}));
  // A failed save must not create the file.
  EXPECT_FALSE(std::filesystem::exists(partition));

  // An erased partition: its check fails (logged), the calibration goes in.
  WriteFile(partition, Bytes(q51settings::BLOCK_SIZE, 0xFF));
  events.clear();
  ASSERT_TRUE(q51settings::Save(partition.string(), q51settings::Part::Calibration,
                                calibration.data(), flash, &result));
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(erases, 1);
  ASSERT_FALSE(events.empty());
  // Only the first message is pinned down here, as the check of the old content comes before
  // anything is written.
  EXPECT_EQ(
      events.front(),
      std::make_pair(DeviceEventError, std::string("Previously saved configuration is invalid.")));
  WriteFile(dir.path() / "calibration", calibration);
  // The block as python reads it: CRCs (zlib's, complemented), the marks, the
  // calibration at data offset 4, no configuration saved.
  Python(dir.path(), R"(import struct, sys, zlib
d = sys.argv[1]
b = open(d + '/mtd12', 'rb').read()
assert len(b) == 1384, len(b)
w = struct.unpack('<8I', b[:32])
data = b[32:]
assert w[1] == 0xFFFFFFFF and w[3] == 1352, w
assert w[4] == zlib.crc32(data) ^ 0xFFFFFFFF, w
assert w[7] == zlib.crc32(b[:28]) ^ 0xFFFFFFFF, w
assert data[0] == 0 and data[1] == 0 and data[1168] != 0, data[:2]
assert data[4:1168] == open(d + '/calibration', 'rb').read()
)");

  // The same calibration again: nothing erased or written.
  const Bytes saved = ReadFile(partition);
  // Save compares with what is stored before it erases, which spares the flash. The erase count of
  // 1 and the unchanged file both show it.
  ASSERT_TRUE(q51settings::Save(partition.string(), q51settings::Part::Calibration,
                                calibration.data(), flash, &result));
  EXPECT_EQ(erases, 1);
  EXPECT_EQ(ReadFile(partition), saved);

  // A configuration keeps the calibration.
  ASSERT_TRUE(q51settings::Save(partition.string(), q51settings::Part::Configuration,
                                configuration.data(), flash, &result));
  // A changed part costs one more erase, since the block is written again as a whole with the
  // other part carried over.
  EXPECT_EQ(erases, 2);
  q51settings::Contents contents;
  KEL_Return read;
  ASSERT_TRUE(q51settings::Read(partition.string(), &contents, &read)) << read.Message;
  EXPECT_TRUE(contents.calibrationSaved);
  EXPECT_TRUE(contents.configurationSaved);
  EXPECT_EQ(contents.calibration, calibration);
  EXPECT_EQ(contents.configuration, configuration);

  // A failing eraser: -908.
  q51settings::Flash failing = flash;
  failing.erase = [](const std::string&) { return false; };
  // The change is needed: an unchanged calibration would return early, as above, and the failing
  // eraser would not be called.
  calibration[0] ^= 1;
  EXPECT_FALSE(q51settings::Save(partition.string(), q51settings::Part::Calibration,
                                 calibration.data(), failing, &result));
  EXPECT_EQ(result.Status, KEL_FlashFault);

  // A sound block whose data byte 0 is not 0 holds no settings.
  Bytes block = ReadFile(partition);
  block[32] = 1;
  // Data starts after the 32-byte header, so byte 32 is data byte 0. The header is built again
  // over the changed data, which leaves the mark as the one thing wrong with the block.
  FirmwareBlockHeaderInit(block.data(), block.data() + 32, q51settings::DATA_SIZE);
  EXPECT_EQ(FirmwareBlockVerify(block.data(), block.size()), None);
  EXPECT_EQ(q51settings::Parse(block.data(), block.size(), &contents), KEL_MessageLengthError);
  // The flag was true after the read further up, so this shows that Parse resets it when it
  // refuses a block.
  EXPECT_FALSE(contents.calibrationSaved);
  WriteFile(partition, block);
  // A fresh result makes sure that an empty message below comes from this call.
  read = KEL_Return();
  EXPECT_FALSE(q51settings::Read(partition.string(), &contents, &read));
  // A block without settings makes Read return false with no text, unlike the corrupt block that
  // follows.
  EXPECT_TRUE(read.Message.empty());
  // A corrupt block: its check's code and the reader's text.
  block[100] ^= 0xFF;
  // Byte 100 is data byte 68, and this time the header is not rebuilt, so the data checksum no
  // longer matches.
  WriteFile(partition, block);
  EXPECT_FALSE(q51settings::Read(partition.string(), &contents, &read));
  EXPECT_EQ(read.Status, KEL_BlockCRCError);
  EXPECT_EQ(read.Message, "Previously saved configuration is invalid.");
}

}  // namespace q51hardwaretest_cpp
