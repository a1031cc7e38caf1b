#ifndef DEVCTL_OSI_PROCESS_H
#define DEVCTL_OSI_PROCESS_H

// The process-level platform facilities of both the library and the server:
// where the program lives, its scheduling priority, and the stop signals. The
// platform's timer resolution is already fine enough, so only the priority
// is raised.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace devctl {
namespace osi {

// Raises the process's scheduling priority as far as it is allowed; a refusal
// is not an error.
void raiseProcessPriority();

// Gives the calling thread a low real-time priority (first in, first out:
// it runs as soon as it is woken, ahead of every time-sharing thread), or
// takes it back to time-sharing at the process's priority. False when the
// process may not: the thread stays as it was. For a thread that answers
// requests and blocks again at once, never for one that computes.
bool setThreadRealTime(bool realTime);

// The processor time the calling thread has used since it began.
std::chrono::nanoseconds threadCpuTime();

// Runs `inChild` in the child of every fork() made after this call, on the
// thread that forked (the child's only one).
void atForkInChild(void (*inChild)());

// Names the calling thread where the system shows thread names (ps, top);
// cut to what the platform keeps (15 characters here). Best effort.
void nameThread(const char* name);

// Lets the calling thread's timed sleeps end as close to their deadline as
// the platform can (no timer slack added to them); best effort.
void tightenThreadTimerSlack();

// The directory that holds the running executable (the working directory when
// the platform cannot tell).
std::filesystem::path executableDirectory();

// The running process's id.
int processId();

// Hands the heap's free memory back to the system (after a large buffer went),
// where the platform can; best effort.
void releaseFreeMemory();

// This machine's name, and the process's effective user and group ids (the
// Unix-style credentials of an RPC call).
std::string hostName();
uint32_t userId();
uint32_t groupId();

// Whether standard input is an interactive terminal.
bool standardInputIsTerminal();

// Takes the stop signals (interrupt and terminate) on one thread of its own.
// block() must run on the main thread before any other thread starts, so that
// no other thread ever receives them. The first signal runs the handler on a
// thread of its own; a second one runs onRepeat (to say so, given at most a
// second) and then gets the signal's default action, so an operator can end
// a stop at once.
class StopSignals {
 public:
  typedef std::function<void(int)> Handler;

  static void block();

  explicit StopSignals(Handler onSignal, Handler onRepeat = Handler());
  // Ends the waiting thread and waits for a running handler.
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void wait();

  Handler m_onSignal;
  Handler m_onRepeat;
  std::thread m_waiter;
  std::thread m_handlerThread;
};

// Ends the process at once with the code: no destructor, no exit handler,
// nothing flushed but what the caller flushed.
[[noreturn]] void exitNow(int code);

// Bounds a stop: unless disarmed (or destroyed) within the bound, runs
// onExpiry on a thread of its own, gives it at most a second, and ends the
// process with exitCode. What still hangs then is abandoned with the process.
class StopDeadline {
 public:
  StopDeadline(std::chrono::milliseconds bound, std::function<void()> onExpiry, int exitCode);
  ~StopDeadline();
  void disarm();
  // When the bound runs out: what is left of the stop (writing the log out)
  // is given up to it.
  std::chrono::steady_clock::time_point end() const { return m_end; }

  StopDeadline(const StopDeadline&) = delete;
  StopDeadline& operator=(const StopDeadline&) = delete;

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_disarmed = false;
  std::chrono::steady_clock::time_point m_end;
  std::thread m_watch;
};

}  // namespace osi
}  // namespace devctl

#endif
