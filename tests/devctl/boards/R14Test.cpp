// The R14 electrometer: commands, the sample ring that follows the sample
// count, fast samples, the status word and the channel writes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "ModelRig.h"
#include "R14.h"

namespace r14test_cpp {

using namespace modeltest;

namespace {

// Test access to the fast-I/O command, which only controllers send.
class R14Probe : public R14 {
 public:
  using KELBoard::SendCommand;
  using R14::R14;
};

// Holds the four records the scripted device answers with. A test changes one under the mutex and
// then reads it synchronously, so that on return the board has taken it over. Without Script() the
// device gives its default answers.
class R14Test : public ModelTest<R14Probe> {
 protected:
  // The board stops first: it keeps its channels' notices until it goes.
  void TearDown() override {
    board->Shutdown();
    KELChannel::ClearKELChannelCollection(board);
  }

  // The answers of a board whose records the test sets.
  void Script() {
    // Runs on the device's thread and looks at the records when a command comes, so a change
    // counts from the next read on. For other commands it returns false and leaves the answer to
    // the device.
    rig.device->setScript([this](FakeBoardDevice& device, const KELLoopOutMessage9Bit& command) {
      std::lock_guard<std::mutex> guard(mutex);
      switch (command.GetCommand()) {
        case KELBoard::GETOUTPUT:
          device.reply(command, output);
          return true;
        case KELBoard::GETVALUE:
          device.reply(command, value);
          return true;
        case KELBoard::SENDIO:
          device.reply(command, sample);
          return true;
        case KELBoard::FASTIO:
          device.reply(command, fast);
          return true;
        default:
          return false;
      }
    });
  }
  // The count at offset 14 decides the size of the ring. The lock must end before GetOutput, since
  // the script needs the same mutex to answer that read; on return the ring has been adjusted.
  void SetOutputCount(uint32_t count) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      KELRecordPutLE32(output.data() + 14, count);
    }
    KEL_Return result;
    ASSERT_TRUE(board->GetOutput(&result));
    ASSERT_EQ(result.Status, None);
  }
  // Delivers one whole sample with its number at offset 8. It succeeds whether or not the sample
  // enters the ring, which depends on the count and on the number before.
  void PushSample(uint32_t number) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      KELRecordPutLE32(sample.data() + 8, number);
    }
    KEL_Return result;
    ASSERT_TRUE(board->GetData(&result));
    ASSERT_EQ(result.Status, None);
  }
  // One fast message, then a read that the board answers after it.
  KEL_DataR14 Fast(const Bytes& payload) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      fast = payload;
    }
    EXPECT_TRUE(board->SendCommand(KELBoard::SystemCommand(KELBoard::FASTIO, "FASTIO"),
                                   KELPayload::Empty(), KEL_PriorityHigh, nullptr));
    KEL_Return result;
    // GetValue and not GetData, because a data reply would replace the sample that the fast
    // message has just stored.
    EXPECT_TRUE(board->GetValue(&result));
    KEL_DataR14 data;
    board->GetLatestData(&data);
    return data;
  }

  std::mutex mutex;
  Bytes output = Bytes(46, 0);
  Bytes value = Bytes(68, 0);
  Bytes sample = Bytes(23, 0);
  Bytes fast;
};

using R14Sync = std::function<bool(R14&, KEL_Return*)>;
using R14Async = std::function<bool(R14&, KELMessagePriority, void (*)(KEL_Return))>;

// The two forms of one command; the arguments end with a comma.
#define BOTH(Method, ...)                                        \
  [](R14& b, KEL_Return* r) { return b.Method(__VA_ARGS__ r); }, \
      [](R14& b, KELMessagePriority p, void (*c)(KEL_Return)) {  \
        return b.Method(__VA_ARGS__ p, c);                       \
      }

}  // namespace

