// The Ethernet loop controller: creation from XML, its own commands on the
// wire, routing by message type, busy re-queueing, the broadcast exchange.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "NetNamespace.h"
#include "Peers.h"
#include "ControllerSupport.h"
#include "K22.h"
#include "KELLoop9Bit.h"
#include "XMLNode.h"

namespace loopcontrollertest_cpp {

using ctltest::Recorder;
using ctltest::Rig;
using fakek22::Bytes;
using fakek22::Command;

namespace {

// Filled from callbacks and shared by the tests of this file, so a test that reads it clears it
// first; otherwise it would pick up a result left by an earlier one.
Recorder<KEL_Return> s_results;
void recordResult(KEL_Return r) { s_results.add(r); }

// The 13 configuration bytes are valid only during the callback.
Recorder<Bytes> s_configuration;
// Copies the bytes while they are still valid, then appends data type and status. A good reply
// therefore gives 13 + 2 = 15 bytes, and one without data just 2, so a single comparison covers
// data, type and status.
void recordConfiguration(KEL_Return r) {
  const auto* data = static_cast<const unsigned char*>(r.Data);
  Bytes copy;
  if (data) copy.assign(data, data + 13);
  copy.push_back(static_cast<uint8_t>(r.DataType));
  copy.push_back(static_cast<uint8_t>(r.Status));
  s_configuration.add(copy);
}

// The caller owns the controller. XML that the factory refuses comes back as an empty pointer,
// which the tests use as the sign of refusal.
std::unique_ptr<KELLoopController> fromXML(const std::string& xml) {
  return std::unique_ptr<KELLoopController>(
      KELLoopController::CreateFromXML(XMLNode::parseString(xml.c_str())));
}

// Stands in for a device behind a controller and keeps what is forwarded to it, so that a test can
// tell forwarded settings from those the controller keeps.
class Observer : public ISupportAsyncMessage {
 public:
  unsigned short port = 0;
  unsigned rate = 0;
  // Both start at -1, a value no test sets, so a -1 read later proves that the setter was not
  // called.
  int timeout = -1, buffer = -1;
  void SetAsynchronousPort(unsigned short p) override { port = p; }
  unsigned short GetAsynchronousPort() override { return port; }
  void SetAsynchronousUpdateRate(unsigned r) override { rate = r; }
  unsigned GetAsynchronousUpdateRate() override { return rate; }
  void SetAsynchronousTimeout(int t) override { timeout = t; }
  void SetAsynchronousBufferSize(int b) override { buffer = b; }
  KEL_Error ProcessAsynchronousMessage(unsigned char*, unsigned) override { return None; }
  void SetAsynchronousPassthrough(ISupportAsyncMessage*) override {}
  ISupportAsyncMessage* GetAsynchronousPassthrough() override { return nullptr; }
};

}  // namespace

// A model is its files and a registration line; this one makes a K22 of type
// 243 under a name no shipped model uses, and takes texts containing "_TSTCTL".
KEL_REGISTER_LOOP_CONTROLLER(K22, "TSTCTL", KEL_K22_N7, "_TSTCTL")

TEST(LoopControllerXML, ModelsComeFromTheRegistry) {
  EXPECT_FALSE(KELLoopController::RegisterModel(
      KELLoopControllerModel{"K22", KEL_K22_N7,
                             [](const char*, KELDeviceTypes, KELDataStream*) {
                               // The factory yields no controller. The registration is expected to
                               // fail on the name "K22" alone, so this entry must not replace the
                               // existing one.
                               return static_cast<KELLoopController*>(nullptr);
                             },
                             nullptr}))
      << "a taken name is refused";
  const std::string head = "<loopcontroller name='c' ip='127.0.0.1' port='5000' ";
  // "TSTCTL" is the registered name itself; "x_TSTCTL" is found only because it contains the
  // registered text "_TSTCTL".
  for (const char* type : {"TSTCTL", "x_TSTCTL"}) {
    auto controller = fromXML(head + "type='" + type + "'/>");
    ASSERT_TRUE(controller) << type;
    EXPECT_EQ(controller->deviceType(), KEL_K22_N7) << type;
  }
  // A text holding both "_K22" and "_TSTCTL" goes to the rule registered
  // first: the library's own, before this program's.
  const KELLoopControllerModel* both = KELLoopController::FindModel("x_K22_TSTCTL");
  ASSERT_NE(both, nullptr);
  EXPECT_STREQ(both->name, "K22");
  // Lookup is case-sensitive: the lower-case text matches neither the name nor the contained text.
  EXPECT_EQ(KELLoopController::FindModel("tstctl"), nullptr);
}

TEST(LoopControllerXML, ModelsAttributesAndLoops) {
  // Holds the required attributes except the type, so most rows differ only in the type and the
  // loops they add. The rows that drop name, ip, port or type spell out their own element.
  const std::string head = "<loopcontroller name='c' ip='127.0.0.1' port='5000' ";
  struct Case {
    // A row is refused as a whole: one loop with number 0 or 11, with no number, or with an
    // unknown type means no controller, not a controller without that loop.
    std::string xml;
    KELDeviceTypes type;  // unknown: no controller
  } cases[] = {
      {head + "type='K22'/>", KEL_K22},
      {head + "type='K22_V8U8'/>", KEL_K22_V8U8},
      {head + "type='K22_N7'/>", KEL_K22_N7},
      {head + "type='beamline_K22_x'/>", KEL_K22},
      {head + "type='K22_GC'/>", KEL_DeviceUnknown},
      {head + "type='k22'/>", KEL_DeviceUnknown},
      {head + "type='K6'/>", KEL_DeviceUnknown},
      {"<loopcontroller type='K22' ip='127.0.0.1' port='5000'/>", KEL_DeviceUnknown},
      {"<loopcontroller type='K22' name='c' port='5000'/>", KEL_DeviceUnknown},
      {"<loopcontroller type='K22' name='c' ip='127.0.0.1'/>", KEL_DeviceUnknown},
      {"<loopcontroller name='c' ip='127.0.0.1' port='5000'/>", KEL_DeviceUnknown},
      {head + "type='K22'><loops><loop name='a' number='1'/><loop name='b' number='10'/>"
              "</loops></loopcontroller>",
       KEL_K22},
      {head + "type='K22'><loops><loop name='a' number='11'/></loops></loopcontroller>",
       KEL_DeviceUnknown},
      {head + "type='K22'><loops><loop name='a' number='0'/></loops></loopcontroller>",
       KEL_DeviceUnknown},
      {head + "type='K22'><loops><loop name='a'/></loops></loopcontroller>", KEL_DeviceUnknown},
      {head + "type='K22'><loops><loop name='a' number='2' type='x'/></loops></loopcontroller>",
       KEL_DeviceUnknown},
  };
  for (const Case& c : cases) {
    auto controller = fromXML(c.xml);
    // KEL_DeviceUnknown in the table stands for "must be refused", so there is no object to look
    // at and the remaining checks are skipped.
    if (c.type == KEL_DeviceUnknown) {
      EXPECT_FALSE(controller) << c.xml;
      continue;
    }
    ASSERT_TRUE(controller) << c.xml;
    EXPECT_EQ(controller->deviceType(), c.type) << c.xml;
    // The count is the fixed capacity of 10, not the number of loops in the XML: rows with no
    // loops and the row with two give the same value.
    EXPECT_EQ(controller->GetNumberOfLoops(), 10);
    EXPECT_EQ(controller->GetPort(), 5000);
    EXPECT_EQ(controller->IPAddress(), inet_addr("127.0.0.1"));
    // Loop 0 is the controller itself; real loops are numbered from 1 to 10.
    EXPECT_EQ(controller->GetLoop(0), controller.get());
    DeviceID id = controller->deviceID();
    EXPECT_EQ(id.type, c.type);
    // Comparison covers more than the type: the same type with 1 instead of 0 in the second place
    // is a different device.
    EXPECT_TRUE(*controller == (DeviceID{c.type, 0, 0}));
    EXPECT_FALSE(*controller == (DeviceID{c.type, 1, 0}));
  }

  // Unlike a number out of range, a repeated number does not refuse the XML. The controller is
  // built and the first loop 1 keeps its place.
  auto loops = fromXML(head +
                       "type='K22'><loops><loop name='a' number='1'/><loop name='b' number='10'/>"
                       "<loop name='dup' number='1'/></loops></loopcontroller>");
  ASSERT_TRUE(loops);
  ASSERT_TRUE(loops->GetLoop(1));
  EXPECT_STREQ(loops->GetLoop(1)->deviceName(), "a") << "a second loop 1 stays unplaced";
  EXPECT_STREQ(loops->GetLoop(10)->deviceName(), "b");
  // A valid number without a loop (2) and a number beyond the capacity (11) both give null, so
  // callers have to check the result in either case.
  EXPECT_EQ(loops->GetLoop(2), nullptr);
  EXPECT_EQ(loops->GetLoop(11), nullptr);
  // Board lookup also answers null, both under loop 0, which is the controller, and under the
  // existing loop 1 when it has no such board.
  EXPECT_EQ(loops->GetBoard(0, 0), nullptr);
  EXPECT_EQ(loops->GetBoard(1, 3), nullptr);
}

TEST(LoopControllerXML, OptionalSettings) {
  auto c = fromXML(
      "<loopcontroller type='K22' name='c' ip='127.0.0.1' port='5000' retry='2' "
      "updateRate='5' updatePort='45678' timeout='70' localhost='10'/>");
  ASSERT_TRUE(c);
  auto* k22 = dynamic_cast<K22*>(c.get());
  ASSERT_TRUE(k22);
  // The attribute counts repeats after the first send: retry='2' makes 1 + 2 = 3 attempts.
  EXPECT_EQ(k22->GetAttempts(), 3u);
  EXPECT_EQ(k22->GetAsynchronousUpdateRate(), 5u);
  EXPECT_EQ(k22->GetAsynchronousPort(), 45678);
  EXPECT_EQ(k22->GetStream()->GetTimeout(), 70);
  EXPECT_TRUE(k22->isThisDevice()) << "\"10\" contains a 1";

  auto plain = fromXML(
      "<loopcontroller type='K22' name='c' ip='127.0.0.1' port='5000' "
      "localhost='no'/>");
  ASSERT_TRUE(plain);
  // Only a text containing a 1 marks the controller as this device, so "no" leaves the flag off.
  EXPECT_FALSE(plain->isThisDevice());
  // Without an updateRate attribute the rate stays 0.
  EXPECT_EQ(dynamic_cast<K22*>(plain.get())->GetAsynchronousUpdateRate(), 0u);
}

TEST(LoopControllerXML, WritesNameAddressAndLoopsByLevel) {
  auto c = fromXML(
      "<loopcontroller type='K22' name='ctl' ip='10.1.2.3' port='5000'><loops>"
      "<loop name='a' number='2'/><loop name='b' number='7'/></loops></loopcontroller>");
  ASSERT_TRUE(c);
  // Name and address are written at each of the three levels, while the loops appear only from
  // level 2.
  for (int level : {0, 1, 2}) {
    XMLNode root = XMLNode::createXMLTopNode("loopcontroller");
    c->toXML(&root, level);
    EXPECT_STREQ(root.getAttribute("name"), "ctl");
    EXPECT_STREQ(root.getAttribute("ip"), "10.1.2.3");
    XMLNode loops = root.getChildNode("loops");
    if (level < 2) {
      EXPECT_TRUE(loops.isEmpty()) << level;
    } else {
      ASSERT_FALSE(loops.isEmpty());
      ASSERT_EQ(loops.nChildNode("loop"), 2);
      EXPECT_STREQ(loops.getChildNode("loop", 0).getAttribute("name"), "a");
      // Loops are written in ascending order here, and the number attribute holds the loop's own
      // number: the second entry is loop 7, not 2.
      EXPECT_STREQ(loops.getChildNode("loop", 1).getAttribute("number"), "7");
    }
  }
}

TEST(K22Construction, TypesAndPassthrough) {
  // The constructor checks the type and throws. A number outside the K22 models and the named type
  // KEL_K22_GC are both turned down.
  EXPECT_THROW(K22("x", static_cast<KELDeviceTypes>(244)), std::exception);
  EXPECT_THROW(K22("x", KEL_K22_GC, new UDPSocket("127.0.0.1", 9)), std::exception);
  K22 n7("n7", KEL_K22_N7, new UDPSocket("127.0.0.1", 4000));
  EXPECT_EQ(n7.deviceType(), KEL_K22_N7);
  // A controller can exist without a stream; address and port then read as 0.
  K22 bare("bare");
  EXPECT_EQ(bare.IPAddress(), 0u);
  EXPECT_EQ(bare.GetPort(), 0);

  K22 k22("k22", new UDPSocket("127.0.0.1", 4000));
  k22.SetAsynchronousPort(41000);
  k22.SetAsynchronousUpdateRate(3);
  Observer observer;
  // Attaching an observer hands it the current port and rate at once, so it does not matter that
  // they were set before it was attached.
  k22.SetAsynchronousPassthrough(&observer);
  EXPECT_EQ(observer.port, 41000);
  EXPECT_EQ(observer.rate, 3u);
  // Later changes of port and rate are forwarded too, which is why the values differ from the
  // first pair.
  k22.SetAsynchronousPort(41020);
  k22.SetAsynchronousUpdateRate(4);
  k22.SetAsynchronousTimeout(12);
  k22.SetAsynchronousBufferSize(1000);
  EXPECT_EQ(observer.port, 41020);
  EXPECT_EQ(observer.rate, 4u);
  EXPECT_EQ(observer.timeout, -1) << "time-out and buffer size stay the controller's";
  EXPECT_EQ(observer.buffer, -1);
  EXPECT_EQ(k22.GetAsynchronousPassthrough(), &observer);
  k22.SetAsynchronousPort(0);
  EXPECT_GE(k22.GetAsynchronousPort(), 40020) << "0 draws a port";
}

TEST(LoopControllerCommands, BytesOnTheWire) {
  Rig rig(0);
  ASSERT_TRUE(rig.k22->StartUp());
  K22& k = *rig.k22;
  const unsigned char ip[4] = {192, 168, 1, 7};
  const unsigned char serial[10] = {'S', 'N', '0', '1', '2', '3', '4', '5', '6', '7'};
  // Blocking and asynchronous calls share one signature. The asynchronous rows ignore the
  // KEL_Return they are given, and their result arrives through recordResult instead.
  struct Case {
    const char* name;
    std::function<bool(KEL_Return*)> send;
    uint8_t command;
    Bytes payload;
  } cases[] = {
      {"Identify", [&](KEL_Return* r) { return k.Identify(r); }, 240, {0, 0}},
      {"Reset", [&](KEL_Return* r) { return k.Reset(r); }, 242, {0, 0}},
      {"SetIpAddress", [&](KEL_Return* r) { return k.SetIpAddress(ip, r); }, 245,
       Bytes(ip, ip + 4)},
      {"SetSerialNumber", [&](KEL_Return* r) { return k.SetSerialNumber(serial, r); }, 246,
       Bytes(serial, serial + 10)},
      {"async Identify",
       [&](KEL_Return*) { return k.Identify(KEL_PriorityLow, recordResult); },
       240,
       {0, 0}},
      {"async SetSerialNumber",
       [&](KEL_Return*) { return k.SetSerialNumber(serial, KEL_PriorityNormal, recordResult); },
       246, Bytes(serial, serial + 10)},
  };
  for (const Case& c : cases) {
    s_results.clear();
    // The fake keeps the commands of earlier rows, so the row is checked by growth: exactly one
    // more command than before.
    size_t before = rig.fake.commands().size();
    KEL_Return r;
    ASSERT_TRUE(c.send(&r)) << c.name;
    // A name that starts with "async" marks a row whose result must be awaited. Its r is still
    // untouched at this point and is replaced by what the callback received.
    if (std::string(c.name).rfind("async", 0) == 0) r = s_results.waitForAny();
    EXPECT_EQ(r.Status, None) << c.name;
    EXPECT_EQ(r.Source, rig.k22.get()) << c.name;
    std::vector<Command> seen = rig.fake.commands();
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    const Command& sent = seen.back();
    EXPECT_TRUE(sent.checksumOk) << c.name;
    // Loop 0 and address 0 direct a command to the controller itself rather than to a board.
    EXPECT_EQ(sent.loop, 0) << c.name;
    EXPECT_EQ(sent.address, 0) << c.name;
    EXPECT_EQ(sent.command, c.command) << c.name;
    EXPECT_EQ(sent.senderType, 241) << c.name;
    EXPECT_EQ(sent.payload, c.payload) << c.name;
  }
}

TEST(LoopControllerCommands, ConnectStoresTheRecordAndRefusesOtherLengths) {
  Rig rig(0);
  ASSERT_TRUE(rig.k22->StartUp());
  unsigned char record[8];
  // Before the first successful Connect there is no record to hand out, and the version check
  // reports that no filter applies.
  EXPECT_FALSE(rig.k22->GetConnectRecord(record));
  EXPECT_EQ(rig.k22->VerifyLoopControllerVersion(), KEL_VersionNoFilter);

  rig.fake.setConnectRecord({0, 3, 2, 7, 1, 0, 9, 0, 5});  // 9 bytes
  unsigned char buffer[8] = {};
  // The caller supplies the buffer through the KEL_Return, and the blocking call writes the 8-byte
  // record into it.
  KEL_Return r(buffer, KEL_DataNone, None);
  // True means the exchange took place, not that it succeeded. A reply of the wrong length shows
  // only in Status, so callers must look at both.
  EXPECT_TRUE(rig.k22->Connect(&r));
  EXPECT_EQ(r.Status, KEL_CorruptMessage);
  // The refused 9-byte reply must not be stored, not even its first 8 bytes.
  EXPECT_FALSE(rig.k22->GetConnectRecord(record));

  const Bytes good{0xA0, 3, 2, 7, 1, 0xA5, 9, 0xA7};
  rig.fake.setConnectRecord(good);
  KEL_Return ok(buffer, KEL_DataNone, None);
  EXPECT_TRUE(rig.k22->Connect(&ok));
  EXPECT_EQ(ok.Status, None);
  EXPECT_EQ(ok.DataType, KELLoopController::kConnectDataType);
  EXPECT_EQ(Bytes(buffer, buffer + 8), good);
  EXPECT_TRUE(rig.k22->GetConnectRecord(record));
  EXPECT_EQ(Bytes(record, record + 8), good);
  // One command for each of the two blocking calls: the corrupt reply to the first caused no
  // repeat.
  EXPECT_EQ(rig.fake.countOf(241), 2u);

  // Async: the callback receives the stored record.
  s_results.clear();
  ASSERT_TRUE(rig.k22->Connect(KEL_PriorityNormal, recordResult));
  KEL_Return cb = s_results.waitForAny();
  EXPECT_EQ(cb.Status, None);
  EXPECT_EQ(cb.DataType, KELLoopController::kConnectDataType);
  ASSERT_TRUE(cb.Data);
}

TEST(LoopControllerCommands, ConfigurationReachesTheCallbackDuringTheCall) {
  Rig rig(0);
  ASSERT_TRUE(rig.k22->StartUp());
  s_configuration.clear();
  ASSERT_TRUE(rig.k22->GetConfiguration(KEL_PriorityNormal, recordConfiguration));
  Bytes got = s_configuration.waitForAny();
  // 13 bytes of configuration, then the two that recordConfiguration appends: data type 92 and
  // status 0.
  Bytes expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 92, 0};
  EXPECT_EQ(got, expected);

