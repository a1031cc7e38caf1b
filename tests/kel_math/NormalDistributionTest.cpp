// The distribution's own operations, the window policies, the documented
// corner cases of every fit, and the promise that bad input ends in a failed
// fit rather than an exception or undefined behaviour.
#include "kel_math/NormalDistribution.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <vector>

namespace normaldistributiontest_cpp {

using namespace kel_math;

namespace {

template <typename T>
std::vector<T> gaussian(int n, double mean, double sd, double height = 1, double offset = 0) {
  std::vector<T> y(n);
  for (int i = 0; i < n; ++i)
    y[i] = T(offset + height * std::exp(-(i - mean) * (i - mean) / (2 * sd * sd)));
  return y;
}

template <typename T>
class Distribution : public ::testing::Test {
 protected:
  static constexpr double tol(double forFloat, double forDouble) {
    return std::is_same<T, float>::value ? forFloat : forDouble;
  }
};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Distribution, Types);

TYPED_TEST(Distribution, FreshStateAndReset) {
  using T = TypeParam;
  auto y = gaussian<T>(16, 7.2, 1.5);
  NormalDistribution<T> d(y.data(), 16, 0, -1, -1, -1);
  const auto expectFresh = [&] {
    EXPECT_EQ(d.mean(), T(-1));
    EXPECT_EQ(d.sd(), T(-1));
    EXPECT_EQ(d.variance(), T(-1));
    EXPECT_EQ(d.skewness(), T(-1));
    EXPECT_EQ(d.amplitude(), T(-1));
    EXPECT_EQ(d.sum(), T(0));
    EXPECT_EQ(d.maxValue(), T(-1));
    EXPECT_EQ(d.maxIndex(), -1);
    EXPECT_FALSE(d.fitComplete());
    EXPECT_EQ(d.background(), T(0));
    EXPECT_EQ(d.peakHeight(), T(0));  // no fit: no height
    EXPECT_EQ(d.value(T(7)), T(0));
  };
  expectFresh();
  EXPECT_EQ(d.kurtosis(), T(0));
  EXPECT_EQ(d.count(), 16);

  ASSERT_EQ(ThreePointFit<T>(d, ThreePointFitParams<T>()).fit(), 0);
  EXPECT_TRUE(d.fitComplete());
  d.reset();
  expectFresh();
  EXPECT_EQ(d.kurtosis(), T(-1));

  NormalDistribution<T> withSd(y.data(), 16, 0, T(3), T(2), T(5));
  EXPECT_EQ(withSd.variance(), T(4));
  EXPECT_EQ(withSd.mean(), T(3));
}

// Which array the fits read and write: copy mode 1 protects the caller's
// samples from the least-squares fit's background subtraction, 0 and 2 do not.
TYPED_TEST(Distribution, CopyModeDecidesWhichSamplesAreWritten) {
  using T = TypeParam;
  for (int mode : {0, 1, 2}) {
    SCOPED_TRACE(mode);
    auto y = gaussian<T>(128, 60.3, 5, 100, 20);
    const auto original = y;
    NormalDistribution<T> d(y.data(), 128, mode);
    LeastSquaresFitParams<T> p(T(0.1), 10, 0, 0, 0);
    ASSERT_EQ(LeastSquaresFit<T>(d, p).fit(true), 0);
    EXPECT_NEAR(double(d.background()), 20, 1e-3);
    EXPECT_NEAR(double(d.mean()), 60.3, this->tol(1e-3, 1e-9));
    if (mode == 1)
      EXPECT_EQ(y, original);
    else
      EXPECT_NEAR(double(y[0]), double(original[0]) - 20, 1e-3);
  }
}

TYPED_TEST(Distribution, CopySharesSamplesAndResults) {
  using T = TypeParam;
  auto y = gaussian<T>(32, 15.6, 2.5, 10);
  NormalDistribution<T> src(y.data(), 32, 1);
  ASSERT_EQ(ThresholdMomentsFit<T>(src, ThresholdParams<T>{T(0.15)}).fit(), 0);
  NormalDistribution<T> copy(src);
  EXPECT_EQ(copy.mean(), src.mean());
  EXPECT_EQ(copy.sd(), src.sd());
  EXPECT_TRUE(copy.fitComplete());
  EXPECT_EQ(copy.value(T(15)), src.value(T(15)));

  // The copy reads the source's private samples: a new fit on it agrees.
  y.assign(32, T(0));
  ASSERT_EQ(ThreePointFit<T>(copy, ThreePointFitParams<T>()).fit(), 0);
  EXPECT_NEAR(double(copy.mean()), 15.6, this->tol(1e-4, 1e-9));

  NormalDistribution<T> assigned(nullptr, 0);
  assigned = src;
  EXPECT_EQ(assigned.count(), 32);
  EXPECT_EQ(assigned.mean(), src.mean());

  // Assigning a copy back to its source keeps the samples it reads alive.
  src = NormalDistribution<T>(copy);
  ASSERT_EQ(ThreePointFit<T>(src, ThreePointFitParams<T>()).fit(), 0);
  EXPECT_NEAR(double(src.mean()), 15.6, this->tol(1e-4, 1e-9));
}

// A distribution with a private copy can be handed out of a function: the
// copy moves with it (the address sanitizer build would see a dangling read).
TYPED_TEST(Distribution, MovedDistributionKeepsItsCopy) {
  using T = TypeParam;
  auto make = [] {
    auto y = gaussian<T>(32, 11.3, 2.0, 10);
    NormalDistribution<T> d(y.data(), 32, 1);
    y.assign(32, T(0));
    NormalDistribution<T> moved(std::move(d));
    return moved;  // d and its former buffer owner die here
  };
  NormalDistribution<T> d = make();
  ASSERT_EQ(ThreePointFit<T>(d, ThreePointFitParams<T>()).fit(), 0);
  EXPECT_NEAR(double(d.mean()), 11.3, this->tol(1e-4, 1e-9));
  NormalDistribution<T> e(nullptr, 0);
  e = std::move(d);
  ASSERT_EQ(ThreePointFit<T>(e, ThreePointFitParams<T>()).fit(), 0);
  EXPECT_NEAR(double(e.mean()), 11.3, this->tol(1e-4, 1e-9));
}

TYPED_TEST(Distribution, FindMaxAndBackground) {
  using T = TypeParam;
  std::vector<T> y = {1, 4, 2, 4, 3};
  NormalDistribution<T> d(y.data(), 5);
  d.findMax();
  EXPECT_EQ(d.maxValue(), T(4));
  EXPECT_EQ(d.maxIndex(), 1) << "first of equal maxima";

  std::vector<T> neg = {-1, 0, -3};
  NormalDistribution<T> dn(neg.data(), 3);
  dn.findMax();
  EXPECT_EQ(dn.maxValue(), T(0));
  EXPECT_EQ(dn.maxIndex(), -1) << "kept when nothing is positive";

  // 128 samples, peak at 30: the background is the mean of the 21 samples
  // around 30 + 64 = 94.
  std::vector<T> b(128);
  for (int i = 0; i < 128; ++i) b[i] = T(i % 7);
  b[30] = 100;
  NormalDistribution<T> db(b.data(), 128);
  db.estimateBackground(10);
  double want = 0;
  for (int i = 84; i <= 104; ++i) want += i % 7;
  EXPECT_NEAR(double(db.background()), want / 21, 1e-5);
  EXPECT_EQ(db.maxIndex(), 30);

  // A peak near the end: the opposite point wraps round, (64 + 120) % 128 = 56.
  b[30] = 0;
  b[120] = 100;
  NormalDistribution<T> dw(b.data(), 128);
  dw.estimateBackground(10);
  want = 0;
  for (int i = 46; i <= 66; ++i) want += i % 7;
  EXPECT_NEAR(double(dw.background()), want / 21, 1e-5);
  // Near an end the 21 samples are shifted inside the array, not cut.
  std::vector<T> r(128, T(1));
  for (int i = 0; i < 21; ++i) r[i] = 3;
  r[66] = 100;  // opposite point (64 + 66) % 128 = 2
  NormalDistribution<T> de(r.data(), 128);
  de.estimateBackground(10);
  EXPECT_NEAR(double(de.background()), 3, 1e-6);

  // Nothing happens for a half width above n/2 (a negative one counts as
  // huge) or for n <= 3.
  for (int h : {65, 1024, -1}) {
    NormalDistribution<T> dh(b.data(), 128);
    dh.estimateBackground(h);
    EXPECT_EQ(dh.background(), T(0)) << h;
    EXPECT_EQ(dh.maxIndex(), -1) << h;
  }
  NormalDistribution<T> d3(y.data(), 3);
  d3.estimateBackground(0);
  EXPECT_EQ(d3.maxIndex(), -1);
}

TEST(Windows, AroundAnIndex) {
  struct Case {
    int h, n, c, first, last;
  } shifted[] = {
      {2, 10, 5, 3, 7},  {2, 10, 1, 0, 4}, {2, 10, 9, 5, 9},  {5, 10, 5, 0, 9},
      {4, 10, 5, 1, 9},  {0, 10, 3, 3, 3}, {-3, 10, 3, 3, 3}, {INT_MAX, 10, 5, 0, 9},
      {2, 10, -1, 0, 4}, {1, 0, 0, 0, -1},
  };
  for (const auto& c : shifted) {
    const auto w = ShiftedWindow{c.h, c.n}.around(c.c);
    EXPECT_EQ(w, std::make_pair(c.first, c.last))
        << "shifted h=" << c.h << " n=" << c.n << " c=" << c.c;
  }
  Case clipped[] = {
      {2, 10, 5, 3, 7},       {2, 10, 1, 0, 3},  {2, 10, 9, 7, 9},
      {INT_MAX, 10, 5, 0, 9}, {-2, 10, 4, 4, 4},
  };
  for (const auto& c : clipped) {
    const auto w = ClippedWindow{c.h, c.n}.around(c.c);
    EXPECT_EQ(w, std::make_pair(c.first, c.last))
        << "clipped h=" << c.h << " n=" << c.n << " c=" << c.c;
  }
  EXPECT_EQ(FullRangeWindow{7}.around(3), std::make_pair(0, 6));
}

TYPED_TEST(Distribution, ThreePointCorners) {
  using T = TypeParam;
  // Three samples 1, 3, 1: mean 1, sd 1/sqrt(2 ln 3).
  std::vector<T> y = {1, 3, 1};
  NormalDistribution<T> d(y.data(), 3, 1);
  ThreePointFit<T> fit(d, ThreePointFitParams<T>());
  ASSERT_EQ(fit.fit(), 0);
  EXPECT_NEAR(double(d.mean()), 1.0, 1e-6);
  EXPECT_NEAR(double(d.sd()), 1 / std::sqrt(2 * std::log(3.0)), 1e-6);
  EXPECT_NEAR(double(d.variance()), 1 / (2 * std::log(3.0)), 1e-6);
  EXPECT_EQ(fit.window(), std::make_pair(0, 2));

  // Equal maxima: the first is the peak, so the upper edge may equal it.
  std::vector<T> twin = {1, 5, 5, 1};
  NormalDistribution<T> dt(twin.data(), 4);
  ASSERT_EQ(ThreePointFit<T>(dt, ThreePointFitParams<T>()).fit(), 0);
  EXPECT_EQ(dt.maxIndex(), 1);
  EXPECT_NEAR(double(dt.mean()), 1.5, 1e-5);

  // All zero or negative: -2 when a minimum peak is asked for, else -3.
  std::vector<T> flat = {0, -1, 0, -2, 0};
  NormalDistribution<T> df(flat.data(), 5);
  ThreePointFitParams<T> p;
  p.minPeak = T(1e-15);
  EXPECT_EQ(ThreePointFit<T>(df, p).fit(), kFitPeakBelowMinimum);
  EXPECT_EQ(ThreePointFit<T>(df, ThreePointFitParams<T>()).fit(), kFitPeakPosition);
  EXPECT_FALSE(df.fitComplete());

  // A lone spike: the floor 1e-20 gives a narrow but finite width.
  std::vector<T> spike = {0, 0, 7, 0, 0};
  NormalDistribution<T> ds(spike.data(), 5);
  ASSERT_EQ(ThreePointFit<T>(ds, ThreePointFitParams<T>()).fit(), 0);
  EXPECT_NEAR(double(ds.mean()), 2.0, 1e-6);
  EXPECT_NEAR(double(ds.sd()), std::sqrt(1 / (2 * std::log(1e20))), 1e-6);
  EXPECT_TRUE(std::isfinite(ds.amplitude()));
}

TYPED_TEST(Distribution, MomentsCorners) {
  using T = TypeParam;
  // A sample at or below 15 % of the peak is ignored, wherever it is.
  auto y = gaussian<T>(64, 20.4, 2.0, 100);
  NormalDistribution<T> clean(y.data(), 64, 1);
  ASSERT_EQ(ThresholdMomentsFit<T>(clean, ThresholdParams<T>{T(0.15)}).fit(), 0);
  const T threshold = T(0.15) * clean.maxValue();
  y[60] = threshold;
  NormalDistribution<T> stray(y.data(), 64, 1);
  ASSERT_EQ(ThresholdMomentsFit<T>(stray, ThresholdParams<T>{T(0.15)}).fit(), 0);
  EXPECT_EQ(stray.mean(), clean.mean());
  y[60] = threshold * T(1.01);
  NormalDistribution<T> counted(y.data(), 64, 1);
  ASSERT_EQ(ThresholdMomentsFit<T>(counted, ThresholdParams<T>{T(0.15)}).fit(), 0);
  EXPECT_GT(counted.mean(), clean.mean() + T(1));

  // No height is stored: the first call computes amplitude * norm and keeps it.
  EXPECT_NEAR(double(clean.peakHeight()),
              double(clean.amplitude()) / (std::sqrt(2 * M_PI) * double(clean.sd())), 1e-4);
  const T h = clean.peakHeight();
  EXPECT_EQ(clean.peakHeight(), h);

  struct Case {
    const char* name;
    std::vector<T> samples;
    int code;
  } cases[] = {
      {"one sample", {5}, kFitTooFewSamples},
      {"all zero", {0, 0, 0, 0}, kFitSumTooSmall},
      {"all negative", {-1, -2, -3, -1}, kFitSumTooSmall},
      {"single spike has no width", {0, 0, 9, 0}, kFitNoCurvature},
  };
  for (auto& c : cases) {
    NormalDistribution<T> d(c.samples.data(), int(c.samples.size()));
    EXPECT_EQ(ThresholdMomentsFit<T>(d, ThresholdParams<T>{}).fit(), c.code) << c.name;
    EXPECT_EQ(WindowedMomentsFit<T>(d, WindowParams{2}).fit(), c.code) << c.name;
    EXPECT_FALSE(d.fitComplete()) << c.name;
  }
  // Identity weights let negative samples pull the mean outside the window.
  std::vector<T> pull = {0, 0, -10, 1, 12, 0, 0};
  NormalDistribution<T> dp(pull.data(), 7);
  EXPECT_EQ(WindowedMomentsFit<T>(dp, WindowParams{2}).fit(), kFitPeakPosition);
}

TYPED_TEST(Distribution, LeastSquaresCorners) {
  using T = TypeParam;
  // 41 samples of exp(-(x - 20.3)^2 / 8): mean 20.3, sd 2, height 1.
  auto y = gaussian<T>(41, 20.3, 2.0);
  {
    auto s = y;
    NormalDistribution<T> d(s.data(), 41);
    LeastSquaresFit<T> fit(d, LeastSquaresFitParams<T>());
    ASSERT_EQ(fit.fit(false), 0);
    EXPECT_NEAR(double(d.mean()), 20.3, this->tol(1e-3, 1e-6));
    EXPECT_NEAR(double(d.sd()), 2.0, this->tol(1e-4, 1e-6));
    EXPECT_NEAR(double(d.peakHeight()), 1.0, this->tol(1e-3, 1e-6));
    EXPECT_EQ(fit.window(), std::make_pair(0, 40));
    EXPECT_EQ(fit.threshold(), T(0));
  }
  // A zero inside the run has weight 0: it does not disturb the fit.
  {
    auto s = y;
    s[25] = 0;
    NormalDistribution<T> d(s.data(), 41);
    ASSERT_EQ(LeastSquaresFit<T>(d, LeastSquaresFitParams<T>()).fit(false), 0);
    EXPECT_NEAR(double(d.mean()), 20.3, this->tol(1e-3, 1e-6));
    EXPECT_NEAR(double(d.sd()), 2.0, this->tol(1e-4, 1e-6));
  }
  // Background subtraction with the default half width on 128 samples does
  // nothing, so no maximum is searched: -2, or -3 once minPeak allows -1.
  {
    auto s = gaussian<T>(128, 64.5, 4.0, 100);
    NormalDistribution<T> d(s.data(), 128);
    EXPECT_EQ(LeastSquaresFit<T>(d, LeastSquaresFitParams<T>()).fit(true), kFitPeakBelowMinimum);
    NormalDistribution<T> d2(s.data(), 128);
    LeastSquaresFitParams<T> p;
    p.minPeak = -1;
    EXPECT_EQ(LeastSquaresFit<T>(d2, p).fit(true), kFitPeakPosition);
  }
  // Degenerate shapes.
  struct Case {
    const char* name;
    std::vector<T> samples;
    int code;
  } cases[] = {
      {"two samples", {1, 2}, kFitTooFewSamples},
      {"peak at the first sample", {5, 3, 1, 0}, kFitPeakPosition},
      {"lone spike: one weighted point", {0, 0, 4, 0, 0}, kFitSolveFailed},
      {"ln y convex", {1, std::exp(T(1)), std::exp(T(4)), std::exp(T(9)) - 1, 0}, kFitNoCurvature},
  };
  for (auto& c : cases) {
    NormalDistribution<T> d(c.samples.data(), int(c.samples.size()));
    EXPECT_EQ(LeastSquaresFit<T>(d, LeastSquaresFitParams<T>()).fit(false), c.code) << c.name;
    EXPECT_FALSE(d.fitComplete()) << c.name;
  }
}

TYPED_TEST(Distribution, ParabolaTableCorners) {
  using T = TypeParam;
  auto y = gaussian<T>(41, 20.3, 2.0);
  // A huge half width only makes the table as long as the profile.
  NormalDistribution<T> d(y.data(), 41);
  ParabolaTableFit<T> fit(d, ParabolaTableFitParams<T>(0, INT_MAX, 0, 0));
  ASSERT_EQ(fit.fit(), 0);
  EXPECT_NEAR(double(d.mean()), 20.3, this->tol(1e-3, 1e-6));
  EXPECT_NEAR(double(d.sd()), 2.0, this->tol(1e-4, 1e-6));
  EXPECT_NEAR(double(d.peakHeight()), 1.0, this->tol(1e-3, 1e-6));

  // With fraction 0 a zero sample enters the run and has no logarithm.
  y[30] = 0;
  NormalDistribution<T> dz(y.data(), 41);
  EXPECT_EQ(ParabolaTableFit<T>(dz, ParabolaTableFitParams<T>()).fit(), kFitNotFinite);
  EXPECT_FALSE(dz.fitComplete());
  // The run stops before it with a threshold.
  NormalDistribution<T> dt(y.data(), 41);
  EXPECT_EQ(ParabolaTableFit<T>(dt, ParabolaTableFitParams<T>(T(0.01), 1024, 0, 0)).fit(), 0);

  std::vector<T> small = {1, 2};
  NormalDistribution<T> ds(small.data(), 2);
  EXPECT_EQ(ParabolaTableFit<T>(ds, ParabolaTableFitParams<T>()).fit(), kFitPeakPosition);
  ParabolaTableFitParams<T> minSum(0, 1024, 0, 1e9);
  NormalDistribution<T> dm(y.data(), 41);
  ParabolaTableFit<T> fm(dm, minSum);
  EXPECT_EQ(fm.fit(), kFitSumTooSmall);
  EXPECT_EQ(fm.fitPosition(), kFitNotFinite) << "no sum check, then the zero sample";
}

TYPED_TEST(Distribution, ResidualPresetAndSignificance) {
  using T = TypeParam;
  auto y = gaussian<T>(64, 30.2, 3.0, 50);
  NormalDistribution<T> d(y.data(), 64);
  FitResidual<T> before(d, WindowParams{5});
  EXPECT_EQ(before.qualityPercent(), T(0));
  // A fit that found the peak but failed: the curve is 0, the residual above 1.
  ASSERT_EQ(LeastSquaresFit<T>(d, LeastSquaresFitParams<T>(0, 1024, 0, T(1e9), 0)).fit(false),
            kFitSumTooSmall);
  ASSERT_TRUE(before.compute());
  EXPECT_GT(before.residual(), T(1));
  EXPECT_EQ(before.qualityPercent(), T(0));

  ASSERT_EQ(LeastSquaresFit<T>(d, LeastSquaresFitParams<T>(T(0.05), 1024, 0, 0, 0)).fit(false), 0);
  FitResidual<T> after(d, WindowParams{5});
  ASSERT_TRUE(after.compute());
  EXPECT_EQ(after.window(), std::make_pair(25, 35));
  EXPECT_LT(after.residual(), this->tol(1e-3, 1e-9));
  EXPECT_GT(after.qualityPercent(), T(99.9));

  // A preset with a negative mean installs the values but no fit.
  NormalDistribution<T> dp(y.data(), 64);
  PresetFitParams<T> pp;
  pp.sd = 2;
  pp.peakHeight = 7;
  PresetFit<T>(dp, pp).apply();
  EXPECT_EQ(dp.mean(), T(-1));
  EXPECT_EQ(dp.variance(), T(4));
  EXPECT_FALSE(dp.fitComplete());
  EXPECT_EQ(dp.maxIndex(), -1) << "no maximum searched";
  pp.mean = 30.2;
  pp.sd = 3;
  pp.peakHeight = 50;
  PresetFit<T>(dp, pp).apply();
  ASSERT_TRUE(dp.fitComplete());
  EXPECT_EQ(dp.maxIndex(), 30);
  EXPECT_NEAR(double(dp.value(T(32))), 50 * std::exp(-(1.8 * 1.8) / 18), 1e-4);

  // A band covering all but one sample cannot be judged.
  PeakSignificance<T> wide(dp, 30);
  EXPECT_FALSE(wide.compute());
  EXPECT_EQ(wide.significance(), T(1));
  EXPECT_EQ(wide.band(), std::make_pair(-1, 64));
  // Flat outside the band: no noise to compare with.
  PeakSignificance<T> flat(dp, 3);
  std::vector<T> box(64, T(1));
  for (int i = 25; i <= 35; ++i) box[i] = 10;
  NormalDistribution<T> db(box.data(), 64);
  PresetFit<T>(db, pp).apply();
  PeakSignificance<T> noNoise(db, 2);
  EXPECT_FALSE(noNoise.compute());
  EXPECT_EQ(noNoise.band(), std::make_pair(25, 36));
  EXPECT_EQ(noNoise.significance(), T(1));
}

// NaN or infinite samples, empty profiles and degenerate input: every fit
// reports a failure, never throws, and completes nothing.
TYPED_TEST(Distribution, BadInputEndsInAFailedFit) {
  using T = TypeParam;
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T inf = std::numeric_limits<T>::infinity();
  const T big = std::numeric_limits<T>::max() / 4;
  const int kSize = INT_MIN;
  struct Case {
    const char* name;
    std::vector<T> samples;
    int count;  // kSize: use samples.size()
    bool nullData;
  };
  std::vector<Case> cases = {
      {"NaN at the peak", gaussian<T>(32, 15.2, 2.0), kSize, false},
      {"NaN in the tail", gaussian<T>(32, 15.2, 2.0), kSize, false},
      {"+inf sample", gaussian<T>(32, 15.2, 2.0), kSize, false},
      {"-inf sample", gaussian<T>(32, 15.2, 2.0), kSize, false},
      {"empty profile", {}, 0, false},
      {"null samples with a count", {}, 32, true},
      {"negative count", gaussian<T>(32, 15.2, 2.0), -5, false},
      {"sums overflow", std::vector<T>(32, big), kSize, false},
  };
  cases[0].samples[15] = nan;
  cases[1].samples[2] = nan;
  cases[2].samples[20] = inf;
  cases[3].samples[10] = -inf;
  cases[7].samples[16] = big * 2;

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = c.count == kSize ? int(c.samples.size()) : c.count;
    T* data = c.nullData ? nullptr : c.samples.data();
    const auto original = c.samples;
    auto fresh = [&] { return NormalDistribution<T>(data, n, 0); };
    const bool sumsOverflow = c.name == std::string("sums overflow");

    try {
      {
        auto d = fresh();
        EXPECT_NE(ThresholdMomentsFit<T>(d, ThresholdParams<T>{T(0.15)}).fit(), 0);
        EXPECT_FALSE(d.fitComplete());
      }
      {
        auto d = fresh();
        EXPECT_NE(WindowedMomentsFit<T>(d, WindowParams{5}).fit(), 0);
        EXPECT_FALSE(d.fitComplete());
      }
      if (!sumsOverflow) {  // finite samples: these fits need no sums of powers
        {
          auto d = fresh();
          EXPECT_NE(ThreePointFit<T>(d, ThreePointFitParams<T>()).fit(), 0);
          EXPECT_FALSE(d.fitComplete());
        }
        {
          auto d = fresh();
          LeastSquaresFitParams<T> p(T(0.1), 10, 0, 0, 1);
          EXPECT_NE(LeastSquaresFit<T>(d, p).fit(true), 0);
          EXPECT_FALSE(d.fitComplete());
          // Refused before the background subtraction touched anything.
          for (size_t i = 0; i < original.size(); ++i)
            EXPECT_TRUE(c.samples[i] == original[i] || std::isnan(original[i])) << i;
          FitResidual<T> r(d, WindowParams{3});
          EXPECT_FALSE(r.compute());
          EXPECT_EQ(r.qualityPercent(), T(0));
        }
        {
          auto d = fresh();
          ParabolaTableFit<T> t(d, ParabolaTableFitParams<T>(T(0.1), 16, 0, 0));
          EXPECT_NE(t.fit(), 0);
          EXPECT_NE(t.fitPosition(), 0);
          EXPECT_FALSE(d.fitComplete());
        }
      }
      {
        auto d = fresh();
        PresetFitParams<T> p;
        p.mean = 15;
        p.sd = 2;
        p.peakHeight = 1;
        PresetFit<T>(d, p).apply();
        PeakSignificance<T> s(d, 2);
        EXPECT_FALSE(s.compute());
        EXPECT_EQ(s.significance(), T(1));
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << "threw " << e.what();
    }
  }

  // A preset that is not finite installs no fit.
  auto y = gaussian<T>(16, 7, 2);
  NormalDistribution<T> d(y.data(), 16);
  for (T bad : {nan, inf}) {
    PresetFitParams<T> p;
    p.mean = 7;
    p.sd = bad;
    p.peakHeight = 1;
    PresetFit<T>(d, p).apply();
    EXPECT_FALSE(d.fitComplete());
    p.sd = 2;
    p.mean = bad;
    PresetFit<T>(d, p).apply();
    EXPECT_FALSE(d.fitComplete());
  }
}

}  // namespace

}  // namespace normaldistributiontest_cpp
