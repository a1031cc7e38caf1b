// The simulated boards of the device the library runs on, in one process:
// a resident device (its messaging thread, its server's fake real-time
// pass) with one board of each simulated model on its loops, made from XML
// so that each gets its simulator. Every command of every driver goes the
// device's way (loop, device, server, simulator, board) and is answered as
// the simulators' tables say; the data of the fake real-time pass reach the
// boards, which take every record's size.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELDeviceX5_Server.h"
#include "KELLoop9Bit.h"
#include "L3.h"
#include "L6.h"
#include "P66.h"
#include "Q77.h"
#include "QD9.h"
#include "R14.h"
#include "XMLNode.h"
#include "Y2.h"
#include "Y8.h"

namespace boardsonthisdevicetest_cpp {

namespace {

using testsupport::eventually;

// This machine's device, without network: the boards' commands run through
// its messaging and its server.
class ResidentDevice : public KELDeviceX5 {
 public:
  // Needs no network because the two comms overrides below report success without opening
  // anything. setThisDevice(true) marks the object as the device the library runs on.
  ResidentDevice() : KELDeviceX5("127.0.0.1", "dev", KEL_K93, 10, nullptr, nullptr) {
    setThisDevice(true);
  }
  // While this body runs, virtual calls still reach the overrides of this class; in the base
  // destructor they no longer would. The device is shut down before its loops and boards are
  // cleared.
  ~ResidentDevice() override {
    Shutdown();
    ClearSubDevices();
  }
  bool StartUpComms() override { return true; }
  bool ShutdownComms() override { return true; }
};

// One row per board: the model name used in the XML, its loop, its address on that loop, and the
// data type under which its records are fetched.
struct Placed {
  const char* model;
  unsigned char loop;
  unsigned char address;
  KEL_DataTypes dataType;
};
// The order of the rows is relied on below. The tests pick boards by index, 0 for the Y2 up to 7
// for the L6, and index 2 is treated apart because it is the P66.
const Placed kBoards[] = {
    {"Y2", 1, 3, KEL_DataTypes(Y2::kDataType)},   {"Y8", 2, 4, KEL_DataTypes(Y8::kDataType)},
    {"P66", 3, 5, KEL_DataTypes(P66::kDataType)}, {"R14", 4, 6, KEL_DataTypes(R14::kDataType)},
    {"Q77", 5, 7, KEL_DataTypes(Q77::kDataType)}, {"QD9", 6, 8, KEL_DataTypes(QD9::kDataType)},
    {"L3", 7, 9, KEL_DataTypes(L3::kDataType)},   {"L6", 8, 10, KEL_DataTypes(L6::kDataType)},
};

// Builds the whole chain anew for each test, so settings or running data from one test do not
// reach the next.
class BoardsOnThisDevice : public ::testing::Test {
 protected:
  // The order matters: loops are added to the device and boards to their loops first, then the
  // device starts, then the boards, and only then is each one connected. If an ASSERT fails here,
  // the test body is skipped but TearDown still runs.
  void SetUp() override {
    device = std::make_unique<ResidentDevice>();
    for (const Placed& placed : kBoards) {
      auto* loop = new KELLoop9Bit(("loop" + std::to_string(placed.loop)).c_str(), placed.loop,
                                   device.get(), nullptr);
      // Loops are numbered from 1 and their places in the device from 0, so loop 3 goes to place
      // 2.
      ASSERT_TRUE(device->AddSubDevice(loop, placed.loop - 1u));
      const std::string text = std::string("<board type='") + placed.model + "' name='" +
                               placed.model + "' address='" + std::to_string(placed.address) +
                               "'/>";
      // The XML gives the model name as both type and name, so the third row asks for a P66 named
      // P66 at address 5.
      KELHardware* made = KELBoard::CreateBoardFromXML(XMLNode::parseString(text.c_str()), loop);
      auto* board = dynamic_cast<KELBoard*>(made);
      // dynamic_cast gives null for a null pointer as well as for another class, so this one check
      // covers a board that was not made at all.
      ASSERT_NE(board, nullptr) << placed.model;
      // Without a simulator, the board's commands would have nothing on this device to answer
      // them.
      ASSERT_NE(board->simulator(), nullptr) << placed.model;
      ASSERT_TRUE(loop->AddSubDevice(board, placed.address));
      boards.push_back(board);
    }
    ASSERT_TRUE(device->StartUp());
    for (KELBoard* board : boards) ASSERT_TRUE(board->StartUp());
    for (KELBoard* board : boards) {
      KEL_Return r;
      // The return value and r.Status are separate results: a command can return true and still
      // carry an error status, so both are checked.
      ASSERT_TRUE(board->Connect(&r)) << board->deviceName();
      ASSERT_EQ(r.Status, 0) << board->deviceName() << ": " << r.Message;
    }
  }
  // Destroying the device runs its Shutdown and clears its loops, so no test may use the entries
  // of boards after this.
  void TearDown() override { device.reset(); }

