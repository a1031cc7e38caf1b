// Gaussian description of a short beam profile (samples indexed 0..n-1) and
// the fits that fill it in: by moments, by a three-point log-parabola, by a
// weighted least-squares log-parabola, by a tabulated log-parabola, or by
// preset values; plus two checks of a result (residual, peak significance).
//
// Every fit returns 0 or a negative code (FitCode) and leaves its results in
// the distribution. Samples or results that are not finite, empty profiles
// and degenerate fits end in a failure code, never in an exception.
#pragma once

#include "kel_math/Matrix3.h"

#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace kel_math {

// Return codes of the fits. A code's meaning is per fit where the table of
// each fit says so (-3 is "mean outside the window" for the fit by moments).
enum FitCode : int {
  kFitOk = 0,
  kFitTooFewSamples = -1,
  kFitPeakBelowMinimum = -2,
  kFitPeakPosition = -3,
  kFitSumTooSmall = -4,
  kFitTooFewPoints = -5,
  kFitNotFinite = -6,  // a sample, a logarithm or a result is not finite
  kFitSolveFailed = -7,
  kFitNoCurvature = -8,
};

template <typename T>
struct GaussConstants {
  static constexpr T invSqrt2Pi = T(0.3989422804014327);
  static constexpr T sqrt2Pi = T(2.5066282746310007);
};

// ---- window policies: a window [first, last] around an index c ----------

struct FullRangeWindow {
  int n;
  std::pair<int, int> around(int) const { return {0, n - 1}; }
};

namespace detail {
// A negative half width is taken as 0. Arithmetic in 64 bits so that a huge
// half width cannot overflow.
inline int64_t halfWidthOf(int h) { return h < 0 ? 0 : h; }
}  // namespace detail

// [c-h, c+h] shifted (not shortened) into [0, n-1].
struct ShiftedWindow {
  int halfWidth;
  int n;
  std::pair<int, int> around(int c) const {
    const int64_t h = detail::halfWidthOf(halfWidth);
    if (2 * h + 1 >= n) return {0, n - 1};
    if (c - h < 0) return {0, int(2 * h)};
    if (c + h > n - 1) return {int(n - 1 - 2 * h), n - 1};
    return {int(c - h), int(c + h)};
  }
};

// [c-h, c+h] cut to [0, n-1].
struct ClippedWindow {
  int halfWidth;
  int n;
  std::pair<int, int> around(int c) const {
    const int64_t h = detail::halfWidthOf(halfWidth);
    return {int(std::max<int64_t>(c - h, 0)), int(std::min<int64_t>(c + h, int64_t(n) - 1))};
  }
};

// ---- weight policies, told the largest sample before use ----------------

template <typename T>
struct ThresholdWeight {
  T fraction;
  T threshold;
  T replacement;
  void setMax(T m) { threshold = fraction * m; }
  T operator()(T x) const { return x > threshold ? x : replacement; }
};

template <typename T>
struct IdentityWeight {
  void setMax(T) {}
  T operator()(T x) const { return x; }
};

// ---- parameter records ----------------------------------------------------

template <typename T>
struct ThresholdParams {
  T fraction = 0;
};

struct WindowParams {
  int halfWidth = 1;
};

template <typename T>
struct ThreePointFitParams {
  T minPeak = 0;
  T tolerance = 0;  // kept for callers; no fit reads it
  T edgeFraction = T(0.98);
};

template <typename T>
struct LeastSquaresFitParams {
  T fraction = 0;
  int halfWidth = 1024;
  T minPeak = 0;
  T minSum = 0;
  int power = 0;
  LeastSquaresFitParams() = default;
  LeastSquaresFitParams(T fraction_, int halfWidth_, T minPeak_, T minSum_, int power_)
      : fraction(fraction_),
        halfWidth(halfWidth_),
        minPeak(minPeak_),
        minSum(minSum_),
        power(power_) {}
};

template <typename T>
struct ParabolaTableFitParams {
  T fraction = 0;
  int halfWidth = 1024;
  T minPeak = 0;
  T minSum = 0;
  ParabolaTableFitParams() = default;
  ParabolaTableFitParams(T fraction_, int halfWidth_, T minPeak_, T minSum_)
      : fraction(fraction_), halfWidth(halfWidth_), minPeak(minPeak_), minSum(minSum_) {}
};

