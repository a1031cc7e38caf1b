// The device-resident server of a networked device, in process: the device
// runs as this device without its network service (comms start offline), so
// the commands go through the device's own messaging, the server and its
// reply handler, as the device service would run them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELDeviceX5_Server.h"
#include "KELFlash.h"
#include "KELLoop9Bit.h"
#include "KELLoopMessage.h"
#include "KELRPCHost.h"
#include "KELSystem.h"
#include "Peers.h"
#include "PlainBoard.h"
#include "TempDir.h"
#include "XMLNode.h"

namespace deviceservertest_cpp {

namespace {

using testsupport::eventually;

// Network comms are stubbed: both comms overrides report success and open nothing, so StartUp and
// Shutdown run their course without a socket. The using-declarations and small setters open up
// protected parts of the base, so a test can force conditions it could not easily bring about from
// outside.
class ResidentDevice : public KELDeviceX5 {
 public:
  explicit ResidentDevice(const char* name = "dev", KELSystem* system = nullptr)
      : KELDeviceX5("127.0.0.1", name, KEL_K71, 2, nullptr, system) {
    // Done in the constructor, so the mark is in place before any test can call StartUp.
    setThisDevice(true);
  }
  // Shut down here and not left to the base: once this destructor ends, a virtual call reaches the
  // base's ShutdownComms and no longer the stub above. A test may have stopped the device already,
  // so this can be a second Shutdown.
  ~ResidentDevice() override { Shutdown(); }
  bool StartUpComms() override { return true; }
  bool ShutdownComms() override { return true; }

  // Gives null when the implementation is missing or of another kind. SetUp asserts on it once,
  // which is why the tests use the result unchecked.
  KELDeviceX5_Server* server() { return dynamic_cast<KELDeviceX5_Server*>(implementation()); }
  // Takes a fresh copy of the log on each call. Tests note its size first and then index from
  // there, so events logged during start-up do not disturb them.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    // The length is bounded by 80 because a text that fills its field need not end in a zero byte.
    for (const DeviceEvent& e : events()) out.emplace_back(e.text, strnlen(e.text, 80));
    return out;
  }
  using KELDeviceX5::LogEvent;
  using KELDeviceX5::setOutsideMessagingBlocked;
  using KELDeviceX5::setSerialNumber;
  void SetError(const char* text) { setLastError(text); }
  // Sets the flag directly, so no damaged NVRAM has to be staged.
  void SetRecoveryRequired(bool on) { m_nvramRecoveryRequired.store(on); }
};

// The channel counts fix the sizes used throughout: two map channels make two values per map row,
// the time slices carry two values, and a database row carries three. Change a count here and
// Upload, the Record calls and the memory limit sums must follow.
const char kConfiguration[] =
    "<system><loopcontrollers><loopcontroller type='K71' name='dev' ip='127.0.0.1'>"
    "</loopcontroller></loopcontrollers>"
    "<map><channel name='a' type='analog'/><channel name='b' type='integer'/></map>"
    "<timeslicedatabase><channels count='2'/></timeslicedatabase>"
    "<database><channels count='3'/></database></system>";

// Two loops of simulated boards, as a configuration replaces them.
const char kConfigurationWithBoards[] =
    "<system><loopcontrollers><loopcontroller type='K71' name='dev' ip='127.0.0.1'><loops>"
    "<loop number='1' name='loop1'><boards><board type='Y2' name='y2' address='3'/>"
    "<board type='Y8' name='y8' address='4'/></boards></loop>"
    "<loop number='2' name='loop2'><boards><board type='Y2' name='y2b' address='5'/>"
    "</boards></loop></loops></loopcontroller></loopcontrollers></system>";

// One record of the real-time side {16-byte header, values} as an in-message.
std::unique_ptr<KELLoopInMessage9Bit> Record(uint32_t w0, uint32_t w3,
                                             const std::vector<uint32_t>& values) {
  // Three values, for example, give 16 + 12 = 28 bytes. Words 1 and 2 of the header are never
  // written and stay zero.
  std::vector<uint8_t> bytes(16 + 4 * values.size(), 0);
  // Stores a word low byte first whatever the host's byte order: 0x10 becomes 10 00 00 00.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  // For a time slice, word 0 comes back as the seconds of its time, and bit 0x10 of word 3 is the
  // keep flag.
  put(0, w0);
  put(12, w3);
  for (size_t i = 0; i < values.size(); ++i) put(16 + 4 * i, values[i]);
  return std::make_unique<KELLoopInMessage9Bit>(0, 0, true, false, false, false, bytes.data(),
                                                unsigned(bytes.size()));
}

// Gives each test a started but unconfigured device. The erase pause and the memory limit are
// static settings that outlive the device, so TearDown puts them back for the tests that follow.
class DeviceServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no pause an erase runs through its steps at once; a test that studies the timing sets
    // its own.
    KELDeviceX5_Server::SetErasePause(std::chrono::milliseconds(0));
    device = std::make_unique<ResidentDevice>();
    ASSERT_TRUE(device->StartUp());
    ASSERT_NE(device->server(), nullptr);
  }
  void TearDown() override {
    // The device goes first, so it has stopped before the static settings change under it.
    device.reset();
    KELDeviceX5::SetDatabaseMemoryLimit(limit);
    KELDeviceX5_Server::SetErasePause(std::chrono::milliseconds(1000));
  }
  // A failed ASSERT leaves only this helper, not the calling test, which then runs on with an
  // unconfigured device.
  void Configure() {
    KEL_Return result;
    ASSERT_TRUE(device->ConfigureXML(XMLNode::parseString(kConfiguration),
                                     KELDeviceX5::ConfigureRebuild, &result))
        << result.Message;
    ASSERT_EQ(device->state(), KEL_ControllerConfigured);
  }
  // Sends rows of two values, all 1, to match the two map channels: 10 rows make 20 values.
  bool Upload(uint32_t rows, KEL_Return* result) {
    std::vector<uint32_t> values(rows * 2, 1);
    // The map only points into the vector, so it is good for this call and no longer.
    RTMap map{uint32_t(values.size()), values.data()};
    return device->UploadMap(map, result);
  }

  std::unique_ptr<ResidentDevice> device;
  // Read while the fixture is being constructed, before a test body can lower the limit. TearDown
  // relies on it.
  const std::size_t limit = KELDeviceX5::DatabaseMemoryLimit();
};

}  // namespace

