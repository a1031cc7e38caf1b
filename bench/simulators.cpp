// X5 simulators: periodic data messages built and delivered per second by
// each model's simulator (delivered through the device's own in-message
// path), and the CPU of one fake real-time pass over eight simulated devices
// (status word applied to the device, then the data step, as the
// device-resident server's pass does it, without its 1 ms sleep).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Device_Sim.h"
#include "KELDeviceX5.h"
#include "KELLoopMessage.h"

namespace {

// A device that receives without a messaging thread and counts.
class SinkDevice : public KELDeviceX5 {
 public:
  explicit SinkDevice(KELDeviceTypes type)
      : KELDeviceX5("127.0.0.1", "bench", type, 0, nullptr, nullptr) {}
  ~SinkDevice() override { Shutdown(); }
  void MessagingLoop() override {}
  bool StartUp() override { return true; }
  void DoProcessInMessage(KELLoopInMessage* message) override {
    ++received;
    KELDeviceX5::DoProcessInMessage(message);
  }
  int64_t received = 0;
};

struct Model {
  const char* name;
  KELDeviceTypes type;
};

const Model kModels[] = {{"R36", KEL_R36}, {"R88X", KEL_R88X}, {"Q51", KEL_Q51}, {"Q85", KEL_Q85},
                         {"K93", KEL_K93}, {"K71", KEL_K71},   {"J84", KEL_J84}};

void BM_SimulatorData(benchmark::State& state, KELDeviceTypes type) {
  SinkDevice device(type);
  std::unique_ptr<Device_Sim> sim(Device_Sim::Create(&device));
  if (!sim) {
    state.SkipWithError("no simulator linked in for this model");
    return;
  }
  sim->Start();
  for (auto _ : state) sim->ProcessData();
  state.SetItemsProcessed(device.received);  // messages per second
}

// Eight started devices, the models that are linked in taken in turn.
void BM_FakeRealTimePassEightDevices(benchmark::State& state) {
  std::vector<std::unique_ptr<SinkDevice>> devices;
  std::vector<std::unique_ptr<Device_Sim>> sims;
  std::string label;
  for (unsigned i = 0; sims.size() < 8 && i < 8 * (sizeof kModels / sizeof kModels[0]); ++i) {
    const Model& model = kModels[i % (sizeof kModels / sizeof kModels[0])];
    auto device = std::make_unique<SinkDevice>(model.type);
    std::unique_ptr<Device_Sim> sim(Device_Sim::Create(device.get()));
    if (!sim) continue;
    sim->Start();
    label += (label.empty() ? "" : ",") + std::string(model.name);
    devices.push_back(std::move(device));
    sims.push_back(std::move(sim));
  }
  if (sims.size() < 8) {
    state.SkipWithError("fewer than eight simulated devices");
    return;
  }
  for (auto _ : state) {
    for (size_t i = 0; i < sims.size(); ++i) {
      const uint32_t word = sims[i]->status();
      DeviceStatus status;
      status.status = word;
      status.state = static_cast<int32_t>(word >> 24);
      devices[i]->ProcessStatus(status);
      sims[i]->ProcessData();
    }
  }
  int64_t messages = 0;
  for (const auto& device : devices) messages += device->received;
  state.SetItemsProcessed(messages);
  state.SetLabel(label);
}

const bool kRegistered = [] {
  for (const Model& model : kModels)
    benchmark::RegisterBenchmark((std::string("BM_SimulatorData/") + model.name).c_str(),
                                 BM_SimulatorData, model.type);
  benchmark::RegisterBenchmark("BM_FakeRealTimePassEightDevices", BM_FakeRealTimePassEightDevices);
  return true;
}();

}  // namespace
