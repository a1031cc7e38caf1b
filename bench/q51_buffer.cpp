// The Q51's acquisition buffer on the device: blocks of 23999 samples (the
// largest buffer) copied in per second, and buffered samples lent out to
// the update poster as 608-byte images per second. No device thread, no
// network: the model's own cost.
#include <benchmark/benchmark.h>

#include <vector>

#include "Q51.h"

namespace {

std::vector<Q51Data> Block() {
  std::vector<Q51Data> block(Q51::MAX_DATA_BUFFER);
  for (unsigned i = 0; i < block.size(); ++i) {
    block[i].timestamp.tv_nsec = static_cast<int32_t>(i);
    block[i].current[22] = 1e-9f * static_cast<float>(i);
  }
  return block;
}

void BM_Q51AcquisitionBlockIntoTheBuffer(benchmark::State& state) {
  Q51 q51("q51", "127.0.0.1", KEL_Q51, nullptr, nullptr);
  if (!q51.CreateDataBuffer(Q51::MAX_DATA_BUFFER)) {
    state.SkipWithError("no buffer");
    return;
  }
  const std::vector<Q51Data> block = Block();
  for (auto _ : state) {
    q51.StoreData(block.data(), static_cast<unsigned>(block.size()));
    benchmark::DoNotOptimize(q51.dataBufferSize());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(block.size()));
  state.counters["blocks/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Q51AcquisitionBlockIntoTheBuffer)->UseRealTime();

void BM_Q51BufferedSamplesLentAsImages(benchmark::State& state) {
  Q51 q51("q51", "127.0.0.1", KEL_Q51, nullptr, nullptr);
  if (!q51.CreateDataBuffer(Q51::MAX_DATA_BUFFER)) {
    state.SkipWithError("no buffer");
    return;
  }
  const std::vector<Q51Data> block = Block();
  int64_t lent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    q51.StoreData(block.data(), static_cast<unsigned>(block.size()));
    state.ResumeTiming();
    DeviceData item;
    unsigned size = 0;
    KEL_Error code;
    do {
      item.type = Q51::kDataType;
      code = q51.dataByType(&item, &size);
      ++lent;
    } while (code == KEL_MoreQueued);
  }
  state.SetItemsProcessed(lent);
}
BENCHMARK(BM_Q51BufferedSamplesLentAsImages)->UseRealTime();

}  // namespace