TEST_F(DeviceServer, StartUpFakesTheRealTimeProcess) {
  EXPECT_EQ(device->serialNumber(), "0123456789");  // hash 0
  EXPECT_EQ(device->RTPVersion().major, 0xFFFFFFFFu);
  EXPECT_EQ(device->FPGAVersion().major, 0x0FFFFFFFu);
  EXPECT_EQ(device->HardwareVersion(), 0u);
  EXPECT_EQ(device->OSVersion().major, 0xFFFFFFFFu);
  EXPECT_TRUE(eventually([&] { return device->server()->realTimeRunning(); }));
  KEL_Return result;
  EXPECT_FALSE(device->SetIPConfiguration(IPConfiguration(), &result));
  EXPECT_EQ(result.Status, KEL_NotSupported);
}

// Walks the states in order, from started through configured, loaded and armed to running, and
// tries a command too early before the step that allows it.
TEST_F(DeviceServer, MapCommandsFollowTheControllerState) {
  KEL_Return result;
  // Started, not configured: refused with the state in the text.
  EXPECT_FALSE(device->UploadMap(RTMap(), &result));
  EXPECT_EQ(result.Status, KEL_InvalidState);
  EXPECT_EQ(result.Message, "Cannot upload map in state 2.");
  Configure();
  // The result is reused, so it is cleared before each expected refusal. A leftover
  // KEL_InvalidState would otherwise satisfy the next check even if the call had set nothing.
  result = KEL_Return();
  EXPECT_FALSE(device->ArmMap(&result));
  EXPECT_EQ(result.Status, KEL_InvalidState);

  ASSERT_TRUE(Upload(10, &result)) << result.Message;
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(device->state(), KEL_ControllerMapLoaded);
  EXPECT_EQ(device->rtDatabases().mapRows(), 10u);
  EXPECT_TRUE(device->dataTypeChanged(KEL_DataRTMap));
  result = KEL_Return();
  EXPECT_FALSE(device->InitiateMap(0, 3, &result));
  EXPECT_EQ(result.Status, KEL_InvalidState);

  ASSERT_TRUE(device->ArmMap(&result));
  EXPECT_EQ(device->state(), KEL_ControllerMapArmed);
  // The second argument limits the rows: the map has 10, but the database is made for 3.
  ASSERT_TRUE(device->InitiateMap(0, 3, &result));
  EXPECT_EQ(result.Status, None);
  EXPECT_EQ(device->state(), KEL_ControllerMapRunning);
  EXPECT_EQ(device->rtDatabases().rowCount(), 3u);
  // An abort falls back to loaded, not to configured, so the same map can be armed again without
  // another upload.
  ASSERT_TRUE(device->AbortMap(&result));
  EXPECT_EQ(device->state(), KEL_ControllerMapLoaded);
  ASSERT_TRUE(device->ArmMap(&result));
  ASSERT_TRUE(device->InitiateMap(0, 0, &result));
  EXPECT_EQ(device->rtDatabases().rowCount(), 3u);  // the limit stays with the map

  // An error text or a needed recovery refuses with their own texts.
  device->SetError("boom");
  result = KEL_Return();
  EXPECT_FALSE(Upload(2, &result));
  EXPECT_EQ(result.Message, "Cannot upload map in error state.");
  // The error text is cleared before the recovery flag is set, so the next refusal can only come
  // from the flag.
  device->SetError("");
  device->SetRecoveryRequired(true);
  // Configuring also takes the device out of the running map, and shows that the recovery flag
  // does not hold off a configuration, only the upload after it.
  Configure();
  EXPECT_FALSE(Upload(2, &result));
  EXPECT_EQ(result.Message, "Cannot upload map: NVRAM data recovery required.");
}

