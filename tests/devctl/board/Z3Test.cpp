// The serial-port board: its device commands byte for byte, its replies, and
// its place in the board registry.

#include <gtest/gtest.h>

#include "BoardFixture.h"
#include "Z3.h"

namespace z3test_cpp {

using namespace boardtest;

namespace {

// Keeps what the last reply brought and counts the replies. ProcessReply writes the fields under
// the mutex, so a test reads them under it too, once wait has returned.
class Handler : public KELCallback {
 public:
  void ProcessReply(KELLoopInMessage* reply, KEL_Return result) override {
    // Notified under the lock: the test may destroy the handler as soon as
    // its wait returns.
    std::lock_guard<std::mutex> guard(mutex);
    // A reply may come without its out message; the command is then recorded as 0 instead of
    // reading through a null pointer.
    command = reply->GetOutMessage() ? reply->GetOutMessage()->GetCommand() : 0;
    status = result.Status;
    ++calls;
    cond.notify_all();
  }
  // Waits on the count and not on the signal alone, so a reply that came before the call still
  // satisfies it.
  bool wait() {
    return WaitFor(mutex, cond, [&] { return calls > 0; });
  }
  std::mutex mutex;
  std::condition_variable cond;
  int calls = 0;
  unsigned char command = 0;
  KEL_Error status = None;
};

// Puts a Z3 at address 6 on loop 2 of the rig and connects it before each test, so the bodies
// start with an idle board and an empty list of sent commands.
class Z3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // The log is global and outlives a test, so results left by an earlier one must go; the
      // callback test expects it to be empty.
      std::lock_guard<std::mutex> guard(g_log.mutex);
      g_log.results.clear();
    }
    board = new Z3("serial", 6, rig.loop);
    rig.loop->AddSubDevice(board, 6);
    ASSERT_TRUE(board->StartUp());
    // Both waits come before clearSent: the first sees the CONNECT go out, the second sees the
    // board take its answer. Clearing sooner could leave start-up traffic in the list that
    // LastSent reads.
    ASSERT_TRUE(rig.controller->waitSent(KELBoard::CONNECT, 1));
    ASSERT_TRUE(PollFor([&] { return board->isConnected(); }));
    rig.controller->clearSent();
  }

  // Returns a copy of the newest command sent. With nothing sent it records a failure and returns
  // a default Sent, since back() on an empty vector is undefined.
  FakeController::Sent LastSent() {
    auto sent = rig.controller->sent();
    EXPECT_FALSE(sent.empty());
    return sent.empty() ? FakeController::Sent{} : sent.back();
  }

  // Answers the next device command `code` with `payload`.
  // Device and system codes differ only by message type, which the wire
  // does not carry: each call answers one code.
  void AnswerWith(unsigned char code, Bytes payload) {
    // The script runs after AnswerWith has returned, so code and payload are captured by value.
    // Returning false leaves other commands unanswered by this script.
    rig.device->setScript([=](FakeBoardDevice& device, const KELLoopOutMessage9Bit& command) {
      if (command.GetCommand() != code) return false;
      device.reply(command, payload);
      return true;
    });
  }

  BoardRig rig{2};
  Z3* board = nullptr;
};

}  // namespace

