// The device-wire base: its state under device statuses on an injected clock,
// the hand-over of updates to the sub-wires' observers, the kinds of sub-wire
// and the configuration values of the system description.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "StubNode.h"
#include "TempDir.h"
#include "WireSupport.h"

namespace kelwiretest_cpp {

namespace {

using namespace wiretest;

// Time in milliseconds for the wires given fakeNow as their clock. It is shared by the tests and
// keeps its value between them, so a test that relies on it sets it before its first status.
std::atomic<uint32_t> s_now{0};
uint32_t fakeNow() { return s_now.load(); }

// The first argument is the channel's own name, the second the sub-wire it is bound to when
// addChannel is called. The device is always "dev", the name the stub nodes carry. The
// configuration tests pass an empty wire name because they hand their channels to
// enterConfiguration instead.
std::shared_ptr<channel> makeChannel(const std::string& name, const std::string& wireName,
                                     KELChannelDataType type, KELChannelDataDirection direction) {
  return std::make_shared<channel>(name, wireName, "dev", "K93", "", type, direction);
}

// Each row builds a fresh wire, forces it into the starting state, feeds it one status, moves the
// clock and then compares the state, the log and both channels. One input and one output channel
// are bound, since an error has to flag both directions.
TEST(KelWire, StatusesMoveTheStateRaiseAlertsAndFlagTheChannels) {
  struct StatusCase {
    const char* what;
    kelwire::kelwirestate before;
    uint32_t statusWord;  // bit 2 reports an error
    int32_t fourthWord;   // non-zero reports an error
    // False stops the clock exactly at the period, which still counts as in service; true goes one
    // millisecond further.
    bool expired;         // the clock passes the period after the status
    kelwire::kelwirestate after;
    const char* alert;  // the one line logged, or null
    bool channelError;
    const char* errorText;
  };
  const char* const inError = "[ALERT] Device dev in error";
  const char* const recovered = "[ALERT] Device dev has recovered";
  // Only the connected state gives way to silence. The rows that end in error or waiting to be
  // configured mostly let the period pass as well and must keep their state. An error that clears
  // leads to reconfigure, not straight back to connected.
  const StatusCase cases[] = {
      {"in service, fine", kelwire::connected, 0, 0, false, kelwire::connected, nullptr, false, ""},
      {"in service, then silent", kelwire::connected, 0, 0, true, kelwire::notconnected, nullptr,
       false, ""},
      {"silent, back", kelwire::notconnected, 0, 0, false, kelwire::connected, nullptr, false, ""},
      {"other bits and words", kelwire::connected, 0xFFFFFFFBu, 0, false, kelwire::connected,
       nullptr, false, ""},
      {"bit 2 in service", kelwire::connected, 4, 0, false, kelwire::inerror, inError, true,
       inError},
      {"fourth word while silent", kelwire::notconnected, 0, -7, false, kelwire::inerror, inError,
       true, inError},
      {"error while waiting to be configured", kelwire::reconfigure, 4, 1, true, kelwire::inerror,
       inError, true, inError},
      {"error persists", kelwire::inerror, 4, 0, true, kelwire::inerror, nullptr, true, "earlier"},
      {"error clears", kelwire::inerror, 0, 0, true, kelwire::reconfigure, recovered, false, ""},
      {"fine while waiting to be configured", kelwire::reconfigure, 0, 0, true,
       kelwire::reconfigure, nullptr, false, ""},
  };
  loglines log;
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.what);
    StubNode node("dev", KEL_K93);
    journal seen;
    testwire w(&node, &seen);
    w.statusClock(&fakeNow);
    auto reader = makeChannel("r", "analog_in_a", KEL_ChannelAnalog, KEL_ChannelIn);
    auto setter = makeChannel("s", "digital_out_set", KEL_ChannelDigital, KEL_ChannelOut);
    w.addChannel(reader.get());
    w.addChannel(setter.get());
    // Close to the wrap of the 32-bit clock: the period is modular.
    s_now = 0xFFFFFF00u;
    // The timer is reset before the wrap and the status arrives after it: 0xFFFFFF00 + 1000 wraps
    // round to 744. Comparing the two times by size instead of by modular difference would give a
    // wrong age.
    w.resetState();
    // This has to follow resetState, which by itself brings the wire back to connected and would
    // overwrite the row's starting state.
    w.state(c.before);
    // A wire that starts in error has its channels flagged already. The text "earlier" shows that
    // a persisting error leaves the description alone and that a clearing one empties it.
    if (c.before == kelwire::inerror) w.updateChannelErrors(true, "earlier");
    log.clear();

