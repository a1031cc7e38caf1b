// The simulated installation (config/installation*.xml): x5device and
// ostroserver as processes in a network namespace of their own with rpcbind.
// Channel updates per second from the simulated devices to four Channel
// Access clients, with the CPU seconds of each process per million updates;
// and the start-up time, from starting the device program to the first
// value of a board's channel at a client.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CaBenchClient.h"
#include "NetNamespace.h"
#include "ProcessCpu.h"
#include "Rpcbind.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The channels the clients monitor: the moving readings and the IDevices
// they feed.
const std::vector<std::string> kMonitored = {
    "y8_in1",   "y8_in2",      "y8_sum",       "gauge_state", "pid_out",       "q77_current",
    "r14_in1",  "qd9_current", "qd9_triggers", "l6_adc1",     "l6_field1",     "r36_current1",
    "r36_data", "r88x_data",   "y2_in1",       "p66_neg3",    "k93_interlocks"};
// Boards and devices whose readings run once initiated.
const std::vector<std::string> kInitiated = {"y2_initiate",  "y8_initiate", "r14_initiate",
                                             "qd9_initiate", "l6_initiate", "r36_initiate"};

using benchcpu::processCpu;

// The first element of a TIME_DOUBLE event (status, severity, stamp, pad,
// then the value).
double firstValue(const uint8_t* payload) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | payload[16 + i];
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

struct Installation {
  Installation() {
    if (!ns.ok()) {
      error = NetNamespace::unavailable();
      return;
    }
    ns.exec("ip link set lo up");
    rpcbind = std::make_unique<Rpcbind>(ns);
    rpcbind->serving();
    const fs::path config = fs::path(OSTRO_SOURCE_DIR) / "config";
    fs::create_directories(dir.path() / "flash");
    fs::copy_file(config / "installation.xml", dir.path() / "installation.xml");
    port = cabench::serveOnLoopback();

    const auto start = Clock::now();
    device = std::make_unique<testsupport::X5DeviceProcess>(
        ns.name(), (config / "installation-devices.xml").string(), (dir.path() / "flash").string());
    if (!device->WaitReady(nullptr)) {
      error = "the device program did not start";
      return;
    }
    ns.within([&] {
      server = std::make_unique<enginetest::ServerProcess>(
          dir.path(), std::vector<std::string>{(dir.path() / "installation.xml").string()});
    });
    if (!server->waitForLine("Vantor system successfully started")) {
      error = "the server did not start";
      return;
    }
    ns.within([&] { client = std::make_unique<cabench::Client>(port); });
    // The Q77's current once its board runs: the device, the server, the
    // device manager's restore and the wire's initiate have all happened.
    const std::vector<uint32_t> sids = client->create({"q77_current"});
    client->subscribe(sids);
    bool live = false;
    const auto end = start + std::chrono::seconds(120);
    client->read([&](const ca::Header& h, const uint8_t* payload) {
      if (h.command == ca::cmdEventAdd && h.count >= 1) {
        const double v = firstValue(payload);
        live = v != 0 && v != -30000;
      }
      return !live && Clock::now() < end;
    });
    if (!live) {
      error = "no value of the Q77 reached a client";
      return;
    }
    startup = std::chrono::duration<double>(Clock::now() - start).count();
  }

  // Writes 1 to each initiate channel, as a client would.
  void initiate() {
    const std::vector<uint32_t> sids = client->create(kInitiated);
    for (size_t i = 0; i < sids.size(); ++i) {
      std::vector<uint8_t> one(8, 0);
      ca::put32(&one[0], 1);
      client->send(testkit::message(ca::cmdWrite, 5, 1, sids[i], static_cast<uint32_t>(i), one));
    }
  }

  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  uint16_t port = 0;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::unique_ptr<enginetest::ServerProcess> server;
  std::unique_ptr<cabench::Client> client;
  double startup = 0;
  std::string error;
};

// One iteration: one second of updates reaching the four clients.
void BM_InstallationUpdatesToFourClients(benchmark::State& state) {
  Installation rig;
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  rig.initiate();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  rig.initiate();  // a write made before a board connected is lost
  std::unique_ptr<cabench::MonitorReaders> readers;
  rig.ns.within(
      [&] { readers = std::make_unique<cabench::MonitorReaders>(rig.port, kMonitored, 4); });
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const long first = readers->events();
  const double deviceCpu = processCpu(rig.device->pid());
  const double serverCpu = processCpu(rig.server->pid());
  const auto wall = Clock::now();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::seconds(1));
  const double seconds = std::chrono::duration<double>(Clock::now() - wall).count();
  const long updates = readers->events() - first;
  const double million = static_cast<double>(updates) / 1e6;
  readers->stop();

  state.SetItemsProcessed(updates);
  state.counters["updates_per_s"] = seconds > 0 ? static_cast<double>(updates) / seconds : 0.0;
  state.counters["x5device_cpu_s_per_M"] =
      million > 0 ? (processCpu(rig.device->pid()) - deviceCpu) / million : 0.0;
  state.counters["ostroserver_cpu_s_per_M"] =
      million > 0 ? (processCpu(rig.server->pid()) - serverCpu) / million : 0.0;
}
BENCHMARK(BM_InstallationUpdatesToFourClients)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One iteration: a whole installation started, up to a client's first value.
void BM_InstallationStartUp(benchmark::State& state) {
  for (auto _ : state) {
    Installation rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    state.SetIterationTime(rig.startup);
  }
}
BENCHMARK(BM_InstallationStartUp)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
