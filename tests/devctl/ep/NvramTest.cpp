// The NVRAM and identity accessors on a K93's emulated register block, over
// stand-in files built with python3's struct (never the real /dev/mem).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "FirmwareBlock.h"
#include "KELNvram.h"
#include "TempDir.h"

namespace nvramtest_cpp {

using Bytes = std::vector<uint8_t>;

namespace {

// Reads raw bytes and gives an empty vector when the file cannot be opened.
Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Truncates first, so no tail of a longer earlier file is left behind.
void WriteFile(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Writes one file per named case into dir.
void RunPython(const std::filesystem::path& dir, const std::string& script) {
  // Closed at the end of the statement, so python finds the whole script. The directory is its
  // only argument, and each case becomes a file there under its own name.
  std::ofstream(dir / "mk.py") << script;
  const std::string cmd =
      std::string(OSTRO_PYTHON) + " " + (dir / "mk.py").string() + " " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// NVRAM contents: rec(time slice, payload words before the sum, bad sum).
const char* kNvramScript = R"(import os, struct, sys
def rec(ts, words, bad=False):
    payload = list(words) + [(sum(words) + (1 if bad else 0)) & 0xFFFFFFFF]
    return (struct.pack('<IIiI', 0xA1A2A3A4, 0xB1B2B3B4, ts, 4 * len(payload)) +
            struct.pack('<%dI' % len(payload), *payload))
cases = {
    'slices_7_9': rec(7, [1, 2, 3]) + rec(9, [4, 5, 6, 7, 8]),
    'slices_9_7': rec(9, [1, 2, 3]) + rec(7, [4, 5]),
    'bad_second_sum': rec(7, [1, 2, 3]) + rec(8, [4, 5], bad=True),
    'bad_first_sum': rec(7, [1, 2, 3], bad=True) + rec(6, [4]),
    'length_132': struct.pack('<IIiI', 0, 0, 3, 132) + bytes(132) + rec(4, [1]),
    'length_6': struct.pack('<IIiI', 0, 0, 3, 6) + bytes(8),
    'empty': b'',
    'negative_and_wrapping': rec(-5, [0xFFFFFFFF, 2]) + rec(-2, list(range(31))),
    'sum_only': rec(1, []),
    'third_ignored': rec(1, [1]) + rec(2, [2]) + rec(3, [3]),
}
for name, data in cases.items():
    open(os.path.join(sys.argv[1], name), 'wb').write(data)
)";

// A K93 register block on stand-in files.
class K93Block {
 public:
  // The emulation has to be registered before the device is opened. The checks are EXPECT because
  // the ASSERT macros return from the function and do not compile in a constructor, so each user
  // tests block for null before use.
  K93Block(const std::filesystem::path& nvram, const std::filesystem::path& identity,
           uint32_t misc = 0) {
    devctl::osi::SetRegisterEmulation(nvram::K93Emulation(nvram.string(), identity.string(), misc));
    // Local to the constructor, while the block it maps is used long after, so the mapping must
    // not depend on this object.
    devctl::osi::MemoryDevice device;
    EXPECT_TRUE(device.open(true)) << device.error();
    block = device.map(nvram::REGISTER_BLOCK_ADDRESS, nvram::REGISTER_BLOCK_SIZE, true);
    EXPECT_NE(block, nullptr) << device.error();
  }
  // The registration is global; clearing it here lets the next block in a loop start with its own
  // files.
  ~K93Block() { devctl::osi::ClearRegisterEmulations(); }
  std::unique_ptr<devctl::osi::RegisterBlock> block;
};

// A memory that never stops being busy.
class StuckBlock : public devctl::osi::RegisterBlock {
 public:
  // No number of polls gets a result, so code that waits on this block ends only if it limits its
  // waiting itself.
  uint32_t read(uint32_t) override { return devctl::osi::REGISTER_BUSY; }
  void write(uint32_t, uint32_t) override {}
  uint32_t size() const override { return 4096; }
};

}  // namespace

// Runs RecoverSample() over small files and checks the status, the slices reported and the bytes
// delivered. At most two records are looked at, and the second one counts only if its slice is
// newer than that of a valid first.
TEST(Nvram, TheDataRecoveryOverNvramFiles) {
  testsupport::TempDir dir;
  RunPython(dir.path(), kNvramScript);
  // Capacities are 0 or more, so negative values can mark the calls that pass a null size or a
  // null buffer.
  constexpr int64_t kNoDescriptor = -1;
  constexpr int64_t kNoPointer = -2;
  struct Case {
    const char* file;
    int64_t capacity;  // or kNoDescriptor / kNoPointer
    KEL_Error status;
    const char* message;
    // Time slices in the order in which the callback reports them. Records with a bad sum are not
    // among them.
    std::vector<int32_t> found;
    // The bytes of the file the caller's buffer receives {offset, length};
    // length 0: the size reads 0 (or stays untouched without a buffer).
    uint32_t copyOffset, copyLength;
  };
  // A record takes 16 bytes plus its payload, the sum included. In negative_and_wrapping the first
  // has 3 words, 16 + 12 = 28 bytes, and its sum 0xFFFFFFFF + 2 wraps to 1. The second has 32
  // words, 16 + 128 = 144 bytes, and starts at 28. A payload length of 132 or of 6 ends the
  // search, even with a good record behind it.
  const Case cases[] = {
      {"slices_7_9", 4096, None, "", {7, 9}, 32, 40},
      {"slices_7_9", 40, None, "", {7, 9}, 32, 40},  // exact for the second
      {"slices_7_9", 39, nvram::BUFFER_ERROR, "Insufficient buffer provided.", {7, 9}, 0, 0},
      {"slices_7_9", kNoDescriptor, None, "", {7, 9}, 0, 0},
      {"slices_7_9", kNoPointer, None, "", {7, 9}, 0, 0},
      {"slices_9_7", 4096, None, "", {9}, 0, 32},
      {"slices_9_7", 32, None, "", {9}, 0, 32},
      {"slices_9_7", 31, nvram::BUFFER_ERROR, "Insufficient buffer provided.", {9}, 0, 0},
      {"bad_second_sum", 4096, KEL_CorruptMessage, "", {7}, 0, 32},
      {"bad_first_sum", 4096, None, "", {6}, 32, 24},
      {"length_132", 4096, KEL_DataNotCollected, "", {}, 0, 0},
      {"length_6", 4096, KEL_DataNotCollected, "", {}, 0, 0},
      {"empty", 4096, KEL_DataNotCollected, "", {}, 0, 0},
      {"empty", kNoDescriptor, KEL_DataNotCollected, "", {}, 0, 0},
      {"negative_and_wrapping", 4096, None, "", {-5, -2}, 28, 144},
      {"sum_only", 20, None, "", {1}, 0, 20},
      {"third_ignored", 4096, None, "", {1, 2}, 24, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " capacity " + std::to_string(c.capacity));
    const std::filesystem::path file = dir.path() / c.file;
    // Taken before the block is mapped, to show later that the scan changed nothing.
    const Bytes contents = ReadFile(file);
    K93Block k93(file, dir.path() / "identity");
    ASSERT_NE(k93.block, nullptr);
    nvram::NvramPort port(*k93.block);

    Bytes buffer(4096, 0xEE);
    // The two marker rows need a real number too: with a null buffer the size is still passed, so
    // it gets the full 4096.
    uint32_t size = c.capacity < 0 ? 4096 : uint32_t(c.capacity);
    KEL_Return result;
    std::vector<int32_t> found;
    const bool ok = nvram::RecoverSample(port, c.capacity == kNoDescriptor ? nullptr : &size,
                                         c.capacity == kNoPointer ? nullptr : buffer.data(),
                                         &result, [&](int32_t ts) { found.push_back(ts); });
    // A false result can still come with data: in bad_second_sum the first record's 32 bytes are
    // delivered along with KEL_CorruptMessage.
    EXPECT_EQ(ok, c.status == None);
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Message, c.message);
    EXPECT_EQ(found, c.found);
    // A refused buffer must set the size to 0, which is copyLength in those rows. The size is not
    // checked where no sample was found.
    if (c.capacity >= 0 && (c.copyLength > 0 || c.status == nvram::BUFFER_ERROR)) {
      EXPECT_EQ(size, c.copyLength);
    }
    if (c.copyLength > 0) {
      ASSERT_LE(c.copyOffset + c.copyLength, contents.size());
      EXPECT_EQ(
          Bytes(buffer.begin(), buffer.begin() + c.copyLength),
          Bytes(contents.begin() + c.copyOffset, contents.begin() + c.copyOffset + c.copyLength));
      EXPECT_EQ(buffer[c.copyLength], 0xEE) << "wrote past the record";
    }
    // The scan only reads.
    const Bytes after = ReadFile(file);
    ASSERT_GE(after.size(), contents.size());
    EXPECT_EQ(Bytes(after.begin(), after.begin() + contents.size()), contents);
  }
}

TEST(Nvram, WholeReadsAnyLengthAndTheClear) {
  testsupport::TempDir dir;
  const std::filesystem::path file = dir.path() / "nvram";
  Bytes contents(nvram::NVRAM_SIZE);
  // The product alone repeats every 256 bytes, so i >> 9 adds 1 for each further 512 bytes: byte 0
  // holds 0 and byte 512 holds 1. Over 131072 bytes no two blocks of 512 are alike, and a read
  // from the wrong block shows.
  for (size_t i = 0; i < contents.size(); ++i) contents[i] = uint8_t(i * 13 + (i >> 9));
  WriteFile(file, contents);
  K93Block k93(file, dir.path() / "identity");
  ASSERT_NE(k93.block, nullptr);
  nvram::NvramPort port(*k93.block);

  // Covers nothing at all, lengths that end inside a word (6 and 4097), a whole number of words
  // and the full memory.
  for (uint32_t length : {0u, 6u, 132u, 4097u, nvram::NVRAM_SIZE}) {
    // Four spare bytes, so that the guard byte exists for each length and a last word written
    // whole would land in the vector.
    Bytes out(length + 4, 0xEE);
    ASSERT_TRUE(port.readBytes(length, out.data())) << length;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + length),
              Bytes(contents.begin(), contents.begin() + length))
        << length;
    EXPECT_EQ(out[length], 0xEE) << "wrote past " << length;
  }
  Bytes tooLong(nvram::NVRAM_SIZE + 4);
  EXPECT_FALSE(port.readBytes(nvram::NVRAM_SIZE + 1, tooLong.data()));

  uint32_t words[4];
  // The last 16 bytes are still in range. The final word is rebuilt from the file with its lowest
  // byte first.
  EXPECT_TRUE(port.read(nvram::NVRAM_SIZE - 16, 16, words));
  EXPECT_EQ(words[3], uint32_t(contents[nvram::NVRAM_SIZE - 4]) |
                          uint32_t(contents[nvram::NVRAM_SIZE - 3]) << 8 |
                          uint32_t(contents[nvram::NVRAM_SIZE - 2]) << 16 |
                          uint32_t(contents[nvram::NVRAM_SIZE - 1]) << 24);
  EXPECT_FALSE(port.read(2, 16, words));                       // misaligned offset
  EXPECT_FALSE(port.read(0, 6, words));                        // misaligned length
  EXPECT_FALSE(port.read(nvram::NVRAM_SIZE - 12, 16, words));  // past the end

  // Comes last, because the checks above need the pattern.
  ASSERT_TRUE(port.clear());
  EXPECT_EQ(ReadFile(file), Bytes(nvram::NVRAM_SIZE, 0));
}

