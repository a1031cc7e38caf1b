// The hardware engine "vantor": the filtered system file it hands the
// device library, one device wire per hardware node through the wire
// registry, the device manager, start and stop order and its failures.

#include <gtest/gtest.h>
#include "CapturedOutput.h"
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ControllerSupport.h"
#include "EngineTestSupport.h"
#include "Thrown.h"
#include "FakeDeviceX5.h"
#include "K22.h"
#include "PlainBoard.h"
#include "KELApplication.h"
#include "KELChannel.h"
#include "KELHost.h"
#include "XMLNode.h"
#include "core/engineX5.h"
#include "core/interpreterchnhandler.h"
#include "core/interpreterdevice.h"
#include "core/interpreterlog.h"
#include "wires/vantorservice.h"

namespace vantorservicetest_cpp {

namespace {

namespace fs = std::filesystem;
using namespace interpreter_X5;
using fakex5::FakeDeviceX5;
using testsupport::logTexts;
using testsupport::resetEngineState;
using testsupport::textsOf;

// A file that cannot be opened yields an empty string and no error, so callers that depend on the
// content must check it.
std::string readFile(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The device wire the tests register: it hands the library its own handler
// and remembers the configuration path it was given and what it read there.
class testwire : public kelwire {
 public:
  // Counts every construction, including that of derived wires, so tests can prove that no wire
  // outlives its engine.
  explicit testwire(KELHardware* node) : kelwire(node) { ++live(); }
  ~testwire() override { --live(); }
  // A static inside the function gives all testwire objects one counter, initialised on first use.
  static std::atomic<int>& live() {
    static std::atomic<int> s_live{0};
    return s_live;
  }
  KELApplication* kelapplication() override { return &m_application; }
  std::vector<DataUpdateSubscription> subscriptions() override { return {}; }
  KEL_Error configure() override { return None; }
  // Reads the file during the call, because the engine has removed it by the time a test could
  // look.
  void loadConfigurations(const std::string& path) override {
    configurationPath = path;
    configurationText = readFile(path);
  }

  std::string configurationPath;
  std::string configurationText;

 private:
  // Owned by the wire, while its address is handed to the node as subscriber. The node must
  // therefore be unsubscribed before the wire is destroyed.
  KELApplication m_application;
};

// A plain function, so its address can be registered as the factory for several device types.
std::shared_ptr<kelwire> makeTestWire(KELHardware* node) {
  return std::make_shared<testwire>(node);
}

// A device wire whose configuration cannot be read.
class unconfiguredwire : public testwire {
 public:
  using testwire::testwire;
  // Throws before anything is recorded, which lets a test fail start-up after the wire object
  // exists.
  void loadConfigurations(const std::string&) override {
    throw std::string("[EXCEPTION] no configuration");
  }
};

// Looks at attribute names and values alike and is case-sensitive: both channelMask='3' and
// wire='channel_1' count, while the element's own tag name does not.
bool mentionsChannel(const XMLNode& node) {
  for (int i = 0; i < node.nAttribute(); ++i)
    if (std::string(node.getAttributeName(i)).find("channel") != std::string::npos ||
        std::string(node.getAttributeValue(i)).find("channel") != std::string::npos)
      return true;
  return false;
}

// The elements of a document as one line, without its comments: what the
// library reads of it (less the elements whose attributes mention a channel,
// on request). Empty when the text does not parse.
std::string elementsOf(const std::string& text, bool lessChannelMentions = false) {
  XMLNode root = XMLNode::parseString(text.c_str());
  // An explicit stack replaces recursion. XMLNode copies refer to the same element, so edits made
  // through them show up in root when it is printed.
  std::vector<XMLNode> pending{root};
  while (!pending.empty()) {
    XMLNode node = pending.back();
    pending.pop_back();
    while (node.nClear() > 0) node.deleteClear(0);
    for (XMLNode c = node.firstChild(), next; !c.isEmpty(); c = next) {
      // Fetched before the current element may be deleted, since afterwards its sibling can no
      // longer be reached from it.
      next = c.nextSibling();
      if (lessChannelMentions && mentionsChannel(c)) {
        // Removes the element with everything below it, so its children need no visit.
        c.deleteNodeContent();
      } else {
        pending.push_back(c);
      }
    }
  }
  // Unformatted output drops the layout, so documents that differ in line breaks and indentation
  // compare equal.
  return root.createXMLString(false);
}

// The copy the engine made line by line before it read the document: the
// reference the element copy is held to on the shipped descriptions.
std::string lineCopy(const std::string& text) {
  // Works on lines without knowing XML: inInterpreter carries over from one line to the next, and
  // every line of the block is dropped, including its opening and closing ones.
  std::istringstream in(text);
  std::ostringstream out;
  bool inInterpreter = false;
  std::string line;
  while (std::getline(in, line)) {
    // Inside the block no opening is sought, so control reaches the branch that looks for the end
    // tag.
    const size_t opening = inInterpreter ? std::string::npos : line.find("interpreter");
    if (opening != std::string::npos) {
      // Covers a block that ends where it starts: in "<interpreter/>" the character before '>' is
      // '/', so the following line is treated as outside again.
      const size_t tagEnd = line.find('>', opening);
      const bool closed = line.find("/interpreter", opening) != std::string::npos ||
                          (tagEnd != std::string::npos && line[tagEnd - 1] == '/');
      inInterpreter = !closed;
    } else if (inInterpreter) {
      if (line.find("/interpreter") != std::string::npos) inInterpreter = false;
    } else if (line.find("channel") == std::string::npos) {
      // One mention of "channel" drops the whole line, whatever else stands on it, which is why an
      // element with a channelMask attribute was lost.
      out << line << '\n';
    }
  }
  return out.str();
}

// Gives each test its own directory, the real hardware engine and a test wire for the K93, then
// undoes all of it. Tests write a description, load it and inspect the engine, the wires and the
// console lines that result.
class VantorServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testsupport::makeTempDir();
    // "tempsystem.xml" goes to the current directory.
    m_previousDir = fs::current_path();
    // Has to come before the log is configured, because "interpreter.log" is a relative path too.
    fs::current_path(m_dir);
    INTERPRETER_LOG_CONFIG(2, "interpreter.log");
    resetEngineState();
    // Other tests of this program stand their own engine in for this one.
    testsupport::useRealHardwareEngine();
    // As an ASSERT in SetUp, a refused registration keeps the test body from running without its
    // wire.
    ASSERT_TRUE(vantorservice::deviceWireFactory(KEL_K93, &makeTestWire));
  }

