// Channel Access server layer: monitor events per second to one and to four
// clients for 1000 channels updated at 100 Hz (with the pump thread's CPU
// time), and gets per second from one client. Clients are bare sockets on
// loopback, so that the numbers are the server's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CaBenchClient.h"
#include "ValuePV.h"
#include "communication/ca/casdef.h"

using namespace ca;
using cabench::Client;

namespace {

class BenchServer : public caServer {
 public:
  explicit BenchServer(int n) {
    for (int i = 0; i < n; ++i)
      pvs.push_back(
          std::make_unique<testsupport::ValuePV>("bench:" + std::to_string(i), aitEnumFloat64));
  }
  pvExistReturn pvExistTest(const casCtx&, const char* name) override {
    return index(name) >= 0 ? pverExistsHere : pverDoesNotExistHere;
  }
  pvAttachReturn pvAttach(const casCtx&, const char* name) override {
    int i = index(name);
    if (i < 0) return S_casApp_pvNotFound;
    return *pvs[static_cast<size_t>(i)];
  }
  int index(const char* name) const {
    if (std::strncmp(name, "bench:", 6) != 0) return -1;
    int i = std::atoi(name + 6);
    return i >= 0 && i < static_cast<int>(pvs.size()) ? i : -1;
  }
  std::vector<std::unique_ptr<testsupport::ValuePV>> pvs;
};

// The server with its pump thread, pumped as the adapter does (one
// non-blocking pass every millisecond) or waiting in the pass for activity.
struct Running {
  explicit Running(int channels, bool waitInPass = false) {
    cabench::serveOnLoopback();
    server = std::make_unique<BenchServer>(channels);
    pump = std::thread([this, waitInPass] {
      while (run.load()) {
        if (waitInPass) {
          fileDescriptorManager.process(0.05);
        } else {
          fileDescriptorManager.process(0.0);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }
  ~Running() {
    run = false;
    pump.join();
    server.reset();
  }
  // CPU seconds the pump thread has used so far.
  double pumpCpu() { return cabench::threadCpu(pump.native_handle()); }
  std::unique_ptr<BenchServer> server;
  std::atomic<bool> run{true};
  std::thread pump;
};

void monitorEvents(benchmark::State& state) {
  const int channels = 1000;
  const int clients = static_cast<int>(state.range(0));
  const double seconds = 3.0;
  for (auto _ : state) {
    Running r(channels);
    const uint16_t port = static_cast<uint16_t>(r.server->tcpPort());
    cabench::MonitorReaders readers(port, "bench:", channels, clients);
    const double cpu0 = r.pumpCpu();
    const auto t0 = std::chrono::steady_clock::now();
    long posted = 0;
    double value = 0;
    auto next = t0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds)) {
      value += 1;
      for (auto& pv : r.server->pvs) pv->updateNumber(value, epicsTime::getCurrent());
      posted += channels;
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = r.pumpCpu() - cpu0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // in flight
    readers.stop();
    state.counters["events_per_s"] = static_cast<double>(readers.events()) / wall;
    state.counters["posted_per_s"] = static_cast<double>(posted) / wall;
    state.counters["delivered_ratio"] =
        static_cast<double>(readers.events()) / static_cast<double>(posted * clients);
    state.counters["pump_cpu_pct"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(monitorEvents)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void getsOneClient(benchmark::State& state) {
  Running r(1, state.range(1) != 0);
  Client c(static_cast<uint16_t>(r.server->tcpPort()));
  const uint32_t sid = c.create("bench:", 1)[0];
  const int outstanding = static_cast<int>(state.range(0));
  const std::vector<uint8_t> req = Client::reads(sid, 6 /* DOUBLE */, outstanding);
  for (auto _ : state) c.readAll(req, outstanding);
  state.SetItemsProcessed(state.iterations() * outstanding);
}
// One get at a time (round trips) and 64 in flight; pumped every 1 ms (0) or
// waiting for activity inside the pass (1).
BENCHMARK(getsOneClient)
    ->ArgNames({"in_flight", "wait_in_pass"})
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->UseRealTime();

}  // namespace
