/*
 * Checks the version filter table and the XML helpers, mostly against small files written for each
 * test. The table is static state: LoadVersionFilter fills it from a file and the Valid queries
 * read it, so it outlives a test unless DestroyVersionTable is called. The KELXML tests share no
 * such state; they parse a file or a string and check the node, the status or the thrown text that
 * comes back.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "KELXML.h"
#include "KEL_Return.h"
#include "TempDir.h"
#include "VersionCompatibility.h"

namespace xmltest_cpp {

namespace {

// Holds a temporary file with the given content for as long as the object lives. The destructor
// deletes the file, so the object must stay in scope while path() is in use.
class XmlFile {
 public:
  explicit XmlFile(const std::string& content) {
    path_ = testsupport::tempPattern("kelxml");
    // mkstemp creates the file and writes the final name into path_, which is why it gets a
    // writable pointer. Its descriptor is closed at once and the file is reopened by name.
    close(mkstemp(&path_[0]));
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before a parser opens it.
    std::ofstream(path_) << content;
  }
  ~XmlFile() { std::remove(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// The second device type spells its element and attribute names in a different case, and both must
// load. The last pair of board type 12 has no fpga element on purpose.
const char* kFilter = R"(<system><TOVCompatibility><version>
  <devicetype boardType="12">
    <compatible><device>3.1a</device><fpga>1.2.3</fpga></compatible>
    <compatible><device>3.2b</device><fpga>1.2.4</fpga></compatible>
    <compatible><device>9.9z</device></compatible>
  </devicetype>
  <DeviceType BOARDTYPE="241">
    <compatible><device>2.0</device><fpga>5.6.7</fpga></compatible>
  </DeviceType>
</version></TOVCompatibility></system>)";

class VersionTable : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so the next test starts without a table.
  void TearDown() override { VersionCompatibility::DestroyVersionTable(); }
};

}  // namespace

// "No filter" is an answer of its own, given for any input while no table is loaded. "Not listed"
// means that a table exists but holds no match.
TEST_F(VersionTable, NothingLoadedMeansNothingToCheckAgainst) {
  EXPECT_EQ(VersionCompatibility::ValidDeviceVersion(12, "3.1a"), KEL_VersionNoFilter);
  EXPECT_EQ(VersionCompatibility::ValidFPGAVersion(1, ""), KEL_VersionNoFilter);
  EXPECT_EQ(VersionCompatibility::ValidVersion(241, "2.0", "5.6.7"), KEL_VersionNoFilter);
}

TEST_F(VersionTable, ChecksAgainstTheLoadedPairs) {
  XmlFile file(kFilter);
  ASSERT_TRUE(VersionCompatibility::LoadVersionFilter(file.path()));
  // The last three columns are the device alone, the fpga alone and the two as a pair. In the
  // second row 3.1a and 1.2.4 are each listed for type 12 but in different pairs, so the pair is
  // refused. The row with 3.1A shows that version texts, unlike element names, are compared with
  // their case.
  struct Case {
    int type;
    const char* device;
    const char* fpga;
    KELVersionState device_, fpga_, both;
  } cases[] = {
      {12, "3.1a", "1.2.3", KEL_VersionListed, KEL_VersionListed, KEL_VersionListed},
      {12, "3.1a", "1.2.4", KEL_VersionListed, KEL_VersionListed, KEL_VersionNotListed},
      {12, "3.1A", "1.2.9", KEL_VersionNotListed, KEL_VersionNotListed, KEL_VersionNotListed},
      {13, "3.1a", "1.2.3", KEL_VersionNotListed, KEL_VersionNotListed, KEL_VersionNotListed},
      {241, "2.0", "5.6.7", KEL_VersionListed, KEL_VersionListed, KEL_VersionListed},
      // The pair without "fpga" matches nothing, not even its own device text.
      {12, "9.9z", "", KEL_VersionNotListed, KEL_VersionNotListed, KEL_VersionNotListed},
      {12, "", "", KEL_VersionNotListed, KEL_VersionNotListed, KEL_VersionNotListed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + " " + c.device + " " + c.fpga);
    EXPECT_EQ(VersionCompatibility::ValidDeviceVersion(c.type, c.device), c.device_);
    EXPECT_EQ(VersionCompatibility::ValidFPGAVersion(c.type, c.fpga), c.fpga_);
    EXPECT_EQ(VersionCompatibility::ValidVersion(c.type, c.device, c.fpga), c.both);
  }
}

TEST_F(VersionTable, RootElementFormAndReloadReplaceTheTable) {
  XmlFile first(kFilter);
  ASSERT_TRUE(VersionCompatibility::LoadVersionFilter(first.path()));
  // Here the filter is the root element itself, with no system element around it.
  XmlFile second(
      "<tovcompatibility><version><devicetype boardType='5'>"
      "<compatible><device>1.0</device><fpga>0.0.1</fpga></compatible>"
      "</devicetype></version></tovcompatibility>");
  ASSERT_TRUE(VersionCompatibility::LoadVersionFilter(second.path()));
  EXPECT_EQ(VersionCompatibility::ValidVersion(5, "1.0", "0.0.1"), KEL_VersionListed);
  // A second load replaces the table instead of adding to it, so the pairs of the first file are
  // gone.
  EXPECT_EQ(VersionCompatibility::ValidVersion(12, "3.1a", "1.2.3"), KEL_VersionNotListed);
}

TEST_F(VersionTable, FilesWithoutAFilterLeaveTheTableAsItWas) {
  XmlFile good(kFilter);
  ASSERT_TRUE(VersionCompatibility::LoadVersionFilter(good.path()));
  const char* bad[] = {
      "<system><other/></system>",
      "<system><tovcompatibility/></system>",
      "<tovcompatibility><notversion/></tovcompatibility>",
      "<unrelated/>",
      "<system><tovcompatibility><version>",  // cannot be parsed
  };
  for (const char* text : bad) {
    XmlFile file(text);
    EXPECT_FALSE(VersionCompatibility::LoadVersionFilter(file.path())) << text;
    // The earlier table must still answer after each failed load, so a loader may not give it up
    // before the new file has proved usable.
    EXPECT_EQ(VersionCompatibility::ValidVersion(12, "3.1a", "1.2.3"), KEL_VersionListed) << text;
  }
  EXPECT_FALSE(VersionCompatibility::LoadVersionFilter("/nonexistent/filter.xml"));
}

TEST_F(VersionTable, EntriesThatDoNotFitAreLeftOut) {
  // Fifty characters are one too many for a device text; the same text less its first character,
  // 49 long, is accepted. A bad entry is skipped by itself and the load still succeeds.
  std::string tooLong(50, '7');
  XmlFile file(
      "<tovcompatibility><version>"
      "<devicetype><compatible><device>1</device><fpga>1</fpga></compatible></devicetype>"
      "<devicetype boardType='x3'><compatible><device>1</device><fpga>1</fpga></compatible>"
      "</devicetype>"
      "<devicetype boardType='3'><compatible><device>" +
      tooLong + "</device><fpga>1</fpga></compatible>" + "<compatible><device>" +
      tooLong.substr(1) + "</device><fpga>1</fpga></compatible>" +
      "<compatible><device></device><fpga>1</fpga></compatible>"
      "</devicetype></version></tovcompatibility>");
  ASSERT_TRUE(VersionCompatibility::LoadVersionFilter(file.path()));
  EXPECT_EQ(VersionCompatibility::ValidDeviceVersion(3, tooLong.c_str()), KEL_VersionNotListed);
  EXPECT_EQ(VersionCompatibility::ValidDeviceVersion(3, tooLong.substr(1).c_str()),
            KEL_VersionListed);
  EXPECT_EQ(VersionCompatibility::ValidDeviceVersion(3, ""), KEL_VersionNotListed);
  // The device types with a missing or non-numeric boardType must be dropped. Had they been filed
  // under 0, as a failed number conversion often gives, this query would find them.
  EXPECT_EQ(VersionCompatibility::ValidDeviceVersion(0, "1"), KEL_VersionNotListed);
}

TEST(KELXML, ParseFileGivesTheSystemElementOrStatus5WithTheParserText) {
  XmlFile good("<root><system type='vantor'/></root>");
  KEL_Return r;
  // Set to another value first, so that None afterwards proves that parseFile wrote the status.
  r.Status = KEL_Pending;
  XMLNode s = KELXML::parseFile(good.path(), &r);
  EXPECT_EQ(r.Status, None);
  EXPECT_STREQ(s.getAttribute("type"), "vantor");

  struct Case {
    const char* content;  // null: no file at all
    const char* text;
  } cases[] = {
      {"<system><a></system>", "Missing end tag"},
      {"<root><other/></root>", "First Tag not found"},
      {nullptr, "Error opening file"},
  };
  for (const Case& c : cases) {
    // The row without content still creates a file, but the call below is given a path that does
    // not exist.
    XmlFile file(c.content ? c.content : "");
    KEL_Return bad;
    XMLNode n = KELXML::parseFile(c.content ? file.path() : "/nonexistent/system.xml", &bad);
    EXPECT_TRUE(n.isEmpty()) << c.text;
    EXPECT_EQ(bad.Status, KEL_FileError) << c.text;
    EXPECT_EQ(bad.Message, c.text);
  }
  // The result pointer may be null; the empty node is then the only sign of failure.
  EXPECT_TRUE(KELXML::parseFile("/nonexistent/system.xml", nullptr).isEmpty());
}

TEST(KELXML, RemoveCommentsClearsThreeLevelsOnly) {
  XMLNode top = XMLNode::parseString(
      "<a><!--0--><b><!--1--><c><!--2--><d><!--3--><e><!--4--></e></d></c></b></a>");
  XMLNode same = KELXML::removeComments(top);
  // The node passed in is changed in place and returned, so top and same are one node.
  EXPECT_EQ(same, top);
  XMLNode b = top.getChildNode("b");
  XMLNode c = b.getChildNode("c");
  XMLNode d = c.getChildNode("d");
  EXPECT_EQ(top.nClear(), 0);
  EXPECT_EQ(b.nClear(), 0);
  EXPECT_EQ(c.nClear(), 0);
  // Clearing covers the given node and two levels below it. From d, the fourth level, the comments
  // stay.
  EXPECT_EQ(d.nClear(), 1);
  EXPECT_EQ(d.getChildNode("e").nClear(), 1);
}

TEST(KELXML, BooleanAttributeTakesOnlyTheThreeTexts) {
  for (const char* yes : {"TRUE", "true", "1"}) EXPECT_TRUE(KELXML::GetBooleanXMLAttribute(yes));
  // The whole text is compared, without trimming or case folding: "10" is not taken for "1", and
  // neither is " 1".
  for (const char* no : {"True", "yes", "10", " 1", "", "false"})
    EXPECT_FALSE(KELXML::GetBooleanXMLAttribute(no)) << no;
  EXPECT_FALSE(KELXML::GetBooleanXMLAttribute(nullptr));
}

TEST(KELXML, GetNodeSearchesDepthFirstWithExactNames) {
  XmlFile file(
      "<top><x id='1'><target id='deep'/></x><target id='shallow'/><TARGET id='case'/></top>");
  XMLNode found;
  ASSERT_TRUE(KELXML::GetNode(file.path(), "target", &found));
  // The first match in document order wins: the target inside x is reached before the one nearer
  // the root, because x comes first.
  EXPECT_STREQ(found.getAttribute("id"), "deep");
  // The root element itself can be the result.
  ASSERT_TRUE(KELXML::GetNode(file.path(), "top", &found));
  EXPECT_STREQ(found.getName(), "top");
  EXPECT_FALSE(KELXML::GetNode(file.path(), "Target", &found));
  XmlFile broken("<top>");
  EXPECT_FALSE(KELXML::GetNode(broken.path(), "top", &found));
}

TEST(KELXML, GetXMLValueReadsOrThrowsItsText) {
  XMLNode p = XMLNode::parseString(
      "<params><gain><low value='2.5'/><high value='17'/><bad "
      "value='abc'/><none/></gain></params>");
  EXPECT_TRUE(KELXML::XMLValueExists(p, "gain", "low"));
  // Names are matched here without regard to case, unlike in GetNode.
  EXPECT_TRUE(KELXML::XMLValueExists(p, "GAIN", "LOW"));
  EXPECT_FALSE(KELXML::XMLValueExists(p, "gain", "mid"));
  EXPECT_FALSE(KELXML::XMLValueExists(p, "offset", "low"));

  float f = 0;
  int i = 0;
  KELXML::GetXMLValue(p, "gain", "low", &i, &f);
  EXPECT_FLOAT_EQ(f, 2.5f);
  // With no float pointer the value is read into the int instead.
  KELXML::GetXMLValue(p, "gain", "high", &i, nullptr);
  EXPECT_EQ(i, 17);

  // Each row fails one step further along: no child, no grandchild, no value attribute, and a
  // value that is not a number. The message names the path from the innermost part outwards.
  struct Case {
    const char* child;
    const char* grandchild;
    const char* text;
  } cases[] = {
      {"offset", "low", "XML error : Could not locate 'offset' node of 'params' node"},
      {"gain", "mid", "XML error : Could not locate 'mid' node in 'gain' node of 'params' node"},
      {"gain", "none",
       "XML error : Could not locate 'value' attribute in 'none' node in 'gain' node of 'params' "
       "node"},
      {"gain", "bad",
       "XML error : Could not process 'value' attribute in 'bad' node in 'gain' node of 'params' "
       "node"},
  };
  for (const Case& c : cases) {
    try {
      KELXML::GetXMLValue(p, c.child, c.grandchild, &i, &f);
      ADD_FAILURE() << "no throw for " << c.grandchild;
    } catch (const char* text) {
      EXPECT_STREQ(text, c.text);
    }
  }
  // A long name is cut to the 599 characters of the text buffer.
  std::string longName(700, 'n');
  try {
    KELXML::GetXMLValue(p, longName.c_str(), "x", &i, nullptr);
    ADD_FAILURE();
  } catch (const char* text) {
    EXPECT_EQ(std::string(text).size(), 599u);
  }
}

}  // namespace xmltest_cpp
