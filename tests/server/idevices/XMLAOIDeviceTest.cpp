// The XML-defined IDevice base: wires declared by name, client writes, the
// getters with their property and default fall-backs, and its life cycle.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "idevices/ChannelPipe.h"
#include "core/RuntimeIDeviceFactory.h"
#include "idevices/XMLAOIDevice.h"
#include "core/active_object.h"
#include "core/interpreterlog.h"
#include "StampedLines.h"
#include "Thrown.h"

namespace xmlaoidevicetest_cpp {

namespace {

using namespace interpreter_X5;
// Exercises the base class of XML-defined devices through testvalve, which declares a wire in each
// of the supported ways. The tests build it through the factory, attach channels by hand with
// bind() and write to those channels; a write runs the wire's handler and then, as a rule,
// onWireSet(). Counters and members of testvalve record what ran, while the wire getters and the
// channels show what was accepted and what was published. A log hook collects the lines that
// refused writes produce.
typedef channels::channel channel_t;

// A small valve-like kind as a real one would be written.
class testvalve : public XMLAOIDevice {
 public:
  // Declares the wires under test. Plain wires accept and echo a write, member wires also copy it
  // into a field, and custom wires leave both accepting and publishing to their handler.
  explicit testvalve(const XMLNode& node) : XMLAOIDevice(node) {
    addNewWire("analog_out_setpoint", [this] { ++m_sets; });
    addMemberWire("digital_out_enable", m_enabled);
    addMemberWire("int_out_mode", m_mode);
    // Publishes twice the accepted value: a write of 3 leaves 3 on the wire and shows 6 on the
    // channel.
    addNewWire("analog_out_scaled", [this] {
      setWire("analog_out_scaled", 2.0f * getWireFloat("analog_out_scaled", 0.0f));
    });
    addNewWire("string_out_label");
    // Records the requested value without accepting it, so the wire stays unset after a write.
    addNewCustomWire("analog_out_custom", [this](const channel_t& c, wire& w) {
      m_customSeen = w.name() + "=" + std::to_string(c.setPoint().floatValue());
    });
    // Without a handler of its own, a custom wire gets the default one, which accepts and
    // publishes.
    addNewCustomWire("analog_out_default");
    // The second declaration of a name is dropped.
    addNewWire("analog_out_setpoint", [this] { m_sets += 100; });
  }
  // Writes on two wires may arrive on two threads.
  void onWireSet() override {
    // The counter is atomic and needs no lock; the string below does, because two threads may
    // assign it.
    ++m_wireSets;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lastWire = getWire().name();
  }
  // Returns a copy made under the lock, so the caller never holds a reference to a string that is
  // being changed.
  std::string lastWire() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastWire;
  }

  std::atomic<int> m_sets{0};
  std::atomic<int> m_wireSets{0};
  std::atomic<bool> m_enabled{false};
  // Starts at -1, so a mode that was never written differs from a written 0.
  std::atomic<int> m_mode{-1};
  // Has no lock, unlike m_lastWire, so analog_out_custom should be written from one thread at a
  // time.
  std::string m_customSeen;

 private:
  std::mutex m_mutex;
  std::string m_lastWire;
};

// Registered before main runs; make() depends on it to find the element name test_valve.
const RuntimeIDeviceFactory::Registration<testvalve> s_testvalve("test_valve");

using testsupport::thrownText;

// Log lines as the engine hook sees them, without their time stamps.
std::mutex s_logMutex;
std::vector<std::string> s_log;
// Runs on whichever thread logs a line. The time stamp is cut off first, so that the lock is held
// just for the append.
void collectLine(const std::string& line) {
  std::string text = testsupport::textAfterStamp(line);
  std::lock_guard<std::mutex> lock(s_logMutex);
  s_log.push_back(std::move(text));
}
// Returns a copy, so a test can compare it while other threads go on logging.
std::vector<std::string> logLines() {
  std::lock_guard<std::mutex> lock(s_logMutex);
  return s_log;
}

class XMLAOIDeviceTest : public ::testing::Test {
 protected:
  // The list is emptied before the hook is installed, so a test sees no lines left by the one
  // before it.
  void SetUp() override {
    INTERPRETER_LOG_CONFIG(4, "interpreter.log");
    {
      std::lock_guard<std::mutex> lock(s_logMutex);
      s_log.clear();
    }
    setEngineLogHook(&collectLine);
  }
  // Removes the hook, so later logging in the process no longer reaches s_log.
  void TearDown() override { setEngineLogHook(nullptr); }

