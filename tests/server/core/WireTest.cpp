/*
 * Checks how a wire carries values between a signal source and the channels bound to it. In one
 * direction updateChannels and the calls beside it push values, errors, limits and timestamps into
 * the listed channels; in the other a write to a channel ends in serviceSetConst of the wire that
 * serves it, which recordingWire logs by channel name. Channels have to be bound before an update,
 * since the wire reaches them through its list. The last accepted channel and its updated flag are
 * the state both directions share, and the last test works on them from two threads.
 */
#include "core/wire.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Thrown.h"
#include "WireFakes.h"

namespace wiretest_cpp {

using namespace interpreter_X5;
using VantorDDS::PropertyValue;

namespace {

using wiretest::channel;
using wiretest::device;
using wiretest::recordingWire;

using testsupport::thrownText;

// Counts value updates alone; error changes go to the base handler and leave the number as it is.
struct counter : KELClientHandler<channel> {
  int updates = 0;
  void clientUpdate(channel&) override { ++updates; }
};

// The error flag each update showed, and the changes of the flag told.
struct flagsSeen : KELClientHandler<channel> {
  // Filled inside the callback, so it records what a client sees at the moment it is told. A check
  // after updateChannels returns could not show whether the flag was set before or after the
  // update went out.
  std::vector<bool> atUpdates;
  int changes = 0;
  void clientUpdate(channel& c) override { atUpdates.push_back(c.error()); }
  void clientErrorChange(channel&) override { ++changes; }
};

// Type and direction come from wireName through the parsers that NameGrammar tests, so a malformed
// name throws here. The caller owns the channel while wires list bare pointers, so it has to live
// as long as a wire still uses it.
std::unique_ptr<channel> makeChannel(const std::string& name, const std::string& wireName) {
  return std::make_unique<channel>(name, wireName, "owner", "memblock", "",
                                   wireTypeFromName(wireName, ""),
                                   wireDirectionFromName(wireName, ""));
}

}  // namespace

// The type is read from the front of the name, and brackets after it, with or without a number,
// turn analog (2) into 6. For the direction "_in_" wins wherever it stands: both analog_in_out_x
// and analog_out_in_x give 1. The parts around the direction may be empty, as in int__out_.
TEST(Wire, NameGrammar) {
  struct Case {
    const char* name;
    int type;
    int direction;
  } cases[] = {
      {"analog_in_x", 2, 1},     {"digital_out_initiate", 1, 2},
      {"int_in_count", 5, 1},    {"string_out_text", 3, 2},
      {"variant_out_1", 6, 2},   {"analog[9]_in_data", 6, 1},
      {"analog[]_out_x", 6, 2},  {"analog_in_out_x", 2, 1},
      {"analog_out_in_x", 2, 1}, {"digital_x_in_y", 1, 1},
      {"int__out_", 5, 2},
  };
  // Casting to int pins the numeric values of the enums, so renumbering them fails here even if
  // the names still parse.
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int>(wireTypeFromName(c.name, "ctx")), c.type) << c.name;
    EXPECT_EQ(static_cast<int>(wireDirectionFromName(c.name, "ctx")), c.direction) << c.name;
  }
}

// Matching is case-sensitive and anchored: x_analog_in_x fails although a type occurs inside it,
// and digital_inx fails because the direction needs an underscore on both sides. The context
// argument is appended to the message unchanged, which is how a caller tells which node was at
// fault.
TEST(Wire, NameGrammarFailures) {
  struct Case {
    const char* name;
    bool typeFails;
    const char* message;
  } cases[] = {
      {"analogue_in_x", true,
       "[EXCEPTION] [ERROR] Wire name 'analogue_in_x' does not have a valid type. node <channel>"},
      {"Analog_in_x", true,
       "[EXCEPTION] [ERROR] Wire name 'Analog_in_x' does not have a valid type. node <channel>"},
      {"x_analog_in_x", true,
       "[EXCEPTION] [ERROR] Wire name 'x_analog_in_x' does not have a valid type. node <channel>"},
      {"", true, "[EXCEPTION] [ERROR] Wire name '' does not have a valid type. node <channel>"},
      {"analog_x", false,
       "[EXCEPTION] [ERROR] Wire name 'analog_x' does not have a valid direction. node <channel>"},
      {"digital_inx", false,
       "[EXCEPTION] [ERROR] Wire name 'digital_inx' does not have a valid direction. node "
       "<channel>"},
      {"int_IN_x", false,
       "[EXCEPTION] [ERROR] Wire name 'int_IN_x' does not have a valid direction. node <channel>"},
  };
  for (const Case& c : cases) {
    // A name with a good type and a bad direction fails in just one of the two parsers, so the row
    // says which one to call.
    if (c.typeFails)
      EXPECT_EQ(thrownText([&] { wireTypeFromName(c.name, "node <channel>"); }), c.message);
    else
      EXPECT_EQ(thrownText([&] { wireDirectionFromName(c.name, "node <channel>"); }), c.message);
  }
}