  // 12 bytes: -230, no data.
  rig.fake.setHook([](const Command& c, std::vector<Bytes>& out) {
    // The hook takes over command 244 only; for others it returns false and adds no reply.
    if (c.command != 244) return false;
    out.push_back(loopwire::reply(c, Bytes(12, 1)));
    return true;
  });
  s_results.clear();
  ASSERT_TRUE(rig.k22->GetConfiguration(KEL_PriorityNormal, recordResult));
  KEL_Return bad = s_results.waitForAny();
  EXPECT_EQ(bad.Status, KEL_CorruptMessage);
  EXPECT_EQ(bad.Data, nullptr);
}

TEST(LoopControllerCommands, ErrorRepliesAndBlockingExchange) {
  Rig rig(0);
  ASSERT_TRUE(rig.k22->StartUp());
  rig.fake.setHook([](const Command& c, std::vector<Bytes>& out) {
    if (c.command != 242 && c.command != 99) return false;
    out.push_back(fakek22::ErrorReply(c, -224));
    return true;
  });
  KEL_Return r;
  // An error reply still completes the exchange, so Reset returns true and the device's -224
  // arrives as KEL_IllegalParameter in Status.
  EXPECT_TRUE(rig.k22->Reset(&r));
  EXPECT_EQ(r.Status, KEL_IllegalParameter);

  const unsigned char two[2] = {0, 0};
  auto* blocking = new KELLoopOutMessage9Bit(rig.k22.get(), 0, 0, 99, "X", two, 2,
                                             KEL_MessageControllerDevice, KEL_PriorityHigh);
  // The blocking call returns the error code itself, not a bool with a separate status. The
  // message was handed over and is not deleted here.
  EXPECT_EQ(rig.k22->ProcessMessageBlocking(blocking), KEL_IllegalParameter);
}

