// Host updates and the device service's relay:
//  - full posts (105 items) per second from a device to 1 and 4 libtirpc
//    hosts that only decode, each answered by every host, beside a libtirpc
//    poster sending the same message to the same hosts;
//  - the loop-message relay (procedure 256) in round trips per second: a
//    libtirpc client, our service, the caller's host node and a node that
//    answers at once, beside libtirpc's NULL call on the same service.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <memory>
#include <thread>
#include <vector>

#include "KELDeviceX5.h"
#include "KELHardware.h"
#include "KELLoopMessage.h"
#include "KELRPCHost.h"
#include "TirpcDevice.h"
#include "TirpcHosts.h"
#include "TirpcNet.h"
#include "rpc/KELDeviceService.h"

using namespace KEL_RPC;

namespace {

// Answers inside the sender's own call: nothing is queued and no messaging thread runs, so the
// relay benchmark measures the service's path and not the node's delay.
class Answering : public KELHardware {
 public:
  Answering() : KELHardware("node", KEL_Q13, 0, nullptr, nullptr) {}
  void MessagingLoop() override {}
  bool StartUp() override { return true; }
  bool ProcessOutMessage(KELLoopOutMessage* message) override {
    auto* command = static_cast<KELLoopOutMessage9Bit*>(message);
    // The reply byte is derived from the command and wraps at eight bits: command 0x20 gives 0x21,
    // 0xFF gives 0x00.
    unsigned char payload = static_cast<unsigned char>(command->GetCommand() + 1);
    auto* reply = new KELLoopInMessage9Bit(0x01, &payload, 1, command);
    // An accepted reply belongs to the source from here on; only a refused one is still ours to
    // delete.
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

// Only FindRelay gives a useful answer; the other requests report failure. The node and host are
// members, and relays carry plain pointers to them, so this object has to outlive the service's
// use of it.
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
  // Ignores its arguments: whichever loop or address is asked for, the same node is both device
  // and destination.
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
  // A 12-byte header; its last four bytes hold the payload length, 16, low byte first. Change the
  // length here and in the resize below together.
  std::vector<uint8_t> b = {1, 3, 0x20, 0, 7, 0, 0, 0, 16, 0, 0, 0};
  b.resize(12 + 16, 0x55);
  uint16_t sum = 0;
  // Sums header and payload before the sum itself is appended. Here 59 + 16 * 85 = 1419 = 0x058B,
  // so 0x8B and then 0x05 follow, 30 bytes in all.
  for (uint8_t x : b) sum = static_cast<uint16_t>(sum + x);
  b.push_back(static_cast<uint8_t>(sum));
  b.push_back(static_cast<uint8_t>(sum >> 8));
  return b;
}

// Runs body against a live service on its TCP port, given in host byte order. If the start fails,
// body is never called, but the teardown below still runs.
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
  // Comes after the shutdown because the service may use the backend until then, and the backend
  // dies with this function.
  SetDeviceServiceBackend(previous);
}

// The connection and the message are made once, outside the timed loop, so an iteration is just
// one call and its answer.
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
    // Reached after a failed call too, and before withService stops the service.
    dev_bench_close(client);
    state.SetItemsProcessed(state.iterations());
  });
}
// Wall-clock time, since part of the work happens on threads other than the benchmark's, which its
// CPU time would leave out.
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

// A board behind the posting device: a u32 item for each scalar type.
class Board : public KELHardware {
 public:
  Board(KELHardware* parent, unsigned char address)
      : KELHardware("board", KEL_Q13, 0, parent, nullptr), m_address(address) {}
  // Shut down here, while Board's overrides are still in place; from the base destructor virtual
  // calls would no longer reach them.
  ~Board() override { Shutdown(); }
  void MessagingLoop() override {}
  bool StartUp() override { return true; }
  bool ProcessOutMessage(KELLoopOutMessage*) override { return false; }
  bool ProcessInMessage(KELLoopInMessage*) override { return false; }
  KEL_Error dataByType(DeviceData* data, unsigned* size) override {
    // The same four bytes whatever type was asked for, so items differ between boards but not
    // within one.
    data->value.ulong = m_address;
    *size = 4;
    return None;
  }
  KEL_Error returnDataByType(DeviceData*) override { return None; }
  // Claims a change every time; the check for 105 items per post relies on unchanged values being
  // sent again.
  bool dataTypeChanged(KEL_DataTypes) override { return true; }
  bool operator==(const DeviceID&) const override { return false; }
  DeviceID deviceID() override { return DeviceID{KEL_Q13, 1, m_address}; }
  KELLoopOutMessage* GetLoopOutMessage(KELHardware*, unsigned char, unsigned char, const char*,
                                       const unsigned char*, unsigned, KELMessageType,
                                       KELMessagePriority) override {
    return nullptr;
  }

