// Electrometer and spectroscopy boards: R14 fast messages handled per second
// on the board's own thread (each a reply to the fast-I/O command queued to
// the board, as a controller hands them over), and the time of one N7
// spectrum, 22 segment round trips through an in-process controller thread
// that answers each read at once.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "KELLoop9Bit.h"
#include "KELLoopMessage.h"
#include "N7.h"
#include "R14.h"

namespace {

constexpr unsigned kBatch = 1000;

void BM_R14FastMessages(benchmark::State& state) {
  R14 board("bench", 3, nullptr);
  board.StartUp();
  // The 11-byte form: valid bit, a word, the current, the status.
  unsigned char payload[11] = {0x00, 0x80, 0, 0, 0, 0, 0, 0, 0x20, 0x40, 0x81};
  const unsigned char none[2] = {0, 0};
  uint32_t queued = 0;
  for (auto _ : state) {
    for (unsigned i = 0; i < kBatch; ++i) {
      auto* out = new KELLoopOutMessage9Bit(&board, 0, board.address(), KELBoard::FASTIO, "FASTIO",
                                            none, 2, KEL_MessageBoardSystem, KEL_PriorityHigh);
      board.ProcessInMessage(new KELLoopInMessage9Bit(0x01, payload, sizeof payload, out));
    }
    queued += kBatch;
    KEL_DataR14 data;
    do {
      std::this_thread::yield();
      board.GetLatestData(&data);
    } while (data.sampleNumber() < queued);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  board.Shutdown();
}
BENCHMARK(BM_R14FastMessages)->UseRealTime();

// A controller with its own thread that answers every command at once: a
// segment read with a 198-byte segment, anything else with no payload.
class SegmentController : public KELHardware {
 public:
  SegmentController() : KELHardware("controller", KEL_K22, 16, nullptr, nullptr) {
    for (unsigned i = 0; i < N7::kSegmentSize; ++i) m_segment[i] = static_cast<unsigned char>(i);
  }
  ~SegmentController() override {
    Shutdown();
    ClearOutQueue();
    ClearSubDevices();
  }
  bool StartUp() override {
    setMessaging(true);
    SpawnMessagingThread();
    setRunning(true);
    return true;
  }
  bool ProcessOutMessage(KELLoopOutMessage* m) override { return EnqueueOutMessage(m); }
  bool ProcessInMessage(KELLoopInMessage* m) override {
    delete m;
    return false;
  }
  void MessagingLoop() override {
    setMessagingThreadActive(true);
    while (KELLoopOutMessage* out = WaitAndDequeueOutMessage()) {
      auto* command = static_cast<KELLoopOutMessage9Bit*>(out);
      const bool segment = command->GetCommand() == 21;
      if (command->GetCommand() == KELBoard::CONNECT) {
        unsigned char record[11] = {0, 0, 1, 1, 'a', 1, 1, 1, 0, 0, 1};
        out->GetSource()->ProcessInMessage(new KELLoopInMessage9Bit(0x01, record, 11, command));
        continue;
      }
      out->GetSource()->ProcessInMessage(new KELLoopInMessage9Bit(
          0x01, segment ? m_segment : nullptr, segment ? N7::kSegmentSize : 0, command));
    }
    setMessagingThreadActive(false);
  }
  KEL_Error dataByType(DeviceData*, unsigned*) override { return KEL_NotSupported; }
  KEL_Error returnDataByType(DeviceData*) override { return KEL_NotSupported; }
  bool dataTypeChanged(KEL_DataTypes) override { return false; }
  bool operator==(const DeviceID&) const override { return false; }
  DeviceID deviceID() override { return DeviceID{KEL_K22, 0, 0}; }
  KELLoopOutMessage* GetLoopOutMessage(KELHardware*, unsigned char, unsigned char, const char*,
                                       const unsigned char*, unsigned, KELMessageType,
                                       KELMessagePriority) override {
    return nullptr;
  }

 private:
  unsigned char m_segment[N7::kSegmentSize];
};

std::mutex g_mutex;
std::condition_variable g_cond;
bool g_done = false;
KEL_Error g_status = None;

void SpectrumDone(KEL_Return result) {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_done = true;
    g_status = result.Status;
  }
  g_cond.notify_all();
}

void BM_N7Spectrum(benchmark::State& state) {
  SegmentController controller;
  controller.StartUp();
  auto* loop = new KELLoop9Bit("loop", 1, &controller, nullptr);
  controller.AddSubDevice(loop, 0);
  auto* board = new N7("n7", 4, loop);
  loop->AddSubDevice(board, 4);
  board->StartUp();
  while (!board->isConnected()) std::this_thread::yield();
  int64_t failed = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> guard(g_mutex);
      g_done = false;
    }
    if (!board->GetHistogram(KEL_PriorityHigh, &SpectrumDone)) {
      ++failed;
      continue;
    }
    std::unique_lock<std::mutex> lock(g_mutex);
    g_cond.wait(lock, [] { return g_done; });
    failed += g_status != None;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_N7Spectrum)->UseRealTime();

}  // namespace
