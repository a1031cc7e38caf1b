// The P66, W5, Y2 and Y8 wires on real board models behind the fake K22:
// record bits and values reach their channels, channel writes and the
// exported operations become the board commands, byte for byte.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "BoardWireRig.h"
#include "P66.h"
#include "W5.h"
#include "Y2.h"
#include "Y8.h"
#include "wires/p66wire.h"
#include "wires/w5wire.h"
#include "wires/y2wire.h"
#include "wires/y8wire.h"

namespace ioboardwirestest_cpp {

namespace {

using namespace boardwires;

typedef BoardWireRig IoBoardWires;

const uint8_t kTriggerPoints = KELBoard::TRIGGERPOINTS;
const uint8_t kGetOutput = KELBoard::GETOUTPUT;

struct bitcase {
  const char* channel;
  bool expected;
};

// The channels of a record are stored one after another: the bits are read
// once the record has reached them all (or the bound passed).
void expectBits(BoardWireRig* rig, const std::vector<bitcase>& cases) {
  waitFor([&] {
    for (const bitcase& c : cases)
      if (!rig->hasValue(c.channel) || rig->boolOf(c.channel) != c.expected) return false;
    return true;
  });
  for (const bitcase& c : cases) {
    EXPECT_TRUE(rig->hasValue(c.channel)) << c.channel;
    EXPECT_EQ(rig->boolOf(c.channel), c.expected) << c.channel;
  }
}

TEST_F(IoBoardWires, P66RelayBitsBothWaysAndRelaySwitching) {
  start({{"P66",
          "p66",
          6,
          {{"mode2", "digital_in_mode_switch_2"},
           {"relay1", "digital_in_relay_switch_1"},
           {"relay2", "digital_in_relay_switch_2"},
           {"relay24", "digital_in_relay_switch_24"},
           {"neg3", "digital_in_limit_neg_3"},
           {"pos12", "digital_in_limit_pos_12"},
           {"pos24", "digital_in_limit_pos_24"},
           {"switch1", "digital_out_switch_relay_1"},
           {"switch12", "digital_out_switch_relay_12"},
           {"switch24", "digital_out_switch_relay_24"}}}});
  auto* w = wireOf<p66wire>("p66");
  ASSERT_NE(w, nullptr);
  // Five sub-wires per relay, numbered 1 to 24.
  EXPECT_EQ(w->getWireMap().size(), 120u);
  std::shared_ptr<wire> none;
  for (const char* name :
       {"digital_in_mode_switch_0", "digital_out_switch_relay_25", "digital_in_limit_neg_25"})
    EXPECT_FALSE(w->subwire(name, none)) << name;
  EXPECT_TRUE(w->subwire("digital_in_limit_neg_24", none));

  const KEL_DataP66 before = w->getData();
  EXPECT_EQ(std::vector<uint8_t>(before.bytes, before.bytes + 28), Bytes(28, 0));

  const Bytes record = pack("'<III4I', 7, 8, 9, 0x2, 0x800001, 0x4, 0x800000");
  data(6, record);
  ASSERT_TRUE(waitFor([&] { return boolOf("relay24"); }));
  expectBits(this, {{"mode2", true},
                    {"relay1", true},
                    {"relay2", false},
                    {"relay24", true},
                    {"neg3", true},
                    {"pos12", false},
                    {"pos24", true}});
  // The relay outputs read back the board's relay word, not its status data.
  for (const char* name : {"switch1", "switch12", "switch24"}) EXPECT_FALSE(hasValue(name)) << name;
  output(6, pack("'<I', 0x800001"));
  ASSERT_TRUE(waitFor([&] { return boolOf("switch24"); }));
  expectBits(this, {{"switch1", true}, {"switch12", false}, {"switch24", true}});
  const KEL_DataP66 kept = w->getData();
  EXPECT_EQ(Bytes(kept.bytes, kept.bytes + 28), record);

  // A relay output switches its relay and asks for the relay word; a limit
  // input sends nothing.
  clearSent();
  writeBeside(w, "digital_in_limit_pos_12", true);
  EXPECT_TRUE(ch("switch12")->setBooleanValue(true));
  std::vector<Command> out = sent(6);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].command, P66::SWITCHRELAY);
  EXPECT_EQ(out[0].payload, pack("'<BB', 11, 1"));
  EXPECT_EQ(out[1].command, kGetOutput);

