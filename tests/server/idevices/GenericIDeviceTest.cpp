// The generic stand-in: which elements of a tree become IDevices, their
// parents and custom types, and the pass-through sub-wires of their channels.
#include <gtest/gtest.h>

#include "IDeviceFixture.h"
#include "idevices/genericidevice.h"

namespace genericidevicetest_cpp {

namespace {

using namespace idevicetest;

class GenericIDeviceTest : public IDeviceFixture {};

// A device needs both a name and a type. Elements lacking either are still searched, so "deep"
// under the untyped element is found, while channels and channel elements are skipped with all
// they contain, so "hidden" and "below" are not. The parent is the first device made, not the
// nearest enclosing one: "k" sits inside "s1" yet has the parent "r".
TEST_F(GenericIDeviceTest, ElementsWithNameAndTypeBecomeIDevicesChannelsSkipped) {
  struct Expected {
    std::string name, type, parent;
  };
  struct Case {
    const char* tree;
    std::vector<Expected> made;
  };
  const Case cases[] = {
      {R"(<rack name="r" type="rack_t">
            <channels><channel name="c1" wire="analog_out_a" type="x"/>
              <panel name="hidden" type="x"/></channels>
            <slot name="s1" type="slot_t"><card name="k" type="card_t"/></slot>
            <untyped name="n"><card name="deep" type="card_t"/></untyped>
            <channel name="c2" type="x"><card name="below" type="card_t"/></channel>
          </rack>)",
       {{"r", "rack_t", ""}, {"s1", "slot_t", "r"}, {"k", "card_t", "r"}, {"deep", "card_t", "r"}}},
      // The top element needs no type itself: the first IDevice found is the
      // parent of the rest.
      {R"(<box name="b"><a name="a1" type="t1"/><a name="a2" type="t2"/></box>)",
       {{"a1", "t1", ""}, {"a2", "t2", "a1"}}},
      {R"(<box name="b"><a name="a1"/><channels><a name="x" type="t"/></channels></box>)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    // The name passed here appears in none of the results; names come from the elements
    // themselves.
    const idevicelist list =
        genericidevice::creategenericidevice("ignored", XMLNode::parseString(c.tree));
    // Must be fatal: the loop below indexes c.made by the list's positions.
    ASSERT_EQ(list.size(), c.made.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]->name(), c.made[i].name);
      EXPECT_EQ(list[i]->customType(), c.made[i].type);
      EXPECT_EQ(list[i]->itype(), interpreterdevice::GENERIC);
      // The first device has no parent, which the table writes as an empty name.
      EXPECT_EQ(list[i]->parent() ? list[i]->parent()->name() : "", c.made[i].parent);
    }
  }
}

// Sub-wires are grouped by wire name: c1 and c2 share one and c3 gets its own, so three channels
// give two wires while the device itself still lists all three.
TEST_F(GenericIDeviceTest, ChannelsOfOneWireShareAPassThroughSubwire) {
  auto device = std::make_shared<genericidevice>("g");
  auto make = [](const char* name, const char* wireName, KELChannelDataType type,
                 KELChannelDataDirection direction) {
    return std::make_shared<channels::channel>(name, wireName, "g", "thing", "", type, direction);
  };
  auto c1 = make("c1", "analog_out_a", KEL_ChannelAnalog, KEL_ChannelOut);
  auto c2 = make("c2", "analog_out_a", KEL_ChannelAnalog, KEL_ChannelOut);
  auto c3 = make("c3", "digital_in_b", KEL_ChannelDigital, KEL_ChannelIn);
  // addChannel takes a plain pointer, so c1 to c3 have to stay in scope while the device is in
  // use.
  for (auto& c : {c1, c2, c3}) device->addChannel(c.get());

  const auto wires = device->getWireMap();
  ASSERT_EQ(wires.size(), 2u);
  // A sub-wire is itself a genericidevice; the cast is needed to reach owner().
  auto a = std::dynamic_pointer_cast<genericidevice>(wires.at("analog_out_a"));
  auto b = std::dynamic_pointer_cast<genericidevice>(wires.at("digital_in_b"));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->owner(), device.get());
  EXPECT_EQ(a->type(), KEL_ChannelAnalog);
  EXPECT_EQ(a->direction(), KEL_ChannelOut);
  EXPECT_EQ(b->type(), KEL_ChannelDigital);
  EXPECT_EQ(b->direction(), KEL_ChannelIn);
  EXPECT_EQ(a->channelList(), (wire::channelList_t{c1.get(), c2.get()}));
  EXPECT_EQ(b->channelList(), (wire::channelList_t{c3.get()}));
  EXPECT_EQ(device->channelList().size(), 3u);
  // Sub-wires have none of their own, so the nesting ends after one level.
  EXPECT_TRUE(a->getWireMap().empty());

  // A write is only stored on the written channel; nothing is echoed.
  EXPECT_EQ(c1->setFloatValue(3.0f).Status, None);
  // The write lands in the set point of c1 only. Neither c2 on the same wire nor the value of
  // either channel is touched, so their discriminators stay None.
  EXPECT_EQ(c1->setPoint().floatValue(), 3.0f);
  EXPECT_EQ(c2->setPoint()._d(), VantorDDS::kind::None);
  EXPECT_EQ(c1->value()._d(), VantorDDS::kind::None);
  EXPECT_EQ(c2->value()._d(), VantorDDS::kind::None);
  // Nothing to run.
  EXPECT_TRUE(device->initialize() && device->start() && device->stop());
}

TEST_F(GenericIDeviceTest, UnknownElementsBindUnderInactiveIDevices) {
  // Both switches are static and have to be set before createidevice runs.
  interpreterdevice::ideviceActive(false);
  interpreterdevice::ignoreunsupporteddevices(true);
  channels::channelTable table;
  const XMLNode node = XMLNode::parseString(R"(<valve_x name="v1" type="valve_x">
      <channels><channel name="open" wire="digital_out_open"/></channels></valve_x>)");
  // The table is filled first because the channel bound below is looked up in it.
  channels::createChannels(node, table, 3);
  const idevicelist list = interpreterdevice::createidevice(table, node);
  ASSERT_EQ(list.size(), 1u);
  list[0]->addChannel(table.at("open").get());
  // The channel is found again by its wire name, though no device kind was registered here for
  // valve_x.
  EXPECT_EQ(list[0]->channelName("digital_out_open"), "open");
}

}  // namespace

}  // namespace genericidevicetest_cpp
