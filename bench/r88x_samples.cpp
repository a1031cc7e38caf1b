// R88X samples per second reaching a host observer from one simulated
// device: tests/support/x5device serves an R88X with its simulator in a
// namespace of its own (with rpcbind); the host's R88X node subscribes to
// the samples at the given period, initiates, and its observer counts what
// arrives. Beside the rate: the host process's CPU time per sample and as a
// share of one core.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "KELSystem.h"
#include "NetNamespace.h"
#include "R88X.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"

namespace {

class Counter : public R88XApplication {
 public:
  std::atomic<long> samples{0};

 protected:
  bool ProcessData(R88XData*) override {
    samples.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

const char kDevice[] = "<loopcontroller type='R88X' name='r' ip='127.0.0.1' sn='0000008001'%s/>";

std::string Description(bool device) {
  char element[160];
  std::snprintf(element, sizeof element, kDevice, device ? " localhost='true'" : "");
  return std::string("<system><hosts><host ip='127.0.0.1' name='host'") +
         (device ? "/>" : " localhost='true'/>") + "</hosts><loopcontrollers>" + element +
         "</loopcontrollers></system>";
}

struct Rig {
  explicit Rig(UpdateRates rate) {
    if (!ns.ok()) {
      error = NetNamespace::unavailable();
      return;
    }
    ns.exec("ip link set lo up");
    rpcbind = std::make_unique<Rpcbind>(ns);
    for (int i = 0; i < 200 && !ns.exec("rpcinfo -p 127.0.0.1"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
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
    ns.within([&] {
      system = std::make_unique<KELSystem>();
      if (!system->LoadSystem(hostPath.c_str())) return;
      r88x = dynamic_cast<R88X*>(system->GetHardware("r"));
      if (!r88x) return;
      r88x->setApplicationSubscriber(&counter);
      r88x->AddSubscription({R88X::kDataType, rate});
      if (!system->StartSystem()) r88x = nullptr;
    });
    for (int i = 0; i < 500 && r88x && !r88x->isConnected(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    KEL_Return added;
    if (!r88x || !r88x->AddHostToUpdateList(&added) || added.Status != 0 || r88x->Initiate() != 0)
      error = "the host's R88X did not connect";
  }
  ~Rig() {
    if (r88x) r88x->Abort();
    if (system) system->StopSystem();
  }
  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::unique_ptr<KELSystem> system;
  R88X* r88x = nullptr;
  Counter counter;
  std::string error;
};

// One iteration: 100 samples at the host.
void BM_R88XSamplesAtTheHost(benchmark::State& state) {
  Rig rig(static_cast<UpdateRates>(state.range(0)));
  if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
  // The first samples arrive before the measurement starts.
  for (int i = 0; i < 1000 && rig.counter.samples.load() < 10; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const long start = rig.counter.samples.load();
  const double cpu = CpuSeconds();
  const auto wall = std::chrono::steady_clock::now();
  long wanted = start;
  for (auto _ : state) {
    wanted += 100;
    while (rig.counter.samples.load() < wanted)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const long got = rig.counter.samples.load() - start;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
  const double used = CpuSeconds() - cpu;
  state.SetItemsProcessed(got);
  state.counters["host_cpu_us_per_sample"] = got ? used * 1e6 / static_cast<double>(got) : 0.0;
  state.counters["host_cpu_percent"] = seconds > 0 ? used * 100.0 / seconds : 0.0;
}
BENCHMARK(BM_R88XSamplesAtTheHost)
    ->Arg(KEL_Rate1ms)
    ->Arg(KEL_Rate10ms)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
