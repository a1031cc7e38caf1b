#ifndef DEVCTL_KELNVRAM_H
#define DEVCTL_KELNVRAM_H

// The `nvram` accessors of the device-resident endpoints: memories behind a
// control and a data register of a controller's register block (the NVRAM
// that keeps the real-time process's last time-slice samples, the identity
// area that keeps the serial numbers), the data recovery that finds a sample
// in the NVRAM, and the identity check that keeps the serial numbers in step
// with the device.
//
// NVRAM time-slice records: at most two, the first at byte 0, the second
// right after it; each {word, word, signed time slice, payload length} then
// the payload, whose last word is the wrap-around sum of the words before it.
// A length of 0, not a multiple of 4 or above 128 ends the list.
//
// Memories are read and written one word per handshake (osi/osiRegisters.h),
// the words little-endian in byte form. Not locked: one caller at a time.

#include <cstdint>
#include <functional>
#include <string>

#include "KELDeviceRecords.h"
#include "KEL_Return.h"
#include "osi/osiRegisters.h"

namespace nvram {

// The register block of a K93 controller.
constexpr uint64_t REGISTER_BLOCK_ADDRESS = 0x08810000;
constexpr uint32_t REGISTER_BLOCK_SIZE = 4096;
constexpr uint32_t K93_IDENTITY_CONTROL = 0x58;
constexpr uint32_t K93_IDENTITY_DATA = 0x5C;
constexpr uint32_t K93_MISC_CONTROL = 0x64;
constexpr uint32_t K93_NVRAM_CONTROL = 0xD0;
constexpr uint32_t K93_NVRAM_DATA = 0xD4;

constexpr uint32_t NVRAM_SIZE = 0x20000;
constexpr uint32_t ADDR_MASK = 0x7FFF;
constexpr uint32_t IDENTITY_SIZE = 96;
constexpr uint32_t IDENTITY_ADDR_MASK = 0xFF;
constexpr uint32_t RECORD_HEADER_SIZE = 16;
constexpr uint32_t MAX_PAYLOAD = 128;

// A caller's buffer that is missing or too small.
constexpr KEL_Error BUFFER_ERROR = static_cast<KEL_Error>(15);
constexpr const char* NO_BUFFER_TEXT = "No buffer provided.";
constexpr const char* SHORT_BUFFER_TEXT = "Insufficient buffer provided.";
// A memory that stays busy (no hardware answer).
constexpr const char* NOT_READY_TEXT = "Register access timed out.";

inline bool nvr_is_aligned(uint32_t value) { return (value & 3u) == 0; }

// A memory of words behind a control and a data register.
class RegisterPort {
 public:
  RegisterPort(devctl::osi::RegisterBlock& block, uint32_t control, uint32_t data,
               uint32_t addressMask);
  // Words first .. first + count - 1; false when the memory stays busy for
  // a second or an address does not fit the mask.
  bool readWords(uint32_t first, uint32_t count, uint32_t* words);
  bool writeWords(uint32_t first, uint32_t count, const uint32_t* words);

 private:
  bool waitReady();

  devctl::osi::RegisterBlock& m_block;
  uint32_t m_control;
  uint32_t m_data;
  uint32_t m_mask;
};

// The NVRAM (NVRAM_SIZE bytes).
class NvramPort : public RegisterPort {
 public:
  NvramPort(devctl::osi::RegisterBlock& block, uint32_t control = K93_NVRAM_CONTROL,
            uint32_t data = K93_NVRAM_DATA);
  // `length` bytes from byte `offset` into words; false unless both are
  // multiples of 4 and end within the NVRAM, or when the memory stays busy.
  bool read(uint32_t offset, uint32_t length, uint32_t* words);
  // The whole NVRAM from NVRAM_SIZE / 4 words.
  bool write(const uint32_t* words);
  bool clear();
  // The first `length` bytes (at most NVRAM_SIZE): whole words are read into
  // a buffer of its own, so a length that is not a multiple of 4 is served.
  bool readBytes(uint32_t length, uint8_t* bytes);
};

// The identity area: one 96-byte block at word addresses 0 to 23.
class IdentityPort : public RegisterPort {
 public:
  IdentityPort(devctl::osi::RegisterBlock& block, uint32_t control = K93_IDENTITY_CONTROL,
               uint32_t data = K93_IDENTITY_DATA);
  bool read(uint8_t block[IDENTITY_SIZE]);
  bool write(const uint8_t block[IDENTITY_SIZE]);
};

// "Found NVRAM sample for time-slice <n>. Data recovery required."
std::string FoundSampleText(int32_t timeSlice);

// The data recovery. The caller's buffer is {*size: capacity on entry, bytes
// written on return; buffer}; size null: no buffer descriptor, buffer null:
// none to copy to. The error starts at -401; each valid record calls `found`
// with its time slice and is copied ({16-byte header, payload}) to the buffer
// when there is one (too small: size 0, 15 "Insufficient buffer provided."),
// else the error becomes 0; a record whose sum is wrong gives -230; a record
// whose time slice is below that of a valid one found before is passed over.
// Returns whether the final error is 0.
bool RecoverSample(NvramPort& port, uint32_t* size, uint8_t* buffer, KEL_Return* result,
                   const std::function<void(int32_t timeSlice)>& found);

// The ReadNVRAM command: result->Data is the caller's KELNVRAMBuffer. A
// missing descriptor or buffer gives 15 "No buffer provided."; a length
// above NVRAM_SIZE is taken as NVRAM_SIZE, and a capacity below it gives
// size 0 and 15 "Insufficient buffer provided.". Then `busy` is called with
// true, the first `length` bytes are read (or, for a length of 0, `recover`
// runs the data recovery into the buffer, its size 0 when it fails), and
// `busy` is called with false. Returns whether the read succeeded.
bool ReadCommand(NvramPort& port, uint32_t length, KEL_Return* result,
                 const std::function<bool(KELNVRAMBuffer* buffer)>& recover,
                 const std::function<void(bool)>& busy);

// The identity check.
struct IdentityOutcome {
  bool readable = false;        // the block could be read
  bool valid = false;           // its CRCs held
  std::string baseboardSerial;  // when valid
  bool rewritten = false;       // the block was rewritten for `serial`
  std::string event;            // "K6 changed. Old SN: ..." when rewritten
};
// Reads the identity block; a block that is invalid or names another
// controller serial number is rewritten with `serial` (10 characters),
// header word 1 `osVersion`, and a fresh header. The event is told only
// where the block named a controller: a blank one is a board first seen.
IdentityOutcome SyncIdentity(IdentityPort& port, const std::string& serial, uint32_t osVersion);

// The emulation of a K93's register block on a host: the NVRAM and identity
// stand-in files and the miscellaneous control register's value.
devctl::osi::RegisterEmulation K93Emulation(const std::string& nvramPath,
                                            const std::string& identityPath, uint32_t miscControl);

}  // namespace nvram

#endif
