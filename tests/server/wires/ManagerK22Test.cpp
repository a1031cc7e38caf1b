// The device manager's loop-controller pass against the fake K22 on
// 127.0.0.1: first-cycle connects, fast updates, the update rate, connect
// failures, and boards whose statuses arrive.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ControllerSupport.h"
#include "FakeK22.h"
#include "K22.h"
#include "KELSystem.h"
#include "PlainBoard.h"
#include "TempDir.h"
#include "WireSupport.h"
#include "wires/keldevicemanager.h"

namespace managerk22test_cpp {

namespace {

using namespace wiretest;
using ctltest::waitUntil;

// Runs cycles on the test's thread.
class testmanager : public keldevicemanager {
 public:
  using keldevicemanager::keldevicemanager;
  using keldevicemanager::processTimer;
};

std::vector<uint32_t> fastUpdateArguments(fakek22::FakeK22& fake) {
  for (const auto& c : fake.commands())
    if (c.loop == 0 && c.command == K22::kFastUpdateCommand && c.payload.size() == 12)
      return {loopwire::word(c.payload, 0), loopwire::word(c.payload, 4),
              loopwire::word(c.payload, 8)};
  return {};
}

class ManagerK22 : public ::testing::Test {
 protected:
  // A K22 with one Q19 board at loop 2 address 3; the fake reports the
  // board connected.
  void load(const std::string& rate) {
    fake.setWord(13, 1 << 3);
    const std::string path = (dir.path() / "system.xml").string();
    std::ofstream(path) << "<system><loopcontrollers>"
                           "<loopcontroller type=\"K22\" name=\"ctl\" ip=\"127.0.0.1\" port=\""
                        << fake.port() << "\" timeout=\"500\" retry=\"0\" updateRate=\"" << rate
                        << "\" updatePort=\"" << fakek22::FreeUdpPort()
                        << "\"><loops><loop number=\"2\" name=\"loopB\"><boards>"
                           "<board type=\"Q19\" name=\"b3\" address=\"3\"/>"
                           "</boards></loop></loops></loopcontroller></loopcontrollers></system>";
    ASSERT_TRUE(system.LoadSystem(path.c_str()));
    k22 = system.GetK22("ctl");
    ASSERT_NE(k22, nullptr);
    board = system.GetHardware("b3");
    ASSERT_NE(board, nullptr);
    controllerWire = std::make_unique<testwire>(k22);
    boardWire = std::make_unique<testwire>(board, &seen);
    boardChannel = std::make_shared<channel>("b3in", "analog_in_a", "b3", "Q19", "",
                                             KEL_ChannelAnalog, KEL_ChannelIn);
    boardWire->addChannel(boardChannel.get());
    for (testwire* w : {controllerWire.get(), boardWire.get()}) {
      w->device()->setApplicationSubscriber(w->kelapplication());
      manager->addkelwire(w);
    }
    keldevicemanager::firstCycle(true);
  }
  void TearDown() override {
    system.StopSystem();
    for (KELHardware* node : system.GetAllHardware()) node->setApplicationSubscriber(nullptr);
  }