template <typename T>
struct PresetFitParams {
  T mean = -1;
  T sd = -1;
  T peakHeight = 0;
  T extra1 = 0;  // carried, never read
  T extra2 = 0;
};

template <typename T, typename Weight, typename Window>
class MomentsFit;
template <typename T>
class ThreePointFit;
template <typename T>
class LeastSquaresFit;
template <typename T>
class ParabolaTableFit;
template <typename T>
class PresetFit;
template <typename T>
class FitResidual;
template <typename T>
class PeakSignificance;

// ---- the distribution -----------------------------------------------------

template <typename T>
class NormalDistribution {
 public:
  // copyMode 0: work on the caller's array, which must outlive this object.
  // Any other value keeps a private copy; only with 1 do the fits use it.
  // A null array or a negative count gives an empty profile.
  NormalDistribution(T* data, int count, int copyMode = 0, T mean = -1, T sd = -1,
                     T peakHeight = -1)
      : m_data(data),
        m_count(data && count > 0 ? count : 0),
        m_mean(mean),
        m_sd(sd),
        m_invSd(sd == 0 ? T(-1) : T(1) / sd),
        m_expFactor(sd == 0 ? T(0) : -(T(1) / sd) * (T(1) / sd) / T(2)),
        m_norm(sd == 0 ? T(-1) : GaussConstants<T>::invSqrt2Pi * (T(1) / sd)),
        m_variance(sd >= 0 ? sd * sd : T(-1)),
        m_peakHeight(peakHeight) {
    if (copyMode != 0 && m_count > 0) {
      m_copy.assign(data, data + m_count);
      if (copyMode == 1) m_data = m_copy.data();
    }
  }

  // A copy shares the source's samples and owns no copy of its own, so a
  // copy of an object with copy mode 1 must not outlive its source.
  // Assignment keeps this object's own copy alive until destruction: the
  // source may be a copy that reads from it.
  NormalDistribution(const NormalDistribution& o) { assignFrom(o); }
  NormalDistribution& operator=(const NormalDistribution& o) {
    if (this != &o) assignFrom(o);
    return *this;
  }
  // A move takes the private copy along; the samples pointer stays valid
  // because the vector's buffer moves with it.
  NormalDistribution(NormalDistribution&& o) noexcept : m_copy(std::move(o.m_copy)) {
    assignFrom(o);
  }
  NormalDistribution& operator=(NormalDistribution&& o) noexcept {
    if (this != &o) {
      if (!o.m_copy.empty()) m_copy = std::move(o.m_copy);
      assignFrom(o);
    }
    return *this;
  }

  T mean() const { return m_mean; }
  T sd() const { return m_sd; }
  T variance() const { return m_variance; }
  T skewness() const { return m_skewness; }
  T kurtosis() const { return m_kurtosis; }
  T amplitude() const { return m_amplitude; }
  T sum() const { return m_sum; }
  int count() const { return m_count; }
  T background() const { return m_background; }
  T maxValue() const { return m_max; }
  int maxIndex() const { return m_maxIndex; }
  bool fitComplete() const { return m_fitComplete; }

  // Normalised density of the fitted Gaussian; needs a completed fit.
  T pdf(T x) const {
    assert(m_fitComplete);
    const T d = x - m_mean;
    return std::exp(d * d * m_expFactor) * m_norm;
  }

  // The fitted curve in sample units; 0 without a completed fit.
  T value(T x) const { return m_fitComplete ? pdf(x) * m_amplitude : T(0); }

  // Height at the mean; computed from the curve on first use when the fit
  // did not store one.
  T peakHeight() {
    if (!m_fitComplete) return 0;
    if (m_peakHeight < 0) m_peakHeight = value(m_mean);
    return m_peakHeight;
  }

  // Largest sample, first of equals. m_maxIndex is kept when no sample is
  // positive.
  void findMax() {
    m_max = 0;
    for (int i = 0; i < m_count; ++i) {
      if (m_data[i] > m_max) {
        m_max = m_data[i];
        m_maxIndex = i;
      }
    }
  }

