/*
 * Polls a set of descriptors and provides an eventfd by which another thread can end such a wait.
 */
#include "osi/osiPoll.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace devctl {
namespace osi {

int pollReady(std::vector<PollItem>& items, int timeoutMs) {
  // Reused: a pump polls many thousand times a second.
  thread_local std::vector<pollfd> fds;
  fds.clear();
  for (const PollItem& item : items)
    fds.push_back(pollfd{
        item.fd, static_cast<short>((item.wantRead ? POLLIN : 0) | (item.wantWrite ? POLLOUT : 0)),
        0});
  const int n = ::poll(fds.data(), fds.size(), timeoutMs);
  for (size_t i = 0; i < items.size(); ++i) {
    // After a timeout or an error the flags of every item are cleared, so none keeps an earlier
    // result.
    const short re = n > 0 ? fds[i].revents : 0;
    items[i].readable = (re & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    items[i].writable = (re & POLLOUT) != 0;
  }
  return n;
}

int openWakeup() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void signalWakeup(int fd) {
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

void drainWakeup(int fd) {
  // One read resets the counter, however many signals were added; with none pending, the
  // non-blocking descriptor returns at once.
  uint64_t v;
  ssize_t r = ::read(fd, &v, sizeof v);
  (void)r;
}

}  // namespace osi
}  // namespace devctl
