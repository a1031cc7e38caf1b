#include "core/interpreterlog.h"

#include "KELTimer.h"
#include "SynchronizationLock.h"
#include "osi/osiFile.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace interpreter_X5 {

namespace {

std::string s_logName = "interpreter.log";  // guarded by the log lock
// Read by every logging thread without the lock; 0 means not configured.
std::atomic<INTERPRETER_LOG_OPTIONS> s_logOptions{0};
char s_logFileName[1000];  // guarded by the log lock
// The daily file stays open between lines and is switched when its name
// changes: opening and closing it per line cost more than the rest of a busy
// logging path. Guarded by the log lock.
devctl::osi::AppendFile& logFile() {
  // Never destroyed: destructors of other statics may still log.
  static devctl::osi::AppendFile* file = new devctl::osi::AppendFile;
  return *file;
}
std::atomic<EngineLogHook> s_engineLogHook{nullptr};

SynchronizationLock& logLock() {
  static SynchronizationLock s_logLock;
  return s_logLock;
}

// The file's date is taken from the line's own stamp ("dd.mm.yyyy ..."), so a
// line and its file always agree, also across midnight.
void formatFileName(const std::string& stamp) {
  int day = 0, month = 0, year = 0;
  if (std::sscanf(stamp.c_str(), "%d.%d.%d", &day, &month, &year) != 3) {
    KELWallTime now = CurrentWallTime();
    time_t seconds = static_cast<time_t>(now.seconds);
    struct tm local;
    localtime_r(&seconds, &local);
    day = local.tm_mday;
    month = local.tm_mon + 1;
    year = local.tm_year + 1900;
  }
  std::snprintf(s_logFileName, sizeof s_logFileName, "logs/%s.%02d.%02d.%04d", s_logName.c_str(),
                day, month, year);
}

}  // namespace

void INTERPRETER_LOG_CONFIG(INTERPRETER_LOG_OPTIONS options, const std::string& name) {
  {
    std::lock_guard<SynchronizationLock> guard(logLock());
    s_logName = name;
  }
  s_logOptions.store(options);
  INTERPRETER_LOG("interpreter_X5 logging system configured");
}

void INTERPRETER_LOG(const std::string& text) {
  const INTERPRETER_LOG_OPTIONS options = s_logOptions.load();
  if (options == 0) return;

  std::lock_guard<SynchronizationLock> guard(logLock());
  const std::string stamp = KELTimer::GetDateString();
  const std::string line = stamp + "   " + text;

  if (EngineLogHook hook = s_engineLogHook.load()) hook(line);

  const bool console = options == 2 || options == 3;
  const bool file = options == 1 || options == 3;
  if (console) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (file) {
    formatFileName(stamp);
    // Every line is in the file once we return. A missing "logs" directory
    // only loses the file copy.
    logFile().append(s_logFileName, line + "\n");
  }
}

void INTERPRETER_LOG_EXCEPTION(const std::string& text) {
  INTERPRETER_LOG(text);
  throw std::string(text);
}

void logMessage(const std::string& text) { INTERPRETER_LOG(text); }

void logException(const std::string& text) { INTERPRETER_LOG_EXCEPTION("[EXCEPTION] " + text); }

void logError(const std::string& text) { logException("[ERROR] " + text); }

void setEngineLogHook(EngineLogHook hook) { s_engineLogHook.store(hook); }

}  // namespace interpreter_X5
