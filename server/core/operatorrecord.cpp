#include "core/operatorrecord.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

#include "core/interpreterlog.h"
#include "core/realtimeshare.h"
#include "osi/osiFile.h"

namespace interpreter_X5 {

namespace {

namespace pvkind = VantorDDS::kind;

const char* const kHeader = "ostroserver operator record 1";
const char* const kDescription = "description ";
const char* const kEnd = "end";
// A record is some tens of bytes a channel; a larger file is no record.
const size_t kMaxBytes = 64u << 20;
// A line naming skipped channels names this many, then how many more.
const size_t kNamesShown = 10;
// What the new file of a replacement adds to the record's name, before six
// letters or digits: no name an operator would give a copy of the record.
const char* const kTemporaryInfix = ".tmp-ostroserver-";

std::atomic<operatorrecord*> s_active{nullptr};
thread_local int t_serverWrites = 0;

// --- texts ------------------------------------------------------------------

bool plain(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\'; }

std::string escaped(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescaped(const std::string& text, std::string& out) {
  out.clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c != '\\') {
      if (!plain(c)) return false;
      out += static_cast<char>(c);
      continue;
    }
    if (i + 3 >= text.size() || text[i + 1] != 'x') return false;
    const int high = hexDigit(text[i + 2]), low = hexDigit(text[i + 3]);
    if (high < 0 || low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    i += 3;
  }
  return true;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= line.size()) {
    const size_t blank = line.find(' ', at);
    const size_t end = blank == std::string::npos ? line.size() : blank;
    out.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

const char* typeWord(KELChannelDataType type) {
  switch (type) {
    case KEL_ChannelDigital:
      return "digital";
    case KEL_ChannelAnalog:
      return "analog";
    case KEL_ChannelString:
      return "string";
    case KEL_ChannelInteger:
      return "integer";
    case KEL_ChannelVariant:
      return "variant";
    default:
      return "none";
  }
}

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

// Whether a value of kind d may be a channel of type type's: a hand-made
// line must not give a text to an analog channel. No value (a running
// entry's) fits every type; a variant takes any kind.
bool fits(KELChannelDataType type, VantorDDS::ValueKind d) {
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
  if (value != value) {
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    char hex[24];
    const int n = std::snprintf(hex, sizeof hex, "nan:%llx", static_cast<unsigned long long>(bits));
    out.append(hex, static_cast<size_t>(n));
    return;
  }
  char text[64];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  out.append(text, r.ptr);
}

template <typename F, typename Bits>
bool parseReal(const std::string& word, F& value) {
  if (word.compare(0, 4, "nan:") == 0) {
    unsigned long long bits = 0;
    const char* end = word.data() + word.size();
    const std::from_chars_result r = std::from_chars(word.data() + 4, end, bits, 16);
    if (r.ec != std::errc() || r.ptr != end || word.size() == 4) return false;
    const Bits narrow = static_cast<Bits>(bits);
    if (narrow != bits) return false;
    std::memcpy(&value, &narrow, sizeof value);
    return value != value;
  }
  const char* end = word.data() + word.size();
  const std::from_chars_result r = std::from_chars(word.data(), end, value);
  return r.ec == std::errc() && r.ptr == end && !word.empty();
}

template <typename I>
bool parseInteger(const std::string& word, I& value) {
  const char* end = word.data() + word.size();
  const std::from_chars_result r = std::from_chars(word.data(), end, value);
  return r.ec == std::errc() && r.ptr == end && !word.empty();
}

std::string quoted(const std::string& text) { return "\"" + escaped(text) + "\""; }

bool parseQuoted(const std::string& word, std::string& text) {
  return word.size() >= 2 && word.front() == '"' && word.back() == '"' &&
         unescaped(word.substr(1, word.size() - 2), text);
}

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
      out += "3 " + std::to_string(bytes.length());
      if (bytes.empty()) return;
      out += ' ';
      for (VantorDDS::Octet b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
      }
      return;
    }
    case pvkind::Char:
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
  valuereader(const std::vector<std::string>& w, size_t at) : m_w(w), m_at(at) {}
  size_t at() const { return m_at; }

  bool read(VantorDDS::PropertyValue& v, int depth = 0) {
    std::string d;
    if (!next(d)) return false;
    if (d == "-") {
      v = VantorDDS::PropertyValue();
      return true;
    }
    if (d.size() != 1) return false;
    std::string w;
    switch (d[0]) {
      case pvkind::Boolean:
        if (!next(w) || (w != "0" && w != "1")) return false;
        v.booleanValue(w == "1");
        return true;
      case pvkind::Byte: {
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
        if (!next(w) || !parseQuoted(w, text) || text.size() > VantorDDS::kStringBound ||
            text.find('\0') != std::string::npos)
          return false;
        v.stringValue(text);
        return true;
      }
      case pvkind::StringSeq: {
        std::vector<std::string> items;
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
        if (depth >= 8) return false;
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
    if (!count(n) || n > m_w.size() - m_at) return false;
    items.resize(n);
    for (T& x : items)
      if (!item(x)) return false;
    return true;
  }

  const std::vector<std::string>& m_w;
  size_t m_at;
};

bool parseValueWords(const std::vector<std::string>& w, size_t at, VantorDDS::PropertyValue& v) {
  try {
    valuereader reader(w, at);
    return reader.read(v) && reader.at() == w.size();
  } catch (const std::string&) {
    return false;  // a sequence past its bound
  }
}

// --- the file ---------------------------------------------------------------

std::string stampNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

// Renames file to a name beside it that nothing holds; the new name, or
// empty with why.
std::filesystem::path setFileAside(const std::filesystem::path& file, std::string& why) {
  const std::string base = file.string() + ".aside-" + stampNow();
  std::filesystem::path aside = base;
  std::error_code error;
  for (int n = 2; std::filesystem::exists(aside, error) && n < 1000; ++n)
    aside = base + "-" + std::to_string(n);
  if (std::rename(file.c_str(), aside.c_str()) != 0) {
    why = std::strerror(errno);
    return std::filesystem::path();
  }
  return aside;
}

// The file a path names through its links (the last may name nothing yet):
// where the record is read and written, so that a link stays one. A loop of
// links is the path itself, which then cannot be read.
std::filesystem::path throughLinks(const std::filesystem::path& path) {
  namespace fs = std::filesystem;
  fs::path at = path;
  std::error_code error;
  for (int hops = 0; hops < 40; ++hops) {
    if (!fs::is_symlink(at, error)) return at;
    const fs::path target = fs::read_symlink(at, error);
    if (error) return path;
    at = (target.is_absolute() ? target : at.parent_path() / target).lexically_normal();
  }
  return path;
}

// What replacements killed before their rename left beside file:
// "<file>.tmp-ostroserver-XXXXXX" (six letters or digits).
std::vector<std::filesystem::path> leftoversOf(const std::filesystem::path& file) {
  namespace fs = std::filesystem;
  const std::string prefix = file.filename().string() + kTemporaryInfix;
  std::error_code error;
  std::vector<fs::path> found;
  for (fs::directory_iterator at(file.parent_path(), error), end; !error && at != end;
       at.increment(error)) {
    const std::string name = at->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0 ||
        !std::all_of(name.begin() + prefix.size(), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      continue;
    std::error_code typeError;
    if (at->symlink_status(typeError).type() == fs::file_type::regular) found.push_back(at->path());
  }
  return found;
}

// The file's text of entries, each with its channel's type, in order.
void appendEntryLine(std::string& text, const operatorrecord::entry& e, KELChannelDataType type) {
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
  return w.size() >= 5 && kindOfWord(w[0], e.k) && parseInteger(w[1], e.order) && e.order != 0 &&
         unescaped(w[2], e.channel) && !e.channel.empty() && typeOfWord(w[3], type) &&
         parseValueWords(w, 4, e.value) && fits(type, e.value._d());
}

std::string recordText(
    const std::string& description,
    std::vector<std::pair<const operatorrecord::entry*, KELChannelDataType>> all) {
  std::sort(all.begin(), all.end(),
            [](const auto& a, const auto& b) { return a.first->order < b.first->order; });
  std::string text = std::string(kHeader) + "\n" + kDescription + escaped(description) + "\n";
  text.reserve(text.size() + 48 * all.size());
  for (const auto& item : all) appendEntryLine(text, *item.first, item.second);
  return text + kEnd + "\n";
}

// --- the journal ---------------------------------------------------------------
//
// Each half of the journal holds a run of entries from its start, each
//   magic (4 bytes), payload length (u32), number (u64, one more than the
//   entry before it), description (u64, FNV-1a of its path), payload,
//   CRC-32 of all before it (u32), little-endian,
// the payload being lines: an entry's line as the text writes it (what it
// holds now), or "e <kind> <order> <channel>" (erased, the newest order
// erased). A run ends at bytes that are no entry (zeros, an older run's
// remains: an entry numbered no later than the one before), or at a torn,
// foreign or out of order one (told).

const unsigned char kJournalMagic[4] = {0xa5, 'O', 'J', 0x01};  // never in a payload's text
const size_t kEntryHead = 24, kEntryTail = 4;

uint32_t crc32Of(const std::string& bytes, size_t from, size_t n) {
  static const auto table = [] {
    std::vector<uint32_t> t(256);
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (size_t i = from; i < from + n; ++i)
    c = table[(c ^ static_cast<unsigned char>(bytes[i])) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

uint64_t descriptionId(const std::string& description) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : description) h = (h ^ c) * 1099511628211ull;
  return h;
}

void appendLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t readLE(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

std::string journalEntry(uint64_t number, uint64_t description, const std::string& payload) {
  std::string out(reinterpret_cast<const char*>(kJournalMagic), sizeof kJournalMagic);
  appendLE(out, payload.size(), 4);
  appendLE(out, number, 8);
  appendLE(out, description, 8);
  out += payload;
  appendLE(out, crc32Of(out, 0, out.size()), 4);
  return out;
}

void appendEraseLine(std::string& text, const std::string& channel, operatorrecord::kind k,
                     uint64_t order) {
  text += "e ";
  text += static_cast<char>(k);
  text += ' ';
  text += std::to_string(order);
  text += ' ';
  text += escaped(channel);
  text += '\n';
}

struct journalread {
  std::vector<std::pair<uint64_t, std::string>> entries;  // number, payload: every whole one
  uint64_t largest = 0;                                   // the largest number read
  size_t torn = 0, foreign = 0, outOfOrder = 0;           // runs that end so
};

// The run of entries from at, up to end, of the descriptions ids.
void readRun(const std::string& bytes, size_t at, size_t end, const std::vector<uint64_t>& ids,
             journalread& out) {
  bool first = true;
  uint64_t last = 0;
  while (at + kEntryHead + kEntryTail <= end) {
    if (std::memcmp(bytes.data() + at, kJournalMagic, sizeof kJournalMagic) != 0) return;
    const uint64_t length = readLE(bytes, at + 4, 4);
    if (length > end - at - kEntryHead - kEntryTail ||
        readLE(bytes, at + kEntryHead + length, 4) != crc32Of(bytes, at, kEntryHead + length)) {
      ++out.torn;
      return;
    }
    const uint64_t number = readLE(bytes, at + 8, 8);
    if (!first && number <= last) return;  // an older run's remains
    if (!first && number != last + 1) {
      ++out.outOfOrder;
      return;
    }
    if (std::find(ids.begin(), ids.end(), readLE(bytes, at + 16, 8)) == ids.end()) {
      ++out.foreign;
      return;
    }
    out.entries.emplace_back(number, bytes.substr(at + kEntryHead, length));
    out.largest = std::max(out.largest, number);
    first = false;
    last = number;
    at += kEntryHead + length + kEntryTail;
  }
}

journalread readJournalBytes(const std::string& bytes, const std::vector<uint64_t>& ids) {
  journalread out;
  const size_t half = operatorrecord::kJournalBytes / 2;
  readRun(bytes, 0, std::min(half, bytes.size()), ids, out);
  if (bytes.size() > half) readRun(bytes, half, bytes.size(), ids, out);
  std::sort(out.entries.begin(), out.entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// What the journal's entries do to the entries held (by channel and kind,
// each with its type) and the erases known: a write applies only over an
// older one of its entry, so that what the text holds already, or a newer
// write, stays. Lines of channels the description does not have (or has
// with another type) or that cannot be read are counted, not used.
struct replay {
  std::map<std::pair<std::string, operatorrecord::kind>,
           std::pair<operatorrecord::entry, KELChannelDataType>>
      held;
  std::map<std::pair<std::string, operatorrecord::kind>, uint64_t> erased;
  uint64_t largest = 0;  // the largest order seen
  size_t unused = 0;

  void apply(const std::string& payload, const operatorrecord::channeltypes& channels) {
    size_t at = 0;
    for (size_t end; (end = payload.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = payload.substr(at, end - at);
      if (line.compare(0, 2, "e ") == 0) {
        const std::vector<std::string> w = words(line);
        operatorrecord::kind k;
        uint64_t order = 0;
        std::string channel;
        if (w.size() != 4 || !kindOfWord(w[1], k) || !parseInteger(w[2], order) ||
            !unescaped(w[3], channel)) {
          ++unused;
          continue;
        }
        largest = std::max(largest, order);
        const auto key = std::make_pair(channel, k);
        const auto found = held.find(key);
        if (found != held.end() && found->second.first.order > order) continue;
        if (found != held.end()) held.erase(found);
        erased[key] = std::max(erased[key], order);
        continue;
      }
      operatorrecord::entry e;
      KELChannelDataType type = KEL_ChannelNoType;
      if (!parseEntryLine(line, e, type)) {
        ++unused;
        continue;
      }
      largest = std::max(largest, e.order);
      const auto known = channels.find(e.channel);
      if (known == channels.end() || known->second != type) {
        ++unused;
        continue;
      }
      const auto key = std::make_pair(e.channel, e.k);
      const auto found = held.find(key);
      if (found != held.end() && found->second.first.order >= e.order) continue;
      const auto gone = erased.find(key);
      if (gone != erased.end() && gone->second >= e.order) continue;
      held[key] = std::make_pair(std::move(e), type);
    }
  }
};

std::string namesOf(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size() && i < kNamesShown; ++i) out += (i ? ", " : "") + names[i];
  if (names.size() > kNamesShown)
    out += " and " + std::to_string(names.size() - kNamesShown) + " more";
  return out;
}

std::string entriesText(size_t n) { return n == 1 ? "1 entry" : std::to_string(n) + " entries"; }

// --- the disk the server's tests stand in ---------------------------------------

const struct {
  const char* name;
  int code;
} kErrnoNames[] = {{"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},   {"EROFS", EROFS},
                   {"EIO", EIO},       {"EACCES", EACCES},   {"EPERM", EPERM},
                   {"ENOENT", ENOENT}, {"ENOTDIR", ENOTDIR}, {"EEXIST", EEXIST}};

std::string errnoName(int code) {
  for (const auto& n : kErrnoNames)
    if (n.code == code) return n.name;
  return std::to_string(code);
}

// The errno a fail file names: empty is a full disk; a name it does not
// know is an I/O error.
int errnoOfText(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return ENOSPC;
  for (const auto& n : kErrnoNames)
    if (text == n.name) return n.code;
  int code = 0;
  return parseInteger(text, code) && code > 0 ? code : EIO;
}

bool present(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

void waitWhileHeld(const std::string& hold) {
  while (!hold.empty() && present(hold)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool replaceRecord(const std::string& path, const std::string& text) {
  return devctl::osi::replaceFileDurably(path, text, nullptr, kTemporaryInfix);
}

// The replacer of the server process: the file system's, unless a test of
// the assembled server stands in a held or failing disk (see the header).
// Set on a thread while it writes what is no commit (the text's replacement
// by the rewriter, the journal made or started over): the tests' stand-in
// journal of tries counts commits only.
thread_local bool t_noCommit = false;

struct nocommit {
  explicit nocommit(bool on) : m_was(t_noCommit) { t_noCommit = on || m_was; }
  ~nocommit() { t_noCommit = m_was; }
  const bool m_was;
};

// The stand-in disk of the tests of the server process (see the header):
// every write waits while held and fails while told to; each commit tried
// is a line.
class standindisk {
 public:
  standindisk(const char* hold, const char* fail, const char* tries)
      : m_hold(hold ? hold : ""), m_fail(fail ? fail : ""), m_tries(tries ? tries : "") {}

  template <typename Write>
  bool write(Write w) {
    waitWhileHeld(m_hold);
    std::string named, why;
    bool ok;
    if (!m_fail.empty() &&
        devctl::osi::readRegularFile(m_fail, 64, named, why) != devctl::osi::ReadOutcome::missing) {
      errno = errnoOfText(named);
      ok = false;
    } else {
      errno = 0;
      ok = w();
    }
    const int error = errno;
    if (!m_tries.empty() && !t_noCommit) {
      std::lock_guard<std::mutex> guard(m_mutex);
      const std::string line = std::to_string(++m_count) + " " +
                               (ok ? std::string("kept") : "failed " + errnoName(error)) + "\n";
      if (std::FILE* out = std::fopen(m_tries.c_str(), "a")) {
        std::fputs(line.c_str(), out);
        std::fclose(out);
      }
    }
    errno = error;
    return ok;
  }

 private:
  const std::string m_hold, m_fail, m_tries;
  std::mutex m_mutex;
  uint64_t m_count = 0;
};

std::shared_ptr<standindisk> standInDisk() {
  const char* hold = std::getenv("OSTRO_TEST_RECORD_HOLD");
  const char* fail = std::getenv("OSTRO_TEST_RECORD_FAIL");
  const char* tries = std::getenv("OSTRO_TEST_RECORD_JOURNAL");
  if (hold == nullptr && fail == nullptr && tries == nullptr) return nullptr;
  return std::make_shared<standindisk>(hold, fail, tries);
}

bool writeJournal(const std::string& path, uint64_t offset, const std::string& bytes) {
  return devctl::osi::writeInPlaceDurably(path, offset, bytes);
}

}  // namespace

// --- values, public -----------------------------------------------------------

std::string operatorrecord::valueText(const VantorDDS::PropertyValue& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

bool operatorrecord::parseValueText(const std::string& text, VantorDDS::PropertyValue& value) {
  return parseValueWords(words(text), 0, value);
}

// --- the record ----------------------------------------------------------------

std::filesystem::path operatorrecord::fileOf(const std::filesystem::path& description) {
  return std::filesystem::path("logs") / (description.stem().string() + ".record");
}

operatorrecord::operatorrecord(const std::filesystem::path& file,
                               const std::filesystem::path& description, channeltypes channels,
                               replacer replace, std::chrono::milliseconds stallBound,
                               journalwriter journal)
    : m_file(std::filesystem::absolute(file).lexically_normal()),
      m_target(throughLinks(m_file)),
      m_description(std::filesystem::absolute(description).lexically_normal()),
      m_channels(std::move(channels)),
      m_stallBound(stallBound),
      m_useJournal(!replace || journal),
      m_journalFile(m_target.string() + ".journal") {
  if (replace) {
    m_replace = std::move(replace);
    m_journal = std::move(journal);
  } else if (std::shared_ptr<standindisk> standIn = standInDisk()) {
    m_replace = [standIn](const std::string& path, const std::string& text) {
      return standIn->write([&] { return replaceRecord(path, text); });
    };
    m_journal = [standIn](const std::string& path, uint64_t offset, const std::string& bytes) {
      return standIn->write([&] { return writeJournal(path, offset, bytes); });
    };
  } else {
    m_replace = &replaceRecord;
    m_journal = &writeJournal;
  }
  if (const char* hold = std::getenv("OSTRO_TEST_RECORD_HOLD")) m_heldBy = hold;
  m_lastRewrite = clock::now();
  read();
  // Every start writes a fresh record and starts the journal over before
  // it serves.
  if (m_useJournal && m_changes == 0) m_changes = 1;
  // Removing what a kill left may wait for a stalled disk: never the start.
  // Found before the writer makes files of its own there.
  m_tidier = std::thread([this, leftovers = leftoversOf(m_target)] {
    waitWhileHeld(m_heldBy);
    size_t removed = 0;
    std::error_code error;
    for (const std::filesystem::path& leftover : leftovers)
      if (std::filesystem::remove(leftover, error)) ++removed;
    if (removed != 0)
      logMessage("Operator record " + m_file.string() + ": " +
                 (removed == 1 ? std::string("1 temporary file")
                               : std::to_string(removed) + " temporary files") +
                 " of replacements cut short removed");
  });
  m_teller = std::thread([this] { tellerLoop(); });
  m_writer = std::thread([this] { writerLoop(); });
  m_answerer = std::thread([this] { answerLoop(); });
  m_rewriter = std::thread([this] { rewriterLoop(); });
  // What read decided to write (the trusted part, or the first empty
  // record) is on disk, or said to fail or stall, before the server goes on:
  // its alert is logged before the engine that opens it has all its
  // channels, which the log's hook reads.
  uint64_t ticket;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    ticket = pendingLocked();
  }
  waitKept(ticket);
  std::unique_lock<std::mutex> lock(m_mutex);
  m_written.wait(lock, [this] { return m_alertsLogged == m_alertsMade; });
}

operatorrecord::~operatorrecord() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_stop = true;
  }
  m_wake.notify_one();
  m_writer.join();
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_writerEnded = true;
  }
  m_written.notify_all();
  m_toAnswer.notify_one();
  m_answerer.join();
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_answererEnded = true;
  }
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_rewriterStop = true;
  }
  m_toRewrite.notify_one();
  m_rewriter.join();
  // A clean stop leaves the whole record in the text and an empty journal.
  {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_useJournal && m_journalReady && (m_offset != 0 || m_changes > m_textHolds))
      replaceTextLocked(lock, false, nullptr);
  }
  m_toTell.notify_one();
  m_teller.join();
  m_tidier.join();
  operatorrecord* self = this;
  s_active.compare_exchange_strong(self, nullptr);
}

operatorrecord::reading operatorrecord::readText(const std::string& text,
                                                 const std::string& description,
                                                 const channeltypes& channels) {
  reading out;
  // Only whole lines count: a last line without its end is cut. A line may
  // end as a Windows editor leaves it.
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - (end > at && text[end - 1] == '\r' ? 1 : 0) - at));
  std::string named;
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
  std::map<key, entry> held;
  size_t extra = 0;
  for (size_t i = 2; i < lines.size(); ++i) {
    if (ended) {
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
    const auto placed = held.emplace(key(e.channel, e.k), e);
    if (placed.second) continue;
    // The same entry twice: the newer write's.
    if (std::find(out.duplicated.begin(), out.duplicated.end(), e.channel) == out.duplicated.end())
      out.duplicated.push_back(e.channel);
    if (e.order >= placed.first->second.order) placed.first->second = std::move(e);
  }
  // Another description's record (one moved or copied with its folder) is
  // this one's when everything it holds fits this description.
  if (named != description) {
    if (!unreadable.empty() || !gone.empty() || !retyped.empty()) {
      out.problems.push_back("is the record of another description (" + named + ")");
      out.duplicated.clear();
      return out;
    }
    out.movedFrom = named;
  }
  out.usable = true;
  for (auto& item : held) out.entries.push_back(std::move(item.second));
  std::sort(out.entries.begin(), out.entries.end(),
            [](const entry& a, const entry& b) { return a.order < b.order; });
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

void operatorrecord::read() {
  const std::string file = m_file.string();
  std::string text, why;
  const devctl::osi::ReadOutcome outcome =
      devctl::osi::readRegularFile(m_target.string(), kMaxBytes, text, why);
  if (outcome == devctl::osi::ReadOutcome::missing) {
    logMessage("No operator record was kept yet for " + m_description.string() +
               ": one is kept from now on, at " + file);
    m_changes = 1;  // the empty record, written at once
    readJournal(m_description.string());
    m_atStart = entriesLocked();
    return;
  }

  reading r;
  if (outcome == devctl::osi::ReadOutcome::failed) {
    r.problems.push_back("cannot be read (" + why + ")");
  } else if (outcome == devctl::osi::ReadOutcome::notRegular) {
    r.problems.push_back("is not a regular file");
  } else if (outcome == devctl::osi::ReadOutcome::tooLarge) {
    r.problems.push_back("is larger than any record (" + std::to_string(kMaxBytes >> 20) + " MiB)");
  } else {
    r = readText(text, m_description.string(), m_channels);
  }
  m_existed = r.usable;
  m_nextOrder.store(r.largest + 1);
  for (const entry& e : r.entries) {
    held& h = m_entries[key(e.channel, e.k)];
    h.e = e;
    h.type = m_channels.at(e.channel);
  }
  if (r.usable) readJournal(r.movedFrom.empty() ? m_description.string() : r.movedFrom);
  m_atStart = entriesLocked();
  if (!r.movedFrom.empty())
    logMessage("Operator record " + file + " of " + r.movedFrom + " kept for " +
               m_description.string() +
               ": every channel it holds is this description's, of the same type");
  if (!r.duplicated.empty()) {
    logMessage("Operator record " + file +
               ": entries written more than once, the newest write of each used: " +
               namesOf(r.duplicated));
  }
  // A record of another path, or with an entry twice, is written anew as
  // this one's at once.
  if (!r.movedFrom.empty() || !r.duplicated.empty()) m_changes = 1;
  if (r.problems.empty()) {
    logMessage("Operator record " + file + " read: " + entriesText(m_atStart.size()));
    return;
  }

  std::string line = "Operator record " + file + ": ";
  for (size_t i = 0; i < r.problems.size(); ++i) line += (i ? "; " : "") + r.problems[i];
  line += r.usable ? "; " + entriesText(m_atStart.size()) + " used" : "; nothing of it is used";
  std::string asideWhy;
  m_setAside = setFileAside(m_target, asideWhy);
  line += m_setAside.empty() ? "; it could not be kept aside (" + asideWhy + ")"
                             : "; the file is kept aside as " + m_setAside.string();
  logMessage(line);
  m_changes = 1;  // what is trusted, written at once
}

operatorrecord* operatorrecord::active() { return s_active.load(); }

void operatorrecord::activate(operatorrecord* record) { s_active.store(record); }

bool operatorrecord::existed() const { return m_existed; }

std::vector<operatorrecord::entry> operatorrecord::atStart() const { return m_atStart; }

uint64_t operatorrecord::nextOrder() { return m_nextOrder.fetch_add(1); }

uint64_t operatorrecord::pendingLocked() const { return m_changes > m_durable ? m_changes : 0; }

uint64_t operatorrecord::pendingOf(uint64_t change) const {
  return change > m_durable ? change : 0;
}

uint64_t operatorrecord::changeLocked(const entry& e) {
  const auto known = m_channels.find(e.channel);
  if (known == m_channels.end()) return 0;
  const key k(e.channel, e.k);
  const auto found = m_entries.find(k);
  if (found != m_entries.end()) {
    held& h = found->second;
    const bool older = e.order != 0 && e.order < h.e.order;
    const bool same = h.e.value == e.value && (e.order == 0 || e.order == h.e.order);
    if (older || same) return pendingOf(h.change);
  } else if (e.order != 0) {
    const auto gone = m_erased.find(k);
    if (gone != m_erased.end() && e.order <= gone->second.order)
      return pendingOf(gone->second.change);
  }
  held& h = m_entries[k];
  h.e = e;
  if (h.e.order == 0) h.e.order = nextOrder();
  h.type = known->second;
  h.change = ++m_changes;
  if (!m_kept) m_owed = m_changes;
  m_erased.erase(k);
  m_dirty.insert(k);
  return h.change;
}

uint64_t operatorrecord::eraseLocked(const removal& r) {
  if (m_channels.count(r.channel) == 0) return 0;
  const key k(r.channel, r.k);
  const auto found = m_entries.find(k);
  erasure& gone = m_erased[k];
  if (found == m_entries.end()) {
    gone.order = std::max(gone.order, r.order);
    return pendingOf(gone.change);
  }
  if (r.order != 0 && r.order < found->second.e.order) return pendingOf(found->second.change);
  gone.order = std::max(r.order, found->second.e.order);
  gone.change = ++m_changes;
  if (!m_kept) m_owed = m_changes;
  m_entries.erase(found);
  m_dirty.insert(k);
  return gone.change;
}

bool operatorrecord::put(const entry& e) {
  if (m_channels.count(e.channel) == 0) return false;
  return apply({e}, {});
}

bool operatorrecord::erase(const std::string& channel, kind k) { return apply({}, {{channel, k}}); }

bool operatorrecord::apply(const std::vector<entry>& puts,
                           const std::vector<std::pair<std::string, kind>>& erases) {
  uint64_t ticket = 0;
  bool known = true;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const entry& e : puts) {
      if (m_channels.count(e.channel) == 0) known = false;
      ticket = std::max(ticket, changeLocked(e));
    }
    for (const auto& k : erases) ticket = std::max(ticket, eraseLocked({k.first, k.second, 0}));
  }
  if (ticket != 0) m_wake.notify_one();
  return waitKept(ticket) && known;
}

uint64_t operatorrecord::submit(const std::vector<entry>& puts,
                                const std::vector<removal>& erases) {
  uint64_t ticket = 0;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const entry& e : puts) ticket = std::max(ticket, changeLocked(e));
    for (const removal& r : erases) ticket = std::max(ticket, eraseLocked(r));
  }
  if (ticket != 0) m_wake.notify_one();
  return ticket;
}

bool operatorrecord::dueLocked(uint64_t ticket) const {
  return m_durable >= ticket || m_attempted >= ticket || !m_kept || m_writerEnded;
}

void operatorrecord::whenKept(uint64_t ticket, std::function<void(bool kept)> done) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const bool due = dueLocked(ticket);
  // Behind answers not given yet, even one due now waits its turn.
  if (!due || !m_waiters.empty() || m_answering) {
    m_waiters.emplace_back(ticket, std::move(done));
    if (!due && ++m_cameBack == m_lastAnswered) {
      // Every client answered last is back: the round trip of this round,
      // and the writer need wait no longer.
      const clock::duration took = clock::now() - m_answeredAt;
      if (took < 20 * kMostGather) {
        m_roundTrips.push_back(took);
        if (m_roundTrips.size() > 15) m_roundTrips.pop_front();
      }
      m_wake.notify_one();
    }
    if (due && !m_answering) m_toAnswer.notify_one();
    return;
  }
  const bool kept = m_durable >= ticket;
  lock.unlock();
  done(kept);
}

void operatorrecord::answerDueLocked(std::unique_lock<std::mutex>& lock) {
  while (!m_answering) {
    std::vector<std::pair<std::function<void(bool)>, bool>> due;
    while (!m_waiters.empty() && dueLocked(m_waiters.front().first)) {
      due.emplace_back(std::move(m_waiters.front().second), m_durable >= m_waiters.front().first);
      m_waiters.pop_front();
    }
    if (due.empty()) return;
    // A new round: the clients of these answers come back from here.
    m_lastAnswered = due.size();
    m_answeredAt = clock::now();
    m_cameBack = 0;
    // Not under the lock, which a write that a callback makes takes.
    m_answering = true;
    lock.unlock();
    for (auto& d : due) d.first(d.second);
    lock.lock();
    m_answering = false;
  }
}

void operatorrecord::alertLocked(std::string line) {
  ++m_alertsMade;
  m_alerts.push_back(std::move(line));
  m_toTell.notify_one();
}

bool operatorrecord::waitKept(uint64_t ticket) {
  struct outcome {
    std::mutex lock;
    std::condition_variable told;
    int kept = -1;
  };
  auto o = std::make_shared<outcome>();
  whenKept(ticket, [o](bool kept) {
    std::lock_guard<std::mutex> guard(o->lock);
    o->kept = kept ? 1 : 0;
    o->told.notify_all();
  });
  std::unique_lock<std::mutex> lock(o->lock);
  o->told.wait(lock, [&] { return o->kept >= 0; });
  return o->kept == 1;
}

std::vector<operatorrecord::entry> operatorrecord::entriesLocked() const {
  std::vector<entry> out;
  for (const auto& item : m_entries) out.push_back(item.second.e);
  std::sort(out.begin(), out.end(),
            [](const entry& a, const entry& b) { return a.order < b.order; });
  return out;
}

std::vector<operatorrecord::entry> operatorrecord::entries() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return entriesLocked();
}

