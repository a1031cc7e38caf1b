// The simulation engine over 10 000 channels: the cost of one 10 ms step
// (every channel visited) and of starting up from the description.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "core/engineX5.h"
#include "core/interpreterdevice.h"
#include "core/simulationservice.h"

using namespace interpreter_X5;

namespace {

// 20 memory blocks of 500 channels: analog, digital, integer and string
// inputs and analog outputs.
std::string description() {
  // Each block gets 250 + 100 + 25 + 25 + 100 = 500 channels, so 20 blocks give 10 000. No kind's
  // index goes past 250, the size given to the block.
  std::string text = "<system type='simulation'><interpreter><devices>";
  for (int block = 0; block < 20; ++block) {
    const std::string name = "mb" + std::to_string(block);
    text += "<memblock name='" + name + "' type='memblock' size='250'><channels>";
    // Indexes start at 1 for each kind in each block, so wires repeat between blocks; the block's
    // prefix keeps channel names unique, as in mb3_analog_in_7 on wire analog_in_7.
    auto add = [&](const char* kind, int count) {
      for (int i = 1; i <= count; ++i) {
        const std::string index = std::to_string(i);
        text += "<channel name='" + name + "_" + kind + index + "' wire='" + kind + index +
                "' simulatePercentError='1'/>";
      }
    };
    add("analog_in_", 250);
    add("digital_in_", 100);
    add("int_in_", 25);
    add("string_in_", 25);
    add("analog_out_", 100);
    text += "</channels></memblock>";
  }
  return text + "</devices></interpreter></system>";
}

struct DescriptionFile {
  DescriptionFile() {
    std::string pattern = testsupport::makeTempDir("ostro-bench").string();
    dir = pattern;
    path = dir / "system.xml";
    // The temporary stream closes at the end of this statement, so the whole text is on disk
    // before an engine reads the path.
    std::ofstream(path) << description();
  }
  ~DescriptionFile() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir, path;
};

// Both calls are static: what they reset belongs to the process, not to one benchmark, and would
// otherwise carry over into the next initialize.
void forget() {
  engineX5::release();
  interpreterdevice::ideviceMap(idevicemap());
}

void BM_SimulationStep10000Channels(benchmark::State& state) {
  DescriptionFile file;
  auto engine =
      std::dynamic_pointer_cast<simulationservice>(engineX5::initialize(file.path, nullptr));
  for (auto _ : state) {
    for (auto& entry : engine->channelMap()) engine->simulateChannel(entry.second);
  }
  // Items are channel visits, so the reported rate is channels per second: 3 steps over 10 000
  // mapped channels count as 30 000.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(engine->channelMap().size()));
  forget();
}
BENCHMARK(BM_SimulationStep10000Channels)->Unit(benchmark::kMicrosecond);

void BM_StartUp10000Channels(benchmark::State& state) {
  DescriptionFile file;
  for (auto _ : state) {
    auto engine = engineX5::initialize(file.path, nullptr);
    benchmark::DoNotOptimize(engine.get());
    // Teardown stays off the clock. The local pointer is reset here too, because leaving it to the
    // end of the scope could run the engine's destructor after timing resumes.
    state.PauseTiming();
    forget();
    engine.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartUp10000Channels)->Unit(benchmark::kMillisecond);

}  // namespace
