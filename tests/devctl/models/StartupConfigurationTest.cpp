// The configuration a device's description gives it to start with: read
// field by field from the attributes of its "configuration" element, every
// field left out 0, and a description whose configuration does not read
// refused at creation with the attribute it names.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "J84.h"
#include "KELDeviceX5.h"
#include "R88X.h"
#include "XMLNode.h"
#include "system/KELLoadReport.h"

namespace startupconfigurationtest_cpp {

namespace {

XMLNode element(const std::string& text) { return XMLNode::parseString(text.c_str()); }

// The name 'j' given here is the one the refusal test looks for in the load report. An empty
// argument gives a device with no configuration element.
std::string j84(const std::string& configuration) {
  return "<loopcontroller type='J84' name='j' ip='127.0.0.1'>" + configuration +
         "</loopcontroller>";
}

TEST(StartupConfiguration, TheJ84TakesTheFieldsItsDescriptionNames) {
  std::unique_ptr<KELDeviceX5> made(KELDeviceX5::CreateFromXML(
      element(j84("<configuration period='1.25' triggerMode='1' bufferSize='0x10'"
                  " discriminatorLow='0.1 0.2 -0.3 0.4' hvVolts=' 100  -5 0 1e2 '/>")),
      nullptr));
  // The cast yields null both for a refused creation and for a device of another class, so the one
  // assertion below covers either failure before the pointer is used.
  auto* device = dynamic_cast<J84*>(made.get());
  ASSERT_NE(device, nullptr);
  J84VariableConfiguration c;
  ASSERT_TRUE(device->startupConfiguration(&c));
  // A period of 1.25 s is split into whole seconds and the rest in nanoseconds: 1 and 0.25 * 1e9 =
  // 250000000.
  EXPECT_EQ(c.period.tv_sec, 1);
  EXPECT_EQ(c.period.tv_nsec, 250000000);
  EXPECT_EQ(c.triggerMode, 1);
  EXPECT_EQ(c.bufferSize, 16u);
  EXPECT_FLOAT_EQ(c.discriminatorLow[2], -0.3f);
  // The hvVolts text has leading, doubled and trailing blanks and an exponent, so these checks pin
  // that blanks add no values and that 1e2 reads as 100.
  EXPECT_FLOAT_EQ(c.hvVolts[0], 100.0f);
  EXPECT_FLOAT_EQ(c.hvVolts[1], -5.0f);
  EXPECT_FLOAT_EQ(c.hvVolts[3], 100.0f);
  EXPECT_FLOAT_EQ(c.discriminatorHigh[0], 0.0f) << "left out: 0";
  EXPECT_EQ(c.burstCount, 0u);

  std::unique_ptr<KELDeviceX5> plain(KELDeviceX5::CreateFromXML(element(j84("")), nullptr));
  auto* without = dynamic_cast<J84*>(plain.get());
  ASSERT_NE(without, nullptr);
  // c still holds the first device's values here, so only the return value tells that nothing was
  // read.
  EXPECT_FALSE(without->startupConfiguration(&c)) << "no configuration element, none to start with";
}

TEST(StartupConfiguration, TheR88XReadsItsAcquisitionModeAndMask) {
  std::unique_ptr<KELDeviceX5> made(KELDeviceX5::CreateFromXML(
      element("<loopcontroller type='R88X' name='r' ip='127.0.0.1'><configuration"
              " adcRate='10000' channelMask='0xFFFFFFFF' mode='1'"
              " range='0 1 2 3 0 1 2 3 0 1 2 3 0 1 2 3'/></loopcontroller>"),
      nullptr));
  auto* device = dynamic_cast<R88X*>(made.get());
  ASSERT_NE(device, nullptr);
  R88XVariableConfiguration c;
  ASSERT_TRUE(device->startupConfiguration(&c));
  EXPECT_EQ(c.adcRate, 10000u);
  // All 32 bits set: a reading through a signed 32-bit integer could not hold this value.
  EXPECT_EQ(c.channelMask, 0xFFFFFFFFu);
  // The mode attribute is written flat in the element but lands in the nested acquisition struct.
  EXPECT_EQ(c.acquisition.mode, 1);
  // The last of the 16 entries, so the list was read to its end.
  EXPECT_EQ(c.range[15], 3);
}

TEST(StartupConfiguration, AConfigurationThatDoesNotReadRefusesTheDevice) {
  // Numbers fail at the edge of their type as well as on bad text: 4294967296 is 2^32, one more
  // than 32 unsigned bits hold, and 1e39 is beyond the largest float, about 3.4e38. An unreadable
  // value in a list is reported like a missing one, while a surplus value has its own wording.
  struct Case {
    const char* configuration;
    const char* why;  // part of the load report's line
  } cases[] = {
      {"<configuration perod='1'/>", "\"perod\" names no field"},
      {"<configuration triggerMode='one'/>", "\"triggerMode\" needs 1 value"},
      {"<configuration triggerMode='1.5'/>", "\"triggerMode\" needs 1 value"},
      {"<configuration bufferSize='-1'/>", "\"bufferSize\" needs 1 value"},
      {"<configuration bufferSize='4294967296'/>", "\"bufferSize\" needs 1 value"},
      {"<configuration hvVolts='1 2 3'/>", "\"hvVolts\" needs 4 values"},
      {"<configuration hvVolts='1 2 3 4 5'/>", "\"hvVolts\" has more than 4 values"},
      {"<configuration hvVolts='1 2 nan 4'/>", "\"hvVolts\" needs 4 values"},
      {"<configuration hvVolts='1 2 1e39 4'/>", "\"hvVolts\" needs 4 values"},
      {"<configuration period='-1'/>", "\"period\" needs 1 value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configuration);
    // Made before the device so that it is in place when creation reports, and made anew for each
    // case so that one case's line cannot satisfy the next.
    kelload::Collector notes;
    std::unique_ptr<KELDeviceX5> made(
        KELDeviceX5::CreateFromXML(element(j84(c.configuration)), nullptr));
    EXPECT_EQ(made, nullptr);
    const std::string line = notes.take();
    EXPECT_NE(line.find("loopcontroller \"j\""), std::string::npos) << line;
    EXPECT_NE(line.find(c.why), std::string::npos) << line;
  }
}

}  // namespace

}  // namespace startupconfigurationtest_cpp