std::filesystem::path operatorrecord::journalOf(const std::filesystem::path& file) {
  return throughLinks(std::filesystem::absolute(file).lexically_normal()).string() + ".journal";
}

std::vector<operatorrecord::entry> operatorrecord::onDisk(const std::filesystem::path& file,
                                                          const std::filesystem::path& description,
                                                          const channeltypes& channels) {
  const std::string named = std::filesystem::absolute(description).lexically_normal().string();
  std::string text, why;
  replay r;
  std::vector<uint64_t> ids{descriptionId(named)};
  if (devctl::osi::readRegularFile(
          throughLinks(std::filesystem::absolute(file).lexically_normal()).string(), kMaxBytes,
          text, why) == devctl::osi::ReadOutcome::read) {
    const reading read = readText(text, named, channels);
    if (!read.usable) return {};
    for (const entry& e : read.entries)
      r.held[key(e.channel, e.k)] = std::make_pair(e, channels.at(e.channel));
    if (!read.movedFrom.empty()) ids.push_back(descriptionId(read.movedFrom));
  }
  std::string bytes;
  if (devctl::osi::readRegularFile(journalOf(file).string(), kJournalBytes, bytes, why) ==
      devctl::osi::ReadOutcome::read)
    for (const auto& item : readJournalBytes(bytes, ids).entries) r.apply(item.second, channels);
  std::vector<entry> out;
  for (const auto& item : r.held) out.push_back(item.second.first);
  std::sort(out.begin(), out.end(),
            [](const entry& a, const entry& b) { return a.order < b.order; });
  return out;
}

