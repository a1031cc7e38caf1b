// A host-side Q51 node against tests/support/x5device serving a Q51 as this
// device with its simulator and endpoint over emulated registers (HV jumpers
// 0x9), inside a network namespace of the test's own with its own rpcbind:
// the hardware and default configurations are posted back, samples and
// read-backs follow Initiate, a calibration lands in the settings partition
// and survives a restart of the device, a buffered configuration sizes the
// device's buffer and refuses map uploads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "KELSystem.h"
#include "NetNamespace.h"
#include "Q51.h"
#include "Rpcbind.h"
#include "RpcTestSupport.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"
#include "models/Q51Images.h"

namespace q51endtoendtest_cpp {

using testsupport::eventually;

namespace {

// Reads the whole file unchanged. A file that can't be opened gives an empty result, not an
// exception.
rpctest::Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return rpctest::Bytes(std::istreambuf_iterator<char>(in), {});
}

// Encodes the record to its wire image instead of copying its memory, so comparisons don't depend
// on how the compiler pads the structure. Bytes the encoder leaves alone stay zero.
template <class R>
rpctest::Bytes Image(const R& record, unsigned size) {
  rpctest::Bytes bytes(size);
  q51image::Encode(record, bytes.data(), size);
  return bytes;
}

// What the host's observer saw.
class Q51Seen : public Q51Application {
 public:
  // Guards all the vectors below. It isn't recursive, so a test that holds it must not call count
  // or last.
  std::mutex lock;
  std::vector<Q51VariableConfiguration> configurations;
  std::vector<Q51HardwareConfiguration> hardware;
  std::vector<Q51Calibrations> calibrations;
  std::vector<Q51Data> samples;
  std::vector<uint32_t> sampleLengths;
  std::vector<Q51AuxiliaryReadbacks> readbacks;
  std::atomic<int> icReadbacks{0};

  // Notes the sample's length here, where the enclosing DeviceData is still at hand; ProcessData
  // receives only the decoded Q51Data. The lock is released before the base class is called, since
  // the overrides that receive the decoded records take the same lock.
  bool ProcessUpdates(KEL_Return* record) override {
    if (record && record->DataType == Q51::kDataType && record->Data) {
      std::lock_guard<std::mutex> g(lock);
      sampleLengths.push_back(static_cast<DeviceData*>(record->Data)->value.length);
    }
    return Q51Application::ProcessUpdates(record);
  }
  template <class R>
  size_t count(const std::vector<R>& seen) {
    // The vector comes in by reference and is first read here, under the lock, so callers may name
    // a member without locking.
    std::lock_guard<std::mutex> g(lock);
    return seen.size();
  }
  template <class R>
  R last(const std::vector<R>& seen) {
    // Needs at least one element, as back() on an empty vector is undefined; callers wait for
    // count first. The copy stays valid when the vector grows.
    std::lock_guard<std::mutex> g(lock);
    return seen.back();
  }

