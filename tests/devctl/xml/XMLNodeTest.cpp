/*
 * Exercises the XML tree through its node handle: parsing with or without a wanted tag, lookup by
 * name and by index, error codes and positions, the nesting limit, editing, and writing out and
 * reading back. A failed parse yields an empty node and leaves its code in the XMLResults passed
 * by pointer; a lookup that runs out yields an empty node or null. The tests build their own
 * documents and share no state, so their order does not matter.
 */
#include "XMLNode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"

namespace xmlnodetest_cpp {

TEST(XMLNode, NamesMatchWithoutCaseValuesExactly) {
  XMLResults r;
  XMLNode sys = XMLNode::parseString(
      "<System Type='simulation'><Channel name='a'/><channel name='B'/><x/></System>", "system",
      &r);
  ASSERT_EQ(r.error, eXMLErrorNone);
  ASSERT_FALSE(sys.isEmpty());
  EXPECT_STREQ(sys.getAttribute("TYPE"), "simulation");
  EXPECT_EQ(sys.nChildNode("channel"), 2);
  EXPECT_EQ(sys.nChildNode(), 3);
  EXPECT_STREQ(sys.getChildNode("CHANNEL", 1).getAttribute("name"), "B");
  EXPECT_EQ(sys.getAttribute("missing"), nullptr);
  // The lookup advances this position through the pointer, so it has to start at 0. The third call
  // finds no further channel and returns an empty node, which ends the loop.
  int it = 0;
  int found = 0;
  while (!sys.getChildNode("channel", &it).isEmpty()) ++found;
  EXPECT_EQ(found, 2);
}

// The sibling walk sees what the index walk sees: element children only (not
// text or comments), names matched without regard to case, document order.
TEST(XMLNode, SiblingWalkMatchesTheIndexWalk) {
  // The channel with n='x' is a grandchild and would appear if a walk descended; channels would
  // appear under channel if names matched by prefix.
  const char* const text =
      "<root>t<Channel n='1'/><!-- c --><other n='2'><channel n='x'/></other>"
      "<CHANNEL n='3'/>tail<channels n='4'/><channel n='5'/></root>";
  struct Case {
    const char* name;      // null: every element
    const char* expected;  // the n attributes met, in order
  } cases[] = {
      {nullptr, "1 2 3 4 5"}, {"channel", "1 3 5"}, {"cHaNnEl", "1 3 5"},
      {"channels", "4"},      {"other", "2"},       {"missing", ""},
  };
  XMLNode root = XMLNode::parseString(text);
  ASSERT_FALSE(root.isEmpty());
  for (const Case& c : cases) {
    const std::string what = c.name ? c.name : "(any)";
    std::string walked;
    for (XMLNode n = root.firstChild(c.name); !n.isEmpty(); n = n.nextSibling(c.name))
      walked += std::string(walked.empty() ? "" : " ") + n.getAttribute("n");
    EXPECT_EQ(walked, c.expected) << what;
    std::string indexed;
    const int count = c.name ? root.nChildNode(c.name) : root.nChildNode();
    for (int i = 0; i < count; ++i)
      indexed += std::string(indexed.empty() ? "" : " ") +
                 (c.name ? root.getChildNode(c.name, i) : root.getChildNode(i)).getAttribute("n");
    EXPECT_EQ(walked, indexed) << what;
  }
  // The walk ends at the last sibling and never climbs; nothing from empty.
  EXPECT_TRUE(root.nextSibling().isEmpty());
  // Starts from the channel with n='x', the only child of other. Its parent does have later
  // siblings, so a walk that climbed would return CHANNEL here.
  EXPECT_TRUE(root.firstChild("other").firstChild().nextSibling().isEmpty());
  EXPECT_TRUE(XMLNode().firstChild().isEmpty());
  EXPECT_TRUE(XMLNode().nextSibling("channel").isEmpty());
}

TEST(XMLNode, TagFoundAsRootOrFirstLevelChildOnly) {
  struct Case {
    const char* text;
    const char* tag;
    XMLError error;
  } cases[] = {
      {"<system/>", "system", eXMLErrorNone},
      {"<root><system/></root>", "system", eXMLErrorNone},
      {"<root><a><system/></a></root>", "system", eXMLErrorFirstTagNotFound},
      {"<system>", "system", eXMLErrorMissingEndTag},
      {"", "system", eXMLErrorEmpty},
  };
  for (const auto& c : cases) {
    XMLResults r;
    XMLNode n = XMLNode::parseString(c.text, c.tag, &r);
    EXPECT_EQ(r.error, c.error) << c.text;
    EXPECT_EQ(n.isEmpty(), c.error != eXMLErrorNone) << c.text;
  }
}

TEST(XMLNode, ErrorPositionIsReported) {
  XMLResults r;
  XMLNode::parseString("<a>\n<b>\n</c></a>", nullptr, &r);
  EXPECT_NE(r.error, eXMLErrorNone);
  EXPECT_EQ(r.nLine, 3);
}

// Nesting a deep walk of the tree could not survive is refused at the parse,
// where the deepest element is; siblings, text and comments add no depth.
TEST(XMLNode, DocumentsNestedTooDeeplyAreRefused) {
  // The deepest element is the <b/> in the innermost <a>, so n levels nest n + 1 deep. One newline
  // per level puts the k-th <a> on line k.
  auto nested = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "<a><!-- c --><b/>t\n";
    for (int i = 0; i < levels; ++i) text += "</a>";
    return text;
  };
  XMLResults r;
  // The largest document accepted: maxDepth - 1 levels of <a> put the last <b/> exactly at
  // maxDepth.
  XMLNode top = XMLNode::parseString(nested(XMLNode::maxDepth - 1).c_str(), nullptr, &r);
  EXPECT_EQ(r.error, eXMLErrorNone);
  EXPECT_FALSE(top.isEmpty());

