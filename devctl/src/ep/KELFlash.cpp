/*
 * Checks firmware images, writes them to a partition file, reads them back for comparison and
 * loads a saved configuration. WriteFlashPartition and VerifyFlashPartition do not examine the
 * image themselves, so CheckFirmwareHeader has to come before them. Both cut the data into the
 * same fragments, so the numbers in their log messages match. Partition names resolve through a
 * lock-guarded map of overrides, and an unmapped name is its own path. Failures end as false, with
 * the reason in the log or in the KEL_Return.
 */
#include "KELFlash.h"

#include <ace/Thread.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "FirmwareBlock.h"
#include "LogStamp.h"

namespace KELFlash {

namespace {

// Allocated once and not freed, so the mutex still exists if another static object's destructor
// asks for a path at exit.
std::mutex& PathLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// The reference is to the shared map itself, so callers hold PathLock for as long as they use it.
std::map<std::string, std::string>& MovedPartitions() {
  static auto* moved = new std::map<std::string, std::string>;
  return *moved;
}

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Rounds up so a partial last fragment counts: FRAGMENT_SIZE + 1 bytes make 2 fragments, 0 bytes
// make none.
unsigned FragmentCount(uint32_t length) { return (length + FRAGMENT_SIZE - 1) / FRAGMENT_SIZE; }

}  // namespace

std::string PartitionPath(const char* partition) {
  std::lock_guard<std::mutex> g(PathLock());
  auto found = MovedPartitions().find(partition);
  return found == MovedPartitions().end() ? partition : found->second;
}

void SetPartitionPath(const char* partition, const std::string& path) {
  std::lock_guard<std::mutex> g(PathLock());
  if (path.empty())
    MovedPartitions().erase(partition);
  else
    MovedPartitions()[partition] = path;
}

bool CheckFirmwareHeader(const FirmwareUpdate& image, KEL_Return* ret, const Logger& log) {
  ACE_Thread::yield();
  // Has to come first: the header words are read below, and the data length subtraction would wrap
  // for an image shorter than the header.
  if (image.length < FIRMWARE_BLOCK_HEADER_SIZE || !image.data) {
    log(DeviceEventError, "Empty firmware update received.");
    ret->Status = KEL_MessageLengthError;
    return false;
  }
  ACE_Thread::yield();
  const uint8_t* header = image.data;
  // Covers bytes 0 to 27; the checksum itself is word 7, at byte 28. It is tested before words 3
  // and 4, which supply the expected data length and data checksum.
  const uint32_t headerCrc = FirmwareCrc32(header, 28);
  if (headerCrc != FirmwareBlockWord(header, 7)) {
    log(DeviceEventError, "Invalid firmware update header checksum.");
    devctl::WriteStampedFormat(stdout, "FW Update: calculated header crc: %x expected: %x",
                               headerCrc, FirmwareBlockWord(header, 7));
    ret->Status = KEL_BlockCRCError;
    return false;
  }
  ACE_Thread::yield();
  const uint32_t dataLength = image.length - FIRMWARE_BLOCK_HEADER_SIZE;
  if (dataLength != FirmwareBlockWord(header, 3)) {
    log(DeviceEventError, "Invalid firmware update length.");
    devctl::WriteStampedFormat(stdout, "Got %u bytes, headers says: %u", dataLength,
                               FirmwareBlockWord(header, 3));
    ret->Status = KEL_MessageLengthError;
    return false;
  }
  ACE_Thread::yield();
  const uint32_t dataCrc = FirmwareCrc32(header + FIRMWARE_BLOCK_HEADER_SIZE, dataLength);
  if (dataCrc != FirmwareBlockWord(header, 4)) {
    log(DeviceEventError, "Invalid firmware update data checksum.");
    devctl::WriteStampedFormat(stdout, "FW Update: calculated data crc: %x expected: %x", dataCrc,
                               FirmwareBlockWord(header, 4));
    ret->Status = KEL_BlockCRCError;
    return false;
  }
  return true;
}

bool WriteFlashPartition(const std::string& path, const uint8_t* data, uint32_t length,
                         const Logger& log) {
  devctl::WriteStampedFormat(stdout, "Writing to partition %s", path.c_str());
  // Opening with "wb" empties an existing file at once, so a failure further down leaves the
  // partition partly written.
  File file(std::fopen(path.c_str(), "wb"));
  if (!file) {
    log(DeviceEventError, "Unable to open flash partition for writing.");
    return false;
  }
  devctl::WriteStampedFormat(stdout, "Writing %u bytes to flash.", length);
  log(DeviceEventInformation, "Starting flash write.");
  const unsigned n = FragmentCount(length);
  for (unsigned k = 0; k < n; ++k) {
    const uint32_t offset = k * FRAGMENT_SIZE;
    const uint32_t size = length - offset < FRAGMENT_SIZE ? length - offset : FRAGMENT_SIZE;
    if (std::fwrite(data + offset, 1, size, file.get()) != size) {
      log(DeviceEventError, "Error writing to flash at fragment " + std::to_string(k + 1) + " of " +
                                std::to_string(n) + ".");
      return false;
    }
    ACE_Thread::yield();
  }
  // release() hands the file to fclose so its error can be seen and the deleter does not close it
  // twice. If fflush fails, fclose is skipped here and the deleter closes the file.
  if (std::fflush(file.get()) != 0 || std::fclose(file.release()) != 0) {
    log(DeviceEventError, "Error completing flash write.");
    return false;
  }
  log(DeviceEventInformation, "Flash write completed successfully.");
  return true;
}

bool VerifyFlashPartition(const std::string& path, const uint8_t* data, uint32_t length,
                          const Logger& log) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    log(DeviceEventError, "Unable to open flash partition for reading.");
    return false;
  }
  // Bytes in the partition beyond length are not looked at.
  const unsigned n = FragmentCount(length);
  uint8_t buffer[FRAGMENT_SIZE];
  for (unsigned k = 0; k < n; ++k) {
    const uint32_t offset = k * FRAGMENT_SIZE;
    const uint32_t size = length - offset < FRAGMENT_SIZE ? length - offset : FRAGMENT_SIZE;
    const std::string where = std::to_string(k + 1) + " of " + std::to_string(n) + ".";
    if (std::fread(buffer, 1, size, file.get()) != size) {
      log(DeviceEventError, "Error reading from flash at fragment " + where);
      return false;
    }
    if (std::memcmp(buffer, data + offset, size) != 0) {
      log(DeviceEventError, "Verification failed at fragment " + where);
      return false;
    }
  }
  log(DeviceEventInformation, "Verification completed successfully.");
  return true;
}

// ret->Data must have room for length bytes. A block that fails verification stays in that buffer,
// but DataType is set to KEL_DataNone; on success DataType and Message keep what the caller put
// there.
bool ReadSavedConfiguration(const std::string& path, KEL_Return* ret, uint32_t length) {
  auto fail = [ret](KEL_Error code, const char* text) {
    ret->Status = code;
    ret->DataType = KEL_DataNone;
    ret->Message = text;
    return false;
  };
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return fail(KEL_FlashFault, "Unable to open flash partition for reading.");
  if (!ret->Data || std::fread(ret->Data, 1, length, file.get()) != length)
    return fail(KEL_FlashFault, "Error reading from flash.");
  KEL_Error code = FirmwareBlockVerify(ret->Data, length);
  if (code != None) return fail(code, "Previously saved configuration is invalid.");
  ret->Status = None;
  return true;
}

}  // namespace KELFlash