// A default wire has type 0, direction 0 and no name, but an array size of 1, not 0.
TEST(Wire, ConstructorsAndChannelList) {
  wire plain;
  EXPECT_EQ(plain.name(), "");
  EXPECT_EQ(static_cast<int>(plain.type()), 0);
  EXPECT_EQ(static_cast<int>(plain.direction()), 0);
  EXPECT_EQ(plain.arraySize(), 1);
  EXPECT_TRUE(plain.empty());
  EXPECT_FALSE(plain.isLastAcceptedChannelValid());
  EXPECT_FALSE(plain.isLastAcceptedChannelUpdated());

  wire typed("analog_in_x", KELChannelDataType(2), KELChannelDataDirection(1));
  EXPECT_EQ(typed.name(), "analog_in_x");
  EXPECT_EQ(static_cast<int>(typed.type()), 2);
  EXPECT_EQ(static_cast<int>(typed.direction()), 1);

  auto a = makeChannel("a", "analog_in_x");
  auto b = makeChannel("b", "analog_in_x");
  typed.addChannel(a.get());
  typed.addChannel(b.get());
  // Duplicates are kept on adding, so the list becomes a, b, a. One removal then takes out both
  // entries of a, and removing a channel that is no longer listed changes nothing.
  typed.addChannel(a.get());
  EXPECT_EQ(typed.channelList(), (wire::channelList_t{a.get(), b.get(), a.get()}));
  typed.removeChannel(a.get());
  EXPECT_EQ(typed.channelList(), (wire::channelList_t{b.get()}));
  typed.removeChannel(a.get());
  EXPECT_EQ(typed.channelList(), (wire::channelList_t{b.get()}));
}

// A mainwire finds the sub-wire by the channel's wire name, hands the channel to it and lists the
// channel itself too. Both lists therefore hold the same pointers: one entry in each sub-wire, two
// in dev.
TEST(Wire, MainwireHandsChannelsToSubwires) {
  device dev("mb1");
  auto out1 = dev.addSignal("analog_out_1");
  auto data = dev.addSignal("analog[9]_in_data", 9);

  auto c1 = makeChannel("c1", "analog_out_1");
  auto c2 = makeChannel("c2", "analog[9]_in_data");
  dev.addChannel(c1.get());
  dev.addChannel(c2.get());

  EXPECT_EQ(out1->channelList(), (wire::channelList_t{c1.get()}));
  EXPECT_EQ(data->channelList(), (wire::channelList_t{c2.get()}));
  EXPECT_EQ(dev.channelList(), (wire::channelList_t{c1.get(), c2.get()}));
  // The channel was built without a size; it takes the 9 from the sub-wire when it is bound.
  EXPECT_EQ(c2->arraySize(), 9);

  // The sub-wire, not the mainwire, serves the channel's writes.
  c1->setFloatValue(2.5f);
  EXPECT_EQ(out1->writes, (std::vector<std::string>{"c1"}));
  EXPECT_TRUE(data->writes.empty());

  std::shared_ptr<wire> found;
  EXPECT_TRUE(dev.subwire("analog_out_1", found));
  EXPECT_EQ(found.get(), out1.get());
  // This form of the lookup reports a miss by returning false and leaves found as it was, so a
  // caller must test the result and not the pointer. The form with one argument throws instead.
  EXPECT_FALSE(dev.subwire("analog_out_", found));
  EXPECT_EQ(found.get(), out1.get());
  EXPECT_EQ(dev.getWireMap().size(), 2u);

  // Removal leaves a mainwire's bindings as they are.
  dev.removeChannel(c1.get());
  EXPECT_EQ(dev.channelList().size(), 2u);
  EXPECT_EQ(out1->channelList().size(), 1u);
}