  // Built through the registry, as an outside module would.
  std::shared_ptr<testvalve> make(const std::string& element) {
    std::vector<std::shared_ptr<interpreterdevice>> list;
    EXPECT_TRUE(
        RuntimeIDeviceFactory::populateIDeviceList(XMLNode::parseString(element.c_str()), list));
    // at(0) throws if the factory built nothing, which stops the test before a missing device is
    // used.
    return std::dynamic_pointer_cast<testvalve>(list.at(0));
  }

  // A channel of the device bound to its wire, as the engine binds them.
  std::shared_ptr<channel_t> bind(XMLAOIDevice& device, const std::string& name,
                                  const std::string& wireName) {
    // Type and direction are derived from the wire name, as in analog_out_setpoint, so a channel
    // cannot disagree with the wire it is bound to.
    auto c = std::make_shared<channel_t>(name, wireName, device.name(), "test_valve", "",
                                         wireTypeFromName(wireName, ""),
                                         wireDirectionFromName(wireName, ""));
    // The device is given a raw pointer, so m_channels must keep the channel alive. The fixture
    // outlives the test body, and with it the local device pointer.
    device.addChannel(c.get());
    m_channels.push_back(c);
    return c;
  }

  std::vector<std::shared_ptr<channel_t>> m_channels;
};

TEST_F(XMLAOIDeviceTest, TakesItsIdentityFromTheElement) {
  auto valve = make(R"(<test_valve name="v1" extra="e"/>)");
  EXPECT_EQ(valve->name(), "v1");
  EXPECT_EQ(valve->getName(), "v1");
  EXPECT_EQ(valve->getTypeName(), "test_valve");
  EXPECT_EQ(valve->itype(), 0u);
  EXPECT_STREQ(valve->getXML().getAttribute("extra"), "e");
  EXPECT_EQ(valve->currentWireName(), "");
  // The names come back in alphabetical order, not in order of declaration, and
  // analog_out_setpoint is listed once although it is declared twice.
  EXPECT_EQ(valve->getWires(),
            (std::vector<std::string>{"analog_out_custom", "analog_out_default",
                                      "analog_out_scaled", "analog_out_setpoint",
                                      "digital_out_enable", "int_out_mode", "string_out_label"}));
  EXPECT_EQ(thrownText([] { testvalve v(XMLNode::parseString("<test_valve/>")); }),
            "[EXCEPTION] Could not find an attribute with the name 'name' in node <test_valve>");
}

TEST_F(XMLAOIDeviceTest, AWriteIsAcceptedEchoedAndHandled) {
  auto valve = make(R"(<test_valve name="v2"/>)");
  // Two channels share one wire, to show that a write through the first is echoed on both.
  auto first = bind(*valve, "v2_sp", "analog_out_setpoint");
  auto second = bind(*valve, "v2_sp_readback", "analog_out_setpoint");

  EXPECT_FALSE(valve->isWireValueSet("analog_out_setpoint"));
  // Until a wire has been written, its getter returns the caller's default, here -1.
  EXPECT_EQ(valve->getWireFloat("analog_out_setpoint", -1.0f), -1.0f);

  first->setFloatValue(7.0f);
  EXPECT_TRUE(valve->isWireValueSet("analog_out_setpoint"));
  EXPECT_EQ(valve->getWireFloat("analog_out_setpoint", -1.0f), 7.0f);
  // Without a name the getter reads the current wire, which is the one written last.
  EXPECT_EQ(valve->getWireFloat(), 7.0f);
  EXPECT_EQ(valve->currentWireName(), "analog_out_setpoint");
  EXPECT_EQ(first->floatValue(), 7.0f);
  EXPECT_EQ(second->floatValue(), 7.0f);
  // The first declaration's handler, then onWireSet, with the wire current.
  EXPECT_EQ(valve->m_sets.load(), 1);
  EXPECT_EQ(valve->m_wireSets.load(), 1);
  EXPECT_EQ(valve->lastWire(), "analog_out_setpoint");
}

TEST_F(XMLAOIDeviceTest, EachKindOfWireGetsItsValue) {
  auto valve = make(R"(<test_valve name="v3"/>)");
  auto enable = bind(*valve, "v3_enable", "digital_out_enable");
  auto mode = bind(*valve, "v3_mode", "int_out_mode");
  auto label = bind(*valve, "v3_label", "string_out_label");
  auto custom = bind(*valve, "v3_custom", "analog_out_custom");
  auto plain = bind(*valve, "v3_default", "analog_out_default");

  enable->setBooleanValue(true);
  mode->setIntValue(4);
  label->setStringValue("north");
  EXPECT_TRUE(valve->m_enabled.load());
  EXPECT_EQ(valve->m_mode.load(), 4);
  EXPECT_TRUE(valve->getWireBoolean("digital_out_enable", false));
  EXPECT_EQ(valve->getWireUInt("int_out_mode", 0), 4u);
  EXPECT_EQ(valve->getWireString("string_out_label", ""), "north");
  EXPECT_EQ(label->stringValue(), "north");

  // A custom handler decides alone: nothing accepted, nothing echoed.
  custom->setFloatValue(1.5f);
  EXPECT_EQ(valve->m_customSeen, "analog_out_custom=1.500000");
  EXPECT_FALSE(valve->isWireValueSet("analog_out_custom"));
  EXPECT_EQ(valve->currentWireName(), "analog_out_custom");
  // The default handler accepts and publishes.
  plain->setFloatValue(2.5f);
  EXPECT_EQ(valve->getWireFloat("analog_out_default", 0.0f), 2.5f);
  EXPECT_EQ(plain->floatValue(), 2.5f);
  // Five wires were written once each. The custom one counts too, so onWireSet() runs even when a
  // handler accepts nothing.
  EXPECT_EQ(valve->m_wireSets.load(), 5);
}

TEST_F(XMLAOIDeviceTest, AHandlerThatPublishesSuppressesTheEcho) {
  auto valve = make(R"(<test_valve name="v4"/>)");
  auto scaled = bind(*valve, "v4_scaled", "analog_out_scaled");
  scaled->setFloatValue(3.0f);
  // The handler has already published 6; echoing the written 3 afterwards would overwrite it.
  EXPECT_EQ(scaled->floatValue(), 6.0f);
  EXPECT_EQ(valve->getWireFloat("analog_out_scaled", 0.0f), 3.0f);
}

TEST_F(XMLAOIDeviceTest, AWriteCarryingTheErrorFlagIsRefusedAndLogged) {
  auto valve = make(R"(<test_valve name="v5"/>)");
  auto sp = bind(*valve, "v5_sp", "analog_out_setpoint");
  auto plain = bind(*valve, "v5_default", "analog_out_default");
  // One good write on each wire gives a known value of 1, so a refused 9 can be seen to change
  // nothing.
  sp->setFloatValue(1.0f);
  plain->setFloatValue(1.0f);
  sp->error(true);
  plain->error(true);
  // The refusal is also reported to the writer, through a status other than None.
  EXPECT_NE(sp->setFloatValue(9.0f).Status, None);
  EXPECT_NE(plain->setFloatValue(9.0f).Status, None);
  EXPECT_EQ(valve->getWireFloat("analog_out_setpoint", 0.0f), 1.0f);
  EXPECT_EQ(sp->floatValue(), 1.0f);
  EXPECT_EQ(valve->m_sets.load(), 1);
  // Both refuse it, naming the channel; the accept-and-echo wire also calls
  // its empty error handler, which is reported.
  EXPECT_EQ(plain->floatValue(), 1.0f);
  // Of the four writes, three reach onWireSet(): the two accepted ones and one of the two refused.
  EXPECT_EQ(valve->m_wireSets.load(), 3);
  // The whole log is compared, so the order counts and one extra line would fail the test.
  // bad_function_call is what an empty std::function throws when called.
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{
                "bad_function_call",
                "Write refused - channel: v5_sp - value: 9 - the channel is in error",
                "Write refused - channel: v5_default - value: 9 - the channel is in error"}));
  EXPECT_EQ(valve->currentWireName(), "analog_out_default");
}

