/*
 * Checks the bytes of loop messages in both directions against fixed arrays: a twelve-byte header
 * with loop, address, command or status, sender type, tag and length, then the payload and a
 * sixteen-bit sum of everything before it, low byte first. Rows of kGolden name an operation, and
 * the Table test builds or decodes accordingly, with the command from MakeCommand as the one being
 * answered. The other tests cover changing a built message, copying a reply into a caller's
 * buffer, drawing tags on several threads and the identity a reply takes from its command.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakeLoopNode.h"
#include "KELLoopMessage.h"

namespace loopmessagetest_cpp {

namespace {

using Bytes = std::vector<uint8_t>;

// Loop 2, address 5, command 177 from an R88 (type 12), tag 7, payload 1 2 3.
const Bytes kCommand = {0x02, 0x05, 0xB1, 0x0C, 0x07, 0x00, 0x00, 0x00, 0x03,
                        0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0xD4, 0x00};
// Replies to that command.
const Bytes kReplyOk = {0x02, 0x05, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00,
                        0x02, 0x00, 0x00, 0x00, 0x34, 0x12, 0x57, 0x00};
// An error payload is a two-byte code followed by zero-terminated text. Its length of 0x0B is 2
// for the code, 8 for "ERROR: 4" and 1 for the zero. Status 0x04 is the error bit alone.
const Bytes kReplyErrorNoText = {0x02, 0x05, 0x04, 0x00, 0x07, 0x00, 0x00, 0x00, 0x0B,
                                 0x00, 0x00, 0x00, 0x04, 0x00, 'E',  'R',  'R',  'O',
                                 'R',  ':',  ' ',  '4',  0x00, 0x39, 0x02};
// Code bytes 0x20 0xFF are -224 as a signed low-byte-first value. The length 0x1A is 2 + 23
// characters + 1. Status 0x05 is the error bit plus the connected bit.
const Bytes kReplyIllegalValue = {0x02, 0x05, 0x05, 0x00, 0x07, 0x00, 0x00, 0x00, 0x1A, 0x00,
                                  0x00, 0x00, 0x20, 0xFF, 'I',  'l',  'l',  'e',  'g',  'a',
                                  'l',  ' ',  'p',  'a',  'r',  'a',  'm',  'e',  't',  'e',
                                  'r',  ' ',  'v',  'a',  'l',  'u',  'e',  0x00, 0x24, 0x0A};
// The same built in a reply sized for no payload: the text is cut to 17 characters.
const Bytes kReplyIllegalValueCut = {0x02, 0x05, 0x05, 0x00, 0x07, 0x00, 0x00, 0x00, 0x14,
                                     0x00, 0x00, 0x00, 0x20, 0xFF, 'I',  'l',  'l',  'e',
                                     'g',  'a',  'l',  ' ',  'p',  'a',  'r',  'a',  'm',
                                     'e',  't',  'e',  'r',  0x00, 0xE1, 0x07};
// Carries device code 12, which decoding reports as -912, whereas -224 above is passed through
// unchanged.
const Bytes kReplyPending = {0x02, 0x05, 0x05, 0x00, 0x07, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00,
                             0x00, 0x0C, 0x00, 'B',  'u',  's',  'y',  0x00, 0xC9, 0x01};
// The tag is 8 instead of 7 and the sum is correct for it, so the tag is the one thing to reject.
const Bytes kReplyWrongTag = {0x02, 0x05, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00,
                              0x02, 0x00, 0x00, 0x00, 0x34, 0x12, 0x58, 0x00};
// The sum should be 0x58 for these bytes. With the tag wrong as well, the row shows which of the
// two checks comes first.
const Bytes kReplyWrongTagBadSum = {0x02, 0x05, 0x01, 0x00, 0x08, 0x00, 0x00, 0x00,
                                    0x02, 0x00, 0x00, 0x00, 0x34, 0x12, 0x59, 0x00};
// Claims 9 payload bytes where 2 are present, with a sum that matches, so the rejection has to
// come from the length.
const Bytes kReplyLengthTooLong = {0x02, 0x05, 0x01, 0x00, 0x07, 0x00, 0x00, 0x00,
                                   0x09, 0x00, 0x00, 0x00, 0x34, 0x12, 0x5E, 0x00};
// The five payload bytes are the code and "abc" with no zero behind it; reading the text as a C
// string would run on into the checksum.
const Bytes kReplyTextUnterminated = {0x02, 0x05, 0x05, 0x00, 0x07, 0x00, 0x00, 0x00, 0x05, 0x00,
                                      0x00, 0x00, 0x20, 0xFF, 'a',  'b',  'c',  0x5D, 0x02};
// The error bit is set but the payload has one byte, half of the code.
const Bytes kReplyErrorTooShort = {0x02, 0x05, 0x05, 0x00, 0x07, 0x00, 0x00, 0x00,
                                   0x01, 0x00, 0x00, 0x00, 0x20, 0x34, 0x00};
// Tag 0 and status 0x11, which is connected plus output changed, with one payload byte.
const Bytes kUnsolicited = {0x03, 0x09, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00,
                            0x01, 0x00, 0x00, 0x00, 0xAA, 0xC8, 0x00};

enum class Op {
  BuildCommand,         // the command above; bytes are the expected encoding
  BuildErrorReply,      // reply to it with error 4 and no text
  BuildTextErrorReply,  // reply to it with -224 and the device's text, 64-byte buffer
  BuildCutErrorReply,   // the same in the default reply buffer
  DecodeReply,          // bytes decoded as the reply to the command above
  DecodeUnsolicited,    // bytes decoded without a command
  DecodeCommand,        // bytes decoded as a received command
};

// The fields after bytes matter to decode rows only, so build rows leave them at their defaults.
// The result and the error code are separate: a well-formed error reply decodes with result 0 and
// still carries the device's error.
struct Golden {
  const char* name;
  Op op;
  Bytes bytes;
  int result = 0;              // decode result
  short error = 0;             // error code after decoding
  const char* text = nullptr;  // error text after decoding, null for none
  int type = 0;                // message type after decoding
};

// Takes the first n bytes; n must not exceed the size of the array.
Bytes Cut(const Bytes& bytes, size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }
// Builds a 16-byte command to address 1 with tag 1 and two zero payload bytes. The length is
// stored as given, so it can disagree with them. The sum has one byte here, as the rows stay below
// 256: 3 + 1 + 214 + 1 + 2 = 221, or 0xDD.
Bytes Command(uint8_t loop, uint8_t code, uint8_t length, uint8_t sum) {
  return {loop,   0x01, code, 0x00, 0x01, 0x00, 0x00, 0x00,
          length, 0x00, 0x00, 0x00, 0x00, 0x00, sum,  0x00};
}

// Must stay below the arrays it copies, because objects in one source file are initialized from
// top to bottom. The types expected for decoded commands follow from loop and code: loop 0 gives
// the controller types 1 and 2, other loops the board types 3 and 4.
const Golden kGolden[] = {
    {"command encoding and checksum", Op::BuildCommand, kCommand},
    {"error reply without text", Op::BuildErrorReply, kReplyErrorNoText},
    {"error reply with text", Op::BuildTextErrorReply, kReplyIllegalValue},
    {"error text cut to the buffer", Op::BuildCutErrorReply, kReplyIllegalValueCut},
    {"reply with payload", Op::DecodeReply, kReplyOk, 0, 0, nullptr, 3},
    {"built error reply decodes", Op::DecodeReply, kReplyErrorNoText, 0, 4, "ERROR: 4", 3},
    {"device error -224 keeps its text", Op::DecodeReply, kReplyIllegalValue, 0, -224,
     "Illegal parameter value", 3},
    {"device code 12 becomes -912", Op::DecodeReply, kReplyPending, 0, -912, "Busy", 3},
    {"bad checksum wins over bad tag", Op::DecodeReply, kReplyWrongTagBadSum, 1, 1, "BadChecksum",
     3},
    {"bad tag", Op::DecodeReply, kReplyWrongTag, 2, 2, "BadTag", 3},
    {"length field beyond bytes", Op::DecodeReply, kReplyLengthTooLong, -904, -904,
     "K22 Message Length Error", 3},
    {"short header", Op::DecodeReply, Cut(kReplyOk, 10), 1, 1, "BadChecksum", 3},
    {"error text not terminated", Op::DecodeReply, kReplyTextUnterminated, -230, -230, nullptr, 3},
    {"error reply without room for its code", Op::DecodeReply, kReplyErrorTooShort, -904, -904,
     "K22 Message Length Error", 3},
    {"unsolicited message", Op::DecodeUnsolicited, kUnsolicited, 0, 0, nullptr, 5},
    {"controller system command", Op::DecodeCommand, Command(0, 240, 2, 0xF4), 0, 0, nullptr, 1},
    {"controller device command", Op::DecodeCommand, Command(0, 144, 2, 0x94), 0, 0, nullptr, 2},
    {"board system command", Op::DecodeCommand, Command(3, 214, 2, 0xDD), 0, 0, nullptr, 3},
    {"board device command", Op::DecodeCommand, Command(3, 20, 2, 0x1B), 0, 0, nullptr, 4},
    {"command length beyond bytes", Op::DecodeCommand, Command(1, 20, 5, 0x1C), -904, 0, nullptr,
     4},
    {"command shorter than a header", Op::DecodeCommand, Cut(kCommand, 5), 1, 0, nullptr, 0},
};

class LoopMessageGolden : public ::testing::Test {
 protected:
  // The reference command: tag 7, sent by an R88.
  std::unique_ptr<KELLoopOutMessage9Bit> MakeCommand() {
    {
      // The tag counter is shared by the whole process, hence the lock. The inner scope releases
      // it before the constructor below draws its tag, which is then 7 as in the arrays.
      std::lock_guard<SynchronizationLock> guard(KELLoopOutMessage::tagLock);
      KELLoopOutMessage::masterTag = 7;
    }
    const unsigned char payload[] = {1, 2, 3};
    return std::make_unique<KELLoopOutMessage9Bit>(&source, 2, 5, 177, "R88_TEST", payload, 3,
                                                   KEL_MessageBoardSystem, KEL_PriorityNormal);
  }
  static Bytes Raw(KELLoopMessage& message) { return fakeloop::Bytes(message.GetRawMessage()); }

  // Supplies sender type 12. As a member of the fixture it outlives the commands that point to it.
  fakeloop::FakeLoopNode source{-1, KEL_R88};
};

TEST_F(LoopMessageGolden, Table) {
  for (const Golden& c : kGolden) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, which also sets the tag counter back to 7.
    auto command = MakeCommand();
    switch (c.op) {
      case Op::BuildCommand:
        EXPECT_EQ(Raw(*command), c.bytes);
        break;
      case Op::BuildErrorReply: {
        KELLoopInMessage9Bit reply(false, false, false, false, nullptr, 0, command.get());
        // The reply would delete the command it answers, but the unique_ptr still owns it.
        // Detaching it here avoids a double delete; the loop number, address and tag have already
        // been taken over.
        reply.ClearOutMessage();
        reply.SetError(4);
        EXPECT_EQ(Raw(reply), c.bytes);
        break;
      }
      case Op::BuildTextErrorReply:
      case Op::BuildCutErrorReply: {
        // The first constructor sizes its buffer for the payload it is given, here none, so the
        // text is cut; the second asks for 64 bytes and has room for it.
        auto reply = c.op == Op::BuildCutErrorReply
                         ? std::make_unique<KELLoopInMessage9Bit>(true, false, false, false,
                                                                  nullptr, 0, command.get())
                         : std::make_unique<KELLoopInMessage9Bit>(command.get(), 64);
        reply->ClearOutMessage();
        reply->setStatus(0x01);
        reply->SetError(-224);
        // Set after the code, since SetError on its own supplies a default text, as the row
        // without text shows.
        reply->SetErrorMessage("Illegal parameter value");
        EXPECT_EQ(Raw(*reply), c.bytes);
        break;
      }
      case Op::DecodeReply:
      case Op::DecodeUnsolicited: {
        KELLoopInMessage9Bit reply;
        // With no command attached there is no tag to compare, which is how an unsolicited message
        // with tag 0 gets through.
        if (c.op == Op::DecodeReply) reply.setOutMessage(command.get());
        EXPECT_EQ(reply.DecodeMessage(c.bytes.data(), static_cast<unsigned>(c.bytes.size())),
                  c.result);
        EXPECT_EQ(reply.GetErrorCode(), c.error);
        if (c.text)
          EXPECT_STREQ(reply.GetErrorMessage(), c.text);
        else
          EXPECT_EQ(reply.GetErrorMessage(), nullptr);
        EXPECT_EQ(reply.GetMessageType(), c.type);
        // Error replies are left out because their payload is a code and a text, not data.
        if (c.result == 0 && c.error == 0) {
          // The payload view lies inside the received bytes.
          KELLoopMessage::Message data = reply.GetData();
          EXPECT_EQ(Bytes(data.data, data.data + data.length),
                    Bytes(c.bytes.begin() + 12, c.bytes.end() - 2));
        }
        reply.ClearOutMessage();
        break;
      }
      case Op::DecodeCommand: {
        KELLoopOutMessage9Bit received(nullptr, KELLoopMessage::maxSizeEthernetMessage);
        EXPECT_EQ(received.DecodeMessage(c.bytes.data(), static_cast<unsigned>(c.bytes.size())),
                  c.result);
        EXPECT_EQ(received.GetMessageType(), c.type);
        // The view must stay within what arrived, even when the length field claims 5 bytes and 2
        // are there. Inputs under 14 bytes, header plus checksum, are handled apart because the
        // unsigned subtraction would wrap.
        EXPECT_LE(received.GetData().length, c.bytes.size() >= 14 ? c.bytes.size() - 14 : 0);
        break;
      }
    }
  }
}

TEST_F(LoopMessageGolden, SettersRebuildChecksum) {
  auto command = MakeCommand();
  const unsigned char two[] = {9, 9};
  command->SetData(two, 2);
  Bytes raw = Raw(*command);
  ASSERT_EQ(raw.size(), 16u);
  EXPECT_EQ(raw[8], 2);
  // The sum worked out by hand is 223: header 205, with the length now 2, and payload 18.
  EXPECT_EQ(raw[14] | (raw[15] << 8), 2 + 5 + 177 + 12 + 7 + 2 + 9 + 9);

  // A payload that does not fit the buffer changes nothing.
  const unsigned char big[8] = {};
  // The message was built for three payload bytes, so eight do not fit.
  command->SetData(big, sizeof big);
  EXPECT_EQ(Raw(*command), raw);

  uint32_t before = command->GetTag();
  command->ResetTag();
  EXPECT_NE(command->GetTag(), before);
  EXPECT_NE(Raw(*command), raw);
}

// A synchronous caller's buffer receives reply data only when it fits the
// buffer and lies inside the bytes that arrived.
TEST_F(LoopMessageGolden, ReplyCopyIsBounded) {
  // The reply holds two payload bytes. Copying 2 into a 1-byte buffer fails with -230; copying 6
  // into an 8-byte buffer would fit, but reads past what was received and fails with -904.
  struct Case {
    const char* name;
    unsigned bufferSize;
    unsigned copyLength;
    int status;
  } cases[] = {
      {"fits", 4, 2, 0},
      {"longer than the caller's buffer", 1, 2, -230},
      {"longer than the received payload", 8, 6, -904},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto command = MakeCommand();
    unsigned char buffer[8] = {};
    // Starts as pending, so the checks below can tell whether the callback wrote a status.
    KEL_Return user(buffer, KEL_DataNone, KEL_Pending);
    command->SetUserReturn(&user, c.bufferSize);
    auto* reply = new KELLoopInMessage9Bit;
    // Here the reply really takes over the command, unlike in the Table test, so deleting the
    // reply frees both.
    reply->setOutMessage(command.release());
    ASSERT_EQ(reply->DecodeMessage(kReplyOk.data(), static_cast<unsigned>(kReplyOk.size())), 0);
    reply->ProcessCallback(KEL_Return(reply->GetData().data, KEL_DataUShort, None), c.copyLength);
    EXPECT_EQ(user.Status, c.status);
    EXPECT_EQ(user.Source, &source);
    // 0x34 is the first payload byte; after a refused copy the buffer must still hold its zeros.
    EXPECT_EQ(buffer[0], c.status == 0 ? 0x34 : 0);
    // A second delivery changes nothing.
    user.Status = KEL_Pending;
    reply->ProcessCallback(KEL_Return(nullptr, KEL_DataNone, KEL_BadTag));
    EXPECT_EQ(user.Status, KEL_Pending);
    delete reply;
  }
}

TEST(LoopMessage, TagsAreUniqueAcrossThreads) {
  const int kThreads = 4, kPerThread = 5000;
  // Sized before the threads start, so each thread appends to its own list without a lock and the
  // outer vector does not move.
  std::vector<std::vector<uint32_t>> tags(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        KELLoopOutMessage9Bit message(nullptr, 1, 1, 20, "T", nullptr, 0, KEL_MessageBoardDevice,
                                      KEL_PriorityNormal);
        tags[t].push_back(message.GetTag());
      }
    });
  for (auto& thread : threads) thread.join();
  std::set<uint32_t> unique;
  for (auto& list : tags) unique.insert(list.begin(), list.end());
  // Four threads with 5000 messages each must leave 20000 distinct tags; one tag drawn twice would
  // make the set smaller.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(LoopMessage, ReplyCarriesCommandIdentity) {
  fakeloop::FakeLoopNode source(-1, KEL_Q13);
  auto* command = new KELLoopOutMessage9Bit(&source, 4, 9, 30, "Q13_X", nullptr, 0,
                                            KEL_MessageBoardDevice, KEL_PriorityLow);
  command->SetAlwaysProcess(true);
  const unsigned char payload[] = {7};
  KELLoopInMessage9Bit reply(true, false, false, true, payload, 1, command);
  EXPECT_EQ(reply.GetLoopNumber(), 4);
  EXPECT_EQ(reply.GetAddress(), 9);
  EXPECT_EQ(reply.GetTag(), command->GetTag());
  // The first flag, connected, is bit 0x01 and the fourth, output changed, is bit 0x10.
  EXPECT_EQ(reply.GetStatus(), 0x11);
  EXPECT_TRUE(reply.GetConnected() && reply.GetOutputChanged() && !reply.GetError());
  EXPECT_EQ(reply.GetMessageType(), KEL_MessageBoardDevice);
  EXPECT_TRUE(reply.GetAlwaysProcess());
  EXPECT_EQ(reply.GetPriority(), KEL_PriorityLow);
  EXPECT_EQ(reply.GetOutMessage(), command);  // owned: deleted with the reply
}

}  // namespace

}  // namespace loopmessagetest_cpp