    DeviceStatus status;
    status.status = c.statusWord;
    status.reserved1 = c.fourthWord;
    // These two words are non-zero in every row, so the rows without an error also show that
    // neither of them counts as one.
    status.state = 7;
    status.reserved0 = 9;
    s_now += 1000;
    EXPECT_TRUE(w.kelapplication()->ProcessStatus(status));
    s_now += c.expired ? kelwire::kStatusPeriodMs + 1 : kelwire::kStatusPeriodMs;

    // No further status arrives after the clock has moved, so this read has to apply the period.
    // The log is compared afterwards and would therefore also hold a line raised by the read.
    EXPECT_EQ(w.state(), c.after);
    const std::vector<std::string> expected =
        c.alert ? std::vector<std::string>{c.alert} : std::vector<std::string>{};
    EXPECT_EQ(log.all(), expected);
    for (const auto& ch : {reader, setter}) {
      EXPECT_EQ(ch->error(), c.channelError) << ch->name();
      EXPECT_EQ(ch->errorDescription(), c.errorText) << ch->name();
    }
    EXPECT_EQ(w.statuses.load(), 1);
  }
}

TEST(KelWire, AnErrorFreeStatusOfALostDeviceLeavesItsChannelsInAlarm) {
  // The device's error ends, but the device is not back in service: only
  // its restore clears the channels.
  const char* const inError = "[ALERT] Device dev in error";
  for (bool lost : {true, false}) {
    SCOPED_TRACE(lost ? "lost" : "in service");
    StubNode node("dev", KEL_K93);
    journal seen;
    testwire w(&node, &seen);
    auto reader = makeChannel("r", "analog_in_a", KEL_ChannelAnalog, KEL_ChannelIn);
    auto setter = makeChannel("s", "digital_out_set", KEL_ChannelDigital, KEL_ChannelOut);
    w.addChannel(reader.get());
    w.addChannel(setter.get());
    // The link is reported while the wire is not yet in error, and the device's error text is then
    // put over the link's. In the lost case the channels must still show the device's text after
    // the error-free status, not "Controller NOT CONNECTED".
    w.linkErrors(lost, lost ? "Controller NOT CONNECTED" : "");
    w.state(kelwire::inerror);
    w.updateChannelErrors(true, inError);
    // A status left as constructed carries no error in either word that is looked at.
    DeviceStatus fine;
    EXPECT_TRUE(w.kelapplication()->ProcessStatus(fine));
    EXPECT_EQ(w.state(), kelwire::reconfigure);
    for (const auto& ch : {reader, setter}) {
      EXPECT_EQ(ch->error(), lost) << ch->name();
      EXPECT_EQ(ch->errorDescription(), lost ? inError : "") << ch->name();
    }
    // Back in service: the restore clears them.
    w.linkErrors(false, "");
    // This clears the flags because the wire is by now in reconfigure. The same call on a wire
    // still in error would leave them standing, as the "back while in error" row of the next test
    // shows.
    for (const auto& ch : {reader, setter}) EXPECT_FALSE(ch->error()) << ch->name();
  }
}

