// The current-integrator wires: the CPU one Q24 output record costs through
// kelwire::handler (26 output sub-wires, each with a channel; the record is
// decoded once), and the CPU one Q13 board costs per second at its 100 ms
// poll (five synchronous reads) through the tests' fake K22 on 127.0.0.1,
// beside the same rig without the poll. The poll figures are the whole
// process's CPU, the fake K22's threads included.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QBoardRig.h"
#include "core/interpreterlog.h"
#include "wires/q13wire.h"
#include "wires/q24wire.h"

using namespace interpreter_X5;
typedef wire::channel Channel;

namespace {

void quiet() {
  setEngineLogHook([](const std::string&) {});
}

void BM_Q24OutputRecord(benchmark::State& state) {
  quiet();
  Q24 board("q24", 1, nullptr);
  q24wire w(&board);
  std::vector<std::unique_ptr<Channel>> channels;
  for (const auto& entry : w.getWireMap()) {
    channels.emplace_back(
        new Channel(entry.first, entry.first, "q24", "", "", KEL_ChannelVariant, KEL_ChannelIn));
    w.addChannel(channels.back().get());
  }
  const qboards::Bytes record = qboards::pack(
      "'<BBBffBB4xIBBxxh4xHHHHHBBxx', 0, 1, 2, 0.1, 3.5, 10, 4, 100, 7, 5, -1200, 100, 300, 200, "
      "400, 50, 9, 11");
  std::vector<uint8_t> bytes(record.begin(), record.end());
  KEL_Return reply(bytes.data(), static_cast<KEL_DataTypes>(Q24::kOutputType), None);
  KELApplication* handler = w.kelapplication();
  for (auto _ : state) handler->ProcessSingleUpdate(&reply);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Q24OutputRecord);

// One iteration is one second of wall time; the counter is the process's
// CPU milliseconds in it.
void pollQ13(benchmark::State& state, bool poll) {
  quiet();
  qboards::rig boards;
  if (!boards.load()) {
    state.SkipWithError("system not loaded");
    return;
  }
  const std::vector<qboards::Bytes> replies =
      qboards::pack({"'<BxxffB4xIxBxxhh10x', 1, 0.5, 2, 3, 4, 5, -7, 70", "'<f', 1", "'<f', 2",
                     "'<f', 3", "'<f', 4"});
  boards.reply(qboards::kQ13, 249, replies[0]);
  boards.reply(qboards::kQ13, 19, replies[1]);
  boards.reply(qboards::kQ13, 18, replies[2]);
  boards.reply(qboards::kQ13, 17, replies[3]);
  boards.reply(qboards::kQ13, 20, replies[4]);
  auto w = std::make_unique<q13wire>(boards.q13);
  boards.q13->setApplicationSubscriber(w->kelapplication());
  if (!boards.start()) {
    state.SkipWithError("boards not connected");
    return;
  }
  if (poll) w->configure();
  double cpuMs = 0;
  for (auto _ : state) {
    const std::clock_t begin = std::clock();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpuMs += 1000.0 * double(std::clock() - begin) / CLOCKS_PER_SEC;
    state.SetIterationTime(1.0);
  }
  state.counters["cpu_ms_per_s"] = cpuMs / double(state.iterations());
  w->stopWorker();
  boards.system.StopSystem();
  boards.q13->setApplicationSubscriber(nullptr);
}

void BM_Q13PollPerSecond(benchmark::State& state) { pollQ13(state, true); }
void BM_Q13IdlePerSecond(benchmark::State& state) { pollQ13(state, false); }
BENCHMARK(BM_Q13PollPerSecond)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Q13IdlePerSecond)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
