// The device service's loop-message relay (procedure 256) in round trips per
// second: a libtirpc client, our service, the caller's host node and a node
// that answers at once, beside libtirpc's NULL call on the same service as
// the floor of any round trip.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <memory>
#include <vector>

#include "KELHardware.h"
#include "KELLoopMessage.h"
#include "KELRPCHost.h"
#include "TirpcDevice.h"
#include "TirpcNet.h"
#include "rpc/KELDeviceService.h"

using namespace KEL_RPC;

namespace {

class Answering : public KELHardware {
 public:
  Answering() : KELHardware("node", KEL_Q13, 0, nullptr, nullptr) {}
  void MessagingLoop() override {}
  bool StartUp() override { return true; }
  bool ProcessOutMessage(KELLoopOutMessage* message) override {
    auto* command = static_cast<KELLoopOutMessage9Bit*>(message);
    unsigned char payload = static_cast<unsigned char>(command->GetCommand() + 1);
    auto* reply = new KELLoopInMessage9Bit(0x01, &payload, 1, command);
    if (!message->GetSource()->ProcessInMessage(reply)) delete reply;
    return true;
  }
  bool ProcessInMessage(KELLoopInMessage*) override { return false; }
  KEL_Error dataByType(DeviceData*, unsigned*) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData*) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes) override { return false; }
  bool operator==(const DeviceID&) const override { return false; }
  DeviceID deviceID() override { return DeviceID{}; }
  KELLoopOutMessage* GetLoopOutMessage(KELHardware*, unsigned char, unsigned char, const char*,
                                       const unsigned char*, unsigned, KELMessageType,
                                       KELMessagePriority) override {
    return nullptr;
  }
};

class RelayBackend : public DeviceServiceBackend {
 public:
  Answering node;
  KELRPCHost host{"127.0.0.1", "bench", nullptr, KEL_RPCHost};
  bool Call(uint32_t, const DeviceServiceArgs&, KEL_Return*, bool*) override { return false; }
  bool AnnounceAll(const XMLNode&, KEL_Return*, bool*) override { return false; }
  bool Discover(uint32_t, KEL_Return*, bool*) override { return false; }
  bool GetRegisterContents(uint32_t, const RegisterContents&,
                           std::vector<RegisterValue>*) override {
    return false;
  }
  Relay FindRelay(uint32_t, uint32_t, unsigned char, unsigned char) override {
    Relay relay;
    relay.device = &node;
    relay.destination = &node;
    relay.host = &host;
    return relay;
  }
};

// A command of loop 1, address 3, 16 payload bytes.
std::vector<uint8_t> command() {
  std::vector<uint8_t> b = {1, 3, 0x20, 0, 7, 0, 0, 0, 16, 0, 0, 0};
  b.resize(12 + 16, 0x55);
  uint16_t sum = 0;
  for (uint8_t x : b) sum = static_cast<uint16_t>(sum + x);
  b.push_back(static_cast<uint8_t>(sum));
  b.push_back(static_cast<uint8_t>(sum >> 8));
  return b;
}

template <typename F>
void withService(benchmark::State& state, F&& body) {
  RelayBackend backend;
  DeviceServiceBackend* previous = SetDeviceServiceBackend(&backend);
  std::shared_ptr<DeviceService> service = deviceService();
  service->SetPortmapRequired(false);
  if (!service->Configure() || !service->RunAsync()) {
    state.SkipWithError("service did not start");
  } else {
    body(ntohs(service->ServerPortTCP()));
  }
  service->Stop();
  service->Shutdown();
  SetDeviceServiceBackend(previous);
}

void BM_RelayRoundTrip(benchmark::State& state) {
  withService(state, [&](uint16_t port) {
    void* client = dev_bench_open(port);
    const std::vector<uint8_t> bytes = command();
    for (auto _ : state) {
      if (dev_bench_loop(client, 1, bytes.data(), static_cast<uint32_t>(bytes.size())) != 0) {
        state.SkipWithError("relay failed");
        break;
      }
    }
    dev_bench_close(client);
    state.SetItemsProcessed(state.iterations());
  });
}
BENCHMARK(BM_RelayRoundTrip)->UseRealTime();

// The floor: libtirpc's NULL call on the same service.
void BM_RelayFloorNullCall(benchmark::State& state) {
  withService(state, [&](uint16_t port) {
    void* client = peer_bench_open(port, kDeviceServiceProgram, kDeviceServiceVersion);
    for (auto _ : state) {
      if (peer_bench_null(client) != 0) {
        state.SkipWithError("call failed");
        break;
      }
    }
    peer_bench_close(client);
    state.SetItemsProcessed(state.iterations());
  });
}
BENCHMARK(BM_RelayFloorNullCall)->UseRealTime();

}  // namespace