// ------------------------------------------------------------------ routing

namespace {

// Builds a board-system message whose loop and board need not exist. Ownership passes to the
// controller when it accepts the message; a refused one must be deleted by the test.
KELLoopOutMessage9Bit* boardSystem(KELHardware* source, uint8_t loop, uint8_t address,
                                   uint8_t command) {
  const unsigned char two[2] = {0, 0};
  return new KELLoopOutMessage9Bit(source, loop, address, command, "LOOPCMD", two, 2,
                                   KEL_MessageBoardSystem, KEL_PriorityNormal);
}

}  // namespace

TEST(LoopControllerRouting, LoopCommandsCreateTheirLoop) {
  Rig rig(0);
  ASSERT_TRUE(rig.k22->StartUp());
  rig.fake.setIdentityAnswer(3, {0});  // no boards on loop 3

  // Nothing exists on loop 3 yet. Command 194 makes the controller create the loop first and then
  // send the command through it.
  auto* identify = boardSystem(rig.k22.get(), 3, 31, 194);
  KEL_Return r;
  identify->SetUserReturn(&r);
  ASSERT_TRUE(rig.k22->ProcessSynchronousMessage(identify));
  EXPECT_EQ(r.Status, None);
  KELHardware* loop = rig.k22->GetLoop(3);
  ASSERT_TRUE(loop);
  EXPECT_STREQ(loop->deviceName(), "loop_3");
  // Sub-devices are counted from 0 and loops from 1, so loop 3 is sub-device 2.
  EXPECT_EQ(rig.k22->GetSubDevice(2u), loop);
  EXPECT_EQ(dynamic_cast<KELLoop9Bit*>(loop)->loopNumber(), 3);
  EXPECT_EQ(rig.fake.countOf(194), 1u);

  // Echo-off creates its loop too; nobody answers it, and it is not retried.
  auto* echo = boardSystem(rig.k22.get(), 6, 31, 193);
  KEL_Return e;
  echo->SetUserReturn(&e);
  ASSERT_TRUE(rig.k22->ProcessSynchronousMessage(echo));
  // Accepted and sent, so the call returns true, but the status is a time-out. The loop created
  // for the command stays in place all the same.
  EXPECT_EQ(e.Status, KEL_Timeout);
  ASSERT_TRUE(rig.k22->GetLoop(6));
  EXPECT_STREQ(rig.k22->GetLoop(6)->deviceName(), "loop_6");
  EXPECT_EQ(rig.fake.countOf(193), 1u);
}

