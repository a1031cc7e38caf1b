// CRC-32 and firmware block verification throughput on a 6 MB image.

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "FirmwareBlock.h"

namespace {

// 6 MiB, or 6,291,456 bytes, counting the payload only; image() allocates
// FIRMWARE_BLOCK_HEADER_SIZE bytes more.
constexpr std::size_t kImageSize = 6u * 1024u * 1024u;

// Built on the first call and shared by all three benchmarks. The fixed seed gives the same bytes
// on every run, so timings of different runs compare like with like.
const std::vector<unsigned char>& image() {
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> bytes(FIRMWARE_BLOCK_HEADER_SIZE + kImageSize);
    std::mt19937 gen(42);
    for (auto& b : bytes) b = static_cast<unsigned char>(gen());
    // The payload must be filled by now, because the header is initialised from it.
    FirmwareBlockHeaderInit(bytes.data(), bytes.data() + FIRMWARE_BLOCK_HEADER_SIZE, kImageSize);
    return bytes;
  }();
  return data;
}

void BM_FirmwareCrc32(benchmark::State& state) {
  const auto& data = image();
  // Starts at the header, so the last FIRMWARE_BLOCK_HEADER_SIZE bytes of the buffer are left out.
  // The byte-step benchmark reads the same range.
  for (auto _ : state) benchmark::DoNotOptimize(FirmwareCrc32(data.data(), kImageSize));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImageSize));
}
BENCHMARK(BM_FirmwareCrc32)->Unit(benchmark::kMillisecond);

void BM_FirmwareCrc32ByteStep(benchmark::State& state) {
  const auto& data = image();
  for (auto _ : state) {
    unsigned crc = FIRMWARE_CRC32_INITIAL;
    for (std::size_t i = 0; i < kImageSize; ++i) crc = FirmwareCrc32Update(crc, data[i]);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImageSize));
}
BENCHMARK(BM_FirmwareCrc32ByteStep)->Unit(benchmark::kMillisecond);

void BM_FirmwareBlockVerify(benchmark::State& state) {
  const auto& block = image();
  for (auto _ : state) {
    const KEL_Error result = FirmwareBlockVerify(block.data(), block.size());
    if (result != None) state.SkipWithError("block did not verify");
    benchmark::DoNotOptimize(result);
  }
  // The whole block counts here, header included.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(block.size()));
}
BENCHMARK(BM_FirmwareBlockVerify)->Unit(benchmark::kMillisecond);

}  // namespace
