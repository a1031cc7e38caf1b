// engineX5 start-up, lookups, IDevice building and life cycle, handlers and
// the engine log, in process.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "EngineFixture.h"
#include "core/ddsreturncodes.h"
#include "core/memblock.h"

namespace enginetest_cpp {

namespace {

using namespace enginetest;

// An IDevice kind of the tests: records its life-cycle calls.
std::mutex g_callsMutex;
// Shared by all tests in the process, so a test that checks it calls takeCalls first to drop what
// earlier ones left. Access goes through g_callsMutex.
std::vector<std::string> g_calls;

void recordCall(const std::string& call) {
  std::lock_guard<std::mutex> lock(g_callsMutex);
  g_calls.push_back(call);
}

// Swapping empties the record as it is read, so each check sees just the calls made since the
// previous take.
std::vector<std::string> takeCalls() {
  std::lock_guard<std::mutex> lock(g_callsMutex);
  std::vector<std::string> calls;
  calls.swap(g_calls);
  return calls;
}

// Writes the device name beside each call, so one list shows the order across several devices.
// Each step returns true, so the device itself never makes start-up or shutdown fail.
class lifecycledevice : public interpreterdevice {
 public:
  explicit lifecycledevice(const std::string& name) : interpreterdevice(name, GENERIC) {}
  bool initialize() override {
    recordCall("initialize " + name());
    return true;
  }
  bool start() override {
    recordCall("start " + name());
    return true;
  }
  bool stop() override {
    recordCall("stop " + name());
    return true;
  }
};

// Registered during static initialisation, before any test runs. From then on a <lifecycle>
// element in a configuration builds one lifecycledevice with the given name.
const interpreterdevice::kindregistration s_lifecycleKind("lifecycle", [](channels::channelTable&,
                                                                          const std::string& name,
                                                                          const XMLNode&) {
  return idevicelist{std::make_shared<lifecycledevice>(name)};
});

class EngineTest : public EngineFixture {};

TEST_F(EngineTest, ActiveEngineIsEmptyBeforeInitialize) {
  EXPECT_FALSE(engineX5::activeEngine());
  EXPECT_EQ(engineX5::logChannelName, "enginelog");
}

// The instance element fills the placeholders of the template: id q1 and cell 2 turn {id}_set on
// analog_out_{cell} into the channel q1_set on the wire analog_out_2.
TEST_F(EngineTest, SimulationDescriptionBuildsChannelsIdevicesAndLogChannel) {
  auto engine = load(R"(<system type="simulation">
    <template name="pair">
      <channel name="{id}_set" wire="analog_out_{cell}"/>
      <channel name="{id}_read" wire="analog_in_{cell}"/>
    </template>
    <interpreter><devices>
      <memblock name="mb1" type="memblock" size="2"><channels>
        <channel name="text" wire="string_out_1"/>
        <instance template="pair" id="q1" cell="2"/>
      </channels></memblock>
    </devices></interpreter></system>)");
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->type(), engineX5::ENGINE_SIMULATION);
  EXPECT_EQ(engineX5::activeEngine(), engine);
  EXPECT_EQ(engineX5::xmlFilePath(), (m_dir / "system.xml").string());

  std::vector<std::string> names;
  for (const auto& entry : engine->channelMap()) names.push_back(entry.first);
  // The map iterates in name order. enginelog is not in the file: the engine adds it itself.
  EXPECT_EQ(names, (std::vector<std::string>{"enginelog", "q1_read", "q1_set", "text"}));

  engineX5::channelPtr log;
  ASSERT_TRUE(engine->channel("enginelog", log));
  EXPECT_EQ(log->type(), KEL_ChannelString);
  EXPECT_EQ(log->direction(), KEL_ChannelIn);

