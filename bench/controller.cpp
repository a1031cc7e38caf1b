// The K22 loop controller: synchronous commands per second through its
// queues and messaging thread to a fake K22 on 127.0.0.1 (asynchronous
// channel off, and on with the fake sending every 100 us), beside the same
// command and reply as plain datagrams (the floor; a controller takes at
// most one command per millisecond, so 1000/s is the ceiling above it);
// what an idle controller costs; and asynchronous datagrams decoded per
// second (status blocks, and fast updates handed to a board's thread).

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeK22.h"
#include "PlainBoard.h"
#include "K22.h"
#include "KELBoard.h"
#include "KELLoop9Bit.h"

namespace {

using fakek22::Bytes;

double processCpuSeconds(long* wakeups) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  *wakeups = u.ru_nvcsw + u.ru_nivcsw;
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + 1e-6 * (u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The process's threads by id, and the CPU time and voluntary switches (times
// a thread went to sleep) of some of them, from /proc.
std::set<std::string> threads() {
  std::set<std::string> ids;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
    ids.insert(e.path().filename().string());
  return ids;
}

struct ThreadUse {
  double cpu = 0;
  long sleeps = 0;
};

ThreadUse use(const std::vector<std::string>& ids) {
  ThreadUse total;
  for (const std::string& id : ids) {
    std::ifstream stat("/proc/self/task/" + id + "/schedstat");
    double ns = 0;
    if (stat >> ns) total.cpu += ns * 1e-9;
    std::ifstream status("/proc/self/task/" + id + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
        total.sleeps += std::stol(line.substr(line.find(':') + 1));
  }
  return total;
}

void BM_CommandsThroughController(benchmark::State& state) {
  const unsigned rate = static_cast<unsigned>(state.range(0));
  fakek22::FakeK22 fake;
  fake.setPeriod(std::chrono::microseconds(100));
  K22 k22("k22", new UDPSocket("127.0.0.1", fake.port(), 1 << 20, 500));
  k22.SetAsynchronousPort(fakek22::FreeUdpPort());
  k22.SetAsynchronousTimeout(1000);
  k22.SetAsynchronousUpdateRate(rate);
  const std::set<std::string> before = threads();
  k22.StartUp();
  std::vector<std::string> own;  // the controller's messaging and in-message threads
  for (const std::string& t : threads())
    if (!before.count(t)) own.push_back(t);
  if (rate != 0) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!k22.isConnected() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int64_t failed = 0;
  const ThreadUse u0 = use(own);
  for (auto _ : state) {
    KEL_Return r;
    if (!k22.Reset(&r) || r.Status != None) ++failed;
  }
  const ThreadUse u1 = use(own);
  k22.Shutdown();
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
  // The controller's own threads per command: one that looked instead of
  // sleeping between the millisecond-paced exchanges would spend most of a
  // millisecond here, and wake many times.
  const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["thread_cpu_us/command"] = 1e6 * (u1.cpu - u0.cpu) / n;
  state.counters["thread_wakeups/command"] = static_cast<double>(u1.sleeps - u0.sleeps) / n;
}
BENCHMARK(BM_CommandsThroughController)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

// The Reset command's bytes and their reply as plain datagrams between one
// socket and the fake, one at a time.
void BM_UdpPingPong(benchmark::State& state) {
  fakek22::FakeK22 fake;
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = fakek22::Address("127.0.0.1", fake.port());
  connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to);
  uint32_t tag = 0;
  uint8_t reply[2048];
  for (auto _ : state) {
    const Bytes command =
        loopwire::message(0, 0, KELLoopController::kResetCommand, 0, ++tag, Bytes{0, 0});
    send(s, command.data(), command.size(), 0);
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0 || recv(s, reply, sizeof reply, 0) <= 0) {
      state.SkipWithError("no reply");
      break;
    }
  }
  close(s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UdpPingPong)->UseRealTime()->MinTime(2.0);

// A started controller with the channel off and nothing to send: the
// process's CPU (percent of one core) and thread switches per second while
// it sits there; nothing else in the process runs meanwhile.
void BM_IdleController(benchmark::State& state) {
  K22 k22("k22", new UDPSocket("127.0.0.1", fakek22::FreeUdpPort(), 1 << 20, 500));
  k22.SetAsynchronousUpdateRate(0);
  k22.StartUp();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  double cpu = 0, wall = 0;
  long switches = 0;
  for (auto _ : state) {
    long w0, w1;
    const double c0 = processCpuSeconds(&w0);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += processCpuSeconds(&w1) - c0;
    switches += w1 - w0;
  }
  k22.Shutdown();
  state.counters["cpu_%"] = 100 * cpu / wall;
  state.counters["switches/s"] = switches / wall;
}
BENCHMARK(BM_IdleController)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatusDatagramsDecoded(benchmark::State& state) {
  K22 k22("k22");
  for (unsigned char n = 1; n <= 10; ++n)
    k22.AddSubDevice(new KELLoop9Bit(("loop_" + std::to_string(n)).c_str(), n, &k22, nullptr),
                     n - 1u);
  std::vector<uint16_t> words(48, 0x5A5A);
  words[0] = 1;
  Bytes datagram = fakek22::Datagram(2, fakek22::Block(words));
  for (auto _ : state) {
    Bytes copy = datagram;
    benchmark::DoNotOptimize(
        k22.ProcessAsynchronousMessage(copy.data(), static_cast<unsigned>(copy.size())));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatusDatagramsDecoded);

void BM_FastUpdateDatagramsDecoded(benchmark::State& state) {
  const int boards = static_cast<int>(state.range(0));
  K22 k22("k22");
  auto* loop = new KELLoop9Bit("loop_1", 1, &k22, nullptr);
  k22.AddSubDevice(loop, 0);
  std::vector<fakek22::Entry> entries;
  for (int a = 0; a < boards; ++a) {
    auto* board =
        new PlainBoard(("b" + std::to_string(a)).c_str(), static_cast<unsigned char>(a), loop);
    board->setConnected(true);  // no CONNECT at start
    loop->AddSubDevice(board, static_cast<unsigned>(a));
    entries.push_back({1, static_cast<uint8_t>(a), Bytes(24, static_cast<uint8_t>(a))});
  }
  loop->StartUp();
  std::vector<uint16_t> words(48, 0);
  words[0] = 1;
  words[9] = 0xFFFF;  // every board of loop 1 connected
  Bytes datagram = fakek22::Datagram(6, fakek22::Block(words), fakek22::Entries(entries));
  for (auto _ : state) {
    Bytes copy = datagram;
    benchmark::DoNotOptimize(
        k22.ProcessAsynchronousMessage(copy.data(), static_cast<unsigned>(copy.size())));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["board_updates/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * boards), benchmark::Counter::kIsRate);
  loop->Shutdown();
}
BENCHMARK(BM_FastUpdateDatagramsDecoded)->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