TEST_F(DeviceServer, AMapIsLoadedWholeOrRefusedWithTheLimitInItsText) {
  Configure();
  // Values numbered in order, so a map cut short shows in its last value.
  auto upload = [&](uint32_t rows, KEL_Return* result) {
    std::vector<uint32_t> values(rows * 2);
    for (uint32_t i = 0; i < values.size(); ++i) values[i] = i;
    RTMap map{uint32_t(values.size()), values.data()};
    return device->UploadMap(map, result);
  };
  // A value takes 4 bytes and a row two values, so 18748 rows are 37496 values or 149984 bytes.
  // One row more, 37498 values, has to be refused.
  const uint32_t most = KELLoopOutMessage9Bit::MAX_PAYLOAD / 4 / 2;  // rows of two values
  ASSERT_EQ(most, 18748u);
  // The order matters, as all cases share one device. The refusals follow a loaded map that they
  // must leave alone, then a small map replaces the large one, and the largest replaces the small
  // one.
  struct Case {
    uint32_t rows;
    bool loaded;
  } cases[] = {{most, true}, {most + 1, false}, {40000, false}, {10, true}, {most, true}};
  // Rows of the last map accepted. A refusal leaves it unchanged, so the checks at the end of the
  // loop hold the database to the earlier map.
  uint32_t loadedRows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows);
    const int stateBefore = device->state();
    KEL_Return result;
    const bool ok = upload(c.rows, &result);
    ASSERT_EQ(ok, c.loaded) << result.Message;
    if (c.loaded) {
      EXPECT_EQ(result.Status, None);
      EXPECT_EQ(device->state(), KEL_ControllerMapLoaded);
      loadedRows = c.rows;
    } else {
      const std::string text = "Map too large: " + std::to_string(c.rows * 2) +
                               " values, the device takes at most 37496.";
      EXPECT_EQ(result.Status, KEL_OutOfLimits);
      EXPECT_EQ(result.Message, text);
      EXPECT_EQ(device->texts().back(), text) << "the event the hosts receive";
      EXPECT_EQ(device->state(), stateBefore);
      EXPECT_TRUE(device->lastError().empty()) << "the next upload is not held off";
    }
    KELRTDatabases& db = device->rtDatabases();
    ASSERT_EQ(db.mapRows(), loadedRows);
    ASSERT_EQ(db.mapEntryCount(), loadedRows * 2);
    // Values equal their index, so with 10 rows the last entry, number 19, must be 19.
    EXPECT_EQ(db.map()->entries[loadedRows * 2 - 1], loadedRows * 2 - 1);
  }
}

TEST_F(DeviceServer, AConfigurationTooLongForOneLoopMessageIsRefusedNotCut) {
  std::string text = kConfiguration;
  // The filler goes in before the closing tag, so the text stays well-formed XML and its length is
  // the only ground for refusal: 150000 characters of notes alone exceed 149984.
  text.insert(text.rfind("</system>"), "<notes>" + std::string(150000, 'x') + "</notes>");
  KEL_Return result;
  EXPECT_FALSE(device->ConfigureXML(XMLNode::parseString(text.c_str()),
                                    KELDeviceX5::ConfigureRebuild, &result));
  EXPECT_EQ(result.Status, KEL_MessageLengthError);
  EXPECT_NE(result.Message.find("at most 149984"), std::string::npos) << result.Message;
  // The refusal leaves the device as it was after start-up, with no half-applied configuration
  // state.
  EXPECT_EQ(device->state(), KEL_ControllerStarted);
}

