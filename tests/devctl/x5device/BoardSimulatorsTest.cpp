// Simulated boards behind a simulated device, as a host meets them: the
// device (devctl/x5device) carries a K93 whose loops hold one board
// of each simulated model; this process loads the same description as the
// host and drives every board through its own driver, whose commands travel
// as loop messages by the device service's procedure 256.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "KELApplication.h"
#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELSystem.h"
#include "L3.h"
#include "L6.h"
#include "NetNamespace.h"
#include "P66.h"
#include "Q77.h"
#include "QD9.h"
#include "R14.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"
#include "Y2.h"
#include "Y8.h"

namespace boardsimulatorstest_cpp {

namespace {

using testsupport::eventually;
using Bytes = std::vector<unsigned char>;

// Goes into the sn attribute of both descriptions, and SetUp compares it with the hash the device
// process reports, so host and device must keep sharing this one constant.
constexpr uint32_t kSerial = 1234567834;

// The host side's K93 until the model is linked in: a device of its type
// with ten loops. A registered model wins.
class HostK93 : public KELDeviceX5 {
 public:
  HostK93(const char* ip, const char* name, KELHardware* parent, KELSystem* system)
      : KELDeviceX5(ip, name, KEL_K93, 10, parent, system) {}
};
KELDeviceX5* CreateHostK93(const char* ip, const char* name, KELHardware* parent, KELSystem* system,
                           unsigned, const XMLNode&) {
  return new HostK93(ip, name, parent, system);
}
// Registration happens as a side effect of initialising this constant, so the factory is in place
// before a test body loads the host description and needs a K93.
const bool kHostK93 = KELDeviceX5::RegisterModel({"K93", KEL_K93, &CreateHostK93});

// One board of each model, each on a loop of its own, at an address that is
// not its loop number.
struct Placed {
  const char* model;
  unsigned loop;
  unsigned address;
  // Serves both as the type the host subscribes to and as the key under which an Observer files
  // the items.
  KEL_DataTypes dataType;
  // The exact byte length expected of each posted data item.
  unsigned dataSize;
};
// The tests pick rows by position (index 1 is the Y8, index 2 the P66), so a new row belongs at
// the end. Each address is the loop number plus 2, as with the Y2 on loop 1 at address 3; code
// that mixed up the two numbers would not find its board.
const Placed kBoards[] = {
    {"Y2", 1, 3, KEL_DataTypes(Y2::kDataType), Y2::KEL_DataY2::kSize},
    {"Y8", 2, 4, KEL_DataTypes(Y8::kDataType), Y8::KEL_DataY8::kSize},
    {"P66", 3, 5, KEL_DataTypes(P66::kDataType), P66::KEL_DataP66::kSize},
    {"R14", 4, 6, KEL_DataTypes(R14::kDataType), R14::KEL_DataR14::kSize},
    {"Q77", 5, 7, KEL_DataTypes(Q77::kDataType), Q77::KEL_DataQ77::kSize},
    {"QD9", 6, 8, KEL_DataTypes(QD9::kDataType), QD9::KEL_DataQD9::kSize},
    {"L3", 7, 9, KEL_DataTypes(L3::kDataType), L3::KEL_DataL3::kSize},
    {"L6", 8, 10, KEL_DataTypes(L6::kDataType), L6::KEL_DataL6::kSize},
};

// Builds the same topology for both sides and moves only the localhost mark. With true the loop
// controller carries it and the host element is closed plain; with false the host carries it and
// the controller stays remote. Boards and serial number must be identical in both, hence one
// function.
std::string Description(bool device) {
  std::string text = "<system><hosts><host ip='127.0.0.1' name='host'";
  text += device ? "/>" : " localhost='true'/>";
  text += "</hosts><loopcontrollers><loopcontroller type='K93' name='dev' ip='127.0.0.1' sn='" +
          std::to_string(kSerial) + "'" + (device ? " localhost='true'" : "") + "><loops>";
  for (const Placed& b : kBoards)
    text += "<loop number='" + std::to_string(b.loop) + "' name='loop" + std::to_string(b.loop) +
            "'><boards><board type='" + b.model + "' name='" + b.model + "' address='" +
            std::to_string(b.address) + "'/></boards></loop>";
  return text + "</loops></loopcontroller></loopcontrollers></system>";
}

// Keeps the data items posted to a board: each item's bytes by type.
class Observer : public KELApplication {
 public:
  // Runs on the host's threads while the test reads from its own, so the mutex guards the map. A
  // record without data or bytes is turned down with false; otherwise value.length bytes are
  // copied, so the test can inspect them after the callback has returned.
  bool ProcessUpdates(KEL_Return* record) override {
    const auto* item = record ? static_cast<const DeviceData*>(record->Data) : nullptr;
    if (!item || !item->bytes) return false;
    const auto* bytes = static_cast<const unsigned char*>(item->bytes);
    std::lock_guard<std::mutex> guard(m_mutex);
    m_items[item->type].emplace_back(bytes, bytes + item->value.length);
    return true;
  }
  // Returns a copy, so the caller can examine it without the lock while new items arrive. A type
  // that was never posted yields an empty list, because operator[] creates the entry.
  std::vector<Bytes> items(KEL_DataTypes type) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_items[type];
  }
  void clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_items.clear();
  }

