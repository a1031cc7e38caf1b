// Instrument links over loopback: ASCII exchanges per second against a socat
// TCP echo beside a raw TCP ping-pong with the same echo, and the UDP command
// receiver's request-to-reply latency and its CPU use while idle (1 ms poll).

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "LoopbackEnv.h"
#include "core/interpreterlog.h"
#include "instruments/ascii/asciiclient.h"
#include "instruments/udp/bgureceiver.h"

using namespace interpreter_X5;

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

using testsupport::freePort;

int connectTo(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

// socat as a TCP echo on 127.0.0.1, for the lifetime of the object.
class SocatEcho {
 public:
  SocatEcho() : m_port(freePort()) {
    const std::string listen =
        "TCP4-LISTEN:" + std::to_string(m_port) + ",bind=127.0.0.1,reuseaddr,fork,nodelay";
    m_pid = fork();
    if (m_pid == 0) {
      execl("/usr/bin/socat", "socat", listen.c_str(), "PIPE", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 500; ++i) {
      int s = connectTo(m_port);
      if (s >= 0) {
        close(s);
        m_ready = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~SocatEcho() {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  bool ready() const { return m_ready; }
  uint16_t port() const { return m_port; }

 private:
  uint16_t m_port;
  pid_t m_pid = -1;
  bool m_ready = false;
};

void BM_RawTcpPingPongWithSocat(benchmark::State& state) {
  SocatEcho echo;
  int s = echo.ready() ? connectTo(echo.port()) : -1;
  if (s < 0) {
    state.SkipWithError("no socat echo");
    return;
  }
  char buffer[64];
  for (auto _ : state) {
    if (send(s, "ping", 4, 0) != 4 || recv(s, buffer, sizeof buffer, 0) <= 0) {
      state.SkipWithError("no echo");
      break;
    }
  }
  close(s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawTcpPingPongWithSocat)->UseRealTime();

void BM_AsciiExchangeWithSocat(benchmark::State& state) {
  INTERPRETER_LOG_CONFIG(0, "");
  SocatEcho echo;
  if (!echo.ready()) {
    state.SkipWithError("no socat echo");
    return;
  }
  asciiclient client("bench", "127.0.0.1", echo.port(), 65536, 1000, true);
  client.start();
  // One line, framed on the client's line end as every answer is.
  const std::string text = "ping\r\n";
  std::string answer, why;
  for (auto _ : state) {
    // The exchange the channel write makes, without channels bound.
    if (!client.exchange(text, false, answer, why) || answer != text) {
      state.SkipWithError(("no echo: " + why).c_str());
      break;
    }
  }
  client.stop();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AsciiExchangeWithSocat)->UseRealTime();

// A receiver that knows itself as the one IDevice of the system.
struct Receiver {
  std::shared_ptr<bgureceiver> rx;
  uint16_t port;
  Receiver() : port(freePort()) {
    INTERPRETER_LOG_CONFIG(0, "");
    rx = std::make_shared<bgureceiver>("rx", port, false);
    interpreterdevice::ideviceMap(idevicemap{{"rx", rx}});
    rx->initialize();
    rx->start();
  }
  ~Receiver() {
    rx->stop();
    interpreterdevice::ideviceMap(idevicemap());
  }
};

void BM_BguRequestToReply(benchmark::State& state) {
  Receiver receiver;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = loopback(receiver.port);
  connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
  timeval wait{2, 0};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  unsigned char request[28] = {};
  request[4] = 3;  // calibrate: a 28-byte echo
  std::memcpy(request + 12, "rx", 2);
  unsigned char reply[256];
  for (auto _ : state) {
    if (send(s, request, sizeof request, 0) != 28 || recv(s, reply, sizeof reply, 0) != 28) {
      state.SkipWithError("no reply");
      break;
    }
  }
  close(s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BguRequestToReply)->UseRealTime()->Unit(benchmark::kMicrosecond);

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU of the idle receiver as a share of one core, over 500 ms of waiting.
void BM_BguIdleCpu(benchmark::State& state) {
  Receiver receiver;
  double cpu = 0, wall = 0;
  for (auto _ : state) {
    const double before = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu += processCpuSeconds() - before;
  }
  state.counters["cpu_percent"] = 100.0 * cpu / wall;
}
BENCHMARK(BM_BguIdleCpu)->UseRealTime()->Iterations(4)->Unit(benchmark::kMillisecond);

}  // namespace
