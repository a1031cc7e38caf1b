// The R36 simulator and the reply building it shares with every X5
// simulator, in process against a device that records what reaches it.
// Golden bytes come from python3 struct.pack (the expression is beside each).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "R36_Sim.h"
#include "RecordingDeviceX5.h"

namespace r36simtest_cpp {

namespace {

using recording::Received;
using recording::RecordingDeviceX5;
using Bytes = std::vector<unsigned char>;

// Reads two hex digits per byte. The bound i + 1 < size leaves a lone last digit unread, and an
// empty string gives no bytes. The refusal cases below rely on that, since they stand as "".
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Byte i is (seed + 7 * i) mod 256, so Pattern(4, 20) is 20, 27, 34, 41. Neighbouring bytes
// differ, which exposes a record that is shifted or only partly copied, and another seed gives
// another record of the same size.
Bytes Pattern(unsigned n, unsigned seed) {
  Bytes b(n);
  for (unsigned i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 7 * i);
  return b;
}

// Goes through the simulator's own PutS32, so the channel argument has the byte order the
// simulator reads.
Bytes S32(int32_t v) {
  Bytes b(4);
  kelsim::PutS32(b.data(), v);
  return b;
}

// An array and not a pointer, so that sizeof counts the closing NUL, which the error reply carries
// in its payload.
const char kDoesNotExist[] = "ERROR: Command does not exist.";

// Runs the simulator without any transport: SendTo hands it a request directly, and device.Take()
// yields what came back. Take also empties the recorder, so each test has to take the replies to
// its set-up commands before it counts the ones it checks.
class R36Sim : public ::testing::Test {
 protected:
  R36Sim() : device(KEL_R36, "r36"), sim(&device) {}

  // Sends one command; returns its tag.
  static uint32_t SendTo(Device_Sim* target, unsigned char code, const Bytes& payload) {
    auto* request = new KELLoopOutMessage9Bit(nullptr, 0, kAddress, code, "cmd", payload.data(),
                                              static_cast<unsigned>(payload.size()),
                                              KEL_MessageControllerDevice, KEL_PriorityNormal);
    // The tag is read before the request is handed over. The test neither deletes nor touches the
    // request after ProcessOutMessage, and the tag is what later ties a reply to its request.
    const uint32_t tag = request->GetTag();
    target->ProcessOutMessage(request);
    return tag;
  }
  uint32_t Send(unsigned char code, const Bytes& payload) { return SendTo(&sim, code, payload); }

  // A hardware configuration whose word 1 is w and floats 2-5 are x.
  static Bytes Hardware(int32_t w, const float x[4]) {
    // Only bytes 4 to 23 are filled: w at 4 and the floats at 8, 12, 16 and 20. The rest stays
    // zero, so what the calibration tests see comes from these five values alone.
    Bytes hw(R36_Sim::kHardwareSize, 0);
    kelsim::PutS32(&hw[4], w);
    for (unsigned r = 0; r < 4; ++r) kelsim::PutF32(&hw[8 + 4 * r], x[r]);
    return hw;
  }
  void SetHardware(int32_t w, const float x[4]) {
    Send(20, Hardware(w, x));
    // Drops the echo of the hardware record, which would otherwise be counted among the replies to
    // the next command.
    device.Take();
  }

  // What a successful store or clear must look like: one finished reply that carries the request's
  // own tag and address, with the whole record as payload.
  void ExpectRecordReply(const Received& r, uint32_t tag, const Bytes& payload) {
    EXPECT_EQ(r.status, 0x01);  // connected; not pending, no error
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.messageType, KEL_MessageControllerDevice);
    EXPECT_EQ(r.tag, tag);
    EXPECT_EQ(r.address, kAddress);
    EXPECT_EQ(r.loop, 0);
    EXPECT_TRUE(r.answersRequest);
    EXPECT_EQ(r.payload, payload);
  }

