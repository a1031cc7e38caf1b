#ifndef DEVCTL_OSI_PROCESS_H
#define DEVCTL_OSI_PROCESS_H

// Process-level scheduling for the library. The platform's timer resolution
// is already fine enough, so only the priority is raised.

namespace devctl {
namespace osi {

// Raises the process's scheduling priority as far as it is allowed; a refusal
// is not an error.
void raiseProcessPriority();

}  // namespace osi
}  // namespace devctl

#endif
