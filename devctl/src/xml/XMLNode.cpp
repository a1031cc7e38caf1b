/*
 * Wraps pugixml in light handles: a handle pairs shared ownership of a document with a raw node
 * pointer, so the document lives as long as a handle into it does. An empty handle has a null
 * node, and queries on it answer null, zero or another empty handle. Parsing notes where the lines
 * begin, refuses text nested too deeply and then picks the wanted element. Lookups walk the
 * siblings afresh on each call and compare names without regard to case. Edits act directly on the
 * shared tree, so other handles to the same document see them.
 */
#include "LogStamp.h"
#include "XMLNode.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include <pugixml.hpp>

namespace {

using pugi::xml_node;

// A pugixml handle is no more than a wrapped node pointer, so it can be rebuilt at will from the
// raw one a handle stores.
xml_node toNode(void* p) { return xml_node(static_cast<pugi::xml_node_struct*>(p)); }

// A null on either side never matches. Searches where null means any name must test for it before
// they call this.
bool sameName(const char* a, const char* b) { return a && b && strcasecmp(a, b) == 0; }

bool isElement(const xml_node& n) { return n.type() == pugi::node_element; }

// The first element of that name (any, without one) from n on among its
// siblings.
xml_node elementFrom(xml_node n, const char* name) {
  for (; n; n = n.next_sibling())
    if (isElement(n) && (!name || sameName(n.name(), name))) return n;
  return xml_node();
}

xml_node nthElement(const xml_node& parent, int i, const char* name = nullptr) {
  if (i < 0) return xml_node();
  // i counts down only on elements that match, so text and comments between them use up no index:
  // among a, some text and b, i = 1 passes a and returns b.
  for (xml_node c = elementFrom(parent.first_child(), name); c;
       c = elementFrom(c.next_sibling(), name))
    if (i-- == 0) return c;
  return xml_node();
}

xml_node nthOfType(const xml_node& parent, pugi::xml_node_type type, int i) {
  if (i < 0) return xml_node();
  for (xml_node c = parent.first_child(); c; c = c.next_sibling())
    if (c.type() == type && i-- == 0) return c;
  return xml_node();
}

bool isText(const xml_node& n) { return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata; }

// Folds the parser's finer codes into the errors callers know; a code not listed here counts as a
// syntax error.
XMLError mapStatus(pugi::xml_parse_status s) {
  switch (s) {
    case pugi::status_ok: return eXMLErrorNone;
    case pugi::status_file_not_found:
    case pugi::status_io_error: return eXMLErrorFileNotFound;
    case pugi::status_out_of_memory: return eXMLErrorOutOfMemory;
    case pugi::status_no_document_element: return eXMLErrorEmpty;
    case pugi::status_bad_comment: return eXMLErrorBadComment;
    case pugi::status_bad_pi:
    case pugi::status_bad_doctype: return eXMLErrorBadDeclaration;
    case pugi::status_bad_pcdata:
    case pugi::status_bad_cdata: return eXMLErrorBadText;
    case pugi::status_bad_attribute: return eXMLErrorBadAttribute;
    case pugi::status_end_element_mismatch: return eXMLErrorMissingEndTag;
    case pugi::status_unrecognized_tag:
    case pugi::status_bad_start_element: return eXMLErrorSyntax;
    case pugi::status_bad_end_element: return eXMLErrorMissingEndTag;
    default: return eXMLErrorSyntax;
  }
}

// Line and column (1-based) of a byte offset into the parsed text.
void position(const char* text, size_t size, ptrdiff_t offset, XMLResults* r) {
  r->nLine = 1;
  r->nColumn = 1;
  if (offset < 0) return;
  for (size_t i = 0; i < size && static_cast<ptrdiff_t>(i) < offset; ++i) {
    if (text[i] == '\n') {
      ++r->nLine;
      r->nColumn = 1;
    } else {
      ++r->nColumn;
    }
  }
}

// The first element below more than `limit` levels of elements, or null.
xml_node tooDeep(const xml_node& top, int limit) {
  int depth = 0;  // elements from top's children down to n
  xml_node n = top.first_child();
  // Walks the tree in document order without recursion, so the check needs no more stack for deep
  // input than for flat.
  while (n && n != top) {
    // Depth rises once as an element is entered. With limit 1, a root a is at depth 1 and passes,
    // and its child b at depth 2 is returned.
    if (isElement(n) && ++depth > limit) return n;
    xml_node next = isElement(n) ? n.first_child() : xml_node();
    if (next) {
      n = next;
      continue;
    }
    // Up until a sibling turns up, leaving the levels climbed out of.
    while (n != top) {
      // Undoes the count made on entry, whether the walk goes on to a sibling or up to the parent.
      // Text and comments were never counted, so they are skipped here too.
      if (isElement(n)) --depth;
      if (n.next_sibling()) {
        n = n.next_sibling();
        break;
      }
      n = n.parent();
    }
  }
  return xml_node();
}

// Comments and the declaration stay in the tree as nodes, which the comment methods and
// isDeclaration rely on. Without the attribute conversion, tabs and line breaks in values are not
// turned into spaces. Text of white space alone is dropped by pugixml's defaults, so indentation
// does not count as text.
constexpr unsigned kParseFlags =
    (pugi::parse_default & ~pugi::parse_wconv_attribute) | pugi::parse_comments |
    pugi::parse_declaration;

}  // namespace

