/*
 * Converts angles between degrees and radians and evaluates small formulas in single precision,
 * with no shared state.
 */
#include "KELMath.h"

#include <cmath>

namespace {
// pi/180, 180/pi and sqrt(2 pi), each as the nearest float.
constexpr float kRadiansPerDegree = 0.01745329238474369f;
constexpr float kDegreesPerRadian = 57.2957763671875f;
constexpr float kSqrtTwoPi = 2.5066282749176025f;
}  // namespace

float KELMath::GetRadians(float degrees) { return degrees * kRadiansPerDegree; }

float KELMath::GetDegrees(float radians) { return radians * kDegreesPerRadian; }

float KELMath::AbsoluteValue(float x) { return x < 0.0f ? -x : x; }

float KELMath::gaussAt(float m, float s, float x) {
  const float d = (x - m) / s;
  // s must not be zero. With m 0, s 1, x 0 the result is 1 / 2.5066 = 0.3989.
  return std::exp(-d * d / 2.0f) / (s * kSqrtTwoPi);
}
