// The operator's record: what keeping it costs a client's write (through the
// channel's real write path, a memory channel of the engine, beside the same
// write with no record), at a flood and at a steady 80 writes a second; the
// record's file and its reading at a start with 10 000 channels; and what a
// replacement of the file costs with and without the folder's flush and a
// backup copy beside it.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "FileReplacement.h"
#include "ProcessCpu.h"
#include "TempDir.h"
#include "core/engineX5.h"
#include "core/interpreterdevice.h"
#include "core/interpreterlog.h"
#include "core/operatorrecord.h"

using namespace interpreter_X5;
namespace fs = std::filesystem;

namespace {

typedef std::chrono::steady_clock clock_type;

const char* const kDescription =
    "<system type='simulation'><interpreter><devices>"
    "<memblock name='mb' type='memblock' size='4'><channels>"
    "<channel name='free1' wire='analog_out_1'/>"
    "<channel name='setpoint' wire='analog_out_2'/>"
    "</channels></memblock></devices></interpreter></system>";

// An engine on the description, in a folder with (record on) or without
// (record off: none is opened) its logs folder.
struct Engine {
  explicit Engine(bool record) : dir("ostro-bench-record") {
    INTERPRETER_LOG_CONFIG(0, "interpreter.log");
    previous = fs::current_path();
    fs::current_path(dir.path());
    if (record) fs::create_directories("logs");
    std::ofstream("system.xml") << kDescription;
    engine = engineX5::initialize(dir.path() / "system.xml", nullptr);
    if (!record) operatorrecord::activate(nullptr);
    free1 = engine->channel("free1");
  }
  ~Engine() {
    engine->stop();
    free1.reset();
    engine.reset();
    engineX5::release();
    interpreterdevice::ideviceMap(idevicemap());
    fs::current_path(previous);
  }
  testsupport::TempDir dir;
  fs::path previous;
  std::shared_ptr<engineX5> engine;
  channels::channelPtr free1;
};

// 10 000 client writes of a memory channel in a row, each a new value; the
// argument says whether the record is kept.
void BM_MemoryChannelWritesInARow(benchmark::State& state) {
  Engine e(state.range(0) != 0);
  float value = 0;
  for (auto _ : state) e.free1->setFloatValue(value += 1);
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) ? "record kept" : "no record");
}
BENCHMARK(BM_MemoryChannelWritesInARow)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(10000)
    ->Unit(benchmark::kMicrosecond);

