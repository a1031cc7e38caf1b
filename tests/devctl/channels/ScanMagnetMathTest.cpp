// ScanMagnet calibration from XML and the KELMath helpers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "KELMath.h"
#include "ScanMagnet.h"

namespace scanmagnetmathtest_cpp {

namespace {

// Takes ownership of the created magnet. A refused element gives an empty pointer, which the tests
// check as a boolean.
std::unique_ptr<ScanMagnet> parse(const char* text) {
  return std::unique_ptr<ScanMagnet>(ScanMagnet::CreateFromXML(XMLNode::parseString(text)));
}

}  // namespace

TEST(ScanMagnet, ReadsGainAndOffset) {
  // Blanks around a number and exponent notation are both accepted.
  auto magnet = parse("<scanmagnet name='x'><gain> 2 </gain><offset>1.0e0</offset></scanmagnet>");
  ASSERT_TRUE(magnet);
  EXPECT_DOUBLE_EQ(magnet->gain(), 2.0);
  EXPECT_DOUBLE_EQ(magnet->offset(), 1.0);
  // The result is gain * (position + offset) * sqrt(second argument): 2 * (0 + 1) * sqrt(4) = 4,
  // and below 2 * 2.5 * 3 = 15.
  EXPECT_DOUBLE_EQ(magnet->calibratePosition(0, 4), 4.0);
  EXPECT_DOUBLE_EQ(magnet->calibratePosition(1.5, 9), 2.0 * 2.5 * 3.0);
}

TEST(ScanMagnet, RefusesIncompleteElements) {
  // In order: wrong element name, no name attribute, no gain, no offset, empty gain, a word for a
  // number, and a number with trailing text, which must not be read as 1.
  const char* cases[] = {
      "<other name='x'><gain>2</gain><offset>1</offset></other>",
      "<scanmagnet><gain>2</gain><offset>1</offset></scanmagnet>",
      "<scanmagnet name='x'><offset>1</offset></scanmagnet>",
      "<scanmagnet name='x'><gain>2</gain></scanmagnet>",
      "<scanmagnet name='x'><gain></gain><offset>1</offset></scanmagnet>",
      "<scanmagnet name='x'><gain>two</gain><offset>1</offset></scanmagnet>",
      "<scanmagnet name='x'><gain>2</gain><offset>1x</offset></scanmagnet>",
  };
  for (const char* text : cases) EXPECT_FALSE(parse(text)) << text;
  EXPECT_EQ(ScanMagnet::CreateFromXML(XMLNode()), nullptr);
}

TEST(KELMath, SinglePrecisionHelpers) {
  EXPECT_FLOAT_EQ(KELMath::GetRadians(180.0f), 3.14159265f);
  EXPECT_FLOAT_EQ(KELMath::GetDegrees(3.14159265f), 180.0f);
  // Compared exactly, which pins the conversion factors to their single-precision values.
  EXPECT_EQ(KELMath::GetRadians(1.0f), 0.01745329238474369f);
  EXPECT_EQ(KELMath::GetDegrees(1.0f), 57.2957763671875f);
  EXPECT_EQ(KELMath::AbsoluteValue(-2.5f), 2.5f);
  EXPECT_EQ(KELMath::AbsoluteValue(3.0f), 3.0f);
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(KELMath::AbsoluteValue(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_FLOAT_EQ(KELMath::gaussAt(0, 1, 0), 0.39894229f);
  // One standard deviation of 2 from the centre: 0.39894 / 2 * exp(-0.5) = 0.12099.
  EXPECT_FLOAT_EQ(KELMath::gaussAt(5, 2, 7), 0.12098536f);
}

}  // namespace scanmagnetmathtest_cpp
