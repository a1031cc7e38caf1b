#ifndef INTERPRETER_X5_WRITEQUEUES_H
#define INTERPRETER_X5_WRITEQUEUES_H

// The queues in which client writes wait for a worker, wherever a writer
// keeps them: when a device is found lost, each refuses at once the writes
// that can no longer reach their device, rather than leaving them behind a
// write that waits out the device's deadline. A queue joins while it takes
// writes and leaves before it goes; deviceLost() is called once the lost
// device's wires refuse writes.
//
// Locks: core/lockorder.h orders the registry's lock (4) with every other
// lock of the server; deviceLost() is never called under a device
// manager's link lock, and join() and leave() never under a hand-over's.

#include <algorithm>
#include <mutex>
#include <vector>

namespace interpreter_X5 {

class writequeues {
 public:
  class holder {
   public:
    // Refuses, each with its reason, the writes waiting that cannot reach
    // their device now. Must not join or leave.
    virtual void refuseUnreachable() = 0;

   protected:
    ~holder() = default;
  };

  static void join(holder* q) {
    std::lock_guard<std::mutex> guard(lock());
    if (std::find(list().begin(), list().end(), q) == list().end()) list().push_back(q);
  }
  // Once it returns, the queue is not called again.
  static void leave(holder* q) {
    std::lock_guard<std::mutex> guard(lock());
    list().erase(std::remove(list().begin(), list().end(), q), list().end());
  }
  static void deviceLost() {
    std::lock_guard<std::mutex> guard(lock());
    for (holder* q : list()) q->refuseUnreachable();
  }

 private:
  static std::mutex& lock() {
    static std::mutex s_lock;
    return s_lock;
  }
  static std::vector<holder*>& list() {
    static std::vector<holder*> s_list;
    return s_list;
  }
};

}  // namespace interpreter_X5

#endif
