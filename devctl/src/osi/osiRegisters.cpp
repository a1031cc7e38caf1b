/*
 * Gives access to blocks of hardware registers, either mapped from a memory device or emulated in
 * the process with files behind them. The emulations and the device path are process-wide settings
 * under one lock; MemoryDevice::open() copies what concerns its owner, so later changes take
 * effect at the next open(). After that, map() hands out a block that works without the device
 * object. If any emulation applies, the real device is not opened at all. Emulated commands are
 * carried out when their control register is polled, which lets a driver see a busy phase.
 */
#include "osi/osiRegisters.h"

#include "osi/osiError.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace devctl {
namespace osi {

namespace {

constexpr const char* kDefaultMemoryDevice = "/dev/mem";

struct Settings {
  std::mutex lock;
  std::string path;  // empty: the default, not set explicitly
  std::vector<RegisterEmulation> emulations;
};

// Created on first use, so the setters also work during static initialisation of other code.
Settings& settings() {
  static Settings s;
  return s;
}

// Reads errno itself, so call it right after the failure and before a close() that could overwrite
// the code.
std::string systemError(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + errorText(errno);
}

bool inBlock(uint32_t offset, uint32_t size) { return offset % 4 == 0 && offset + 4 <= size; }

// Compares by subtraction because offset + length could wrap: with size 16, offset 8 and length
// 0xFFFFFFFC the sum would be 4 and pass, whereas 16 - 8 = 8 refuses it. A zero length at the very
// end is accepted.
bool rangeInBlock(uint32_t offset, uint32_t length, uint32_t size) {
  return offset <= size && length <= size - offset;
}

// Words are little-endian in the files, whatever the host's order: the bytes 44 33 22 11 read as
// 0x11223344. putWord() is the inverse.
uint32_t getWord(const unsigned char* b) {
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

void putWord(unsigned char* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
}

// A block of physical address space mapped from the memory device.
class MappedBlock : public RegisterBlock {
 public:
  // Takes ownership of the mapping, which the destructor unmaps; base and length must therefore be
  // exactly those of the mmap() call.
  MappedBlock(void* base, uint32_t length, bool writable)
      : m_base(static_cast<volatile uint32_t*>(base)), m_length(length), m_writable(writable) {}
  ~MappedBlock() override { ::munmap(const_cast<uint32_t*>(m_base), m_length); }

  uint32_t read(uint32_t offset) override {
    // A refused offset reads as all ones, which a caller cannot tell from a register that holds
    // this value.
    return inBlock(offset, m_length) ? m_base[offset / 4] : 0xFFFFFFFFu;
  }
  void write(uint32_t offset, uint32_t value) override {
    // Dropped silently when the block is read-only; the pages are then mapped without write
    // access, and storing to them would raise a signal.
    if (m_writable && inBlock(offset, m_length)) m_base[offset / 4] = value;
  }
  uint32_t size() const override { return m_length; }
  bool copyOut(uint32_t offset, uint32_t length, void* out) override {
    if (!rangeInBlock(offset, length, m_length)) return false;
    std::memcpy(out,
                const_cast<const unsigned char*>(reinterpret_cast<volatile unsigned char*>(m_base) +
                                                 offset),
                length);
    return true;
  }

 private:
  volatile uint32_t* m_base;
  uint32_t m_length;
  bool m_writable;
};

// A register-pair memory of the emulation.
struct EmulatedPair {
  RegisterPairStandIn standIn;
  int fd = -1;
  uint32_t controlValue = 0;
  uint32_t dataValue = 0;
  bool pending = false;    // a command waits for the next poll
  uint32_t command = 0;    // the pending control word
  uint32_t writeData = 0;  // the data register when a write was asked for
};

// A flash controller of the emulation.
struct EmulatedFlash {
  FlashControllerStandIn standIn;
  int fd = -1;
  bool locked = true;
  bool pending = false;
  uint32_t command = 0;
  uint32_t dataValue = 0;
  std::vector<uint32_t> page;  // data words since the last program command
};

// Opens (creating) a file the hardware side owns, at least `size` bytes long.
int openBacking(const std::string& path, uint32_t size, std::string* error) {
  // Existing contents are kept: the file is created if absent and only ever grown, with zero
  // bytes, never cut.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = systemError("cannot open", path);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 ||
      (st.st_size < static_cast<off_t>(size) && ::ftruncate(fd, size) != 0)) {
    *error = systemError("cannot extend", path);
    ::close(fd);
    return -1;
  }
  return fd;
}

// A read-only open neither creates nor extends the file, so a missing one is an error and a short
// one is accepted; reads past its end then give all ones in execute(). On failure *fd is -1, which
// the destructor of the block skips.
bool openStandIn(const RegisterPairStandIn& standIn, bool writable, int* fd, std::string* error) {
  *fd = ::open(standIn.path.c_str(),
               writable ? (O_RDWR | O_CREAT | O_CLOEXEC) : (O_RDONLY | O_CLOEXEC), 0644);
  if (*fd < 0) {
    *error = systemError("cannot open", standIn.path);
    return false;
  }
  struct stat st;
  if (writable && ::fstat(*fd, &st) == 0 && st.st_size < static_cast<off_t>(standIn.size) &&
      ::ftruncate(*fd, standIn.size) != 0) {
    *error = systemError("cannot extend", standIn.path);
    ::close(*fd);
    *fd = -1;
    return false;
  }
  return true;
}

// Emulates a register block in memory. An access is matched against the register pairs, then the
// flash controllers, then the latches, and falls back to a plain stored word; the first match
// wins. Register values live as long as the block, while the contents of pairs and flashes live in
// their files. One mutex guards all of it, so threads may share a block.
class EmulatedBlock : public RegisterBlock {
 public:
  // The length is rounded down to whole words: 10 bytes give two registers and a size() of 8. The
  // files are not opened here, since a constructor could not report the failure; openFiles() must
  // succeed before the block is used.
  EmulatedBlock(const RegisterEmulation& emulation, uint32_t length, bool writable)
      : m_registers(length / 4, 0), m_writable(writable) {
    for (const auto& preset : emulation.presets)
      if (inBlock(preset.first, length)) m_registers[preset.first / 4] = preset.second;
    for (const auto& standIn : emulation.pairs) {
      EmulatedPair pair;
      pair.standIn = standIn;
      m_pairs.push_back(pair);
    }
    m_latched = emulation.latched;
    for (const auto& standIn : emulation.flashes) {
      EmulatedFlash flash;
      flash.standIn = standIn;
      m_flashes.push_back(flash);
    }
  }
  ~EmulatedBlock() override {
    // The hardware finishes what it started, polled or not.
    for (auto& pair : m_pairs) {
      if (pair.pending) execute(pair);
      if (pair.fd >= 0) ::close(pair.fd);
    }
    for (auto& flash : m_flashes) {
      if (flash.pending) execute(flash);
      if (flash.fd >= 0) ::close(flash.fd);
    }
  }