  static constexpr unsigned char kAddress = 9;
  // Declared before sim because sim is built with its address. Members are destroyed in reverse
  // order, so the device also outlives the simulator.
  RecordingDeviceX5 device;
  R36_Sim sim;
};

TEST_F(R36Sim, StatusCarriesStateAndRunningOrStoppedFlags) {
  // The state fills the top byte of the status word and the flags sit in bits 16 to 23. The shift
  // binds tighter than the bitwise or, so state | 4u << 16 puts flag 4 beside the state. The flags
  // are 0 until the first Start, then 1 while running and 4 once stopped.
  const uint32_t state = static_cast<uint32_t>(device.state()) << 24;
  EXPECT_EQ(sim.status(), state);
  sim.Start();
  EXPECT_EQ(sim.status(), state | 1u << 16);
  sim.Stop();
  EXPECT_EQ(sim.status(), state | 4u << 16);
  sim.Start();
  EXPECT_EQ(sim.status(), state | 1u << 16);
}

TEST_F(R36Sim, StoreCommandsEchoTheirRecordAndRefuseOtherLengths) {
  struct Case {
    unsigned char code;
    unsigned size;
  } cases[] = {{2, 100}, {4, 48}, {9, 224}, {10, 36}, {11, 20}, {12, 40}, {20, 44}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    // Seeding with the code gives every command a record of its own, so a reply built from another
    // command's record would not match.
    const Bytes record = Pattern(c.size, c.code);
    uint32_t tag = Send(c.code, record);
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    ExpectRecordReply(got[0], tag, record);

    // One byte short, one byte long and empty. Each must be refused with a single error reply that
    // still carries the tag of the refused request.
    for (unsigned size : {c.size - 1, c.size + 1, 0u}) {
      tag = Send(c.code, Pattern(size, 3));
      got = device.Take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].status, 0x05);
      EXPECT_EQ(got[0].error, KEL_MessageLengthError);
      EXPECT_EQ(got[0].tag, tag);
    }
  }
  // The refused lengths changed nothing: the calibration is still the stored one.
  const auto stored = sim.calibrations();
  // Code 9 stored Pattern(224, 9). Had one of its refused payloads been copied even in part, bytes
  // of the seed 3 pattern would show here, and so would a later command that wrote into the
  // calibration.
  EXPECT_EQ(Bytes(stored.begin(), stored.end()), Pattern(224, 9));
}

TEST_F(R36Sim, UnhandledCodesGetOneErrorReplyAndChangeNothing) {
  // Started first so that the flag check at the end can tell an untouched simulator (1) from one
  // that a code stopped (4).
  sim.Start();
  for (unsigned char code : {0, 1, 3, 5, 7, 13, 19, 21, 238}) {
    SCOPED_TRACE(static_cast<int>(code));
    const uint32_t tag = Send(code, Pattern(100, 1));
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 0x05);  // connected and error
    EXPECT_EQ(got[0].error, -113);
    EXPECT_EQ(got[0].dataType, 45);
    EXPECT_EQ(got[0].errorText, kDoesNotExist);
    // The payload is compared with its closing NUL, whereas errorText above is compared as a
    // string without it.
    EXPECT_EQ(got[0].payload, Bytes(kDoesNotExist, kDoesNotExist + sizeof kDoesNotExist));
    EXPECT_EQ(got[0].tag, tag);
    EXPECT_EQ(got[0].messageType, KEL_MessageControllerDevice);
  }
  EXPECT_EQ(sim.status() >> 16 & 0xFF, 1u);
}