TEST(LoopControllerRouting, OtherCommandsWithoutDestinationAreAnswered7) {
  Rig rig(0);
  ASSERT_TRUE(rig.k22->StartUp());
  // Command 200 is not one of the commands that create their loop, so a missing loop 4 leaves it
  // without a destination.
  auto* lost = boardSystem(rig.k22.get(), 4, 2, 200);
  KEL_Return r;
  lost->SetUserReturn(&r);
  // The requester is told twice, by the false return and by the filled KEL_Return. Only the false
  // return tells it that it still owns the message.
  EXPECT_FALSE(rig.k22->ProcessSynchronousMessage(lost));
  EXPECT_EQ(r.Status, KEL_IdentityMismatch);
  EXPECT_EQ(r.Message, "Destination device not found.");
  delete lost;  // refused: still ours
  EXPECT_EQ(rig.k22->GetLoop(4), nullptr);

  // A loop 11 does not fit: "adding loop failed", and the same answer.
  auto* tooFar = boardSystem(rig.k22.get(), 11, 31, 194);
  tooFar->SetCallback(recordResult);
  s_results.clear();
  // On the asynchronous path a refused message also reaches its callback, in addition to the false
  // return.
  EXPECT_FALSE(rig.k22->ProcessOutMessage(tooFar));
  EXPECT_EQ(s_results.waitForAny().Status, KEL_IdentityMismatch);
  delete tooFar;

  // Nothing of it went out; a command to an existing loop does.
  KEL_Return ok;
  // Reset waits for its reply, so a message wrongly sent before it would already be in the fake's
  // list when that list is checked.
  EXPECT_TRUE(rig.k22->Reset(&ok));
  for (const Command& c : rig.fake.commands()) EXPECT_EQ(c.command, 242);
}

