// Template expansion of a description that would grow without bound: copies
// that multiply and nesting deeper than any parsed document end in the logged
// exception, before memory or stack run out.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "XMLNode.h"
#include "core/util.h"
#include "core/xmltemplates.h"

namespace templatelimittest_cpp {

using namespace interpreter_X5;

namespace {

std::string nested(int levels, const std::string& inside) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += "<n>";
  text += inside;
  for (int i = 0; i < levels; ++i) text += "</n>";
  return text;
}

// Template t0 holds one element; every t<i> instantiates t<i-1> twice.
std::string doubling(int templates) {
  std::string text = "<system><template name='t0'><c/></template>";
  for (int i = 1; i < templates; ++i)
    text += "<template name='t" + std::to_string(i) + "'><instance template='t" +
            std::to_string(i - 1) + "'/><instance template='t" + std::to_string(i - 1) +
            "'/></template>";
  return text + "<instance template='t" + std::to_string(templates - 1) + "'/></system>";
}

std::string expand(const std::string& text, XMLNode* root = nullptr) {
  XMLResults r;
  XMLNode system = XMLNode::parseString(text.c_str(), "system", &r);
  EXPECT_EQ(r.error, eXMLErrorNone);
  try {
    expandTemplates(system);
  } catch (const std::string& e) {
    return e;
  }
  if (root) *root = system;
  return "";
}

}  // namespace

TEST(TemplateLimit, CopiesThatMultiplyAreRefused) {
  XMLNode root;
  // Large real descriptions (here 65 536 elements from templates) still expand.
  ASSERT_EQ(expand(doubling(17), &root), "");
  EXPECT_EQ(root.nChildNode("c"), 65536);

  // Depth first, the millionth element is passed inside a copy of t2.
  EXPECT_EQ(expand(doubling(40)),
            "[EXCEPTION] template 't2' makes the templates copy more than 1000000 elements in "
            "node <instance>");
}

TEST(TemplateLimit, AnExpansionSeenBeforeIsStillCheckedForTheChain) {
  // 'a' expands cleanly at first (a -> x -> leaf); under x the same 'a'
  // reaches x again, which the chain refuses.
  EXPECT_EQ(expand("<system><template name='x'><instance template='{t}'/></template>"
                   "<template name='a'><instance template='x' t='leaf'/></template>"
                   "<template name='leaf'><c/></template>"
                   "<instance template='a'/><instance template='x' t='a'/></system>"),
            "[EXCEPTION] template 'x' instantiates itself (x -> a -> x) in node <instance>");
}

TEST(TemplateLimit, NestingBeyondWhatAParseAcceptsIsRefused) {
  // Each template alone is shallow enough; stacked they are not.
  const std::string deep = "<template name='deep'>" + nested(600, "<c/>") + "</template>";
  XMLNode root;
  ASSERT_EQ(
      expand("<system>" + deep + nested(300, "<instance template='deep'/>") + "</system>", &root),
      "");
  EXPECT_EQ(expand("<system>" + deep + "<template name='twice'>" +
                   nested(300, "<instance template='deep' name='inner'/>") + "</template>" +
                   nested(200, "<instance template='twice'/>") + "</system>"),
            "[EXCEPTION] template 'twice' nests elements more than 1000 levels deep in "
            "node <instance>");
}

// Attributes and parameters are read in one walk each, not counted from the
// first for every one: descriptions with very many of them load in seconds
// (the bound below only keeps a slow build from hanging the suite).
TEST(TemplateLimit, ManyAttributesAndParametersAreReadInOneWalk) {
  const auto began = std::chrono::steady_clock::now();
  constexpr int kAttributes = 100000;
  std::string element = "<system><e";
  for (int i = 0; i < kAttributes; ++i)
    element += " a" + std::to_string(i) + "='" + std::to_string(i) + "'";
  element += "/></system>";
  XMLResults r;
  XMLNode system = XMLNode::parseString(element.c_str(), "system", &r);
  ASSERT_EQ(r.error, eXMLErrorNone);
  const util::AttributeMap attributes = util::getAttributes(system.firstChild("e"));
  ASSERT_EQ(attributes.size(), size_t(kAttributes));
  EXPECT_EQ(attributes.at("a99999"), "99999");

  // A template of 2 000 references to 20 000 parameters, used 20 times.
  constexpr int kParameters = 20000, kReferences = 2000, kUses = 20;
  std::string text = "<system><template name='t'><c";
  for (int i = 0; i < kReferences; ++i)
    text += " r" + std::to_string(i) + "='{p" + std::to_string(i * 10) + "}.'";
  text += "/></template>";
  for (int use = 0; use < kUses; ++use) {
    text += "<instance template='t' u='" + std::to_string(use) + "'";
    for (int i = 0; i < kParameters; ++i)
      text += " p" + std::to_string(i) + "='" + std::to_string(use) + "_" + std::to_string(i) + "'";
    text += "/>";
  }
  text += "</system>";
  XMLNode root;
  ASSERT_EQ(expand(text, &root), "");
  ASSERT_EQ(root.nChildNode("c"), kUses);
  int use = 0;
  for (XMLNode c = root.firstChild("c"); !c.isEmpty(); c = c.nextSibling("c"), ++use) {
    ASSERT_EQ(c.nAttribute(), kReferences);
    EXPECT_STREQ(c.getAttribute("r0"), (std::to_string(use) + "_0.").c_str());
    EXPECT_STREQ(c.getAttribute("r1999"), (std::to_string(use) + "_19990.").c_str());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(300));
}

}  // namespace templatelimittest_cpp
