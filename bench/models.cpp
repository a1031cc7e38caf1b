// Synchronous K93 commands per second over loopback: a host-side K93 node
// calling a K93 that runs as this device in the same process (through the
// proxy, the model program and the device's server procedure; a 16-byte
// NVRAM read, which the device serves from registers emulated over files,
// as the device has no real-time side here to take interlock commands), beside
// libtirpc NULL calls between rpcgen's stubs and libtirpc NULL calls to the
// K93's own service. Runs inside a network namespace of its own with its own
// rpcbind (needs root and `ip netns`), as the device and the host find each
// other through the portmapper.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "K93.h"
#include "KELNvram.h"
#include "KELSystem.h"
#include "NetNamespace.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "TirpcModels.h"
#include "TirpcNet.h"
#include "XMLNode.h"
#include "osi/osiRegisters.h"
#include "rpc/KELRpcService.h"

namespace {

constexpr uint32_t kHash = 7001;

// The namespace, rpcbind, the device's system and the host's node, made
// once for every benchmark of the run.
struct Rig {
  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  KELSystem device;
  std::unique_ptr<KELDeviceX5> host;
  std::string error;

  Rig() {
    if (!ns.ok()) {
      error = NetNamespace::unavailable();
      return;
    }
    ns.exec("ip link set lo up");
    // This thread, and every thread it starts from now on, lives there.
    const int fd = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
      error = "cannot enter the namespace";
      return;
    }
    close(fd);
    rpcbind = std::make_unique<Rpcbind>(ns);
    rpcbind->serving();
    // The device's registers: an empty NVRAM and identity area.
    const std::string nvramPath = (dir.path() / "nvram").string();
    const std::string identityPath = (dir.path() / "identity").string();
    std::ofstream(nvramPath, std::ios::binary) << std::string(nvram::NVRAM_SIZE, '\0');
    std::ofstream(identityPath, std::ios::binary) << std::string(nvram::IDENTITY_SIZE, '\0');
    devctl::osi::SetRegisterEmulation(nvram::K93Emulation(nvramPath, identityPath, 0));
    const std::string path = (dir.path() / "device.xml").string();
    std::ofstream(path)
        << "<system><loopcontrollers><loopcontroller type='K93' name='dev' "
           "ip='127.0.0.1' sn='0000007001' localhost='true'/></loopcontrollers></system>";
    if (!device.LoadSystem(path.c_str()) || !device.StartSystem()) {
      error = "the device does not start";
      return;
    }
    host.reset(KELDeviceX5::CreateFromXML(
        XMLNode::parseString(
            "<loopcontroller type='K93' name='host' ip='127.0.0.1' sn='0000007001'/>",
            "loopcontroller"),
        nullptr));
    if (!host || !host->StartUp() || !host->isConnected()) error = "the host does not connect";
  }
  ~Rig() {
    if (host) host->Shutdown();
    device.StopSystem();
    devctl::osi::ClearRegisterEmulations();
  }
  uint16_t k93Port() {
    auto service = K93::Service();
    return service ? ntohs(service->ServerPortTCP()) : 0;
  }
};

// Made on first use, after the library's own statics, so taken down (rpcbind
// stopped, namespace deleted) before them at exit.
Rig& rig() {
  static Rig r;
  return r;
}

void BM_K93SynchronousCall_HostNodeToDevice(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  auto* k93 = static_cast<K93*>(r.host.get());
  unsigned char bytes[16];
  for (auto _ : state) {
    KELNVRAMBuffer buffer{sizeof bytes, bytes};
    KEL_Return result;
    result.Data = &buffer;
    if (!k93->ReadNVRAM(sizeof bytes, &result) || result.Status != None ||
        buffer.size != sizeof bytes) {
      state.SkipWithError(("the device did not serve the read: " +
                           std::to_string(result.Status) + " " + result.Message).c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_K93SynchronousCall_HostNodeToDevice)->UseRealTime();

void BM_K93Call_LibtirpcClientToDevice(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  void* client = k93_bench_open(r.k93Port());
  if (!client) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (k93_bench_calls(client, kHash, 1) != 0) {
      state.SkipWithError("call failed");
      break;
    }
  }
  k93_bench_close(client);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_K93Call_LibtirpcClientToDevice)->UseRealTime();

void BM_NullCall_LibtirpcClientToK93Service(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  void* client = k93_bench_open(r.k93Port());
  if (!client) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    if (k93_bench_nulls(client, 1) != 0) {
      state.SkipWithError("call failed");
      break;
    }
  }
  k93_bench_close(client);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NullCall_LibtirpcClientToK93Service)->UseRealTime();

// The anchor: libtirpc's client and server, rpcgen's stubs, same loopback.
void BM_NullCall_Libtirpc_Libtirpc(benchmark::State& state) {
  Rig& r = rig();
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return;
  }
  const uint16_t port = peer_server_start(20000096, 1);
  void* client = peer_bench_open(port, 20000096, 1);
  if (!client) {
    state.SkipWithError("connect failed");
    peer_server_stop();
    return;
  }
  for (auto _ : state) {
    if (peer_bench_null(client) != 0) {
      state.SkipWithError("call failed");
      break;
    }
  }
  peer_bench_close(client);
  peer_server_stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NullCall_Libtirpc_Libtirpc)->UseRealTime();

}  // namespace
