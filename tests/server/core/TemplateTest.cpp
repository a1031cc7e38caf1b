/*
 * Checks template expansion on whole documents: a description is parsed, expandTemplates rewrites
 * the tree in place, and the serialised result is compared with the expected document. Failures
 * arrive as thrown strings and are compared word for word, so a changed message breaks these
 * tests. Two tables hold the ordinary and the failing descriptions, and every case parses a tree
 * of its own. Where the parser would not deliver the attributes a test needs, the instance element
 * is added to a parsed tree by hand.
 */
#include "core/xmltemplates.h"

#include <gtest/gtest.h>

#include <string>

#include "XMLNode.h"
#include "Thrown.h"

namespace templatetest_cpp {

using namespace interpreter_X5;

namespace {

// A parse error is recorded with the input text but does not end the test, because the fatal
// ASSERT macros cannot be used in a function that returns a value. The caller goes on with
// whatever node came back.
XMLNode parse(const std::string& text) {
  XMLResults r;
  XMLNode root = XMLNode::parseString(text.c_str(), "system", &r);
  EXPECT_EQ(r.error, eXMLErrorNone) << text;
  return root;
}

// Expansion works on the tree that root refers to, so root itself is serialised afterwards.
// Passing false leaves out formatting, which keeps indentation and line breaks out of the
// comparison.
std::string expanded(const std::string& text) {
  XMLNode root = parse(text);
  expandTemplates(root);
  return root.createXMLString(false);
}

// The expanded text is dropped; only what expansion throws matters here.
std::string thrownBy(const std::string& text) {
  return testsupport::thrownText([&] { expanded(text); });
}

}  // namespace

// Two rules are easiest to see in a trace. Parameters are applied one after another in name order:
// with a='{b}' and b='B', the value {a} becomes {b} and then B, but with b='{a}' the turn of a has
// already passed and {a} stays. A nested instance is filled in before it is expanded: id='q1'
// turns owner='{id}' into owner='q1', from which the inner template makes q1_on.
TEST(Template, ExpansionCases) {
  struct Case {
    const char* what;
    const char* input;
    const char* expected;
  } cases[] = {
      {"two children, two instances, appended after the parent's other children",
       "<system><list><instance template='t' id='a'/><x/><instance template='t' id='b'/></list>"
       "<template name='t'><channel name='{id}_1'/><channel name='{id}_2'/></template></system>",
       "<system><list><x/><channel name='a_1'/><channel name='a_2'/>"
       "<channel name='b_1'/><channel name='b_2'/></list></system>"},
      {"several references in one value; an unknown one stays",
       "<system><template name='t'><c v='{a}{b}-{a}-{zz}'/></template>"
       "<instance template='t' a='1' b='2'/></system>",
       "<system><c v='12-1-{zz}'/></system>"},
      {"{template} is the template's own name",
       "<system><template name='t'><c v='{template}'/></template><instance template='t'/></system>",
       "<system><c v='t'/></system>"},
      {"every descendant's attributes are substituted, names and text are not",
       "<system><template name='t'><d n='{p}'><e n='{p}' m='x{p}'>{p}</e></d></template>"
       "<instance template='t' p='Q'/></system>",
       "<system><d n='Q'><e n='Q' m='xQ'>{p}</e></d></system>"},
      {"nested instance gets the outer parameters substituted first",
       "<system><list><instance template='outer' id='q1'/></list>"
       "<template name='outer'><dev name='{id}'><chs><instance template='inner' owner='{id}' "
       "s='on'/>"
       "</chs></dev></template>"
       "<template name='inner'><channel name='{owner}_{s}' wire='digital_out_{s}'/></template>"
       "</system>",
       "<system><list><dev name='q1'><chs><channel name='q1_on' wire='digital_out_on'/></chs></dev>"
       "</list></system>"},
      {"a template inside a template is copied, not registered",
       "<system><template name='t'><template name='u'><c/></template></template>"
       "<instance template='t'/><instance template='u'/></system>",
       "<system><template name='u'><c/></template></system>"},
      {"an instance inside an unused template disappears with it",
       "<system><template name='t'><instance template='u'/></template>"
       "<template name='u'><c/></template></system>",
       "<system/>"},
      {"an unknown template removes the instance and adds nothing",
       "<system><a/><instance template='nothere' x='1'><c/></instance></system>",
       "<system><a/></system>"},
      {"children of an instance are ignored",
       "<system><template name='t'><c/></template><instance template='t'><d/></instance></system>",
       "<system><c/></system>"},
      {"a later template of the same name replaces the earlier",
       "<system><template name='t'><old/></template><template name='t'><new/></template>"
       "<instance template='t'/></system>",
       "<system><new/></system>"},
      {"names match without regard to case",
       "<system><TEMPLATE Name='t'><c v='{P}'/></TEMPLATE><Instance Template='t' P='1'/></system>",
       "<system><c v='1'/></system>"},
      {"parameter names are literal text, not patterns",
       "<system><template name='t'><c v='{a.b}{axb}'/></template>"
       "<instance template='t' a.b='1'/></system>",
       "<system><c v='1{axb}'/></system>"},
      {"values are inserted literally",
       "<system><template name='t'><c v='{a}|{b}|{c}'/></template>"
       "<instance template='t' a='$1' b='x\\y' c='$$&amp;'/></system>",
       "<system><c v='$1|x\\y|$$&amp;'/></system>"},
      {"parameters apply in name order, so a value may refer to a later one",
       "<system><template name='t'><c v='{a}'/></template>"
       "<instance template='t' a='{b}' b='B'/></system>",
       "<system><c v='B'/></system>"},
      {"a value's reference to an earlier parameter stays as written",
       "<system><template name='t'><c v='{b}'/></template>"
       "<instance template='t' a='A' b='{a}'/></system>",
       "<system><c v='{a}'/></system>"},
      {"a template used twice in one chain that is not a cycle",
       "<system><template name='leaf'><c n='{n}'/></template>"
       "<template name='two'><instance template='leaf' n='1'/><instance template='leaf' n='2'/>"
       "</template><instance template='two'/></system>",
       "<system><c n='1'/><c n='2'/></system>"},
  };
  for (const Case& c : cases) {
    // The expected text goes through the same parser and serialiser as the result, so quote style
    // and the spelling of empty elements make no difference. Element and attribute order still
    // count.
    EXPECT_EQ(expanded(c.input), parse(c.expected).createXMLString(false)) << c.what;
  }
}

// There is nothing to compare: the test passes when the call returns without throwing on an empty
// node.
TEST(Template, EmptyRootIsLeftAlone) { expandTemplates(XMLNode()); }

// Each message ends with the element at fault, and adds its name attribute when it has one. For a
// cycle that element is the instance closing the chain: a leads to b, b to c, and the instance
// named 'back' inside c asks for a again, giving a -> b -> c -> a.
TEST(Template, FailuresReportTheirElement) {
  struct Case {
    const char* what;
    const char* input;
    const char* message;
  } cases[] = {
      {"template without a name", "<system><template><c/></template></system>",
       "[EXCEPTION] Could not find an attribute with the name 'name' in node <template>"},
      {"instance without a template", "<system><instance name='i1'/></system>",
       "[EXCEPTION] Could not find an attribute with the name 'template' in node <instance> "
       "with name='i1'"},
      {"template that instantiates itself",
       "<system><template name='a'><x/><instance template='a'/></template>"
       "<instance template='a'/></system>",
       "[EXCEPTION] template 'a' instantiates itself (a -> a) in node <instance>"},
      {"templates that instantiate each other",
       "<system><template name='a'><instance template='b'/></template>"
       "<template name='b'><instance template='c'/></template>"
       "<template name='c'><instance template='a' name='back'/></template>"
       "<instance template='a'/></system>",
       "[EXCEPTION] template 'a' instantiates itself (a -> b -> c -> a) in node <instance> "
       "with name='back'"},
  };
  for (const Case& c : cases) EXPECT_EQ(thrownBy(c.input), c.message) << c.what;
}

TEST(Template, RepeatedInstanceAttributeIsRefused) {
  // The parser keeps repeated names, so build the element by hand.
  XMLNode root = parse("<system><template name='t'><c/></template></system>");
  XMLNode instance = root.addChild("instance");
  instance.addAttribute("template", "t");
  instance.addAttribute("id", "1");
  // The second id differs in value from the first, so neither could be chosen without silently
  // losing the other.
  instance.addAttribute("id", "2");
  try {
    expandTemplates(root);
    // Reached only when expansion accepts the duplicate. FAIL records the failure and by default
    // returns from the test, so the handler below does not see it.
    FAIL() << "no exception";
  } catch (const std::string& e) {
    // Only a std::string is caught; an exception of another type leaves the test body and is
    // reported by the test framework as a failure.
    EXPECT_EQ(e, "[EXCEPTION] [ERROR] node <instance> duplicate attribute 'id'");
  }
}

TEST(Template, PatternCharactersInParameterNamesAreLiteral) {
  // Names no XML parser would accept, so build the instance by hand.
  XMLNode root =
      parse("<system><template name='t'><c v='{a+}{aa}{x.*}{xyz}{(}'/></template></system>");
  XMLNode instance = root.addChild("instance");
  instance.addAttribute("template", "t");
  // Read as regular expressions, a+ would also match {aa} and x.* would also match {xyz}, while a
  // lone opening parenthesis would not be a valid expression at all.
  instance.addAttribute("a+", "1");
  instance.addAttribute("x.*", "2");
  instance.addAttribute("(", "3");
  expandTemplates(root);
  // Only the exact names are replaced: {a+} gives 1, {x.*} gives 2 and {(} gives 3, while {aa} and
  // {xyz} stay as written because no parameter bears those names.
  EXPECT_STREQ(root.getChildNode("c").getAttribute("v"), "1{aa}2{xyz}3");
}

}  // namespace templatetest_cpp