  ideviceptr mb1 = engine->idevice("mb1");
  EXPECT_EQ(mb1->itype(), 5u);
  // A device can be reached as a wire too, and both lookups must lead to the same object.
  EXPECT_EQ(engine->wire("mb1").get(), static_cast<wire*>(mb1.get()));
  EXPECT_EQ(mb1->channelName("analog_out_2"), "q1_set");
  // Two failures are kept apart. A block of size 2 has the cell analog_out_1, but no channel uses
  // it, while analog_out_9 is no cell of the block at all.
  EXPECT_EQ(thrownText([&] { mb1->channelName("analog_out_1"); }),
            "[EXCEPTION] error - wire name: analog_out_1 has no associated channels");
  EXPECT_EQ(thrownText([&] { mb1->channelName("analog_out_9"); }),
            "[EXCEPTION] error - wire name: analog_out_9 does not exist in table");
}

TEST_F(EngineTest, LookupsOfAbsentNames) {
  auto engine = load(R"(<system type="simulation"/>)");
  engineX5::channelPtr c;
  engineX5::wirePtr w;
  ideviceptr d;
  // Each lookup has two forms: with an output argument it returns false for an absent name, and
  // with the name alone it throws.
  EXPECT_FALSE(engine->channel("nope", c));
  EXPECT_FALSE(engine->wire("nope", w));
  EXPECT_FALSE(engine->idevice("nope", d));
  EXPECT_EQ(thrownText([&] { engine->channel("nope"); }),
            "[EXCEPTION] error - channel name: nope does not exist in table");
  EXPECT_EQ(thrownText([&] { engine->wire("nope"); }),
            "[EXCEPTION] error - wire name: nope does not exist in table");
  EXPECT_EQ(thrownText([&] { engine->idevice("nope"); }),
            "[EXCEPTION] error - idevice name: nope does not exist in table");
  EXPECT_EQ(engine->customTypeCount("anything"), 0u);
}

TEST_F(EngineTest, StartUpFailuresReportTheirMessages) {
  struct FailureCase {
    const char* text;
    std::string thrown;
  };
  // The type attribute is matched with regard to case, so Simulation is refused. The vantor case
  // runs without useStandInHardwareEngine, which the tests that load such a file successfully call
  // first. The channel named enginelog collides with the one the engine adds.
  const FailureCase cases[] = {
      {"<system/>",
       "[EXCEPTION] error processing xml file: could not locate system type attribute"},
      {"<system type=\"Simulation\"/>",
       "[EXCEPTION] error processing xml file: system type attribute: Simulation is not valid"},
      {"<root><other/></root>", "[EXCEPTION] Error parsing XML file: "},
      {"<system type=\"vantor\"/>",
       "[EXCEPTION] error processing xml file: KELSystem did not load file successfully"},
      {"<system type=\"simulation\"><interpreter><devices>"
       "<lifecycle name=\"a\"/><lifecycle name=\"a\"/></devices></interpreter></system>",
       "[EXCEPTION] error - duplicate xml interpreter device node: a"},
      {"<system type=\"simulation\"><interpreter><devices><memblock name=\"m\" type=\"memblock\">"
       "<channels><channel name=\"enginelog\" wire=\"string_in_1\"/></channels>"
       "</memblock></devices></interpreter></system>",
       "[EXCEPTION] error - duplicate xml 'channel' node: enginelog"},
      {"<system type=\"simulation\"><interpreter><devices><memblock name=\"m\" type=\"memblock\" "
       "size=\"513\"/></devices></interpreter></system>",
       "[EXCEPTION] Invalid memblock size attribute. Max size = 512"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path path = writeConfig(c.text);
    const std::string thrown = thrownText([&] { engineX5::initialize(path, nullptr); });
    // Compares only the start of the message, because a parse error goes on with details of the
    // file and position.
    EXPECT_EQ(thrown.substr(0, c.thrown.size()), c.thrown);
    // All cases share one fixture object, so the state left by a failed start must be cleared
    // before the next.
    resetEngineState();
  }
}

// The IDevice registry holds an engine's devices no longer than the engine:
// after a configuration error found once they were made, as after a clean
// load, they go when the engine is released, not at the program's end.
TEST_F(EngineTest, IdevicesGoWithTheirEngine) {
  const std::string devices =
      "<system type=\"simulation\"><interpreter><devices><memblock name=\"m\" "
      "type=\"memblock\" size=\"1\"><channels>";
  const std::string end = "</channels></memblock></devices></interpreter></system>";
  struct Case {
    const char* name;
    std::string text;
    bool fails;
  };
  // Both failures come after the device m has been made. One channel takes the name of the
  // engine's own log channel, and the other asks for cell 9 of a block that has one cell per kind.
  const Case cases[] = {
      {"clean", devices + "<channel name=\"a\" wire=\"analog_out_1\"/>" + end, false},
      {"duplicate channel", devices + "<channel name=\"enginelog\" wire=\"string_in_1\"/>" + end,
       true},
      {"wire outside the block", devices + "<channel name=\"a\" wire=\"analog_out_9\"/>" + end,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = writeConfig(c.text);
    const std::string thrown = thrownText([&] { engineX5::initialize(path, nullptr); });
    EXPECT_EQ(thrown != "(nothing thrown)", c.fails) << thrown;
    // Holds for the failing cases too: the device is still registered after the exception and goes
    // only with the release below.
    ASSERT_EQ(interpreterdevice::_ideviceMap.count("m"), 1u);
    // A weak pointer watches the device without keeping it alive, so expired() after the release
    // shows that no other owner is left.
    std::weak_ptr<interpreterdevice> kept = interpreterdevice::_ideviceMap.at("m");
    engineX5::release();
    EXPECT_EQ(interpreterdevice::_ideviceMap.count("m"), 0u);
    EXPECT_TRUE(kept.expired());
    resetEngineState();
  }
}

TEST_F(EngineTest, ParseErrorNamesPathPositionAndQuotesSpecialCharacters) {
  const fs::path path =
      writeConfig("<system type=\"simulation\">\n  <a>\n</system>\n", "a\"&b.xml");
  const std::string thrown = thrownText([&] { engineX5::initialize(path, nullptr); });
  // Inside the quoted path, each quote and ampersand gets an ampersand in front, so a"&b.xml
  // becomes a&"&&b.xml.
  const std::string quoted = "\"" + m_dir.string() + "/a&\"&&b.xml\"";
  // A result of 0 from rfind with start position 0 means that the message begins with this text.
  EXPECT_EQ(thrown.rfind("[EXCEPTION] Error parsing XML file: " + quoted + ": ", 0), 0u) << thrown;
  EXPECT_NE(thrown.find(" at line 3, column "), std::string::npos) << thrown;
  EXPECT_EQ(thrown.back(), '\n');
}

TEST_F(EngineTest, ExplicitTypeIgnoresTheFileAttribute) {
  useStandInHardwareEngine();
  // The file says simulation, but the type passed as an argument decides.
  auto engine = engineX5::initialize(writeConfig("<system type=\"simulation\"/>"),
                                     engineX5::ENGINE_VANTOR, nullptr);
  EXPECT_EQ(engine->type(), engineX5::ENGINE_VANTOR);
}

TEST_F(EngineTest, IdevicesRunTheirLifeCycleInNameOrder) {
  // Drops the calls recorded by earlier tests, since the record outlives each of them.
  takeCalls();
  auto engine = load(R"(<system type="simulation"><interpreter><devices>
      <lifecycle name="c"/><lifecycle name="a"/><lifecycle name="b"/>
    </devices></interpreter></system>)");
  // The devices are declared as c, a, b but run as a, b, c. Their initialize calls are already
  // recorded when load returns, before start is called.
  EXPECT_EQ(takeCalls(),
            (std::vector<std::string>{"initialize a", "initialize b", "initialize c"}));
  ASSERT_TRUE(engine->start());
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"start a", "start b", "start c"}));
  ASSERT_TRUE(engine->stop());
  EXPECT_EQ(takeCalls(), (std::vector<std::string>{"stop a", "stop b", "stop c"}));
}