// The same writes from 8 threads at once (1250 each): the record's writer
// batches what comes while it writes, so a write costs less than a file.
void BM_MemoryChannelWritesFrom8Threads(benchmark::State& state) {
  Engine e(state.range(0) != 0);
  operatorrecord* record = operatorrecord::active();
  const uint64_t before = record ? record->replacements() : 0;
  for (auto _ : state) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
      writers.emplace_back([&e, t] {
        for (int n = 0; n < 1250; ++n) e.free1->setFloatValue(static_cast<float>(t * 10000 + n));
      });
    for (std::thread& w : writers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * 10000);
  if (record)
    state.counters["files_per_write"] =
        static_cast<double>(record->replacements() - before) / (state.iterations() * 10000.0);
  state.SetLabel(state.range(0) ? "record kept" : "no record");
}
BENCHMARK(BM_MemoryChannelWritesFrom8Threads)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The soak's pace: 80 writes a second for 5 s, each write's time and the
// process's CPU over the whole run.
void BM_MemoryChannelWritesAt80PerSecond(benchmark::State& state) {
  Engine e(state.range(0) != 0);
  const int kWrites = 400;
  const auto period = std::chrono::microseconds(12500);
  std::vector<double> micros;
  double cpu = 0;
  for (auto _ : state) {
    micros.clear();
    const double cpuBefore = benchcpu::processCpu(getpid());
    auto next = clock_type::now();
    for (int n = 0; n < kWrites; ++n) {
      std::this_thread::sleep_until(next);
      next += period;
      const auto start = clock_type::now();
      e.free1->setFloatValue(static_cast<float>(n));
      micros.push_back(
          std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
    }
    cpu = benchcpu::processCpu(getpid()) - cpuBefore;
  }
  std::sort(micros.begin(), micros.end());
  double sum = 0;
  for (double m : micros) sum += m;
  state.counters["write_us_mean"] = sum / micros.size();
  state.counters["write_us_p99"] = micros[micros.size() * 99 / 100];
  state.counters["write_us_max"] = micros.back();
  state.counters["cpu_percent"] = 100.0 * cpu / (kWrites * 0.0125);
  state.SetLabel(state.range(0) ? "record kept" : "no record");
}
BENCHMARK(BM_MemoryChannelWritesAt80PerSecond)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A record of 10 000 analog channels, each with a value.
struct LargeRecord {
  LargeRecord() : dir("ostro-bench-record") {
    INTERPRETER_LOG_CONFIG(0, "interpreter.log");
    for (int i = 0; i < 10000; ++i) channels["ch" + std::to_string(i)] = KEL_ChannelAnalog;
    operatorrecord record(file(), description(), channels);
    std::vector<operatorrecord::entry> entries;
    for (int i = 0; i < 10000; ++i) {
      operatorrecord::entry e;
      e.channel = "ch" + std::to_string(i);
      e.value.floatValue(0.1f * static_cast<float>(i) + 1e-3f);
      entries.push_back(e);
    }
    record.apply(entries, {});
  }
  fs::path file() const { return dir.path() / "plant.record"; }
  fs::path description() const { return dir.path() / "plant.xml"; }
  testsupport::TempDir dir;
  operatorrecord::channeltypes channels;
};

// Reading the record at a start: the file read, parsed and checked against
// the description's channels.
void BM_ReadRecordOf10000Channels(benchmark::State& state) {
  LargeRecord large;
  for (auto _ : state) {
    operatorrecord record(large.file(), large.description(), large.channels);
    benchmark::DoNotOptimize(record.atStart().size());
  }
  state.counters["file_bytes"] = static_cast<double>(fs::file_size(large.file()));
}
BENCHMARK(BM_ReadRecordOf10000Channels)->Unit(benchmark::kMillisecond);

// One write to a record of 10 000 channels: the whole file is replaced.
void BM_WriteRecordOf10000Channels(benchmark::State& state) {
  LargeRecord large;
  operatorrecord record(large.file(), large.description(), large.channels);
  float value = 0;
  for (auto _ : state) {
    operatorrecord::entry e;
    e.channel = "ch5000";
    e.value.floatValue(value += 1);
    record.put(e);
  }
}
BENCHMARK(BM_WriteRecordOf10000Channels)->Unit(benchmark::kMillisecond);

// --- what a replacement costs, step by step -----------------------------------

using benchfile::flushFolder;
using benchfile::writeFile;

// Argument 0: the file flushed and renamed; 1: and the folder flushed (the
// record's way: the rename itself survives a power cut); 2: and a backup copy
// written and flushed before it, as a save file with a backup beside it.
void BM_ReplaceRecordFile(benchmark::State& state) {
  testsupport::TempDir dir("ostro-bench-record");
  const std::string folder = dir.path().string();
  const std::string path = folder + "/plant.record", temporary = path + ".new";
  std::string text = "ostroserver operator record 1\ndescription /x/plant.xml\n";
  for (int i = 0; i < 20; ++i)
    text += "v " + std::to_string(i + 1) + " free" + std::to_string(i) + " analog 6 2.5\n";
  text += "end\n";
  const int mode = static_cast<int>(state.range(0));
  for (auto _ : state) {
    if (mode == 2) writeFile(path + ".backup", text, true);
    writeFile(temporary, text, true);
    std::rename(temporary.c_str(), path.c_str());
    if (mode >= 1) flushFolder(folder);
  }
  static const char* const labels[] = {"fsync+rename", "fsync+rename+folder fsync",
                                       "with a backup copy"};
  state.SetLabel(labels[mode]);
}
BENCHMARK(BM_ReplaceRecordFile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
