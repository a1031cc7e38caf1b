/*
 * Stamps log lines with the date and sends them on: those for stdout or stderr through the log
 * queue, others straight to their stream. StampLibraryLines installs a backend for ACE's log, so
 * that library records take the same path to stderr once LibraryLineShown has let them pass.
 */
#include "LogStamp.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "KELTimer.h"
#include "LogQueue.h"

namespace devctl {

std::string StampedLine(const char* text) {
  char stamp[64];
  KELTimer::GetDateString(stamp, sizeof stamp);
  // Leading blanks and trailing line ends go, so "  ready\r\n" becomes the stamp, three spaces,
  // "ready" and one newline.
  text += std::strspn(text, " ");
  size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) --length;
  std::string line(stamp);
  line.append("   ", 3);
  line.append(text, length);
  line.push_back('\n');
  return line;
}

void WriteStampedLine(std::FILE* out, const char* text) {
  std::string line = StampedLine(text);
  // The console's lines go through the log's queue, in the order of the
  // program's other lines; no caller waits for a terminal or a pipe.
  if (out == stdout || out == stderr) {
    QueueLogLines(out == stdout ? kLogStdout : kLogStderr, std::move(line));
    return;
  }
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void WriteStampedFormat(std::FILE* out, const char* format, ...) {
  // Longer text is cut to 1023 characters, as vsnprintf keeps room for the terminator.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  WriteStampedLine(out, text);
}

namespace {

class StampedLines : public ACE_Log_Msg_Backend {
 public:
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    if (LibraryLineShown(record.type())) WriteStampedLine(stderr, record.msg_data());
    return 0;
  }
};

}  // namespace

namespace {
// -1 until read from the environment.
std::atomic<int> s_debugLines{-1};
}  // namespace

bool LibraryDebugLines() {
  int shown = s_debugLines.load();
  if (shown < 0) {
    const char* value = std::getenv("DEVCTL_DEBUG");
    shown = value && std::strcmp(value, "1") == 0;
    // If ShowLibraryDebugLines stored a choice meanwhile, the exchange fails and that choice wins
    // over the environment.
    int unread = -1;
    if (!s_debugLines.compare_exchange_strong(unread, shown)) shown = unread;
  }
  return shown == 1;
}

void ShowLibraryDebugLines(bool shown) { s_debugLines.store(shown ? 1 : 0); }

bool LibraryLineShown(unsigned long priority) {
  return (priority != LM_DEBUG && priority != LM_TRACE) || LibraryDebugLines();
}

void StampLibraryLines() {
  static StampedLines* lines = new StampedLines;  // library threads may log while statics go
  // The backend is set before open, which is told by CUSTOM to use it.
  ACE_Log_Msg::msg_backend(lines);
  ACE_LOG_MSG->open(ACE_TEXT("devctl"), ACE_Log_Msg::CUSTOM);
}

}  // namespace devctl
