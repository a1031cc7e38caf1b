// The log: lines per second written by 8 threads at once to the daily file
// on this machine's disk (console off), counted until the file holds them;
// and what one line costs the thread that logs it, p50 and p99, with the
// log free and held (its writer stopped, as a frozen disk stops it), alone
// or beside 7 threads logging as fast as they can.
#include "core/interpreterlog.h"

#include "LogQueue.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path g_dir;
fs::path g_oldDir;

void setUp(int options) {
  char pattern[] = "/var/tmp/ostro-logbench-XXXXXX";  // the machine's disk, not a tmpfs
  if (!mkdtemp(pattern)) std::abort();
  g_dir = pattern;
  g_oldDir = fs::current_path();
  fs::current_path(g_dir);
  fs::create_directory("logs");
  interpreter_X5::INTERPRETER_LOG_CONFIG(options, "bench.log");
}

void tearDown() {
  devctl::DrainLog(std::chrono::seconds(60));
  interpreter_X5::INTERPRETER_LOG_CONFIG(0, "interpreter.log");
  fs::current_path(g_oldDir);
  fs::remove_all(g_dir);
}

void discardLine(const std::string&) {}

std::string lineOf(int thread) {
  return "[bench] thread " + std::to_string(thread) +
         " a typical log line of the server with some detail";
}

// options 1: the daily file; 4: engine hook only. Each iteration is a line
// logged; the time of the last thread includes writing what was queued.
void BM_LogLines(benchmark::State& state) {
  const int options = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) {
    setUp(options);
    interpreter_X5::setEngineLogHook(&discardLine);
  }
  const std::string text = lineOf(state.thread_index());
  const uint64_t droppedBefore = devctl::LogQueueState().dropped;
  for (auto _ : state) interpreter_X5::logMessage(text);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    state.counters["dropped"] =
        static_cast<double>(devctl::LogQueueState().dropped - droppedBefore);
    interpreter_X5::setEngineLogHook(nullptr);
    tearDown();
  }
}
BENCHMARK(BM_LogLines)->ArgName("options")->Arg(1)->Arg(4)->Threads(1)->Threads(8)->UseRealTime();

// Lines per second through to the file from 8 threads: each thread logs
// kBurst lines, then the time runs until the file holds every line (none
// dropped: each burst fits the queue).
void BM_LinesToTheFile8Threads(benchmark::State& state) {
  constexpr int kThreads = 8;
  constexpr int kBurst = 2000;
  setUp(1);
  const uint64_t droppedBefore = devctl::LogQueueState().dropped;
  uint64_t lines = 0;
  for (auto _ : state) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([t] {
        const std::string text = lineOf(t);
        for (int i = 0; i < kBurst; ++i) interpreter_X5::logMessage(text);
      });
    for (auto& thread : threads) thread.join();
    devctl::DrainLog(std::chrono::seconds(60));
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    lines += kThreads * kBurst;
  }
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  state.counters["dropped"] = static_cast<double>(devctl::LogQueueState().dropped - droppedBefore);
  tearDown();
}
BENCHMARK(BM_LinesToTheFile8Threads)->UseManualTime()->Unit(benchmark::kMillisecond);

// One thread's cost per line, as a serving thread logs (a line now and
// then): p50 and p99 in microseconds, over 200000 lines, with the log free
// (arg held 0) or held throughout (1: its queue fills, then lines are
// dropped and counted), and 0 or 7 other threads logging meanwhile. The
// peak of the queue's bytes shows its bound.
void BM_CostPerLine(benchmark::State& state) {
  const bool held = state.range(0) != 0;
  const int others = static_cast<int>(state.range(1));
  constexpr int kLines = 200000;
  setUp(1);
  std::vector<double> micros;
  micros.reserve(kLines);
  size_t peakBytes = 0;
  for (auto _ : state) {
    micros.clear();
    devctl::DrainLog(std::chrono::seconds(60));
    const uint64_t droppedBefore = devctl::LogQueueState().dropped;
    devctl::HoldLog(held);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < others; ++t)
      threads.emplace_back([t, &done] {
        const std::string text = lineOf(t + 1);
        while (!done.load(std::memory_order_relaxed)) {
          interpreter_X5::logMessage(text);
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
      });
    const std::string text = lineOf(0);
    for (int i = 0; i < kLines; ++i) {
      const auto began = std::chrono::steady_clock::now();
      interpreter_X5::logMessage(text);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - began)
              .count());
      if (i % 1000 == 0) peakBytes = std::max(peakBytes, devctl::LogQueueState().queuedBytes);
      // A serving thread does other work between lines.
      for (volatile int spin = 0; spin < 200; spin = spin + 1) {
      }
    }
    done = true;
    for (auto& thread : threads) thread.join();
    state.counters["dropped"] =
        static_cast<double>(devctl::LogQueueState().dropped - droppedBefore);
    devctl::HoldLog(false);
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
  state.counters["peak_queue_MB"] = static_cast<double>(peakBytes) / (1 << 20);
  tearDown();
}
BENCHMARK(BM_CostPerLine)
    ->ArgNames({"held", "others"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 7})
    ->Args({1, 7})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
