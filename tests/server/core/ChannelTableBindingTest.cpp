/*
 * Follows channels from XML to the wires they end up attached to. A description is parsed,
 * createChannels fills a table from it, bindChannels attaches the channels whose owner type is
 * listed or accepted by a caller's filter, and bindModelChannels attaches those owned by device
 * models. The wires are fakes held by name, and their lookup throws for an unknown name, so a test
 * sees both what was attached and which missing wire was asked for. Device wires may be added
 * between the two binding steps but must exist before the second.
 */
#include "core/channelbinding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "XMLNode.h"
#include "core/channels.h"
#include "core/wire.h"
#include "core/xmltemplates.h"
#include "Thrown.h"
#include "WireFakes.h"

namespace channeltablebindingtest_cpp {

using namespace interpreter_X5;

namespace {

using wiretest::channel;
using wiretest::device;
using wiretest::recordingWire;

using testsupport::thrownText;

// The engine's wire table and its throwing lookup.
struct wires {
  // Owns the devices. The lookup hands out raw pointers into this table, so it has to outlive the
  // channels' use of them.
  std::map<std::string, std::shared_ptr<device> > table;
  // Returns the device so that signal() calls can be chained. Adding a name again replaces the
  // earlier device.
  device& add(const std::string& name) {
    auto d = std::make_shared<device>(name);
    table[name] = d;
    return *d;
  }
  // The returned function captures this and must not outlive the wires object. It throws a
  // std::string, whose text reappears inside the binding errors checked further down.
  wireLookup lookup() {
    return [this](const std::string& name) -> wire* {
      auto found = table.find(name);
      if (found == table.end())
        throw std::string("[EXCEPTION] error - wire name: " + name + " does not exist in table");
      return found->second.get();
    };
  }
};

// Parses and creates channels without expanding templates, so the text must be plain XML under a
// system root. EXPECT is used because ASSERT can't return from a function with a result; a parse
// error is reported and the function carries on.
channels::channelTable tableOf(const std::string& text, int engineType) {
  XMLResults r;
  XMLNode root = XMLNode::parseString(text.c_str(), "system", &r);
  EXPECT_EQ(r.error, eXMLErrorNone);
  channels::channelTable table;
  channels::createChannels(root, table, engineType);
  return table;
}

// An empty type leaves the attribute out instead of writing type=''. The channel's wire is fixed,
// so a test that expects a successful binding must give the owner a signal named analog_out_1.
std::string oneChannelOwnedBy(const std::string& ownerName, const std::string& ownerType) {
  std::string owner = "<owner name='" + ownerName + "'";
  if (!ownerType.empty()) owner += " type='" + ownerType + "'";
  return "<system>" + owner +
         "><channels><channel name='c' wire='analog_out_1'/></channels>"
         "</owner></system>";
}

}  // namespace

// The fixture description: templates expanded, every channel created, the
// generic binding for the IDevices, then the model binding for the devices.
TEST(ChannelTableBinding, FixtureDescription) {
  XMLResults r;
  XMLNode root = XMLNode::parseFile(OSTRO_TEST_DATA_DIR "/wires/system.xml", "system", &r);
  ASSERT_EQ(r.error, eXMLErrorNone);
  // Has to come before createChannels, which should see the expanded nodes. The check below shows
  // that no template element remains directly under the root.
  expandTemplates(root);
  EXPECT_EQ(root.nChildNode("template"), 0);

  channels::channelTable table;
  channels::createChannels(root, table, 2);

  // One row for each channel. The array size matches the bracketed number in the wire name, as in
  // analog[9]_in_data with 9, and is 1 where there are no brackets.
  struct Expected {
    const char* name;
    const char* wire;
    int type;
    int direction;
    const char* parent;
    const char* parentType;
    const char* units;
    int arraySize;
  } expected[] = {
      {"b1_adc", "analog_in_adc", 2, 1, "b1", "Y2", "V", 1},
      {"b1_trigger", "digital_out_trigger", 1, 2, "b1", "Y2", "", 1},
      {"k1_bias", "analog_out_bias", 2, 2, "k1", "K93", "V", 1},
      {"k1_data", "analog[9]_in_data", 6, 1, "k1", "K93", "", 9},
      {"mb1_count", "int_out_count", 5, 2, "mb1", "memblock", "", 1},
      {"mb1_value", "analog_out_1", 2, 2, "mb1", "memblock", "", 1},
      {"ps1_any", "variant_out_any", 6, 2, "ps1", "script", "", 1},
      {"ps1_current", "analog_in_current", 2, 1, "ps1", "script", "A", 1},
      {"ps1_enable", "digital_out_enable", 1, 2, "ps1", "script", "", 1},
      {"ps1_label", "string_out_label", 3, 2, "ps1", "script", "", 1},
      {"ps1_reset", "digital_out_reset", 1, 2, "ps1", "script", "", 1},
      {"ps1_wave", "analog[16]_in_wave", 6, 1, "ps1", "script", "", 16},
      {"ps2_any", "variant_out_any", 6, 2, "ps2", "script", "", 1},
      {"ps2_current", "analog_in_current", 2, 1, "ps2", "script", "A", 1},
      {"ps2_enable", "digital_out_enable", 1, 2, "ps2", "script", "", 1},
      {"ps2_label", "string_out_label", 3, 2, "ps2", "script", "", 1},
      {"ps2_reset", "digital_out_reset", 1, 2, "ps2", "script", "", 1},
      {"ps2_wave", "analog[16]_in_wave", 6, 1, "ps2", "script", "", 16},
  };
  // The loop below looks up the expected names only; this count of 18 is what catches an extra
  // channel.
  ASSERT_EQ(table.size(), sizeof(expected) / sizeof(expected[0]));

  wires w;
  w.add("b1").signal("analog_in_adc").signal("digital_out_trigger");
  w.add("mb1").signal("analog_out_1").signal("int_out_count");
  for (const char* ps : {"ps1", "ps2"}) {
    w.add(ps)
        .signal("variant_out_any")
        .signal("analog_in_current")
        .signal("digital_out_enable")
        .signal("string_out_label")
        .signal("digital_out_reset")
        .signal("analog[16]_in_wave", 16);
  }

  // Generic binding: the device wires do not exist yet, and need not.
  bindChannels(2, w.lookup(), table);
  // b1 has a wire already, yet stays empty because its type Y2 belongs to the model step. k1 has
  // no wire at this point, so looking it up would have thrown.
  EXPECT_TRUE(w.table["b1"]->empty());
  EXPECT_EQ(w.table["mb1"]->channelList().size(), 2u);
  EXPECT_EQ(w.table["ps1"]->channelList().size(), 6u);

  // Must precede bindModelChannels, which throws when an owner's wire is missing.
  w.add("k1").signal("analog[9]_in_data", 9).signal("analog_out_bias");
  bindModelChannels(w.lookup(), table);

  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    auto c = channels::get(table, e.name);
    EXPECT_EQ(c->wireName(), e.wire);
    EXPECT_EQ(static_cast<int>(c->type()), e.type);
    EXPECT_EQ(static_cast<int>(c->direction()), e.direction);
    EXPECT_EQ(c->parentName(), e.parent);
    EXPECT_EQ(c->parentType(), e.parentType);
    EXPECT_EQ(c->unitString(), e.units);
    EXPECT_EQ(c->arraySize(), e.arraySize);
    // listed once on the owner's wire and once on its signal's sub-wire
    device& owner = *w.table[e.parent];
    auto onOwner = owner.channelList();
    EXPECT_EQ(std::count(onOwner.begin(), onOwner.end(), c.get()), 1);
    // Compares the whole list, so a second binding or a channel on the wrong sub-wire fails.
    EXPECT_EQ(owner.sub(e.wire).channelList(), (wire::channelList_t{c.get()}));
  }

