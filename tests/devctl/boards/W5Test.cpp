// The W5 board: its commands byte for byte, its replies into the latest
// buffers, observer and notices, channels and presets.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>

#include "ModelRig.h"
#include "W5.h"

namespace w5test_cpp {

using namespace modeltest;

namespace {

// Checks a W5 board from the wire up to its users, with a fake controller in place of the
// hardware. Commands are compared byte for byte in their sync and async forms. Prepared replies
// are followed into the caller's buffer, the observer, the board's latest records and the channels
// that read those records. Replies of a wrong length or with an error must leave the earlier
// record as it was. Replies are prepared before the call, and effects that may arrive after the
// call returns are polled for. The observer here logs what it is handed, so a test can compare it
// with the payload sent.
class W5Observer : public W5Application {
 public:
  SeenLog seen;
  bool ProcessData(KEL_DataW5* r) override { return Add("data", r->bytes, r->kSize); }
  bool ProcessConfiguration(KEL_ConfigurationW5* r) override {
    return Add("configuration", r->bytes, r->kSize);
  }
  bool ProcessCalibration(KEL_CalibrationW5* r) override {
    return Add("calibration", r->bytes, r->kSize);
  }
  bool ProcessBoardValue(KEL_ValueW5* r) override { return Add("value", r->bytes, r->kSize); }
  bool ProcessBoardOutput(KEL_OutputW5* r) override { return Add("output", r->bytes, r->kSize); }
  // The temperature comes as a float, not as a record with a kSize, so its four raw bytes are
  // logged and can be compared with the payload like the others.
  bool ProcessBoardTemperature(float* t) override { return Add("temperature", t, 4); }

 private:
  // The handler name is logged with the bytes so that a test can tell which handler a reply
  // reached, not just that one ran.
  bool Add(const char* name, const void* record, unsigned size) {
    seen.add(name, record, size);
    return true;
  }
};

class W5Test : public ModelTest<W5> {
 protected:
  // The board stops first: it keeps its channels' notices until it goes.
  void TearDown() override {
    board->Shutdown();
    KELChannel::ClearKELChannelCollection(board);
  }