 private:
  unsigned char m_address;
};

void BM_PostUpdate105(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  uint16_t ports[8];
  if (!hosts_start(hosts, ports)) {
    state.SkipWithError("hosts did not start");
    return;
  }
  hosts_set_decode_only(1);
  {
    KELDeviceX5 device("127.0.0.1", "bench", KEL_K93, 1, nullptr, nullptr);
    Board loop(&device, 0);
    // Declared after loop and device so that the boards, which point to their parent, are
    // destroyed first.
    std::vector<std::unique_ptr<Board>> boards;
    // 15 boards of 7 scalar types: 105 items, each due at 1 ms.
    const KEL_DataTypes types[] = {KEL_DataBool,  KEL_DataChar, KEL_DataUShort, KEL_DataShort,
                                   KEL_DataULong, KEL_DataLong, KEL_DataFloat};
    for (unsigned char b = 1; b <= 15; ++b) {
      boards.emplace_back(new Board(&loop, b));
      for (KEL_DataTypes type : types)
        device.AddSubscription(boards.back().get(), {type, KEL_Rate1ms});
    }
    std::vector<std::unique_ptr<KELRPCHost>> remote;
    for (int h = 0; h < hosts; ++h) {
      IPConfiguration config;
      config.address = htonl(INADDR_LOOPBACK);
      config.port = htons(ports[h]);
      config.netmask = htonl(0xFFFFFF00u);
      remote.emplace_back(new KELRPCHost(config, nullptr, KEL_RPCHost));
      remote.back()->setCommsTimeout(5000);
      // A skip set before the timed loop makes it run no iterations, while the cleanup after it
      // still takes place.
      if (!remote.back()->StartUp()) state.SkipWithError("host unreachable");
      device.AddSubscribedHost(remote.back().get());
    }
    // A post is done once every host answered it (each host's own thread
    // sends it).
    for (auto _ : state) {
      device.PostUpdate(KEL_Rate1ms);
      // Keeps one post in flight per host and makes an iteration last as long as the slowest host.
      // Yielding instead of sleeping adds no timer delay to the result.
      for (auto& host : remote)
        while (host->postsPending()) std::this_thread::yield();
    }
    uint32_t posts, messages, items;
    hosts_counts(0, &posts, &messages, &items);
    // Looks at the first host only: 3 posts must have brought 315 items. With no posts there is
    // nothing to check, and the counter below avoids dividing by zero.
    if (posts && items != 105 * posts) state.SkipWithError("a post did not carry 105 items");
    // The device was given plain pointers, so the hosts are taken off it before remote destroys
    // them.
    for (auto& host : remote) device.RemoveSubscribedHost(host.get());
    state.SetItemsProcessed(state.iterations());
    state.counters["items_per_post"] = posts ? double(items) / posts : 0;
  }
  // The block has closed by now, so the device and its host connections are gone before the hosts
  // themselves stop.
  hosts_set_decode_only(0);
  hosts_stop();
}
BENCHMARK(BM_PostUpdate105)->Arg(1)->Arg(4)->UseRealTime();

// The anchor: libtirpc's client posting the same 105 items to the same hosts.
void BM_TirpcPost105(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  uint16_t ports[8];
  if (!hosts_start(hosts, ports)) {
    state.SkipWithError("hosts did not start");
    return;
  }
  hosts_set_decode_only(1);
  std::vector<void*> posters;
  // Opened outside the timing. A failed open leaves a null entry, which the loops below test for.
  for (int h = 0; h < hosts; ++h) posters.push_back(hosts_bench_poster(ports[h], 105));
  for (auto _ : state)
    for (void* poster : posters)
      if (!poster || hosts_bench_post(poster) != 0) state.SkipWithError("post failed");
  for (void* poster : posters)
    if (poster) hosts_bench_close(poster);
  // One item per iteration whatever the number of hosts, as in BM_PostUpdate105, which keeps the
  // two rates comparable.
  state.SetItemsProcessed(state.iterations());
  hosts_set_decode_only(0);
  hosts_stop();
}
// The same host counts as the device's benchmark; both must stay within the 8 entries of ports.
BENCHMARK(BM_TirpcPost105)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace
