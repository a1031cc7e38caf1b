// Configuration texts applied to a device, the description a device answers
// with, and the device written back as XML.
#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KELDeviceX5.h"
#include "KELLoop9Bit.h"
#include "X5TestSupport.h"
#include "XMLNode.h"

namespace x5configurationtest_cpp {

using x5test::Scripted;
using x5test::TestX5;

namespace {

// The same type, name and address as the fixture's device, so a text built with it passes the
// identity checks; cases about a mismatch bring their own element.
const char kController[] = "<loopcontroller type='Q85' name='d' ip='10.0.0.1'>";

// Puts inside within the loopcontroller element, where the loops belong, and system beside the
// loopcontrollers node, where the map, the databases and the calculations belong.
std::string configuration(const std::string& controller, const std::string& inside,
                          const std::string& system = "") {
  return "<system><loopcontrollers>" + controller + inside + "</loopcontroller></loopcontrollers>" +
         system + "</system>";
}

// Keeps the order of the device's events, so back() is the latest one logged.
std::vector<std::string> texts(TestX5& device) {
  std::vector<std::string> out;
  for (const DeviceEvent& event : device.events()) out.push_back(event.text);
  return out;
}

class X5Configuration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The device has room for two loops, which is why the cases treat loop number 3 as above the
    // count.
    device = std::make_unique<TestX5>("10.0.0.1", "d", KEL_Q85, 2, nullptr, nullptr);
    ASSERT_TRUE(device->StartUp());
  }
  void TearDown() override {
    // The device goes before the memory limit is put back. The limit is static and so shared by
    // all devices, and a value lowered by one test would otherwise carry over into the next.
    device.reset();
    KELDeviceX5::SetDatabaseMemoryLimit(limit);
  }

  // Declared before the device and therefore destroyed after it, should TearDown not have removed
  // the device already.
  x5test::ScriptedImplementations implementations;
  std::unique_ptr<TestX5> device;
  // Read when the fixture is constructed, before a test body can change it.
  const std::size_t limit = KELDeviceX5::DatabaseMemoryLimit();
};

}  // namespace

