// Start-up, connection and auto-recover, shutdown, identity, XML and creation.

#include <gtest/gtest.h>

#include <cstring>

#include "BoardFixture.h"
#include "KELApplication.h"
#include "KELChannel.h"
#include "StubNode.h"

namespace boardlifecycletest_cpp {

using namespace boardtest;

namespace {

// Keeps the sending order, which the start-up test compares exactly.
std::vector<FakeController::Sent> WithPriority(const std::vector<FakeController::Sent>& sent,
                                               KELMessagePriority priority) {
  std::vector<FakeController::Sent> out;
  for (const auto& s : sent)
    if (s.priority == priority) out.push_back(s);
  return out;
}

// Answers everything but CONNECT while `silent` is set.
FakeBoardDevice::Script IgnoreConnect(std::atomic<bool>& silent) {
  // Returning true without a reply swallows the CONNECT; false lets the fake device answer. The
  // flag is captured by reference, so it must outlive the script.
  return [&silent](FakeBoardDevice&, const KELLoopOutMessage9Bit& c) {
    return silent.load() && c.GetCommand() == KELBoard::CONNECT;
  };
}

}  // namespace

TEST(BoardLifecycleTest, FirstPassSendsOneConnectEvenWithoutAutoRecover) {
  std::atomic<bool> silent{true};  // outlives the rig's device thread
  BoardRig rig;
  // Installed before the board starts, so that the very first CONNECT already goes unanswered.
  rig.device->setScript(IgnoreConnect(silent));
  FakeBoard* board = rig.addBoard(4);
  ASSERT_TRUE(board->StartUp());
  ASSERT_TRUE(rig.controller->waitSent(KELBoard::CONNECT, 1));
  KEL_Return value;
  ASSERT_TRUE(board->GetValue(&value));  // answered after the silent CONNECT
  // The answer to GetValue shows that the board's thread has moved on past the unanswered CONNECT,
  // so a retry made in the meantime would be counted here.
  EXPECT_EQ(rig.controller->countSent(KELBoard::CONNECT), 1u);
  auto sent = rig.controller->sent();
  EXPECT_EQ(sent.front().code, KELBoard::CONNECT);
  EXPECT_EQ(sent.front().priority, KEL_PriorityNormal);
  EXPECT_EQ(board->presets(), 1);  // sent before connecting
  EXPECT_TRUE(board->isRunning());
  EXPECT_TRUE(board->StartUp());  // already running
}

TEST(BoardLifecycleTest, AutoRecoverReconnectsThenRestartsAcquisition) {
  BoardRig rig;
  rig.device->setSilent(true);  // no board on the loop
  FakeBoard* board = rig.addBoard(4);
  // Presets and commands are both sent on the board's thread: stamping each
  // command with the presets so far gives their order.
  rig.controller->stampSent([board] { return board->presets(); });
  ASSERT_TRUE(board->StartUp());
  ASSERT_TRUE(rig.controller->waitSent(KELBoard::CONNECT, 1));
  board->SetAutoRecover(true, 5);
  // The count includes the CONNECT of the first pass, so reaching four takes three more from
  // auto-recover.
  ASSERT_TRUE(rig.controller->waitSent(KELBoard::CONNECT, 4));
  EXPECT_FALSE(board->isConnected());

  // The board comes back: what it receives from its first answered CONNECT on.
  // (Shared with the device thread, which may outlive this scope.)
  struct Received {
    std::mutex mutex;
    std::condition_variable cond;
    // Pairs of command code and payload. The device thread adds them and the test reads them, both
    // under `mutex`.
    std::vector<std::pair<unsigned char, Bytes>> commands;
  };
  auto received = std::make_shared<Received>();
  rig.device->setScript([received](FakeBoardDevice&, const KELLoopOutMessage9Bit& c) {
    KELLoopMessage::Message data = c.GetData();
    {
      std::lock_guard<std::mutex> guard(received->mutex);
      // Recording starts at the first CONNECT and takes everything after it, so older commands
      // that arrive before it are left out.
      if (!received->commands.empty() || c.GetCommand() == KELBoard::CONNECT)
        received->commands.push_back({c.GetCommand(), Bytes(data.data, data.data + data.length)});
    }
    received->cond.notify_all();
    return false;
  });
  // The script goes in before the device is allowed to answer; the other way round, the first
  // answered CONNECT could be missed.
  rig.device->setSilent(false);
  // The predicate reads `commands` without locking, so it depends on WaitFor holding the mutex it
  // is given.
  ASSERT_TRUE(WaitFor(received->mutex, received->cond, [&] {
    for (const auto& r : received->commands)
      if (r.first == KELBoard::INITIATE) return true;
    return false;
  }));
  EXPECT_TRUE(PollFor([&] { return board->isConnected(); }));
  {
    std::lock_guard<std::mutex> guard(received->mutex);
    for (const auto& r : received->commands) {
      if (r.first == KELBoard::INITIATE) {
        EXPECT_EQ(r.second, (Bytes{0, 0, 0, 0}));
      }
    }
  }
  // Presets after the CONNECT reply and again before the INITIATE. Commands
  // sent while the board was away may be answered once it is back, and any
  // answer shows it connected, so the INITIATE may leave before the CONNECT
  // reply is handled: after the last CONNECT comes an INITIATE with a preset
  // of its own, and the presets reach two past that CONNECT.
  auto settled = [&] {
    std::vector<FakeController::Sent> sent = rig.controller->sent();
    // An index equal to the size means that no CONNECT was found. The loop overwrites it at each
    // CONNECT and so ends on the last one.
    size_t connect = sent.size();
    for (size_t i = 0; i < sent.size(); ++i)
      if (sent[i].code == KELBoard::CONNECT) connect = i;
    if (connect == sent.size()) return false;
    bool initiated = false;
    // Starting after the CONNECT keeps i - 1 a valid index. For example, a CONNECT stamped 3
    // followed directly by an INITIATE stamped 4 shows a preset between them; the test then waits
    // until the presets reach 5.
    for (size_t i = connect + 1; i < sent.size(); ++i)
      initiated = initiated ||
                  (sent[i].code == KELBoard::INITIATE && sent[i].stamp > sent[i - 1].stamp);
    return initiated && board->presets() >= sent[connect].stamp + 2;
  };
  // The lambda that builds the message is run only if the check fails, because gtest evaluates the
  // streamed text just for failures.
  EXPECT_TRUE(PollFor(settled)) << [&] {
    std::string text = "sent (command:presets before it):";
    for (const auto& s : rig.controller->sent())
      text += " " + std::to_string(s.code) + ":" + std::to_string(s.stamp);
    return text + ", presets now " + std::to_string(board->presets());
  }();
  board->SetAutoRecover(false, 5);
  // The stamp function holds a raw pointer to the board, so it is taken out before the rig goes.
  rig.controller->stampSent(nullptr);
}

TEST(BoardLifecycleTest, BoardOnThisMachineIsPrimedAtStartUp) {
  BoardRig rig(3, true);
  FakeBoard* board = rig.addBoard(7);
  ASSERT_TRUE(board->StartUp());
  ASSERT_TRUE(rig.controller->waitSent(KELBoard::GETOUTPUT, 1));
  std::vector<unsigned char> codes;
  // The CONNECT goes out with normal priority, as the first test shows, so filtering on high
  // priority leaves the priming commands. Both their set and their order are compared.
  for (const auto& s : WithPriority(rig.controller->sent(), KEL_PriorityHigh))
    codes.push_back(s.code);
  EXPECT_EQ(codes, (std::vector<unsigned char>{242, 247, 248, 251, 246, 249}));
  ASSERT_TRUE(PollFor([&] { return board->isConnected(); }));

  // The configuration record gives the serial number for the XML.
  XMLNode top = XMLNode::createXMLTopNode("board");
  board->toXML(&top, 2);
  // The serial number arrives with a reply from the device, so the export is repeated until it is
  // filled in. A fresh node for each try keeps attributes from piling up.
  ASSERT_TRUE(PollFor([&] {
    top = XMLNode::createXMLTopNode("board");
    board->toXML(&top, 2);
    return top.getAttribute("sn") && top.getAttribute("sn")[0] != 0;
  }));
  EXPECT_STREQ(top.getAttribute("name"), "board");
  EXPECT_STREQ(top.getAttribute("address"), "7");
  EXPECT_EQ(top.nChildNode(), 0);
  // Raw bytes stay printable so that the document parses back.
  std::string text = top.createXMLString(false);
  XMLNode parsed = XMLNode::parseString(text.c_str(), "board");
  ASSERT_FALSE(parsed.isEmpty()) << text;
  // `<` and `&` come back intact after parsing, which shows that they were escaped in the text.
  EXPECT_STREQ(parsed.getAttribute("sn"), "SN0042<&??");

  XMLNode full = XMLNode::createXMLTopNode("board");
  // A level of -1 writes the nested version elements, while the level of 2 used above gave a board
  // element without children.
  board->toXML(&full, -1);
  XMLNode firmware = full.getChildNode("versions").getChildNode("firmware");
  ASSERT_EQ(firmware.nChildNode("firmware"), 2);
  EXPECT_STREQ(firmware.getChildNode("firmware", 0).getAttribute("type"), "pic");
  EXPECT_STREQ(firmware.getChildNode("firmware", 0).getChildNode("version").getText(), "3.7.98");
  EXPECT_STREQ(firmware.getChildNode("firmware", 1).getAttribute("type"), "fpga");
  EXPECT_STREQ(firmware.getChildNode("firmware", 1).getChildNode("version").getText(), "2.4.11");
  EXPECT_STREQ(full.getChildNode("versions")
                   .getChildNode("hardware")
                   .getChildNode("hardware")
                   .getChildNode("version")
                   .getText(),
               "9");
}

TEST(BoardLifecycleTest, FailedPrimingStopsTheThread) {
  BoardRig rig(3, true);
  FakeBoard* board = rig.addBoard(7);
  // Makes the controller turn commands down, so priming fails. StartUp then has to undo its own
  // work: no messaging thread may be left running.
  rig.controller->refuse.store(true);
  EXPECT_FALSE(board->StartUp());
  EXPECT_FALSE(board->isRunning());
  EXPECT_FALSE(board->messagingThreadActive());
  rig.controller->refuse.store(false);
  // A second attempt on the same board has to work, so the failed one must leave nothing that
  // blocks a restart.
  EXPECT_TRUE(board->StartUp());
  EXPECT_TRUE(board->isRunning());
}

TEST(BoardLifecycleTest, ShutdownReleasesAWaitingCallerWithTimeout) {
  BoardRig rig;
  FakeBoard* board = rig.addBoard(4);
  ASSERT_TRUE(board->StartUp());
  ASSERT_TRUE(PollFor([&] { return board->isConnected(); }));
  rig.device->setSilent(true);
  KEL_Return result;
  std::atomic<bool> returned{false};
  // Starts as true so that a false can only come from GetValue. It needs no atomic because it is
  // read after the join.
  bool answer = true;
  std::thread caller([&] {
    answer = board->GetValue(&result);
    returned.store(true);
  });
  // Shutting down before the request is out would not test a waiting caller, so the test first
  // sees GETVALUE leave. The silent device then guarantees that no reply ends the wait.
  ASSERT_TRUE(rig.controller->waitSent(KELBoard::GETVALUE, 1));
  board->Shutdown();
  caller.join();
  EXPECT_FALSE(answer);
  EXPECT_EQ(result.Status, KEL_Timeout);
}

// Starts at -1 to tell "callback not run yet" from a reported status.
std::atomic<int> g_dropped{-1};
void Dropped(KEL_Return result) { g_dropped.store(result.Status); }

TEST(BoardLifecycleTest, RepliesLeftInTheQueueCompleteWithTimeout) {
  BoardRig rig;
  FakeBoard* board = rig.addBoard(4);  // never started: nothing takes its replies
  ASSERT_TRUE(board->GetValue(KEL_PriorityNormal, &Dropped));
  // Waits until the reply is really in the board's queue. The check after it shows that queuing
  // alone does not complete the request.
  ASSERT_TRUE(PollFor([&] { return board->InMessagePeek() != nullptr; }));
  EXPECT_EQ(g_dropped.load(), -1);
  // Shutdown completes what is queued before it returns, even on a board that was never started,
  // so the status can be checked right away without polling.
  board->Shutdown();
  EXPECT_EQ(g_dropped.load(), KEL_Timeout);
}

TEST(BoardLifecycleTest, IdentityAndComparison) {
  BoardRig rig(3);
  FakeBoard* board = rig.addBoard(5);
  DeviceID id = board->deviceID();
  EXPECT_EQ(id.type, FakeBoard::kType);
  EXPECT_EQ(id.loopNumber, 3u);
  EXPECT_EQ(id.address, 5u);
  // Loop number 0 matches a board on any loop, here one on loop 3. A non-zero loop number has to
  // agree, as the case with 4 shows.
  EXPECT_TRUE(*board == (DeviceID{FakeBoard::kType, 0, 5}));
  EXPECT_TRUE(*board == (DeviceID{FakeBoard::kType, 3, 5}));
  EXPECT_FALSE(*board == (DeviceID{FakeBoard::kType, 4, 5}));
  EXPECT_FALSE(*board == (DeviceID{FakeBoard::kType, 3, 6}));
  EXPECT_FALSE(*board == (DeviceID{KEL_Q24, 3, 5}));
  EXPECT_TRUE(*board != (DeviceID{KEL_Q24, 3, 5}));
  EXPECT_EQ(board->VerifyBoardVersion(), KEL_VersionNoFilter);  // no CONNECT reply yet
  EXPECT_FALSE(board->isMeasuring());
  EXPECT_EQ(board->dataByType(nullptr, nullptr), KEL_NotSupported);
}

namespace {

// Keeps the data types in order of arrival and the last status, so a test can check both the
// number of updates and their sequence.
struct CountingApplication : KELApplication {
  std::vector<KEL_DataTypes> updates;
  uint32_t status = 0;
  bool ProcessUpdates(KEL_Return* record) override {
    updates.push_back(record->DataType);
    return true;
  }
  bool ProcessStatus(DeviceStatus s) override {
    status = s.status;
    return true;
  }
};

}  // namespace

TEST(BoardLifecycleTest, NetworkedUpdateReachesTheSubscriberAndTheStatus) {
  BoardRig rig;
  FakeBoard* board = rig.addBoard(4);
  CountingApplication application;
  board->setApplicationSubscriber(&application);
  DeviceData items[2];
  items[0].type = KEL_DataFloat;
  items[1].type = KEL_DataULong;
  DeviceMessage message;
  message.status.status = 0x0101;  // connected, in the low byte
  // Has to agree with the length of `items`, since the message carries a bare pointer to the
  // array.
  message.dataCount = 2;
  message.data = items;
  board->ProcessRPCUpdateMessage(&message);
  // The board was never started and saw no CONNECT reply, so the connected state comes from the
  // message's status alone.
  EXPECT_TRUE(board->isConnected());
  EXPECT_EQ(application.status, 0x0101u);
  EXPECT_EQ(application.updates, (std::vector<KEL_DataTypes>{KEL_DataFloat, KEL_DataULong}));
  // A null message is accepted and has no effect that the test needs to undo.
  board->ProcessRPCUpdateMessage(nullptr);
  // `application` is declared after the rig and so is destroyed first; clearing the subscriber
  // keeps the board from holding a dangling pointer.
  board->setApplicationSubscriber(nullptr);

  // Unbuffered boards keep the controller's data-available flag as it comes.
  EXPECT_FALSE(board->GetDataAvailable());
  board->SetDataAvailable(true);
  EXPECT_TRUE(board->GetDataAvailable());
  board->SetDataAvailable(false);
  EXPECT_FALSE(board->GetDataAvailable());
}

// ------------------------------------------------------------------ creation

namespace {

double g_configured = -1;
// Runs while a FAKE board is being created and stores the parsed setting where the test can see
// it. "2.5x" gives 2.5, because reading stops at the first character that is not part of the
// number.
void ConfigureFake(KELBoard*, const XMLNode& element) {
  g_configured = KELBoard::LeadingFloat(element.getAttribute("ramp_rate"));
}

KELBoard_Sim* SimulateFake(KELBoard* board) { return new KELBoard_Sim(board); }

// The same fake board under the type KEL_L3, so creation by device ID and by identity can be
// tested without the real model.
class L3Stand : public FakeBoard {
 public:
  L3Stand(const char* name, unsigned char address, KELHardware* parent)
      : FakeBoard(name, address, parent, KEL_L3) {}
};

std::atomic<int> g_networkedXml{0};
std::atomic<int> g_networkedId{0};
// The two factories differ in their counters, which tell a test which route was taken and how
// often. The caller owns the returned node.
KELHardware* NetworkedFromXML(const XMLNode& element, KELHardware* parent) {
  g_networkedXml.fetch_add(1);
  return new StubNode(element.getAttribute("name"), KEL_RPCHost, parent);
}
KELHardware* NetworkedFromID(const DeviceID&, KELHardware* parent) {
  g_networkedId.fetch_add(1);
  return new StubNode("net", KEL_RPCHost, parent);
}

}  // namespace

// Ties the XML type name and the numeric type to the class, so boards can be created either way.
// The two functions are the hooks for settings and for the simulator.
KEL_REGISTER_BOARD_MODEL(FakeBoard, "FAKE", FakeBoard::kType, &ConfigureFake, &SimulateFake)
// A stand-in wherever the real model is not linked in (registration then fails quietly).
KEL_REGISTER_BOARD_MODEL(L3Stand, "L3", KEL_L3, nullptr, nullptr)

TEST(BoardCreationTest, FromXML) {
  StubNode controller("controller", KEL_RPCHost);
  StubNode loop("loop", KEL_RPCHost, &controller);
  struct Case {
    const char* xml;
    bool created;
    unsigned address;
  };
  // The address is read from its leading digits and cut to one byte: 261 becomes 261 - 256 = 5,
  // "12abc" becomes 12 and "x" becomes 0. An absent address is different from an unreadable one,
  // as no board is made then.
  const Case cases[] = {
      {"<board type='FAKE' name='b1' address='261'/>", true, 5},
      {"<board type='FAKE' name='b1' address='12abc'/>", true, 12},
      {"<board type='FAKE' name='b1' address='x'/>", true, 0},
      {"<board type='FAKE' name='b1'/>", false, 0},
      {"<board type='FAKE' address='1'/>", false, 0},
      {"<board name='b1' address='1'/>", false, 0},
      {"<board type='fake' name='b1' address='1'/>", false, 0},  // names compare exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xml);
    XMLNode element = XMLNode::parseString(c.xml, "board");
    // The parent is set to the loop, but the test owns the board and deletes it at the end of each
    // round.
    std::unique_ptr<KELHardware> board(KELBoard::CreateBoardFromXML(element, &loop));
    ASSERT_EQ(board != nullptr, c.created);
    if (!board) continue;
    EXPECT_EQ(static_cast<KELBoard*>(board.get())->address(), c.address);
    EXPECT_STREQ(board->deviceName(), "b1");
    EXPECT_EQ(board->parent(), &loop);
  }

  // Model settings and the simulator, which needs the controller to be this machine.
  XMLNode element =
      XMLNode::parseString("<board type='FAKE' name='b2' address='3' ramp_rate='2.5x'/>", "board");
  std::unique_ptr<KELHardware> plain(KELBoard::CreateBoardFromXML(element, &loop));
  EXPECT_EQ(g_configured, 2.5);
  EXPECT_EQ(static_cast<KELBoard*>(plain.get())->simulator(), nullptr);
  // The loop hangs below this controller, so changing the flag here is enough for the same element
  // to yield a board with a simulator.
  controller.setThisDevice(true);
  std::unique_ptr<KELHardware> simulated(KELBoard::CreateBoardFromXML(element, &loop));
  KELBoard_Sim* sim = static_cast<KELBoard*>(simulated.get())->simulator();
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(sim->board(), simulated.get());

  // Other types belong to the networked devices.
  XMLNode networked = XMLNode::parseString("<board type='K93' name='n1' address='1'/>", "board");
  KELBoard::SetNetworkedDeviceFactory({nullptr, nullptr});  // the library installs its own
  EXPECT_EQ(KELBoard::CreateBoardFromXML(networked, &loop), nullptr);  // no factory installed
  KELBoard::SetNetworkedDeviceFactory({&NetworkedFromXML, &NetworkedFromID});
  std::unique_ptr<KELHardware> device(KELBoard::CreateBoardFromXML(networked, &loop));
  ASSERT_NE(device, nullptr);
  EXPECT_STREQ(device->deviceName(), "n1");
  // The attempt without a factory is not counted, so exactly one call is expected.
  EXPECT_EQ(g_networkedXml.load(), 1);
  // The factory setting is shared by the whole program, so it is cleared for the tests that
  // follow.
  KELBoard::SetNetworkedDeviceFactory({nullptr, nullptr});
}

TEST(BoardCreationTest, FromDeviceIDAndIdentity) {
  StubNode loop("loop", KEL_RPCHost);
  KELBoard::SetNetworkedDeviceFactory({&NetworkedFromXML, &NetworkedFromID});
  std::unique_ptr<KELHardware> board(KELBoard::CreateBoardFromDeviceID({KEL_L3, 3, 4}, &loop));
  ASSERT_NE(board, nullptr);
  // An ID carries no name, so one is built from the model name and the address: "L3" and 4 give
  // "L3_4".
  EXPECT_STREQ(board->deviceName(), "L3_4");
  EXPECT_EQ(board->deviceType(), KEL_L3);
  EXPECT_EQ(static_cast<KELBoard*>(board.get())->address(), 4);
  EXPECT_EQ(static_cast<KELBoard*>(board.get())->simulator(), nullptr);

  // No board comes back for this type, although a networked factory is installed at this point.
  EXPECT_EQ(KELBoard::CreateBoardFromDeviceID({KEL_W41, 1, 1}, &loop), nullptr);
  // The counter is global and may already have been raised, so the test compares against its value
  // at this point.
  int before = g_networkedId.load();
  std::unique_ptr<KELHardware> networked(KELBoard::CreateBoardFromDeviceID({KEL_K93, 0, 9}, &loop));
  EXPECT_NE(networked, nullptr);
  EXPECT_EQ(g_networkedId.load(), before + 1);
  // A loop-board type without a linked model is never handed to the networked devices.
  if (!KELBoard::FindModel(KEL_Q13)) {
    EXPECT_EQ(KELBoard::CreateBoardFromDeviceID({KEL_Q13, 0, 2}, &loop), nullptr);
    EXPECT_EQ(g_networkedId.load(), before + 1);
  }

  // The type field is 0 here, so the type has to come from the rest of the record: this one, with
  // 0xD0, is expected to become a KEL_L3 at address 4.
  KELBoard::KEL_BoardIdentity legacy{4, 0xD0, 0, {0, 0}};
  std::unique_ptr<KELHardware> fromLegacy(KELBoard::CreateBoardFromIdentity(legacy, &loop));
  ASSERT_NE(fromLegacy, nullptr);
  EXPECT_EQ(fromLegacy->deviceType(), KEL_L3);
  EXPECT_STREQ(fromLegacy->deviceName(), "L3_4");
  // Here the type field is filled in and the board gets that type, at address 6.
  KELBoard::KEL_BoardIdentity current{6, 0x50, KEL_L3, {0, 0}};
  std::unique_ptr<KELHardware> fromCurrent(KELBoard::CreateBoardFromIdentity(current, &loop));
  ASSERT_NE(fromCurrent, nullptr);
  EXPECT_EQ(fromCurrent->deviceType(), KEL_L3);
  EXPECT_EQ(static_cast<KELBoard*>(fromCurrent.get())->address(), 6);
  KELBoard::SetNetworkedDeviceFactory({nullptr, nullptr});
}

// ------------------------------------------------------------------ channels

namespace {

class FakeChannel : public KELBoardChannel {
 public:
  FakeChannel(const char* name, const char* wire) : KELBoardChannel(name, wire) {}
  // Takes the direction from the wire name: "analog_in_1" is an input and "analog_out_1" an
  // output. A name with neither part, such as "analog", throws a C string, which the last check of
  // the channel test depends on.
  void ResolveDataTypeAndDirection() override {
    setDataType(KEL_ChannelAnalog);
    if (std::strstr(GetWireName(), "_in_"))
      setDataDirection(KEL_ChannelIn);
    else if (std::strstr(GetWireName(), "_out_"))
      setDataDirection(KEL_ChannelOut);
    else
      throw "Invalid wire assignment in FAKE channel";
  }
  bool SetValue(const KELChannelData&) override { return false; }
};

KELChannel* MakeFakeChannel(const char* name, const char* wire) {
  return new FakeChannel(name, wire);
}

}  // namespace

TEST(BoardChannelsTest, ChannelsComeFromTheBoardElementAndHearItsUpdates) {
  // Has to be registered before the element is read, because the channels are made while the board
  // is being created.
  KELChannel::RegisterChannelFactory(FakeBoard::kType, &MakeFakeChannel);
  BoardRig rig(3);
  XMLNode element = XMLNode::parseString(
      "<board type='FAKE' name='withChannels' address='9'><channels>"
      "<channel name='current' wire='analog_in_1'/><channel name='setpoint' wire='analog_out_1'/>"
      "</channels></board>",
      "board");
  KELHardware* node = KELBoard::CreateBoardFromXML(element, rig.loop);
  ASSERT_NE(node, nullptr);
  // The address given to the loop must be the one in the element, since the device messages below
  // are sent to 9.
  ASSERT_TRUE(rig.loop->AddSubDevice(node, 9));
  // The cast is valid because the element's type, FAKE, is registered for FakeBoard.
  auto* board = static_cast<FakeBoard*>(node);
  std::vector<KELChannel*> channels = KELChannel::GetKELChannelCollection(board);
  ASSERT_EQ(channels.size(), 2u);
  ASSERT_TRUE(board->StartUp());
  ASSERT_TRUE(PollFor([&] { return board->isConnected(); }));
  // Passing true reads the count and resets it, which discards anything counted during start-up.
  // Passing false just reads, so the polls below do not use up the notice they wait for.
  channels[0]->GetNewValueCount(true);
  channels[1]->GetNewValueCount(true);

  // The board's thread tells the channels after it released the waiting
  // update: wait for the notice, then check that it went to one side only.
  rig.device->push(AsyncFastUpdate, 9, true, Bytes{1, 0, 0, 0});
  ASSERT_TRUE(rig.controller->waitFastResults(1));
  ASSERT_TRUE(PollFor([&] { return channels[0]->GetNewValueCount(false) >= 1; }));
  EXPECT_EQ(channels[0]->GetNewValueCount(true), 1);
  EXPECT_EQ(channels[1]->GetNewValueCount(true), 0);
  rig.device->push(AsyncFastUpdate, 9, false, Bytes{2, 0, 0, 0});
  ASSERT_TRUE(rig.controller->waitFastResults(2));
  ASSERT_TRUE(PollFor([&] { return channels[1]->GetNewValueCount(false) >= 1; }));
  // Still zero after the reset above, so the output block was not announced to the input channel.
  EXPECT_EQ(channels[0]->GetNewValueCount(true), 0);
  EXPECT_EQ(channels[1]->GetNewValueCount(true), 1);

  XMLNode written = XMLNode::createXMLTopNode("board");
  board->toXML(&written, -1);
  XMLNode list = written.getChildNode("channels");
  ASSERT_EQ(list.nChildNode("channel"), 2);
  EXPECT_STREQ(list.getChildNode("channel", 0).getAttribute("name"), "current");
  EXPECT_STREQ(list.getChildNode("channel", 1).getAttribute("wire"), "analog_out_1");

  // A wire the model refuses fails the whole board, leaving nothing behind.
  XMLNode bad = XMLNode::parseString(
      "<board type='FAKE' name='bad' address='10'><channels>"
      "<channel name='x' wire='analog'/></channels></board>",
      "board");
  // The exception from ResolveDataTypeAndDirection passes through the creation call unchanged,
  // hence the check for const char*.
  EXPECT_THROW(KELBoard::CreateBoardFromXML(bad, rig.loop), const char*);
  // The channel factory is also global; removing it keeps later FAKE boards from making these
  // channels.
  KELChannel::RegisterChannelFactory(FakeBoard::kType, nullptr);
}

}  // namespace boardlifecycletest_cpp
