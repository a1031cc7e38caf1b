// R36 samples through the R36 wire: each handed to kelwire::handler as the
// host update service does, reaching the observers of all 72 sub-wires (the
// single values, the 17-value variant, the 240-sample block), with a
// channel on every sub-wire as a description binds them; beside the same
// values published by calling wire::updateChannels directly. Items are
// samples; the CPU time is per sample.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "R36WireRig.h"
#include "wires/r36wire.h"

using namespace interpreter_X5;
typedef wire::channel Channel;

namespace {

struct Rig {
  Rig() : w(&device) {
    for (const auto& entry : w.getWireMap()) {
      const std::string& name = entry.first;
      if (name == "r36_state") continue;
      channels.push_back(std::make_unique<Channel>(name, name, "r36", "R36", "",
                                                   wireTypeFromName(name, ""),
                                                   wireDirectionFromName(name, "")));
      w.addChannel(channels.back().get());
    }
  }
  r36rig::RecordingR36 device;
  r36wire w;
  std::vector<std::unique_ptr<Channel>> channels;
};

R36Data Sample(int32_t n) {
  R36Data d{};
  d.time = {n / 1000, (n % 1000) * 1000000};
  for (int i = 0; i < 4; ++i) {
    d.current[i] = 1e-9f * static_cast<float>(n + i);
    d.sensor[i] = 0.5f * static_cast<float>(i);
  }
  d.xPosition = 2.3f;
  d.yPosition = 4.2f;
  d.bias = 10.0f;
  return d;
}

void BM_R36WireSamples(benchmark::State& state) {
  Rig rig;
  int32_t n = 0;
  for (auto _ : state) r36rig::PushSample(rig.w, Sample(++n));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_R36WireSamples);

// The same channels and values, published directly.
void BM_R36UpdateChannelsAlone(benchmark::State& state) {
  Rig rig;
  const char* const singles[] = {
      "analog_in_1",         "analog_in_2",         "analog_in_current_1", "analog_in_current_2",
      "analog_in_current_3", "analog_in_current_4", "analog_in_channel_1", "analog_in_channel_2",
      "analog_in_channel_3", "analog_in_channel_4", "analog_in_x_pos",     "analog_in_y_pos",
      "analog_in_bias"};
  std::vector<std::shared_ptr<wire>> single;
  for (const char* name : singles) single.push_back(rig.w.subwire(name));
  const std::shared_ptr<wire> variant = rig.w.subwire("variant_in_data");
  const std::shared_ptr<wire> block = rig.w.subwire("analog[4081]_in_buffered_variant_data");
  VantorDDS::FloatSeq values;
  values.length(17);
  VantorDDS::FloatSeq blockValues;
  blockValues.length(r36wire::kBlockSize);
  int32_t n = 0;
  for (auto _ : state) {
    const R36Data d = Sample(++n);
    const float inputs[13] = {d.analogIn[0], d.analogIn[1], d.current[0], d.current[1],
                              d.current[2],  d.current[3],  d.sensor[0],  d.sensor[1],
                              d.sensor[2],   d.sensor[3],   d.xPosition,  d.yPosition,
                              d.bias};
    for (int i = 0; i < 13; ++i) single[i]->updateChannels(inputs[i]);
    for (int i = 0; i < 4; ++i) values[i] = d.current[i];
    variant->updateChannels(values);
    const unsigned at = static_cast<unsigned>(n - 1) % r36wire::kBlockSamples;
    blockValues[1 + 17 * at] = d.current[0];
    blockValues[0] = static_cast<float>(at + 1);
    if (at + 1 == r36wire::kBlockSamples) block->updateChannels(blockValues);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_R36UpdateChannelsAlone);

}  // namespace