TEST(LoopControllerRouting, BoardDeviceCommandsGoOutWithoutABoard) {
  Rig rig(0);
  ASSERT_TRUE(rig.k22->StartUp());
  const unsigned char data[3] = {9, 8, 7};
  auto* out = new KELLoopOutMessage9Bit(rig.k22.get(), 2, 5, 17, "DEV", data, 3,
                                        KEL_MessageBoardDevice, KEL_PriorityNormal);
  ASSERT_TRUE(rig.k22->ProcessOutMessage(out));
  // The message has no result to wait on, so the test waits until the fake has seen command 17
  // before it reads the list.
  rig.fake.waitForCommand(17);
  Command c = rig.fake.commands().back();
  EXPECT_EQ(c.loop, 2);
  EXPECT_EQ(c.address, 5);
  EXPECT_EQ(c.payload, (Bytes{9, 8, 7}));
  EXPECT_EQ(rig.k22->GetLoop(2), nullptr) << "board commands create no loop";
}

TEST(LoopControllerRouting, BusyRepliesRequeueWithAFreshTag) {
  Rig rig(0);
  ASSERT_TRUE(rig.k22->StartUp());
  // Three busy answers, then a normal one: 1 first send + 3 repeats = 4 commands on the wire. The
  // caller sees only the final status.
  rig.fake.answerBusy(3);
  KEL_Return r;
  ASSERT_TRUE(rig.k22->Reset(&r));
  EXPECT_EQ(r.Status, None);
  std::vector<Command> seen = rig.fake.commands();
  ASSERT_EQ(seen.size(), 4u);
  // Starts at 1 because each command is compared with the one before it.
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].command, 242);
    EXPECT_NE(seen[i].tag, seen[i - 1].tag) << "every retry carries a new tag";
  }
}