  // setDigital waits for the board and answers its code.
  clearSent();
  EXPECT_EQ(w->setDigital(3, false), 0);
  out = sent(6);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, pack("'<BB', 3, 0"));
  answer(P66::SWITCHRELAY, {}, -113);
  EXPECT_EQ(w->setDigital(4, true), -113);
}

// What a channel showed, in order.
class shownbits : public KELClientHandler<interpreter_X5::wire::channel> {
 public:
  void clientUpdate(interpreter_X5::wire::channel& c) override {
    std::lock_guard<std::mutex> g(m_lock);
    m_seen.push_back(c.value().booleanValue());
  }
  std::vector<bool> seen() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_seen;
  }

 private:
  std::mutex m_lock;
  std::vector<bool> m_seen;
};

// A device posts a board's record at its own rate whether or not the board
// read anything new. The P66's status shows each reading once (told by the
// record's time and sample number), never a record the board never filled;
// the W5's record tells no sample, so its inputs show when they change.
TEST_F(IoBoardWires, StatusAndInputsShowOnlyWhatTheBoardReadSinceTheLastShown) {
  std::vector<std::pair<std::string, std::string>> w5channels{{"in1", "digital_in_1"},
                                                              {"in2", "digital_in_2"}};
  start({{"P66",
          "p66",
          6,
          {{"relay1", "digital_in_relay_switch_1"}, {"mode1", "digital_in_mode_switch_1"}}},
         {"W5", "w5", 7, w5channels}});
  shownbits relay1, in1;
  ch("relay1")->addClientHandler(&relay1);
  ch("in1")->addClientHandler(&in1);

  // P66: time, sample number, then its status words (mode switches, relay
  // switches, negative and positive limits).
  for (const char* record : {"'<III4I', 0, 0, 0, 0, 1, 0, 0",    // never filled
                             "'<III4I', 7, 8, 9, 0, 1, 0, 0",    // a reading
                             "'<III4I', 7, 8, 9, 0, 0, 0, 0",    // the same one again
                             "'<III4I', 7, 8, 10, 1, 1, 0, 0"})  // the next
    data(6, pack(record));
  // The relay words are shown after the mode words of the same record.
  EXPECT_TRUE(waitFor([&] { return boolOf("mode1") && relay1.seen().size() >= 2; }));
  EXPECT_EQ(relay1.seen(), (std::vector<bool>{true, true}));

  // W5: byte 17 holds the inputs.
  for (const char* record : {"'<IIIIBB28x', 1, 2, 3, 4, 0, 0x01",  // input 1 on
                             "'<IIIIBB28x', 1, 2, 3, 4, 0, 0x01",  // again: unchanged
                             "'<IIIIBB28x', 1, 2, 3, 5, 0, 0x01",  // unchanged
                             "'<IIIIBB28x', 1, 2, 3, 6, 0, 0x03"})  // input 2 on
    data(7, pack(record));
  EXPECT_TRUE(waitFor([&] { return boolOf("in2"); }));
  EXPECT_EQ(in1.seen(), (std::vector<bool>{true, true}));

  ch("relay1")->removeClientHandler(&relay1);
  ch("in1")->removeClientHandler(&in1);
}

