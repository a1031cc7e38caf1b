// The I/O-board wires: the CPU one record costs through kelwire::handler,
// every sub-wire with a channel: a P66 data record (24 relays, five
// sub-wires each, 120 channels updated) and a W5 data and output record
// (eight inputs or outputs). Each record is decoded once per wire.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "P66.h"
#include "W5.h"
#include "core/interpreterlog.h"
#include "wires/p66wire.h"
#include "wires/w5wire.h"

using namespace interpreter_X5;
typedef wire::channel Channel;

namespace {

struct channels {
  std::vector<std::unique_ptr<Channel>> all;
  explicit channels(kelwire& w) {
    for (const auto& entry : w.getWireMap()) {
      all.emplace_back(new Channel(entry.first, entry.first, "board", "", "", KEL_ChannelVariant,
                                   KEL_ChannelIn));
      w.addChannel(all.back().get());
    }
  }
};

void run(benchmark::State& state, kelwire& w, uint32_t type, std::vector<uint8_t> record) {
  KEL_Return reply(record.data(), static_cast<KEL_DataTypes>(type), None);
  KELApplication* handler = w.kelapplication();
  for (auto _ : state) handler->ProcessSingleUpdate(&reply);
  state.SetItemsProcessed(state.iterations());
}

void BM_P66DataRecord(benchmark::State& state) {
  setEngineLogHook([](const std::string&) {});
  P66 board("p66", 1, nullptr);
  p66wire w(&board);
  channels c(w);
  // Mode, relay and limit masks with relays on and off.
  std::vector<uint8_t> record(28, 0);
  for (unsigned at = 12; at < 28; ++at) record[at] = static_cast<uint8_t>(0x5A + at);
  run(state, w, P66::kDataType, record);
  state.counters["channels"] = static_cast<double>(c.all.size());
}
BENCHMARK(BM_P66DataRecord);

void BM_W5Record(benchmark::State& state) {
  setEngineLogHook([](const std::string&) {});
  W5 board("w5", 1, nullptr);
  w5wire w(&board);
  channels c(w);
  const bool output = state.range(0) != 0;
  std::vector<uint8_t> record(output ? 5 : 46, 0);
  record[output ? 0 : 17] = 0xA5;
  run(state, w, output ? W5::kOutputType : W5::kDataType, record);
  state.SetLabel(output ? "output" : "data");
}
BENCHMARK(BM_W5Record)->Arg(0)->Arg(1);

}  // namespace
