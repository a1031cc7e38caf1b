// A host-side K93 node against devctl/x5device serving a K93 as this
// device on emulated registers (a chosen control word, NVRAM and identity
// stand-in files built with python3), inside a network namespace of the
// test's own with its own rpcbind: the hardware configuration the endpoint
// took from the registers reaches the host as type 113, the NVRAM travels
// through program 20000006, and the identity block is rewritten for the
// device.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "K93.h"
#include "KELNvram.h"
#include "KELSystem.h"
#include "NetNamespace.h"
#include "Rpcbind.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"

namespace k93endpointendtoendtest_cpp {

using Bytes = std::vector<uint8_t>;
using testsupport::eventually;

namespace {

Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Samples for time slices 7 and 9, then a pattern; an identity block of
// another controller.
const char* kFilesScript = R"(import struct, sys, zlib
def rec(ts, words):
    payload = list(words) + [sum(words) & 0xFFFFFFFF]
    return (struct.pack('<IIiI', 1, 2, ts, 4 * len(payload)) +
            struct.pack('<%dI' % len(payload), *payload))
nvram = bytearray(rec(7, [1, 2, 3]) + rec(9, [4, 5, 6, 7, 8]))
nvram += bytes((i * 11) & 0xFF for i in range(131072 - len(nvram)))
open(sys.argv[1] + '/nvram', 'wb').write(nvram)
crc = lambda b: zlib.crc32(b) ^ 0xFFFFFFFF
data = b'1234567890'.ljust(12, b'\0') + b'9999999999'.ljust(12, b'\0') + bytes(40)
head = struct.pack('<7I', 0, 7, 1700000000, len(data), crc(data), 0, 0)
open(sys.argv[1] + '/identity', 'wb').write(head + struct.pack('<I', crc(head)) + data)
)";

constexpr uint32_t kMiscControl = 0xABCDEF5A;
const char* const kDevice =
    "<loopcontroller type='K93' name='k93' ip='127.0.0.1' sn='0000005001'%s/>";

std::string Device(const char* extra) {
  char text[256];
  std::snprintf(text, sizeof text, kDevice, extra);
  return text;
}

class HardwareSeen : public K93Application {
 public:
  std::atomic<uint32_t> word{0};
  std::atomic<int> count{0};

 protected:
  bool ProcessHardwareConfiguration(K93HardwareConfiguration* configuration) override {
    word = configuration->word;
    ++count;
    return true;
  }
};

class K93EndpointEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    std::ofstream(dir.path() / "mk.py") << kFilesScript;
    ASSERT_EQ(std::system((std::string(OSTRO_PYTHON) + " " + (dir.path() / "mk.py").string() + " " +
                           dir.path().string())
                              .c_str()),
              0);
    nvramBefore = ReadFile(dir.path() / "nvram");
    ASSERT_EQ(nvramBefore.size(), nvram::NVRAM_SIZE);

    ASSERT_TRUE(ns.exec("ip link set lo up"));
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving());
    const std::string description = (dir.path() / "device.xml").string();
    std::ofstream(description) << "<system><loopcontrollers>" << Device(" localhost='true'")
                               << "</loopcontrollers></system>";
    device = std::make_unique<testsupport::X5DeviceProcess>(
        ns.name(), description, dir.path().string(), "10",
        std::vector<std::string>{"--misc-control", std::to_string(kMiscControl)});
    std::vector<testsupport::X5DeviceProcess::Device> devices;
    ASSERT_TRUE(device->WaitReady(&devices));
    ASSERT_EQ(devices.size(), 1u);
    hostDescription = (dir.path() / "host.xml").string();
    std::ofstream(hostDescription)
        << "<system><hosts><host ip='127.0.0.1' name='host' localhost='true'/></hosts>"
           "<loopcontrollers>"
        << Device("") << "</loopcontrollers></system>";
  }

  void Host(const std::function<void(K93&)>& body) {
    ASSERT_TRUE(ns.within([&] {
      KELSystem system;
      ASSERT_TRUE(system.LoadSystem(hostDescription.c_str()));
      auto* k93 = dynamic_cast<K93*>(system.GetHardware("k93"));
      ASSERT_NE(k93, nullptr);
      k93->setApplicationSubscriber(&seen);
      ASSERT_TRUE(system.StartSystem());
      ASSERT_TRUE(eventually([&] { return k93->isConnected(); }));
      body(*k93);
      system.StopSystem();
    }));
  }

  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::string hostDescription;
  Bytes nvramBefore;
  HardwareSeen seen;
};

}  // namespace