XMLNode::XMLNode() = default;
XMLNode::~XMLNode() = default;

// Without a node the document is dropped as well, so an empty handle never keeps one alive.
XMLNode::XMLNode(std::shared_ptr<pugi::xml_document> doc, void* node)
    : m_doc(node ? std::move(doc) : nullptr), m_node(node) {}

void* XMLNode::raw() const { return m_node; }

namespace {

// Kept as the deleter of a parsed document, so that every handle to it
// reaches the offsets at which the text's lines begin.
struct SourceLines {
  std::shared_ptr<const std::vector<size_t>> starts;
  void operator()(pugi::xml_document* doc) const { delete doc; }
};

}  // namespace

struct XMLNode::Impl {
  // Turns a failed lookup into an empty handle, so that callers can pass a search result straight
  // in.
  static XMLNode make(std::shared_ptr<pugi::xml_document> doc, xml_node n) {
    return n ? XMLNode(std::move(doc), n.internal_object()) : XMLNode();
  }

  // Without a tag the result is the root element. With one it is the root if that has the name,
  // else the root's first child element of that name; deeper levels are not searched. The results
  // are reset first, so nothing from an earlier call remains in them.
  static XMLNode parse(const std::string& text, const char* tag, XMLResults* results) {
    XMLResults local;
    XMLResults& r = results ? *results : local;
    r = XMLResults();
    // The text "a\nbc" gives the starts 0 and 2.
    auto starts = std::make_shared<std::vector<size_t>>(1, 0);
    for (size_t i = 0; i < text.size(); ++i)
      if (text[i] == '\n') starts->push_back(i + 1);
    // The line starts have to go in with the deleter when the pointer is created; lineNumber later
    // gets them back from there through any copy of the pointer.
    std::shared_ptr<pugi::xml_document> doc(new pugi::xml_document, SourceLines{std::move(starts)});
    pugi::xml_parse_result res = doc->load_buffer(text.data(), text.size(), kParseFlags);
    if (!res) {
      r.error = mapStatus(res.status);
      position(text.data(), text.size(), res.offset, &r);
      return XMLNode();
    }
    // Text that parsed well is still refused as a whole here, and the position reported is that of
    // the first element beyond the limit.
    if (xml_node deep = tooDeep(*doc, maxDepth)) {
      r.error = eXMLErrorNestedTooDeep;
      position(text.data(), text.size(), deep.offset_debug(), &r);
      return XMLNode();
    }
    xml_node root = doc->document_element();
    if (!root) {
      r.error = eXMLErrorEmpty;
      return XMLNode();
    }
    if (!tag) return make(doc, root);
    if (sameName(root.name(), tag)) return make(doc, root);
    xml_node child = nthElement(root, 0, tag);
    if (!child) {
      r.error = eXMLErrorFirstTagNotFound;
      return XMLNode();
    }
    return make(doc, child);
  }
};

XMLNode XMLNode::parseString(const char* text, const char* tag, XMLResults* results) {
  return Impl::parse(text ? std::string(text) : std::string(), tag, results);
}