  // May stop half-way; the destructor closes whatever was opened until then.
  bool openFiles(std::string* error) {
    for (auto& pair : m_pairs)
      if (!openStandIn(pair.standIn, m_writable, &pair.fd, error)) return false;
    for (auto& flash : m_flashes)
      if ((flash.fd = openBacking(flash.standIn.path, flash.standIn.size, error)) < 0) return false;
    return true;
  }

  // Not a pure read: polling a control register carries out its pending command. A driver
  // therefore sees busy exactly once, then idle, and the data register shows the result of a read
  // command only after that first poll.
  uint32_t read(uint32_t offset) override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!inBlock(offset, size())) return 0xFFFFFFFFu;
    for (auto& pair : m_pairs) {
      if (offset == pair.standIn.control) {
        if (!pair.pending) return pair.controlValue;
        // This poll still sees the memory busy; the command is done after it.
        execute(pair);
        return pair.controlValue | REGISTER_BUSY;
      }
      if (offset == pair.standIn.data) return pair.dataValue;
    }
    for (auto& flash : m_flashes) {
      if (offset == flash.standIn.control) {
        // The lock state is part of every status, busy or idle.
        const uint32_t status = flash.locked ? uint32_t(FLASH_LOCK) : 0u;
        if (!flash.pending) return status;
        execute(flash);
        return status | FLASH_BUSY;
      }
      if (offset == flash.standIn.data) return flash.dataValue;
    }
    return m_registers[offset / 4];
  }