  // Channels of the board from "channel" elements.
  void AddChannels(const std::string& channels) {
    // The channel elements are wrapped in board and channels elements, the nesting that
    // CreateChannelFromXml is given here.
    XMLNode element =
        XMLNode::parseString(("<board><channels>" + channels + "</channels></board>").c_str());
    KELChannel::CreateChannelFromXml(board, element);
  }
  // Returns the first channel of that name, or null if the board has none, so a misspelt name in a
  // test ends in a null dereference unless it is checked.
  KELChannel* Channel(const char* name) {
    for (KELChannel* channel : KELChannel::GetKELChannelCollection(board))
      if (std::strcmp(channel->GetName(), name) == 0) return channel;
    return nullptr;
  }
  // Keeps the order of sending, which the preset test relies on when it compares the messages by
  // index.
  std::vector<FakeController::Sent> SentWith(unsigned char code) {
    std::vector<FakeController::Sent> out;
    for (const auto& sent : rig.controller->sent())
      if (sent.code == code) out.push_back(sent);
    return out;
  }
};

using W5Sync = std::function<bool(W5&, KEL_Return*)>;
using W5Async = std::function<bool(W5&, KELMessagePriority, void (*)(KEL_Return))>;

}  // namespace

// Each row is sent twice, once per form, and both must give the same code and payload. Integers go
// low byte first, so SetEncoderConfiguration(1, true, false, -5) is sent as 01 01 00 FB FF FF FF.
TEST_F(W5Test, CommandsCarryCodeNameAndPayloadInBothForms) {
  struct Case {
    const char* name;
    unsigned char code;
    // The name in the message differs from the method's; the method's name is used just for the
    // trace.
    const char* wireName;
    const char* pack;  // the arguments of struct.pack
    W5Sync sync;
    W5Async async;
  } cases[] = {
      {"SetInputPolarity", 1, "ConfigurePolarity", "'<BB', 3, 1",
       [](W5& b, KEL_Return* r) { return b.SetInputPolarity(3, true, r); },
       [](W5& b, KELMessagePriority p, void (*c)(KEL_Return)) {
         return b.SetInputPolarity(3, true, p, c);
       }},
      {"GetTemperature", 2, "FetchTemperature", "'<H', 0",
       [](W5& b, KEL_Return* r) { return b.GetTemperature(r); },
       [](W5& b, KELMessagePriority p, void (*c)(KEL_Return)) { return b.GetTemperature(p, c); }},
      {"SetDigital", 3, "OutputDigital", "'<BB', 7, 0",
       [](W5& b, KEL_Return* r) { return b.SetDigital(7, false, r); },
       [](W5& b, KELMessagePriority p, void (*c)(KEL_Return)) {
         return b.SetDigital(7, false, p, c);
       }},
      {"ResetEncoder", 4, "EncoderReset", "'<BB', 1, 0",
       [](W5& b, KEL_Return* r) { return b.ResetEncoder(1, r); },
       [](W5& b, KELMessagePriority p, void (*c)(KEL_Return)) { return b.ResetEncoder(1, p, c); }},
      {"SetEncoderConfiguration", 5, "ConfigureEncoder", "'<BBBi', 1, 1, 0, -5",
       [](W5& b, KEL_Return* r) { return b.SetEncoderConfiguration(1, true, false, -5, r); },
       [](W5& b, KELMessagePriority p, void (*c)(KEL_Return)) {
         return b.SetEncoderConfiguration(1, true, false, -5, p, c);
       }},
      {"SetDigitalMask", 13, "OUTPUTDIGITALMASK", "'<II', 0xDEADBEEF, 7",
       [](W5& b, KEL_Return* r) { return b.SetDigitalMask(0xDEADBEEF, 7, r); },
       [](W5& b, KELMessagePriority p, void (*c)(KEL_Return)) {
         return b.SetDigitalMask(0xDEADBEEF, 7, p, c);
       }},
  };
  // A temperature reply must be exactly four bytes long to end with None, so it is prepared here
  // for both forms of that row.
  AnswerWith(W5::FETCHTEMPERATURE, StructPack("'<f', 21.5"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes payload = StructPack(c.pack);
    // An empty result would mean that the packing itself failed, since all these commands carry a
    // payload.
    ASSERT_FALSE(payload.empty());
    KEL_Return result;
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.name, c.wireName);
    EXPECT_EQ(sent.type, KEL_MessageBoardDevice);
    // The sync form takes no priority and goes out at high priority; the async form below must
    // carry the one it is given.
    EXPECT_EQ(sent.priority, KEL_PriorityHigh);
    EXPECT_FALSE(sent.alwaysProcess);
    EXPECT_EQ(sent.payload, payload);
    EXPECT_EQ(sent.loop, kLoop);
    EXPECT_EQ(sent.address, kAddress);

    g_log.clear();
    ASSERT_TRUE(c.async(*board, KEL_PriorityLow, &Record));
    ASSERT_TRUE(WaitCallbacks(1));
    EXPECT_EQ(g_log.all()[0].Status, None);
    sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.priority, KEL_PriorityLow);
    EXPECT_EQ(sent.payload, payload);
  }
}

