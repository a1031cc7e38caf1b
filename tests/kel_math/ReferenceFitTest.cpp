// The fits on synthetic profiles against an independent numpy computation,
// for float and double.
#include "FitReference.h"
#include "kel_math/NormalDistribution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace referencefittest_cpp {

using namespace kel_math;

namespace {

// Tolerances of a fit result: mean in index units, the rest relative. The
// log-parabola fits solve normal equations in x = 0..m-1, whose condition
// grows steeply with the run length m; in float a run of 34 points with
// steep weights leaves about 5e-3 in the mean, hence their wider bound.
template <typename T>
struct Tol;
// The primary template is only declared, so instantiating a test with a type other than float or
// double fails to compile instead of using unsuitable bounds.
template <>
struct Tol<float> {
  static constexpr double mean = 1e-4;
  static constexpr double rel = 1e-4;
  static constexpr double parabolaMean = 1e-2;
  static constexpr double parabolaRel = 2e-3;
  static constexpr double quality = 0.5;  // percent
};
template <>
struct Tol<double> {
  static constexpr double mean = 1e-9;
  static constexpr double rel = 1e-9;
  static constexpr double parabolaMean = 1e-9;
  static constexpr double parabolaRel = 1e-9;
  static constexpr double quality = 1e-7;
};

// Converts the reference samples to the tested type. Callers keep the returned vector in a local
// declared before the distribution that is given its data pointer, so the samples outlive it.
template <typename T>
std::vector<T> samplesOf(const ReferenceCase& c) {
  return std::vector<T>(c.samples.begin(), c.samples.end());
}

// Compares with a bound scaled by the expected value: 60 with rel 1e-4 allows 0.006. An expected 0
// leaves no tolerance at all, so quantities that may be zero use EXPECT_NEAR with an absolute
// term. As a macro it can print the text of the checked expression.
#define EXPECT_REL(actual, expected, rel) \
  EXPECT_NEAR(double(actual), (expected), (rel)*std::fabs(expected)) << #actual

template <typename T>
class ReferenceFit : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(ReferenceFit, Types);

// Runs each case through the fit, then hands the fitted distribution to FitResidual. Cases cover
// failures too: the return code is compared first, and the curve parameters are checked just for
// code 0.
TYPED_TEST(ReferenceFit, LeastSquaresAndResidual) {
  using T = TypeParam;
  const auto cases = referenceCases("lsq");
  // An empty case list would skip the loop and pass without having checked anything.
  ASSERT_FALSE(cases.empty()) << "fit_reference.py did not run";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<T> y = samplesOf<T>(c);
    NormalDistribution<T> d(y.data(), int(y.size()), 0, -1, -1, -1);
    LeastSquaresFitParams<T> p(T(c.param("fraction")), int(c.param("halfWidth")),
                               T(c.param("minPeak")), T(c.param("minSum")), int(c.param("power")));
    LeastSquaresFit<T> fit(d, p);
    ASSERT_EQ(fit.fit(c.param("background") != 0), c.code());
    if (c.code() != 0) {
      // A rejected fit must not leave the distribution marked as complete; there are no fitted
      // values to compare, so the case ends here.
      EXPECT_FALSE(d.fitComplete());
      continue;
    }
    EXPECT_TRUE(d.fitComplete());
    EXPECT_EQ(fit.first(), int(c.want("first")));
    EXPECT_EQ(fit.last(), int(c.want("last")));
    EXPECT_NEAR(double(d.mean()), c.want("mean"), Tol<T>::parabolaMean);
    EXPECT_REL(d.sd(), c.want("sd"), Tol<T>::parabolaRel);
    // Squaring doubles a small relative error, (1 + e)^2 being about 1 + 2e, hence twice the bound
    // of sd.
    EXPECT_REL(d.variance(), c.want("sd") * c.want("sd"), 2 * Tol<T>::parabolaRel);
    EXPECT_REL(d.peakHeight(), c.want("peak"), Tol<T>::parabolaRel);
    EXPECT_REL(d.amplitude(), c.want("amplitude"), Tol<T>::parabolaRel);
    // The added 1e-9 keeps the bound above zero for cases whose expected background is 0.
    EXPECT_NEAR(double(d.background()), c.want("background"), 1e-4 * c.want("background") + 1e-9);
    // The curve at the mean is the stored peak height.
    EXPECT_REL(d.value(d.mean()), c.want("peak"), Tol<T>::parabolaRel);

    // The residual is computed from the distribution's fitted curve, so this has to come after a
    // successful fit.
    FitResidual<T> residual(d, WindowParams{int(c.param("residualHalfWidth"))});
    EXPECT_TRUE(residual.compute());
    // The quality bound is in percent; dividing by 100 brings it to the scale of the residual, 0.5
    // becoming 0.005 in float.
    EXPECT_NEAR(double(residual.residual()), c.want("residual"), Tol<T>::quality / 100);
    EXPECT_NEAR(double(residual.qualityPercent()), c.want("quality"), Tol<T>::quality);
  }
}