  void TearDown() override {
    setEngineLogHook(nullptr);
    // The engine goes while the working directory and the registered factories are still those of
    // the test.
    engineX5::release();
    resetEngineState();
    // Factories are registered on the class, not on one engine, so an empty one is handed back for
    // these types to keep a test's wire from reaching the next test.
    vantorservice::deviceWireFactory(KEL_K93, vantorservice::devicewirefactory());
    vantorservice::deviceWireFactory(KEL_Q51, vantorservice::devicewirefactory());
    vantorservice::deviceWireFactory(KEL_Q19, vantorservice::devicewirefactory());
    vantorservice::deviceWireFactory(KEL_K22, vantorservice::devicewirefactory());
    KELChannel::ClearKELChannelCollection();
    // Restored before the removal, so the process does not stand in a directory that is being
    // deleted.
    fs::current_path(m_previousDir);
    fs::remove_all(m_dir);
  }

  fs::path write(const std::string& text, const std::string& name = "system.xml") {
    fs::path path = m_dir / name;
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
  }

  // The engine of a description, with the console lines it logged.
  std::shared_ptr<engineX5> load(const std::string& text,
                                 std::vector<std::string>* lines = nullptr) {
    const fs::path path = write(text);
    testsupport::captureStdout();
    std::shared_ptr<engineX5> engine;
    try {
      engine = engineX5::initialize(path, nullptr);
    } catch (...) {
      // The capture must end on the failing path as well, and the lines are handed over before the
      // rethrow so that callers can check what was logged about a failure.
      const std::string output = testsupport::capturedStdout();
      if (lines) *lines = textsOf(output);
      // Rethrows the original object, so a thrown std::string reaches the caller as a std::string.
      throw;
    }
    const std::string output = testsupport::capturedStdout();
    if (lines) *lines = textsOf(output);
    return engine;
  }

  // Returns the text of the failure; an engine that loads after all is dropped at once, since
  // callers want only the message.
  std::string thrownBy(const std::string& text, std::vector<std::string>* lines = nullptr) {
    return testsupport::thrownText([&] { load(text, lines); });
  }

