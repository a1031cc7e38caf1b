// The R88X implant IDevice: one sample written and processed with its results
// published, in dosimetry with imaging (2), dosimetry (4) and dump analysis
// (5); completing one beam image (two 1024-bin width scans and the image
// published); one whole dump wheel turn; the width scan alone.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "idevices/ControlR88XIDevice.h"
#include "core/RuntimeIDeviceFactory.h"

using namespace interpreter_X5;

namespace {

// Counts the updates of one channel, so that a benchmark can compare results published with
// samples written. The count is a plain integer read straight after the loop, which relies on
// updates being delivered before the write returns.
class counting : public KELClientHandler<channels::channel> {
 public:
  void clientUpdate(channels::channel&) override { ++count; }
  int64_t count = 0;
};

// The IDevice with a channel on every wire, as a description binds them.
struct bench88 {
  explicit bench88(const std::string& name) {
    const std::string element = "<control_r88x name='" + name +
                                "'><properties><property name='xCup' value='26'/>"
                                "<property name='yCup' value='27'/>"
                                "<property name='dumpInnerCup' value='28'/>"
                                "<property name='dumpOuterCup' value='29'/>"
                                "<property name='normalScalar' value='2'/>" +
                                properties() + "</properties></control_r88x>";
    std::vector<std::shared_ptr<interpreterdevice>> list;
    if (!RuntimeIDeviceFactory::populateIDeviceList(XMLNode::parseString(element.c_str()), list))
      abort();
    device = std::dynamic_pointer_cast<ControlR88XIDevice>(list.front());
    for (const std::string& w : device->getWires()) {
      // Each channel has its own allocation, so the raw pointers given to the device and kept in
      // data stay valid while the vector grows.
      channelsByWire.push_back(std::make_unique<channels::channel>(
          w, w, name, "control_r88x", "", wireTypeFromName(w, ""), wireDirectionFromName(w, "")));
      device->addChannel(channelsByWire.back().get());
      if (w == "variant_out_channel_data") data = channelsByWire.back().get();
      if (w == "analog_in_total_current") channelsByWire.back()->addClientHandler(&stats);
      if (w == "int_in_image_tag") channelsByWire.back()->addClientHandler(&images);
      if (w == "int_in_dump_tag") channelsByWire.back()->addClientHandler(&turns);
    }
    // The sequence is sized once and reused for every sample. The write method sets slots 0 to 24,
    // 26 to 29 and 33; the others stay zero.
    sample.floatValueSeq(VantorDDS::FloatSeq(std::vector<float>(42, 0.0f)));
  }
  // Gives 25 gains and four factors for each of 30 dump positions, 145 properties in all, each
  // 1.0. The names are numbered from 1, while the sample's slots count from 0.
  static std::string properties() {
    std::string text;
    for (int i = 1; i <= 25; ++i)
      text += "<property name='gain" + std::to_string(i) + "' value='1.0'/>";
    for (int j = 1; j <= 30; ++j)
      for (const char* p : {"correctionInner", "correctionOuter", "scaleInner", "scaleOuter"})
        text += "<property name='" + std::string(p) + std::to_string(j) + "' value='1.0'/>";
    return text;
  }
  // A linear search by name, used for setup and not in the timed loops. An unknown name aborts the
  // run, so a misspelt setting cannot go unnoticed.
  channels::channel& wire(const std::string& name) {
    for (auto& c : channelsByWire)
      if (c->wireName() == name) return *c;
    abort();
  }
  // One sample: cup currents, a beam at (x, y), an encoder count (bits).
  void write(float x, float y, int32_t encoder, long ns) {
    VantorDDS::FloatSeq& s = sample.floatValueSeq();
    for (int i = 0; i < 25; ++i) s[i] = 1e-7f * (1.0f + 0.01f * i);
    // Must follow the loop, which also fills slot 14. The signal is a Gaussian of the beam's
    // position: 1e-6 at the origin, about 8.8e-7 at (0, 0.5).
    s[14] = 1e-6f * std::exp(-0.5f * (x * x + y * y));
    // Slots 26 to 29 match the xCup, yCup, dumpInnerCup and dumpOuterCup values in the
    // constructor's description, so the two must change together.
    s[26] = x;
    s[27] = y;
    s[28] = 1e-6f;
    s[29] = 2e-6f;
    // Copies the bit pattern instead of converting the number. A count of 1 is stored as the bits
    // 0x00000001, where an assignment would store 1.0f, whose bits are 0x3F800000.
    std::memcpy(&s[33], &encoder, sizeof encoder);
    // The time goes in first, so that it is in place when setValue hands the sample on.
    data->update(timespec{0, ns});
    data->setValue(sample);
  }

