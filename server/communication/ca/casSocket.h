// The few socket operations the server layer needs, kept apart so that no
// other file of the layer includes a platform header. Addresses are IPv4 in
// host byte order. Every socket is non-blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ca {
namespace sock {

struct Addr {
  uint32_t ip = 0;
  uint16_t port = 0;
};

constexpr ssize_t wouldBlock = -1;
constexpr ssize_t failed = -2;

// -1 on failure, with a text in err.
int openUdp(const Addr& bindTo, std::string& err);
// Binds port; when it is taken and fallback is set, any free port. bindTo.port
// receives the port bound.
int openTcpListener(Addr& bindTo, bool fallback, std::string& err);
int openBroadcastSender(std::string& err);
int acceptClient(int listenFd, Addr& peer);
ssize_t recvFrom(int fd, void* buf, size_t n, Addr& from);
bool sendTo(int fd, const void* buf, size_t n, const Addr& to);
// 0: peer closed; wouldBlock; failed.
ssize_t recvSome(int fd, void* buf, size_t n);
ssize_t sendSome(int fd, const void* buf, size_t n);
void closeFd(int fd);

// "a.b.c.d" or a host name, with an optional ":port".
bool parseAddr(const std::string& text, uint16_t defaultPort, Addr& out);
std::string toString(const Addr& a);
// Broadcast addresses of the IPv4 interfaces that are up.
std::vector<Addr> broadcastAddresses(uint16_t port);

// A descriptor that becomes readable when signalled from another thread.
int openWakeup();
void signalWakeup(int fd);
void drainWakeup(int fd);

}  // namespace sock
}  // namespace ca