  // Built before SetUp and destroyed after TearDown, so it spans the whole life of the test's
  // engine.
  fakex5::Models m_models;
  fs::path m_dir;
  fs::path m_previousDir;
};

// Every well-formed layout gives the library the same document: without the
// interpreter block and without any channel, whatever the lines and comments.
TEST_F(VantorServiceTest, TheLibrarySeesTheDescriptionWithoutInterpreterAndChannels) {
  struct LayoutCase {
    const char* what;
    std::string description;
    std::string library;  // what the library is to see, comments aside
    size_t hardware;
  };
  // The channels container is gone along with its entries: a controller that had channels ends up
  // as an empty element, equal to one written without any.
  const std::string twoControllers =
      "<system type='vantor'><hosts/><loopcontrollers>"
      "<loopcontroller type='K93' name='k93a' serial='1'/>"
      "<loopcontroller type='K93' name='k93b' serial='2'/>"
      "</loopcontrollers></system>";
  const std::string oneController =
      "<system type='vantor'><loopcontrollers>"
      "<loopcontroller type='K93' name='a' serial='1'/></loopcontrollers></system>";
  const std::string memblock = "<devices><memblock name='mb' type='memblock'/></devices>";
  // The layouts differ in line breaks, comments and letter case, which must not matter. The last
  // row keeps a controller named "channel1", because the element decides and not the word.
  const LayoutCase cases[] = {
      {"one line per element",
       "<?xml version=\"1.0\"?>\n"
       "<system type=\"vantor\">\n"
       "  <hosts>\n"
       "  </hosts>\n"
       "  <loopcontrollers>\n"
       "    <loopcontroller type=\"K93\" name=\"k93a\" serial=\"1\">\n"
       "      <channels>\n"
       "        <channel name=\"k93value\" wire=\"analog_in_1\"/>\n"
       "      </channels>\n"
       "    </loopcontroller>\n"
       "    <loopcontroller type=\"K93\" name=\"k93b\" serial=\"2\"/>\n"
       "  </loopcontrollers>\n"
       "  <interpreter>\n"
       "    <devices>\n"
       "      <memblock name=\"mb\" type=\"memblock\"/>\n"
       "    </devices>\n"
       "  </interpreter>\n"
       "</system>\n",
       twoControllers, 2},
      {"the whole description on one line",
       "<system type='vantor'><hosts/><loopcontrollers><loopcontroller type='K93' name='k93a' "
       "serial='1'><channels><channel name='v' wire='analog_in_1'/></channels></loopcontroller>"
       "<loopcontroller type='K93' name='k93b' serial='2'/></loopcontrollers><interpreter>" +
           memblock + "</interpreter></system>",
       twoControllers, 2},
      {"a comment naming the interpreter on its own line after the block",
       "<system type='vantor'>\n<interpreter>\n" + memblock +
           "\n</interpreter>\n<!-- the interpreter above -->\n<loopcontrollers>\n"
           "<loopcontroller type='K93' name='a' serial='1'/>\n</loopcontrollers>\n</system>\n",
       oneController, 1},
      {"comments naming channels, one over several lines",
       "<system type='vantor'><!-- channel list\n follows --><loopcontrollers>\n"
       "<!--\n channels of a: -->\n<loopcontroller type='K93' name='a' serial='1'>"
       "<channels><!-- channel --><channel name='v' wire='analog_in_1'/></channels>"
       "</loopcontroller></loopcontrollers></system>",
       oneController, 1},
      {"tags over several lines, names in any case",
       "<system\n type='vantor'>\n<loopcontrollers><loopcontroller\n type='K93'\n name='a'\n"
       " serial='1'><Channels\n><CHANNEL\n name='v'\n wire='analog_in_1'/></Channels>\n"
       "</loopcontroller></loopcontrollers><Interpreter\n/></system>",
       oneController, 1},
      {"interpreter block closed on a later line",
       "<system type='vantor'><loopcontrollers>\n"
       "<loopcontroller type='K93' name='a' serial='1'/></loopcontrollers>\n"
       "  <interpreter><devices>\n    <memblock name=\"mb\" type=\"memblock\"/>\n"
       "  </devices></interpreter>\n</system>\n",
       oneController, 1},
      // A line rule would drop a device that only bears the word in its name.
      {"a device named after a channel",
       "<system type='vantor'><loopcontrollers>\n"
       "<loopcontroller type='K93' name='channel1' serial='1'/>\n</loopcontrollers></system>\n",
       "<system type='vantor'><loopcontrollers>"
       "<loopcontroller type='K93' name='channel1' serial='1'/></loopcontrollers></system>",
       1},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<engineX5> engine;
    // If the load throws, this records the text and leaves engine null; the cast then gives null
    // too, and the ASSERT below ends the test before the engine is used.
    EXPECT_EQ(testsupport::thrownText([&] { engine = load(c.description); }), "(nothing thrown)");
    auto* service = dynamic_cast<vantorservice*>(engine.get());
    ASSERT_NE(service, nullptr);
    // What the wires read there is what the library was given; nothing of
    // it is left once they have.
    engineX5::wirePtr first;
    // Every layout starts with a K93, so the first hardware node has a test wire to ask.
    ASSERT_TRUE(engine->wire(service->system().GetAllHardware().front()->deviceName(), first));
    auto* reader = dynamic_cast<testwire*>(first.get());
    ASSERT_NE(reader, nullptr);
    // Both sides go through elementsOf, so the comparison covers elements and attributes but not
    // comments or layout.
    EXPECT_EQ(elementsOf(reader->configurationText), elementsOf(c.library));
    EXPECT_FALSE(fs::exists(m_dir / "tempsystem.xml"));
    EXPECT_EQ(service->system().GetAllHardware().size(), c.hardware);
    EXPECT_TRUE(service->system().GetChannels().empty());
    // The system still reports the name of the copy, although the file itself is gone.
    EXPECT_EQ(service->system().GetXMLConfigurationPath(), "tempsystem.xml");
    // The IDevices and channels come from the description itself.
    ideviceptr made;
    // The memblock stands in the interpreter block, which the library did not get; it must still
    // be made whenever the description contains one.
    EXPECT_EQ(engine->idevice("mb", made), c.description.find("memblock") != std::string::npos);
    // Drops this test's own reference first, since a shared pointer held here would keep the
    // engine alive past release() and into the next row.
    engine.reset();
    engineX5::release();
    resetEngineState();
  }
}

// What the library is given from the shipped descriptions is what the line
// copy gave it before, but for the elements whose attributes merely mention a
// channel (the R88X's channelMask): the line copy dropped them, the library
// now has them.
TEST_F(VantorServiceTest, TheShippedDescriptionsReachTheLibraryAsBefore) {
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(OSTRO_SOURCE_DIR) / "config")) {
    if (entry.path().extension() != ".xml") continue;
    SCOPED_TRACE(entry.path().string());
    const std::string text = readFile(entry.path());
    const std::string before = elementsOf(lineCopy(text));
    // elementsOf returns an empty text for anything it cannot parse, so without this check two
    // unreadable documents would count as equal.
    ASSERT_FALSE(before.empty());
    const std::string now = vantorservice::libraryDescription(text, entry.path().string());
    // Leaves out the elements with channel mentions, which the line copy did not have, so that the
    // remaining elements can be compared one to one.
    EXPECT_EQ(elementsOf(now, true), before);
    // Filtering may make a difference exactly when the description contains channelMask; any other
    // attribute mentioning a channel would show up here.
    EXPECT_EQ(elementsOf(now, true) == elementsOf(now),
              text.find("channelMask") == std::string::npos);
    ++compared;
  }
  // Guards against a pass without any comparison, for instance when the directory holds no
  // descriptions.
  EXPECT_GE(compared, 3);
}