// Sends each command in its blocking and its callback form and expects the same code and bytes
// from both. For example, 9600 is 0x2580 and goes out as 80 25 00 00, and WriteBuffer puts the
// count 3 in front of its three characters.
TEST_F(Z3Test, DeviceCommandsCarryTheirPayloadsInEveryForm) {
  struct Case {
    const char* name;
    unsigned char code;
    Bytes payload;
    std::function<bool(Z3&, KEL_Return*)> sync;
    std::function<bool(Z3&, void (*)(KEL_Return))> async;
  };
  // Has no closing zero, so the length 3 is always passed along with it.
  const char at[] = {0x41, 0x54, 0x0D};
  const Case cases[] = {
      {"SetBaudRate",
       1,
       {0x80, 0x25, 0, 0},
       [](Z3& z, KEL_Return* r) { return z.SetBaudRate(9600, r); },
       [](Z3& z, void (*c)(KEL_Return)) { return z.SetBaudRate(9600, KEL_PriorityLow, c); }},
      {"SetTerminator",
       2,
       {0x0A, 0},
       [](Z3& z, KEL_Return* r) { return z.SetTerminator('\n', r); },
       [](Z3& z, void (*c)(KEL_Return)) { return z.SetTerminator('\n', KEL_PriorityLow, c); }},
      {"ReadBuffer",
       3,
       {0, 0},
       [](Z3& z, KEL_Return* r) {
         Z3::ReadRecord record{};
         r->Data = &record;
         bool ok = z.ReadBuffer(r);
         // The record lives only until this lambda returns, while the caller goes on using the
         // result, so the pointer to it must not stay behind.
         r->Data = nullptr;
         return ok;
       },
       [](Z3& z, void (*c)(KEL_Return)) { return z.ReadBuffer(KEL_PriorityLow, c); }},
      {"WriteBuffer",
       4,
       {0x03, 0x41, 0x54, 0x0D},
       [&](Z3& z, KEL_Return* r) { return z.WriteBuffer(at, 3, r); },
       [&](Z3& z, void (*c)(KEL_Return)) { return z.WriteBuffer(at, 3, KEL_PriorityLow, c); }},
      {"SetParity",
       5,
       {2, 0},
       [](Z3& z, KEL_Return* r) { return z.SetParity(static_cast<Z3::Z3Parity>(2), r); },
       [](Z3& z, void (*c)(KEL_Return)) {
         return z.SetParity(static_cast<Z3::Z3Parity>(2), KEL_PriorityLow, c);
       }},
      {"SetFlowControl",
       6,
       {1, 0},
       [](Z3& z, KEL_Return* r) { return z.SetFlowControl(static_cast<Z3::Z3FlowControl>(1), r); },
       [](Z3& z, void (*c)(KEL_Return)) {
         return z.SetFlowControl(static_cast<Z3::Z3FlowControl>(1), KEL_PriorityLow, c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEL_Return result;
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.type, KEL_MessageBoardDevice);
    // The blocking form takes no priority and goes out high. The callback form is given low, so
    // the check further down shows that the argument reaches the wire.
    EXPECT_EQ(sent.priority, KEL_PriorityHigh);
    EXPECT_EQ(sent.payload, c.payload);
    EXPECT_EQ(sent.loop, 2);
    EXPECT_EQ(sent.address, 6);

    // The log is not cleared between cases, so a new result shows only as growth. The size has to
    // be read before the send: a fast reply logged first would be counted in it, and the wait
    // would look for one more that never comes.
    size_t before;
    {
      std::lock_guard<std::mutex> guard(g_log.mutex);
      before = g_log.results.size();
    }
    ASSERT_TRUE(c.async(*board, &Record));
    ASSERT_TRUE(WaitFor(g_log.mutex, g_log.cond, [&] { return g_log.results.size() > before; }));
    sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.priority, KEL_PriorityLow);
    EXPECT_EQ(sent.payload, c.payload);
  }
}

// The caller passes the record in through Data, and the reply sets its count and data and marks
// the result with the read data type.
TEST_F(Z3Test, ReadReplyFillsTheReadRecord) {
  AnswerWith(Z3::READ, Bytes{'h', 'e', 'l', 'l', 'o'});
  Z3::ReadRecord record{};
  KEL_Return result;
  result.Data = &record;
  ASSERT_TRUE(board->ReadBuffer(&result));
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(result.DataType, Z3::kReadDataType);
  ASSERT_EQ(record.count, 5);
  ASSERT_NE(record.data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(record.data), 5), "hello");

  // A reply longer than the count can tell is refused, not cut.
  AnswerWith(Z3::READ, Bytes(300, 'x'));
  // Starts from a fresh record and result, so the null data and the error status can only come
  // from this reply. ReadBuffer still returns true, as the refusal is told in Status alone.
  Z3::ReadRecord second{};
  result = KEL_Return();
  result.Data = &second;
  ASSERT_TRUE(board->ReadBuffer(&result));
  EXPECT_EQ(result.Status, KEL_MessageLengthError);
  EXPECT_EQ(second.data, nullptr);
}

