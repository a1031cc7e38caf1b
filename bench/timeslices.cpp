// Time slices of a running map into the device's ring: the endpoint's push
// into a full ring (every push drops the oldest), and the same with a
// poster draining up to 93 slices every 100 slices, as a full ring's post
// does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "KELRTDatabases.h"

namespace {

constexpr size_t kRoomy = size_t(1) << 30;

std::vector<uint8_t> Slice(uint32_t channels) {
  std::vector<uint8_t> bytes(16 + 4 * channels, 0x5A);
  bytes[12] = 0;  // keep flag clear
  return bytes;
}

void BM_TimesliceIntoFullRing(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  KELRTDatabases db;
  db.AllocateTimesliceDatabase(channels, kRoomy);
  const std::vector<uint8_t> slice = Slice(channels);
  for (unsigned i = 0; i < KELRTDatabases::MAX_DATABASE_DATA_BUFFER; ++i)
    db.PushTimeslice(slice.data(), uint32_t(slice.size()));
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> g(db.lock());
    db.PushTimeslice(slice.data(), uint32_t(slice.size()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimesliceIntoFullRing)->Arg(8)->Arg(64)->Arg(256);

void BM_TimesliceWithPosting(benchmark::State& state) {
  const uint32_t channels = static_cast<uint32_t>(state.range(0));
  KELRTDatabases db;
  db.AllocateTimesliceDatabase(channels, kRoomy);
  const std::vector<uint8_t> slice = Slice(channels);
  uint64_t posted = 0;
  unsigned n = 0;
  for (auto _ : state) {
    std::lock_guard<std::recursive_mutex> g(db.lock());
    db.PushTimeslice(slice.data(), uint32_t(slice.size()));
    if (++n % 100 == 0) {
      // A post lends up to 93 slices and reads each.
      RTDatabase* lent = nullptr;
      for (int i = 0; i < 93 && db.LendTimeslice(&lent) != KEL_DataNotCollected; ++i) {
        benchmark::DoNotOptimize(lent->values[lent->length - 1]);
        ++posted;
      }
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["posted"] = benchmark::Counter(double(posted), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TimesliceWithPosting)->Arg(8)->Arg(64)->Arg(256);

}  // namespace