TEST_F(VantorServiceTest, EachNodeOfARegisteredTypeGetsItsWireSubscribedAndManaged) {
  // Two K93 nodes have a registered wire; the Q85 and the K6 between them do not, so the test also
  // sees that such nodes are passed over without ending the load.
  const std::string description =
      "<system type=\"vantor\">\n"
      "  <loopcontrollers>\n"
      "    <loopcontroller type=\"K93\" name=\"k93a\" serial=\"11\">\n"
      "      <channels>\n"
      "        <channel name=\"k93value\" wire=\"analog_in_1\"/>\n"
      "      </channels>\n"
      "    </loopcontroller>\n"
      "    <loopcontroller type=\"Q85\" name=\"q85a\" serial=\"12\"/>\n"
      "    <loopcontroller type=\"K6\" name=\"boot\"/>\n"
      "    <loopcontroller type=\"K93\" name=\"k93b\" serial=\"13\"/>\n"
      "  </loopcontrollers>\n"
      "</system>\n";
  {
    // The inner block holds every pointer to the engine, wires and channels, so all are gone
    // before the live counts are checked after it.
    auto engine = load(description);
    auto* service = dynamic_cast<vantorservice*>(engine.get());
    ASSERT_NE(service, nullptr);
    KELSystem& system = service->system();
    ASSERT_EQ(system.GetAllHardware().size(), 4u);

    // Neither the Q85 nor the K6 has a device wire.
    engineX5::wirePtr out;
    EXPECT_FALSE(engine->wire("q85a", out));
    EXPECT_FALSE(engine->wire("boot", out));
    // Without a wire the node gets no subscriber either.
    EXPECT_EQ(system.GetHardware("q85a")->applicationSubscriber(), nullptr);

    // Filled in the order of the description, so the later comparison with the manager's list
    // checks order as well as content.
    std::vector<kelwire*> expected;
    for (const char* name : {"k93a", "k93b"}) {
      SCOPED_TRACE(name);
      ASSERT_TRUE(engine->wire(name, out));
      auto* made = dynamic_cast<testwire*>(out.get());
      ASSERT_NE(made, nullptr);
      KELHardware* node = system.GetHardware(name);
      EXPECT_EQ(made->device(), node);
      EXPECT_EQ(made->name(), name);
      // Wire and node must point at each other: the wire knows its device, and the device reports
      // to the wire's application.
      EXPECT_EQ(node->applicationSubscriber(), made->kelapplication());
      EXPECT_EQ(made->configurationPath, "tempsystem.xml");
      expected.push_back(made);
    }
    EXPECT_EQ(service->devicemanager().kelwires(), expected);

    // The operations offered to outside modules answer for the managed wires.
    EXPECT_TRUE(service->checkDeviceConfigurations());
    EXPECT_FALSE(service->devicesInitialized(false));
    // No Q77 is in this description, so "all on" and "all off" both hold, as they do for an empty
    // set.
    EXPECT_TRUE(service->allQ77HvOn());
    EXPECT_TRUE(service->allQ77HvOff());
    EXPECT_TRUE(service->enableAllQ77Hv(true));

    // The device's channel is bound to its device wire.
    engineX5::channelPtr value = engine->channel("k93value");
    const auto bound = engine->wire("k93a")->channelList();
    // Compares addresses, so the list must contain the very channel object that the engine hands
    // out by name.
    EXPECT_NE(std::find(bound.begin(), bound.end(), value.get()), bound.end());
    // One wire for each K93 and none for the other two nodes.
    EXPECT_EQ(testwire::live().load(), 2);
  }
  engineX5::release();
  // Zero after release shows that neither the engine nor its registries keep a wire alive.
  EXPECT_EQ(testwire::live().load(), 0);
  EXPECT_EQ(FakeDeviceX5::live().load(), 0);
}