TEST_F(K93EndpointEndToEnd, TheRegistersReachTheHost) {
  Host([&](K93& k93) {
    k93.AddSubscription({K93::kHardwareConfigurationType, KEL_Rate100ms});
    KEL_Return added;
    EXPECT_TRUE(k93.AddHostToUpdateList(&added)) << added.Message;
    EXPECT_EQ(added.Status, 0) << added.Message;
    EXPECT_TRUE(eventually([&] { return seen.count > 0; }));
    EXPECT_EQ(seen.word.load(), kMiscControl & 0x00FF000Fu);

    // The whole NVRAM, then the sample the recovery found (the later one).
    Bytes all(nvram::NVRAM_SIZE);
    KELNVRAMBuffer allBuffer{nvram::NVRAM_SIZE, all.data()};
    KEL_Return readAll;
    readAll.Data = &allBuffer;
    ASSERT_TRUE(k93.ReadNVRAMAll(&readAll)) << readAll.Status << " " << readAll.Message;
    EXPECT_EQ(readAll.Status, None);
    EXPECT_EQ(allBuffer.size, nvram::NVRAM_SIZE);
    EXPECT_EQ(all, nvramBefore);

    Bytes sample(64, 0xEE);
    KELNVRAMBuffer sampleBuffer{64, sample.data()};
    KEL_Return readSample;
    readSample.Data = &sampleBuffer;
    ASSERT_TRUE(k93.ReadNVRAMSample(&readSample)) << readSample.Status;
    ASSERT_EQ(sampleBuffer.size, 40u);
    EXPECT_EQ(Bytes(sample.begin(), sample.begin() + 40),
              Bytes(nvramBefore.begin() + 32, nvramBefore.begin() + 72));

    // An interlock command the simulator does not know: answered, and the
    // device is left free for the next one.
    for (int i = 0; i < 2; ++i) {
      KEL_Return interlock;
      EXPECT_TRUE(k93.SendInterlockCommand(InterlockCommand{0, 33}, &interlock));
      EXPECT_EQ(interlock.Status, KEL_UndefinedHeader);
      EXPECT_EQ(interlock.Message, "ERROR: Command does not exist.");
    }

    KEL_Return cleared;
    ASSERT_TRUE(k93.ClearNVRAM(&cleared));
    EXPECT_EQ(cleared.Status, None) << cleared.Message;
    EXPECT_EQ(ReadFile(dir.path() / "nvram"), Bytes(nvram::NVRAM_SIZE, 0));
    sampleBuffer.size = 64;
    KEL_Return none;
    none.Data = &sampleBuffer;
    EXPECT_FALSE(k93.ReadNVRAMSample(&none));
    EXPECT_EQ(none.Status, KEL_DataNotCollected);
  });
  // The identity block now names this controller.
  const Bytes identity = ReadFile(dir.path() / "identity");
  ASSERT_EQ(identity.size(), 96u);
  EXPECT_EQ(std::string(identity.begin() + 44, identity.begin() + 54), "0000005001");
}

// The device program tells a K93's identity block changed only where it
// named another controller: a board first seen (an empty flash folder) and
// one whose block the last start wrote start without the line.
TEST(K93IdentityAtStart, TheProgramSaysTheBoardChangedOnlyWhenItsBlockNamedAnother) {
  NetNamespace ns;
  if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
  ASSERT_TRUE(ns.exec("ip link set lo up"));
  Rpcbind rpcbind(ns);
  ASSERT_TRUE(rpcbind.serving());
  testsupport::TempDir dir;
  const std::string description = (dir.path() / "device.xml").string();
  std::ofstream(description) << "<system><loopcontrollers>" << Device(" localhost='true'")
                             << "</loopcontrollers></system>";
  const std::filesystem::path flash = dir.path() / "flash";
  std::filesystem::create_directories(flash);
  const auto changedLines = [&] {
    testsupport::X5DeviceProcess device(ns.name(), description, flash.string());
    std::vector<testsupport::X5DeviceProcess::Device> devices;
    EXPECT_TRUE(device.WaitReady(&devices)) << device.Tail();
    std::vector<std::string> changed;
    for (const std::string& line : device.Lines())
      if (line.find("K6 changed") != std::string::npos) changed.push_back(line);
    return changed;
  };
  EXPECT_TRUE(changedLines().empty()) << "first seen";
  EXPECT_TRUE(changedLines().empty()) << "its own block, written by the last start";
  std::ofstream(dir.path() / "mk.py") << kFilesScript;
  ASSERT_EQ(std::system((std::string(OSTRO_PYTHON) + " " + (dir.path() / "mk.py").string() + " " +
                         flash.string())
                            .c_str()),
            0);
  const std::vector<std::string> changed = changedLines();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_NE(changed[0].find("k93: K6 changed. Old SN: 9999999999. New SN: 0000005001."),
            std::string::npos)
      << changed[0];
}

}  // namespace k93endpointendtoendtest_cpp
