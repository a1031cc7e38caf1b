#include "LogQueue.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>

#include "LogStamp.h"
#include "osi/osiFile.h"
#include "osi/osiProcess.h"

namespace devctl {

namespace {

struct Entry {
  unsigned sinks;
  std::string text;
  std::shared_ptr<const std::string> file;
  int64_t second;
};

// What a queued line holds of memory, as counted against the bound.
size_t costOf(const Entry& e) { return e.text.capacity() + sizeof(Entry); }

// Bigger pieces than this are written before more is gathered.
constexpr size_t kWritePiece = 64u << 10;

class LogQueue {
 public:
  LogQueue() {
    const char* hold = std::getenv("OSTRO_TEST_LOG_HOLD");
    if (hold != nullptr) m_holdPath = hold;
    osi::atForkInChild(&LogQueue::afterForkInChild);
    std::atexit(&LogQueue::atExit);
  }

  // Never destroyed: destructors of other statics, and threads still
  // running as the program ends, may log.
  static LogQueue& instance() {
    static LogQueue* queue = s_instance = new LogQueue;
    return *queue;
  }

  bool queue(unsigned sinks, std::string&& text, const std::shared_ptr<const std::string>& file,
             int64_t second) {
    Entry entry{sinks, std::move(text), (sinks & kLogFile) ? file : nullptr, second};
    const size_t cost = costOf(entry);
    bool wake;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      startWriterLocked();
      // Once full, lines are taken again only when half the room is free,
      // so that one stall is told by one line.
      const size_t room = m_refusing ? kLogQueueBytes / 2 : kLogQueueBytes;
      if (m_bytes + cost > room) {
        m_refusing = true;
        ++m_dropped;
        ++m_droppedTotal;
        m_droppedSinks |= sinks;
        if (entry.file) m_droppedFile = entry.file;
        m_droppedSecond = second;
        return false;
      }
      tellDroppedLocked();
      pushLocked(std::move(entry), cost);
      wake = m_writerWaiting;
      m_writerWaiting = false;
    }
    if (wake) m_work.notify_one();
    return true;
  }

  bool drain(std::chrono::steady_clock::time_point until) {
    std::unique_lock<std::mutex> lock(m_mutex);
    startWriterLocked();
    const uint64_t target = m_queued;
    if (m_written.wait_until(lock, until, [&] { return m_writtenCount >= target; })) return true;
    m_gaveUp = true;
    return false;
  }

  void hold(bool held) { m_held.store(held); }

  LogQueueCounts counts() {
    std::lock_guard<std::mutex> guard(m_mutex);
    LogQueueCounts c;
    c.queuedBytes = m_bytes;
    c.dropped = m_droppedTotal;
    return c;
  }

 private:
  void pushLocked(Entry&& entry, size_t cost) {
    m_entries.push_back(std::move(entry));
    m_bytes += cost;
    ++m_queued;
  }

  // The count of lines dropped since the log last took one, as a line of
  // its own where they would have been.
  void tellDroppedLocked() {
    if (!m_refusing) return;
    m_refusing = false;
    Entry notice{m_droppedSinks, StampedLine(DroppedLogLinesText(m_dropped).c_str()),
                 m_droppedFile, m_droppedSecond};
    const size_t cost = costOf(notice);
    pushLocked(std::move(notice), cost);
    m_dropped = 0;
    m_droppedSinks = 0;
    m_droppedFile.reset();
  }

  void startWriterLocked() {
    if (m_writerStarted) return;
    m_writerStarted = true;
    std::thread([this] { run(); }).detach();
  }

