#ifndef DEVCTL_KELINTERRUPTIBLEPAUSE_H
#define DEVCTL_KELINTERRUPTIBLEPAUSE_H

// The pauses a worker takes between the steps of its poll or pump, which a
// stop cuts short so that stopping never waits them out. A wait may also end
// early on a condition of its owner's, which the owner changes through
// change() (or changes atomically and then calls wake()), so that no wake-up
// is lost between the test and the wait.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

class KELInterruptiblePause {
 public:
  // Waits for the duration unless stopped meanwhile; false once stopped.
  bool wait(std::chrono::milliseconds duration) {
    return waitUntil(duration, [] { return false; });
  }

  // Like wait, but also ends as soon as done() holds; done() runs under the
  // pause's lock.
  template <class Done>
  bool waitUntil(std::chrono::milliseconds duration, Done done) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_for(lock, duration, [&] { return m_stopped.load() || done(); });
    return !m_stopped.load();
  }

  // Ends every wait, now and until reset; true for the call that stopped it.
  bool stop() {
    bool first;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      first = !m_stopped.exchange(true);
    }
    m_wake.notify_all();
    return first;
  }

  // Waits run their time again, for a restart.
  void reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = false;
  }

  bool stopped() const { return m_stopped.load(); }

  // Runs the change of a wait's condition under the pause's lock, then wakes
  // the waits to test it again.
  template <class Change>
  void change(Change apply) {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      apply();
    }
    m_wake.notify_all();
  }

  // For a condition on atomics changed before the call.
  void wake() {
    change([] {});
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_wake;
  std::atomic<bool> m_stopped{false};
};

#endif
