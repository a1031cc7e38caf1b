// The Q85 simulator in process against a recording device. Golden bytes come
// from python3 struct.pack (the expression is beside each).

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Q85_Sim.h"
#include "RecordingDeviceX5.h"

namespace q85simtest_cpp {

namespace {

using recording::Received;
using recording::RecordingDeviceX5;
using Bytes = std::vector<unsigned char>;

// Reads the string in pairs, so adjacent literals can be joined anywhere as long as the whole has
// an even number of digits; a single digit left at the end is ignored.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The cast keeps the low eight bits, so long records wrap: seed 9 gives 9, 16, 23 and so on,
// reaching 254 at index 35 and 5 at index 36.
Bytes Pattern(unsigned n, unsigned seed) {
  Bytes b(n);
  for (unsigned i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 7 * i);
  return b;
}

// Takes bytes from up to but not including to. Both must lie within b, which the callers ensure by
// asserting the size first.
Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + from, b.begin() + to);
}

// The record length is a template parameter, so one helper turns both the configuration and the
// calibration record into Bytes that compare directly with a payload.
template <std::size_t N>
Bytes Of(const SimRecord<N>& record) {
  return Bytes(record.begin(), record.end());
}

// Grows the buffer by four bytes and then writes into them. The address is taken after the resize
// because growing may move the storage. Words({5}) gives four bytes, which serves as a too short
// payload for command 6.
Bytes Words(std::initializer_list<int32_t> words) {
  Bytes b;
  for (int32_t w : words) {
    b.resize(b.size() + 4);
    kelsim::PutS32(&b[b.size() - 4], w);
  }
  return b;
}

// Copies the bits of the double and stores the low half first. 2.5 has the bits
// 0x4004000000000000, so the first word is 0 and the second 0x40040000.
void PutF64(unsigned char* at, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  kelsim::PutU32(at, static_cast<uint32_t>(bits));
  kelsim::PutU32(at + 4, static_cast<uint32_t>(bits >> 32));
}

// These are arrays and not pointers so that sizeof counts the closing zero byte. Error payloads
// include that byte, while errorText is compared without it.
const char kDoesNotExist[] = "ERROR: Command does not exist.";
const char kInvalidChannel[] = "Invalid calibration channel.";
const char kLengthError[] = "ERROR: Message length error.";

// The device is declared before the simulator that receives its address, so it outlives it. Send
// queues nothing itself: the answer is in the recorder when it returns, and a test must Take it
// before the next step or it is counted there too.
class Q85Sim : public ::testing::Test {
 protected:
  Q85Sim() : device(KEL_Q85, "q85"), sim(&device) {}

  // Static and given its target, so a test can drive a simulator other than the fixture's. The tag
  // is fetched before the request is passed on, and the pointer is not used again.
  static uint32_t SendTo(Device_Sim* target, unsigned char code, const Bytes& payload) {
    auto* request = new KELLoopOutMessage9Bit(nullptr, 0, kAddress, code, "cmd", payload.data(),
                                              static_cast<unsigned>(payload.size()),
                                              KEL_MessageControllerDevice, KEL_PriorityNormal);
    const uint32_t tag = request->GetTag();
    target->ProcessOutMessage(request);
    return tag;
  }
  uint32_t Send(unsigned char code, const Bytes& payload) { return SendTo(&sim, code, payload); }

  // Hardware configuration: word 1 = w, value k = k + 0.5 except where set.
  static Bytes Hardware(int32_t w) {
    // The sixteen doubles start at byte 8, so value k sits at 8 + 8 * k and the last one ends at
    // byte 136. Tests overwrite single values at the same offsets.
    Bytes hw(Q85_Sim::kHardwareSize, 0);
    kelsim::PutS32(&hw[4], w);
    for (unsigned k = 0; k < 16; ++k) PutF64(&hw[8 + 8 * k], k + 0.5);
    return hw;
  }
  // For setup commands that answer once: it takes that reply so that later counts start from an
  // empty recorder. A failed ASSERT leaves only this helper, and the calling test carries on.
  void Apply(unsigned char code, const Bytes& payload) {
    Send(code, payload);
    ASSERT_EQ(device.Take().size(), 1u);
  }

  static constexpr unsigned char kAddress = 5;
  RecordingDeviceX5 device;
  Q85_Sim sim;
};

