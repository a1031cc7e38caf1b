#ifndef TESTS_DEVCTL_TRANSPORT_PEERS_H
#define TESTS_DEVCTL_TRANSPORT_PEERS_H

// Small real peers on 127.0.0.1 for the stream tests, written straight on the
// POSIX socket calls so that they share no code with what they test.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace peers {

using Bytes = std::vector<uint8_t>;

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

inline uint16_t boundPort(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port on 127.0.0.1 where nothing listens right now.
inline uint16_t closedPort(int type) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a = loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  uint16_t p = boundPort(s);
  close(s);
  return p;
}

// Held until this process ends: a name in the abstract socket namespace, which
// the kernel takes back with the process's last descriptor and which leaves no
// file behind. Names are per network namespace, as the ports they stand for.
inline int portLock(int type, uint16_t port) {
  const std::string name = std::string("ostro-test-port/") +
                           (type == SOCK_DGRAM ? "udp/" : "tcp/") + std::to_string(port);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0: abstract
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int lock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (lock >= 0 && bind(lock, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    close(lock);
    lock = -1;
  }
  return lock;
}

// A port that the system under test binds itself, later, on any interface,
// for each of the socket types (SOCK_DGRAM, SOCK_STREAM) given.
// A port picked from the kernel's own range could be handed to any socket
// of a parallel test before that, so it comes from 10000-19999 (which the
// kernel never hands out and the DDS tests leave alone), free when picked,
// and a lock held until this process ends keeps every other test process
// (and this one) from picking it again meanwhile.
inline uint16_t claimedPort(std::initializer_list<int> types) {
  unsigned low = 32768, high = 60999;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u %u", &low, &high) != 2) low = 32768;
    std::fclose(f);
  }
  // Only where the kernel's range leaves the block alone; else as before.
  if (low < 20000 && high >= 10000) return closedPort(*types.begin());
  std::random_device seed;
  const unsigned start = seed();
  for (unsigned i = 0; i < 10000; ++i) {
    const uint16_t port = static_cast<uint16_t>(10000 + (start + i) % 10000);
    std::vector<int> locks;
    bool unused = true;
    for (int type : types) {
      const int lock = portLock(type, port);
      if (lock < 0) {
        unused = false;
        break;
      }
      locks.push_back(lock);
      int s = socket(AF_INET, type, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(port);
      unused = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      if (!unused) break;
    }
    if (unused) return port;  // the locks stay held: their descriptors are never closed
    for (int lock : locks) close(lock);
  }
  return closedPort(*types.begin());
}
inline uint16_t claimedPort(int type) { return claimedPort({type}); }

// Waits until readable or the stop flag is set; true when readable.
inline bool waitReadable(int s, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

// A one-shot gate that a peer thread waits on until the test opens it.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Opens the gate when the scope ends, so that a failed test never leaves a
// peer thread waiting on it.
class OpenOnExit {
 public:
  explicit OpenOnExit(Gate& g) : g_(g) {}
  ~OpenOnExit() { g_.open(); }

 private:
  Gate& g_;
};

// A UDP peer bound to 127.0.0.1:0. For every datagram it calls the handler,
// whose answers (zero or more datagrams) go back to the sender.
class UdpPeer {
 public:
  using Handler = std::function<std::vector<Bytes>(const Bytes&)>;

  explicit UdpPeer(Handler handler) : handler_(std::move(handler)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = boundPort(fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int received() const { return received_; }
  // Sends a datagram to the last sender at the given port (0: its own port).
  void sendToLast(const Bytes& data, uint16_t port = 0) {
    sockaddr_in to;
    {
      std::lock_guard<std::mutex> g(m_);
      to = last_;
    }
    if (port) to.sin_port = htons(port);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

 private:
  void run() {
    uint8_t buf[65536];
    while (waitReadable(fd_, stop_)) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      {
        std::lock_guard<std::mutex> g(m_);
        last_ = from;
      }
      ++received_;
      for (const Bytes& out : handler_(Bytes(buf, buf + n)))
        sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::mutex m_;
  sockaddr_in last_{};
  std::thread thread_;
};

// A TCP peer listening on 127.0.0.1:0 that serves one connection at a time
// with the given session function (which gets the connected handle).
class TcpPeer {
 public:
  using Session = std::function<void(int fd, const std::atomic<bool>& stop)>;

  explicit TcpPeer(Session session) : session_(std::move(session)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    port_ = boundPort(fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~TcpPeer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

  static void echo(int fd, const std::atomic<bool>& stop) {
    uint8_t buf[4096];
    while (waitReadable(fd, stop)) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      send(fd, buf, n, MSG_NOSIGNAL);
    }
  }
  static void silent(int fd, const std::atomic<bool>& stop) {
    uint8_t buf[4096];
    while (waitReadable(fd, stop))
      if (recv(fd, buf, sizeof buf, 0) <= 0) return;
  }
  static void closeAtOnce(int, const std::atomic<bool>&) {}

 private:
  void run() {
    while (waitReadable(fd_, stop_)) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      session_(c, stop_);
      close(c);
    }
  }

  Session session_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace peers

#endif
