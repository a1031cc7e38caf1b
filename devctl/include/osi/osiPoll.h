#ifndef DEVCTL_OSI_POLL_H
#define DEVCTL_OSI_POLL_H

// Readiness of many descriptors at once, and a descriptor another thread can
// make readable to end such a wait early.

#include <vector>

namespace devctl {
namespace osi {

struct PollItem {
  int fd = -1;
  bool wantRead = false;
  bool wantWrite = false;
  // Filled by pollReady. Readable also stands for hang-up, an error or a
  // closed descriptor: the owner learns which by reading.
  bool readable = false;
  bool writable = false;
};

// Waits at most timeoutMs (negative: no limit) until an item is ready: the
// count of ready items, 0 on time-out, -1 on error or a signal.
int pollReady(std::vector<PollItem>& items, int timeoutMs);

// A non-blocking descriptor that becomes readable when signalled; -1 on
// failure. Closed with closeSocket.
int openWakeup();
void signalWakeup(int fd);
// Makes it unreadable again.
void drainWakeup(int fd);

}  // namespace osi
}  // namespace devctl

#endif
