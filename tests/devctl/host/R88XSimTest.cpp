// The R88X simulator in process against a recording device: its command
// table, data records, sweeps and the delayed calibration. Golden bytes come
// from python3 struct.pack (the expression is beside each).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "R88X_Sim.h"
#include "RecordingDeviceX5.h"

namespace r88xsimtest_cpp {

namespace {

using recording::Received;
using recording::RecordingDeviceX5;
using Bytes = std::vector<unsigned char>;

// Turns the hex golden strings into bytes, two digits at a time. Adjacent literals are joined by
// the compiler before they get here, so each line of a long one may end at a convenient field.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The step of 7 has no common factor with 256, so the bytes repeat only after 256 places. A record
// that lost or gained a few bytes in a copy will not compare equal.
Bytes Pattern(unsigned n, unsigned seed) {
  Bytes b(n);
  for (unsigned i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 7 * i);
  return b;
}

// Takes bytes from up to but not including to, without a bounds check, so the tests assert the
// size of a payload before they slice it.
Bytes Slice(const Bytes& b, size_t from, size_t to) {
  return Bytes(b.begin() + from, b.begin() + to);
}

// Copies a record of any size into a vector, so that it can be compared with a payload or a
// pattern.
template <std::size_t N>
Bytes Of(const SimRecord<N>& record) {
  return Bytes(record.begin(), record.end());
}

const char kDoesNotExist[] = "ERROR: Command does not exist.";
const char kLengthError[] = "ERROR: Message length error.";

// A sweep record has to go back through the simulator's own FreeSweepRecord, not through the plain
// delete[] that unique_ptr would use for an array.
struct FreeSweep {
  void operator()(unsigned char* record) const { R88X_Sim::FreeSweepRecord(record); }
};
using SweepRecord = std::unique_ptr<unsigned char[], FreeSweep>;

// A device with a sweep history: it takes the record of every sweep.
class SweepKeepingDevice : public RecordingDeviceX5 {
 public:
  SweepKeepingDevice() : RecordingDeviceX5(KEL_R88X, "r88x") {}
  // The record is taken before the base class gets the message, because a record still attached is
  // freed with its message. TakeSweepRecord gives null for a message without one, which is then
  // only recorded. A sweep is recorded as well, so a test sees both its descriptor and its record.
  void DoProcessInMessage(KELLoopInMessage* message) override {
    if (unsigned char* record = R88X_Sim::TakeSweepRecord(message)) {
      // Messages can arrive from the data pass, from the thread sending commands and from the
      // simulator's own calibration thread. The lock covers only the list and is released before
      // the base class is called.
      std::lock_guard<std::mutex> g(m_sweepMutex);
      m_sweeps.emplace_back(record);
    }
    RecordingDeviceX5::DoProcessInMessage(message);
  }
  std::vector<SweepRecord> TakeSweeps() {
    std::lock_guard<std::mutex> g(m_sweepMutex);
    std::vector<SweepRecord> out;
    // The swap leaves the list empty and moves ownership to the caller, so each record is handed
    // out once and freed when the caller's vector goes.
    out.swap(m_sweeps);
    return out;
  }

 private:
  std::mutex m_sweepMutex;
  std::vector<SweepRecord> m_sweeps;
};

// SendTo is public and static so that the thread test, which has no fixture, can use it on a
// simulator of its own.
class R88XSim : public ::testing::Test {
 public:
  static uint32_t SendTo(Device_Sim* target, unsigned char code, const Bytes& payload) {
    auto* request = new KELLoopOutMessage9Bit(nullptr, 0, kAddress, code, "cmd", payload.data(),
                                              static_cast<unsigned>(payload.size()),
                                              KEL_MessageControllerDevice, KEL_PriorityNormal);
    // Read before the request is handed over, as the test does not touch the request afterwards.
    const uint32_t tag = request->GetTag();
    target->ProcessOutMessage(request);
    return tag;
  }

