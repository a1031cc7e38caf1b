#ifndef TESTSUPPORT_FREEZE_H
#define TESTSUPPORT_FREEZE_H

#include <sys/types.h>

#include <string>

namespace testsupport {

// Stops a process (SIGSTOP) and returns once every thread of it has stopped:
// kill() only queues the signal, and a thread running meanwhile may still
// answer. False if the process did not stop within the bound. A child must
// run in a process group of its own (ChildSignals.h), or an orphaned group
// has the kernel hang it up.
bool freeze(pid_t pid);

// Each thread's state letter and where it waits ("1234 S futex_wait_queue"),
// for the report of a process that did not stop.
std::string threadStates(pid_t pid);

}  // namespace testsupport

#endif