  // Mean of the 2h+1 samples around the point opposite the peak.
  void estimateBackground(int halfWidth) {
    const uint32_t n = uint32_t(m_count);
    if (n <= 3 || uint32_t(halfWidth) > n / 2) return;
    findMax();
    const uint32_t c = (n / 2 + uint32_t(m_maxIndex)) % n;
    const std::pair<int, int> w = ShiftedWindow{halfWidth, m_count}.around(int(c));
    T s = 0;
    for (int i = w.first; i <= w.second; ++i) s += m_data[i];
    m_background = s / T(w.second - w.first + 1);
  }

  void updateDerived() {
    assert(m_sd > 0);
    m_invSd = T(1) / m_sd;
    m_expFactor = -m_invSd * m_invSd / T(2);
    m_norm = GaussConstants<T>::invSqrt2Pi * m_invSd;
  }

  // Area from the largest sample and the normal density at its index.
  // Throws std::domain_error for a mean that is not finite or an sd that
  // is not positive; the fits check both first.
  void updateAmplitude() {
    const boost::math::normal_distribution<T> nd(m_mean, m_sd);
    m_amplitude = m_max / boost::math::pdf(nd, T(m_maxIndex));
  }

  // Width, mean (shifted by s) and, with `full`, peak and area of the normal
  // curve whose logarithm is the parabola c[0] + c[1] x + c[2] x^2; the fit is
  // complete only with `full`.
  int setFromLogParabola(const T c[3], int s, bool full) {
    m_variance = T(-1) / (T(2) * c[2]);
    m_sd = std::sqrt(m_variance);
    if (!std::isfinite(m_variance) || !(m_sd > 0)) return kFitNotFinite;
    updateDerived();
    m_mean = c[1] * m_variance;
    if (!full) {
      m_mean += T(s);
      return std::isfinite(m_mean) ? kFitOk : kFitNotFinite;
    }
    m_peakHeight = std::exp(c[1] * m_mean / T(2) + c[0]);
    m_amplitude = GaussConstants<T>::sqrt2Pi * m_peakHeight * m_sd;
    m_mean += T(s);
    if (!std::isfinite(m_mean) || !std::isfinite(m_peakHeight) || !std::isfinite(m_amplitude))
      return kFitNotFinite;
    m_fitComplete = true;
    return kFitOk;
  }

  void reset() {
    m_mean = m_sd = m_invSd = -1;
    m_expFactor = 0;
    m_norm = m_variance = m_skewness = m_kurtosis = m_amplitude = m_peakHeight = -1;
    m_sum = 0;
    m_max = -1;
    m_maxIndex = -1;
    m_fitComplete = false;
    m_background = 0;
  }

 private:
  template <typename U, typename W, typename Wi>
  friend class MomentsFit;
  friend class ThreePointFit<T>;
  friend class LeastSquaresFit<T>;
  friend class ParabolaTableFit<T>;
  friend class PresetFit<T>;
  friend class FitResidual<T>;
  friend class PeakSignificance<T>;

  void assignFrom(const NormalDistribution& o) {
    m_data = o.m_data;
    m_count = o.m_count;
    m_mean = o.m_mean;
    m_sd = o.m_sd;
    m_invSd = o.m_invSd;
    m_expFactor = o.m_expFactor;
    m_norm = o.m_norm;
    m_variance = o.m_variance;
    m_skewness = o.m_skewness;
    m_kurtosis = o.m_kurtosis;
    m_amplitude = o.m_amplitude;
    m_peakHeight = o.m_peakHeight;
    m_sum = o.m_sum;
    m_max = o.m_max;
    m_maxIndex = o.m_maxIndex;
    m_fitComplete = o.m_fitComplete;
    m_background = o.m_background;
  }

  bool samplesFinite() const {
    for (int i = 0; i < m_count; ++i)
      if (!std::isfinite(m_data[i])) return false;
    return true;
  }

  // sd > 0 and finite, mean finite: the state updateDerived and the density need.
  bool shapeUsable() const { return std::isfinite(m_mean) && std::isfinite(m_sd) && m_sd > 0; }

  // updateAmplitude for the fits: a failure is a result, not an exception.
  bool tryUpdateAmplitude() {
    if (!shapeUsable()) return false;
    try {
      updateAmplitude();
    } catch (const std::exception&) {
      return false;
    }
    return std::isfinite(m_amplitude);
  }

