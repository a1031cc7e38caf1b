#include "communication/ca/casSocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace ca {
namespace sock {
namespace {

sockaddr_in toSockaddr(const Addr& a) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_addr.s_addr = htonl(a.ip);
  s.sin_port = htons(a.port);
  return s;
}

Addr fromSockaddr(const sockaddr_in& s) {
  return Addr{ntohl(s.sin_addr.s_addr), ntohs(s.sin_port)};
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

int openUdp(const Addr& bindTo, std::string& err) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  int one = 1;
  // Several servers on one host share the search port, as CA servers do.
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in s = toSockaddr(bindTo);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) < 0) {
    err = "UDP bind to " + toString(bindTo) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  nonBlocking(fd);
  return fd;
}

int openTcpListener(Addr& bindTo, bool fallback, std::string& err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in s = toSockaddr(bindTo);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) < 0) {
    if (!fallback || errno != EADDRINUSE) {
      err = "TCP bind to " + toString(bindTo) + ": " + std::strerror(errno);
      ::close(fd);
      return -1;
    }
    s.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) < 0) {
      err = std::strerror(errno);
      ::close(fd);
      return -1;
    }
  }
  if (::listen(fd, 64) < 0) {
    err = std::strerror(errno);
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  bindTo.port = ntohs(s.sin_port);
  nonBlocking(fd);
  return fd;
}

int openBroadcastSender(std::string& err) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  nonBlocking(fd);
  return fd;
}

int acceptClient(int listenFd, Addr& peer) {
  sockaddr_in s{};
  socklen_t len = sizeof s;
  int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&s), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  peer = fromSockaddr(s);
  return fd;
}

ssize_t recvFrom(int fd, void* buf, size_t n, Addr& from) {
  sockaddr_in s{};
  socklen_t len = sizeof s;
  ssize_t r = ::recvfrom(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&s), &len);
  if (r < 0)
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? wouldBlock : failed;
  from = fromSockaddr(s);
  return r;
}

bool sendTo(int fd, const void* buf, size_t n, const Addr& to) {
  sockaddr_in s = toSockaddr(to);
  return ::sendto(fd, buf, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&s), sizeof s) ==
         static_cast<ssize_t>(n);
}

ssize_t recvSome(int fd, void* buf, size_t n) {
  ssize_t r = ::recv(fd, buf, n, 0);
  if (r < 0)
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? wouldBlock : failed;
  return r;
}

ssize_t sendSome(int fd, const void* buf, size_t n) {
  ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
  if (r < 0)
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? wouldBlock : failed;
  return r;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

bool parseAddr(const std::string& text, uint16_t defaultPort, Addr& out) {
  std::string host = text;
  uint16_t port = defaultPort;
  const auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    char* end = nullptr;
    unsigned long p = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (!end || *end || p == 0 || p > 65535) return false;
    port = static_cast<uint16_t>(p);
  }
  in_addr a{};
  if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
    out = Addr{ntohl(a.s_addr), port};
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  out = Addr{ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr), port};
  ::freeaddrinfo(res);
  return true;
}

std::string toString(const Addr& a) {
  in_addr in{};
  in.s_addr = htonl(a.ip);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &in, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(a.port);
}

std::vector<Addr> broadcastAddresses(uint16_t port) {
  std::vector<Addr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr) continue;
    out.push_back(
        Addr{ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr), port});
  }
  ::freeifaddrs(list);
  return out;
}

int openWakeup() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

void signalWakeup(int fd) {
  uint64_t one = 1;
  ssize_t r = ::write(fd, &one, sizeof one);
  (void)r;
}

void drainWakeup(int fd) {
  uint64_t v;
  ssize_t r = ::read(fd, &v, sizeof v);
  (void)r;
}

}  // namespace sock
}  // namespace ca