 protected:
  R88XSim() : sim(&device) {}

  uint32_t Send(unsigned char code, const Bytes& payload) { return SendTo(&sim, code, payload); }
  // For set-up commands: checks that exactly one reply came and removes it, so the next Take
  // starts empty. A failed assertion here ends only this helper, not the test that called it.
  void Apply(unsigned char code, const Bytes& payload) {
    Send(code, payload);
    ASSERT_EQ(device.Take().size(), 1u);
  }
  // A configuration in acquisition mode `mode` with sweep length `length`.
  void Configure(int32_t mode, uint32_t length) {
    // The mode is at byte 76 and the sweep length at byte 80. The other fields stay zero.
    Bytes configuration(196, 0);
    kelsim::PutS32(&configuration[76], mode);
    kelsim::PutU32(&configuration[80], length);
    Apply(2, configuration);
  }

  static constexpr unsigned char kAddress = 3;
  // Must come before sim, which is built with its address, and so is destroyed after it.
  SweepKeepingDevice device;
  R88X_Sim sim;
};

TEST_F(R88XSim, StatusFlagsCounterAndNoDataWhileStopped) {
  const uint32_t state = static_cast<uint32_t>(device.state()) << 24;
  EXPECT_EQ(sim.status(), state);
  sim.ProcessData();
  EXPECT_TRUE(device.Take().empty());

  sim.Start();
  EXPECT_EQ(sim.status(), state | 1u << 16);
  for (unsigned i = 0; i < 257; ++i) sim.ProcessData();
  std::vector<Received> got = device.Take();
  ASSERT_EQ(got.size(), 257u);
  // The word at byte 8 holds the counter in its upper half and 1 in its lower half. Record 2
  // carries 2 * 65536 + 1 = 131073, and record 256 is back to 1 because the counter wraps after
  // 255.
  for (unsigned i = 0; i < 257; ++i)
    ASSERT_EQ(kelsim::GetU32(&got[i].payload[8]), (i % 256) * 65536 + 1) << i;

  sim.Stop();
  EXPECT_EQ(sim.status(), state | 4u << 16);
  sim.ProcessData();
  // A sweep asked for directly is held back by the stop just as an ordinary data record is.
  sim.SendSweepData(3);
  EXPECT_TRUE(device.Take().empty());
}

// The rows run in order against one simulator, so its state carries over from row to row. The
// accepted records come first, and the refusals after them must leave those records alone, as the
// calibration check at the end shows.
TEST_F(R88XSim, CommandTable) {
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
      {2, Pattern(196, 2), 0x01, 0, 0, Pattern(196, 2)},
      {10, Pattern(1140, 10), 0x01, 0, 0, Pattern(1140, 10)},
      {11, Pattern(44, 11), 0x01, 0, 0, Pattern(44, 11)},
      {12, Pattern(260, 12), 0x01, 0, 0, Pattern(260, 12)},
      {20, Pattern(184, 20), 0x01, 0, 0, Pattern(184, 20)},
      // SaveConfiguration: an acknowledgement without payload.
      {3, {}, 0x01, 0, 0, {}},
      {3, Pattern(8, 1), 0x01, 0, 0, {}},
      // Another length than the record: refused, nothing stored.
      {2, Pattern(195, 1), 0x05, -904, 45, length},
      {10, Pattern(1141, 1), 0x05, -904, 45, length},
      {10, {}, 0x05, -904, 45, length},
      {11, Pattern(40, 1), 0x05, -904, 45, length},
      {12, Pattern(256, 1), 0x05, -904, 45, length},
      {20, Pattern(183, 1), 0x05, -904, 45, length},
      // Not R88X commands (4 SetEncoderConfiguration, 5 SetOutputWaveform,
      // 9 ZeroEncoder among them).
      {4, Pattern(24, 1), 0x05, -113, 45, text},
      {5, {}, 0x05, -113, 45, text},
      {9, {}, 0x05, -113, 45, text},
      {0, {}, 0x05, -113, 45, text},
      {13, {}, 0x05, -113, 45, text},
      {238, {}, 0x05, -113, 45, text},
  };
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
    // For a refusal the expected reply is the error text with its closing NUL.
    EXPECT_EQ(got[0].payload, c.reply);
    if (c.error != 0) {
      // errorText is held without the NUL, so the last byte of the expected reply is left out.
      EXPECT_EQ(Bytes(got[0].errorText.begin(), got[0].errorText.end()),
                Bytes(c.reply.begin(), c.reply.end() - 1));
    }
  }
  // The calibration accepted in the second row has survived the two refused lengths for code 10
  // and every other command since.
  EXPECT_EQ(Of(sim.calibrations()), Pattern(1140, 10));
  EXPECT_EQ(sim.status() >> 16 & 0xFF, 0u);
}

