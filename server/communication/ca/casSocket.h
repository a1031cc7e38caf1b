// The socket operations of the Channel Access layer, on the platform layer.
// Every socket is non-blocking. Addresses are the tree's one endpoint type:
// the IPv4 address in network byte order, the port in host order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "osi/osiPoll.h"
#include "osi/osiSocket.h"

namespace ca {
namespace sock {

using Addr = devctl::osi::Endpoint;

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
// The peer reads what was sent, then the end of the stream.
void endSending(int fd);

// The address in host byte order, as Channel Access messages carry it.
inline uint32_t hostOrderIp(const Addr& a) { return devctl::osi::toHostOrder(a.address); }

// "a.b.c.d" or a host name, with an optional ":port".
bool parseAddr(const std::string& text, uint16_t defaultPort, Addr& out);
std::string toString(const Addr& a);
// Broadcast addresses of the IPv4 interfaces that are up.
std::vector<Addr> broadcastAddresses(uint16_t port);

}  // namespace sock
}  // namespace ca
