#ifndef DEVCTL_OSI_PROCESS_H
#define DEVCTL_OSI_PROCESS_H

// The process-level platform facilities of both the library and the server:
// where the program lives, its scheduling priority, and the stop signals. The
// platform's timer resolution is already fine enough, so only the priority
// is raised.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace devctl {
namespace osi {

// Raises the process's scheduling priority as far as it is allowed; a refusal
// is not an error.
void raiseProcessPriority();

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
// thread of its own; a second one gets the signal's default action, so an
// operator can still end a stop that hangs.
class StopSignals {
 public:
  typedef std::function<void(int)> Handler;

  static void block();

  explicit StopSignals(Handler onSignal);
  // Ends the waiting thread and waits for a running handler.
  ~StopSignals();

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void wait();

  Handler m_onSignal;
  std::thread m_waiter;
  std::thread m_handlerThread;
};

}  // namespace osi
}  // namespace devctl

#endif