TEST_F(IoBoardWires, W5InputsOutputsAndWrites) {
  std::vector<std::pair<std::string, std::string>> channels;
  for (int i = 1; i <= 8; ++i) {
    channels.push_back({"in" + std::to_string(i), "digital_in_" + std::to_string(i)});
    channels.push_back({"out" + std::to_string(i), "digital_out_" + std::to_string(i)});
  }
  start({{"W5", "w5", 7, channels}});
  auto* w = wireOf<w5wire>("w5");
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->subscriptions().empty());

  const Bytes record = pack("'<IIIIBB28x', 1, 2, 3, 4, 0, 0x81");
  ASSERT_EQ(record.size(), 46u);
  data(7, record);
  ASSERT_TRUE(waitFor([&] { return boolOf("in8"); }));
  for (int i = 1; i <= 8; ++i) {
    EXPECT_TRUE(hasValue("in" + std::to_string(i))) << i;
    EXPECT_EQ(boolOf("in" + std::to_string(i)), i == 1 || i == 8) << i;
  }
  const KEL_DataW5 kept = w->getData();
  EXPECT_EQ(Bytes(kept.bytes, kept.bytes + 46), record);

  output(7, pack("'<B4x', 0x02"));
  ASSERT_TRUE(waitFor([&] { return boolOf("out2"); }));
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(boolOf("out" + std::to_string(i)), i == 2) << i;
  // Outputs do not take data records, inputs not output records.
  EXPECT_TRUE(boolOf("in1"));

  // A write waits for the board, then asks for the output record.
  clearSent();
  EXPECT_TRUE(ch("out3")->setBooleanValue(false));
  std::vector<Command> out = sent(7);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].command, W5::OUTPUTDIGITAL);
  EXPECT_EQ(out[0].payload, pack("'<BB', 2, 0"));
  EXPECT_EQ(out[1].command, kGetOutput);

  clearSent();
  EXPECT_EQ(w->setDigital(5, true), 0);
  out = sent(7);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, pack("'<BB', 5, 1"));
  answer(W5::OUTPUTDIGITAL, {}, -113);
  EXPECT_EQ(w->setDigital(5, true), -113);
}

// Y2 records: output {digital byte, analog 1, analog 2, reported, stop
// count}, data {time, numbers, status, digital inputs at 17, analog inputs
// at 20 and 24}.
Bytes y2Output(int digital, int count) {
  return pack("'<BfffI28x', " + std::to_string(digital) + ", 1.5, -2.25, 1.0, " +
              std::to_string(count));
}