// Both forms of a command are held to one payload from Python's struct.pack. Codes 7 and 8 appear
// twice because two calls share each code and differ in payload: 4 or 5 bytes for code 7, 2 or 5
// for code 8.
TEST_F(R14Test, CommandsCarryCodeNameAndPayloadInBothForms) {
  struct Case {
    unsigned char code;
    const char* name;
    const char* pack;
    R14Sync sync;
    R14Async async;
  } cases[] = {
      {1, "ActuateRelay", "'<BB', 1, 0", BOTH(ActuateRelay, true, )},
      {2, "CalibrationInternal", "'<BB', 0, 0", BOTH(Calibrate, false, )},
      {3, "CalibrationSource", "'<BB', 9, 0", BOTH(SetCalibrationSource, 9, )},
      {4, "CalibrationRcl", "'<H', 0", BOTH(RecallCalibration, )},
      {5, "CalibrationSave", "'<H', 0", BOTH(SaveCalibration, )},
      {6, "ConfigureGateExternalPolarity", "'<BB', 1, 0", BOTH(SetGatePolarity, true, )},
      {7, "ConfigureGateInternalPeriod", "'<f', 0.25", BOTH(SetPeriod, 0.25f, )},
      {7, "ConfigureGateInternalPeriod", "'<fB', 1.5, 3", BOTH(SetAcquisitionTime, 1.5f, 3, )},
      {8, "ConfigureGateInternalRange", "'<BB', 12, 0",
       BOTH(SetRange, static_cast<unsigned char>(12), )},
      {8, "ConfigureGateInternalRange", "'<fB', 2e-9, 1", BOTH(SetRange, 2e-9f, 1, )},
      {9, "ConfigureHiVoltageExternalMaxValue", "'<h', -1000",
       BOTH(SetBiasMax, static_cast<short>(-1000), )},
      {10, "ConfigureHiVoltageExternalVolts", "'<h', 350",
       BOTH(SetBias, static_cast<short>(350), )},
      {14, "CONFIGURETRIMOFFSET", "'<f', -0.5", BOTH(ConfigureTrimOffset, -0.5f, )},
      {15, "CONFIGURECHARGEMONITOR", "'<f', 1e-6", BOTH(ConfigureChargeMonitor, 1e-6f, )},
      {16, "COMBINERELAY", "'<BB', 1, 0", BOTH(SetCombineRelay, true, )},
      {17, "CONFIGUREBEAMDETECT", "'<fII', 0.125, 7, 4000000000",
       BOTH(SetBeamDetect, 0.125f, 7, 4000000000u, )},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KEL_Return result;
    ASSERT_TRUE(c.sync(*board, &result));
    EXPECT_EQ(result.Status, None);
    FakeController::Sent sent = LastSent();
    EXPECT_EQ(sent.code, c.code);
    EXPECT_EQ(sent.name, c.name);
    EXPECT_EQ(sent.type, KEL_MessageBoardDevice);
    EXPECT_EQ(sent.payload, StructPack(c.pack));
    g_log.clear();
    ASSERT_TRUE(c.async(*board, KEL_PriorityLow, &Record));
    ASSERT_TRUE(WaitCallbacks(1));
    EXPECT_EQ(LastSent().payload, StructPack(c.pack));
    EXPECT_EQ(LastSent().priority, KEL_PriorityLow);
  }
}

// Checks in turn the ring's size, which samples enter it, how they are lent and given back, what
// Initiate clears, and the case without a ring. Each part starts from the state the one before
// left.
TEST_F(R14Test, TheRingFollowsTheSampleCountAndLendsItsSamples) {
  Script();
  struct Step {
    uint32_t count;
    // The count itself up to a limit of 65535, which 100000 is cut to; 1 and 0xFFFFFFFF give no
    // ring. The last step leaves count 3 for the pushes that follow.
    unsigned capacity;
  } steps[] = {{100, 100}, {100000, 65535}, {1, 0}, {0xFFFFFFFF, 0}, {3, 3}};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.count);
    SetOutputCount(s.count);
    EXPECT_EQ(board->BufferCapacity(), s.capacity);
  }
  // Count 3: numbers below it are pushed once each, rising; the same count
  // again keeps them, another one ends the acquisition and empties the ring.
  for (uint32_t number : {1u, 1u, 2u, 3u, 0u}) PushSample(number);
  EXPECT_EQ(board->BufferedSamples(), 2u) << "1 and 2; a repeat, the count itself and 0 are not";
  SetOutputCount(3);
  EXPECT_EQ(board->BufferedSamples(), 2u);
  SetOutputCount(4);
  EXPECT_EQ(board->BufferedSamples(), 0u);
  EXPECT_EQ(board->BufferCapacity(), 4u);
  SetOutputCount(3);
  for (uint32_t number : {1u, 2u}) PushSample(number);
  EXPECT_TRUE(board->dataTypeChanged(static_cast<KEL_DataTypes>(R14::kDataType)));

  DeviceData item;
  item.type = static_cast<KEL_DataTypes>(R14::kDataType);
  unsigned size = 0;
  ASSERT_EQ(board->dataByType(&item, &size), KEL_MoreQueued);
  EXPECT_EQ(size, 23u);
  EXPECT_EQ(static_cast<KEL_DataR14*>(item.bytes)->sampleNumber(), 1u);
  ASSERT_EQ(board->dataByType(&item, &size), None);
  EXPECT_EQ(static_cast<KEL_DataR14*>(item.bytes)->sampleNumber(), 2u);
  EXPECT_EQ(board->returnDataByType(&item), None) << "a post that failed gives it back";
  // Sample 2 went back into the ring and is lent a second time. After that the ring is empty, and
  // the latest sample is not served in its place.
  ASSERT_EQ(board->dataByType(&item, &size), None);
  EXPECT_EQ(static_cast<KEL_DataR14*>(item.bytes)->sampleNumber(), 2u);
  EXPECT_EQ(board->dataByType(&item, &size), KEL_DataNotCollected);
  // Giving 2 back again leaves one sample in the ring, so the 0 after Initiate shows that it
  // cleared something. The second return has no open loan behind it and is refused.
  EXPECT_EQ(board->returnDataByType(&item), None);
  EXPECT_NE(board->returnDataByType(&item), None) << "only the last loan goes back";

  // INITIATE clears the ring and the latest data.
  KEL_Return result;
  ASSERT_TRUE(board->Initiate(&result));
  EXPECT_EQ(board->BufferedSamples(), 0u);
  KEL_DataR14 data;
  board->GetLatestData(&data);
  EXPECT_EQ(data.sampleNumber(), 0u);

  // Without a ring the latest sample is served.
  SetOutputCount(1);
  PushSample(7);
  ASSERT_EQ(board->dataByType(&item, &size), None);
  EXPECT_EQ(static_cast<KEL_DataR14*>(item.bytes)->sampleNumber(), 7u);
  EXPECT_EQ(board->returnDataByType(&item), KEL_NotSupported);
}

