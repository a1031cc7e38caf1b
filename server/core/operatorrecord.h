#ifndef INTERPRETER_X5_OPERATORRECORD_H
#define INTERPRETER_X5_OPERATORRECORD_H

// The operator's record on disk: what clients left (the values their writes
// set, the writes a device may still apply, the acquisitions that ran), kept
// through every restart of the server. One text file per system description,
// "logs/<description's name>.record" in the server's working folder, beside
// the daily logs:
//
//   ostroserver operator record 1
//   description /abs/path/of/the/description.xml
//   v 12 free1 analog 6 2.5
//   f 13 y8_out1 analog 6 1.25
//   r 14 r36_initiate digital 1 1
//   end
//
// Each entry: its kind, its order among every write of the server, the
// channel's name and type (so that a value is never set on a channel of
// another kind), then the value: the value's kind (the PropertyValue
// discriminator) and its payload; numbers are written exactly (the shortest
// text that reads back to the same bits), texts and names with every byte
// outside printable ASCII (and blank, quote, backslash) as \xHH. A file
// without its "end" line was cut short.
//
// What an answer waits for is one device write: a group commit. Changes
// from many threads are batched: a writer thread writes every change made
// while it wrote the previous commit as one checksummed entry of the
// journal beside the record ("<file>.journal", preallocated, two halves),
// in place, and flushes it; each change is answered once the first commit
// that holds it was tried. The text file is replaced whole (a new file,
// flushed to disk, renamed over the old one, then the folder flushed) off
// every answer's way by a thread of its own, at most about once a second
// while writes come, and at a clean stop; each replacement lets the
// journal start over in its other half. At the start, the record, then
// every whole journal entry of both halves (a write applies only over an
// older one of its channel, so an entry the record already holds changes
// nothing), then a fresh record and an empty journal. A kill or a power
// cut at any moment thus leaves every change answered kept.
//
// Where the journal cannot be used (its file cannot be made, an entry
// larger than a half, a half full before a replacement of the text let
// the journal start over), a commit replaces the text file instead, as
// does the first commit of every start.
//
// A disk that refuses the record (a replacement failed, or its text would
// be larger than a start reads) or stalls (one has
// not finished within kStallBound) makes it "not kept": one [ALERT] line,
// every answer waiting is given (not kept) and new ones at once, changes
// are still applied and held, and the file is tried again every
// kRetryPeriod, holding every change made meanwhile. One [ALERT] line more
// once a replacement holds every change made from the first failure or
// stall on (answered or not: plain puts, device posts, restores).
//
// Answers are given in the order whenKept was asked for them, by one thread
// at a time: a later one never overtakes an earlier one, kept or not.
//
// Threads: any thread may submit, put or erase; the writer thread
// alone writes the file, and gives the answers a replacement kept when it
// has nothing more to write; the answer thread gives the others and
// watches a replacement that takes too long. Neither ever logs: the alerts
// go through a thread of their own (the log's disk may be the one that
// stalls), and the temporary files a kill left are removed by another, off
// the start's way. Reading happens once, in the constructor.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "KELChannelTypes.h"
#include "core/PropertyValue.h"

namespace interpreter_X5 {

class operatorrecord {
 public:
  // value: a value a client's write set (a device set point or initiate, a
  //   memory channel, an IDevice value); inflight: a write refused "the device
  //   may still apply it", until the device shows or denies it; running: an
  //   acquisition that ran (its initiate channel), value unused.
  enum class kind : char { value = 'v', inflight = 'f', running = 'r' };
  struct entry {
    std::string channel;
    kind k = kind::value;
    VantorDDS::PropertyValue value;
    uint64_t order = 0;  // its place among every write of the server; restores go in this order
  };
  // The description's channels that the record may hold, by name.
  typedef std::map<std::string, KELChannelDataType> channeltypes;

  // The record file of a description: "logs/<its name without .xml>.record",
  // from the working folder.
  static std::filesystem::path fileOf(const std::filesystem::path& description);

  // How the file is replaced: text written whole over path, durably; false
  // with errno set when it could not be. Tests stand in a slow or failing
  // disk.
  //
  // Without one, the record replaces the file on disk; tests of the server
  // process stand in a held or failing disk through these variables, read
  // once as the record is opened:
  //   OSTRO_TEST_RECORD_HOLD=<path>: while that file exists, a replacement
  //     waits before it writes (it looks again every 10 ms), and so does
  //     the removal of the temporary files a kill left;
  //   OSTRO_TEST_RECORD_FAIL=<path>: while that file exists, a replacement
  //     fails (after any hold) with the errno its text names ("ENOSPC",
  //     "EROFS", "EIO", "EDQUOT", "EACCES", "EPERM", "ENOENT", "ENOTDIR",
  //     "EEXIST" or a number; ENOSPC when empty, EIO for a name not known);
  //   OSTRO_TEST_RECORD_JOURNAL=<path>: one line appended for each
  //     replacement tried, once its result is known: "<n> kept" or
  //     "<n> failed <errno name>", n counting from 1.
  typedef std::function<bool(const std::string& path, const std::string& text)> replacer;
  // How a journal entry is written: bytes over the file at path from
  // offset, in place, then flushed; false with errno set.
  typedef std::function<bool(const std::string& path, uint64_t offset, const std::string& bytes)>
      journalwriter;
  // The journal's size, made once; each half takes the entries between two
  // replacements of the text.
  static constexpr uint64_t kJournalBytes = 8u << 20;
  // The text is replaced at most this often while writes come.
  static constexpr std::chrono::milliseconds kRewritePeriod{1000};