TEST_F(IoBoardWires, Y2PointsStopCountAndExportedOperations) {
  start({{"Y2",
          "y2",
          3,
          {{"ain1", "analog_in_1"},
           {"ain2", "analog_in_2"},
           {"aout1", "analog_out_1"},
           {"aout2", "analog_out_2"},
           {"din1", "digital_in_1"},
           {"din2", "digital_in_2"},
           {"din3", "digital_in_3"},
           {"din4", "digital_in_4"},
           {"dout1", "digital_out_1"},
           {"dout2", "digital_out_2"},
           {"dout3", "digital_out_3"},
           {"dout4", "digital_out_4"},
           {"initiate", "digital_out_initiate"},
           {"stop", "int_out_stop_count"}}}});
  auto* w = wireOf<y2wire>("y2");
  ASSERT_NE(w, nullptr);
  Y2* board = boardOf<Y2>("y2");
  ASSERT_NE(board, nullptr);

  output(3, y2Output(0x05, 7));
  ASSERT_TRUE(waitFor([&] {
    return intOf("stop") == 7 && floatOf("aout1") == 1.5f && floatOf("aout2") == -2.25f;
  }));
  expectBits(this, {{"dout1", true}, {"dout2", false}, {"dout3", true}, {"dout4", false}});
  EXPECT_EQ(floatOf("aout1"), 1.5f);
  EXPECT_EQ(floatOf("aout2"), -2.25f);

  const Bytes record = pack("'<IIIIBBBBff', 1, 2, 3, 4, 0, 0x0A, 0, 0, 0.75, -3.5");
  ASSERT_EQ(record.size(), 28u);
  data(3, record);
  ASSERT_TRUE(waitFor(
      [&] { return boolOf("din4") && floatOf("ain1") == 0.75f && floatOf("ain2") == -3.5f; }));
  expectBits(this, {{"din1", false}, {"din2", true}, {"din3", false}, {"din4", true}});
  EXPECT_EQ(floatOf("ain1"), 0.75f);
  EXPECT_EQ(floatOf("ain2"), -3.5f);
  const KEL_DataY2 kept = w->getData();
  EXPECT_EQ(Bytes(kept.bytes, kept.bytes + 28), record);

  // Point writes.
  clearSent();
  clearLog();
  ch("aout2")->setFloatValue(2.5f);
  ch("dout3")->setBooleanValue(true);
  std::vector<Command> out = sent(3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].command, Y2::OUTPUTVOLTAGE);
  EXPECT_EQ(out[0].payload, pack("'<Bf', 1, 2.5"));
  EXPECT_EQ(out[1].command, Y2::OUTPUTDIGITAL);
  EXPECT_EQ(out[1].payload, pack("'<BB', 2, 1"));
  EXPECT_TRUE(log().empty());
  // Refused, each with a line naming the channel and the board's code.
  answer(Y2::OUTPUTVOLTAGE, {}, -113);
  answer(Y2::OUTPUTDIGITAL, {}, -113);
  EXPECT_NE(ch("aout1")->setFloatValue(1.0f).Status, None);
  EXPECT_FALSE(ch("dout1")->setBooleanValue(true));
  EXPECT_EQ(log(), (std::vector<std::string>{"Write refused - channel: aout1 - value: 1 - Error "
                                             "setting Y2: -113 command does not exist",
                                             "Write refused - channel: dout1 - value: 1 - Error "
                                             "setting Y2: -113 command does not exist"}));
  // The exported operations answer the board's code.
  EXPECT_EQ(w->setAnalog(0, 1.0f), -113);
  EXPECT_EQ(w->setDigital(1, true), -113);
  unanswer(Y2::OUTPUTVOLTAGE);
  unanswer(Y2::OUTPUTDIGITAL);
  clearSent();
  EXPECT_EQ(w->setAnalog(1, -4.0f), 0);
  EXPECT_EQ(w->setDigital(0, false), 0);
  out = sent(3);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].payload, pack("'<Bf', 1, -4.0"));
  EXPECT_EQ(out[1].payload, pack("'<BB', 0, 0"));

  // The stop count: trigger points, buffering, and the output read back.
  answer(kGetOutput, y2Output(0x05, 250));
  struct stopcase {
    int written;
    uint32_t points;
    bool buffered;
  } stops[] = {{0, 0xFFFFFFFF, false}, {-1, 0xFFFFFFFF, false}, {250, 250, true}};
  for (const stopcase& s : stops) {
    SCOPED_TRACE(s.written);
    board->SetBufferedMode(!s.buffered);
    clearSent();
    clearLog();
    ch("stop")->setIntValue(s.written);
    out = sent(3);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].command, kTriggerPoints);
    EXPECT_EQ(out[0].payload, pack("'<I', " + std::to_string(s.points)));
    EXPECT_EQ(out[1].command, kGetOutput);
    EXPECT_EQ(board->GetBufferedMode(), s.buffered);
    EXPECT_TRUE(log().empty());
  }
  EXPECT_TRUE(waitFor([&] { return intOf("stop") == 250; }));
  // A refused count asks for no output.
  answer(kTriggerPoints, {}, -113);
  clearSent();
  clearLog();
  ch("stop")->setIntValue(3);
  EXPECT_EQ(codes(3), std::vector<uint8_t>{kTriggerPoints});
  EXPECT_EQ(log(), std::vector<std::string>{"Write refused - channel: stop - value: 3 - Error "
                                            "setting Y2CommandWire: -113 command does not exist"});

  // Initiate and abort; a name the command sub-wire does not serve.
  clearSent();
  clearLog();
  ch("initiate")->setBooleanValue(true);
  ch("initiate")->setBooleanValue(false);
  EXPECT_EQ(codes(3), (std::vector<uint8_t>{KELBoard::INITIATE, KELBoard::ABORT}));
  writeBeside(w, "digital_out_initiate", true);
  std::shared_ptr<wire> command;
  ASSERT_TRUE(w->subwire("int_out_stop_count", command));
  wire::channel stray("stray", "digital_out_other", "y2", "Y2", "", KEL_ChannelDigital,
                      KEL_ChannelOut);
  command->serviceSet(stray);
  EXPECT_EQ(log(), std::vector<std::string>{
                       "Y2CommandWire ServiceSet() Error: digital_out_other: no such command"});
}

