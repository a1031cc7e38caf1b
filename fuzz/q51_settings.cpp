// Reads arbitrary bytes as the Q51's settings block, twice: as they are (a
// block of any length, mostly failing its check) and as the data of a block
// given a sound header, so that the settings' marks and records are reached.
// What is read back must be the block's own bytes at their offsets.
#include <cstdint>
#include <cstring>
#include <vector>

#include "FirmwareBlock.h"
#include "ep/Q51Settings.h"

namespace {

void Check(const uint8_t* block, size_t size) {
  q51settings::Contents contents;
  const KEL_Error code = q51settings::Parse(block, size, &contents);
  if (code != None) {
    if (contents.calibrationSaved || contents.configurationSaved) __builtin_trap();
    return;
  }
  if (size != q51settings::BLOCK_SIZE) __builtin_trap();
  const uint8_t* data = block + FIRMWARE_BLOCK_HEADER_SIZE;
  if (data[q51settings::HOLDS_SETTINGS] != 0) __builtin_trap();
  if (contents.calibrationSaved != (data[q51settings::CALIBRATION_SAVED] == 0)) __builtin_trap();
  if (contents.configurationSaved != (data[q51settings::CONFIGURATION_SAVED] == 0))
    __builtin_trap();
  if (contents.calibrationSaved &&
      (contents.calibration.size() != q51settings::CALIBRATION_SIZE ||
       std::memcmp(contents.calibration.data(), data + q51settings::CALIBRATION_OFFSET,
                   q51settings::CALIBRATION_SIZE) != 0))
    __builtin_trap();
  if (contents.configurationSaved &&
      (contents.configuration.size() != q51settings::CONFIGURATION_SIZE ||
       std::memcmp(contents.configuration.data(), data + q51settings::CONFIGURATION_OFFSET,
                   q51settings::CONFIGURATION_SIZE) != 0))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(size ? data : nullptr, size);
  std::vector<uint8_t> block(q51settings::BLOCK_SIZE, 0);
  if (size)
    std::memcpy(block.data() + FIRMWARE_BLOCK_HEADER_SIZE, data,
                size < q51settings::DATA_SIZE ? size : q51settings::DATA_SIZE);
  FirmwareBlockHeaderInit(block.data(), block.data() + FIRMWARE_BLOCK_HEADER_SIZE,
                          q51settings::DATA_SIZE);
  Check(block.data(), block.size());
  // One byte short is refused by its length.
  q51settings::Contents contents;
  if (q51settings::Parse(block.data(), block.size() - 1, &contents) == None) __builtin_trap();
  return 0;
}