TEST_F(R88XSim, ClearCalibrationBuildsTheClearedRecordAndStops) {
  // Running first, so that flag 4 at the end shows that the clear itself stopped the simulator.
  sim.Start();
  const uint32_t tag = Send(8, {});
  std::vector<Received> got = device.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 0x01);
  EXPECT_EQ(got[0].error, 0);
  EXPECT_EQ(got[0].tag, tag);
  const Bytes& r = got[0].payload;
  ASSERT_EQ(r.size(), 1140u);
  // pack('<I32f32f', 0xFFFFFFFF, *[1.0] * 32, *[0.0] * 32) for each range
  Bytes range(260, 0);
  kelsim::PutU32(&range[0], 0xFFFFFFFFu);
  for (unsigned j = 0; j < 32; ++j) kelsim::PutF32(&range[4 + 4 * j], 1.0f);
  for (unsigned g = 0; g < 4; ++g) EXPECT_EQ(Slice(r, 260 * g, 260 * g + 260), range) << g;
  // pack('<Iff', 1, 1, 0) * 3 + pack('<I4f4f', 15, 1, 1, 1, 1, 0, 0, 0, 0)
  // + pack('<I3f3f', 7, 1, 1, 1, 0, 0, 0)
  EXPECT_EQ(Slice(r, 1040, 1140),
            Hex("010000000000803f00000000010000000000803f00000000010000000000803f00000000"
                "0f0000000000803f0000803f0000803f0000803f00000000000000000000000000000000"
                "070000000000803f0000803f0000803f000000000000000000000000"));
  // The reply must match what is now stored, not just look like a cleared record.
  EXPECT_EQ(Of(sim.calibrations()), r);
  EXPECT_EQ(sim.status() >> 16 & 0xFF, 4u);
  sim.ProcessData();
  EXPECT_TRUE(device.Take().empty());
}