TEST_F(X5Configuration, OptionsCodesTextsAndStates) {
  struct Case {
    const char* what;
    std::string text;
    KELDeviceX5::ConfigureXMLOption option;
    bool applied;
    KEL_Error status;
    const char* message;
    int loops;  // -1: not checked
  } cases[] = {
      {"whole configuration",
       configuration(kController,
                     "<loops><loop number='1' name='a'/><loop number='2' name='b'/>"
                     "</loops>"),
       KELDeviceX5::ConfigureRebuild, true, None, "", 2},
      {"no loopcontrollers", "<system/>", KELDeviceX5::ConfigureRebuild, false, KEL_FileError,
       "Could not find loopcontrollers node.", -1},
      {"no loopcontroller", "<system><loopcontrollers/></system>", KELDeviceX5::ConfigureRebuild,
       false, KEL_FileError, "Could not find loopcontroller node.", -1},
      {"no name", configuration("<loopcontroller type='Q85' ip='10.0.0.1'>", ""),
       KELDeviceX5::ConfigureRebuild, false, KEL_FileError,
       "Could not find controller type or name.", -1},
      {"no address", configuration("<loopcontroller type='Q85' name='d'>", ""),
       KELDeviceX5::ConfigureRebuild, false, KEL_FileError, "Could not find controller IP address.",
       -1},
      {"bad address", configuration("<loopcontroller type='Q85' name='d' ip='10.0.0'>", ""),
       KELDeviceX5::ConfigureExisting, false, KEL_FileError, "Error parsing IP address.", -1},
      {"another address", configuration("<loopcontroller type='Q85' name='d' ip='10.0.0.2'>", ""),
       KELDeviceX5::ConfigureRebuild, false, KEL_IdentityMismatch, "IP address mismatch.", -1},
      {"another address, any address allowed",
       configuration("<loopcontroller type='Q85' name='d' ip='10.0.0.2'>",
                     "<loops><loop number='2' name='b'/></loops>"),
       KELDeviceX5::ConfigureAnyAddress, true, None, "", 1},
      {"another type", configuration("<loopcontroller type='R36' name='d' ip='10.0.0.1'>", ""),
       KELDeviceX5::ConfigureRebuild, false, KEL_IdentityMismatch, "Device type mismatch.", -1},
      {"loop without number", configuration(kController, "<loops><loop name='x'/></loops>"),
       KELDeviceX5::ConfigureRebuild, false, KEL_InvalidLoop, "loop node missing loop number.", -1},
      {"loop above the count", configuration(kController, "<loops><loop number='3'/></loops>"),
       KELDeviceX5::ConfigureRebuild, false, KEL_InvalidLoop, "Invalid loop number.", -1},
      {"loop given twice",
       configuration(kController,
                     "<loops><loop number='1' name='a'/><loop number='1' name='b'/>"
                     "</loops>"),
       KELDeviceX5::ConfigureRebuild, false, KEL_FileError, "Error adding loop. Duplicate?", -1},
      {"existing loops only: one is missing",
       configuration(kController, "<loops><loop number='1' name='a'/></loops>"),
       KELDeviceX5::ConfigureExisting, false, KEL_InvalidLoop, "Loop number mismatch.", -1},
      {"database channels without count",
       configuration(kController, "", "<database><channels/></database>"),
       KELDeviceX5::ConfigureRebuild, false, KEL_ConfigurationError,
       "Error parsing database channels element.", -1},
      {"database count not a number",
       configuration(kController, "", "<database><channels count='ten'/></database>"),
       KELDeviceX5::ConfigureRebuild, false, KEL_ConfigurationError,
       "Error parsing database channels count.", -1},
      {"timeslice count not a number",
       configuration(kController, "",
                     "<timeslicedatabase><channels count='-1'/>"
                     "</timeslicedatabase>"),
       KELDeviceX5::ConfigureRebuild, false, KEL_ConfigurationError,
       "Error parsing database channels count.", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a device with one loop (the "existing" case
    // removes it first).
    device->ClearSubDevices();
    // With ConfigureExisting the device is left without loops, so a text that names loop 1 does
    // not match what is there. The other options get a loop to replace.
    if (c.option != KELDeviceX5::ConfigureExisting) {
      // The old loop has number 1. The case that allows any address names only loop 2 and ends
      // with one loop, which shows that a rebuild removes loops the text does not mention.
      ASSERT_TRUE(device->AddSubDevice(new KELLoop9Bit("old", 1, device.get(), nullptr), 0));
    }
    XMLNode node = XMLNode::parseString(c.text.c_str(), "system");
    ASSERT_FALSE(node.isEmpty());
    KEL_Return result;
    EXPECT_EQ(device->ConfigureXML(node, c.option, &result), c.applied);
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Message, c.message);
    // A refused text leaves the device started but not configured, even when the case before it
    // was applied.
    EXPECT_EQ(device->state(), c.applied ? KEL_ControllerConfigured : KEL_ControllerStarted);
    if (c.loops >= 0) {
      EXPECT_EQ(static_cast<int>(device->GetPresentSubDevices().size()), c.loops);
    }
  }
}

TEST_F(X5Configuration, StepsAreLoggedInOrder) {
  KEL_Return result;
  // The text has a timeslice database with a single channel and no loops, map or row database.
  ASSERT_TRUE(device->ConfigureXML(
      XMLNode::parseString(
          configuration(kController, "",
                        "<timeslicedatabase><channel name='a'/></timeslicedatabase>")
              .c_str(),
          "system"),
      KELDeviceX5::ConfigureRebuild, &result));
  std::vector<std::string> steps;
  // rfind with position 0 matches only at the start of the text. The prefix is 13 characters long,
  // blank included, so substr(13) leaves just the step, such as "1990".
  for (const std::string& text : texts(*device))
    if (text.rfind("ConfigureXML ", 0) == 0) steps.push_back(text.substr(13));
  const std::vector<std::string> expected = {"1990", "2117", "2153", "2188", "2197", "2202",
                                             "2230", "2233", "2301", "2322", "2330", "2381",
                                             "2402", "2448", "2472", "2493"};
  // The whole list is compared, so a missing, additional or reordered step fails the test.
  EXPECT_EQ(steps, expected);

  // From here on the scripted implementation answers with status 5. ConfigureXML still returns
  // true but puts KEL_FileError in the result and leaves the device unconfigured, so the return
  // value alone does not tell success: a caller has to read Status as well.
  Scripted::last().load()->status = 5;
  EXPECT_TRUE(device->ConfigureXML(XMLNode::parseString(configuration(kController, "").c_str()),
                                   KELDeviceX5::ConfigureRebuild, &result));
  EXPECT_EQ(result.Status, KEL_FileError);
  EXPECT_EQ(texts(*device).back(), "ConfigureXML 2500 Su: 1 st: 5");
  EXPECT_EQ(device->state(), KEL_ControllerStarted);
}

TEST_F(X5Configuration, StoredElementsAndDatabases) {
  const std::string text = configuration(
      kController, "",
      "<map><channel name='a' type='analog'/><channel name='b' type='digital'/></map>"
      "<timeslicedatabase><channel name='x'/><channel name='y'/><channels count='10'/>"
      "</timeslicedatabase><database><channels count='3'/></database>"
      "<calculations/><processes/><calculations/>");
  KEL_Return result;
  ASSERT_TRUE(device->ConfigureXML(XMLNode::parseString(text.c_str()),
                                   KELDeviceX5::ConfigureRebuild, &result));
  EXPECT_EQ(device->mapChannels(), 2u);
  // Two channel elements and a count of 10 add up to 12 channels.
  EXPECT_EQ(device->timesliceChannels(), 12u);
  EXPECT_TRUE(device->hasTimesliceDatabase());
  EXPECT_EQ(device->databaseChannels(), 3u);
  // Two calculations elements and one processes element are counted together.
  EXPECT_EQ(device->calculationsAndProcesses(), 3u);

  // Buffers beyond the limit are refused instead of allocated.
  KELDeviceX5::SetDatabaseMemoryLimit(5000 * 4 * 11);
  EXPECT_FALSE(device->ConfigureXML(XMLNode::parseString(text.c_str()),
                                    KELDeviceX5::ConfigureRebuild, &result));
  EXPECT_EQ(result.Status, KEL_AllocationFailed);
  // The reason comes as a string in Data here, so the type and the pointer are checked before the
  // text is compared.
  EXPECT_EQ(result.DataType, KEL_DataString);
  ASSERT_NE(result.Data, nullptr);
  EXPECT_STREQ(static_cast<const char*>(result.Data), "Out of memory for TS DB.");
  EXPECT_EQ(texts(*device).back(), "ConfigureXML 2387");
  // The first call had created a timeslice database. After the refused one there is none, so a
  // failed allocation does not bring the earlier database back.
  EXPECT_FALSE(device->hasTimesliceDatabase());
  EXPECT_EQ(device->timesliceChannels(), 0u);
  EXPECT_EQ(device->state(), KEL_ControllerStarted);
}

TEST_F(X5Configuration, BufferModeAndStoppedDevices) {
  const std::string text = configuration(kController, "");
  KEL_Return result;
  // Buffer mode refuses the text whatever it contains, and the same message goes into both the
  // result and the event log.
  device->setBufferMode(true);
  EXPECT_FALSE(device->ConfigureXML(text.c_str(), KELDeviceX5::ConfigureRebuild, &result));
  EXPECT_EQ(result.Status, KEL_ConfigurationError);
  EXPECT_EQ(result.Message, "Can not ConfigureXML in buffer mode.");
  EXPECT_EQ(texts(*device).back(), "Can not ConfigureXML in buffer mode.");
  device->setBufferMode(false);

  device->Shutdown();
  KEL_Return untouched;
  // 99 marks the result as unwritten. A device that has been shut down returns false without
  // touching it, so a caller cannot take a reason from Status and should initialise it before the
  // call.
  untouched.Status = static_cast<KEL_Error>(99);
  EXPECT_FALSE(device->ConfigureXML(XMLNode::parseString(text.c_str()),
                                    KELDeviceX5::ConfigureRebuild, &untouched));
  EXPECT_EQ(untouched.Status, 99);
}

TEST_F(X5Configuration, TheSameTextTwiceOnThisDeviceIsSkipped) {
  // The role is changed between Shutdown and StartUp, so the device starts up as this device.
  device->Shutdown();
  device->setThisDevice(true);
  ASSERT_TRUE(device->StartUp());
  const std::string text = configuration(kController, "<loops><loop number='1' name='a'/></loops>");
  KEL_Return result;
  ASSERT_TRUE(device->ConfigureXML(text.c_str(), KELDeviceX5::ConfigureRebuild, &result));
  EXPECT_EQ(result.Status, None);
  // The answer says which it was: a host tells by it whether the loops it
  // ran were kept.
  EXPECT_EQ(result.Message, "Initial system configuration.");
  // Kept for the end of the test, where the same text has to give the same hash after a restart.
  const uint32_t hash = device->configurationHash();
  EXPECT_NE(hash, 0u);
  // Counts the calls that reach the implementation, which tells an applied text from a skipped one
  // better than the status does: both report None.
  const int applied = Scripted::last().load()->count("ConfigureXML");
  EXPECT_EQ(applied, 1);

  ASSERT_TRUE(device->ConfigureXML(text.c_str(), KELDeviceX5::ConfigureRebuild, &result));
  EXPECT_EQ(texts(*device).back(), "System configuration unchanged.");
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(result.Message, "System configuration unchanged.");
  // Still 1: the unchanged text was answered without calling the implementation.
  EXPECT_EQ(Scripted::last().load()->count("ConfigureXML"), 1);

  // Another text rebuilds the loops, and says so.
  const std::string other =
      configuration(kController, "<loops><loop number='1' name='b'/></loops>");
  ASSERT_TRUE(device->ConfigureXML(other.c_str(), KELDeviceX5::ConfigureRebuild, &result));
  EXPECT_EQ(result.Message, "Changing system configuration.");
  EXPECT_EQ(Scripted::last().load()->count("ConfigureXML"), 2);
  // The first text counts as a change again once another has been applied in between, so a text is
  // compared with the current configuration and not with all earlier ones.
  ASSERT_TRUE(device->ConfigureXML(text.c_str(), KELDeviceX5::ConfigureRebuild, &result));
  EXPECT_EQ(result.Message, "Changing system configuration.");

  // A shut-down device forgets it, and applies the text in full.
  device->Shutdown();
  EXPECT_EQ(device->configurationHash(), 0u);
  ASSERT_TRUE(device->StartUp());
  ASSERT_TRUE(device->ConfigureXML(text.c_str(), KELDeviceX5::ConfigureRebuild, &result));
  EXPECT_EQ(result.Message, "Initial system configuration.");
  // One call each for the first text, the other text, the return to the first and the full
  // application after the restart; the skipped repeat adds none.
  EXPECT_EQ(Scripted::last().load()->count("ConfigureXML"), 4);
  EXPECT_EQ(device->configurationHash(), hash);

  KEL_Return bad;
  // The parse error is printed to standard output, so capturing has to begin before the call.
  testsupport::captureStdout();
  EXPECT_FALSE(
      device->ConfigureXML("<system><loopcontrollers>", KELDeviceX5::ConfigureRebuild, &bad));
  const std::string out = testsupport::capturedStdout();
  EXPECT_NE(out.find("Error parsing XML: "), std::string::npos) << out;
  EXPECT_EQ(bad.Status, KEL_ConfigurationError);
  EXPECT_FALSE(bad.Message.empty());
  // A text that cannot be parsed sets the hash to 0, as a shutdown does, although a good
  // configuration had been applied just before.
  EXPECT_EQ(device->configurationHash(), 0u);
}

}  // namespace x5configurationtest_cpp