 protected:
  bool ProcessVariableConfiguration(Q51VariableConfiguration* c) override {
    std::lock_guard<std::mutex> g(lock);
    configurations.push_back(*c);
    return true;
  }
  bool ProcessHardwareConfiguration(Q51HardwareConfiguration* c) override {
    std::lock_guard<std::mutex> g(lock);
    hardware.push_back(*c);
    return true;
  }
  bool ProcessCalibration(Q51Calibrations* c) override {
    std::lock_guard<std::mutex> g(lock);
    calibrations.push_back(*c);
    return true;
  }
  bool ProcessData(Q51Data* d) override {
    std::lock_guard<std::mutex> g(lock);
    samples.push_back(*d);
    return true;
  }
  bool ProcessAuxiliaryReadbacks(Q51AuxiliaryReadbacks* r) override {
    std::lock_guard<std::mutex> g(lock);
    readbacks.push_back(*r);
    return true;
  }
  // These are only counted, as the test asks no more than that some arrive.
  bool ProcessICReadbacks(Q51ICReadbacks*) override {
    ++icReadbacks;
    return true;
  }
};

// The default configuration as the device keeps it.
const char* kDefaultConfiguration =
    "struct.pack('<iiI4xdd', 0, 250000, 1, 2e-7, 0.0) + bytes(24) + "
    "struct.pack('<10I', 1, 0, 0, 0, 0, 0, 0, 0, 0, 0) + "
    "struct.pack('<iIffi4xdfII4x', 3, 0, 0.0, 0.0, 1, 0.0, 0.0, 0, 0) + "
    "struct.pack('<ffiI', 1e-15, 0.05, 4, 0) + struct.pack('<IIiI', 41667, 0, 0, 1)";

class Q51EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving());
    // An erased settings partition.
    std::ofstream(dir.path() / "mtd12", std::ios::binary) << std::string(1384, '\xFF');
    // Kept in a member because StartDevice reads the same description again for the restart.
    description = (dir.path() / "device.xml").string();
    std::ofstream(description) << "<system><loopcontrollers>"
                                  "<loopcontroller type='Q51' name='q51' ip='127.0.0.1' "
                                  "sn='0000005101' localhost='true'/>"
                                  "</loopcontrollers></system>";
    hostDescription = (dir.path() / "host.xml").string();
    std::ofstream(hostDescription)
        << "<system><hosts><host ip='127.0.0.1' name='host' localhost='true'/></hosts>"
           "<loopcontrollers><loopcontroller type='Q51' name='q51' ip='127.0.0.1' "
           "sn='0000005101'/></loopcontrollers></system>";
    StartDevice();
  }

  void StartDevice() {
    // Ends the old process first. Assigning alone would build the new one while the old still ran,
    // with two devices on one address and one settings file. On the first call there is nothing to
    // end.
    device.reset();
    // The directory stays the same on each start, so the new process finds the mtd12 file the last
    // one wrote. The control word 0x900000 holds the jumper value 0x9 in bits 20 to 23.
    device = std::make_unique<testsupport::X5DeviceProcess>(
        ns.name(), description, dir.path().string(), "1",
        std::vector<std::string>{"--registers", "q51", "--misc-control", "0x900000"});
    std::vector<testsupport::X5DeviceProcess::Device> devices;
    ASSERT_TRUE(device->WaitReady(&devices));
    ASSERT_EQ(devices.size(), 1u);
  }

  // Looks for the text anywhere in the lines the device has printed so far, so it can be polled
  // until the line turns up.
  bool DeviceSaid(const std::string& line) {
    for (const std::string& l : device->Lines())
      if (l.find(line) != std::string::npos) return true;
    return false;
  }

  // A host node for the device, subscribed and on its update list.
  Q51* Connect(KELSystem& system, Q51Seen& seen) {
    // Each step that fails returns null, so the caller needs one check. The node is obtained from
    // the system and may be used only while that system lives.
    if (!system.LoadSystem(hostDescription.c_str())) return nullptr;
    auto* q51 = dynamic_cast<Q51*>(system.GetHardware("q51"));
    if (!q51) return nullptr;
    // Set before the system starts, so that the first records posted already find the observer.
    q51->setApplicationSubscriber(&seen);
    if (!system.StartSystem()) return nullptr;
    if (!eventually([&] { return q51->isConnected(); })) return nullptr;
    // Settings records are wanted when they change, while the samples and read-backs below are
    // wanted as a stream at 100 ms.
    for (KEL_DataTypes type :
         {Q51::kVariableConfigurationType, Q51::kHardwareConfigurationType, Q51::kCalibrationsType})
      q51->AddSubscription({type, KEL_RateOnChange});
    for (KEL_DataTypes type : {Q51::kDataType, Q51::kAuxiliaryReadbacksType, Q51::kICReadbacksType})
      q51->AddSubscription({type, KEL_Rate100ms});
    KEL_Return added;
    // Both parts matter: the call can succeed and still carry an error status from the device.
    if (!q51->AddHostToUpdateList(&added) || added.Status != None) return nullptr;
    return q51;
  }

  // Destroyed in reverse order, so the device process ends before its directory is removed and the
  // namespace goes last.
  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::string description, hostDescription;
};

}  // namespace