// The lookup order is the written wire, then the property, then the caller's default. With nothing
// written, mode gives the property's 3 and an unknown property gives -1.
TEST_F(XMLAOIDeviceTest, WrittenValuesFallBackOnPropertiesThenDefaults) {
  auto valve = make(R"(<test_valve name="v6"><properties>
      <property name="mode" value="3"/>
      <property name="gain" value=" 2.5 volts"/>
      <property name="open" value="true"/>
      <property name="label" value="two words"/>
      <property name="bad" value="abc"/>
      <property name="numericbool" value="1"/>
    </properties></test_valve>)");
  auto mode = bind(*valve, "v6_mode", "int_out_mode");

  EXPECT_FALSE(valve->isWireOrPropertyGood("int_out_mode", "nothing"));
  EXPECT_TRUE(valve->isWireOrPropertyGood("int_out_mode", "mode"));
  EXPECT_EQ(valve->getWireOrPropertyInt("int_out_mode", "mode", -1), 3);
  EXPECT_EQ(valve->getWireOrPropertyInt("int_out_mode", "nothing", -1), -1);
  // Number parsing skips the leading blank and stops after the number, so " 2.5 volts" gives 2.5.
  // The string getter below keeps the whole text, blanks included.
  EXPECT_EQ(valve->getWireOrPropertyFloat("analog_out_setpoint", "gain", 0.0f), 2.5f);
  EXPECT_TRUE(valve->getWireOrPropertyBoolean("digital_out_enable", "open", false));
  EXPECT_EQ(valve->getWireOrPropertyString("string_out_label", "label", ""), "two words");
  EXPECT_EQ(valve->getProperty<unsigned int>("mode", 0), 3u);
  EXPECT_EQ(valve->getAllProperties().size(), 6u);
  EXPECT_EQ(valve->getAllProperties().at("label"), "two words");

  // A written value now outranks the property: 5 is returned although mode still says 3.
  mode->setIntValue(5);
  EXPECT_EQ(valve->getWireOrPropertyInt("int_out_mode", "mode", -1), 5);
  EXPECT_EQ(valve->getWireOrPropertyUInt("int_out_mode", "nothing", 0), 5u);

  // A property that exists but cannot be parsed throws; the default of 0 is used only when the
  // property is absent.
  EXPECT_EQ(thrownText([&] { valve->getWireOrPropertyInt("analog_out_setpoint", "bad", 0); }),
            "[EXCEPTION] Failed to parse given string 'abc'");
  // The boolean parser accepts the word "true", as the open property shows, but not "1".
  EXPECT_EQ(thrownText([&] { valve->getProperty<bool>("numericbool", false); }),
            "[EXCEPTION] Failed to parse given string '1'");
  // The default covers a wire that has not been written, not one that was never declared.
  EXPECT_EQ(thrownText([&] { valve->getWireFloat("analog_out_nosuch", 0.0f); }),
            "[EXCEPTION] error - wire name: analog_out_nosuch does not exist in table");
}

