#include "Q51Hardware.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "FirmwareBlock.h"
#include "KELByteOrder.h"
#include "KELNvram.h"
#include "LogStamp.h"

using devctl::osi::RegisterBlock;

namespace q51hw {

namespace {

// A page or a word is done within microseconds; erasing a whole flash takes
// seconds on the real part.
constexpr auto kFlashBusyLimit = std::chrono::seconds(120);

bool WaitFlash(RegisterBlock& registers) {
  if (!(registers.read(FLASH_CONTROL) & devctl::osi::FLASH_BUSY)) return true;
  const auto deadline = std::chrono::steady_clock::now() + kFlashBusyLimit;
  for (unsigned polls = 1;; ++polls) {
    if (!(registers.read(FLASH_CONTROL) & devctl::osi::FLASH_BUSY)) return true;
    // An erase can keep this loop going for seconds; the yield once in 1024 polls lets other
    // threads run, and the clock is read only then.
    if (polls % 1024 == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }
}

std::string Format(const char* format, unsigned a, unsigned b) {
  char text[80];
  std::snprintf(text, sizeof text, format, a, b);
  return text;
}

// Steps 1 to 3 of the programming; false ends at the lock step.
bool EraseAndProgram(RegisterBlock& registers, const uint8_t* bytes, uint32_t length,
                     const Logger& log) {
  registers.write(FLASH_CONTROL, devctl::osi::FLASH_UNLOCK);
  // The write itself reports nothing, so the lock bit is read back to see whether the unlock took
  // effect.
  if (registers.read(FLASH_CONTROL) & devctl::osi::FLASH_LOCK) {
    log(DeviceEventError, "Error unlocking flash for secondary FPGA.");
    return false;
  }
  const char* stuck = "Secondary FPGA flash does not respond.";
  if (!WaitFlash(registers)) return log(DeviceEventError, stuck), false;
  registers.write(FLASH_CONTROL, devctl::osi::FLASH_ERASE);
  if (!WaitFlash(registers)) return log(DeviceEventError, stuck), false;
  log(DeviceEventInformation, "Erased flash for secondary FPGA.");

  // Only the low byte of the register is compared. Revisions below the limit get a pause of at
  // least 1 microsecond after each data word.
  const bool slow = (registers.read(REVISION) & 0xFF) < SLOW_FLASH_REVISION;
  const uint32_t pages = (length + FLASH_PAGE - 1) / FLASH_PAGE;
  for (uint32_t p = 0; p < pages; ++p) {
    const uint32_t offset = p * FLASH_PAGE;
    uint8_t page[FLASH_PAGE];
    // A last page that the image covers only in part is filled up with 0xFF, so a full page is
    // sent each time.
    std::memset(page, 0xFF, sizeof page);
    std::memcpy(page, bytes + offset, std::min(FLASH_PAGE, length - offset));
    if (!WaitFlash(registers)) return log(DeviceEventError, stuck), false;
    for (uint32_t w = 0; w < FLASH_PAGE / 4; ++w) {
      registers.write(FLASH_DATA, kelbytes::GetLE32(page + 4 * w));
      if (slow) std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
    // The data words go in first; this write gives the page offset and starts the programming of
    // what was loaded.
    registers.write(FLASH_CONTROL,
                    (offset & devctl::osi::FLASH_OFFSET_MASK) | devctl::osi::FLASH_PROGRAM);
    if (!WaitFlash(registers)) return log(DeviceEventError, stuck), false;
    if (offset % FLASH_PROGRESS_STEP == 0)
      log(DeviceEventInformation, Format("Wrote secondary FPGA fragment %u of %u", p + 1, pages));
  }
  log(DeviceEventInformation, "Flash write completed successfully.");
  return true;
}

void Verify(RegisterBlock& registers, const uint8_t* bytes, uint32_t length, const Logger& log) {
  // Rounds up: a 10-byte image takes 3 words, and the last one compares only 2 bytes, so the
  // padding is not tested.
  const uint32_t words = (length + 3) / 4;
  for (uint32_t w = 0; w < words; ++w) {
    const uint32_t offset = 4 * w;
    if (!WaitFlash(registers)) {
      log(DeviceEventError, "Secondary FPGA flash does not respond.");
      return;
    }
    registers.write(FLASH_CONTROL,
                    (offset & devctl::osi::FLASH_OFFSET_MASK) | devctl::osi::FLASH_READ);
    if (!WaitFlash(registers)) {
      log(DeviceEventError, "Secondary FPGA flash does not respond.");
      return;
    }
    uint8_t read[4];
    kelbytes::PutLE32(read, registers.read(FLASH_DATA));
    const uint32_t n = std::min<uint32_t>(4, length - offset);
    if (std::memcmp(read, bytes + offset, n) != 0) {
      for (uint32_t b = 0; b < 4; ++b) {
        // Bytes past the end of the image show 0xFF as expected, the padding written by
        // EraseAndProgram.
        const unsigned expected = b < n ? bytes[offset + b] : 0xFF;
        devctl::WriteStampedFormat(stderr, "fragment %u read: %x expected: %x", unsigned(w),
                                   unsigned(read[b]), expected);
      }
      log(DeviceEventError,
          Format("Secondary FPGA fragment %u of %u verification failed.", w + 1, words));
      return;
    }
    if (offset % FLASH_PROGRESS_STEP == 0) {
      log(DeviceEventInformation,
          Format("Verified secondary FPGA fragment %u of %u", w + 1, words));
      std::this_thread::yield();
    }
  }
  log(DeviceEventInformation, "Verification completed successfully.");
}

}  // namespace

Jumpers DecodeJumpers(uint32_t miscControl) {
  Jumpers jumpers;
  // Bits 21 to 23 select the range, bit 20 its sign and bit 18 the option. 0x00740000 gives j = 7:
  // 7 & ~1 = 6 selects 1000, the low bit turns it into -1000, and boardOption is 1.
  const uint32_t j = (miscControl >> 20) & 0xF;
  switch (j & ~1u) {
    case 2:
      jumpers.hvRange = 200;
      break;
    case 4:
      jumpers.hvRange = 500;
      break;
    case 6:
      jumpers.hvRange = 1000;
      break;
    case 8:
      jumpers.hvRange = 2000;
      break;
    default:
      jumpers.hvRange = 0;
      break;
  }
  if (j & 1u) jumpers.hvRange = -jumpers.hvRange;
  jumpers.boardOption = (miscControl >> 18) & 1u;
  return jumpers;
}

uint32_t ReadFirmwareVersion(RegisterBlock& registers) {
  // The value is produced on request: the trigger is written, given 100 microseconds, and only
  // then is the register read.
  registers.write(VERSION, VERSION_TRIGGER);
  std::this_thread::sleep_for(std::chrono::microseconds(100));
  return registers.read(VERSION) & VERSION_MASK;
}

void BaseboardDefaults(uint8_t block[BASEBOARD_SIZE], bool nvram, uint32_t osVersion) {
  std::memset(block, 0, BASEBOARD_SIZE);
  uint8_t* data = block + FIRMWARE_BLOCK_HEADER_SIZE;
  const float one = 1.0f;
  uint32_t bits;
  // Copies the float's bit pattern, 0x3F800000 for 1.0f; a cast would store the integer 1.
  std::memcpy(&bits, &one, 4);
  kelbytes::PutLE32(data, bits);
  kelbytes::PutLE32(data + 4, 500);
  kelbytes::PutLE32(data + 8, 2500);
  kelbytes::PutLE32(data + 12, nvram ? 1 : 0);
  FirmwareBlockSetWord(block, 1, osVersion);
  FirmwareBlockHeaderInit(block, data, BASEBOARD_SIZE - FIRMWARE_BLOCK_HEADER_SIZE);
}

BaseboardOutcome CheckBaseboard(RegisterBlock& registers, bool nvram, uint32_t osVersion) {
  BaseboardOutcome outcome;
  nvram::RegisterPort eeprom(registers, EEPROM_CONTROL, EEPROM_DATA, EEPROM_ADDR_MASK);
  uint32_t words[BASEBOARD_SIZE / 4];
  if (!eeprom.readWords(BASEBOARD_FIRST_WORD, BASEBOARD_SIZE / 4, words)) return outcome;
  outcome.readable = true;
  for (uint32_t i = 0; i < BASEBOARD_SIZE / 4; ++i)
    kelbytes::PutLE32(outcome.block + 4 * i, words[i]);
  // Set before the check, so the block is verified with the present NVRAM state in place of the
  // stored flag.
  kelbytes::PutLE32(outcome.block + BASEBOARD_NVRAM_FLAG, nvram ? 1 : 0);
  if (FirmwareBlockVerify(outcome.block, BASEBOARD_SIZE) == None) return outcome;
  outcome.rewritten = true;
  BaseboardDefaults(outcome.block, nvram, osVersion);
  for (uint32_t i = 0; i < BASEBOARD_SIZE / 4; ++i)
    words[i] = kelbytes::GetLE32(outcome.block + 4 * i);
  // The caller sees rewritten with written false when the EEPROM did not take the defaults;
  // outcome.block holds them either way.
  outcome.written = eeprom.writeWords(BASEBOARD_FIRST_WORD, BASEBOARD_SIZE / 4, words);
  return outcome;
}

bool DecodeAcquisitionBlock(const uint8_t* data, uint32_t length, AcquisitionBlock* block) {
  if (!data || length < ACQUISITION_BLOCK_SIZE) return false;
  block->buffer = kelbytes::GetLE32(data);
  block->count = kelbytes::GetLE32(data + 4);
  block->offset = kelbytes::GetLE32(data + 8);
  return true;
}

bool AcquisitionBlockFits(const AcquisitionBlock& block) {
  // Widened to 64 bits so large values cannot wrap: offset 0xFFFFFFF0 plus 32 bytes is 16 in 32
  // bits and would seem to fit.
  const uint64_t end = uint64_t(block.offset) + uint64_t(block.count) * SAMPLE_SIZE;
  // The buffer number must select one of the 32-bit words from RELEASE_BASE to the end of the
  // register block.
  return end <= SHARED_MEMORY_SIZE && block.buffer < (REGISTER_BLOCK_SIZE - RELEASE_BASE) / 4;
}

void ProgramSecondaryFlash(RegisterBlock& registers, const uint8_t* bytes, uint32_t length,
                           const Logger& log) {
  if (EraseAndProgram(registers, bytes, length, log)) Verify(registers, bytes, length, log);
  // Runs after a failure too, so the flash is not left unlocked when an earlier step gave up.
  registers.write(FLASH_CONTROL, devctl::osi::FLASH_LOCK);
  if (!(registers.read(FLASH_CONTROL) & devctl::osi::FLASH_LOCK))
    log(DeviceEventError, "Error locking flash after update.");
}

void EmulateQ51(const StandIns& standIns) {
  devctl::osi::RegisterEmulation registers;
  registers.physical = REGISTER_BLOCK_ADDRESS;
  registers.length = REGISTER_BLOCK_SIZE;
  devctl::osi::RegisterPairStandIn store;
  store.control = NVRAM_CONTROL;
  store.data = NVRAM_DATA;
  store.addressMask = nvram::ADDR_MASK;
  store.path = standIns.nvram;
  store.size = nvram::NVRAM_SIZE;
  devctl::osi::RegisterPairStandIn eeprom;
  eeprom.control = EEPROM_CONTROL;
  eeprom.data = EEPROM_DATA;
  eeprom.addressMask = EEPROM_ADDR_MASK;
  eeprom.path = standIns.eeprom;
  eeprom.size = EEPROM_SIZE;
  registers.pairs = {store, eeprom};
  registers.presets = {{MISC_CONTROL, standIns.miscControl}, {REVISION, standIns.revision}};
  // Matches ReadFirmwareVersion, which writes the trigger to this offset before reading the
  // version.
  devctl::osi::LatchedRegisterStandIn version;
  version.offset = VERSION;
  version.trigger = VERSION_TRIGGER;
  version.value = standIns.version;
  registers.latched = {version};
  devctl::osi::FlashControllerStandIn flash;
  flash.control = FLASH_CONTROL;
  flash.data = FLASH_DATA;
  flash.path = standIns.flash;
  flash.size = standIns.flashSize;
  flash.observer = standIns.flashObserver;
  registers.flashes = {flash};
  registers.owner = standIns.owner;
  devctl::osi::SetRegisterEmulation(registers);

  // Registers, I2C block and shared memory are separate physical ranges, so each gets its own
  // emulation.
  devctl::osi::RegisterEmulation i2c;
  i2c.physical = I2C_BLOCK_ADDRESS;
  i2c.length = I2C_BLOCK_SIZE;
  i2c.presets = standIns.i2cPresets;
  i2c.owner = standIns.owner;
  devctl::osi::SetRegisterEmulation(i2c);

  devctl::osi::RegisterEmulation shared;
  shared.physical = SHARED_MEMORY_ADDRESS;
  shared.length = SHARED_MEMORY_SIZE;
  shared.memoryPath = standIns.sharedMemory;
  shared.owner = standIns.owner;
  devctl::osi::SetRegisterEmulation(shared);
}

}  // namespace q51hw