// The link and the device both write the same error flag and text of a channel. The rows settle
// which one wins: outside the error state the link sets and clears them freely, in the error state
// it changes neither.
TEST(KelWire, ALostLinkFlagsTheChannelsUnlessTheDeviceHasReportedAnError) {
  struct LinkCase {
    const char* what;
    kelwire::kelwirestate before;
    bool lost;
    bool channelError;
    const char* errorText;
  };
  const char* const lost = "Controller NOT CONNECTED";
  const LinkCase cases[] = {
      {"lost in service", kelwire::connected, true, true, lost},
      {"lost while silent", kelwire::notconnected, true, true, lost},
      {"lost while waiting to be configured", kelwire::reconfigure, true, true, lost},
      {"back while silent", kelwire::notconnected, false, false, ""},
      // The device's own error stands until its status clears it.
      {"lost while in error", kelwire::inerror, true, true, "earlier"},
      {"back while in error", kelwire::inerror, false, true, "earlier"},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.what);
    StubNode node("dev", KEL_K93);
    journal seen;
    testwire w(&node, &seen);
    auto reader = makeChannel("r", "analog_in_a", KEL_ChannelAnalog, KEL_ChannelIn);
    auto setter = makeChannel("s", "digital_out_set", KEL_ChannelDigital, KEL_ChannelOut);
    w.addChannel(reader.get());
    w.addChannel(setter.get());
    // The state is what linkErrors decides by, so it is set before the link is reported. The
    // "earlier" text then tells a rewritten description from an untouched one.
    w.state(c.before);
    // Flagged earlier, by the link or by the device.
    w.updateChannelErrors(true, "earlier");
    w.linkErrors(c.lost, c.lost ? lost : "");
    for (const auto& ch : {reader, setter}) {
      EXPECT_EQ(ch->error(), c.channelError) << ch->name();
      EXPECT_EQ(ch->errorDescription(), c.errorText) << ch->name();
    }
  }
}

TEST(KelWire, ANewWireIsSilentUntilItsFirstStatusWhateverTheClockReads) {
  StubNode node("dev", KEL_K93);
  // A low reading on purpose: 5 lies within the 3000 ms period of the first wire, so a timer that
  // took zero for the time of a status would show that wire as connected at once.
  s_now = 5;
  testwire bound(&node);
  bound.statusClock(&fakeNow);
  // A wire built from a type and a direction gets a period of 1 ms, against 3000 ms for the one
  // built from the device alone. Two steps of 1 ms are therefore enough to tell them apart.
  testwire typed(&node, KEL_ChannelAnalog, KEL_ChannelIn);
  typed.statusClock(&fakeNow);
  EXPECT_EQ(bound.statusPeriod(), 3000u);
  EXPECT_EQ(typed.statusPeriod(), 1u);
  EXPECT_EQ(bound.name(), "dev");
  EXPECT_EQ(bound.device(), &node);
  for (testwire* w : {&bound, &typed}) EXPECT_EQ(w->state(), kelwire::notconnected);

  DeviceStatus fine;
  bound.kelapplication()->ProcessStatus(fine);
  typed.kelapplication()->ProcessStatus(fine);
  // The statuses came at 5. At 6 the age is 1, still within both periods; at 7 it is 2, which
  // exceeds the 1 ms period but not the 3000 ms one.
  s_now += 1;
  EXPECT_EQ(bound.state(), kelwire::connected);
  EXPECT_EQ(typed.state(), kelwire::connected);
  s_now += 1;
  EXPECT_EQ(bound.state(), kelwire::connected);
  EXPECT_EQ(typed.state(), kelwire::notconnected);
  // An explicit state stands until the next refresh decides.
  bound.state(kelwire::reconfigure);
  // The clock now reads 10007, so the last status is 10002 ms old. The forced state ignores that
  // age, and resetState has to start a new period, or the wire would come out as silent instead of
  // connected.
  s_now += 10000;
  EXPECT_EQ(bound.state(), kelwire::reconfigure);
  bound.resetState();
  EXPECT_EQ(bound.state(), kelwire::connected);
}