// Checks the full fit first and then fitPosition() on the same objects, because the second call
// depends on the maximum the first one stored. Unlike the least-squares test it has no branch for
// failures: every case must end in a completed fit.
TYPED_TEST(ReferenceFit, ParabolaTable) {
  using T = TypeParam;
  const auto cases = referenceCases("table");
  ASSERT_FALSE(cases.empty()) << "fit_reference.py did not run";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<T> y = samplesOf<T>(c);
    NormalDistribution<T> d(y.data(), int(y.size()), 0);
    ParabolaTableFit<T> fit(
        d, ParabolaTableFitParams<T>(T(c.param("fraction")), int(c.param("halfWidth")), 0, 0));
    ASSERT_EQ(fit.fit(), c.code());
    EXPECT_TRUE(d.fitComplete());
    EXPECT_EQ(fit.window(), std::make_pair(int(c.want("first")), int(c.want("last"))));
    EXPECT_NEAR(double(d.mean()), c.want("mean"), Tol<T>::parabolaMean);
    EXPECT_REL(d.sd(), c.want("sd"), Tol<T>::parabolaRel);
    EXPECT_REL(d.peakHeight(), c.want("peak"), Tol<T>::parabolaRel);
    EXPECT_REL(d.amplitude(), c.want("amplitude"), Tol<T>::parabolaRel);

    // fitPosition gives the same centre and width from the maximum found
    // above, and no completed fit.
    ASSERT_EQ(fit.fitPosition(), 0);
    EXPECT_FALSE(d.fitComplete());
    EXPECT_NEAR(double(d.mean()), c.want("mean"), Tol<T>::parabolaMean);
    EXPECT_REL(d.sd(), c.want("sd"), Tol<T>::parabolaRel);
    EXPECT_EQ(d.peakHeight(), T(0));
    // Resetting discards the stored maximum, so the call that just succeeded must now be refused.
    // This pins down that fitPosition() does not search for the peak itself.
    d.reset();
    EXPECT_EQ(fit.fitPosition(), kFitPeakBelowMinimum) << "largest sample -1 after reset";
  }
}