  fakek22::FakeK22 fake;
  testsupport::TempDir dir;
  loglines log;
  KELSystem system;
  std::unique_ptr<testmanager> manager = std::make_unique<testmanager>(system, "unused.xml");
  K22* k22 = nullptr;
  KELHardware* board = nullptr;
  journal seen;
  std::unique_ptr<testwire> controllerWire, boardWire;
  std::shared_ptr<channel> boardChannel;
};

TEST_F(ManagerK22, TheFirstCycleConnectsAndStreamsEvenAConnectedController) {
  load("1");
  ASSERT_TRUE(system.StartSystem());
  ASSERT_TRUE(waitUntil([&] { return k22->isConnected(); }));
  const size_t connects = fake.countOf(KELLoopController::kConnectCommand);
  EXPECT_TRUE(fastUpdateArguments(fake).empty());
  // The controller refuses the connect: said so, and the fast updates are
  // asked for all the same.
  fake.setHook([](const loopwire::Command& c, std::vector<loopwire::Bytes>& out) {
    if (c.loop != 0 || c.command != KELLoopController::kConnectCommand) return false;
    out.push_back(fakek22::ErrorReply(c, -230));
    return true;
  });

  manager->processTimer();
  EXPECT_EQ(fake.countOf(KELLoopController::kConnectCommand), connects + 1);
  EXPECT_EQ(fake.countOf(K22::kFastUpdateCommand), 1u);
  EXPECT_EQ(fastUpdateArguments(fake), (std::vector<uint32_t>{k22->GetAsynchronousPort(), 0, 2}));
  EXPECT_EQ(k22->GetAsynchronousUpdateRate(), 1u);
  EXPECT_EQ(log.all(), std::vector<std::string>{"Error: could not connect to K22: ctl"});

  // Later cycles leave a connected controller alone.
  fake.setHook(nullptr);
  log.clear();
  manager->processTimer();
  EXPECT_EQ(fake.countOf(KELLoopController::kConnectCommand), connects + 1);
  EXPECT_EQ(fake.countOf(K22::kFastUpdateCommand), 1u);
  EXPECT_TRUE(log.all().empty());

  // The board's statuses keep its wire in service; the X5 pass leaves it.
  EXPECT_TRUE(board->isConnected());
  EXPECT_EQ(boardWire->state(), kelwire::connected);
  EXPECT_FALSE(boardChannel->error());
  EXPECT_EQ(controllerWire->configures.load(), 0);
  EXPECT_EQ(boardWire->configures.load(), 0);

  // A silent controller is tried again in every cycle (the library cancels
  // commands while its status channel is silent), and streams again once
  // it is back.
  fake.setSilent(true);
  ASSERT_TRUE(waitUntil([&] { return !k22->isConnected(); }));
  manager->processTimer();
  EXPECT_EQ(log.all(), std::vector<std::string>{"Error: could not connect to K22: ctl"});
  fake.setSilent(false);
  ASSERT_TRUE(waitUntil([&] { return k22->isConnected(); }));
}

TEST_F(ManagerK22, AControllerWithoutAnUpdateRateGetsRateOneAndStartsStreaming) {
  load("0");
  ASSERT_TRUE(system.StartSystem());
  EXPECT_EQ(k22->GetAsynchronousUpdateRate(), 0u);
  EXPECT_EQ(fake.subscribedRate(), 0u);
  manager->processTimer();
  EXPECT_EQ(k22->GetAsynchronousUpdateRate(), 1u);
  // Whether this cycle's connect gets through depends on whether the
  // messaging thread saw the new rate before it took the command (a pass
  // that finds the channel down cancels it): at most the one error line.
  const std::vector<std::string> lines = log.all();
  EXPECT_LE(lines.size(), 1u);
  for (const std::string& line : lines) EXPECT_EQ(line, "Error: could not connect to K22: ctl");
  // The controller subscribes again with the new rate and its statuses come.
  ASSERT_TRUE(waitUntil([&] { return fake.subscribedRate() == 1u && k22->isConnected(); }));
  ASSERT_TRUE(waitUntil([&] { return boardWire->state() == kelwire::connected; }));
  // A rate already set stays.
  k22->SetAsynchronousUpdateRate(50);
  manager->processTimer();
  EXPECT_EQ(k22->GetAsynchronousUpdateRate(), 50u);
}

TEST_F(ManagerK22, TheWorkerRunsCyclesBetweenStartAndStop) {
  load("1");
  ASSERT_TRUE(system.StartSystem());
  EXPECT_TRUE(manager->intialize());
  EXPECT_TRUE(manager->start());
  ASSERT_TRUE(waitUntil([&] { return fake.countOf(K22::kFastUpdateCommand) == 1u; }));
  EXPECT_TRUE(manager->stop());
  const size_t commands = fake.commands().size();
  // Stopped means stopped: the manager may go at once.
  manager.reset();
  EXPECT_EQ(fake.countOf(K22::kFastUpdateCommand), 1u);
  EXPECT_GE(fake.commands().size(), commands);
}

}  // namespace

KEL_REGISTER_BOARD_MODEL(PlainBoard, "Q19", KEL_Q19, nullptr, nullptr)

}  // namespace managerk22test_cpp