TEST(LoopControllerRouting, RefusedWhileOutsideMessagingIsBlocked) {
  // A node that blocks outside messaging, as an application upload does.
  struct Blocking : K22 {
    using K22::K22;
    // Makes the inherited switch callable from the test, which could not reach it through a plain
    // K22.
    void block(bool on) { setOutsideMessagingBlocked(on); }
  };
  fakek22::FakeK22 fake;
  // No time-out is tried here: the window is wide enough for a loaded
  // machine's round trip, as no retry follows a late answer.
  Blocking k("k", new UDPSocket("127.0.0.1", fake.port(), 1 << 20, 5000));
  Rig::configure(k, 0, 500);
  ASSERT_TRUE(k.StartUp());
  k.block(true);
  s_results.clear();
  EXPECT_FALSE(k.Reset(KEL_PriorityNormal, recordResult));
  // Refused and not queued: the requester hears -311 at once.
  EXPECT_EQ(s_results.waitForAny().Status, KEL_Busy);
  KEL_Return r;
  // The blocking form is refused in the same way, with the busy status placed in the caller's
  // KEL_Return.
  EXPECT_FALSE(k.Reset(&r));
  EXPECT_EQ(r.Status, KEL_Busy);
  k.block(false);
  EXPECT_TRUE(k.Reset(&r));
  EXPECT_EQ(r.Status, None);
  // Of the three Resets only the one after unblocking reached the wire. Had the refused ones been
  // queued, they would have gone out on release and raised this count.
  EXPECT_EQ(fake.countOf(242), 1u);
  // The callback ran once, for the refusal; nothing is delivered to it again after unblocking.
  EXPECT_EQ(s_results.values().size(), 1u);
  k.Shutdown();
}

