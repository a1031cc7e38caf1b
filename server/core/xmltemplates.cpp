#include "core/xmltemplates.h"

#include <strings.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/interpreterlog.h"
#include "core/util.h"

namespace interpreter_X5 {

namespace {

// Elements the templates of one expansion may copy in all, nested instances
// included: templates that each instantiate the one before twice over would
// otherwise multiply a few lines into more elements than memory holds. The
// bound is far above any real installation (tens of thousands of channels).
const size_t kMaxTemplateElements = 1000000;

struct Expansion {
  std::vector<std::string> chain;  // the templates being expanded, outermost first
  size_t elements = 0;             // elements copied from templates so far
  // Levels above the node an expansion fills, the instance's parent: nested
  // instances count their depth from there (the parent as level 1), as if
  // each template's copy were a tree of its own.
  int offset = 0;
  // Holds the copies of the instances a template's block holds while they
  // are expanded. In the tree they would only be deleted again, and the
  // parser's pages keep what is deleted among what stays: templates that
  // multiply each other left ten times their output behind.
  XMLNode scratch = XMLNode::createXMLTopNode("template");
};

// Elements below node, and the levels of elements below it.
void measure(const XMLNode& node, size_t* elements, int* levels) {
  *elements = 0;
  *levels = 0;
  std::vector<std::pair<XMLNode, int>> pending{{node, 0}};
  while (!pending.empty()) {
    const std::pair<XMLNode, int> at = pending.back();
    pending.pop_back();
    if (at.second > *levels) *levels = at.second;
    for (XMLNode c = at.first.firstChild(); !c.isEmpty(); c = c.nextSibling()) {
      ++*elements;
      pending.emplace_back(c, at.second + 1);
    }
  }
}

// A template that reaches itself again would expand without end.
void refuseCycle(const std::vector<std::string>& chain, const std::string& name,
                 const XMLNode& instance) {
  if (std::find(chain.begin(), chain.end(), name) == chain.end()) return;
  std::string path;
  for (const std::string& t : chain) path += t + " -> ";
  logException("template '" + name + "' instantiates itself (" + path + name + ") in " +
               util::describeNode(instance));
}

// Adds the elements of one copy of a template's block to total, refusing past
// the bound; answers the levels of elements below the block.
int countCopy(const XMLNode& block, size_t& total, const std::string& name,
              const XMLNode& instance) {
  size_t elements = 0;
  int levels = 0;
  measure(block, &elements, &levels);
  total += elements;
  if (total > kMaxTemplateElements)
    logException("template '" + name + "' makes the templates copy more than " +
                 std::to_string(kMaxTemplateElements) + " elements in " +
                 util::describeNode(instance));
  return levels;
}

// The expanded tree stays within the nesting any parsed document has.
void refuseDepth(int reached, const std::string& name, const XMLNode& instance) {
  if (reached > XMLNode::maxDepth)
    logException("template '" + name + "' nests elements more than " +
                 std::to_string(XMLNode::maxDepth) + " levels deep in " +
                 util::describeNode(instance));
}

// Level of node in its tree, its root being level 1.
int depthOf(XMLNode node) {
  int depth = 0;
  for (; !node.isEmpty(); node = node.getParentNode()) ++depth;
  return depth;
}

// What the nested instances of one template copy add, known without copying
// (a template's expansion depends only on it and its parameters): the
// elements, the deepest level reached (as expandInstance counts it, before
// its -1) and the templates named below it, for the chain check.
struct Nested {
  size_t elements = 0;
  int reached = 0;
  std::set<std::string> names;
};

// A dry run of an expansion: it walks the instances in expansion order and
// refuses where the expansion would, with its message, copying no template.
// Templates that multiply each other reach the element bound here in a few
// steps instead of after copying a million elements.
struct Plan {
  std::vector<std::string> chain;
  size_t elements = 0;
  std::map<std::pair<std::string, templateParameters>, Nested> known;
};

// `level` is the level of the instance's parent, counted as expandInstance
// counts it; names gathers every template named at or below the instance.
int planInstance(const XMLNode& instance, int level, const templateMap& templates, Plan& plan,
                 std::set<std::string>& names) {
  const std::string name = util::getRequiredAttribute<std::string>(instance, "template");
  names.insert(name);
  std::vector<std::string>& chain = plan.chain;
  refuseCycle(chain, name, instance);
  templateMap::const_iterator found = templates.find(name);
  const XMLNode block = found != templates.end() ? found->second : XMLNode();
  if (block.isEmpty()) {
    util::getAttributes(instance);
    return 0;
  }
  const int levels = countCopy(block, plan.elements, name, instance);
  const templateParameters parameters = util::getAttributes(instance);
  const auto key = std::make_pair(name, parameters);
  auto known = plan.known.find(key);
  // A known expansion is taken whole when nothing in it can be refused here:
  // it stays within the element bound and names nothing on the chain.
  bool whole = known != plan.known.end() &&
               plan.elements + known->second.elements <= kMaxTemplateElements;
  if (whole)
    for (const std::string& t : chain)
      if (known->second.names.count(t)) whole = false;
  int nested = 0;
  if (whole) {
    plan.elements += known->second.elements;
    nested = known->second.reached;
    names.insert(known->second.names.begin(), known->second.names.end());
  } else {
    Nested inside;
    const size_t before = plan.elements;
    const int blockDepth = depthOf(block);
    chain.push_back(name);
    for (XMLNode child = block.firstChild(); !child.isEmpty(); child = child.nextSibling()) {
      std::list<XMLNode> instances;
      collectElements(child, "instance", instances);
      for (const XMLNode& original : instances) {
        // The instance as its copy reads: the parameters substituted.
        XMLNode scratch = XMLNode::createXMLTopNode("template");
        XMLNode copy = scratch.addChild(original, -1);
        substituteParameters(copy, parameters);
        const int parentLevel = depthOf(original.getParentNode()) - blockDepth + 1;
        nested = std::max(nested, planInstance(copy, parentLevel, templates, plan, inside.names));
      }
    }
    chain.pop_back();
    inside.elements = plan.elements - before;
    inside.reached = nested;
    names.insert(inside.names.begin(), inside.names.end());
    plan.known[key] = std::move(inside);
  }
  nested -= 1;
  const int reached = level + std::max(levels, nested);
  refuseDepth(reached, name, instance);
  return reached;
}

// Refuses what expanding these top-level instances, in order, would refuse.
void planInstances(const std::list<XMLNode>& instances, const templateMap& templates) {
  Plan plan;
  std::set<std::string> names;
  for (const XMLNode& instance : instances)
    planInstance(instance, depthOf(instance.getParentNode()), templates, plan, names);
}

// Each answers the deepest level in the tree of `node` (or of the instance's
// parent) that the expansion filled, 0 when it added nothing.
int expandInstances(XMLNode node, templateMap& templates, Expansion& expansion);

// Expands instance into parent, where it stands or (a copy of a block's
// instance) would stand.
int expandInstance(XMLNode instance, XMLNode parent, templateMap& templates, Expansion& expansion) {
  const std::string name = util::getRequiredAttribute<std::string>(instance, "template");
  std::vector<std::string>& chain = expansion.chain;

  refuseCycle(chain, name, instance);

  templateMap::const_iterator found = templates.find(name);
  const XMLNode block = found != templates.end() ? found->second : XMLNode();

  int reached = 0;
  if (!block.isEmpty()) {
    const int levels = countCopy(block, expansion.elements, name, instance);
    const templateParameters parameters = util::getAttributes(instance);
    // The children are copied once, straight to the parent, and the nested
    // instances expanded there: a copy expanded on its own would be copied
    // again at every level of nesting. An instance without a parent expands
    // into a scratch tree that is dropped.
    XMLNode into = parent.isEmpty() ? XMLNode::createXMLTopNode("template") : parent;
    std::vector<XMLNode> added;
    // The next child is taken first: a block of the same document would lose
    // the child to the parent.
    for (XMLNode child = block.firstChild(), next; !child.isEmpty(); child = next) {
      next = child.nextSibling();
      const bool instanceChild = strcasecmp(child.getName(), "instance") == 0;
      added.push_back((instanceChild ? expansion.scratch : into).addChild(child, -1));
      substituteParameters(added.back(), parameters);
    }
    const int outerOffset = expansion.offset;
    expansion.offset = depthOf(into) - 1;
    chain.push_back(name);
    int nested = 0;
    // An instance copy expands into the parent as if it stood there: its
    // expansion goes to the end of the parent either way.
    for (const XMLNode& node : added)
      nested = std::max(nested, node.getParentNode() == expansion.scratch
                                    ? expandInstance(node, into, templates, expansion)
                                    : expandInstances(node, templates, expansion));
    chain.pop_back();
    expansion.offset = outerOffset;
    // Levels counted from the parent, which the template's root stands for.
    nested -= 1;
    reached = depthOf(parent) - expansion.offset + std::max(levels, nested);
    refuseDepth(reached, name, instance);
  } else {
    // Unknown templates are dropped silently, but a repeated attribute is
    // still an error in the description.
    util::getAttributes(instance);
  }
  instance.deleteNodeContent();
  return reached;
}

int expandInstances(XMLNode node, templateMap& templates, Expansion& expansion) {
  std::list<XMLNode> instances;
  collectElements(node, "instance", instances);
  int reached = 0;
  for (XMLNode& instance : instances)
    reached =
        std::max(reached, expandInstance(instance, instance.getParentNode(), templates, expansion));
  return reached;
}

}  // namespace

void collectElements(XMLNode node, const std::string& name, std::list<XMLNode>& elements) {
  if (node.isEmpty()) return;
  const char* nodeName = node.getName();
  if (nodeName != nullptr && strcasecmp(nodeName, name.c_str()) == 0) {
    elements.push_back(node);
    return;
  }
  for (XMLNode c = node.firstChild(); !c.isEmpty(); c = c.nextSibling())
    collectElements(c, name, elements);
}

void replaceParameter(const std::string& name, const std::string& value, std::string& text) {
  const std::string reference = "{" + name + "}";
  std::string::size_type pos = 0;
  while ((pos = text.find(reference, pos)) != std::string::npos) {
    text.replace(pos, reference.size(), value);
    pos += value.size();
  }
}

namespace {

std::string substitutedText(const std::string& text, const templateParameters& parameters) {
  // The references are replaced as the parameters would be one after
  // another in name order: every reference of the text, and within a value
  // the references to parameters after its own. One walk over the text and
  // the values put in, with a look-up per reference, instead of a search of
  // the whole text for every parameter.
  struct Source {
    const std::string* text;
    size_t at;
    const std::string* after;  // the parameter whose value this is
  };
  std::string out;
  std::vector<Source> sources{{&text, 0, nullptr}};
  while (!sources.empty()) {
    Source& source = sources.back();
    const std::string& t = *source.text;
    const size_t open = t.find('{', source.at);
    const size_t close = open == std::string::npos ? open : t.find_first_of("{}", open + 1);
    if (close == std::string::npos) {
      out.append(t, source.at, std::string::npos);
      sources.pop_back();
      continue;
    }
    if (t[close] == '{') {  // no reference up to the next brace
      out.append(t, source.at, close - source.at);
      source.at = close;
      continue;
    }
    const std::string name = t.substr(open + 1, close - open - 1);
    const auto p = parameters.find(name);
    if (p == parameters.end() || (source.after && !(*source.after < name))) {
      out.append(t, source.at, close + 1 - source.at);
      source.at = close + 1;
      continue;
    }
    out.append(t, source.at, open - source.at);
    source.at = close + 1;
    sources.push_back(Source{&p->second, 0, &p->first});
  }
  return out;
}

}  // namespace

void substituteParameters(XMLNode node, const templateParameters& parameters) {
  if (node.isEmpty()) return;
  node.changeAttributeValues([&](const char*, std::string& value) {
    if (value.find('{') == std::string::npos) return false;
    std::string text = substitutedText(value, parameters);
    if (text == value) return false;
    value.swap(text);
    return true;
  });
  for (XMLNode c = node.firstChild(); !c.isEmpty(); c = c.nextSibling())
    substituteParameters(c, parameters);
}

void registerTemplate(XMLNode templateNode, templateMap& templates) {
  const std::string name = util::getRequiredAttribute<std::string>(templateNode, "name");
  templates[name] = templateNode.deepCopy();
  templateNode.deleteNodeContent();
}

void expandInstance(XMLNode instance, templateMap& templates) {
  planInstances({instance}, templates);
  Expansion expansion;
  expandInstance(instance, instance.getParentNode(), templates, expansion);
}

void expandInstances(XMLNode node, templateMap& templates) {
  std::list<XMLNode> instances;
  collectElements(node, "instance", instances);
  planInstances(instances, templates);
  Expansion expansion;
  expandInstances(node, templates, expansion);
}

void expandTemplates(XMLNode root) {
  if (root.isEmpty()) return;
  std::list<XMLNode> templateNodes;
  collectElements(root, "template", templateNodes);
  templateMap templates;
  for (XMLNode& t : templateNodes) registerTemplate(t, templates);
  expandInstances(root, templates);
}

}  // namespace interpreter_X5