// With no signals in its map a mainwire accepts the channel without a lookup. As soon as it has
// one signal, an unmatched wire name throws, as UnknownSubwireIsReported shows.
TEST(Wire, MainwireWithoutSignalOnlyListsTheChannel) {
  mainwire plain("idev");
  auto c = makeChannel("c", "analog_out_x");
  // Set before binding, to show that a binding without a sub-wire leaves the size alone.
  c->arraySize(3);
  plain.addChannel(c.get());
  EXPECT_EQ(plain.channelList(), (wire::channelList_t{c.get()}));
  EXPECT_EQ(c->arraySize(), 3);
  c->setFloatValue(1.0f);  // nothing serves it, nothing fails
}

TEST(Wire, UnknownSubwireIsReported) {
  device dev("d");
  dev.addSignal("analog_out_set");
  auto c = makeChannel("c", "analog_out_sett");
  EXPECT_EQ(thrownText([&] { dev.addChannel(c.get()); }),
            "[EXCEPTION] error - wire name: analog_out_sett does not exist in table");
  // The lookup fails before the channel is listed, so a refused channel is not left half bound.
  EXPECT_TRUE(dev.empty());
  EXPECT_EQ(thrownText([&] { dev.subwire("nope"); }),
            "[EXCEPTION] error - wire name: nope does not exist in table");
}