  std::shared_ptr<ControlR88XIDevice> device;
  std::vector<std::unique_ptr<channels::channel>> channelsByWire;
  channels::channel* data = nullptr;
  VantorDDS::PropertyValue sample;
  counting stats, images, turns;
};

void BM_R88XSample(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  bench88 b("bench_r88x_mode" + std::to_string(mode));
  b.wire("analog_out_dose_cup_radius").setFloatValue(0.0f);
  b.wire("analog_out_target_dose").setFloatValue(1e30f);
  b.wire("int_out_beam_image_cup").setIntValue(14);
  b.wire("int_out_beam_image_samples").setIntValue(1 << 30);  // no image completes
  b.wire("int_out_encoder_per_hole").setIntValue(1 << 20);    // no turn completes
  // The wire takes an action number, which differs from the mode for dump analysis: mode 5 is
  // selected by action 7. It is written last, after the settings it works with.
  b.wire("int_out_action").setIntValue(mode == 2 ? 2 : mode == 4 ? 4 : 7);
  long ns = 0;
  int32_t encoder = 0;
  for (auto _ : state) {
    // Steps by 25.6 ms and wraps below one second, which keeps the value valid as a timespec's
    // nanoseconds: after 998400000 comes 24000000.
    ns = (ns + 25600000) % 1000000000;
    b.write(std::sin(0.001f * static_cast<float>(ns)), 0.5f, ++encoder, ns);
  }
  // The test is for equality, so an extra update fails it as well as a missing one. Mode 5 is
  // exempt from this check on the total current.
  if (mode != 5 && b.stats.count != state.iterations()) state.SkipWithError("a result was lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_R88XSample)->Arg(2)->Arg(4)->Arg(5);

// Every sample completes an image.
void BM_R88XImageCompletion(benchmark::State& state) {
  bench88 b("bench_r88x_image");
  b.wire("analog_out_dose_cup_radius").setFloatValue(0.0f);
  b.wire("int_out_beam_image_cup").setIntValue(14);
  // With one sample to an image, every write pays for the whole completion, width scans included.
  b.wire("int_out_beam_image_samples").setIntValue(1);
  b.wire("analog_out_image_width_full").setFloatValue(0.05f);
  b.wire("analog_out_image_width_half").setFloatValue(0.2f);
  b.wire("int_out_action").setIntValue(2);
  long ns = 0;
  for (auto _ : state) {
    ns = (ns + 25600000) % 1000000000;
    b.write(std::sin(0.001f * static_cast<float>(ns)), 0.5f, 0, ns);
  }
  if (b.images.count != state.iterations()) state.SkipWithError("an image was lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_R88XImageCompletion)->Unit(benchmark::kMicrosecond);

// One turn of the wheel: 30 holes of E counts, one count a sample.
void BM_R88XDumpTurn(benchmark::State& state) {
  const int perHole = static_cast<int>(state.range(0));
  bench88 b("bench_r88x_dump" + std::to_string(perHole));
  b.wire("int_out_encoder_per_hole").setIntValue(perHole);
  b.wire("int_out_action").setIntValue(7);
  long ns = 0;
  for (auto _ : state) {
    // The count restarts at 0 for each turn and ends at 30 * perHole - 1. For the check below to
    // hold, a turn must complete within its own samples, not on the first sample of the next.
    for (int32_t count = 0; count < 30 * perHole; ++count) {
      ns = (ns + 25600000) % 1000000000;
      b.write(0.0f, 0.0f, count, ns);
    }
  }
  if (b.turns.count != state.iterations()) state.SkipWithError("a turn was lost");
  // An item here is a whole turn, not a sample: 300 writes with 10 counts a hole, 60000 with 2000.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_R88XDumpTurn)->Arg(10)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_R88XComputeImageWidths1024(benchmark::State& state) {
  bench88 b("bench_r88x_widths");
  std::vector<float> projection(1024);
  // A Gaussian of height 1 centred on bin 500 with a sigma of 60 bins. It falls to 0.05 about 147
  // bins from the centre and to 0.2 about 108 bins from it, so both levels are crossed well inside
  // the 1024 bins.
  for (int i = 0; i < 1024; ++i)
    projection[i] = std::exp(-0.5f * std::pow((static_cast<float>(i) - 500.0f) / 60.0f, 2.0f));
  for (auto _ : state)
    benchmark::DoNotOptimize(b.device->computeImageWidths(projection.data(), 1024, 0.05f, 0.2f));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_R88XComputeImageWidths1024);

}  // namespace