std::vector<operatorrecord::entry> operatorrecord::withJournal(const std::vector<entry>& entries,
                                                               const std::string& journal,
                                                               const std::string& description,
                                                               const channeltypes& channels) {
  replay r;
  for (const entry& e : entries) {
    const auto known = channels.find(e.channel);
    if (known != channels.end()) r.held[key(e.channel, e.k)] = std::make_pair(e, known->second);
  }
  for (const auto& item : readJournalBytes(journal, {descriptionId(description)}).entries)
    r.apply(item.second, channels);
  std::vector<entry> out;
  for (const auto& item : r.held) out.push_back(item.second.first);
  std::sort(out.begin(), out.end(),
            [](const entry& a, const entry& b) { return a.order < b.order; });
  return out;
}

std::string operatorrecord::onDiskText() const {
  return textOf(m_description.string(), onDisk(m_file, m_description, m_channels), m_channels);
}

void operatorrecord::readJournal(const std::string& named) {
  if (!m_useJournal) return;
  std::string bytes, why;
  const devctl::osi::ReadOutcome outcome =
      devctl::osi::readRegularFile(m_journalFile.string(), kJournalBytes, bytes, why);
  if (outcome == devctl::osi::ReadOutcome::missing) return;
  const std::string line =
      "Operator record " + m_file.string() + ": its journal " + m_journalFile.string();
  if (outcome != devctl::osi::ReadOutcome::read) {
    logMessage(line +
               (outcome == devctl::osi::ReadOutcome::failed ? " cannot be read (" + why + ")"
                                                            : std::string(" is no journal")) +
               ", not used");
    return;
  }
  std::vector<uint64_t> ids{descriptionId(m_description.string())};
  if (named != m_description.string()) ids.push_back(descriptionId(named));
  const journalread j = readJournalBytes(bytes, ids);
  m_seq = j.largest;
  replay r;
  for (const auto& item : m_entries)
    r.held[item.first] = std::make_pair(item.second.e, item.second.type);
  for (const auto& item : j.entries) r.apply(item.second, m_channels);
  m_entries.clear();
  for (auto& item : r.held) {
    held& h = m_entries[item.first];
    h.e = std::move(item.second.first);
    h.type = item.second.second;
  }
  for (const auto& item : r.erased) m_erased[item.first].order = item.second;
  if (r.largest + 1 > m_nextOrder.load()) m_nextOrder.store(r.largest + 1);
  if (!j.entries.empty()) {
    logMessage(line + " read: " +
               (j.entries.size() == 1 ? std::string("1 commit")
                                      : std::to_string(j.entries.size()) + " commits") +
               " made after the record was last written" +
               (r.unused ? ", " + std::to_string(r.unused) +
                               " of their lines not used (channels the description does not "
                               "have, or has with another type)"
                         : std::string()));
    m_changes = 1;  // a fresh record, written at once
  }
  if (j.torn || j.foreign || j.outOfOrder) {
    std::vector<std::string> why;
    if (j.torn) why.push_back("cut short or damaged (its checksum)");
    if (j.foreign) why.push_back("of another description");
    if (j.outOfOrder) why.push_back("out of order");
    std::string reasons;
    for (size_t i = 0; i < why.size(); ++i) reasons += (i ? ", " : "") + why[i];
    logMessage(line + ": what follows its last whole entry is " + reasons + ", not used");
  }
}

