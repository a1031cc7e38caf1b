// Samples per second reaching a host observer from one simulated device:
// devctl/x5device serves the device with its simulator in a namespace
// of its own (with rpcbind); the host's node of the model subscribes to the
// samples at the given period, is prepared (a configuration, say), initiates,
// and its observer counts what arrives. Beside the rate: the host process's
// CPU time per sample and as a share of one core.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "KELSystem.h"
#include "NetNamespace.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"

namespace x5samples {

inline double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// The description of one device of the model, as the device or as the host
// sees it.
inline std::string Description(const char* type, bool device) {
  char element[200];
  std::snprintf(element, sizeof element,
                "<loopcontroller type='%s' name='d' ip='127.0.0.1' sn='0000008001'%s/>", type,
                device ? " localhost='true'" : "");
  return std::string("<system><hosts><host ip='127.0.0.1' name='host'") +
         (device ? "/>" : " localhost='true'/>") + "</hosts><loopcontrollers>" + element +
         "</loopcontrollers></system>";
}

// Model: the host node's class; App: its observer, with an atomic counter
// `samples` its sample handler increments.
template <class Model, class App>
struct Rig {
  // prepare runs on the connected node before Initiate; false fails the rig.
  Rig(const char* type, KEL_DataTypes dataType, UpdateRates rate,
      const std::function<bool(Model&)>& prepare = nullptr) {
    if (!ns.ok()) {
      error = NetNamespace::unavailable();
      return;
    }
    ns.exec("ip link set lo up");
    rpcbind = std::make_unique<Rpcbind>(ns);
    rpcbind->serving();
    const std::string devicePath = (dir.path() / "device.xml").string();
    const std::string hostPath = (dir.path() / "host.xml").string();
    std::ofstream(devicePath) << Description(type, true);
    std::ofstream(hostPath) << Description(type, false);
    device =
        std::make_unique<testsupport::X5DeviceProcess>(ns.name(), devicePath, dir.path().string());
    if (!device->WaitReady(nullptr)) {
      error = "the device did not start";
      return;
    }
    ns.within([&] {
      system = std::make_unique<KELSystem>();
      if (!system->LoadSystem(hostPath.c_str())) return;
      node = dynamic_cast<Model*>(system->GetHardware("d"));
      if (!node) return;
      node->setApplicationSubscriber(&counter);
      node->AddSubscription({dataType, rate});
      if (!system->StartSystem()) node = nullptr;
    });
    for (int i = 0; i < 500 && node && !node->isConnected(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    KEL_Return added;
    if (!node || !node->AddHostToUpdateList(&added) || added.Status != 0 ||
        (prepare && !prepare(*node)) || node->Initiate() != 0)
      error = std::string("the host's ") + type + " did not connect";
  }
  ~Rig() {
    if (node) node->Abort();
    if (system) system->StopSystem();
  }
  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::unique_ptr<KELSystem> system;
  Model* node = nullptr;
  App counter;
  std::string error;
};

// One iteration: 100 samples at the host.
template <class Model, class App>
void Measure(benchmark::State& state, Rig<Model, App>& rig) {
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

}  // namespace x5samples
