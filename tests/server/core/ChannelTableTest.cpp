/*
 * Feeds small XML texts to createChannels and checks the channel table that results, or the error
 * text and what the table still holds after a failure. The tests that succeed go through parse and
 * build, which hand back a filled table to query with channels::get. The failure tests call
 * createChannels on a table of their own, since the table inside build is lost when an exception
 * leaves it. The last test fills a table by hand, with no XML, to check lookup and iteration
 * order.
 */
#include "core/channels.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "XMLNode.h"
#include "Thrown.h"

namespace channeltabletest_cpp {

using namespace interpreter_X5;

namespace {

using testsupport::thrownText;

// The check is an EXPECT, so a malformed text is reported together with its content and the root
// is still returned to the caller.
XMLNode parse(const std::string& text) {
  XMLResults r;
  XMLNode root = XMLNode::parseString(text.c_str(), "system", &r);
  EXPECT_EQ(r.error, eXMLErrorNone) << text;
  return root;
}

// The table is filled through a reference and handed back by value. An exception from
// createChannels passes straight through, and the channels added so far go with it.
channels::channelTable build(const std::string& text, int engineType = 1) {
  channels::channelTable table;
  channels::createChannels(parse(text), table, engineType);
  return table;
}

}  // namespace

TEST(ChannelTable, ChannelTakesOwnerTypeAndDirection) {
  auto table = build(
      "<system><boards><board name='b1' type='Y2'><channels>"
      "<channel name='c1' wire='analog_in_adc' units='V'/></channels></board></boards></system>");
  // Stops the test here if the count is wrong, because get throws for a name the table lacks.
  ASSERT_EQ(table.size(), 1u);
  auto c = channels::get(table, "c1");
  EXPECT_EQ(c->name(), "c1");
  EXPECT_EQ(c->wireName(), "analog_in_adc");
  // The owner is the grandparent of the channel element: the channel sits in <channels>, which
  // sits in the <board> that gives b1 and Y2.
  EXPECT_EQ(c->parentName(), "b1");
  EXPECT_EQ(c->parentType(), "Y2");
  EXPECT_EQ(c->unitString(), "V");
  // Type and direction come from the first two words of the wire name: analog gives 2 and in gives
  // 1. The remaining word, adc, plays no part.
  EXPECT_EQ(static_cast<int>(c->type()), 2);
  EXPECT_EQ(static_cast<int>(c->direction()), 1);
}

TEST(ChannelTable, ChannelsAtAnyDepthAndOwnerDefaults) {
  // Owner without name or type; a channel directly below the root (whose
  // grandparent is nothing); a channel inside a channel.
  auto table = build(
      "<system><channel name='top' wire='int_in_a'>"
      "<x><channel name='inner' wire='digital_out_b'/></x></channel>"
      "<a><b><c><channel name='deep' wire='string_in_c'/></c></b></a></system>");
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(channels::get(table, "top")->parentName(), "");
  EXPECT_EQ(channels::get(table, "top")->parentType(), "");
  // The grandparent counts whatever kind of element it is. Here <x> lies between the two channels,
  // so the owner of inner is the channel top.
  EXPECT_EQ(channels::get(table, "inner")->parentName(), "top");
  // The grandparent of deep is <b>, which has no type attribute, so the type comes back empty and
  // nothing is thrown.
  EXPECT_EQ(channels::get(table, "deep")->parentType(), "");
  EXPECT_EQ(channels::get(table, "deep")->unitString(), "");
}

TEST(ChannelTable, OptionalAttributes) {
  const std::string text =
      "<system><d name='o' type='memblock'><l>"
      "<channel name='s' wire='analog_out_s' scaleB='2' scaleC='-1' log='true' limitLow='-3' "
      "limitHigh='4.5' simulatePercentError='30' epicsName='PV:S' Units='mA'/>"
      "<channel name='plain' wire='analog_out_p'/></l></d></system>";
  // Engine types 1 and 2 take scaleB, scaleC and log from the file, while type 3 leaves them at 1,
  // 0 and false. The checks after the branch must hold for all three.
  for (int engine : {1, 2, 3}) {
    SCOPED_TRACE(engine);
    auto table = build(text, engine);
    auto s = channels::get(table, "s");
    if (engine == 3) {  // mirrors take no scaling of their own
      EXPECT_FLOAT_EQ(s->scaleB(), 1.0f);
      EXPECT_FLOAT_EQ(s->scaleC(), 0.0f);
      EXPECT_FALSE(s->scaleLog());
    } else {
      EXPECT_FLOAT_EQ(s->scaleB(), 2.0f);
      EXPECT_FLOAT_EQ(s->scaleC(), -1.0f);
      EXPECT_TRUE(s->scaleLog());
    }
    EXPECT_FLOAT_EQ(s->limitLow(), -3.0f);
    EXPECT_FLOAT_EQ(s->limitHigh(), 4.5f);
    EXPECT_EQ(s->unitString(), "mA");  // attribute names match without regard to case
    std::string value;
    EXPECT_TRUE(s->attribute("epicsName", value));
    EXPECT_EQ(value, "PV:S");
    // attribute() returns the text as written in the file, so it gives "2" even under engine type
    // 3, where scaleB() stays 1.
    EXPECT_TRUE(s->attribute("scaleB", value));
    EXPECT_EQ(value, "2");
    EXPECT_FALSE(s->attribute("nothere", value));

    // 30 % of every ten simulated updates are in error.
    int errors = 0;
    // The flag is added after each call, so the sum is 3 only if it is cleared again on the
    // updates that are not in error.
    for (int i = 0; i < 10; ++i) {
      s->processSimulatedError();
      errors += s->error();
    }
    EXPECT_EQ(errors, 3);

    auto p = channels::get(table, "plain");
    EXPECT_FLOAT_EQ(p->scaleB(), 1.0f);
    // Without limit attributes the limits are the largest finite floats of either sign, so no
    // finite value falls outside them.
    EXPECT_FLOAT_EQ(p->limitHigh(), 3.4028235e38f);
    EXPECT_FLOAT_EQ(p->limitLow(), -3.4028235e38f);
  }
}

TEST(ChannelTable, CreationFailures) {
  // Each case gives the exact message and the channels that remain. Creation is not rolled back:
  // in "bad wire type" the valid channel a comes before the faulty one and stays in the table.
  struct Case {
    const char* what;
    const char* input;
    const char* message;
    std::vector<std::string> left;  // channels in the table afterwards
  } cases[] = {
      {"no name",
       "<system><l><channel wire='analog_in_x'/></l></system>",
       "[EXCEPTION] Could not find an attribute with the name 'name' in node <channel>",
       {}},
      {"no wire",
       "<system><channel name='c1'/></system>",
       "[EXCEPTION] Could not find an attribute with the name 'wire' in node <channel> "
       "with name='c1'",
       {}},
      {"bad wire type",
       "<system><channel name='a' wire='int_in_a'/><channel name='c1' wire='analogue_in_x'/>"
       "</system>",
       "[EXCEPTION] [ERROR] Wire name 'analogue_in_x' does not have a valid type. "
       "node <channel> with name='c1'",
       {"a"}},
      {"bad wire direction",
       "<system><channel name='c1' wire='analog_x'/></system>",
       "[EXCEPTION] [ERROR] Wire name 'analog_x' does not have a valid direction. "
       "node <channel> with name='c1'",
       {}},
      {"scaleB zero",
       "<system><channel name='c1' wire='analog_out_x' scaleB='0'/></system>",
       "error - scaleB cannot be zero",
       {}},
      {"scaleB minus zero",
       "<system><channel name='c1' wire='analog_out_x' scaleB='-0.0'/></system>",
       "error - scaleB cannot be zero",
       {}},
      {"log as a digit",
       "<system><channel name='c1' wire='analog_out_x' log='1'/></system>",
       "[EXCEPTION] Could not parse value of attribute with the name 'log' in node <channel> "
       "with name='c1'",
       {}},
      {"empty limit",
       "<system><channel name='c1' wire='analog_out_x' limitLow=''/></system>",
       "[EXCEPTION] Could not parse value of attribute with the name 'limitLow' in "
       "node <channel> with name='c1'",
       {}},
      {"duplicate channel",
       "<system><channel name='c1' wire='analog_out_x'/><channel name='c1' wire='int_in_y'/>"
       "</system>",
       "[EXCEPTION] [ERROR] Could not add channel with the name 'c1', already exists",
       {"c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh table for each case keeps the leftovers of one failure from causing a duplicate in
    // the next.
    channels::channelTable table;
    EXPECT_EQ(thrownText([&] { channels::createChannels(parse(c.input), table, 1); }), c.message);
    std::vector<std::string> left;
    channels::forEachChannel(
        table, [&](const std::string& name, const channels::channelPtr&) { left.push_back(name); });
    EXPECT_EQ(left, c.left);
  }
}

TEST(ChannelTable, DuplicateKeepsTheFirst) {
  channels::channelTable table;
  // thrownText yields "(nothing thrown)" when the call returns normally, so this asks for an
  // exception without fixing its text, here with engine type 2.
  EXPECT_NE(thrownText([&] {
              channels::createChannels(parse("<system><channel name='c1' wire='analog_out_x'/>"
                                             "<channel name='c1' wire='int_in_y'/></system>"),
                                       table, 2);
            }),
            "(nothing thrown)");
  // Both elements are named c1, so the wire name is what tells which of the two was kept.
  EXPECT_EQ(channels::get(table, "c1")->wireName(), "analog_out_x");
}

TEST(ChannelTable, TableOperations) {
  channels::channelTable table;
  auto b = std::make_shared<channels::channel>("b", "int_in_x", "", "", "", KELChannelDataType(5),
                                               KELChannelDataDirection(1));
  auto a = std::make_shared<channels::channel>("a", "int_in_x", "", "", "", KELChannelDataType(5),
                                               KELChannelDataDirection(1));
  // b goes in before a, so the order check at the end can tell name order from insertion order.
  channels::add(table, b);
  channels::add(table, a);
  EXPECT_TRUE(channels::exists(table, "a"));
  EXPECT_FALSE(channels::exists(table, "c"));
  // Compares the pointers: the table hands back the very object that was added, not a copy.
  EXPECT_EQ(channels::get(table, "b"), b);
  EXPECT_EQ(thrownText([&] { channels::get(table, "c"); }),
            "[EXCEPTION] [ERROR] Could not find channel with the name 'c'");

  std::vector<std::string> order;
  channels::forEachChannel(table, [&](const std::string& name, const channels::channelPtr& c) {
    EXPECT_EQ(name, c->name());
    order.push_back(name);
  });
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

}  // namespace channeltabletest_cpp