TEST_F(Q85Sim, StatusFlagsCounterAndNoDataWhileStopped) {
  // The device state fills the top byte of the status word and the run state the byte below it: 0
  // before the first Start, 1 while running, 4 after Stop.
  const uint32_t state = static_cast<uint32_t>(device.state()) << 24;
  EXPECT_EQ(sim.status(), state);
  sim.ProcessData();
  EXPECT_TRUE(device.Take().empty());

  sim.Start();
  EXPECT_EQ(sim.status(), state | 1u << 16);
  // One pass more than a byte can count: pass 255 carries 255 and pass 256 carries 0, which proves
  // the wrap.
  for (unsigned i = 0; i < 257; ++i) sim.ProcessData();
  std::vector<Received> got = device.Take();
  ASSERT_EQ(got.size(), 257u);
  for (unsigned i = 0; i < 257; ++i) ASSERT_EQ(kelsim::GetU32(&got[i].payload[16]), i % 256) << i;

  sim.Stop();
  EXPECT_EQ(sim.status(), state | 4u << 16);
  sim.ProcessData();
  EXPECT_TRUE(device.Take().empty());
  // After 257 passes a counter that merely went on would show 1, so the 0 expected below shows
  // that Start resets it.
  sim.Start();
  sim.ProcessData();
  got = device.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(kelsim::GetU32(&got[0].payload[16]), 0u);
}

TEST_F(Q85Sim, CommandTable) {
  // SetConfiguration with w8 set echoes the record, a zero w7 made 1.
  Bytes configuration = Pattern(280, 2);
  // Byte 28 is word 7 and byte 32 is word 8. With word 8 nonzero the record is kept as sent, apart
  // from a zero word 7, which becomes 1.
  kelsim::PutS32(&configuration[28], 0);
  kelsim::PutS32(&configuration[32], 1);
  Bytes echoed = configuration;
  kelsim::PutS32(&echoed[28], 1);
  const Bytes text(kDoesNotExist, kDoesNotExist + sizeof kDoesNotExist);
  const Bytes length(kLengthError, kLengthError + sizeof kLengthError);
  struct Case {
    unsigned char code;
    Bytes payload;
    unsigned char status;
    short error;
    int dataType;
    Bytes reply;
  } cases[] = {
      {2, configuration, 0x01, 0, 0, echoed},
      {4, Pattern(40, 4), 0x01, 0, 0, Pattern(40, 4)},
      {9, Pattern(1204, 9), 0x01, 0, 0, Pattern(1204, 9)},
      {13, Pattern(528, 13), 0x01, 0, 0, Pattern(528, 13)},
      {20, Pattern(136, 20), 0x01, 0, 0, Pattern(136, 20)},
      // Another length than the record: refused, nothing stored.
      {2, Pattern(279, 1), 0x05, -904, 45, length},
      {4, Pattern(41, 1), 0x05, -904, 45, length},
      {9, Pattern(1200, 1), 0x05, -904, 45, length},
      {9, {}, 0x05, -904, 45, length},
      {13, Pattern(527, 1), 0x05, -904, 45, length},
      {20, Pattern(137, 1), 0x05, -904, 45, length},
      {6, Words({5}), 0x05, -904, 45, length},
      {6, Words({5, 0, 0}), 0x05, -904, 45, length},
      // Not a Q85 command.
      {3, {}, 0x05, -113, 45, text},
      {10, Pattern(4, 1), 0x05, -113, 45, text},
      {11, {}, 0x05, -113, 45, text},
      {12, {}, 0x05, -113, 45, text},
      {0, {}, 0x05, -113, 45, text},
      {238, {}, 0x05, -113, 45, text},
  };
  // All cases share one simulator and run in order, accepted records first. The refusals that
  // follow use other contents, so the checks after the loop would notice if one of them had been
  // stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "code " << int(c.code) << " length " << c.payload.size());
    const uint32_t tag = Send(c.code, c.payload);
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, c.status);
    EXPECT_EQ(got[0].error, c.error);
    EXPECT_EQ(got[0].dataType, c.dataType);
    EXPECT_EQ(got[0].tag, tag);
    EXPECT_EQ(got[0].address, kAddress);
    EXPECT_EQ(got[0].messageType, KEL_MessageControllerDevice);
    EXPECT_TRUE(got[0].answersRequest);
    EXPECT_EQ(got[0].payload, c.reply);
    if (c.error != 0) {
      // The payload ends in a zero byte that errorText lacks, so the last byte is left out of the
      // comparison.
      EXPECT_EQ(Bytes(got[0].errorText.begin(), got[0].errorText.end()),
                Bytes(c.reply.begin(), c.reply.end() - 1));
    }
  }
  // The refusals left the accepted records in place.
  EXPECT_EQ(Of(sim.configuration()), echoed);
  EXPECT_EQ(Of(sim.calibrations()), Pattern(1204, 9));
  EXPECT_EQ(sim.status() >> 16 & 0xFF, 0u);
}