// Code 8 replaces the stored calibration by a default one, stops the data and returns the new
// record. The two floats after the mask at byte 144 follow word 1 of the hardware configuration:
// 1000 gives 65.535 and 500.0, and 0 gives zeros.
TEST_F(R36Sim, ClearCalibrationStopsAndRepliesWithTheClearedRecord) {
  const float x[4] = {1.5f, 2.5f, 3.5f, 4.5f};
  struct Case {
    int32_t w;
    const char* group144;
  } cases[] = {
      {1000, "01000000ec1183420000fa43"},  // pack('<Iff', 1, 65.535, 500.0)
      {0, "010000000000000000000000"},     // pack('<Iff', 1, 0.0, 0.0)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    SetHardware(c.w, x);
    // Needed in both rounds: the clear of the first round leaves the simulator stopped, and
    // without a Start the second could not show that the clear itself stops it.
    sim.Start();
    const uint32_t tag = Send(8, {});
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0].payload.size(), 224u);
    // Bytes 144 to 155 follow the four range groups of 36 bytes each (4 * 36 = 144).
    EXPECT_EQ(Bytes(got[0].payload.begin() + 144, got[0].payload.begin() + 156), Hex(c.group144));
    EXPECT_EQ(sim.status() >> 16 & 0xFF, 4u);  // stopped
    // The stop must hold in the data path as well as in the flag, so a pass after the clear sends
    // nothing.
    sim.ProcessData();
    EXPECT_TRUE(device.Take().empty());
    if (c.w == 1000) {
      // pack('<I4f4f', 0xFFFFFFFF, 1,1,1,1, 0,0,0,0) * 4 + pack('<Iff', 1, 65.535, 500.0)
      // + pack('<Iff', 1, 0.10172735, 0.0) + pack('<I2f2f', 3, 0.00030518509, 0.00030518509, 0, 0)
      // + pack('<I4f4f', 15, 3276.7, 3276.7, 3276.7, 3276.7, 0, 0, 0, 0)
      ExpectRecordReply(
          got[0], tag,
          Hex("ffffffff0000803f0000803f0000803f0000803f00000000000000000000000000000000"
              "ffffffff0000803f0000803f0000803f0000803f00000000000000000000000000000000"
              "ffffffff0000803f0000803f0000803f0000803f00000000000000000000000000000000"
              "ffffffff0000803f0000803f0000803f0000803f00000000000000000000000000000000"
              "01000000ec1183420000fa43010000006e56d03d00000000030000004001a0394001a039"
              "00000000000000000f00000033cb4c4533cb4c4533cb4c4533cb4c450000000000000000"
              "0000000000000000"));
    }
  }
}

// Code 6 gets two messages at once. The first is a pending reply without payload. The second is
// either the new calibration as an unsolicited message or, for a refused channel, an error reply
// with the same tag. Channel -1 means all four channels, 4 is accepted but changes nothing, and 5,
// 7 and 3000 are refused.
TEST_F(R36Sim, CalibrateAnswersPendingThenSendsOrRefuses) {
  const float x[4] = {1.5f, 2.5f, 3.5f, 4.5f};
  // The range groups as the constructor leaves them, then calibrated.
  // for x in (1.5, 2.5, 3.5, 4.5): pack('<I4f4f', 4, 1, 1, x / 32767.0, 1, 0, 0, 1.0, 0)
  const std::string channel2 =
      "040000000000803f0000803f800140380000803f00000000000000000000803f00000000"
      "040000000000803f0000803f4001a0380000803f00000000000000000000803f00000000"
      "040000000000803f0000803fc001e0380000803f00000000000000000000803f00000000"
      "040000000000803f0000803f200110390000803f00000000000000000000803f00000000";
  // for x in (...): pack('<I4f4f', 15, *[x / 32767.0] * 4, *[1.0] * 4)
  const std::string all =
      "0f000000800140388001403880014038800140380000803f0000803f0000803f0000803f"
      "0f0000004001a0384001a0384001a0384001a0380000803f0000803f0000803f0000803f"
      "0f000000c001e038c001e038c001e038c001e0380000803f0000803f0000803f0000803f"
      "0f000000200110392001103920011039200110390000803f0000803f0000803f0000803f";
  // Two hex digits for each of the 80 bytes behind the range groups, which calibrating leaves at
  // zero.
  const std::string tail(2 * (224 - 144), '0');
  // A range group before any calibration: mask 0, factors 1, offsets 0.
  const std::string initial =
      "000000000000803f0000803f0000803f0000803f00000000000000000000000000000000";
  const std::string untouched = initial + initial + initial + initial + tail;

  struct Case {
    int32_t channel;
    std::string sent;  // the calibration record sent, empty for a refusal
  } cases[] = {
      {2, channel2 + tail}, {-1, all + tail}, {4, untouched}, {7, ""}, {5, ""}, {3000, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    // A new simulator for each channel, because a calibration changes the stored record and the
    // next case expects to start from the constructor's values. All of them report to the
    // fixture's device.
    R36_Sim fresh(&device);
    SendTo(&fresh, 20, Hardware(0, x));
    device.Take();
    const Bytes channel = S32(c.channel);
    const uint32_t tag = SendTo(&fresh, 6, channel);
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, 0x03);  // connected and pending
    EXPECT_EQ(got[0].error, 0);
    EXPECT_EQ(got[0].tag, tag);
    EXPECT_TRUE(got[0].payload.empty());
    EXPECT_EQ(got[0].messageType, KEL_MessageControllerDevice);
    // A refusal is marked by an empty expected record. Channel 4 is not one: its unchanged record
    // is still sent.
    if (!c.sent.empty()) {
      EXPECT_EQ(got[1].messageType, KEL_MessageUnsolicited);
      EXPECT_FALSE(got[1].answersRequest);
      EXPECT_EQ(got[1].dataType, 164);
      EXPECT_EQ(got[1].error, 0);
      EXPECT_EQ(got[1].payload, Hex(c.sent));
      // The record sent and the record kept must be the same, so a host that reads the message
      // knows what the simulator now holds.
      const auto stored = fresh.calibrations();
      EXPECT_EQ(Bytes(stored.begin(), stored.end()), Hex(c.sent));
    } else {
      EXPECT_EQ(got[1].status, 0x05);
      EXPECT_EQ(got[1].error, -224);
      EXPECT_EQ(got[1].dataType, 0);
      EXPECT_EQ(got[1].errorText, "Invalid calibration channel.");
      // Read as a C string, so the text in the payload has to end with a NUL.
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[1].payload.data())),
                "Invalid calibration channel.");
      EXPECT_EQ(got[1].tag, tag);
      EXPECT_TRUE(got[1].answersRequest);
      // A refused channel must leave the constructor's calibration as it was, even though the
      // pending reply has already gone out.
      const auto stored = fresh.calibrations();
      EXPECT_EQ(Bytes(stored.begin(), stored.end()), Hex(untouched));
    }
  }
}

