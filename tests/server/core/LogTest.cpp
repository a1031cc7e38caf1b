#include "core/interpreterlog.h"
#include "core/librarylog.h"
#include "LogQueue.h"
#include "LogStamp.h"

#include "CircularBuffer.h"
#include "KELTimer.h"
#include "LogLimit.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <ace/Log_Msg.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

// A sanitizer's allocator tells what it holds here (its runtime defines it).
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace logtest_cpp {

namespace fs = std::filesystem;
using namespace interpreter_X5;

namespace {

// A pinned wall clock, in local time.
std::atomic<int64_t> g_seconds{0};
std::atomic<int32_t> g_micros{0};
KELWallTime fixedClock() { return KELWallTime{g_seconds.load(), g_micros.load()}; }

void setLocalTime(int year, int month, int day, int hour, int minute, int second, int millis) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  g_seconds = static_cast<int64_t>(mktime(&t));
  g_micros = millis * 1000 + 999;  // sub-millisecond part is dropped from the stamp
}

std::mutex g_hookMutex;
std::vector<std::string> g_hookLines;
void collectLine(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_hookMutex);
  g_hookLines.push_back(line);
}

// Every line logged so far is written (the log's writer is its own thread).
void written() { ASSERT_TRUE(devctl::DrainLog(std::chrono::seconds(30))); }

std::string capturedStdout() {
  written();
  return testing::internal::GetCapturedStdout();
}

std::string capturedStderr() {
  written();
  return testing::internal::GetCapturedStderr();
}

std::vector<std::string> readLines(const fs::path& path) {
  written();
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string thrownBy(void (*f)(const std::string&), const std::string& text) {
  try {
    f(text);
  } catch (const std::string& s) {
    return s;
  }
  return "<nothing thrown>";
}

// Each test runs in a fresh directory with a "logs" folder, a pinned clock,
// the log unconfigured and the engine hook collecting.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = testsupport::makeTempDir("ostro-log");
    m_oldDir = fs::current_path();
    fs::current_path(m_dir);
    fs::create_directory("logs");
    setLocalTime(2017, 3, 5, 9, 4, 3, 7);
    SetKELWallClock(&fixedClock);
    INTERPRETER_LOG_CONFIG(0, "interpreter.log");
    g_hookLines.clear();
    setEngineLogHook(&collectLine);
  }
  void TearDown() override {
    devctl::HoldLog(false);
    INTERPRETER_LOG_CONFIG(0, "interpreter.log");
    written();
    setEngineLogHook(nullptr);
    SetKELWallClock(nullptr);
    fs::current_path(m_oldDir);
    fs::remove_all(m_dir);
  }

  std::vector<fs::path> logFiles() const {
    written();
    std::vector<fs::path> files;
    for (auto& entry : fs::directory_iterator(m_dir / "logs")) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  fs::path m_dir;
  fs::path m_oldDir;
};

const char* kStamp = "05.03.2017 09:04:03:007 ";

TEST_F(Log, NothingBeforeConfigurationButExceptionsStillThrow) {
  testing::internal::CaptureStdout();
  logMessage("x");
  EXPECT_EQ(thrownBy(logException, "x"), "[EXCEPTION] x");
  EXPECT_EQ(capturedStdout(), "");
  EXPECT_TRUE(logFiles().empty());
  EXPECT_TRUE(g_hookLines.empty());
}

TEST_F(Log, ConsoleAndFileGetTheStampedLine) {
  testing::internal::CaptureStdout();
  INTERPRETER_LOG_CONFIG(3, "interpreter.log");
  logMessage("x");
  const std::string configured =
      std::string(kStamp) + "   interpreter_X5 logging system configured";
  const std::string line = std::string(kStamp) + "   x";
  EXPECT_EQ(capturedStdout(), configured + "\n" + line + "\n");
  EXPECT_EQ(readLines(m_dir / "logs/interpreter.log.05.03.2017"),
            (std::vector<std::string>{configured, line}));
  // The engine channel gets the same lines without a newline.
  EXPECT_EQ(g_hookLines, (std::vector<std::string>{configured, line}));
}

TEST_F(Log, NameOfTheDailyFileFollowsTheConfiguredName) {
  INTERPRETER_LOG_CONFIG(1, "other");
  logMessage("y");
  ASSERT_EQ(logFiles().size(), 1u);
  EXPECT_EQ(logFiles()[0].filename(), "other.05.03.2017");
}