// The value record tells the board which fast format to expect: 7 bytes when bit 6 of its byte 0
// is set, 11 bytes otherwise. A message of the other length or without its valid mark must leave
// the latest data unchanged.
TEST_F(R14Test, FastSamplesInEitherFormat) {
  Script();
  {
    std::lock_guard<std::mutex> guard(mutex);
    output[8] = 5;  // range
  }
  // Reads the output record so that the board knows range 5 before the first fast message; stored
  // samples take their range from there.
  SetOutputCount(0);
  struct Case {
    const char* name;
    bool compact;  // value byte 0 bit 6
    std::string pack;
    // The valid mark is the top bit of the last byte in the compact form (0x80 passes, 0x7F does
    // not) and the top bit of the first word in the full form (0x8000 passes, 0x7FFF does not).
    bool stored;
    // A compact message carries a total and a divisor: 10 with the 4 of 0x4004 gives 10 / 4 = 2.5,
    // and a divisor of 0 gives 0.0. The full form has the float itself.
    float current = {};
    // The message's last byte with bit 0 set: 0x80 becomes 0x81 and 0x40 becomes 0x41, while 0x85
    // has it already.
    uint8_t status = {};
    // Bit 14 of the first word: set in 0x4004, clear in 0 and 0x8000.
    uint8_t flag = {};
  } cases[] = {
      {"compact", true, "'<Hib', 0x4004, 10, -0x80 + 0x05", true, 2.5f, 0x85, 1},
      {"compact, n 0", true, "'<HiB', 0, 10, 0x80", true, 0.0f, 0x81, 0},
      {"compact, not valid", true, "'<HiB', 2, 10, 0x7F", false},
      {"compact of 11 bytes", true, "'<HIfB', 0x8000, 0, 1.25, 0x40", false},
      {"full", false, "'<HIfB', 0x8000, 0, 1.25, 0x40", true, 1.25f, 0x41, 0},
      {"full, not valid", false, "'<HIfB', 0x7FFF, 0, 3.5, 0x40", false},
      {"full of 7 bytes", false, "'<HiB', 0x8004, 10, 0x80", false},
  };
  // The board numbers fast samples itself, from 1; a dropped message uses up no number, so this
  // rises for stored ones only.
  uint32_t number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(mutex);
      value[0] = c.compact ? 0x40 : 0;
    }
    KEL_Return result;
    // The board must have seen the format bit before the fast message arrives, or it would expect
    // the other length.
    ASSERT_TRUE(board->GetValue(&result));
    KEL_DataR14 before;
    board->GetLatestData(&before);
    KEL_DataR14 after = Fast(StructPack(c.pack));
    if (!c.stored) {
      EXPECT_EQ(Bytes(after.bytes, after.bytes + 23), Bytes(before.bytes, before.bytes + 23));
      continue;
    }
    ++number;
    EXPECT_EQ(after.current(), c.current);
    EXPECT_EQ(after.status(), c.status);
    EXPECT_EQ(after.fastFlag(), c.flag);
    EXPECT_EQ(after.range(), 5);
    EXPECT_EQ(after.sampleNumber(), number);
    EXPECT_EQ(after.boardSampleNumber(), number);
  }
}

