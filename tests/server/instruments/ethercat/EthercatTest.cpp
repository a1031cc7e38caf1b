// The EtherCAT bus test against a fake slave on the far end of a veth pair,
// each end in a network namespace of the test's own; and the frame decoder
// against well-formed and broken frames.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "FakeEtherCatSlave.h"
#include "NetNamespace.h"
#include "Thrown.h"
#include "XMLNode.h"
#include "instruments/ethercat/ecframe.h"
#include "instruments/ethercat/ecmaster.h"
#include "instruments/ethercat/ethercat.h"

namespace ethercattest_cpp {

namespace {

using namespace interpreter_X5;
using testsupport::eventually;
using testsupport::FakeEtherCatSlave;

// Everything the bus test prints, in one text.
class Console {
 public:
  // The sink keeps a bare pointer to this object, so the destructor has to take it away again. The
  // lock is needed because the master's thread prints while the test's thread polls the text.
  Console() {
    ethercat::console([this](const std::string& text) {
      std::lock_guard<std::mutex> guard(m_mutex);
      m_text += text;
    });
  }
  ~Console() { ethercat::console(nullptr); }
  std::string text() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_text;
  }
  size_t count(const std::string& piece) {
    const std::string all = text();
    size_t n = 0;
    for (size_t at = all.find(piece); at != std::string::npos; at = all.find(piece, at + 1)) ++n;
    return n;
  }
  bool has(const std::string& piece) { return count(piece) > 0; }
  void clear() {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_text.clear();
  }
  // The pieces appear in this order (others may lie between them).
  ::testing::AssertionResult inOrder(const std::vector<std::string>& pieces) {
    // Each piece is searched for after the end of the one before, so one occurrence cannot serve
    // two pieces, and a piece listed twice has to be printed twice.
    const std::string all = text();
    size_t at = 0;
    for (const std::string& piece : pieces) {
      const size_t found = all.find(piece, at);
      if (found == std::string::npos)
        return ::testing::AssertionFailure()
               << "missing, or out of order: \"" << piece << "\" in:\n"
               << all;
      at = found + piece.size();
    }
    return ::testing::AssertionSuccess();
  }

 private:
  std::mutex m_mutex;
  std::string m_text;
};

// Runs the real bus test on one end of a veth pair and the fake slave on the other. The slave is
// started before the master, because initialize looks for slaves as it runs; operational() then
// waits for the console to report the state, and finish() ends that phase. The test's thread
// follows the master's thread through the console text, m_done and the slave's own records.
class EthercatBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_pair = std::make_unique<VethPair>("10.49.0.");
    if (!m_pair->ok) GTEST_SKIP() << NetNamespace::unavailable();
    // So many rounds keep the operational phase going while a test watches it; finish() cuts it
    // short by setting 0.
    ethercat::operationalRounds(1000000);
  }
  void TearDown() override {
    // The rounds go to 0 first, or the join could wait for the rest of the million. The device and
    // the slave are released only after the join, since the thread may still use both. A skipped
    // test gets here too, with no thread and null pointers.
    ethercat::operationalRounds(0);
    if (m_master.joinable()) m_master.join();
    m_device.reset();
    m_slave.reset();
    ethercat::operationalRounds(500000);
  }

  void startSlave(FakeEtherCatSlave::Options options = {}) {
    m_slave = std::make_unique<FakeEtherCatSlave>(m_pair->right, "vr", options);
    ASSERT_TRUE(m_slave->ok());
  }
  // initialize on a thread of the master's namespace, as the server's
  // initializing thread would run it.
  void startMaster() {
    // Set before the thread starts, since the thread reads it. m_done turns true only once
    // initialize has returned, so whoever sees it true can count on the console text being
    // complete.
    m_device = std::make_shared<ethercat>("bus", "vl");
    m_master = m_pair->left.start([this] {
      m_device->initialize();
      m_done = true;
    });
  }
  bool operational() {
    return eventually([&] { return m_console.has("Operational state reached for all slaves.\n"); },
                      60);
  }
  // Ends the operational phase and waits for the test to finish.
  bool finish() {
    ethercat::operationalRounds(0);
    return eventually([&] { return m_done.load(); }, 60);
  }

  Console m_console;
  std::unique_ptr<VethPair> m_pair;
  std::unique_ptr<FakeEtherCatSlave> m_slave;
  std::shared_ptr<ethercat> m_device;
  std::thread m_master;
  std::atomic<bool> m_done{false};
};

