#ifndef INTERPRETER_X5_OSPROCESS_H
#define INTERPRETER_X5_OSPROCESS_H

// The process-level platform facilities the server uses: where the program
// lives, its scheduling priority, and the stop signals. Nothing above this
// layer includes a platform header.

#include <filesystem>
#include <functional>
#include <thread>

namespace interpreter_X5 {
namespace osprocess {

// The directory that holds the running executable.
std::filesystem::path executableDirectory();

// Raises the process's scheduling priority as far as it is allowed; a refusal
// is not an error.
void raisePriority();

// Whether standard input is an interactive terminal.
bool standardInputIsTerminal();

// Takes SIGINT and SIGTERM on one thread of its own. block() must run on the
// main thread before any other thread starts, so that no other thread ever
// receives them. The first signal runs the handler on a thread of its own;
// a second one gets the signal's default action, so an operator can still end
// a stop that hangs.
class stopsignals {
 public:
  typedef std::function<void(int)> handler;

  static void block();

  explicit stopsignals(handler onSignal);
  // Ends the waiting thread and waits for a running handler.
  ~stopsignals();

  stopsignals(const stopsignals&) = delete;
  stopsignals& operator=(const stopsignals&) = delete;

 private:
  void wait();

  handler m_onSignal;
  std::thread m_waiter;
  std::thread m_handlerThread;
};

}  // namespace osprocess
}  // namespace interpreter_X5

#endif
