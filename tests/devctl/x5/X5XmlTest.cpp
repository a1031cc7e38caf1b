// The device written back as XML, read by another XML reader (python3's
// xml.etree) and by the device information reader of a fresh device.
#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "Eventually.h"
#include "KELDeviceX5.h"
#include "KELProgramIdentity.h"
#include "KELRPCHost.h"
#include "X5TestSupport.h"
#include "XMLNode.h"
#include "osi/osiSocket.h"

namespace x5xmltest_cpp {

using x5test::TestX5;

namespace {

// What the device answers, as a host's description of it would hold it.
const char kDescription[] =
    "<system>"
    "<loopcontrollers>"
    "<loopcontroller type='Q85' name='dev' ip='10.0.0.1' sn='0000004660' baseboardsn='0000000042'"
    " mac='02:4b:45:4c:52:34' netmask='255.255.0.0' ipmode='StaticIPv4'>"
    "<ipconfiguration><gateway>10.0.0.254</gateway><syslog>10.0.0.253</syslog></ipconfiguration>"
    "<versions><firmware>"
    "<firmware type='os'><name>Linux</name><version>2.6.30.1</version><timestamp>1234</timestamp>"
    "</firmware>"
    "<firmware type='rtp'><version>1.2.3.4</version><timestamp>99</timestamp></firmware>"
    "<firmware type='fpga'><version>5.6.7.8</version></firmware>"
    "<firmware type='fpga2'><version>9.10.11.12</version></firmware>"
    "</firmware><hardware><hardware><version>3</version></hardware></hardware></versions>"
    "<loops><loop number='1' name='one'><boards><board type='W5' name='w' address='2'/></boards>"
    "</loop><loop number='2' name='two'/></loops>"
    "<hosts><host ip='10.0.0.9' name='console'/></hosts>"
    "</loopcontroller>"
    "</loopcontrollers>"
    "<map><channel name='a' type='analog'/><channel name='b' type='digital'/></map>"
    "</system>";

// Builds the path system/loopcontrollers/loopcontroller around the element, the shape the device's
// own reader is given. The text is requested unformatted, because AFreshDeviceRebuildsTheSameTree
// cuts it by tag length and stray whitespace would break the cut.
std::string written(const KELDeviceX5& device, int level) {
  XMLNode system = XMLNode::createXMLTopNode("system");
  XMLNode element = system.addChild("loopcontrollers").addChild("loopcontroller");
  device.toXML(&element, level);
  return system.createXMLString(false);
}

// Facts python3 reads from the text, one per line (the script is in
// X5_SCRIPT).
std::string pythonFacts(const std::string& text) {
  // The process id keeps test processes running side by side from overwriting each other's file.
  const std::string path = ::testing::TempDir() + "x5_toxml_" + std::to_string(getpid()) + ".xml";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // python3 opens the file.
  std::ofstream(path) << text;
  std::string out;
  // The shell expands X5_SCRIPT inside double quotes and does not parse the result again, so the
  // script's own quotes and parentheses survive. Stderr is merged in, so a python traceback shows
  // up in the failed comparison. If popen fails, the text returned is empty.
  FILE* p =
      popen((std::string(OSTRO_PYTHON) + " -c \"$X5_SCRIPT\" " + path + " 2>&1").c_str(), "r");
  if (p) {
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // Waits for python3 to exit, so the file is not removed while it is still being read.
    pclose(p);
  }
  std::remove(path.c_str());
  return out;
}

class X5Xml : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("X5_SCRIPT", kScript, 1);
    device = std::make_unique<TestX5>("10.0.0.1", "dev", KEL_Q85, 2, nullptr, nullptr);
    // Accounts for the localhost=true that the level test expects among the attributes.
    device->setThisDevice(true);
    // Gives the device its serial number, 0000004660, which later decides which loopcontroller
    // element counts as its own. The assertion below is fatal, so a failed load keeps the test
    // body from running.
    KEL_Return result = device->ProcessDeviceInformation(kDescription);
    ASSERT_EQ(result.Status, None) << result.Message;
  }

