// The Q85 endpoint in a Q85 that runs as this device without the network:
// the device-resident server hands the forwarded commands to the Q85's
// simulator, whose echoes, unsolicited calibrations and status messages
// become the Q85's records.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Eventually.h"
#include "KELDeviceX5_Server.h"
#include "Q85.h"
#include "Q85_Sim.h"
#include "ep/Q85_EP.h"

namespace q85endpointtest_cpp {

using testsupport::eventually;

namespace {

// A Q85 marked as this device whose comms do nothing, so that StartUp brings up the parts behind
// it without a network.
class OfflineQ85 : public Q85 {
 public:
  OfflineQ85() : Q85("q85", "127.0.0.1", KEL_Q85, nullptr, nullptr) { setThisDevice(true); }
  // Shutdown has to run here and not be left to the base destructor: by then the overrides below
  // are gone and virtual calls would reach the base class's comms.
  ~OfflineQ85() override { Shutdown(); }
  bool StartUpComms() override { return true; }
  bool ShutdownComms() override { return true; }
};

class Q85Endpoint : public ::testing::Test {
 protected:
  // The casts come after StartUp, when the implementations are looked up. A fatal failure in SetUp
  // keeps the test body from running, so tests can use both pointers without checking them. The
  // pointers are borrowed from q85 and are not deleted here.
  void SetUp() override {
    ASSERT_TRUE(q85.StartUp());
    endpoint = dynamic_cast<Q85_EP*>(q85.modelImplementation());
    ASSERT_NE(endpoint, nullptr);
    auto* server = dynamic_cast<KELDeviceX5_Server*>(q85.implementation());
    ASSERT_NE(server, nullptr);
    sim = dynamic_cast<Q85_Sim*>(server->simulator());
    ASSERT_NE(sim, nullptr);
  }
  OfflineQ85 q85;
  Q85_EP* endpoint = nullptr;
  Q85_Sim* sim = nullptr;
};

// Apart from the one-second integration time the record is zero, so nonzero words found later were
// filled in on the way or by the simulator.
Q85VariableConfiguration OneSecond() {
  Q85VariableConfiguration c{};
  c.integrationTime = {1, 0};
  return c;
}

}  // namespace

TEST_F(Q85Endpoint, EchoedRecordsAreStoredWithTheDeviceDerivedWords) {
  KEL_Return result;
  ASSERT_TRUE(q85.SetConfiguration(OneSecond(), &result)) << result.Message;
  EXPECT_EQ(result.Status, None);
  EXPECT_FALSE(q85.isBusy());
  EXPECT_EQ(endpoint->lastCommand(), 2u);
  // The simulator got the checked copy (one count, two conversions) ...
  const auto sent = sim->configuration();
  // The simulator hands out its configuration as raw bytes, so these are byte offsets into the
  // record. OneSecond left both values at 0, and the 1 and 2 come from the checks made before
  // sending.
  EXPECT_EQ(sent[28], 1);   // configCount
  EXPECT_EQ(sent[248], 2);  // analogConversionsPerSample
  // ... and its echo, with the words it derives, is the held configuration.
  EXPECT_TRUE(q85.configurationValid());
  const Q85VariableConfiguration held = q85.configuration();
  // The caller sent 0 in these three words, so the values can only have come with the echo.
  EXPECT_EQ(held.auxBlock.word2, 1000000u);
  EXPECT_EQ(held.auxBlock.word3, 1000038u);
  EXPECT_EQ(held.auxBlock.word1, 35u);
  EXPECT_EQ(held.configCount, 1u);
  EXPECT_TRUE(q85.dataTypeChanged(Q85::kVariableConfigurationType));

  Q85Output output{};
  output.digitals = 9;
  output.dac[1] = -2.5f;
  ASSERT_TRUE(q85.SetOutput(output, &result));
  EXPECT_EQ(q85.output().digitals, 9u);
  EXPECT_EQ(q85.output().dac[1], -2.5f);
  EXPECT_TRUE(q85.dataTypeChanged(Q85::kOutputType));

  Q85Compensation compensation{};
  compensation.hccGain = 1.0f;
  for (float& g : compensation.gain) g = 1.0f;
  compensation.offset[63] = 1e-6f;
  ASSERT_TRUE(q85.SetCompensation(compensation, &result));
  EXPECT_EQ(q85.compensation().offset[63], 1e-6f);
  // The simulator's offset went through arithmetic, so the comparison allows rounding, while the
  // stored copy above must match exactly.
  EXPECT_FLOAT_EQ(sim->scaledOffset(63), 1e-6f);  // scaled by the 1 s period

  // A cleared calibration comes back as the device's record.
  ASSERT_TRUE(q85.ClearCalibration(&result));
  EXPECT_EQ(result.Status, None);
  // Clearing sets the valid bits instead of zeroing them: the whole second mask word of bank 1 is
  // ones.
  EXPECT_EQ(q85.calibrations().banks[1].valid[1], 0xFFFFFFFFu);
  EXPECT_TRUE(q85.dataTypeChanged(Q85::kCalibrationsType));
  EXPECT_FALSE(q85.isBusy());
}

TEST_F(Q85Endpoint, CalibrationsArriveUnsolicited) {
  KEL_Return result;
  ASSERT_TRUE(q85.Calibrate(5, Q85Capacitor1, &result)) << result.Message;
  EXPECT_EQ(result.Status, None) << result.Message;
  // Calibrate returns once the command is accepted. The result arrives later in a message of its
  // own, so the test has to wait for it.
  EXPECT_TRUE(eventually([&] { return q85.calibrations().banks[1].offset[5] == -16000.0f; }));
  const Q85Calibrations held = q85.calibrations();
  // The mask has one bit per channel: 1 << 5 = 32 marks channel 5 and no other channel of this
  // word.
  EXPECT_EQ(held.banks[1].valid[0], 1u << 5);
  EXPECT_EQ(held.banks[1].gain[5], 1.6e-17f);
  // Bank 0 keeps its zero, as Q85Capacitor1 selects bank 1.
  EXPECT_EQ(held.banks[0].offset[5], 0.0f);
  EXPECT_TRUE(q85.dataTypeChanged(Q85::kCalibrationsType));
  EXPECT_FALSE(q85.isBusy());

  // A channel the device refuses: accepted first (pending), the refusal
  // follows as the device's event; the calibrations stay.
  KEL_Return refused;
  // The call succeeds for channel 70 too, so its result does not tell a caller whether the
  // calibration was done. That shows only in the events.
  ASSERT_TRUE(q85.Calibrate(70, Q85Capacitor0, &refused));
  EXPECT_EQ(refused.Status, None) << refused.Message;
  EXPECT_TRUE(eventually([&] {
    for (const DeviceEvent& e : q85.events())
      if (std::string(e.text) == "Invalid calibration channel.") return true;
    return false;
  }));
  EXPECT_EQ(q85.calibrations().banks[1].offset[5], -16000.0f);
  EXPECT_FALSE(q85.isBusy());
}

TEST_F(Q85Endpoint, CommandsTheDeviceDoesNotKnowAndRefusedLoops) {
  // The fields sent and status are independent. A command can be sent, so that the call returns
  // true, and still carry the device's refusal in Status. False means that it was stopped before
  // sending.
  struct Case {
    const char* what;
    bool (*send)(Q85&, KEL_Return*);
    bool sent;
    int status;
  } cases[] = {
      {"interlock loop 2",
       [](Q85& q, KEL_Return* r) {
         return q.SendInterlockCommand(InterlockCommand{2, 33}, r);
       },
       true, KEL_UndefinedHeader},
      {"interlock loop 3",
       [](Q85& q, KEL_Return* r) {
         return q.SendInterlockCommand(InterlockCommand{3, 33}, r);
       },
       false, KEL_InvalidLoop},
      {"beam enable", [](Q85& q, KEL_Return* r) { return q.SetBeamEnable(true, r); }, true,
       KEL_UndefinedHeader},
      {"save", [](Q85& q, KEL_Return* r) { return q.SaveConfiguration(r); }, true,
       KEL_UndefinedHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A refused loop must leave this number as it is, which is the proof that nothing went out.
    const unsigned last = endpoint->lastCommand();
    KEL_Return result;
    EXPECT_EQ(c.send(q85, &result), c.sent);
    EXPECT_EQ(result.Status, c.status) << result.Message;
    if (!c.sent) {
      EXPECT_EQ(endpoint->lastCommand(), last) << "nothing sent";
    }
    // Refusals of both kinds must release the device, or the next command would find it busy.
    EXPECT_FALSE(q85.isBusy());
  }
}

TEST_F(Q85Endpoint, TheStatusMessageSplitsIntoSampleReadbacksAndDiagnostics) {
  KEL_Return result;
  ASSERT_TRUE(q85.SetConfiguration(OneSecond(), &result));
  DeviceData item;
  item.type = Q85::kDataType;
  unsigned size = 0;
  // Asking for data before any sample has arrived is an error of its own and not an empty record.
  EXPECT_EQ(q85.dataByType(&item, &size), KEL_DataNotCollected);
  ASSERT_TRUE(q85.Initiate(&result)) << result.Message;
  // Initiate returns before the first status message is in. The change mark of the data record
  // tells when it can be read.
  ASSERT_TRUE(eventually([&] { return q85.dataTypeChanged(Q85::kDataType); }));
  const Q85Data sample = q85.data();
  EXPECT_TRUE(sample.timestamp.tv_sec != 0 || sample.timestamp.tv_nsec != 0);
  EXPECT_EQ(sample.time2.tv_sec, 1);  // the configured period
  EXPECT_EQ(sample.channelMask[0], 2u);
  EXPECT_EQ(sample.channelMask[1], 0x90200000u);
  EXPECT_EQ(sample.values1[3], 4.0f);
  EXPECT_EQ(sample.values2[1], 4.5f);
  const Q85AuxiliaryReadbacks readbacks = q85.auxiliaryReadbacks();
  EXPECT_EQ(readbacks.internalHv, 10.0f);
  EXPECT_EQ(readbacks.externalHv, 11.0f);
  EXPECT_EQ(readbacks.status, 1u);
  EXPECT_TRUE(q85.dataTypeChanged(Q85::kAuxiliaryReadbacksType));
  // The item is reset after the failed request above, and its type has to be set again because it
  // selects the record.
  item = DeviceData();
  item.type = Q85::kDataType;
  ASSERT_EQ(q85.dataByType(&item, &size), None);
  EXPECT_EQ(size, 356u);
  // Ends the acquisition before the fixture shuts the device down.
  ASSERT_TRUE(q85.Abort(&result));
}

}  // namespace q85endpointtest_cpp
