#ifndef DEVCTL_LOGQUEUE_H
#define DEVCTL_LOGQUEUE_H

// Every log line of a program, console and file alike, is queued here in the
// order logged and written by one thread of its own: no thread that serves
// anything waits for the log's disk, terminal or pipe. The queue is bounded
// (kLogQueueBytes); past it lines are dropped and counted, and once it takes
// lines again one line says how many went. Any thread.
//
// A program's stop writes what is queued out within its bound (DrainLog);
// what cannot be written by then is lost, never the stop. At exit, what is
// queued is given up to kLogExitDrain, unless a drain already ran out.
//
// Tests of the assembled programs stand in a held log through
// OSTRO_TEST_LOG_HOLD=<path>: while that file exists, the writer waits
// before it writes (it looks again every 10 ms), as it would on a frozen
// disk; a text in that file holds the thread that logs a line holding it
// (AwaitLineHeld). In-process tests hold it with HoldLog.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace devctl {

enum LogSink : unsigned { kLogStdout = 1u, kLogStderr = 2u, kLogFile = 4u };

// Text and bookkeeping queued at most; a line beyond it is dropped.
constexpr size_t kLogQueueBytes = 4u << 20;
constexpr std::chrono::milliseconds kLogExitDrain{2000};

// Queues text (whole lines, each ending in a newline) for sinks; the file
// named by file (relative to the working folder when written) with
// kLogFile, checked again whenever second changes. False when dropped.
bool QueueLogLines(unsigned sinks, std::string&& text,
                   const std::shared_ptr<const std::string>& file = nullptr, int64_t second = 0);

// Waits until every line queued before the call is written, or until the
// time given: false then.
bool DrainLog(std::chrono::steady_clock::time_point until);
inline bool DrainLog(std::chrono::milliseconds bound) {
  return DrainLog(std::chrono::steady_clock::now() + bound);
}

// Holds the writer before its next write while held (tests, benchmarks).
void HoldLog(bool held);

// The stand-in's hold of a line: while the file OSTRO_TEST_LOG_HOLD names
// holds a text (its first line), a thread about to log a line containing it
// waits here until the file goes, as a thread stuck at its log would; what
// it told before the line reaches its peer meanwhile, what it tells after
// does not. Called before the caller takes any lock.
void AwaitLineHeld(const std::string& text);

struct LogQueueCounts {
  size_t queuedBytes = 0;  // queued or being written
  uint64_t dropped = 0;    // lines dropped so far, told or not
};
LogQueueCounts LogQueueState();

// The line told once lines are taken again after count were dropped.
std::string DroppedLogLinesText(uint64_t count);

}  // namespace devctl

#endif
