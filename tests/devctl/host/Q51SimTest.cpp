// The Q51 simulator in process against a recording device. Golden bytes come
// from python3 struct.pack (the expression is beside each).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Q51_Sim.h"
#include "RecordingDeviceX5.h"

namespace q51simtest_cpp {

namespace {

using recording::Received;
using recording::RecordingDeviceX5;
using Bytes = std::vector<unsigned char>;

// Turns two hex digits at a time into one byte, so "0100fa" gives 01 00 FA. The i + 1 bound drops
// an unpaired last digit and copes with an empty string. Separators would shift the pairing, so
// the golden strings are written without any.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Bytes step by 7 from the seed and wrap at 256. As 7 is odd, a value recurs only after 256 bytes,
// so shifted data shows up in a comparison. Seeding with the command code gives each record its
// own content.
Bytes Pattern(unsigned n, unsigned seed) {
  Bytes b(n);
  for (unsigned i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 7 * i);
  return b;
}

// Half-open range: from is included, to is not. Nothing checks the bounds, so callers first assert
// the payload size.
Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + from, b.begin() + to);
}

// Each test gets its own device and simulator. The simulator is handed the device's address, so
// device must stay declared first: it is then built before sim and destroyed after it.
class Q51Sim : public ::testing::Test {
 protected:
  Q51Sim() : device(KEL_Q51, "q51"), sim(&device) {}

  // The tag is read before the request is handed over, so nothing here touches the request once
  // the simulator has it. Tests compare the returned tag with the one in the reply.
  uint32_t Send(unsigned char code, const Bytes& payload) {
    auto* request = new KELLoopOutMessage9Bit(nullptr, 0, 4, code, "cmd", payload.data(),
                                              static_cast<unsigned>(payload.size()),
                                              KEL_MessageControllerDevice, KEL_PriorityNormal);
    const uint32_t tag = request->GetTag();
    sim.ProcessOutMessage(request);
    return tag;
  }
  Bytes Stored() {
    const auto stored = sim.calibrations();
    return Bytes(stored.begin(), stored.end());
  }

  RecordingDeviceX5 device;
  Q51_Sim sim;
};

// Each store command is tried with its full record and then with one four bytes short. The first
// must come back byte for byte under the request's tag, the second only as a length error.
TEST_F(Q51Sim, StoreCommandsEchoAndOtherCodesAreUnhandled) {
  struct Case {
    unsigned char code;
    unsigned size;
  } cases[] = {{2, 176}, {4, 40}, {9, 1164}, {13, 1040}, {20, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const Bytes record = Pattern(c.size, c.code);
    const uint32_t tag = Send(c.code, record);
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 0x01);
    EXPECT_EQ(got[0].tag, tag);
    EXPECT_EQ(got[0].payload, record);
    Send(c.code, Pattern(c.size - 4, 1));
    got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error, KEL_MessageLengthError);
  }
  // Checked after the loop, so it also shows that neither the short record sent with code 9 nor
  // the later commands 13 and 20 changed the stored calibration.
  EXPECT_EQ(Stored(), Pattern(1164, 9));
  for (unsigned char code : {3, 10, 11, 12, 14}) {
    Send(code, {});
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].error, -113);
    EXPECT_EQ(got[0].errorText, "ERROR: Command does not exist.");
  }
}

