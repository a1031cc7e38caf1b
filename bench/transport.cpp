// Round trips per second over loopback: TCP and UDP streams against an echo
// peer, and loop message exchanges against a board that answers every command.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "KELSocket.h"

namespace {

uint16_t boundPort(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

bool readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) > 0) return true;
  }
  return false;
}

// A UDP peer that hands every datagram to a function which may rewrite it in
// place; a positive result is the length of the answer sent back.
template <typename F>
class UdpResponder {
 public:
  explicit UdpResponder(F answer) : answer_(answer) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = boundPort(fd_);
    thread_ = std::thread([this] {
      unsigned char buf[2048];
      while (readable(fd_, stop_)) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        int out = answer_(buf, static_cast<int>(n));
        if (out > 0) sendto(fd_, buf, out, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpResponder() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  F answer_;
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

template <typename F>
UdpResponder<F>* makeResponder(F f) {
  return new UdpResponder<F>(f);
}

class TcpEcho {
 public:
  TcpEcho() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    port_ = boundPort(fd_);
    thread_ = std::thread([this] {
      if (!readable(fd_, stop_)) return;
      int c = accept(fd_, nullptr, nullptr);
      char buf[4096];
      while (readable(c, stop_)) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        send(c, buf, n, MSG_NOSIGNAL);
      }
      close(c);
    });
  }
  ~TcpEcho() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_TcpRoundTrip(benchmark::State& state) {
  TcpEcho echo;
  TCPSocket s("127.0.0.1", echo.port(), 65536, 1000);
  if (!s.Open()) {
    state.SkipWithError("connect failed");
    return;
  }
  unsigned char msg[64] = {1}, buf[64];
  for (auto _ : state) {
    s.Send(msg, sizeof msg);
    int got = 0;
    while (got < static_cast<int>(sizeof msg)) {
      int n = s.Receive(buf, sizeof buf - got);
      if (n <= 0) {
        state.SkipWithError("no echo");
        return;
      }
      got += n;
    }
  }
  state.SetItemsProcessed(state.iterations());
  s.Close();
}
BENCHMARK(BM_TcpRoundTrip)->UseRealTime();

void BM_UdpRoundTrip(benchmark::State& state) {
  auto* echo = makeResponder([](unsigned char*, int n) { return n; });
  UDPSocket s("127.0.0.1", echo->port(), 65536, 1000);
  if (!s.Open()) {
    state.SkipWithError("open failed");
    delete echo;
    return;
  }
  unsigned char msg[64] = {1}, buf[64];
  for (auto _ : state) {
    s.Send(msg, sizeof msg);
    if (s.Receive(buf, sizeof buf) <= 0) {
      state.SkipWithError("no echo");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  s.Close();
  delete echo;
}
BENCHMARK(BM_UdpRoundTrip)->UseRealTime();

}  // namespace