// Channel i reads i / 50 less its compensation offset. With the offsets set here, channel 3 gives
// 0.06 - 0.5 = -0.44 and channel 31 gives 0.62 + 1.0 = 1.62. The other channels are unchanged.
TEST_F(R88XSim, DataCarriesChannelsLessTheCompensationAndFixedFields) {
  Bytes compensation(260, 0);
  // The offsets start at byte 132, behind one word and 32 floats that stay zero here. Channel 3 is
  // therefore at byte 144 and channel 31 at byte 256, the last float of the record.
  kelsim::PutF32(&compensation[132 + 4 * 3], 0.5f);
  kelsim::PutF32(&compensation[132 + 4 * 31], -1.0f);
  // The uncompensated round has to come first, because a compensation record stays in force once
  // it is applied.
  for (const bool compensated : {false, true}) {
    SCOPED_TRACE(compensated);
    if (compensated) Apply(12, compensation);
    // Starting again resets the counter, so the word at byte 8 is 1 in both rounds.
    sim.Start();
    sim.ProcessData();
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].messageType, KEL_MessageUnsolicited);
    EXPECT_TRUE(got[0].persistent);
    EXPECT_EQ(got[0].dataType, 0);
    const Bytes& r = got[0].payload;
    ASSERT_EQ(r.size(), 276u);
    EXPECT_LT(kelsim::GetU32(&r[4]), 1000000000u);
    EXPECT_EQ(kelsim::GetU32(&r[8]), 1u);
    // pack('<I7fI', 0, 1, 2, 3, 4, 3.5, 4.5, 4.0, 0x90900000)
    EXPECT_EQ(Slice(r, 12, 48),
              Hex("000000000000803f000000400000404000008040000060400000904000008040"
                  "00009090"));
    for (unsigned i = 0; i < 32; ++i) {
      double offset = 0.0;
      if (compensated && i == 3) offset = 0.5;
      if (compensated && i == 31) offset = -1.0;
      // Computed in double and narrowed once at the end. The comparison is exact, so rounding to
      // float at an earlier step could miss it by the last bit.
      EXPECT_EQ(kelsim::GetF32(&r[48 + 4 * i]), static_cast<float>(i / 50.0 - offset)) << i;
    }
    // pack('<3f4i', 10, 11, 0, 0, 0, 1, 1), then zeros to 276
    EXPECT_EQ(Slice(r, 176, 204), Hex("00002041000030410000000000000000000000000100000001000000"));
    EXPECT_EQ(Slice(r, 204, 276), Bytes(72, 0));
  }
}

TEST_F(R88XSim, SweepsFollowTheConfiguredModeAndTravelAsDescriptors) {
  // A value that no configuration here uses, so that the 3 read below must have been written by
  // the call.
  unsigned parameter = 99;
  EXPECT_FALSE(sim.SweepParameter(&parameter));
  // The same length as in the next step, which shows that the mode alone decides: 5 gives no sweep
  // and 6 does.
  Configure(5, 3);
  EXPECT_FALSE(sim.SweepParameter(&parameter));
  Configure(6, 3);
  ASSERT_TRUE(sim.SweepParameter(&parameter));
  EXPECT_EQ(parameter, 3u);

  sim.Start();
  // The number of points is capped at 1023, and 0 still sends a sweep, with no points in it. The
  // nine cases take the buffer number once round: the ninth has counter 8, so its buffer is 8 % 8
  // = 0 while its record carries 8 * 65536 + 1.
  struct Case {
    unsigned asked, sent;
  } cases[] = {{3, 3}, {0, 0}, {1023, 1023}, {1024, 1023}, {0xFFFFFFFF, 1023},
               {1, 1}, {2, 2}, {5, 5},       {7, 7}};
  uint32_t counter = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    sim.Sweep(c.asked);
    std::vector<Received> got = device.Take();
    std::vector<SweepRecord> records = device.TakeSweeps();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(got[0].messageType, KEL_MessageUnsolicited);
    EXPECT_EQ(got[0].dataType, 133);
    EXPECT_EQ(got[0].error, 0);
    EXPECT_FALSE(got[0].persistent);
    R88X_Sim::SweepDescriptor descriptor;
    ASSERT_TRUE(R88X_Sim::ReadSweepDescriptor(
        got[0].payload.data(), static_cast<unsigned>(got[0].payload.size()), &descriptor));
    EXPECT_EQ(descriptor.buffer, counter % 8);
    EXPECT_EQ(descriptor.points, c.sent);
    // The message carries only a descriptor that points to the record. The address must be that of
    // the record the device took, which is still alive here because records owns it.
    ASSERT_EQ(descriptor.record, records[0].get());
    // The whole buffer is copied, whatever the number of points, so that the unused part can be
    // checked too.
    const Bytes record(records[0].get(), records[0].get() + R88X_Sim::kSweepRecordSize);
    EXPECT_LT(kelsim::GetU32(&record[4]), 1000000000u);
    EXPECT_EQ(kelsim::GetU32(&record[8]), counter * 65536 + 1);
    EXPECT_EQ(Slice(record, 12, 44), Bytes(32, 0));
    EXPECT_EQ(Slice(record, 44, 48), Hex("40000009"));  // pack('<I', 0x09000040)
    // pack('<f', 6.1234498) in every channel of every point sent, then zeros
    Bytes point;
    for (int k = 0; k < 32; ++k) {
      const Bytes value = Hex("4df3c340");
      point.insert(point.end(), value.begin(), value.end());
    }
    // Points start at byte 48 and take 128 bytes each, so three points end at 48 + 384 = 432.
    // Everything from there to the end of the record must be zero.
    const size_t end = 48 + 128 * static_cast<size_t>(c.sent);
    for (size_t at = 48; at < end; at += 128) ASSERT_EQ(Slice(record, at, at + 128), point) << at;
    EXPECT_EQ(Slice(record, end, record.size()), Bytes(record.size() - end, 0));
    ++counter;
  }
}