  T* m_data = nullptr;
  int32_t m_count = 0;
  std::vector<T> m_copy;
  T m_mean = -1;
  T m_sd = -1;
  T m_invSd = -1;
  T m_expFactor = 0;
  T m_norm = -1;
  T m_variance = -1;
  T m_skewness = -1;
  T m_kurtosis = 0;
  T m_amplitude = -1;
  T m_peakHeight = -1;
  T m_sum = 0;
  T m_max = -1;
  int32_t m_maxIndex = -1;
  bool m_fitComplete = false;
  T m_background = 0;
};

// Base of every fit: the distribution and the window of samples it used.
template <typename T>
class DistributionFit {
 public:
  explicit DistributionFit(NormalDistribution<T>& dist)
      : m_dist(dist), m_first(0), m_last(dist.count() - 1) {}

  int first() const { return m_first; }
  int last() const { return m_last; }
  std::pair<int, int> window() const { return {m_first, m_last}; }
  void setWindow(int first, int last) {
    m_first = first;
    m_last = last;
  }

 protected:
  NormalDistribution<T>& m_dist;
  int32_t m_first;
  int32_t m_last;
};

// ---- fit by moments -------------------------------------------------------

namespace detail {
template <typename T, typename Weight, typename Window>
struct MomentsPolicies;

template <typename T>
struct MomentsPolicies<T, ThresholdWeight<T>, FullRangeWindow> {
  using Params = ThresholdParams<T>;
  static ThresholdWeight<T> weight(const Params& p) { return {p.fraction, 0, 0}; }
  static FullRangeWindow window(const Params&, int n) { return {n}; }
};

template <typename T>
struct MomentsPolicies<T, IdentityWeight<T>, ShiftedWindow> {
  using Params = WindowParams;
  static IdentityWeight<T> weight(const Params&) { return {}; }
  static ShiftedWindow window(const Params& p, int n) { return {p.halfWidth, n}; }
};
}  // namespace detail

// Mean, sd, skewness and kurtosis from the weighted moments of the window.
template <typename T, typename Weight, typename Window>
class MomentsFit : public DistributionFit<T> {
  using Policies = detail::MomentsPolicies<T, Weight, Window>;

 public:
  using Params = typename Policies::Params;

  MomentsFit(NormalDistribution<T>& dist, const Params& params)
      : DistributionFit<T>(dist),
        m_weight(Policies::weight(params)),
        m_windowPolicy(Policies::window(params, dist.count())),
        m_params(params) {}

  int fit() {
    NormalDistribution<T>& d = this->m_dist;
    const int n = d.m_count;
    if (n <= 1) return kFitTooFewSamples;
    d.m_fitComplete = false;
    d.m_sum = 0;
    if (!d.samplesFinite()) return kFitNotFinite;
    d.findMax();
    m_weight.setMax(d.m_max);
    const std::pair<int, int> w = m_windowPolicy.around(d.m_maxIndex);
    this->setWindow(w.first, w.second);

    T s1 = 0;
    for (int i = w.first; i <= w.second; ++i) {
      const T x = m_weight(d.m_data[i]);
      d.m_sum += x;
      s1 += T(i) * x;
    }
    if (!std::isfinite(d.m_sum) || !std::isfinite(s1)) return kFitNotFinite;
    if (d.m_sum <= 0) return kFitSumTooSmall;
    d.m_mean = s1 / d.m_sum;
    if (!(d.m_mean >= T(w.first) && d.m_mean <= T(w.second))) return kFitPeakPosition;

    T s2 = 0, s3 = 0, s4 = 0;
    for (int i = w.first; i <= w.second; ++i) {
      const T x = m_weight(d.m_data[i]);
      const T dx = T(i) - d.m_mean;
      const T dx2 = dx * dx;
      s2 += x * dx2;
      s3 += x * dx2 * dx;
      s4 += x * dx2 * dx2;
    }
    const T v = s2 / d.m_sum;
    if (v <= 0) return kFitNoCurvature;
    if (!std::isfinite(v)) return kFitNotFinite;
    d.m_variance = v;
    d.m_sd = std::sqrt(v);
    d.updateDerived();
    d.m_skewness = (s3 / d.m_sum) * d.m_invSd * d.m_invSd * d.m_invSd;
    d.m_kurtosis = (s4 / d.m_sum) / v / v;
    if (!std::isfinite(d.m_skewness) || !std::isfinite(d.m_kurtosis)) return kFitNotFinite;
    if (!d.tryUpdateAmplitude()) return kFitNotFinite;
    d.m_fitComplete = true;
    return kFitOk;
  }