TEST_F(EngineTest, InactiveIdevicesAreBuiltButNeitherInitialisedNorStarted) {
  takeCalls();
  // Must come before load, because devices are initialised while the engine is being loaded.
  interpreterdevice::ideviceActive(false);
  auto engine = load(R"(<system type="simulation"><interpreter><devices>
      <lifecycle name="a"/></devices></interpreter></system>)");
  ASSERT_TRUE(engine->start());
  ideviceptr a;
  // The device can still be looked up by name, which shows that it was built although none of its
  // steps ran.
  EXPECT_TRUE(engine->idevice("a", a));
  EXPECT_TRUE(takeCalls().empty());
}

TEST_F(EngineTest, FactoryRejectsElementsItCannotBuild) {
  // Knows a single device name and returns an empty list for others, which is how a custom factory
  // declines an element.
  struct customfactory : customidevicefactory {
    idevicelist create(channels::channelTable&, std::string name, XMLNode) override {
      if (name == "known") return idevicelist{std::make_shared<lifecycledevice>(name)};
      return idevicelist();
    }
  } custom;

  struct FactoryCase {
    const char* element;
    bool ignoreUnsupported;
    bool withCustom;
    std::string thrown;  // empty: one IDevice is made
  };
  // A missing name is reported before the element kind is looked at, even with unsupported devices
  // ignored. Ignoring them does not help gizmo g either: once the custom factory declines it,
  // creation fails. Element names keep their case, so Memblock is unknown. A registered kind such
  // as lifecycle is built although the custom factory would decline its name.
  const FactoryCase cases[] = {
      {"<memblock size=\"1\"/>", false, false,
       "[EXCEPTION] error - idevice name attribute not defined"},
      {"<gizmo/>", true, true, "[EXCEPTION] error - idevice name attribute not defined"},
      {"<Memblock name=\"m\"/>", false, false, "[EXCEPTION] error - undefined idevice: Memblock"},
      {"<gizmo name=\"g\"/>", true, true, "[EXCEPTION] error - undefined idevice: gizmo"},
      {"<gizmo name=\"known\"/>", false, true, ""},
      {"<lifecycle name=\"l\"/>", false, true, ""},
  };
  for (const FactoryCase& c : cases) {
    SCOPED_TRACE(c.element);
    interpreterdevice::ignoreunsupporteddevices(c.ignoreUnsupported);
    interpreterdevice::customfactory(c.withCustom ? &custom : nullptr);
    channels::channelTable table;
    XMLNode node = XMLNode::parseString(c.element);
    if (c.thrown.empty()) {
      EXPECT_EQ(interpreterdevice::createidevice(table, node).size(), 1u);
    } else {
      EXPECT_EQ(thrownText([&] { interpreterdevice::createidevice(table, node); }), c.thrown);
    }
  }
  // The factory is a local object registered by address, so it must be unhooked before this
  // function returns.
  interpreterdevice::customfactory(nullptr);
  EXPECT_FALSE(interpreterdevice::checkAllowedCustomDevice("known"));
}

