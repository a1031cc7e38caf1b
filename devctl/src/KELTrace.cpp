// The library's debug log.

#include "KELTrace.h"
#include "LogStamp.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {

std::atomic<bool> g_enabled{false};
std::atomic<KELTrace::Sink> g_sink{nullptr};

}  // namespace

namespace KELTrace {

void Enable(bool on) { g_enabled.store(on); }

bool Enabled() { return g_enabled.load(std::memory_order_relaxed); }

void SetSink(Sink sink) { g_sink.store(sink); }

void Line(const char* text) {
  if (!Enabled() || !text) return;
  // Loaded once, so the test and the call use the same sink even if another thread changes it
  // between them.
  if (Sink sink = g_sink.load()) {
    sink(text);
    return;
  }
  devctl::WriteStampedLine(stderr, text);
}

void Format(const char* format, ...) {
  // Tested before formatting, so a disabled log skips that work; Line tests again.
  if (!Enabled() || !format) return;
  // Longer text is cut to 255 characters plus the terminator.
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  Line(line);
}

}  // namespace KELTrace
