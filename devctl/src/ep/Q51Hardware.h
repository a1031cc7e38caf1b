#ifndef DEVCTL_EP_Q51HARDWARE_H
#define DEVCTL_EP_Q51HARDWARE_H

// The Q51's hardware as its endpoint reaches it through the memory device:
// the register block (version register, NVRAM sample store, baseboard
// EEPROM, `misc_ctl` jumpers, the secondary FPGA's flash controller and the
// release registers of the acquisition buffers), the I2C register block and
// the shared memory area where the acquisition hardware leaves its samples.
// Plain functions over a mapped block; the endpoint serializes them. On a
// host EmulateQ51 puts stand-in files behind all three areas.

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "KELDeviceRecords.h"
#include "osi/osiRegisters.h"

namespace q51hw {

constexpr uint64_t REGISTER_BLOCK_ADDRESS = 0x08810000;
constexpr uint32_t REGISTER_BLOCK_SIZE = 4096;
constexpr uint64_t I2C_BLOCK_ADDRESS = 0x08041000;
constexpr uint32_t I2C_BLOCK_SIZE = 4096;
constexpr uint64_t SHARED_MEMORY_ADDRESS = 0;
constexpr uint32_t SHARED_MEMORY_SIZE = 0xF0000;

// Register offsets.
constexpr uint32_t VERSION = 0x00;
constexpr uint32_t NVRAM_CONTROL = 0x20;
constexpr uint32_t NVRAM_DATA = 0x24;
constexpr uint32_t REVISION = 0x28;
constexpr uint32_t FLASH_CONTROL = 0x50;
constexpr uint32_t FLASH_DATA = 0x54;
constexpr uint32_t EEPROM_CONTROL = 0x58;
constexpr uint32_t EEPROM_DATA = 0x5C;
constexpr uint32_t MISC_CONTROL = 0x64;
constexpr uint32_t RELEASE_BASE = 0x120;

constexpr uint32_t VERSION_TRIGGER = 0xFFFFFFFF;
constexpr uint32_t VERSION_MASK = 0x00FFFFFF;
constexpr uint32_t RELEASE_BUFFER = 0x100000;
constexpr uint32_t EEPROM_SIZE = 1024;  // 256 words
constexpr uint32_t EEPROM_ADDR_MASK = 0xFF;
constexpr uint32_t BASEBOARD_FIRST_WORD = 24;
constexpr uint32_t BASEBOARD_SIZE = 96;
constexpr uint32_t BASEBOARD_NVRAM_FLAG = 32 + 12;  // byte offset of the flag word
constexpr uint32_t SAMPLE_SIZE = 608;               // one Q51Data record
constexpr uint32_t FLASH_PAGE = 256;
constexpr uint32_t FLASH_PROGRESS_STEP = 8192;
constexpr uint32_t SLOW_FLASH_REVISION = 0x32;  // below: a pause after each word
// NVRAM access needs this firmware revision.
constexpr uint32_t NVRAM_REVISION = 4;

// The hardware options of the jumpers.
struct Jumpers {
  int32_t boardOption = 0;  // bit 18
  int32_t hvRange = 0;      // bits 20 to 23
};
Jumpers DecodeJumpers(uint32_t miscControl);

// Writes the trigger, waits 100 microseconds and reads the version bits.
uint32_t ReadFirmwareVersion(devctl::osi::RegisterBlock& registers);

// The baseboard configuration block (EEPROM words 24 to 47): a firmware block
// with {f32 1.0, u32 500, u32 2500, u32 NVRAM flag, 48 zero bytes} as data by
// default.
void BaseboardDefaults(uint8_t block[BASEBOARD_SIZE], bool nvram, uint32_t osVersion);
struct BaseboardOutcome {
  bool readable = false;   // the words could be read
  bool rewritten = false;  // it failed its check and the defaults were written
  bool written = false;    // ... and the write went through
  uint8_t block[BASEBOARD_SIZE] = {};
};
// Reads the block, sets its NVRAM flag and checks it; a block that fails is
// replaced by the defaults (header word 1 `osVersion`), written back.
BaseboardOutcome CheckBaseboard(devctl::osi::RegisterBlock& registers, bool nvram,
                                uint32_t osVersion);

// An acquisition block message: {buffer number, sample count, byte offset of
// the samples in the shared memory area}.
struct AcquisitionBlock {
  uint32_t buffer = 0;
  uint32_t count = 0;
  uint32_t offset = 0;
};
constexpr uint32_t ACQUISITION_BLOCK_SIZE = 12;
// False when shorter than its three words.
bool DecodeAcquisitionBlock(const uint8_t* data, uint32_t length, AcquisitionBlock* block);
// The block's samples lie inside the shared memory area and its release
// register inside the register block.
bool AcquisitionBlockFits(const AcquisitionBlock& block);
inline uint32_t ReleaseRegister(uint32_t buffer) { return RELEASE_BASE + 4 * buffer; }

// Programs the secondary FPGA's flash with `length` bytes: unlock, erase,
// pages, verify, lock, each step's progress and failures to `log` as device
// events (the verification's differences also to standard error). A flash
// that stays busy for longer than `busyLimit` ends the programming at the
// lock step.
using Logger = std::function<void(DeviceEventType, const std::string&)>;
void ProgramSecondaryFlash(devctl::osi::RegisterBlock& registers, const uint8_t* bytes,
                           uint32_t length, const Logger& log);

// The stand-ins of a Q51 on a host.
struct StandIns {
  std::string nvram;   // 131072 bytes
  std::string eeprom;  // EEPROM_SIZE bytes
  std::string flash;   // the secondary FPGA's flash
  uint32_t flashSize = 0x100000;
  std::string sharedMemory;  // SHARED_MEMORY_SIZE bytes
  uint32_t miscControl = 0;
  uint32_t version = 0;   // what the version register reads once triggered
  uint32_t revision = 0;  // the revision register
  std::function<void(devctl::osi::FlashOperation, uint32_t)> flashObserver;
  std::vector<std::pair<uint32_t, uint32_t>> i2cPresets;
  std::string owner;  // the device whose stand-ins these are; none: every device's
};
// Sets the emulations of the register block, the I2C block and the shared
// memory area.
void EmulateQ51(const StandIns& standIns);

}  // namespace q51hw

#endif