TEST_F(Log, ExceptionAndErrorLogAndThrowTheSameText) {
  INTERPRETER_LOG_CONFIG(1, "interpreter.log");
  EXPECT_EQ(thrownBy(logException, "bad thing"), "[EXCEPTION] bad thing");
  EXPECT_EQ(thrownBy(logError, "worse thing"), "[EXCEPTION] [ERROR] worse thing");
  EXPECT_EQ(thrownBy(INTERPRETER_LOG_EXCEPTION, "plain"), "plain");
  auto lines = readLines(m_dir / "logs/interpreter.log.05.03.2017");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], std::string(kStamp) + "   [EXCEPTION] bad thing");
  EXPECT_EQ(lines[2], std::string(kStamp) + "   [EXCEPTION] [ERROR] worse thing");
  EXPECT_EQ(lines[3], std::string(kStamp) + "   plain");
}

TEST_F(Log, LinesAroundLocalMidnightGoToTwoFiles) {
  INTERPRETER_LOG_CONFIG(1, "interpreter.log");
  setLocalTime(2017, 12, 31, 23, 59, 59, 999);
  logMessage("before");
  setLocalTime(2018, 1, 1, 0, 0, 0, 0);
  logMessage("after");
  EXPECT_EQ(readLines(m_dir / "logs/interpreter.log.31.12.2017").back(),
            "31.12.2017 23:59:59:999    before");
  EXPECT_EQ(readLines(m_dir / "logs/interpreter.log.01.01.2018"),
            (std::vector<std::string>{"01.01.2018 00:00:00:000    after"}));
}

TEST_F(Log, EngineOnlyOptionsReachOnlyTheHook) {
  for (int option : {4, 7, -1}) {
    SCOPED_TRACE(option);
    g_hookLines.clear();
    testing::internal::CaptureStdout();
    INTERPRETER_LOG_CONFIG(option, "interpreter.log");
    logMessage("z");
    EXPECT_EQ(capturedStdout(), "");
    EXPECT_TRUE(logFiles().empty());
    ASSERT_EQ(g_hookLines.size(), 2u);
    EXPECT_EQ(g_hookLines[1], std::string(kStamp) + "   z");
  }
}

TEST_F(Log, MissingLogsDirectoryIsSkippedSilently) {
  fs::remove("logs");
  testing::internal::CaptureStdout();
  INTERPRETER_LOG_CONFIG(3, "interpreter.log");
  EXPECT_NO_THROW(logMessage("x"));
  EXPECT_NE(capturedStdout().find("   x\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(m_dir / "logs"));  // never created
  EXPECT_EQ(g_hookLines.size(), 2u);
}

TEST_F(Log, LinesFromManyThreadsNeverInterleave) {
  INTERPRETER_LOG_CONFIG(1, "interpreter.log");
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        logMessage("thread " + std::to_string(t) + " line " + std::to_string(i) +
                   std::string(100, 'x'));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto lines = readLines(m_dir / "logs/interpreter.log.05.03.2017");
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  for (size_t i = 1; i < lines.size(); ++i) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "05.03.2017 09:04:03:007    thread %d line %d", &t, &n),
              2)
        << lines[i];
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(n, next[t]++) << "lines of one thread stay in order";
    EXPECT_EQ(lines[i].size(), lines[i].find('x') + 100) << lines[i];
  }
}

// The heap this process holds, in bytes: what its allocator has handed out
// and not taken back. Not its resident memory: under ThreadSanitizer that
// also holds the sanitizer's records of every access made, whatever was
// freed since (a million lines logged and dropped grew it by over 30 MB while
// the heap held the queue's 4 MB); and the C library keeps freed memory.
size_t heapBytes() {
  if (__sanitizer_get_current_allocated_bytes != nullptr)
    return __sanitizer_get_current_allocated_bytes();
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
}

}  // namespace