TEST_F(VantorServiceTest, OnlyTypesWithADeviceWireMayRegisterOne) {
  for (KELDeviceTypes type :
       {KEL_Q13, KEL_Y8, KEL_Q77, KEL_R14, KEL_Y2, KEL_Q24, KEL_W5, KEL_P66, KEL_L3, KEL_Q19,
        KEL_QD9, KEL_L6, KEL_K22, KEL_R88X, KEL_Q51, KEL_K93, KEL_J84, KEL_K71, KEL_R36})
    EXPECT_TRUE(vantorservice::hasDeviceWire(type)) << type;
  // Related types are told apart: KEL_K22 has a device wire, while KEL_K22_V8U8, KEL_K22_N7 and
  // KEL_K22_GC do not.
  for (KELDeviceTypes type : {KEL_N7, KEL_Z3, KEL_W41, KEL_R88, KEL_K22_V8U8, KEL_K22_N7,
                              KEL_K22_GC, KEL_K6, KEL_Q85, KEL_SerialLoop, KEL_RPCHost}) {
    EXPECT_FALSE(vantorservice::hasDeviceWire(type)) << type;
    // A refused registration is reported by the return value and not by an exception.
    EXPECT_FALSE(vantorservice::deviceWireFactory(type, &makeTestWire)) << type;
  }
}

TEST_F(VantorServiceTest, TheDeviceManagerTakesOnlyTheTypesItSupervises) {
  KELSystem system;
  // The manager is used directly, with no engine loaded, so its own check of the type is what
  // refuses the device.
  keldevicemanager manager(system, "system.xml");
  FakeDeviceX5 supported("k", KEL_K93, "127.0.0.1", 1, true);
  FakeDeviceX5 unsupported("q", KEL_Q85, "127.0.0.1", 2, true);
  // Declared after their devices and therefore destroyed first, so neither wire outlives its node.
  // The manager takes plain pointers to these stack objects.
  testwire good(&supported);
  testwire bad(&unsupported);
  EXPECT_TRUE(manager.addkelwire(&good));
  std::string thrown;
  testsupport::captureStdout();
  try {
    manager.addkelwire(&bad);
  } catch (const std::string& text) {
    thrown = text;
  }
  testsupport::capturedStdout();
  EXPECT_EQ(thrown, "[EXCEPTION] error - keldevicemanager cannot manage this device type");
  // The refused wire leaves the list as it was, with the accepted one still in place.
  EXPECT_EQ(manager.kelwires(), std::vector<kelwire*>{&good});
  // One managed wire is enough for the whole cycle of initialising, starting and stopping to
  // succeed.
  EXPECT_TRUE(manager.intialize());
  EXPECT_TRUE(manager.start());
  EXPECT_TRUE(manager.stop());
}

TEST_F(VantorServiceTest, AWireNameTakenTwiceEndsStartUp) {
  struct DuplicateCase {
    const char* what;
    std::string description;
  };
  // Hardware nodes and IDevices share one set of wire names, so a memblock called "same" collides
  // with a controller of that name just as a second controller does.
  const DuplicateCase cases[] = {
      {"two nodes of one name",
       "<system type=\"vantor\"><loopcontrollers>\n"
       "<loopcontroller type=\"K93\" name=\"same\" serial=\"1\"/>\n"
       "<loopcontroller type=\"K93\" name=\"same\" serial=\"2\"/>\n"
       "</loopcontrollers></system>\n"},
      {"a node named like an IDevice",
       "<system type=\"vantor\"><loopcontrollers>\n"
       "<loopcontroller type=\"K93\" name=\"same\" serial=\"1\"/>\n"
       "</loopcontrollers>\n<interpreter>\n<devices>\n"
       "<memblock name=\"same\" type=\"memblock\"/>\n</devices>\n</interpreter>\n</system>\n"},
  };
  for (const DuplicateCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(thrownBy(c.description), "[EXCEPTION] error - could not add wire for device: same");
    // A failed start-up leaves its engine active, so it has to be cleared before the nodes are
    // counted and the next row is loaded.
    resetEngineState();
    EXPECT_EQ(FakeDeviceX5::live().load(), 0);
  }
}

