// The analog and digital I/O boards: the CPU a Y8 takes once ramp rates are
// set (its thread then polls every 1 ms), idle and with all eight channels
// ramping against a controller that answers at once; and fast-I/O records
// handled per second by each of the four models (the reply handling of the
// board's thread, called in place); and the ramp itself: what a request
// costs for ramps of many set points, and what each due step costs, beside
// the whole-ramp queue a request used to build.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "KELLoop9Bit.h"
#include "L3.h"
#include "RampCallback.h"
#include "L6.h"
#include "Y2.h"
#include "Y8.h"

namespace {

// A controller node whose thread answers every board command at once.
class AnsweringController : public KELHardware {
 public:
  AnsweringController() : KELHardware("controller", KEL_K22, 16, nullptr, nullptr) {}
  ~AnsweringController() override {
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
      if (!out->GetSource()->ResponseExpected(out)) {
        delete out;
        continue;
      }
      auto* command = static_cast<KELLoopOutMessage9Bit*>(out);
      KELLoopInMessage9Bit* in;
      if (command->GetCommand() == KELBoard::CONNECT) {
        const unsigned char record[11] = {0, 0, 1, 1, 'a', 1, 1, 1, 0, 0, 1};
        in = new KELLoopInMessage9Bit(0x01, record, sizeof record, command);
      } else if (command->GetCommand() == KELBoard::GETOUTPUT) {
        unsigned char record[Y8::KEL_OutputY8::kSize] = {};  // every output at 0 V, known
        in = new KELLoopInMessage9Bit(0x01, record, sizeof record, command);
      } else {
        in = new KELLoopInMessage9Bit(0x01, nullptr, 0, command);
      }
      out->GetSource()->ProcessInMessage(in);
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
};

struct Y8Rig {
  Y8Rig() {
    controller.StartUp();
    auto* loop = new KELLoop9Bit("loop", 1, &controller, nullptr);
    controller.AddSubDevice(loop, 0);
    board = new Y8("y8", 1, loop);
    loop->AddSubDevice(board, 1);
    board->StartUp();
    while (!board->isConnected()) std::this_thread::yield();
    KEL_Return result;
    board->GetOutput(&result);
  }
  AnsweringController controller;
  Y8* board = nullptr;
};

// Per iteration 100 ms of wall time; "cpu" is the process's CPU time over
// the wall time (the board's thread, the controller's, and this waiting one).
void MeasureCpu(benchmark::State& state) {
  const std::clock_t cpuStart = std::clock();
  const auto wallStart = std::chrono::steady_clock::now();
  for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double cpu = static_cast<double>(std::clock() - cpuStart) / CLOCKS_PER_SEC;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  state.counters["cpu"] = cpu / wall;
}

void BM_Y8IdleWithRampRates(benchmark::State& state) {
  Y8Rig rig;
  for (unsigned channel = 0; channel < Y8::CHANNEL_COUNT; ++channel)
    rig.board->SetRampRate(channel, 1.0f);
  MeasureCpu(state);
}
BENCHMARK(BM_Y8IdleWithRampRates)->Iterations(20)->UseRealTime();

void BM_Y8EightChannelsRamping(benchmark::State& state) {
  Y8Rig rig;
  // A step of 0.1 mV every 100 ms: the ramps outlast the measurement.
  for (unsigned channel = 0; channel < Y8::CHANNEL_COUNT; ++channel) {
    rig.board->SetRampRate(channel, 1e-3f);
    rig.board->SetAnalog(static_cast<unsigned char>(channel), 10.0f, KEL_PriorityNormal, nullptr);
  }
  MeasureCpu(state);
  state.counters["ramping"] = rig.board->GetRamping(7) ? 1 : 0;
  rig.board->KillRamp();
}
BENCHMARK(BM_Y8EightChannelsRamping)->Iterations(20)->UseRealTime();

// One fast-I/O reply handled as the board's thread handles it.
template <class Board>
void FastIO(benchmark::State& state, std::vector<unsigned char> record) {
  Board board("board", 1, nullptr);
  for (auto _ : state) {
    auto* out = new KELLoopOutMessage9Bit(&board, 1, 1, KELBoard::FASTIO, "FASTIO", nullptr, 0,
                                          KEL_MessageBoardSystem, KEL_PriorityNormal);
    ++record[record.size() - 1];
    board.DoProcessInMessage(
        new KELLoopInMessage9Bit(0x01, record.data(), static_cast<unsigned>(record.size()), out));
  }
  state.SetItemsProcessed(state.iterations());
}

std::vector<unsigned char> Summed(unsigned size, unsigned countAt) {
  std::vector<unsigned char> record(size, 1);
  record[countAt] = 4;
  record[countAt + 1] = 0;
  return record;
}

void BM_FastIOY2(benchmark::State& state) { FastIO<Y2>(state, Summed(12, 0)); }
void BM_FastIOL3(benchmark::State& state) { FastIO<L3>(state, Summed(12, 0)); }
void BM_FastIOY8(benchmark::State& state) {
  std::vector<unsigned char> record = Summed(46, 2);
  record[5] = 0;  // a record to use
  FastIO<Y8>(state, record);
}
void BM_FastIOL6(benchmark::State& state) {
  std::vector<unsigned char> record = Summed(54, 2);
  record[5] = 0;
  FastIO<L6>(state, record);
}
BENCHMARK(BM_FastIOY2);
BENCHMARK(BM_FastIOL3);
BENCHMARK(BM_FastIOY8);
BENCHMARK(BM_FastIOL6);

// A ramp request from 0 V to 1 V of about `range(0)` set points, or at
// 1e-9 V/s (range 0: about 1.7e7 set points before a step stops changing
// the value). A request computes no set point (each is summed when due, see
// BM_RampDueStep), so per_request is the measure, whatever the length.
void BM_RampRequest(benchmark::State& state) {
  const int64_t points = state.range(0);
  RampState ramp(1);
  ramp.SetRate(0, points ? 10.0f / static_cast<float>(points) : 1e-9f);
  for (auto _ : state) ramp.Request(0, 1.0f, KEL_PriorityNormal, nullptr, true, 0.0f);
  state.counters["per_request"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RampRequest)->Arg(1000)->Arg(100000)->Arg(0)->Unit(benchmark::kMicrosecond);

// The anchor for BM_RampRequest (per_request compares): a request as it was
// before each set point was summed when due. The whole ramp went into a
// queue under the ramp lock, with the same single-precision sums and the
// same end; queue_MiB is what the queue's set points held.
void BM_RampRequestWholeQueueBefore(benchmark::State& state) {
  const int64_t points = state.range(0);
  const float rate = points ? 10.0f / static_cast<float>(points) : 1e-9f;
  const float current = 0.0f, target = 1.0f;
  std::mutex lock;
  std::deque<float> queue;
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(lock);
    queue.clear();
    float step = rate / 10.0f;
    if (current > target) step = -step;
    float value = current;
    for (;;) {
      const float next = value + step;
      if (next == value) break;
      value = next;
      if (!((step > 0 && value < target) || (step <= 0 && value > target))) break;
      queue.push_back(value);
    }
    queue.push_back(target);
  }
  const double held = static_cast<double>(queue.size());
  state.counters["set_points"] = held;
  state.counters["queue_MiB"] = held * sizeof(float) / (1024.0 * 1024.0);
  state.counters["per_request"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_set_point"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * held,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RampRequestWholeQueueBefore)
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// One due step of a long ramp: the pass of the board's thread that takes
// the next set point, and the step's reply.
void BM_RampDueStep(benchmark::State& state) {
  RampState ramp(1);
  ramp.SetRate(0, 1e-9f);
  ramp.Request(0, 1.0f, KEL_PriorityNormal, nullptr, true, 0.0f);
  const KEL_Return answered;
  uint32_t now = 0;
  float sent = 0;
  for (auto _ : state) {
    now += RampState::kStepPeriod + 1;
    ramp.Step(now, [&](unsigned, float value, KELMessagePriority) {
      sent = value;
      return true;
    });
    ramp.Response(answered, 0);
  }
  benchmark::DoNotOptimize(sent);
  state.counters["per_due_step"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RampDueStep);

}  // namespace