// Both the reads and the clear have to give up by themselves on a memory that is always busy.
TEST(Nvram, AMemoryThatStaysBusyFailsInsteadOfHanging) {
  StuckBlock stuck;
  nvram::NvramPort port(stuck);
  Bytes out(16);
  EXPECT_FALSE(port.readBytes(16, out.data()));
  EXPECT_FALSE(port.clear());
  KEL_Return result;
  // The size, the buffer and the callback may all be null. The status is KEL_Timeout and not
  // KEL_DataNotCollected, so a caller can tell a memory that did not answer from an empty one.
  EXPECT_FALSE(nvram::RecoverSample(port, nullptr, nullptr, &result, nullptr));
  EXPECT_EQ(result.Status, KEL_Timeout);
  EXPECT_EQ(result.Message, nvram::NOT_READY_TEXT);
}

// Identity blocks: block(baseboard serial, controller serial, word 1,
// corruption) sealed as python computes the CRCs.
const char* kIdentityScript = R"(import os, struct, sys, zlib
crc = lambda b: zlib.crc32(b) ^ 0xFFFFFFFF
def block(board, controller, word1=0x01020304, spoil=None):
    data = board.ljust(12, b'\0') + controller.ljust(12, b'\0') + b'\x55' * 40
    head = struct.pack('<7I', 0, word1, 1700000000, len(data), crc(data), 0, 0)
    head += struct.pack('<I', crc(head))
    out = bytearray(head + data)
    if spoil is not None:
        out[spoil] ^= 0x01
    return bytes(out)
