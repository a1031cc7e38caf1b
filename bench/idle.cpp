// What an installation costs while nothing moves: the CPU of x5device and
// ostroserver, each as a percentage of one core over a fixed window, for
// generated installations of 8, 32 and 160 simulated loop boards (behind one
// K93, 16 to a loop) and of 1, 8 and 32 networked devices, and for the
// simulated installation of config/ (make run-installation), with no client
// connected and nothing initiated. Both programs run in a network namespace
// of their own with rpcbind, started the way the installation benchmark
// starts them; the window opens once the server has started and settled.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "ProcessCpu.h"
#include "Rpcbind.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"

namespace {

namespace fs = std::filesystem;

constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kWindow = std::chrono::seconds(5);

using benchcpu::processCpu;

// Every simulated model but two that are never idle: the P66's simulator
// sends its inputs from its creation, and the Q77's wire starts its
// acquisition and subscribes its samples, each 1000 a second.
const char* const kBoardTypes[] = {"Y2", "Y8", "R14", "QD9", "L3", "L6"};
constexpr int kBoardTypeCount = sizeof kBoardTypes / sizeof kBoardTypes[0];

// One K93 with `boards` simulated boards, 16 to a loop. The device program
// gets the loop controller as its own; the server the same boards, without
// channels: nothing is subscribed.
void boardDescriptions(int boards, std::string* device, std::string* server) {
  std::string loops;
  for (int first = 0, loop = 1; first < boards; first += 16, ++loop) {
    loops += "<loop number=\"" + std::to_string(loop) + "\" name=\"loop" + std::to_string(loop) +
             "\"><boards>";
    for (int b = first; b < boards && b < first + 16; ++b)
      loops += std::string("<board type=\"") + kBoardTypes[b % kBoardTypeCount] + "\" name=\"b" +
               std::to_string(b) + "\" address=\"" + std::to_string(b - first) + "\"/>";
    loops += "</boards></loop>";
  }
  *device =
      "<system><hosts><host ip=\"127.0.0.1\" name=\"server\"/></hosts><loopcontrollers>"
      "<loopcontroller type=\"K93\" name=\"k93\" ip=\"127.0.0.1\" sn=\"1000009301\" "
      "localhost=\"true\"><loops>" +
      loops + "</loops></loopcontroller></loopcontrollers></system>";
  *server =
      "<system type=\"vantor\"><hosts><host ip=\"127.0.0.1\" name=\"server\" localhost=\"true\"/>"
      "</hosts><loopcontrollers><loopcontroller type=\"K93\" name=\"k93\" ip=\"127.0.0.1\" "
      "sn=\"1000009301\" timeout=\"2000\"><loops>" +
      loops + "</loops></loopcontroller></loopcontrollers></system>";
}

const char* const kDeviceTypes[] = {"R36", "Q51", "Q85", "J84", "K71", "R88X"};

// `count` networked devices of the simulated models in turn, each with a
// serial number of its own.
void deviceDescriptions(int count, std::string* device, std::string* server) {
  std::string own, hosted;
  for (int i = 0; i < count; ++i) {
    char sn[16];
    std::snprintf(sn, sizeof sn, "10000%05d", 100 + i);
    const std::string common = std::string("type=\"") + kDeviceTypes[i % 6] + "\" name=\"d" +
                               std::to_string(i) + "\" ip=\"127.0.0.1\" sn=\"" + sn + "\"";
    own += "<loopcontroller " + common + " localhost=\"true\"/>";
    hosted += "<loopcontroller " + common + " timeout=\"2000\"/>";
  }
  *device = "<system><hosts><host ip=\"127.0.0.1\" name=\"server\"/></hosts><loopcontrollers>" +
            own + "</loopcontrollers></system>";
  *server =
      "<system type=\"vantor\"><hosts><host ip=\"127.0.0.1\" name=\"server\" localhost=\"true\"/>"
      "</hosts><loopcontrollers>" +
      hosted + "</loopcontrollers></system>";
}

struct Rig {
  Rig(const std::string& deviceXml, const std::string& serverXml) {
    if (!ns.ok()) {
      error = NetNamespace::unavailable();
      return;
    }
    ns.exec("ip link set lo up");
    rpcbind = std::make_unique<Rpcbind>(ns);
    rpcbind->serving();
    fs::create_directories(dir.path() / "flash");
    std::ofstream(dir.path() / "devices.xml") << deviceXml;
    std::ofstream(dir.path() / "system.xml") << serverXml;
    device = std::make_unique<testsupport::X5DeviceProcess>(
        ns.name(), (dir.path() / "devices.xml").string(), (dir.path() / "flash").string());
    if (!device->WaitReady(nullptr)) {
      error = "the device program did not start";
      return;
    }
    ns.within([&] {
      server = std::make_unique<enginetest::ServerProcess>(
          dir.path(), std::vector<std::string>{(dir.path() / "system.xml").string()});
    });
    if (!server->waitForLine("Vantor system successfully started")) error = "the server did not start";
  }

  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::unique_ptr<enginetest::ServerProcess> server;
  std::string error;
};

// One iteration: the window. Counters: each program's share of a core in
// per cent, and the two together per board or device.
void measure(benchmark::State& state, const std::string& deviceXml, const std::string& serverXml,
             int units) {
  Rig rig(deviceXml, serverXml);
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  std::this_thread::sleep_for(kSettle);
  double device = 0, server = 0, seconds = 0;
  for (auto _ : state) {
    const double d0 = processCpu(rig.device->pid());
    const double s0 = processCpu(rig.server->pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    device += processCpu(rig.device->pid()) - d0;
    server += processCpu(rig.server->pid()) - s0;
  }
  state.counters["x5device_pct"] = 100 * device / seconds;
  state.counters["ostroserver_pct"] = 100 * server / seconds;
  state.counters["pct_per_unit"] = 100 * (device + server) / seconds / units;
}

void BM_IdleBoards(benchmark::State& state) {
  std::string device, server;
  boardDescriptions(static_cast<int>(state.range(0)), &device, &server);
  measure(state, device, server, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_IdleBoards)->Arg(8)->Arg(32)->Arg(160)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

void BM_IdleDevices(benchmark::State& state) {
  std::string device, server;
  deviceDescriptions(static_cast<int>(state.range(0)), &device, &server);
  measure(state, device, server, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_IdleDevices)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kSecond);

// The installation of make run-installation: 8 boards and 7 devices.
void BM_IdleInstallation(benchmark::State& state) {
  const fs::path config = fs::path(OSTRO_SOURCE_DIR) / "config";
  auto read = [](const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  measure(state, read(config / "installation-devices.xml"), read(config / "installation.xml"), 15);
}
BENCHMARK(BM_IdleInstallation)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
