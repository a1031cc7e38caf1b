// R36 samples per second reaching a host observer from one simulated device
// (X5SampleRig.h), with the host process's CPU time per sample. The device
// gets a configuration of 8 us integrations before it initiates.
#include <atomic>

#include "R36.h"
#include "X5SampleRig.h"

namespace {

class Counter : public R36Application {
 public:
  std::atomic<long> samples{0};

 protected:
  bool ProcessData(R36Data*) override {
    samples.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

void BM_R36SamplesAtTheHost(benchmark::State& state) {
  x5samples::Rig<R36, Counter> rig("R36", R36::kDataType, static_cast<UpdateRates>(state.range(0)),
                                   [](R36& r36) {
                                     R36VariableConfiguration configuration{};
                                     configuration.period = {0, 8000};
                                     return r36.SetConfiguration(configuration) == 0;
                                   });
  x5samples::Measure(state, rig);
}
BENCHMARK(BM_R36SamplesAtTheHost)
    ->Arg(KEL_Rate1ms)
    ->Arg(KEL_Rate10ms)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
