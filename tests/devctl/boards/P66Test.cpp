// The P66 relay board: its commands, the relay word kept from acknowledged
// switches, the status record, the records it serves and its channels.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "ModelRig.h"
#include "P66.h"

namespace p66test_cpp {

using namespace modeltest;

namespace {

using P66Test = ModelTest<P66>;

// Keeps what the reply said, for the test thread to read later. The count is raised under the same
// lock as the other fields, so whoever sees it above 0 also sees the matching command and status.
class Handler : public KELCallback {
 public:
  void ProcessReply(KELLoopInMessage* reply, KEL_Return result) override {
    std::lock_guard<std::mutex> guard(mutex);
    // 0 stands for a reply that has no outgoing message attached.
    command = reply->GetOutMessage() ? reply->GetOutMessage()->GetCommand() : 0;
    status = result.Status;
    ++calls;
    cond.notify_all();
  }
  // Tests the count and not just the signal, so a reply that arrived before the wait began is not
  // missed.
  bool wait() {
    return WaitFor(mutex, cond, [&] { return calls > 0; });
  }
  std::mutex mutex;
  std::condition_variable cond;
  int calls = 0;
  unsigned char command = 0;
  KEL_Error status = None;
};

// Reads the word from the output record the board keeps, which both switches and output replies
// change.
uint32_t Relays(P66& board) {
  KEL_OutputP66 output;
  board.GetLatestOutput(&output);
  return output.relays();
}

}  // namespace

TEST_F(P66Test, CommandsCarryCodeNameKindAndPayload) {
  struct Case {
    const char* name;
    unsigned char code;
    const char* wireName;
    // GetStatus and GetData both use code 240; the message type and the wire name are what tell
    // them apart.
    KELMessageType type;
    bool alwaysProcess;
    // Format and values for StructPack: "'<BB', 5, 1" gives the bytes 05 01, and "'<H', 0" gives
    // two zero bytes.
    const char* pack;
    std::function<bool(P66&, KEL_Return*)> sync;
    std::function<bool(P66&, KELMessagePriority, void (*)(KEL_Return))> async;
  } cases[] = {
      {"SwitchRelay", 1, "SWITCHRELAY", KEL_MessageBoardDevice, false, "'<BB', 5, 1",
       [](P66& b, KEL_Return* r) { return b.SwitchRelay(5, 1, r); },
       [](P66& b, KELMessagePriority p, void (*c)(KEL_Return)) {
         return b.SwitchRelay(5, 1, p, c);
       }},
      {"GetStatus", 240, "GETSTATUS", KEL_MessageBoardDevice, true, "'<H', 0",
       [](P66& b, KEL_Return* r) { return b.GetStatus(r); },
       [](P66& b, KELMessagePriority p, void (*c)(KEL_Return)) { return b.GetStatus(p, c); }},
      {"GetData", 240, "SENDIO", KEL_MessageBoardSystem, true, "'<H', 0",
       [](P66& b, KEL_Return* r) { return b.GetData(r); },
       [](P66& b, KELMessagePriority p, void (*c)(KEL_Return)) { return b.GetData(p, c); }},
  };
  // A status reply must be 16 bytes long; with 15 or 17 the call would end in KEL_CorruptMessage
  // and fail the status check below.
  AnswerWith(P66::GETSTATUS, Bytes(16, 3));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEL_Return result;
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.name, c.wireName);
    EXPECT_EQ(sent.type, c.type);
    EXPECT_EQ(sent.alwaysProcess, c.alwaysProcess);
    // The synchronous form takes no priority and goes out high. The asynchronous call below asks
    // for low, so a form that ignored its argument would be noticed.
    EXPECT_EQ(sent.priority, KEL_PriorityHigh);
    EXPECT_EQ(sent.payload, StructPack(c.pack));
    g_log.clear();
    ASSERT_TRUE(c.async(*board, KEL_PriorityLow, &Record));
    ASSERT_TRUE(WaitCallbacks(1));
    EXPECT_EQ(LastSent().priority, KEL_PriorityLow);
    EXPECT_EQ(LastSent().payload, StructPack(c.pack));
  }

  // The forms with a callback object hand it the reply.
  for (bool relay : {true, false}) {
    // Declared inside the loop, so it must have had its reply before the iteration ends. The guard
    // below is declared later and therefore releases the mutex before the handler that owns it is
    // destroyed.
    Handler handler;
    if (relay)
      ASSERT_TRUE(board->SwitchRelay(2, 1, KEL_PriorityNormal, &handler));
    else
      ASSERT_TRUE(board->GetStatus(KEL_PriorityNormal, &handler));
    ASSERT_TRUE(handler.wait());
    std::lock_guard<std::mutex> guard(handler.mutex);
    EXPECT_EQ(handler.command, relay ? P66::SWITCHRELAY : P66::GETSTATUS);
    EXPECT_EQ(handler.status, None);
  }
}

