/*
 * Turns the single flash block of saved settings into its two records and back. Parse checks a
 * block in memory and copies out the saved parts; Read fetches the block from the partition file
 * and hands it to Parse. Save reads, changes and rewrites the whole block, so that storing one
 * record keeps the other, while WriteBlank writes a block with neither part saved. The markers
 * follow erased flash: 0 means present and the 0xFF fill means absent. Nothing here locks, so
 * callers must keep two saves of one partition apart.
 */
#include "Q51Settings.h"

#include <cstring>

#include "FirmwareBlock.h"

namespace q51settings {

namespace {

const uint8_t* DataOf(const uint8_t* block) { return block + FIRMWARE_BLOCK_HEADER_SIZE; }

}  // namespace

KEL_Error Parse(const uint8_t* block, std::size_t length, Contents* contents) {
  *contents = Contents();
  // The exact length keeps the offsets below inside the block: the configuration image ends at
  // 1176 + 176 = 1352, the end of the data.
  if (!block || length != BLOCK_SIZE) return KEL_MessageLengthError;
  const KEL_Error code = FirmwareBlockVerify(block, length);
  if (code != None) return code;
  const uint8_t* data = DataOf(block);
  if (data[HOLDS_SETTINGS] != 0) return KEL_MessageLengthError;
  if (data[CALIBRATION_SAVED] == 0) {
    contents->calibrationSaved = true;
    contents->calibration.assign(data + CALIBRATION_OFFSET,
                                 data + CALIBRATION_OFFSET + CALIBRATION_SIZE);
  }
  if (data[CONFIGURATION_SAVED] == 0) {
    contents->configurationSaved = true;
    contents->configuration.assign(data + CONFIGURATION_OFFSET,
                                   data + CONFIGURATION_OFFSET + CONFIGURATION_SIZE);
  }
  return None;
}

bool Read(const std::string& path, Contents* contents, KEL_Return* result) {
  *contents = Contents();
  std::vector<uint8_t> block(BLOCK_SIZE);
  result->Data = block.data();
  const bool read = KELFlash::ReadSavedConfiguration(path, result, BLOCK_SIZE);
  // The block dies with this call, so the result must not keep pointing at it.
  result->Data = nullptr;
  result->DataType = KEL_DataNone;
  if (!read) return false;
  const KEL_Error code = Parse(block.data(), block.size(), contents);
  result->Status = code;
  return code == None;
}

bool Save(const std::string& path, Part part, const uint8_t* image, const Flash& flash,
          KEL_Return* result) {
  std::vector<uint8_t> block(BLOCK_SIZE);
  KEL_Return read;
  read.Data = block.data();
  bool sound = KELFlash::ReadSavedConfiguration(path, &read, BLOCK_SIZE);
  if (!sound) {
    if (flash.log) flash.log(DeviceEventError, read.Message);
    // Only a flash fault ends the save; after another read error it goes on with a blank block.
    if (read.Status == KEL_FlashFault) {
      result->Status = KEL_FlashFault;
      return false;
    }
  }
  uint8_t* data = block.data() + FIRMWARE_BLOCK_HEADER_SIZE;
  // A block that fails its check, or that holds no settings, has nothing to
  // carry over: it is taken as an erased partition.
  if (!sound || data[HOLDS_SETTINGS] != 0) {
    sound = false;
    std::memset(block.data(), 0xFF, block.size());
  }
  const bool calibration = part == Part::Calibration;
  const uint32_t flag = calibration ? CALIBRATION_SAVED : CONFIGURATION_SAVED;
  const uint32_t offset = calibration ? CALIBRATION_OFFSET : CONFIGURATION_OFFSET;
  const uint32_t size = calibration ? CALIBRATION_SIZE : CONFIGURATION_SIZE;
  // An equal calibration returns before the erase; a configuration is rewritten even when equal.
  if (calibration && sound && data[flag] == 0 && std::memcmp(data + offset, image, size) == 0) {
    result->Status = None;
    return true;
  }
  std::memcpy(data + offset, image, size);
  data[flag] = 0;
  data[HOLDS_SETTINGS] = 0;
  // Once the erase succeeds, the old settings exist only in this buffer.
  if (flash.erase && !flash.erase(path)) {
    result->Status = KEL_FlashFault;
    return false;
  }
  FirmwareBlockSetWord(block.data(), 1, flash.osVersion);
  // The header is made after the last change to the data, since the next Parse checks the block
  // against it.
  FirmwareBlockHeaderInit(block.data(), data, DATA_SIZE);
  const KELFlash::Logger log = flash.log ? flash.log : [](DeviceEventType, const std::string&) {};
  if (!KELFlash::WriteFlashPartition(path, block.data(), BLOCK_SIZE, log)) {
    result->Status = KEL_FlashFault;
    return false;
  }
  result->Status = None;
  return true;
}

bool WriteBlank(const std::string& path, uint32_t osVersion) {
  std::vector<uint8_t> block(BLOCK_SIZE, 0xFF);
  uint8_t* data = block.data() + FIRMWARE_BLOCK_HEADER_SIZE;
  // Only byte 0 is cleared. The flags at 1 and 1168 stay 0xFF, so Parse accepts the block and
  // reports neither part as saved.
  data[HOLDS_SETTINGS] = 0;
  FirmwareBlockSetWord(block.data(), 1, osVersion);
  FirmwareBlockHeaderInit(block.data(), data, DATA_SIZE);
  return KELFlash::WriteFlashPartition(path, block.data(), BLOCK_SIZE,
                                       [](DeviceEventType, const std::string&) {});
}

}  // namespace q51settings
