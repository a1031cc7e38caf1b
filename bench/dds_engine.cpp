// The "dds" engine: 100-byte Channel samples from the C peer mirrored into a
// channel with one client handler (compare with bench_dds and with ddsperf
// pub/sub at 100 bytes on the same configuration), and one watchdog pass over
// 10 000 channels.
//
// The line per received sample is off, as it is unless a description asks
// for it; what the engine still logs goes to the interpreter log, whose
// console copy goes to /dev/null here, so the terminal's speed is not
// measured.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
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

// Counts the updates; the bench thread sleeps until a target count is
// reached, so its own wake-ups stay out of the receiving process's CPU.
struct Counter : KELClientHandler<channels::channel> {
  void clientUpdate(channels::channel&) override {
    if (calls.fetch_add(1, std::memory_order_relaxed) + 1 == target.load()) {
      std::lock_guard<std::mutex> lock(mutex);
      reached.notify_all();
    }
  }
  void waitFor(long count) {
    std::unique_lock<std::mutex> lock(mutex);
    target = count;
    reached.wait(lock, [&] { return calls.load() >= count; });
  }
  std::atomic<long> calls{0};
  std::atomic<long> target{-1};
  std::mutex mutex;
  std::condition_variable reached;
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

double cpuSeconds(const struct rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

double processCpuSeconds() {
  struct rusage u;
  getrusage(RUSAGE_SELF, &u);
  return cpuSeconds(u);
}

// CPU of this process's threads named name (Cyclone's receive threads are
// "recvUC"), from /proc in clock ticks.
double threadCpuSeconds(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string threadName;
    std::getline(comm, threadName);
    if (threadName != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    if (end == std::string::npos) continue;
    unsigned long user = 0, system = 0;
    // After the name: state and 10 more fields, then utime and stime.
    if (std::sscanf(text.c_str() + end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu",
                    &user, &system) == 2)
      total += static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

// Beside the rate, the receiving process's CPU per sample (all its threads):
// on a loaded machine the rate follows the CPU the scheduler hands out, the
// CPU per sample does not. Cyclone's receive thread takes every sample off
// the socket and runs the reader listener: with the application's work on
// its own thread, this is what bounds the rate.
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
    const long before = counter.calls.load();
    const double cpuBefore = processCpuSeconds();
    const double recvBefore = threadCpuSeconds("recvUC");
    for (auto _ : state) {
      const long target = counter.calls.load() + batch;
      peer.send("flood " + std::to_string(batch));
      peer.expect("flooded");
      counter.waitFor(target);
    }
    received = counter.calls.load();
    state.counters["rx_cpu_us_per_sample"] =
        (processCpuSeconds() - cpuBefore) * 1e6 / static_cast<double>(received - before);
    state.counters["recv_thread_cpu_us_per_sample"] =
        (threadCpuSeconds("recvUC") - recvBefore) * 1e6 / static_cast<double>(received - before);
    engine.stop();
    c->removeClientHandler(&counter);
  }
  INTERPRETER_LOG_CONFIG(0, "interpreter.log");
  state.SetItemsProcessed(received);
}
BENCHMARK(BM_DdsEngineMirroredSamples)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Runs a shell command; with out, its standard output comes through a pipe.
pid_t spawn(const char* command, int* out) {
  int fds[2] = {-1, -1};
  if (out != nullptr && pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    if (out != nullptr) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    }
    execl("/bin/sh", "sh", "-c", command, static_cast<char*>(nullptr));
    _exit(127);
  }
  if (out != nullptr) {
    close(fds[1]);
    *out = fds[0];
  }
  return pid;
}

// The anchor: ddsperf pub and sub at 100 bytes on the same configuration, a
// few seconds of the subscriber's steady rate. Arg 1 caps a datagram at 200
// bytes, so every sample goes alone as the peer sends them; arg 0 leaves
// ddsperf's packing of many samples into one datagram.
void BM_DdsperfPubSub100(benchmark::State& state) {
  ddsbench::useOwnCycloneConfig(state.range(0) ? "<MaxMessageSize>200B</MaxMessageSize>" : "");
  for (auto _ : state) {
    const pid_t pub = spawn("exec ddsperf -D7 pub size 100 >/dev/null 2>&1", nullptr);
    int out = -1;
    const pid_t sub = spawn("exec ddsperf -1 -D7 sub 2>&1", &out);
    FILE* lines = fdopen(out, "r");
    std::vector<std::pair<double, long>> seconds;  // (time, samples in the second before)
    long total = 0;
    char line[512];
    while (fgets(line, sizeof line, lines) != nullptr) {
      const char* rest = std::strchr(line, ']');
      double at = 0;
      long delta = 0;
      if (rest != nullptr &&
          std::sscanf(rest + 1, "%lf size %*d total %ld lost %*d delta %ld", &at, &total, &delta) == 3)
        seconds.emplace_back(at, delta);
    }
    fclose(lines);
    struct rusage used;
    int status = 0;
    wait4(sub, &status, 0, &used);
    waitpid(pub, &status, 0);
    // The first two seconds hold discovery and the start, the last the end.
    if (seconds.size() < 5 || total == 0) {
      state.SkipWithError("ddsperf measured nothing");
      return;
    }
    long samples = 0;
    for (size_t i = 2; i + 1 < seconds.size(); ++i) samples += seconds[i].second;
    state.SetIterationTime(seconds[seconds.size() - 2].first - seconds[1].first);
    state.SetItemsProcessed(samples);
    state.counters["rx_cpu_us_per_sample"] = cpuSeconds(used) * 1e6 / static_cast<double>(total);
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