// A log whose disk does not take lines (held here as a frozen disk holds
// its one writer) keeps every caller going: a million lines from four
// threads are logged while it is held, into a bounded queue; what did not
// fit is dropped and counted, and one line says how many once it writes
// again. The lines kept are whole and in each thread's order.
TEST_F(Log, AHeldLogHoldsNoCallerKeepsItsMemoryBoundedAndTellsWhatItDropped) {
  INTERPRETER_LOG_CONFIG(1, "interpreter.log");
  setEngineLogHook(nullptr);  // which would keep every line
  written();
  const uint64_t droppedBefore = devctl::LogQueueState().dropped;
  const size_t heapBefore = heapBytes();
  devctl::HoldLog(true);
  constexpr int kThreads = 4;
  constexpr int kLines = 250000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i)
        logMessage("thread " + std::to_string(t) + " line " + std::to_string(i) +
                   " with some detail as a line of the server has");
    });
  for (auto& thread : threads) thread.join();
  const devctl::LogQueueCounts held = devctl::LogQueueState();
  EXPECT_LE(held.queuedBytes, devctl::kLogQueueBytes);
  // Unbounded, the lines alone would take over 100 MB.
  EXPECT_LT(heapBytes(), heapBefore + 5 * devctl::kLogQueueBytes);
  const uint64_t dropped = held.dropped - droppedBefore;
  ASSERT_GT(dropped, 0u);
  devctl::HoldLog(false);

  const std::vector<std::string> lines = readLines(m_dir / "logs/interpreter.log.05.03.2017");
  const std::string notice =
      std::string(kStamp) + "   " + devctl::DroppedLogLinesText(dropped);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), notice);
  EXPECT_EQ(lines.size(), 1u + kThreads * kLines - dropped + 1u);
  std::vector<int> next(kThreads, 0);
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    int t = -1, n = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "05.03.2017 09:04:03:007    thread %d line %d", &t, &n),
              2)
        << lines[i];
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_GE(n, next[t]) << "lines of one thread stay in order";
    next[t] = n + 1;
  }
  // Taken again once written.
  logMessage("after");
  EXPECT_EQ(readLines(m_dir / "logs/interpreter.log.05.03.2017").back(),
            std::string(kStamp) + "   after");
}

// The file stays open between lines; one removed meanwhile (by an operator
// clearing old logs) is created again by the first line of a later second,
// not written unseen for ever.
TEST_F(Log, AFileRemovedBetweenLinesIsCreatedAgain) {
  INTERPRETER_LOG_CONFIG(1, "interpreter.log");
  logMessage("first");
  written();
  fs::remove(m_dir / "logs/interpreter.log.05.03.2017");
  setLocalTime(2017, 3, 5, 9, 4, 4, 0);
  logMessage("second");
  EXPECT_EQ(readLines(m_dir / "logs/interpreter.log.05.03.2017"),
            (std::vector<std::string>{"05.03.2017 09:04:04:000    second"}));
}

// The stamp is formatted per second and the file named per date from one
// clock reading: every line carries its own time and lands in its own date's
// file, whichever way the clock moves (a step back across midnight included)
// and whatever the name was reconfigured to.
TEST_F(Log, EachLineHasItsOwnStampAndDailyFile) {
  struct Line {
    int year, month, day, hour, minute, second, millis;
    const char* name;  // reconfigured to this name first, when set
    const char* file;
    const char* text;
  };
  const Line lines[] = {
      {2017, 3, 5, 9, 4, 3, 7, nullptr, "interpreter.log.05.03.2017", "05.03.2017 09:04:03:007    a"},
      {2017, 3, 5, 9, 4, 3, 8, nullptr, "interpreter.log.05.03.2017", "05.03.2017 09:04:03:008    b"},
      {2017, 3, 5, 9, 4, 4, 0, nullptr, "interpreter.log.05.03.2017", "05.03.2017 09:04:04:000    c"},
      {2017, 3, 5, 23, 59, 59, 999, nullptr, "interpreter.log.05.03.2017",
       "05.03.2017 23:59:59:999    d"},
      {2017, 3, 6, 0, 0, 0, 0, nullptr, "interpreter.log.06.03.2017", "06.03.2017 00:00:00:000    e"},
      {2017, 3, 5, 23, 59, 59, 500, nullptr, "interpreter.log.05.03.2017",
       "05.03.2017 23:59:59:500    f"},
      {2017, 3, 6, 0, 0, 1, 0, "renamed", "renamed.06.03.2017", "06.03.2017 00:00:01:000    g"},
      {2017, 3, 6, 0, 0, 1, 1, nullptr, "renamed.06.03.2017", "06.03.2017 00:00:01:001    h"},
  };
  INTERPRETER_LOG_CONFIG(1, "interpreter.log");
  std::map<std::string, std::vector<std::string>> expected;
  expected["interpreter.log.05.03.2017"].push_back(std::string(kStamp) +
                                                   "   interpreter_X5 logging system configured");
  for (const Line& l : lines) {
    setLocalTime(l.year, l.month, l.day, l.hour, l.minute, l.second, l.millis);
    if (l.name != nullptr) {
      INTERPRETER_LOG_CONFIG(1, l.name);
      expected[l.file].push_back(
          std::string(l.text).substr(0, 27) + "interpreter_X5 logging system configured");
    }
    logMessage(std::string(l.text).substr(27));
    expected[l.file].push_back(l.text);
  }
  ASSERT_EQ(logFiles().size(), expected.size());
  for (const auto& file : expected) EXPECT_EQ(readLines(m_dir / "logs" / file.first), file.second);
}

