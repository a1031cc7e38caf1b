// The built-in factory: built-in kinds, the loop controller and the registered
// kinds while IDevices are active, an outside factory, the generic stand-in;
// and the binding of channels to registered kinds.
#include <gtest/gtest.h>

#include "IDeviceFixture.h"
#include "core/RuntimeIDeviceFactory.h"
#include "idevices/XMLAOIDevice.h"
#include "idevices/genericidevice.h"
#include "idevices/pidcontrol.h"

namespace createidevicetest_cpp {

namespace {

using namespace idevicetest;

// The smallest kind that can be registered: one wire, added in the constructor. The binding test
// attaches two channels to that wire, so its name must stay the same as the wire attributes there.
class registeredkind : public XMLAOIDevice {
 public:
  explicit registeredkind(const XMLNode& node) : XMLAOIDevice(node) { addNewWire("analog_out_x"); }
};

// An object at namespace scope, so the kind is registered before the first test runs. The element
// name is matched with its case: the row with <Idev_registered> throws.
const RuntimeIDeviceFactory::Registration<registeredkind> s_registered("idev_registered");

// An outside factory that answers every element with a generic IDevice.
struct outsidefactory : customidevicefactory {
  idevicelist create(channels::channelTable&, std::string name, XMLNode) override {
    return idevicelist{std::make_shared<genericidevice>(name)};
  }
};

const char* const kPid =
    R"(<pidcontrol name="p" type="pidcontrol" pvChannel="pv" outputChannel="out" period="100" Kp="1" Ki="0" Kd="0"/>)";

// Takes the element's tag, not its type attribute: <gizmo name="g" type="thing"/> is reported as
// gizmo.
std::string warning(const std::string& tag, const std::string& name) {
  return "Warning - ignoring unknown device type: " + tag + ", name: " + name +
         ". A generic device type will be created.";
}

class CreateIDeviceTest : public IDeviceFixture {};

// Every row sets all three switches afresh, so no row depends on the one before it and rows can be
// added or moved freely.
TEST_F(CreateIDeviceTest, KindsAreTriedInOrderWithExactMessages) {
  enum made { REGISTERED, PID, GENERIC, THROWS };
  struct Case {
    std::string element;
    bool active;
    bool ignore;
    bool outside;
    made expected;
    std::string text;  // the thrown text, or the warning logged (may be empty)
  };
  const Case cases[] = {
      {R"(<idev_registered name="r"/>)", true, false, false, REGISTERED, ""},
      {kPid, true, false, false, PID, ""},
      // Inactive IDevices (engine "dds"): the registered kinds and the loop
      // controller are unknown and become stand-ins.
      {R"(<idev_registered name="r" type="idev_registered"/>)", false, true, false, GENERIC,
       warning("idev_registered", "r")},
      {kPid, false, true, false, GENERIC, warning("pidcontrol", "p")},
      {R"(<idev_registered name="r"/>)", false, false, false, THROWS,
       "[EXCEPTION] error - undefined idevice: idev_registered"},
      // The registry wins over an outside factory.
      {R"(<idev_registered name="r"/>)", true, true, true, REGISTERED, ""},
      {R"(<gizmo name="g"/>)", true, true, true, GENERIC, ""},
      {R"(<gizmo name="g"/>)", true, false, false, THROWS,
       "[EXCEPTION] error - undefined idevice: gizmo"},
      {R"(<gizmo name="g" type="thing"/>)", true, true, false, GENERIC, warning("gizmo", "g")},
      {R"(<gizmo name="g"/>)", true, true, false, THROWS,
       "[EXCEPTION] error - undefined idevice: gizmo"},
      {R"(<Idev_registered name="r"/>)", true, false, false, THROWS,
       "[EXCEPTION] error - undefined idevice: Idev_registered"},
      {R"(<idev_registered/>)", true, true, true, THROWS,
       "[EXCEPTION] error - idevice name attribute not defined"},
      {R"(<pidcontrol type="pidcontrol"/>)", true, false, false, THROWS,
       "[EXCEPTION] error - idevice name attribute not defined"},
  };
  // Handed over by address, so it lives outside the loop and outlasts each call that may use it.
  outsidefactory outside;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element + (c.active ? " active" : " inactive") + (c.ignore ? " ignoring" : "") +
                 (c.outside ? " outside" : ""));
    interpreterdevice::ideviceActive(c.active);
    interpreterdevice::ignoreunsupporteddevices(c.ignore);
    interpreterdevice::customfactory(c.outside ? &outside : nullptr);
    channels::channelTable table;
    table["pv"] = std::make_shared<channels::channel>("pv", "analog_out_1", "mb", "memblock", "",
                                                      KEL_ChannelAnalog, KEL_ChannelOut);
    table["out"] = std::make_shared<channels::channel>("out", "analog_out_2", "mb", "memblock", "",
                                                       KEL_ChannelAnalog, KEL_ChannelOut);
    const XMLNode node = XMLNode::parseString(c.element.c_str());
    // Cleared after the set-up and right before the creation, so that the comparison below sees
    // the messages of this one call only.
    logcapture::clear();
    if (c.expected == THROWS) {
      EXPECT_EQ(thrownText([&] { interpreterdevice::createidevice(table, node); }), c.text);
      continue;
    }
    const idevicelist list = interpreterdevice::createidevice(table, node);
    ASSERT_EQ(list.size(), 1u);
    // A cast proves the class and itype() the reported kind; the two are set apart in the code and
    // could drift apart.
    switch (c.expected) {
      case REGISTERED:
        EXPECT_TRUE(std::dynamic_pointer_cast<registeredkind>(list[0]));
        EXPECT_EQ(list[0]->itype(), interpreterdevice::XMLAO);
        break;
      case PID:
        EXPECT_TRUE(std::dynamic_pointer_cast<pidcontrol>(list[0]));
        EXPECT_EQ(list[0]->itype(), interpreterdevice::PIDCONTROL);
        break;
      default:
        EXPECT_TRUE(std::dynamic_pointer_cast<genericidevice>(list[0]));
        EXPECT_EQ(list[0]->itype(), interpreterdevice::GENERIC);
        break;
    }
    if (c.text.empty()) {
      EXPECT_TRUE(logcapture::texts().empty());
    } else {
      // Compares the whole log, so a second message fails the row as surely as a wrong text.
      EXPECT_EQ(logcapture::texts(), std::vector<std::string>{c.text});
    }
  }
}