TEST_F(P66Test, AcknowledgedSwitchesChangeTheirBitOnlyState1SetsOne) {
  // 0x21 sets bits 0 and 5, so the cases have relays to clear as well as one to set.
  AnswerWith(KELBoard::GETOUTPUT, StructPack("'<I', 0x000021"));
  KEL_Return result;
  ASSERT_TRUE(board->GetOutput(&result));
  ASSERT_EQ(Relays(*board), 0x21u);
  struct Case {
    unsigned char relay;
    unsigned char state;
    // Each row starts from the word the previous one left, so their order matters: 0x21 loses bit
    // 5 and becomes 0x01, gains bit 23 for 0x800001, is untouched by relay 40, then loses bit 0
    // for 0x800000.
    uint32_t word;
  } cases[] = {
      {5, 2, 0x000001},  // any state but 1 clears
      {23, 1, 0x800001},
      {40, 1, 0x800001},  // no such relay: no bit; the command still goes out
      {0, 0, 0x800000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.relay));
    // Reading the changed flag clears it. This read uses up what the earlier output or switch
    // left, so the true result at the end of the loop belongs to this switch, even for relay 40,
    // which alters no bit.
    board->dataTypeChanged(static_cast<KEL_DataTypes>(P66::kOutputType));
    ASSERT_TRUE(board->SwitchRelay(c.relay, c.state, &result));
    EXPECT_EQ(result.Status, None);
    EXPECT_EQ(LastSent().payload, (Bytes{c.relay, c.state}));
    EXPECT_EQ(Relays(*board), c.word);
    EXPECT_TRUE(board->dataTypeChanged(static_cast<KEL_DataTypes>(P66::kOutputType)));
  }
  // A refused switch changes nothing.
  AnswerWith(P66::SWITCHRELAY, {}, -203);
  // The call still returns true: a reply did arrive, and the refusal, -203 on the wire, shows only
  // in the status as KEL_NotPermitted.
  ASSERT_TRUE(board->SwitchRelay(3, 1, &result));
  EXPECT_EQ(result.Status, KEL_NotPermitted);
  EXPECT_EQ(Relays(*board), 0x800000u);
  // The board's next output record replaces the whole word.
  AnswerWith(KELBoard::GETOUTPUT, StructPack("'<I', 0x000021"));
  ASSERT_TRUE(board->GetOutput(&result));
  EXPECT_EQ(Relays(*board), 0x21u);
}

TEST_F(P66Test, StatusRepliesBuildTheDataRecord) {
  KEL_Return result;
  Bytes status(16);
  // Sixteen different values, A0 to AF, so a shifted or swapped byte would show.
  for (int i = 0; i < 16; ++i) status[i] = static_cast<unsigned char>(0xA0 + i);
  AnswerWith(P66::GETSTATUS, status);
  // Sized for the 28-byte data record and not for the 16-byte reply, because the requester is
  // handed the record built from it. The result keeps pointing here through the later calls, so
  // the buffer has to last for the whole test.
  unsigned char buffer[28] = {};
  result.Data = buffer;
  ASSERT_TRUE(board->GetStatus(&result));
  ASSERT_EQ(result.Status, None);
  EXPECT_EQ(result.DataType, P66::kDataType);
  KEL_DataP66 first;
  board->GetLatestData(&first);
  EXPECT_EQ(Bytes(first.status(), first.status() + 16), status);
  EXPECT_EQ(Bytes(buffer, buffer + 28), Bytes(first.bytes, first.bytes + 28));
  ASSERT_TRUE(board->GetStatus(&result));
  KEL_DataP66 second;
  board->GetLatestData(&second);
  // The same status bytes came twice, yet the second reading counts as a new sample.
  EXPECT_EQ(second.sampleNumber(), first.sampleNumber() + 1);

  // A SENDIO reply already has the full 28 bytes and replaces the whole record, including the
  // parts the board fills in itself for a status reply.
  Bytes whole(28, 0x5C);
  AnswerWith(KELBoard::SENDIO, whole);
  ASSERT_TRUE(board->GetData(&result));
  board->GetLatestData(&second);
  EXPECT_EQ(Bytes(second.bytes, second.bytes + 28), whole);

  // One byte to either side of 16 and of 28. A reply of such a length is reported as corrupt and
  // leaves the kept record at the 0x5C bytes.
  for (size_t length : {size_t(15), size_t(17), size_t(27), size_t(29)}) {
    SCOPED_TRACE(length);
    AnswerWith(P66::GETSTATUS, Bytes(length, 1));
    ASSERT_TRUE(board->GetStatus(&result));
    EXPECT_EQ(result.Status, KEL_CorruptMessage);
    board->GetLatestData(&second);
    EXPECT_EQ(Bytes(second.bytes, second.bytes + 28), whole);
  }
  // An error reply to the always-processed status read is handed on.
  AnswerWith(P66::GETSTATUS, {}, -203);
  ASSERT_TRUE(board->GetStatus(&result));
  EXPECT_EQ(result.Status, KEL_NotPermitted);
  EXPECT_NE(board->status() & 0x10000u, 0u);
}

