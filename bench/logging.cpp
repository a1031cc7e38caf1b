// Log throughput: lines per second written by 8 threads at once, console off.
#include "core/interpreterlog.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

fs::path g_dir;
fs::path g_oldDir;

void setUp(int options) {
  char pattern[] = "/tmp/ostro-logbench-XXXXXX";
  if (!mkdtemp(pattern)) std::abort();
  g_dir = pattern;
  g_oldDir = fs::current_path();
  fs::current_path(g_dir);
  fs::create_directory("logs");
  interpreter_X5::INTERPRETER_LOG_CONFIG(options, "bench.log");
}

void tearDown() {
  interpreter_X5::INTERPRETER_LOG_CONFIG(0, "interpreter.log");
  fs::current_path(g_oldDir);
  fs::remove_all(g_dir);
}

void discardLine(const std::string&) {}

// options 1: the daily file (kept open, one write per line); 4: engine hook only.
void BM_LogLines(benchmark::State& state) {
  const int options = static_cast<int>(state.range(0));
  if (state.thread_index() == 0) {
    setUp(options);
    interpreter_X5::setEngineLogHook(&discardLine);
  }
  const std::string text = "[bench] thread " + std::to_string(state.thread_index()) +
                           " a typical log line of the server with some detail";
  for (auto _ : state) interpreter_X5::logMessage(text);
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    interpreter_X5::setEngineLogHook(nullptr);
    tearDown();
  }
}
BENCHMARK(BM_LogLines)->ArgName("options")->Arg(1)->Arg(4)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
