#ifndef DEVCTL_XMLNODE_H
#define DEVCTL_XMLNODE_H

// The XML DOM node used by both the library and the server to read and write
// every XML file. A node is a copyable handle: copies refer to the same element
// of the same document, which lives as long as any handle to it. Element and
// attribute names match without regard to case; values compare exactly.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pugi {
class xml_document;
}

enum XMLError {
  eXMLErrorNone = 0,
  eXMLErrorEmpty,
  eXMLErrorFileNotFound,
  eXMLErrorFirstTagNotFound,
  eXMLErrorOutOfMemory,
  eXMLErrorSyntax,
  eXMLErrorMissingEndTag,
  eXMLErrorUnmatchedEndTag,
  eXMLErrorBadAttribute,
  eXMLErrorBadComment,
  eXMLErrorBadDeclaration,
  eXMLErrorBadText,
  eXMLErrorCannotWriteFile,
  eXMLErrorNestedTooDeep,
};

struct XMLResults {
  XMLError error = eXMLErrorNone;
  int nLine = 0;
  int nColumn = 0;
};

class XMLNode {
 public:
  XMLNode();  // the empty node
  XMLNode(const XMLNode&) = default;
  XMLNode& operator=(const XMLNode&) = default;
  ~XMLNode();

  // Deepest element nesting a parse accepts (the root element is level 1).
  // Every walk over a tree recurses per level: a deeper document would run
  // the stack out, so it fails with eXMLErrorNestedTooDeep.
  static constexpr int maxDepth = 1000;

  // Parses a file or a text. With a tag, answers the root element of that name
  // or the root's first child of that name (eXMLErrorFirstTagNotFound
  // otherwise); without one, the root element. Failures give the empty node.
  static XMLNode parseFile(const char* path, const char* tag = nullptr,
                           XMLResults* results = nullptr);
  static XMLNode parseString(const char* text, const char* tag = nullptr,
                             XMLResults* results = nullptr);
  // parseFile that also reports a failure on standard error.
  static XMLNode openFileHelper(const char* path, const char* tag = nullptr);
  static XMLNode createXMLTopNode(const char* name, bool isDeclaration = false);
  static XMLNode emptyNode() { return XMLNode(); }
  static const char* getError(XMLError error);

  bool isEmpty() const;
  bool isDeclaration() const;
  const char* getName() const;  // null for the empty node
  // The line (1-based) of the parsed text the element begins on; 0 when the
  // node was made or renamed after the parse, or is empty.
  int lineNumber() const;
  bool operator==(const XMLNode& other) const;
  bool operator!=(const XMLNode& other) const { return !(*this == other); }

  // Element children, in document order.
  int nChildNode() const;
  int nChildNode(const char* name) const;
  XMLNode getChildNode(int i = 0) const;
  XMLNode getChildNode(const char* name, int i = 0) const;
  // Searches from child index *iterator on and leaves it after the match.
  XMLNode getChildNode(const char* name, int* iterator) const;
  // The walk over element children, one sibling to the next: the first
  // element child, and the element after this one among its siblings (of that
  // name, when given). getChildNode(i) counts from the first child on every
  // call, so a loop over an index is quadratic in the children.
  //   for (XMLNode c = e.firstChild("channel"); !c.isEmpty(); c = c.nextSibling("channel"))
  XMLNode firstChild(const char* name = nullptr) const;
  XMLNode nextSibling(const char* name = nullptr) const;
  XMLNode getParentNode() const;

  // Attributes, in document order (repeated names are kept).
  // getAttributeName(i) and getAttributeValue(i) count from the first
  // attribute on every call, so a loop over an index is quadratic in the
  // attributes: attributes() and changeAttributeValues() walk them once.
  int nAttribute() const;
  const char* getAttributeName(int i) const;
  const char* getAttributeValue(int i) const;
  // Every attribute's name and value, valid until the attributes change.
  std::vector<std::pair<const char*, const char*>> attributes() const;
  // Gives each attribute, in order, to `change` with its name and value;
  // the value it leaves in `value` is set when it answers true.
  void changeAttributeValues(
      const std::function<bool(const char* name, std::string& value)>& change);
  const char* getAttribute(const char* name, int i = 0) const;  // null when absent
  bool isAttributeSet(const char* name) const;
  void addAttribute(const char* name, const char* value);
  // Replaces the value (and name, when newName is given) of attribute oldName,
  // or of newName when oldName is null; adds the attribute when absent.
  void updateAttribute(const char* value, const char* newName = nullptr,
                       const char* oldName = nullptr);
  void deleteAttribute(const char* name);

  // Text content.
  int nText() const;
  const char* getText(int i = 0) const;  // null when absent
  void addText(const char* text);
  void updateText(const char* text, int i = 0);

  // Comments.
  int nClear() const;
  const char* getClear(int i = 0) const;
  void addClear(const char* text);
  void deleteClear(int i = 0);

  // Adds a new element child at element position pos (-1: last).
  XMLNode addChild(const char* name, bool isDeclaration = false, int pos = -1);
  // Adds an element at element position pos (-1: last). A node of another
  // document is copied; one of this document is moved. Answers the node as it
  // now stands in this tree.
  XMLNode addChild(const XMLNode& child, int pos = -1);
  // Removes this node from its tree; the handle becomes empty.
  void deleteNodeContent();
  XMLNode deepCopy() const;

  std::string createXMLString(bool format = true) const;
  // The declaration ("<?xml ...?>") a document text opens with, or the
  // default Latin-1 one when it has none.
  static std::string declarationOf(const std::string& text);
  // The node as a whole document: the declaration, a line break, the node. In
  // Latin-1 when the declaration names it (characters beyond Latin-1 as
  // character references), else UTF-8.
  std::string createDocumentString(const std::string& declaration, bool format = true) const;
  // Writes the node's document (declaration included) to a file. An encoding
  // of "ISO-8859-1"/"latin1" writes Latin-1, anything else UTF-8.
  XMLError writeToFile(const char* path, const char* encoding = nullptr,
                       bool format = true) const;

 private:
  struct Impl;
  XMLNode(std::shared_ptr<pugi::xml_document> doc, void* node);
  void* raw() const;

  std::shared_ptr<pugi::xml_document> m_doc;
  void* m_node = nullptr;  // pugi::xml_node_struct*
};

#endif
