// Hex-out and S-record conversion of arbitrary text into a small image: must
// never write outside the image nor read outside the text.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "FirmwareBlock.h"
#include "KELFileSystem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool reverse = data[0] & 1;
  const bool header = data[0] & 2;
  const unsigned room = data[1];
  const char* text = reinterpret_cast<const char*>(data + 2);
  const unsigned length = static_cast<unsigned>(size - 2);

  std::vector<char> out(room);
  char* image = out.empty() ? nullptr : out.data();
  char none = 0;
  if (image == nullptr) image = &none;
  const unsigned hex =
      KELFileSystem::ConvertHexOutFileToBinary(text, length, image, room, reverse, header);
  if (hex > room) __builtin_trap();
  if (header && room >= FIRMWARE_BLOCK_HEADER_SIZE && hex >= FIRMWARE_BLOCK_HEADER_SIZE &&
      FirmwareBlockVerify(image, hex) != None)
    __builtin_trap();
  const unsigned srec = KELFileSystem::ConvertSRecordFileToBinary(text, length, image, room);
  if (srec > room) __builtin_trap();
  return 0;
}