// A reply is accepted only at its exact length; one byte less or more makes it corrupt. A corrupt
// reply must leave the caller's buffer, the observer's log and the served record untouched.
TEST_F(W5Test, RepliesOfExactLengthFillBuffersAndReachCallerAndObserverOthersAreCorrupt) {
  W5Observer observer;
  board->setApplicationSubscriber(&observer);
  struct Case {
    const char* name;
    unsigned char code;
    unsigned size;
    uint32_t type;
    const char* handler;
    W5Sync call;
  } cases[] = {
      {"output", KELBoard::GETOUTPUT, 5, 74, "output",
       [](W5& b, KEL_Return* r) { return b.GetOutput(r); }},
      {"value", KELBoard::GETVALUE, 4, 77, "value",
       [](W5& b, KEL_Return* r) { return b.GetValue(r); }},
      {"calibration", KELBoard::GETCALIBRATION, 2, 75, "calibration",
       [](W5& b, KEL_Return* r) { return b.GetCalibration(0, r); }},
      {"configuration", KELBoard::GETCONFIGURATION, 13, 76, "configuration",
       [](W5& b, KEL_Return* r) { return b.GetConfiguration(r); }},
      {"data", KELBoard::SENDIO, 46, 78, "data", [](W5& b, KEL_Return* r) { return b.GetData(r); }},
      {"temperature", W5::FETCHTEMPERATURE, 4, 9, "temperature",
       [](W5& b, KEL_Return* r) { return b.GetTemperature(r); }},
  };
  for (const Case& c : cases) {
    Bytes good;
    // The exact length comes first because it sets the good payload that the two wrong lengths are
    // then checked against.
    for (int length : {int(c.size), int(c.size) - 1, int(c.size) + 1}) {
      SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(length) + " bytes");
      Bytes payload(length);
      // The fill depends on the length, so replies differ from one pass to the next: four bytes
      // give 4, 11, 18, 25 and three give 3, 10, 17. Stale or partly copied data would show.
      for (int i = 0; i < length; ++i) payload[i] = static_cast<unsigned char>(i * 7 + length);
      AnswerWith(c.code, payload);
      observer.seen.clear();
      const int counted = observer.GetUpdateCount();
      // Larger than the longest reply sent here, 47 bytes, and zeroed so that a stray write after
      // a corrupt reply can be seen.
      unsigned char buffer[64] = {};
      KEL_Return result;
      result.Data = buffer;
      ASSERT_TRUE(c.call(*board, &result));
      // The count goes up by one for a corrupt reply as well, so the wait ends in both cases and
      // an empty log afterwards means that no handler was called.
      ASSERT_TRUE(PollFor([&] { return observer.GetUpdateCount() == counted + 1; }));
      std::vector<Seen> seen = observer.seen.all();
      if (length == int(c.size)) {
        good = payload;
        EXPECT_EQ(result.Status, None);
        EXPECT_EQ(result.DataType, c.type);
        EXPECT_EQ(Bytes(buffer, buffer + c.size), payload);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].handler, c.handler);
        EXPECT_EQ(seen[0].record, payload);
      } else {
        EXPECT_EQ(result.Status, KEL_CorruptMessage);
        EXPECT_EQ(Bytes(buffer, buffer + sizeof buffer), Bytes(sizeof buffer, 0));
        EXPECT_TRUE(seen.empty());
      }
      if (c.type == 9) continue;  // the temperature is not served
      // The served record keeps the last good reply.
      DeviceData item;
      item.type = static_cast<KEL_DataTypes>(c.type);
      unsigned size = 0;
      ASSERT_EQ(board->dataByType(&item, &size), None);
      ASSERT_EQ(size, c.size);
      const auto* posted = static_cast<const unsigned char*>(item.bytes);
      EXPECT_EQ(Bytes(posted, posted + size), good);
    }
  }
  // The observer is a local of this test while the board lives on until TearDown, so it must be
  // detached before it goes out of scope.
  DetachObserver();
}

// The error -222 in the reply reaches the caller as KEL_CalibrationOutOfRange. GetData still
// returns true: the return value tells that the exchange took place, the status how it ended.
TEST_F(W5Test, AnErrorReplyToSendIOReachesTheRequesterAndLeavesTheData) {
  Bytes data(46, 0x11);
  AnswerWith(KELBoard::SENDIO, data);
  KEL_Return result;
  ASSERT_TRUE(board->GetData(&result));
  ASSERT_EQ(result.Status, None);
  AnswerWith(KELBoard::SENDIO, {}, -222);
  result = KEL_Return();
  ASSERT_TRUE(board->GetData(&result));
  EXPECT_EQ(result.Status, KEL_CalibrationOutOfRange);
  KEL_DataW5 latest;
  // The record still holds the 46 bytes of the first reply, not the empty payload of the failed
  // one.
  board->GetLatestData(&latest);
  EXPECT_EQ(Bytes(latest.bytes, latest.bytes + 46), data);
}

