/*
 * Builds firmware images with an independent tool, Python, and runs them through the KELFlash
 * functions, with ordinary files in a temporary folder taking the place of flash partitions. An
 * image is a 32-byte header, with a checksum of its own and one of the data, followed by the data.
 * The header check comes before the write, and the write before the byte comparison. Outcomes are
 * seen in two ways: the returned status, and the events the functions pass to a logger that
 * collects them in order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "KELFlash.h"
#include "TempDir.h"

namespace flashtest_cpp {

namespace {

// An image built the way a release tool builds one: python3's struct and
// zlib, whose crc32 is the complement of the block CRC.
std::vector<uint8_t> PythonImage(const std::filesystem::path& dir, size_t dataLength) {
  const std::filesystem::path out = dir / "image.bin";
  // The header is seven 32-bit little-endian words, 28 bytes, the fourth being the data length and
  // the fifth the data checksum. The header's own checksum covers those 28 bytes and brings it to
  // 32, where the data starts.
  const std::string script =
      "import struct, sys, zlib\n"
      "data = bytes((i * 7 + 3) & 0xFF for i in range(int(sys.argv[1])))\n"
      "crc = lambda b: zlib.crc32(b) ^ 0xFFFFFFFF\n"
      "head = struct.pack('<7I', 0, 0x1234, 1700000000, len(data), crc(data), 0, 0)\n"
      "open(sys.argv[2], 'wb').write(head + struct.pack('<I', crc(head)) + data)\n";
  // The unnamed stream is destroyed at the end of the statement, so the script is flushed and
  // closed before Python reads it.
  std::ofstream(dir / "mk.py") << script;
  const std::string cmd = std::string(OSTRO_PYTHON) + " " + (dir / "mk.py").string() + " " +
                          std::to_string(dataLength) + " " + out.string();
  // EXPECT and not ASSERT, which cannot be used in a function returning a value. If the script
  // fails, no file is there and the image comes back empty, so the callers' size checks fail.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The logger keeps a pointer to this object, so the object must stay in place for as long as the
// logger may be called.
struct Events {
  std::vector<std::pair<DeviceEventType, std::string>> list;
  KELFlash::Logger logger() {
    return [this](DeviceEventType t, const std::string& text) { list.emplace_back(t, text); };
  }
};

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(Flash, AnImageIsCheckedWrittenAndVerifiedByteForByte) {
  testsupport::TempDir dir;
  // No data at all, then an image of exactly 4096 bytes, then 10032 bytes, which is no multiple of
  // that.
  for (size_t length : {size_t(0), size_t(4096 - 32), size_t(10000)}) {
    std::vector<uint8_t> image = PythonImage(dir.path(), length);
    ASSERT_EQ(image.size(), length + 32);
    FirmwareUpdate update{uint32_t(image.size()), image.data()};
    KEL_Return ret;
    Events events;
    ASSERT_TRUE(KELFlash::CheckFirmwareHeader(update, &ret, events.logger())) << length;
    // The same file serves each pass. The lengths grow, and comparing the whole file would also
    // show any bytes left over.
    const std::filesystem::path partition = dir.path() / "mtd4";
    ASSERT_TRUE(KELFlash::WriteFlashPartition(partition.string(), image.data(),
                                              uint32_t(image.size()), events.logger()));
    EXPECT_TRUE(KELFlash::VerifyFlashPartition(partition.string(), image.data(),
                                               uint32_t(image.size()), events.logger()));
    EXPECT_EQ(ReadFile(partition), image) << length;
    // The header check logs nothing when it succeeds, so the three events are two from the write
    // and one from the verification.
    ASSERT_EQ(events.list.size(), 3u);
    EXPECT_EQ(events.list[0].second, "Starting flash write.");
    EXPECT_EQ(events.list[1].second, "Flash write completed successfully.");
    EXPECT_EQ(events.list[2].second, "Verification completed successfully.");
  }
}

TEST(Flash, BadImagesAreRefusedWithTheirCodes) {
  testsupport::TempDir dir;
  const std::vector<uint8_t> good = PythonImage(dir.path(), 100);
  struct Case {
    const char* name;
    std::vector<uint8_t> image;
    KEL_Error code;
    const char* event;
  };
  std::vector<Case> cases;
  // 31 bytes is one short of a header, so there is not even a length field to rely on.
  cases.push_back({"short", std::vector<uint8_t>(good.begin(), good.begin() + 31),
                   KEL_MessageLengthError, "Empty firmware update received."});
  cases.push_back(
      {"data byte flipped", good, KEL_BlockCRCError, "Invalid firmware update data checksum."});
  // Byte 40 is the ninth data byte, so the header's own checksum still holds and only the data's
  // fails. Byte 5 in the next case lies in the header. Each case changes its own copy, and the
  // good image stays whole.
  cases.back().image[40] ^= 0x01;
  cases.push_back(
      {"header byte flipped", good, KEL_BlockCRCError, "Invalid firmware update header checksum."});
  cases.back().image[5] ^= 0x01;
  // The header still promises 100 data bytes and 99 are there. The expected code is the length
  // error, so the length is judged before the data checksum, which would fail too.
  cases.push_back({"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1),
                   KEL_MessageLengthError, "Invalid firmware update length."});
  for (Case& c : cases) {
    FirmwareUpdate update{uint32_t(c.image.size()), c.image.data()};
    KEL_Return ret;
    Events events;
    EXPECT_FALSE(KELFlash::CheckFirmwareHeader(update, &ret, events.logger())) << c.name;
    EXPECT_EQ(ret.Status, c.code) << c.name;
    // One fault gives one event: the check stops at the first thing it finds.
    ASSERT_EQ(events.list.size(), 1u) << c.name;
    EXPECT_EQ(events.list[0].first, DeviceEventError) << c.name;
    EXPECT_EQ(events.list[0].second, c.event) << c.name;
  }
}

TEST(Flash, FailuresAreEventsAndSavedSettingsAreChecked) {
  testsupport::TempDir dir;
  Events events;
  const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // The folder "no" does not exist, so the file cannot be created.
  EXPECT_FALSE(KELFlash::WriteFlashPartition((dir.path() / "no" / "mtd").string(), bytes, 8,
                                             events.logger()));
  EXPECT_FALSE(
      KELFlash::VerifyFlashPartition((dir.path() / "none").string(), bytes, 8, events.logger()));
  const std::filesystem::path p = dir.path() / "mtd12";
  // Only the last byte differs, 9 in place of 8, so a comparison that stops early would miss it.
  // Eight bytes make a single fragment, hence "1 of 1".
  std::ofstream(p, std::ios::binary).write("\1\2\3\4\5\6\7\x09", 8);
  EXPECT_FALSE(KELFlash::VerifyFlashPartition(p.string(), bytes, 8, events.logger()));
  ASSERT_EQ(events.list.size(), 3u);
  EXPECT_EQ(events.list[0].second, "Unable to open flash partition for writing.");
  EXPECT_EQ(events.list[1].second, "Unable to open flash partition for reading.");
  EXPECT_EQ(events.list[2].second, "Verification failed at fragment 1 of 1.");

  // Saved settings: a sound block, a damaged one, a short file, none.
  const std::vector<uint8_t> block = PythonImage(dir.path(), 64);
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(block.data()), block.size());
  // Ten bytes larger than the block, as room for the longer read tried below.
  std::vector<uint8_t> buffer(block.size() + 10);
  KEL_Return ret(buffer.data(), KEL_DataNone, None);
  EXPECT_TRUE(KELFlash::ReadSavedConfiguration(p.string(), &ret, uint32_t(block.size())));
  EXPECT_EQ(ret.Status, None);
  // The file holds 96 bytes and 106 are asked for: a short read is a flash fault, not a checksum
  // error.
  EXPECT_FALSE(KELFlash::ReadSavedConfiguration(p.string(), &ret, uint32_t(block.size() + 10)));
  EXPECT_EQ(ret.Status, KEL_FlashFault);
  EXPECT_EQ(ret.Message, "Error reading from flash.");
  EXPECT_FALSE(KELFlash::ReadSavedConfiguration((dir.path() / "none").string(), &ret, 8));
  EXPECT_EQ(ret.Message, "Unable to open flash partition for reading.");
  std::vector<uint8_t> damaged = block;
  // Byte 50 lies in the data, past the 32-byte header. The read itself succeeds, so only the
  // checksum can tell that the block is damaged.
  damaged[50] ^= 0xFF;
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(damaged.data()), damaged.size());
  EXPECT_FALSE(KELFlash::ReadSavedConfiguration(p.string(), &ret, uint32_t(damaged.size())));
  EXPECT_EQ(ret.Status, KEL_BlockCRCError);
  EXPECT_EQ(ret.Message, "Previously saved configuration is invalid.");
}

TEST(Flash, PartitionsMoveAndComeBack) {
  EXPECT_EQ(KELFlash::PartitionPath(KELFlash::OS_PARTITION), "/tmp/mtd6");
  KELFlash::SetPartitionPath(KELFlash::OS_PARTITION, "/x/mtd6");
  EXPECT_EQ(KELFlash::PartitionPath(KELFlash::OS_PARTITION), "/x/mtd6");
  // Moving one partition must leave the others where they were.
  EXPECT_EQ(KELFlash::PartitionPath(KELFlash::FPGA_PARTITION), "/tmp/mtd4");
  // An empty path brings the default back. The paths are kept for the whole process, so a test
  // that moves one has to restore it for the others.
  KELFlash::SetPartitionPath(KELFlash::OS_PARTITION, "");
  EXPECT_EQ(KELFlash::PartitionPath(KELFlash::OS_PARTITION), "/tmp/mtd6");
}

}  // namespace flashtest_cpp