 private:
  Weight m_weight;
  Window m_windowPolicy;
  Params m_params;
};

// The two combinations the system uses.
template <typename T>
using ThresholdMomentsFit = MomentsFit<T, ThresholdWeight<T>, FullRangeWindow>;
template <typename T>
using WindowedMomentsFit = MomentsFit<T, IdentityWeight<T>, ShiftedWindow>;

// ---- three-point log-parabola fit -----------------------------------------

// Parabola through ln y at the peak and at the two edges of a window grown
// while both edges stay above edgeFraction of the peak.
template <typename T>
class ThreePointFit : public DistributionFit<T> {
 public:
  ThreePointFit(NormalDistribution<T>& dist, const ThreePointFitParams<T>& params)
      : DistributionFit<T>(dist), m_params(params) {}

  int fit() {
    NormalDistribution<T>& d = this->m_dist;
    const int n = d.m_count;
    if (n < 3) return kFitTooFewSamples;
    d.m_fitComplete = false;
    d.m_sum = 0;
    d.m_max = 0;
    d.m_maxIndex = 0;
    bool finite = true;
    for (int i = 0; i < n; ++i) {
      const T x = d.m_data[i];
      finite = finite && std::isfinite(x);
      d.m_sum += x;
      if (x > d.m_max) {
        d.m_max = x;
        d.m_maxIndex = i;
      }
    }
    if (!finite) return kFitNotFinite;
    if (m_params.minPeak > d.m_max) return kFitPeakBelowMinimum;
    const int p = d.m_maxIndex;
    if (p < 1 || p >= n - 1) return kFitPeakPosition;

    // Normalised sample, floored so that its logarithm exists. Computed
    // on demand: only the window edges are ever read.
    const T maxValue = d.m_max;
    const T* data = d.m_data;
    auto y = [data, maxValue](int i) {
      const T v = data[i] / maxValue;
      return v <= 0 ? T(1e-20) : v;
    };

    int lo = p - 1, hi = p + 1;
    const T ef = m_params.edgeFraction;
    while (y(lo) > ef && y(hi) > ef) {
      if (y(hi) < y(lo) && lo > 0)
        --lo;
      else if (hi == n - 1)
        break;
      else
        ++hi;
    }
    this->setWindow(lo, hi);

    const T L = std::log(y(lo));
    const T H = std::log(y(hi));
    // Index products in 64 bits: no overflow for any profile length.
    const int64_t P = p, Lo = lo, Hi = hi;
    const T a = H / T((Hi - P) * (Hi - Lo)) - L / T((Lo - P) * (Hi - Lo));
    const T b = -(T(P * P - Hi * Hi) * a + H) / T(P - Hi);
    if (!(a < 0)) return kFitNoCurvature;  // unreachable for finite samples; kept as a guard
    d.m_mean = -b / (T(2) * a);
    d.m_sd = std::sqrt(T(-1) / (T(2) * a));
    if (!d.shapeUsable()) return kFitNotFinite;
    d.updateDerived();
    d.m_variance = d.m_sd * d.m_sd;
    if (!d.tryUpdateAmplitude()) return kFitNotFinite;
    d.m_fitComplete = true;
    return kFitOk;
  }

 private:
  ThreePointFitParams<T> m_params;
};

// ---- least-squares log-parabola fit ---------------------------------------

// Weighted least squares of ln y = c0 + c1 x + c2 x^2 over the run of samples
// at or above fraction * peak around the peak.
template <typename T>
class LeastSquaresFit : public DistributionFit<T> {
 public:
  LeastSquaresFit(NormalDistribution<T>& dist, const LeastSquaresFitParams<T>& params)
      : DistributionFit<T>(dist),
        m_params(params),
        m_windowPolicy{params.halfWidth, dist.count()} {}

  T threshold() const { return m_threshold; }