TEST_F(DeviceServer, MapRowsBeyondTheAllocationCapAllocateNothing) {
  Configure();
  KEL_Return result;
  ASSERT_TRUE(Upload(1000, &result));
  ASSERT_TRUE(device->ArmMap(&result));
  // 1000 rows of 3 values of 4 bytes need 12000 bytes, and the cap is set to 11999, one byte
  // short. It is lowered only after the upload, so the allocation at initiate is what meets it.
  KELDeviceX5::SetDatabaseMemoryLimit(1000 * 3 * 4 - 1);
  device->InitiateMap(0, 0, &result);
  EXPECT_EQ(result.Status, KEL_AllocationFailed);
  EXPECT_EQ(device->rtDatabases().rowCount(), 0u);
}

TEST_F(DeviceServer, RowsAndSlicesFromTheRealTimeSide) {
  Configure();
  KEL_Return result;
  ASSERT_TRUE(Upload(2, &result));
  ASSERT_TRUE(device->ArmMap(&result));
  ASSERT_TRUE(device->InitiateMap(0, 0, &result));
  // Three values match the three database channels, so each of these records counts as a row.
  device->ProcessRTDatabase(Record(1, 0, {1, 2, 3}).get());
  device->ProcessRTDatabase(Record(2, 0, {4, 5, 6}).get());
  EXPECT_EQ(device->rtDatabases().rowsReceived(), 2u);
  device->ProcessRTDatabase(Record(3, 0, {1, 2}).get());  // wrong size: the map aborts
  EXPECT_EQ(device->texts().back(), "Map row database overflow.");

  // No host, keep flag set: the ring keeps the newest slices, nothing logged.
  const size_t before = device->texts().size();
  // 5003 slices go into room for 5000, so numbers 0, 1 and 2 are dropped and the oldest left is
  // number 3. Its word 0 is the 3 read back as tv_sec below.
  for (uint32_t i = 0; i < 5003; ++i)
    device->ProcessRTTimesliceDatabase(Record(i, 0x10, {i, 0}).get());
  EXPECT_EQ(device->texts().size(), before);
  EXPECT_EQ(device->rtDatabases().TimesliceCount(), 5000u);
  DeviceData item;
  item.type = KEL_DataTimesliceRTDatabase;
  unsigned size = 0;
  // The oldest slice is handed out first, and the status tells the caller to come back for the
  // rest.
  EXPECT_EQ(device->dataByType(&item, &size), KEL_MoreQueued);
  EXPECT_EQ(static_cast<RTDatabase*>(item.value.pointer)->time.tv_sec, 3);

  // Keep flag clear: the 5001st slice overflows and aborts the map.
  device->rtDatabases().ClearTimeslices();
  for (uint32_t i = 0; i < 5001; ++i)
    device->ProcessRTTimesliceDatabase(Record(i, 0, {i, 0}).get());
  EXPECT_EQ(device->texts().back(), "Timeslice database overflow.");
  // Three values where the configuration gives a slice two: the size is reported as corrupt, with
  // a text different from the overflow's.
  device->ProcessRTTimesliceDatabase(Record(1, 0, {1, 2, 3}).get());
  EXPECT_EQ(device->texts().back(), "Timeslice database corrupt (wrong size).");
}

TEST_F(DeviceServer, QueuedMessagesAreAnsweredFromTheServer) {
  // ClearError is answered, and the server reports it as not run.
  KEL_Return answer;
  KELLoopOutMessage9Bit* clear =
      new KELLoopOutMessage9Bit(device.get(), 0, 0, 255, "DeviceService_ClearError", nullptr, 0,
                                KEL_MessageControllerSystem, KEL_PriorityNormal);
  clear->SetUserReturn(&answer);
  // Set to pending beforehand, so that None afterwards proves an answer was written and is not
  // just the initial value.
  answer.Status = KEL_Pending;
  EXPECT_FALSE(device->server()->ProcessOutMessage(clear));
  EXPECT_EQ(answer.Status, None);

  KEL_Return unknown;
  KELLoopOutMessage9Bit* bogus =
      new KELLoopOutMessage9Bit(device.get(), 0, 0, 240, "bogus", nullptr, 0,
                                KEL_MessageControllerSystem, KEL_PriorityNormal);
  bogus->SetUserReturn(&unknown);
  // The return value says the message was dealt with, not that the command worked; the unknown
  // command shows only in the status.
  EXPECT_TRUE(device->server()->ProcessOutMessage(bogus));
  EXPECT_EQ(unknown.Status, KEL_UndefinedHeader);
}