// Input n is bit n - 1 of byte 17, so input 8 alone is 0x80. The count of encoder 2 is a signed
// 32-bit integer at offset 22, low byte first: -123456 is C0 1D FE FF.
TEST_F(W5Test, ChannelsReadTheLatestRecordsAndHearOfNewOnes) {
  AddChannels(
      "<channel name='in8' wire='digital_in_8'/><channel name='in1' wire='digital_in_1'/>"
      "<channel name='out2' wire='digital_out_2'/><channel name='enc2' wire='encoder_in_2'/>"
      "<channel name='reset1' wire='int_out_reset_encoder_1'/>");
  ASSERT_NE(Channel("reset1"), nullptr);
  Bytes data(46, 0);
  data[17] = 0x80;  // input 8 only
  const Bytes count = StructPack("'<i', -123456");
  std::copy(count.begin(), count.end(), data.begin() + 22);
  AnswerWith(KELBoard::SENDIO, data);
  KEL_Return result;
  ASSERT_TRUE(board->GetData(&result));
  ASSERT_TRUE(PollFor([&] { return Channel("in8")->GetNewValueAvailable(); }));
  EXPECT_TRUE(Channel("in8")->GetRawUnits().value.digital);
  EXPECT_FALSE(Channel("in8")->GetNewValueAvailable()) << "a read clears the flag";
  EXPECT_FALSE(Channel("in1")->GetRawUnits().value.digital);
  KELChannel::KELChannelData encoder = Channel("enc2")->GetRawUnits();
  EXPECT_EQ(encoder.type, KEL_ChannelInteger);
  EXPECT_EQ(encoder.value.integer, -123456);
  // A new input record is no news to a reset channel, so its flag stays clear.
  EXPECT_FALSE(Channel("reset1")->GetNewValueAvailable());

  // Bit 1 of the first byte is output 2.
  AnswerWith(KELBoard::GETOUTPUT, Bytes{0x02, 0, 0, 0, 0});
  ASSERT_TRUE(board->GetOutput(&result));
  ASSERT_TRUE(PollFor([&] { return Channel("out2")->GetNewValueAvailable(); }));
  EXPECT_TRUE(Channel("out2")->GetRawUnits().value.digital);

  // Writes: a digital output sets its bit, a reset resets its encoder.
  rig.controller->clearSent();
  KELChannel::KELChannelData on{};
  on.type = KEL_ChannelDigital;
  on.value.digital = true;
  EXPECT_TRUE(Channel("out2")->SetValue(on));
  EXPECT_EQ(LastSent().code, W5::OUTPUTDIGITAL);
  // Output 2 goes out as its zero-based number 1, followed by the new state.
  EXPECT_EQ(LastSent().payload, (Bytes{1, 1}));
  // The reset channel takes a digital value here although its own data type is integer.
  EXPECT_TRUE(Channel("reset1")->SetValue(on));
  EXPECT_EQ(LastSent().code, W5::ENCODERRESET);
  EXPECT_EQ(LastSent().payload, (Bytes{0, 0}));
  EXPECT_FALSE(Channel("in8")->SetValue(on));
  // Just the two accepted writes were sent; the refused write to an input put nothing on the wire.
  EXPECT_EQ(rig.controller->sent().size(), 2u);
}

// Presets exist only for encoders that have a channel. Neither element gives the last field, which
// goes out as 65536. An absent indexInvert counts as false, so e2 packs as 1, 1, 0.
TEST_F(W5Test, EncoderPresetsComeFromChannelXmlAndAreSentAfterEveryConnect) {
  KEL_Return result;
  ASSERT_TRUE(board->Connect(&result));
  EXPECT_TRUE(SentWith(W5::CONFIGUREENCODER).empty()) << "no encoder channel, no preset";

  // "TRUE" is not "true": encoder 1 is preset with its index disabled.
  AddChannels(
      "<channel name='e1' wire='encoder_in_1' indexEnable='TRUE' indexInvert='true'/>"
      "<channel name='e2' wire='encoder_in_2' indexEnable='true'/>");
  const Bytes first = StructPack("'<BBBi', 0, 0, 1, 65536");
  const Bytes second = StructPack("'<BBBi', 1, 1, 0, 65536");
  // The second round shows that connecting does not use the presets up.
  for (int connect = 1; connect <= 2; ++connect) {
    SCOPED_TRACE(connect);
    rig.controller->clearSent();
    ASSERT_TRUE(board->Connect(&result));
    // The presets may still be on their way when Connect returns, so they are waited for before
    // they are counted.
    ASSERT_TRUE(rig.controller->waitSent(W5::CONFIGUREENCODER, 2));
    std::vector<FakeController::Sent> presets = SentWith(W5::CONFIGUREENCODER);
    ASSERT_EQ(presets.size(), 2u);
    EXPECT_EQ(presets[0].payload, first);
    EXPECT_EQ(presets[1].payload, second);
    EXPECT_EQ(presets[0].priority, KEL_PriorityNormal);
  }
  rig.controller->clearSent();
  // Called directly, the presets go out at high priority instead of normal and are there to be
  // counted without a wait.
  board->SendPresetParameters(&result);
  std::vector<FakeController::Sent> presets = SentWith(W5::CONFIGUREENCODER);
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[1].payload, second);
  EXPECT_EQ(presets[1].priority, KEL_PriorityHigh);
}

namespace {

// The callback is a plain function pointer with no context argument, so it finds the board and
// leaves its results in statics. They are atomic because it runs on the board's thread while the
// test reads them on its own.
std::atomic<W5*> s_self{nullptr};
// Starts as true, the opposite of what the test expects, so a callback that never wrote it would
// be noticed.
std::atomic<bool> s_innerResult{true};
std::atomic<int> s_innerStatus{0};

// Makes a sync call from within a callback, where waiting would block the very thread that runs
// the board's callbacks. Record comes last, so once WaitCallbacks returns both inner results are
// in place.
void CommandFromCallback(KEL_Return outer) {
  KEL_Return inner;
  s_innerResult = s_self.load()->GetTemperature(&inner);
  s_innerStatus = inner.Status;
  Record(outer);
}

}  // namespace