  // With subtractBackground the background estimate is subtracted from the
  // samples in place (the caller's array when the distribution has no copy).
  int fit(bool subtractBackground) {
    NormalDistribution<T>& d = this->m_dist;
    const int n = d.m_count;
    // Checked before anything is written: a bad sample would otherwise
    // be smeared into every sample by the background subtraction.
    if (!d.samplesFinite()) {
      d.m_fitComplete = false;
      return kFitNotFinite;
    }
    if (subtractBackground)
      d.estimateBackground(m_params.halfWidth);
    else
      d.findMax();

    const T b = d.m_background;
    if (!std::isfinite(b)) {
      d.m_fitComplete = false;
      return kFitNotFinite;
    }
    d.m_sum = 0;
    d.m_max -= b;
    for (int i = 0; i < n; ++i) {
      d.m_data[i] -= b;
      d.m_sum += d.m_data[i];
    }
    if (n < 3) return kFitTooFewSamples;
    d.m_fitComplete = false;

    const std::pair<int, int> w = m_windowPolicy.around(d.m_maxIndex);
    this->setWindow(w.first, w.second);
    m_threshold = m_params.fraction * d.m_max;

    if (m_params.minPeak > d.m_max) return kFitPeakBelowMinimum;
    const int p = d.m_maxIndex;
    if (p < 1 || p >= n - 1) return kFitPeakPosition;
    if (m_params.minSum > d.m_sum) return kFitSumTooSmall;

    int s = p, e = p;
    for (int i = p - 1; i >= w.first && d.m_data[i] >= m_threshold; --i) s = i;
    for (int i = p + 1; i <= w.second && d.m_data[i] >= m_threshold; ++i) e = i;
    this->setWindow(s, e);
    const int m = e - s + 1;
    if (m < 3) return kFitTooFewPoints;

    const T lnFloor = std::log(T(1e-20));
    T S0 = 0, S1 = 0, S2 = 0, S3 = 0, S4 = 0, T0 = 0, T1 = 0, T2 = 0;
    for (int k = 0; k < m; ++k) {
      const T yv = d.m_data[s + k];
      const T x = T(k);
      T wt = 1;
      for (int j = 0; j < m_params.power; ++j) wt *= yv / d.m_max;
      if (yv <= 0) wt = 0;
      const T ly = yv > 0 ? std::log(yv) : lnFloor;
      const T x2 = x * x;
      S0 += wt;
      S1 += wt * x;
      S2 += wt * x2;
      S3 += wt * x2 * x;
      S4 += wt * x2 * x2;
      T0 += wt * ly;
      T1 += wt * x * ly;
      T2 += wt * x2 * ly;
    }
    const T rhs[3] = {T0, T1, T2};
    T c[3];
    if (!Matrix3<T>::fromMoments(S0, S1, S2, S3, S4).solveHankel(rhs, c)) return kFitSolveFailed;
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) return kFitNotFinite;
    if (c[2] >= 0) return kFitNoCurvature;
    return this->m_dist.setFromLogParabola(c, s, true);
  }

 private:
  LeastSquaresFitParams<T> m_params;
  ClippedWindow m_windowPolicy;
  T m_threshold = 0;
};

// ---- tabulated log-parabola fit -------------------------------------------

// Unweighted log-parabola fit whose inverse normal matrices are computed once
// for every run length; a fit is then one pass and one matrix product.
template <typename T>
class ParabolaTableFit : public DistributionFit<T> {
 public:
  ParabolaTableFit(NormalDistribution<T>& dist, const ParabolaTableFitParams<T>& params)
      : DistributionFit<T>(dist), m_params(params), m_windowPolicy{params.halfWidth, dist.count()} {
    // A run never exceeds the window (2h+1) nor the profile (n), so the
    // table stops at the smaller of the two.
    const int64_t longest = std::max<int64_t>(
        2, std::min<int64_t>(2 * detail::halfWidthOf(params.halfWidth) + 1, dist.count()));
    m_table.assign(size_t(longest + 1), Matrix3<T>());
    __extension__ typedef unsigned __int128 Sum;  // sum of k^4 outgrows 64 bits for long runs
    Sum s1 = 0, s2 = 0, s3 = 0, s4 = 0;
    for (int64_t m = 1; m <= longest; ++m) {
      const Sum k = Sum(m - 1);  // sums over k = 0 .. m-1
      s1 += k;
      s2 += k * k;
      s3 += k * k * k;
      s4 += k * k * k * k;
      if (m < 3) continue;
      Matrix3<T> inv = Matrix3<T>::fromMoments(T(m), T(s1), T(s2), T(s3), T(s4));
      if (inv.invertHankel())
        m_table[size_t(m)] = inv;  // a failed entry stays zero: its fits end in -8
    }
  }

