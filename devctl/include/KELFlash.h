#ifndef DEVCTL_KELFLASH_H
#define DEVCTL_KELFLASH_H

// The flash partitions of an X5 device as the device-resident server uses
// them: firmware images are checked, written in 4096-byte fragments and read
// back; saved settings are read as a firmware block. On a host the partitions
// are plain files, by default "/tmp/mtd4" to "/tmp/mtd12"; SetPartitionPath
// moves one (a test's temporary directory). Progress and failures are device
// events, reported through the caller's logger.

#include <cstdint>
#include <functional>
#include <string>

#include "KELDeviceRecords.h"
#include "KEL_Return.h"

namespace KELFlash {

enum : unsigned { FRAGMENT_SIZE = 4096 };

// The partition files by their default names.
constexpr const char* FPGA_PARTITION = "/tmp/mtd4";
constexpr const char* OS_PARTITION = "/tmp/mtd6";
constexpr const char* SECONDARY_FPGA_PARTITION = "/tmp/mtd8";
constexpr const char* RTA_PARTITION = "/tmp/mtd10";
constexpr const char* SETTINGS_PARTITION = "/tmp/mtd12";

// Where a partition lives; its default name unless moved.
std::string PartitionPath(const char* partition);
// Moves a partition; an empty path restores the default.
void SetPartitionPath(const char* partition, const std::string& path);

using Logger = std::function<void(DeviceEventType, const std::string&)>;

// Checks a firmware image's header and data CRCs and its length; -904 or
// -906 with the event logged, else true.
bool CheckFirmwareHeader(const FirmwareUpdate& image, KEL_Return* ret, const Logger& log);

// Writes the whole image to the partition file; false (the reason logged)
// when it cannot.
bool WriteFlashPartition(const std::string& path, const uint8_t* data, uint32_t length,
                         const Logger& log);
// Reads the partition back and compares; true when every fragment matched.
bool VerifyFlashPartition(const std::string& path, const uint8_t* data, uint32_t length,
                          const Logger& log);

// Reads `length` bytes of saved settings into ret->Data and checks them as a
// firmware block: 0, -908 (unreadable) or the block's code.
bool ReadSavedConfiguration(const std::string& path, KEL_Return* ret, uint32_t length);

}  // namespace KELFlash

#endif
