// Current integrators: fast updates converted per second on the board's own
// thread, as a controller hands them over (each a reply to the fast-I/O
// command queued to the board): the Q77's 72-byte updates into 32 currents
// and the Q24's 7-byte updates into two.

#include <benchmark/benchmark.h>

#include <cstring>
#include <thread>
#include <vector>

#include "KELLoopMessage.h"
#include "Q24.h"
#include "Q77.h"

namespace {

constexpr unsigned kBatch = 1000;

KELLoopInMessage9Bit* FastUpdate(KELBoard* board, const std::vector<unsigned char>& payload) {
  const unsigned char none[2] = {0, 0};
  auto* out = new KELLoopOutMessage9Bit(board, 0, board->address(), KELBoard::FASTIO, "FASTIO",
                                        none, 2, KEL_MessageBoardSystem, KEL_PriorityHigh);
  return new KELLoopInMessage9Bit(0x01, payload.data(), static_cast<unsigned>(payload.size()), out);
}

// Queues a batch of updates per iteration and waits until the board's thread
// has numbered the last one.
template <class Board, class Number>
void Run(benchmark::State& state, const std::vector<unsigned char>& payload, Number number) {
  Board board("bench", 3, nullptr);
  board.StartUp();
  uint32_t queued = 0;
  for (auto _ : state) {
    for (unsigned i = 0; i < kBatch; ++i) board.ProcessInMessage(FastUpdate(&board, payload));
    queued += kBatch;
    while (number(board) < queued) std::this_thread::yield();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  board.Shutdown();
}

void BM_Q77FastUpdates(benchmark::State& state) {
  std::vector<unsigned char> payload(72, 0);
  for (unsigned i = 0; i < 32; ++i) payload[6 + 2 * i] = static_cast<unsigned char>(i + 1);
  Run<Q77>(state, payload, [](Q77& board) {
    KEL_DataQ77 data;
    board.GetLatestData(&data);
    return data.sampleNumber();
  });
}
BENCHMARK(BM_Q77FastUpdates)->UseRealTime();

void BM_Q24FastUpdates(benchmark::State& state) {
  std::vector<unsigned char> payload{0, 0, 100, 0, 156, 255, 0x81};
  Run<Q24>(state, payload, [](Q24& board) {
    KEL_DataQ24 data;
    board.GetLatestData(&data);
    return data.sampleNumber() + 1;  // the Q24 numbers from 0
  });
}
BENCHMARK(BM_Q24FastUpdates)->UseRealTime();

}  // namespace