// With a null loop no reply can have come, so these are the values a fresh board reports, such as
// -1 for the period.
TEST(R14Status, ConnectedBeforeAnyReply) {
  R14 board("r14", 2, nullptr);
  EXPECT_EQ(board.status(), 0x10001u);
  EXPECT_EQ(board.deviceDescription(), "R14 Electrometer");
  KEL_OutputR14 output;
  board.GetLatestOutput(&output);
  EXPECT_EQ(output.period(), -1.0f);
}

// Writing a channel turns into board commands, checked here in content and order; reading one
// takes its value from the records the board got last.
TEST_F(R14Test, ChannelWritesSetRangePeriodAndBias) {
  XMLNode element = XMLNode::parseString(
      "<board><channels><channel name='range' wire='analog_out_range'/>"
      "<channel name='period' wire='analog_out_period'/>"
      "<channel name='bias' wire='analog_out_bias'/>"
      "<channel name='current' wire='analog_in_1'/></channels></board>");
  KELChannel::CreateChannelFromXml(board, element);
  auto channel = [&](const char* name) -> KELChannel* {
    for (KELChannel* c : KELChannel::GetKELChannelCollection(board))
      if (std::string(c->GetName()) == name) return c;
    return nullptr;
  };
  ASSERT_NE(channel("current"), nullptr);
  // Bias writes send this word under code 198 ahead of the voltage; range and period writes do
  // without it.
  KELBoard::SetWritePassword(0x1234);
  struct Case {
    const char* channel;
    // The float is cut to what the command can carry: range 3.7 becomes 3 and -5 becomes 0; bias
    // 12.9 becomes 12, 1e9 stops at 32767, the largest signed 16-bit value, and NaN becomes 0.
    float value;
    // In sending order. Range and period are followed by code 214 with four zero bytes; the input
    // channel refuses the write and sends nothing.
    std::vector<std::pair<unsigned char, std::string>> sent;  // code, struct.pack arguments
    bool accepted;
  } cases[] = {
      {"range", 3.7f, {{8, "'<BB', 3, 0"}, {214, "'<I', 0"}}, true},
      {"range", -5.0f, {{8, "'<BB', 0, 0"}, {214, "'<I', 0"}}, true},
      {"period", 0.5f, {{7, "'<f', 0.5"}, {214, "'<I', 0"}}, true},
      {"bias", 12.9f, {{198, "'<H', 0x1234"}, {10, "'<h', 12"}}, true},
      {"bias", 1e9f, {{198, "'<H', 0x1234"}, {10, "'<h', 32767"}}, true},
      {"bias", std::nanf(""), {{198, "'<H', 0x1234"}, {10, "'<h', 0"}}, true},
      {"current", 1.0f, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " " + std::to_string(c.value));
    rig.controller->clearSent();
    KELChannel::KELChannelData value{};
    value.type = KEL_ChannelAnalog;
    value.value.analog = c.value;
    EXPECT_EQ(channel(c.channel)->SetValue(value), c.accepted);
    auto sent = rig.controller->sent();
    ASSERT_EQ(sent.size(), c.sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].code, c.sent[i].first);
      EXPECT_EQ(sent[i].payload, StructPack(c.sent[i].second));
    }
  }
  // Reads: range and bias from the output record, the current from the data.
  Script();
  {
    std::lock_guard<std::mutex> guard(mutex);
    output[8] = 9;
    Bytes bias = StructPack("'<h', -42");
    std::copy(bias.begin(), bias.end(), output.begin() + 22);
    Bytes current = StructPack("'<f', 6.5");
    std::copy(current.begin(), current.end(), sample.begin() + 19);
  }
  SetOutputCount(0);
  PushSample(0);
  EXPECT_EQ(channel("range")->GetRawUnits().value.analog, 9.0f);
  EXPECT_EQ(channel("bias")->GetRawUnits().value.analog, -42.0f);
  EXPECT_EQ(channel("current")->GetRawUnits().value.analog, 6.5f);
}

