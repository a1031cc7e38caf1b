#ifndef INTERPRETER_X5_XMLTEMPLATES_H
#define INTERPRETER_X5_XMLTEMPLATES_H

// Expansion of `template`/`instance` elements of the system description. A
// template is a block of elements defined once; each instance appends a copy of
// the block to its own parent, with {parameter} references in attribute values
// replaced by the instance's attributes. Works on the tree in memory only.

#include <list>
#include <map>
#include <string>

#include "XMLNode.h"

namespace interpreter_X5 {

typedef std::map<std::string, XMLNode> templateMap;
typedef std::map<std::string, std::string> templateParameters;

// Collects and removes every template below root, then expands every instance.
void expandTemplates(XMLNode root);
// Expands every instance below node.
void expandInstances(XMLNode node, templateMap& templates);
// Replaces one instance by its template's children, appended to its parent.
void expandInstance(XMLNode instance, templateMap& templates);
// Keeps a deep copy of one template under its name and removes it from the tree.
void registerTemplate(XMLNode templateNode, templateMap& templates);
// Replaces parameter references in every attribute value of node and below.
void substituteParameters(XMLNode node, const templateParameters& parameters);
// Replaces every "{name}" in text by value, both taken literally.
void replaceParameter(const std::string& name, const std::string& value, std::string& text);
// Appends every element named name at or below node; a match's children are
// not searched.
void collectElements(XMLNode node, const std::string& name, std::list<XMLNode>& elements);

}  // namespace interpreter_X5

#endif