  void write(uint32_t offset, uint32_t value) override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_writable || !inBlock(offset, size())) return;
    for (auto& pair : m_pairs) {
      if (offset == pair.standIn.control) {
        if (pair.pending) return;  // busy: the command is lost
        // The busy bit belongs to the emulation, so a caller cannot store it and make the memory
        // look busy for good.
        pair.controlValue = value & ~REGISTER_BUSY;
        if (value & (REGISTER_READ | REGISTER_WRITE)) {
          pair.pending = true;
          pair.command = value;
          // The value is captured with the command, so a later write to the data register does not
          // change what gets stored.
          pair.writeData = pair.dataValue;
        }
        return;
      }
      if (offset == pair.standIn.data) {
        pair.dataValue = value;
        return;
      }
    }
    for (auto& flash : m_flashes) {
      if (offset == flash.standIn.control) {
        flashCommand(flash, value);
        return;
      }
      if (offset == flash.standIn.data) {
        flash.dataValue = value;
        // Words collect here until a program command takes them. Those beyond one page are
        // dropped, though the data register still shows the last value written.
        if (flash.page.size() < FLASH_PAGE_SIZE / 4) flash.page.push_back(value);
        return;
      }
    }
    // A latch reacts to its trigger value only, storing its own value instead; anything else
    // written to that offset is kept as it is.
    for (const auto& latch : m_latched) {
      if (offset == latch.offset && value == latch.trigger) {
        m_registers[offset / 4] = latch.value;
        return;
      }
    }
    m_registers[offset / 4] = value;
  }

  uint32_t size() const override { return static_cast<uint32_t>(m_registers.size() * 4); }

 private:
  // Carries out the pending command of a pair. The masked address counts words, not bytes, and a
  // command with both the read and the write bit set is treated as a read.
  void execute(EmulatedPair& pair) {
    pair.pending = false;
    const uint32_t word = pair.command & pair.standIn.addressMask;
    // Widened to 64 bits before the multiplication: word 0x40000000 would otherwise wrap to byte
    // 0. With a size of 256, word 63 covers bytes 252 to 255 and is inside, while word 64 is
    // outside.
    const uint64_t at = uint64_t(word) * 4;
    const bool inside = at + 4 <= pair.standIn.size;
    if (pair.command & REGISTER_READ) {
      unsigned char bytes[4];
      if (inside && ::pread(pair.fd, bytes, 4, static_cast<off_t>(at)) == 4)
        pair.dataValue = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                         uint32_t(bytes[3]) << 24;
      else
        pair.dataValue = 0xFFFFFFFFu;
    } else if (inside) {
      // A write outside the memory is ignored, whereas a read there gives all ones.
      const uint32_t v = pair.writeData;
      const unsigned char bytes[4] = {
          static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
          static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
      // A failed write is what a worn-out memory does: the word keeps its value.
      (void)!::pwrite(pair.fd, bytes, 4, static_cast<off_t>(at));
    }
  }

  // Calls from read() and write() arrive here with m_lock held, so an observer that accesses the
  // same block would deadlock.
  void observe(EmulatedFlash& flash, FlashOperation operation, uint32_t offset) {
    if (flash.standIn.observer) flash.standIn.observer(operation, offset);
  }

  // Unlock and lock must match the whole word and take effect at once. Erase, program and read
  // only become pending and run at the next poll of the control register, or in the destructor.
  // While one is pending even a lock is lost.
  void flashCommand(EmulatedFlash& flash, uint32_t value) {
    if (flash.pending) return;  // busy: the command is lost
    if (value == FLASH_UNLOCK) {
      flash.locked = false;
      observe(flash, FlashOperation::Unlock, 0);
    } else if (value == FLASH_LOCK) {
      flash.locked = true;
      observe(flash, FlashOperation::Lock, 0);
    } else if (value & (FLASH_ERASE | FLASH_PROGRAM | FLASH_READ)) {
      flash.pending = true;
      flash.command = value;
    }
  }

  // Carries out the pending flash command. If several operation bits are set, read goes before
  // program and program before erase.
  void execute(EmulatedFlash& flash) {
    flash.pending = false;
    const uint32_t offset = flash.command & FLASH_OFFSET_MASK;
    const uint32_t size = flash.standIn.size;
    if (flash.command & FLASH_READ) {
      unsigned char bytes[4];
      flash.dataValue = offset + 4 <= size && ::pread(flash.fd, bytes, 4, offset) == 4
                            ? getWord(bytes)
                            : 0xFFFFFFFFu;
      observe(flash, FlashOperation::Read, offset);
    } else if (flash.command & FLASH_PROGRAM) {
      std::vector<uint32_t> page;
      // Emptied before the checks, so a refused program command also consumes its words and the
      // next page starts afresh.
      page.swap(flash.page);
      if (flash.locked || offset + FLASH_PAGE_SIZE > size) {
        observe(flash, FlashOperation::Refused, offset);
        return;
      }
      unsigned char bytes[FLASH_PAGE_SIZE];
      if (::pread(flash.fd, bytes, sizeof bytes, offset) != static_cast<ssize_t>(sizeof bytes))
        std::memset(bytes, 0xFF, sizeof bytes);
      // Programming can only clear bits, as in real flash: 0xF0 programmed with 0x3C leaves 0x30.
      // Words that were not supplied count as all ones and leave the stored ones unchanged, so a
      // partial page is allowed.
      for (uint32_t w = 0; w < FLASH_PAGE_SIZE / 4; ++w) {
        const uint32_t word = w < page.size() ? page[w] : 0xFFFFFFFFu;
        putWord(bytes + 4 * w, getWord(bytes + 4 * w) & word);
      }
      (void)!::pwrite(flash.fd, bytes, sizeof bytes, offset);
      observe(flash, FlashOperation::Program, offset);
    } else if (flash.command & FLASH_ERASE) {
      if (flash.locked) {
        observe(flash, FlashOperation::Refused, 0);
        return;
      }
      // Erases the whole memory; the offset in the command plays no part.
      const std::vector<unsigned char> erased(size, 0xFF);
      (void)!::pwrite(flash.fd, erased.data(), erased.size(), 0);
      // Data words gathered before the erase must not end up in the next program command.
      flash.page.clear();
      observe(flash, FlashOperation::Erase, 0);
    }
  }

  std::mutex m_lock;
  std::vector<uint32_t> m_registers;
  std::vector<EmulatedPair> m_pairs;
  std::vector<LatchedRegisterStandIn> m_latched;
  std::vector<EmulatedFlash> m_flashes;
  bool m_writable;
};

