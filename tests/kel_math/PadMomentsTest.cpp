// Pad-detector moments: the channel map, the documented small cases, and
// tilted beams against an independent numpy computation.
#include "FitReference.h"
#include "kel_math/PadMoments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <vector>

namespace padmomentstest_cpp {

using namespace kel_math;

namespace {

// Fixture for the typed tests: a test fills channels, calls run(), then reads the results from pm
// and the 12 by 12 cell map from grid. GoogleTest builds a new fixture for each test and value
// type, so channels start at zero every time.
template <typename T>
class Pads : public ::testing::Test {
 protected:
  static constexpr double tol() { return std::is_same<T, float>::value ? 2e-5 : 1e-11; }

  std::vector<T> channels = std::vector<T>(128, T(0));
  // Row-major: cell = row * 12 + column. The array starts uninitialised, so its contents mean
  // nothing until calculate() has written them.
  T grid[144];

  // Runs a fresh calculation on the channel values.
  PadMoments<T>& run(T threshold = 0, int mode = 1) {
    // calculate() accumulates, so a new object keeps the sums of an earlier run out of this one.
    // The old object is destroyed here, and a reference returned by a previous run() dangles from
    // then on.
    pm.reset(new PadMoments<T>(channels.data(), 128, 1));
    pm->calculate(mode, threshold, grid);
    return *pm;
  }
  std::unique_ptr<PadMoments<T>> pm;
};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(Pads, Types);

// The channel of every cell, as the detector's map prints it.
const char* const kMap = R"(
.  .  .  49 43 37 27  28  29  .   .   .
.  .  54 48 42 36 23  24  25  26  .   .
.  58 53 47 41 35 18  19  20  21  22  .
61 57 52 46 40 34 12  13  14  15  16  17
60 56 51 45 39 33 6   7   8   9   10  11
59 55 50 44 38 32 0   1   2   3   4   5
69 68 67 66 65 64 96  102 108 114 119 123
75 74 73 72 71 70 97  103 109 115 120 124
81 80 79 78 77 76 98  104 110 116 121 125
.  86 85 84 83 82 99  105 111 117 122 .
.  .  90 89 88 87 100 106 112 118 .   .
.  .  .  93 92 91 101 107 113 .   .   .
)";

TYPED_TEST(Pads, ChannelMapPlacesEveryPad) {
  using T = TypeParam;
  // The offset of 1 tells channel 0 apart from an empty cell, which reads 0. The values and their
  // total are small integers, exact even in float, so EXPECT_EQ is usable below.
  for (int ch = 0; ch < 128; ++ch) this->channels[ch] = T(ch + 1);
  this->run();
  std::istringstream in(kMap);
  for (int cell = 0; cell < 144; ++cell) {
    std::string tok;
    in >> tok;
    // Extraction skips spaces and line breaks, so tokens arrive in row-major order. Cell 66 (row
    // 5, column 6) holds token 0 and therefore wants the value 1.
    const T want = tok == "." ? T(0) : T(std::stoi(tok) + 1);
    EXPECT_EQ(this->grid[cell], want) << "row " << cell / 12 << " column " << cell % 12;
  }
  // Channels without a pad (30, 31, 62, 63, 94, 95, 126, 127) count nowhere.
  double sum = 0;
  for (int cell = 0; cell < 144; ++cell) sum += double(this->grid[cell]);
  // The 128 values add up to 8256; the eight channels without a pad hold 636 of that, which leaves
  // 7620 on both sides.
  EXPECT_EQ(double(this->pm->sum()), sum);
}

TYPED_TEST(Pads, SmallPatterns) {
  using T = TypeParam;
  struct Case {
    const char* name;
    std::vector<std::pair<int, double>> pads;  // channel, value
    // Centroids refer to pad centres: column 6 alone gives 6.5, columns 6 and 7 together give 7.0.
    // A direction with no spread still has width 0.25, which keeps the aspect ratio finite, as in
    // 0.5 / 0.25 = 2.
    double cx, cy, angle, major, minor, aspect, rmsX, rmsY, sum;
  } cases[] = {
      {"single pad at row 5 column 6", {{0, 1}}, 6.5, 5.5, 0, 0.25, 0.25, 1, 0, 0, 1},
      {"two pads side by side", {{0, 1}, {1, 1}}, 7.0, 5.5, 0, 0.5, 0.25, 2, 0.5, 0, 2},
      // Sxx - Syy < 0 with Sxy = 0: t is 0 and the angle stays 0.
      {"two pads one above the other", {{0, 1}, {6, 1}}, 6.5, 5.0, 0, 0.5, 0.25, 2, 0, 0.5, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one channel array, so pads set by the previous case must be wiped first.
    std::fill(this->channels.begin(), this->channels.end(), T(0));
    for (const auto& p : c.pads) this->channels[p.first] = T(p.second);
    const auto& m = this->run();
    ASSERT_TRUE(m.valid());
    EXPECT_NEAR(double(m.centroidX()), c.cx, this->tol());
    EXPECT_NEAR(double(m.centroidY()), c.cy, this->tol());
    EXPECT_NEAR(double(m.angle()), c.angle, this->tol());
    EXPECT_NEAR(double(m.majorWidth()), c.major, this->tol());
    EXPECT_NEAR(double(m.minorWidth()), c.minor, this->tol());
    EXPECT_NEAR(double(m.aspectRatio()), c.aspect, this->tol());
    EXPECT_NEAR(double(m.rmsX()), c.rmsX, this->tol());
    EXPECT_NEAR(double(m.rmsY()), c.rmsY, this->tol());
    EXPECT_NEAR(double(m.sum()), c.sum, this->tol());
    EXPECT_EQ(m.maxValue(), T(1));
  }
}

TYPED_TEST(Pads, NothingAboveThresholdAndOtherModes) {
  using T = TypeParam;
  for (int ch = 0; ch < 128; ++ch) this->channels[ch] = T(ch % 5);
  {
    const auto& m = this->run(T(10));
    EXPECT_FALSE(m.valid());
    // A computed but empty result puts the centroid in the middle of the 12 by 12 grid, unlike the
    // skipped modes below, which leave it at 0.
    EXPECT_EQ(m.centroidX(), T(6));
    EXPECT_EQ(m.centroidY(), T(6));
    EXPECT_EQ(m.sum(), T(0));
    EXPECT_EQ(m.majorWidth(), T(0));
    EXPECT_EQ(m.angle(), T(0));
    for (T v : this->grid) EXPECT_EQ(v, T(0));
  }
  // A negative value above a negative threshold enters the grid.
  std::fill(this->channels.begin(), this->channels.end(), T(0));
  this->channels[0] = 2;
  this->channels[1] = T(-0.5);
  {
    const auto& m = this->run(T(-1));
    EXPECT_EQ(this->grid[5 * 12 + 7], T(-0.5));
    EXPECT_NEAR(double(m.sum()), 1.5, 1e-6);
    // The negative weight pushes the centroid away from its own pad: 8.5 / 1.5 + 0.5 = 6.17, left
    // of both pad centres at 6.5 and 7.5.
    EXPECT_NEAR(double(m.centroidX()), (6 * 2 - 7 * 0.5) / 1.5 + 0.5, 1e-5);
  }
  // Modes other than 1 and 2 only clear the grid; mode 2 computes as 1.
  for (int mode : {0, 3, -1}) {
    // Filling with 9 makes the clearing visible; the grid could otherwise hold zeros from before.
    std::fill(std::begin(this->grid), std::end(this->grid), T(9));
    const auto& m = this->run(0, mode);
    EXPECT_FALSE(m.valid()) << mode;
    EXPECT_EQ(m.centroidX(), T(0)) << mode;
    for (T v : this->grid) EXPECT_EQ(v, T(0)) << mode;
  }
  EXPECT_TRUE(this->run(0, 2).valid());

  // Results accumulate until cleared (threshold 0 drops the -0.5).
  PadMoments<T> twice(this->channels.data(), 128);
  // run() builds a new object each time, so accumulation needs this separate one. Each pass adds
  // the 2 of channel 0, giving 4.
  twice.calculate(1, 0, this->grid);
  twice.calculate(1, 0, this->grid);
  EXPECT_NEAR(double(twice.sum()), 4.0, 1e-6);
  twice.clear();
  EXPECT_FALSE(twice.valid());
  EXPECT_EQ(twice.sum(), T(0));
}

// Fewer values than channels: the missing ones read as 0, nothing is read
// past the caller's array.
TYPED_TEST(Pads, ShortChannelArray) {
  using T = TypeParam;
  std::vector<T> few = {0, 4, 4};  // channels 1 and 2 only
  PadMoments<T> m(few.data(), 3, 0);
  m.calculate(1, 0, this->grid);
  ASSERT_TRUE(m.valid());
  // Channels 1 and 2 sit in columns 7 and 8 with equal weight: 7.5 + 0.5 = 8.
  EXPECT_NEAR(double(m.centroidX()), 8.0, 1e-6);
  EXPECT_NEAR(double(m.sum()), 8.0, 1e-6);
  PadMoments<T> none(nullptr, 128, 0);
  none.calculate(1, 0, this->grid);
  EXPECT_FALSE(none.valid());
}

TYPED_TEST(Pads, TiltedBeamsAgainstReference) {
  using T = TypeParam;
  const auto cases = padReferenceCases();
  ASSERT_FALSE(cases.empty()) << "pad_reference.py did not run";
  const double tol = std::is_same<T, float>::value ? 2e-5 : 1e-10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run() passes a count of 128 whatever the vector's size, so a case of another length has to
    // stop here.
    ASSERT_EQ(c.samples.size(), 128u);
    this->channels.assign(c.samples.begin(), c.samples.end());
    const auto& m = this->run(T(c.param("threshold")));
    ASSERT_TRUE(m.valid());
    EXPECT_NEAR(double(m.sum()), c.want("sum"), tol * c.want("sum"));
    EXPECT_NEAR(double(m.maxValue()), c.want("max"), tol * c.want("max"));
    EXPECT_NEAR(double(m.centroidX()), c.want("cx"), tol * 10);
    EXPECT_NEAR(double(m.centroidY()), c.want("cy"), tol * 10);
    EXPECT_NEAR(double(m.majorWidth()), c.want("major"), tol * 10);
    EXPECT_NEAR(double(m.minorWidth()), c.want("minor"), tol * 10);
    EXPECT_NEAR(double(m.aspectRatio()), c.want("major") / c.want("minor"), tol * 10);
    EXPECT_NEAR(double(m.rmsX()), c.want("rmsX"), tol * 10);
    EXPECT_NEAR(double(m.rmsY()), c.want("rmsY"), tol * 10);
    // An axis direction repeats every half turn, so the reference axis alone does not fix the
    // angle. The case's turns value says how many multiples of pi to add.
    if (c.params.count("turns")) {
      EXPECT_NEAR(double(m.angle()), c.want("axis") + c.param("turns") * M_PI, tol * 100);
    }
  }
}

}  // namespace

}  // namespace padmomentstest_cpp