TEST(KelWire, UpdatesReachOnlySubWiresWithObserversOnceEachInNameOrder) {
  StubNode node("dev", KEL_K93);
  journal seen;
  testwire w(&node, &seen);
  // The wire's application is subscribed at the node, so the first two updates take the path a
  // device's own updates take. The later ones are handed to the application directly.
  ASSERT_TRUE(node.setApplicationSubscriber(w.kelapplication()));

  // Neither return carries data; the observers note just the type. ProcessUpdates reaches them as
  // "update" and ProcessSingleUpdate as "reply".
  KEL_Return pushed(nullptr, static_cast<KEL_DataTypes>(114), None);
  KEL_Return reply(nullptr, static_cast<KEL_DataTypes>(33), None);
  EXPECT_TRUE(node.applicationSubscriber()->ProcessUpdates(&pushed));
  EXPECT_TRUE(node.applicationSubscriber()->ProcessSingleUpdate(&reply));
  EXPECT_EQ(seen.lines(),
            (std::vector<std::string>{"a update 114", "b update 114", "both update 114",
                                      "a reply 33", "b reply 33", "both reply 33"}));
  // The library's own handling ran for both (114 is none of its types).
  EXPECT_EQ(w.kelapplication()->GetUpdateCount(), 1);

  // A device event goes to the wire itself, and on to the observers as well.
  seen.clear();
  DeviceEvent event;
  std::snprintf(event.text, sizeof event.text, "%s", "power cycled");
  DeviceData item;
  item.type = KEL_DataDeviceEvent;
  // The item holds a plain pointer to the event, and the return below points to the item. Both are
  // locals that have to outlive the ProcessUpdates call.
  item.value.pointer = &event;
  KEL_Return posted(&item, KEL_DataDeviceEvent, None);
  EXPECT_TRUE(w.kelapplication()->ProcessUpdates(&posted));
  EXPECT_EQ(w.events.lines(), std::vector<std::string>{"power cycled"});
  EXPECT_EQ(seen.lines(),
            (std::vector<std::string>{"a update 121", "b update 121", "both update 121"}));

  // Without sub-wires only the library's handling runs.
  testwire bare(&node);
  EXPECT_TRUE(bare.kelapplication()->ProcessUpdates(&pushed));
  EXPECT_EQ(bare.kelapplication()->GetUpdateCount(), 0);  // 114 is no library type
  EXPECT_TRUE(bare.kelapplication()->ProcessSingleUpdate(&reply));
  EXPECT_EQ(bare.kelapplication()->GetUpdateCount(), 1);
}

TEST(KelWire, WritesReachOnlySettableSubWires) {
  StubNode node("dev", KEL_K93);
  journal seen;
  testwire w(&node, &seen);
  auto set = makeChannel("set", "digital_out_set", KEL_ChannelDigital, KEL_ChannelOut);
  auto both = makeChannel("both", "int_out_both", KEL_ChannelInteger, KEL_ChannelOut);
  auto plain = makeChannel("plain", "analog_in_plain", KEL_ChannelAnalog, KEL_ChannelIn);
  auto read = makeChannel("read", "analog_in_a", KEL_ChannelAnalog, KEL_ChannelIn);
  for (const auto& c : {set, both, plain, read}) w.addChannel(c.get());

  set->setBooleanValue(true);
  both->setIntValue(12);
  // Writes on inputs carry any value kind; the plain and reader kinds ignore them.
  VantorDDS::PropertyValue value;
  value.floatValue(3.5f);
  // The channel itself throws for an input, so the write does not get as far as the sub-wire and
  // leaves no line in the journal.
  EXPECT_THROW(plain->setValue(value), std::string);  // not an output
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{"set set true", "set both 12"}));

  for (const auto& entry : w.getWireMap()) {
    SCOPED_TRACE(entry.first);
    auto* sub = dynamic_cast<kelupdatehandler*>(entry.second.get());
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->name(), "");
    const bool observes = entry.first == "analog_in_a" || entry.first == "analog_in_b" ||
                          entry.first == "int_out_both";
    // A sub-wire that observes has an application, the others have null. The one named
    // int_out_both observes and also takes writes, which is why it turns up in this test as well
    // as among the observers of the previous one.
    EXPECT_EQ(sub->kelapplication() != nullptr, observes);
  }
  // A reader's write path is the base's: nothing happens.
  auto reader = w.subwire("analog_in_a");
  seen.clear();
  // Calling serviceSet directly goes round the channel's own check of its direction, so the
  // reader's write path really runs.
  reader->serviceSet(*set);
  EXPECT_TRUE(seen.lines().empty());
}