  // A replacement not finished after this long: the record is not kept
  // until one succeeds (clients are not held up behind a stalled disk).
  // Under an EPICS client's default wait for a put's completion (1 s).
  static constexpr std::chrono::milliseconds kStallBound{500};
  // While not kept, the file is tried again this long after a failure.
  static constexpr std::chrono::milliseconds kRetryPeriod{1000};
  // The longest a commit waits for the writes of the clients its answers
  // went to (see writerLoop), whatever round trip was measured.
  static constexpr std::chrono::milliseconds kMostGather{5};

  // Reads the record at file for the description (made absolute), keeps what
  // the description's channels take and starts the writer. A file that
  // cannot be read or trusted whole is one log line and is set aside (its
  // name with ".aside-<date>-<time>" added); what can be trusted of it is
  // written again at once, as is an empty record at the first start. The
  // record of another description path whose every entry fits this one's
  // channels (a description moved or copied with its folder) is kept, and
  // an entry found twice is the newer write's, each with one line; lines
  // may end in CR LF. A file that is a link is read and replaced where the
  // link leads (resolved here), and the temporary files of replacements
  // cut short beside it and its journal ("<file>.tmp-ostroserver-XXXXXX",
  // "<file>.journal.tmp-ostroserver-XXXXXX", nothing else) are
  // removed by a thread of their own (one line), so that a stalled disk
  // delays their removal, never the start. Never throws for the file's
  // sake. stallBound: kStallBound but in tests that
  // hold a replacement on purpose. replace and journal: the disk's (see
  // above) when replace is empty; a test's replace alone makes every
  // commit a replacement of the text (no journal).
  operatorrecord(const std::filesystem::path& file, const std::filesystem::path& description,
                 channeltypes channels, replacer replace = replacer(),
                 std::chrono::milliseconds stallBound = kStallBound,
                 journalwriter journal = journalwriter());
  // Waits for the changes made so far to be tried once more, then ends the
  // writer and answers what still waits.
  ~operatorrecord();
  operatorrecord(const operatorrecord&) = delete;
  operatorrecord& operator=(const operatorrecord&) = delete;

  // The server's record; null where none was opened (unit tests without an engine).
  static operatorrecord* active();
  // Makes record the server's (null: none). The caller keeps it alive while
  // it is active.
  static void activate(operatorrecord* record);

  // Whether a usable record was read at the start (false at the first start).
  bool existed() const;
  // The entries read at the start that the description's channels take, in order.
  std::vector<entry> atStart() const;
  // Replaces the channel's entry of that kind (or erases it); returns once a
  // file that holds the change has replaced the record on disk. False when
  // the record is not kept (the server goes on; see above). An entry
  // of order 0 takes the next order, unless the entry holds that value
  // already (no change, the order it has); a channel the description does
  // not have is not kept (false, no line). A change never takes the place
  // of a newer one: a put older than the entry held for its channel and
  // kind, or no newer than the last erase of that entry, changes nothing
  // (callers take their order under their own lock and reach the record
  // after letting it go, so a late change may come after a newer write).
  bool put(const entry& e);
  bool erase(const std::string& channel, kind k);
  // Several changes in one commit (a restore's lines). put, erase and
  // apply are submit and whenKept, waited for on this thread.
  bool apply(const std::vector<entry>& puts,
             const std::vector<std::pair<std::string, kind>>& erases);

  // An erase of the channel's entry of that kind, with its write's order:
  // an entry newer than it stays; order 0 erases whatever is held (as
  // erase() does).
  struct removal {
    std::string channel;
    kind k = kind::value;
    uint64_t order = 0;
  };
  // Records the changes at once, in one replacement of the file, and
  // returns what whenKept waits for (0: nothing changed). Never
  // waits for the disk.
  uint64_t submit(const std::vector<entry>& puts, const std::vector<removal>& erases);
  // Calls done(kept) once the replacement holding ticket was tried (kept:
  // it is on disk): at once, on this thread, for 0, a ticket tried already
  // or while the record is not kept (false); else on the record's writer or
  // answer thread with none of the record's locks held, where done must not
  // wait.
  void whenKept(uint64_t ticket, std::function<void(bool kept)> done);
  // whenKept, waited for on this thread: returns once the commit holding
  // ticket was tried, true when kept.
  bool waitKept(uint64_t ticket);
  // The next write order (monotonic across restarts: continues after the largest read).
  uint64_t nextOrder();

