// Feeds arbitrary model commands to every X5 simulator that is linked in, the
// way the device-resident server hands them over, with its Initiate, Abort
// and real-time pass steps in between. The input is a sequence of commands:
//   byte 0: bits 0-2 the model (R36, Q51, J84, K93, K71, R88X, Q85; 7 wraps to
//           R36); bit 3 a data step after the command (a sweep step while the
//           simulator has a sweep); bit 4 Start before it; bit 5 Stop before it
//   byte 1: the command code; bytes 2-3: the payload length (little-endian)
//   then the payload (cut at the input's end).
#include <cstdint>
#include <memory>
#include <vector>

#include "Device_Sim.h"
#include "KELDeviceX5.h"
#include "KELLoopMessage.h"

namespace {

// Takes the simulators' replies and data and drops them.
class SinkDevice : public KELDeviceX5 {
 public:
  explicit SinkDevice(KELDeviceTypes type)
      : KELDeviceX5("127.0.0.1", "sink", type, 0, nullptr, nullptr) {}
  ~SinkDevice() override { Shutdown(); }
  void MessagingLoop() override {}
  bool StartUp() override { return true; }
  void DoProcessInMessage(KELLoopInMessage* message) override {
    KELLoopMessage::Message payload = message->GetData();
    if (payload.length > 4096) __builtin_trap();  // no record is this long
    if (payload.length && !payload.data) __builtin_trap();
    delete message;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const KELDeviceTypes kModels[] = {KEL_R36, KEL_Q51,  KEL_J84, KEL_K93,
                                           KEL_K71, KEL_R88X, KEL_Q85};
  const unsigned count = sizeof kModels / sizeof kModels[0];
  std::vector<std::unique_ptr<SinkDevice>> devices;
  std::vector<std::unique_ptr<Device_Sim>> sims;
  for (KELDeviceTypes type : kModels) {
    devices.emplace_back(new SinkDevice(type));
    sims.emplace_back(Device_Sim::Create(devices.back().get()));
  }
  size_t at = 0;
  while (at + 4 <= size) {
    const unsigned which = (data[at] & 7) % count;
    const bool step = (data[at] & 0x08) != 0;
    const bool start = (data[at] & 0x10) != 0;
    const bool stop = (data[at] & 0x20) != 0;
    const unsigned char code = data[at + 1];
    size_t length = data[at + 2] | static_cast<size_t>(data[at + 3]) << 8;
    at += 4;
    if (length > size - at) length = size - at;
    Device_Sim* sim = sims[which].get();
    const uint8_t* payload = length ? data + at : nullptr;
    at += length;
    if (!sim) continue;  // not linked in
    if (start) sim->Start();
    if (stop) sim->Stop();
    sim->ProcessOutMessage(new KELLoopOutMessage9Bit(
        nullptr, 0, 4, code, "fuzz", payload, static_cast<unsigned>(length),
        KEL_MessageControllerDevice, KEL_PriorityNormal));
    sim->status();
    if (step) {
      unsigned parameter = 0;
      if (sim->SweepParameter(&parameter))
        sim->Sweep(parameter);
      else
        sim->ProcessData();
    }
  }
  sims.clear();
  return 0;
}
