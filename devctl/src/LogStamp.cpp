#include "LogStamp.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include <cstdarg>
#include <cstring>

#include "KELTimer.h"

namespace devctl {

std::string StampedLine(const char* text) {
  char stamp[64];
  KELTimer::GetDateString(stamp, sizeof stamp);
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
  const std::string line = StampedLine(text);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void WriteStampedFormat(std::FILE* out, const char* format, ...) {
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
    WriteStampedLine(stderr, record.msg_data());
    return 0;
  }
};

}  // namespace

void StampLibraryLines() {
  static StampedLines* lines = new StampedLines;  // library threads may log while statics go
  ACE_Log_Msg::msg_backend(lines);
  ACE_LOG_MSG->open(ACE_TEXT("devctl"), ACE_Log_Msg::CUSTOM);
}

}  // namespace devctl