TEST_F(DeviceServer, ACommandTheDeviceRefusesIsAnsweredAndLeavesItFree) {
  // Refused before it is queued: the reason comes back, the message is the
  // server's to free (a leak checker sees it), and the busy mark goes.
  device->setOutsideMessagingBlocked(true);
  // Two passes, because a busy mark or a message left over from the first refusal would show in
  // the second.
  for (int i = 0; i < 2; ++i) {
    KEL_Return result;
    EXPECT_FALSE(device->Initiate(&result));
    EXPECT_EQ(result.Status, KEL_InvalidConfiguration);
    EXPECT_EQ(result.Message, "Messaging disabled.");
    EXPECT_FALSE(device->isBusy());
  }
  // With the block lifted, a command that goes through shows that the refusals left nothing
  // behind.
  device->setOutsideMessagingBlocked(false);
  KEL_Return result;
  EXPECT_TRUE(device->Abort(&result)) << result.Status << " " << result.Message;
}

TEST_F(DeviceServer, EraseAndLockLogTheirSteps) {
  const size_t before = device->texts().size();
  EXPECT_TRUE(device->server()->EraseFlashPartition("/nowhere"));
  EXPECT_TRUE(device->server()->LockFlashPartition("/nowhere"));
  std::vector<std::string> texts = device->texts();
  // Eleven progress steps, 0 to 100 % in tens, then the erase's success and the lock's: 13 events.
  ASSERT_EQ(texts.size() - before, 13u);
  EXPECT_EQ(texts[before], "Erasing ... -- 0 % complete.");
  EXPECT_EQ(texts[before + 10], "Erasing ... -- 100 % complete.");
  EXPECT_EQ(texts[before + 11], "Flash partition erased successfully.");
  EXPECT_EQ(texts[before + 12], "Flash partition locked successfully.");
}

// A stop ends an erase in its pause (each a minute here) as a failure; the
// device started again erases as before.
TEST_F(DeviceServer, AStopEndsAnEraseUnderWayAsAFailure) {
  KELDeviceX5_Server::SetErasePause(std::chrono::minutes(1));
  // -1 means still running; the thread then stores 1 for success or 0 for failure.
  std::atomic<int> erased{-1};
  // Run on its own thread, since the call blocks for the minute-long pauses while this thread
  // issues the stop.
  std::thread erase([&] { erased = device->server()->EraseFlashPartition("/nowhere") ? 1 : 0; });
  device->Shutdown();
  const bool ended = eventually([&] { return erased.load() != -1; }, 60);
  // Joined before the assertion: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the whole program.
  erase.join();
  ASSERT_TRUE(ended) << "the stop waited for the erase";
  EXPECT_EQ(erased.load(), 0);
  EXPECT_EQ(device->texts().back(), KELDeviceX5_Server::kEraseStopped);

  // Back to no pause before the restart, or the second erase would take minutes.
  KELDeviceX5_Server::SetErasePause(std::chrono::milliseconds(0));
  ASSERT_TRUE(device->StartUp());
  EXPECT_TRUE(device->server()->EraseFlashPartition("/nowhere"));
  EXPECT_EQ(device->texts().back(), "Flash partition erased successfully.");
}