TEST_F(EngineTest, MemblockHasOneCellPerKindAndIndex) {
  struct SizeCase {
    const char* element;
    size_t wires;
    const char* last;
  };
  // There are eight cells per index plus the single variant_out_1: size 2 gives 2 * 8 + 1 = 17 and
  // size 512 gives 4097. Size 0 leaves just the variant cell, and a missing size counts as 512.
  const SizeCase cases[] = {{"<memblock name=\"m\" size=\"0\"/>", 1, "variant_out_1"},
                            {"<memblock name=\"m\" size=\"2\"/>", 17, "string_in_2"},
                            {"<memblock name=\"m\" size=\"512\"/>", 4097, "string_in_512"},
                            {"<memblock name=\"m\"/>", 4097, "string_in_512"}};
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.element);
    auto block = std::dynamic_pointer_cast<memblock>(
        memblock::creatememblock("m", XMLNode::parseString(c.element)));
    ASSERT_TRUE(block);
    const mainwire::wireMap_t cells = block->getWireMap();
    EXPECT_EQ(cells.size(), c.wires);
    std::shared_ptr<wire> last;
    ASSERT_TRUE(block->subwire(c.last, last));
    // The type and direction held by the cell must agree with those that its own name spells out.
    EXPECT_EQ(last->type(), wireTypeFromName(c.last, ""));
    EXPECT_EQ(last->direction(), wireDirectionFromName(c.last, ""));
  }
  EXPECT_EQ(thrownText([] {
              memblock::creatememblock("m", XMLNode::parseString("<m size=\"x\"/>"));
            }).rfind("[EXCEPTION] Could not parse value of attribute with the name 'size'", 0),
            0u);
}