// ------------------------------------------------------------------ broadcast

TEST(LoopControllerBroadcast, RefusesTooLongMessagesWithoutSending) {
  // 1401 - 14 = 1387 payload bytes, so that the message with the 14 bytes around its payload comes
  // to 1401, which is too long to broadcast.
  std::vector<unsigned char> big(1401 - 14, 0);
  auto* out = new KELLoopOutMessage9Bit(nullptr, 0, 0, 144, "K8LockQuery", big.data(),
                                        static_cast<unsigned>(big.size()),
                                        KEL_MessageControllerDevice, KEL_PriorityLow);
  EXPECT_FALSE(KELLoopController::ProcessBroadcastMessage(
      101, out, 70, static_cast<KEL_DataTypes>(105), recordResult, ACE_Time_Value(0, 1000)));
}

TEST(LoopControllerBroadcast, CollectsWellFormedAnswersOfTheRightLength) {
  // Sender and answerer sit at the two ends of a private link. Where the system does not allow
  // such a link to be set up, the test is skipped rather than failed.
  VethPair link("10.231.77.");
  if (!link.ok) GTEST_SKIP() << NetNamespace::unavailable();
  const uint16_t port = 4101;
  peers::Gate ready;
  peers::OpenOnExit release(ready);
  std::atomic<int> queries{0};
  std::thread answerer = link.right.start([&] {
    // Bound to the wildcard address, because a socket bound to one host address would not receive
    // a broadcast on Linux.
    sockaddr_in a = fakek22::Address("0.0.0.0", port);
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Opened only after the bind: a query sent earlier would find no socket and be lost, since UDP
    // does not repeat it.
    ready.open();
    uint8_t buf[2048];
    pollfd p{s, POLLIN, 0};
    // Gives up after 10 seconds, so that the join below returns even if no query arrives.
    if (poll(&p, 1, 10000) <= 0) {
      close(s);
      return;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // The query is parsed for its tag, which a valid answer has to repeat.
    Command c = loopwire::parse(Bytes(buf, buf + n));
    ++queries;
    Bytes record(70);
    // Byte i holds the value i, so a shifted or shortened record would show up in the last byte,
    // 69.
    for (size_t i = 0; i < record.size(); ++i) record[i] = uint8_t(i);
    // Four answers that must be dropped come before the good one, so the test also proves that a
    // bad answer does not end the collecting.
    std::vector<Bytes> answers = {
        loopwire::reply(c, Bytes(69, 0)),       // wrong length
        fakek22::ErrorReply(c, -224),           // error flag
        loopwire::reply(c, record, c.tag + 1),  // another tag
        Bytes{1, 2, 3},                         // too short
        loopwire::reply(c, record),             // the one that counts
    };
    for (const Bytes& b : answers)
      sendto(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    close(s);
  });
  ready.wait();

  s_results.clear();
  // The callback is a lambda without captures, so it can reach only static storage. Because
  // statics outlive one run of the test, both are reset before use.
  static Bytes s_record;
  // The sender as the caller reads it: an IPv4 socket address.
  static sockaddr_in s_sender{};
  s_sender = sockaddr_in{};
  s_record.clear();
  bool done = false;
  ASSERT_TRUE(link.left.within([&] {
    const unsigned char two[2] = {0, 0};
    auto* query = new KELLoopOutMessage9Bit(nullptr, 0, 0, 144, "K8LockQuery", two, 2,
                                            KEL_MessageControllerDevice, KEL_PriorityLow);
    done = KELLoopController::ProcessBroadcastMessage(
        port, query, 70, static_cast<KEL_DataTypes>(105),
        [](KEL_Return r) {
          // The record is copied inside the callback, and the later checks use that copy rather
          // than the pointer kept in the recorded result.
          const auto* d = static_cast<const uint8_t*>(r.Data);
          s_record.assign(d, d + 70);
          // For a broadcast, Source points to the answering socket's address and not to a device
          // object, hence the cast.
          s_sender = *reinterpret_cast<const sockaddr_in*>(r.Source);
          s_results.add(r);
        },
        ACE_Time_Value(0, 500000));
  }));
  answerer.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(queries.load(), 1);
  std::vector<KEL_Return> got = s_results.values();
  // Five answers were sent and one callback ran: the other four were dropped without being
  // reported as errors.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Status, None);
  EXPECT_EQ(got[0].DataType, static_cast<KEL_DataTypes>(105));
  ASSERT_EQ(s_record.size(), 70u);
  EXPECT_EQ(s_record[69], 69);
  EXPECT_EQ(s_sender.sin_family, AF_INET);
  // The answerer replies from the socket bound to this port, so the sender's port equals the
  // query's port, in network byte order.
  EXPECT_EQ(s_sender.sin_port, htons(port));
  EXPECT_EQ(s_sender.sin_addr.s_addr, inet_addr("10.231.77.2"));

  // Without a callback it only sends.
  ASSERT_TRUE(link.left.within([&] {
    // The answerer has closed its socket by now, so success here cannot depend on a reply.
    const unsigned char two[2] = {0, 0};
    auto* query = new KELLoopOutMessage9Bit(nullptr, 0, 0, 144, "K8LockQuery", two, 2,
                                            KEL_MessageControllerDevice, KEL_PriorityLow);
    done = KELLoopController::ProcessBroadcastMessage(
        port, query, 70, static_cast<KEL_DataTypes>(105), nullptr, ACE_Time_Value(5, 0));
  }));
  EXPECT_TRUE(done);
}

}  // namespace loopcontrollertest_cpp
