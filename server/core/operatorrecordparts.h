#ifndef INTERPRETER_X5_OPERATORRECORDPARTS_H
#define INTERPRETER_X5_OPERATORRECORDPARTS_H

// What the operator record's three parts share, for them alone: the text
// codec (operatorrecordtext.cpp) gives the lines the files hold, the files
// on disk (operatorrecorddisk.cpp) the paths, entries and writers the engine
// (operatorrecord.cpp) commits through.

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/operatorrecord.h"

namespace interpreter_X5 {
namespace recordparts {

// --- the text codec

// The most values nested in values a line reads, so that a crafted line
// cannot recurse without end.
constexpr int kMostNesting = 8;
// Whether a value's text reads back: nested no deeper than that.
bool readsBack(const VantorDDS::PropertyValue& value, int depth = 0);

// Every byte outside printable ASCII (and blank, quote, backslash) as \xHH, and back.
std::string escaped(const std::string& text);
bool unescaped(const std::string& text, std::string& out);
// The words of a line, split at each blank.
std::vector<std::string> words(const std::string& line);
bool kindOfWord(const std::string& word, operatorrecord::kind& k);

template <typename I>
bool parseInteger(const std::string& word, I& value) {
  const char* end = word.data() + word.size();
  const std::from_chars_result r = std::from_chars(word.data(), end, value);
  return r.ec == std::errc() && r.ptr == end && !word.empty();
}

// One entry's line, as the text and the journal write it; false when it is none.
void appendEntryLine(std::string& text, const operatorrecord::entry& e, KELChannelDataType type);
bool parseEntryLine(const std::string& line, operatorrecord::entry& e, KELChannelDataType& type);
// A journal's line of an erase: "e <kind> <order> <channel>".
void appendEraseLine(std::string& text, const std::string& channel, operatorrecord::kind k,
                     uint64_t order);
// The whole text of a record, its entries in order.
std::string recordText(
    const std::string& description,
    std::vector<std::pair<const operatorrecord::entry*, KELChannelDataType>> all);
// Names for a line: the first few, then how many more.
std::string namesOf(const std::vector<std::string>& names);
std::string entriesText(size_t n);

// --- the files on disk

// The largest text a start reads: a record is some tens of bytes a channel,
// a larger file is no record. A text larger than this is never written.
constexpr size_t kMaxBytes = 64u << 20;
// The file a path names through its links (the last may name nothing yet).
std::filesystem::path throughLinks(const std::filesystem::path& path);
// The temporary files replacements killed before their rename left beside file.
std::vector<std::filesystem::path> leftoversOf(const std::filesystem::path& file);
// Removes them once the tests' stand-in hold (heldBy, empty: none) lets go,
// with one line naming the record's file as shown.
void removeLeftovers(const std::filesystem::path& shown,
                     const std::vector<std::filesystem::path>& leftovers,
                     const std::string& heldBy);
// The journal's entry of a commit: its number, its description's id, its lines.
uint64_t descriptionId(const std::string& description);
std::string journalEntry(uint64_t number, uint64_t description, const std::string& payload);
// The disk's writers of the text and the journal, or the stand-in of the
// tests of the server process where their environment sets one.
void diskWriters(operatorrecord::replacer& replace, operatorrecord::journalwriter& journal);

// Set on a thread while it writes what is no commit (the text's replacement
// by the rewriter, the journal made or started over): the tests' stand-in
// journal of tries counts commits only.
struct nocommit {
  explicit nocommit(bool on);
  ~nocommit();
  nocommit(const nocommit&) = delete;
  nocommit& operator=(const nocommit&) = delete;
  const bool m_was;
};

}  // namespace recordparts
}  // namespace interpreter_X5

#endif
