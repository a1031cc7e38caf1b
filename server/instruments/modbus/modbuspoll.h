#ifndef INTERPRETER_X5_MODBUSPOLL_H
#define INTERPRETER_X5_MODBUSPOLL_H

// The poll worker of a Modbus instrument: one thread running the poll every
// period, and the pauses the poll takes between register accesses and
// reconnection attempts, which a stop cuts short so that it never waits for
// them. From the server's stop's beginning the poll makes no further call.

#include <functional>
#include <memory>

#include "core/interruptible_pause.h"

namespace vantor {
class active_object;
}

namespace interpreter_X5 {

class modbuspoll {
 public:
  modbuspoll();
  // Stops and joins the worker: the poll uses its instrument, which goes next.
  ~modbuspoll();
  modbuspoll(const modbuspoll&) = delete;
  modbuspoll& operator=(const modbuspoll&) = delete;

  // The poll every periodMs, from one period after start().
  void schedule(std::function<void()> poll, unsigned int periodMs);
  void start();
  // Cuts a pause short, lets the running poll end and joins the worker.
  void stop();
  // The server's stop began: a pause ends, and the poll asks stopping()
  // before each call. Waits for nothing.
  void beginStop();
  bool stopping() const { return m_pause.stopped(); }
  // Waits ms unless the poll stops meanwhile; false once it stops.
  bool pause(long ms);

 private:
  std::unique_ptr<vantor::active_object> m_worker;
  vantor::interruptible_pause m_pause;
};

}  // namespace interpreter_X5

#endif
