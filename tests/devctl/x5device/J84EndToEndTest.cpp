// A host-side J84 node against devctl/x5device serving a J84 as this
// device with its simulator, inside a network namespace of the test's own
// with its own rpcbind: commands travel over program 20000005 version 2 to
// the device's endpoint and simulator, the echoed configuration and the
// readbacks of the status message come back to the host's observer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "J84.h"
#include "J84Program.h"
#include "KELSystem.h"
#include "NetNamespace.h"
#include "Rpcbind.h"
#include "RpcTestSupport.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"

namespace j84endtoendtest_cpp {

using testsupport::eventually;

namespace {

// Left open on purpose: SetUp closes the element with " localhost='true'/>" in the device's file
// and with "/>" in the host's, so both sides name the same controller by the same type, address
// and serial number.
const char kDevice[] = "<loopcontroller type='J84' name='j84' ip='127.0.0.1' sn='0000006001'";

// Guards g_seen, which the node's threads append to while the test polls it. The log is global
// because Callback is a plain function and can't carry a pointer to the fixture.
std::mutex g_mutex;
std::vector<std::string> g_seen;
void Seen(const std::string& what) {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_seen.push_back(what);
}
// Returns a copy, so a caller can compare the whole list without holding the lock against further
// entries.
std::vector<std::string> SeenSoFar() {
  std::lock_guard<std::mutex> guard(g_mutex);
  return g_seen;
}
void Callback(KEL_Return r) { Seen("callback " + std::to_string(r.Status)); }

// What the host's observer got: the last configuration's bytes, the last
// readbacks.
class J84Seen : public J84Application {
 public:
  // Logs first and then hands the record on, so the base class's own handling still takes place.
  bool ProcessSingleUpdate(const KEL_Return* r) override {
    Seen("single " + std::to_string(r->Status));
    return J84Application::ProcessSingleUpdate(r);
  }
  // Keeps the record as raw memory, sizeof *c bytes, so that one comparison with kNormalised
  // covers every field at once. Each new configuration replaces the one before.
  bool ProcessVariableConfiguration(J84VariableConfiguration* c) override {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto* bytes = reinterpret_cast<const uint8_t*>(c);
    m_configuration.assign(bytes, bytes + sizeof *c);
    return true;
  }
  bool ProcessAuxiliaryReadbacks(J84AuxiliaryReadbacks* r) override {
    std::lock_guard<std::mutex> guard(m_lock);
    m_readbacks = *r;
    ++m_readbackCount;
    return true;
  }
  std::vector<uint8_t> configuration() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_configuration;
  }
  // Copies the record and its count under one lock, so the two belong together even if another
  // update arrives meanwhile. Before the first update the record is all zeros and the count 0.
  J84AuxiliaryReadbacks readbacks(int* count) {
    std::lock_guard<std::mutex> guard(m_lock);
    *count = m_readbackCount;
    return m_readbacks;
  }

