// The record's text codec: values, entry lines and the whole text of a
// record as operators read and edit it (README's format), both ways, and the
// lines a journal entry carries. No file, no thread, no lock here.
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>

#include "core/channels.h"
#include "core/operatorrecord.h"
#include "core/operatorrecordparts.h"

namespace interpreter_X5 {

using namespace recordparts;

namespace {

namespace pvkind = VantorDDS::kind;

// readText compares the whole first line with this, so a text with another number at its end is
// refused as no operator record.
const char* const kHeader = "ostroserver operator record 1";
// The blank at the end is part of the prefix readText looks for: an empty description still needs
// its line to end in that blank, or the text counts as cut short.
const char* const kDescription = "description ";
// No entry's line can be taken for this one, as an entry has at least five words.
const char* const kEnd = "end";
// A line naming skipped channels names this many, then how many more.
const size_t kNamesShown = 10;

// --- texts ------------------------------------------------------------------

bool plain(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// The digit's value, or -1 for any other character; callers test both halves of a byte before they
// join them. Capitals are read too, though the writers here give small letters.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The record's file writes "none" for no type.
const char* typeWord(KELChannelDataType type) { return channels::typeName(type, "none"); }

// Tries each type's word as typeWord writes it, so that reading and writing cannot drift apart. A
// type added to the enum must join this list, or its lines are written but not read. On false,
// type is left as it was.
bool typeOfWord(const std::string& word, KELChannelDataType& type) {
  for (KELChannelDataType t : {KEL_ChannelDigital, KEL_ChannelAnalog, KEL_ChannelString,
                               KEL_ChannelInteger, KEL_ChannelVariant, KEL_ChannelNoType}) {
    if (word == typeWord(t)) {
      type = t;
      return true;
    }
  }
  return false;
}

// Whether a value of kind d may be a channel of type type's: a hand-made
// line must not give a text to an analog channel. No value (a running
// entry's) fits every type; a variant takes any kind.
bool fits(KELChannelDataType type, VantorDDS::ValueKind d) {
  // Only the kind is judged, not the number: an integer channel takes a Double as well. Char,
  // Bytes and the sequences fit none of the named cases and pass only by the default, for a
  // variant or no type.
  switch (type) {
    case KEL_ChannelDigital:
      return d == pvkind::None || d == pvkind::Boolean;
    case KEL_ChannelAnalog:
    case KEL_ChannelInteger:
      return d == pvkind::None || d == pvkind::Byte || d == pvkind::Double || d == pvkind::Float ||
             d == pvkind::Int || d == pvkind::Long || d == pvkind::Short;
    case KEL_ChannelString:
      return d == pvkind::None || d == pvkind::String;
    default:
      return true;
  }
}

// --- values -----------------------------------------------------------------

// Floating-point numbers as the shortest text that reads back to the same
// value; a NaN as its bits, which no text of a number keeps.
template <typename F, typename Bits>
void appendReal(std::string& out, F value) {
  // True for a NaN alone, the one value that differs from itself.
  if (value != value) {
    // Bits must be as wide as F, since the copy takes its size from one and its source from the
    // other. A float NaN of bits 7fc00000 is written nan:7fc00000.
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    // Room for "nan:", the sixteen digits of a double's bits and the closing zero, 21 characters
    // in all.
    char hex[24];
    const int n = std::snprintf(hex, sizeof hex, "nan:%llx", static_cast<unsigned long long>(bits));
    out.append(hex, static_cast<size_t>(n));
    return;
  }
  char text[64];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  out.append(text, r.ptr);
}

// The other way of appendReal. F and Bits must be paired as they are there, or a NaN's bits would
// not fit back into the value.
template <typename F, typename Bits>
bool parseReal(const std::string& word, F& value) {
  if (word.compare(0, 4, "nan:") == 0) {
    unsigned long long bits = 0;
    const char* end = word.data() + word.size();
    const std::from_chars_result r = std::from_chars(word.data() + 4, end, bits, 16);
    // The digits must run to the word's end, and there must be at least one.
    if (r.ec != std::errc() || r.ptr != end || word.size() == 4) return false;
    const Bits narrow = static_cast<Bits>(bits);
    // Bits too wide for F are refused, not cut: for a float, 17fc00000 would otherwise pass as
    // 7fc00000.
    if (narrow != bits) return false;
    std::memcpy(&value, &narrow, sizeof value);
    // The bits must really be a NaN's: nan:3f800000 holds the float 1 and is refused, as a number
    // has its own text.
    return value != value;
  }
  const char* end = word.data() + word.size();
  const std::from_chars_result r = std::from_chars(word.data(), end, value);
  // The whole word must be the number: 1.5x stops before the end, and 1e999 is out of a double's
  // range, so both are refused.
  return r.ec == std::errc() && r.ptr == end && !word.empty();
}

// The quotes make even an empty text a visible word, and escaped leaves no blank inside, so the
// result is one word of the line however many blanks the text has.
std::string quoted(const std::string& text) { return "\"" + escaped(text) + "\""; }

// A lone quote is both first and last character, so the length is tested first; without that, the
// size less two would wrap around.
bool parseQuoted(const std::string& word, std::string& text) {
  return word.size() >= 2 && word.front() == '"' && word.back() == '"' &&
         unescaped(word.substr(1, word.size() - 2), text);
}

// Writes a tag for the kind, then its value, with single blanks between. The reader switches on
// the tag's character as the kind itself, so each tag must be the very character of its pvkind
// constant. No nesting limit holds here; readsBack tells beforehand whether the reader will take
// the text.
void appendValue(std::string& out, const VantorDDS::PropertyValue& v) {
  switch (v._d()) {
    case pvkind::None:
      out += '-';
      return;
    case pvkind::Boolean:
      out += v.booleanValue() ? "1 1" : "1 0";
      return;
    case pvkind::Byte:
      out += "2 " + std::to_string(v.byteValue());
      return;
    case pvkind::Bytes: {
      static const char digits[] = "0123456789abcdef";
      const VantorDDS::OctetSeq& bytes = v.bytesValue();
      // The bytes 0a and ff become "3 2 0aff": the count, then all digits as one word.
      out += "3 " + std::to_string(bytes.length());
      // No bytes end at the count, "3 0". A blank after it would make an empty word, which the
      // reader would find left over and refuse.
      if (bytes.empty()) return;
      out += ' ';
      for (VantorDDS::Octet b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
      }
      return;
    }
    case pvkind::Char:
      // Through unsigned char, so that a byte e9 is written as 233 and not as a negative number,
      // which the reader's range of 0 to 255 refuses.
      out += "4 " + std::to_string(static_cast<unsigned char>(v.charValue()));
      return;
    case pvkind::Double:
      out += "5 ";
      appendReal<double, uint64_t>(out, v.doubleValue());
      return;
    case pvkind::Float:
      out += "6 ";
      appendReal<float, uint32_t>(out, v.floatValue());
      return;
    case pvkind::Int:
      out += "7 " + std::to_string(v.intValue());
      return;
    case pvkind::Long:
      out += "8 " + std::to_string(v.longValue());
      return;
    case pvkind::Short:
      out += "9 " + std::to_string(v.shortValue());
      return;
    case pvkind::String:
      out += "A " + quoted(v.stringValue());
      return;
    case pvkind::StringSeq:
      out += "B " + std::to_string(v.stringValueSeq().length());
      for (const std::string& s : v.stringValueSeq()) out += " " + quoted(s);
      return;
    case pvkind::DoubleSeq:
      out += "C " + std::to_string(v.doubleValueSeq().length());
      for (double d : v.doubleValueSeq()) {
        out += ' ';
        appendReal<double, uint64_t>(out, d);
      }
      return;
    case pvkind::LongSeq:
      out += "D " + std::to_string(v.longValueSeq().length());
      for (int32_t i : v.longValueSeq()) out += " " + std::to_string(i);
      return;
    case pvkind::FloatSeq:
      out += "E " + std::to_string(v.floatValueSeq().length());
      for (float f : v.floatValueSeq()) {
        out += ' ';
        appendReal<float, uint32_t>(out, f);
      }
      return;
    // Items are written in place with their own tags, with no brackets: an Int 5 and a none give
    // "F 2 7 5 -". The reader finds where each item ends from its tag and counts alone.
    case pvkind::PropSeq:
      out += "F " + std::to_string(v.propValueSeq().length());
      for (const VantorDDS::PropertyValue& item : v.propValueSeq()) {
        out += ' ';
        appendValue(out, item);
      }
      return;
    default:
      // No other kind exists; written as none rather than as a lie.
      out += '-';
      return;
  }
}

// Reads one value from w[at...], moving at past it. Every bound a value of
// its kind has is checked: the sequences throw past theirs.
class valuereader {
 public:
  // The words are held by reference, so they must outlive the reader.
  valuereader(const std::vector<std::string>& w, size_t at) : m_w(w), m_at(at) {}
  size_t at() const { return m_at; }

  // depth is the number of PropSeq values around this one. Each case sets v as its last step, so
  // on false v keeps what it held; the position may have moved, and the reader is then of no more
  // use.
  bool read(VantorDDS::PropertyValue& v, int depth = 0) {
    std::string d;
    if (!next(d)) return false;
    if (d == "-") {
      v = VantorDDS::PropertyValue();
      return true;
    }
    // Also refuses the empty word that two blanks in a row leave.
    if (d.size() != 1) return false;
    std::string w;
    switch (d[0]) {
      case pvkind::Boolean:
        if (!next(w) || (w != "0" && w != "1")) return false;
        v.booleanValue(w == "1");
        return true;
      case pvkind::Byte: {
        // Read into a wider type and then bounded, so that 256 is refused rather than wrapped to
        // 0.
        unsigned b = 0;
        if (!next(w) || !parseInteger(w, b) || b > 255) return false;
        v.byteValue(static_cast<VantorDDS::Octet>(b));
        return true;
      }
      case pvkind::Bytes: {
        uint32_t n = 0;
        if (!count(n)) return false;
        VantorDDS::OctetSeq bytes;
        if (n != 0) {
          // The word must have exactly two digits a byte before room for them is made, so a large
          // count on a short line allocates nothing. The count is widened first, as doubling it in
          // 32 bits could overflow.
          if (!next(w) || w.size() != 2 * static_cast<size_t>(n)) return false;
          std::vector<VantorDDS::Octet> raw(n);
          for (uint32_t i = 0; i < n; ++i) {
            const int high = hexDigit(w[2 * i]), low = hexDigit(w[2 * i + 1]);
            if (high < 0 || low < 0) return false;
            raw[i] = static_cast<VantorDDS::Octet>(high * 16 + low);
          }
          bytes = VantorDDS::OctetSeq(std::move(raw));
        }
        v.bytesValue(std::move(bytes));
        return true;
      }
      case pvkind::Char: {
        unsigned c = 0;
        if (!next(w) || !parseInteger(w, c) || c > 255) return false;
        v.charValue(static_cast<char>(c));
        return true;
      }
      case pvkind::Double: {
        double x = 0;
        if (!next(w) || !parseReal<double, uint64_t>(w, x)) return false;
        v.doubleValue(x);
        return true;
      }
      case pvkind::Float: {
        float x = 0;
        if (!next(w) || !parseReal<float, uint32_t>(w, x)) return false;
        v.floatValue(x);
        return true;
      }
      case pvkind::Int: {
        int32_t x = 0;
        if (!next(w) || !parseInteger(w, x)) return false;
        v.intValue(x);
        return true;
      }
      case pvkind::Long: {
        int64_t x = 0;
        if (!next(w) || !parseInteger(w, x)) return false;
        v.longValue(x);
        return true;
      }
      case pvkind::Short: {
        int16_t x = 0;
        if (!next(w) || !parseInteger(w, x)) return false;
        v.shortValue(x);
        return true;
      }
      case pvkind::String: {
        std::string text;
        // The bound is tested on the decoded text, where \x20 counts as one character. A zero byte
        // can be spelled \x00 in a line, so it is looked for after decoding too.
        if (!next(w) || !parseQuoted(w, text) || text.size() > VantorDDS::kStringBound ||
            text.find('\0') != std::string::npos)
          return false;
        v.stringValue(text);
        return true;
      }
      case pvkind::StringSeq: {
        std::vector<std::string> items;
        // The item readers only say how one item is read; items_of reads and checks the count
        // before the first of them runs.
        if (!items_of(items, [this](std::string& s) {
              std::string word;
              return next(word) && parseQuoted(word, s);
            }))
          return false;
        v.stringValueSeq(VantorDDS::StringSeq(std::move(items)));
        return true;
      }
      case pvkind::DoubleSeq: {
        std::vector<double> items;
        if (!items_of(items, [this](double& x) {
              std::string word;
              return next(word) && parseReal<double, uint64_t>(word, x);
            }))
          return false;
        v.doubleValueSeq(VantorDDS::DoubleSeq(std::move(items)));
        return true;
      }
      case pvkind::LongSeq: {
        std::vector<int32_t> items;
        if (!items_of(items, [this](int32_t& x) {
              std::string word;
              return next(word) && parseInteger(word, x);
            }))
          return false;
        v.longValueSeq(VantorDDS::LongSeq(std::move(items)));
        return true;
      }
      case pvkind::FloatSeq: {
        std::vector<float> items;
        if (!items_of(items, [this](float& x) {
              std::string word;
              return next(word) && parseReal<float, uint32_t>(word, x);
            }))
          return false;
        v.floatValueSeq(VantorDDS::FloatSeq(std::move(items)));
        return true;
      }
      case pvkind::PropSeq: {
        // Nested sequences are bounded like any other, so a crafted line
        // cannot recurse without end.
        if (depth >= kMostNesting) return false;
        std::vector<VantorDDS::PropertyValue> items;
        if (!items_of(items, [this, depth](VantorDDS::PropertyValue& item) {
              return read(item, depth + 1);
            }))
          return false;
        v.propValueSeq(VantorDDS::PropertyValueSeq(std::move(items)));
        return true;
      }
      default:
        return false;
    }
  }

 private:
  bool next(std::string& word) {
    if (m_at >= m_w.size()) return false;
    word = m_w[m_at++];
    return true;
  }
  bool count(uint32_t& n) {
    std::string w;
    return next(w) && parseInteger(w, n);
  }
  // A count no longer than the words left, then that many items.
  template <typename T, typename F>
  bool items_of(std::vector<T>& items, F item) {
    uint32_t n = 0;
    // An item takes at least one word, so a count above the words left cannot be right. Testing it
    // before the resize keeps "B 4000000000" from asking for that much memory. The subtraction
    // cannot wrap, as next moves only while words are left.
    if (!count(n) || n > m_w.size() - m_at) return false;
    items.resize(n);
    for (T& x : items)
      if (!item(x)) return false;
    return true;
  }

  const std::vector<std::string>& m_w;
  size_t m_at;
};

// Reads the value that starts at word at and must fill the rest of the line. Only a std::string is
// caught, which is what the sequences throw past their bounds; other exceptions go on to the
// caller.
bool parseValueWords(const std::vector<std::string>& w, size_t at, VantorDDS::PropertyValue& v) {
  try {
    valuereader reader(w, at);
    // Words left over make the value unreadable, so "7 5 6" is refused rather than read as 5. A
    // blank at the line's end counts as such a word.
    return reader.read(v) && reader.at() == w.size();
  } catch (const std::string&) {
    return false;  // a sequence past its bound
  }
}

}  // namespace

namespace recordparts {

// "tank 1" becomes tank\x201. As blanks and line ends are escaped as well, the result can stand as
// one word of a line.
std::string escaped(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  // Taken as unsigned, so that bytes from 80 up give digit places from 0 to 15 and not negative
  // ones.
  for (unsigned char c : text) {
    if (plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Stricter than plain copying: a raw character that escaped would have escaped is refused, so a
// hand-made line must spell a blank as \x20. A needless escape such as \x41 is taken. On false,
// out may hold the part decoded so far.
bool unescaped(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\\') {
      if (!plain(c)) return false;
      out += static_cast<char>(c);
      continue;
    }
    // Three characters must follow the backslash: in \x20 at the start of a text of four, 0 + 3 is
    // still below 4, while \x2 is cut and refused.
    if (i + 3 >= text.size() || text[i + 1] != 'x') return false;
    const int high = hexDigit(text[i + 2]), low = hexDigit(text[i + 3]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    // With the loop's own step this passes all four characters of the escape.
    i += 3;
  }
  return true;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  // Runs once more when at equals the size, so a blank at the end gives a last empty word and an
  // empty line gives one empty word. The parsers refuse such words instead of passing over them.
  // For "a b", at goes 0, 2, 4 and the loop stops.
  while (at <= line.size()) {
    const size_t blank = line.find(' ', at);
    const size_t end = blank == std::string::npos ? line.size() : blank;
    out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The letters must be the characters of the enumerators, since the line writers give the kind by a
// cast to char.
bool kindOfWord(const std::string& word, operatorrecord::kind& k) {
  if (word.size() != 1) return false;
  switch (word[0]) {
    case 'v':
      k = operatorrecord::kind::value;
      return true;
    case 'f':
      k = operatorrecord::kind::inflight;
      return true;
    case 'r':
      k = operatorrecord::kind::running;
      return true;
    default:
      return false;
  }
}

// Walks the value as valuereader::read would, with the same limit at the same depth, so a value
// can be judged before it is written. Kinds other than PropSeq cannot nest and pass at once.
bool readsBack(const VantorDDS::PropertyValue& value, int depth) {
  if (value._d() != pvkind::PropSeq) return true;
  if (depth >= kMostNesting) return false;
  for (const VantorDDS::PropertyValue& item : value.propValueSeq())
    if (!readsBack(item, depth + 1)) return false;
  return true;
}

// The file's text of entries, each with its channel's type, in order.
void appendEntryLine(std::string& text, const operatorrecord::entry& e, KELChannelDataType type) {
  // An Int 5 without a type, of order 12 on channel "tank 1", gives "v 12 tank\x201 none 7 5" for
  // kind value. The value comes last because it alone may take several words.
  text += static_cast<char>(e.k);
  text += ' ';
  text += std::to_string(e.order);
  text += ' ';
  text += escaped(e.channel);
  text += ' ';
  text += typeWord(type);
  text += ' ';
  appendValue(text, e.value);
  text += '\n';
}

// One entry's line, as the text and the journal write it; false when it is none.
bool parseEntryLine(const std::string& line, operatorrecord::entry& e, KELChannelDataType& type) {
  const std::vector<std::string> w = words(line);
  // The order of the tests matters: the count of words guards the indexes, and fits needs the type
  // and the value read before it. Five words is the least, with "-" as the value. Order 0 is
  // refused as no order. On false, e may be partly filled and must not be used.
  return w.size() >= 5 && kindOfWord(w[0], e.k) && parseInteger(w[1], e.order) && e.order != 0 &&
         unescaped(w[2], e.channel) && !e.channel.empty() && typeOfWord(w[3], type) &&
         parseValueWords(w, 4, e.value) && fits(type, e.value._d());
}

std::string recordText(
    const std::string& description,
    std::vector<std::pair<const operatorrecord::entry*, KELChannelDataType>> all) {
  // Sorts the pointers only, so the entries themselves stay where the caller has them and must
  // live until this returns.
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.first->order < b.first->order; });
  std::string text = std::string(kHeader) + "\n" + kDescription + escaped(description) + "\n";
  // A guess of a line's length that saves regrowing; longer lines only cost another allocation.
  text.reserve(text.size() + 48 * all.size());
  for (const auto& item : all) appendEntryLine(text, *item.first, item.second);
  // The end line is how readText tells a whole text from one cut at a line's end.
  return text + kEnd + "\n";
}

void appendEraseLine(std::string& text, const std::string& channel, operatorrecord::kind k,
                     uint64_t order) {
  // The kind and the order come before the channel as in an entry's line, but behind an "e", which
  // kindOfWord does not know, so parseEntryLine cannot take an erase for an entry.
  text += "e ";
  text += static_cast<char>(k);
  text += ' ';
  text += std::to_string(order);
  text += ' ';
  text += escaped(channel);
  text += '\n';
}

std::string namesOf(const std::vector<std::string>& names) {
  std::string out;
  // Of twelve names it gives the first ten, then "and 2 more".
  for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kNamesShown)
    out += " and " + std::to_string(names.size() - kNamesShown) + " more";
  return out;
}

std::string entriesText(size_t n) { return n == 1 ? "1 entry" : std::to_string(n) + " entries"; }

}  // namespace recordparts

std::string operatorrecord::valueText(const VantorDDS::PropertyValue& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

// The text must be one value and nothing else: an empty text is one empty word and is refused. On
// false, value stays as it was.
bool operatorrecord::parseValueText(const std::string& text, VantorDDS::PropertyValue& value) {
  return parseValueWords(words(text), 0, value);
}

operatorrecord::reading operatorrecord::readText(const std::string& text,
                                                 const std::string& description,
                                                 const channeltypes& channels) {
  // Runs in three steps: split into lines, sort each line into used or skipped, then decide
  // whether the record may be used at all. The early returns leave before usable is set and before
  // any entry is handed over.
  reading out;
  // Only whole lines count: a last line without its end is cut. A line may
  // end as a Windows editor leaves it.
  std::vector<std::string> lines;
  size_t at = 0;
  // For "end\r\n" the line feed is at 4 and the character before it is dropped, which leaves
  // "end". Testing end > at keeps that look back within the line, so an empty line at the very
  // start does not read before the text.
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - (end > at && text[end - 1] == '\r' ? 1 : 0) - at));
  std::string named;
  // A text with no line end at all has no whole line, and so is no record, though it is not empty.
  if (lines.empty() || lines[0] != kHeader) {
    out.problems.push_back(text.empty() ? "is empty" : "is not an operator record");
    return out;
  }
  if (lines.size() < 2 || lines[1].compare(0, std::strlen(kDescription), kDescription) != 0 ||
      !unescaped(lines[1].substr(std::strlen(kDescription)), named)) {
    out.problems.push_back("is cut short before its description");
    return out;
  }
  bool ended = false;
  std::vector<std::string> unreadable, gone, retyped;
  // One entry a channel and kind, so a channel may hold a value and a running entry side by side.
  std::map<key, entry> held;
  size_t extra = 0;
  for (size_t i = 2; i < lines.size(); ++i) {
    if (ended) {
      // Blank lines after the end are let pass; before the end, a blank line is unreadable like
      // any other that is no entry.
      if (!lines[i].empty()) ++extra;
      continue;
    }
    if (lines[i] == kEnd) {
      ended = true;
      continue;
    }
    entry e;
    KELChannelDataType type = KEL_ChannelNoType;
    if (!parseEntryLine(lines[i], e, type)) {
      unreadable.push_back(std::to_string(i + 1));
      continue;
    }
    // Taken before the channel is looked up, so that the orders of entries skipped below count as
    // well.
    out.largest = std::max(out.largest, e.order);
    const auto known = channels.find(e.channel);
    if (known == channels.end()) {
      gone.push_back(e.channel);
      continue;
    }
    if (known->second != type) {
      retyped.push_back(e.channel + " (" + typeWord(type) + ", now " + typeWord(known->second) +
                        ")");
      continue;
    }
    // emplace is given a copy, so e is still whole for the comparison below when the key is
    // already held.
    const auto placed = held.emplace(key(e.channel, e.k), e);
    if (placed.second) continue;
    // The same entry twice: the newer write's.
    if (std::find(out.duplicated.begin(), out.duplicated.end(), e.channel) == out.duplicated.end())
      out.duplicated.push_back(e.channel);
    // Orders 7 then 5 keep the 7; with equal orders the later line wins.
    if (e.order >= placed.first->second.order) placed.first->second = std::move(e);
  }
  // Another description's record (one moved or copied with its folder) is
  // this one's when everything it holds fits this description.
  if (named != description) {
    // In a record of this same description, such lines are skipped and the rest is used; in
    // another's, one of them rules out the whole. A missing end line or lines after the end do not
    // count against it here.
    if (!unreadable.empty() || !gone.empty() || !retyped.empty()) {
      out.problems.push_back("is the record of another description (" + named + ")");
      // Nothing of the record is used, so its double entries are not reported either.
      out.duplicated.clear();
      return out;
    }
    out.movedFrom = named;
  }
  out.usable = true;
  for (auto& item : held) out.entries.push_back(std::move(item.second));
  // The map gave the entries by channel and kind; this brings back the order of their writes.
  std::sort(out.entries.begin(), out.entries.end(),
            [](const entry& a, const entry& b) { return a.order < b.order; });
  // Still usable: the whole lines before the cut have been read, and the problem is only told.
  if (!ended)
    out.problems.push_back("is cut short (no end line): only the lines before the cut are used");
  if (extra != 0) out.problems.push_back("has lines after its end, not used");
  if (!unreadable.empty())
    out.problems.push_back(std::string(unreadable.size() == 1 ? "line " : "lines ") +
                           namesOf(unreadable) + " cannot be read");
  if (!gone.empty())
    out.problems.push_back("names channels the description does not have: " + namesOf(gone));
  if (!retyped.empty())
    out.problems.push_back("names channels the description has with another type: " +
                           namesOf(retyped));
  return out;
}

std::string operatorrecord::textOf(const std::string& description,
                                   const std::vector<entry>& entries,
                                   const channeltypes& channels) {
  // Holds pointers into the caller's entries, so the loop must take each entry by reference; a
  // copy would be gone by the time recordText reads it.
  std::vector<std::pair<const entry*, KELChannelDataType>> all;
  for (const entry& e : entries) {
    const auto known = channels.find(e.channel);
    // A channel the description lacks is written with the type none rather than left out.
    all.emplace_back(&e, known == channels.end() ? KEL_ChannelNoType : known->second);
  }
  return recordText(description, std::move(all));
}

}  // namespace interpreter_X5