TEST_F(EthercatBusTest, BringsTheSlaveToOperationalBlinksItsOutputAndReturnsItToInit) {
  startSlave();
  startMaster();
  ASSERT_TRUE(operational()) << m_console.text();
  // Enough whole periods of the blinking byte, as the slave saw it.
  ASSERT_TRUE(eventually([&] { return m_slave->outputRuns().size() >= 6; }, 60));
  // The closing lines and the return to INIT come after the operational phase, so they can be
  // checked only once the test has finished.
  ASSERT_TRUE(finish());
  EXPECT_TRUE(m_console.inOrder({
      "SOEM (Simple Open EtherCAT Master)\nSlaveinfo\n",
      "Starting simple test\n",
      "ec_init on vl succeeded.\n",
      "1 slaves found and configured.\n",
      "Slaves mapped, state to SAFE_OP.\n",
      "segments : 1 : 3 0 0 0\n",
      "Request operational state for all slaves\n",
      "Calculated workcounter 3\n",
      "Operational state reached for all slaves.\n",
      "\nRequest init state for all slaves\n",
      "End simple test, close socket\n",
      "End program\n",
  }));
  EXPECT_EQ(1, m_slave->alStatus(0));  // INIT

  // Read after finish(), when the master sends no more. With 6 runs the loop looks at runs 1 to 4:
  // each is 52 long, holds 0x00 or 0xFF, and differs from the run before it.
  const auto runs = m_slave->outputRuns();
  ASSERT_GE(runs.size(), 6u);
  // The first and last runs are cut by the start and the end of OPERATIONAL.
  for (size_t i = 1; i + 1 < runs.size(); ++i) {
    EXPECT_EQ(52, runs[i].second) << "run " << i;
    EXPECT_TRUE(runs[i].first == 0x00 || runs[i].first == 0xFF) << int(runs[i].first);
    EXPECT_NE(runs[i - 1].first, runs[i].first);
  }
}

struct Return {
  const char* name;
  bool powerCycled;
  std::vector<std::string> lines;  // after "lost"
};