TEST_F(W5Test, ASynchronousCommandFromTheBoardsOwnThreadIsRefusedAtOnce) {
  s_self = board;
  ASSERT_TRUE(board->SetDigital(1, true, KEL_PriorityNormal, &CommandFromCallback));
  ASSERT_TRUE(WaitCallbacks(1));
  EXPECT_FALSE(s_innerResult.load());
  EXPECT_EQ(s_innerStatus.load(), KEL_InvalidConfiguration);
  // The board still answers.
  KEL_Return result;
  // A normal sync call from the test's thread must still work, which shows that the refusal left
  // the board usable.
  AnswerWith(W5::FETCHTEMPERATURE, StructPack("'<f', 3.0"));
  ASSERT_TRUE(board->GetTemperature(&result));
  EXPECT_EQ(result.Status, None);
}

// Numbers on the wire count from 1: digital_out_8 is hardware 7 and 9 is refused. Both
// digital_in_0 and digital_in_x are accepted with hardware number -1, while digital_in_-1 is
// refused.
TEST(W5Channels, WireNamesResolveOrAreRefusedWithTheModelsText) {
  W5 board("w5", 3, nullptr);
  // Long enough to be cut both when the name and wire are stored and when the error text is built.
  const std::string longName(300, 'n');
  struct Case {
    std::string name;
    std::string wire;
    bool accepted;
    W5Channel::Kind kind = {};
    KELChannelDataType type = {};
    int hardware = {};
  } cases[] = {
      {"a", "digital_in_1", true, W5Channel::Digital, KEL_ChannelDigital, 0},
      {"b", "digital_out_8", true, W5Channel::Digital, KEL_ChannelDigital, 7},
      {"c", "digital_in_0", true, W5Channel::Digital, KEL_ChannelDigital, -1},
      {"d", "digital_in_9", false},
      {"e", "digital_in_-1", false},
      {"f", "encoder_in_2", true, W5Channel::EncoderInput, KEL_ChannelInteger, 1},
      {"g", "encoder_in_3", false},
      {"h", "int_out_reset_encoder_1", true, W5Channel::EncoderReset, KEL_ChannelInteger, 0},
      {"i", "int_out_reset_encoder_3", false},
      {"j", "analog_in_1", false},
      {"k", "digital", false},
      {"l", "digital_in_x", true, W5Channel::Digital, KEL_ChannelDigital, -1},
      {longName, "analog_" + longName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire.substr(0, 40));
    XMLNode element = XMLNode::createXMLTopNode("channel");
    element.addAttribute("name", c.name.c_str());
    element.addAttribute("wire", c.wire.c_str());
    if (!c.accepted) {
      // Channel names and wires are kept to 99 characters; the text to 199.
      char expected[200];
      // snprintf cuts at 199 characters just as the text under test must. In the long row the
      // lead-in takes 38, the name 99 and the separator 3, which leaves 59 characters of the wire.
      std::snprintf(expected, sizeof expected, "Invalid wire assignment in W5 channel %s : %s",
                    c.name.substr(0, KELChannel::MAX_NAME_LEN - 1).c_str(),
                    c.wire.substr(0, KELChannel::MAX_NAME_LEN - 1).c_str());
      try {
        delete KELChannel::CreateIndividualChannelFromXml(&board, element);
        ADD_FAILURE() << "accepted";
      } catch (const char* text) {
        EXPECT_STREQ(text, expected);
      }
      continue;
    }
    std::unique_ptr<KELChannel> channel(
        KELChannel::CreateIndividualChannelFromXml(&board, element));
    auto* w5 = dynamic_cast<W5Channel*>(channel.get());
    ASSERT_NE(w5, nullptr);
    EXPECT_EQ(w5->kind(), c.kind);
    EXPECT_EQ(w5->dataType(), c.type);
    EXPECT_EQ(w5->GetHardwareChannelNumber(), c.hardware);
    // No reply has reached this board, yet a reading already carries the channel's type. Reset
    // channels are left out of this check.
    if (c.kind != W5Channel::EncoderReset) {
      EXPECT_EQ(w5->GetRawUnits().type, c.type);
    }
  }
}

}  // namespace w5test_cpp
