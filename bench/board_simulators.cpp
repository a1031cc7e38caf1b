// Simulated loop boards on a simulated device:
//  - data messages per second from sixteen simulated boards (two of each
//    model) on one device: the boards' part of the device server's fake
//    real-time pass called back to back, the boards' own threads taking the
//    messages (at most two passes behind);
//  - board command round trips per second from a host over procedure 256:
//    a host's Y8 driver asks GETVALUE of its board behind a simulated K93
//    (devctl/x5device in a namespace of its own, with rpcbind).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELDeviceX5_Server.h"
#include "KELLoop9Bit.h"
#include "KELSystem.h"
#include "NetNamespace.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"
#include "XMLNode.h"

namespace {

const char* const kModels[] = {"Y2", "Y8", "P66", "R14", "Q77", "QD9", "L3", "L6"};

class BenchK93 : public KELDeviceX5 {
 public:
  BenchK93(const char* ip, const char* name, KELHardware* parent, KELSystem* system)
      : KELDeviceX5(ip, name, KEL_K93, 10, parent, system) {}
  ~BenchK93() override { ClearSubDevices(); }
};
KELDeviceX5* CreateBenchK93(const char* ip, const char* name, KELHardware* parent,
                            KELSystem* system, unsigned, const XMLNode&) {
  return new BenchK93(ip, name, parent, system);
}
// The host's K93 until the model is linked in; a registered model wins.
const bool kBenchK93 = KELDeviceX5::RegisterModel({"K93", KEL_K93, &CreateBenchK93});

// The messages the boards' threads have taken (each board's in-message hook).
std::atomic<long> s_taken{0};
void Taken(KELLoopInMessage*) { s_taken.fetch_add(1, std::memory_order_relaxed); }

// A device that is this machine, not started (the benchmark runs its passes),
// with two boards of each model on loops 1 and 2, all running.
struct SixteenBoards {
  SixteenBoards() : device("127.0.0.1", "dev", nullptr, nullptr) {
    device.setThisDevice(true);
    server = dynamic_cast<KELDeviceX5_Server*>(device.implementation());
    for (unsigned char n = 1; n <= 2; ++n) {
      auto* loop = new KELLoop9Bit(n == 1 ? "loop1" : "loop2", n, &device, nullptr);
      device.AddSubDevice(loop, n - 1u);
      unsigned address = 1;
      for (const char* model : kModels) {
        const std::string text = std::string("<board type='") + model + "' name='" + model +
                                 std::to_string(n) + "' address='" + std::to_string(address) +
                                 "'/>";
        XMLNode element = XMLNode::parseString(text.c_str());
        KELHardware* created = KELBoard::CreateBoardFromXML(element, loop);
        auto* board = dynamic_cast<KELBoard*>(created);
        if (!board || !board->simulator() || !loop->AddSubDevice(board, address)) {
          delete created;
          continue;
        }
        board->SetMessageCallback(&Taken);
        board->StartUp();
        board->simulator()->Start();
        boards.push_back(board);
        ++address;
      }
    }
  }
  ~SixteenBoards() {
    for (KELBoard* board : boards) board->Shutdown();
  }
  BenchK93 device;
  KELDeviceX5_Server* server = nullptr;
  std::vector<KELBoard*> boards;
};

void BM_DataFromSixteenBoards(benchmark::State& state) {
  SixteenBoards rig;
  if (!rig.server || rig.boards.size() != 16)
    return state.SkipWithError("the sixteen simulated boards could not be made");
  long sent = 0;
  // Whatever the boards' start-up sent is taken before the first pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long start = s_taken.load();
  for (auto _ : state) {
    rig.server->RunBoardSimulators();
    sent += 16;
    while (s_taken.load() - start < sent - 32) std::this_thread::yield();
  }
  while (s_taken.load() - start < sent) std::this_thread::yield();
  state.SetItemsProcessed(sent);
  state.counters["boards"] = static_cast<double>(rig.boards.size());
}
BENCHMARK(BM_DataFromSixteenBoards)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------- over procedure 256

constexpr uint32_t kSerial = 1234567834;

std::string Description(bool device) {
  return std::string("<system><hosts><host ip='127.0.0.1' name='host'") +
         (device ? "/>" : " localhost='true'/>") +
         "</hosts><loopcontrollers><loopcontroller type='K93' name='dev' ip='127.0.0.1' sn='" +
         std::to_string(kSerial) + "'" + (device ? " localhost='true'" : "") +
         "><loops><loop number='1' name='loop1'><boards>"
         "<board type='Y8' name='y8' address='4'/></boards></loop></loops>"
         "</loopcontroller></loopcontrollers></system>";
}

// The namespace, rpcbind, the device and the host's system, made once.
struct OverTheWire {
  OverTheWire() {
    if (!ns.ok()) {
      error = NetNamespace::unavailable();
      return;
    }
    ns.exec("ip link set lo up");
    rpcbind = std::make_unique<Rpcbind>(ns);
    rpcbind->serving();
    const std::string devicePath = (dir.path() / "device.xml").string();
    const std::string hostPath = (dir.path() / "host.xml").string();
    std::ofstream(devicePath) << Description(true);
    std::ofstream(hostPath) << Description(false);
    device =
        std::make_unique<testsupport::X5DeviceProcess>(ns.name(), devicePath, dir.path().string());
    if (!device->WaitReady(nullptr)) {
      error = "the device did not start";
      return;
    }
    // The host's threads and sockets belong to the namespace.
    ns.within([&] {
      system = std::make_unique<KELSystem>();
      if (!system->LoadSystem(hostPath.c_str()) || !system->StartSystem()) return;
      auto* k93 =
          system->GetLoops().empty() ? nullptr : dynamic_cast<KELDeviceX5*>(system->GetLoops()[0]);
      board = k93 ? dynamic_cast<KELBoard*>(k93->GetBoard(1, 4)) : nullptr;
    });
    KEL_Return r;
    if (!board || !board->Connect(&r) || r.Status != 0) error = "the host's board did not connect";
  }
  ~OverTheWire() {
    if (system) system->StopSystem();
  }
  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::unique_ptr<KELSystem> system;
  KELBoard* board = nullptr;
  std::string error;
};

void BM_BoardCommandRoundTrips(benchmark::State& state) {
  OverTheWire rig;
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  unsigned char value[64];
  long failed = 0;
  for (auto _ : state) {
    KEL_Return r(value, KEL_DataNone, None);
    if (!rig.board->GetValue(&r) || r.Status != 0) ++failed;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_BoardCommandRoundTrips)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