// One block with a channel each for scaled output, scaled input, digital, text and variant cells.
// %TYPE% stands for the engine type, so the same system can run under either engine.
const char* const kMemblockSystem = R"(<system type="%TYPE%"><interpreter><devices>
    <memblock name="mb1" type="memblock" size="2"><channels>
      <channel name="set" wire="analog_out_1" scaleB="2"/>
      <channel name="read" wire="analog_in_1" scaleB="2" scaleC="1"/>
      <channel name="flag" wire="digital_in_1"/>
      <channel name="text" wire="string_in_1"/>
      <channel name="c" wire="variant_out_1"/>
    </channels></memblock>
  </devices></interpreter></system>)";

std::string memblockSystem(const std::string& type) {
  std::string text = kMemblockSystem;
  // The 6 is the length of %TYPE%. The placeholder occurs once, so one replacement is enough.
  text.replace(text.find("%TYPE%"), 6, type);
  return text;
}

TEST_F(EngineTest, MemblockEchoesWritesOutsideSimulation) {
  // Has to precede load, which creates the engine for the type named in the file.
  useStandInHardwareEngine();
  auto engine = load(memblockSystem("vantor"));
  interpreterchnhandler log;
  log.channelName("enginelog");
  log.type(KEL_ChannelString);
  engine->addClientHandlers({&log});
  // Reads off whatever was logged during start-up, so that the check at the end sees only the
  // lines of this test.
  logTexts(log);

  recorder seen;
  engineX5::channelPtr set = engine->channel("set");
  set->addClientHandler(&seen);
  EXPECT_EQ(set->setFloatValue(3.5f).Status, 0);
  EXPECT_EQ(seen.count(), 1u);
  EXPECT_FLOAT_EQ(set->floatValue(), 3.5f);
  // The set point is stored unscaled: 3.5 / 2 = 1.75 with scaleB 2 and no offset. floatValue()
  // scales it back to 3.5.
  EXPECT_FLOAT_EQ(set->value().floatValue(), 1.75f);  // the raw set point

  recorder variant;
  engineX5::channelPtr c = engine->channel("c");
  c->addClientHandler(&variant);
  VantorDDS::PropertyValue sequence;
  sequence.floatValueSeq(VantorDDS::FloatSeq{1.0f, 2.5f});
  c->setValue(sequence);
  EXPECT_EQ(variant.count(), 1u);
  EXPECT_EQ(c->value().floatValueSeq(), sequence.floatValueSeq());
  // The write to the variant channel is logged as the channel name and its elements. The earlier
  // write to set leaves no line.
  EXPECT_EQ(logTexts(log), (std::vector<std::string>{"c : { 1, 2.5 }"}));
}