TEST(P66Records, ServedByTypeWithTheirChangedFlags) {
  // Built without the rig: the test reads only what the board holds and sends no command.
  P66 board("p66", 4, nullptr);
  EXPECT_NE(board.status() & 0x10000u, 0u) << "bit 16 whatever the connection";
  struct Case {
    uint32_t type;
    KEL_Error served;
    unsigned size;
    // Whether giving the item back raises the type's changed flag. Types 34 and 35 are served like
    // the others but raise none.
    bool tracked;
  } cases[] = {
      {33, None, 4, true},
      {34, None, 2, false},
      {35, None, 2, false},
      {36, None, 2, true},
      {37, None, 28, true},
      {38, KEL_NotSupported, 0, false},
      {74, KEL_NotSupported, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(c.type);
    unsigned size = 0;
    EXPECT_EQ(board.dataByType(&item, &size), c.served);
    EXPECT_EQ(size, c.size);
    if (c.served == None) {
      EXPECT_EQ(item.value.length, c.size);
      EXPECT_NE(item.bytes, nullptr);
    }
    // The flag starts clear, is raised by the return for tracked types, is true for one read and
    // then false again. An unsupported type stays false throughout, and its return gives the same
    // error as the request.
    EXPECT_FALSE(board.dataTypeChanged(item.type));
    EXPECT_EQ(board.returnDataByType(&item), c.served);
    EXPECT_EQ(board.dataTypeChanged(item.type), c.tracked) << "a returned post is due again";
    EXPECT_FALSE(board.dataTypeChanged(item.type)) << "read once";
  }
}

TEST(P66Channels, WireNamesGiveTypesAndNoValues) {
  P66 board("p66", 4, nullptr);
  struct Case {
    const char* wire;
    bool accepted;
    KELChannelDataType type = {};
    // Only the analog outputs accept a value; digital_out_2 is named as an output and still
    // refuses one.
    bool writes = {};
  } cases[] = {
      {"analog_out_1", true, KEL_ChannelAnalog, true},
      {"analog_in_8", true, KEL_ChannelAnalog, false},
      {"digital_out_2", true, KEL_ChannelDigital, false},
      {"int_in_3", true, KEL_ChannelInteger, false},
      {"int_in_9", false},
      {"relay_1", false},
      {"analog_out", true, KEL_ChannelAnalog, true},  // a word reads as number 0
      {"analogout_1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    XMLNode element = XMLNode::createXMLTopNode("channel");
    element.addAttribute("name", "relay");
    element.addAttribute("wire", c.wire);
    if (!c.accepted) {
      // The rejection is thrown as a plain C string, so it has to be caught as const char*. If
      // nothing is thrown, delete frees the channel before the failure is recorded.
      try {
        delete KELChannel::CreateIndividualChannelFromXml(&board, element);
        ADD_FAILURE() << "accepted";
      } catch (const char* text) {
        EXPECT_EQ(std::string(text),
                  std::string("Invalid wire assignment in P66 channel relay : ") + c.wire);
      }
      continue;
    }
    // The caller owns the channel it gets back.
    std::unique_ptr<KELChannel> channel(
        KELChannel::CreateIndividualChannelFromXml(&board, element));
    ASSERT_NE(dynamic_cast<P66Channel*>(channel.get()), nullptr);
    EXPECT_EQ(channel->dataType(), c.type);
    EXPECT_EQ(channel->GetRawUnits().type, c.type);
    // Given the channel's own type, so that a refusal cannot come from mismatched types.
    KELChannel::KELChannelData value{};
    value.type = c.type;
    EXPECT_EQ(channel->SetValue(value), c.writes);
  }
}

}  // namespace p66test_cpp
