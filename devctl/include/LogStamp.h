#ifndef DEVCTL_LOGSTAMP_H
#define DEVCTL_LOGSTAMP_H

// Lines a program writes straight to a stream (standard error, a program
// without a log file of its own) carry their time as the server's log lines
// do: "dd.mm.yyyy hh:mm:ss:mmm" (KELTimer::GetDateString), then the text. An
// operator reading an outage needs to know when each line came. Any thread;
// one line is written with one call, so lines of threads do not interleave.

#include <cstdio>
#include <string>

namespace devctl {

// The stamped line, ending in a newline. Leading blanks and a trailing
// newline of the text are left out (the library's lines carry both).
std::string StampedLine(const char* text);
void WriteStampedLine(std::FILE* out, const char* text);
// The same for a printf format; a line longer than 1 KiB is cut there.
void WriteStampedFormat(std::FILE* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// From here every line the library logs through ACE goes to standard error
// stamped, its debug lines only when LibraryDebugLines().
void StampLibraryLines();

// Whether a program shows the library's debug lines (ACE's LM_DEBUG and
// LM_TRACE: each connection's socket buffer sizes and start lines, the texts
// of the devices' answers): only with DEVCTL_DEBUG=1 in its environment,
// read once, unless set otherwise.
bool LibraryDebugLines();
void ShowLibraryDebugLines(bool shown);
// Whether a line of that ACE priority is shown.
bool LibraryLineShown(unsigned long priority);

}  // namespace devctl

#endif
