// Jitter of a 1 ms periodic command while other commands run: on other active
// objects (each its own worker) and on the command's own object (sharing its
// one worker). Reported as the interval between run starts minus 1 ms.
#include "core/active_object.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

void busyFor(std::chrono::microseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

// args: number of other busy objects, number of busy commands on the same object.
void BM_PeriodicJitter(benchmark::State& state) {
  const int otherObjects = static_cast<int>(state.range(0));
  const int sameObjectCommands = static_cast<int>(state.range(1));
  std::vector<double> jitterUs;

  for (auto _ : state) {
    std::mutex mutex;
    std::vector<Clock::time_point> starts;
    starts.reserve(1000);

    std::vector<std::unique_ptr<vantor::active_object>> others;
    for (int i = 0; i < otherObjects; ++i) {
      others.push_back(std::make_unique<vantor::active_object>(1));
      others.back()->schedule([] { busyFor(std::chrono::microseconds(300)); },
                              std::chrono::milliseconds(1));
      others.back()->start();
    }
    vantor::active_object target(1);
    target.schedule(
        [&] {
          std::lock_guard<std::mutex> guard(mutex);
          starts.push_back(Clock::now());
        },
        std::chrono::milliseconds(1));
    for (int i = 0; i < sameObjectCommands; ++i) {
      target.schedule([] { busyFor(std::chrono::microseconds(100)); },
                      std::chrono::milliseconds(1));
    }
    target.start();
    // A bounded window of runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    target.stop();
    target.join();
    for (auto& o : others) {
      o->stop();
      o->join();
    }
    std::lock_guard<std::mutex> guard(mutex);
    for (size_t i = 1; i < starts.size(); ++i) {
      auto interval = std::chrono::duration<double, std::micro>(starts[i] - starts[i - 1]);
      jitterUs.push_back(interval.count() - 1000.0);
    }
  }

  if (jitterUs.empty()) return;
  std::sort(jitterUs.begin(), jitterUs.end());
  auto at = [&](double q) { return jitterUs[static_cast<size_t>(q * (jitterUs.size() - 1))]; };
  state.counters["runs"] = static_cast<double>(jitterUs.size());
  state.counters["jitter_p50_us"] = at(0.50);
  state.counters["jitter_p99_us"] = at(0.99);
  state.counters["jitter_max_us"] = jitterUs.back();
}
BENCHMARK(BM_PeriodicJitter)
    ->ArgNames({"others", "same"})
    ->Args({0, 0})
    ->Args({8, 0})
    ->Args({0, 3})
    ->Args({8, 3})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