// Kinds whose constructor declares a malformed wire.
class badtype : public XMLAOIDevice {
 public:
  explicit badtype(const XMLNode& node) : XMLAOIDevice(node) { addNewWire("volts_out_x"); }
};
// The type part is valid and the direction is missing. It is declared through addNewCustomWire, so
// both ways of adding a wire are seen to check the name.
class baddirection : public XMLAOIDevice {
 public:
  explicit baddirection(const XMLNode& node) : XMLAOIDevice(node) {
    addNewCustomWire("analog_x", AcceptIfNoError);
  }
};

// The exception leaves the constructor, so no half-built device remains. The type is checked for
// volts_out_x and the direction for analog_x, each with its own message.
TEST_F(XMLAOIDeviceTest, AMalformedWireNameEndsConstruction) {
  const XMLNode node = XMLNode::parseString("<k name=\"bad\"/>");
  EXPECT_EQ(thrownText([&] { badtype d(node); }),
            "[EXCEPTION] [ERROR] Wire name 'volts_out_x' does not have a valid type. invalid "
            "wire name");
  EXPECT_EQ(thrownText([&] { baddirection d(node); }),
            "[EXCEPTION] [ERROR] Wire name 'analog_x' does not have a valid direction. invalid "
            "wire name");
}

TEST_F(XMLAOIDeviceTest, WritesOnTwoWiresFromTwoThreads) {
  auto valve = make(R"(<test_valve name="v7"/>)");
  auto sp = bind(*valve, "v7_sp", "analog_out_setpoint");
  auto plain = bind(*valve, "v7_default", "analog_out_default");
  // Each wire has a single writer counting in order, so the final values are certain however the
  // threads interleave: 300 on one wire and -300 on the other.
  const int rounds = 300;
  std::thread a([&] {
    for (int i = 1; i <= rounds; ++i) sp->setFloatValue(static_cast<float>(i));
  });
  std::thread b([&] {
    for (int i = 1; i <= rounds; ++i) {
      plain->setFloatValue(static_cast<float>(-i));
      // The result is dropped on purpose; the call reads the current wire while the other thread
      // may be changing it.
      valve->currentWireName();
    }
  });
  a.join();
  b.join();
  EXPECT_EQ(valve->getWireFloat("analog_out_setpoint", 0.0f), static_cast<float>(rounds));
  EXPECT_EQ(valve->getWireFloat("analog_out_default", 0.0f), static_cast<float>(-rounds));
  // Only the setpoint wire's handler counts here, so a total below 300 would mean a lost write.
  EXPECT_EQ(valve->m_sets.load(), rounds);
}

