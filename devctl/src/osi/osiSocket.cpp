/*
 * Wraps IPv4 sockets in calls that report failure by return value and leave the reason in errno.
 * Addresses stay in network byte order throughout, while ports are in host order and converted at
 * the system call. The timed calls share waitFor(), which measures against a fixed deadline, and a
 * negative timeout means no limit. The calls ending in Now make a single attempt instead, for
 * callers that run their own poll loop and sort errors with lastError() and wouldBlock().
 */
#include "osi/osiSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace devctl {
namespace osi {

namespace {

// Only the port is swapped; the address is already in network order, and converting it again would
// reverse its bytes on a little-endian host.
sockaddr_in toSockaddr(const Endpoint& e) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = e.address;
  a.sin_port = htons(e.port);
  return a;
}

Endpoint fromSockaddr(const sockaddr_in& a) {
  Endpoint e;
  e.address = a.sin_addr.s_addr;
  e.port = ntohs(a.sin_port);
  return e;
}

using Clock = std::chrono::steady_clock;

// Microseconds left until the deadline, never negative; -1 for no limit.
long remainingUs(bool limited, Clock::time_point deadline) {
  // A remainder under one microsecond is cut to 0, which makes the next poll return at once.
  if (!limited) return -1;
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

// poll() on a set of descriptors with microsecond resolution; EINTR is
// answered as -3 so that callers decide whether to wait again.
int pollUs(pollfd* fds, nfds_t n, long timeoutUs) {
  timespec ts;
  timespec* tsp = nullptr;
  if (timeoutUs >= 0) {
    // For example, 1500000 us becomes 1 s and 500000000 ns. A null timespec makes ppoll() wait
    // without limit.
    ts.tv_sec = timeoutUs / 1000000;
    ts.tv_nsec = (timeoutUs % 1000000) * 1000;
    tsp = &ts;
  }
  int r = ppoll(fds, n, tsp, nullptr);
  if (r < 0) return errno == EINTR ? -3 : -1;
  return r;
}

// Waits for one event on one socket, repeating the wait after a signal.
int waitFor(int s, short events, long timeoutUs) {
  bool limited = timeoutUs >= 0;
  // Fixed once before the loop, so that repeated signals cannot prolong the wait.
  auto deadline = Clock::now() + std::chrono::microseconds(limited ? timeoutUs : 0);
  for (;;) {
    pollfd p{s, events, 0};
    int r = pollUs(&p, 1, remainingUs(limited, deadline));
    if (r == -3) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    // Errors and hang-ups also count as ready; the caller's next socket call then reports the
    // actual cause.
    return 1;
  }
}

}  // namespace

// Accepts only the full four-part form, so "10.1" is refused. On failure *address is left
// untouched.
bool parseDotted(const char* text, uint32_t* address) {
  if (!text) return false;
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return false;
  *address = a.s_addr;
  return true;
}

// Numeric text is answered without a lookup. A name goes through getaddrinfo(), which can block
// for as long as the resolver takes, and the first address found is used.
bool resolveIPv4(const char* host, uint32_t* address) {
  if (!host) return false;
  if (parseDotted(host, address)) return true;
  addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
  *address = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return true;
}

std::string dotted(uint32_t address) {
  in_addr a;
  a.s_addr = address;
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

uint32_t anyAddress() { return htonl(INADDR_ANY); }
uint32_t loopbackAddress() { return htonl(INADDR_LOOPBACK); }

int openTcp() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
int openUdp() { return ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// Resets the caller's variable even if close() fails, so a second call does nothing and cannot hit
// a descriptor number that has since been reused.
bool closeSocket(int& s) {
  if (s == kInvalidSocket) return true;
  int r = ::close(s);
  s = kInvalidSocket;
  return r == 0;
}

// Ends both directions and wakes a thread blocked on the socket, but keeps the descriptor, which
// still has to be closed.
void shutdownSocket(int s) {
  if (s != kInvalidSocket) ::shutdown(s, SHUT_RDWR);
}

// The peer reads end of stream, while data from it can still be received.
void shutdownSending(int s) {
  if (s != kInvalidSocket) ::shutdown(s, SHUT_WR);
}

bool setBufferSizes(int s, int bytes) {
  return ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0 &&
         ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

bool setReuseAddress(int s) {
  int on = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

// Without this option the kernel refuses to send to a broadcast address.
bool setBroadcast(int s) {
  int on = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0;
}

bool bindTo(int s, const Endpoint& local) {
  sockaddr_in a = toSockaddr(local);
  return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool listenOn(int s) { return ::listen(s, SOMAXCONN) == 0; }

// After binding to port 0 this tells which port the kernel chose.
bool localEndpoint(int s, Endpoint* local) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  *local = fromSockaddr(a);
  return true;
}

// Makes the socket non-blocking for the duration of the connect, so that the timeout can be
// applied, and restores the former flags afterwards. After a failure the socket should be closed,
// since the attempt may still be under way.
bool connectTo(int s, const Endpoint& peer, int timeoutMs) {
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  sockaddr_in a = toSockaddr(peer);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    int w = waitFor(s, POLLOUT, timeoutMs < 0 ? -1L : timeoutMs * 1000L);
    if (w == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A failed connect makes the socket writable too, so only SO_ERROR tells whether it
      // succeeded.
      ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      if (!ok && err) errno = err;
    } else if (w == 0) {
      errno = ETIMEDOUT;
    }
  }
  // Restoring the flags could overwrite the errno that explains the failure.
  int saved = errno;
  ::fcntl(s, F_SETFL, flags);
  errno = saved;
  return ok;
}

int acceptOn(int s, int timeoutMs) {
  for (;;) {
    // A negative timeout skips the wait and leaves any blocking to accept4().
    if (timeoutMs >= 0 && waitFor(s, POLLIN, timeoutMs * 1000L) != 1) return kInvalidSocket;
    int c = ::accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0 && errno == EINTR) continue;
    return c;
  }
}

int waitReadable(int s, long timeoutUs) { return waitFor(s, POLLIN, timeoutUs); }

// Returns the index of the first ready socket, -2 on timeout, -3 after a signal and -1 on error.
// With {5, 7, 9} and both 7 and 9 ready the answer is 1; socket 9 is found only once 7 has been
// drained.
int waitAnyReadable(const std::vector<int>& sockets, long timeoutUs) {
  std::vector<pollfd> fds;
  fds.reserve(sockets.size());
  for (int s : sockets) fds.push_back(pollfd{s, POLLIN, 0});
  int r = pollUs(fds.data(), fds.size(), timeoutUs);
  if (r == -3 || r == -1) return r;
  if (r == 0) return -2;
  for (size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) return static_cast<int>(i);
  return -1;
}

// Sends everything or returns -1, with one deadline for the whole length. After a failure part of
// the data may already be on its way, so a stream cannot simply be resumed with the same message.
int sendAll(int s, const void* data, uint32_t length, int timeoutMs) {
  if (s == kInvalidSocket) {
    errno = EBADF;
    return -1;
  }
  bool limited = timeoutMs >= 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  const char* p = static_cast<const char*>(data);
  uint32_t sent = 0;
  while (sent < length) {
    // MSG_DONTWAIT keeps the timeout effective on a blocking socket as well, and MSG_NOSIGNAL
    // turns the SIGPIPE of a closed peer into EPIPE.
    ssize_t n = ::send(s, p + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    int w = waitFor(s, POLLOUT, remainingUs(limited, deadline));
    if (w != 1) {
      if (w == 0) errno = ETIMEDOUT;
      return -1;
    }
  }
  return static_cast<int>(sent);
}

// Unlike sendAll() there is no loop over a remainder, because a datagram goes out whole or not at
// all.
int sendDatagram(int s, const void* data, uint32_t length) {
  if (s == kInvalidSocket) {
    errno = EBADF;
    return -1;
  }
  ssize_t n;
  do {
    n = ::send(s, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

int sendDatagramTo(int s, const void* data, uint32_t length, const Endpoint& to) {
  if (s == kInvalidSocket) {
    errno = EBADF;
    return -1;
  }
  sockaddr_in a = toSockaddr(to);
  ssize_t n;
  do {
    n = ::sendto(s, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } while (n < 0 && errno == EINTR);
  return static_cast<int>(n);
}

// Returns the number of bytes, or -1 with ETIMEDOUT once the time is up. A result of 0 is the end
// of a stream or an empty datagram. With peek the data stays queued for the next call.
int receive(int s, void* buffer, uint32_t length, long timeoutUs, Endpoint* from, bool peek) {
  if (s == kInvalidSocket) {
    errno = EBADF;
    return -1;
  }
  bool limited = timeoutUs >= 0;
  auto deadline = Clock::now() + std::chrono::microseconds(limited ? timeoutUs : 0);
  for (;;) {
    int w = waitFor(s, POLLIN, remainingUs(limited, deadline));
    if (w != 1) {
      if (w == 0) errno = ETIMEDOUT;
      return -1;
    }
    sockaddr_in a;
    socklen_t len = sizeof a;
    int flags = MSG_DONTWAIT | (peek ? MSG_PEEK : 0);
    ssize_t n = ::recvfrom(s, buffer, length, flags, reinterpret_cast<sockaddr*>(&a), &len);
    // Readiness is only a hint: another thread may have taken the data, or the kernel dropped a
    // damaged datagram. The wait then resumes against the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return -1;
    // A connected stream socket supplies no address, and *from then keeps its former value.
    if (from && len >= sizeof(sockaddr_in) && a.sin_family == AF_INET) *from = fromSockaddr(a);
    return static_cast<int>(n);
  }
}

bool setSendBufferSize(int s, int bytes) {
  return ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool setRecvBufferSize(int s, int bytes) {
  return ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

namespace {
int intOption(int s, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  return ::getsockopt(s, level, name, &value, &len) == 0 ? value : -1;
}
bool timeoutOption(int s, int name, int ms) {
  timeval tv;
  // For example, 1500 ms becomes 1 s and 500000 us. Zero switches the timeout off, so the call
  // blocks without limit.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return ::setsockopt(s, SOL_SOCKET, name, &tv, sizeof tv) == 0;
}
}  // namespace

// Linux reports twice the size that was set, as it adds room for its own bookkeeping: 65536 reads
// back as 131072 if the system limit allows it.
int sendBufferSize(int s) { return intOption(s, SOL_SOCKET, SO_SNDBUF); }
int recvBufferSize(int s) { return intOption(s, SOL_SOCKET, SO_RCVBUF); }

// Zero stands for an error as well as for an empty queue.
size_t unreadBytes(int s) {
  int n = 0;
  if (::ioctl(s, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

// Small writes go out at once instead of being held back until earlier data is acknowledged.
bool setNoDelay(int s) {
  int on = 1;
  return ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

bool setNonBlocking(int s, bool on) {
  int flags = ::fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(s, F_SETFL, flags) == 0;
}

bool setSendTimeout(int s, int ms) { return timeoutOption(s, SO_SNDTIMEO, ms); }
bool setRecvTimeout(int s, int ms) { return timeoutOption(s, SO_RCVTIMEO, ms); }

// Returns at once only if the listening socket is non-blocking, since no flag here prevents the
// wait. On failure errno tells an empty queue from a lack of descriptors.
int acceptNow(int s, Endpoint* peer) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  int c;
  do {
    c = ::accept4(s, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  } while (c < 0 && errno == EINTR);
  if (c < 0) return kInvalidSocket;
  if (peer) *peer = fromSockaddr(a);
  return c;
}

int receiveNow(int s, void* buffer, uint32_t length, Endpoint* from) {
  sockaddr_in a;
  socklen_t len = sizeof a;
  ssize_t n;
  do {
    n = ::recvfrom(s, buffer, length, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a),
                   &len);
  } while (n < 0 && errno == EINTR);
  // An empty queue has its own result, so a caller does not mistake it for a broken socket.
  if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? kNothingPending : -1;
  if (from) *from = fromSockaddr(a);
  return static_cast<int>(n);
}

bool setKeepAlive(int s) {
  int on = 1;
  return ::setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0;
}

// May send less than length, and the caller keeps the rest. An interrupted call is not repeated,
// which is why wouldBlock() also accepts EINTR.
int sendNow(int s, const void* data, uint32_t length) {
  return static_cast<int>(::send(s, data, length, MSG_NOSIGNAL | MSG_DONTWAIT));
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

bool addressInUse(int error) { return error == EADDRINUSE; }

bool outOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

static_assert(sizeof(sockaddr_in) == kPlatformAddressSize, "IPv4 socket address size");

// The bytes are a complete sockaddr_in, with the port already swapped; the assertion above
// guarantees that the copy fills the array exactly.
PlatformAddress platformAddress(const Endpoint& e) {
  PlatformAddress out;
  const sockaddr_in a = toSockaddr(e);
  std::memcpy(out.bytes, &a, sizeof a);
  return out;
}

uint32_t toNetworkOrder(uint32_t hostOrder) { return htonl(hostOrder); }
uint32_t toHostOrder(uint32_t networkOrder) { return ntohl(networkOrder); }

// Must be read before any other call that may set errno, including closeSocket().
int lastError() { return errno; }

bool interrupted(int error) { return error == EINTR; }

}  // namespace osi
}  // namespace devctl