TEST_F(DeviceServer, AConfigurationWaitsForThePostsAndSimulatorPassesUsingTheBoards) {
  // A host that reads the posts and never answers: each post waits its
  // time-out with the boards' data lent, while the simulators run on.
  std::atomic<size_t> received{0};
  // Keeps reading until the peer is told to stop or the connection closes, and counts the bytes so
  // the test can see a post arrive. The counter is declared before the peer and so outlives it.
  peers::TcpPeer host([&](int fd, const std::atomic<bool>& stop) {
    uint8_t buffer[4096];
    while (peers::waitReadable(fd, stop)) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      received += static_cast<size_t>(n);
    }
  });
  IPConfiguration configuration;
  configuration.address = htonl(INADDR_LOOPBACK);
  configuration.netmask = htonl(0xFFFFFF00u);
  // One field carries two things: the port in network order in the low 16 bits and the time-out in
  // milliseconds in the high 16.
  configuration.port = htons(host.port()) | (uint32_t(100) << 16);  // 100 ms per post
  std::snprintf(configuration.name, sizeof configuration.name, "silent");
  // The short period keeps posts coming, so that one is likely to be under way whenever a round
  // replaces the boards.
  DataUpdateSubscription data[] = {{KEL_DataTypes(31), KEL_Rate1ms}};
  // Loop 1 address 3 and loop 2 address 5 are boards y2 and y2b of the configuration, so both
  // loops have data lent out.
  DeviceSubscription boards[] = {{DeviceID{KEL_Y2, 1, 3}, 1, data},
                                 {DeviceID{KEL_Y2, 2, 5}, 1, data}};
  const UpdateSubscriptionList list{2, boards};

  const std::string text = kConfigurationWithBoards;
  // Repeated because the overlap depends on timing. From the second round on, the rebuild replaces
  // boards that a post may still be using.
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    KEL_Return result;
    ASSERT_TRUE(device->ConfigureXML(XMLNode::parseString(text.c_str()),
                                     KELDeviceX5::ConfigureRebuild, &result))
        << result.Message;
    ASSERT_NE(dynamic_cast<KELBoard*>(device->GetBoard(1, 3)), nullptr);
    ASSERT_NE(dynamic_cast<KELBoard*>(device->GetBoard(1, 3))->simulator(), nullptr);
    // The host's list merged onto the new boards (the host registered
    // again once its failed posts took it off the list); a post on its way
    // to the host is the moment to replace them.
    device->MergeHostSubscriptions();
    // Sampled just before the wait, so only bytes that arrive from now on count as a new post.
    const size_t before = received.load();
    // The predicate does work as well as checking: a host dropped after failed posts is registered
    // again here, as otherwise no post would ever come.
    ASSERT_TRUE(eventually([&] {
      if (received.load() > before) return true;
      KEL_Return added;
      if (device->subscribedHosts().empty()) {
        EXPECT_TRUE(device->AddHostToUpdateList(configuration, list, &added)) << added.Message;
      }
      return false;
    }));
  }
  KEL_Return result;
  // One more rebuild straight after the last post was seen, with no wait between them.
  ASSERT_TRUE(device->ConfigureXML(XMLNode::parseString(text.c_str()),
                                   KELDeviceX5::ConfigureRebuild, &result))
      << result.Message;
  // Failed posts may already have taken the host off, so it is removed only if still listed.
  if (!device->subscribedHosts().empty()) device->RemoveHostFromUpdateList(configuration, &result);
}

TEST_F(DeviceServer, TheEraseLogsOneStepASecondOnTheInjectedClock) {
  // Each pause moves the injected clock at once and notes how many events
  // came before it: one event per second of the device's clock. (Static:
  // the fake real-time thread reads the clock too.)
  static std::atomic<int64_t> now;
  // A static keeps its value if the test is repeated in one process, so it is set back each time.
  now = 0;
  std::vector<std::pair<int64_t, size_t>> pauses;  // (length, events before it)
  const size_t before = device->texts().size();
  // SetUp made the pause zero; the pause function below has to be handed the full 1000 ms.
  KELDeviceX5_Server::SetErasePause(std::chrono::milliseconds(1000));
  // The first function reads the clock, the second stands in for the waiting. The second holds
  // references to locals of this test, so it must be taken out again before they go.
  KELDeviceX5_Server::SetClock([] { return now.load(); },
                               [&](std::chrono::milliseconds pause) {
                                 pauses.emplace_back(pause.count(),
                                                     device->texts().size() - before);
                                 now += pause.count();
                               });
  EXPECT_TRUE(device->server()->EraseFlashPartition("/nowhere"));
  // Comes before the first ASSERT, so no early return can leave the server with references to dead
  // locals.
  KELDeviceX5_Server::SetClock(nullptr);
  EXPECT_EQ(now.load(), 12000) << "12 s in all";
  ASSERT_EQ(pauses.size(), 12u);
  // Pause i must find i events: none before the pause that precedes "0 %", and eleven before the
  // one that precedes the success text. An event logged before its pause would shift every count
  // by one.
  for (size_t i = 0; i < pauses.size(); ++i) {
    EXPECT_EQ(pauses[i].first, 1000) << i;
    EXPECT_EQ(pauses[i].second, i) << "one event after each pause";
  }
  const std::vector<std::string> texts = device->texts();
  ASSERT_EQ(texts.size() - before, 12u);
  for (int step = 0; step <= 10; ++step)
    EXPECT_EQ(texts[before + step], "Erasing ... -- " + std::to_string(step * 10) + " % complete.");
  EXPECT_EQ(texts.back(), "Flash partition erased successfully.");
}