uint64_t operatorrecord::replacements() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_replacements;
}

std::string operatorrecord::renderLocked() const {
  std::vector<std::pair<const entry*, KELChannelDataType>> all;
  all.reserve(m_entries.size());
  for (const auto& item : m_entries) all.emplace_back(&item.second.e, item.second.type);
  return recordText(m_description.string(), std::move(all));
}

std::string operatorrecord::textOf(const std::string& description,
                                   const std::vector<entry>& entries,
                                   const channeltypes& channels) {
  std::vector<std::pair<const entry*, KELChannelDataType>> all;
  for (const entry& e : entries) {
    const auto known = channels.find(e.channel);
    all.emplace_back(&e, known == channels.end() ? KEL_ChannelNoType : known->second);
  }
  return recordText(description, std::move(all));
}

void operatorrecord::notKeptLocked(const std::string& why) {
  m_kept = false;
  m_written.notify_all();
  // Everything made until now is owed, as is what comes until kept again.
  m_owed = std::max(m_owed, m_changes);
  if (m_alerted) return;
  m_alerted = true;
  alertLocked("[ALERT] Operator record " + m_file.string() + " cannot be written (" + why +
              "): writes are applied and answered but not kept through a restart; tried "
              "again every second");
}

void operatorrecord::writerLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    realtimeshare::turn("record-writer");
    // Every start's first commit replaces the text and makes the journal.
    if (m_changes == m_durable && (m_journalReady || !m_useJournal || m_stop)) {
      if (m_stop) return;
      m_wake.wait(lock);
      continue;
    }
    // After a failure the disk is given its time, unless the record ends.
    if (m_lastFailed && !m_stop && clock::now() < m_retryAt) {
      m_wake.wait_until(lock, m_retryAt);
      continue;
    }
    gatherLocked(lock);
    m_writing = true;
    m_writingSince = clock::now();
    // The answer thread times the stall from m_writingSince; one that looks
    // again within the bound anyway needs no wake-up for it.
    if (!m_watching) m_toAnswer.notify_one();
    uint64_t change = m_changes;
    errno = 0;
    const bool ok = commitLocked(lock, change);
    const int error = ok ? 0 : (errno ? errno : EIO);
    m_writing = false;
    m_attempted = change;
    ++m_replacements;
    m_lastFailed = !ok;
    if (ok) {
      m_durable = change;
      m_kept = true;
      if (m_alerted && m_durable >= m_owed) {
        m_alerted = false;
        alertLocked("[ALERT] Operator record " + m_file.string() +
                    " written again: what clients wrote meanwhile is kept");
      }
    } else {
      m_retryAt = clock::now() + kRetryPeriod;
      notKeptLocked(std::strerror(error));
    }
    m_written.notify_all();
    // With nothing more to write, the answers this replacement kept go from
    // here: a hand-over to the answer thread less on each put's way. Else
    // (more to write, a failure) they go from there, so that the next
    // replacement starts at once.
    if (ok && m_changes == m_durable)
      answerDueLocked(lock);
    else
      m_toAnswer.notify_one();
    if (!ok && m_stop) return;
  }
}