// The length is checked before anything is started: the length error is the only message, with no
// pending reply ahead of it, unlike a four-byte channel that is out of range.
TEST_F(R36Sim, CalibrateRefusesAChannelOfAnotherSize) {
  for (unsigned size : {0u, 3u, 5u, 8u}) {
    Send(6, Pattern(size, 0));
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error, KEL_MessageLengthError);
  }
}

TEST_F(R36Sim, DataOnlyWhileRunningWithItsFixedFields) {
  sim.ProcessData();
  EXPECT_TRUE(device.Take().empty());

  // The expected values fit one rule: take w1, add 1000000000 if w0 is not zero, and divide by
  // 4000, dropping the fraction. So 8000 gives 2, -8001 gives -2, and 5 with -4000 gives 999996000
  // / 4000 = 249999. In the last row the sum 3000000000 wraps to -1294967296, which gives -323741.
  struct Case {
    int32_t w0, w1, expected;
  } cases[] = {{0, 8000, 2},
               {1, 0, 250000},
               {5, -4000, 249999},
               {0, -8001, -2},
               {1, 2000000000, -323741}};  // wraps as the processor's 32-bit sum does
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w1);
    Bytes configuration(100, 0);
    kelsim::PutS32(&configuration[0], c.w0);
    kelsim::PutS32(&configuration[4], c.w1);
    kelsim::PutS32(&configuration[8], 7);    // out of range: reads as range 0
    kelsim::PutS32(&configuration[12], -1);  // likewise
    Send(2, configuration);
    device.Take();
    // Start in every round puts the counter back to 0, which the check of bytes 8 to 11 relies on.
    sim.Start();
    sim.ProcessData();
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    const Received& r = got[0];
    EXPECT_EQ(r.messageType, KEL_MessageUnsolicited);
    EXPECT_TRUE(r.persistent);
    EXPECT_EQ(r.dataType, 0);
    EXPECT_EQ(r.error, 0);
    ASSERT_EQ(r.payload.size(), 140u);
    EXPECT_EQ(kelsim::GetU32(&r.payload[8]), 0u);
    EXPECT_EQ(kelsim::GetU32(&r.payload[12]), 0u);
    EXPECT_EQ(kelsim::GetS32(&r.payload[16]), c.expected);
    // Only an upper bound is checked here, because the test has no exact value to compare with.
    EXPECT_LT(kelsim::GetU32(&r.payload[4]), 1000000000u);
    for (unsigned i = 0; i < 4; ++i) {
      // Range groups scale 1, offset 0; compensation scale 1, offset 0.
      const float current = kelsim::GetF32(&r.payload[20 + 4 * i]);
      // Channel i is a whole number from i to 1023 + i. The value is not fixed, so the test checks
      // its range and, by casting to int and back, that it has no fraction.
      EXPECT_GE(current, static_cast<float>(i));
      EXPECT_LE(current, 1023.0f + i);
      EXPECT_EQ(current, static_cast<float>(static_cast<int>(current)));
      // The second block of four floats repeats the first because the compensation has scale 1 and
      // offset 0 here.
      EXPECT_EQ(kelsim::GetF32(&r.payload[36 + 4 * i]), current);
    }
    // pack('<11f', 2.3, 4.2, 1, 2, 3, 4, 5, 6, 10, 10, 0) and zeros to 140
    EXPECT_EQ(Bytes(r.payload.begin() + 52, r.payload.begin() + 96),
              Hex("33331340666686400000803f0000004000004040000080400000a040"
                  "0000c040000020410000204100000000"));
    EXPECT_EQ(Bytes(r.payload.begin() + 96, r.payload.end()), Bytes(44, 0));
  }
}

