// The K93 and K71 device wires in a "vantor" engine on devices of
// devctl/x5device, run in a network namespace of the test's own with
// rpcbind: channel writes become device commands, device records become
// channel values, device events reach the log, and the engine stops cleanly
// while the devices post.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "K71.h"
#include "K93.h"
#include "WireSupport.h"
#include "X5DeviceFixture.h"
#include "core/engineX5.h"
#include "wires/deviceevent.h"
#include "wires/vantorservice.h"
#include "wires/k71wire.h"
#include "wires/k93wire.h"

namespace devicewirestest_cpp {

namespace {

using namespace wiretest;
using testsupport::eventually;

constexpr const char* kK93Serial = "1234567890";
constexpr const char* kK71Serial = "1234567891";

// A pushed item as the host service hands it on: the record behind a
// DeviceData.
struct pushed {
  pushed(KEL_DataTypes type, void* record) {
    item.type = type;
    item.value.pointer = record;
    ret = KEL_Return(&item, type, None);
  }
  DeviceData item;
  KEL_Return ret;
};

class DeviceWires : public x5devicefixture {
 protected:
  // The K93 with its channels and the K71.
  std::vector<simdevice> simdevices() const override {
    return {{"K93",
             "k93",
             kK93Serial,
             {{"interlock", "digital_out_interlock_command"},
              {"enabled", "digital_out_enabled_command"},
              {"initiate", "digital_out_initiate"},
              {"clear", "digital_out_clear_errors"},
              {"interlocks", "int_in_interlocks"},
              {"slices", "analog[256]_in_timeslice_data"}}},
            {"K71", "k71", kK71Serial, {}}};
  }
};

TEST_F(DeviceWires, TheK93WireCommandsItsDeviceAndPublishesItsRecords) {
  ns.within([&] {
    auto engine = startEngine(false);
    auto* service = dynamic_cast<vantorservice*>(engine.get());
    ASSERT_NE(service, nullptr);
    K93* k93 = dynamic_cast<K93*>(service->system().GetHardware("k93"));
    ASSERT_NE(k93, nullptr);
    engineX5::wirePtr made;
    ASSERT_TRUE(engine->wire("k93", made));
    auto* w = dynamic_cast<k93wire*>(made.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(k93->applicationSubscriber(), w->kelapplication());
    // The device's statuses come; the K71's too, so that its bring-up lines
    // (its announce, configuration and host) are logged before the wire's
    // lines are counted.
    ASSERT_TRUE(eventually([&] { return w->state() == kelwire::connected; }, 30));
    engineX5::wirePtr k71made;
    ASSERT_TRUE(engine->wire("k71", k71made));
    auto* k71w = dynamic_cast<kelwire*>(k71made.get());
    ASSERT_NE(k71w, nullptr);
    ASSERT_TRUE(eventually([&] { return k71w->state() == kelwire::connected; }, 30));

    // Each write becomes its command; an error line follows exactly when the
    // device refuses the command (a device without its interlock endpoint
    // refuses the interlock board's).
    // The device reports each refusal as an event (and its error state, then
    // its recovery) too, which reach the log whenever a post comes, as do the
    // other devices' events (the K71's host being added): the wire's own
    // lines count.
    auto wireLines = [&] {
      std::vector<std::string> lines;
      for (const std::string& line : log.reasons()) {
        const size_t close = line.find(']');
        const bool event = line.rfind("[", 0) == 0 && close != std::string::npos && close >= 6 &&
                           line.compare(close - 6, 6, " event") == 0;
        if (!event && line.rfind("[ALERT] Device ", 0) != 0) lines.push_back(line);
      }
      return lines;
    };
    KEL_Return probe;
    ASSERT_TRUE(k93->interlockBoard().SetEnabled(false, &probe));
    const bool interlockTaken = probe.Status == None;
    log.clear();
    for (const char* name : {"interlock", "enabled"}) {
      engine->channel(name)->setBooleanValue(true);
      engine->channel(name)->setBooleanValue(false);
    }
    EXPECT_EQ(wireLines(), std::vector<std::string>(
                               interlockTaken ? 0 : 4,
                               "Error setting K93CommandWire: -113 ERROR: Command does not exist."))
        << "with the device's answer";
    log.clear();
    engine->channel("initiate")->setBooleanValue(true);
    EXPECT_TRUE(eventually([&] { return k93->state() == KEL_ControllerStarted; }));
    engine->channel("initiate")->setBooleanValue(false);
    engine->channel("clear")->setBooleanValue(false);
    engine->channel("clear")->setBooleanValue(true);
    EXPECT_TRUE(wireLines().empty());

    // A write under a name the sub-wire does not serve sends nothing.
    std::shared_ptr<wire> command;
    ASSERT_TRUE(w->subwire("digital_out_initiate", command));
    channel stray("stray", "digital_out_other", "k93", "K93", "", KEL_ChannelDigital,
                  KEL_ChannelOut);
    stray.setBooleanValue(true);
    command->serviceSet(stray);
    EXPECT_EQ(wireLines(),
              std::vector<std::string>{"K93CommandWire ServiceSet() Error: digital_out_other"});

    // A write holding no number is refused with the wire's line, nothing sent.
    log.clear();
    VantorDDS::PropertyValue text;
    text.stringValue("on");
    EXPECT_FALSE(engine->channel("initiate")->setValue(text));
    EXPECT_EQ(wireLines(), std::vector<std::string>{"Error setting K93CommandWire"});

    // Records fed in-process, as the host service hands them on. The device's
    // own reports of the refusals above may still arrive meanwhile.
    auto fedLines = [&] {
      std::vector<std::string> lines;
      for (const std::string& line : log.reasons())
        if (line != "[K93 k93 event] ERROR: Command does not exist." &&
            line.rfind("[ALERT] Device k93 ", 0) != 0 && line.rfind("[K71 k71 event]", 0) != 0)
          lines.push_back(line);
      return lines;
    };
    KELApplication* subscriber = k93->applicationSubscriber();
    K93AuxiliaryReadbacks readbacks{3072};
    pushed aux(K93::kAuxiliaryReadbacksType, &readbacks);
    // The device's own readbacks post may land between a feed and the read:
    // fed again until the fed value shows.
    EXPECT_TRUE(eventually([&] {
      subscriber->ProcessUpdates(&aux.ret);
      return engine->channel("interlocks")->intValue() == 3;
    }));

    std::vector<float> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(0.5f + i);
    RTDatabase slice;
    slice.time = {1700000000, 250000000};
    slice.length = 40;
    slice.count = 10;
    slice.values = reinterpret_cast<uint8_t*>(ten.data());
    pushed slices(KEL_DataTimesliceRTDatabase, &slice);
    auto channel = engine->channel("slices");
    VantorDDS::FloatSeq published;
    // The device's own time slices, posted while it was initiated, may
    // still land between a feed and the read: fed again until the fed
    // database shows, with its time.
    auto fedShows = [&] {
      published = channel->value().floatValueSeq();
      if (published.length() != 256u || channel->timestamp().tv_sec != 1700000000 ||
          channel->timestamp().tv_nsec != 250000000)
        return false;
      for (uint32_t i = 0; i < 256; ++i)
        if (published[i] != (i < 10 ? 0.5f + i : 0.0f)) return false;
      return true;
    };
    EXPECT_TRUE(eventually([&] {
      subscriber->ProcessUpdates(&slices.ret);
      return fedShows();
    }));
    ASSERT_EQ(published.length(), 256u);
    for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(published[i], i < 10 ? 0.5f + i : 0.0f) << i;

    std::vector<uint8_t> big(1028, 0x40);
    slice.length = 1028;
    slice.values = big.data();
    log.clear();
    subscriber->ProcessUpdates(&slices.ret);
    EXPECT_EQ(fedLines(),
              std::vector<std::string>{"K93 Timeslice Database cannot be more than 256"});
    EXPECT_EQ(channel->value().floatValueSeq(), published);

    DeviceEvent event;
    std::strcpy(event.text, "interlock tripped");
    pushed posted(KEL_DataDeviceEvent, &event);
    log.clear();
    subscriber->ProcessUpdates(&posted.ret);
    EXPECT_EQ(fedLines(), std::vector<std::string>{"[K93 k93 event] interlock tripped"});
    // A step of applying a configuration, a number alone, says which.
    std::strcpy(event.text, "ConfigureXML 2233");
    log.clear();
    subscriber->ProcessUpdates(&posted.ret);
    EXPECT_EQ(fedLines(), std::vector<std::string>{"[K93 k93 event] ConfigureXML 2233 "
                                                   "(configuration step: reading its loops)"});
    {
      // The host's own steps, told on its thread while it applies a
      // configuration, are not logged (the device tells its own); its other
      // events are.
      interpreter_X5::hostconfiguring ownSteps;
      log.clear();
      subscriber->ProcessUpdates(&posted.ret);
      std::strcpy(event.text, "interlock tripped");
      subscriber->ProcessUpdates(&posted.ret);
      EXPECT_EQ(fedLines(), std::vector<std::string>{"[K93 k93 event] interlock tripped"});
    }
    engine->stop();
  });
}

// The device's texts stay as they are; only the words beside the number
// are the server's.
TEST(DeviceEventWords, AConfigurationStepsNumberIsToldInWordsAndNoOtherText) {
  const struct {
    const char* text;
    const char* words;
  } cases[] = {
      {"ConfigureXML 1990", "configuration step: begun"},
      {"ConfigureXML 2493", "configuration step: applied"},
      {"ConfigureXML 2500 Su: 0 st: 5",
       "configuration step: failed (Su: whether the device took it, st: its code)"},
      {"ConfigureXML 2001", "a configuration step"},
      {"ConfigureXML returned 1, status: 0", ""},
      {"ConfigureXML 2233x", ""},
      {"ConfigureXML ", ""},
      {"Added host 'server' (127.0.0.1:51618).", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(interpreter_X5::configurationStepWords(c.text), c.words) << c.text;
}

TEST_F(DeviceWires, TheK71WireLogsDeviceEventsAndOffersNoChannel) {
  ns.within([&] {
    auto engine = startEngine(false);
    auto* service = dynamic_cast<vantorservice*>(engine.get());
    ASSERT_NE(service, nullptr);
    K71* k71 = dynamic_cast<K71*>(service->system().GetHardware("k71"));
    ASSERT_NE(k71, nullptr);
    engineX5::wirePtr made;
    ASSERT_TRUE(engine->wire("k71", made));
    auto* w = dynamic_cast<k71wire*>(made.get());
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->getWireMap().empty());
    const auto subscriptions = w->subscriptions();
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0].dataType, KEL_DataDeviceEvent);
    EXPECT_EQ(subscriptions[0].rate, KEL_RateOnChange);
    ASSERT_TRUE(eventually([&] { return w->state() == kelwire::connected; }, 30));
    // The manager's restore adds this host to the device, which reports it
    // in events of its own: those come before the one the test posts.
    ASSERT_TRUE(eventually(
        [&] {
          for (const std::string& line : log.reasons())
            if (line.rfind("[K71 k71 event] Added host", 0) == 0) return true;
          return false;
        },
        30));

    DeviceEvent event;
    std::memset(event.text, 'x', sizeof event.text);  // all 80 characters, no end
    pushed posted(KEL_DataDeviceEvent, &event);
    log.clear();
    k71->applicationSubscriber()->ProcessUpdates(&posted.ret);
    // Only the K71's lines: the K93 may still report its own events.
    std::vector<std::string> k71Lines;
    for (const std::string& line : log.reasons())
      if (line.rfind("[K71 ", 0) == 0) k71Lines.push_back(line);
    EXPECT_EQ(k71Lines, std::vector<std::string>{"[K71 k71 event] " + std::string(80, 'x')});
    engine->stop();
  });
}

TEST_F(DeviceWires, StoppingTheEngineWhileDevicesPostLeavesNoUpdateBehind) {
  // Run under ASan and TSan: once stopped and released, nothing may reach a
  // destroyed wire.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ns.within([&] {
      auto engine = startEngine(false);
      engineX5::wirePtr made;
      ASSERT_TRUE(engine->wire("k93", made));
      auto* w = dynamic_cast<k93wire*>(made.get());
      ASSERT_NE(w, nullptr);
      ASSERT_TRUE(eventually([&] { return w->state() == kelwire::connected; }, 30));
      EXPECT_TRUE(engine->stop());
      made.reset();
      engine.reset();
      testsupport::resetEngineState();
    });
  }
}

}  // namespace

}  // namespace devicewirestest_cpp
