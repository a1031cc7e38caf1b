// The "dds" engine: 100-byte Channel samples from the C peer mirrored into a
// channel with one client handler (compare with bench_dds and with ddsperf
// pub/sub at 100 bytes on the same configuration), and one watchdog pass over
// 10 000 channels.
//
// Every received sample writes a line to the interpreter log (console and
// daily file): that is part of the measured path. The console copy goes to
// /dev/null here, so the terminal's speed is not measured.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>
#include <chrono>
#include <filesystem>
#include <thread>

#include "TempDir.h"
#include "DdsBenchPeer.h"
#include "communication/dds/ddsservice.h"
#include "core/interpreterlog.h"

using namespace interpreter_X5;

namespace {

class exposed : public ddsservice {
 public:
  using ddsservice::processTimer;
};

struct Counter : KELClientHandler<channels::channel> {
  void clientUpdate(channels::channel&) override { calls.fetch_add(1, std::memory_order_relaxed); }
  std::atomic<long> calls{0};
};

// The process's standard output to /dev/null while it lives.
struct QuietConsole {
  QuietConsole() : saved(dup(1)) {
    fflush(stdout);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    close(null);
  }
  ~QuietConsole() {
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
  }
  int saved;
};

struct TempDir {
  TempDir() {
    std::string pattern = testsupport::makeTempDir("ostro-bench").string();
    dir = pattern;
    previous = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    std::filesystem::create_directories(dir / "logs");
  }
  ~TempDir() {
    std::filesystem::current_path(previous);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir, previous;
};

void BM_DdsEngineMirroredSamples(benchmark::State& state) {
  ddsbench::useOwnCycloneConfig();
  TempDir temp;  // the daily log file lands here
  Counter counter;
  long received = 0;
  {
    exposed engine;
    auto c = std::make_shared<channels::channel>("bench", KEL_ChannelString, KEL_ChannelIn);
    c->addClientHandler(&counter);
    engine.channelMap()["bench"] = c;
    QuietConsole quiet;
    engine.initialize();
    engine.start();
    ddsbench::Peer peer;
    peer.call("wait-readers channel 1", "readers");
    const long batch = state.range(0);
    for (auto _ : state) {
      const long target = counter.calls.load() + batch;
      peer.send("flood " + std::to_string(batch));
      peer.expect("flooded");
      while (counter.calls.load(std::memory_order_relaxed) < target)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    received = counter.calls.load();
    engine.stop();
    c->removeClientHandler(&counter);
  }
  INTERPRETER_LOG_CONFIG(0, "interpreter.log");
  state.SetItemsProcessed(received);
}
BENCHMARK(BM_DdsEngineMirroredSamples)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The anchor: ddsperf pub and sub at 100 bytes on the same configuration, a
// few seconds of the subscriber's steady rate. Arg 1 caps a datagram at 200
// bytes, so every sample goes alone as the peer sends them; arg 0 leaves
// ddsperf's packing of many samples into one datagram.
void BM_DdsperfPubSub100(benchmark::State& state) {
  ddsbench::useOwnCycloneConfig(state.range(0) ? "<MaxMessageSize>200B</MaxMessageSize>" : "");
  for (auto _ : state) {
    FILE* sub = popen("ddsperf -D7 pub size 100 >/dev/null 2>&1 & exec ddsperf -1 -D7 sub 2>&1", "r");
    if (sub == nullptr) {
      state.SkipWithError("no ddsperf");
      return;
    }
    std::vector<std::pair<double, long>> seconds;  // (time, samples in the second before)
    char line[512];
    while (fgets(line, sizeof line, sub) != nullptr) {
      const char* rest = std::strchr(line, ']');
      double at = 0;
      long total = 0, delta = 0;
      if (rest != nullptr &&
          std::sscanf(rest + 1, "%lf size %*d total %ld lost %*d delta %ld", &at, &total, &delta) == 3)
        seconds.emplace_back(at, delta);
    }
    pclose(sub);
    // The first two seconds hold discovery and the start, the last the end.
    if (seconds.size() < 5) {
      state.SkipWithError("ddsperf measured nothing");
      return;
    }
    long samples = 0;
    for (size_t i = 2; i + 1 < seconds.size(); ++i) samples += seconds[i].second;
    state.SetIterationTime(seconds[seconds.size() - 2].first - seconds[1].first);
    state.SetItemsProcessed(samples);
  }
}
BENCHMARK(BM_DdsperfPubSub100)->Arg(1)->Arg(0)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// One watchdog pass; with arg 1 every channel has timed out and is told
// again, with 0 none has.
void BM_DdsEngineWatchdogPass(benchmark::State& state) {
  engineX5::channelTimeout(state.range(0) ? 1 : 3600000);
  Counter counter;
  {
    exposed engine;
    for (int i = 0; i < 10000; ++i) {
      const std::string name = "c" + std::to_string(i);
      auto c = std::make_shared<channels::channel>(name, KEL_ChannelAnalog, KEL_ChannelIn);
      c->setUpdateTimerExpiration(engineX5::channelTimeout());
      c->resetUpdateTimer();
      c->update(1.0f);
      c->addClientHandler(&counter);
      engine.channelMap()[name] = c;
    }
    if (state.range(0)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (auto _ : state) engine.processTimer();
    for (auto& entry : engine.channelMap()) entry.second->removeClientHandler(&counter);
  }
  engineX5::channelTimeout(0);
  state.counters["channels"] = 10000;
}
BENCHMARK(BM_DdsEngineWatchdogPass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
