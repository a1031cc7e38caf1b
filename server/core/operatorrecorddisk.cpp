// The record's files on disk: where they are (through links), reading the
// text and the journal at a start (what cannot be trusted set aside, a torn
// or foreign journal tail told), the journal's entries (checksummed, in
// place), replacing the text whole, the temporary files a kill left, and
// the stand-in disk the tests of the server process set in the environment.
// Threads: the engine calls these from its own (read at the start only).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <system_error>

#include "core/interpreterlog.h"
#include "core/operatorrecord.h"
#include "core/operatorrecordparts.h"
#include "osi/osiFile.h"

namespace interpreter_X5 {

using namespace recordparts;

namespace {

// What the new file of a replacement adds to the record's name, before six
// letters or digits: no name an operator would give a copy of the record.
const char* const kTemporaryInfix = ".tmp-ostroserver-";

thread_local bool t_noCommit = false;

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

void appendLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t readLE(const std::string& in, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
  return v;
}

struct journalread {
  std::vector<std::pair<uint64_t, std::string>> entries;  // number, payload: every whole one
  uint64_t largest = 0;                                   // the largest number read
  size_t torn = 0, foreign = 0, outOfOrder = 0;           // runs that end so
  bool failed = false;                                    // bytes could not be read: why
  std::string why;
};

// Where a journal's bytes come from: the n bytes at offset appended to out
// (fewer past the end); false with why when they cannot be read.
typedef std::function<bool(uint64_t offset, size_t n, std::string& out, std::string& why)>
    bytesource;

// One half of a journal, read from its start only as far as its run goes:
// past the last entry a journal is zeros, megabytes of them.
class halfbytes {
 public:
  halfbytes(const bytesource& source, uint64_t from, size_t size, journalread& out)
      : m_source(source), m_from(from), m_size(size), m_out(out) {}

  size_t size() const { return m_size; }
  const std::string& bytes() const { return m_bytes; }
  // Whether the half's first upto bytes are held: false past its size, or
  // when they cannot be read (told in out).
  bool need(size_t upto) {
    if (upto <= m_bytes.size()) return true;
    if (upto > m_size || m_out.failed) return false;
    // Doubling, so that a long run costs few reads.
    const size_t want =
        std::min(m_size, std::max(upto, 2 * m_bytes.size() + kFirstRead)) - m_bytes.size();
    if (!m_source(m_from + m_bytes.size(), want, m_bytes, m_out.why)) {
      m_out.failed = true;
      return false;
    }
    return upto <= m_bytes.size();
  }

