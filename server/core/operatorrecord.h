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
// The file is replaced whole (a new file, flushed to disk, renamed over the
// old one, then the folder flushed), so a kill or a power cut at any moment
// leaves the last complete record. Changes from many threads are batched:
// a writer thread replaces the file once for every change made while it
// wrote the previous one, and each change is answered once the first
// replacement that holds it was tried.
//
// A disk that refuses the record (a replacement failed) or stalls (one has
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
// Threads: any thread may submit, put, erase or stage; the writer thread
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

  // A replacement not finished after this long: the record is not kept
  // until one succeeds (clients are not held up behind a stalled disk).
  // Under an EPICS client's default wait for a put's completion (1 s).
  static constexpr std::chrono::milliseconds kStallBound{500};
  // While not kept, the file is tried again this long after a failure.
  static constexpr std::chrono::milliseconds kRetryPeriod{1000};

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
  // cut short beside it ("<file>.tmp-ostroserver-XXXXXX", nothing else) are
  // removed by a thread of their own (one line), so that a stalled disk
  // delays their removal, never the start. Never throws for the file's
  // sake. stallBound: kStallBound but in tests that
  // hold a replacement on purpose.
  operatorrecord(const std::filesystem::path& file, const std::filesystem::path& description,
                 channeltypes channels, replacer replace = replacer(),
                 std::chrono::milliseconds stallBound = kStallBound);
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
  // Several changes in one replacement of the file (a restore's lines).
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
  // returns what whenKept and await wait for (0: nothing changed). Never
  // waits for the disk.
  uint64_t submit(const std::vector<entry>& puts, const std::vector<removal>& erases);
  // Calls done(kept) once the replacement holding ticket was tried (kept:
  // it is on disk): at once, on this thread, for 0, a ticket tried already
  // or while the record is not kept (false); else on the record's writer or
  // answer thread with none of the record's locks held, where done must not
  // wait.
  void whenKept(uint64_t ticket, std::function<void(bool kept)> done);
  // The next write order (monotonic across restarts: continues after the largest read).
  uint64_t nextOrder();

  // A put in two halves, for a caller that must fix the order of its change
  // under a lock of its own and wait without it: stage makes the channel's
  // value entry (a value it already holds is no change) and returns what to
  // wait for, 0 when nothing; await(ticket) returns once a file that holds
  // it was written, false when that failed or the record is not kept (at
  // once then).
  uint64_t stage(const std::string& channel, const VantorDDS::PropertyValue& value);
  bool await(uint64_t ticket);

  // Every entry held now, in order.
  std::vector<entry> entries() const;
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
  void writerLoop();
  void answerLoop();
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
  const replacer m_replace;
  const std::chrono::milliseconds m_stallBound;
  std::filesystem::path m_setAside;
  bool m_existed = false;
  std::vector<entry> m_atStart;
  std::atomic<uint64_t> m_nextOrder{1};

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;      // the writer: a change or the end
  std::condition_variable m_toAnswer;  // the answer thread: a replacement begun (unwatched),
                                       // answers or alerts due, the end
  std::condition_variable m_written;   // await: a replacement done, or the record not kept
  std::condition_variable m_toTell;    // the teller thread: alerts to log, the end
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
  std::string m_heldBy;      // the tests' stand-in hold (see replacer), read once
  std::thread m_writer;
  std::thread m_answerer;
  std::thread m_teller;
  std::thread m_tidier;
};

}  // namespace interpreter_X5

#endif
