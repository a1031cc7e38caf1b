// The K93, K71 and J84 simulators in process against a recording device.
// Golden bytes come from python3 struct.pack (the expression is beside each).

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "J84_Sim.h"
#include "KELDeviceRecords.h"
#include "K71_Sim.h"
#include "K93_Sim.h"
#include "RecordingDeviceX5.h"

namespace realtimesimtest_cpp {

namespace {

using recording::Received;
using recording::RecordingDeviceX5;
using Bytes = std::vector<unsigned char>;

// Decodes two digits per byte, so Hex("07000000") is the four bytes of a little-endian 7.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Gives a payload whose bytes depend on their place and on the seed, so two seeds make two
// distinct records of one size.
Bytes Pattern(unsigned n, unsigned seed) {
  Bytes b(n);
  for (unsigned i = 0; i < n; ++i) b[i] = static_cast<unsigned char>(seed + 7 * i);
  return b;
}

// Takes the base class, so the K93, K71 and J84 tests can share it. The tag is read before the
// request is handed over, since the request is not touched after that.
uint32_t Send(Device_Sim& sim, unsigned char code, const Bytes& payload) {
  auto* request = new KELLoopOutMessage9Bit(nullptr, 0, 4, code, "cmd", payload.data(),
                                            static_cast<unsigned>(payload.size()),
                                            KEL_MessageControllerDevice, KEL_PriorityNormal);
  const uint32_t tag = request->GetTag();
  sim.ProcessOutMessage(request);
  return tag;
}

// The flags are bits 16 to 23 of the status word: 0x02010000 gives 1, with the state byte above
// masked off.
uint32_t Flags(Device_Sim& sim) { return sim.status() >> 16 & 0xFF; }

// The one reply expected for a code the simulator does not know. The size is asserted first
// because the checks after it read got[0]; a failure there ends this helper but not the calling
// test.
void ExpectUnhandled(const std::vector<Received>& got, uint32_t tag) {
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].status, 0x05);
  EXPECT_EQ(got[0].tag, tag);
  EXPECT_EQ(got[0].error, -113);
  EXPECT_EQ(got[0].dataType, 45);
  EXPECT_EQ(got[0].errorText, "ERROR: Command does not exist.");
}

// ------------------------------------------------------------ K93 and K71

struct ControllerModel {
  KELDeviceTypes type;
  const char* name;
  // Tests for the concrete class. The registry returns only a base pointer, so the parameter has
  // to bring the cast with it.
  bool (*isModel)(Device_Sim*);
};

// GoogleTest finds this by the argument's namespace and prints the name; otherwise it would show
// the raw bytes of the struct.
void PrintTo(const ControllerModel& model, std::ostream* os) { *os << model.name; }

// Every test of this fixture runs once for each model, with the simulator the registry makes and
// not one built by name, so the tests also cover that choice.
class RealTimeControllerSim : public ::testing::TestWithParam<ControllerModel> {
 protected:
  RealTimeControllerSim() : device(GetParam().type, GetParam().name) {
    sim.reset(Device_Sim::Create(&device));
  }
  // Needs sim to be set and to derive from RealTimeController_Sim. The test using it asserts first
  // that sim is not null.
  RealTimeController_Sim& controller() { return *dynamic_cast<RealTimeController_Sim*>(sim.get()); }

  RecordingDeviceX5 device;
  // Declared after the device so that it is destroyed before it.
  std::unique_ptr<Device_Sim> sim;
};

TEST_P(RealTimeControllerSim, TheRegistryMakesTheModelsSimulator) {
  ASSERT_NE(sim, nullptr);
  EXPECT_TRUE(GetParam().isModel(sim.get()));
}