TEST_F(Q51Sim, ClearCalibrationBuildsTheClearedRecordAndStops) {
  Bytes hw(20, 0);
  kelsim::PutS32(&hw[4], 1000);
  Send(20, hw);
  sim.Start();
  // Empties the recorder of the hardware echo, so that the reply to the clear command is the only
  // message counted below.
  device.Take();
  Send(8, {});
  std::vector<Received> got = device.Take();
  ASSERT_EQ(got.size(), 1u);
  const Bytes& r = got[0].payload;
  ASSERT_EQ(r.size(), 1164u);
  EXPECT_EQ(Slice(r, 0, 16), Bytes(16, 0xFF));
  // The record opens with 16 mask bytes, one bit for each of 128 channels. Gains follow as floats
  // at 16 to 527, then offsets as integers at 528 to 1039, which leaves the 124 bytes compared
  // below.
  for (unsigned j = 0; j < 128; ++j) {
    ASSERT_EQ(kelsim::GetF32(&r[16 + 4 * j]), 1.0f);
    ASSERT_EQ(kelsim::GetS32(&r[528 + 4 * j]), 0);
  }
  // pack('<Iff', 1, 1.0, 0.0) * 4 + pack('<Iff', 1, 65.535, 500.0)
  // + pack('<Iff', 1, 0.10172735, 0.0) * 2 + pack('<I2f2f', 3, 0.00030518509, 0.00030518509, 0, 0)
  // + pack('<I2f2f', 3, 3276.7, 3276.7, 0, 0)
  EXPECT_EQ(Slice(r, 1040, 1164),
            Hex("010000000000803f00000000010000000000803f00000000010000000000803f00000000"
                "010000000000803f0000000001000000ec1183420000fa43010000006e56d03d00000000"
                "010000006e56d03d00000000030000004001a0394001a039000000000000000003000000"
                "33cb4c4533cb4c450000000000000000"));
  // The shift binds tighter than the mask, so this reads bits 16 to 23. Start came before the
  // clear, so the 4 is a change made by the command.
  EXPECT_EQ(sim.status() >> 16 & 0xFF, 4u);
}