// Goes through a full engine load instead of a bare createidevice call, because channels are bound
// and devices initialised there.
TEST_F(CreateIDeviceTest, ChannelsOfRegisteredKindsBindToTheirSubwires) {
  auto engine = load(R"(<system type="simulation"><interpreter><devices>
    <idev_registered name="r1" type="idev_registered"><channels>
      <channel name="rx" wire="analog_out_x"/><channel name="ry" wire="analog_out_x"/>
    </channels></idev_registered>
    <memblock name="mb" type="memblock" size="2"><channels>
      <channel name="pv" wire="analog_out_1"/><channel name="out" wire="analog_out_2"/>
    </channels></memblock>
    <pidcontrol name="pid" type="pidcontrol" pvChannel="pv" outputChannel="out" period="100"
                Kp="1" Ki="0" Kd="0"><channels>
      <channel name="sp" wire="analog_out_setpoint"/>
    </channels></pidcontrol>
  </devices></interpreter></system>)");
  ideviceptr r1;
  ASSERT_TRUE(engine->idevice("r1", r1));
  // The list keeps the order of the description, rx before ry. The size is asserted first, since
  // the lines after it index into the list.
  const auto bound = r1->subwire("analog_out_x")->channelList();
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(bound[0]->name(), "rx");
  EXPECT_EQ(bound[1]->name(), "ry");
  // A client write reaches the kind's sub-wire, which echoes it to both.
  engine->channel("rx")->setFloatValue(4.5f);
  EXPECT_EQ(engine->channel("ry")->floatValue(), 4.5f);

  // The cast gives null both for an absent device and for one of another class, so the assertion
  // guards the uses below.
  auto pid = std::dynamic_pointer_cast<pidcontrol>(engine->idevice("pid"));
  ASSERT_TRUE(pid);
  EXPECT_EQ(pid->channelName("analog_out_setpoint"), "sp");
  // Initialised with the engine: the period is in seconds now.
  EXPECT_FLOAT_EQ(pid->loop().period.load(), 0.1f);
}

// The refusal names the channel's element and its owner's, with their lines.
TEST_F(CreateIDeviceTest, AnUnregisteredOwnerTypeIsRefused) {
  // Builds 200 nested <a> elements. The owner named in the message is the direct parent of the
  // channel, an <a> without a type attribute, hence the type "none".
  std::string opened, closed;
  for (int i = 0; i < 200; ++i) {
    opened += "<a>";
    closed += "</a>";
  }
  const struct {
    const char* what;
    std::string devices;
    std::string thrown;
  } cases[] = {
      {"an owner type nobody registered",
       "\n<memblock name=\"mb\" type=\"idev_unregistered\" size=\"1\"><channels>\n"
       "<channel name=\"c\" wire=\"analog_out_1\"/>\n</channels></memblock>",
       "[EXCEPTION] undefined channel type defined in configuration: idev_unregistered, for node "
       "<channel> with name='c' at line 3, owned by node <memblock> with name='mb' at line 2"},
      {"a channel 200 elements deep inside <channels>",
       "\n<memblock name=\"mb\" type=\"memblock\" size=\"1\"><channels>\n" + opened +
           "\n<channel name=\"deep\" wire=\"analog_out_1\"/>\n" + closed +
           "</channels></memblock>",
       "[EXCEPTION] undefined channel type defined in configuration: none, for node <channel> "
       "with name='deep' at line 4, owned by node <a> at line 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(thrownText([&] {
                load("<system type=\"simulation\"><interpreter><devices>" + c.devices +
                     "</devices></interpreter></system>");
              }),
              c.thrown);
  }
}

}  // namespace

}  // namespace createidevicetest_cpp
