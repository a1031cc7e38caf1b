#include "core/interpreterlog.h"
#include "core/librarylog.h"

#include "KELTimer.h"
#include "KELToldAfter.h"
#include "LogQueue.h"
#include "LogStamp.h"
#include "SynchronizationLock.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

namespace interpreter_X5 {

namespace {

std::string s_logName = "interpreter.log";  // guarded by the log lock
// Read by every logging thread without the lock; 0 means not configured.
std::atomic<INTERPRETER_LOG_OPTIONS> s_logOptions{0};
std::atomic<EngineLogHook> s_engineLogHook{nullptr};

SynchronizationLock& logLock() {
  static SynchronizationLock s_logLock;
  return s_logLock;
}

// The stamp "dd.mm.yyyy hh:mm:ss:mmm " (KELTimer::GetDateString's form) is
// made from one clock reading; its date and time to the second are formatted
// only when the second changes, and the file name, which takes the date from
// the same reading, only when the date or the name changes (a new name is
// opened afresh by the log's writer). Guarded by the log lock.
struct Stamp {
  bool valid = false;
  int64_t second = 0;
  char head[48] = "";  // "dd.mm.yyyy hh:mm:ss:"
  size_t headLength = 0;
  int day = 0, month = 0, year = 0;
  bool nameValid = false;
  std::shared_ptr<const std::string> fileName;
};

Stamp& stamp() {
  static Stamp* s = new Stamp;
  return *s;
}

void advance(Stamp& s, const KELWallTime& now) {
  if (s.valid && now.seconds == s.second) return;
  time_t seconds = static_cast<time_t>(now.seconds);
  struct tm local;
  localtime_r(&seconds, &local);
  const int n = std::snprintf(s.head, sizeof s.head, "%02d.%02d.%04d %02d:%02d:%02d:",
                              local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour,
                              local.tm_min, local.tm_sec);
  s.headLength = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof s.head - 1);
  if (local.tm_mday != s.day || local.tm_mon + 1 != s.month || local.tm_year + 1900 != s.year)
    s.nameValid = false;
  s.day = local.tm_mday;
  s.month = local.tm_mon + 1;
  s.year = local.tm_year + 1900;
  s.second = now.seconds;
  s.valid = true;
}

void appendMillis(std::string& line, int32_t microseconds) {
  const int millis = static_cast<int>(microseconds / 1000);
  if (millis >= 0 && millis <= 999) {
    const char digits[4] = {static_cast<char>('0' + millis / 100),
                            static_cast<char>('0' + millis / 10 % 10),
                            static_cast<char>('0' + millis % 10), ' '};
    line.append(digits, 4);
  } else {
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%03d ", millis);
    line.append(text, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof text - 1));
  }
}

const std::shared_ptr<const std::string>& fileName(Stamp& s) {
  if (!s.nameValid) {
    char name[1000];
    std::snprintf(name, sizeof name, "logs/%s.%02d.%02d.%04d", s_logName.c_str(), s.day, s.month,
                  s.year);
    s.fileName = std::make_shared<const std::string>(name);
    s.nameValid = true;
  }
  return s.fileName;
}

}  // namespace

void INTERPRETER_LOG_CONFIG(INTERPRETER_LOG_OPTIONS options, const std::string& name) {
  {
    std::lock_guard<SynchronizationLock> guard(logLock());
    s_logName = name;
    // The name is opened afresh, also from a new working directory.
    stamp().nameValid = false;
  }
  s_logOptions.store(options);
  INTERPRETER_LOG("interpreter_X5 logging system configured");
}

namespace {

class LibraryLines : public ACE_Log_Msg_Backend {
 public:
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    const char* text = record.msg_data();
    if (!devctl::LibraryLineShown(record.type())) return 0;
    if (record.type() < LM_NOTICE) {
      devctl::WriteStampedLine(stderr, text);
      return 0;
    }
    // The library's lines carry their own indentation and newline.
    text += std::strspn(text, " ");
    size_t length = std::strlen(text);
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
    INTERPRETER_LOG(std::string(text, length));
    return 0;
  }
};

}  // namespace

void logLibraryLines(bool on) {
  static LibraryLines* lines = new LibraryLines;  // library threads may log while statics go
  if (on) {
    ACE_Log_Msg::msg_backend(lines);
    ACE_LOG_MSG->open(ACE_TEXT("ostroserver"), ACE_Log_Msg::CUSTOM);
  } else {
    ACE_LOG_MSG->open(ACE_TEXT("ostroserver"), ACE_Log_Msg::STDERR);
    ACE_Log_Msg::msg_backend(nullptr);
  }
}

void INTERPRETER_LOG(const std::string& text) {
  const INTERPRETER_LOG_OPTIONS options = s_logOptions.load();
  if (options == 0) return;
  const bool console = options == 2 || options == 3;
  const bool file = options == 1 || options == 3;

  devctl::AwaitLineHeld(text);
  // The line is queued and written by the log's own thread: nobody waits
  // here for its disk, terminal or pipe. Its room is taken before the lock.
  std::string line;
  line.reserve(text.size() + 64);
  std::lock_guard<SynchronizationLock> guard(logLock());
  Stamp& s = stamp();
  // Taken under the lock, so that the lines are queued in the order of
  // their times.
  const KELWallTime now = CurrentWallTime();
  advance(s, now);
  line.append(s.head, s.headLength);
  appendMillis(line, now.microseconds);
  line.append("   ", 3);
  char stampCopy[64];
  const size_t stampLength = line.copy(stampCopy, sizeof stampCopy);
  // A text that ends in a newline (a library's error text taken into a
  // message) leaves none; one inside it starts a line of its own, stamped
  // as well, so that every line of the log carries its time.
  size_t length = text.size();
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  for (size_t at = 0; at < length;) {
    const size_t end = std::min(text.find('\n', at), length);
    line.append(text, at, end - at);
    if (end == length) break;
    line.push_back('\n');
    line.append(stampCopy, stampLength);
    at = end + 1;
  }

  if (EngineLogHook hook = s_engineLogHook.load()) hook(line);

  if (!console && !file) return;
  // Both copies end in the same newline.
  line.push_back('\n');
  devctl::QueueLogLines((console ? devctl::kLogStdout : 0u) | (file ? devctl::kLogFile : 0u),
                        std::move(line), file ? fileName(s) : nullptr, now.seconds);
}

void INTERPRETER_LOG_EXCEPTION(const std::string& text) {
  INTERPRETER_LOG(text);
  throw std::string(text);
}

void logMessage(const std::string& text) { INTERPRETER_LOG(text); }

void logAfterAnswer(const std::string& text) {
  if (!KELToldAfter::hold([text] { INTERPRETER_LOG(text); })) INTERPRETER_LOG(text);
}

void logException(const std::string& text) { INTERPRETER_LOG_EXCEPTION("[EXCEPTION] " + text); }

void logError(const std::string& text) { logException("[ERROR] " + text); }

void setEngineLogHook(EngineLogHook hook) { s_engineLogHook.store(hook); }

}  // namespace interpreter_X5