TEST_F(EngineTest, SimulationEchoesWritesOnceAndTheBlockOnlyLogs) {
  auto engine = load(memblockSystem("simulation"));
  EXPECT_TRUE(interpreterdevice::simulationMode());
  recorder seen;
  engineX5::channelPtr c = engine->channel("c");
  c->addClientHandler(&seen);
  VantorDDS::PropertyValue sequence;
  sequence.floatValueSeq(VantorDDS::FloatSeq{1.0f, 2.5f});
  c->setValue(sequence);
  // A count of 2 would mean that the value came back along two paths, from the simulation and from
  // the block.
  EXPECT_EQ(seen.count(), 1u);
  EXPECT_EQ(c->value().floatValueSeq(), sequence.floatValueSeq());
}

TEST_F(EngineTest, ClientHandlersAreBoundByName) {
  auto engine = load(memblockSystem("simulation"));
  interpreterchnhandler variant, digital, later;
  variant.channelName("read");
  // A variant handler may bind to a channel of another type, here the analog channel read.
  variant.type(KEL_ChannelVariant);
  engine->addClientHandlers({&variant});
  EXPECT_EQ(variant.channel(), engine->channel("read").get());
  // The handler was never given a direction, so this one was set when it was bound to the input
  // channel.
  EXPECT_EQ(variant.direction(), KEL_ChannelIn);

  digital.channelName("read");
  digital.type(KEL_ChannelDigital);
  later.channelName("flag");
  later.type(KEL_ChannelDigital);
  // A digital handler does not fit the analog channel read, and the message wraps the inner
  // exception text.
  EXPECT_EQ(
      thrownText([&] {
        engine->addClientHandlers({&digital, &later});
      }),
      "[EXCEPTION] error - could not add KELChannelHandlerX5 - [EXCEPTION] data type does not "
      "match channel: read");
  // The handlers are bound in list order and the first failure ends the call, so later stays
  // unbound although its own type fits flag.
  EXPECT_EQ(later.channel(), nullptr);

  engine->channel("read")->update(1.0f);
  EXPECT_TRUE(variant.newValueAvailable());
  // The flag is cleared by hand, so if it is set again after the removal, the second update must
  // have reached the handler.
  variant.newValueAvailable(false);
  engine->removeClientHandlers({&variant});
  EXPECT_EQ(variant.channel(), nullptr);
  engine->channel("read")->update(2.0f);
  EXPECT_FALSE(variant.newValueAvailable());
}

TEST_F(EngineTest, EngineLogCollectsLinesOnlyUnderTheHardwareEngine) {
  useStandInHardwareEngine();
  auto engine = load("<system type=\"vantor\"/>");
  interpreterchnhandler log;
  log.channelName("enginelog");
  log.type(KEL_ChannelString);
  engine->addClientHandlers({&log});
  // Takes the lines of the start-up off the log channel, so that A is the first line of the next
  // collection.
  logTexts(log);

  logMessage("A");
  logMessage("B");
  EXPECT_EQ(logTexts(log), (std::vector<std::string>{"A", "B"}));
  logMessage("C");
  VantorDDS::PropertyValue collected;
  log.threadSafeVariant(collected);
  const std::string text = collected.stringValue();
  // A collection after a read starts behind a newline.
  EXPECT_EQ(text.front(), '\n');
  // The message follows three spaces, so the last four characters are those and the C.
  EXPECT_EQ(text.substr(text.size() - 4), "   C");
  // The single newline is the one in front, which also shows that A and B are gone from this
  // collection.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  // Under the simulation engine no line reaches the log channel.
  resetEngineState();
  auto simulation = load("<system type=\"simulation\"/>");
  interpreterchnhandler quiet;
  quiet.channelName("enginelog");
  quiet.type(KEL_ChannelString);
  simulation->addClientHandlers({&quiet});
  // Binding or start-up may have set the flag, so it is cleared to leave message D as the one
  // thing that could set it.
  quiet.newValueAvailable(false);
  logMessage("D");
  EXPECT_FALSE(quiet.newValueAvailable());
}