TEST_F(Q85Sim, SetConfigurationDerivesTheTimingWords) {
  // Value 3 becomes 2.5 and value 0 becomes 7.0, which tells the two lookups apart: w6 = 3 yields
  // 25, and w6 = 20, past the last value, yields 70.
  Bytes hw = Hardware(0);
  PutF64(&hw[8 + 8 * 3], 2.5);
  PutF64(&hw[8], 7.0);
  Apply(20, hw);
  // In the third case t is 2 s and w7 is 3. That gives 25 / 2 = 12.5 for the first double, 2000000
  // / 3 cut to 666666 for the word at byte 56, and 35 + 2000000 + 3 = 2000038 for the word at byte
  // 60.
  struct Case {
    int32_t seconds, nanoseconds, w6, w7;
    const char* head;  // bytes 0-63 of the reply
  } cases[] = {
      // t = s + n * f32(1e-9); u = t * 1e6; d2 = value[w6 or 0] * 10
      // pack('<iiddiii7I', s, n, d2 / t, d2, w6, w7 or 1, 0, 0, 0, 20, 20, 35,
      //      int(u / (w7 or 1)), int(35 + u + 3.0))
      {1, 0, 3, 0,
       "010000000000000000000000000039400000000000003940030000000100000000000000000000000000000014"
       "000000140000002300000040420f0066420f00"},
      {0, 500000, 3, 0,  // u = 499.99998: w14 499, w15 537
       "0000000020a107005793950b006ae84000000000000039400300000001000000000000000000000000000000"
       "140000001400000023000000f301000019020000"},
      {2, 0, 3, 3,
       "020000000000000000000000000029400000000000003940030000000300000000000000000000000000000014"
       "0000001400000023000000"
       "2a2c0a00a6841e00"},
      {1, 0, 20, 0,  // w6 beyond the sixteen values reads value 0
       "010000000000000000000000008051400000000000805140140000000100000000000000000000000000000014"
       "000000140000002300000040420f0066420f00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanoseconds);
    // The pattern puts other bytes where the derived words go, so a word left unwritten fails the
    // comparison instead of passing as a zero.
    Bytes configuration = Pattern(280, 1);
    kelsim::PutS32(&configuration[0], c.seconds);
    kelsim::PutS32(&configuration[4], c.nanoseconds);
    kelsim::PutS32(&configuration[24], c.w6);
    kelsim::PutS32(&configuration[28], c.w7);
    // Word 8 must be 0 here: a nonzero value keeps the timing words as received and nothing is
    // derived.
    kelsim::PutS32(&configuration[32], 0);
    Send(2, configuration);
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 0x01);
    ASSERT_EQ(got[0].payload.size(), 280u);
    EXPECT_EQ(Slice(got[0].payload, 0, 64), Hex(c.head));
    // The words after the derived ones are as received.
    EXPECT_EQ(Slice(got[0].payload, 64, 280), Slice(configuration, 64, 280));
    EXPECT_EQ(Of(sim.configuration()), got[0].payload);
  }
}

TEST_F(Q85Sim, ClearCalibrationBuildsTheClearedRecordAndStops) {
  Apply(20, Hardware(1000));
  sim.Start();
  const uint32_t tag = Send(8, {});
  std::vector<Received> got = device.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 0x01);
  EXPECT_EQ(got[0].tag, tag);
  const Bytes& r = got[0].payload;
  ASSERT_EQ(r.size(), 1204u);
  // The two capacitor groups are 520 bytes apart. Each has 8 mask bytes, 64 gains from byte 8 and
  // 64 offsets from byte 264, so the common tail starts at 1040.
  for (unsigned g = 0; g < 2; ++g) {
    EXPECT_EQ(Slice(r, 520 * g, 520 * g + 8), Bytes(8, 0xFF));
    for (unsigned j = 0; j < 64; ++j) {
      ASSERT_EQ(kelsim::GetF32(&r[520 * g + 8 + 4 * j]), 1.0f);
      ASSERT_EQ(kelsim::GetF32(&r[520 * g + 264 + 4 * j]), 0.0f);
    }
  }
  // pack('<Iff', 1, 1, 0) * 6 + pack('<Iff', 1, 65.535, 500.0)
  // + pack('<Iff', 1, 0.10172735, 0) * 2 + pack('<I4f4f', 15, *[0.00030518509] * 4, *[0] * 4)
  // + pack('<I2f2f', 3, 3276.7, 3276.7, 0, 0)
  EXPECT_EQ(Slice(r, 1040, 1204),
            Hex("010000000000803f00000000010000000000803f00000000010000000000803f00000000"
                "010000000000803f00000000010000000000803f00000000010000000000803f00000000"
                "01000000ec1183420000fa43010000006e56d03d00000000010000006e56d03d00000000"
                "0f0000004001a0394001a0394001a0394001a03900000000000000000000000000000000"
                "0300000033cb4c4533cb4c450000000000000000"));
  EXPECT_EQ(Of(sim.calibrations()), r);
  EXPECT_EQ(sim.status() >> 16 & 0xFF, 4u);
  // The simulator was running before the clear, so silence here shows that the command stopped
  // data output as well as changing the status.
  sim.ProcessData();
  EXPECT_TRUE(device.Take().empty());
}