TEST_F(VantorServiceTest, AWireWhoseConfigurationFailsLeavesNoSubscriberBehind) {
  // Replaces the K93 factory set in SetUp for this test; TearDown clears it again.
  ASSERT_TRUE(vantorservice::deviceWireFactory(KEL_K93, [](KELHardware* node) {
    return std::shared_ptr<kelwire>(std::make_shared<unconfiguredwire>(node));
  }));
  EXPECT_EQ(thrownBy("<system type=\"vantor\"><loopcontrollers>\n"
                     "<loopcontroller type=\"K93\" name=\"k\" serial=\"1\"/>\n"
                     "</loopcontrollers></system>\n"),
            "[EXCEPTION] no configuration");
  // The engine stays the active one until released; its node outlives the wire.
  auto* service = dynamic_cast<vantorservice*>(engineX5::activeEngine().get());
  ASSERT_NE(service, nullptr);
  // The failing wire was counted by the testwire constructor, so zero means that it was built and
  // then destroyed.
  EXPECT_EQ(testwire::live().load(), 0);
  // The node is still there, and a subscriber left behind would point into the destroyed wire.
  EXPECT_EQ(service->system().GetHardware("k")->applicationSubscriber(), nullptr);
}

TEST_F(VantorServiceTest, ConstructionFailuresLogAndThrowTheirMessages) {
  std::vector<std::string> lines;
  // Nothing is written under this name, so opening it for reading fails.
  const std::string missing = (m_dir / "absent.xml").string();

  // The description cannot be read (the engine's start-up would not get this
  // far: it parses the file first).
  std::string thrown;
  testsupport::captureStdout();
  try {
    // Constructs the service itself, bypassing engineX5::initialize, to reach the error for an
    // unreadable file.
    vantorservice service(missing);
  } catch (const std::string& text) {
    thrown = text;
  }
  lines = textsOf(testsupport::capturedStdout());
  EXPECT_EQ(thrown, "[EXCEPTION] error processing xml file: Could not open");
  const std::vector<std::string> missingLines{
      "try to open " + missing + " and tempsystem.xml",
      "vantorservice::vantorservice: ERROR: " + missing + " NOT opened",
      "[EXCEPTION] error processing xml file: Could not open"};
  // Must be an ASSERT: with fewer lines, the subtraction below would form an iterator before the
  // start of the vector.
  ASSERT_GE(lines.size(), missingLines.size());
  // Only the last lines are compared, so messages logged earlier do not matter.
  EXPECT_EQ(std::vector<std::string>(lines.end() - missingLines.size(), lines.end()), missingLines);
  EXPECT_FALSE(fs::exists(m_dir / "tempsystem.xml")) << "the copy it opened is removed";
  resetEngineState();

  // "tempsystem.xml" cannot be written.
  fs::remove(m_dir / "tempsystem.xml");
  // A directory of that name cannot be opened for writing, whatever rights the test runs with,
  // which makes the failure reliable.
  fs::create_directory(m_dir / "tempsystem.xml");
  const std::string description = "<system type=\"vantor\"><loopcontrollers/></system>\n";
  // The thrown text equals that of the missing description; the logged lines are what tell the two
  // causes apart.
  EXPECT_EQ(thrownBy(description, &lines), "[EXCEPTION] error processing xml file: Could not open");
  const std::string path = (m_dir / "system.xml").string();
  const std::vector<std::string> unwritable{
      "try to open " + path + " and tempsystem.xml",
      "vantorservice::vantorservice: ERROR: tempsystem.xml NOT opened",
      "vantorservice::vantorservice: fail on open of tempsystem.xml, iostate == failbit. errno "
      "reason = Is a directory",
      "[EXCEPTION] error processing xml file: Could not open"};
  ASSERT_GE(lines.size(), unwritable.size());
  EXPECT_EQ(std::vector<std::string>(lines.end() - unwritable.size(), lines.end()), unwritable);
  fs::remove(m_dir / "tempsystem.xml");
  resetEngineState();

  // A description that is not well-formed, named with the place of the fault
  // (the engine's start-up finds it before; the service alone, too).
  const fs::path broken = write("<system type=\"vantor\">\n  <hosts>\n</system>\n", "broken.xml");
  // Emptied so that the text of the first failure cannot pass for this one.
  thrown.clear();
  try {
    vantorservice service(broken);
  } catch (const std::string& text) {
    thrown = text;
  }
  EXPECT_EQ(thrown, "[EXCEPTION] error processing xml file: " + broken.string() +
                        ": Missing end tag at line 3, column 3");
  resetEngineState();

  // The library refuses what is left.
  EXPECT_EQ(thrownBy("<system type=\"vantor\"/>\n"),
            "[EXCEPTION] error processing xml file: KELSystem did not load file successfully");
}

