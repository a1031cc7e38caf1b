// Loop message throughput: commands and replies built, encoded and decoded per
// second; synchronous round trips per second through a node whose transport
// is a socket pair to a fake device thread, with process CPU per round trip.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>

#include "FakeLoopNode.h"
#include "KELLoopMessage.h"

namespace {

double ProcessCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// One exchange's worth of codec work: the command built and encoded by the
// host, decoded by the device; the reply built and encoded by the device,
// decoded by the host.
void BM_BuildEncodeDecode(benchmark::State& state) {
  const unsigned payloadSize = static_cast<unsigned>(state.range(0));
  std::vector<unsigned char> payload(payloadSize, 0x5A);
  KELLoopOutMessage9Bit received(nullptr, KELLoopMessage::maxSizeEthernetMessage);
  for (auto _ : state) {
    auto* command =
        new KELLoopOutMessage9Bit(nullptr, 1, 3, 20, "BENCH", payload.data(), payloadSize,
                                  KEL_MessageBoardDevice, KEL_PriorityNormal);
    KELLoopMessage::Message wire = command->GetRawMessage();
    received.DecodeMessage(wire.data, wire.length);

    KELLoopInMessage9Bit reply(0x01, received.GetData().data, received.GetData().length, &received);
    reply.ClearOutMessage();
    KELLoopMessage::Message replyWire = reply.GetRawMessage();

    KELLoopInMessage9Bit decoded;
    decoded.setOutMessage(command);  // owns and deletes the command
    benchmark::DoNotOptimize(decoded.DecodeMessage(replyWire.data, replyWire.length));
  }
  state.SetItemsProcessed(state.iterations() * 2);  // two messages per exchange
  state.SetBytesProcessed(state.iterations() * 2 * (payloadSize + 14));
}
BENCHMARK(BM_BuildEncodeDecode)->Arg(2)->Arg(64)->Arg(1400);

std::vector<uint8_t> Echo(const KELLoopOutMessage9Bit& command) {
  KELLoopMessage::Message data = command.GetData();
  return fakeloop::Reply(command, 0x01, std::vector<uint8_t>(data.data, data.data + data.length));
}

void BM_SynchronousRoundTrip(benchmark::State& state) {
  fakeloop::FakeLoop loop(Echo);
  loop.node->StartUp();
  uint32_t id = 0, back = 0;
  double cpuStart = ProcessCpuSeconds();
  for (auto _ : state) {
    ++id;
    KEL_Return result(&back, KEL_DataNone, None);
    KELLoopOutMessage* message = loop.node->GetLoopOutMessage(
        loop.node.get(), 1, 1, "BENCH", reinterpret_cast<unsigned char*>(&id), sizeof id,
        KEL_MessageBoardDevice, KEL_PriorityHigh);
    message->SetUserReturn(&result, sizeof back);
    if (!loop.node->ProcessSynchronousMessage(message) || back != id) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  double cpu = ProcessCpuSeconds() - cpuStart;
  state.SetItemsProcessed(state.iterations());
  state.counters["process_cpu_us_per_round_trip"] =
      benchmark::Counter(cpu * 1e6 / std::max<double>(1, state.iterations()));
}
BENCHMARK(BM_SynchronousRoundTrip)->UseRealTime();

}  // namespace
