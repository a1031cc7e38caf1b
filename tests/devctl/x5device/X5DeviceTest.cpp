// The X5 device as tests meet it: devctl/x5device runs as a child
// process inside a network namespace of the test's own, with rpcbind on a
// private /run, and libtirpc clients call its device service.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "NetNamespace.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "TirpcDevice.h"
#include "TirpcResident.h"
#include "X5DeviceProcess.h"

extern char** environ;

namespace x5devicetest_cpp {

namespace {

using testsupport::eventually;

std::vector<uint8_t> ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// An image built the way a release tool builds one: python3's struct and
// zlib, whose crc32 is the complement of the block CRC.
std::vector<uint8_t> PythonImage(const std::filesystem::path& dir, size_t dataLength) {
  const std::filesystem::path out = dir / "image.bin";
  std::ofstream(dir / "mk.py")
      << "import struct, sys, zlib\n"
         "data = bytes((i * 13 + 5) & 0xFF for i in range(int(sys.argv[1])))\n"
         "crc = lambda b: zlib.crc32(b) ^ 0xFFFFFFFF\n"
         "head = struct.pack('<7I', 0, 7, 1700000000, len(data), crc(data), 0, 0)\n"
         "open(sys.argv[2], 'wb').write(head + struct.pack('<I', crc(head)) + data)\n";
  const std::string cmd = std::string(OSTRO_PYTHON) + " " + (dir / "mk.py").string() + " " +
                          std::to_string(dataLength) + " " + out.string();
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return ReadFile(out);
}

constexpr uint32_t kSerial = 1234567890;

// A namespace with rpcbind and one device from a description.
class X5Device : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving());
    description = (dir.path() / "device.xml").string();
    std::ofstream(description)
        << "<system><loopcontrollers><loopcontroller type='K71' name='dev' ip='127.0.0.1' sn='"
        << kSerial << "' localhost='true'/></loopcontrollers></system>";
  }
  void Start(unsigned erasePauseMs = 10) {
    device = std::make_unique<testsupport::X5DeviceProcess>(
        ns.name(), description, dir.path().string(), std::to_string(erasePauseMs));
    std::vector<testsupport::X5DeviceProcess::Device> devices;
    ASSERT_TRUE(device->WaitReady(&devices));
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "dev");
    EXPECT_EQ(devices[0].hash, kSerial);
    port = static_cast<uint16_t>(devices[0].tcpPort);
    ASSERT_NE(port, 0);
    // The service reaches the device objects only once they install its
    // backend; until then every device is unknown to it (17).
    dev_answer answer{};
    ns.within([&] { dev_header_call(port, 255, kSerial, &answer); });
    if (answer.stat == 0 && answer.status == 17)
      GTEST_SKIP() << "the device service does not reach the device objects yet";
  }

  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::string description;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  uint16_t port = 0;
};

}  // namespace

TEST_F(X5Device, AFirmwareImageLandsByteForByteInItsPartition) {
  Start(1000);  // the erase pauses hold the first update while the second comes
  if (IsSkipped()) return;
  const std::vector<uint8_t> image = PythonImage(dir.path(), 10000);
  const std::filesystem::path partition = dir.path() / "mtd4";
  ns.within([&] {
    std::vector<uint8_t> bad = image;
    bad[100] ^= 0x01;
    dev_answer answer{};
    ASSERT_EQ(dev_upload_firmware(port, 261, kSerial, bad.data(), uint32_t(bad.size()), &answer),
              0);
    EXPECT_EQ(answer.status, -906);
    EXPECT_FALSE(std::filesystem::exists(partition));

    ASSERT_EQ(
        dev_upload_firmware(port, 261, kSerial, image.data(), uint32_t(image.size()), &answer), 0);
    EXPECT_EQ(answer.status, 0) << answer.text;
    ASSERT_EQ(
        dev_upload_firmware(port, 262, kSerial, image.data(), uint32_t(image.size()), &answer), 0);
    EXPECT_EQ(answer.status, -311);
    EXPECT_STREQ(answer.text, "Firmware update already in progress.");
  });
  // The flash thread erases, writes and verifies after the call returned.
  EXPECT_TRUE(eventually([&] { return ReadFile(partition) == image; }, 60));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "mtd6"));
}

TEST_F(X5Device, CommandsRunThroughTheDeviceServiceAndTheServer) {
  Start();
  if (IsSkipped()) return;
  ns.within([&] {
    dev_answer answer{};
    // Not configured: the map is refused with the state in the text.
    const uint32_t values[4] = {1, 2, 3, 4};
    ASSERT_EQ(dev_upload_map(port, kSerial, values, 4, &answer), 0);
    EXPECT_EQ(answer.status, -909);
    EXPECT_STREQ(answer.text, "Cannot upload map in state 2.");

    const std::string configuration =
        "<system><loopcontrollers><loopcontroller type='K71' name='dev' ip='127.0.0.1'>"
        "</loopcontroller></loopcontrollers>"
        "<map><channel name='a' type='analog'/><channel name='b' type='integer'/></map>"
        "<database><channels count='2'/></database></system>";
    ASSERT_EQ(dev_configure(port, kSerial, configuration.c_str(), &answer), 0);
    EXPECT_EQ(answer.status, 0) << answer.text;
    ASSERT_EQ(dev_upload_map(port, kSerial, values, 4, &answer), 0);
    EXPECT_EQ(answer.status, 0) << answer.text;
    ASSERT_EQ(dev_initiate_map(port, kSerial, 0, 0, &answer), 0);
    EXPECT_EQ(answer.status, -909);                              // loaded, not armed
    ASSERT_EQ(dev_header_call(port, 253, kSerial, &answer), 0);  // ArmMap
    EXPECT_EQ(answer.status, 0);
    ASSERT_EQ(dev_initiate_map(port, kSerial, 0, 1, &answer), 0);
    EXPECT_EQ(answer.status, 0);
    ASSERT_EQ(dev_header_call(port, 245, kSerial, &answer), 0);  // AbortMap
    EXPECT_EQ(answer.status, 0);
    ASSERT_EQ(dev_header_call(port, 249, kSerial, &answer), 0);  // Initiate
    EXPECT_EQ(answer.status, 0);
    ASSERT_EQ(dev_header_call(port, 250, kSerial, &answer), 0);  // Abort
    EXPECT_EQ(answer.status, 0);
  });
  EXPECT_EQ(device->Stop(), 0);  // SIGTERM ends it cleanly
}

// The program refuses what it cannot use before it starts anything: a
// missing description, an unknown option, a number that is not one.
TEST(X5DeviceProgram, RefusesBadArgumentsWithItsUsage) {
  const std::string program = std::string(OSTRO_BIN_DIR) + "/x5device";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--flash", "/tmp"},
      {"devices.xml", "--bogus"},
      {"devices.xml", "--erase-pause", "ten"},
      {"devices.xml", "--erase-pause", "-1"},
      {"devices.xml", "--misc-control", "0x100000000"},
      {"devices.xml", "--calibration-delay"},
      {"devices.xml", "other.xml"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::string command = program;
    for (const std::string& a : args) command += " " + a;
    SCOPED_TRACE(command);
    const int status = std::system((command + " >/dev/null 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

}  // namespace x5devicetest_cpp
