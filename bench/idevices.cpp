// Start-up of a description whose IDevices are all of a registered kind: the
// cost of building 1000 of them from their elements and binding their 4000
// channels to their sub-wires.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/engineX5.h"
#include "idevices/RuntimeIDeviceFactory.h"
#include "idevices/XMLAOIDevice.h"

using namespace interpreter_X5;

namespace {

// Two accept-and-echo wires and two published ones, as a small equipment kind.
class benchkind : public XMLAOIDevice {
 public:
  explicit benchkind(const XMLNode& node) : XMLAOIDevice(node) {
    addNewWire("analog_out_setpoint");
    addNewWire("digital_out_enable");
    addNewCustomWire("analog_in_state");
    addNewCustomWire("digital_in_fault");
  }
};

const RuntimeIDeviceFactory::Registration<benchkind> s_benchkind("bench_kind");

std::string description(int count) {
  std::string text = "<system type='vantor'><interpreter><devices>";
  for (int i = 0; i < count; ++i) {
    const std::string name = "k" + std::to_string(i);
    text += "<bench_kind name='" + name + "' type='bench_kind'><properties>" +
            "<property name='limit' value='5'/></properties><channels>";
    for (const char* wire :
         {"analog_out_setpoint", "digital_out_enable", "analog_in_state", "digital_in_fault"})
      text += "<channel name='" + name + "_" + wire + "' wire='" + wire + "'/>";
    text += "</channels></bench_kind>";
  }
  return text + "</devices></interpreter></system>";
}

// A stand-in for the hardware engine: IDevices and channels only.
class standin : public engineX5 {
 public:
  standin() : engineX5(ENGINE_VANTOR) {}
};

void BM_StartUp1000RegisteredIDevices(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "ostro-bench-XXXXXX").string();
  if (mkdtemp(&pattern[0]) == nullptr) abort();
  const std::filesystem::path dir = pattern;
  const std::filesystem::path path = dir / "system.xml";
  std::ofstream(path) << description(1000);
  engineX5::engineFactory(engineX5::ENGINE_VANTOR, [](const std::filesystem::path&, void*) {
    return std::shared_ptr<engineX5>(std::make_shared<standin>());
  });
  for (auto _ : state) {
    auto engine = engineX5::initialize(path, nullptr);
    benchmark::DoNotOptimize(engine.get());
    state.PauseTiming();
    setEngineLogHook(nullptr);
    engineX5::release();
    interpreterdevice::ideviceMap(idevicemap());
    engine.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartUp1000RegisteredIDevices)->Unit(benchmark::kMillisecond);

}  // namespace
