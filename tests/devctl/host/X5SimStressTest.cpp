// Every X5 simulator with commands from two threads while a third runs the
// fake real-time pass (status word, then data), as the device server does:
// each command still gets exactly one answer carrying one whole record, and
// data records stay whole. Run under TSan, it checks the simulator's lock.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "Device_Sim.h"
#include "RecordingDeviceX5.h"

namespace x5simstresstest_cpp {

namespace {

using recording::Received;
using recording::RecordingDeviceX5;
using Bytes = std::vector<unsigned char>;

// A store-and-echo command of each model and the size of its data record.
struct Model {
  KELDeviceTypes type;
  const char* name;
  unsigned char code;
  unsigned size;
  unsigned dataSize;
};

const Model kModels[] = {
    {KEL_R36, "R36", 2, 100, 140}, {KEL_Q51, "Q51", 2, 176, 688}, {KEL_J84, "J84", 2, 156, 124},
    {KEL_K93, "K93", 20, 4, 36},   {KEL_K71, "K71", 20, 4, 36},   {KEL_R88X, "R88X", 2, 196, 276},
    {KEL_Q85, "Q85", 4, 40, 476},
};

Bytes Record(unsigned size, unsigned thread, unsigned i) {
  Bytes b(size, static_cast<unsigned char>(i));
  b[0] = static_cast<unsigned char>(thread);
  // Zero seconds and a small period keep the models' derived values sane.
  for (unsigned k = 1; k < 8 && k < size; ++k) b[k] = 0;
  return b;
}

TEST(X5SimStress, CommandsFromTwoThreadsWhileThePassRuns) {
  const unsigned kCommands = 400;
  for (const Model& model : kModels) {
    SCOPED_TRACE(model.name);
    RecordingDeviceX5 device(model.type, model.name);
    std::unique_ptr<Device_Sim> sim(Device_Sim::Create(&device));
    ASSERT_NE(sim, nullptr);

    std::atomic<bool> done{false};
    std::thread pass([&] {
      while (!done.load()) {
        sim->status();
        sim->ProcessData();
      }
    });
    auto commands = [&](unsigned thread) {
      for (unsigned i = 0; i < kCommands; ++i) {
        if (i % 16 == 0) (thread == 0 ? sim->Start() : sim->Stop());
        const Bytes payload = Record(model.size, thread, i);
        sim->ProcessOutMessage(
            new KELLoopOutMessage9Bit(nullptr, 0, 4, model.code, "cmd", payload.data(), model.size,
                                      KEL_MessageControllerDevice, KEL_PriorityNormal));
      }
    };
    std::thread second(commands, 1);
    commands(0);
    second.join();
    done.store(true);
    pass.join();

    std::set<Bytes> sent;
    for (unsigned thread = 0; thread < 2; ++thread)
      for (unsigned i = 0; i < kCommands; ++i) sent.insert(Record(model.size, thread, i));
    unsigned answers = 0;
    for (const Received& r : device.Take()) {
      if (r.answersRequest) {
        ++answers;
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(sent.count(r.payload), 1u) << "a torn or foreign record";
      } else {
        ASSERT_EQ(r.payload.size(), model.dataSize);
        EXPECT_EQ(r.messageType, KEL_MessageUnsolicited);
      }
    }
    EXPECT_EQ(answers, 2 * kCommands);
  }
}

}  // namespace

}  // namespace x5simstresstest_cpp
