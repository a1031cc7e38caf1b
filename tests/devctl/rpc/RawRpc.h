/*
 * Builds ONC RPC calls as byte vectors and exchanges them over IPv4 loopback sockets. The message
 * is laid out word by word, then framed as a record for TCP, while a datagram carries it unframed.
 * Sending passes on the bytes exactly as given, so a caller may cut or join them first. Reading
 * undoes the framing and keeps surplus bytes in the socket object for the next read.
 */
#ifndef TESTS_DEVCTL_RPC_RAWRPC_H
#define TESTS_DEVCTL_RPC_RAWRPC_H

// Hand-made ONC RPC traffic on plain sockets, for what no well-behaved peer
// sends: records split or joined at will, silence, stray XIDs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rawrpc {

using Bytes = std::vector<uint8_t>;

inline void put(Bytes& b, uint32_t v) {
  b.push_back(uint8_t(v >> 24));
  b.push_back(uint8_t(v >> 16));
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

// The caller must make sure that four bytes exist from this position on, as readRecord does.
inline uint32_t get(const Bytes& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
         b[at + 3];
}

// A call with null credentials and the given argument bytes.
inline Bytes call(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                  const Bytes& args = {}) {
  Bytes b;
  // After the xid come 0 for a call and 2 for the RPC version; the last four zeros are flavour and
  // length of an empty credential and verifier. That makes 40 bytes before the arguments.
  for (uint32_t w : {xid, 0u, 2u, prog, vers, proc, 0u, 0u, 0u, 0u}) put(b, w);
  b.insert(b.end(), args.begin(), args.end());
  return b;
}

// One record in one fragment.
inline Bytes record(const Bytes& body) {
  Bytes b;
  // The top bit marks the last fragment and the rest is the length: a 40-byte body gives
  // 0x80000028.
  put(b, 0x80000000u | uint32_t(body.size()));
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

class Socket {
 public:
  explicit Socket(bool udp = false) : fd_(::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends from another loopback address (127.0.0.2, ...): a peer of its own.
  bool from(const char* loopbackAddress) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    return ::inet_pton(AF_INET, loopbackAddress, &a.sin_addr) == 1 &&
           ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool connect(uint16_t port) {
    sockaddr_in a = address(port);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  bool send(const Bytes& b) {
    // MSG_NOSIGNAL turns a write to a closed peer into a plain false instead of a SIGPIPE that
    // ends the process.
    return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size());
  }
  bool sendTo(const Bytes& b, uint16_t port) {
    sockaddr_in a = address(port);
    return ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           ssize_t(b.size());
  }
  // Bytes within the time, appended; -1 error, 0 closed, 1 got some, 2 time-out.
  int receive(Bytes& into, int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r == 0) return 2;
    if (r < 0) return -1;
    uint8_t buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return int(n);
    into.insert(into.end(), buf, buf + n);
    return 1;
  }
  // One whole record's body; empty on time-out or close.
  Bytes readRecord(int timeoutMs) {
    // One deadline covers the whole record, so a peer sending byte by byte cannot extend the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    Bytes body;
    for (;;) {
      while (pending_.size() >= 4) {
        uint32_t mark = get(pending_, 0);
        uint32_t len = mark & 0x7FFFFFFF;
        // An incomplete fragment stays in pending_ until more bytes arrive; complete ones are
        // moved to body until one has the last-fragment bit.
        if (pending_.size() < 4 + len) break;
        body.insert(body.end(), pending_.begin() + 4, pending_.begin() + 4 + len);
        pending_.erase(pending_.begin(), pending_.begin() + 4 + len);
        if (mark & 0x80000000u) return body;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                         end - std::chrono::steady_clock::now())
                         .count());
      if (left <= 0 || receive(pending_, left) != 1) return {};
    }
  }
  int fd() const { return fd_; }

  static sockaddr_in address(uint16_t port) {
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }

 private:
  int fd_;
  Bytes pending_;
};

}  // namespace rawrpc

#endif