TEST(KelWire, SetPointsTakenAreWrittenAgainInWriteOrderPastALostLinksGate) {
  StubNode node("dev", KEL_K93);
  journal seen;
  testwire w(&node, &seen);
  auto set = makeChannel("set", "digital_out_set", KEL_ChannelDigital, KEL_ChannelOut);
  auto both = makeChannel("both", "int_out_both", KEL_ChannelInteger, KEL_ChannelOut);
  for (const auto& c : {set, both}) w.addChannel(c.get());

  // The last write of each channel counts, placed where it was written.
  set->setBooleanValue(true);
  both->setIntValue(12);
  // The second write to this channel replaces its value and moves it behind the other one. The
  // order is then 12 on "both" first and false on "set" second, although "set" was written first.
  set->setBooleanValue(false);
  std::vector<kelwire::setpoint> taken = w.setPoints();
  // Sorted by the order field, so the test does not depend on the sequence in which setPoints
  // returns them.
  std::sort(taken.begin(), taken.end(), [](auto& a, auto& b) { return a.order < b.order; });
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].c, both.get());
  EXPECT_EQ(taken[0].value.intValue(), 12);
  EXPECT_EQ(taken[1].c, set.get());
  EXPECT_FALSE(taken[1].value.booleanValue());

  // Lost: a client's write is refused and not remembered; the set points
  // written again pass, in their order, and stay what was taken.
  w.linkErrors(true, "Controller NOT CONNECTED");
  seen.clear();
  // The gate refuses this write because the link is lost. The 99 must show up neither in the
  // journal nor in the set points taken afterwards.
  EXPECT_FALSE(both->setIntValue(99));
  // An empty string means the write was taken. The calls are made in the sorted order, and the
  // journal lines below must follow it.
  for (const kelwire::setpoint& s : taken) EXPECT_EQ(w.writeAgain(s), "");
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{"set both 12", "set set false"}));
  std::vector<kelwire::setpoint> again = w.setPoints();
  ASSERT_EQ(again.size(), 2u);
  for (const kelwire::setpoint& s : again) {
    if (s.c == both.get()) {
      EXPECT_EQ(s.value.intValue(), 12) << "a refused write is not remembered";
    }
  }
  w.linkErrors(false, "");
  EXPECT_FALSE(both->error());
}

// The decision rests on the sub-wire's name alone. Inputs are out, but so are outputs that trigger
// an action or carry a command. The type prefix does not settle it: int_out_adc_rate is a setting,
// int_out_base_address is not.
TEST(KelWire, OnlySettingsAreSetPoints) {
  const std::pair<const char*, bool> cases[] = {
      {"analog_out_bias", true},
      {"analog_out_setpoint_1", true},
      {"digital_out_1", true},
      {"digital_out_switch_relay_3", true},
      {"int_out_adc_rate", true},
      {"analog_out_hv", true},
      {"analog_in_bias", false},
      {"digital_out_initiate", false},
      {"digital_out_clear_errors", false},
      {"digital_out_calibrate", false},
      {"digital_out_save_calibration", false},
      {"digital_out_recall_calibration", false},
      {"variant_out_hvadc_calibration", false},
      {"digital_out_interlock_command", false},
      {"string_out_configure_xml", false},
      {"int_out_register_contents", false},
      {"int_out_base_address", false},
  };
  for (const auto& [name, setting] : cases) EXPECT_EQ(kelwire::isSetPoint(name), setting) << name;
}