// A negative channel calibrates all 128, and 0 to 127 just one. 128 and 129 are accepted but
// change nothing, while 130 and 200 are refused after the first reply has already gone out.
TEST_F(Q51Sim, CalibrateChannelsOneAllStoredOrRefused) {
  struct Case {
    int32_t channel;
    int calibrated;  // -1 every channel, -2 none, else the one channel
    bool refused;
  } cases[] = {{5, 5, false},    {-3, -1, false}, {127, 127, false}, {128, -2, false},
               {129, -2, false}, {130, -2, true}, {200, -2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    // A new simulator for each case keeps the mask bits of one case out of the next. It is not the
    // fixture's sim, so the request is built here instead of through Send.
    Q51_Sim fresh(&device);
    const auto before = fresh.calibrations();
    Bytes channel(4);
    kelsim::PutS32(channel.data(), c.channel);
    auto* request = new KELLoopOutMessage9Bit(nullptr, 0, 4, 6, "cal", channel.data(), 4,
                                              KEL_MessageControllerDevice, KEL_PriorityNormal);
    const uint32_t tag = request->GetTag();
    fresh.ProcessOutMessage(request);
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, 0x03);
    EXPECT_EQ(got[0].tag, tag);
    const auto after = fresh.calibrations();
    if (c.refused) {
      EXPECT_EQ(got[1].error, -224);
      EXPECT_EQ(got[1].errorText, "Invalid calibration channel.");
      EXPECT_EQ(got[1].tag, tag);
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(got[1].dataType, 139);
    EXPECT_EQ(got[1].messageType, KEL_MessageUnsolicited);
    EXPECT_EQ(got[1].payload, Bytes(after.begin(), after.end()));
    for (int j = 0; j < 128; ++j) {
      // The -2 of the cases that calibrate nothing matches neither test, as j starts at 0, so each
      // channel must then still hold offset 0 and gain 1.
      const bool hit = c.calibrated == -1 || c.calibrated == j;
      // pack('<if', -16000, 1.6e-17) for a calibrated channel
      const Bytes entry = {after[528 + 4 * j], after[529 + 4 * j], after[530 + 4 * j],
                           after[531 + 4 * j], after[16 + 4 * j],  after[17 + 4 * j],
                           after[18 + 4 * j],  after[19 + 4 * j]};
      if (hit)
        ASSERT_EQ(entry, Hex("80c1ffffef929323")) << j;
      else
        ASSERT_EQ(entry, Hex("000000000000803f")) << j;
      // The mask is four 32-bit words with the lowest channel in the lowest bit: channel 127 is
      // bit 31 of the word at byte 12.
      const uint32_t mask = kelsim::GetU32(&after[4 * (j / 32)]);
      ASSERT_EQ((mask >> (j % 32)) & 1u, hit ? 1u : 0u) << j;
    }
  }
}

TEST_F(Q51Sim, StripsCarryNoisePeakStrip22AndTheScaledCompensation) {
  sim.ProcessData();
  EXPECT_TRUE(device.Take().empty());

  Bytes configuration(176, 0);
  kelsim::PutS32(&configuration[0], 1);
  kelsim::PutS32(&configuration[4], 0);
  kelsim::PutU32(&configuration[8], 3);
  Send(2, configuration);
  Bytes compensation(1040, 0);
  kelsim::PutF32(&compensation[528 + 4 * 4], 2.0f);
  Send(13, compensation);
  device.Take();
  // The 2.0 stored for strip 4 comes back as 6.0 with 3 in the configuration word at byte 8.
  EXPECT_EQ(sim.scaledOffset(4), 6.0f);

  sim.Start();
  for (int pass = 0; pass < 20; ++pass) {
    sim.ProcessData();
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    const Bytes& r = got[0].payload;
    ASSERT_EQ(r.size(), 688u);
    EXPECT_EQ(kelsim::GetU32(&r[8]), static_cast<uint32_t>(pass));
    EXPECT_EQ(kelsim::GetS32(&r[12]), 2);
    EXPECT_EQ(kelsim::GetU32(&r[16]), 0x90200000u);
    const int c = kelsim::GetS32(&r[572]);
    ASSERT_TRUE(c == 33 || c == 34) << c;
    EXPECT_EQ(kelsim::GetF32(&r[540]), static_cast<float>(c));
    float total = 0.0f;
    for (int i = 0; i < 128; ++i) {
      const float strip = kelsim::GetF32(&r[28 + 4 * i]);
      // Float addition rounds at each step, so the order matters: the exact comparisons with total
      // below could fail if the strips were added in another order.
      total += strip;
      const float compensation = i == 4 ? 6.0f : 0.0f;
      if (i == 22) {
        EXPECT_EQ(strip, static_cast<float>(static_cast<double>(0.1234f)));
      } else if (i >= c - 2 && i <= c + 2) {
        const int distance = i > c ? i - c : c - i;
        // The peak falls off in steps: 73728 at the centre, 49152 one strip away and 24576 two
        // away. With a centre of 33 or 34 it covers strips 31 to 36 at most, so it never meets
        // strips 4 or 22.
        const float peak = static_cast<float>((3 - distance) * 24576);
        EXPECT_GE(strip, peak + i) << i;
        EXPECT_LE(strip, peak + 8191 + i) << i;
      } else {
        // Noise spans 0 to 8191 on top of the strip's own index, less the compensation. Strip 4
        // may therefore lie between -2 and 8189.
        EXPECT_GE(strip, i - compensation) << i;
        EXPECT_LE(strip, 8191 + i - compensation) << i;
      }
    }
    EXPECT_EQ(kelsim::GetF32(&r[548]), kelsim::GetF32(&r[28 + 4 * c]));
    EXPECT_EQ(kelsim::GetF32(&r[564]), total);
    EXPECT_EQ(kelsim::GetF32(&r[568]), total);
    EXPECT_EQ(Slice(r, 560, 564), Slice(r, 580, 584));
    EXPECT_EQ(kelsim::GetF32(&r[584]), 5e-7f);
    EXPECT_EQ(kelsim::GetF32(&r[608]), 10.0f);
    EXPECT_EQ(kelsim::GetS32(&r[624]), 1);
    EXPECT_EQ(Slice(r, 628, 688), Bytes(60, 0));
  }
}

}  // namespace

}  // namespace q51simtest_cpp