TEST_F(VantorServiceTest, ALoadFailureNamesTheElementAndWhyBeforeTheVerdict) {
  struct LoadCase {
    const char* what;
    std::string controllers;
    std::string line;
  };
  // Left open on purpose: the rows append loops or boards and then the closing tag.
  const std::string k22 = "<loopcontroller type=\"K22\" name=\"lc\" ip=\"127.0.0.1\" port=\"1\">";
  // Each row breaks one step of the load: the board, the controller type, the address or the loop
  // number. The name under ".invalid" relies on that ending being reserved, so it does not resolve
  // on any proper network.
  const LoadCase cases[] = {
      {"unknown board type",
       k22 + "<loops><loop number=\"2\" name=\"l2\"><boards>"
             "<board type=\"X99\" name=\"b9\" address=\"3\"/></boards></loop></loops>"
             "</loopcontroller>",
       "cannot create board \"b9\" (type \"X99\", loop 2, address \"3\") of loopcontroller "
       "\"lc\": no board model is registered for this type"},
      {"unknown controller type", "<loopcontroller type=\"K99\" name=\"lc\" ip=\"127.0.0.1\"/>",
       "cannot create loopcontroller \"lc\" (type \"K99\"): no model is registered for this type"},
      {"host name that does not resolve",
       "<loopcontroller type=\"K22\" name=\"lc\" ip=\"no-such-host.invalid\" port=\"1\"/>",
       "cannot create loopcontroller \"lc\" (type \"K22\"): host \"no-such-host.invalid\" does "
       "not resolve to an IPv4 address"},
      {"loop number a K22 does not have",
       k22 + "<loops><loop number=\"11\" name=\"l11\"/></loops></loopcontroller>",
       "cannot create loop \"l11\" (number \"11\") of loopcontroller \"lc\": the number is not "
       "one of 1 to 10"},
  };
  const std::string verdict =
      "[EXCEPTION] error processing xml file: KELSystem did not load file successfully";
  for (const LoadCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> lines;
    EXPECT_EQ(thrownBy("<system type=\"vantor\"><loopcontrollers>" + c.controllers +
                           "</loopcontrollers></system>\n",
                       &lines),
              verdict);
    // Two lines are needed, because the next check reads the last but one.
    ASSERT_GE(lines.size(), 2u);
    // The cause comes directly before the general verdict, which is the same for every row and
    // would not tell a user what to correct.
    EXPECT_EQ(lines[lines.size() - 2], c.line);
    EXPECT_EQ(lines.back(), verdict);
    resetEngineState();
  }

  // A host that cannot be made is skipped, and said so; the load goes on.
  std::vector<std::string> lines;
  // Returning normally is part of the check: the host without an address costs a log line but not
  // the load.
  auto engine = load(
      "<system type=\"vantor\"><hosts><host name=\"h1\"/></hosts><loopcontrollers/></system>\n",
      &lines);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "cannot create host \"h1\": attribute \"ip\" is missing"),
            lines.end());
}

TEST_F(VantorServiceTest, StartAndStopRunInTheirOrderAndReachTheEngineLog) {
  auto engine = load("<system type=\"vantor\">\n<loopcontrollers/>\n</system>\n");
  auto* service = dynamic_cast<vantorservice*>(engine.get());
  ASSERT_NE(service, nullptr);
  interpreterchnhandler log;
  log.channelName(engineX5::logChannelName);
  log.type(KEL_ChannelString);
  // Added before start, so the handler receives the messages of the whole run, beginning with the
  // one about its own addition.
  engine->addClientHandlers({&log});

  testsupport::captureStdout();
  EXPECT_TRUE(engine->start());
  EXPECT_TRUE(service->system().GetStarted());
  EXPECT_TRUE(engine->stop());
  testsupport::capturedStdout();
  EXPECT_FALSE(service->system().GetStarted());

  // On the way down, IDevices stop first, then the device manager and last the system.
  const std::vector<std::string> expected{"Client handlers added",
                                          "Vantor system successfully started",
                                          "[vantorservice] STOPPING idevices",
                                          "[engineX5] stopall idevices",
                                          "[vantorservice] STOPPING device manager",
                                          "[vantorservice] STOPPING system",
                                          "[vantorservice] CLEANING UP ao"};
  // Keeps just the expected texts in the order they arrived. Other messages may come between them,
  // but a swapped, missing or repeated one breaks the comparison.
  std::vector<std::string> seen;
  for (const std::string& text : logTexts(log))
    if (std::find(expected.begin(), expected.end(), text) != expected.end()) seen.push_back(text);
  EXPECT_EQ(seen, expected);
  // The handler lives on the stack and is destroyed before the engine pointer, so the engine must
  // let go of it here.
  engine->removeClientHandlers({&log});
}

TEST_F(VantorServiceTest, AFailingStartThrowsAndShutsTheNodesDown) {
  // A remote networked device posts to this machine, which is no host here.
  auto engine = load(
      "<system type=\"vantor\">\n<loopcontrollers>\n"
      "<loopcontroller type=\"K93\" name=\"remote\" serial=\"4\"/>\n"
      "</loopcontrollers>\n</system>\n");
  auto* service = dynamic_cast<vantorservice*>(engine.get());
  ASSERT_NE(service, nullptr);
  // The K93 node is the fake device, whose counters show how far the start got and what was
  // undone.
  auto* device = dynamic_cast<FakeDeviceX5*>(service->system().GetHardware("remote"));
  ASSERT_NE(device, nullptr);

  testsupport::captureStdout();
  std::string thrown;
  try {
    engine->start();
  } catch (const std::string& text) {
    thrown = text;
  }
  testsupport::capturedStdout();
  EXPECT_EQ(thrown, "[EXCEPTION] error starting KELSystem");
  // The node was really started once, so the failure comes after that attempt and there is
  // something to shut down.
  EXPECT_EQ(device->starts.load(), 1);
  // At least one, since more than one step of the clean-up may shut the same node down.
  EXPECT_GE(device->shutdowns.load(), 1);
  EXPECT_FALSE(device->isRunning());
  EXPECT_FALSE(service->system().GetStarted());
}