  void run() {
    std::deque<Entry> batch;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_entries.empty()) {
          m_writerWaiting = true;
          m_work.wait(lock);
        }
        m_writerWaiting = false;
        batch.swap(m_entries);
      }
      waitWhileHeld();
      size_t cost = 0;
      for (const Entry& e : batch) cost += costOf(e);
      write(batch);
      const size_t lines = batch.size();
      batch.clear();
      {
        std::lock_guard<std::mutex> guard(m_mutex);
        m_bytes -= cost;
        m_writtenCount += lines;
        // Nobody logged since the stall ended: the count is told now.
        if (m_entries.empty()) tellDroppedLocked();
      }
      m_written.notify_all();
    }
  }

  void waitWhileHeld() {
    for (;;) {
      bool held = m_held.load();
      if (!held && !m_holdPath.empty()) {
        std::error_code error;
        held = std::filesystem::exists(m_holdPath, error);
      }
      if (!held) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Runs of lines for one stream or file go in one write each.
  void write(const std::deque<Entry>& batch) {
    for (const Entry& e : batch) {
      if (e.sinks & (kLogStdout | kLogStderr)) {
        const bool error = (e.sinks & kLogStdout) == 0;
        if (error != m_consoleIsError || m_console.size() > kWritePiece) writeConsole();
        m_consoleIsError = error;
        m_console += e.text;
      }
      if ((e.sinks & kLogFile) && e.file) {
        // A newly named file (a new date, or the name configured again,
        // maybe from another working folder) is opened afresh; whether its
        // name still names it is looked at once a second.
        if (e.file != m_fileName || e.second != m_fileSecond || m_fileText.size() > kWritePiece)
          writeFile();
        if (e.file != m_fileName) m_file.close();
        if (e.second != m_fileSecond) m_file.recheck();
        m_fileName = e.file;
        m_fileSecond = e.second;
        m_fileText += e.text;
      }
    }
    writeConsole();
    writeFile();
    if (m_console.capacity() > 4 * kWritePiece) std::string().swap(m_console);
    if (m_fileText.capacity() > 4 * kWritePiece) std::string().swap(m_fileText);
  }

  void writeConsole() {
    if (!m_console.empty()) osi::writeStandardStream(m_consoleIsError, m_console);
    m_console.clear();
  }

  // A folder that is missing or full only loses the file's copy.
  void writeFile() {
    if (!m_fileText.empty() && m_fileName) m_file.append(*m_fileName, m_fileText);
    m_fileText.clear();
  }

  // The child of a fork has none of the parent's threads: it starts a
  // writer of its own when it logs, and writes none of the parent's lines.
  static void afterForkInChild() {
    LogQueue* q = s_instance;
    if (q == nullptr) return;
    new (&q->m_mutex) std::mutex;
    new (&q->m_work) std::condition_variable;
    new (&q->m_written) std::condition_variable;
    q->m_entries.clear();
    q->m_bytes = 0;
    q->m_queued = q->m_writtenCount = 0;
    q->m_writerWaiting = false;
    q->m_writerStarted = false;
    q->m_gaveUp = false;
    q->m_console.clear();
    q->m_fileText.clear();
  }

  static void atExit() {
    LogQueue& q = instance();
    {
      std::lock_guard<std::mutex> guard(q.m_mutex);
      if (q.m_gaveUp) return;
    }
    q.drain(std::chrono::steady_clock::now() + kLogExitDrain);
  }

  static LogQueue* s_instance;

  std::mutex m_mutex;
  std::condition_variable m_work;     // the writer waits for lines
  std::condition_variable m_written;  // drains wait for the writer
  std::deque<Entry> m_entries;        // guarded by m_mutex, as is what follows
  size_t m_bytes = 0;                 // of the lines queued or being written
  uint64_t m_queued = 0;              // lines queued so far
  uint64_t m_writtenCount = 0;        // of those, written (or given up) so far
  bool m_writerWaiting = false;
  bool m_writerStarted = false;
  bool m_refusing = false;  // dropping since the queue was full
  uint64_t m_dropped = 0;   // not told yet
  uint64_t m_droppedTotal = 0;
  unsigned m_droppedSinks = 0;
  std::shared_ptr<const std::string> m_droppedFile;
  int64_t m_droppedSecond = 0;
  bool m_gaveUp = false;  // a drain ran out: the exit does not wait again

  std::atomic<bool> m_held{false};
  std::string m_holdPath;

  // The writer's own.
  std::string m_console;
  bool m_consoleIsError = false;
  std::string m_fileText;
  std::shared_ptr<const std::string> m_fileName;
  int64_t m_fileSecond = 0;
  osi::AppendFile m_file;
};

LogQueue* LogQueue::s_instance = nullptr;

}  // namespace

bool QueueLogLines(unsigned sinks, std::string&& text,
                   const std::shared_ptr<const std::string>& file, int64_t second) {
  return LogQueue::instance().queue(sinks, std::move(text), file, second);
}

bool DrainLog(std::chrono::steady_clock::time_point until) {
  return LogQueue::instance().drain(until);
}

void HoldLog(bool held) { LogQueue::instance().hold(held); }

void AwaitLineHeld(const std::string& text) {
  static const char* const path = std::getenv("OSTRO_TEST_LOG_HOLD");
  if (path == nullptr) return;
  for (;;) {
    std::ifstream in(path);
    if (!in) return;
    std::string held;
    std::getline(in, held);
    if (held.empty() || text.find(held) == std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

LogQueueCounts LogQueueState() { return LogQueue::instance().counts(); }

std::string DroppedLogLinesText(uint64_t count) {
  return "[log] " + std::to_string(count) +
         (count == 1 ? " line" : " lines") +
         " dropped: the log's disk, terminal or pipe did not take them in time";
}

}  // namespace devctl