 private:
  std::mutex m_mutex;
  std::map<KEL_DataTypes, std::vector<Bytes>> m_items;
};

// Reads four bytes with the lowest first: 02 00 00 00 gives 2. The top byte is widened to unsigned
// before the shift, since a value of 0x80 or more shifted by 24 would not fit an int. The caller
// must ensure that offset + 3 lies inside the buffer.
uint32_t WordAt(const Bytes& bytes, size_t offset) {
  return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// A namespace with rpcbind and the device; the host runs on a thread inside.
class BoardsBehindADevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving());
    const std::string devicePath = (dir.path() / "device.xml").string();
    hostPath = (dir.path() / "host.xml").string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the device process is started.
    std::ofstream(devicePath) << Description(true);
    std::ofstream(hostPath) << Description(false);
    device =
        std::make_unique<testsupport::X5DeviceProcess>(ns.name(), devicePath, dir.path().string());
    std::vector<testsupport::X5DeviceProcess::Device> devices;
    ASSERT_TRUE(device->WaitReady(&devices));
    ASSERT_EQ(devices.size(), 1u);
    ASSERT_EQ(devices[0].hash, kSerial);
  }

  // Loads and starts the host's system inside the namespace (its threads
  // and sockets live there), runs `body` with it and stops it.
  void Host(const std::function<void(KELSystem&, KELDeviceX5&)>& body) {
    // A fatal assertion leaves only the function it stands in. One that fails inside body
    // therefore still lets StopSystem run below, while one that fails in this lambda keeps body
    // from being called at all.
    ASSERT_TRUE(ns.within([&] {
      KELSystem system;
      ASSERT_TRUE(system.LoadSystem(hostPath.c_str()));
      // The system's list holds the loop controllers, and the description has just one, so the K93
      // is entry 0. The emptiness test turns a failed load into a null pointer for the assertion
      // below instead of an out-of-range access.
      auto* k93 =
          dynamic_cast<KELDeviceX5*>(system.GetLoops().empty() ? nullptr : system.GetLoops()[0]);
      ASSERT_NE(k93, nullptr);
      // If the host took the K93 for its own, the commands would not have to cross the network and
      // the tests would prove nothing about the device process.
      ASSERT_FALSE(k93->isThisDevice());
      ASSERT_TRUE(system.StartSystem());
      body(system, *k93);
      system.StopSystem();
    }));
  }

  // Gives null when the lookup finds nothing or something that is not a KELBoard. The casts lose
  // nothing, as the loops and addresses in kBoards go no higher than 10.
  static KELBoard* BoardOf(KELDeviceX5& k93, const Placed& placed) {
    return dynamic_cast<KELBoard*>(k93.GetBoard(static_cast<unsigned char>(placed.loop),
                                                static_cast<unsigned char>(placed.address)));
  }

  // Members are destroyed in reverse order, so the device process object goes before the
  // directory, the rpcbind and the namespace it was started with. Keep this order when adding
  // members.
  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::string hostPath;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
};

}  // namespace