  // Attributes and parameters made it through the templates.
  std::string text;
  EXPECT_TRUE(channels::get(table, "ps2_label")->attribute("description", text));
  EXPECT_EQ(text, "supply ps2");
  // ps1 and ps2 have the same signals but different limits, 5.0 and 7.5, so values mixed up
  // between the two would show here.
  EXPECT_FLOAT_EQ(channels::get(table, "ps1_current")->limitHigh(), 5.0f);
  EXPECT_FLOAT_EQ(channels::get(table, "ps2_current")->limitHigh(), 7.5f);
  EXPECT_FLOAT_EQ(channels::get(table, "b1_adc")->scaleB(), 2.0f);
  EXPECT_FLOAT_EQ(channels::get(table, "k1_bias")->limitLow(), -100.0f);
  EXPECT_TRUE(channels::get(table, "mb1_value")->scaleLog());
  EXPECT_TRUE(channels::get(table, "mb1_value")->attribute("epicsName", text));
  EXPECT_EQ(text, "MB1:VALUE");

  // A client write reaches the sub-wire of its signal only.
  channels::get(table, "ps2_enable")->setBooleanValue(true);
  channels::get(table, "k1_bias")->setFloatValue(10.0f);
  EXPECT_EQ(w.table["ps2"]->sub("digital_out_enable").writes,
            (std::vector<std::string>{"ps2_enable"}));
  // ps1 has a signal of the same name, which shows that the write is routed by owner as well as by
  // signal.
  EXPECT_TRUE(w.table["ps1"]->sub("digital_out_enable").writes.empty());
  EXPECT_EQ(w.table["k1"]->sub("analog_out_bias").writes, (std::vector<std::string>{"k1_bias"}));
}