  T threshold() const { return m_threshold; }

  int fit() { return run(true); }

  // Mean, sd and variance only, from the distribution's current maximum.
  int fitPosition() { return run(false); }

 private:
  int run(bool full) {
    NormalDistribution<T>& d = this->m_dist;
    const int n = d.m_count;
    d.m_fitComplete = false;
    if (!d.samplesFinite()) return kFitNotFinite;
    if (full && d.m_maxIndex < 0) {
      d.m_sum = 0;
      d.m_max = 0;
      d.m_maxIndex = 0;
      for (int i = 0; i < n; ++i) {
        d.m_sum += d.m_data[i];
        if (d.m_data[i] > d.m_max) {
          d.m_max = d.m_data[i];
          d.m_maxIndex = i;
        }
      }
    }
    const std::pair<int, int> w = m_windowPolicy.around(d.m_maxIndex);
    this->setWindow(w.first, w.second);
    m_threshold = m_params.fraction * d.m_max;
    if (m_params.minPeak > d.m_max) return kFitPeakBelowMinimum;
    const int p = d.m_maxIndex;
    if (p < 1 || p >= n - 1) return kFitPeakPosition;
    if (full && m_params.minSum > d.m_sum) return kFitSumTooSmall;

    int s = p, e = p;
    for (int i = p - 1; i >= w.first && d.m_data[i] >= m_threshold; --i) s = i;
    for (int i = p + 1; i <= w.second && d.m_data[i] >= m_threshold; ++i) e = i;
    this->setWindow(s, e);
    const int m = e - s + 1;
    if (m < 3) return kFitTooFewPoints;

    T t[3] = {0, 0, 0};
    for (int k = 0; k < m; ++k) {
      const T yv = d.m_data[s + k];
      if (!(yv > 0)) return kFitNotFinite;  // no logarithm: the run holds a sample <= 0
      const T ly = std::log(yv);
      t[0] += ly;
      t[1] += T(k) * ly;
      t[2] += T(k) * (T(k) * ly);
    }
    T c[3];
    m_table[size_t(m)].multiply(t, c);
    if (!std::isfinite(c[0]) || !std::isfinite(c[1]) || !std::isfinite(c[2])) return kFitNotFinite;
    if (c[2] >= 0) return kFitNoCurvature;

    return d.setFromLogParabola(c, s, full);
  }

  ParabolaTableFitParams<T> m_params;
  ClippedWindow m_windowPolicy;
  T m_threshold = 0;
  std::vector<Matrix3<T>> m_table;
};

// ---- preset parameters ----------------------------------------------------

template <typename T>
class PresetFit {
 public:
  PresetFit(NormalDistribution<T>& dist, const PresetFitParams<T>& params)
      : m_dist(dist), m_params(params) {}

  // Installs mean, sd and peak height; the fit counts as complete only for
  // a non-negative mean and a positive sd (all finite).
  void apply() {
    NormalDistribution<T>& d = m_dist;
    d.m_mean = m_params.mean;
    d.m_sd = m_params.sd;
    d.m_variance = m_params.sd * m_params.sd;
    d.m_peakHeight = m_params.peakHeight;
    if (m_params.mean < 0 || m_params.sd <= 0) return;
    if (!d.shapeUsable() || !std::isfinite(d.m_variance) || !std::isfinite(m_params.peakHeight))
      return;
    d.updateDerived();
    d.findMax();
    d.m_amplitude = GaussConstants<T>::sqrt2Pi * d.m_peakHeight * d.m_sd;
    if (std::isfinite(d.m_amplitude)) d.m_fitComplete = true;
  }

 private:
  NormalDistribution<T>& m_dist;
  PresetFitParams<T> m_params;
};

// ---- fit residual ---------------------------------------------------------