TEST_F(R36Sim, CounterRunsTo255ThenWrapsAndStartResetsIt) {
  sim.Start();
  // 257 passes are one more than the counter's 256 values: record 255 carries 255 and record 256
  // carries 0.
  for (unsigned i = 0; i < 257; ++i) sim.ProcessData();
  std::vector<Received> got = device.Take();
  ASSERT_EQ(got.size(), 257u);
  for (unsigned i = 0; i < 257; ++i) ASSERT_EQ(kelsim::GetU32(&got[i].payload[8]), i % 256) << i;
  // Without a reset the next record would carry 1, since 257 have gone, so the 0 below can only
  // come from Start. No Stop is needed before it.
  sim.Start();
  sim.ProcessData();
  got = device.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(kelsim::GetU32(&got[0].payload[8]), 0u);
}

TEST(X5SimRegistry, AnR36DeviceGetsTheR36Simulator) {
  RecordingDeviceX5 device(KEL_R36);
  // Create picks the class from the device's type, and the caller owns the result. The device is
  // declared first so that it outlives the simulator pointing to it.
  std::unique_ptr<Device_Sim> sim(Device_Sim::Create(&device));
  ASSERT_NE(sim, nullptr);
  EXPECT_NE(dynamic_cast<R36_Sim*>(sim.get()), nullptr);
}

TEST(X5SimReplies, AFailureWithATextTravelsAsTextOtherwiseTheRecord) {
  // Four bytes against the eleven of the text with its NUL, so the length alone already tells
  // which of the two was chosen.
  const SimRecord<4> record{{1, 2, 3, 4}};
  const unsigned char* data = nullptr;
  unsigned length = 0;
  char text[] = "went wrong";
  struct Case {
    bool ok;
    KEL_DataTypes type;
    bool expectText;
  } cases[] = {
      {true, KEL_DataString, false}, {false, KEL_DataNone, false}, {false, KEL_DataString, true}};
  // Text is chosen only when both conditions hold: the command failed and its result is typed as a
  // string. A success whose result happens to hold a string still sends the record, and so does a
  // failure without text.
  for (const Case& c : cases) {
    KEL_Return result(text, c.type, KEL_IllegalParameter);
    kelsim::SelectReplyPayload(c.ok, result, &data, &length, &record);
    if (c.expectText) {
      // Both sides are char pointers, so this compares addresses and not characters. The payload
      // is the caller's own buffer, and the text or the record must therefore live until the reply
      // has been built.
      EXPECT_EQ(reinterpret_cast<const char*>(data), text);
      EXPECT_EQ(length, sizeof text);
    } else {
      EXPECT_EQ(data, record.data());
      EXPECT_EQ(length, 4u);
    }
  }
}

}  // namespace

}  // namespace r36simtest_cpp
