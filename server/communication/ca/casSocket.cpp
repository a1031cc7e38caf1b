/*
 * Wraps the osi socket layer for the Channel Access server: opening sockets, moving bytes and
 * handling addresses. The open functions return a non-blocking descriptor, or -1 with the reason
 * in err. Stream sends and all receives return a byte count or one of two sentinels, wouldBlock
 * and failed, so callers can tell an idle socket from a broken one. Ownership of an open
 * descriptor passes to the caller, who ends it with closeFd.
 */
#include "communication/ca/casSocket.h"

#include <cstdlib>

#include "osi/osiInterfaces.h"

namespace osi = devctl::osi;

namespace ca {
namespace sock {
namespace {

std::string lastErrorText() { return osi::errorText(osi::lastError()); }

// A failed open: the reason, the handle closed.
int fail(int& fd, std::string& err, const std::string& what) {
  // The error text is taken before the close, which could overwrite the last error.
  err = what + lastErrorText();
  osi::closeSocket(fd);
  return -1;
}

// Sending learns of a full socket from the last error, whereas received gets a special return
// value for an empty one.
ssize_t sent(int r) {
  if (r >= 0) return r;
  return osi::wouldBlock(osi::lastError()) ? wouldBlock : failed;
}

ssize_t received(int r) {
  if (r >= 0) return r;
  return r == osi::kNothingPending ? wouldBlock : failed;
}

}  // namespace

int openUdp(const Addr& bindTo, std::string& err) {
  int fd = osi::openUdp();
  if (fd < 0) return fail(fd, err, "");
  // Several servers on one host share the search port, as CA servers do.
  osi::setReuseAddress(fd);
  if (!osi::bindTo(fd, bindTo)) return fail(fd, err, "UDP bind to " + toString(bindTo) + ": ");
  osi::setNonBlocking(fd, true);
  return fd;
}

// With fallback set, a port already in use is replaced by one the system picks; other bind errors
// still fail. The port in bindTo is updated, so the caller must read it back afterwards.
int openTcpListener(Addr& bindTo, bool fallback, std::string& err) {
  int fd = osi::openTcp();
  if (fd < 0) return fail(fd, err, "");
  // Has to precede the bind to have an effect on it.
  osi::setReuseAddress(fd);
  if (!osi::bindTo(fd, bindTo)) {
    if (!fallback || !osi::addressInUse(osi::lastError()))
      return fail(fd, err, "TCP bind to " + toString(bindTo) + ": ");
    Addr any = bindTo;
    // Port 0 asks the system for a free port.
    any.port = 0;
    if (!osi::bindTo(fd, any)) return fail(fd, err, "");
  }
  if (!osi::listenOn(fd)) return fail(fd, err, "");
  Addr local;
  if (osi::localEndpoint(fd, &local)) bindTo.port = local.port;
  osi::setNonBlocking(fd, true);
  return fd;
}

int openBroadcastSender(std::string& err) {
  int fd = osi::openUdp();
  if (fd < 0) return fail(fd, err, "");
  osi::setBroadcast(fd);
  osi::setNonBlocking(fd, true);
  return fd;
}

int acceptClient(int listenFd, Addr& peer) {
  int fd = osi::acceptNow(listenFd, &peer);
  if (fd < 0) return -1;
  osi::setNonBlocking(fd, true);
  // Small replies go out at once instead of waiting to be merged with later data.
  osi::setNoDelay(fd);
  osi::setKeepAlive(fd);
  return fd;
}

ssize_t recvFrom(int fd, void* buf, size_t n, Addr& from) {
  return received(osi::receiveNow(fd, buf, static_cast<uint32_t>(n), &from));
}

// True only when the whole datagram was taken; a full socket and an error both give false.
bool sendTo(int fd, const void* buf, size_t n, const Addr& to) {
  return osi::sendDatagramTo(fd, buf, static_cast<uint32_t>(n), to) == static_cast<int>(n);
}

ssize_t recvSome(int fd, void* buf, size_t n) {
  return received(osi::receiveNow(fd, buf, static_cast<uint32_t>(n)));
}

ssize_t sendSome(int fd, const void* buf, size_t n) {
  return sent(osi::sendNow(fd, buf, static_cast<uint32_t>(n)));
}

void closeFd(int fd) { osi::closeSocket(fd); }

void endSending(int fd) { osi::shutdownSending(fd); }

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
  uint32_t address = 0;
  if (!osi::resolveIPv4(host.c_str(), &address)) return false;
  out = Addr{address, port};
  return true;
}

std::string toString(const Addr& a) {
  return osi::dotted(a.address) + ":" + std::to_string(a.port);
}

// Interfaces without a broadcast address are skipped. The list is empty if the interfaces cannot
// be read.
std::vector<Addr> broadcastAddresses(uint16_t port) {
  std::vector<Addr> out;
  std::vector<osi::InterfaceAddress> interfaces;
  int error = 0;
  if (!osi::listIPv4Interfaces(&interfaces, &error)) return out;
  for (const osi::InterfaceAddress& i : interfaces)
    if (i.broadcast) out.push_back(Addr{i.broadcast, port});
  return out;
}

}  // namespace sock
}  // namespace ca