TEST_F(R88XSim, ASweepNobodyTakesIsFreedWithItsMessage) {
  // Under the address sanitizer a record left behind is a leak report.
  RecordingDeviceX5 plain(KEL_R88X);
  R88X_Sim withoutHistory(&plain);
  // A simulator without a device has nowhere to send its sweep and must free the record itself.
  // That is why only one message is counted below.
  R88X_Sim withoutDevice(nullptr);
  for (R88X_Sim* s : {&withoutHistory, &withoutDevice}) {
    s->Start();
    s->SendSweepData(4);
  }
  std::vector<Received> got = plain.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dataType, 133);
}

// Code 6 is answered at once with a pending reply. The calibration follows from the simulator's
// own thread after the delay, so this test covers both a simulator destroyed while one waits and
// the order of messages when several are due.
TEST_F(R88XSim, CalibrationIsPendingAtOnceAndSentAfterTheDelay) {
  // Left at 30 s: pending at once, nothing more, and nothing sent or leaked
  // when the simulator goes first.
  {
    R88X_Sim waiting(&device);
    const uint32_t tag = SendTo(&waiting, 6, Pattern(4, 1));
    std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 0x03);
    EXPECT_EQ(got[0].error, 0);
    EXPECT_EQ(got[0].tag, tag);
    EXPECT_TRUE(got[0].payload.empty());
    EXPECT_EQ(waiting.pendingCalibrations(), 1u);
  }
  // The inner simulator is gone by now. Its destructor dropped the waiting calibration and did not
  // send it early.
  EXPECT_TRUE(device.Take().empty());

  // Shortened: the record stored when it is sent, once per command.
  sim.SetCalibrationDelay(std::chrono::milliseconds(500));
  Send(6, {});
  Send(6, {});
  Send(10, Pattern(1140, 5));
  std::vector<Received> got;
  // Five messages are due: two pending replies, the reply to code 10 and two calibrations. Take
  // empties the recorder on each try, so the messages are gathered in got across the tries.
  ASSERT_TRUE(testsupport::eventually([&] {
    for (Received& r : device.Take()) got.push_back(std::move(r));
    return got.size() >= 5;
  }));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].status, 0x03);
  EXPECT_EQ(got[1].status, 0x03);
  // Each calibration carries the record stored when it left: the new one
  // once the SetCalibration reply has gone before it.
  const Bytes initial = Of(R88X_Sim(nullptr).calibrations());
  bool stored = false;
  unsigned calibrations = 0;
  // The order of the last three is not fixed. If the code 10 reply comes first, both calibrations
  // must carry the new record. If it comes second, the one before it must carry the initial record
  // and the one after it the new one.
  for (unsigned k = 2; k < 5; ++k) {
    if (got[k].answersRequest) {
      EXPECT_EQ(got[k].status, 0x01);
      EXPECT_EQ(got[k].payload, Pattern(1140, 5));
      stored = true;
      continue;
    }
    ++calibrations;
    EXPECT_EQ(got[k].messageType, KEL_MessageUnsolicited);
    EXPECT_EQ(got[k].dataType, 131);
    EXPECT_EQ(got[k].error, 0);
    EXPECT_EQ(got[k].payload, stored ? Pattern(1140, 5) : initial);
  }
  EXPECT_EQ(calibrations, 2u);
  EXPECT_EQ(sim.pendingCalibrations(), 0u);
}

