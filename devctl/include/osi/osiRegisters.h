#ifndef DEVCTL_OSI_REGISTERS_H
#define DEVCTL_OSI_REGISTERS_H

// Device registers reached through the memory device ("/dev/mem").
//
// On an X5 device (a build with DEVCTL_X5_DEVICE) a block of physical address
// space is mapped into the process. On a host a block is an emulation: plain
// registers that read what was last written (or a preset), and register-pair
// memories (a control and a data register in front of a memory of 32-bit
// words, the NVRAM and identity areas) backed by stand-in files, so that the
// device-resident code runs unchanged. A host without an emulation for the
// block has no memory device: opening fails, as a device without "/dev/mem"
// would. The real device file is opened on a host only when a path was set
// explicitly (SetMemoryDevicePath): tests never reach the real "/dev/mem".
//
// Register-pair handshake: the control register holds the word address in its
// low bits, bit 24 asks for a write of the data register's value, bit 25 for a
// read into the data register, and bit 26 reads set while the memory is busy.
// The emulation keeps the bit set until the control register has been read
// once after a command, and only then carries the command out: a reader that
// skips the wait reads stale data, and a command written while busy is lost.
//
// An emulation may also stand in for a latched register (it reads a fixed
// value once a trigger word was written, as a version register does), for a
// flash controller behind a control and a data register (see
// FlashControllerStandIn), and for a plain memory area backed by a file that
// the hardware side writes (the shared memory of an acquisition board).
//
// Threads: the settings take a lock; a block is used by one thread at a time
// as hardware registers are (the emulation locks itself all the same).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace devctl {
namespace osi {

// Bits of a register-pair control register.
enum : uint32_t {
  REGISTER_BUSY = 0x04000000,
  REGISTER_READ = 0x02000000,
  REGISTER_WRITE = 0x01000000,
};

// A block of 32-bit registers at byte offsets.
class RegisterBlock {
 public:
  virtual ~RegisterBlock() = default;
  // An offset outside the block or not a multiple of 4 reads 0xFFFFFFFF and
  // takes no write.
  virtual uint32_t read(uint32_t offset) = 0;
  virtual void write(uint32_t offset, uint32_t value) = 0;
  virtual uint32_t size() const = 0;
  // `length` bytes from byte `offset` (the words' little-endian bytes);
  // false, nothing copied, when the range is not inside the block.
  virtual bool copyOut(uint32_t offset, uint32_t length, void* out);
};

// One emulated register-pair memory: `size` bytes in the file at `path`, the
// words little-endian. The file is created, and a shorter one zero-extended,
// when the block is mapped for writing. Words beyond `size` read 0xFFFFFFFF.
struct RegisterPairStandIn {
  uint32_t control = 0;      // byte offset of the control register
  uint32_t data = 0;         // byte offset of the data register
  uint32_t addressMask = 0;  // the word address bits of the control word
  std::string path;
  uint32_t size = 0;
};

// A register that reads `value` once `trigger` was written to it; any other
// write is read back as written.
struct LatchedRegisterStandIn {
  uint32_t offset = 0;
  uint32_t trigger = 0xFFFFFFFFu;
  uint32_t value = 0;
};

// Commands and status bits of an emulated flash controller.
enum : uint32_t {
  FLASH_UNLOCK = 0xA0000000,
  FLASH_LOCK = 0x10000000,     // as a command; as a status bit: locked
  FLASH_ERASE = 0x08000000,    // the whole flash
  FLASH_PROGRAM = 0x01000000,  // | offset: the page of data words written since
  FLASH_READ = 0x02000000,     // | offset: one word into the data register
  FLASH_BUSY = REGISTER_BUSY,
  FLASH_OFFSET_MASK = 0x00FFFFFF,
  FLASH_PAGE_SIZE = 256,
};

// What an emulated flash controller did, for its observer.
enum class FlashOperation { Unlock, Lock, Erase, Program, Read, Refused };

// A flash controller: `size` bytes in the file at `path`, locked when the
// block is mapped. Writes to the data register collect a page (at most 64
// words); FLASH_PROGRAM | offset programs it at the offset (as flash does,
// only clearing bits; a missing word counts as 0xFFFFFFFF) and starts the
// next page. Erase sets every byte to 0xFF. Erase and program are refused
// while locked. Each command but lock and unlock keeps the busy bit set for
// one poll of the control register, as the pairs do; the control register
// reads the busy and locked bits. The observer, when set, is called with each
// command as it is carried out (under the block's lock: it must not touch the
// block).
struct FlashControllerStandIn {
  uint32_t control = 0;
  uint32_t data = 0;
  std::string path;
  uint32_t size = 0;
  std::function<void(FlashOperation, uint32_t offset)> observer;
};

// The emulation of one block of physical address space.
struct RegisterEmulation {
  uint64_t physical = 0;
  uint32_t length = 0;
  std::vector<RegisterPairStandIn> pairs;
  // Plain registers' values when the block is mapped {offset, value}.
  std::vector<std::pair<uint32_t, uint32_t>> presets;
  std::vector<LatchedRegisterStandIn> latched;
  std::vector<FlashControllerStandIn> flashes;
  // When set, the block is plain memory backed by this file (created and
  // extended to `length` when mapped), shared with whoever writes the file;
  // it has no registers of its own.
  std::string memoryPath;
  // When set, the block is one device's own (several simulated devices in
  // one process each have their hardware at the same addresses): only a
  // memory device opened for that owner sees it, in place of a block at the
  // same address that has no owner.
  std::string owner;
};

// Process-wide settings. The memory device's path ("/dev/mem" unless set; an
// empty path restores that and the host's refusal to open it).
void SetMemoryDevicePath(const std::string& path);
std::string MemoryDevicePath();
// Adds the emulation of a block (replacing one at the same physical address
// and owner); while any is set, the memory device is emulated.
void SetRegisterEmulation(const RegisterEmulation& emulation);
void ClearRegisterEmulations();

// The memory device, opened and then mapped; a mapping outlives the closing.
class MemoryDevice {
 public:
  MemoryDevice() = default;
  // The memory device as the device `owner` sees it (emulated blocks of its
  // own first); on an X5 device there is one and the owner is not used.
  explicit MemoryDevice(std::string owner) : m_owner(std::move(owner)) {}
  ~MemoryDevice();
  MemoryDevice(const MemoryDevice&) = delete;
  MemoryDevice& operator=(const MemoryDevice&) = delete;

  // False, with the reason in error(), when it cannot be opened (emulated:
  // when a stand-in file cannot be opened in that mode).
  bool open(bool writable);
  // `length` bytes at `physical`, read-write when the device was opened so
  // and `writable` is set; null, with the reason in error(), when the device
  // is not open or the area cannot be mapped (emulated: has no emulation).
  std::unique_ptr<RegisterBlock> map(uint64_t physical, uint32_t length, bool writable);
  void close();
  bool isOpen() const { return m_open; }
  const std::string& error() const { return m_error; }

 private:
  bool m_open = false;
  bool m_writable = false;
  bool m_emulated = false;
  int m_fd = -1;
  std::string m_owner;
  std::vector<RegisterEmulation> m_emulations;  // the owner's view, as it was at open
  std::string m_error;
};

}  // namespace osi
}  // namespace devctl

#endif