// A negative channel means all 64 of the chosen group. 64 and 129 are accepted without effect,
// even 64 with capacitor 7, while the other channels tried above 63 are refused. For a real
// channel or all of them, the capacitors tried outside 0 and 1 are refused.
TEST_F(Q85Sim, CalibrateChannelsCapacitorsStoredOrRefused) {
  struct Case {
    int32_t channel, capacitor;
    int calibrated;  // -1 every channel, -2 none, else the one channel
    bool refused;
  } cases[] = {
      {5, 1, 5, false},   {-1, 0, -1, false},   {-40, 1, -1, false}, {63, 0, 63, false},
      {64, 0, -2, false}, {64, 7, -2, false},   {129, 1, -2, false}, {70, 0, -2, true},
      {65, 0, -2, true},  {128, 0, -2, true},   {130, 0, -2, true},  {5, 2, -2, true},
      {5, -1, -2, true},  {-1, 1000, -2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "channel " << c.channel << " capacitor " << c.capacitor);
    // Starts each case from an uncalibrated record, so a set mask bit can only come from the
    // command under test.
    Q85_Sim fresh(&device);
    const Bytes before = Of(fresh.calibrations());
    const uint32_t tag = SendTo(&fresh, 6, Words({c.channel, c.capacitor}));
    std::vector<Received> got = device.Take();
    // The pending reply is sent even for a request that is then refused. The second message is
    // either the error, under the same tag, or the new record as an unsolicited message.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].status, 0x03);  // connected and pending
    EXPECT_EQ(got[0].tag, tag);
    EXPECT_TRUE(got[0].payload.empty());
    const Bytes after = Of(fresh.calibrations());
    if (c.refused) {
      EXPECT_EQ(got[1].status, 0x05);
      EXPECT_EQ(got[1].error, -224);
      EXPECT_EQ(got[1].errorText, kInvalidChannel);
      EXPECT_EQ(got[1].payload, Bytes(kInvalidChannel, kInvalidChannel + sizeof kInvalidChannel));
      EXPECT_EQ(got[1].tag, tag);
      EXPECT_TRUE(got[1].answersRequest);
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_EQ(got[1].messageType, KEL_MessageUnsolicited);
    EXPECT_FALSE(got[1].answersRequest);
    EXPECT_EQ(got[1].dataType, 179);
    EXPECT_EQ(got[1].error, 0);
    EXPECT_EQ(got[1].payload, after);
    for (unsigned g = 0; g < 2; ++g) {
      for (int j = 0; j < 64; ++j) {
        // Both the group and the channel must match, so a calibration that spilled into the other
        // capacitor's group fails here.
        const bool hit = c.calibrated != -2 && static_cast<int>(g) == c.capacitor &&
                         (c.calibrated == -1 || c.calibrated == j);
        const unsigned base = 520 * g;
        // Puts the offset before the gain, to match the golden bytes. Channel 5 of group 1 has its
        // offset at 520 + 264 + 20 = 804 and its gain at 520 + 8 + 20 = 548.
        const Bytes entry = {after[base + 264 + 4 * j], after[base + 265 + 4 * j],
                             after[base + 266 + 4 * j], after[base + 267 + 4 * j],
                             after[base + 8 + 4 * j],   after[base + 9 + 4 * j],
                             after[base + 10 + 4 * j],  after[base + 11 + 4 * j]};
        // pack('<ff', -16000, 1.6e-17) calibrated, pack('<ff', 0, 1) untouched
        ASSERT_EQ(entry, Hex(hit ? "00007ac6ef929323" : "000000000000803f")) << g << " " << j;
        // Each group has two mask words. Channel 40 is bit 8 of the second one, at base + 4.
        const uint32_t mask = kelsim::GetU32(&after[base + 4 * (j / 32)]);
        ASSERT_EQ((mask >> (j % 32)) & 1u, hit ? 1u : 0u) << g << " " << j;
      }
    }
  }
}

TEST_F(Q85Sim, StripsCarryNoisePeakStrip22TheScaledCompensationAndTheExtraValue) {
  Bytes hw = Hardware(0);
  // Values 10 and 11 feed modes 1 and 2. With the 2 s set below they give 3.0 * 2 = 6.0 and 5.0 *
  // 2 = 10.0, the results the cases expect.
  PutF64(&hw[8 + 8 * 10], 3.0);
  PutF64(&hw[8 + 8 * 11], 5.0);
  Apply(20, hw);
  Bytes configuration(280, 0);
  kelsim::PutS32(&configuration[0], 2);  // 2 s
  Apply(2, configuration);
  Bytes compensation(528, 0);
  kelsim::PutF32(&compensation[272 + 4 * 4], 1.5f);
  Apply(13, compensation);
  // The 1.5 stored for strip 4 is scaled by the 2 s of the configuration.
  EXPECT_EQ(sim.scaledOffset(4), 3.0f);

  // The value goes to a strip when mode 2 names one, as with target 5. Target 64 in mode 1 and 65
  // in mode 2 put it in the extra value instead. In the remaining cases the target has no effect
  // and the extra value stays noise.
  struct Case {
    int32_t mode;
    uint32_t target;
    int32_t w6;
    int valueStrip;  // the strip taking v, or -1
    float extra;     // the extra value, or -1 for the noise value
  } cases[] = {
      {0, 5, 0, -1, -1.0f},          {1, 64, 0, -1, 6.0f},  {2, 65, 0, -1, 10.0f},
      {2, 5, 0, 5, -1.0f},           {1, 66, 0, -1, -1.0f}, {3, 5, 0, -1, -1.0f},
      {1, 0xFFFFFFFF, 0, -1, -1.0f}, {0, 0, 9, -1, -1.0f},  // w6 beyond the two groups reads group
                                                            // 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " target " << c.target);
    kelsim::PutS32(&configuration[24], c.w6);
    kelsim::PutS32(&configuration[112], c.mode);
    kelsim::PutU32(&configuration[116], c.target);
    kelsim::PutS32(&configuration[32], 1);  // keep the record as sent
    Apply(2, configuration);
    // Nothing stops the simulator between cases, so the pass numbers checked below also need Start
    // to reset the counter while it is already running.
    sim.Start();
    for (int pass = 0; pass < 8; ++pass) {
      sim.ProcessData();
      std::vector<Received> got = device.Take();
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].messageType, KEL_MessageUnsolicited);
      EXPECT_TRUE(got[0].persistent);
      EXPECT_EQ(got[0].dataType, 0);
      const Bytes& r = got[0].payload;
      ASSERT_EQ(r.size(), 476u);
      EXPECT_EQ(kelsim::GetU32(&r[8]), 2u);
      EXPECT_EQ(kelsim::GetU32(&r[12]), 0u);
      EXPECT_EQ(kelsim::GetU32(&r[16]), static_cast<uint32_t>(pass));
      EXPECT_EQ(kelsim::GetS32(&r[20]), 2);
      EXPECT_EQ(kelsim::GetU32(&r[24]), 0x90200000u);
      const int peak = kelsim::GetS32(&r[316]);
      ASSERT_TRUE(peak == 33 || peak == 34) << peak;
      EXPECT_EQ(kelsim::GetF32(&r[284]), static_cast<float>(peak));
      float total = 0.0f;
      for (int i = 0; i < 64; ++i) {
        const float strip = kelsim::GetF32(&r[28 + 4 * i]);
        total += strip;
        const float compensation = i == 4 ? 3.0f : 0.0f;
        // Tested before the noise ranges, because strip 5 holds an exact value when mode 2 targets
        // it and would otherwise be compared with the noise limits.
        if (i == c.valueStrip) {
          EXPECT_EQ(strip, 10.0f - compensation);  // value 11 x 2 s
        } else if (i == 22) {
          EXPECT_EQ(strip, static_cast<float>(static_cast<double>(0.1234f)));
        } else if (i >= peak - 2 && i <= peak + 2) {
          // Distance from the centre sets the height: 73728, 49152 or 24576. The limits leave out
          // the compensation because the peak stays within strips 31 to 36, away from strip 4.
          const int distance = i > peak ? i - peak : peak - i;
          const float top = static_cast<float>((3 - distance) * 24576);
          EXPECT_GE(strip, top + i) << i;
          EXPECT_LE(strip, top + 8191 + i) << i;
        } else {
          // For strip 4 with its compensation of 3.0 the limits are 1 and 8192.
          EXPECT_GE(strip, i - compensation) << i;
          EXPECT_LE(strip, 8191 + i - compensation) << i;
        }
      }
      EXPECT_EQ(kelsim::GetF32(&r[292]), kelsim::GetF32(&r[28 + 4 * peak]));
      // Exact equality of a rounded float sum holds only if the strips are added in the same
      // order, so the loop above must keep going from 0 to 63.
      EXPECT_EQ(kelsim::GetF32(&r[308]), total);
      EXPECT_EQ(kelsim::GetF32(&r[312]), total);
      EXPECT_EQ(Slice(r, 304, 308), Slice(r, 320, 324));
      const float extra = kelsim::GetF32(&r[320]);
      if (c.extra >= 0.0f) {
        EXPECT_EQ(extra, c.extra);
      } else {
        // The noise value is a whole number of steps from 0 to 9, each 1e-9. The margin of 0.01
        // absorbs the rounding of the division.
        const float steps = extra / 1e-9f;
        EXPECT_GE(steps, -0.01f);
        EXPECT_LE(steps, 9.01f);
      }
      // pack('<4f', 1, 1.0, ...) at 288-303 around the strip and the centre
      EXPECT_EQ(kelsim::GetF32(&r[288]), 1.0f);
      EXPECT_EQ(kelsim::GetF32(&r[296]), 0.0f);
      EXPECT_EQ(kelsim::GetF32(&r[300]), 90.0f);
      // pack('<f', 5e-7) + pack('<6f', 1, 2, 3, 4, 3.5, 4.5) + pack('<I', 0)
      // + pack('<3f', 10, 11, 0) + pack('<ii', 0, 1), then zeros to 476
      EXPECT_EQ(Slice(r, 324, 376),
                Hex("bd3706350000803f0000004000004040000080400000604000009040000000000000"
                    "204100003041000000000000000001000000"));
      EXPECT_EQ(Slice(r, 376, 476), Bytes(100, 0));
    }
  }
}

