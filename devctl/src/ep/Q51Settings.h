#ifndef DEVCTL_EP_Q51SETTINGS_H
#define DEVCTL_EP_Q51SETTINGS_H

// The Q51's saved settings: one firmware block of 1384 bytes in the flash
// partition "/tmp/mtd12" (KELFlash::SETTINGS_PARTITION, movable), its 1352
// data bytes
//   0     0 when the block holds settings
//   1     0 when a calibration is saved
//   4     the calibration's memory image (1164 bytes)
//   1168  0 when a configuration is saved
//   1176  the configuration's memory image (176 bytes)
// The records travel here as byte images; the endpoint converts them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "KELFlash.h"
#include "KEL_Return.h"

namespace q51settings {

constexpr uint32_t BLOCK_SIZE = 1384;
constexpr uint32_t DATA_SIZE = 1352;
constexpr uint32_t HOLDS_SETTINGS = 0;  // data offsets
constexpr uint32_t CALIBRATION_SAVED = 1;
constexpr uint32_t CALIBRATION_OFFSET = 4;
constexpr uint32_t CALIBRATION_SIZE = 1164;
constexpr uint32_t CONFIGURATION_SAVED = 1168;
constexpr uint32_t CONFIGURATION_OFFSET = 1176;
constexpr uint32_t CONFIGURATION_SIZE = 176;

enum class Part { Calibration, Configuration };

struct Contents {
  bool calibrationSaved = false;
  bool configurationSaved = false;
  std::vector<uint8_t> calibration;    // CALIBRATION_SIZE bytes when saved
  std::vector<uint8_t> configuration;  // CONFIGURATION_SIZE bytes when saved
};

// A block's contents: its check's code (FirmwareBlockVerify) or, for a sound
// block whose data byte 0 is not 0, -904 ("holds no settings"); 0 with the
// saved parts otherwise.
KEL_Error Parse(const uint8_t* block, std::size_t length, Contents* contents);

// Reads the block from the partition file (the flash reader): false with the
// reader's code and text, or with -904 and no text when the block holds no
// settings.
bool Read(const std::string& path, Contents* contents, KEL_Return* result);

// Writes a block that holds settings with none saved yet, as the partition
// of a device that has never saved any: its first start uses the defaults
// without an error and saves what it then sets. False when it cannot write.
bool WriteBlank(const std::string& path, uint32_t osVersion);

// How a save reaches the flash: the partition eraser, the events' logger, the
// OS version for the header.
struct Flash {
  std::function<bool(const std::string& path)> erase;
  KELFlash::Logger log;
  uint32_t osVersion = 0;
};

// Writes one record's image into the block: reads the block (an error is
// logged; -908 ends the save), leaves a saved calibration equal to the new one
// as it is, puts the record in, marks it and the block saved, erases the
// partition and writes the block with a fresh header. A block that failed its
// check, or one whose data byte 0 says it holds no settings, has nothing
// trustworthy: the other part is not carried over. False with -908 when the partition cannot be
// read, erased or written; true with 0 otherwise.
bool Save(const std::string& path, Part part, const uint8_t* image, const Flash& flash,
          KEL_Return* result);

}  // namespace q51settings

#endif
