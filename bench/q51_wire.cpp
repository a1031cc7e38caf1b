// Q51 samples through the Q51 wire with the pad calculation on (curve-fit
// chamber type 1): each sample handed to kelwire::handler as the host update
// service does (the 608-byte image), copied and posted to the wire's worker,
// which publishes the HCC and ADC channels, the 135-value strip array and
// the 163-value pad array with its beam moments, with a channel on every
// sub-wire as a description binds them; beside the same values published by
// calling wire::updateChannels directly. Items are samples; the CPU time is
// the process's (the worker's included) per sample.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "Q51WireRig.h"
#include "wires/q51wire.h"

using namespace interpreter_X5;
typedef wire::channel Channel;

namespace {

// The worker's queue is drained every so many samples, so that it never
// holds more than a burst.
constexpr int kBurst = 256;

struct Rig {
  Rig() : w(&device) {
    for (const auto& entry : w.getWireMap()) {
      const std::string& name = entry.first;
      if (name == "q51_state") continue;
      channels.push_back(std::make_unique<Channel>(name, name, "q51", "Q51", "",
                                                   wireTypeFromName(name, ""),
                                                   wireDirectionFromName(name, "")));
      w.addChannel(channels.back().get());
    }
    q51rig::Records(w);
    q51rig::Drain(w);
  }
  q51rig::RecordingQ51 device;
  q51wire w;
  std::vector<std::unique_ptr<Channel>> channels;
};

// A beam across the strips, moving a little from sample to sample.
Q51Data Sample(int32_t n) {
  Q51Data d{};
  d.timestamp = {n / 1000, (n % 1000) * 1000000};
  d.flags = static_cast<uint32_t>(n) & 0xFF;
  const double centre = 40.0 + (n % 16);
  for (int i = 0; i < 128; ++i) {
    const double x = (i - centre) / 9.0;
    d.current[i] = static_cast<float>(1e-9 * std::exp(-0.5 * x * x));
  }
  d.hcc = 2e-9f;
  d.hccProcessed = 1e-9f;
  d.hccDose = 3e-9f;
  d.integrationTime = 1000000;
  d.adc[0] = 1.5f;
  d.adc[1] = 2.5f;
  d.state = 1;
  return d;
}

void BM_Q51WireSamples(benchmark::State& state) {
  Rig rig;
  int32_t n = 0;
  for (auto _ : state) {
    q51rig::PushSample(rig.w, Sample(++n));
    if (n % kBurst == 0) q51rig::Drain(rig.w);
  }
  q51rig::Drain(rig.w);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Q51WireSamples)->UseRealTime()->MeasureProcessCPUTime();

// The same channels and values, published directly: the single values and
// the strip array as the wire computes them, the pad array the wire made of
// the first sample.
void BM_Q51UpdateChannelsAlone(benchmark::State& state) {
  Rig rig;
  q51rig::PushSample(rig.w, Sample(1));
  q51rig::Drain(rig.w);
  const VantorDDS::FloatSeq pads =
      rig.w.subwire("analog[163]_in_px_data")->channelList().front()->value().floatValueSeq();
  auto sub = [&rig](const char* name) { return rig.w.subwire(name); };
  const std::shared_ptr<wire> adc1 = sub("analog_in_adc_1"), adc2 = sub("analog_in_adc_2"),
                              measuring = sub("digital_in_measuring"),
                              time = sub("int_in_integration_time"), hcc = sub("analog_in_hcc"),
                              processed = sub("analog_in_hcc_processed"),
                              dose = sub("analog_in_hcc_dose"),
                              strips = sub("analog[135]_in_current"),
                              padArray = sub("analog[163]_in_px_data");
  const float period = 0.002f;
  VantorDDS::FloatSeq values;
  values.length(q51wire::kStripValues);
  int32_t n = 1;
  for (auto _ : state) {
    const Q51Data d = Sample(++n);
    adc1->updateChannels(d.adc[0]);
    adc2->updateChannels(d.adc[1]);
    measuring->updateChannels((d.state & 1) != 0);
    time->updateChannels(static_cast<int>(d.integrationTime));
    hcc->updateChannels(d.hcc / period);
    processed->updateChannels(d.hccProcessed / period);
    dose->updateChannels(d.hccDose / period);
    for (unsigned i = 0; i < 128; ++i) values[i] = d.current[i] / period;
    values[128] = d.hcc / period;
    values[129] = static_cast<float>(d.timestamp.tv_sec);
    values[130] = static_cast<float>(d.timestamp.tv_nsec);
    timespec stamp{};
    stamp.tv_sec = d.timestamp.tv_sec;
    stamp.tv_nsec = d.timestamp.tv_nsec;
    strips->updateTimestamp(stamp);
    strips->updateChannels(values);
    padArray->updateChannels(pads);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Q51UpdateChannelsAlone)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