// Every update form reaches every channel of the wire and tells its clients.
TEST(Wire, UpdateFormsReachEveryChannel) {
  // Each row carries its own update call, because the overload of updateChannels is picked by the
  // argument type at compile time and could not be chosen from data.
  struct Case {
    const char* form;
    const char* wireName;
    std::function<void(wire&)> update;
    std::function<void(channel&)> check;
  } cases[] = {
      {"float", "analog_in_x", [](wire& w) { w.updateChannels(1.5f); },
       [](channel& c) {
         EXPECT_FLOAT_EQ(c.value().floatValue(), 1.5f);  // raw, scaled on reading
         // The loop below sets scaleB to 2 and scaleC to 1, so raw 1.5 reads as 1.5 * 2 + 1 = 4.
         EXPECT_FLOAT_EQ(c.floatValue(), 4.0f);
       }},
      {"bool", "digital_in_x", [](wire& w) { w.updateChannels(true); },
       [](channel& c) { EXPECT_TRUE(c.booleanValue()); }},
      {"int", "int_in_x", [](wire& w) { w.updateChannels(-7); },
       [](channel& c) { EXPECT_EQ(c.intValue(), -7); }},
      {"string", "string_in_x", [](wire& w) { w.updateChannels(std::string("text")); },
       [](channel& c) { EXPECT_EQ(c.stringValue(), "text"); }},
      {"C text", "string_in_x", [](wire& w) { w.updateChannels("text"); },
       [](channel& c) { EXPECT_EQ(c.stringValue(), "text"); }},
      {"value", "variant_in_x",
       [](wire& w) {
         PropertyValue v;
         v.doubleValue(2.25);
         w.updateChannels(v);
       },
       [](channel& c) {
         // Checking the discriminator as well as the number shows that the double stays a double
         // and is not narrowed to a float on the way.
         EXPECT_EQ(c.value()._d(), '5');
         EXPECT_EQ(c.value().doubleValue(), 2.25);
       }},
      {"float sequence", "analog[3]_in_x",
       [](wire& w) {
         w.updateChannels(VantorDDS::FloatSeq{1.0f, 2.0f, 3.0f});
       },
       [](channel& c) {
         EXPECT_EQ(c.value()._d(), 'E');
         EXPECT_EQ(c.value().floatValueSeq(), (VantorDDS::FloatSeq{1.0f, 2.0f, 3.0f}));
       }},
      {"float with unit", "analog_in_x", [](wire& w) { w.updateChannels(3.0f, "mA"); },
       [](channel& c) {
         EXPECT_EQ(c.unitString(), "mA");
         // raw 3 scaled by the channel (2, 1) on the way in, then by the
         // channel again on the way out
         EXPECT_FLOAT_EQ(c.value().floatValue(), 7.0f);
         // The scaling is applied twice: 3 * 2 + 1 = 7 is stored, and 7 * 2 + 1 = 15 is read. The
         // overload without a unit stores the raw value as it is.
         EXPECT_FLOAT_EQ(c.floatValue(), 15.0f);
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.form);
    wire w(k.wireName, wireTypeFromName(k.wireName, ""), wireDirectionFromName(k.wireName, ""));
    auto a = makeChannel("a", k.wireName);
    auto b = makeChannel("b", k.wireName);
    // Both channels get the same scaling, so one check function serves for both and b proves that
    // the loop goes past the first channel.
    a->scaleB(2.0f);
    a->scaleC(1.0f);
    b->scaleB(2.0f);
    b->scaleC(1.0f);
    counter ca, cb;
    a->addClientHandler(&ca);
    b->addClientHandler(&cb);
    w.addChannel(a.get());
    w.addChannel(b.get());
    // Accepting a set point leaves the updated flag down, so the flag seen after the update must
    // come from the update itself.
    w.acceptChannelSetPoint(*a);
    EXPECT_FALSE(w.isLastAcceptedChannelUpdated());
    k.update(w);
    EXPECT_TRUE(w.isLastAcceptedChannelUpdated());
    k.check(*a);
    k.check(*b);
    // Exactly one notice per channel, also for the form that brings a value and a unit together.
    EXPECT_EQ(ca.updates, 1);
    EXPECT_EQ(cb.updates, 1);
  }
}

// The source's type decides what is copied. A variant source passes on no value even when it holds
// one, so its targets stay at discriminator 0, like those of a source that was never fed; the
// error state travels in both cases.
TEST(Wire, UpdateFromSourceChannelCopiesByType) {
  struct Case {
    const char* wireName;
    std::function<void(channel&)> feed;
    std::function<void(channel&)> check;
  } cases[] = {
      {"digital_in_x", [](channel& s) { s.update(true); },
       [](channel& c) { EXPECT_TRUE(c.booleanValue()); }},
      // the engineering value of the source is copied
      {"analog_in_x",
       [](channel& s) {
         // Raw 2 times 10 reads as 20 at the source. The targets keep their default scaling, so
         // they show 20 if the scaled value was copied and 2 if the raw one was.
         s.scaleB(10.0f);
         s.update(2.0f);
       },
       [](channel& c) { EXPECT_FLOAT_EQ(c.floatValue(), 20.0f); }},
      {"string_in_x", [](channel& s) { s.update(std::string("s")); },
       [](channel& c) { EXPECT_EQ(c.stringValue(), "s"); }},
      {"int_in_x", [](channel& s) { s.update(42); },
       [](channel& c) { EXPECT_EQ(c.intValue(), 42); }},
      {"variant_in_x", [](channel& s) { s.update(1.0f); },
       [](channel& c) { EXPECT_EQ(c.value()._d(), 0); }},
      // a source that never had a value passes on only its error state
      {"analog_in_x", [](channel&) {}, [](channel& c) { EXPECT_EQ(c.value()._d(), 0); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.wireName);
    auto source = makeChannel("source", k.wireName);
    k.feed(*source);
    wire w;
    auto a = makeChannel("a", k.wireName);
    auto b = makeChannel("b", k.wireName);
    w.addChannel(a.get());
    w.addChannel(b.get());
    // An old error on the targets gives the first copy something to clear; without it a flag that
    // is never touched would pass too.
    a->errorDescription("old");
    b->errorDescription("old");
    a->error(true);
    b->error(true);

    w.updateChannels(*source);  // source without error: flag cleared, text kept
    // The flag goes up even in the rows where no value is copied.
    EXPECT_TRUE(w.isLastAcceptedChannelUpdated());
    for (channel* c : {a.get(), b.get()}) {
      k.check(*c);
      EXPECT_FALSE(c->error());
      EXPECT_EQ(c->errorDescription(), "old");
    }

    // Value and alarm in one event: the update already shows the new flag.
    flagsSeen seen;
    // Registered after the first copy, so seen holds the effects of the second one alone.
    a->addClientHandler(&seen);
    source->errorDescription("broken");
    source->error(true);
    w.updateChannels(*source);
    for (channel* c : {a.get(), b.get()}) {
      EXPECT_TRUE(c->error());
      EXPECT_EQ(c->errorDescription(), "broken");
    }
    // Discriminator 0 means that no value ever arrived. Such rows expect no update but still one
    // error change, since the flag goes from false to true.
    const bool copiesValue = a->value()._d() != 0;
    EXPECT_EQ(seen.atUpdates, copiesValue ? std::vector<bool>{true} : std::vector<bool>{});
    EXPECT_EQ(seen.changes, 1);
    // seen is destroyed before a, so it has to be taken out of the channel while both exist.
    a->removeClientHandler(&seen);
  }
}

TEST(Wire, ErrorsLimitsAndTimestampsReachEveryChannel) {
  wire w;
  auto a = makeChannel("a", "analog_out_x");
  auto b = makeChannel("b", "analog_out_x");
  w.addChannel(a.get());
  w.addChannel(b.get());

  w.updateChannelErrors(true, "Error: HARDWARE");
  w.updateLowLimit(-1.0f);
  w.updateHighLimit(1.0f);
  timespec stamp{12, 34};
  w.updateTimestamp(stamp);
  EXPECT_FALSE(w.isLastAcceptedChannelUpdated());  // none of these is a value update
  for (channel* c : {a.get(), b.get()}) {
    EXPECT_TRUE(c->error());
    EXPECT_EQ(c->errorDescription(), "Error: HARDWARE");
    EXPECT_TRUE(c->usingTimestamp());
    EXPECT_EQ(c->timestamp().tv_sec, 12);
    EXPECT_EQ(c->timestamp().tv_nsec, 34);
    // Limits from -1 to 1 refuse 1.5 and -1.5 with Status 13 and let 0.5 through with 0. The error
    // flag set above does not block a write.
    EXPECT_EQ(c->setFloatValue(1.5f).Status, 13);
    EXPECT_EQ(c->setFloatValue(-1.5f).Status, 13);
    EXPECT_EQ(c->setFloatValue(0.5f).Status, 0);
  }
}

TEST(Wire, ClientWritesToEveryChannel) {
  device dev("d");
  auto sub = dev.addSignal("analog_out_x");
  auto a = makeChannel("a", "analog_out_x");
  auto b = makeChannel("b", "analog_out_x");
  dev.addChannel(a.get());
  dev.addChannel(b.get());

  dev.setChannels(0.5f);
  EXPECT_EQ(sub->writes, (std::vector<std::string>{"a", "b"}));
  EXPECT_FLOAT_EQ(a->setPoint().floatValue(), 0.5f);

  // Out of limits: no channel is written and the caller hears nothing.
  sub->writes.clear();
  // The mainwire's own channel list carries the limit to both channels, though their writes are
  // served by the sub-wire.
  dev.updateHighLimit(1.0f);
  dev.setChannels(5.0f);
  EXPECT_TRUE(sub->writes.empty());

  PropertyValue v;
  v.intValue(3);
  // An integer 3 inside a PropertyValue is written although the high limit is 1, and the set point
  // keeps the integer kind.
  dev.setChannels(v);
  EXPECT_EQ(sub->writes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b->setPoint().intValue(), 3);

  // A type mismatch ends the loop at the first channel.
  sub->writes.clear();
  EXPECT_EQ(thrownText([&] { dev.setChannels(true); }),
            "Error - channel object is not the correct type");
  EXPECT_TRUE(sub->writes.empty());
}

TEST(Wire, AcceptedSetPointIsEchoed) {
  device dev("d");
  auto sub = dev.addSignal("analog_out_x");
  auto a = makeChannel("a", "analog_out_x");
  auto b = makeChannel("b", "analog_out_x");
  dev.addChannel(a.get());
  dev.addChannel(b.get());
  a->setFloatValue(4.0f);

  // Puts 1 into both channels first, so the 4 read below can come only from the accepted set
  // point. It was written to a alone, and b gets it through the wire.
  sub->updateChannels(1.0f);
  sub->acceptChannelSetPointUpdate(*a);
  EXPECT_TRUE(sub->isLastAcceptedChannelValid());
  EXPECT_EQ(sub->getLastAcceptedChannel(), a.get());
  EXPECT_TRUE(sub->isLastAcceptedChannelUpdated());
  EXPECT_FLOAT_EQ(a->floatValue(), 4.0f);
  EXPECT_FLOAT_EQ(b->floatValue(), 4.0f);
}

TEST(Wire, CopyKeepsFieldsAndChannels) {
  wire w("analog_out_x", KEL_ChannelAnalog, KEL_ChannelOut);
  w.setArraySize(4);
  auto a = makeChannel("a", "analog_out_x");
  w.addChannel(a.get());
  // Accepting comes before updating because the updated flag rises with an update; in this order
  // the copy has both a last channel and a raised flag to take over.
  w.acceptChannelSetPoint(*a);
  w.updateChannels(1.0f);

  wire copy(w);
  EXPECT_EQ(copy.name(), "analog_out_x");
  EXPECT_EQ(copy.type(), KEL_ChannelAnalog);
  EXPECT_EQ(copy.direction(), KEL_ChannelOut);
  EXPECT_EQ(copy.arraySize(), 4);
  // The copy lists the same channel pointers, so both wires refer to the one channel a and neither
  // owns it.
  EXPECT_EQ(copy.channelList(), w.channelList());
  EXPECT_EQ(copy.getLastAcceptedChannel(), a.get());
  EXPECT_TRUE(copy.isLastAcceptedChannelUpdated());

  wire assigned;
  assigned = w;
  EXPECT_EQ(assigned.name(), "analog_out_x");
  EXPECT_EQ(assigned.channelList(), w.channelList());
}

// A source thread updates the wire while a writer's thread has set points
// accepted by it, as the XML-described IDevices do.
TEST(Wire, UpdatesAndAcceptedSetPointsFromTwoThreads) {
  struct acceptingWire : wire {
    using wire::wire;
    // Touched only in serviceSetConst, which runs on the thread writing to out, so a plain int is
    // enough. Its purpose is to read the updated flag while the source thread sets it.
    int sawUpdated = 0;
    void serviceSetConst(const channel& c) override {
      sawUpdated += isLastAcceptedChannelUpdated();
      acceptChannelSetPoint(c);
    }
  };
  auto sub = std::make_shared<acceptingWire>("analog_out_x", KEL_ChannelAnalog, KEL_ChannelOut);
  auto out = makeChannel("out", "analog_out_x");
  auto in = makeChannel("in", "analog_in_x");
  sub->addChannel(in.get());
  // out is served by the wire but is not in its list, and in is listed but never written. Updates
  // therefore go to in and writes come from out, and neither thread changes the other's channel.
  out->addServiceHandler(sub.get());

  const int rounds = 2000;
  std::thread source([&] {
    for (int i = 0; i < rounds; ++i) sub->updateChannels(static_cast<float>(i));
  });
  for (int i = 0; i < rounds; ++i) out->setFloatValue(static_cast<float>(i));
  // The join comes before the checks so that the last update has landed. Accepting a set point
  // pushes no value, so in holds the source's final 1999 whatever the interleaving.
  source.join();
  EXPECT_EQ(sub->getLastAcceptedChannel(), out.get());
  EXPECT_FLOAT_EQ(in->value().floatValue(), static_cast<float>(rounds - 1));
}

}  // namespace wiretest_cpp
