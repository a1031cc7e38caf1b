#ifndef DEVCTL_SRC_KELSYNCCOMPLETION_H
#define DEVCTL_SRC_KELSYNCCOMPLETION_H

#include <condition_variable>
#include <mutex>

// Shared between a synchronous caller and the command it waits for. The
// caller marks it abandoned when it stops waiting; after that nothing writes
// to the caller's record.
struct KELSyncCompletion {
  std::mutex mutex;
  std::condition_variable cond;
  bool completed = false;  // the record holds the result
  bool cancelled = false;  // the result is a cancellation (4)
  bool abandoned = false;  // the caller returned; never touch its record
  // Queued for a networked device's connection, whose sender tells when it
  // goes out; and whether it went. A command the caller gave up on before
  // it went is withdrawn: never sent.
  bool tracked = false;
  bool sent = false;
  bool withdrawn = false;
};

#endif