TEST_F(Q51EndToEnd, ConfigurationsSamplesCalibrationAndSettingsAcrossARestart) {
  const rpctest::Bytes defaultConfiguration = rpctest::pyBytes(kDefaultConfiguration);
  // The pieces add up to 32 + 24 + 40 + 48 + 16 + 16 = 176. With '<' python adds no alignment, so
  // the 4x entries supply the padding, for example at 12 to bring the first double to offset 16.
  ASSERT_EQ(defaultConfiguration.size(), 176u);
  // HV jumpers 0x9: the negative 2000 V range.
  const rpctest::Bytes hardware = rpctest::pyBytes("struct.pack('<iifff', 0, -2000, 2e-7, 10, 10)");
  const rpctest::Bytes readbacks = rpctest::pyBytes("struct.pack('<fffIII', 10, 11, 0, 0, 1, 0)");

  ASSERT_TRUE(ns.within([&] {
    // Declared before the system and so destroyed after it, which keeps the observer alive while
    // the node may still post to it.
    Q51Seen seen;
    KELSystem system;
    Q51* q51 = Connect(system, seen);
    ASSERT_NE(q51, nullptr);

    // The device's start-up records, posted to the host.
    ASSERT_TRUE(eventually(
        [&] { return seen.count(seen.configurations) > 0 && seen.count(seen.hardware) > 0; }));
    EXPECT_EQ(rpctest::hex(Image(seen.last(seen.configurations), 176), 400),
              rpctest::hex(defaultConfiguration, 400));
    EXPECT_EQ(rpctest::hex(Image(seen.last(seen.hardware), 20)), rpctest::hex(hardware));

    // Samples: strip 22 from the cleared calibration, the peak at 33 or 34.
    EXPECT_EQ(q51->Initiate(), 0);
    // All three streams are awaited before Abort ends the acquisition that feeds them.
    ASSERT_TRUE(eventually([&] {
      return seen.count(seen.samples) >= 2 && seen.count(seen.readbacks) >= 1 &&
             seen.icReadbacks > 0;
    }));
    EXPECT_EQ(q51->Abort(), 0);
    {
      const Q51Data sample = seen.last(seen.samples);
      EXPECT_EQ(sample.current[22], 0.1234f);
      EXPECT_TRUE(sample.dataInt == 33 || sample.dataInt == 34) << sample.dataInt;
      EXPECT_EQ(sample.extra[0], static_cast<float>(sample.dataInt));
      EXPECT_EQ(sample.integrationTime, 250000);
      // dataInt is the index of the peak, so no channel may lie above the one it names.
      for (unsigned k = 0; k < 128; ++k)
        EXPECT_LE(sample.current[k], sample.current[sample.dataInt]) << k;
      // Taken only after last has returned, since last locks the same mutex.
      std::lock_guard<std::mutex> g(seen.lock);
      for (uint32_t length : seen.sampleLengths) EXPECT_EQ(length, 608u);
    }
    EXPECT_EQ(rpctest::hex(Image(seen.last(seen.readbacks), 24)), rpctest::hex(readbacks));

    // A calibration within the checks is saved; the same one again writes
    // nothing.
    Q51Calibrations calibration{};
    for (float& gain : calibration.channels[0].gain) gain = 1.0f;
    // The bits 0 and 1 cover the first two channels. The offset 77 in channel 1 is a marker that
    // is looked for again in the file, after Calibrate and after the restart.
    calibration.channels[0].valid[0] = 0x3;
    calibration.channels[0].offset[1] = 77;
    for (auto& e : calibration.hcc) e = {1, {1.0f}, {0.0f}};
    calibration.hvDac = {1, {1.0f}, {0.0f}};
    for (auto& e : calibration.hvAdc) e = {1, {1.0f}, {0.0f}};
    // Two entries here, so the leading word is 3, one bit for each; the single entries above have
    // 1.
    calibration.adc = {3, {1.0f, 1.0f}, {0.0f, 0.0f}};
    calibration.dac = {3, {1.0f, 1.0f}, {0.0f, 0.0f}};
    EXPECT_EQ(q51->SetCalibration(calibration), 0);
    // Read without waiting, so the save must be complete by the time the command returns. The
    // calibration starts at 36, after a 32-byte header and four bytes that begin with the marks.
    const rpctest::Bytes first = ReadFile(dir.path() / "mtd12");
    EXPECT_EQ(rpctest::Bytes(first.begin() + 36, first.begin() + 36 + 1164),
              Image(calibration, 1164));
    // The contents alone couldn't show a second write of the same bytes, so the modification time
    // is compared as well.
    const auto written = std::filesystem::last_write_time(dir.path() / "mtd12");
    EXPECT_EQ(q51->SetCalibration(calibration), 0);
    EXPECT_EQ(ReadFile(dir.path() / "mtd12"), first);
    EXPECT_EQ(std::filesystem::last_write_time(dir.path() / "mtd12"), written);

    // Calibrate(5): the device's new calibration follows as an update and
    // is saved.
    const size_t before = seen.count(seen.calibrations);
    EXPECT_EQ(q51->Calibrate(5), 0);
    ASSERT_TRUE(eventually([&] {
      return seen.count(seen.calibrations) > before &&
             seen.last(seen.calibrations).channels[0].offset[5] == -16000;
    }));
    EXPECT_EQ(seen.last(seen.calibrations).channels[0].gain[5], 1.6e-17f);
    // Calibrating channel 5 must leave the value set earlier for channel 1 as it was.
    EXPECT_EQ(seen.last(seen.calibrations).channels[0].offset[1], 77);
    // The update may arrive before the save is finished, so the file is polled until it has its
    // full 1384 bytes and differs from the first block.
    ASSERT_TRUE(eventually([&] {
      const rpctest::Bytes block = ReadFile(dir.path() / "mtd12");
      return block.size() == 1384 && block != first;
    }));
    // The block as python reads it: zlib's CRCs complemented, the marks, the
    // calibration.
    const std::string check =
        std::string(OSTRO_PYTHON) +
        " -c \"import struct, sys, zlib\n"
        "b = open(sys.argv[1], 'rb').read()\n"
        "w = struct.unpack('<8I', b[:32]); d = b[32:]\n"
        "assert w[3] == 1352 and w[4] == zlib.crc32(d) ^ 0xFFFFFFFF, w\n"
        "assert w[7] == zlib.crc32(b[:28]) ^ 0xFFFFFFFF, w\n"
        "assert d[0] == 0 and d[1] == 0\n"
        "assert struct.unpack('<i', d[4 + 528 + 20:4 + 528 + 24])[0] == -16000\n"
        "assert d[4 + 16 + 20:4 + 16 + 24] == struct.pack('<f', 1.6e-17)\n"
        "assert struct.unpack('<i', d[4 + 528 + 4:4 + 528 + 8])[0] == 77\n\" " +
        (dir.path() / "mtd12").string();
    // Zero only if python passes every assert. The block is 32 header bytes and 1352 of data, each
    // with its checksum. In the calibration the gains start at 16 and the offsets at 16 + 128 * 4
    // = 528, so channel 5 lies 20 bytes into each; the added 4 skips the bytes with the marks.
    EXPECT_EQ(std::system(check.c_str()), 0);

    // Interlock, dosimetry and beam enable reach the device, which has no
    // such commands.
    KEL_Return interlock, dosimetry, beam;
    // True means the device answered; its refusal is in the status.
    EXPECT_TRUE(q51->SendInterlockCommand(InterlockCommand{1, 33}, &interlock));
    EXPECT_EQ(interlock.Status, KEL_UndefinedHeader);
    EXPECT_TRUE(q51->SetDosimetry(Q51DosimetrySettings{1e-9, 1}, &dosimetry));
    EXPECT_EQ(dosimetry.Status, KEL_UndefinedHeader);
    EXPECT_TRUE(q51->SetBeamEnable(true, &beam));
    EXPECT_EQ(beam.Status, KEL_UndefinedHeader);

    // Buffered with stopCount 100: a buffer of 100 samples, no map uploads.
    Q51VariableConfiguration buffered = seen.last(seen.configurations);
    buffered.bufferedAcquisition = 1;
    buffered.stopCount = 100;
    EXPECT_EQ(q51->SetConfiguration(buffered), 0);
    // The device's printed line is the evidence for the buffer size, and it may appear after the
    // command has been answered.
    EXPECT_TRUE(eventually([&] { return DeviceSaid("Creating Q51 buffer of size 100"); }));
    KEL_Return map;
    RTMap rtmap{};
    ASSERT_TRUE(eventually([&] {
      // Cleared for each attempt, so a status from an earlier try can't end the wait. The call's
      // own result is ignored because a refusal is what the test waits for.
      map = KEL_Return();
      q51->UploadMap(rtmap, &map);
      return map.Status == KEL_NotYetSupported;
    })) << map.Status;
    EXPECT_EQ(map.Message, "Can not Upload Map in buffer mode.");
    system.StopSystem();
  }));

  // The device again: the saved calibration is back.
  StartDevice();
  ASSERT_TRUE(ns.within([&] {
    // A new observer starts empty, so the calibration awaited below can only come from the
    // restarted device.
    Q51Seen seen;
    KELSystem system;
    Q51* q51 = Connect(system, seen);
    ASSERT_NE(q51, nullptr);
    ASSERT_TRUE(eventually([&] { return seen.count(seen.calibrations) > 0; }));
    const Q51Calibrations restored = seen.last(seen.calibrations);
    // Channel 5 was set by Calibrate and channel 1 by SetCalibration, so together they show that
    // the last saved block came back whole, not the first.
    EXPECT_EQ(restored.channels[0].offset[5], -16000);
    EXPECT_EQ(restored.channels[0].gain[5], 1.6e-17f);
    EXPECT_EQ(restored.channels[0].offset[1], 77);
    system.StopSystem();
  }));
}

}  // namespace q51endtoendtest_cpp
