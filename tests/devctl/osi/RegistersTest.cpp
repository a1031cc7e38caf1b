// The register layer: the real mapping (over a sparse file standing where
// "/dev/mem" would be), the host's refusal without an emulation, and the
// emulated register-pair handshake. Never the real /dev/mem.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "osi/osiRegisters.h"

namespace registerstest_cpp {

using namespace devctl::osi;

namespace {

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

uint32_t WordAt(const std::vector<uint8_t>& bytes, size_t offset) {
  return uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 |
         uint32_t(bytes[offset + 2]) << 16 | uint32_t(bytes[offset + 3]) << 24;
}

// One word of a file read where it lies: the stand-in of the memory device
// is a sparse file of 140 MB, which a sanitizer build reads for minutes.
uint32_t WordInFile(const std::filesystem::path& p, uint64_t offset) {
  std::ifstream in(p, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::vector<uint8_t> word(4, 0xEE);
  in.read(reinterpret_cast<char*>(word.data()), 4);
  return WordAt(word, 0);
}

class Registers : public ::testing::Test {
 protected:
  void TearDown() override {
    ClearRegisterEmulations();
    SetMemoryDevicePath("");
  }

  // One pair at 0x10/0x14 over a 64-byte memory, a preset at 0x20.
  RegisterEmulation Emulation(const std::string& path) {
    RegisterEmulation e;
    e.physical = 0x1000;
    e.length = 256;
    RegisterPairStandIn pair;
    pair.control = 0x10;
    pair.data = 0x14;
    pair.addressMask = 0xFF;
    pair.path = path;
    pair.size = 64;
    e.pairs.push_back(pair);
    e.presets.push_back({0x20, 0xABCD0123});
    return e;
  }

  testsupport::TempDir dir;
};

}  // namespace

TEST_F(Registers, AHostWithoutEmulationHasNoMemoryDevice) {
  MemoryDevice device;
  EXPECT_FALSE(device.open(true));
  EXPECT_NE(device.error().find("/dev/mem"), std::string::npos) << device.error();
  EXPECT_EQ(device.map(0x08810000, 4096, true), nullptr);
}

TEST_F(Registers, TheMappingReachesTheMemoryDeviceAtThePhysicalAddress) {
  // A sparse file stands where the memory device is: the block at
  // 0x08810000 is that far into it.
  const std::filesystem::path mem = dir.path() / "mem";
  const uint64_t physical = 0x08810000;
  { std::ofstream(mem, std::ios::binary); }
  std::filesystem::resize_file(mem, physical + 2 * 4096);
  SetMemoryDevicePath(mem.string());

  MemoryDevice device;
  ASSERT_TRUE(device.open(true)) << device.error();
  auto block = device.map(physical, 4096, true);
  ASSERT_NE(block, nullptr) << device.error();
  device.close();  // the mapping stays
  block->write(0x64, 0x12345678);
  block->write(0xFFC, 7);
  block->write(0x1000, 9);  // outside: no effect
  block->write(0x66, 9);    // not a register: no effect
  EXPECT_EQ(block->read(0x64), 0x12345678u);
  EXPECT_EQ(block->read(0x1000), 0xFFFFFFFFu);
  block.reset();

  EXPECT_EQ(WordInFile(mem, physical + 0x64), 0x12345678u);
  EXPECT_EQ(WordInFile(mem, physical + 0xFFC), 7u);
  EXPECT_EQ(WordInFile(mem, physical + 0x1000), 0u);

  // Read-only: the block reads and takes no writes.
  ASSERT_TRUE(device.open(false));
  auto readOnly = device.map(physical, 4096, true);
  ASSERT_NE(readOnly, nullptr) << device.error();
  EXPECT_EQ(readOnly->read(0x64), 0x12345678u);
  readOnly->write(0x64, 1);
  EXPECT_EQ(readOnly->read(0x64), 0x12345678u);

  SetMemoryDevicePath((dir.path() / "missing").string());
  EXPECT_FALSE(device.open(true));
}

TEST_F(Registers, TheEmulatedHandshakeIsBusyForOnePollAndBackedByTheFile) {
  const std::filesystem::path file = dir.path() / "pair.bin";
  {
    std::ofstream out(file, std::ios::binary);
    const uint8_t words[] = {1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
    out.write(reinterpret_cast<const char*>(words), sizeof words);
  }
  SetRegisterEmulation(Emulation(file.string()));
  MemoryDevice device;
  ASSERT_TRUE(device.open(true)) << device.error();
  EXPECT_EQ(device.map(0x2000, 256, true), nullptr);  // no emulation there
  EXPECT_EQ(device.map(0x1000, 512, true), nullptr);  // longer than emulated
  auto block = device.map(0x1000, 256, true);
  ASSERT_NE(block, nullptr) << device.error();
  EXPECT_EQ(std::filesystem::file_size(file), 64u);  // zero-extended
  EXPECT_EQ(block->read(0x20), 0xABCD0123u);
  block->write(0x24, 5);
  EXPECT_EQ(block->read(0x24), 5u);

  // Read word 1: the data register changes only once the poll saw busy.
  block->write(0x10, 1 | REGISTER_READ);
  EXPECT_EQ(block->read(0x14), 0u);
  EXPECT_EQ(block->read(0x10) & REGISTER_BUSY, REGISTER_BUSY);
  EXPECT_EQ(block->read(0x10) & REGISTER_BUSY, 0u);
  EXPECT_EQ(block->read(0x14), 0x12345678u);

  // A command written while busy is lost.
  block->write(0x14, 0xCAFE);
  block->write(0x10, 2 | REGISTER_WRITE);
  block->write(0x14, 0xBEEF);
  block->write(0x10, 3 | REGISTER_WRITE);
  EXPECT_NE(block->read(0x10) & REGISTER_BUSY, 0u);
  EXPECT_EQ(block->read(0x10) & REGISTER_BUSY, 0u);
  // Beyond the memory: reads all ones, writes nothing.
  block->write(0x10, 200 | REGISTER_READ);
  block->read(0x10);
  EXPECT_EQ(block->read(0x14), 0xFFFFFFFFu);
  block->write(0x14, 1);
  block->write(0x10, 200 | REGISTER_WRITE);
  // Left pending at the unmapping: the hardware finishes it.
  block->write(0x14, 0x0D0C0B0A);
  block->read(0x10);
  block->write(0x10, 15 | REGISTER_WRITE);
  block.reset();

  const auto bytes = ReadFile(file);
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ(WordAt(bytes, 8), 0xCAFEu);
  EXPECT_EQ(WordAt(bytes, 12), 0u);
  EXPECT_EQ(WordAt(bytes, 60), 0x0D0C0B0Au);
}

TEST_F(Registers, AnEmulationThatCannotOpenItsStandInsFailsToOpen) {
  SetRegisterEmulation(Emulation((dir.path() / "no" / "such" / "file").string()));
  MemoryDevice device;
  EXPECT_FALSE(device.open(true));
  EXPECT_NE(device.error().find("no/such/file"), std::string::npos) << device.error();
  // Read-only needs the file to be there already.
  SetRegisterEmulation(Emulation((dir.path() / "absent").string()));
  EXPECT_FALSE(device.open(false));
  EXPECT_TRUE(device.open(true));
}

TEST_F(Registers, TheEmulatedFlashControllerUnlocksErasesProgramsReadsAndLocks) {
  const std::filesystem::path file = dir.path() / "flash.bin";
  std::vector<std::pair<FlashOperation, uint32_t>> seen;
  RegisterEmulation e = Emulation((dir.path() / "pair.bin").string());
  FlashControllerStandIn flash;
  flash.control = 0x50;
  flash.data = 0x54;
  flash.path = file.string();
  flash.size = 1024;
  flash.observer = [&seen](FlashOperation op, uint32_t offset) { seen.push_back({op, offset}); };
  e.flashes.push_back(flash);
  SetRegisterEmulation(e);
  MemoryDevice device;
  ASSERT_TRUE(device.open(true)) << device.error();
  auto block = device.map(0x1000, 256, true);
  ASSERT_NE(block, nullptr) << device.error();
  EXPECT_EQ(std::filesystem::file_size(file), 1024u);

  // Locked at the start: erase and program are refused.
  EXPECT_EQ(block->read(0x50), uint32_t(FLASH_LOCK));
  block->write(0x50, FLASH_ERASE);
  EXPECT_EQ(block->read(0x50), uint32_t(FLASH_LOCK | FLASH_BUSY));
  block->write(0x50, FLASH_UNLOCK);
  EXPECT_EQ(block->read(0x50), 0u);
  block->write(0x50, FLASH_ERASE);
  EXPECT_EQ(block->read(0x50), uint32_t(FLASH_BUSY));
  EXPECT_EQ(block->read(0x50), 0u);
  EXPECT_EQ(ReadFile(file), std::vector<uint8_t>(1024, 0xFF));

  // Two words of a page at 0x100; the rest of the page stays erased.
  block->write(0x54, 0x11223344);
  block->write(0x54, 0xFFFF00FF);
  block->write(0x50, 0x100 | FLASH_PROGRAM);
  block->read(0x50);
  // Programming again only clears bits.
  block->write(0x54, 0x0F0F0F0F);
  block->write(0x50, 0x100 | FLASH_PROGRAM);
  // Busy: this read is lost, then carried out once polled.
  block->write(0x50, 0x104 | FLASH_READ);
  block->read(0x50);
  block->write(0x50, 0x104 | FLASH_READ);
  EXPECT_NE(block->read(0x50) & FLASH_BUSY, 0u);
  EXPECT_EQ(block->read(0x54), 0xFFFF00FFu);
  block->write(0x50, 0x3FC | FLASH_READ);
  block->read(0x50);
  EXPECT_EQ(block->read(0x54), 0xFFFFFFFFu);
  block->write(0x50, 0x400 | FLASH_PROGRAM);  // past the end
  block->read(0x50);
  block->write(0x50, FLASH_LOCK);
  EXPECT_EQ(block->read(0x50), uint32_t(FLASH_LOCK));
  block.reset();

  const auto bytes = ReadFile(file);
  EXPECT_EQ(WordAt(bytes, 0x100), 0x01020304u);
  EXPECT_EQ(WordAt(bytes, 0x104), 0xFFFF00FFu);
  EXPECT_EQ(WordAt(bytes, 0x108), 0xFFFFFFFFu);
  const std::vector<std::pair<FlashOperation, uint32_t>> expected = {
      {FlashOperation::Refused, 0},     {FlashOperation::Unlock, 0},
      {FlashOperation::Erase, 0},       {FlashOperation::Program, 0x100},
      {FlashOperation::Program, 0x100}, {FlashOperation::Read, 0x104},
      {FlashOperation::Read, 0x3FC},    {FlashOperation::Refused, 0x400},
      {FlashOperation::Lock, 0}};
  EXPECT_EQ(seen, expected);
}

TEST_F(Registers, LatchedRegistersAndMemoryBackedAreas) {
  RegisterEmulation registers = Emulation((dir.path() / "pair.bin").string());
  registers.latched.push_back({0x00, 0xFFFFFFFF, 0xAB000123});
  SetRegisterEmulation(registers);
  const std::filesystem::path memory = dir.path() / "shared.bin";
  RegisterEmulation shared;
  shared.physical = 0;
  shared.length = 4096;
  shared.memoryPath = memory.string();
  SetRegisterEmulation(shared);

  MemoryDevice writable;
  ASSERT_TRUE(writable.open(true)) << writable.error();
  auto block = writable.map(0x1000, 256, true);
  ASSERT_NE(block, nullptr);
  MemoryDevice device;
  ASSERT_TRUE(device.open(false)) << device.error();
  EXPECT_EQ(std::filesystem::file_size(memory), 4096u);
  auto area = device.map(0, 4096, false);
  ASSERT_NE(area, nullptr) << device.error();
  block->write(0x00, 7);
  EXPECT_EQ(block->read(0x00), 7u);
  block->write(0x00, 0xFFFFFFFF);
  EXPECT_EQ(block->read(0x00), 0xAB000123u);

  // What the hardware side writes into the file shows through the mapping.
  {
    std::fstream out(memory, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(4090);
    const char tail[] = {1, 2, 3, 4, 5, 6};
    out.write(tail, sizeof tail);
  }
  uint8_t bytes[6] = {};
  ASSERT_TRUE(area->copyOut(4090, 6, bytes));
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 6), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(area->read(4092), 0x06050403u);
  EXPECT_FALSE(area->copyOut(4091, 6, bytes));
  EXPECT_FALSE(area->copyOut(0xFFFFFFFF, 2, bytes));
  area->write(0, 1);  // read-only: no write
  EXPECT_EQ(area->read(0), 0u);
  // The word-wise copy of a register block gives the same bytes.
  block->write(0x24, 0x44332211);
  block->write(0x28, 0x88776655);
  uint8_t words[5];
  ASSERT_TRUE(block->copyOut(0x25, 5, words));
  EXPECT_EQ(std::vector<uint8_t>(words, words + 5),
            (std::vector<uint8_t>{0x22, 0x33, 0x44, 0x55, 0x66}));
}

// Several simulated devices in one process each have their hardware at the
// same addresses: a block with an owner serves only that owner's memory
// device, which sees the blocks without an owner where it has none.
TEST_F(Registers, ADevicesOwnBlocksStandInForTheSharedOnesAtTheSameAddress) {
  auto block = [](uint64_t physical, uint32_t preset, const std::string& owner) {
    RegisterEmulation e;
    e.physical = physical;
    e.length = 64;
    e.presets.push_back({0x20, preset});
    e.owner = owner;
    return e;
  };
  SetRegisterEmulation(block(0x1000, 1, ""));
  SetRegisterEmulation(block(0x2000, 2, ""));
  SetRegisterEmulation(block(0x1000, 3, "q51"));
  SetRegisterEmulation(block(0x1000, 4, "other"));
  SetRegisterEmulation(block(0x1000, 5, "q51"));  // replaces the owner's own
  struct Case {
    const char* owner;
    uint64_t physical;
    uint32_t reads;  // 0: not mapped
  } cases[] = {
      {"", 0x1000, 1},    {"", 0x2000, 2},      {"q51", 0x1000, 5}, {"q51", 0x2000, 2},
      {"k93", 0x1000, 1}, {"other", 0x1000, 4}, {"q51", 0x3000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.owner) + " at " + std::to_string(c.physical));
    MemoryDevice device(c.owner);
    ASSERT_TRUE(device.open(false)) << device.error();
    std::unique_ptr<RegisterBlock> mapped = device.map(c.physical, 64, false);
    if (c.reads == 0) {
      EXPECT_EQ(mapped, nullptr);
      continue;
    }
    ASSERT_NE(mapped, nullptr) << device.error();
    EXPECT_EQ(mapped->read(0x20), c.reads);
  }
  // Blocks that all have an owner: none for another device.
  ClearRegisterEmulations();
  SetRegisterEmulation(block(0x1000, 3, "q51"));
  MemoryDevice stranger("k93");
  EXPECT_FALSE(stranger.open(false));
}

}  // namespace registerstest_cpp
