// The K22 loop controller: synchronous commands per second through its
// queues and messaging thread to a fake K22 on 127.0.0.1 (asynchronous
// channel off, and on with the fake sending every 100 us), and asynchronous
// datagrams decoded per second (status blocks, and fast updates handed to a
// board's thread).

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>

#include "FakeK22.h"
#include "PlainBoard.h"
#include "K22.h"
#include "KELBoard.h"
#include "KELLoop9Bit.h"

namespace {

using fakek22::Bytes;

void BM_CommandsThroughController(benchmark::State& state) {
  const unsigned rate = static_cast<unsigned>(state.range(0));
  fakek22::FakeK22 fake;
  fake.setPeriod(std::chrono::microseconds(100));
  K22 k22("k22", new UDPSocket("127.0.0.1", fake.port(), 1 << 20, 500));
  k22.SetAsynchronousPort(fakek22::FreeUdpPort());
  k22.SetAsynchronousTimeout(1000);
  k22.SetAsynchronousUpdateRate(rate);
  k22.StartUp();
  if (rate != 0) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!k22.isConnected() && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  int64_t failed = 0;
  for (auto _ : state) {
    KEL_Return r;
    if (!k22.Reset(&r) || r.Status != None) ++failed;
  }
  k22.Shutdown();
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_CommandsThroughController)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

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
