#include "xmltemplates.h"

#include <strings.h>

#include <algorithm>
#include <vector>

#include "interpreterlog.h"
#include "util.h"

namespace interpreter_X5 {

namespace {

typedef std::vector<std::string> expansionChain;

void expandInstances(XMLNode node, templateMap& templates, expansionChain& chain);

void expandInstance(XMLNode instance, templateMap& templates, expansionChain& chain) {
  XMLNode parent = instance.getParentNode();
  const std::string name = util::getRequiredAttribute<std::string>(instance, "template");

  // A template that reaches itself again would expand without end.
  if (std::find(chain.begin(), chain.end(), name) != chain.end()) {
    std::string path;
    for (const std::string& t : chain) path += t + " -> ";
    logException("template '" + name + "' instantiates itself (" + path + name + ") in " +
                 util::describeNode(instance));
  }

  XMLNode copy;
  templateMap::const_iterator found = templates.find(name);
  if (found != templates.end()) copy = found->second.deepCopy();

  if (!copy.isEmpty()) {
    substituteParameters(copy, util::getAttributes(instance));
    chain.push_back(name);
    expandInstances(copy, templates, chain);
    chain.pop_back();
    if (!parent.isEmpty()) {
      const int n = copy.nChildNode();
      for (int i = 0; i < n; ++i) parent.addChild(copy.getChildNode(i), -1);
    }
  } else {
    // Unknown templates are dropped silently, but a repeated attribute is
    // still an error in the description.
    util::getAttributes(instance);
  }
  instance.deleteNodeContent();
}

void expandInstances(XMLNode node, templateMap& templates, expansionChain& chain) {
  std::list<XMLNode> instances;
  collectElements(node, "instance", instances);
  for (XMLNode& instance : instances) expandInstance(instance, templates, chain);
}

}  // namespace

void collectElements(XMLNode node, const std::string& name, std::list<XMLNode>& elements) {
  if (node.isEmpty()) return;
  const char* nodeName = node.getName();
  if (nodeName != nullptr && strcasecmp(nodeName, name.c_str()) == 0) {
    elements.push_back(node);
    return;
  }
  const int n = node.nChildNode();
  for (int i = 0; i < n; ++i) collectElements(node.getChildNode(i), name, elements);
}

void replaceParameter(const std::string& name, const std::string& value, std::string& text) {
  const std::string reference = "{" + name + "}";
  std::string::size_type pos = 0;
  while ((pos = text.find(reference, pos)) != std::string::npos) {
    text.replace(pos, reference.size(), value);
    pos += value.size();
  }
}

void substituteParameters(XMLNode node, const templateParameters& parameters) {
  if (node.isEmpty()) return;
  const int count = node.nAttribute();
  for (int i = 0; i < count; ++i) {
    const char* raw = node.getAttributeValue(i);
    const std::string original = raw != nullptr ? raw : "";
    std::string text = original;
    for (const templateParameters::value_type& p : parameters)
      replaceParameter(p.first, p.second, text);
    if (text != original) {
      const std::string attributeName = node.getAttributeName(i);
      node.updateAttribute(text.c_str(), attributeName.c_str(), attributeName.c_str());
    }
  }
  const int n = node.nChildNode();
  for (int i = 0; i < n; ++i) substituteParameters(node.getChildNode(i), parameters);
}

void registerTemplate(XMLNode templateNode, templateMap& templates) {
  const std::string name = util::getRequiredAttribute<std::string>(templateNode, "name");
  templates[name] = templateNode.deepCopy();
  templateNode.deleteNodeContent();
}

void expandInstance(XMLNode instance, templateMap& templates) {
  expansionChain chain;
  expandInstance(instance, templates, chain);
}

void expandInstances(XMLNode node, templateMap& templates) {
  expansionChain chain;
  expandInstances(node, templates, chain);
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
