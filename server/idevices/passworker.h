#ifndef INTERPRETER_X5_PASSWORKER_H
#define INTERPRETER_X5_PASSWORKER_H

// The one worker of a family of IDevices whose pass steps every instance
// (the controls, the custom sequences): started by the first instance that
// asks, stopped and joined by stop, and started again after that.

#include <memory>
#include <mutex>

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

class passworker {
 public:
  passworker();
  ~passworker();
  passworker(const passworker&) = delete;
  passworker& operator=(const passworker&) = delete;

  // Runs `pass` every periodMs unless the worker runs already.
  void start(void (*pass)(), unsigned int periodMs);
  // Stops the worker and waits for a running pass to end (it is joined
  // outside the lock, so the pass may itself ask whether it runs).
  void stop();
  bool running();

 private:
  std::mutex m_mutex;  // start and stop of the worker
  std::unique_ptr<vantor::active_object> m_worker;
};

}  // namespace interpreter_X5

#endif