TEST(KelWire, PointAndBufferedSubWiresKeepWhatTheyWereGiven) {
  // The base takes a type as well; this fixes it to digital so that the cases below vary just the
  // direction and the index.
  struct point : kelpointwire<KELHardware> {
    point(KELHardware* d, KELChannelDataDirection direction, int index)
        : kelpointwire(KEL_ChannelDigital, d, direction, index) {}
  };
  StubNode node("dev", KEL_W5);
  const point in(&node, KEL_ChannelIn, 3);
  const point out(&node, KEL_ChannelOut, 0);
  // The direction alone decides which record a point reads: inputs take the data record, outputs
  // the output record. The index comes back as given, without a shift, for 3 as for 0.
  EXPECT_TRUE(in.takesData());
  EXPECT_FALSE(in.takesOutput());
  EXPECT_FALSE(out.takesData());
  EXPECT_TRUE(out.takesOutput());
  EXPECT_EQ(in.index(), 3);
  EXPECT_EQ(in.device(), &node);
  EXPECT_EQ(in.type(), KEL_ChannelDigital);

  testwire owner(&node);
  // No type or direction is passed here, so variant and input are what a buffered sub-wire sets
  // for itself. It has no application and thus observes nothing.
  kelbufferedwire<KELHardware, testwire> buffered(&owner, &node);
  EXPECT_EQ(buffered.type(), KEL_ChannelVariant);
  EXPECT_EQ(buffered.direction(), KEL_ChannelIn);
  EXPECT_EQ(buffered.owner(), &owner);
  EXPECT_EQ(buffered.device(), &node);
  EXPECT_EQ(buffered.kelapplication(), nullptr);
}

TEST(KelWire, StatusesAndTheManagersStateChangesMayCrossThreads) {
  // Run under TSan: the state word and the timer are shared without a lock,
  // the channels' error flags under the wire's error lock.
  StubNode node("dev", KEL_K93);
  testwire w(&node);
  std::atomic<bool> stop{false};
  std::thread device([&] {
    DeviceStatus status;
    for (unsigned i = 0; !stop.load(); ++i) {
      // Every seventh status reports an error, starting with the first, so the wire keeps moving
      // into and out of the error state while the main thread works on it.
      status.status = (i % 7 == 0) ? 4 : 0;
      w.kelapplication()->ProcessStatus(status);
    }
  });
  for (int i = 0; i < 20000; ++i) {
    const kelwire::kelwirestate s = w.state();
    // The interleaving is free, so just the range of the state can be checked. These are EXPECTs
    // because leaving the function here would destroy a thread that has not been joined, which
    // ends the program.
    EXPECT_GE(s, kelwire::connected);
    EXPECT_LE(s, kelwire::inerror);
    // This acts on the copy read above; the device thread may have changed the state since, and
    // the wire has to bear that. Silent wires are moved to reconfigure and from there back into
    // service, so all the transitions keep being exercised.
    if (s == kelwire::reconfigure) w.resetState();
    if (s == kelwire::notconnected) w.state(kelwire::reconfigure);
    w.linkErrors(i % 2 == 0, i % 2 == 0 ? "Controller NOT CONNECTED" : "");
  }
  // The device thread loops until it sees this flag, so it must be set before the join, or the
  // join would not return.
  stop = true;
  device.join();
}

// ------------------------------------------------------------ configurations

