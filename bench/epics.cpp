// EPICS IDevice: monitor events per second to no, one, two and four clients
// for 1000 channels updated at 100 Hz, with the server's CPU time (everything
// of the process but the clients' reader threads: channel updates, the notify
// worker and the pump), gets from one client by request type (one at a time,
// with the latency of one get, and 64 in flight), puts without an
// answer per second from one client, and the CPU an idle server uses. Clients
// are bare sockets on loopback, so that the numbers are the server's. And
// how late a device's posts come beside a flood of gets on a small machine.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CaBenchClient.h"
#include "core/engineX5.h"
#include "instruments/epics/epicscas.h"
#include "instruments/epics/epicspv.h"
#include "core/interpreterdevice.h"
#include "core/interpreterlog.h"

using namespace ca;
using cabench::Client;
using namespace interpreter_X5;

namespace {

constexpr int kChannels = 1000;

double processCpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// An engine of analog channels "ch0".. in memory blocks, not started (the
// benchmark updates the channels itself), and the EPICS server over them.
// Input channels unless clients are to write them.
struct Served {
  explicit Served(int channels, uint32_t bMax = 10, const char* wire = "analog_in_") {
    INTERPRETER_LOG_CONFIG(0, "bench.log");
    const std::string port = std::to_string(cabench::serveOnLoopback());
    dir = std::filesystem::temp_directory_path() / ("ostro-bench-epics-" + port);
    std::filesystem::create_directories(dir);
    std::ofstream xml(dir / "system.xml");
    xml << "<system type=\"simulation\"><interpreter><devices>";
    const int perBlock = 500;
    for (int b = 0; b * perBlock < channels; ++b) {
      xml << "<memblock name=\"mb" << b << "\" type=\"memblock\" size=\"" << perBlock
          << "\"><channels>";
      for (int i = b * perBlock; i < std::min(channels, (b + 1) * perBlock); ++i)
        xml << "<channel name=\"ch" << i << "\" wire=\"" << wire << (i - b * perBlock + 1)
            << "\"/>";
      xml << "</channels></memblock>";
    }
    xml << "</devices></interpreter></system>";
    xml.close();
    interpreterdevice::ideviceActive(true);
    engine = engineX5::initialize(dir / "system.xml", nullptr);
    for (int i = 0; i < channels; ++i) updated.push_back(engine->channel("ch" + std::to_string(i)));
    cas = std::make_shared<epicscas>("cas", 0, bMax, false);
    cas->initialize();
    cas->start();
  }
  ~Served() {
    cas->stop();
    cas.reset();
    engine.reset();
    engineX5::release();
    interpreterdevice::ideviceMap(idevicemap());
    std::filesystem::remove_all(dir);
  }
  uint16_t port() const { return static_cast<uint16_t>(cas->tcpPort()); }

