/*
 * Tests KELLoop9Bit through the messages it builds, its sync and slave state, the commands it
 * sends through a parent controller, and its boards read from and written to XML. A command passes
 * from the loop to the Controller's queue, whose thread exchanges it over UDP with a peer and
 * returns the outcome through a KEL_Return or the record callback. Callback results gather in
 * s_results, where waitForResult takes them one at a time. Boards made from XML count their lives
 * in the BoardLog behind FakeBoard::log, so a test sets that pointer before it builds a loop and
 * clears it at its end.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "KELLoop9Bit.h"
#include "KELLoopMessage.h"
#include "KELSocket.h"
#include "LoopPeer.h"
#include "Peers.h"
#include "XMLNode.h"
#include "StubNode.h"

namespace loop9bittest_cpp {

using loopwire::Bytes;
using loopwire::Command;

namespace {

// A board as a loop sees it: a node in one address slot that writes itself
// into its XML element. Counts what happens to it.
struct BoardLog {
  int created = 0, started = 0, stopped = 0, destroyed = 0;
};

class FakeBoard : public StubNode {
 public:
  // Keeps its own copy of the log pointer, so changing the static log later does not redirect a
  // board that already exists. The BoardLog must outlive the board, because the destructor still
  // counts into it.
  FakeBoard(const char* name, unsigned address, KELHardware* loop, BoardLog* log)
      : StubNode(name, KEL_R88, loop), m_address(address), m_log(log) {
    if (m_log) ++m_log->created;
  }
  ~FakeBoard() override {
    if (m_log) ++m_log->destroyed;
  }

  // Made from a "board" element: "name" and "address"; "fail" makes it fail.
  static BoardLog* log;
  // The address is passed on without a range check, so a test can hand the loop address 16 and see
  // how the loop deals with it.
  static FakeBoard* CreateBoardFromXML(const XMLNode& e, KELHardware* loop) {
    // Tested before the address is read: the failing board in the tests has no address attribute,
    // and atoi must not be given null.
    if (e.getAttribute("fail")) return nullptr;
    return new FakeBoard(e.getAttribute("name"), std::atoi(e.getAttribute("address")), loop, log);
  }

  bool StartUp() override {
    ++m_log->started;
    return true;
  }
  bool Shutdown() override {
    if (m_log) ++m_log->stopped;
    return true;
  }
  // Reports the address given at construction, whatever slot the board is filed in.
  // FindsBoardsBySlotAndName makes the two differ on purpose.
  DeviceID deviceID() override { return DeviceID{KEL_R88, 0, m_address}; }
  // updateAttribute takes the value first and the attribute name second, the reverse of
  // addAttribute. Storing the level under "written" lets a test see which level the loop passed
  // down.
  void toXML(XMLNode* node, int level) const override {
    node->updateAttribute(deviceName(), "name");
    node->updateAttribute(std::to_string(level).c_str(), "written");
  }

 private:
  unsigned m_address;
  BoardLog* m_log;
};
BoardLog* FakeBoard::log = nullptr;

// A loop controller reduced to its transport: a messaging thread that
// exchanges each queued command over UDP and completes its requester.
class Controller : public KELLegacyLoop {
 public:
  // The base class takes ownership of the socket and deletes it with the loop.
  Controller(uint16_t port, int timeoutMs)
      : KELLegacyLoop("controller", KEL_K22, new UDPSocket("127.0.0.1", port, 65536, timeoutMs), 10,
                      nullptr) {}
  // Shutdown has to run here, while the overrides of this class still exist; during the base
  // destructor virtual calls no longer reach them. After a test's own Shutdown this is a second
  // call.
  ~Controller() override { Shutdown(); }

  // Both flags are set before the thread is spawned, so the new thread cannot start while they are
  // still unset.
  bool StartUp() override {
    if (!KELLegacyLoop::StartUp()) return false;
    setRunning(true);
    setMessaging(true);
    SpawnMessagingThread();
    return true;
  }
  void MessagingLoop() override {
    setMessagingThreadActive(true);
    // A null message is the signal to leave the loop, after which the thread itself reports that
    // it is no longer active.
    while (KELLoopOutMessage* out = WaitAndDequeueOutMessage()) {
      // The in-message owns the command it answers, so this pointer frees both at the end of the
      // pass, after the callback has run.
      std::unique_ptr<KELLoopInMessage> in(SendReceiveProcess(out));
      // The exchange's error code becomes the requester's status: a silent device gives code 4,
      // which arrives as KEL_Timeout together with the text "Timeout".
      KEL_Return result(nullptr, KEL_DataNone, static_cast<KEL_Error>(in->GetErrorCode()));
      if (in->GetErrorMessage()) result.Message = in->GetErrorMessage();
      // The result carries no data and the copy length is 0, so requesters here learn the status
      // and message but receive no reply payload.
      in->ProcessCallback(result, 0);
    }
    setMessagingThreadActive(false);
  }
  bool operator==(const DeviceID&) const override { return false; }
  DeviceID deviceID() override { return DeviceID{}; }
};

XMLNode parse(const char* text) { return XMLNode::parseString(text); }

// Completion callbacks are plain functions: they report here.
std::mutex s_lock;
std::condition_variable s_cond;
// Filled by the thread that runs the callback and emptied by the test's thread, so it is touched
// only with s_lock held.
std::vector<KEL_Return> s_results;

void record(KEL_Return r) {
  std::lock_guard<std::mutex> g(s_lock);
  s_results.push_back(r);
  s_cond.notify_all();
}

// Blocks without a time limit until record has delivered something, then removes the oldest
// result. Taking it out matters: a result left behind would be picked up by a later test as its
// own.
KEL_Return waitForResult() {
  std::unique_lock<std::mutex> g(s_lock);
  s_cond.wait(g, [] { return !s_results.empty(); });
  KEL_Return r = s_results.front();
  s_results.erase(s_results.begin());
  return r;
}

}  // namespace

TEST(Loop9Bit, BuildsItsBoardsCommandsWithItsLoopNumber) {
  KELLoop9Bit loop("loop_2", 2, nullptr, nullptr);
  FakeBoard board("b", 5, &loop, nullptr);
  const unsigned char payload[] = {1, 2, 3};
  std::unique_ptr<KELLoopOutMessage> out(loop.GetLoopOutMessage(
      &board, 5, 177, "R88_TEST", payload, 3, KEL_MessageBoardSystem, KEL_PriorityLow));
  KELLoopMessage::Message raw = out->GetRawMessage();
  Bytes bytes(raw.data, raw.data + raw.length);
  // The tag is read back from the message because tags come from a counter shared by the whole
  // process. The 2 comes from the loop and the 12 is the sender type of the R88 board.
  Bytes expected = loopwire::message(2, 5, 177, 12, out->GetTag(), {1, 2, 3});
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(out->GetPriority(), KEL_PriorityLow);
  EXPECT_EQ(out->GetSource(), &board);
  EXPECT_STREQ(out->GetCommandString(), "R88_TEST");
}

TEST(Loop9Bit, IdentityAndModes) {
  KELLoop9Bit loop("loop_3", 3, nullptr, nullptr);
  EXPECT_EQ(loop.deviceType(), KEL_SerialLoop);
  EXPECT_EQ(loop.GetSubDevices().size(), 16u);
  DeviceID id = loop.deviceID();
  EXPECT_EQ(id.type, KEL_SerialLoop);
  EXPECT_EQ(id.loopNumber, 3u);
  EXPECT_EQ(id.address, 0u);
  EXPECT_TRUE(loop == (DeviceID{KEL_SerialLoop, 3, 0}));
  EXPECT_FALSE(loop == (DeviceID{KEL_SerialLoop, 3, 1}));
  EXPECT_FALSE(loop == (DeviceID{KEL_SerialLoop, 4, 0}));
  EXPECT_FALSE(loop == (DeviceID{KEL_K22, 3, 0}));

  using M = KELLoop9Bit;
  // Walks through one loop's state, each step building on the last. Asking for sync while in a
  // slave mode gives SyncHeldOff, and returning to Normal turns it into SyncOn without asking
  // again; disabling it gives SyncOff even in a slave mode. So the request is remembered apart
  // from the mode.
  struct Step {
    int op;  // 0: enable sync, 1: disable sync, 2+: master/slave mode op-2
    M::SynchronizationMode sync;
  } steps[] = {
      {0, M::SyncOn},
      {2 + M::SlaveWithoutEcho, M::SyncHeldOff},
      {2 + M::Normal, M::SyncOn},
      {2 + M::SlaveWithEcho, M::SyncHeldOff},
      {1, M::SyncOff},
      {0, M::SyncHeldOff},
      {2 + M::Normal, M::SyncOn},
      {2 + M::Normal, M::SyncOn},
  };
  int i = 0;
  for (const Step& s : steps) {
    if (s.op < 2)
      loop.setSynchronizationEnabled(s.op == 0);
    else
      loop.setMasterSlaveMode(static_cast<M::MasterSlaveMode>(s.op - 2));
    EXPECT_EQ(loop.synchronizationMode(), s.sync) << "step " << i++;
  }
}

TEST(Loop9Bit, WithoutAControllerEveryCommandIsAnsweredWith17) {
  KELLoop9Bit loop("orphan", 1, nullptr, nullptr);
  // With no parent the call returns false, yet the requester is still completed: the callback form
  // through record, the blocking form through its KEL_Return.
  EXPECT_FALSE(loop.Identify(KEL_PriorityNormal, record));
  EXPECT_EQ(waitForResult().Status, KEL_NoDevice);
  KEL_Return r;
  EXPECT_FALSE(loop.EchoOff(&r));
  EXPECT_EQ(r.Status, KEL_NoDevice);
}

TEST(Loop9Bit, LoopCommandsTravelThroughTheControllerToEveryBoard) {
  // Atomic because the test changes it while the peer's handler reads it on another thread.
  std::atomic<bool> answer{true};
  peers::UdpPeer device([&](const Bytes& in) {
    Command c = loopwire::parse(in);
    // 193 is the echo-off command, which stays unanswered even while the device is answering
    // others.
    if (!answer || c.command == 193) return std::vector<Bytes>{};
    return std::vector<Bytes>{loopwire::reply(c, {0x0F})};
  });
  // Long enough that an answer never misses the wait on a loaded machine.
  Controller controller(device.port(), 1000);
  // Two retries allow three sends in total, the figure behind the last count below.
  controller.SetMaxTimeoutRetries(2);
  // The controller owns the loop once it is added, so nothing here deletes it. Its slot, 3, is
  // independent of its loop number, 4.
  auto* loop = new KELLoop9Bit("loop_4", 4, &controller, nullptr);
  ASSERT_TRUE(controller.AddSubDevice(loop, 3));
  ASSERT_TRUE(controller.StartUp());

  KEL_Return r;
  EXPECT_TRUE(loop->Identify(&r));
  EXPECT_EQ(r.Status, None);
  EXPECT_EQ(device.received(), 1);

  // Nobody answers echo-off: sent once, no retry, time-out.
  EXPECT_TRUE(loop->EchoOff(&r));
  EXPECT_EQ(r.Status, KEL_Timeout);
  EXPECT_EQ(r.Message, "Timeout");
  EXPECT_EQ(device.received(), 2);

  // An identify nobody answers is retried.
  answer = false;
  EXPECT_TRUE(loop->Identify(KEL_PriorityHigh, record));
  EXPECT_EQ(waitForResult().Status, KEL_Timeout);
  // Two commands had arrived before; the unanswered identify adds its first send and two retries,
  // 2 + 3 = 5.
  EXPECT_EQ(device.received(), 5);
  controller.Shutdown();
}

TEST(Loop9Bit, LoopCommandBytes) {
  std::mutex m;
  std::vector<Command> seen;
  peers::UdpPeer device([&](const Bytes& in) {
    std::lock_guard<std::mutex> g(m);
    seen.push_back(loopwire::parse(in));
    return std::vector<Bytes>{loopwire::reply(seen.back(), {})};
  });
  Controller controller(device.port(), 500);
  auto* loop = new KELLoop9Bit("loop_1", 1, &controller, nullptr);
  ASSERT_TRUE(controller.AddSubDevice(loop, 0));
  ASSERT_TRUE(controller.StartUp());
  KEL_Return r;
  ASSERT_TRUE(loop->Identify(&r));
  ASSERT_TRUE(loop->EchoOff(&r));
  std::lock_guard<std::mutex> g(m);
  ASSERT_EQ(seen.size(), 2u);
  for (const Command& c : seen) {
    EXPECT_TRUE(c.checksumOk);
    EXPECT_EQ(c.loop, 1);
    // Loop commands use address 31, which lies outside the board slots 0 to 15.
    EXPECT_EQ(c.address, 31);
    EXPECT_EQ(c.senderType, 241) << "the controller is the source";
    EXPECT_EQ(c.payload, (Bytes{0, 0}));
  }
  // The order is fixed because the blocking Identify has its answer before EchoOff is sent.
  EXPECT_EQ(seen[0].command, 194);
  EXPECT_EQ(seen[1].command, 193);
}

TEST(Loop9Bit, CreateFromXMLPlacesBoardsByAddress) {
  BoardLog log;
  FakeBoard::log = &log;
  // A missing name or number, a type of K22 or a board that cannot be made refuses the whole loop,
  // whereas a board that merely has no free slot is dropped and the loop survives. In the last
  // case address 16 is out of range and c finds slot 4 taken by b, which leaves one board.
  struct Case {
    const char* xml;
    bool made;
    int boardsKept;
  } cases[] = {
      {"<loop name='l' number='2'><boards><board name='a' address='3'/>"
       "<board name='b' address='15'/></boards></loop>",
       true, 2},
      {"<loop name='l' number='2'/>", true, 0},
      {"<loop number='2'/>", false, 0},
      {"<loop name='l'/>", false, 0},
      {"<loop name='l' number='2' type='K22'/>", false, 0},
      {"<loop name='l' number='2'><boards><board name='a' address='3'/>"
       "<board name='b' fail='1'/></boards></loop>",
       false, 0},
      // Out of range and a taken slot: both boards are released.
      {"<loop name='l' number='2'><boards><board name='a' address='16'/>"
       "<board name='b' address='4'/><board name='c' address='4'/></boards></loop>",
       true, 1},
  };
  for (const Case& c : cases) {
    // Overwrites the counters in place, so the static pointer stays valid from case to case.
    log = BoardLog{};
    std::unique_ptr<KELLoop9Bit> loop(KELLoop9Bit::CreateFromXML<FakeBoard>(parse(c.xml), nullptr));
    EXPECT_EQ(loop != nullptr, c.made) << c.xml;
    if (loop) {
      EXPECT_EQ(loop->loopNumber(), 2);
      EXPECT_EQ(static_cast<int>(loop->GetBoards<FakeBoard>().size()), c.boardsKept) << c.xml;
    }
    // The boards die with their loop, so it must go before the counts are compared. In the last
    // case three boards were created and three must be gone.
    loop.reset();
    EXPECT_EQ(log.created, log.destroyed) << c.xml << ": nothing left behind";
  }
  FakeBoard::log = nullptr;
}

TEST(Loop9Bit, FindsBoardsBySlotAndName) {
  BoardLog log;
  FakeBoard::log = &log;
  std::unique_ptr<KELLoop9Bit> loop(KELLoop9Bit::CreateFromXML<FakeBoard>(
      parse("<loop name='l' number='1'><boards><board name='a' address='3'/>"
            "<board name='b' address='9'/></boards></loop>"),
      nullptr));
  ASSERT_TRUE(loop);
  // A board filed under another slot is not found by address.
  auto* stray = new FakeBoard("stray", 7, loop.get(), &log);
  ASSERT_TRUE(loop->AddSubDevice(stray, 6));
  EXPECT_STREQ(loop->GetBoard<FakeBoard>(3)->deviceName(), "a");
  EXPECT_STREQ(loop->GetBoard<FakeBoard>(9)->deviceName(), "b");
  // Slot 6 is occupied, but by the board whose address is 7. GetBoards below does count it.
  EXPECT_EQ(loop->GetBoard<FakeBoard>(6), nullptr);
  EXPECT_EQ(loop->GetBoard<FakeBoard>(4), nullptr);
  EXPECT_EQ(loop->GetBoard<FakeBoard>(200), nullptr);
  EXPECT_EQ(loop->GetBoard<FakeBoard>("b"), loop->GetBoard<FakeBoard>(9));
  EXPECT_EQ(loop->GetBoard<FakeBoard>("missing"), nullptr);
  EXPECT_EQ(loop->GetBoards<FakeBoard>().size(), 3u);

  // Boards start once and stop with their loop.
  EXPECT_TRUE(loop->StartUp());
  // A second start succeeds without starting the boards again, so the count stays at one for each
  // of the three.
  EXPECT_TRUE(loop->StartUp());
  EXPECT_EQ(log.started, 3);
  EXPECT_TRUE(loop->Shutdown());
  EXPECT_GE(log.stopped, 3);
  loop.reset();
  EXPECT_EQ(log.destroyed, 3);
  FakeBoard::log = nullptr;
}

TEST(Loop9Bit, WritesItselfIntoItsElement) {
  BoardLog log;
  FakeBoard::log = &log;
  std::unique_ptr<KELLoop9Bit> loop(KELLoop9Bit::CreateFromXML<FakeBoard>(
      parse("<loop name='l7' number='7'><boards><board name='a' address='1'/>"
            "<board name='b' address='2'/></boards></loop>"),
      nullptr));
  ASSERT_TRUE(loop);
  loop->setSynchronizationEnabled(true);
  // Slave mode holds the sync off, yet the element must still say sync='true': the setting that
  // was asked for is saved, not its momentary effect.
  loop->setMasterSlaveMode(KELLoop9Bit::SlaveWithoutEcho);

  XMLNode shallow = XMLNode::createXMLTopNode("loop");
  shallow.addAttribute("name", "old");
  // At level 2 the loop writes its own attributes but no boards; level 3 below includes them.
  loop->toXML(&shallow, 2);
  EXPECT_STREQ(shallow.getAttribute("name"), "l7");
  EXPECT_STREQ(shallow.getAttribute("number"), "7");
  EXPECT_STREQ(shallow.getAttribute("sync"), "true");
  EXPECT_STREQ(shallow.getAttribute("mode"), "slave");
  EXPECT_STREQ(shallow.getAttribute("echo"), "false");
  EXPECT_TRUE(shallow.getChildNode("boards").isEmpty());

  XMLNode deep = XMLNode::parseString(
      "<loop sync='true' mode='slave' echo='true'><boards><board name='b' keep='yes'/></boards>"
      "</loop>");
  loop->setSynchronizationEnabled(false);
  loop->setMasterSlaveMode(KELLoop9Bit::Normal);
  // Settings back at their defaults remove their attributes instead of writing a default value.
  // Board b is matched to its existing element by name, keeping its place and its extra attribute,
  // while a has none and is appended.
  loop->toXML(&deep, 3);
  EXPECT_EQ(deep.getAttribute("sync"), nullptr);
  EXPECT_EQ(deep.getAttribute("mode"), nullptr);
  EXPECT_EQ(deep.getAttribute("echo"), nullptr);
  XMLNode boards = deep.getChildNode("boards");
  ASSERT_EQ(boards.nChildNode("board"), 2);
  EXPECT_STREQ(boards.getChildNode("board", 0).getAttribute("keep"), "yes");
  EXPECT_STREQ(boards.getChildNode("board", 0).getAttribute("written"), "3");
  EXPECT_STREQ(boards.getChildNode("board", 1).getAttribute("name"), "a");
  FakeBoard::log = nullptr;
}

}  // namespace loop9bittest_cpp