// A memory area the hardware side writes, backed by a file.
std::unique_ptr<RegisterBlock> mapBacking(const std::string& path, uint32_t length, bool writable,
                                          std::string* error) {
  // Needs write access to the file even for a read-only mapping, because the file may have to be
  // created or extended.
  const int fd = openBacking(path, length, error);
  if (fd < 0) return nullptr;
  // The mapping keeps its own reference to the file, so the descriptor can be closed straight
  // away.
  void* base =
      ::mmap(nullptr, length, writable ? (PROT_READ | PROT_WRITE) : PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) {
    *error = std::string("mmap: ") + errorText(errno);
    return nullptr;
  }
  return std::make_unique<MappedBlock>(base, length, writable);
}

}  // namespace

// Builds a byte copy from aligned word reads: offset 6 with length 4 takes the upper two bytes of
// the word at 4 and the lower two of the word at 8. Since it goes through read(), a range that
// covers an emulated control register also advances its pending command.
bool RegisterBlock::copyOut(uint32_t offset, uint32_t length, void* out) {
  if (!rangeInBlock(offset, length, size())) return false;
  auto* bytes = static_cast<unsigned char*>(out);
  for (uint32_t i = 0; i < length;) {
    const uint32_t at = offset + i;
    unsigned char word[4];
    putWord(word, read(at & ~3u));
    for (uint32_t b = at & 3u; b < 4 && i < length; ++b) bytes[i++] = word[b];
  }
  return true;
}

// An empty path goes back to the default.
void SetMemoryDevicePath(const std::string& path) {
  std::lock_guard<std::mutex> guard(settings().lock);
  settings().path = path;
}

std::string MemoryDevicePath() {
  std::lock_guard<std::mutex> guard(settings().lock);
  return settings().path.empty() ? kDefaultMemoryDevice : settings().path;
}

// Physical address and owner together form the key; setting the same key again replaces the
// earlier entry. Blocks already mapped are not affected.
void SetRegisterEmulation(const RegisterEmulation& emulation) {
  std::lock_guard<std::mutex> guard(settings().lock);
  for (auto& known : settings().emulations) {
    if (known.physical == emulation.physical && known.owner == emulation.owner) {
      known = emulation;
      return;
    }
  }
  settings().emulations.push_back(emulation);
}

void ClearRegisterEmulations() {
  std::lock_guard<std::mutex> guard(settings().lock);
  settings().emulations.clear();
}

MemoryDevice::~MemoryDevice() { close(); }

