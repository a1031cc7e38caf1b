#ifndef DEVCTL_SYNCHRONIZATIONLOCK_H
#define DEVCTL_SYNCHRONIZATIONLOCK_H

#include <mutex>

// A plain non-recursive mutex: taking it twice on one thread deadlocks, so
// every GetLock is paired with ReleaseLock. Also usable with std::lock_guard.
class SynchronizationLock {
 public:
  SynchronizationLock() = default;
  SynchronizationLock(const SynchronizationLock&) = delete;
  SynchronizationLock& operator=(const SynchronizationLock&) = delete;
  virtual ~SynchronizationLock();

  void GetLock() { m_mutex.lock(); }
  bool TryToGetLock() { return m_mutex.try_lock(); }
  void ReleaseLock() { m_mutex.unlock(); }

  void lock() { m_mutex.lock(); }
  bool try_lock() { return m_mutex.try_lock(); }
  void unlock() { m_mutex.unlock(); }

 private:
  std::mutex m_mutex;
};

#endif
