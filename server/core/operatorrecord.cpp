// The record's engine: it takes the changes of every thread in the order
// of their writes, commits them in groups (one journal entry flushed each,
// or the text replaced where the journal cannot take them), answers each
// write once the commit that holds it was tried, in the order asked, says
// when the disk refuses or stalls and when it is written again, and has the
// text rewritten off every answer's way. Its threads and locks are here;
// the text's format is operatorrecordtext.cpp's, the files
// operatorrecorddisk.cpp's.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/interpreterlog.h"
#include "core/operatorrecord.h"
#include "core/operatorrecordparts.h"
#include "core/realtimeshare.h"

namespace interpreter_X5 {

using namespace recordparts;

namespace {

std::atomic<operatorrecord*> s_active{nullptr};
thread_local int t_serverWrites = 0;

}  // namespace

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
  } else {
    diskWriters(m_replace, m_journal);
  }
  if (const char* hold = std::getenv("OSTRO_TEST_RECORD_HOLD")) m_heldBy = hold;
  m_lastRewrite = clock::now();
  read();
  // Every start writes a fresh record and starts the journal over before
  // it serves.
  if (m_useJournal && m_changes == 0) m_changes = 1;
  // Removing what a kill left may wait for a stalled disk: never the start.
  // Found before the writer makes files of its own there; the journal is
  // made by a replacement too.
  std::vector<std::filesystem::path> leftovers = leftoversOf(m_target);
  for (std::filesystem::path& left : leftoversOf(m_journalFile))
    leftovers.push_back(std::move(left));
  m_tidier = std::thread(
      [this, leftovers = std::move(leftovers)] { removeLeftovers(m_file, leftovers, m_heldBy); });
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
  bool everRealTime = false;
  for (;;) {
    const bool realTime = realtimeshare::turn("record-writer");
    everRealTime = everRealTime || realTime;
    // Every start's first commit replaces the text and makes the journal.
    if (m_changes == m_durable && (m_journalReady || !m_useJournal || m_stop)) {
      if (m_stop) return;
      // A commit over its share of a processor (the journal made whole at
      // a first start: 8 MiB written) left real time; idle, the thread
      // looks again once a quiet window went by, so that the next write is
      // not the one to wait for it.
      if (realTime || !everRealTime)
        m_wake.wait(lock);
      else
        m_wake.wait_for(lock, 2 * realtimeshare::kWindow);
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
      // Said not kept by the text's replacement, rather than kept in an
      // entry a start would not use.
      if (!readsBack(found->second.e.value)) return replaceTextLocked(lock, false, &change);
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
  const bool readable = std::all_of(m_entries.begin(), m_entries.end(), [](const auto& item) {
    return readsBack(item.second.e.value);
  });
  if (!checkpoint) {
    // The text holds every change: the journal starts over once it is on disk.
    m_journalReady = false;
    m_dirty.clear();
  }
  if (holds) *holds = change;
  lock.unlock();
  bool ok, started = false;
  int error;
  if (rendered.size() > kMaxBytes || !readable) {
    // A start would set it aside, and every entry with it: not kept.
    ok = false;
    error = readable ? EFBIG : EOVERFLOW;
  } else {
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