TEST_F(BoardsBehindADevice, EveryBoardConnectsAndItsDriverTakesEveryRecord) {
  Host([&](KELSystem&, KELDeviceX5& k93) {
    for (const Placed& placed : kBoards) {
      SCOPED_TRACE(placed.model);
      KELBoard* board = BoardOf(k93, placed);
      ASSERT_NE(board, nullptr);
      EXPECT_EQ(board->simulator(), nullptr) << "the host's boards are the drivers alone";
      KEL_Return r;
      ASSERT_TRUE(board->Connect(&r));
      EXPECT_EQ(r.Status, 0) << r.Message;
      unsigned char connect[KELBoard::kConnectRecordSize];
      ASSERT_TRUE(board->GetConnectRecord(connect));
      char firmware[16], fpga[16];
      // The version parts are not stored in reading order: byte 3 comes before byte 2, then the
      // letter in byte 4, so 2, 1 and 'S' print as "2.1S". The second version takes bytes 6, 5 and
      // 10. Both fit 16 characters even with every byte at 255.
      std::snprintf(firmware, sizeof firmware, "%d.%d%c", connect[3], connect[2], connect[4]);
      std::snprintf(fpga, sizeof fpga, "%d.%d.%d", connect[6], connect[5], connect[10]);
      EXPECT_STREQ(firmware, "2.1S");
      EXPECT_STREQ(fpga, "5.4.6");
      EXPECT_EQ(connect[1], static_cast<unsigned char>(board->deviceType()));
      EXPECT_EQ(connect[7], 1);
      EXPECT_TRUE(board->isConnected());

      // Every record reply has the size its driver takes (else -230).
      struct Request {
        const char* what;
        std::function<bool(KEL_Return*)> send;
      } requests[] = {
          {"GETCONFIGURATIONSYSTEM",
           [&](KEL_Return* x) { return board->GetConfigurationSystem(x); }},
          {"GETCONFIGURATION", [&](KEL_Return* x) { return board->GetConfiguration(x); }},
          {"GETOUTPUT", [&](KEL_Return* x) { return board->GetOutput(x); }},
          {"GETCALIBRATION", [&](KEL_Return* x) { return board->GetCalibration(0, x); }},
          {"GETVALUE", [&](KEL_Return* x) { return board->GetValue(x); }},
      };
      for (const Request& request : requests) {
        KEL_Return answer;
        EXPECT_TRUE(request.send(&answer)) << request.what;
        EXPECT_EQ(answer.Status, 0) << request.what << ": " << answer.Message;
      }
      unsigned char system[KELBoard::kSystemConfigurationSize];
      board->GetSystemConfiguration(system);
      // The ten characters are followed directly by other values, such as the time-out in byte 10,
      // so the string is built with an explicit length and not up to a terminator.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(system), 10), "0000000000");
      EXPECT_EQ(system[14], 60);
    }
  });
}