// Loans go on while samples arrive and the count changes (each change empties
// the ring: what the poster had not taken of an acquisition goes with it).
// Whenever the poster gets its turn, it takes every sample of the last
// acquisition. What it was lent stays as it was while it reads it, though
// pushes reach the record's slot meanwhile.
TEST_F(R14Test, LendingWhileSamplesArriveAndTheRingIsResized) {
  Script();
  SetOutputCount(1000);
  std::atomic<bool> stop{false};
  std::atomic<bool> lastAcquisition{false};
  std::atomic<int> lent{0};
  std::atomic<uint32_t> newest{0};
  std::atomic<int> rewritten{0};
  std::thread poster([&] {
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(R14::kDataType);
    while (!stop.load()) {
      // Read before the loan: once this is true, older samples have already gone with the last
      // count change, so a number noted below belongs to the last acquisition. Read after the
      // loan, it could let an older sample count.
      const bool last = lastAcquisition.load();
      unsigned size = 0;
      KEL_Error served = board->dataByType(&item, &size);
      if (served == None || served == KEL_MoreQueued) {
        // Read the whole sample, as a post would, twice with a pause between,
        // then give every other one back.
        const auto* bytes = static_cast<const unsigned char*>(item.bytes);
        const std::vector<unsigned char> first(bytes, bytes + size);
        std::this_thread::yield();
        // The yield gives the feeding thread a chance to push; a difference from the copy means
        // that a push wrote into memory still on loan.
        if (!std::equal(first.begin(), first.end(), bytes)) ++rewritten;
        if (last) {
          const uint32_t number = static_cast<KEL_DataR14*>(item.bytes)->sampleNumber();
          newest = number;
        }
        // The old counter value decides: even loans are kept, odd ones given back, to be lent
        // again unless a count change empties the ring first.
        if (lent.fetch_add(1) % 2) board->returnDataByType(&item);
      }
    }
  });
  for (uint32_t round = 0; round < 20; ++round) {
    for (uint32_t number = 1; number < 30; ++number) PushSample(round * 30 + number);
    // Rounds 0, 3 and so on up to 18 set 1 and take the ring away; round 19 sets 1019, so a ring
    // is there for the last acquisition, whose numbers stay below that count.
    SetOutputCount(round % 3 ? 1000 + round : 1);
  }
  // The last acquisition (count 1019): pushed after the last change.
  lastAcquisition = true;
  for (uint32_t number = 601; number <= 610; ++number) PushSample(number);
  // Both conditions are needed: 610 may have been lent and given back, and then it is in the ring
  // once more until a further loan takes it.
  EXPECT_TRUE(testsupport::eventually(
      [&] { return newest.load() == 610 && board->BufferedSamples() == 0; }, 120))
      << "newest lent " << newest.load() << ", " << board->BufferedSamples() << " left";
  stop = true;
  poster.join();
  EXPECT_EQ(rewritten.load(), 0) << "of " << lent.load() << " samples lent";
}

TEST(R14Channels, WireNamesResolveOrAreRefused) {
  R14 board("r14", 2, nullptr);
  struct Case {
    const char* wire;
    bool accepted;
    R14Channel::Kind kind = {};
    // Counted from 0, so analog_in_1 is 0; range and period give -1.
    int hardware = {};
  } cases[] = {
      {"analog_in_1", true, R14Channel::None, 0},
      {"analog_out_range", true, R14Channel::Range, -1},
      {"analog_out_period", true, R14Channel::Period, -1},
      {"analog_out_bias", true, R14Channel::Bias, 0},
      {"analog_in_2", false},
      {"digital_in_1", false},
      {"analog_x_1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    XMLNode element = XMLNode::createXMLTopNode("channel");
    element.addAttribute("name", "ch");
    element.addAttribute("wire", c.wire);
    if (!c.accepted) {
      try {
        // Refusal comes as a throw, so the delete is reached only if the wire was accepted, and
        // then frees the channel before the failure is reported.
        delete KELChannel::CreateIndividualChannelFromXml(&board, element);
        ADD_FAILURE() << "accepted";
      } catch (const char* text) {
        EXPECT_EQ(std::string(text),
                  std::string("Invalid wire assignment in R14 channel ch : ") + c.wire);
      }
      continue;
    }
    std::unique_ptr<KELChannel> channel(
        KELChannel::CreateIndividualChannelFromXml(&board, element));
    auto* r14 = dynamic_cast<R14Channel*>(channel.get());
    ASSERT_NE(r14, nullptr);
    EXPECT_EQ(r14->kind(), c.kind);
    if (c.kind != R14Channel::Bias) {
      EXPECT_EQ(r14->GetHardwareChannelNumber(), c.hardware);
    }
  }
}

}  // namespace r14test_cpp

#undef BOTH