TEST_F(VantorServiceTest, AK22SystemGetsItsWiresAndRunsAgainstTheController) {
  fakek22::FakeK22 fake;
  // Both the controller and its board need a factory; the loop between them has a type without a
  // device wire.
  ASSERT_TRUE(vantorservice::deviceWireFactory(KEL_K22, &makeTestWire));
  ASSERT_TRUE(vantorservice::deviceWireFactory(KEL_Q19, &makeTestWire));
  // The ports are filled in at run time, from the fake controller's own port and a free UDP port,
  // so parallel runs do not depend on fixed numbers.
  const std::string description =
      "<system type=\"vantor\">\n"
      "  <hosts>\n"
      "    <host ip=\"127.0.0.2\" name=\"control2\"/>\n"
      "  </hosts>\n"
      "  <loopcontrollers>\n"
      "    <loopcontroller type=\"K22\" name=\"ctl\" ip=\"127.0.0.1\" port=\"" +
      std::to_string(fake.port()) +
      "\" timeout=\"500\" retry=\"0\" updateRate=\"1\" updatePort=\"" +
      std::to_string(fakek22::FreeUdpPort()) +
      "\">\n"
      "      <loops>\n"
      "        <loop number=\"2\" name=\"loopB\">\n"
      "          <boards>\n"
      "            <board type=\"Q19\" name=\"b3\" address=\"3\">\n"
      "              <channels>\n"
      "                <channel name=\"b3in\" wire=\"analog_in_1\"/>\n"
      "              </channels>\n"
      "            </board>\n"
      "          </boards>\n"
      "        </loop>\n"
      "      </loops>\n"
      "    </loopcontroller>\n"
      "  </loopcontrollers>\n"
      "</system>\n";
  {
    auto engine = load(description);
    auto* service = dynamic_cast<vantorservice*>(engine.get());
    ASSERT_NE(service, nullptr);
    KELSystem& system = service->system();
    engineX5::wirePtr out;
    // The host is not counted as hardware, though anyHost() finds it below.
    ASSERT_EQ(system.GetAllHardware().size(), 3u);  // ctl, loopB, b3
    ASSERT_NE(system.anyHost(), nullptr);
    EXPECT_STREQ(system.anyHost()->deviceName(), "control2");
    EXPECT_FALSE(engine->wire("control2", out));  // hosts have no device wire

    EXPECT_TRUE(engine->wire("ctl", out));
    EXPECT_TRUE(engine->wire("b3", out));
    EXPECT_FALSE(engine->wire("loopB", out));  // loops have no device wire
    // The controller and the board, matching the two registered factories.
    EXPECT_EQ(service->devicemanager().kelwires().size(), 2u);
    // The board's channel is bound to the board's wire.
    const auto bound = engine->wire("b3")->channelList();
    ASSERT_EQ(bound.size(), 1u);
    EXPECT_EQ(bound[0]->name(), "b3in");

    // Borrowed from the system, so it may be used only while the engine is loaded.
    K22* k22 = system.GetK22("ctl");
    ASSERT_NE(k22, nullptr);
    testsupport::captureStdout();
    EXPECT_TRUE(engine->start());
    EXPECT_TRUE(k22->isRunning());
    EXPECT_TRUE(system.GetHardware("b3")->isRunning());
    // Waits for the condition instead of testing it once, because the subscription reaches the
    // fake controller over the network. The rate of 1 is the updateRate given in the description.
    EXPECT_TRUE(ctltest::waitUntil([&] { return fake.subscribedRate() == 1; }));
    EXPECT_TRUE(engine->stop());
    testsupport::capturedStdout();
    // Stopping must reach the controller and the board beneath it.
    EXPECT_FALSE(k22->isRunning());
    EXPECT_FALSE(system.GetHardware("b3")->isRunning());
  }
  engineX5::release();
  // Boards and wires belong to the released engine, and a count above zero would mean that
  // something still holds one.
  EXPECT_EQ(PlainBoard::live().load(), 0);
  EXPECT_EQ(testwire::live().load(), 0);
  vantorservice::deviceWireFactory(KEL_K22, vantorservice::devicewirefactory());
}

}  // namespace

// Supplies the model for boards of type "Q19" in the description above; a board type without a
// model ends the load, as the "X99" row shows.
KEL_REGISTER_BOARD_MODEL(PlainBoard, "Q19", KEL_Q19, nullptr, nullptr)

}  // namespace vantorservicetest_cpp
