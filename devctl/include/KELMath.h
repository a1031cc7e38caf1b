#ifndef DEVCTL_KELMATH_H
#define DEVCTL_KELMATH_H

// Single-precision angle, absolute-value and Gaussian helpers.
class KELMath {
 public:
  KELMath() = delete;

  static float GetRadians(float degrees);
  static float GetDegrees(float radians);
  // -x for x < 0, else x; a NaN comes back unchanged.
  static float AbsoluteValue(float x);
  // Normal density with mean m and standard deviation s at x.
  static float gaussAt(float m, float s, float x);
};

#endif
