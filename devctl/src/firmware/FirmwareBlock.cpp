/*
 * Builds and checks the header of a firmware block, eight little-endian words that guard
 * themselves and the data behind them with CRC-32 values. FirmwareBlockHeaderInit fills the
 * header, and FirmwareBlockVerify recomputes the same sums over a received block. Both rely on the
 * table-driven FirmwareCrc32 and on the word accessors, which fix the byte order on any host.
 */
#include "FirmwareBlock.h"
#include "LogStamp.h"

#include <ace/Thread.h>

#include <cstdio>
#include <ctime>

namespace {

// Yield once per this many bytes of a CRC run.
constexpr std::size_t kCrcYieldStride = 4096;

// Words 0 to 6, 7 x 4 = 28 bytes; word 7 holds the CRC itself and cannot be covered by it.
constexpr unsigned kHeaderCrcSpan = 28;

struct CrcTable {
  std::uint32_t entry[256];
  CrcTable() {
    for (unsigned i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      // Each entry is eight bit steps applied to its index. For 128, seven shifts leave 1 and the
      // eighth gives the polynomial itself.
      for (int bit = 0; bit < 8; ++bit)
        c = (c & 1u) ? (c >> 1) ^ FIRMWARE_CRC32_POLYNOMIAL : (c >> 1);
      entry[i] = c;
    }
  }
};

const CrcTable& crcTable() {
  // Built on the first call; the language makes this initialization run once even when threads
  // race for it.
  static const CrcTable table;
  return table;
}

}  // namespace

std::uint32_t FirmwareBlockWord(const unsigned char* header, unsigned index) {
  const unsigned char* p = header + 4 * index;
  // Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of int. Bytes
  // 78 56 34 12 give 0x12345678.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

void FirmwareBlockSetWord(unsigned char* header, unsigned index, std::uint32_t value) {
  unsigned char* p = header + 4 * index;
  p[0] = static_cast<unsigned char>(value);
  p[1] = static_cast<unsigned char>(value >> 8);
  p[2] = static_cast<unsigned char>(value >> 16);
  p[3] = static_cast<unsigned char>(value >> 24);
}

// Advances a running CRC by one byte. Start from FIRMWARE_CRC32_INITIAL to match FirmwareCrc32;
// neither applies a final inversion.
unsigned FirmwareCrc32Update(unsigned crc, unsigned char byte) {
  crc ^= byte;
  for (int bit = 0; bit < 8; ++bit)
    crc = (crc & 1u) ? (crc >> 1) ^ FIRMWARE_CRC32_POLYNOMIAL : (crc >> 1);
  return crc;
}

unsigned FirmwareCrc32(const void* data, std::size_t count) {
  // Table-driven: the same result as the bit step, eight times faster.
  const CrcTable& table = crcTable();
  const unsigned char* p = static_cast<const unsigned char*>(data);
  std::uint32_t crc = FIRMWARE_CRC32_INITIAL;
  for (std::size_t i = 0; i < count; ++i) {
    crc = table.entry[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
    // Yields at byte 0 too, so 10000 bytes yield three times: at 0, 4096 and 8192.
    if (i % kCrcYieldStride == 0) ACE_Thread::yield();
  }
  return crc;
}

unsigned FirmwareBlockHeaderInit(unsigned char header[FIRMWARE_BLOCK_HEADER_SIZE], const void* data,
                                 unsigned length) {
  // Word 1 is not written here but is covered by the header CRC, so the caller sets it beforehand.
  FirmwareBlockSetWord(header, 0, 0);
  FirmwareBlockSetWord(header, 2, static_cast<std::uint32_t>(std::time(nullptr)));
  FirmwareBlockSetWord(header, 3, length);
  FirmwareBlockSetWord(header, 4, FirmwareCrc32(data, length));
  FirmwareBlockSetWord(header, 5, 0);
  FirmwareBlockSetWord(header, 6, 0);
  // Must come after words 0 to 6 are final; changing one later makes verification fail.
  const unsigned headerCrc = FirmwareCrc32(header, kHeaderCrcSpan);
  FirmwareBlockSetWord(header, 7, headerCrc);
  return headerCrc;
}

KEL_Error FirmwareBlockVerify(const void* block, std::size_t length) {
  if (length < FIRMWARE_BLOCK_HEADER_SIZE) return KEL_MessageLengthError;
  const unsigned char* header = static_cast<const unsigned char*>(block);

  // The header is checked first, because the length and data CRC compared below are read from it.
  const std::uint32_t headerCrc = FirmwareCrc32(header, kHeaderCrcSpan);
  const std::uint32_t expectedHeaderCrc = FirmwareBlockWord(header, 7);
  if (headerCrc != expectedHeaderCrc) {
    devctl::WriteStampedFormat(stdout, "calculated header crc: %x expected: %x", headerCrc,
                               expectedHeaderCrc);
    return KEL_BlockCRCError;
  }

  const std::size_t dataLength = length - FIRMWARE_BLOCK_HEADER_SIZE;
  const std::uint32_t declared = FirmwareBlockWord(header, 3);
  // The match must be exact, so both cut-off blocks and trailing bytes are refused. An empty
  // payload passes if it declares 0 and its CRC word equals the initial value.
  if (dataLength != declared) {
    devctl::WriteStampedFormat(stdout, "Got %zu bytes, headers says: %u", dataLength, declared);
    return KEL_MessageLengthError;
  }

  const std::uint32_t dataCrc = FirmwareCrc32(header + FIRMWARE_BLOCK_HEADER_SIZE, dataLength);
  const std::uint32_t expectedDataCrc = FirmwareBlockWord(header, 4);
  if (dataCrc != expectedDataCrc) {
    devctl::WriteStampedFormat(stdout, "calculated data crc: %x expected: %x", dataCrc,
                               expectedDataCrc);
    return KEL_BlockCRCError;
  }
  return None;
}