// Each driver's commands as the simulators answer them: what a model takes
// changes the record its driver reads back; what it does not take is -113.
TEST_F(BoardsBehindADevice, DriverCommandsAnswerAsTheSimulatorsTablesSay) {
  Host([&](KELSystem&, KELDeviceX5& k93) {
    // The indices follow the row order of kBoards. A reordered table makes these casts null, which
    // the assertion below catches before a driver is used.
    auto* y2 = dynamic_cast<Y2*>(BoardOf(k93, kBoards[0]));
    auto* y8 = dynamic_cast<Y8*>(BoardOf(k93, kBoards[1]));
    auto* p66 = dynamic_cast<P66*>(BoardOf(k93, kBoards[2]));
    auto* r14 = dynamic_cast<R14*>(BoardOf(k93, kBoards[3]));
    auto* q77 = dynamic_cast<Q77*>(BoardOf(k93, kBoards[4]));
    auto* qd9 = dynamic_cast<QD9*>(BoardOf(k93, kBoards[5]));
    auto* l3 = dynamic_cast<L3*>(BoardOf(k93, kBoards[6]));
    auto* l6 = dynamic_cast<L6*>(BoardOf(k93, kBoards[7]));
    ASSERT_TRUE(y2 && y8 && p66 && r14 && q77 && qd9 && l3 && l6);
    for (const Placed& placed : kBoards) {
      KEL_Return r;
      ASSERT_TRUE(BoardOf(k93, placed)->Connect(&r)) << placed.model;
    }
    Y8::KEL_CalibrationY8 calibration;
    // A counting pattern, wrapping after 255, makes a shifted, lost or swapped byte visible when
    // the calibration is read back and compared below.
    for (unsigned i = 0; i < sizeof calibration.bytes; ++i)
      calibration.bytes[i] = static_cast<unsigned char>(i);

    const std::string unknown = "ERROR: Command does not exist.";
    // The cases run in order against boards that keep their state, so the order is part of the
    // test. The time-out is refused with -203 until the right password has been taken, and a wrong
    // one in between must not unlock it. The later Y8 writes build on the earlier ones.
    struct Case {
      const char* what;
      std::function<bool(KEL_Return*)> send;
      int status;
    } cases[] = {
        {"SYSTEMCOMMTIMEOUT before the password",
         [&](KEL_Return* r) { return y2->SetTimeout(30, r); }, -203},
        {"SYSTEMPASSWORD, wrong",
         [&](KEL_Return* r) {
           // Flipping the lowest bit gives a value that is certain to differ from the right
           // password, whatever that is.
           return y2->SetPassword(static_cast<unsigned short>(KELBoard::WritePassword() ^ 1), r);
         },
         -224},
        {"SYSTEMPASSWORD",
         [&](KEL_Return* r) { return y2->SetPassword(KELBoard::WritePassword(), r); }, 0},
        {"SYSTEMCOMMTIMEOUT 30", [&](KEL_Return* r) { return y2->SetTimeout(30, r); }, 0},
        {"SYSTEMCOMMTIMEOUT 61", [&](KEL_Return* r) { return y2->SetTimeout(61, r); }, -222},
        {"SYSTEMFREQUENCY", [&](KEL_Return* r) { return y2->SetFrequency(1, r); }, -113},
        {"Y2 OUTPUTDIGITAL", [&](KEL_Return* r) { return y2->SetDigital(0, 1, r); }, -113},
        {"Y2 OUTPUTVOLTAGE", [&](KEL_Return* r) { return y2->SetAnalog(0, 1.0f, r); }, -113},
        {"Y8 OUTPUTDIGITAL {8, 0xA5}", [&](KEL_Return* r) { return y8->SetDigital(8, 0xA5, r); },
         0},
        {"Y8 OUTPUTDIGITAL {0, 0}", [&](KEL_Return* r) { return y8->SetDigital(0, 0, r); }, 0},
        {"Y8 OUTPUTDIGITAL {9, 1}", [&](KEL_Return* r) { return y8->SetDigital(9, 1, r); }, 0},
        {"Y8 OUTPUTVOLTAGE {3, 2.5}", [&](KEL_Return* r) { return y8->SetAnalog(3, 2.5f, r); }, 0},
        {"Y8 OUTPUTVOLTAGE {8, 1}", [&](KEL_Return* r) { return y8->SetAnalog(8, 1.0f, r); }, -222},
        {"Y8 CONFIGUREDIGITALPOLARITY {8, 1}",
         [&](KEL_Return* r) { return y8->SetInputPolarity(8, 1, r); }, -222},
        {"Y8 ConfigurePeriod", [&](KEL_Return* r) { return y8->SetPeriod(0.25f, r); }, 0},
        {"Y8 CALIBRATE", [&](KEL_Return* r) { return y8->SetCalibration(calibration, r); }, 0},
        {"Y8 FETCHTEMPERATURE", [&](KEL_Return* r) { return y8->GetTemperature(r); }, 0},
        {"Y8 OUTPUTDIGITALMASK", [&](KEL_Return* r) { return y8->SetDigitalMask(1, 1, r); }, -113},
        {"P66 SWITCHRELAY {1, 1}", [&](KEL_Return* r) { return p66->SwitchRelay(1, 1, r); }, 0},
        {"P66 SWITCHRELAY {24, 1}", [&](KEL_Return* r) { return p66->SwitchRelay(24, 1, r); },
         -222},
        {"R14 CONFIGURERANGE", [&](KEL_Return* r) { return r14->SetRange(1, r); }, -113},
        {"Q77 ACTUATERELAY", [&](KEL_Return* r) { return q77->ActuateRelay(true, r); }, -113},
        {"QD9 _ConfigureRange", [&](KEL_Return* r) { return qd9->SetRange(2e-9f, r); }, -113},
        {"L3 ConfigurePeriod", [&](KEL_Return* r) { return l3->SetPeriod(0.1f, r); }, -113},
        {"L6 CONFIGURERANGE {1, 3}", [&](KEL_Return* r) { return l6->SetRange(1, 3, r); }, 0},
        {"L6 CONFIGURERANGE {2, 3}", [&](KEL_Return* r) { return l6->SetRange(2, 3, r); }, -222},
    };
    for (const Case& c : cases) {
      KEL_Return r;
      // A refused command still returns true, because the exchange itself worked; the board's
      // refusal shows only in Status.
      EXPECT_TRUE(c.send(&r)) << c.what;
      EXPECT_EQ(r.Status, c.status) << c.what << ": " << r.Message;
      if (c.status == -113) {
        EXPECT_EQ(r.Message, unknown) << c.what;
      }
    }

    // What the accepted commands left in the records.
    auto record = [](std::function<bool(KEL_Return*)> get, unsigned size) {
      // The driver writes the raw record through the pointer given to KEL_Return, so the vector
      // must not be resized until the call is over. The 0xEE filling keeps unwritten bytes from
      // passing for zeros, and the 64 spare bytes are cut off before the comparison.
      Bytes buffer(size + 64, 0xEE);
      KEL_Return r(buffer.data(), KEL_DataNone, None);
      EXPECT_TRUE(get(&r));
      EXPECT_EQ(r.Status, 0) << r.Message;
      buffer.resize(size);
      return buffer;
    };
    // Byte 10 holds the time-out: the 30 that was accepted, untouched by the refused 61.
    EXPECT_EQ(record([&](KEL_Return* r) { return y2->GetConfigurationSystem(r); },
                     KELBoard::kSystemConfigurationSize)[10],
              30);
    unsigned char connect[KELBoard::kConnectRecordSize];
    KEL_Return again;
    // The connect record is fetched anew, since the one from the first Connect dates from before
    // the password.
    ASSERT_TRUE(y2->Connect(&again));
    ASSERT_TRUE(y2->GetConnectRecord(connect));
    EXPECT_EQ(connect[0], 1) << "the password was taken";
    const Bytes output =
        record([&](KEL_Return* r) { return y8->GetOutput(r); }, Y8::KEL_OutputY8::kSize);
    // Channel 8 wrote all eight lines at once as 0xA5 (1010 0101), then channel 0 with value 0
    // cleared bit 0, leaving 1010 0100, which is 0xA4. The write to channel 9 must not disturb
    // this byte.
    EXPECT_EQ(output[0], 0xA4);
    float value;
    // The offset fits four-byte floats starting at byte 1: channel 3 lies at 1 + 3 * 4 = 13, and
    // eight channels end at 33, where the period is read next. These offsets are unaligned, hence
    // memcpy.
    std::memcpy(&value, output.data() + 13, 4);
    EXPECT_EQ(value, 2.5f);
    std::memcpy(&value, output.data() + 33, 4);
    EXPECT_EQ(value, 0.25f);
    EXPECT_EQ(WordAt(output, 37), 0xFFFFFFFFu);
    EXPECT_EQ(record([&](KEL_Return* r) { return y8->GetCalibration(0, r); },
                     Y8::KEL_CalibrationY8::kSize),
              Bytes(calibration.bytes, calibration.bytes + sizeof calibration.bytes));
    // Relay 1 sets bit 1, which is 0x2; the refused relay 24 must leave no trace.
    EXPECT_EQ(
        WordAt(record([&](KEL_Return* r) { return p66->GetOutput(r); }, P66::KEL_OutputP66::kSize),
               0),
        0x00000002u);
    EXPECT_EQ(record([&](KEL_Return* r) { return l6->GetConfiguration(r); },
                     L6::KEL_ConfigurationL6::kSize)[53],
              3);
  });
}