 private:
  std::mutex m_lock;
  std::vector<uint8_t> m_configuration;
  J84AuxiliaryReadbacks m_readbacks{};
  int m_readbackCount = 0;
};

class J84EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, and gtest then leaves out the test body, so nothing below
    // runs without a namespace.
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    // Has to be serving before the device starts, since RPC programs are registered and looked up
    // through it.
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving());
    const std::string description = (dir.path() / "device.xml").string();
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before the device process opens it.
    std::ofstream(description) << "<system><loopcontrollers>" << kDevice
                               << " localhost='true'/></loopcontrollers></system>";
    device =
        std::make_unique<testsupport::X5DeviceProcess>(ns.name(), description, dir.path().string());
    std::vector<testsupport::X5DeviceProcess::Device> devices;
    ASSERT_TRUE(device->WaitReady(&devices));
    ASSERT_EQ(devices.size(), 1u);
    hostDescription = (dir.path() / "host.xml").string();
    // The localhost mark changes sides: here it is on the host entry and not on the controller, so
    // this process acts as the host and reaches the J84 as a remote node.
    std::ofstream(hostDescription)
        << "<system><hosts><host ip='127.0.0.1' name='host' localhost='true'/></hosts>"
           "<loopcontrollers>"
        << kDevice << "/></loopcontrollers></system>";
    // The log outlives any one fixture, and the test compares it as a whole, so entries from an
    // earlier test must go.
    std::lock_guard<std::mutex> guard(g_mutex);
    g_seen.clear();
  }

  // The host side, on a thread inside the namespace.
  void Host(const std::function<void(J84&)>& body) {
    // A failed ASSERT inside the lambda leaves only the lambda. One that fails inside body returns
    // to this function, so StopSystem still runs.
    ASSERT_TRUE(ns.within([&] {
      KELSystem system;
      ASSERT_TRUE(system.LoadSystem(hostDescription.c_str()));
      auto* j84 = dynamic_cast<J84*>(system.GetHardware("j84"));
      ASSERT_NE(j84, nullptr);
      // Set before StartSystem, so no update can arrive without an observer. The observer belongs
      // to the fixture and outlives the system, which is local to the lambda.
      j84->setApplicationSubscriber(&seen);
      ASSERT_TRUE(system.StartSystem());
      // The connection comes up in the background after StartSystem, so commands have to wait for
      // it.
      ASSERT_TRUE(eventually([&] { return j84->isConnected(); }));
      body(*j84);
      system.StopSystem();
    }));
  }

  // Members are destroyed in reverse order: the device process goes before the directory it uses,
  // then rpcbind, and the namespace they ran in last.
  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::string hostDescription;
  J84Seen seen;
};

// Mode 4 with an external start: the pause and stop sources, the burst and
// the accumulation are normalised before the configuration leaves the host.
J84VariableConfiguration Mode4() {
  // Zeroes the record first, so a field not set below has a known value in the byte comparison.
  J84VariableConfiguration c{};
  c.period = {1, 500000000};
  const float low[4] = {0.1f, -0.1f, 0.2f, -0.2f}, high[4] = {0.4f, -0.4f, 0.5f, -0.5f};
  const float volts[4] = {100, -200, 300, -400}, out[4] = {1.5f, -2.5f, 0, 5};
  for (int i = 0; i < 4; ++i) {
    c.discriminatorLow[i] = low[i];
    c.discriminatorHigh[i] = high[i];
    // Gives 1, 0, 1, 0 for i = 0 to 3.
    c.hvEnable[i] = (i + 1) & 1;
    c.hvVolts[i] = volts[i];
    c.analogOut[i] = out[i];
  }
  c.deadTime = 30;
  c.triggerMode = J84::ExternalStartHold;
  c.startSource = 1;
  // These two go in as 1 and 2 and are expected back as 0 and 0, the fourth and fifth of the six
  // integers after the discriminators in kNormalised. The start source keeps its 1.
  c.pauseSource = 1;
  c.stopSource = 2;
  c.triggerPolarity = 1;
  c.bufferSize = 1000;
  // Goes in as 10 and is expected back as 1, while the buffer size before it stays 1000.
  c.burstCount = 10;
  c.sweep = {{2, 3}, 0.5f, 1.0f, 2.0f};
  // Goes in as 3 and is expected back as 0, just ahead of the extra words 7, 8, 9.
  c.accumulate = 3;
  c.extra[0] = 7;
  c.extra[1] = 8;
  c.extra[2] = 9;
  return c;
}

// The normalised record's memory image.
const char kNormalised[] =
    "struct.pack('<2i4f4f6i2I2i3f4i4f4fi3I', 1, 500000000, 0.1, -0.1, 0.2, -0.2, 0.4, -0.4, "
    "0.5, -0.5, 30, 4, 1, 0, 0, 1, 1000, 1, 2, 3, 0.5, 1.0, 2.0, 1, 0, 1, 0, 100, -200, 300, "
    "-400, 1.5, -2.5, 0, 5, 0, 7, 8, 9)";

}  // namespace

