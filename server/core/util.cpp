#include "core/util.h"

#include <boost/regex.hpp>

#include <string>
#include <unordered_map>

// The matcher's state blocks. Boost.Regex keeps the blocks that matches give
// back in one cache for all threads, handed over through atomics inside its
// compiled library: a block one thread gave back is taken by another with no
// order between them that ThreadSanitizer can see, so every two matches would
// have to be ordered for it (which would hide races on what they read). These
// definitions take the library's place (its own matcher calls them as well):
// each thread keeps the few blocks it gave back for its next match, so no
// block passes between threads but through new and delete.
namespace boost {
namespace BOOST_REGEX_DETAIL_NS {

namespace {

class MatchBlocks {
 public:
  ~MatchBlocks() {
    while (m_count > 0) ::operator delete(m_blocks[--m_count]);
  }
  void* take() {
    if (m_count > 0) return m_blocks[--m_count];
    return ::operator new(BOOST_REGEX_BLOCKSIZE);
  }
  void give(void* block) {
    if (m_count < kKept)
      m_blocks[m_count++] = block;
    else
      ::operator delete(block);
  }

 private:
  static constexpr unsigned kKept = 4;  // a match rarely needs more
  void* m_blocks[kKept] = {};
  unsigned m_count = 0;
};

thread_local MatchBlocks matchBlocks;

}  // namespace

void* BOOST_REGEX_CALL get_mem_block() { return matchBlocks.take(); }

void BOOST_REGEX_CALL put_mem_block(void* block) { matchBlocks.give(block); }

}  // namespace BOOST_REGEX_DETAIL_NS
}  // namespace boost

namespace interpreter_X5 {
namespace util {

std::string describeNode(const XMLNode& node) {
  const char* elementName = node.getName();
  std::string text = "node <" + std::string(elementName ? elementName : "") + ">";
  if (const char* name = node.getAttribute("name")) {
    text += " with name='" + std::string(name) + "'";
  }
  return text;
}

std::string describePlace(const XMLNode& node) {
  const int line = node.lineNumber();
  return describeNode(node) + (line > 0 ? " at line " + std::to_string(line) : std::string());
}

std::string replaceAll(const std::string& text, const std::string& search,
                       const std::string& replacement) {
  // An empty search text would match everywhere without end.
  if (search.empty()) return text;
  std::string result = text;
  std::string::size_type pos = 0;
  while ((pos = result.find(search, pos)) != std::string::npos) {
    result.replace(pos, search.size(), replacement);
    pos += replacement.size();
  }
  return result;
}

std::string unescape(const std::string& text) {
  std::string result = replaceAll(text, "\\n", "\n");
  result = replaceAll(result, "\\r", "\r");
  return replaceAll(result, "\\t", "\t");
}

std::string escapedControls(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[u >> 4];
      out += hex[u & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string trimmedEnd(std::string text) {
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.pop_back();
  return text;
}

std::vector<std::string> splitWords(const std::string& text) {
  std::istringstream stream(text);
  std::vector<std::string> words;
  std::string word;
  while (stream >> word) words.push_back(word);
  return words;
}

uint32_t reverseBits(uint32_t w) {
  w = ((w >> 1) & 0x55555555u) | ((w & 0x55555555u) << 1);
  w = ((w >> 2) & 0x33333333u) | ((w & 0x33333333u) << 2);
  w = ((w >> 4) & 0x0F0F0F0Fu) | ((w & 0x0F0F0F0Fu) << 4);
  w = ((w >> 8) & 0x00FF00FFu) | ((w & 0x00FF00FFu) << 8);
  return (w >> 16) | (w << 16);
}

AttributeMap getAttributes(const XMLNode& node) {
  AttributeMap attributes;
  for (const auto& attribute : node.attributes()) {
    const char* name = attribute.first;
    const char* value = attribute.second;
    std::string key = name ? name : "";
    if (!attributes.emplace(key, value ? value : "").second) {
      logError(describeNode(node) + " duplicate attribute '" + key + "'");
    }
  }
  return attributes;
}

void logStdException(const std::string& prefix, const std::exception& e) {
  logException(prefix + e.what());
}

void onBadAlloc(std::bad_alloc e) {
  logStdException("[bad_alloc] [new failed to allocate memory. most likely ran out of memory] ",
                  e);
}

namespace {

// Compiled patterns by text and syntax, each thread's own. A match reads its
// pattern's shared parts (and counts references to them) through the
// pattern object: one object matched on two threads would order their
// matches, and hide a race on what they read. Bounded so that callers with
// ever-new patterns cannot grow it without end; the server uses a handful.
class RegexCache {
 public:
  // A bad pattern throws before anything is kept. Valid until the next call.
  const boost::regex& get(const std::string& pattern, boost::regex::flag_type flags) {
    std::string key = std::to_string(flags);
    key += '\0';
    key += pattern;
    auto it = m_patterns.find(key);
    if (it != m_patterns.end()) return it->second;
    boost::regex compiled(pattern, flags);
    if (m_patterns.size() >= kMaxPatterns) m_patterns.clear();
    return m_patterns.emplace(std::move(key), std::move(compiled)).first->second;
  }

 private:
  static constexpr size_t kMaxPatterns = 256;
  std::unordered_map<std::string, boost::regex> m_patterns;
};

RegexCache& regexCache() {
  thread_local RegexCache cache;
  return cache;
}

bool match(const std::string& text, const std::string& pattern, boost::regex::flag_type flags) {
  return boost::regex_match(text, regexCache().get(pattern, flags));
}

}  // namespace

bool regexMatch(const std::string& text, const std::string& pattern) {
  return match(text, pattern, boost::regex::perl);
}

bool regexMatch(const std::string& text, const boost::regex& pattern) {
  return match(text, pattern.str(), pattern.flags());
}

NamePredicate regexFilter(const std::string& pattern) {
  // Compiled here, so that a bad pattern throws to the caller.
  regexCache().get(pattern, boost::regex::perl);
  return [pattern](const std::string& name) { return match(name, pattern, boost::regex::perl); };
}

}  // namespace util
}  // namespace interpreter_X5
