// Ionisation chamber conversions and the dose calibration from XML.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>

#include "IonChamber.h"
#include "XMLNode.h"

namespace ionchambertest_cpp {

// Each row pairs a deferred call with its expected result, so enum and floating-point conversions
// share one loop. The rows pin the model choice (board version 2 gives 1; 0, 1 and 3 give 0) and
// which arguments count: the temperature row gets 21.5 from 0.215 although its second argument is
// 99.0.
TEST(IonChamber, ConversionsGiveTheReferenceValues) {
  using M = IonChamber::Model;
  struct Case {
    const char* name;
    std::function<double()> value;
    // The 0 C gain is (0 + 273.15) / (22 + 273.15), so 22 C at 14.6967 is the point where the gain
    // is 1. The dose row fits 2 * 3 * (5 - 1)^2 = 96.
    double expected;
  } cases[] = {
      {"model of version 2", [] { return double(IonChamber::modelFromBoardVersion(2)); }, 1},
      {"model of version 0", [] { return double(IonChamber::modelFromBoardVersion(0)); }, 0},
      {"model of version 1", [] { return double(IonChamber::modelFromBoardVersion(1)); }, 0},
      {"model of version 3", [] { return double(IonChamber::modelFromBoardVersion(3)); }, 0},
      {"humidity, second model",
       [] { return IonChamber::convertHumidity(0.5, 1.0, M::SecondModel); }, 54.7},
      {"humidity, first model", [] { return IonChamber::convertHumidity(0.5, 1.0, M::FirstModel); },
       50.0},
      {"pressure", [] { return IonChamber::convertPressure(0.5, 1.0, M::SecondModel); }, 7.5},
      {"pressure, first model", [] { return IonChamber::convertPressure(0.5, 1.0, M::FirstModel); },
       7.5},
      {"temperature", [] { return IonChamber::convertTemperature(0.215, 99.0, M::FirstModel); },
       21.5},
      {"gain at STP", [] { return IonChamber::gainToSTP(22.0, 14.6967); }, 1.0},
      {"gain at 0 C", [] { return IonChamber::gainToSTP(0.0, 14.6967); }, 273.15 / 295.15},
      {"dose", [] { return IonChamber(4, 2.0, 1.0, 2.0).calibrateDoseGp(3.0, 5.0); }, 96.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(c.value(), c.expected, 1e-12) << c.name;
  // With these constants the difference 1 - 2 is negative and is raised to the power 0.5, which
  // has no real result, so NaN is the expected answer.
  EXPECT_TRUE(std::isnan(IonChamber(1, 1.0, 2.0, 0.5).calibrateDoseGp(1.0, 1.0)));
  // A zero second argument yields infinity instead of an error, so callers must be ready for a
  // non-finite pressure.
  EXPECT_TRUE(std::isinf(IonChamber::convertPressure(1.0, 0.0, IonChamber::FirstModel)));
}

// The first row is complete; the others each break one thing: a number that does not parse, a
// missing item or the wrong element name.
TEST(IonChamber, CreatedFromXmlOnlyWhenEveryItemIsThere) {
  struct Case {
    const char* xml;
    bool made;
  } cases[] = {
      {"<ionchamber name='ic' numStrips='32'><dose K1='1.5' K2='-2' K3='0.5e1'/></ionchamber>",
       true},
      {"<ionchamber name='ic' numStrips='x'><dose K1='1' K2='2' K3='3'/></ionchamber>", false},
      {"<ionchamber name='ic' numStrips='32'/>", false},
      {"<ionchamber numStrips='32'><dose K1='1' K2='2' K3='3'/></ionchamber>", false},
      {"<ionchamber name='ic'><dose K1='1' K2='2' K3='3'/></ionchamber>", false},
      {"<ionchamber name='ic' numStrips='32'><dose K1='1' K2='2'/></ionchamber>", false},
      {"<ionchamber name='ic' numStrips='32'><dose K1='1' K2='two' K3='3'/></ionchamber>", false},
      {"<chamber name='ic' numStrips='32'><dose K1='1' K2='2' K3='3'/></chamber>", false},
  };
  for (const Case& c : cases) {
    // The returned raw pointer belongs to the caller; the unique_ptr frees it, and null stands for
    // a refused element.
    std::unique_ptr<IonChamber> chamber(IonChamber::CreateFromXML(XMLNode::parseString(c.xml)));
    EXPECT_EQ(chamber != nullptr, c.made) << c.xml;
  }
  std::unique_ptr<IonChamber> chamber(IonChamber::CreateFromXML(XMLNode::parseString(
      "<ionchamber name='ic' numStrips='32'><dose K1='1.5' K2='-2' K3='0.5e1'/></ionchamber>")));
  ASSERT_TRUE(chamber);
  EXPECT_EQ(chamber->numStrips(), 32);
  EXPECT_EQ(chamber->k1(), 1.5);
  EXPECT_EQ(chamber->k2(), -2.0);
  // The text 0.5e1 uses an exponent, so reading 5.0 shows that scientific notation is accepted.
  EXPECT_EQ(chamber->k3(), 5.0);
  EXPECT_EQ(IonChamber::CreateFromXML(XMLNode()), nullptr);
}

}  // namespace ionchambertest_cpp
