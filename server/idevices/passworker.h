#ifndef INTERPRETER_X5_PASSWORKER_H
#define INTERPRETER_X5_PASSWORKER_H

// The one worker of a family of IDevices whose pass steps every instance
// (the controls, the custom sequences): started by the first instance that
// asks, stopped and joined by stop, and started again after that. The
// family's list and lock are a passfamily.

#include <list>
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

// The instances of such a family in construction order, the lock every pass
// holds, and their worker. Each instance joins in its constructor and every
// kind's destructor leaves first, so that no pass reaches a half-destroyed
// IDevice. Recursive: a handler running inside a pass may take it again.
template <typename T>
class passfamily {
 public:
  void join(T* member) {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_members.push_back(member);
  }
  void leave(T* member) {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    m_members.remove(member);
  }
  std::list<T*> members() {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    return m_members;
  }
  // step(member) for every member, under the lock.
  template <typename F>
  void pass(F step) {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    for (T* member : m_members) step(*member);
  }

  std::recursive_mutex& mutex() { return m_mutex; }
  passworker& worker() { return m_worker; }

 private:
  std::recursive_mutex m_mutex;
  std::list<T*> m_members;
  passworker m_worker;
};

// A dwell in milliseconds as a timer period; a negative one counts as none.
inline unsigned long dwellPeriod(int milliseconds) {
  return milliseconds > 0 ? static_cast<unsigned long>(milliseconds) : 0ul;
}

}  // namespace interpreter_X5

#endif
