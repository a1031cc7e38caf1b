// Runs the NVRAM data recovery over arbitrary NVRAM contents on an emulated
// K93 register block. The first two bytes give the caller's buffer capacity
// (little-endian; 0xFFFF: no buffer descriptor), the rest is the NVRAM from
// byte 0 (zero beyond). The buffer is exactly that large, so a copy past it
// is caught; a delivered record must be one of the NVRAM's own.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KELNvram.h"
#include "TempDir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static testsupport::TempDir dir("fuzz-nvram");
  static const std::string nvramPath = (dir.path() / "nvram").string();
  static const std::string identityPath = (dir.path() / "identity").string();
  static const bool configured = [] {
    devctl::osi::SetRegisterEmulation(nvram::K93Emulation(nvramPath, identityPath, 0));
    return true;
  }();
  (void)configured;

  const uint32_t capacityField = uint32_t(data[0]) | uint32_t(data[1]) << 8;
  const size_t contentLength = std::min<size_t>(size - 2, nvram::NVRAM_SIZE);
  std::FILE* f = std::fopen(nvramPath.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data + 2, 1, contentLength, f);
  std::fclose(f);

  devctl::osi::MemoryDevice device;
  if (!device.open(true)) __builtin_trap();
  auto block = device.map(nvram::REGISTER_BLOCK_ADDRESS, nvram::REGISTER_BLOCK_SIZE, true);
  if (!block) __builtin_trap();
  nvram::NvramPort port(*block);

  std::vector<uint8_t> buffer(capacityField == 0xFFFF ? 0 : capacityField);
  uint32_t length = static_cast<uint32_t>(buffer.size());
  const bool descriptor = capacityField != 0xFFFF;
  KEL_Return result;
  int found = 0;
  const bool ok = nvram::RecoverSample(port, descriptor ? &length : nullptr, buffer.data(), &result,
                                       [&](int32_t) { ++found; });

  if (ok != (result.Status == None)) __builtin_trap();
  // The buffer error (15) is a code outside the enumeration.
  switch (static_cast<int>(result.Status)) {
    case None:
      if (found == 0) __builtin_trap();
      break;
    case KEL_DataNotCollected:
    case KEL_CorruptMessage:
    case nvram::BUFFER_ERROR:
      break;
    default:
      __builtin_trap();
  }
  if (found > 2) __builtin_trap();
  if (ok && descriptor && !buffer.empty()) {
    if (length < nvram::RECORD_HEADER_SIZE + 4 || length > buffer.size() ||
        length > nvram::RECORD_HEADER_SIZE + nvram::MAX_PAYLOAD)
      __builtin_trap();
    // The record was the first one or the one right after it.
    std::vector<uint8_t> nvramBytes(data + 2, data + 2 + contentLength);
    nvramBytes.resize(2 * (nvram::RECORD_HEADER_SIZE + nvram::MAX_PAYLOAD), 0);
    const uint32_t firstLength = nvramBytes[12] | nvramBytes[13] << 8 | nvramBytes[14] << 16 |
                                 uint32_t(nvramBytes[15]) << 24;
    const bool isFirst = std::memcmp(buffer.data(), nvramBytes.data(), length) == 0;
    const bool isSecond =
        firstLength <= nvram::MAX_PAYLOAD &&
        std::memcmp(buffer.data(), nvramBytes.data() + nvram::RECORD_HEADER_SIZE + firstLength,
                    length) == 0;
    if (!isFirst && !isSecond) __builtin_trap();
  }
  return 0;
}
