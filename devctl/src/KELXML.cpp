/*
 * Loads XML files and reads nodes and numeric attributes out of them. Parsing reports failure
 * through a result record and an empty node, the lookups by name return false, and GetXMLValue
 * throws a C string that names the missing part.
 */
#include "KELXML.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "KEL_Return.h"
#include "LogStamp.h"

XMLNode KELXML::parseFile(const char* path, KEL_Return* result) {
  XMLResults r;
  XMLNode system = XMLNode::parseFile(path, "system", &r);
  if (r.error != eXMLErrorNone || system.isEmpty()) {
    // An empty node without a parser error still counts as failure, so it gets an error code to
    // report.
    if (r.error == eXMLErrorNone) r.error = eXMLErrorFirstTagNotFound;
    const char* text = XMLNode::getError(r.error);
    devctl::WriteStampedFormat(stderr, "Error parsing XML: %s at line %d, column %d", text, r.nLine,
                               r.nColumn);
    if (result) {
      result->Status = KEL_FileError;
      result->Message = text;
    }
    return XMLNode::emptyNode();
  }
  if (result) result->Status = None;
  return system;
}

namespace {

void deleteComments(XMLNode node) {
  while (node.nClear() > 0) node.deleteClear(0);
}

}  // namespace

// Reaches three levels: the element, its children and its grandchildren. Anything deeper keeps its
// comments.
XMLNode KELXML::removeComments(XMLNode element) {
  deleteComments(element);
  for (XMLNode child = element.firstChild(); !child.isEmpty(); child = child.nextSibling()) {
    deleteComments(child);
    for (XMLNode g = child.firstChild(); !g.isEmpty(); g = g.nextSibling()) deleteComments(g);
  }
  return element;
}

// Only these three spellings are true; null, "True" and "yes" all give false.
bool KELXML::GetBooleanXMLAttribute(const char* text) {
  return text && (std::strcmp(text, "TRUE") == 0 || std::strcmp(text, "true") == 0 ||
                  std::strcmp(text, "1") == 0);
}

namespace {

// Depth-first search that tests the node itself before its children, so the first match in
// document order wins. Without a match, found is left unchanged.
bool findExactly(const XMLNode& node, const char* name, XMLNode* found) {
  const char* own = node.getName();
  if (own && std::strcmp(own, name) == 0) {
    *found = node;
    return true;
  }
  for (XMLNode c = node.firstChild(); !c.isEmpty(); c = c.nextSibling())
    if (findExactly(c, name, found)) return true;
  return false;
}

}  // namespace

bool KELXML::GetNode(const char* path, const char* name, XMLNode* found) {
  XMLNode root = XMLNode::openFileHelper(path);
  if (root.isEmpty() || !name || !found) return false;
  return findExactly(root, name, found);
}

bool KELXML::XMLValueExists(XMLNode parent, const char* child, const char* grandchild) {
  XMLNode c = parent.getChildNode(child);
  return !c.isEmpty() && !c.getChildNode(grandchild).isEmpty();
}

namespace {

// The thrown text lives here until the thread's next failure.
thread_local char t_errorText[600];

[[noreturn]] void throwText(const std::string& text) {
  // Copied because the string is destroyed while the exception unwinds, and the thrown pointer
  // must outlive it. Text beyond 599 characters is cut.
  std::snprintf(t_errorText, sizeof t_errorText, "%s", text.c_str());
  throw static_cast<const char*>(t_errorText);
}

std::string str(const char* s) { return s ? s : ""; }

}  // namespace

// Throws a const char* on failure, so callers must catch that type. If both outputs are given,
// only floatValue is written.
void KELXML::GetXMLValue(XMLNode parent, const char* child, const char* grandchild, int* intValue,
                         float* floatValue) {
  std::string parentName = str(parent.getName());
  XMLNode c = parent.getChildNode(child);
  if (c.isEmpty())
    throwText("XML error : Could not locate '" + str(child) + "' node of '" + parentName +
              "' node");
  std::string where =
      "'" + str(grandchild) + "' node in '" + str(child) + "' node of '" + parentName + "' node";
  XMLNode g = c.getChildNode(grandchild);
  if (g.isEmpty()) throwText("XML error : Could not locate " + where);
  const char* value = g.getAttribute("value");
  if (!value) throwText("XML error : Could not locate 'value' attribute in " + where);
  int converted = 0;
  if (floatValue) {
    converted = std::sscanf(value, "%f", floatValue);
  } else if (intValue) {
    converted = std::sscanf(value, "%d", intValue);
  } else {
    // Nowhere to put it: still tell whether it would convert.
    int ignored;
    converted = std::sscanf(value, "%d", &ignored);
  }
  // One conversion is enough, so trailing text is ignored: as an int, "12ab" gives 12 and "3.7"
  // gives 3. Empty or non-numeric text converts nothing and throws.
  if (converted != 1) throwText("XML error : Could not process 'value' attribute in " + where);
}
