// Fits per second as the beam-analysis devices run them: a three-point fit
// on 16 samples (beam position monitor), a thresholded moments fit and a
// least-squares fit on 128 samples (ion chamber, Gaussian-fit device). Each
// iteration builds the distribution and the fit as the callers do.
#include "kel_math/NormalDistribution.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

using namespace kel_math;

namespace {

// Samples a Gaussian at indexes 0 to n-1 and adds noise with a standard deviation of 1% of height.
// Far from the mean the curve is near zero, so samples there can come out negative.
template <typename T>
std::vector<T> noisyProfile(int n, double mean, double sd, double height) {
  // The fixed seed repeats the same noise on every call. Sums are made in double and cast last, so
  // float and double fits see the same profile up to rounding.
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0, height * 0.01);
  std::vector<T> y(n);
  for (int i = 0; i < n; ++i)
    y[i] = T(height * std::exp(-(i - mean) * (i - mean) / (2 * sd * sd)) + noise(rng));
  return y;
}

template <typename T>
void ThreePoint16(benchmark::State& state) {
  // With the mean at 7.3 the peak falls between samples: before noise, sample 7 is about 983 and
  // sample 8 about 909.
  std::vector<T> y = noisyProfile<T>(16, 7.3, 1.6, 1000);
  ThreePointFitParams<T> params;
  params.minPeak = T(1e-15);
  params.tolerance = T(1e-14);
  params.edgeFraction = T(0.5);
  for (auto _ : state) {
    NormalDistribution<T> d(y.data(), 16, 1, -1, -1, -1);
    ThreePointFit<T> fit(d, params);
    benchmark::DoNotOptimize(fit.fit());
    benchmark::DoNotOptimize(d.mean());
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename T>
void Moments128(benchmark::State& state) {
  std::vector<T> y = noisyProfile<T>(128, 63.4, 6.0, 1000);
  const ThresholdParams<T> params{T(0.15)};
  for (auto _ : state) {
    // Built anew each pass, so no fit starts from the state an earlier one left; the profile
    // itself is made outside the timed loop.
    NormalDistribution<T> d(y.data(), 128, 1, -1, -1, -1);
    ThresholdMomentsFit<T> fit(d, params);
    benchmark::DoNotOptimize(fit.fit());
    benchmark::DoNotOptimize(d.mean());
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename T>
void LeastSquares128(benchmark::State& state) {
  std::vector<T> y = noisyProfile<T>(128, 63.4, 6.0, 1000);
  LeastSquaresFitParams<T> params(T(0.1), 1024, 0, 0, 0);
  for (auto _ : state) {
    NormalDistribution<T> d(y.data(), 128, 0, -1, -1, -1);
    LeastSquaresFit<T> fit(d, params);
    benchmark::DoNotOptimize(fit.fit(false));
    // Runs after the fit on the same d and inside the timed loop, so one item here is a fit plus
    // its quality figure.
    FitResidual<T> residual(d, WindowParams{10});
    residual.compute();
    benchmark::DoNotOptimize(residual.qualityPercent());
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK_TEMPLATE(ThreePoint16, float);
BENCHMARK_TEMPLATE(ThreePoint16, double);
BENCHMARK_TEMPLATE(Moments128, float);
BENCHMARK_TEMPLATE(Moments128, double);
BENCHMARK_TEMPLATE(LeastSquares128, float);
BENCHMARK_TEMPLATE(LeastSquares128, double);