XMLNode XMLNode::parseFile(const char* path, const char* tag, XMLResults* results) {
  // Binary mode keeps the bytes as they are, so the reported lines and columns refer to the file
  // itself.
  std::ifstream in(path ? path : "", std::ios::binary);
  if (!in) {
    // Line and column are 0 because no text was read, whereas a parse error counts from 1.
    if (results) *results = XMLResults{eXMLErrorFileNotFound, 0, 0};
    return XMLNode();
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return Impl::parse(ss.str(), tag, results);
}

// Reports a failure on standard error; the caller learns of it only from the empty node returned.
XMLNode XMLNode::openFileHelper(const char* path, const char* tag) {
  XMLResults r;
  XMLNode n = parseFile(path, tag, &r);
  if (r.error != eXMLErrorNone)
    devctl::WriteStampedFormat(stderr, "XML parsing error in file '%s': %s at line %d, column %d",
                               path ? path : "", getError(r.error), r.nLine, r.nColumn);
  return n;
}

XMLNode XMLNode::createXMLTopNode(const char* name, bool isDeclaration) {
  // A document made this way lacks the line-start deleter, so lineNumber answers 0 for its nodes.
  auto doc = std::make_shared<pugi::xml_document>();
  xml_node n = doc->append_child(isDeclaration ? pugi::node_declaration : pugi::node_element);
  n.set_name(name ? name : "");
  return Impl::make(doc, n);
}

// The texts are string literals, so the caller must not free them. With no default label, a
// compiler that checks enum switches can point out an error code added without a text.
const char* XMLNode::getError(XMLError error) {
  switch (error) {
    case eXMLErrorNone: return "No error";
    case eXMLErrorEmpty: return "No XML data";
    case eXMLErrorFileNotFound: return "Error opening file";
    case eXMLErrorFirstTagNotFound: return "First Tag not found";
    case eXMLErrorOutOfMemory: return "Out of memory";
    case eXMLErrorSyntax: return "Syntax error";
    case eXMLErrorMissingEndTag: return "Missing end tag";
    case eXMLErrorUnmatchedEndTag: return "Unmatched end tag";
    case eXMLErrorBadAttribute: return "Badly formed attribute";
    case eXMLErrorBadComment: return "Badly formed comment";
    case eXMLErrorBadDeclaration: return "Badly formed declaration";
    case eXMLErrorBadText: return "Badly formed text";
    case eXMLErrorCannotWriteFile: return "Unable to write to file";
    case eXMLErrorNestedTooDeep: return "Elements nested too deeply";
  }
  return "Unknown";
}

bool XMLNode::isEmpty() const { return m_node == nullptr; }

bool XMLNode::isDeclaration() const {
  return m_node && toNode(m_node).type() == pugi::node_declaration;
}

const char* XMLNode::getName() const { return m_node ? toNode(m_node).name() : nullptr; }

int XMLNode::lineNumber() const {
  if (!m_node) return 0;
  // This is null for a document that was built or copied rather than parsed. Nodes added to a
  // parsed document have no offset either, so 0 means that no line is known.
  const SourceLines* lines = std::get_deleter<SourceLines>(m_doc);
  const ptrdiff_t offset = toNode(m_node).offset_debug();
  if (lines == nullptr || offset < 0) return 0;
  const std::vector<size_t>& starts = *lines->starts;
  // Counts the line starts at or before the offset, which is the 1-based line: with starts 0 and
  // 2, offset 3 gives 2.
  return static_cast<int>(
      std::upper_bound(starts.begin(), starts.end(), static_cast<size_t>(offset)) -
      starts.begin());
}

// Compares identity, not content: two equal elements at different places differ, and two empty
// handles are equal.
bool XMLNode::operator==(const XMLNode& other) const { return m_node == other.m_node; }

int XMLNode::nChildNode() const {
  if (!m_node) return 0;
  int n = 0;
  for (xml_node c = toNode(m_node).first_child(); c; c = c.next_sibling()) n += isElement(c);
  return n;
}

// A null name counts nothing here, while getChildNode with a name and an index takes null as any
// name.
int XMLNode::nChildNode(const char* name) const {
  if (!m_node) return 0;
  int n = 0;
  for (xml_node c = toNode(m_node).first_child(); c; c = c.next_sibling())
    n += isElement(c) && sameName(c.name(), name);
  return n;
}

// Starts from the first child each time, so a loop over all indices takes quadratic time;
// firstChild with nextSibling goes on from where it stands.
XMLNode XMLNode::getChildNode(int i) const {
  return m_node ? Impl::make(m_doc, nthElement(toNode(m_node), i)) : XMLNode();
}

XMLNode XMLNode::getChildNode(const char* name, int i) const {
  return m_node ? Impl::make(m_doc, nthElement(toNode(m_node), i, name)) : XMLNode();
}

// The iterator holds a position among all child elements, not only those of the name. With
// children a, b, a and the name a, a start of 0 finds the first and stores 1; the next call passes
// b, finds index 2 and stores 3. When nothing is found the iterator keeps its value.
XMLNode XMLNode::getChildNode(const char* name, int* iterator) const {
  if (!m_node) return XMLNode();
  int start = iterator ? *iterator : 0;
  int index = 0;
  for (xml_node c = toNode(m_node).first_child(); c; c = c.next_sibling()) {
    if (!isElement(c)) continue;
    if (index >= start && sameName(c.name(), name)) {
      if (iterator) *iterator = index + 1;
      return Impl::make(m_doc, c);
    }
    ++index;
  }
  return XMLNode();
}

XMLNode XMLNode::firstChild(const char* name) const {
  return m_node ? Impl::make(m_doc, elementFrom(toNode(m_node).first_child(), name)) : XMLNode();
}

XMLNode XMLNode::nextSibling(const char* name) const {
  return m_node ? Impl::make(m_doc, elementFrom(toNode(m_node).next_sibling(), name)) : XMLNode();
}

XMLNode XMLNode::getParentNode() const {
  if (!m_node) return XMLNode();
  xml_node p = toNode(m_node).parent();
  // The document node itself is never handed out, so the root element has an empty parent and a
  // climb ends there.
  if (!p || p.type() == pugi::node_document) return XMLNode();
  return Impl::make(m_doc, p);
}

int XMLNode::nAttribute() const {
  if (!m_node) return 0;
  int n = 0;
  for (auto a = toNode(m_node).first_attribute(); a; a = a.next_attribute()) ++n;
  return n;
}

const char* XMLNode::getAttributeName(int i) const {
  if (!m_node || i < 0) return nullptr;
  for (auto a = toNode(m_node).first_attribute(); a; a = a.next_attribute())
    if (i-- == 0) return a.name();
  return nullptr;
}

const char* XMLNode::getAttributeValue(int i) const {
  if (!m_node || i < 0) return nullptr;
  for (auto a = toNode(m_node).first_attribute(); a; a = a.next_attribute())
    if (i-- == 0) return a.value();
  return nullptr;
}

// Gathers in one walk what the indexed getters would need a walk per attribute for. The pointers
// refer to the document's own text, so they must not be used once an attribute is changed or
// removed, or the document is gone.
std::vector<std::pair<const char*, const char*>> XMLNode::attributes() const {
  std::vector<std::pair<const char*, const char*>> all;
  if (!m_node) return all;
  for (auto a = toNode(m_node).first_attribute(); a; a = a.next_attribute())
    all.emplace_back(a.name(), a.value());
  return all;
}

void XMLNode::changeAttributeValues(
    const std::function<bool(const char* name, std::string& value)>& change) {
  if (!m_node) return;
  std::string value;
  for (auto a = toNode(m_node).first_attribute(); a; a = a.next_attribute()) {
    value = a.value();
    // The callback works on a copy, and its edit reaches the document only if it returns true.
    if (change(a.name(), value)) a.set_value(value.c_str());
  }
}

// i picks among attributes of the same name, since a node can hold several: addAttribute appends
// without looking for one, and "ID" and "id" count as equal.
static pugi::xml_attribute findAttribute(xml_node n, const char* name, int i = 0) {
  for (auto a = n.first_attribute(); a; a = a.next_attribute())
    if (sameName(a.name(), name) && i-- == 0) return a;
  return pugi::xml_attribute();
}

const char* XMLNode::getAttribute(const char* name, int i) const {
  if (!m_node) return nullptr;
  auto a = findAttribute(toNode(m_node), name, i);
  // Null means the attribute is absent, while one present without content gives an empty string.
  // isAttributeSet depends on this difference.
  return a ? a.value() : nullptr;
}

bool XMLNode::isAttributeSet(const char* name) const { return getAttribute(name) != nullptr; }

void XMLNode::addAttribute(const char* name, const char* value) {
  if (!m_node || !name) return;
  toNode(m_node).append_attribute(name).set_value(value ? value : "");
}

void XMLNode::updateAttribute(const char* value, const char* newName, const char* oldName) {
  if (!m_node) return;
  // The search goes by oldName, or by newName if there is none. With oldName a, newName b and
  // value 5, a="1" becomes b="5"; if a is missing, b="5" is appended.
  const char* find = oldName ? oldName : newName;
  if (!find) return;
  auto a = findAttribute(toNode(m_node), find);
  if (!a) a = toNode(m_node).append_attribute(newName ? newName : find);
  else if (newName) a.set_name(newName);
  a.set_value(value ? value : "");
}

void XMLNode::deleteAttribute(const char* name) {
  if (!m_node) return;
  auto a = findAttribute(toNode(m_node), name);
  if (a) toNode(m_node).remove_attribute(a);
}

// Plain text and CDATA sections share one numbering, here as in getText and updateText.
int XMLNode::nText() const {
  if (!m_node) return 0;
  int n = 0;
  for (xml_node c = toNode(m_node).first_child(); c; c = c.next_sibling()) n += isText(c);
  return n;
}

const char* XMLNode::getText(int i) const {
  if (!m_node || i < 0) return nullptr;
  for (xml_node c = toNode(m_node).first_child(); c; c = c.next_sibling())
    if (isText(c) && i-- == 0) return c.value();
  return nullptr;
}

void XMLNode::addText(const char* text) {
  if (m_node) toNode(m_node).append_child(pugi::node_pcdata).set_value(text ? text : "");
}

void XMLNode::updateText(const char* text, int i) {
  if (!m_node) return;
  for (xml_node c = toNode(m_node).first_child(); c; c = c.next_sibling())
    if (isText(c) && i-- == 0) {
      c.set_value(text ? text : "");
      return;
    }
  // Reached when there is no text piece i, a negative i included, so the text is added at the end
  // and not lost.
  addText(text);
}

int XMLNode::nClear() const {
  if (!m_node) return 0;
  int n = 0;
  for (xml_node c = toNode(m_node).first_child(); c; c = c.next_sibling())
    n += c.type() == pugi::node_comment;
  return n;
}

const char* XMLNode::getClear(int i) const {
  if (!m_node) return nullptr;
  xml_node c = nthOfType(toNode(m_node), pugi::node_comment, i);
  return c ? c.value() : nullptr;
}

void XMLNode::addClear(const char* text) {
  if (m_node) toNode(m_node).append_child(pugi::node_comment).set_value(text ? text : "");
}

// The comments after the deleted one move down an index, so a loop that deletes several should run
// from the last to the first.
void XMLNode::deleteClear(int i) {
  if (!m_node) return;
  xml_node c = nthOfType(toNode(m_node), pugi::node_comment, i);
  if (c) toNode(m_node).remove_child(c);
}

XMLNode XMLNode::addChild(const char* name, bool isDeclaration, int pos) {
  if (!m_node) return XMLNode();
  xml_node parent = toNode(m_node);
  auto type = isDeclaration ? pugi::node_declaration : pugi::node_element;
  // pos counts child elements only. With children a and b, 1 inserts before b, while 2 or a
  // negative value appends.
  xml_node before = pos < 0 ? xml_node() : nthElement(parent, pos);
  xml_node n = before ? parent.insert_child_before(type, before) : parent.append_child(type);
  n.set_name(name ? name : "");
  return Impl::make(m_doc, n);
}

XMLNode XMLNode::addChild(const XMLNode& child, int pos) {
  if (!m_node || !child.m_node) return XMLNode();
  xml_node parent = toNode(m_node);
  xml_node c = toNode(child.m_node);
  // The place is looked up while the child still stands at its old one: with children a, b, c,
  // moving a to 2 puts it before c and gives b, a, c.
  xml_node before = pos < 0 ? xml_node() : nthElement(parent, pos);
  xml_node n;
  // Within one document the node is moved, so existing handles to it follow it to the new place. A
  // node of another document is copied, and the original stays where it was.
  if (child.m_doc == m_doc) {
    // Refuse to move a node below itself.
    for (xml_node p = parent; p; p = p.parent())
      if (p == c) return XMLNode();
    n = before ? parent.insert_move_before(c, before) : parent.append_move(c);
  } else {
    n = before ? parent.insert_copy_before(c, before) : parent.append_copy(c);
  }
  return Impl::make(m_doc, n);
}

// Removes the node itself along with everything below it. Other handles to these nodes must not be
// used afterwards.
void XMLNode::deleteNodeContent() {
  if (!m_node) return;
  xml_node n = toNode(m_node);
  xml_node p = n.parent();
  if (p) p.remove_child(n);
  m_node = nullptr;
  // Comes after the removal because this handle may be the last owner, and releasing it then
  // destroys the document the node lay in.
  m_doc.reset();
}

XMLNode XMLNode::deepCopy() const {
  if (!m_node) return XMLNode();
  // The copy gets a document of its own, so edits on either side do not reach the other.
  auto doc = std::make_shared<pugi::xml_document>();
  xml_node n = doc->append_copy(toNode(m_node));
  return Impl::make(doc, n);
}

namespace {

const char* const kDefaultDeclaration = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?>";

bool declaresLatin1(const std::string& declaration) {
  std::string lower = declaration;
  // The cast to unsigned char is needed because tolower is undefined for the negative values a
  // plain char can have.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("iso-8859-1") != std::string::npos || lower.find("latin1") != std::string::npos;
}

// The parser hands out UTF-8; a Latin-1 file gets its characters back as
// single bytes, and characters beyond Latin-1 as character references.
std::string utf8ToLatin1(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    unsigned long code = c;
    size_t length = 1;
    // The longest form is tested first, since a lead byte of 0xF0 would also pass the tests for
    // 0xE0 and 0xC0. The size checks keep the reads inside the string.
    if (c >= 0xF0 && i + 3 < text.size()) {
      code = ((c & 0x07UL) << 18) | ((text[i + 1] & 0x3FUL) << 12) | ((text[i + 2] & 0x3FUL) << 6) |
             (text[i + 3] & 0x3FUL);
      length = 4;
    } else if (c >= 0xE0 && i + 2 < text.size()) {
      code = ((c & 0x0FUL) << 12) | ((text[i + 1] & 0x3FUL) << 6) | (text[i + 2] & 0x3FUL);
      length = 3;
    } else if (c >= 0xC0 && i + 1 < text.size()) {
      code = ((c & 0x1FUL) << 6) | (text[i + 1] & 0x3FUL);
      length = 2;
    }
    // The bytes C3 A9 decode to 0xE9 and go out as that single byte; E2 82 AC decode to 8364 and
    // become "&#8364;".
    if (code <= 0xFF) {
      out += static_cast<char>(code);
    } else {
      out += "&#" + std::to_string(code) + ";";
    }
    i += length;
  }
  return out;
}

}  // namespace

