// The registry of XML-defined IDevice kinds.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/RuntimeIDeviceFactory.h"
#include "idevices/XMLAOIDevice.h"
#include "core/interpreterlog.h"
#include "Thrown.h"

namespace runtimeidevicefactorytest_cpp {

namespace {

using namespace interpreter_X5;

// Registers two small device kinds during static initialization, then checks how the factory finds
// a kind by element name and builds it from XML. Each test passes its own list, to which a built
// device is appended and which must stay as it was when an element is refused or a constructor
// throws. The registry itself is shared by the whole process, so the names registered here must
// not clash with those of real kinds.
class firstkind : public XMLAOIDevice {
 public:
  explicit firstkind(const XMLNode& node) : XMLAOIDevice(node) { addNewWire("analog_out_x"); }
};
// Declares no wires and differs from firstkind by type, which is how a cast shows which
// registration was used.
class secondkind : public XMLAOIDevice {
 public:
  explicit secondkind(const XMLNode& node) : XMLAOIDevice(node) {}
};

// As a kind's own .cpp registers it, before main.
const RuntimeIDeviceFactory::Registration<firstkind> s_first("factory_first");
// Objects in one source file are initialized in the order they are defined, so secondkind is
// registered last. Swapping these two lines would break ALaterRegistrationOfANameWins.
const RuntimeIDeviceFactory::Registration<firstkind> s_replaced("factory_replaced");
const RuntimeIDeviceFactory::Registration<secondkind> s_replacing("factory_replaced");

using testsupport::thrownText;

typedef std::vector<std::shared_ptr<interpreterdevice>> idevices;

class RuntimeIDeviceFactoryTest : public ::testing::Test {
 protected:
  void SetUp() override { INTERPRETER_LOG_CONFIG(0, "interpreter.log"); }
};

TEST_F(RuntimeIDeviceFactoryTest, KindsAreKnownByTheirExactName) {
  EXPECT_TRUE(RuntimeIDeviceFactory::isIDeviceRegistered("factory_first"));
  EXPECT_FALSE(RuntimeIDeviceFactory::isIDeviceRegistered("Factory_first"));
  EXPECT_FALSE(RuntimeIDeviceFactory::isIDeviceRegistered("factory_firs"));
  EXPECT_FALSE(RuntimeIDeviceFactory::isIDeviceRegistered(""));
}

TEST_F(RuntimeIDeviceFactoryTest, ARegisteredElementIsBuiltAndAppended) {
  idevices list;
  ASSERT_TRUE(RuntimeIDeviceFactory::populateIDeviceList(
      XMLNode::parseString(R"(<factory_first name="f1"/>)"), list));
  ASSERT_TRUE(RuntimeIDeviceFactory::populateIDeviceList(
      XMLNode::parseString(R"(<factory_first name="f2"/>)"), list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->name(), "f1");
  EXPECT_EQ(list[1]->name(), "f2");
  // The cast proves that the registered class was built, and the wire that its constructor ran.
  auto made = std::dynamic_pointer_cast<firstkind>(list[1]);
  ASSERT_TRUE(made);
  EXPECT_TRUE(made->isWireAdded("analog_out_x"));
}

TEST_F(RuntimeIDeviceFactoryTest, AnUnknownElementIsRefusedAndTheListKept) {
  idevices list;
  ASSERT_TRUE(RuntimeIDeviceFactory::populateIDeviceList(
      XMLNode::parseString(R"(<factory_first name="kept"/>)"), list));
  for (const char* element : {R"(<factory_unknown name="u"/>)", R"(<Factory_first name="u"/>)"}) {
    SCOPED_TRACE(element);
    EXPECT_FALSE(RuntimeIDeviceFactory::populateIDeviceList(XMLNode::parseString(element), list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]->name(), "kept");
  }
  // A default-constructed XMLNode is an empty node without a name, and is refused like an unknown
  // element.
  EXPECT_FALSE(RuntimeIDeviceFactory::populateIDeviceList(XMLNode(), list));
  EXPECT_EQ(list.size(), 1u);
}

// The kind is known here but its name attribute is missing, so the constructor throws. Unlike an
// unknown element, which returns false, this reaches the caller as an exception.
TEST_F(RuntimeIDeviceFactoryTest, AConstructorFailurePassesThroughAndAppendsNothing) {
  idevices list;
  EXPECT_EQ(thrownText([&] {
              RuntimeIDeviceFactory::populateIDeviceList(XMLNode::parseString("<factory_first/>"),
                                                         list);
            }),
            "[EXCEPTION] Could not find an attribute with the name 'name' in node <factory_first>");
  EXPECT_TRUE(list.empty());
}

TEST_F(RuntimeIDeviceFactoryTest, ALaterRegistrationOfANameWins) {
  idevices list;
  ASSERT_TRUE(RuntimeIDeviceFactory::populateIDeviceList(
      XMLNode::parseString(R"(<factory_replaced name="r"/>)"), list));
  EXPECT_TRUE(std::dynamic_pointer_cast<secondkind>(list.at(0)));
  // The map holds a construct function for each name, so comparing addresses shows that the entry
  // was replaced.
  EXPECT_EQ(*RuntimeIDeviceFactory::getMap().Find("factory_replaced"),
            &RuntimeIDeviceFactory::Registration<secondkind>::construct);
}

}  // namespace

}  // namespace runtimeidevicefactorytest_cpp
