// Global and per-IDevice property tables.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/interpreterdevice.h"
#include "core/interpreterlog.h"
#include "core/properties.h"
#include "Thrown.h"

namespace propertytest_cpp {

namespace {

using namespace interpreter_X5;

// The tables are process-wide and never cleared: each test names its own
// IDevices.
class namedidevice : public interpreterdevice {
 public:
  // The name given here is the key of the property tables: loading takes the device itself, while
  // isDefined and deviceProperties look its entries up by this string.
  explicit namedidevice(const std::string& name) : interpreterdevice(name, 0) {}
};

using testsupport::thrownText;

XMLNode parse(const char* text) { return XMLNode::parseString(text); }

class PropertyTest : public ::testing::Test {
 protected:
  // Runs before each test body, so logging is configured before a device is built or a property is
  // loaded.
  void SetUp() override { INTERPRETER_LOG_CONFIG(0, "interpreter.log"); }
};

// Properties "direct" and "deep" are the two traps: the first sits outside a <properties> list,
// the second in a list that is not a direct child of the element. Neither may be visited or
// stored, while both direct lists count.
TEST_F(PropertyTest, OnlyPropertiesInsidePropertiesListsCountInDocumentOrder) {
  XMLNode element = parse(R"(<idev name="p1">
      <property name="direct" value="x"/>
      <properties><property name="a" value="1"/><property name="b" value="2"/></properties>
      <other><properties><property name="deep" value="x"/></properties></other>
      <properties><property name="c" value="3"/><property name="d" value="4"/></properties>
    </idev>)");
  std::vector<std::string> names;
  // Collecting into a vector keeps the visiting order, so a swap of the two lists or of entries
  // within one would fail. The map checked further down is only looked up by key.
  properties::forEachProperty(element,
                              [&](const XMLNode& p) { names.push_back(p.getAttribute("name")); });
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));

  namedidevice device("prop-order");
  properties::loadDeviceProperties(device, element);
  properties::devicePropertyMap all = properties::deviceProperties("prop-order");
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all.at("c").value(), "3");
  EXPECT_EQ(all.at("c").device(), "prop-order");
  EXPECT_FALSE(properties::isDefined("prop-order", "direct"));
  EXPECT_FALSE(properties::isDefined("prop-order", "deep"));
}

// Both devices define "gain", so a table keyed by property name alone would let 7 overwrite 2.5.
// "mode" appears twice in one list, and the later "fast" replaces "slow".
TEST_F(PropertyTest, EachIDeviceHasItsOwnPropertiesAndALaterOneWins) {
  namedidevice first("prop-first"), second("prop-second");
  properties::loadDeviceProperties(first, parse(R"(<idev><properties>
      <property name="gain" value="2.5" user="true"/>
      <property name="mode" value="slow"/>
      <property name="mode" value="fast"/>
    </properties></idev>)"));
  properties::loadDeviceProperties(second, parse(R"(<idev><properties>
      <property name="gain" value="7"/></properties></idev>)"));

  EXPECT_TRUE(properties::isDefined("prop-first", "gain"));
  EXPECT_TRUE(properties::isDefined("prop-second", "gain"));
  EXPECT_FALSE(properties::isDefined("prop-second", "mode"));
  // An unknown device is an ordinary negative answer, not an error: isDefined gives false here and
  // deviceProperties gives an empty map below.
  EXPECT_FALSE(properties::isDefined("prop-nobody", "gain"));
  properties::devicePropertyMap firsts = properties::deviceProperties("prop-first");
  EXPECT_EQ(firsts.at("gain").value(), "2.5");
  EXPECT_TRUE(firsts.at("gain").user());
  EXPECT_EQ(firsts.at("mode").value(), "fast");
  // A property without a user attribute reads as not user.
  EXPECT_FALSE(firsts.at("mode").user());
  EXPECT_EQ(properties::deviceProperties("prop-second").at("gain").value(), "7");
  EXPECT_TRUE(properties::deviceProperties("prop-nobody").empty());
  // The copy handed out is the caller's own.
  firsts.clear();
  // Two entries, gain and mode: the repeated mode takes one place. Clearing the caller's map has
  // left the table as it was.
  EXPECT_EQ(properties::deviceProperties("prop-first").size(), 2u);
}

TEST_F(PropertyTest, GlobalPropertiesAreApartFromIDeviceProperties) {
  // Fresh names on every run: nothing empties the global table.
  static int run = 0;
  // The counter outlives one execution of the test, so a repeat in the same process gets site1
  // after site0 and the "not yet defined" checks still hold.
  const std::string site = "site" + std::to_string(run++);
  const std::string owner = "prop-global-owner-" + site;
  namedidevice device(owner);
  // The concatenated std::string is a temporary that lives until the end of the full expression,
  // so the c_str() pointer stays valid while it is parsed and loaded.
  properties::loadDeviceProperties(device, parse(("<idev><properties><property name=\"dev" + site +
                                                  "\" value=\"1\"/></properties></idev>")
                                                     .c_str()));
  // Both must be checked before the global load: the device's property must not leak into the
  // global table, and site must be absent for the later true to mean anything.
  EXPECT_FALSE(properties::isGlobalDefined("dev" + site));
  EXPECT_FALSE(properties::isGlobalDefined(site));

  properties::loadGlobalProperties(parse(
      ("<system><properties><property name=\"" + site + "\" value=\"hall\"/></properties></system>")
          .c_str()));
  EXPECT_TRUE(properties::isGlobalDefined(site));
  EXPECT_FALSE(properties::isDefined(owner, site));
}

TEST_F(PropertyTest, BadPropertyElementsThrowAndKeepTheEarlierOnes) {
  struct badcase {
    const char* device;
    const char* element;
    const char* message;
  };
  // Each row has a device name of its own, since an "ok" left by an earlier row would otherwise
  // satisfy the checks. The messages add the element's name when it has one, and user="1" is
  // refused although user="true" is accepted.
  const badcase cases[] = {
      {"prop-bad-1",
       R"(<idev><properties><property name="ok" value="1"/><property value="2"/></properties></idev>)",
       "[EXCEPTION] Could not find an attribute with the name 'name' in node <property>"},
      {"prop-bad-2",
       R"(<idev><properties><property name="ok" value="1"/><property name="v"/></properties></idev>)",
       "[EXCEPTION] Could not find an attribute with the name 'value' in node <property> with "
       "name='v'"},
      {"prop-bad-3",
       R"(<idev><properties><property name="ok" value="1"/><property name="u" value="1" user="1"/></properties></idev>)",
       "[EXCEPTION] Could not parse value of attribute with the name 'user' in node <property> "
       "with name='u'"},
  };
  for (const badcase& c : cases) {
    SCOPED_TRACE(c.device);
    namedidevice device(c.device);
    EXPECT_EQ(thrownText([&] { properties::loadDeviceProperties(device, parse(c.element)); }),
              c.message);
    EXPECT_TRUE(properties::isDefined(c.device, "ok"));
    // Exactly one entry remains: "ok" was stored before the bad element was reached, loading does
    // not roll it back, and the bad element leaves no partial entry.
    EXPECT_EQ(properties::deviceProperties(c.device).size(), 1u);
  }
}

}  // namespace

}  // namespace propertytest_cpp