TEST_F(XMLAOIDeviceTest, StartRunsTheWorkerAndStopLetsItEnd) {
  auto valve = make(R"(<test_valve name="v8"/>)");
  std::mutex m;
  std::condition_variable done;
  bool ran = false;
  std::thread::id worker;
  // The job is posted before start(), so it has to wait in the queue until the worker thread runs.
  // It captures locals by reference, which is why the worker is joined before the test returns.
  valve->getActiveObject().post([&] {
    std::lock_guard<std::mutex> lock(m);
    ran = true;
    worker = std::this_thread::get_id();
    done.notify_all();
  });
  EXPECT_TRUE(valve->start());
  EXPECT_TRUE(valve->start());  // still one worker thread
  {
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a job that finished before the wait began, since its notification would
    // otherwise be missed. The time limit turns a worker that never runs into a failure instead of
    // a hang.
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return ran; }));
  }
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_TRUE(valve->stop());
  // stop() lets the worker end, and join() waits until it has.
  valve->getActiveObject().join();
  // The IDevice and its values stay after stop.
  auto sp = bind(*valve, "v8_sp", "analog_out_setpoint");
  sp->setFloatValue(4.0f);
  EXPECT_EQ(valve->getWireFloat("analog_out_setpoint", 0.0f), 4.0f);
}

TEST_F(XMLAOIDeviceTest, InitializeConnectsThePipesOnce) {
  auto valve = make(R"(<test_valve name="v9"><pipe wire="analog_out_setpoint"/>
                       <pipes><pipe wire="analog_out_piped"/></pipes></test_valve>)");
  // The list of pipes is static and may already hold entries from other tests, so only the
  // increase is checked.
  const size_t before = ChannelPipe::s_pipes.size();
  EXPECT_TRUE(valve->initialize());
  EXPECT_TRUE(valve->initialize());
  // One pipe stands directly in the element and one inside <pipes>; both are connected, and the
  // second initialize() adds none.
  EXPECT_EQ(ChannelPipe::s_pipes.size() - before, 2u);
  // No constructor declares this wire, so connecting the pipe must have added it.
  EXPECT_TRUE(valve->isWireAdded("analog_out_piped"));
  // The nested pipe was connected last, so it is at the back. Updating its source arrives at the
  // wire like a client's write and is accepted as 8.
  ChannelPipe::s_pipes.back()->source()->update(8.0f);
  EXPECT_EQ(valve->getWireFloat("analog_out_piped", 0.0f), 8.0f);
}

TEST_F(XMLAOIDeviceTest, HelpersClampAndPublish) {
  // The arguments are the value, the lower limit and the upper limit: 5 is cut to 1, -5 is raised
  // to 0, and 0.5 passes unchanged.
  EXPECT_EQ(XMLAOIDevice::clamp(5.0f, 0.0f, 1.0f), 1.0f);
  EXPECT_EQ(XMLAOIDevice::clamp(-5.0f, 0.0f, 1.0f), 0.0f);
  EXPECT_EQ(XMLAOIDevice::clamp(0.5f, 0.0f, 1.0f), 0.5f);
  auto valve = make(R"(<test_valve name="v10"/>)");
  auto mode = bind(*valve, "v10_mode", "int_out_mode");
  auto enable = bind(*valve, "v10_enable", "digital_out_enable");
  // setWire() sends a value out to the bound channels and leaves the wire's accepted value alone,
  // so the wire still counts as unset afterwards.
  valve->setWire("int_out_mode", 12);
  valve->setWire("digital_out_enable", true);
  EXPECT_EQ(mode->intValue(), 12);
  EXPECT_TRUE(enable->booleanValue());
  // Publishing is not a write: no handler runs.
  EXPECT_EQ(valve->m_wireSets.load(), 0);
  EXPECT_FALSE(valve->isWireValueSet("int_out_mode"));
}

}  // namespace

}  // namespace xmlaoidevicetest_cpp
