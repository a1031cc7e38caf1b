// System commands of a loop board: payloads byte for byte, both calling forms,
// the reply dispatch, error replies and the critical lock.

#include <gtest/gtest.h>

#include "BoardFixture.h"

namespace boardcommandtest_cpp {

using namespace boardtest;

namespace {

// Ten raw bytes without a terminator; the payload has to hold exactly these ten.
const unsigned char kSerial[10] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'};
// Both packets live at file scope because the case lambdas use them without capturing them, long
// after Cases() has returned.
unsigned char kAppPacket[68];
unsigned char kFpgaPacket[133];

// One row for each command: how to call it and what must then reach the controller. The two
// std::function members hide the differing arguments, so one loop can drive every command in the
// same way.
struct CommandCase {
  const char* name;
  unsigned char code;
  Bytes payload;
  bool alwaysProcess;
  std::function<bool(FakeBoard&, KELMessagePriority, void (*)(KEL_Return))> async;
  std::function<bool(FakeBoard&, KEL_Return*)> sync;  // empty: no synchronous form
};

// Builds the table of commands with their expected bytes. Numbers go out with the low byte first,
// in two or four bytes: 1000 is 0x3E8 and becomes E8 03 00 00, and 100000 is 0x186A0 and becomes
// A0 86 01 00. Commands without an argument still carry zero bytes, two as a rule and four for
// Initiate.
std::vector<CommandCase> Cases() {
  // Filled before the expected copies are taken below. One packet counts up from 0 and the other
  // down from 0xFF, so a shifted or swapped packet would show.
  for (unsigned i = 0; i < sizeof kAppPacket; ++i) kAppPacket[i] = static_cast<unsigned char>(i);
  for (unsigned i = 0; i < sizeof kFpgaPacket; ++i)
    kFpgaPacket[i] = static_cast<unsigned char>(0xFF - i);
  Bytes app(kAppPacket, kAppPacket + sizeof kAppPacket);
  Bytes fpga(kFpgaPacket, kFpgaPacket + sizeof kFpgaPacket);
  using P = KELMessagePriority;
  using C = void (*)(KEL_Return);
  // The rows for codes 177, 178 and 180 ignore the priority and callback, since those methods are
  // called without them. DownloadFPGAData must send only the first five bytes of the packet it is
  // given, while UploadFPGAData sends all 133.
  return {
      {"GetDatabaseStatistics",
       177,
       {0, 0},
       false,
       [](FakeBoard& b, P, C) { return b.GetDatabaseStatistics(); },
       {}},
      {"GetDatabase",
       178,
       {0xE8, 3, 0, 0, 0xC4, 9, 0, 0},
       false,
       [](FakeBoard& b, P, C) { return b.GetDatabase(1000, 2500); },
       {}},
      {"SetDatabaseBuffer",
       179,
       {5, 0, 0, 0, 1, 0, 0, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.SetDatabaseBuffer(5, true, p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.SetDatabaseBuffer(5, true, r); }},
      {"SetDatabasePointer",
       180,
       {0x10, 0x27, 0, 0},
       false,
       [](FakeBoard& b, P, C) { return b.SetDatabasePointer(10000); },
       {}},
      {"ChecksumASCII",
       192,
       {1, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.ChecksumASCII(1, p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.ChecksumASCII(1, r); }},
      {"SetTerminalMode",
       195,
       {2, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.SetTerminalMode(2, p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.SetTerminalMode(2, r); }},
      {"SetTimeout",
       196,
       {7, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.SetTimeout(7, p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.SetTimeout(7, r); }},
      {"SetFrequency",
       197,
       {50, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.SetFrequency(50, p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.SetFrequency(50, r); }},
      {"SetPassword",
       198,
       {0x34, 0x12},
       false,
       [](FakeBoard& b, P p, C c) { return b.SetPassword(0x1234, p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.SetPassword(0x1234, r); }},
      {"SetSafeOnTimeout",
       199,
       {1, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.SetSafeOnTimeout(1, p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.SetSafeOnTimeout(1, r); }},
      {"SetSerialNumber", 200, Bytes(kSerial, kSerial + 10), false,
       [](FakeBoard& b, P p, C c) { return b.SetSerialNumber(kSerial, p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.SetSerialNumber(kSerial, r); }},
      {"Abort",
       208,
       {0, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.Abort(p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.Abort(r); }},
      {"Initiate(arg)",
       214,
       {0x78, 0x56, 0x34, 0x12},
       false,
       [](FakeBoard& b, P p, C c) { return b.Initiate(0x12345678u, p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.Initiate(0x12345678u, r); }},
      {"Initiate",
       214,
       {0, 0, 0, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.Initiate(p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.Initiate(r); }},
      {"SetTriggerPoints",
       217,
       {0xA0, 0x86, 0x01, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.SetTriggerPoints(100000, p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.SetTriggerPoints(100000, r); }},
      {"SetTriggerSource",
       218,
       {3, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.SetTriggerSource(3, p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.SetTriggerSource(3, r); }},
      {"Reset",
       227,
       {0, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.Reset(p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.Reset(r); }},
      {"EraseFPGA",
       232,
       {0, 0},
       true,
       [](FakeBoard& b, P p, C c) { return b.EraseFPGA(p, c); },
       {}},
      {"DownloadFPGAData",
       233,
       Bytes(fpga.begin(), fpga.begin() + 5),
       true,
       [](FakeBoard& b, P p, C c) { return b.DownloadFPGAData(kFpgaPacket, p, c); },
       {}},
      {"UploadFPGAData",
       234,
       fpga,
       true,
       [](FakeBoard& b, P p, C c) { return b.UploadFPGAData(kFpgaPacket, p, c); },
       {}},
      {"GetData(SENDIO)",
       240,
       {0, 0},
       true,
       [](FakeBoard& b, P p, C c) { return b.GetData(p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.GetData(r); }},
      {"Connect",
       242,
       {0, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.Connect(p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.Connect(r); }},
      {"DownloadStart",
       243,
       {4, 2},
       true,
       [](FakeBoard& b, P p, C c) { return b.DownloadStart(4, 2, p, c); },
       {}},
      {"DownloadData",
       244,
       app,
       true,
       [](FakeBoard& b, P p, C c) { return b.DownloadData(kAppPacket, p, c); },
       {}},
      {"DownloadEnd",
       245,
       {0, 0},
       true,
       [](FakeBoard& b, P p, C c) { return b.DownloadEnd(p, c); },
       {}},
      {"GetCalibration",
       246,
       {9, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.GetCalibration(9, p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.GetCalibration(9, r); }},
      {"GetConfigurationSystem",
       247,
       {0, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.GetConfigurationSystem(p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.GetConfigurationSystem(r); }},
      {"GetConfiguration",
       248,
       {0, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.GetConfiguration(p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.GetConfiguration(r); }},
      {"GetOutput",
       249,
       {0, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.GetOutput(p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.GetOutput(r); }},
      {"GetValue",
       251,
       {0, 0},
       false,
       [](FakeBoard& b, P p, C c) { return b.GetValue(p, c); },
       [](FakeBoard& b, KEL_Return* r) { return b.GetValue(r); }},
      {"ResetNoBoot",
       252,
       {0, 0},
       true,
       [](FakeBoard& b, P p, C c) { return b.ResetNoBoot(p, c); },
       {}},
  };
}

// Gives each test a connected board at address 5 on loop 3, with the start-up traffic already
// settled and wiped from the controller's record.
class BoardCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log behind the Record callback is global, so entries from an earlier test would
    // otherwise count in this one.
    g_log.clear();
    board = rig.addBoard(5);
    ASSERT_TRUE(board->StartUp());
    ASSERT_TRUE(rig.controller->waitSent(KELBoard::CONNECT, 1));
    // The start-up's presets: one before connecting and one once the CONNECT
    // reply is handled, which may still be on its way when the board already
    // reads connected.
    ASSERT_TRUE(PollFor([&] { return board->isConnected() && board->presets() >= 2; }));
    // Has to come last: a start-up message recorded after the wipe would upset tests that count
    // messages or expect none.
    rig.controller->clearSent();
  }

  // Returns an empty record after noting the failure, since back() on an empty list is undefined.
  // An ASSERT cannot be used here, as it needs a function that returns void.
  FakeController::Sent LastSent() {
    auto sent = rig.controller->sent();
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? FakeController::Sent{} : sent.back();
  }

  BoardRig rig{3};
  // Points to the board that the rig handed out; the fixture does not delete it.
  FakeBoard* board = nullptr;
};

}  // namespace

TEST_F(BoardCommandTest, EverySystemCommandSendsItsPayloadInBothForms) {
  for (const CommandCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    rig.controller->clearSent();
    // Low priority is passed so that a command that raises its own priority stands out. The
    // callback may be null.
    ASSERT_TRUE(c.async(*board, KEL_PriorityLow, nullptr));
    // Read without waiting, so a command must be on the controller's record by the time the call
    // returns.
    FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.type, KEL_MessageBoardSystem);
    EXPECT_EQ(sent.loop, 3);
    EXPECT_EQ(sent.address, 5);
    EXPECT_EQ(sent.payload, c.payload);
    EXPECT_EQ(sent.alwaysProcess, c.alwaysProcess);
    // Data-log requests always go first; the rest keep the caller's priority.
    bool dataLog = c.code >= 177 && c.code <= 180 && c.code != 179;
    // Codes 177, 178 and 180 are raised to high. 179 lies in the same range but takes a priority
    // from its caller, and so is left out.
    EXPECT_EQ(sent.priority, dataLog ? KEL_PriorityHigh : KEL_PriorityLow);
    if (!c.sync) continue;

    rig.controller->clearSent();
    KEL_Return result;
    // The synchronous form returns with the reply already in result, including the board as its
    // source.
    EXPECT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    EXPECT_EQ(result.Source, board);
    FakeController::Sent again = LastSent();
    EXPECT_EQ(again.code, c.code);
    EXPECT_EQ(again.payload, c.payload);
    // The synchronous form has no priority argument and goes out as high.
    EXPECT_EQ(again.priority, KEL_PriorityHigh);
  }
}

TEST_F(BoardCommandTest, EchoExpectsNoReplyAndItsCallbackIsNotCalledByOne) {
  ASSERT_TRUE(board->Echo(0x55, KEL_PriorityNormal, &Record));
  ASSERT_TRUE(rig.controller->waitSent(KELBoard::SYSTEMCOMMECHO, 1));
  EXPECT_EQ(LastSent().payload, (Bytes{0x55, 0}));
  // A later command is answered normally, the echo never.
  ASSERT_TRUE(board->GetValue(KEL_PriorityNormal, &Record));
  // That something does not happen cannot be waited for, so the answer to the later command marks
  // the end of the wait. The single entry and its data type show that it came from GetValue and
  // not from the echo.
  ASSERT_TRUE(g_log.waitCount(1));
  EXPECT_EQ(g_log.all().size(), 1u);
  EXPECT_EQ(g_log.all()[0].DataType, KEL_DataULong);
}

TEST_F(BoardCommandTest, RepliesReachTheirHandlers) {
  // Pairs a way of sending with the handler its reply must reach. A null handler means that the
  // reply only completes the command and leaves the handler log alone.
  struct DispatchCase {
    const char* name;
    std::function<bool()> send;
    const char* handler;  // null: answered as a plain result
    unsigned char command;
  };
  std::vector<DispatchCase> cases = {
      {"GETVALUE", [&] { return board->GetValue(KEL_PriorityNormal, &Record); }, "value", 251},
      {"GETOUTPUT", [&] { return board->GetOutput(KEL_PriorityNormal, &Record); }, "output", 249},
      {"GETCALIBRATION", [&] { return board->GetCalibration(1, KEL_PriorityNormal, &Record); },
       "calibration", 246},
      {"GETCONFIGURATION", [&] { return board->GetConfiguration(KEL_PriorityNormal, &Record); },
       "configuration", 248},
      {"SENDIO", [&] { return board->GetData(KEL_PriorityNormal, &Record); }, "singleio", 240},
      {"INITIATE", [&] { return board->Initiate(KEL_PriorityNormal, &Record); }, "initiate", 214},
      {"219",
       [&] {
         return board->SendCommand(KELBoard::SystemCommand(KELBoard::FASTIO, "FASTIO"),
                                   KELPayload::Empty(), KEL_PriorityNormal, &Record);
       },
       "fastio", 219},
      {"device 5",
       [&] {
         // A device message built by hand. Its message type, not its command number, is what sets
         // it apart from the system commands above.
         KELLoopOutMessage* m =
             board->GetLoopOutMessage(board, 5, 5, "DEV", (const unsigned char*)"\0\0", 2,
                                      KEL_MessageBoardDevice, KEL_PriorityNormal);
         // Set before the message is handed over, because the reply may arrive at any moment after
         // that.
         m->SetCallback(&Record);
         return board->ProcessOutMessage(m);
       },
       "device", 5},
      {"RST", [&] { return board->Reset(KEL_PriorityNormal, &Record); }, nullptr, 227},
      {"ABORT", [&] { return board->Abort(KEL_PriorityNormal, &Record); }, nullptr, 208},
      {"DLEND without upload", [&] { return board->DownloadEnd(KEL_PriorityNormal, &Record); },
       nullptr, 245},
  };
  // Counting starts from what is already logged, because replies from the start-up may be in
  // there.
  size_t handled = board->handled().size();
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.clear();
    ASSERT_TRUE(c.send());
    ASSERT_TRUE(g_log.waitCount(1));
    EXPECT_EQ(g_log.all()[0].Status, None);
    // Read as soon as the callback has arrived, so the handler must have run before the callback
    // did.
    auto log = board->handled();
    if (c.handler) {
      ASSERT_EQ(log.size(), handled + 1);
      EXPECT_EQ(log.back().handler, c.handler);
      EXPECT_EQ(log.back().command, c.command);
      handled = log.size();
    } else {
      EXPECT_EQ(log.size(), handled);
    }
  }
}

TEST_F(BoardCommandTest, UnsolicitedMessagesGoToSingleIO) {
  size_t before = board->handled().size();
  // Sent by the device with no command waiting for it, to loop 3 and address 5.
  rig.device->unsolicited(3, 5, Bytes{0x11, 0x22, 0, 0});
  ASSERT_TRUE(board->waitHandled(before + 1));
  EXPECT_EQ(board->handled().back().handler, "singleio");
  // The first two bytes are read low byte first: 0x11, 0x22 gives 0x2211. The value is polled for,
  // as it may be stored a little after the handler is logged.
  EXPECT_TRUE(PollFor([&] { return board->latestValue() == 0x2211; }));
}

TEST_F(BoardCommandTest, ConnectReplyKeepsTheRecordAndResendsPresets) {
  int presets = board->presets();
  unsigned char record[KELBoard::kConnectRecordSize];
  KEL_Return result;
  // The caller supplies the buffer and Connect copies the record into it, so it must have room for
  // kConnectRecordSize bytes.
  result.Data = record;
  ASSERT_TRUE(board->Connect(&result));
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(result.DataType, KELBoard::kConnectDataType);
  EXPECT_EQ(Bytes(record, record + 11), rig.device->connectRecord);
  // Polled for because the presets may go out after the synchronous call has returned.
  EXPECT_TRUE(PollFor([&] { return board->presets() == presets + 1; }));

  // A malformed record is refused and leaves everything as it was.
  rig.device->setScript([](FakeBoardDevice& d, const KELLoopOutMessage9Bit& c) {
    // A script that returns false leaves the command to the device's normal answer, so only these
    // two commands get a bad reply.
    if (c.GetCommand() != KELBoard::CONNECT && c.GetCommand() != KELBoard::GETCONFIGURATIONSYSTEM)
      return false;
    // Ten bytes are too few: the valid record compared above has eleven.
    d.reply(c, Bytes(10, 0xEE));
    return true;
  });
  KEL_Return bad;
  board->Connect(&bad);
  EXPECT_EQ(bad.Status, KEL_CorruptMessage);
  KEL_Return badConfig;
  board->GetConfigurationSystem(&badConfig);
  EXPECT_EQ(badConfig.Status, KEL_CorruptMessage);
  // A later command is handled only after the bad replies: presets unchanged.
  KEL_Return value;
  // Also shows that the board still answers after refusing the two bad records.
  ASSERT_TRUE(board->GetValue(&value));
  EXPECT_EQ(board->presets(), presets + 1);
  unsigned char kept[KELBoard::kConnectRecordSize];
  // Reads the record kept by the board, which must still be the one from the good connect.
  ASSERT_TRUE(board->GetConnectRecord(kept));
  EXPECT_EQ(Bytes(kept, kept + 11), rig.device->connectRecord);
}

TEST_F(BoardCommandTest, ErrorRepliesCarryCodeAndText) {
  // One command is refused with a code and a text, the other with a code alone, to cover both ways
  // the message is filled.
  rig.device->setScript([](FakeBoardDevice& d, const KELLoopOutMessage9Bit& c) {
    if (c.GetCommand() == KELBoard::SYSTEMCOMMTIMEOUT) {
      d.error(c, -224, "Illegal parameter value");
      return true;
    }
    if (c.GetCommand() == KELBoard::SYSTEMFREQUENCY) {
      d.error(c, 5, nullptr);
      return true;
    }
    return false;
  });
  ASSERT_TRUE(board->isConnected());
  ASSERT_TRUE(board->SetTimeout(9, KEL_PriorityNormal, &Record));
  ASSERT_TRUE(g_log.waitCount(1));
  EXPECT_EQ(g_log.all()[0].Status, KEL_IllegalParameter);
  EXPECT_EQ(g_log.all()[0].Message, "Illegal parameter value");

  KEL_Return result;
  // True only means that a reply came; the refusal by the device is in Status. Compare the
  // critical lock test, where a command that is not sent returns false.
  EXPECT_TRUE(board->SetFrequency(1, &result));
  EXPECT_EQ(result.Status, 5);
  // Without a text from the device the message is made from the code.
  EXPECT_EQ(result.Message, "ERROR: 5");
  // The error reply's status bits (connected cleared) are not taken over.
  EXPECT_TRUE(board->isConnected());
}

TEST_F(BoardCommandTest, OutputChangedQueuesOneReadForTheAutoOutputCallback) {
  board->EnableAutoOutputCallbacks(&Record);
  rig.device->setScript([](FakeBoardDevice& d, const KELLoopOutMessage9Bit& c) {
    if (c.GetCommand() != KELBoard::RST) return false;
    // The reply to RST has no data, but its status byte makes the board queue a GETOUTPUT that
    // nobody asked for.
    d.replyWithStatus(c, 0x11, Bytes{});
    return true;
  });
  KEL_Return result;
  ASSERT_TRUE(board->Reset(&result));
  // Reset was given no callback, so both entries come from the automatic output callback, although
  // only one GETOUTPUT is sent.
  ASSERT_TRUE(g_log.waitCount(2));
  EXPECT_TRUE(rig.controller->waitSent(KELBoard::GETOUTPUT, 1));
  EXPECT_EQ(rig.controller->countSent(KELBoard::GETOUTPUT), 1u);
  for (const KEL_Return& r : g_log.all()) EXPECT_EQ(r.DataType, KEL_DataULong);
  board->DisableAutoOutputCallbacks();
}

TEST_F(BoardCommandTest, CriticalLockRefusesEveryOtherCommand) {
  ASSERT_TRUE(board->AcquireCriticalLock());
  KEL_Return result;
  // Each form reports the refusal in its own way: the synchronous one in result, the one with a
  // callback by calling it with KEL_Busy. Both return false.
  EXPECT_FALSE(board->GetOutput(&result));
  EXPECT_EQ(result.Status, KEL_Busy);
  EXPECT_FALSE(board->SetTimeout(1, KEL_PriorityNormal, &Record));
  ASSERT_TRUE(g_log.waitCount(1));
  EXPECT_EQ(g_log.all()[0].Status, KEL_Busy);
  // The refusal happens before the controller is reached, so nothing may be on its record.
  EXPECT_TRUE(rig.controller->sent().empty());

  // The upload's own commands pass.
  g_log.clear();
  EXPECT_TRUE(board->EraseFPGA(KEL_PriorityHigh, &Record));
  ASSERT_TRUE(g_log.waitCount(1));
  EXPECT_EQ(g_log.all()[0].Status, None);
  EXPECT_EQ(rig.controller->countSent(KELBoard::FPGAERASE), 1u);

  board->ReleaseCriticalLock();
  // The same call that was refused under the lock now goes through, and None replaces the KEL_Busy
  // left in result.
  EXPECT_TRUE(board->GetOutput(&result));
  EXPECT_EQ(result.Status, None);
}

TEST_F(BoardCommandTest, CommandsWithoutALoopFailWithNoDevice) {
  // Built with a null loop and never started.
  FakeBoard orphan("orphan", 1, nullptr);
  KEL_Return result;
  EXPECT_FALSE(orphan.GetValue(&result));
  EXPECT_EQ(result.Status, KEL_NoDevice);
  // The callback is called even though nothing could be sent, so a caller waiting for it is not
  // left hanging.
  EXPECT_FALSE(orphan.Reset(KEL_PriorityNormal, &Record));
  ASSERT_TRUE(g_log.waitCount(1));
  EXPECT_EQ(g_log.all()[0].Status, KEL_NoDevice);
}

}  // namespace boardcommandtest_cpp