class KelWireConfiguration : public ::testing::Test {
 protected:
  // Makes new channels on each call, which drops any set point written before. The high limit of
  // 10 is what the row with the value 20 runs into, and the string channel stands for a type the
  // loader does not accept.
  void SetUp() override {
    period = makeChannel("period", "", KEL_ChannelAnalog, KEL_ChannelOut);
    period->limitHigh(10.0f);
    enabled = makeChannel("enabled", "", KEL_ChannelDigital, KEL_ChannelOut);
    count = makeChannel("count", "", KEL_ChannelInteger, KEL_ChannelOut);
    label = makeChannel("label", "", KEL_ChannelString, KEL_ChannelOut);
  }

  // The set points, "-" where none was written.
  std::string setPoints() {
    // The discriminator is 0 as long as nothing has been written. Arguments are evaluated before
    // the call, so the callers below test it too and do not read a value from an empty union.
    auto shown = [](const std::shared_ptr<channel>& c, std::string text) {
      return c->setPoint()._d() == 0 ? c->name() + "=-" : c->name() + "=" + text;
    };
    const VantorDDS::PropertyValue p = period->setPoint(), e = enabled->setPoint(),
                                   n = count->setPoint();
    return shown(period, p._d() ? std::to_string(p.floatValue()) : "") + " " +
           shown(enabled, e._d() ? (e.booleanValue() ? "true" : "false") : "") + " " +
           shown(count, n._d() ? std::to_string(n.intValue()) : "");
  }

  std::shared_ptr<channel> period, enabled, count, label;
};