  std::filesystem::path dir;
  std::shared_ptr<engineX5> engine;
  std::shared_ptr<epicscas> cas;
  std::vector<channels::channelPtr> updated;
};

void monitorEvents(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  const uint32_t bMax = static_cast<uint32_t>(state.range(1));
  const double seconds = 3.0;
  for (auto _ : state) {
    Served s(kChannels, bMax);
    cabench::MonitorReaders readers(s.port(), "ch", kChannels, clients);
    const double cpu0 = processCpu() - readers.cpu();
    const uint64_t passes0 = s.cas->passes();
    const auto t0 = std::chrono::steady_clock::now();
    long updates = 0;
    float value = 0;
    auto next = t0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
      value += 1;
      for (auto& c : s.updated) c->update(value);
      updates += kChannels;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = processCpu() - readers.cpu() - cpu0;
    const uint64_t passes = s.cas->passes() - passes0;
    state.counters["notify_jobs_queued"] = static_cast<double>(epicspv::notifyJobsPending());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in flight
    readers.stop();
    const double events = static_cast<double>(readers.events());
    state.counters["events_per_s"] = events / wall;
    state.counters["updates_per_s"] = static_cast<double>(updates) / wall;
    if (clients > 0) {
      state.counters["delivered_ratio"] = events / static_cast<double>(updates * clients);
      // Of the 100 updates a value has each second, how many each client saw.
      state.counters["per_value_per_client_s"] = events / wall / clients / kChannels;
    }
    state.counters["server_cpu_pct"] = 100.0 * cpu / wall;
    state.counters["cpu_s_per_M_events"] = events > 0 ? cpu / events * 1e6 : 0;
    state.counters["passes_per_s"] = static_cast<double>(passes) / wall;
  }
}
// bMax 10 is the default: at most that many events outstanding until a pass
// takes them up, so the rest coalesce in the PVs' queues (aMax 0 keeps the
// newest); passes run as soon as events are posted. With no client the
// updates are only kept for reads.
BENCHMARK(monitorEvents)
    ->ArgNames({"clients", "bMax"})
    ->ArgsProduct({{0, 1, 2, 4}, {10, 1000}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// One client's gets of one PV by request type: one at a time (each a round
// trip: gets_per_s and latency_us, the mean round trip) and 64 in flight, on
// one channel or spread over 10000 channels of the one PV as a timing client
// makes them.
void getsOneClient(benchmark::State& state) {
  const uint16_t type = static_cast<uint16_t>(state.range(0));
  const int outstanding = static_cast<int>(state.range(1));
  const int channels = static_cast<int>(state.range(2));
  Served s(1);
  Client c(s.port());
  const std::vector<uint32_t> sids = c.create(std::vector<std::string>(channels, "ch0"));
  s.updated[0]->update(1.5f);
  // Each iteration's requests go to the next channels in turn.
  std::vector<std::vector<uint8_t>> batches;
  for (size_t at = 0; at < sids.size(); at += static_cast<size_t>(outstanding)) {
    std::vector<uint8_t> req;
    for (int k = 0; k < outstanding; ++k) {
      const std::vector<uint8_t> one =
          Client::reads(sids[(at + static_cast<size_t>(k)) % sids.size()], type, 1);
      req.insert(req.end(), one.begin(), one.end());
    }
    batches.push_back(std::move(req));
  }
  size_t next = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    c.readAll(batches[next], outstanding);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    next = (next + 1) % batches.size();
  }
  const double gets = static_cast<double>(state.iterations()) * outstanding;
  state.SetItemsProcessed(static_cast<int64_t>(gets));
  state.counters["gets_per_s"] = gets / seconds;
  if (outstanding == 1) state.counters["latency_us"] = seconds / gets * 1e6;
}
BENCHMARK(getsOneClient)
    ->ArgNames({"type", "in_flight", "channels"})
    ->ArgsProduct({{6 /* DOUBLE */, 2 /* FLOAT */, 0 /* STRING */, 1 /* SHORT */,
                    20 /* TIME_DOUBLE */},
                   {1, 64},
                   {1, 10000}})
    ->UseRealTime();

// Counts the client writes that reached a channel, and how many times the
// burst's last value did.
class countingHandler : public channels::channel::ServiceHandler {
 public:
  explicit countingHandler(float last) : m_last(last) {}
  void serviceSet(KELChannelX5<VantorDDS::PropertyValue>& c) override {
    m_count.fetch_add(1, std::memory_order_relaxed);
    if (c.setPoint().floatValue() == m_last) m_lasts.fetch_add(1, std::memory_order_release);
  }
  long count() const { return m_count.load(); }
  long lasts() const { return m_lasts.load(std::memory_order_acquire); }

 private:
  const float m_last;
  std::atomic<long> m_count{0};
  std::atomic<long> m_lasts{0};
};

// Puts without an answer as a timing client makes them: a burst of WRITEs of
// one channel and a get behind them, whose answer says the server has taken
// them all from its socket (puts_per_s); and the rate until the channel has
// been given the last of them (applied_per_s; plain puts still waiting
// collapse into the latest, so applied counts the writes that reached the
// channel).
void asyncPuts(benchmark::State& state) {
  const int burst = static_cast<int>(state.range(0));
  Served s(1, 10, "analog_out_");
  countingHandler applied(static_cast<float>(burst - 1));
  s.updated[0]->addServiceHandler(&applied);
  Client c(s.port());
  const uint32_t sid = c.create("ch", 1)[0];
  std::vector<uint8_t> puts;
  for (int i = 0; i < burst; ++i) {
    std::vector<uint8_t> value(8, 0);
    const double v = i;
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int k = 0; k < 8; ++k) value[static_cast<size_t>(k)] = uint8_t(bits >> (56 - 8 * k));
    const std::vector<uint8_t> m = testkit::message(cmdWrite, 6 /* DOUBLE */, 1, sid, 0, value);
    puts.insert(puts.end(), m.begin(), m.end());
  }
  const std::vector<uint8_t> get = Client::reads(sid, 6, 1);
  puts.insert(puts.end(), get.begin(), get.end());
  double taken = 0, done = 0;
  for (auto _ : state) {
    const long before = applied.lasts();
    const auto t0 = std::chrono::steady_clock::now();
    c.readAll(puts, 1);
    taken += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    while (applied.lasts() == before) std::this_thread::yield();
    done += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double n = static_cast<double>(state.iterations()) * burst;
  state.counters["puts_per_s"] = n / taken;
  state.counters["applied_per_s"] = n / done;
  state.counters["reached_channel"] = static_cast<double>(applied.count()) / state.iterations();
  s.updated[0]->removeServiceHandlers();
}
BENCHMARK(asyncPuts)->ArgName("burst")->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1000 channels that do not change and no client: the pump waits for work.
void idleServer(benchmark::State& state) {
  const double seconds = 5.0;
  for (auto _ : state) {
    Served s(kChannels);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // settled
    const uint64_t passes0 = s.cas->passes();
    const double cpu0 = processCpu();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["server_cpu_pct"] = 100.0 * (processCpu() - cpu0) / wall;
    state.counters["passes_per_s"] = static_cast<double>(s.cas->passes() - passes0) / wall;
  }
}
BENCHMARK(idleServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A device beside the server on a small machine: the process on one core,
// a device thread (time-sharing, as the server's device threads are) posts
// readings of 100 channels every 10 ms, one client subscribed to them, while
// another client floods the server with gets (flood 1) or not (flood 0). The
// clients run on another core. Counters: how late the device's posts come
// against their schedule (late_p50_us, late_p99_us, late_max_us), the gets
// answered per second, and the share of samples (every 10 ms) in which the
// thread that answers clients ran in real time (realtime_pct).
constexpr int kPostedChannels = 100;
constexpr auto kPeriod = std::chrono::milliseconds(10);

// Runs the calling thread (and the threads it makes from now on) on one CPU.
void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

// Threads of this process running first in, first out (real-time).
int realTimeThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 41 && fields >> field; ++i) {
    }
    if (field == std::to_string(SCHED_FIFO)) ++n;
  }
  return n;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void devicePostsBesideAGetFlood(benchmark::State& state) {
  const bool flood = state.range(0) != 0;
  const double seconds = 5.0;
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  for (auto _ : state) {
    // The server's threads share the last CPU; the clients take another.
    pinTo(cpus - 1);
    Served s(kPostedChannels);
    std::atomic<bool> run{true};
    std::atomic<long> answered{0};
    std::thread clients([&] {
      pinTo(0);
      cabench::MonitorReaders readers(s.port(), "ch", kPostedChannels, 1);
      Client c(s.port());
      const std::vector<uint32_t> sids = c.create(std::vector<std::string>(1, "ch0"));
      std::vector<uint8_t> burst;
      for (int k = 0; k < 256; ++k) {
        const std::vector<uint8_t> one = Client::reads(sids[0], 6 /* DOUBLE */, 1);
        burst.insert(burst.end(), one.begin(), one.end());
      }
      // Answers drained until the last burst went.
      std::atomic<bool> draining{true};
      std::thread drain([&] {
        std::vector<uint8_t> sink(1 << 16);
        while (draining.load()) {
          const ssize_t n = ::recv(c.fd(), sink.data(), sink.size(), MSG_DONTWAIT);
          if (n > 0) answered.fetch_add(n / 24);  // a DBR_DOUBLE answer: 24 bytes
        }
      });
      while (flood && run.load()) c.send(burst);
      while (run.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      draining = false;
      drain.join();
      readers.stop();
    });
    // The device: time-sharing, on the server's CPU.
    std::vector<double> late;
    int samples = 0, realTime = 0;
    float value = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto next = t0 + std::chrono::milliseconds(500);  // the clients connected
    std::this_thread::sleep_until(next);
    const long answered0 = answered.load();
    const auto measured = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - measured < std::chrono::duration<double>(seconds)) {
      next += kPeriod;
      std::this_thread::sleep_until(next);
      late.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - next)
              .count());
      value += 1;
      for (auto& c : s.updated) c->update(value);
      ++samples;
      realTime += realTimeThreads() > 0 ? 1 : 0;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - measured).count();
    const long gets = answered.load() - answered0;
    run = false;
    clients.join();
    state.counters["late_p50_us"] = percentile(late, 0.5);
    state.counters["late_p99_us"] = percentile(late, 0.99);
    state.counters["late_max_us"] = percentile(late, 1.0);
    state.counters["gets_per_s"] = static_cast<double>(gets) / wall;
    state.counters["realtime_pct"] = 100.0 * realTime / std::max(1, samples);
  }
}
BENCHMARK(devicePostsBesideAGetFlood)
    ->ArgNames({"flood"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
