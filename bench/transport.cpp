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

#include "KELLegacyLoop.h"
#include "KELLoopMessage.h"
#include "KELSocket.h"

namespace {

// Asks the kernel which port it assigned to a socket bound to port 0. The answer comes back in
// network byte order, hence ntohs.
uint16_t boundPort(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Port 0 lets the kernel pick a free port, so the peers need no fixed number; boundPort then reads
// the choice.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Waits in steps of 20 ms so that an idle thread notices stop soon after it is set. A timeout or a
// failed poll just tries again. True can also mean a hang-up or socket error, which the read that
// follows reports.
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
    // Started last, when the socket is bound and port_ is set. A datagram sent before the thread
    // runs waits in the socket's buffer.
    thread_ = std::thread([this] {
      unsigned char buf[2048];
      while (readable(fd_, stop_)) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        // The answer overwrites buf, so its length must stay within the 2048 bytes.
        int out = answer_(buf, static_cast<int>(n));
        if (out > 0) sendto(fd_, buf, out, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpResponder() {
    // The thread uses fd_ until it is joined, so the socket may be closed only after that.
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

// Deduces F, so that a lambda's unnamed type need not be spelled out. The caller owns the result
// and must delete it.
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
    // Once the socket listens, the kernel completes a connection by itself, so a client can
    // connect before the thread reaches accept.
    listen(fd_, 1);
    port_ = boundPort(fd_);
    // Serves one connection and then ends: a zero or negative recv means the peer has closed or
    // failed.
    thread_ = std::thread([this] {
      if (!readable(fd_, stop_)) return;
      int c = accept(fd_, nullptr, nullptr);
      char buf[4096];
      while (readable(c, stop_)) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE, which would end the process.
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
    // TCP keeps no message boundaries, so the 64 bytes may arrive in pieces: after 40, the next
    // call asks for at most 24. Each piece lands at the start of buf, as only the count matters.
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
// Most of a round trip is spent waiting for the other thread, which CPU time would not show.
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
      // Leaves the loop rather than the function, so that the socket is closed and the responder
      // deleted below.
      state.SkipWithError("no echo");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  s.Close();
  delete echo;
}
BENCHMARK(BM_UdpRoundTrip)->UseRealTime();

// A board that answers every loop command: the reply keeps loop, address and
// tag, carries status "connected" and a 4-byte payload.
int answerLoopCommand(unsigned char* buf, int n) {
  // Zero makes the responder send nothing.
  if (n < 14) return 0;
  unsigned char reply[18] = {buf[0], buf[1], 0x01, 0, buf[4], buf[5], buf[6], buf[7],
                             4,      0,      0,    0, 1,      2,      3,      4};
  // The checksum is the plain sum of the first 16 bytes, low byte first: a sum of 0x0123 is stored
  // as 0x23, 0x01. It is at most 16 * 255 = 4080, so two bytes hold it.
  unsigned sum = 0;
  for (int i = 0; i < 16; ++i) sum += reply[i];
  reply[16] = static_cast<unsigned char>(sum);
  reply[17] = static_cast<unsigned char>(sum >> 8);
  std::memcpy(buf, reply, sizeof reply);
  return sizeof reply;
}

class BenchLoop : public KELLegacyLoop {
 public:
  explicit BenchLoop(KELDataStream* stream)
      : KELLegacyLoop("bench", KEL_K22, stream, 10, nullptr) {}
  ~BenchLoop() override { Shutdown(); }
  // Returns at once; the benchmark drives each exchange itself through SendReceiveProcess.
  void MessagingLoop() override {}
  bool operator==(const DeviceID&) const override { return false; }
  DeviceID deviceID() override { return DeviceID{}; }
};

void BM_LoopExchange(benchmark::State& state) {
  auto* board = makeResponder(answerLoopCommand);
  BenchLoop loop(new UDPSocket("127.0.0.1", board->port(), 65536, 1000));
  if (!loop.StartUp()) {
    state.SkipWithError("open failed");
    delete board;
    return;
  }
  const unsigned char payload[2] = {0, 0};
  for (auto _ : state) {
    auto* out = new KELLoopOutMessage9Bit(nullptr, 1, 3, 20, "BENCH", payload, 2,
                                          KEL_MessageBoardDevice, KEL_PriorityNormal);
    KELLoopInMessage* in = loop.SendReceiveProcess(out);
    if (in->GetErrorCode() != 0) {
      state.SkipWithError("exchange failed");
      delete in;
      break;
    }
    delete in;
  }
  state.SetItemsProcessed(state.iterations());
  // The loop stops while its peer still exists; the board goes afterwards.
  loop.Shutdown();
  delete board;
}
BENCHMARK(BM_LoopExchange)->UseRealTime();

}  // namespace