  // Every entry held now, in order.
  std::vector<entry> entries() const;
  // What a start would read from the record at file and its journal now,
  // without writing anything: its entries of the description's channels.
  static std::vector<entry> onDisk(const std::filesystem::path& file,
                                   const std::filesystem::path& description,
                                   const channeltypes& channels);
  // The text of what a start would read now from this record's files.
  std::string onDiskText() const;
  // The journal beside a record's file (through its links).
  static std::filesystem::path journalOf(const std::filesystem::path& file);
  const std::filesystem::path& file() const { return m_file; }
  const std::filesystem::path& description() const { return m_description; }
  // The file the record was set aside as at the start; empty when none.
  const std::filesystem::path& setAside() const { return m_setAside; }
  // How many times the file was replaced (or tried).
  uint64_t replacements() const;

  // Client writes made on this thread while one is alive are the server's
  // own (a control loop's output each period), not kept.
  class serverwrite {
   public:
    serverwrite();
    ~serverwrite();
    serverwrite(const serverwrite&) = delete;
    serverwrite& operator=(const serverwrite&) = delete;
    static bool active();
  };

  // What a record's text holds for a description and its channels.
  struct reading {
    bool usable = false;                  // false: nothing of it is used
    std::vector<entry> entries;           // what the channels take, the newest of each, in order
    uint64_t largest = 0;                 // the largest order of a line read
    std::vector<std::string> problems;    // each a reason to set the file aside
    std::string movedFrom;                // the other description named, when kept for this one
    std::vector<std::string> duplicated;  // channels with an entry more than once
  };
  static reading readText(const std::string& text, const std::string& description,
                          const channeltypes& channels);
  // The file's text of entries of the description's channels.
  static std::string textOf(const std::string& description, const std::vector<entry>& entries,
                            const channeltypes& channels);

  // What a journal's bytes make of entries read from a text of the
  // description (as a start applies them).
  static std::vector<entry> withJournal(const std::vector<entry>& entries,
                                        const std::string& journal, const std::string& description,
                                        const channeltypes& channels);

  // A value as the file writes it, and back (false: not a value's text).
  static std::string valueText(const VantorDDS::PropertyValue& value);
  static bool parseValueText(const std::string& text, VantorDDS::PropertyValue& value);

 private:
  struct held {
    entry e;
    KELChannelDataType type = KEL_ChannelNoType;
    uint64_t change = 0;  // the change that made it
  };
  typedef std::pair<std::string, kind> key;
  // The last erase of an entry no longer held, so that an older put cannot
  // bring it back.
  struct erasure {
    uint64_t order = 0;   // the newest order erased
    uint64_t change = 0;  // the change that erased it
  };

  typedef std::chrono::steady_clock clock;

  void read();
  // Applies the journal beside m_target over what read() took from the
  // text, whose description is named.
  void readJournal(const std::string& named);
  void writerLoop();
  void rewriterLoop();
  // One commit: an entry of the journal, or the text replaced (and the
  // journal started over); ok, with errno set when not.
  // change: set to the last change it holds.
  bool commitLocked(std::unique_lock<std::mutex>& lock, uint64_t& change);
  // The text replaced by the rewriter (checkpoint) or a commit (which then
  // starts the journal over); holds: set to the last change it holds.
  bool replaceTextLocked(std::unique_lock<std::mutex>& lock, bool checkpoint, uint64_t* holds);
  // Makes the journal, or empties the one there (no lock held).
  bool startJournalOver();
  void answerLoop();
  // Waits, before a commit, for the writes on their way (see writerLoop).
  void gatherLocked(std::unique_lock<std::mutex>& lock);
  void tellerLoop();
  // Gives the answers due at the head of the queue, in order, unless
  // another thread is giving them (it gives these too).
  void answerDueLocked(std::unique_lock<std::mutex>& lock);
  // Whether the answer to ticket is due: kept, tried and failed, or the
  // record is not kept.
  bool dueLocked(uint64_t ticket) const;
  // An alert for the teller thread to log.
  void alertLocked(std::string line);
  // The record is not kept from now (a failed or stalled replacement): the
  // alert, once until it is kept again.
  void notKeptLocked(const std::string& why);
  std::string renderLocked() const;
  std::vector<entry> entriesLocked() const;
  // Records one change under the lock; 0 when it changes nothing.
  uint64_t changeLocked(const entry& e);
  uint64_t eraseLocked(const removal& r);
  // The ticket of a change already made, 0 once on disk: what a change that
  // makes no difference waits for.
  uint64_t pendingOf(uint64_t change) const;
  // The ticket of the last change, 0 when none was made since the file.
  uint64_t pendingLocked() const;