  // Attributes are sorted, so their order in the text does not matter, while the children of
  // ipconfiguration print in document order and are checked in it. Absent parts still give a line:
  // without versions the output is "firmware " with a trailing space and "hardware None". A
  // missing ipconfiguration raises an exception instead.
  static constexpr const char* kScript =
      "import sys, xml.etree.ElementTree as ET\n"
      "root = ET.parse(sys.argv[1]).getroot()\n"
      "lc = root.find('loopcontrollers/loopcontroller')\n"
      "ip = lc.find('ipconfiguration')\n"
      "print('attributes', ' '.join('%s=%s' % kv for kv in sorted(lc.attrib.items())))\n"
      "print('ipconfiguration', ' '.join('%s=%s' % (c.tag, c.text) for c in ip))\n"
      "fw = lc.findall('versions/firmware/firmware')\n"
      "print('firmware', ' '.join('%s:%s' % (f.get('type'), f.findtext('version')) for f in fw))\n"
      "print('hardware', lc.findtext('versions/hardware/hardware/version'))\n"
      "print('loops', ' '.join(l.get('number') for l in lc.findall('loops/loop')))\n"
      "print('hosts', ' '.join(h.get('ip') for h in lc.findall('hosts/host')))\n"
      "print('map', len(root.findall('map/channel')))\n";

  // Declared before the device so that it is built first and destroyed last; the scripted
  // factories are in place for the device's whole life.
  x5test::ScriptedImplementations implementations;
  std::unique_ptr<TestX5> device;
};

}  // namespace

// Shows what each level adds: 1 gives attributes, addresses and hosts, 3 adds versions and loops,
// and -1 adds the channel map, found under the system root and not inside the loopcontroller.
TEST_F(X5Xml, LevelsAsAnotherReaderSeesThem) {
  const std::string attributes =
      "attributes baseboardsn=0000000042 ip=10.0.0.1 localhost=true mac=02:4b:45:4c:52:34 "
      "name=dev program=RUN sn=0000004660 type=Q85\n";
  // Mode, address and netmask arrive as attributes in kDescription but are written as child
  // elements. Syslog comes before gateway here although the description lists them the other way
  // round.
  const std::string ipconfiguration =
      "ipconfiguration mode=StaticIPv4 ip=10.0.0.1 netmask=255.255.0.0 syslog=10.0.0.253 "
      "gateway=10.0.0.254\n";
  const std::string versions =
      "firmware os:2.6.30.1 rtp:1.2.3.4 fpga:5.6.7.8 fpga2:9.10.11.12\nhardware 3\n";
  struct Case {
    int level;
    std::string expected;
  } cases[] = {
      {1,
       attributes + ipconfiguration + "firmware \nhardware None\nloops \nhosts 10.0.0.9\nmap 0\n"},
      {3, attributes + ipconfiguration + versions + "loops 1 2\nhosts 10.0.0.9\nmap 0\n"},
      {-1, attributes + ipconfiguration + versions + "loops 1 2\nhosts 10.0.0.9\nmap 2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // The run of this program: unique to it, the same in every description.
    std::string facts = pythonFacts(written(*device, c.level));
    // The trailing space is part of the match and can be relied on, because in sorted order "sn"
    // follows "program". It also stops a shorter identity from matching the start of a longer one.
    const std::string run = "program=" + KELThisProgramIdentity() + " ";
    const size_t at = facts.find(run);
    // Has to be fatal: replace() throws when given npos as its position.
    ASSERT_NE(at, std::string::npos) << facts;
    facts.replace(at, run.size(), "program=RUN ");
    EXPECT_EQ(facts, c.expected);
  }
}

TEST_F(X5Xml, AFreshDeviceRebuildsTheSameTree) {
  // Level -1 is needed so that the map is compared too. The slice below starts after the 8
  // characters of the opening tag and is 17 shorter than the text, both tags together: 117
  // characters would leave the 100 in between, holding the loopcontrollers and the map.
  const std::string text = written(*device, -1);
  // An announce answers the description itself; a discovery answers the
  // device's base description with the device under its host.
  const std::string element = text.substr(std::string("<system>").size(),
                                          text.size() - std::string("<system></system>").size());
  const struct {
    const char* what;
    std::string text;
  } answers[] = {
      {"announce", text},
      {"discovery", "<system><hosts><host ip=\"127.0.0.1\" name=\"www\" localhost=\"false\">" +
                        element + "</host></hosts></system>"},
  };
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.what);
    // A new device for each answer, so nothing learned from the announce can make the discovery
    // pass.
    TestX5 fresh("10.0.0.1", "dev", KEL_Q85, 2, nullptr, nullptr);
    fresh.setThisDevice(true);
    KEL_Return result = fresh.ProcessDeviceInformation(answer.text.c_str());
    ASSERT_EQ(result.Status, None) << result.Message;
    // Boards learn their versions on their own threads: both trees settle.
    EXPECT_TRUE(testsupport::eventually([&] { return written(fresh, -1) == written(*device, -1); }))
        << written(fresh, -1) << "\n"
        << written(*device, -1);
    // The serial number '0000004660' read as a decimal number.
    EXPECT_EQ(fresh.deviceIDHash(), 4660u);
    EXPECT_EQ(fresh.subscribedHostCount(), 1u);
    // Loop number 1 and board address 2, as in kDescription. Fatal, since the next line
    // dereferences the board.
    ASSERT_NE(fresh.GetBoard(1, 2), nullptr);
    EXPECT_STREQ(fresh.GetBoard(1, 2)->deviceName(), "w");
  }
}

