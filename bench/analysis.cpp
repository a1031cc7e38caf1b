// Beam analysis: samples per second through a beam position monitor and an
// ion chamber on the updating thread, and Gaussian fits per second on the
// fit IDevice's worker (compare bench/kel_math.cpp's bare fits).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "core/interpreterdevice.h"

using namespace interpreter_X5;

namespace {

namespace fs = std::filesystem;

// An engine whose start does no work and reports success, so the benchmarks drive its channels by
// hand.
class BenchEngine : public engineX5 {
 public:
  BenchEngine() : engineX5(ENGINE_VANTOR) {}
  bool start() override { return true; }
};

// Fills n floats with a Gaussian over the strip index i % strips, so the shape starts again after
// each full set of strips. With n = 32 and strips = 16, elements 3 and 19 hold the same value.
// strips must not be 0, nor sd.
VantorDDS::PropertyValue profile(size_t n, size_t strips, double mean, double sd, double height) {
  VantorDDS::FloatSeq seq;
  for (size_t i = 0; i < n; ++i) {
    const double x = double(i % strips);
    seq.push_back(float(height * std::exp(-(x - mean) * (x - mean) / (2 * sd * sd))));
  }
  VantorDDS::PropertyValue v;
  v.floatValueSeq(seq);
  return v;
}

struct Setup {
  Setup() {
    INTERPRETER_LOG_CONFIG(0, "bench");
    std::string pattern = testsupport::makeTempDir("ostro-bench").string();
    dir = pattern;
    // The stream is a temporary, closed at the end of this statement, so the whole document is on
    // disk before initialize gets its path.
    std::ofstream(dir / "system.xml")
        << "<system type='vantor'><interpreter><devices>"
           "<memblock name='m1' type='memblock' size='8'><channels>"
           "<channel name='q77' wire='variant_out_1'/><channel name='la' wire='digital_in_1'/>"
           "<channel name='lb' wire='digital_in_2'/><channel name='brb' wire='analog_in_1'/>"
           "<channel name='bcmd' wire='analog_out_1'/><channel name='act' wire='digital_out_1'/>"
           "<channel name='ini' wire='digital_out_2'/><channel name='hcc' wire='analog_in_2'/>"
           "<channel name='it' wire='int_in_1'/><channel name='bcy' wire='analog_out_3'/>"
           "<channel name='iny' wire='digital_out_3'/><channel name='bry' wire='analog_in_3'/>"
           "</channels></memblock>"
           "<memblock name='m2' type='memblock' size='1'><channels>"
           "<channel name='qx' wire='variant_out_1'/></channels></memblock>"
           "<memblock name='m3' type='memblock' size='1'><channels>"
           "<channel name='qy' wire='variant_out_1'/></channels></memblock>"
           "<memblock name='m4' type='memblock' size='1'><channels>"
           "<channel name='q51' wire='variant_out_1'/></channels></memblock>"
           "<detector name='b1' type='bpm' current='q77' limitA='la' limitB='lb' "
           "biasrdbk='brb' biascmd='bcmd' actuator='act' initiate='ini'><channels>"
           "<channel name='b1_x' wire='analog_in_xpos_actual'/></channels></detector>"
           "<detector name='c1' type='ionchamber' hcc='hcc' currentx='qx' currenty='qy' "
           "biasrdbkx='brb' biascmdx='bcmd' biasrdbky='bry' biascmdy='bcy' initiatex='ini' "
           "initiatey='iny'/>"
           "<detector name='g1' type='gaussianfit' hcc='hcc' integrationtime='it' current='q51' "
           "biasrdbk='brb' biascmd='bcmd' initiate='ini' signal_threshold_percent='10' "
           "max_signal_channels='20' weighting='1' num_peaks='1'><channels>"
           "<channel name='g1_bias' wire='analog_in_bias'/></channels></detector>"
           "</devices></interpreter></system>";
    // Registered ahead of initialize, because the document is of type vantor and its engine is to
    // be a BenchEngine. The lambda ignores both of its arguments.
    engineX5::engineFactory(engineX5::ENGINE_VANTOR, [](const fs::path&, void*) {
      return std::shared_ptr<engineX5>(std::make_shared<BenchEngine>());
    });
    engine = engineX5::initialize(dir / "system.xml", nullptr);
    // Detectors c1 and g1 both name this channel as their hcc, so it gets a nonzero value before
    // any benchmark posts a sample.
    engine->channel("hcc")->update(1e-8f);
  }
  // The body runs before the members are destroyed, so the folder is gone before this reference to
  // the engine is released.
  ~Setup() { fs::remove_all(dir); }
  fs::path dir;
  std::shared_ptr<engineX5> engine;
};

// Built on the first call and then shared, so channel values left by one benchmark are still there
// for the next. Each benchmark calls it ahead of its timed loop, which keeps the construction out
// of the figures.
Setup& setup() {
  static Setup s_setup;
  return s_setup;
}

void BM_BpmSample(benchmark::State& state) {
  auto q77 = setup().engine->channel("q77");
  // The 32 values are two equal profiles of 16 strips, each peaking at strip 7, the nearest to the
  // mean of 7.3.
  const VantorDDS::PropertyValue sample = profile(32, 16, 7.3, 2.0, 1e-9);
  for (auto _ : state) q77->update(sample);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BpmSample);

void BM_IonChamberSample(benchmark::State& state) {
  auto qx = setup().engine->channel("qx");
  // The other current input of c1 is set once, outside the timing; the loop then updates qx alone,
  // and each update counts as one sample.
  setup().engine->channel("qy")->update(profile(131, 128, 60.2, 4.0, 1e-9));
  const VantorDDS::PropertyValue sample = profile(131, 128, 64.8, 3.0, 1e-9);
  for (auto _ : state) qx->update(sample);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IonChamberSample);

// Each round posts a batch of samples and waits until the worker has fitted
// them all (a bias readback posted last marks the end of the batch).
void BM_GaussianFitOnItsWorker(benchmark::State& state) {
  const int batch = 100;
  auto q51 = setup().engine->channel("q51");
  auto brb = setup().engine->channel("brb");
  auto done = setup().engine->channel("g1_bias");
  // 135 values over 128 strips: the last seven repeat strips 0 to 6, more than eleven sd from the
  // mean of 52.3 and so practically zero.
  const VantorDDS::PropertyValue sample = profile(135, 128, 52.3, 4.0, 1000.0);
  float marker = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) q51->update(sample);
    brb->update(++marker);
    for (;;) {
      const VantorDDS::PropertyValue v = done->value();
      // The kind is tested first, so floatValue is not read while the channel holds something
      // other than a float.
      if (v._d() == VantorDDS::kind::Float && v.floatValue() == marker) break;
      std::this_thread::yield();
    }
  }
  // Each iteration counts as 100 fits, while the reported milliseconds are for the whole batch.
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_GaussianFitOnItsWorker)->Unit(benchmark::kMillisecond);

}  // namespace