  const std::filesystem::path m_file;
  const std::filesystem::path m_target;  // m_file through its links: what is read and replaced
  const std::filesystem::path m_description;
  const channeltypes m_channels;
  replacer m_replace;
  const std::chrono::milliseconds m_stallBound;
  std::filesystem::path m_setAside;
  bool m_existed = false;
  std::vector<entry> m_atStart;
  std::atomic<uint64_t> m_nextOrder{1};

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;       // the writer: a change or the end
  std::condition_variable m_toAnswer;   // the answer thread: a replacement begun (unwatched),
                                        // answers or alerts due, the end
  std::condition_variable m_written;    // a commit tried, the record not kept, alerts logged
  std::condition_variable m_toTell;     // the teller thread: alerts to log, the end
  std::condition_variable m_toRewrite;  // the rewriter: changes since its last, the end
  std::map<key, held> m_entries;
  std::map<key, erasure> m_erased;
  uint64_t m_changes = 0;    // the last change made
  uint64_t m_attempted = 0;  // the last change a replacement was tried for
  uint64_t m_durable = 0;    // the last change a replacement holds
  // False from a replacement that failed or stalled to one that succeeds:
  // answers are given at once meanwhile. While kept, every change tried is
  // on disk (m_attempted == m_durable).
  bool m_kept = true;
  bool m_alerted = false;  // the alert that it is not kept was given, and not its end
  // The newest change made while not kept (or before it stopped being
  // kept): the alert's end waits for a file that holds it.
  uint64_t m_owed = 0;
  bool m_lastFailed = false;  // the next try waits for m_retryAt
  clock::time_point m_retryAt;
  bool m_writing = false;  // a replacement is under way, since m_writingSince
  clock::time_point m_writingSince;
  // The answer thread looks at m_writingSince within the stall bound
  // without being woken (false: it sleeps until woken).
  bool m_watching = false;
  std::vector<std::string> m_alerts;  // for the answer thread to log, in order
  uint64_t m_alertsMade = 0;          // alerts queued, ever
  uint64_t m_alertsLogged = 0;        // of those, logged
  bool m_stop = false;
  bool m_writerEnded = false;
  bool m_answererEnded = false;
  uint64_t m_replacements = 0;
  // whenKept's callbacks in the order asked, each with the ticket it waits for.
  std::deque<std::pair<uint64_t, std::function<void(bool)>>> m_waiters;
  bool m_answering = false;  // a thread is giving answers taken off m_waiters
  // The clients answered last (how many, since when) send their next write
  // about one round trip later: waits that came since, and the round trips
  // measured (from the answers to the last of their clients' next waits),
  // the most recent few.
  size_t m_lastAnswered = 0;
  clock::time_point m_answeredAt;
  size_t m_cameBack = 0;
  std::deque<clock::duration> m_roundTrips;
  std::string m_heldBy;      // the tests' stand-in hold (see replacer), read once
  // The journal: used at all (not in tests that stand in a replacer alone),
  // ready (made and started over since the last replacement of the text by
  // a commit), the half and offset the next entry goes to, and the pass
  // (counting each start over). A replacement of the text rendered during
  // the pass under way lets the next commit start over in the other half,
  // whose entries it holds.
  const bool m_useJournal;
  journalwriter m_journal;
  const std::filesystem::path m_journalFile;
  bool m_journalReady = false;
  int m_half = 0;
  uint64_t m_offset = 0;
  uint64_t m_pass = 0;
  uint64_t m_checkpointPass = ~uint64_t(0);
  uint64_t m_seq = 0;        // the last entry's number
  // The journal read at the start ended at an entry not used (torn, foreign,
  // out of order): its bytes past the heads are no older run of this
  // record's numbering, so the start over makes it whole again, else the
  // next start would read them behind the new run and tell them again.
  bool m_journalRemains = false;
  std::set<key> m_dirty;     // entries changed since the last commit captured them
  uint64_t m_textHolds = 0;  // the last change the text on disk holds
  clock::time_point m_lastRewrite;
  bool m_rewriterStop = false;
  bool m_rewriterIdle = false;  // waits for changes, not for its time
  // Whoever replaces the text (the writer, the rewriter, the end) renders
  // and replaces it under this lock, so that an older text never lands last.
  std::mutex m_textLock;
  std::thread m_writer;
  std::thread m_answerer;
  std::thread m_teller;
  std::thread m_tidier;
  std::thread m_rewriter;
};

}  // namespace interpreter_X5

#endif