// The rows share the fixture's device, which already has serial number 4660. Rows with serial 1 or
// none are therefore refused although name and address match. The later rows carry 4660 again and
// get past that check only if the refused ones left the device's identity unchanged.
TEST_F(X5Xml, DeviceInformationErrors) {
  struct Case {
    const char* what;
    const char* text;
    KEL_Error status;
    // Null means the message is not compared and the parse error is looked for on stderr instead;
    // an empty string demands an empty message.
    const char* message;
  } cases[] = {
      {"not XML", "<system><loopcontrollers>", KEL_ConfigurationError, nullptr},
      {"no loopcontrollers", "<system/>", KEL_ConfigurationError, ""},
      {"another serial number",
       "<system><loopcontrollers><loopcontroller type='Q85' name='dev' ip='10.0.0.1'"
       " sn='0000000001'/></loopcontrollers></system>",
       KEL_ConfigurationError, "Could not find matching loop controller in XML."},
      {"missing serial number",
       "<system><loopcontrollers><loopcontroller type='Q85' name='dev' ip='10.0.0.1'/>"
       "</loopcontrollers></system>",
       KEL_ConfigurationError, "Could not find matching loop controller in XML."},
      {"another type",
       "<system><loopcontrollers><loopcontroller type='R36' name='dev' ip='10.0.0.1'"
       " sn='0000004660'/></loopcontrollers></system>",
       KEL_IdentityMismatch, "Device type mismatch."},
      {"loop without number",
       "<system><loopcontrollers><loopcontroller type='Q85' name='dev' ip='10.0.0.1'"
       " sn='0000004660'><loops><loop/></loops></loopcontroller></loopcontrollers></system>",
       KEL_InvalidLoop, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::captureStderr();
    KEL_Return result = device->ProcessDeviceInformation(c.text);
    // Read on every row, including those that ignore it, so that each capture started above is
    // also ended.
    const std::string err = testsupport::capturedStderr();
    EXPECT_EQ(result.Status, c.status);
    if (c.message)
      EXPECT_EQ(result.Message, c.message);
    else
      EXPECT_NE(err.find("Error parsing Announce XML: "), std::string::npos) << err;
  }
}

// These devices have no serial number yet, so several elements can qualify. In the first case only
// serial 2 has both the address and the name "dev". In the second no name fits, serials 1 and 2
// share the address, and the later one wins; serial 3 comes last but sits at another address.
TEST_F(X5Xml, WithoutAHashTheNameDecidesThenTheLastAddress) {
  struct Case {
    const char* what;
    const char* controllers;
    const char* serial;
  } cases[] = {
      {"address and name",
       "<loopcontroller type='Q85' name='other' ip='10.0.0.1' sn='0000000001'/>"
       "<loopcontroller type='Q85' name='dev' ip='10.0.0.1' sn='0000000002'/>"
       "<loopcontroller type='Q85' name='dev' ip='10.0.0.2' sn='0000000003'/>",
       "0000000002"},
      {"the last by address",
       "<loopcontroller type='Q85' name='a' ip='10.0.0.1' sn='0000000001'/>"
       "<loopcontroller type='Q85' name='b' ip='10.0.0.1' sn='0000000002'/>"
       "<loopcontroller type='Q85' name='c' ip='10.0.0.2' sn='0000000003'/>",
       "0000000002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestX5 fresh("10.0.0.1", "dev", KEL_Q85, 2, nullptr, nullptr);
    // The joined string is a temporary that lives until the end of this full statement, so the
    // pointer from c_str() stays valid during the call.
    KEL_Return result = fresh.ProcessDeviceInformation(
        (std::string("<system><loopcontrollers>") + c.controllers + "</loopcontrollers></system>")
            .c_str());
    EXPECT_EQ(result.Status, None) << result.Message;
    // Compared as text, so the leading zeros have to be kept.
    EXPECT_EQ(fresh.serialNumber(), c.serial);
  }
}

}  // namespace x5xmltest_cpp