// Samples reach the host's boards by the device's posted updates: P66 from
// the start, the others from INITIATE until ABORT.
TEST_F(BoardsBehindADevice, InitiateBringsSamplesToTheHostAndAbortStopsThem) {
  // The observers outlive the host's threads that call them.
  std::vector<std::unique_ptr<Observer>> observers;
  Host([&](KELSystem&, KELDeviceX5& k93) {
    for (const Placed& placed : kBoards) {
      KELBoard* board = BoardOf(k93, placed);
      ASSERT_NE(board, nullptr);
      KEL_Return r;
      ASSERT_TRUE(board->Connect(&r)) << placed.model;
      observers.push_back(std::make_unique<Observer>());
      board->setApplicationSubscriber(observers.back().get());
      k93.AddSubscription(board, {placed.dataType, KEL_RateOnChange});
    }
    // A value at 10 ms sets the device's post period: the data on change
    // then follow within 10 ms.
    k93.AddSubscription(BoardOf(k93, kBoards[2]), {KEL_DataTypes(P66::kValueType), KEL_Rate10ms});
    KEL_Return added;
    ASSERT_TRUE(k93.AddHostToUpdateList(&added)) << added.Message;

    // One index serves both arrays, because the observers were added in the order of kBoards.
    auto samples = [&](size_t i) { return observers[i]->items(kBoards[i].dataType); };
    constexpr size_t kP66 = 2;
    ASSERT_TRUE(eventually([&] { return samples(kP66).size() >= 3; }))
        << "P66 sends data without INITIATE";
    // This check means something only after the P66 samples above: they prove that posts reach the
    // host, so an empty list shows a board that is not sending, not a path that is not working.
    for (size_t i = 0; i < observers.size(); ++i)
      if (i != kP66) {
        EXPECT_TRUE(samples(i).empty()) << kBoards[i].model;
      }
    const Bytes p66 = samples(kP66).back();
    ASSERT_EQ(p66.size(), P66::KEL_DataP66::kSize);
    EXPECT_EQ(WordAt(p66, 12), 0x00123456u);
    EXPECT_EQ(WordAt(p66, 16), 0x00654321u);

    for (const Placed& placed : kBoards) {
      KEL_Return r;
      EXPECT_TRUE(BoardOf(k93, placed)->Initiate(&r)) << placed.model;
      EXPECT_EQ(r.Status, 0) << placed.model << ": " << r.Message;
    }
    for (size_t i = 0; i < observers.size(); ++i) {
      SCOPED_TRACE(kBoards[i].model);
      EXPECT_TRUE(eventually([&] { return samples(i).size() >= 3; }));
      const std::vector<Bytes> got = samples(i);
      // The wait above records a failure without leaving the loop, so the list may still be empty
      // here, and back() must not be called on an empty vector.
      if (got.empty()) continue;
      EXPECT_EQ(got.back().size(), kBoards[i].dataSize);
      if (i != kP66) {
        EXPECT_EQ(got.back()[16] & 0x03, 0x03) << "the running flags";
      }
    }
    // Data contents as the simulators make them: Y8 inputs under the preset
    // polarity, the P66 relay words after a switch.
    EXPECT_EQ(samples(1).back()[18], 3);
    auto* p66board = dynamic_cast<P66*>(BoardOf(k93, kBoards[kP66]));
    KEL_Return switched;
    ASSERT_TRUE(p66board->SwitchRelay(1, 1, &switched));
    // Closing relay 1 sets bit 1 in the earlier word: 0x654321 | 0x2 = 0x654323. The next word is
    // its complement in 24 bits: 0xFFFFFF - 0x654323 = 0x9ABCDC. It is polled because samples from
    // before the switch can still come in.
    EXPECT_TRUE(eventually([&] {
      const Bytes last = samples(kP66).back();
      return WordAt(last, 20) == 0x00654323u && WordAt(last, 24) == 0x009ABCDCu;
    }));

    for (const Placed& placed : kBoards) {
      KEL_Return r;
      EXPECT_TRUE(BoardOf(k93, placed)->Abort(&r)) << placed.model;
      EXPECT_EQ(r.Status, 0) << placed.model << ": " << r.Message;
    }
    // Stopped: a while without new samples, except from the P66.
    auto counts = [&] {
      std::vector<size_t> n;
      // The P66 keeps sending after an abort, so its place is held at 0; real counts there would
      // keep the comparison below from ever settling.
      for (size_t i = 0; i < observers.size(); ++i) n.push_back(i == kP66 ? 0 : samples(i).size());
      return n;
    };
    // Samples already on their way may arrive after the abort, so a first window may see changes
    // and is simply tried again. At a 10 ms post period, 300 ms leaves room for about 30 posts,
    // enough to expose a board that is still running.
    EXPECT_TRUE(eventually([&] {
      const std::vector<size_t> before = counts();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return counts() == before;
    }));
    const size_t p66Before = samples(kP66).size();
    EXPECT_TRUE(eventually([&] { return samples(kP66).size() > p66Before + 3; }))
        << "ABORT does not stop a P66";
    // The device is told to stop posting first, and only then are the observers detached, all
    // before Host stops the system.
    EXPECT_TRUE(k93.RemoveHostFromUpdateList(&added)) << added.Message;
    for (const Placed& placed : kBoards) BoardOf(k93, placed)->setApplicationSubscriber(nullptr);
  });
}

}  // namespace boardsimulatorstest_cpp