 private:
  static constexpr size_t kFirstRead = 64u << 10;
  const bytesource& m_source;
  const uint64_t m_from;
  const size_t m_size;
  journalread& m_out;
  std::string m_bytes;
};

// The run of entries from the half's start, of the descriptions ids.
void readRun(halfbytes& half, const std::vector<uint64_t>& ids, journalread& out) {
  bool first = true;
  uint64_t last = 0;
  const size_t end = half.size();
  size_t at = 0;
  while (at + kEntryHead + kEntryTail <= end) {
    if (!half.need(at + kEntryHead)) return;
    if (std::memcmp(half.bytes().data() + at, kJournalMagic, sizeof kJournalMagic) != 0) return;
    const uint64_t length = readLE(half.bytes(), at + 4, 4);
    if (length > end - at - kEntryHead - kEntryTail) {
      ++out.torn;
      return;
    }
    if (!half.need(at + kEntryHead + length + kEntryTail)) return;
    const std::string& bytes = half.bytes();
    if (readLE(bytes, at + kEntryHead + length, 4) != crc32Of(bytes, at, kEntryHead + length)) {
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

// The entries of a journal of size bytes, in their order.
journalread readJournalBytes(const bytesource& source, uint64_t size,
                             const std::vector<uint64_t>& ids) {
  journalread out;
  const uint64_t half = operatorrecord::kJournalBytes / 2;
  halfbytes first(source, 0, std::min(half, size), out);
  readRun(first, ids, out);
  if (size > half) {
    halfbytes second(source, half, size - half, out);
    readRun(second, ids, out);
  }
  std::sort(out.entries.begin(), out.entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

journalread readJournalBytes(const std::string& bytes, const std::vector<uint64_t>& ids) {
  const bytesource source = [&](uint64_t offset, size_t n, std::string& out, std::string&) {
    if (offset < bytes.size()) out.append(bytes, offset, n);
    return true;
  };
  return readJournalBytes(source, bytes.size(), ids);
}

// The journal file at path, read only as far as its entries go; outcome
// and why as readRegularFile's (failed too when a part cannot be read).
journalread readJournalFile(const std::string& path, const std::vector<uint64_t>& ids,
                            devctl::osi::ReadOutcome& outcome, std::string& why) {
  devctl::osi::RegularFileReader file;
  outcome = file.open(path, operatorrecord::kJournalBytes, why);
  if (outcome != devctl::osi::ReadOutcome::read) return journalread();
  const bytesource source = [&](uint64_t offset, size_t n, std::string& out, std::string& error) {
    return file.readAt(offset, n, out, error);
  };
  journalread out = readJournalBytes(source, file.size(), ids);
  if (out.failed) {
    outcome = devctl::osi::ReadOutcome::failed;
    why = out.why;
    return journalread();
  }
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

  // The entries held, in the order they were written.
  std::vector<operatorrecord::entry> entriesInOrder() const {
    std::vector<operatorrecord::entry> out;
    for (const auto& item : held) out.push_back(item.second.first);
    std::sort(out.begin(), out.end(),
              [](const operatorrecord::entry& a, const operatorrecord::entry& b) {
                return a.order < b.order;
              });
    return out;
  }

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

namespace recordparts {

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

uint64_t descriptionId(const std::string& description) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : description) h = (h ^ c) * 1099511628211ull;
  return h;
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

nocommit::nocommit(bool on) : m_was(t_noCommit) { t_noCommit = on || m_was; }
nocommit::~nocommit() { t_noCommit = m_was; }

void diskWriters(operatorrecord::replacer& replace, operatorrecord::journalwriter& journal) {
  if (std::shared_ptr<standindisk> standIn = standInDisk()) {
    replace = [standIn](const std::string& path, const std::string& text) {
      return standIn->write([&] { return replaceRecord(path, text); });
    };
    journal = [standIn](const std::string& path, uint64_t offset, const std::string& bytes) {
      return standIn->write([&] { return writeJournal(path, offset, bytes); });
    };
  } else {
    replace = &replaceRecord;
    journal = &writeJournal;
  }
}

void removeLeftovers(const std::filesystem::path& shown,
                     const std::vector<std::filesystem::path>& leftovers,
                     const std::string& heldBy) {
  waitWhileHeld(heldBy);
  size_t removed = 0;
  std::error_code error;
  for (const std::filesystem::path& leftover : leftovers)
    if (std::filesystem::remove(leftover, error)) ++removed;
  if (removed != 0)
    logMessage("Operator record " + shown.string() + ": " +
               (removed == 1 ? std::string("1 temporary file")
                             : std::to_string(removed) + " temporary files") +
               " of replacements cut short removed");
}

}  // namespace recordparts

std::filesystem::path operatorrecord::fileOf(const std::filesystem::path& description) {
  return std::filesystem::path("logs") / (description.stem().string() + ".record");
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
  devctl::osi::ReadOutcome outcome;
  for (const auto& item : readJournalFile(journalOf(file).string(), ids, outcome, why).entries)
    r.apply(item.second, channels);
  return r.entriesInOrder();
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
  return r.entriesInOrder();
}

std::string operatorrecord::onDiskText() const {
  return textOf(m_description.string(), onDisk(m_file, m_description, m_channels), m_channels);
}

void operatorrecord::readJournal(const std::string& named) {
  if (!m_useJournal) return;
  std::vector<uint64_t> ids{descriptionId(m_description.string())};
  if (named != m_description.string()) ids.push_back(descriptionId(named));
  std::string why;
  devctl::osi::ReadOutcome outcome;
  const journalread j = readJournalFile(m_journalFile.string(), ids, outcome, why);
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
    m_journalRemains = true;
    std::vector<std::string> why;
    if (j.torn) why.push_back("cut short or damaged (its checksum)");
    if (j.foreign) why.push_back("of another description");
    if (j.outOfOrder) why.push_back("out of order");
    std::string reasons;
    for (size_t i = 0; i < why.size(); ++i) reasons += (i ? ", " : "") + why[i];
    logMessage(line + ": what follows its last whole entry is " + reasons + ", not used");
  }
}

bool operatorrecord::startJournalOver() {
  nocommit flag(true);
  const std::string path = m_journalFile.string();
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (!m_journalRemains && std::filesystem::is_regular_file(status) &&
      std::filesystem::file_size(path, error) == kJournalBytes && !error) {
    const std::string zeros(kEntryHead, '\0');
    return m_journal(path, 0, zeros) && m_journal(path, kJournalBytes / 2, zeros);
  }
  // Made whole once, so that every entry after is written inside its size.
  if (!m_replace(path, std::string(kJournalBytes, '\0'))) return false;
  m_journalRemains = false;
  return true;
}

}  // namespace interpreter_X5
