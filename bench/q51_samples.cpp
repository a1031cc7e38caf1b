// Q51 samples: acquisition blocks copied from the (emulated) shared memory
// into the data buffer of a Q51 running as this device, and samples reaching
// a host observer from one simulated device (X5SampleRig.h).
//
// The shared memory area holds at most 1616 samples (0xF0000 bytes), so a
// buffer of MAX_DATA_BUFFER (23999) samples fills from 15 blocks; the
// benchmark reports samples per second and buffers filled per second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <vector>

#include "KELByteOrder.h"
#include "KELDeviceX5_Server.h"
#include "KELFlash.h"
#include "KELLoopMessage.h"
#include "Q51.h"
#include "OfflineDevice.h"
#include "TempDir.h"
#include "X5SampleRig.h"
#include "X5_Sim.h"
#include "ep/Q51Hardware.h"
#include "ep/Q51_EP.h"
#include "models/Q51Images.h"

namespace {

// A Q51 as this device, named q51, without the network.
typedef testsupport::OfflineDevice<Q51> OfflineQ51;

void BM_Q51AcquisitionBlocksIntoTheDataBuffer(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  testsupport::TempDir dir("bench-q51");
  auto path = [&dir](const char* name) { return (dir.path() / name).string(); };
  // The images lie back to back from offset 0 and the rest stays zero. At 1616 samples they take
  // 982528 of the 983040 bytes; one more would run past the vector's end.
  std::vector<unsigned char> shared(q51hw::SHARED_MEMORY_SIZE, 0);
  for (uint32_t i = 0; i < count; ++i) {
    Q51Data sample{};
    sample.timestamp = {static_cast<int32_t>(i + 1), 0};
    sample.integrationTime = 100000;
    for (unsigned k = 0; k < 128; ++k) sample.current[k] = static_cast<float>(i + k);
    q51image::Encode(sample, shared.data() + 608 * i, 608);
  }
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the emulation is given its path.
  std::ofstream(path("shared"), std::ios::binary)
      .write(reinterpret_cast<const char*>(shared.data()),
             static_cast<std::streamsize>(shared.size()));
  q51hw::StandIns s;
  s.nvram = path("nvram");
  s.eeprom = path("eeprom");
  s.flash = path("flash");
  s.flashSize = 0x1000;
  s.sharedMemory = path("shared");
  s.version = 4;
  q51hw::EmulateQ51(s);
  KELFlash::SetPartitionPath(KELFlash::SETTINGS_PARTITION, path("mtd12"));
  KELDeviceX5_Server::SetErasePause(std::chrono::milliseconds(0));
  {
    // The inner scope ends the device's life before the register emulations are cleared below.
    OfflineQ51 q51("q51", "127.0.0.1", KEL_Q51, nullptr, nullptr);
    q51.StartUp();
    auto* endpoint = dynamic_cast<Q51_EP*>(q51.modelImplementation());
    Q51VariableConfiguration configuration = Q51_EP::DefaultConfiguration();
    configuration.bufferedAcquisition = 1;
    KEL_Return result;
    // The cast above gives null for any other endpoint type, so that is tested first. The capacity
    // is tested because the benchmark is meant to fill the full 23999 samples.
    if (!endpoint || !q51.SetConfiguration(configuration, &result) || result.Status != None ||
        q51.dataBufferCapacity() != Q51::MAX_DATA_BUFFER) {
      state.SkipWithError("the Q51 did not start buffered");
    } else {
      // Three little-endian words, with the sample count in the middle one.
      unsigned char block[12];
      kelbytes::PutLE32(block, 0);
      kelbytes::PutLE32(block + 4, count);
      kelbytes::PutLE32(block + 8, 0);
      // One message serves every iteration and is deleted after the loop, so the endpoint must not
      // take ownership of it.
      KELLoopInMessage9Bit* message = kelsim::CreateUnsolicited(
          kelsim::Unsolicited::Calibration, Q51_EP::kAcquisitionBlockType, block, sizeof block);
      for (auto _ : state) {
        // The buffer is made anew, off the clock, before a block would overflow it. At 1616 a
        // block, 14 blocks make 22624 and a fifteenth would make 24240; at 100, the limit comes
        // after 239 blocks.
        if (q51.dataBufferSize() + count > q51.dataBufferCapacity()) {
          state.PauseTiming();
          q51.CreateDataBuffer(Q51::MAX_DATA_BUFFER);
          state.ResumeTiming();
        }
        endpoint->ProcessAsynchronousMessage(message);
      }
      delete message;
      state.SetItemsProcessed(state.iterations() * count);
      state.SetBytesProcessed(state.iterations() * count * 608);
      // A rate of whole-buffer equivalents, not a count of the renewals above: one block of 1616
      // adds about 0.067.
      state.counters["buffers_of_23999_per_s"] =
          benchmark::Counter(static_cast<double>(state.iterations()) * count / Q51::MAX_DATA_BUFFER,
                             benchmark::Counter::kIsRate);
    }
  }
  // A refused configuration falls through to here too, so both paths clear the emulations and the
  // partition path.
  devctl::osi::ClearRegisterEmulations();
  KELFlash::SetPartitionPath(KELFlash::SETTINGS_PARTITION, "");
}
BENCHMARK(BM_Q51AcquisitionBlocksIntoTheDataBuffer)
    ->Arg(1616)
    ->Arg(100)
    ->Unit(benchmark::kMicrosecond);

class Counter : public Q51Application {
 public:
  std::atomic<long> samples{0};

 protected:
  bool ProcessData(Q51Data*) override {
    // Relaxed order is enough, as only the total matters and no other data is handed over through
    // it.
    samples.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

void BM_Q51SamplesAtTheHost(benchmark::State& state) {
  x5samples::Rig<Q51, Counter> rig("Q51", Q51::kDataType, static_cast<UpdateRates>(state.range(0)));
  x5samples::Measure(state, rig);
}
BENCHMARK(BM_Q51SamplesAtTheHost)
    ->Arg(KEL_Rate1ms)
    ->Arg(KEL_Rate10ms)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