TEST_F(EngineTest, EngineLogKeepsTheNewestLinesWithinTheStringBound) {
  useStandInHardwareEngine();
  auto engine = load("<system type=\"vantor\"/>");
  interpreterchnhandler log;
  log.channelName("enginelog");
  log.type(KEL_ChannelString);
  engine->addClientHandlers({&log});
  logTexts(log);
  // The log is not read between these calls, so all the lines compete for room in one channel
  // text.
  for (int i = 0; i < 200; ++i) logMessage("line " + std::to_string(i));
  logMessage(std::string(3000, 'x'));  // longer than a channel text
  logMessage("last");
  VantorDDS::PropertyValue collected;
  log.threadSafeVariant(collected);
  const std::string text = collected.stringValue();
  EXPECT_LE(text.size(), VantorDDS::kStringBound);
  // Seven characters cover the three spaces and the word last, so the newest line must survive
  // whole at the end of the text.
  EXPECT_EQ(text.substr(text.size() - 7), "   last");
  EXPECT_EQ(text.find("line "), std::string::npos);  // the old lines went first
}

// Works without an engine, so the two halves of binding are done by hand: setChannel tells the
// handler its channel, and addClientHandler makes the channel send its updates to the handler.
TEST(ChannelHandlerTest, KeepsTheLatestValueAndUnit) {
  channels::channel analog("a", "analog_in_1", "", "", "mA", KEL_ChannelAnalog, KEL_ChannelIn);
  analog.scaleB(2.0f);
  analog.scaleC(1.0f);
  channels::channel digital("d", "digital_in_1", "", "", "on", KEL_ChannelDigital, KEL_ChannelIn);

  interpreterchnhandler onAnalog, onDigital;
  VantorDDS::PropertyValue kept;
  onAnalog.threadSafeVariant(kept);
  // Before the first update a handler holds a value of kind None, and reading it does no harm.
  EXPECT_EQ(kept._d(), VantorDDS::kind::None);
  EXPECT_FALSE(onAnalog.newValueAvailable());

  onAnalog.setChannel(&analog);
  analog.addClientHandler(&onAnalog);
  onDigital.setChannel(&digital);
  digital.addClientHandler(&onDigital);

  analog.update(3.0f);
  digital.update(true);
  EXPECT_TRUE(onAnalog.newValueAvailable());
  onAnalog.threadSafeVariant(kept);
  EXPECT_EQ(kept._d(), VantorDDS::kind::Float);
  // The handler receives the scaled value: 3 * 2 + 1 = 7.
  EXPECT_FLOAT_EQ(kept.floatValue(), 7.0f);
  // The same variable is read into again, so its kind must change from Float to Boolean along with
  // the value.
  onDigital.threadSafeVariant(kept);
  EXPECT_EQ(kept._d(), VantorDDS::kind::Boolean);
  EXPECT_TRUE(kept.booleanValue());
  std::string unit;
  onDigital.threadSafeUnitString(unit);
  EXPECT_EQ(unit, "on");
}

}  // namespace

namespace {

// The table is indexed by the numeric return code, so an entry added or dropped in the middle
// would shift the names after it. Checking 0, 10 and 12 catches such a shift.
TEST(DdsReturnCodeNamesTest, NamesFollowTheStandardsOrder) {
  EXPECT_EQ(interpreter_X5::ddsReturnCodeNames[0], "DDS_RETCODE_OK");
  EXPECT_EQ(interpreter_X5::ddsReturnCodeNames[10], "DDS_RETCODE_TIMEOUT");
  EXPECT_EQ(interpreter_X5::ddsReturnCodeNames[12], "DDS_RETCODE_ILLEGAL_OPERATION");
}

}  // namespace

}  // namespace enginetest_cpp