TEST(R88XSimThreads, CalibrationsSweepsAndCommandsTogether) {
  // The pass sweeps or sends data by the configuration the commands switch,
  // while calibrations leave from the simulator's own thread; every sweep
  // reaches the device whole, and destruction with calibrations waiting
  // neither hangs nor leaks. Run under TSan, it checks the lock.
  SweepKeepingDevice device;
  // Outside the inner block, as is the device, so that both outlive the simulator and the thread
  // that uses them.
  std::atomic<bool> done{false};
  {
    R88X_Sim sim(&device);
    sim.SetCalibrationDelay(std::chrono::milliseconds(0));
    sim.Start();
    std::thread pass([&] {
      while (!done.load()) {
        unsigned parameter = 0;
        // The mode and the length have to be read as one. If a configuration were seen half
        // switched, a sweep could go out with a length other than 2, which the check on points
        // below would catch.
        if (sim.SweepParameter(&parameter))
          sim.Sweep(parameter);
        else
          sim.ProcessData();
      }
    });
    Bytes sweeping(196, 0), plain(196, 0);
    kelsim::PutS32(&sweeping[76], 6);
    kelsim::PutU32(&sweeping[80], 2);
    for (unsigned i = 0; i < 200; ++i) {
      // Odd rounds turn sweeping on and even ones turn it off, so the pass keeps changing between
      // its two branches.
      R88XSim::SendTo(&sim, 2, i % 2 ? sweeping : plain);
      R88XSim::SendTo(&sim, 6, {});
      R88XSim::SendTo(&sim, 10, Pattern(1140, i));
    }
    // The last calibration is due in an hour, so one is certain to be waiting when the simulator
    // is destroyed. The test would hang if the destructor waited for it.
    sim.SetCalibrationDelay(std::chrono::hours(1));
    R88XSim::SendTo(&sim, 6, {});
    // The flag has to be set before the join, or the loop would not end. The join in turn has to
    // come before the block closes, because the thread uses sim.
    done.store(true);
    pass.join();
  }
  unsigned calibrations = 0, sweeps = 0;
  // Read only after the simulator is gone, so no message can arrive while they are counted.
  for (const Received& r : device.Take()) {
    if (r.dataType == 131) {
      ++calibrations;
      EXPECT_EQ(r.payload.size(), 1140u);
    }
    if (r.dataType == 133) {
      ++sweeps;
      R88X_Sim::SweepDescriptor descriptor;
      ASSERT_TRUE(R88X_Sim::ReadSweepDescriptor(
          r.payload.data(), static_cast<unsigned>(r.payload.size()), &descriptor));
      EXPECT_EQ(descriptor.points, 2u);
    }
  }
  // Those due at once may all have gone, or some may wait at destruction.
  EXPECT_LE(calibrations, 200u);
  // Each sweep message seen must match one record taken: fewer records would mean a descriptor
  // without its data.
  EXPECT_EQ(device.TakeSweeps().size(), sweeps);
}

TEST(R88XSimRegistry, AnR88XDeviceGetsTheR88XSimulator) {
  RecordingDeviceX5 device(KEL_R88X);
  // The simulator comes back as its base class and is owned by the caller; the cast below shows
  // which class was made.
  std::unique_ptr<Device_Sim> sim(Device_Sim::Create(&device));
  ASSERT_NE(sim, nullptr);
  EXPECT_NE(dynamic_cast<R88X_Sim*>(sim.get()), nullptr);
}

}  // namespace

}  // namespace r88xsimtest_cpp