void operatorrecord::gatherLocked(std::unique_lock<std::mutex>& lock) {
  // Clients that write one completion at a time send their next write a
  // round trip after their answer. A commit begun at the first of them
  // would carry part of the round and leave the rest a whole commit behind
  // it; so, while an answer is owed and the round is not all back, the
  // commit waits for it, at most the round trip measured (the median of
  // the recent rounds, bounded by kMostGather). Never with no completion
  // owed (plain puts, a restore), nor for a round not measured yet.
  if (m_stop || !m_journalReady || m_roundTrips.empty() || m_cameBack >= m_lastAnswered) return;
  if (std::none_of(m_waiters.begin(), m_waiters.end(),
                   [this](const auto& w) { return w.first > m_durable; }))
    return;
  std::vector<clock::duration> recent(m_roundTrips.begin(), m_roundTrips.end());
  std::nth_element(recent.begin(), recent.begin() + recent.size() / 2, recent.end());
  const clock::duration roundTrip =
      std::min<clock::duration>(recent[recent.size() / 2], kMostGather);
  m_wake.wait_until(lock, m_answeredAt + roundTrip,
                    [this] { return m_stop || m_cameBack >= m_lastAnswered; });
}

bool operatorrecord::commitLocked(std::unique_lock<std::mutex>& lock, uint64_t& change) {
  if (!m_useJournal || !m_journalReady) return replaceTextLocked(lock, false, &change);
  change = m_changes;
  std::string payload;
  for (const key& k : m_dirty) {
    const auto found = m_entries.find(k);
    if (found != m_entries.end()) {
      appendEntryLine(payload, found->second.e, found->second.type);
    } else {
      const auto gone = m_erased.find(k);
      appendEraseLine(payload, k.first, k.second, gone == m_erased.end() ? 0 : gone->second.order);
    }
  }
  // A replacement of the text rendered during this pass holds every entry
  // of the other half: the journal starts over there.
  if (m_checkpointPass == m_pass) {
    m_half ^= 1;
    m_offset = 0;
    ++m_pass;
  }
  const uint64_t half = kJournalBytes / 2;
  const std::string bytes = journalEntry(m_seq + 1, descriptionId(m_description.string()), payload);
  if (bytes.size() > half - m_offset) return replaceTextLocked(lock, false, &change);
  std::set<key> captured;
  captured.swap(m_dirty);
  const uint64_t at = m_half * half + m_offset;
  lock.unlock();
  errno = 0;
  const bool ok = m_journal(m_journalFile.string(), at, bytes);
  const int error = errno;
  lock.lock();
  if (ok) {
    ++m_seq;
    m_offset += bytes.size();
    if (m_rewriterIdle) m_toRewrite.notify_one();
  } else {
    // Tried again as they are then.
    m_dirty.insert(captured.begin(), captured.end());
  }
  errno = error;
  return ok;
}