TEST_F(J84EndToEnd, CommandsEchoesAndReadbacks) {
  const rpctest::Bytes normalised = rpctest::pyBytes(kNormalised);
  // The format string packs 39 fields of four bytes each, 39 * 4 = 156, with no padding between
  // them.
  ASSERT_EQ(normalised.size(), 156u);
  Host([&](J84& j84) {
    j84.AddSubscription({J84::kVariableConfigurationType, KEL_Rate100ms});
    j84.AddSubscription({J84::kAuxiliaryReadbacksType, KEL_Rate100ms});
    KEL_Return added;
    ASSERT_TRUE(j84.AddHostToUpdateList(&added)) << added.Message;
    ASSERT_EQ(added.Status, 0) << added.Message;

    // The program's version, without a header.
    {
      // The client handle is shared with the node and carries one call at a time, so the lock is
      // held from fetching it until the result is freed. The block ends before the next command is
      // sent.
      std::lock_guard<std::recursive_mutex> guard(j84.rpcMutex());
      ASSERT_NE(j84.modelClient(), nullptr);
      KEL_RPC::CLIENT* handle = j84.modelClient()->client();
      RPCResult version;
      ASSERT_EQ(KEL_RPC::j84_version_2(&version, handle), KEL_RPC::RPC_SUCCESS);
      EXPECT_STREQ(version.message, "0.0.2.1");
      // Frees what decoding allocated for the result, the message text included, so it must follow
      // the comparison above.
      KEL_RPC::clnt_freeres(handle, KEL_RPC::kRPCResultRoutine, &version);
    }

    KEL_Return configured;
    ASSERT_TRUE(j84.SetConfiguration(Mode4(), &configured)) << configured.Message;
    EXPECT_EQ(configured.Status, 0) << configured.Message;
    // The answer to the command and the echoed configuration travel separately, so a status of 0
    // doesn't mean the echo has arrived.
    ASSERT_TRUE(eventually([&] { return !seen.configuration().empty(); }));
    EXPECT_EQ(rpctest::hex(seen.configuration(), 200), rpctest::hex(normalised, 200));

    // The call's own result and the status are checked apart: a command the device answers with an
    // error still returns true.
    struct Case {
      const char* what;
      std::function<bool(KEL_Return*)> call;
      int status;
      const char* message;
    } cases[] = {
        {"save", [&](KEL_Return* r) { return j84.SaveConfiguration(r); }, 0, ""},
        {"clear calibration", [&](KEL_Return* r) { return j84.ClearCalibration(r); }, 0, ""},
        {"encoder",
         [&](KEL_Return* r) {
           return j84.SetEncoderConfiguration({1000, 1, 0, 1, 0}, r);
         },
         -113, "ERROR: Command does not exist."},
        {"encoder refused at the host",
         [&](KEL_Return* r) {
           // Negated because a command refused at the host returns false, which lets the loop
           // expect true in every case. A maximum of 65536 is refused, while the 1000 above goes
           // out to the device.
           return !j84.SetEncoderConfiguration({65536, 1, 0, 1, 0}, r);
         },
         -224, "Invalid max encoder value."},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      KEL_Return r;
      EXPECT_TRUE(c.call(&r));
      EXPECT_EQ(r.Status, c.status);
      EXPECT_EQ(r.Message, c.message);
    }
    EXPECT_EQ(j84.SaveConfiguration(), 0);
    EXPECT_EQ(j84.ClearCalibration(), 0);

    // Queued: completes once, the callback before the subscriber.
    ASSERT_TRUE(j84.SaveConfiguration(KEL_PriorityNormal, &Callback));
    // The exact comparison below also shows that none of the synchronous commands above left an
    // entry in the log.
    ASSERT_TRUE(eventually([&] { return SeenSoFar().size() >= 2; }));
    EXPECT_EQ(SeenSoFar(), (std::vector<std::string>{"callback 0", "single 0"}));

    // Running, the device's status messages bring the readbacks.
    ASSERT_EQ(j84.Initiate(), 0);
    // The observer's record starts as zeros, so 3.0 can only come from a record the device sent.
    ASSERT_TRUE(eventually([&] {
      int count = 0;
      return seen.readbacks(&count).hvVoltage[0] == 3.0f;
    }));
    int count = 0;
    const J84AuxiliaryReadbacks readbacks = seen.readbacks(&count);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(readbacks.hvVoltage[i], 3.0f);
      EXPECT_EQ(readbacks.extraReadbacks[i], static_cast<float>(i));
    }
    EXPECT_EQ(readbacks.extraWord, 2);
    EXPECT_EQ(j84.Abort(), 0);
  });
}

}  // namespace j84endtoendtest_cpp
