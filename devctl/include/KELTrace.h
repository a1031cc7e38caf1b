#ifndef DEVCTL_KELTRACE_H
#define DEVCTL_KELTRACE_H

// The library's debug log: short trace lines of board drivers (which reply
// arrived, which form it took). Off by default; when on, each line goes to
// the sink, or to standard error without one. Safe from any thread.

namespace KELTrace {

using Sink = void (*)(const char* line);

void Enable(bool on);
bool Enabled();
// Null restores standard error.
void SetSink(Sink sink);
// One line, without its line end.
void Line(const char* text);
// A printf-formatted line; nothing is formatted while tracing is off.
void Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace KELTrace

#endif
