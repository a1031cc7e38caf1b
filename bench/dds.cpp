// The DDS layer against the C peer on loopback: 100-byte Channel samples
// taken and dispatched by a DataReaderListener to the application's thread
// (compare with ddsperf pub/sub at 100 bytes on the same configuration), and
// Command publications with acknowledgement by one remote reader.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "DdsBenchPeer.h"
#include "communication/dds/interpreter_dds.h"

namespace {

using namespace VantorDDS;

struct CountingApp {
  void update(Channel* c) { received.fetch_add(1, std::memory_order_relaxed); }
  void update(Channel_seq*) {}
  void update(Command*) {}
  std::atomic<long> received{0};
};

typedef interpreter_X5::interpreter_dds<CountingApp> App;

void BM_DdsChannelSamplesDispatched(benchmark::State& state) {
  ddsbench::useOwnCycloneConfig();
  CountingApp counter;
  App app;
  if (!app.init(&counter, "interpreter_log", {})) {
    state.SkipWithError("no DDS application");
    return;
  }
  ddsbench::Peer peer;
  peer.call("wait-readers channel 1", "readers");
  const long batch = state.range(0);
  for (auto _ : state) {
    const long target = counter.received.load() + batch;
    peer.send("flood " + std::to_string(batch));
    peer.expect("flooded");
    while (counter.received.load(std::memory_order_relaxed) < target)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_DdsChannelSamplesDispatched)
    ->Arg(200000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_DdsCommandPublishedWithAck(benchmark::State& state) {
  ddsbench::useOwnCycloneConfig();
  CountingApp counter;
  App app;
  if (!app.init(&counter, "interpreter_log", {})) {
    state.SkipWithError("no DDS application");
    return;
  }
  ddsbench::Peer peer;
  peer.call("wait-writers command 1", "writers");
  Command cmd;
  cmd.issuer_id = eAPP_BCS;
  cmd.command = eCMD_BCS_DEVICE_CHN;
  cmd.op = OP_REQUEST;
  PropertyValue value;
  value.doubleValue(5.0);
  cmd.items.push_back(Property{value, U_DIMENSIONLESS, "bench_sp"});
  long failed = 0;
  for (auto _ : state)
    if (!app.publish(cmd)) ++failed;
  state.counters["failed"] = static_cast<double>(failed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DdsCommandPublishedWithAck)->UseRealTime();

}  // namespace