  XMLNode deep = XMLNode::parseString(nested(XMLNode::maxDepth).c_str(), nullptr, &r);
  EXPECT_EQ(r.error, eXMLErrorNestedTooDeep);
  EXPECT_TRUE(deep.isEmpty());
  EXPECT_EQ(r.nLine, XMLNode::maxDepth);  // the <b/> below the deepest <a>
  EXPECT_STREQ(XMLNode::getError(r.error), "Elements nested too deeply");

  XMLNode::parseString(nested(200000).c_str(), "a", &r);
  EXPECT_EQ(r.error, eXMLErrorNestedTooDeep);
}

TEST(XMLNode, EditCopyAndWrite) {
  XMLNode top = XMLNode::createXMLTopNode("system");
  XMLNode ch = top.addChild("channel");
  ch.addAttribute("name", "x&y");
  // The value comes first, then the name; an attribute not there yet is added.
  ch.updateAttribute("2", "value");
  // The third argument finds the attribute, without regard to case. The null new name keeps the
  // stored spelling, so the text below has value="3", not VALUE.
  ch.updateAttribute("3", nullptr, "VALUE");
  EXPECT_STREQ(ch.getAttribute("value"), "3");

  // Unlike ch, which edits the tree under top, a deep copy has nodes of its own.
  XMLNode copy = top.deepCopy();
  copy.getChildNode("channel").updateAttribute("changed", "name");
  EXPECT_STREQ(ch.getAttribute("name"), "x&y");

  XMLNode other = XMLNode::parseString("<t><k/></t>");
  XMLNode added = top.addChild(other.getChildNode(0), 0);
  EXPECT_STREQ(top.getChildNode(0).getName(), "k");
  EXPECT_STREQ(added.getName(), "k");
  // Takes the node itself out of its parent, not just its contents: the children of top drop from
  // two to one.
  added.deleteNodeContent();
  EXPECT_EQ(top.nChildNode(), 1);

  std::string text = top.createXMLString(false);
  EXPECT_EQ(text, "<system><channel name=\"x&amp;y\" value=\"3\"/></system>");

  const testsupport::TempDir dir("xmlnode-test");
  const auto path = dir.path() / "xmlnode_test.xml";
  ASSERT_EQ(top.writeToFile(path.c_str()), eXMLErrorNone);
  XMLNode back = XMLNode::parseFile(path.c_str(), "system");
  EXPECT_STREQ(back.getChildNode("channel").getAttribute("name"), "x&y");
}

TEST(XMLNode, CommentsAndText) {
  XMLNode n = XMLNode::parseString("<a><!-- one -->text<!-- two --><b/></a>");
  EXPECT_EQ(n.nClear(), 2);
  // Later comments move down, so the second one is now at index 0.
  n.deleteClear(0);
  EXPECT_EQ(n.nClear(), 1);
  EXPECT_STREQ(n.getClear(0), " two ");
  EXPECT_STREQ(n.getText(), "text");
  EXPECT_EQ(n.getChildNode("b").getText(), nullptr);
}

TEST(XMLNode, HandleKeepsDocumentAlive) {
  XMLNode child;
  {
    XMLNode root = XMLNode::parseString("<a><b x='1'/></a>");
    // The root handle dies at the closing brace; the child's handle alone must keep the whole
    // tree, its parent included.
    child = root.getChildNode("b");
  }
  EXPECT_STREQ(child.getAttribute("x"), "1");
  EXPECT_STREQ(child.getParentNode().getName(), "a");
}

}  // namespace xmlnodetest_cpp