TEST_F(IoBoardWires, Y8ReadsItsOwnOffsets) {
  start({{"Y8",
          "y8",
          4,
          {{"ain8", "analog_in_8"},
           {"aout8", "analog_out_8"},
           {"din8", "digital_in_8"},
           {"dout8", "digital_out_8"},
           {"stop", "int_out_stop_count"}}}});
  auto* w = wireOf<y8wire>("y8");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->getWireMap().size(), 34u);
  const auto subscriptions = w->subscriptions();
  ASSERT_EQ(subscriptions.size(), 5u);
  EXPECT_EQ(subscriptions[0].dataType, 160u);
  EXPECT_EQ(subscriptions[0].rate, KEL_Rate50ms);
  EXPECT_EQ(subscriptions[4].dataType, 159u);

  // Byte 17 is not the Y8's digital inputs. Each record a sample of its own
  // (its sample number at 8 and 12). A record's digital points are shown
  // after its analog ones, and its stop count first.
  data(4, pack("'<IIIIBBB1x8f', 1, 2, 3, 3, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 6.5"));
  ASSERT_TRUE(waitFor([&] { return floatOf("ain8") == 6.5f; }));
  expectBits(this, {{"din8", false}});
  data(4, pack("'<IIIIBBB1x8f', 1, 2, 4, 4, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 6.0"));
  ASSERT_TRUE(waitFor([&] { return floatOf("ain8") == 6.0f; }));
  expectBits(this, {{"din8", true}});

  output(4, pack("'<B8ffI28x', 0x80, 0, 0, 0, 0, 0, 0, 0, 9.25, 1.0, 42"));
  ASSERT_TRUE(waitFor([&] { return intOf("stop") == 42 && floatOf("aout8") == 9.25f; }));
  expectBits(this, {{"dout8", true}});

  clearSent();
  clearLog();
  answer(Y8::OUTPUTVOLTAGE, {}, -113);
  ch("aout8")->setFloatValue(1.0f);
  std::vector<Command> out = sent(4);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, pack("'<Bf', 7, 1.0"));
  EXPECT_EQ(log(), std::vector<std::string>{"Write refused - channel: aout8 - value: 1 - Error "
                                            "setting Y8: -113 command does not exist"});
}

// A value that holds no number, as a client may put to any out channel: the
// write is refused with a line and nothing is sent.
TEST_F(IoBoardWires, AWriteOfAnotherKindIsRefusedWithALine) {
  start({{"P66", "p66", 6, {{"switch1", "digital_out_switch_relay_1"}}},
         {"W5", "w5", 7, {{"out1", "digital_out_1"}}},
         {"Y2",
          "y2",
          3,
          {{"aout1", "analog_out_1"},
           {"initiate", "digital_out_initiate"},
           {"stop", "int_out_stop_count"}}},
         {"Y8", "y8", 4, {{"dout8", "digital_out_8"}}}});
  const struct {
    const char* channel;
    uint8_t address;
    const char* line;
  } cases[] = {
      {"switch1", 6, "Error setting P66 digital_out_switch_relay_1: not a number"},
      {"out1", 7, "Error setting W5 digital_out_1: not a number"},
      {"aout1", 3, "Error setting Y2 analog_out_1: not a number"},
      {"initiate", 3, "Error setting Y2 digital_out_initiate: not a number"},
      {"stop", 3, "Error setting Y2 int_out_stop_count: not a 32-bit integer"},
      {"dout8", 4, "Error setting Y8 digital_out_8: not a number"},
  };
  VantorDDS::PropertyValue text;
  text.stringValue("on");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    clearSent();
    clearLog();
    EXPECT_FALSE(ch(c.channel)->setValue(text));
    EXPECT_EQ(log(), std::vector<std::string>{std::string("Write refused - channel: ") + c.channel +
                                              " - value: \"on\" - " + c.line});
    EXPECT_TRUE(codes(c.address).empty());
  }
  // A digital input takes a client's write beside the engine the same way.
  clearLog();
  std::shared_ptr<wire> input;
  ASSERT_TRUE(wireOf<y2wire>("y2")->subwire("digital_in_1", input));
  wire::channel stray("stray", "digital_in_1", "y2", "Y2", "", KEL_ChannelString, KEL_ChannelOut);
  stray.addServiceHandler(input.get());
  EXPECT_FALSE(stray.setStringValue("on"));
  EXPECT_EQ(log(), std::vector<std::string>{"Write refused - channel: stray - value: \"on\" - "
                                            "Error setting Y2 digital_in_1: not a number"});
}

}  // namespace

}  // namespace ioboardwirestest_cpp