// A text with newlines in it (a library's error text ends in one) gives no
// line without its time in the file: a trailing newline goes, each line
// inside is stamped.
TEST_F(Log, EveryLineOfAMultiLineTextCarriesTheStamp) {
  const std::string at = std::string(kStamp) + "   ";
  const struct {
    const char* text;
    std::vector<std::string> lines;
  } cases[] = {
      {"Announce: RPC: Timed out\n", {at + "Announce: RPC: Timed out"}},
      {"lost (Announce: RPC: Timed out\n); wires in error: k93",
       {at + "lost (Announce: RPC: Timed out", at + "); wires in error: k93"}},
      {"first\n\nthird\r\n", {at + "first", at, at + "third"}},
      {"", {at}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    INTERPRETER_LOG_CONFIG(0, "interpreter.log");
    fs::remove_all("logs");
    fs::create_directory("logs");
    INTERPRETER_LOG_CONFIG(1, "interpreter.log");
    logMessage(c.text);
    std::vector<std::string> lines = readLines(m_dir / "logs" / "interpreter.log.05.03.2017");
    ASSERT_FALSE(lines.empty());
    lines.erase(lines.begin());  // "logging system configured"
    EXPECT_EQ(lines, c.lines);
  }
}

// Debug lines only when asked (DEVCTL_DEBUG=1), the others always.
TEST_F(Log, LibraryNoticesBecomeStampedLinesAndItsDebugLinesWhenAskedStampedOnStandardError) {
  INTERPRETER_LOG_CONFIG(4, "interpreter.log");
  const bool asked = devctl::LibraryDebugLines();
  for (const bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    devctl::ShowLibraryDebugLines(shown);
    g_hookLines.clear();
    logLibraryLines(true);
    testing::internal::CaptureStderr();
    std::thread library([] {
      ACE_ERROR((LM_ERROR, ACE_TEXT("%IRPC TCP Client (%s) Configure: %s.\n"), "10.0.0.9", "gone"));
      ACE_DEBUG((LM_DEBUG, ACE_TEXT("RPC Client: using socket send buffer size: %d\n"), 1));
      ACE_DEBUG((LM_TRACE, ACE_TEXT("a trace line\n")));
    });
    library.join();
    const std::string errors = capturedStderr();
    logLibraryLines(false);
    ASSERT_EQ(g_hookLines.size(), 1u);
    EXPECT_EQ(g_hookLines[0], std::string(kStamp) + "   RPC TCP Client (10.0.0.9) Configure: gone.");
    EXPECT_EQ(errors, shown ? std::string(kStamp) + "   RPC Client: using socket send buffer size: 1\n" +
                                  kStamp + "   a trace line\n"
                            : "");
  }
  devctl::ShowLibraryDebugLines(asked);
}

TEST_F(Log, RingLossesReachTheServerLogAFewLinesASecond) {
  INTERPRETER_LOG_CONFIG(4, "interpreter.log");
  g_hookLines.clear();
  logLibraryLines(true);
  const auto began = std::chrono::steady_clock::now();
  RingLoss loss;
  // A hundred bursts of one lost record each.
  for (int i = 0; i < 100; ++i) {
    loss.Note(false, "board", "sample ring");
    loss.Note(true, "board", "sample ring");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  logLibraryLines(false);
  ASSERT_GE(g_hookLines.size(), 1u);
  EXPECT_EQ(
      g_hookLines[0],
      std::string(kStamp) + "   board: sample ring: out of memory, record lost (1 lost so far)");
  EXPECT_LE(g_hookLines.size(), LogLimit::kLinesPerSecond * (size_t(seconds) + 2));
}

}  // namespace logtest_cpp