TEST_F(Q85Sim, TheConfiguredCapacitorGroupScalesTheStrips) {
  // Group 1 calibrated on every channel: offset -16000, gain 1.6e-17.
  Send(6, Words({-1, 1}));
  // A calibration sends two messages, the pending reply and the result, so Apply with its count of
  // one would fail here.
  device.Take();
  Bytes configuration(280, 0);
  // Word 6 picks the calibration group. Group 0 still has gain 1 and offset 0, so choosing it
  // would leave most strips far above the limits below.
  kelsim::PutS32(&configuration[24], 1);
  kelsim::PutS32(&configuration[32], 1);
  Apply(2, configuration);
  sim.Start();
  sim.ProcessData();
  std::vector<Received> got = device.Take();
  ASSERT_EQ(got.size(), 1u);
  for (int i = 0; i < 64; ++i) {
    const float strip = kelsim::GetF32(&got[0].payload[28 + 4 * i]);
    // The largest raw strip is 73728 + 8191 + 34 = 81953, which a gain of 1.6e-17 brings to about
    // 1.3e-12. The offset adds at most about 2.6e-13 either way, so both limits leave room.
    ASSERT_LT(strip, 1e-11f) << i;
    ASSERT_GT(strip, -1e-12f) << i;
  }
}

// Create returns the base type, and the caller owns the result. The cast tells the Q85 simulator
// from any other Device_Sim. The device is declared first so that the simulator is destroyed
// before it.
TEST(Q85SimRegistry, AQ85DeviceGetsTheQ85Simulator) {
  RecordingDeviceX5 device(KEL_Q85);
  std::unique_ptr<Device_Sim> sim(Device_Sim::Create(&device));
  ASSERT_NE(sim, nullptr);
  EXPECT_NE(dynamic_cast<Q85_Sim*>(sim.get()), nullptr);
}

}  // namespace

}  // namespace q85simtest_cpp
