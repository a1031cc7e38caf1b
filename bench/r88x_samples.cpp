// R88X samples per second reaching a host observer from one simulated device
// (X5SampleRig.h), with the host process's CPU time per sample.
#include <atomic>

#include "R88X.h"
#include "X5SampleRig.h"

namespace {

class Counter : public R88XApplication {
 public:
  std::atomic<long> samples{0};

 protected:
  bool ProcessData(R88XData*) override {
    samples.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

void BM_R88XSamplesAtTheHost(benchmark::State& state) {
  x5samples::Rig<R88X, Counter> rig("R88X", R88X::kDataType,
                                    static_cast<UpdateRates>(state.range(0)));
  x5samples::Measure(state, rig);
}
BENCHMARK(BM_R88XSamplesAtTheHost)
    ->Arg(KEL_Rate1ms)
    ->Arg(KEL_Rate10ms)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
