// R36 text commands per second through the base interpreter, on an R36
// running as this device without the network (its endpoint and simulator in
// process, as the endpoint's tests drive it): queries answered from the
// device-side records, setters forwarded to the simulator and echoed back,
// and a listing of 60 waiting samples.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "OfflineDevice.h"
#include "R36.h"

namespace {

typedef testsupport::OfflineDevice<R36> OfflineR36;

// A configured R36; the commands' statuses are checked once before timing.
struct Rig {
  Rig() {
    if (!device.StartUp()) {
      error = "the R36 did not start";
      return;
    }
    R36VariableConfiguration c{};
    c.period = {0, 8000};
    for (float& s : c.outputScale) s = 1.0f;
    if (device.SetConfiguration(c) != 0) error = "the configuration was refused";
  }
  int Ask(const std::string& command) {
    uint32_t length = 0;
    return device.ProcessAsciiMessage(command.c_str(), static_cast<uint32_t>(command.size()), reply,
                                      &length);
  }
  void Run(benchmark::State& state, const std::vector<std::string>& commands) {
    if (!error.empty()) return state.SkipWithError(error.c_str());
    for (const std::string& c : commands)
      if (Ask(c) != 0) return state.SkipWithError(("refused: " + c).c_str());
    for (auto _ : state)
      for (const std::string& c : commands) benchmark::DoNotOptimize(Ask(c));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(commands.size()));
  }
  OfflineR36 device{"r36", "127.0.0.1", KEL_R36, nullptr, nullptr};
  char reply[1024];
  std::string error;
};

void BM_R36TextQueries(benchmark::State& state) {
  Rig rig;
  rig.Run(state, {"CONF:PER?", "TRIG:MODE?", "OUT:ANA? 2", "CONF:RAN? 1", "CALIB:GAIN? 2",
                  "CONF:PID:KP?", "FETCH:SEN?", "FETCH:HIVO?"});
}
BENCHMARK(BM_R36TextQueries);

void BM_R36TextSetters(benchmark::State& state) {
  Rig rig;
  rig.Run(state, {"OUT:ANA 2 1.5", "CONF:PER 1", "TRIG:BUF 100", "CONF:RAN 1 2", "CONF:PID:KP 0.5",
                  "OUT:HIVO:VOL 100.5"});
}
BENCHMARK(BM_R36TextSetters)->UseRealTime();

// One listing of the 60 samples stored before it (the listing takes them).
void BM_R36TextSampleListing(benchmark::State& state) {
  Rig rig;
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  rig.device.SetDataHistory(200);
  uint32_t k = 0;
  for (auto _ : state) {
    state.PauseTiming();
    while (rig.device.dataHistorySize() < 60) {
      R36Data sample{};
      sample.time = {static_cast<int32_t>(k), 250000000};
      sample.status = 1u << 30 | k++;
      sample.integrationTicks = 2;
      rig.device.StoreSample(sample);
    }
    state.ResumeTiming();
    if (rig.Ask("FETCH:SEN? 60") != 0) return state.SkipWithError("the listing was refused");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_R36TextSampleListing);

}  // namespace
