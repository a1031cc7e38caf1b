#ifndef DEVCTL_FIRMWAREBLOCK_H
#define DEVCTL_FIRMWAREBLOCK_H

// Firmware images travel and are stored as blocks: a 32-byte header of eight
// little-endian 32-bit words, then the data.
//   word 0  0
//   word 1  the caller's (covered only by the header CRC)
//   word 2  creation time, seconds since 1970
//   word 3  data length in bytes
//   word 4  CRC-32 of the data
//   words 5, 6  0
//   word 7  CRC-32 of header bytes 0 to 27
// The CRC-32 is the reflected 0xEDB88320 one started at 0xFFFFFFFF without the
// final inversion, i.e. the complement of zlib's crc32().

#include <cstddef>
#include <cstdint>

#include "KEL_Return.h"

enum : unsigned {
  FIRMWARE_BLOCK_HEADER_SIZE = 32,
  FIRMWARE_CRC32_INITIAL = 0xFFFFFFFFu,
  FIRMWARE_CRC32_POLYNOMIAL = 0xEDB88320u,
};

// One byte step of the CRC.
unsigned FirmwareCrc32Update(unsigned crc, unsigned char byte);

// CRC of `count` bytes; yields the thread every 4096 bytes so that checking a
// large image never holds the processor for long.
unsigned FirmwareCrc32(const void* data, std::size_t count);

// Fills words 0 and 2 to 7 of `header` for the data (word 1 is the caller's)
// and returns the header CRC.
unsigned FirmwareBlockHeaderInit(unsigned char header[FIRMWARE_BLOCK_HEADER_SIZE], const void* data,
                                 unsigned length);

// Checks a whole block (header and data): -904 for a size problem, -906 for a
// CRC mismatch, 0 when it is sound. Each failure but the first prints one line
// on standard output.
KEL_Error FirmwareBlockVerify(const void* block, std::size_t length);

// Little-endian word access to a header.
std::uint32_t FirmwareBlockWord(const unsigned char* header, unsigned index);
void FirmwareBlockSetWord(unsigned char* header, unsigned index, std::uint32_t value);

#endif