bool operatorrecord::replaceTextLocked(std::unique_lock<std::mutex>& lock, bool checkpoint,
                                       uint64_t* holds) {
  lock.unlock();
  std::unique_lock<std::mutex> text(m_textLock);
  lock.lock();
  const uint64_t change = m_changes;
  const uint64_t pass = m_pass;
  const std::string rendered = renderLocked();
  if (!checkpoint) {
    // The text holds every change: the journal starts over once it is on disk.
    m_journalReady = false;
    m_dirty.clear();
  }
  if (holds) *holds = change;
  lock.unlock();
  bool ok, started = false;
  int error;
  {
    nocommit flag(checkpoint);
    errno = 0;
    ok = m_replace(m_target.string(), rendered);
    error = errno;
  }
  if (ok && !checkpoint && m_useJournal) started = startJournalOver();
  lock.lock();
  m_lastRewrite = clock::now();
  if (ok) {
    m_textHolds = std::max(m_textHolds, change);
    if (checkpoint) {
      m_checkpointPass = pass;
    } else if (started) {
      m_journalReady = true;
      m_half = 0;
      m_offset = 0;
      ++m_pass;
    }
  }
  errno = error;
  return ok;
}

bool operatorrecord::startJournalOver() {
  nocommit flag(true);
  const std::string path = m_journalFile.string();
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (std::filesystem::is_regular_file(status) &&
      std::filesystem::file_size(path, error) == kJournalBytes && !error) {
    const std::string zeros(kEntryHead, '\0');
    return m_journal(path, 0, zeros) && m_journal(path, kJournalBytes / 2, zeros);
  }
  // Made whole once, so that every entry after is written inside its size.
  return m_replace(path, std::string(kJournalBytes, '\0'));
}