  // Gives null when the board at this index is of another model, and at() throws when the index is
  // past the last board.
  template <class Model>
  Model* Board(size_t i) {
    return dynamic_cast<Model*>(boards.at(i));
  }

  std::unique_ptr<ResidentDevice> device;
  // Filled in the order of kBoards, so an index means the same board in both.
  std::vector<KELBoard*> boards;
};

}  // namespace

TEST_F(BoardsOnThisDevice, EveryDriverCommandIsAnsweredAsTheSimulatorsSay) {
  auto* y2 = Board<Y2>(0);
  auto* y8 = Board<Y8>(1);
  auto* p66 = Board<P66>(2);
  auto* r14 = Board<R14>(3);
  auto* q77 = Board<Q77>(4);
  auto* qd9 = Board<QD9>(5);
  auto* l3 = Board<L3>(6);
  auto* l6 = Board<L6>(7);
  // Stops here if an index and a model do not match, before the lambdas below call through a null
  // pointer.
  ASSERT_TRUE(y2 && y8 && p66 && r14 && q77 && qd9 && l3 && l6);
  // The braces set the calibration structures to zero, so the commands send defined bytes. The
  // cases check the status of the answer, not what was stored.
  Y2::KEL_CalibrationY2 y2Calibration{};
  Y8::KEL_CalibrationY8 y8Calibration{};
  L3::KEL_CalibrationL3 l3Calibration{};
  L6::KEL_L6Parameters l6Parameters{};

  using Send = std::function<bool(KEL_Return*)>;
  // Each row holds a driver call and the status it must bring: 0 for accepted, -113 for a command
  // the simulator does not know, and -222 for a channel past the last, such as Y8 input 8, P66
  // relay 24 or L6 probe 2.
  struct Case {
    const char* what;
    Send send;
    int status;
  } cases[] = {
      // Y2 takes none of its board's commands.
      {"Y2 CALIBRATE", [&](KEL_Return* r) { return y2->SetCalibration(y2Calibration, r); }, -113},
      {"Y2 CALIBRATECLEAR", [&](KEL_Return* r) { return y2->ClearCalibration(r); }, -113},
      {"Y2 CONFIGUREDIGITALPOLARITY", [&](KEL_Return* r) { return y2->SetInputPolarity(1, 1, r); },
       -113},
      {"Y2 ConfigurePeriod", [&](KEL_Return* r) { return y2->SetPeriod(0.1f, r); }, -113},
      {"Y2 CONFIGURERANGE", [&](KEL_Return* r) { return y2->SetRange(0, 1, r); }, -113},
      {"Y2 FETCHTEMPERATURE", [&](KEL_Return* r) { return y2->GetTemperature(r); }, -113},
      {"Y2 OUTPUTDIGITAL", [&](KEL_Return* r) { return y2->SetDigital(1, 1, r); }, -113},
      {"Y2 PulseTrain", [&](KEL_Return* r) { return y2->OutputPulseTrain(0, r); }, -113},
      {"Y2 OUTPUTVOLTAGE", [&](KEL_Return* r) { return y2->SetAnalog(0, 1.5f, r); }, -113},
      {"Y2 OUTPUTDIGITALMASK", [&](KEL_Return* r) { return y2->SetDigitalMask(3, 1, r); }, -113},
      // Y8
      {"Y8 CALIBRATE", [&](KEL_Return* r) { return y8->SetCalibration(y8Calibration, r); }, 0},
      {"Y8 CALIBRATECLEAR", [&](KEL_Return* r) { return y8->ClearCalibration(r); }, 0},
      {"Y8 CONFIGUREDIGITALPOLARITY {7, 1}",
       [&](KEL_Return* r) { return y8->SetInputPolarity(7, 1, r); }, 0},
      {"Y8 CONFIGUREDIGITALPOLARITY {8, 1}",
       [&](KEL_Return* r) { return y8->SetInputPolarity(8, 1, r); }, -222},
      {"Y8 ConfigurePeriod", [&](KEL_Return* r) { return y8->SetPeriod(0.02f, r); }, 0},
      {"Y8 FETCHTEMPERATURE", [&](KEL_Return* r) { return y8->GetTemperature(r); }, 0},
      {"Y8 OUTPUTDIGITAL {8, 255}", [&](KEL_Return* r) { return y8->SetDigital(8, 255, r); }, 0},
      {"Y8 OUTPUTVOLTAGE {7, -9.5}", [&](KEL_Return* r) { return y8->SetAnalog(7, -9.5f, r); }, 0},
      {"Y8 OUTPUTVOLTAGE {8, 1}", [&](KEL_Return* r) { return y8->SetAnalog(8, 1.0f, r); }, -222},
      {"Y8 OUTPUTDIGITALMASK", [&](KEL_Return* r) { return y8->SetDigitalMask(0xFF, 0, r); }, -113},
      // P66: its status request is answered as SENDIO.
      {"P66 SWITCHRELAY {23, 1}", [&](KEL_Return* r) { return p66->SwitchRelay(23, 1, r); }, 0},
      {"P66 SWITCHRELAY {24, 1}", [&](KEL_Return* r) { return p66->SwitchRelay(24, 1, r); }, -222},
      {"P66 GETSTATUS", [&](KEL_Return* r) { return p66->GetStatus(r); }, 0},
      // The electrometer boards take none of their board's commands.
      {"R14 ActuateRelay", [&](KEL_Return* r) { return r14->ActuateRelay(true, r); }, -113},
      {"R14 Calibrate", [&](KEL_Return* r) { return r14->Calibrate(true, r); }, -113},
      {"R14 SetPeriod", [&](KEL_Return* r) { return r14->SetPeriod(0.1f, r); }, -113},
      {"R14 SetRange", [&](KEL_Return* r) { return r14->SetRange(2, r); }, -113},
      {"R14 SetBias", [&](KEL_Return* r) { return r14->SetBias(100, r); }, -113},
      {"R14 GetCurrent", [&](KEL_Return* r) { return r14->GetCurrent(r); }, -113},
      {"R14 SetBeamDetect", [&](KEL_Return* r) { return r14->SetBeamDetect(0.5f, 1, 2, r); }, -113},
      {"Q77 ACTUATERELAY", [&](KEL_Return* r) { return q77->ActuateRelay(true, r); }, -113},
      {"Q77 SetCapacitor", [&](KEL_Return* r) { return q77->SetCapacitor(1, r); }, -113},
      {"Q77 SetExternalBias", [&](KEL_Return* r) { return q77->SetExternalBias(50, r); }, -113},
      {"Q77 SetTriggerConnector", [&](KEL_Return* r) { return q77->SetTriggerConnector(1, r); },
       -113},
      {"QD9 Calibrate", [&](KEL_Return* r) { return qd9->Calibrate(1, r); }, -113},
      {"QD9 SetIntegrationPeriod",
       [&](KEL_Return* r) { return qd9->SetIntegrationPeriod(0.01f, r); }, -113},
      {"QD9 SetLogOutputMode", [&](KEL_Return* r) { return qd9->SetLogOutputMode(true, r); }, -113},
      // L3 takes none either.
      {"L3 CALIBRATE", [&](KEL_Return* r) { return l3->SetCalibration(l3Calibration, r); }, -113},
      {"L3 ConfigurePeriod", [&](KEL_Return* r) { return l3->SetPeriod(0.1f, r); }, -113},
      {"L3 CONFIGURERANGE", [&](KEL_Return* r) { return l3->SetRange(0, 1, r); }, -113},
      {"L3 FETCHTEMPERATURE", [&](KEL_Return* r) { return l3->GetTemperature(r); }, -113},
      {"L3 CALIBRATECLEAR", [&](KEL_Return* r) { return l3->ClearCalibration(r); }, -113},
      // L6: everything but FETCHTEMPERATURE; probes 0 and 1 only.
      {"L6 CALIBRATE", [&](KEL_Return* r) { return l6->SetL6Calibration(1, l6Parameters, r); }, 0},
      {"L6 CONFIGURATION", [&](KEL_Return* r) { return l6->SetConfiguration(0, 7, 1, r); }, 0},
      {"L6 ConfigurePeriod", [&](KEL_Return* r) { return l6->SetPeriod(0.5f, r); }, 0},
      {"L6 CONFIGURERANGE {1, 3}", [&](KEL_Return* r) { return l6->SetRange(1, 3, r); }, 0},
      {"L6 CONFIGURERANGE {2, 3}", [&](KEL_Return* r) { return l6->SetRange(2, 3, r); }, -222},
      {"L6 CONFIGUREMODE",
       [&](KEL_Return* r) { return l6->SetMode(0, static_cast<L6::DEVICE_MODE>(1), r); }, 0},
      {"L6 CALIBRATECLEAR", [&](KEL_Return* r) { return l6->SetDefaults(1, r); }, 0},
      {"L6 FETCHTEMPERATURE", [&](KEL_Return* r) { return l6->GetTemperature(r); }, -113},
      {"L6 SAVESETTINGS", [&](KEL_Return* r) { return l6->SaveSettings(r); }, 0},
      {"L6 RECALLSETTINGS", [&](KEL_Return* r) { return l6->RecallSettings(r); }, 0},
      {"L6 TEMPCORRECTED", [&](KEL_Return* r) { return l6->SetTempCorrection(true, r); }, 0},
      {"L6 OUTPUTVOLTAGE", [&](KEL_Return* r) { return l6->SetAnalog(1, 2.0f, r); }, 0},
      {"L6 FIELDCOMMAND", [&](KEL_Return* r) { return l6->SetFieldCommand(0, 0.3f, r); }, 0},
  };
  for (const Case& c : cases) {
    KEL_Return r;
    // True is expected for refused commands too: the call succeeds once an answer has come back,
    // and the refusal is found in r.Status.
    EXPECT_TRUE(c.send(&r)) << c.what;
    EXPECT_EQ(r.Status, c.status) << c.what << ": " << r.Message;
    // The text is checked for unknown commands only; the other rows are judged by their status.
    if (c.status == -113) {
      EXPECT_EQ(r.Message, "ERROR: Command does not exist.") << c.what;
    }
  }
}

TEST_F(BoardsOnThisDevice, TheFakeRealTimePassFeedsEveryBoardFromInitiateToAbort) {
  // Fetches the latest record of board i as a copy. The bytes are copied before returnDataByType
  // hands them back, so the caller's vector does not depend on the board's buffer. An empty vector
  // means there was nothing to fetch.
  auto served = [&](size_t i) {
    DeviceData data;
    data.type = kBoards[i].dataType;
    unsigned size = 0;
    if (boards[i]->dataByType(&data, &size) != None || !data.bytes) return std::vector<uint8_t>{};
    const auto* bytes = static_cast<const uint8_t*>(data.bytes);
    std::vector<uint8_t> copy(bytes, bytes + size);
    boards[i]->returnDataByType(&data);
    return copy;
  };
  // Reads the low three bytes of the counter at offset 8, low byte first. A missing or short
  // record counts as 0, the same as a counter of 0, so the tests look for a change and not for a
  // certain value.
  auto counter = [&](size_t i) {
    const std::vector<uint8_t> record = served(i);
    return record.size() < 12 ? 0u : record[8] | record[9] << 8 | record[10] << 16;
  };
  for (KELBoard* board : boards) {
    KEL_Return r;
    ASSERT_TRUE(board->Initiate(&r));
    EXPECT_EQ(r.Status, 0) << board->deviceName() << ": " << r.Message;
  }
  // Every board took records of its own size: the counter moves.
  for (size_t i = 0; i < boards.size(); ++i) {
    SCOPED_TRACE(kBoards[i].model);
    // The real-time pass runs on its own, so the first value may be the 0 of a missing record or
    // any later count. The check asks for a different value, not a larger one, because a counter
    // can wrap back to 0.
    const unsigned first = counter(i);
    EXPECT_TRUE(eventually([&] { return counter(i) != first; }));
  }
  for (KELBoard* board : boards) {
    KEL_Return r;
    ASSERT_TRUE(board->Abort(&r));
    EXPECT_EQ(r.Status, 0) << board->deviceName() << ": " << r.Message;
  }
  // Stopped, except the P66: a window in which no other counter moves.
  auto counters = [&] {
    std::vector<unsigned> all;
    // The P66 is entered as a constant 0, because its counter goes on after ABORT and two
    // snapshots would then differ.
    for (size_t i = 0; i < boards.size(); ++i) all.push_back(i == 2 ? 0 : counter(i));
    return all;
  };
  // A record already under way may still arrive after ABORT. The comparison is therefore repeated
  // until two snapshots taken 200 ms apart agree.
  EXPECT_TRUE(eventually([&] {
    const std::vector<unsigned> before = counters();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return counters() == before;
  }));
  // Taken after the other boards were seen to stand still, so a further change shows that the pass
  // is still running and that the others stopped because of ABORT.
  const unsigned p66 = counter(2);
  EXPECT_TRUE(eventually([&] { return counter(2) != p66; })) << "ABORT does not stop a P66";
}

}  // namespace boardsonthisdevicetest_cpp