// The rows share one simulator, and the stored column is the word as it stands after each row. The
// 7 from the first row must survive the payloads of three, five and no bytes, until the four bytes
// of -2 replace it.
TEST_P(RealTimeControllerSim, OnlyTheHardwareConfigurationIsStoredAndEchoed) {
  ASSERT_NE(sim, nullptr);
  EXPECT_EQ(controller().hardware(), (SimRecord<4>{}));  // zero until set
  struct Case {
    unsigned char code;
    Bytes payload;
    short error;         // 0: the record reply
    const char* stored;  // the word afterwards, as bytes
  } cases[] = {
      {20, Hex("07000000"), 0, "07000000"},  // pack('<I', 7)
      {20, Hex("010203"), -904, "07000000"},
      {20, Hex("ffffffff00"), -904, "07000000"},
      {20, {}, -904, "07000000"},
      {20, Hex("feffffff"), 0, "feffffff"},     // pack('<i', -2)
      {10, Hex("01000000"), -113, "feffffff"},  // SendInterlockCommand
      {2, Pattern(156, 1), -113, "feffffff"},
      {0, {}, -113, "feffffff"},
      {238, {}, -113, "feffffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.code) << " size " << c.payload.size());
    const uint32_t tag = Send(*sim, c.code, c.payload);
    const std::vector<Received> got = device.Take();
    if (c.error == -113) {
      ExpectUnhandled(got, tag);
    } else {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].tag, tag);
      EXPECT_EQ(got[0].error, c.error);
      if (c.error == 0) {
        EXPECT_EQ(got[0].status, 0x01);
        EXPECT_EQ(got[0].payload, c.payload);
      } else {
        EXPECT_EQ(got[0].status, 0x05);
      }
    }
    // Checked after every row, refused or not, so a failure names the very command that changed
    // the word.
    const SimRecord<4> stored = controller().hardware();
    EXPECT_EQ(Bytes(stored.begin(), stored.end()), Hex(c.stored));
  }
}

// Unlike J84, these models send a record of 36 zero bytes on every pass and keep their flags at 0,
// whether they were started, stopped or neither.
TEST_P(RealTimeControllerSim, AnEmptyRecordEveryPassWhateverInitiateAndAbortDid) {
  ASSERT_NE(sim, nullptr);
  auto pass = [&](const char* when) {
    SCOPED_TRACE(when);
    sim->ProcessData();
    const std::vector<Received> got = device.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, Bytes(36, 0));
    EXPECT_EQ(got[0].messageType, KEL_MessageUnsolicited);
    EXPECT_TRUE(got[0].persistent);
    EXPECT_EQ(got[0].dataType, 0);
    EXPECT_EQ(got[0].error, 0);
    EXPECT_EQ(Flags(*sim), 0u);
  };
  pass("never started");
  pass("never started, again");
  sim->Start();
  pass("started");
  sim->Stop();
  pass("stopped");
  // A second Stop in a row, then a Start, must not change what a pass sends either.
  sim->Stop();
  sim->Start();
  pass("started again");
}

bool IsK93(Device_Sim* sim) { return dynamic_cast<K93_Sim*>(sim) != nullptr; }
bool IsK71(Device_Sim* sim) { return dynamic_cast<K71_Sim*>(sim) != nullptr; }

// The last argument names each instance after its model, so a failing test ends in k93 or k71 and
// not in a number.
INSTANTIATE_TEST_SUITE_P(Models, RealTimeControllerSim,
                         ::testing::Values(ControllerModel{KEL_K93, "k93", &IsK93},
                                           ControllerModel{KEL_K71, "k71", &IsK71}),
                         [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ J84

class J84Sim : public ::testing::Test {
 protected:
  // Built directly and not through the registry, because the tests need only the J84 class itself.
  // The device member comes first, as sim is given its address.
  J84Sim() : device(KEL_J84, "j84"), sim(&device) {}

  RecordingDeviceX5 device;
  J84_Sim sim;
};

TEST_F(J84Sim, TheRegistryMakesAJ84Simulator) {
  // A second simulator on the same device, owned here. The fixture's own one is not involved.
  std::unique_ptr<Device_Sim> made(Device_Sim::Create(&device));
  EXPECT_NE(dynamic_cast<J84_Sim*>(made.get()), nullptr);
}

TEST_F(J84Sim, ConfigurationIsEchoedSaveAndClearAcknowledgedTheRestUnhandled) {
  struct Case {
    unsigned char code;
    Bytes payload;
    // Echo returns the payload sent, Ack succeeds with an empty payload, LengthError refuses a
    // configuration that is not 156 bytes long, and Unhandled is the reply for an unknown code.
    // Code 10 is acknowledged with or without a payload.
    enum { Echo, Ack, LengthError, Unhandled } answer;
  } cases[] = {
      {2, Pattern(156, 3), Case::Echo},
      {2, Pattern(156, 90), Case::Echo},  // its own record, not the first one
      {2, Pattern(155, 3), Case::LengthError},
      {2, Pattern(157, 3), Case::LengthError},
      {2, {}, Case::LengthError},
      {3, {}, Case::Ack},
      {10, {}, Case::Ack},
      {10, Hex("01000000"), Case::Ack},
      {4, Pattern(20, 1), Case::Unhandled},
      {5, {}, Case::Unhandled},
      {6, {}, Case::Unhandled},
      {7, {}, Case::Unhandled},
      {8, {}, Case::Unhandled},
      {9, {}, Case::Unhandled},
      {11, {}, Case::Unhandled},
      {20, Hex("07000000"), Case::Unhandled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.code) << " size " << c.payload.size());
    const uint32_t tag = Send(sim, c.code, c.payload);
    const std::vector<Received> got = device.Take();
    // Handled before the switch because its reply has a checker of its own, so the default branch
    // below is left with LengthError alone.
    if (c.answer == Case::Unhandled) {
      ExpectUnhandled(got, tag);
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].tag, tag);
    EXPECT_TRUE(got[0].answersRequest);
    switch (c.answer) {
      case Case::Echo:
        EXPECT_EQ(got[0].status, 0x01);
        EXPECT_EQ(got[0].error, 0);
        EXPECT_EQ(got[0].payload, c.payload);
        break;
      case Case::Ack:
        EXPECT_EQ(got[0].status, 0x01);
        EXPECT_EQ(got[0].error, 0);
        EXPECT_TRUE(got[0].payload.empty());
        break;
      default:
        EXPECT_EQ(got[0].status, 0x05);
        EXPECT_EQ(got[0].error, -904);
        break;
    }
  }
  EXPECT_EQ(Flags(sim), 0u);  // no command starts or stops it
}