// Closes any previous state first, so a device can be reopened in another mode and a failed open
// leaves it closed. The error text is then in m_error.
bool MemoryDevice::open(bool writable) {
  close();
  m_error.clear();
  std::string path;
  {
    std::lock_guard<std::mutex> guard(settings().lock);
    m_emulations.clear();
    const std::vector<RegisterEmulation>& all = settings().emulations;
    for (const RegisterEmulation& e : all)
      if (!m_owner.empty() && e.owner == m_owner) m_emulations.push_back(e);
    // The shared blocks where the owner has none of its own.
    for (const RegisterEmulation& e : all) {
      if (!e.owner.empty()) continue;
      bool own = false;
      // With an own block at 0x1000 and shared ones at 0x1000 and 0x2000, the owner gets its own
      // first and only the shared one at 0x2000.
      for (const RegisterEmulation& mine : m_emulations) own = own || mine.physical == e.physical;
      if (!own) m_emulations.push_back(e);
    }
    path = settings().path;
  }
  m_writable = writable;
  m_emulated = !m_emulations.empty();
  if (m_emulated) {
    // Every stand-in must open as the real memories would.
    for (const auto& emulation : m_emulations) {
      // These descriptors only prove that the files can be opened; each block made by map() opens
      // its own.
      for (const auto& standIn : emulation.pairs) {
        int fd = -1;
        if (!openStandIn(standIn, writable, &fd, &m_error)) return false;
        ::close(fd);
      }
      std::vector<std::pair<std::string, uint32_t>> backings;
      for (const auto& flash : emulation.flashes) backings.push_back({flash.path, flash.size});
      if (!emulation.memoryPath.empty())
        backings.push_back({emulation.memoryPath, emulation.length});
      for (const auto& backing : backings) {
        const int fd = openBacking(backing.first, backing.second, &m_error);
        if (fd < 0) return false;
        ::close(fd);
      }
    }
    m_open = true;
    return true;
  }
#ifndef DEVCTL_X5_DEVICE
  // Unless built for the device, a path must have been set explicitly; the host's own memory is
  // not opened by default.
  if (path.empty()) {
    m_error = std::string("no memory device on this host: ") + kDefaultMemoryDevice;
    return false;
  }
#endif
  if (path.empty()) path = kDefaultMemoryDevice;
  // On /dev/mem, O_SYNC asks for an uncached mapping, without which register accesses could be
  // served from the cache.
  m_fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_SYNC | O_CLOEXEC);
  if (m_fd < 0) {
    m_error = systemError("cannot open", path);
    return false;
  }
  m_open = true;
  return true;
}

// Returns an owned block, or null with the reason in m_error. The block stays valid after close(),
// as it keeps no reference to the device or its descriptor.
std::unique_ptr<RegisterBlock> MemoryDevice::map(uint64_t physical, uint32_t length,
                                                 bool writable) {
  m_error.clear();
  if (!m_open) {
    m_error = "memory device not open";
    return nullptr;
  }
  // A device opened read-only gives read-only blocks, whatever was asked for.
  writable = writable && m_writable;
  if (m_emulated) {
    for (const auto& emulation : m_emulations) {
      // An emulation may be longer than the request but not shorter: one of 0x100 bytes serves
      // 0x80 but not 0x200.
      if (emulation.physical != physical || emulation.length < length) continue;
      if (!emulation.memoryPath.empty())
        return mapBacking(emulation.memoryPath, length, writable, &m_error);
      // Each call builds a new block that starts from the presets; only what is kept in files
      // carries over from one mapping to the next.
      auto block = std::make_unique<EmulatedBlock>(emulation, length, writable);
      if (!block->openFiles(&m_error)) return nullptr;
      return block;
    }
    m_error = "no emulation of the area at " + std::to_string(physical);
    return nullptr;
  }
  // mmap() requires the physical address to be a multiple of the page size and fails otherwise.
  void* base = ::mmap(nullptr, length, writable ? (PROT_READ | PROT_WRITE) : PROT_READ, MAP_SHARED,
                      m_fd, static_cast<off_t>(physical));
  if (base == MAP_FAILED) {
    m_error = std::string("mmap: ") + errorText(errno);
    return nullptr;
  }
  return std::make_unique<MappedBlock>(base, length, writable);
}

// Can be called repeatedly; an emulated device has no descriptor to close.
void MemoryDevice::close() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
  m_open = false;
}

}  // namespace osi
}  // namespace devctl