// Root of the summed squared deviation between samples and fitted curve,
// relative to the largest sample, over 2h+1 samples around the peak.
template <typename T>
class FitResidual : public DistributionFit<T> {
 public:
  FitResidual(NormalDistribution<T>& dist, const WindowParams& params)
      : DistributionFit<T>(dist),
        m_halfWidth(params.halfWidth),
        m_windowPolicy{params.halfWidth, dist.count()} {}

  // false, with the residual left at 1 (quality 0), when there is nothing
  // to compare: an empty profile, a sample that is not finite, no usable
  // scale (largest sample 0 or not finite) or a residual that is not finite.
  bool compute() {
    NormalDistribution<T>& d = this->m_dist;
    const std::pair<int, int> w = m_windowPolicy.around(d.m_maxIndex);
    this->setWindow(w.first, w.second);
    m_residual = 1;
    if (d.m_count <= 0 || d.m_max == 0 || !std::isfinite(d.m_max) || !d.samplesFinite())
      return false;
    T r = 0;
    for (int i = w.first; i <= w.second; ++i) {
      const T q = (d.m_data[i] - d.value(T(i))) / d.m_max;
      r += q * q;
    }
    if (!std::isfinite(r)) return false;
    m_residual = std::sqrt(r);
    return true;
  }

  T residual() const { return m_residual; }

  T qualityPercent() const {
    const T q = (T(1) - m_residual) * T(100);
    return q > 0 ? q : T(0);
  }

 private:
  int m_halfWidth;
  ShiftedWindow m_windowPolicy;
  T m_residual = 1;
};

// ---- peak significance ----------------------------------------------------

// Sum inside mean +- k sd against the noise of the samples outside it.
template <typename T>
class PeakSignificance {
 public:
  PeakSignificance(NormalDistribution<T>& dist, int k) : m_dist(dist), m_k(k) {}

  // false when fewer than two samples lie outside the band, none inside,
  // the outside samples have no spread, or mean, sd or samples are not
  // finite; significance is then 1.
  bool compute() {
    const NormalDistribution<T>& d = m_dist;
    const int n = d.m_count;
    m_significance = 1;
    m_outsideSum = m_insideSum = 0;
    if (!std::isfinite(d.m_mean) || !std::isfinite(d.m_sd) || !d.samplesFinite()) {
      m_band = {0, 0};
      return false;
    }
    // Clamped to [-1, n] before the conversion: only which indices fall
    // inside matters, and a wide band must not overflow an int.
    auto toIndex = [n](T v) { return int(std::min(std::max(v, T(-1)), T(n))); };
    const int lo = toIndex(std::ceil(d.m_mean - T(m_k) * d.m_sd));
    const int hi = toIndex(std::floor(d.m_mean + T(m_k) * d.m_sd));
    m_band = {lo, hi};

    int ni = 0;
    for (int i = 0; i < n; ++i) {
      if (i >= lo && i <= hi) {
        m_insideSum += d.m_data[i];
        ++ni;
      } else {
        m_outsideSum += d.m_data[i];
      }
    }
    if (ni >= n - 1) return false;
    const int no = n - ni;
    m_backgroundMean = m_outsideSum / T(no);
    T var = 0;
    for (int i = 0; i < n; ++i) {
      if (i < lo || i > hi) {
        const T dv = d.m_data[i] - m_backgroundMean;
        var += dv * dv;
      }
    }
    m_noiseVariance = var / T(no - 1);
    m_noiseSd = std::sqrt(m_noiseVariance);
    if (ni == 0 || !(m_noiseSd > 0) || !std::isfinite(m_noiseSd)) return false;
    const T sig = m_insideSum / (std::sqrt(T(ni)) * m_noiseSd);
    if (!std::isfinite(sig)) return false;
    m_significance = sig;
    return true;
  }

  T significance() const { return m_significance; }
  T noiseSd() const { return m_noiseSd; }
  std::pair<int, int> band() const { return m_band; }

 private:
  NormalDistribution<T>& m_dist;
  int m_k;
  T m_backgroundMean = 0;
  T m_noiseSd = 0;
  T m_noiseVariance = 0;
  T m_outsideSum = 0;
  T m_insideSum = 0;
  T m_significance = 1;
  std::pair<int, int> m_band{0, 0};
};

}  // namespace kel_math