cases = {
    'same': block(b'BB00000001', b'0123456789'),
    'other': block(b'BB00000001', b'9999999999'),
    'bad_header': block(b'BB00000001', b'0123456789', spoil=8),
    'bad_data': block(b'BB00000001', b'0123456789', spoil=70),
    'blank': bytes(96),
}
for name, data in cases.items():
    open(os.path.join(sys.argv[1], name), 'wb').write(data)
)";

// Follows one SyncIdentity() call per block: a valid block with the right controller is left
// alone, and the others are rewritten.
TEST(Nvram, TheIdentityBlockFollowsTheControllersSerialNumber) {
  testsupport::TempDir dir;
  RunPython(dir.path(), kIdentityScript);
  // The valid flag speaks of the block as it was found, and rewritten of what was done to it. An
  // invalid block gives no baseboard number, even if its bytes are readable.
  struct Case {
    const char* file;
    bool valid;
    const char* baseboard;
    bool rewritten;
    const char* event;  // "" when none is told
  };
  // The spoiled byte 8 lies in the 32-byte header and 70 in the data behind it. Both make the
  // block invalid, yet the old number is still quoted in the event, so old and new read the same
  // there.
  const Case cases[] = {
      {"same", true, "BB00000001", false, ""},
      {"other", true, "BB00000001", true, "K6 changed. Old SN: 9999999999. New SN: 0123456789."},
      {"bad_header", false, "", true, "K6 changed. Old SN: 0123456789. New SN: 0123456789."},
      {"bad_data", false, "", true, "K6 changed. Old SN: 0123456789. New SN: 0123456789."},
      {"blank", false, "", true, ""},  // a board first seen: nothing changed
  };
  // Differs from the 0x01020304 that the script puts in word 1, so a rewrite can be seen. In the
  // case named same the old word stays: another version alone does not cause a rewrite.
  const uint32_t osVersion = 0x00050006;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::filesystem::path file = dir.path() / c.file;
    const Bytes before = ReadFile(file);
    // Declared outside the inner scope, which ends the mapping and the emulation before the file
    // is read again.
    nvram::IdentityOutcome outcome;
    {
      K93Block k93(dir.path() / "nvram", file);
      ASSERT_NE(k93.block, nullptr);
      nvram::IdentityPort port(*k93.block);
      outcome = nvram::SyncIdentity(port, "0123456789", osVersion);
    }
    // Says that the memory answered; it is true even for blocks whose contents are invalid.
    EXPECT_TRUE(outcome.readable);
    EXPECT_EQ(outcome.valid, c.valid);
    EXPECT_EQ(outcome.baseboardSerial, c.baseboard);
    EXPECT_EQ(outcome.event, c.event);
    const Bytes after = ReadFile(file);
    ASSERT_EQ(after.size(), 96u);
    if (!c.rewritten) {
      EXPECT_FALSE(outcome.rewritten);
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_TRUE(outcome.rewritten);
    // Checks the new header and data with the firmware block's own verification, so the sums must
    // have been computed afresh. Word 3 is the data length, 12 + 12 + 40 = 64.
    EXPECT_EQ(FirmwareBlockVerify(after.data(), after.size()), None);
    EXPECT_EQ(FirmwareBlockWord(after.data(), 1), osVersion);
    EXPECT_EQ(FirmwareBlockWord(after.data(), 3), 64u);
    // The controller's number starts at 32 + 12 = 44 and is filled up with two zero bytes. The
    // explicit length 12 keeps them in the expected string, which would otherwise end at the first
    // zero.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data()) + 44, 12),
              std::string("0123456789\0\0", 12));
    // The 40 bytes behind the two numbers are cleared by the rewrite; the script had filled them
    // with 0x55 in all cases but the blank one.
    EXPECT_EQ(Bytes(after.begin() + 56, after.end()), Bytes(40, 0));
    // The baseboard's serial number stays where it was.
    EXPECT_EQ(Bytes(after.begin() + 32, after.begin() + 42),
              Bytes(before.begin() + 32, before.begin() + 42));
  }
}

}  // namespace nvramtest_cpp