void operatorrecord::rewriterLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_rewriterStop) return;
    if (!m_journalReady || m_changes <= m_textHolds) {
      m_rewriterIdle = true;
      m_toRewrite.wait(lock);
      m_rewriterIdle = false;
      continue;
    }
    const clock::time_point due = m_lastRewrite + kRewritePeriod;
    if (clock::now() < due) {
      m_toRewrite.wait_until(lock, due);
      continue;
    }
    replaceTextLocked(lock, true, nullptr);
  }
}

void operatorrecord::answerLoop() {
  char bound[32];
  if (m_stallBound.count() % 100 == 0)
    std::snprintf(bound, sizeof bound, "%g s", m_stallBound.count() / 1000.0);
  else
    std::snprintf(bound, sizeof bound, "%lld ms", static_cast<long long>(m_stallBound.count()));
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    realtimeshare::turn("record-answers");
    if (m_writing && m_kept && clock::now() - m_writingSince >= m_stallBound)
      notKeptLocked(std::string("the disk has not finished writing it within ") + bound);
    answerDueLocked(lock);
    if (m_writerEnded && m_waiters.empty()) return;
    // While replacements follow each other, one look every bound finds a
    // stall in time; the writer wakes this thread only once it is idle.
    if (m_writing && m_kept) {
      m_watching = true;
      m_toAnswer.wait_until(lock, m_writingSince + m_stallBound);
    } else if (m_watching) {
      m_watching =
          m_toAnswer.wait_until(lock, clock::now() + m_stallBound) == std::cv_status::no_timeout ||
          m_writing;
    } else {
      m_toAnswer.wait(lock);
    }
  }
}

void operatorrecord::tellerLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_alerts.empty()) {
      if (m_answererEnded) return;
      m_toTell.wait(lock);
      continue;
    }
    std::vector<std::string> alerts;
    alerts.swap(m_alerts);
    lock.unlock();
    for (const std::string& line : alerts) logMessage(line);
    lock.lock();
    m_alertsLogged += alerts.size();
    m_written.notify_all();
  }
}

operatorrecord::serverwrite::serverwrite() { ++t_serverWrites; }
operatorrecord::serverwrite::~serverwrite() { --t_serverWrites; }
bool operatorrecord::serverwrite::active() { return t_serverWrites != 0; }

}  // namespace interpreter_X5