// One group of cases serves two fits. Both write their results into the distribution, so the fit
// objects can be temporaries and the checks below are shared.
TYPED_TEST(ReferenceFit, Moments) {
  using T = TypeParam;
  const auto cases = referenceCases("moments");
  ASSERT_FALSE(cases.empty()) << "fit_reference.py did not run";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<T> y = samplesOf<T>(c);
    NormalDistribution<T> d(y.data(), int(y.size()), 1, -1, -1, -1);
    int code;
    // The parameters of a case choose the fit: with a fraction it is the threshold one, otherwise
    // the case must supply halfWidth.
    if (c.params.count("fraction"))
      code = ThresholdMomentsFit<T>(d, ThresholdParams<T>{T(c.param("fraction"))}).fit();
    else
      code = WindowedMomentsFit<T>(d, WindowParams{int(c.param("halfWidth"))}).fit();
    ASSERT_EQ(code, c.code());
    EXPECT_TRUE(d.fitComplete());
    EXPECT_NEAR(double(d.mean()), c.want("mean"), Tol<T>::mean);
    EXPECT_REL(d.sd(), c.want("sd"), Tol<T>::rel);
    // Skewness is near 0 for a nearly symmetric profile, where a relative bound would shrink to
    // nothing, so this one is absolute.
    EXPECT_NEAR(double(d.skewness()), c.want("skewness"), 10 * Tol<T>::rel);
    EXPECT_REL(d.kurtosis(), c.want("kurtosis"), Tol<T>::rel);
    EXPECT_REL(d.amplitude(), c.want("amplitude"), Tol<T>::rel);
    // No height was stored: it comes from the curve, amplitude times norm.
    EXPECT_REL(d.peakHeight(), c.want("amplitude") / (std::sqrt(2 * M_PI) * c.want("sd")),
               Tol<T>::rel);
  }
}

TYPED_TEST(ReferenceFit, ThreePoint) {
  using T = TypeParam;
  const auto cases = referenceCases("three");
  ASSERT_FALSE(cases.empty()) << "fit_reference.py did not run";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<T> y = samplesOf<T>(c);
    const std::vector<T> before = y;
    NormalDistribution<T> d(y.data(), int(y.size()), 1, -1, -1, -1);
    ThreePointFitParams<T> p;
    p.minPeak = T(c.param("minPeak"));
    p.tolerance = T(1e-14);
    p.edgeFraction = T(c.param("edgeFraction"));
    ThreePointFit<T> fit(d, p);
    ASSERT_EQ(fit.fit(), c.code());
    // Placed ahead of the failure branch so that rejected fits are held to it as well.
    EXPECT_EQ(y, before) << "the fit must not change the samples";
    if (c.code() != 0) {
      EXPECT_FALSE(d.fitComplete());
      continue;
    }
    EXPECT_EQ(fit.window(), std::make_pair(int(c.want("lo")), int(c.want("hi"))));
    EXPECT_NEAR(double(d.mean()), c.want("mean"), Tol<T>::mean);
    EXPECT_REL(d.sd(), c.want("sd"), Tol<T>::rel);
    EXPECT_REL(d.amplitude(), c.want("amplitude"), Tol<T>::rel);
  }
}

// Sets the curve from the case's mean and sd instead of fitting it, so fit errors cannot leak into
// the significance. The preset has to be applied before compute(), which works on the
// distribution's curve.
TYPED_TEST(ReferenceFit, PeakSignificance) {
  using T = TypeParam;
  const auto cases = referenceCases("significance");
  ASSERT_FALSE(cases.empty()) << "fit_reference.py did not run";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<T> y = samplesOf<T>(c);
    NormalDistribution<T> d(y.data(), int(y.size()), 0);
    PresetFitParams<T> preset;
    preset.mean = T(c.param("mean"));
    preset.sd = T(c.param("sd"));
    preset.peakHeight = 60;
    PresetFit<T>(d, preset).apply();
    PeakSignificance<T> sig(d, int(c.param("k")));
    ASSERT_TRUE(sig.compute());
    // The band limits are integers and must match exactly, in float as in double; the noise and
    // significance values get a relative bound.
    EXPECT_EQ(sig.band(), std::make_pair(int(c.want("lo")), int(c.want("hi"))));
    EXPECT_REL(sig.noiseSd(), c.want("noiseSd"), Tol<T>::rel);
    EXPECT_REL(sig.significance(), c.want("significance"), Tol<T>::rel);
  }
}

}  // namespace

}  // namespace referencefittest_cpp

#undef EXPECT_REL