// For each owner type and engine number, tells which of the two steps attaches the channel. A row
// with both flags false stays unattached without an error, as with a missing type under engine 3;
// the same omission under engine 1 throws in the Failures test.
TEST(ChannelTableBinding, OwnerTypesDecideTheStep) {
  struct Case {
    const char* what;
    int engine;
    const char* ownerType;
    bool acceptUnlisted;
    bool generic;  // attached by the generic binding
    bool model;    // attached by the model binding
  } cases[] = {
      {"memblock", 1, "memblock", false, true, false},
      {"every server owner type", 2, "dspinAxisControl", false, true, false},
      {"last server owner type", 3, "chairstate", false, true, false},
      {"device model, simulation", 1, "Q13", false, false, true},
      {"device model, vantor", 2, "K93", false, false, true},
      {"device model, dds", 3, "R88X", false, false, true},
      {"no type under dds", 3, "", false, false, false},
      {"unlisted type accepted", 1, "K22", true, true, false},
      {"unlisted type accepted under dds", 3, "K71", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = tableOf(oneChannelOwnedBy("o", c.ownerType), c.engine);
    wires w;
    w.add("o").signal("analog_out_1");
    // Left empty unless the row accepts unlisted types; bindChannels then treats an unlisted type
    // as an error.
    ownerTypeFilter accept;
    if (c.acceptUnlisted) accept = [](const std::string&) { return true; };
    bindChannels(c.engine, w.lookup(), table, accept);
    // Checked between the steps, so an attachment made here can't be mistaken for one made by the
    // model binding.
    EXPECT_EQ(w.table["o"]->empty(), !c.generic);
    bindModelChannels(w.lookup(), table);
    // Expects the sum of both flags. For memblock that is 1 + 0, so the model step must not attach
    // the channel again; for K93 it is 0 + 1.
    EXPECT_EQ(w.table["o"]->channelList().size(), (c.generic ? 1u : 0u) + (c.model ? 1u : 0u));
  }
}

TEST(ChannelTableBinding, Failures) {
  struct Case {
    const char* what;
    int engine;
    const char* ownerName;
    const char* ownerType;
    // With null the wire table stays empty, and an accepted owner fails in the lookup. Where a
    // wire is present, the type itself must be what is refused.
    const char* wireOwner;  // owner whose wire exists, or null
    bool acceptUnlisted;
    // Compared in full. A refused type is appended to the message, so a missing one leaves it
    // ending after the colon; lookup errors keep their own text behind a mapping prefix.
    const char* message;
  } cases[] = {
      {"no type under simulation", 1, "o", "", "o", false,
       "[EXCEPTION] undefined channel type defined in configuration: "},
      {"types are case-sensitive", 2, "o", "BPM", "o", false,
       "[EXCEPTION] undefined channel type defined in configuration: BPM"},
      {"loop controller", 2, "lc", "K22", "lc", false,
       "[EXCEPTION] undefined channel type defined in configuration: K22"},
      {"loop controller accepted but without a wire", 2, "lc", "K22", nullptr, true,
       "[EXCEPTION] error mapping wires to channels: [EXCEPTION] error - wire name: lc does not "
       "exist in table"},
      {"IDevice without a wire", 1, "mb1", "memblock", nullptr, false,
       "[EXCEPTION] error mapping wires to channels: [EXCEPTION] error - wire name: mb1 does not "
       "exist in table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = tableOf(oneChannelOwnedBy(c.ownerName, c.ownerType), c.engine);
    wires w;
    if (c.wireOwner) w.add(c.wireOwner).signal("analog_out_1");
    ownerTypeFilter accept;
    if (c.acceptUnlisted) accept = [](const std::string&) { return true; };
    EXPECT_EQ(thrownText([&] { bindChannels(c.engine, w.lookup(), table, accept); }), c.message);
  }
}

TEST(ChannelTableBinding, MissingSubwireIsReportedWithContext) {
  auto table = tableOf(
      "<system><o name='mb1' type='memblock'><l>"
      "<channel name='a' wire='analog_out_1'/><channel name='b' wire='analog_out_2'/>"
      "</l></o></system>",
      1);
  wires w;
  // The owner's wire exists but has just one of the two signals, so the failure comes from the
  // sub-wire of channel b, not from the owner lookup.
  w.add("mb1").signal("analog_out_1");
  EXPECT_EQ(thrownText([&] { bindChannels(1, w.lookup(), table); }),
            "[EXCEPTION] error mapping wires to channels: [EXCEPTION] error - wire name: "
            "analog_out_2 does not exist in table");
  // the channel bound before the failure stays bound
  EXPECT_EQ(w.table["mb1"]->channelList().size(), 1u);

  // The wires object still holds just mb1, so here the owner lookup for q fails. The model step
  // adds the same prefix as the generic one.
  auto model = tableOf(
      "<system><o name='q' type='Q13'><l><channel name='a' wire='analog_out_x'/></l></o>"
      "</system>",
      2);
  EXPECT_EQ(thrownText([&] { bindModelChannels(w.lookup(), model); }),
            "[EXCEPTION] error mapping wires to channels: [EXCEPTION] error - wire name: q does "
            "not exist in table");
}

TEST(ChannelTableBinding, UnlistedOwnerFilterSeesTheType) {
  auto table = tableOf(oneChannelOwnedBy("o", "custom"), 1);
  wires w;
  w.add("o").signal("analog_out_1");
  std::vector<std::string> asked;
  // Records what it is asked, which shows that the filter receives the owner's type and not its
  // name "o".
  bindChannels(1, w.lookup(), table, [&](const std::string& t) {
    asked.push_back(t);
    return t == "custom";
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"custom"}));
  EXPECT_EQ(w.table["o"]->channelList().size(), 1u);

  // Listed types never ask.
  auto listed = tableOf(oneChannelOwnedBy("o", "memblock"), 1);
  asked.clear();
  // A new set of wires keeps the channel bound above out of this second half.
  wires w2;
  w2.add("o").signal("analog_out_1");
  bindChannels(1, w2.lookup(), listed, [&](const std::string& t) {
    asked.push_back(t);
    // Refusing everything makes the check stricter: if the filter decided about memblock, the
    // binding would throw as well as leave an entry in asked.
    return false;
  });
  EXPECT_TRUE(asked.empty());
}

}  // namespace channeltablebindingtest_cpp
