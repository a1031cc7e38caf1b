// Firmware block CRC, header and verification; KELFileSystem reads,
// conversions (checked against srec_cat and python's zlib) and directory
// operations.

#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "FirmwareBlock.h"
#include "KELFileSystem.h"
#include "StampedLines.h"
#include "TempDir.h"

namespace firmwareimagetest_cpp {

namespace {

using Bytes = std::vector<unsigned char>;

// Declare it first in a test: it is then destroyed last, and the directory goes even when an
// ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() : path_(testsupport::makeTempDir("fwtest")) {}
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The other two overloads end here. Binary mode and an explicit size keep zero bytes and line ends
// exactly as given.
void writeFile(const std::string& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}
void writeFile(const std::string& path, const std::string& text) {
  writeFile(path, text.data(), text.size());
}
void writeFile(const std::string& path, const Bytes& bytes) {
  writeFile(path, bytes.data(), bytes.size());
}

// A file that cannot be opened reads as an empty string, so callers that depend on the content
// must check it themselves.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
Bytes readBytes(const std::string& path) {
  const std::string text = readText(path);
  return Bytes(text.begin(), text.end());
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The generator's sequence is fixed by the standard, so a given seed yields the same bytes on
// every run. Each byte is the low eight bits of one draw.
Bytes randomBytes(std::size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes out(count);
  for (auto& b : out) b = static_cast<unsigned char>(gen());
  return out;
}

// Meant for text with bare line feeds: a line that already ends in CR LF would get a second
// carriage return.
std::string toCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Compares expected.size() bytes without knowing how many the other side has, so callers assert
// the converted length first.
bool sameBytes(const Bytes& expected, const char* actual) {
  return std::memcmp(expected.data(), actual, expected.size()) == 0;
}

// A whole block: header made by FirmwareBlockHeaderInit, then the data.
Bytes makeBlock(const Bytes& data) {
  Bytes block(FIRMWARE_BLOCK_HEADER_SIZE + data.size());
  std::copy(data.begin(), data.end(), block.begin() + FIRMWARE_BLOCK_HEADER_SIZE);
  // The data must already be in place, since the header stores its CRC. Word 1 is not set by this
  // call and keeps the zero of the fresh vector.
  FirmwareBlockHeaderInit(block.data(), block.data() + FIRMWARE_BLOCK_HEADER_SIZE,
                          static_cast<unsigned>(data.size()));
  return block;
}

// What the check printed, each line's text after its time (a line without
// one is marked).
int verifyCapturing(const Bytes& block, std::size_t length, std::string* output) {
  // The length is passed apart from the block so that a test can present a sound block as
  // truncated.
  testsupport::captureStdout();
  const int result = FirmwareBlockVerify(block.data(), length);
  *output = testsupport::unstamped(testsupport::capturedStdout());
  return result;
}

}  // namespace

// zlib inverts its CRC register at the end and the firmware CRC does not, so XOR with 0xFFFFFFFF
// turns one into the other. For "abc" zlib gives 0x352441C2, whose complement is the 0xCADBBE3D
// checked below.
TEST(FirmwareCrc, MatchesComplementOfZlib) {
  TempDir dir;
  const std::vector<Bytes> inputs = {
      Bytes{}, Bytes{'a', 'b', 'c'}, Bytes{0x00}, Bytes(4097, 0xFF), randomBytes(100003, 7),
  };
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const std::string path = dir.file("in" + std::to_string(i));
    writeFile(path, inputs[i]);
    const std::string command =
        std::string(OSTRO_PYTHON) +
        " -c \"import sys,zlib; print(zlib.crc32(open(sys.argv[1],'rb').read()) ^ "
        "0xFFFFFFFF)\" '" +
        path + "' > '" + path + ".crc'";
    ASSERT_EQ(run(command), 0) << command;
    // The number ends at the newline python prints, where stoul stops. An empty file would make it
    // throw, which is why the exit code is asserted first.
    const unsigned long expected = std::stoul(readText(path + ".crc"));
    EXPECT_EQ(FirmwareCrc32(inputs[i].data(), inputs[i].size()), expected) << "input " << i;

    // Stepping from the initial value must give the same result as the one-call form, with no
    // finishing step. The empty input also pins the initial value itself to 0xFFFFFFFF.
    unsigned stepwise = FIRMWARE_CRC32_INITIAL;
    for (unsigned char b : inputs[i]) stepwise = FirmwareCrc32Update(stepwise, b);
    EXPECT_EQ(stepwise, expected) << "input " << i << " by single steps";
  }
  EXPECT_EQ(FirmwareCrc32("abc", 3), 0xCADBBE3Du);
  EXPECT_EQ(FirmwareCrc32(nullptr, 0), 0xFFFFFFFFu);
}

TEST(FirmwareBlock, HeaderLayout) {
  const Bytes data = randomBytes(1000, 3);
  unsigned char header[FIRMWARE_BLOCK_HEADER_SIZE];
  // The filler makes an unwritten word recognisable: the zeros expected in words 0, 5 and 6 must
  // have been stored, while word 1 must still show 0xAB.
  std::memset(header, 0xAB, sizeof header);
  const unsigned crc = FirmwareBlockHeaderInit(header, data.data(), 1000);
  EXPECT_EQ(FirmwareBlockWord(header, 0), 0u);
  EXPECT_EQ(FirmwareBlockWord(header, 1), 0xABABABABu) << "word 1 is the caller's";
  // The stamp is taken from the clock during the call, so a few seconds of slack are allowed.
  EXPECT_NEAR(double(FirmwareBlockWord(header, 2)), double(std::time(nullptr)), 5.0);
  EXPECT_EQ(FirmwareBlockWord(header, 3), 1000u);
  EXPECT_EQ(FirmwareBlockWord(header, 4), FirmwareCrc32(data.data(), data.size()));
  EXPECT_EQ(FirmwareBlockWord(header, 5), 0u);
  EXPECT_EQ(FirmwareBlockWord(header, 6), 0u);
  EXPECT_EQ(FirmwareBlockWord(header, 7), crc);
  // The header CRC covers words 0 to 6, which are 28 bytes, and is itself stored in word 7,
  // outside its own range.
  EXPECT_EQ(crc, FirmwareCrc32(header, 28));
  // Little-endian on the wire whatever the host.
  EXPECT_EQ(header[12], 1000 & 0xFF);
  // 1000 is 0x3E8, so byte 12 holds 0xE8 and byte 13 holds 0x03.
  EXPECT_EQ(header[13], 1000 >> 8);
}

// Header and data damage both return -906, so only the printed line tells which of the two checks
// failed. Length errors return -904.
TEST(FirmwareBlock, VerifyAcceptsSoundAndRefusesCorruptBlocks) {
  const Bytes good = makeBlock(randomBytes(5000, 11));
  std::string out;
  EXPECT_EQ(verifyCapturing(good, good.size(), &out), 0);
  EXPECT_EQ(out, "");

  // 31 bytes is one less than a header, so there is no complete header to report on.
  EXPECT_EQ(verifyCapturing(good, 31, &out), -904);
  EXPECT_EQ(out, "") << "a short block prints nothing";

  Bytes dataChanged = good;
  // Offset 100 is data byte 68, past the 32-byte header. The header CRC therefore still matches
  // and the data check is the one that fails.
  dataChanged[100] ^= 0x01;
  EXPECT_EQ(verifyCapturing(dataChanged, dataChanged.size(), &out), -906);
  EXPECT_EQ(out.rfind("calculated data crc: ", 0), 0u) << out;

  Bytes headerChanged = good;
  // Byte 9 lies in word 2, which spans bytes 8 to 11.
  headerChanged[9] ^= 0x80;  // the time stamp
  EXPECT_EQ(verifyCapturing(headerChanged, headerChanged.size(), &out), -906);
  EXPECT_EQ(out.rfind("calculated header crc: ", 0), 0u) << out;

  // Word 1 is covered by the header CRC.
  Bytes word1Changed = good;
  // makeBlock left this byte at 0, so writing 0x55 is a real change.
  word1Changed[4] = 0x55;
  EXPECT_EQ(verifyCapturing(word1Changed, word1Changed.size(), &out), -906);

  // The block is 5032 bytes long; given 5031, the check subtracts the 32 of the header and finds
  // 4999 data bytes.
  EXPECT_EQ(verifyCapturing(good, good.size() - 1, &out), -904) << "truncated image";
  EXPECT_EQ(out, "Got 4999 bytes, headers says: 5000\n");
}

TEST(FirmwareBlock, LengthMismatchIsReportedInDecimal) {
  // 100 bytes whose header claims 60 data bytes, header CRC correct.
  Bytes block(100, 0x11);
  // With the header CRC correct, the length is the only thing wrong: 100 - 32 leaves 68 bytes
  // against the 60 claimed.
  FirmwareBlockHeaderInit(block.data(), block.data() + 32, 60);
  std::string out;
  EXPECT_EQ(verifyCapturing(block, block.size(), &out), -904);
  EXPECT_EQ(out, "Got 68 bytes, headers says: 60\n");
}

TEST(FirmwareBlock, HeaderCrcMismatchPrintsBothValuesInHex) {
  Bytes block = makeBlock(Bytes(8, 1));
  // Word 7 is not part of the bytes it protects, so the calculated CRC stays that of the intact
  // header and the expected line can be computed after the change.
  FirmwareBlockSetWord(block.data(), 7, 0xDEADBEEF);
  char expected[80];
  std::snprintf(expected, sizeof expected, "calculated header crc: %x expected: deadbeef\n",
                FirmwareCrc32(block.data(), 28));
  std::string out;
  EXPECT_EQ(verifyCapturing(block, block.size(), &out), -906);
  EXPECT_EQ(out, expected);
}

TEST(KELFileSystem, SizeAndRead) {
  TempDir dir;
  const std::string path = dir.file("ten");
  writeFile(path, "0123456789");
  EXPECT_EQ(KELFileSystem::GetBinaryFileSize(path.c_str()), 10);
  EXPECT_EQ(KELFileSystem::GetBinaryFileSize(dir.file("missing").c_str()), -1);

  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(KELFileSystem::ReadBinaryFileIntoBuffer(path.c_str(), buffer, 10), 10u);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");

  std::memset(buffer, '#', sizeof buffer);
  // A file larger than the given size yields 0 rather than a partial count: ten bytes do not fit
  // in nine.
  EXPECT_EQ(KELFileSystem::ReadBinaryFileIntoBuffer(path.c_str(), buffer, 9), 0u);
  EXPECT_EQ(buffer[9], '#') << "nothing written past the given size";
  EXPECT_EQ(KELFileSystem::ReadBinaryFileIntoBuffer(dir.file("missing").c_str(), buffer, 16), 0u);
}

TEST(KELFileSystem, HexDigitsAndReversedWords) {
  EXPECT_EQ(KELFileSystem::HexToBin('0', '0'), 0x00);
  // The first character is the high half of the byte.
  EXPECT_EQ(KELFileSystem::HexToBin('9', 'F'), 0x9F);
  EXPECT_EQ(KELFileSystem::HexToBin('A', '5'), 0xA5);

  char out[4];
  unsigned crc = FIRMWARE_CRC32_INITIAL;
  // The bits of the whole word are reversed and the result is stored low byte first, so each byte
  // ends up reversed in its own place: 0x12 is 00010010 and becomes 01001000, or 0x48, at out[0].
  EXPECT_EQ(KELFileSystem::ReverseWordHexOut("12345678", out, &crc), 0x1E6A2C48);
  const unsigned char expected[4] = {0x48, 0x2C, 0x6A, 0x1E};
  EXPECT_EQ(std::memcmp(out, expected, 4), 0);
  // The running CRC takes in the bytes as written to the output, in memory order, not the hex
  // digits read.
  EXPECT_EQ(crc, FirmwareCrc32(expected, 4));
}

namespace {

// One conversion of a small text without a block header. Failure and an empty result look the same
// to the caller, since both are a count of 0.
struct HexOutCase {
  const char* name;
  std::string text;
  bool reverse;
  Bytes expected;  // empty: the conversion must fail (0)
};

}  // namespace

TEST(KELFileSystem, HexOutRecords) {
  // A record is a colon, two digits of byte count, four of address, two of type, the data and two
  // of checksum. In the reversed case 01 02 03 04 becomes 80 40 C0 20, each byte mirrored. Only
  // type 00 contributes bytes to the image.
  const std::vector<HexOutCase> cases = {
      {"plain record", ":0400000001020304F2\r\n", false, {1, 2, 3, 4}},
      {"reversed word", ":0400000001020304F2\r\n", true, {0x80, 0x40, 0xC0, 0x20}},
      {"address record skipped, EOF adds nothing",
       ":020000040000FA\r\n:02000000AABB99\r\n:00000001FF\r\n",
       false,
       {0xAA, 0xBB}},
      {"records concatenated regardless of address",
       ":0100100011DE\r\n:01000000221D\r\n",
       false,
       {0x11, 0x22}},
      {"last line without line end", ":0400000001020304F2", false, {1, 2, 3, 4}},
      {"line too short", ":0000\r\n", false, {}},
      {"no colon", "0400000001020304F2\r\n", false, {}},
      {"odd digit count", ":03000000010200F\r\n", false, {}},
      {"reverse needs whole words", ":020000000102FB\r\n", true, {}},
      {"data field over 260 digits",
       ":" + std::string(8, '0') + std::string(262, '1') + "00\r\n",
       false,
       {}},
  };
  for (const HexOutCase& c : cases) {
    char out[256];
    const unsigned n = KELFileSystem::ConvertHexOutFileToBinary(
        c.text.data(), static_cast<unsigned>(c.text.size()), out, sizeof out, c.reverse, false);
    EXPECT_EQ(n, c.expected.size()) << c.name;
    // The min keeps the comparison inside the array should a wrong count exceed it.
    EXPECT_EQ(Bytes(out, out + std::min<unsigned>(n, sizeof out)), c.expected) << c.name;
  }
}

TEST(KELFileSystem, HexOutRefusesRecordsPastTheImage) {
  // Two records of four data bytes each, so the image needs eight bytes.
  const std::string text = ":0400000001020304F2\r\n:0400000005060708D2\r\n";
  char out[16];
  std::memset(out, '#', sizeof out);
  // The first record fits in 6 bytes and the second would end at 8, so the whole conversion
  // returns 0. What the first six bytes hold afterwards is not promised; only the bytes past the
  // size must keep the filler.
  EXPECT_EQ(
      KELFileSystem::ConvertHexOutFileToBinary(text.data(), text.size(), out, 6, false, false), 0u);
  EXPECT_EQ(std::string(out + 6, 10), std::string(10, '#')) << "nothing written past the size";

  // With a header, the header counts against the room.
  char big[64];
  std::memset(big, '#', sizeof big);
  // 32 bytes of header and the first record make 36, and the second record would reach 40, two
  // more than the 38 allowed.
  EXPECT_EQ(
      KELFileSystem::ConvertHexOutFileToBinary(text.data(), text.size(), big, 38, false, true), 0u);
  EXPECT_EQ(std::string(big + 38, 26), std::string(26, '#'));
  // Exactly 40 bytes is enough: the limit itself is usable.
  EXPECT_EQ(
      KELFileSystem::ConvertHexOutFileToBinary(text.data(), text.size(), big, 40, false, true),
      40u);

  // Below 32 bytes of room there is no header.
  char small[8];
  // The header is asked for but silently left out, so a caller with little room gets bare data and
  // a count of 8 instead of an error.
  EXPECT_EQ(
      KELFileSystem::ConvertHexOutFileToBinary(text.data(), text.size(), small, 8, false, true),
      8u);
  EXPECT_EQ(Bytes(small, small + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

// Checks the converter against an independent tool on 200013 bytes, in three passes over one
// output buffer: plain, bit-reversed and with a block header.
TEST(KELFileSystem, HexOutMatchesSrecCat) {
  TempDir dir;
  // Large enough for extended-address records every 64 KiB.
  const Bytes image = randomBytes(200000 + 13, 5);
  writeFile(dir.file("image.bin"), image);
  ASSERT_EQ(run("srec_cat '" + dir.file("image.bin") + "' -binary -o '" + dir.file("image.hex") +
                "' -intel"),
            0);
  ASSERT_EQ(run("srec_cat '" + dir.file("image.bin") + "' -binary -bit-reverse -o '" +
                dir.file("reversed.bin") + "' -binary"),
            0);
  // Hex-out files have CR LF line ends.
  const std::string text = toCrLf(readText(dir.file("image.hex")));
  // Without this the test could pass on a reference file that never exercises the skipping of
  // extended-address records.
  ASSERT_NE(text.find(":02000004"), std::string::npos) << "reference lacks address records";

  // Each data byte takes two digits plus its share of the record overhead, so a buffer as long as
  // the text has ample room, even with the 32-byte header added.
  std::vector<char> out(text.size());
  unsigned n = KELFileSystem::ConvertHexOutFileToBinary(text.data(), text.size(), out.data(),
                                                        out.size(), false, false);
  // Asserted rather than expected, because the comparison that follows reads image.size() bytes.
  ASSERT_EQ(n, image.size());
  EXPECT_TRUE(sameBytes(image, out.data()));

  // A 32-bit bit reversal written back little-endian is each byte bit-reversed.
  const Bytes reversed = readBytes(dir.file("reversed.bin"));
  // Reversal works on whole words: 200013 / 4 * 4 is 200012, which drops the one odd byte that
  // would otherwise make the last record fail.
  const unsigned whole = image.size() / 4 * 4;
  std::string wordText;
  {
    // srec_cat with a line length of whole words keeps records word-aligned.
    writeFile(dir.file("aligned.bin"), image.data(), whole);
    // Of the 75 characters 11 are fixed (colon, count, address, type, checksum), leaving 64
    // digits: 32 bytes, or eight words, in each full record.
    ASSERT_EQ(run("srec_cat '" + dir.file("aligned.bin") + "' -binary -o '" +
                  dir.file("aligned.hex") + "' -intel -line-length=75"),
              0);
    wordText = toCrLf(readText(dir.file("aligned.hex")));
  }
  n = KELFileSystem::ConvertHexOutFileToBinary(wordText.data(), wordText.size(), out.data(),
                                               out.size(), true, false);
  ASSERT_EQ(n, whole);
  // Reversing byte by byte does not depend on neighbours, so the reference made from the whole
  // image also serves for its first 200012 bytes.
  EXPECT_TRUE(sameBytes(Bytes(reversed.begin(), reversed.begin() + whole), out.data()));

  // With a header: a sound block around the same data.
  n = KELFileSystem::ConvertHexOutFileToBinary(text.data(), text.size(), out.data(), out.size(),
                                               false, true);
  ASSERT_EQ(n, image.size() + 32);
  // Copied into a byte vector because verifyCapturing takes one; n is already asserted, so the
  // range lies inside the buffer.
  Bytes block(out.begin(), out.begin() + n);
  std::string printed;
  EXPECT_EQ(verifyCapturing(block, block.size(), &printed), 0) << printed;
  EXPECT_EQ(FirmwareBlockWord(block.data(), 2), 0u) << "the converter leaves the time at 0";
  EXPECT_TRUE(std::equal(image.begin(), image.end(), block.begin() + 32));
}

TEST(KELFileSystem, HexOutFileForm) {
  TempDir dir;
  // Tiny file: the block is longer than the text, and still fits the buffer.
  writeFile(dir.file("tiny.hex"), ":0400000001020304F2\r\n");
  // The text is 21 characters: a colon, 18 digits and CR LF. The block is 36 bytes, 32 of header
  // and 4 of data, so room for the text does not imply room for the result.
  std::vector<char> buffer(64);
  const unsigned n = KELFileSystem::ConvertHexOutFileToBinary(dir.file("tiny.hex").c_str(),
                                                              buffer.data(), 64, false, true);
  ASSERT_EQ(n, 36u);
  EXPECT_EQ(FirmwareBlockVerify(buffer.data(), n), 0);
  EXPECT_EQ(Bytes(buffer.begin() + 32, buffer.begin() + 36), (Bytes{1, 2, 3, 4}));

  // The buffer holds the file but not the block: refused, not overrun.
  std::vector<char> tight(21 + 8, '#');
  EXPECT_EQ(KELFileSystem::ConvertHexOutFileToBinary(dir.file("tiny.hex").c_str(), tight.data(), 21,
                                                     false, true),
            0u);
  // The vector has eight more bytes than the size passed in; they are the guard that shows a write
  // past the end.
  EXPECT_EQ(std::string(tight.begin() + 21, tight.end()), std::string(8, '#'));

  // A missing file gives 0 like any other failure, with no separate error code.
  EXPECT_EQ(KELFileSystem::ConvertHexOutFileToBinary(dir.file("missing").c_str(), buffer.data(), 64,
                                                     false, false),
            0u);
}

// Covers both the text form and the file form on 70005 bytes, more than a 16-bit address can
// reach.
TEST(KELFileSystem, SRecordsMatchSrecCat) {
  TempDir dir;
  const Bytes image = randomBytes(70000 + 5, 9);
  writeFile(dir.file("image.bin"), image);
  // Three address bytes produce S2 records and four produce S3 records, which place the data at
  // different offsets in the line.
  for (int width : {3, 4}) {
    const std::string srec = dir.file("image.s" + std::to_string(width));
    ASSERT_EQ(run("srec_cat '" + dir.file("image.bin") + "' -binary -o '" + srec +
                  "' -motorola -address-length=" + std::to_string(width)),
              0);
    // The converter must find the record ends with either kind of line end.
    for (bool crlf : {false, true}) {
      const std::string text = crlf ? toCrLf(readText(srec)) : readText(srec);
      std::vector<char> out(text.size());
      const unsigned n = KELFileSystem::ConvertSRecordFileToBinary(text.data(), text.size(),
                                                                   out.data(), out.size());
      ASSERT_EQ(n, image.size()) << "width " << width;
      EXPECT_TRUE(sameBytes(image, out.data())) << "width " << width;
    }
    // Sized after the file's text, which is more than twice the data it encodes.
    std::vector<char> buffer(readText(srec).size());
    EXPECT_EQ(KELFileSystem::ConvertSRecordFileToBinary(srec.c_str(), buffer.data(), buffer.size()),
              image.size());
    EXPECT_TRUE(sameBytes(image, buffer.data()));
  }
}

TEST(KELFileSystem, SRecordEdgeCases) {
  struct Case {
    const char* name;
    std::string text;
    Bytes expected;  // empty: 0
  };
  // The count covers address, data and checksum: 08 in the S2 record is 3 + 4 + 1, and 09 in the
  // S3 record is 4 + 4 + 1. A count of 0x10 asks for 32 digits where the line has 16, and must not
  // run on into the next line. One bad record voids the whole result, even after or before a good
  // one.
  const std::vector<Case> cases = {
      {"one S2 record", "S20800000001020304ED\r\n", {1, 2, 3, 4}},
      {"S0 header skipped, S5 and S8 add nothing",
       "S00600004844521B\r\nS20800000001020304ED\r\nS5030001FB\r\nS804000000FB\r\n",
       {1, 2, 3, 4}},
      {"S3 record", "S3090000000001020304EC\n", {1, 2, 3, 4}},
      {"no data record", "S00600004844521B\r\nS9030000FC\r\n", {}},
      {"count longer than the line", "S21000000001020304ED\r\nS20800000001020304ED\r\n", {}},
      {"count past the end of the text", "S2FF000000010203", {}},
      {"truncated record", "S20800000001020304ED\r\nS2", {}},
  };
  for (const Case& c : cases) {
    char out[64];
    const unsigned n =
        KELFileSystem::ConvertSRecordFileToBinary(c.text.data(), c.text.size(), out, sizeof out);
    EXPECT_EQ(n, c.expected.size()) << c.name;
    EXPECT_EQ(Bytes(out, out + std::min<unsigned>(n, sizeof out)), c.expected) << c.name;
  }

  const std::string two = "S20800000001020304ED\r\nS20800000405060708D9\r\n";
  char out[16];
  std::memset(out, '#', sizeof out);
  // The two records need eight bytes: 7 is refused as a whole, while 8 is accepted below.
  EXPECT_EQ(KELFileSystem::ConvertSRecordFileToBinary(two.data(), two.size(), out, 7), 0u);
  EXPECT_EQ(std::string(out + 7, 9), std::string(9, '#')) << "nothing written past the size";
  EXPECT_EQ(KELFileSystem::ConvertSRecordFileToBinary(two.data(), two.size(), out, 8), 8u);
}

TEST(KELFileSystem, FileListAndDeleteAllFilesExcept) {
  TempDir dir;
  const std::string sub = dir.file("images");
  ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((sub + "/nested").c_str(), 0700), 0);
  // Each file holds one byte, so a size of 1 later means that it still exists and -1 that it is
  // gone.
  for (const char* name : {"keep.bin", "old1.bin", "old2.bin"}) writeFile(sub + "/" + name, "x");
  // A sibling whose name is the directory's name run together with an entry:
  // joining without a separator would hit it.
  writeFile(dir.file("imageskeep.bin"), "x");
  // Joined without a separator, "images" and "old1.bin" would name this very file, which is why it
  // must survive the deletion below.
  writeFile(dir.file("imagesold1.bin"), "x");

  std::list<char*> names;
  ASSERT_EQ(KELFileSystem::GetFileList(sub.c_str(), names), 0);
  std::vector<std::string> listed;
  for (char* n : names) {
    listed.emplace_back(n);
    // The list holds plain pointers, so the caller must free every name itself; they are copied
    // into strings first.
    std::free(n);
  }
  // Directory order is not defined, so the names are sorted before comparing. The dot entries and
  // the subdirectory are listed too.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed,
            (std::vector<std::string>{".", "..", "keep.bin", "nested", "old1.bin", "old2.bin"}));

  std::list<char*> none;
  // Failure is returned as an errno value, and the list is left as it was.
  EXPECT_EQ(KELFileSystem::GetFileList(dir.file("missing").c_str(), none), ENOENT);
  EXPECT_TRUE(none.empty());

  ASSERT_EQ(KELFileSystem::DeleteAllFilesExcept(sub.c_str(), "keep.bin"), 0);
  EXPECT_EQ(KELFileSystem::GetBinaryFileSize((sub + "/keep.bin").c_str()), 1);
  EXPECT_EQ(KELFileSystem::GetBinaryFileSize((sub + "/old1.bin").c_str()), -1);
  EXPECT_EQ(KELFileSystem::GetBinaryFileSize((sub + "/old2.bin").c_str()), -1);
  struct stat st;
  EXPECT_EQ(::stat((sub + "/nested").c_str(), &st), 0) << "directories are not files";
  EXPECT_EQ(KELFileSystem::GetBinaryFileSize(dir.file("imagesold1.bin").c_str()), 1);
  // The listing includes "..", so this confirms that the parent directory survived as well.
  EXPECT_EQ(::stat(dir.path().c_str(), &st), 0);

  // With a trailing separator the same.
  writeFile(sub + "/old3.bin", "x");
  // The name given to keep is a bare file name, matched the same way whether or not the path ends
  // in a separator.
  ASSERT_EQ(KELFileSystem::DeleteAllFilesExcept((sub + "/").c_str(), "keep.bin"), 0);
  EXPECT_EQ(KELFileSystem::GetBinaryFileSize((sub + "/old3.bin").c_str()), -1);
  EXPECT_EQ(KELFileSystem::GetBinaryFileSize((sub + "/keep.bin").c_str()), 1);
}

}  // namespace firmwareimagetest_cpp
