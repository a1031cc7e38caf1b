// Creation of networked devices from the system description and from a
// discovered DeviceID, and their place in the tree.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELLoop9Bit.h"
#include "X5TestSupport.h"
#include "XMLNode.h"
#include "osi/osiSocket.h"

namespace x5creationtest_cpp {

using x5test::TestX5;

namespace {

XMLNode element(const std::string& text) { return XMLNode::parseString(text.c_str()); }

std::string dotted(uint32_t address) { return devctl::osi::dotted(address); }

// The tests never name `models`; gtest builds the fixture anew for each test, so whatever this
// member sets up lasts exactly as long as one test.
class X5Creation : public ::testing::Test {
 protected:
  x5test::Models models;
};

}  // namespace

// Each row is parsed and created on its own, without a parent. Address 258 is 0x102, so the device
// keeps 2. A loop number must lie between 1 and the type's loop count: J84 has one loop, so number
// 2 makes the whole creation fail, not just that loop.
TEST_F(X5Creation, FromTheSystemDescription) {
  struct Case {
    const char* what;
    // Rows that must be refused end at `made`; the defaults below are never compared, because the
    // loop goes on to the next row when no device was made.
    const char* xml;
    bool made;
    const char* ip = {};
    unsigned loops = {};
    unsigned address = {};
    // Counts the loops actually built, while `loops` is what the type offers: a K93 without a
    // loops element reports 10 loops and has 0 present.
    unsigned presentLoops = {};
  } cases[] = {
      {"K93 from XML has 10 loops", "<loopcontroller type='K93' name='k' ip='10.0.0.7'/>", true,
       "10.0.0.7", 10, 0, 0},
      {"missing ip is 0.0.0.0", "<loopcontroller type='R36' name='r'/>", true, "0.0.0.0", 1, 0, 0},
      {"address is the low byte", "<loopcontroller type='Q51' name='q' address='258'/>", true,
       "0.0.0.0", 2, 2, 0},
      {"loops are built",
       "<loopcontroller type='Q85' name='q'><loops><loop number='2' name='b'/>"
       "<loop number='1' name='a'/></loops></loopcontroller>",
       true, "0.0.0.0", 2, 0, 2},
      {"unknown type", "<loopcontroller type='K94' name='k'/>", false},
      {"type is compared exactly", "<loopcontroller type='k93' name='k'/>", false},
      {"missing name", "<loopcontroller type='K93'/>", false},
      {"missing type", "<loopcontroller name='k'/>", false},
      {"loop 0",
       "<loopcontroller type='K71' name='k'><loops><loop number='0'/></loops>"
       "</loopcontroller>",
       false},
      {"loop above the count",
       "<loopcontroller type='J84' name='j'><loops><loop number='2'/>"
       "</loops></loopcontroller>",
       false},
      {"loop without number",
       "<loopcontroller type='K71' name='k'><loops><loop name='x'/>"
       "</loops></loopcontroller>",
       false},
      {"loop given twice",
       "<loopcontroller type='K71' name='k'><loops><loop number='1'/>"
       "<loop number='1'/></loops></loopcontroller>",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<KELDeviceX5> device(KELDeviceX5::CreateFromXML(element(c.xml), nullptr));
    // This must come before the accessors: a mismatch ends the test here, so a null device is
    // never dereferenced.
    ASSERT_EQ(device != nullptr, c.made);
    if (!device) continue;
    EXPECT_EQ(dotted(device->IPAddress()), c.ip);
    EXPECT_EQ(device->numberOfLoops(), c.loops);
    EXPECT_EQ(device->address(), c.address);
    EXPECT_EQ(device->GetPresentSubDevices().size(), c.presentLoops);
    // These three hold for every accepted row, since no element gives a serial number or a
    // timeout: stopped, ten zeros and 5000 ms are the defaults.
    EXPECT_EQ(device->state(), KEL_ControllerStopped);
    EXPECT_EQ(device->serialNumber(), "0000000000");
    EXPECT_EQ(device->CommsTimeout().msec(), 5000);
  }
}

TEST_F(X5Creation, AttributesOfTheElement) {
  std::unique_ptr<KELDeviceX5> device(KELDeviceX5::CreateFromXML(
      element("<loopcontroller type='K93' name='k' ip='10.0.0.7' timeout='250' sn='0000004660'/>"),
      nullptr));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->CommsTimeout().msec(), 250);
  EXPECT_EQ(device->serialNumber(), "0000004660");
  // The hash is the serial number read as a decimal number, so the leading zeros of "0000004660"
  // drop out.
  EXPECT_EQ(device->deviceIDHash(), 4660u);
  EXPECT_STREQ(device->getIPConfiguration()->name, "k");
  // The element gives no netmask, so this is the default that goes with the configured address.
  EXPECT_EQ(dotted(device->getIPConfiguration()->netmask), "255.255.255.0");
  EXPECT_FALSE(device->isThisDevice());
}

// The element's own ip and localhost attributes are overruled: a device below a loop reports the
// address and the mark of the controller that holds the loop.
TEST_F(X5Creation, ADeviceBehindAnotherTakesItsAddressAndThisDeviceMark) {
  TestX5 controller("10.1.2.3", "top", KEL_K93, 10, nullptr, nullptr);
  auto* loop = new KELLoop9Bit("loop_1", 1, &controller, nullptr);
  ASSERT_TRUE(controller.AddSubDevice(loop, 0));

  // Through the board factory, as a loop's "board" element reaches it.
  std::unique_ptr<KELHardware> behind(KELBoard::CreateBoardFromXML(
      element("<board type='R36' name='r' address='4' ip='10.9.9.9' localhost='true'/>"), loop));
  // The test owns `behind`, which is declared after the controller and so destroyed before it,
  // while the loop and controller it refers to still exist.
  ASSERT_NE(behind, nullptr);
  auto* device = dynamic_cast<KELDeviceX5*>(behind.get());
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(dotted(device->IPAddress()), "10.1.2.3");
  EXPECT_FALSE(device->isThisDevice()) << "the controller is not this device";
  EXPECT_EQ(device->loopNumber(), 1);
  EXPECT_EQ(device->address(), 4);
  EXPECT_EQ(device->parentController(), &controller);
  DeviceID id = device->deviceID();
  EXPECT_EQ(id.type, KEL_R36);
  EXPECT_EQ(id.loopNumber, 1u);
  EXPECT_EQ(id.address, 4u);
  EXPECT_TRUE(*device == id);
  // Changing the loop number alone is enough to break equality, so equal type and address on
  // another loop mean another device.
  id.loopNumber = 2;
  EXPECT_FALSE(*device == id);
  EXPECT_EQ(controller.parentController(), nullptr);
}

// The name is the type, an underscore and the full address, while the device keeps the low byte:
// 300 gives "R88X_300" but address 44. A K93 made this way has 5 loops, against 10 when it comes
// from XML.
TEST_F(X5Creation, FromADiscoveredDeviceID) {
  TestX5 controller("10.1.2.3", "top", KEL_K93, 10, nullptr, nullptr);
  auto* loop = new KELLoop9Bit("loop_2", 2, &controller, nullptr);
  ASSERT_TRUE(controller.AddSubDevice(loop, 1));
  struct Case {
    KELDeviceTypes type;
    unsigned address;
    const char* name;
    unsigned loops;
  } cases[] = {
      {KEL_K93, 7, "K93_7", 5}, {KEL_R88X, 300, "R88X_300", 2}, {KEL_Q51, 1, "Q51_1", 2},
      {KEL_J84, 2, "J84_2", 1}, {KEL_K71, 3, "K71_3", 2},       {KEL_R36, 4, "R36_4", 1},
      {KEL_Q85, 5, "Q85_5", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceID id;
    id.type = c.type;
    id.address = c.address;
    std::unique_ptr<KELHardware> made(KELDeviceX5::CreateFromDeviceID(id, loop));
    ASSERT_NE(made, nullptr);
    auto* device = static_cast<KELDeviceX5*>(made.get());
    EXPECT_STREQ(device->deviceName(), c.name);
    EXPECT_EQ(device->numberOfLoops(), c.loops);
    EXPECT_EQ(device->address(), c.address & 0xFF);
    EXPECT_EQ(dotted(device->IPAddress()), "10.1.2.3");
  }
  DeviceID other;
  // A type this factory does not make gives null, not a device of some default kind.
  other.type = KEL_K6;
  EXPECT_EQ(KELDeviceX5::CreateFromDeviceID(other, loop), nullptr);
  // Without an X5 device two levels up: no address.
  DeviceID alone;
  alone.type = KEL_R36;
  std::unique_ptr<KELHardware> orphan(KELDeviceX5::CreateFromDeviceID(alone, nullptr));
  ASSERT_NE(orphan, nullptr);
  EXPECT_EQ(static_cast<KELDeviceX5*>(orphan.get())->IPAddress(), 0u);
}

// Loops are found by number, not by position: number 2 is found although it is the first one
// built, and number 1 is null although a K71 has two loops. Loop 0 stands for the device itself,
// whatever board address goes with it.
TEST_F(X5Creation, TreeAccessors) {
  std::unique_ptr<KELDeviceX5> device(KELDeviceX5::CreateFromXML(
      element("<loopcontroller type='K71' name='k'><loops><loop number='2' name='two'>"
              "<boards><board type='W5' name='w' address='3'/></boards></loop></loops>"
              "</loopcontroller>"),
      nullptr));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetLoop(0), device.get());
  EXPECT_EQ(device->GetLoop(1), nullptr);
  ASSERT_NE(device->GetLoop(2), nullptr);
  EXPECT_STREQ(device->GetLoop(2)->deviceName(), "two");
  EXPECT_EQ(device->GetBoard(0, 9), device.get());
  ASSERT_NE(device->GetBoard(2, 3), nullptr);
  EXPECT_STREQ(device->GetBoard(2, 3)->deviceName(), "w");
  EXPECT_EQ(device->GetBoard(2, 4), nullptr);
  EXPECT_EQ(device->GetBoard(1, 3), nullptr);
}

}  // namespace x5creationtest_cpp