TEST_F(KelWireConfiguration, ValuesOfTheDevicesElementReachItsChannelsOrFailWithTheirMessage) {
  struct ConfigurationCase {
    const char* what;
    std::string file;  // empty: no file at all
    const char* thrown;
    const char* values;
  };
  // Wraps the entries in an element named "dev", the name of the stub node, since the loader looks
  // up the device's element by that name.
  auto device = [](const std::string& entries) {
    return "<system><loopcontrollers><loopcontroller type=\"K93\" name=\"dev\">"
           "<configurations>" +
           entries + "</configurations></loopcontroller></loopcontrollers></system>";
  };
  const char* const none = "period=- enabled=- count=-";
  const char* const fileError = "[EXCEPTION] Error - could not process XML configuration file";
  // A failure does not undo what was already applied: with count, speed and period in that order,
  // count keeps 3, speed throws and period stays unwritten. A value beyond a limit is no failure;
  // the load goes on without a message.
  const ConfigurationCase cases[] = {
      {"no configurations element",
       "<system><loopcontrollers><loopcontroller name=\"dev\"/></loopcontrollers></system>",
       nullptr, none},
      {"no configuration entries", device(""), nullptr, none},
      {"each type",
       device("<configuration name=\"period\" value=\"2.5\"/>"
              "<configuration name=\"enabled\" value=\"TRUE\"/>"
              "<configuration name=\"count\" value=\"-7\"/>"),
       nullptr, "period=2.500000 enabled=true count=-7"},
      {"booleans other than true, TRUE and 1 are false",
       device("<configuration name=\"enabled\" value=\"yes\"/>"), nullptr,
       "period=- enabled=false count=-"},
      {"a value outside the channel's limits is dropped",
       device("<configuration name=\"period\" value=\"20\"/>"), nullptr, none},
      {"missing value", device("<configuration name=\"period\"/>"),
       "[EXCEPTION] Error - missing attributes in <configuration> node in : dev node", none},
      {"missing name", device("<configuration value=\"1\"/>"),
       "[EXCEPTION] Error - missing attributes in <configuration> node in : dev node", none},
      {"unknown name, named whatever text the element holds",
       device("<configuration name=\"speed\" value=\"1\">fast</configuration>"),
       "[EXCEPTION] Error - <configuration> node contains invalid configuration parameter : "
       "speed (dev has no such parameter)",
       none},
      {"unknown name, no text", device("<configuration name=\"speed\" value=\"1\"/>"),
       "[EXCEPTION] Error - <configuration> node contains invalid configuration parameter : "
       "speed (dev has no such parameter)",
       none},
      {"entered without a channel", device("<configuration name=\"spare\" value=\"1\"/>"),
       "[EXCEPTION] Error - <configuration> node contains invalid channel : BUG", none},
      {"a type the values cannot have", device("<configuration name=\"label\" value=\"x\"/>"),
       "[EXCEPTION] Error - <configuration> node contains invalid type : BUG", none},
      {"float that does not parse", device("<configuration name=\"period\" value=\"fast\"/>"),
       "[EXCEPTION] Failed to parse given string 'fast'", none},
      {"integer that does not parse", device("<configuration name=\"count\" value=\"x1\"/>"),
       "[EXCEPTION] Failed to parse given string 'x1'", none},
      {"the first failure ends the load",
       device("<configuration name=\"count\" value=\"3\"/>"
              "<configuration name=\"speed\" value=\"1\"/>"
              "<configuration name=\"period\" value=\"1\"/>"),
       "[EXCEPTION] Error - <configuration> node contains invalid configuration parameter : "
       "speed (dev has no such parameter)",
       "period=- enabled=- count=3"},
      {"file that does not parse", "<system><loopcontrollers>", fileError, none},
      {"no file", "", fileError, none},
      {"no element of the device's name",
       "<system><loopcontrollers><loopcontroller name=\"other\"><configurations>"
       "<configuration name=\"count\" value=\"1\"/></configurations></loopcontroller>"
       "</loopcontrollers></system>",
       fileError, none},
      {"first match in document order wins, parents before children",
       "<system><loopcontrollers>"
       "<loopcontroller name=\"dev\"><configurations><configuration name=\"count\" value=\"1\"/>"
       "</configurations><loops><loop name=\"dev\"><configurations>"
       "<configuration name=\"count\" value=\"2\"/></configurations></loop></loops>"
       "</loopcontroller><loopcontroller name=\"dev\"><configurations>"
       "<configuration name=\"count\" value=\"3\"/></configurations></loopcontroller>"
       "</loopcontrollers></system>",
       nullptr, "period=- enabled=- count=1"},
  };
  testsupport::TempDir dir;
  loglines log;
  for (const ConfigurationCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework runs this once per test, not once per row. Without the call a row would still
    // see the set points of the rows before it.
    SetUp();
    StubNode node("dev", KEL_Q24);
    testwire w(&node);
    w.enterConfiguration("period", period);
    w.enterConfiguration("enabled", enabled);
    w.enterConfiguration("count", count);
    w.enterConfiguration("label", label);
    // The name is known but has no channel behind it, which gives a different message from an
    // unknown name.
    w.enterConfiguration("spare", nullptr);
    const std::filesystem::path path = dir.path() / "system.xml";
    // The rows share one path, so the file of the previous row has to go, or the row without a
    // file would load that one.
    std::filesystem::remove(path);
    // The stream is a temporary that is closed at the end of this statement, so the text is on
    // disk before the load opens the file.
    if (!c.file.empty()) std::ofstream(path) << c.file;
    std::string thrown;
    try {
      w.loadConfigurations(path.string());
    } catch (const std::string& text) {
      thrown = text;
    }
    // A row without a message expects an empty string, so an unexpected exception text fails here
    // just as a missing one does.
    EXPECT_EQ(thrown, c.thrown ? c.thrown : "");
    EXPECT_EQ(setPoints(), c.values);
  }
}

TEST_F(KelWireConfiguration, ConfigFindsOnlyEnteredNamesAndLeavesTheOutputAlone) {
  StubNode node("dev", KEL_Q24);
  testwire w(&node);
  w.enterConfiguration("period", period);
  // Starts out pointing at another channel, so that a failed lookup which cleared or replaced it
  // would be noticed.
  kelwire::channelPtr out = count;
  EXPECT_FALSE(w.config("bias", out));
  EXPECT_EQ(out, count);
  EXPECT_TRUE(w.config("period", out));
  EXPECT_EQ(out, period);
}

}  // namespace

}  // namespace kelwiretest_cpp