// J84 sends only between Start and Stop. Its record is fixed except for the counter in byte 8 and
// the word at byte 4, and everything else is compared byte for byte.
TEST_F(J84Sim, FixedRecordWithCounterAndTimeOnlyWhileRunning) {
  sim.ProcessData();
  EXPECT_TRUE(device.Take().empty());
  EXPECT_EQ(Flags(sim), 0u);

  sim.Start();
  // The word as the real-time pass applies it: state above, flags below.
  DeviceStatus applied;
  // The simulator's word supplies the flags, and the state is then set to 2 and given to the
  // device. The next status() must show that state in its top byte with flag 1 still below it,
  // giving 0x02010000, so the state is taken from the device when asked.
  applied.status = sim.status();
  applied.state = 2;
  device.ProcessStatus(applied);
  EXPECT_EQ(sim.status(), 0x02010000u);
  // One pass more than the counter has values, so the last record shows the wrap from 255 to 0.
  for (unsigned i = 0; i < 257; ++i) sim.ProcessData();
  std::vector<Received> got = device.Take();
  ASSERT_EQ(got.size(), 257u);
  for (unsigned i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Received& r = got[i];
    ASSERT_EQ(r.payload.size(), 124u);
    EXPECT_EQ(r.messageType, KEL_MessageUnsolicited);
    EXPECT_TRUE(r.persistent);
    EXPECT_EQ(r.dataType, 0);
    EXPECT_EQ(r.payload[8], i % 256);
    EXPECT_LT(kelsim::GetU32(&r.payload[4]), 1000000000u);
    // Starts right behind the counter byte, so these zeros also prove that the wrap does not carry
    // into the next byte.
    EXPECT_EQ(Bytes(r.payload.begin() + 9, r.payload.begin() + 36), Bytes(27, 0));
    // pack('<i4i4f4fi', 5, 0, 1, 2, 3, 3.0, 3.0, 3.0, 3.0, 0.0, 1.0, 2.0, 3.0, 2)
    EXPECT_EQ(Bytes(r.payload.begin() + 36, r.payload.begin() + 92),
              Hex("05000000000000000100000002000000030000000000404000004040000040400000"
                  "4040000000000000803f000000400000404002000000"));
    // The fixed part ends at 36 + 56 = 92, and the 32 bytes left to 124 stay zero.
    EXPECT_EQ(Bytes(r.payload.begin() + 92, r.payload.end()), Bytes(32, 0));
  }

  sim.Stop();
  EXPECT_EQ(Flags(sim), 4u);
  sim.ProcessData();
  EXPECT_TRUE(device.Take().empty());

  sim.Start();  // the counter starts over
  sim.ProcessData();
  // Two passes show that the counter is back at 0 and counts on from there. Had Start not reset
  // it, the first of these records would carry 1.
  sim.ProcessData();
  got = device.Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].payload[8], 0);
  EXPECT_EQ(got[1].payload[8], 1);
}

}  // namespace

}  // namespace realtimesimtest_cpp
