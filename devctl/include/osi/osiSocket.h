#ifndef DEVCTL_OSI_SOCKET_H
#define DEVCTL_OSI_SOCKET_H

// The one place that speaks to the platform's socket interface. Everything
// above it handles IPv4 addresses as numbers and sockets as integer handles.
// No call here raises SIGPIPE, and every waiting call is bounded by the
// time-out it is given (negative: no limit).

#include <cstddef>
#include <cstdint>
#include <string>

#include "osi/osiError.h"
#include <vector>

namespace devctl {
namespace osi {

// An IPv4 endpoint: address in network byte order, port in host order.
struct Endpoint {
  uint32_t address = 0;
  uint16_t port = 0;
};

constexpr int kInvalidSocket = -1;

// Dotted text or a host name ("localhost" included) to a network-order
// address; false when it does not resolve to IPv4.
bool resolveIPv4(const char* host, uint32_t* address);
// Dotted text only (no name look-up); false when it does not parse.
bool parseDotted(const char* text, uint32_t* address);
std::string dotted(uint32_t address);
uint32_t anyAddress();
uint32_t loopbackAddress();

int openTcp();
int openUdp();
// Closes the handle and sets it to kInvalidSocket; true when it closed without
// error (an already invalid handle counts as closed).
bool closeSocket(int& s);
// Wakes a thread blocked on the socket (accept, receive) before it is closed.
void shutdownSocket(int s);
// Ends the sending side: the peer reads what was sent, then the end of the
// stream; receiving goes on.
void shutdownSending(int s);

bool setBufferSizes(int s, int bytes);
bool setReuseAddress(int s);
bool setBroadcast(int s);
bool bindTo(int s, const Endpoint& local);
bool listenOn(int s);
bool localEndpoint(int s, Endpoint* local);
// Connects within timeoutMs; the socket stays in blocking mode afterwards.
bool connectTo(int s, const Endpoint& peer, int timeoutMs);
// Waits for a connection; returns the new handle or kInvalidSocket.
int acceptOn(int s, int timeoutMs);

// Single socket options; the getters answer -1 on failure.
bool setSendBufferSize(int s, int bytes);
bool setRecvBufferSize(int s, int bytes);
int sendBufferSize(int s);
int recvBufferSize(int s);
// Bytes received and not yet read; 0 on failure.
size_t unreadBytes(int s);
bool setNoDelay(int s);
bool setNonBlocking(int s, bool on);
// Bounds every blocking send or receive on the socket.
bool setSendTimeout(int s, int ms);
bool setRecvTimeout(int s, int ms);
// Accepts a pending connection without waiting: the new handle (blocking
// mode) or kInvalidSocket; `peer` receives the caller's endpoint.
int acceptNow(int s, Endpoint* peer);
// One receive without waiting: the count, 0 when a stream peer closed, -1 on
// error, -2 when nothing is pending. `from` receives a datagram's sender.
int receiveNow(int s, void* buffer, uint32_t length, Endpoint* from = nullptr);
constexpr int kNothingPending = -2;

// Waits until the socket is readable: 1 ready, 0 time-out, -1 error.
int waitReadable(int s, long timeoutUs);
// Waits for any of the sockets to become readable: the index of the first
// ready one, -2 on time-out, -1 on error, -3 when interrupted.
int waitAnyReadable(const std::vector<int>& sockets, long timeoutUs);

// Writes every byte within timeoutMs: the count, or -1 on failure/time-out.
int sendAll(int s, const void* data, uint32_t length, int timeoutMs);
// One datagram on a connected socket.
int sendDatagram(int s, const void* data, uint32_t length);
int sendDatagramTo(int s, const void* data, uint32_t length, const Endpoint& to);
// One receive of at most length bytes after waiting at most timeoutUs: the
// count, 0 when a stream peer closed, -1 on time-out or error. With peek the
// data stays queued. `from` receives the sender when given.
int receive(int s, void* buffer, uint32_t length, long timeoutUs, Endpoint* from = nullptr,
            bool peek = false);

bool setKeepAlive(int s);
// As many bytes as the socket takes now: the count, or -1 (with
// wouldBlock(lastError()) when there is no room yet).
int sendNow(int s, const void* data, uint32_t length);
// The error says "try again later" (nothing there, no room, a signal).
bool wouldBlock(int error);
// The error says the local address is taken.
bool addressInUse(int error);
// The error says the process (or the system) has no descriptor left.
bool outOfDescriptors(int error);

// The platform's own IPv4 socket address record of an endpoint, for callers
// that hand it on to C code (which reads it as sockaddr_in).
constexpr unsigned kPlatformAddressSize = 16;
struct PlatformAddress {
  alignas(8) unsigned char bytes[kPlatformAddressSize];
};
PlatformAddress platformAddress(const Endpoint& e);

// Byte order of addresses and ports: network order is big-endian.
uint32_t toNetworkOrder(uint32_t hostOrder);
uint32_t toHostOrder(uint32_t networkOrder);

// The calling thread's last socket error; its text is errorText's.
int lastError();
bool interrupted(int error);

}  // namespace osi
}  // namespace devctl

#endif