// Output and configuration replies must be exactly eight bytes: 6 and 9 both end as corrupt with
// no data type. Value and calibration replies are accepted at one and two bytes and set no data
// type.
TEST_F(Z3Test, OutputAndConfigurationRepliesAreEightBytesOrCorrupt) {
  struct Case {
    const char* name;
    unsigned char code;
    Bytes reply;
    KEL_Error status;
    KEL_DataTypes type;
    std::function<bool(Z3&, KEL_Return*)> call;
  };
  const Bytes eight{1, 2, 3, 4, 5, 6, 7, 8};
  const Case cases[] = {
      {"output", KELBoard::GETOUTPUT, eight, None, Z3::kOutputDataType,
       [](Z3& z, KEL_Return* r) { return z.GetOutput(r); }},
      {"short output", KELBoard::GETOUTPUT, Bytes(6, 9), KEL_CorruptMessage, KEL_DataNone,
       [](Z3& z, KEL_Return* r) { return z.GetOutput(r); }},
      {"configuration", KELBoard::GETCONFIGURATION, eight, None, Z3::kConfigurationDataType,
       [](Z3& z, KEL_Return* r) { return z.GetConfiguration(r); }},
      {"long configuration", KELBoard::GETCONFIGURATION, Bytes(9, 9), KEL_CorruptMessage,
       KEL_DataNone, [](Z3& z, KEL_Return* r) { return z.GetConfiguration(r); }},
      {"value", KELBoard::GETVALUE, Bytes{1}, None, KEL_DataNone,
       [](Z3& z, KEL_Return* r) { return z.GetValue(r); }},
      {"calibration", KELBoard::GETCALIBRATION, Bytes{1, 2}, None, KEL_DataNone,
       [](Z3& z, KEL_Return* r) { return z.GetCalibration(0, r); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(c.code, c.reply);
    // Zeroed anew for each case, so bytes copied by an earlier one cannot pass the comparison
    // below.
    unsigned char buffer[8] = {};
    KEL_Return result;
    result.Data = buffer;
    ASSERT_TRUE(c.call(*board, &result));
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.DataType, c.type);
    // Only an accepted output or configuration reply is expected to have filled all eight bytes.
    if (c.status == None && c.type != KEL_DataNone) {
      EXPECT_EQ(Bytes(buffer, buffer + 8), eight);
    }
  }
}

TEST_F(Z3Test, ACallbackObjectReceivesTheReplyInsteadOfTheCallback) {
  Handler handler;
  ASSERT_TRUE(board->WriteBuffer("x", 1, KEL_PriorityNormal, &Record, &handler));
  ASSERT_TRUE(handler.wait());
  // Locked only after the wait, which uses the same mutex. Declared after the handler, the guard
  // also lets go before the handler and its mutex are destroyed.
  std::lock_guard<std::mutex> guard(handler.mutex);
  EXPECT_EQ(handler.command, Z3::WRITE);
  EXPECT_EQ(handler.status, None);
  std::lock_guard<std::mutex> log(g_log.mutex);
  EXPECT_TRUE(g_log.results.empty());
}

// Both forms of GetData are refused by their return value. The flag then follows SetDataAvailable
// up and down with buffered mode on.
TEST_F(Z3Test, NeverPolledForDataAndKeepsItsDataAvailableFlag) {
  KEL_Return result;
  EXPECT_FALSE(board->GetData(&result));
  EXPECT_FALSE(board->GetData(KEL_PriorityNormal, &Record));
  board->SetBufferedMode(true);
  board->SetDataAvailable(true);
  EXPECT_TRUE(board->GetDataAvailable());
  board->SetDataAvailable(false);
  EXPECT_FALSE(board->GetDataAvailable());
}

// Looks the model up by name and by type, then builds a board from a device ID and checks the type
// and address it writes to XML.
TEST(Z3Model, IsCreatedByNameAndTypeAndWritesItsType) {
  const KELBoardModel* byName = KELBoard::FindModel("Z3");
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(byName->type, KEL_Z3);
  const KELBoardModel* byType = KELBoard::FindModel(KEL_Z3);
  ASSERT_NE(byType, nullptr);
  EXPECT_STREQ(byType->name, "Z3");

  // The last value is the address, 9, which must come back from address() and as the text "9" in
  // the element. The board is made with a null loop, so it is never started here.
  DeviceID id{KEL_Z3, 0, 9};
  std::unique_ptr<KELHardware> created(KELBoard::CreateBoardFromDeviceID(id, nullptr));
  // A borrowed view of the board that created owns; the cast gives null if the factory built
  // another class.
  auto* z3 = dynamic_cast<Z3*>(created.get());
  ASSERT_NE(z3, nullptr);
  EXPECT_EQ(z3->deviceType(), KEL_Z3);
  EXPECT_EQ(z3->address(), 9);

  XMLNode element = XMLNode::createXMLTopNode("board");
  z3->toXML(&element, 0);
  ASSERT_NE(element.getAttribute("type"), nullptr);
  EXPECT_STREQ(element.getAttribute("type"), "Z3");
  EXPECT_STREQ(element.getAttribute("address"), "9");
}

}  // namespace z3test_cpp