TEST_F(EthercatBusTest, ASlaveThatDropsOutIsLostThenRecoveredOrFound) {
  const std::vector<Return> cases = {
      // Power lost: it comes back in INIT without its address, and is set
      // up again up to SAFE_OP ("reconfigured"; not said where a state
      // check of the reconfiguration outwaits its 500 us on a loaded
      // machine and the next round's state check finds SAFE_OP).
      {"power cycled",
       true,
       {"MESSAGE : slave 1 recovered\n",
        "WARNING : slave 1 is in SAFE_OP, change to OPERATIONAL.\n",
        "OK : all slaves resumed OPERATIONAL.\n"}},
      // Only the cable: it comes back as it was, seen first by the state
      // read ("found") or, when it returns in the middle of a check, by the
      // recovery ("recovered").
      {"cable", false, {"MESSAGE : slave 1 ", "OK : all slaves resumed OPERATIONAL.\n"}},
  };
  for (const Return& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case resets the fixture by hand and keeps the veth pair. The order matters: the old
    // thread is joined before the text is cleared, m_done has to be false again or finish() would
    // return at once, and the rounds are raised because TearDown leaves 500000.
    TearDown();
    m_console.clear();
    m_done = false;
    ethercat::operationalRounds(1000000);
    startSlave();
    startMaster();
    ASSERT_TRUE(operational()) << m_console.text();
    m_slave->present(0, false);
    // The slave may return only after its loss was reported; a short absence could otherwise pass
    // unnoticed by the master.
    ASSERT_TRUE(eventually([&] { return m_console.has("ERROR : slave 1 lost\n"); }, 60))
        << m_console.text();
    if (c.powerCycled) m_slave->powerCycle(0);
    m_slave->present(0, true);
    std::vector<std::string> expected = {"ERROR : slave 1 lost\n"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    // The list begins with the loss, so later messages count only if they follow it. "MESSAGE :
    // slave 1 " in the cable case fits both "found" and "recovered"; the sum below demands exactly
    // one of them.
    ASSERT_TRUE(eventually([&] { return bool(m_console.inOrder(expected)); }, 60))
        << m_console.inOrder(expected).message();
    EXPECT_EQ(1u, m_console.count("ERROR : slave 1 lost\n"));
    EXPECT_EQ(1u, m_console.count("MESSAGE : slave 1 found\n") +
                      m_console.count("MESSAGE : slave 1 recovered\n"));
    EXPECT_EQ(8, m_slave->alStatus(0));  // OPERATIONAL again
    // Outputs flow again once it is back.
    const size_t runs = m_slave->outputRuns().size();
    // Two runs more than before mean that the output byte has changed twice since, so it is
    // blinking again and not stuck at one value.
    EXPECT_TRUE(eventually([&] { return m_slave->outputRuns().size() > runs + 1; }, 60));
    ASSERT_TRUE(finish());
    EXPECT_TRUE(m_console.inOrder({"\nRequest init state for all slaves\n",
                                   "End simple test, close socket\n", "End program\n"}));
  }
}

TEST_F(EthercatBusTest, ASlaveThatRefusesOperationalIsReportedWithItsStateCodeAndText) {
  FakeEtherCatSlave::Options options;
  startSlave(options);
  // Set before the master starts, so that its first request for OPERATIONAL is already refused.
  // The state 0x14 printed below is SAFE_OP, 4, with the error bit 0x10 added.
  m_slave->refuseOperational(0, 0x001D);
  startMaster();
  // No finish() is needed: the operational phase is not entered, so the test has to end by itself.
  ASSERT_TRUE(eventually([&] { return m_done.load(); }, 120)) << m_console.text();
  EXPECT_TRUE(m_console.inOrder({
      "Calculated workcounter 3\n",
      "Not all slaves reached operational state.\n",
      "Slave 1 State=0x14 StatusCode=0x001d : Invalid output configuration\n",
      "\nRequest init state for all slaves\n",
      "End simple test, close socket\n",
      "End program\n",
  }));
  EXPECT_FALSE(m_console.has("Operational state reached"));
  EXPECT_EQ(1, m_slave->alStatus(0));
}

TEST_F(EthercatBusTest, NoSlaveOnTheBus) {
  startMaster();
  ASSERT_TRUE(eventually([&] { return m_done.load(); }, 60));
  EXPECT_TRUE(m_console.inOrder({"ec_init on vl succeeded.\n", "No slaves found!\n",
                                 "End simple test, close socket\n", "End program\n"}));
  EXPECT_FALSE(m_console.has("slaves found and configured"));
}

TEST_F(EthercatBusTest, AnAdapterThatCannotBeOpened) {
  m_device = std::make_shared<ethercat>("bus", "nosuchport0");
  // No thread is needed, since initialize gives up without a bus. It still returns true, so the
  // failure shows only in the text, which is compared whole.
  ASSERT_TRUE(m_pair->left.within([&] { EXPECT_TRUE(m_device->initialize()); }));
  EXPECT_EQ(
      "SOEM (Simple Open EtherCAT Master)\nSlaveinfo\nStarting simple test\n"
      "No socket connection on nosuchport0\nExcecute as root\nEnd program\n",
      m_console.text());
}

TEST(EthercatFactory, TheInterfaceAttributeIsRequired) {
  const XMLNode without = XMLNode::parseString("<ethercat name=\"bus\"/>");
  EXPECT_EQ("[EXCEPTION] Error creating ethercat : bus : interface attribute not defined",
            testsupport::thrownText([&] { ethercat::createethercat("bus", without); }));
  const XMLNode with = XMLNode::parseString("<ethercat name=\"bus\" interface=\"eth7\"/>");
  const ideviceptr device = ethercat::createethercat("bus", with);
  EXPECT_EQ(interpreterdevice::ETHERCAT, device->itype());
  EXPECT_EQ("bus", device->name());
  // Nothing to start or stop: the bus test lives in initialize.
  EXPECT_TRUE(device->start());
  EXPECT_TRUE(device->stop());
}

// --- frames -----------------------------------------------------------------

std::vector<uint8_t> twoDatagrams() {
  // The datagrams take 10 + 3 + 2 = 15 and 10 + 5 + 2 = 17 bytes. With 14 bytes of Ethernet header
  // and 2 of EtherCAT header that makes 48, and padding brings the frame up to MIN_FRAME.
  ecat::frameBuilder b;
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_TRUE(b.add(ecat::FPRD, 7, ecat::stationAddress(0x1001, 0x0130), data, 3));
  EXPECT_TRUE(b.add(ecat::LRW, 7, 0x10, nullptr, 5));
  return b.finish();
}

TEST(EthercatFrame, ABuiltFrameDecodesToItsDatagrams) {
  const std::vector<uint8_t> frame = twoDatagrams();
  EXPECT_EQ(ecat::MIN_FRAME, frame.size());
  std::vector<ecat::datagram> out;
  ASSERT_TRUE(ecat::decodeFrame(frame.data(), frame.size(), out));
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(ecat::FPRD, out[0].command);
  EXPECT_EQ(7, out[0].index);
  // The register sits in the upper 16 bits and the station in the lower: 0x0130 and 0x1001 give
  // 0x01301001.
  EXPECT_EQ(0x01301001u, out[0].address);
  EXPECT_EQ(3, out[0].length);
  EXPECT_EQ(3, out[0].data[2]);
  EXPECT_EQ(ecat::LRW, out[1].command);
  EXPECT_EQ(0x10u, out[1].address);
  EXPECT_EQ(5, out[1].length);
  EXPECT_EQ(0, out[1].wkc);
}

TEST(EthercatFrame, AFrameThatDoesNotHoldWhatItDeclaresIsDropped) {
  // First datagram at 16: header 10 + 3 data + 2 wkc; second at 31.
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  // Byte 13 ends the EtherType; bytes 14 and 15 hold the length, here 15 + 17 = 32, and the frame
  // type in the top four bits. Cut to 40, the frame has 24 bytes for the 32 declared. Byte 6 of a
  // datagram is the low byte of its length, so 0x40 claims 64; the top bit of byte 7 announces
  // another datagram. Adding 2 to byte 14 declares 34 bytes where the datagrams fill 32.
  const std::vector<Case> cases = {
      {"another EtherType", [](std::vector<uint8_t>& f) { f[13] = 0x00; }},
      {"not a command frame", [](std::vector<uint8_t>& f) { f[15] = (f[15] & 0x0F) | 0x50; }},
      {"length beyond the frame", [](std::vector<uint8_t>& f) { f.resize(40); }},
      {"datagram longer than the frame says", [](std::vector<uint8_t>& f) { f[16 + 6] = 0x40; }},
      {"a further datagram announced but absent",
       [](std::vector<uint8_t>& f) { f[31 + 7] |= 0x80; }},
      {"bytes no datagram accounts for", [](std::vector<uint8_t>& f) { f[14] += 2; }},
      {"no datagram at all",
       [](std::vector<uint8_t>& f) {
         f[14] = 0;
         f[15] = 0x10;
       }},
      {"shorter than the headers", [](std::vector<uint8_t>& f) { f.resize(15); }},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> frame = twoDatagrams();
    c.spoil(frame);
    // Starts with one entry, so the check for empty proves that dropping a frame also clears what
    // the caller passed in.
    std::vector<ecat::datagram> out(1);
    EXPECT_FALSE(ecat::decodeFrame(frame.data(), frame.size(), out)) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
}

TEST(EthercatFrame, ADatagramThatDoesNotFitIsRefused) {
  ecat::frameBuilder b;
  // One byte too many is refused and has to leave the builder as it was, or the largest datagram
  // would not fit next. That one fills the frame, where even a datagram without data lacks room
  // for its header and working counter.
  EXPECT_FALSE(b.add(ecat::LRW, 0, 0, nullptr, ecat::MAX_DATAGRAM_DATA + 1));
  EXPECT_TRUE(b.add(ecat::LRW, 0, 0, nullptr, ecat::MAX_DATAGRAM_DATA));
  EXPECT_EQ(ecat::MAX_FRAME, b.finish().size());
  EXPECT_FALSE(b.add(ecat::NOP, 0, 0, nullptr, 0));
}

TEST(EthercatStatusCodes, StandardTexts) {
  EXPECT_STREQ("No error", ecat::ec_ALstatuscode2string(0x0000));
  EXPECT_STREQ("Invalid requested state change", ecat::ec_ALstatuscode2string(0x0011));
  EXPECT_STREQ("Sync manager watchdog", ecat::ec_ALstatuscode2string(0x001B));
  EXPECT_STREQ("Unknown", ecat::ec_ALstatuscode2string(0x7777));
}

}  // namespace

}  // namespace ethercattest_cpp
