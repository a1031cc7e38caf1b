// The DDS layer against the C peer on loopback: 100-byte Channel samples
// taken and dispatched by a DataReaderListener to the application's thread
// (compare with ddsperf pub/sub at 100 bytes on the same configuration), and
// Command publications with acknowledgement by one remote reader.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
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

// The server's shipped configuration under the bench's own (loopback), as a
// server without a configuration of the user's runs.
void useShippedConfig() {
  ddsbench::useOwnCycloneConfig();
  const std::string uri =
      std::string(ospl_dds::shipped_config()) + "," + std::getenv("CYCLONEDDS_URI");
  setenv("CYCLONEDDS_URI", uri.c_str(), 1);
}

// A publication: register, write, wait for the peer's acknowledgement,
// dispose, unregister (the worker of a Channel Access put is held this long).
void BM_DdsCommandPublishedWithAck(benchmark::State& state) {
  useShippedConfig();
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

// The anchor: what Cyclone needs for one acknowledged sample, a plain write
// and wait for acknowledgements of the same Command on the same configuration
// and writer QoS.
void BM_CycloneWriteWithAck(benchmark::State& state) {
  useShippedConfig();
  const dds_entity_t participant = dds_create_participant(DDS_DOMAIN_DEFAULT, nullptr, nullptr);
  const dds_entity_t topic =
      dds_create_topic(participant, &VantorDDS_Command_desc, "Command", nullptr, nullptr);
  dds_qos_t* qos = dds_create_qos();
  vantor_dds::command_qos().set_writer_qos(qos);
  const dds_entity_t writer = dds_create_writer(participant, topic, qos, nullptr);
  dds_delete_qos(qos);
  ddsbench::Peer peer;
  peer.call("wait-writers command 1", "writers");
  for (;;) {
    dds_publication_matched_status_t status;
    if (dds_get_publication_matched_status(writer, &status) == 0 && status.current_count >= 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  VantorDDS_Command c;
  std::memset(&c, 0, sizeof c);
  c.issuer_id = VantorDDS_eAPP_BCS;
  c.command = VantorDDS_eCMD_BCS_DEVICE_CHN;
  c.op = VantorDDS_OP_REQUEST;
  long failed = 0;
  for (auto _ : state) {
    if (dds_write(writer, &c) != 0 || dds_wait_for_acks(writer, DDS_MSECS(100)) != 0) ++failed;
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.SetItemsProcessed(state.iterations());
  dds_delete(participant);
}
BENCHMARK(BM_CycloneWriteWithAck)->UseRealTime();

}  // namespace