// Returns the declaration as it is written, up to and including "?>", or the default one if the
// text has none or does not close it. A leading UTF-8 byte order mark is skipped and not returned.
std::string XMLNode::declarationOf(const std::string& text) {
  size_t start = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;
  if (text.compare(start, 5, "<?xml") != 0) return kDefaultDeclaration;
  size_t end = text.find("?>", start);
  if (end == std::string::npos) return kDefaultDeclaration;
  return text.substr(start, end + 2 - start);
}

std::string XMLNode::createXMLString(bool format) const {
  if (!m_node) return std::string();
  std::ostringstream out;
  unsigned flags = format ? pugi::format_indent : pugi::format_raw;
  // Prints only this node and what is below it, in UTF-8, which createDocumentString relies on
  // when it converts the result.
  toNode(m_node).print(out, "\t", flags);
  return out.str();
}

std::string XMLNode::createDocumentString(const std::string& declaration, bool format) const {
  std::string body = createXMLString(format);
  // The body's bytes must agree with the encoding the declaration names, so it is converted only
  // when that is Latin-1.
  if (declaresLatin1(declaration)) body = utf8ToLatin1(body);
  return declaration + "\n" + body;
}

XMLError XMLNode::writeToFile(const char* path, const char* encoding, bool format) const {
  if (!m_node || !path) return eXMLErrorEmpty;
  // UTF-8 serves for a null encoding and for any name other than the two Latin-1 spellings below.
  pugi::xml_encoding enc = pugi::encoding_utf8;
  if (encoding && (strcasecmp(encoding, "ISO-8859-1") == 0 || strcasecmp(encoding, "latin1") == 0))
    enc = pugi::encoding_latin1;
  unsigned flags = format ? pugi::format_indent : pugi::format_raw;
  // Saves the whole document, whichever of its nodes the handle refers to. The flag only stops
  // pugixml from adding a declaration by itself; one held in the tree as a node is still written.
  bool ok = m_doc->save_file(path, "\t", flags | pugi::format_no_declaration, enc);
  return ok ? eXMLErrorNone : eXMLErrorCannotWriteFile;
}
