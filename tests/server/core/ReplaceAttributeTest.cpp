// Rewriting one IDevice attribute in the system description.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "EngineFixture.h"

namespace replaceattributetest_cpp {

namespace {

using namespace enginetest;

// Binary mode returns the bytes as stored, which the encoding and unchanged-file checks depend on.
// A file that cannot be opened reads as an empty string.
std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Holds a device at the top level, one nested in a group, a template with a {x} placeholder, and
// the single byte E9, which is é in ISO-8859-1 but not valid UTF-8 on its own.
const char* const kTuned =
    "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n"
    "<system type=\"simulation\">\n"
    "  <interpreter><devices>\n"
    "    <lifecycle name=\"pid1\" Kp=\"0.5\" label=\"caf\xE9\"/>\n"
    "    <group name=\"outer\"><lifecycle name=\"inner\"/></group>\n"
    "  </devices></interpreter>\n"
    "  <template name=\"t\"><channel name=\"{x}\" wire=\"analog_in_1\"/></template>\n"
    "</system>\n";

class ReplaceAttributeTest : public EngineFixture {
 protected:
  // Sets the path of the description without building anything from it.
  fs::path describe(const std::string& text) {
    const fs::path path = writeConfig(text);
    // Called for the path it records, which replaceXMLAttribute uses later and which outlasts the
    // reset. Error text is dropped, so a malformed description can be set up too.
    thrownText([&] { engineX5::initialize(path, nullptr); });
    resetEngineState();
    return path;
  }
};

// Makes <group> a known kind whose factory creates no devices. Being at namespace scope, it is
// registered before the tests run.
const interpreterdevice::kindregistration s_groupKind("group",
                                                      [](channels::channelTable&,
                                                         const std::string&,
                                                         const XMLNode&) { return idevicelist(); });

TEST_F(ReplaceAttributeTest, RewritesTheNamedDeviceAndKeepsDeclarationAndText) {
  const fs::path path = describe(kTuned);
  ASSERT_TRUE(engineX5::replaceXMLAttribute("pid1", "Kp", "1.25"));
  // Adds an attribute that was not there, to a device below a group, while the call before it
  // overwrites an existing one. Both results are checked at the end, so the second rewrite must
  // keep the first.
  ASSERT_TRUE(engineX5::replaceXMLAttribute("inner", "enabled", "true"));
  const std::string text = readAll(path);
  // rfind with position 0 tries only the start of the text, so this is a prefix test.
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<system", 0), 0u) << text;
  EXPECT_NE(text.find("caf\xE9"), std::string::npos);  // still one Latin-1 byte
  // The template stays as its author wrote it.
  EXPECT_NE(text.find("name=\"{x}\""), std::string::npos);

  XMLNode system = XMLNode::parseFile(path.c_str(), "system");
  XMLNode devices = system.getChildNode("interpreter").getChildNode("devices");
  EXPECT_STREQ(devices.getChildNode("lifecycle").getAttribute("Kp"), "1.25");
  EXPECT_STREQ(devices.getChildNode("group").getChildNode("lifecycle").getAttribute("enabled"),
               "true");
}

TEST_F(ReplaceAttributeTest, LeavesTheFileAloneWhenNothingIsChanged) {
  struct NoChangeCase {
    const char* text;
    const char* device;
    bool result;
  };
  // An absent device gives false, a description without an interpreter element gives true, and one
  // that is cut off gives false. In each case the file must stay identical byte for byte.
  const NoChangeCase cases[] = {
      {kTuned, "absent", false},
      {"<system type=\"simulation\"/>", "pid1", true},
      {"<system type=\"simulation\"><interpreter", "pid1", false},
  };
  for (const NoChangeCase& c : cases) {
    SCOPED_TRACE(c.text);
    const fs::path path = describe(c.text);
    EXPECT_EQ(engineX5::replaceXMLAttribute(c.device, "Kp", "9"), c.result);
    EXPECT_EQ(readAll(path), c.text);
  }
}

TEST_F(ReplaceAttributeTest, UtfEightDescriptionStaysUtfEight) {
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<system><interpreter><devices>"
      "<d name=\"n\" label=\"\xC3\xA9\xE2\x82\xAC\"/></devices></interpreter></system>";
  const fs::path path = describe(text);
  ASSERT_TRUE(engineX5::replaceXMLAttribute("n", "x", "1"));
  const std::string written = readAll(path);
  EXPECT_EQ(written.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
  // These are the UTF-8 bytes of é and €; converting the text to Latin-1 on the way would change
  // them.
  EXPECT_NE(written.find("\xC3\xA9\xE2\x82\xAC"), std::string::npos);
}

TEST_F(ReplaceAttributeTest, AKilledWriterLeavesTheOldOrTheNewFileNeverABrokenOne) {
  // Big enough that a write takes a while.
  std::string text =
      "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>\n<system type=\"simulation\">"
      "<interpreter><devices><lifecycle name=\"pid1\" Kp=\"start\"/>";
  // With pid1 this makes 2001 devices, the count checked after each kill.
  for (int i = 0; i < 2000; ++i) text += "<lifecycle name=\"other" + std::to_string(i) + "\"/>";
  text += "</devices></interpreter></system>\n";
  const fs::path path = describe(text);

  // The fixed seed repeats the same delays, though where a kill lands in a write still depends on
  // scheduling.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delayMicros(0, 30000);
  for (int round = 0; round < 25; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child rewrites without end and never returns into the test framework; only the
      // parent's kill stops it. Values such as v3_17 name the round and the write.
      for (unsigned n = 0;; ++n)
        engineX5::replaceXMLAttribute("pid1", "Kp",
                                      "v" + std::to_string(round) + "_" + std::to_string(n));
    }
    // Killing at a random moment is the point of this test.
    std::this_thread::sleep_for(std::chrono::microseconds(delayMicros(random)));
    kill(child, SIGKILL);
    int status = 0;
    // Waiting until the child is gone ensures that nobody is still writing when the file is
    // parsed.
    ASSERT_EQ(waitpid(child, &status, 0), child);

    XMLResults results;
    XMLNode system = XMLNode::parseFile(path.c_str(), "system", &results);
    ASSERT_EQ(results.error, eXMLErrorNone) << "round " << round;
    XMLNode devices = system.getChildNode("interpreter").getChildNode("devices");
    // A clean parse alone is not enough: the full count shows that no devices were lost.
    ASSERT_EQ(devices.nChildNode(), 2001) << "round " << round;
    const std::string value = devices.getChildNode(0).getAttribute("Kp");
    // "start" remains valid if no write has finished yet, and a value from an earlier round if
    // this round's child was killed before its first one.
    EXPECT_TRUE(value == "start" || value.rfind("v", 0) == 0) << value;
  }
}

}  // namespace

}  // namespace replaceattributetest_cpp