// Guards both the pointer and the vector behind it, as replies may be seen on a thread other than
// the test's.
std::mutex s_seenMutex;
// The callback is a plain function and cannot capture, so the target is passed this way. Null
// means nobody is collecting.
std::vector<unsigned char>* s_seenReply = nullptr;
// Only the list's reply: the running device sees replies of its own too.
void SeeReply(KELLoopInMessage* message) {
  // Null for a message that answers no command, such as data a board sends by itself.
  const KELLoopOutMessage* answered = message->GetOutMessage();
  if (!answered || answered->GetMessageType() != KEL_MessageBoardSystem ||
      answered->GetCommand() != 194)
    return;
  const KELLoopMessage::Message data = message->GetData();
  std::lock_guard<std::mutex> g(s_seenMutex);
  // Copies the bytes out during the callback, so the test keeps nothing of the message itself.
  if (s_seenReply) s_seenReply->assign(data.data, data.data + data.length);
}

TEST_F(DeviceServer, TheBoardListNamesThePresentBoardsOfTheLoop) {
  auto* loop = new KELLoop9Bit("loop_1", 1, device.get(), nullptr);
  ASSERT_TRUE(device->AddSubDevice(loop, 0));
  // The boards are put in at 3 and 9, with a gap, so the list must name addresses and not just
  // positions.
  ASSERT_TRUE(loop->AddSubDevice(new PlainBoard("b3", 3, loop), 3));
  ASSERT_TRUE(loop->AddSubDevice(new PlainBoard("b9", 9, loop), 9));
  std::vector<unsigned char> reply;
  {
    std::lock_guard<std::mutex> g(s_seenMutex);
    s_seenReply = &reply;
  }
  // The target is set before the callback goes in and cleared after it comes out, so no reply
  // finds the callback without a place to go.
  device->SetMessageCallback(&SeeReply);
  auto* request = new KELLoopOutMessage9Bit(device.get(), 1, 0, 194, "BoardList", nullptr, 0,
                                            KEL_MessageBoardSystem, KEL_PriorityNormal);
  EXPECT_TRUE(device->server()->ProcessOutMessage(request));
  device->SetMessageCallback(nullptr);
  {
    std::lock_guard<std::mutex> g(s_seenMutex);
    s_seenReply = nullptr;
  }
  // The first byte is the number of boards; then come five bytes for each, starting with its
  // address and with the type third: 1 + 2 * 5 = 11 bytes. The reply is read without the lock, as
  // the pointer was cleared under it and no callback can write any more.
  const std::vector<unsigned char> expected = {2, 3, 0, KEL_Q19, 0, 0, 9, 0, KEL_Q19, 0, 0};
  EXPECT_EQ(reply, expected);
}

namespace {
std::atomic<int> s_boardData{0};
void CountBoardData(KELLoopInMessage* message) {
  if (!message->GetOutMessage()) ++s_boardData;  // data, answering no command
}
}  // namespace

TEST_F(DeviceServer, ABoardStartedWhileTheRealTimeProcessSleepsSendsDataAtOnce) {
  // No host, nothing running: the fake real-time process has no pass to
  // make until the board's INITIATE reaches its simulator.
  KEL_Return result;
  ASSERT_TRUE(device->ConfigureXML(XMLNode::parseString(kConfigurationWithBoards),
                                   KELDeviceX5::ConfigureRebuild, &result))
      << result.Message;
  auto* board = dynamic_cast<KELBoard*>(device->GetBoard(1, 3));
  ASSERT_NE(board, nullptr);
  // Zeroed before the callback is installed, and the callback goes in before Initiate, so the very
  // first record is counted.
  s_boardData = 0;
  board->SetMessageCallback(&CountBoardData);
  KEL_Return initiated;
  ASSERT_TRUE(board->Initiate(0u, &initiated)) << initiated.Message;
  // Three records, so that data keeps flowing and one single record on starting is not enough.
  EXPECT_TRUE(eventually([&] { return s_boardData.load() >= 3; }));
  board->SetMessageCallback(nullptr);
}

