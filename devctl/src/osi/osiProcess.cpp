#include "osi/osiProcess.h"

#include <sys/resource.h>

namespace devctl {
namespace osi {

void raiseProcessPriority() {
  // Best effort, as far down as the process may go.
  for (int nice = -10; nice < 0; ++nice) {
    if (setpriority(PRIO_PROCESS, 0, nice) == 0) return;
  }
}

}  // namespace osi
}  // namespace devctl
