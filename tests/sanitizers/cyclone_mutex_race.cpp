// A race planted on a Cyclone DDS mutex kept in memory of ours: a thread
// takes and gives it up, and main, told by a relaxed flag (which orders
// nothing), destroys it through Cyclone's own call. The sanitizers' list
// leaves alone a race between two of Cyclone's own accesses, each made with
// no frame of ours on its stack (its 'gc' thread destroying the mutex of
// what it deletes); ThreadSanitizer must still report this one, whose
// stacks hold frames of ours, though every access is made by Cyclone's
// mutex calls.
#include <dds/ddsrt/sync.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

struct Guarded {
  ddsrt_mutex_t lock;
  int value = 0;
};

// Cyclone's frames are not instrumented: a report names the function that
// called into them by the call below, in destroyUnguarded.
__attribute__((noinline)) void destroyLock(ddsrt_mutex_t* lock) { ddsrt_mutex_destroy(lock); }

__attribute__((noinline)) void destroyUnguarded(Guarded& guarded) { destroyLock(&guarded.lock); }

}  // namespace

int main() {
  Guarded guarded;
  ddsrt_mutex_init(&guarded.lock);
  std::atomic<bool> done{false};
  std::thread user([&] {
    ddsrt_mutex_lock(&guarded.lock);
    ++guarded.value;
    ddsrt_mutex_unlock(&guarded.lock);
    done.store(true, std::memory_order_relaxed);
  });
  while (!done.load(std::memory_order_relaxed)) {
  }
  destroyUnguarded(guarded);
  user.join();
  std::printf("destroyed\n");
  return 0;
}