// Two controllers of one device program, registered with by one host with
// a list for each: the host is one node on both update lists, and each
// controller posts what the host asked of it, whichever registered last and
// whoever leaves.
TEST(DeviceServerHosts, AHostOnTwoControllersKeepsEachOnesSubscriptions) {
  // Both peers are declared before the system, so they are destroyed after it and still listen
  // while the controllers stop.
  peers::TcpPeer host(&peers::TcpPeer::silent);
  peers::TcpPeer other(&peers::TcpPeer::silent);
  KELSystem system;
  // The system's own, as a description's controllers are.
  auto* made = new ResidentDevice("first", &system);
  system.AddLoop(made);
  ResidentDevice& first = *made;
  made = new ResidentDevice("second", &system);
  system.AddLoop(made);
  ResidentDevice& second = *made;
  // Given different numbers before start-up, so the two controllers do not both carry the same
  // default.
  first.setSerialNumber("0000000101");
  second.setSerialNumber("0000000202");
  ASSERT_TRUE(first.StartUp());
  ASSERT_TRUE(second.StartUp());
  const auto configuration = [](uint16_t port, const char* name) {
    IPConfiguration c;
    c.address = htonl(INADDR_LOOPBACK);
    c.netmask = htonl(0xFFFFFF00u);
    c.port = htons(port) | (uint32_t(100) << 16);
    std::snprintf(c.name, sizeof c.name, "%s", name);
    return c;
  };
  const IPConfiguration mine = configuration(host.port(), "host");
  const IPConfiguration theirs = configuration(other.port(), "other");
  // Each controller's own records (loop 0), at a period of its own.
  DataUpdateSubscription fast[] = {{static_cast<KEL_DataTypes>(127), KEL_Rate10ms}};
  // Ten times slower than the first controller's list, so a mix-up between the two shows in the
  // merged period.
  DataUpdateSubscription slow[] = {{static_cast<KEL_DataTypes>(127), KEL_Rate100ms}};
  DeviceSubscription ofFirst[] = {{DeviceID{KEL_K71, 0, 0}, 1, fast}};
  DeviceSubscription ofSecond[] = {{DeviceID{KEL_K71, 0, 0}, 1, slow}};
  KEL_Return result;
  ASSERT_TRUE(first.AddHostToUpdateList(mine, UpdateSubscriptionList{1, ofFirst}, &result))
      << result.Message;
  ASSERT_TRUE(second.AddHostToUpdateList(mine, UpdateSubscriptionList{1, ofSecond}, &result))
      << result.Message;
  // Compares the node pointers, not just equal contents: both controllers must refer to the same
  // host node.
  ASSERT_EQ(first.subscribedHosts(), second.subscribedHosts()) << "one node on both lists";
  // The other host asks the first controller for 100 ms, so for now two lists of different periods
  // are merged there.
  ASSERT_TRUE(first.AddHostToUpdateList(theirs, UpdateSubscriptionList{1, ofSecond}, &result))
      << result.Message;

  struct Step {
    const char* what;
    KELDeviceX5* leaving;
    const IPConfiguration* host;
  } steps[] = {
      {"another host leaves the first", &first, &theirs},
      {"the host leaves the second", &second, &mine},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_TRUE(step.leaving->RemoveHostFromUpdateList(*step.host, &result));
    // The shortest period asked of the first controller is 10 ms before and after each departure.
    // Had the list given to the second replaced the host's earlier one, this would be 100.
    EXPECT_EQ(first.MergeHostSubscriptions(), 10);
    EXPECT_EQ(first.server()->updatePeriod(), 10);
  }
  // The second controller has no host left, and a period of 0 says there is nothing to post.
  EXPECT_EQ(second.MergeHostSubscriptions(), 0);
  EXPECT_TRUE(first.RemoveHostFromUpdateList(mine, &result));
}

TEST_F(DeviceServer, AStopWhileTheNextPostIsAnHourAwayEndsPromptly) {
  // 3600 * 1000 ms is one hour, so a stop that merely let the wait run out would hang here.
  device->server()->setUpdatePeriod(3600 * 1000);
  const auto start = std::chrono::steady_clock::now();
  device->Shutdown();
  // Checked without polling: the real-time side must already be down when Shutdown returns.
  EXPECT_FALSE(device->server()->realTimeRunning());
  // The bound is loose enough for a slow machine and still far below the hour.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30))
      << "the stop waited for the post";
}

}  // namespace deviceservertest_cpp
