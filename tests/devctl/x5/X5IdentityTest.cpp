// Serial numbers and the device-ID registry, the records a device announces
// by itself, the event log, status reports and the update data providers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "KELApplication.h"
#include "KELDeviceX5.h"
#include "KELSystem.h"
#include "X5TestSupport.h"
#include "osi/osiSocket.h"
#include "x5/KELDeviceX5Records.h"

namespace x5identitytest_cpp {

using x5test::TestX5;

namespace {

// An unsolicited in-message of the given data type.
KELLoopInMessage9Bit* unsolicited(uint32_t dataType, const std::vector<unsigned char>& bytes) {
  // The caller owns the returned message. The data type is not a constructor argument, so it has
  // to be set before the message is handed to a device.
  auto* message = new KELLoopInMessage9Bit(0, 0, true, false, false, false, bytes.data(),
                                           static_cast<unsigned>(bytes.size()));
  message->SetDataType(static_cast<KEL_DataTypes>(dataType));
  return message;
}

// Writes the value lowest byte first, so 1 becomes 1, 0, 0, 0. The vector must already reach at
// least four bytes beyond `at`, because nothing is appended.
void putWord(std::vector<unsigned char>& bytes, unsigned at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

// Builds a record of exactly 67 bytes: serial at 0, a word at 17, address at 21, mask at 25 and
// name at 41. The serial must have at least ten characters, since ten are copied unconditionally.
// The name has 26 bytes of room, 25 if a zero is to follow it.
std::vector<unsigned char> identityRecord(const char* serial, uint32_t address, const char* name) {
  std::vector<unsigned char> bytes(67, 0);
  std::memcpy(bytes.data(), serial, 10);
  putWord(bytes, 17, 1);  // DHCPv4
  putWord(bytes, 21, address);
  uint32_t mask = 0;
  devctl::osi::parseDotted("255.255.0.0", &mask);
  putWord(bytes, 25, mask);
  std::memcpy(bytes.data() + 41, name, std::strlen(name));
  return bytes;
}

// The result of the parse is not checked, so callers must pass a well-formed dotted address.
uint32_t ip(const char* text) {
  uint32_t address = 0;
  devctl::osi::parseDotted(text, &address);
  return address;
}

// Stands in for an application and copies each text into a string, so the test can compare it
// after the event itself is gone.
class Events : public KELApplication {
 public:
  bool ProcessDeviceEvent(DeviceEvent* event) override {
    texts.push_back(event->text);
    return true;
  }
  std::vector<std::string> texts;
};

}  // namespace

// A character that is not a digit becomes 0 in its place, and a short number is filled with zeros
// on the right, so "42" becomes 4200000000. The result must fit 32 bits: 4294967295 is stored, one
// more is refused and leaves ten zeros and an error event.
TEST(X5Identity, SerialNumbers) {
  struct Case {
    const char* given;
    const char* stored;
    uint32_t hash;
    bool invalid;
  } cases[] = {
      {"0000001234", "0000001234", 1234, false},
      {"12ab567890", "1200567890", 1200567890u, false},
      {"42", "4200000000", 4200000000u, false},
      {"4294967295", "4294967295", 4294967295u, false},
      {"4294967296", "0000000000", 0, true},
      {"99999999999", "0000000000", 0, true},  // ten characters are read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    TestX5 device("10.0.0.1", "d", KEL_R36, 1, nullptr, nullptr);
    device.setSerialNumber(c.given);
    EXPECT_EQ(device.serialNumber(), c.stored);
    EXPECT_EQ(device.deviceIDHash(), c.hash);
    const std::vector<DeviceEvent> events = device.events();
    // The check for an empty list comes first because a valid number may log nothing, and back()
    // on an empty vector is undefined.
    EXPECT_EQ(!events.empty() && std::string(events.back().text) == "Invalid serial number.",
              c.invalid);
  }
  TestX5 device("10.0.0.1", "d", KEL_R36, 1, nullptr, nullptr);
  // The same filling applies to the baseboard number, but not the 32-bit limit: 7700000000 is
  // above 4294967295 and is still stored.
  device.setBaseboardSerialNumber("77x");
  EXPECT_EQ(device.baseboardSerialNumber(), "7700000000");
}

TEST(X5Identity, ANewSerialNumberReKeysTheDeviceInTheSystem) {
  KELSystem system;
  {
    // The inner block ends the device's life while the system still exists, which lets the last
    // check see the registry after the device has left it.
    TestX5 device("10.0.0.1", "d", KEL_R36, 1, nullptr, &system);
    device.setSerialNumber("0000000101");
    EXPECT_EQ(KELSystem::GetHardware(101u), &device);
    device.setSerialNumber("0000000202");
    // The old key has to go when the new one is entered; otherwise a lookup by 101 would still
    // find a device that now calls itself 202.
    EXPECT_EQ(KELSystem::GetHardware(101u), nullptr);
    EXPECT_EQ(KELSystem::GetHardware(202u), &device);
  }
  EXPECT_EQ(KELSystem::GetHardware(202u), nullptr) << "a deleted device leaves the registry";
}

// The MAC address is derived from the serial number. 4660 is 0x1234, so the last byte is 34 and
// the fifth is 52, a 5 followed by the 2 of 0x12; 255 gives 50 and ff. A serial of 0 leaves the
// MAC all zeros.
TEST(X5Identity, AnnouncedRecords) {
  struct Case {
    const char* what;
    uint32_t dataType;
    std::vector<unsigned char> bytes;
    const char* serial;
    const char* address;
    const char* name;
    const char* mac;
    // The version bytes 1 to 7 each occur once, which pins their positions: the first version
    // comes from bytes 3, 2 and 4, the second from 6, 5 and 10, and the hardware version from byte
    // 7. A record one byte short changes none of them.
    uint32_t rtp, fpga, hardware;
  } cases[] = {
      {"identity", 12, identityRecord("0000004660", ip("10.2.0.9"), "announced"), "0000004660",
       "10.2.0.9", "announced", "02:4b:45:4c:52:34", 0, 0, 0},
      {"identity without address keeps the configuration", 12,
       identityRecord("0000000255", 0, "ignored"), "0000000255", "10.0.0.1", "d",
       "02:4b:45:4c:50:ff", 0, 0, 0},
      {"identity with serial 0 keeps the MAC", 12, identityRecord("0000000000", 0, ""),
       "0000000000", "10.0.0.1", "d", "00:00:00:00:00:00", 0, 0, 0},
      {"identity of the wrong length", 12, std::vector<unsigned char>(66, '1'), "0000000000",
       "10.0.0.1", "d", "00:00:00:00:00:00", 0, 0, 0},
      {"versions",
       11,
       {0, 252, 2, 1, 3, 5, 4, 7, 0, 0, 6},
       "0000000000",
       "10.0.0.1",
       "d",
       "00:00:00:00:00:00",
       0x010203,
       0x040506,
       7},
      {"versions of the wrong length",
       11,
       {0, 252, 2, 1, 3, 5, 4, 7, 0, 0},
       "0000000000",
       "10.0.0.1",
       "d",
       "00:00:00:00:00:00",
       0,
       0,
       0},
      {"another data type",
       13,
       {1, 2, 3},
       "0000000000",
       "10.0.0.1",
       "d",
       "00:00:00:00:00:00",
       0,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new device for each row, so that a record which must be ignored is compared with untouched
    // starting values and not with those of the row before.
    TestX5 device("10.0.0.1", "d", KEL_R36, 1, nullptr, nullptr);
    // The test keeps ownership: processing an announced message must not delete it.
    std::unique_ptr<KELLoopInMessage9Bit> message(unsolicited(c.dataType, c.bytes));
    device.ProcessAsynchronousMessage(message.get());
    EXPECT_EQ(device.serialNumber(), c.serial);
    EXPECT_EQ(devctl::osi::dotted(device.IPAddress()), c.address);
    EXPECT_STREQ(device.getIPConfiguration()->name, c.name);
    EXPECT_EQ(device.MACAddressText(), c.mac);
    EXPECT_EQ(device.RTPVersion().major, c.rtp);
    EXPECT_EQ(device.FPGAVersion().major, c.fpga);
    EXPECT_EQ(device.HardwareVersion(), c.hardware);
  }
}

// The first part lands in the highest byte, and missing parts count as 0. The mask loses
// information: 300 is 0x12C, of which 0x2C stays, so the text comes back as 44.
TEST(X5Identity, VersionTexts) {
  struct Case {
    const char* text;
    bool parsed;
    uint32_t word;
    const char* back;
  } cases[] = {
      {"1.2.3.4", true, 0x01020304, "1.2.3.4"},
      {"255.0.16.9", true, 0xFF001009, "255.0.16.9"},
      {"300.1.1.1", true, 0x2C010101, "44.1.1.1"},  // each part masked to its byte
      {"1.2", true, 0x01020000, "1.2.0.0"},
      {"v1.2", false, 0, nullptr},
      {"", false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t word = 0;
    ASSERT_EQ(KELDeviceX5::parseVersion(c.text, &word), c.parsed);
    // After a failed parse neither the word nor the text is compared; `back` is null in those
    // rows.
    if (!c.parsed) continue;
    EXPECT_EQ(word, c.word);
    EXPECT_EQ(KELDeviceX5::versionText(word), c.back);
  }
}

TEST(X5Events, TheQueueKeepsTheNewestFiftyAndErrorsBecomeTheDeviceError) {
  TestX5 device("10.0.0.1", "d", KEL_R36, 1, nullptr, nullptr);
  // Ten more than the queue holds, so events 0 to 9 are pushed out and 10 to 59 stay in order.
  for (int i = 0; i < 60; ++i)
    device.LogEvent(DeviceEventInformation, ("event " + std::to_string(i)).c_str());
  std::vector<DeviceEvent> events = device.events();
  ASSERT_EQ(events.size(), 50u);
  EXPECT_STREQ(events.front().text, "event 10");
  EXPECT_STREQ(events.back().text, "event 59");
  EXPECT_FALSE(device.deviceError());

  // An empty text is replaced, so that an error without words can still be told from no error.
  device.LogEvent(DeviceEventError, "");
  EXPECT_TRUE(device.deviceError());
  EXPECT_EQ(device.lastError(), "<blank>");
  // Far longer than an event's text, which keeps 79 characters and a terminating zero.
  const std::string longText(200, 'x');
  device.LogEvent(DeviceEventError, longText.c_str());
  events = device.events();
  EXPECT_EQ(std::string(events.back().text), std::string(79, 'x')) << "cut, always terminated";
  EXPECT_EQ(events.back().kind, DeviceEventError);
}

// A subscriber takes the place of the queue: the event goes to it directly, and even an error then
// leaves the device's own error state alone.
TEST(X5Events, WithAnApplicationNothingIsQueued) {
  TestX5 device("10.0.0.1", "d", KEL_R36, 1, nullptr, nullptr);
  Events application;
  device.setApplicationSubscriber(&application);
  device.LogEvent(DeviceEventError, "to the application");
  EXPECT_EQ(application.texts, std::vector<std::string>{"to the application"});
  EXPECT_TRUE(device.events().empty());
  EXPECT_FALSE(device.deviceError());
  // The application is declared after the device and is destroyed first, so the device must let go
  // of the pointer before the test ends.
  device.setApplicationSubscriber(nullptr);
}

// A loan removes the oldest event from the queue and tells by its result whether more wait:
// KEL_MoreQueued for "one" and "two", None for "three". On an empty queue it is
// KEL_DataNotCollected. Returning the item puts the last lent event back at the front.
TEST(X5Providers, EventsAreLentOldestFirstAndAReturnedLoanComesBackFirst) {
  TestX5 device("10.0.0.1", "d", KEL_R36, 1, nullptr, nullptr);
  DeviceData item;
  item.type = KEL_DataDeviceEvent;
  unsigned size = 0;
  EXPECT_EQ(device.dataByType(&item, &size), KEL_DataNotCollected);
  for (const char* text : {"one", "two", "three"}) device.LogEvent(DeviceEventInformation, text);

  struct Step {
    KEL_Error result;
    const char* text;
  } steps[] = {{KEL_MoreQueued, "one"}, {KEL_MoreQueued, "two"}, {None, "three"}};
  for (const Step& step : steps) {
    EXPECT_EQ(device.dataByType(&item, &size), step.result);
    EXPECT_EQ(size, 84u);
    EXPECT_STREQ(static_cast<DeviceEvent*>(item.value.pointer)->text, step.text);
  }
  EXPECT_EQ(device.returnDataByType(&item), None);
  EXPECT_EQ(device.dataByType(&item, &size), None);
  EXPECT_STREQ(static_cast<DeviceEvent*>(item.value.pointer)->text, "three");
  EXPECT_EQ(device.dataByType(&item, &size), KEL_DataNotCollected);
  // Events count as changed even though the queue has just been emptied.
  EXPECT_TRUE(device.dataTypeChanged(KEL_DataDeviceEvent));
}

// The poster reads a lent event without the queue's lock: a push that
// reaches the event's slot (the queue full again) leaves what it reads as
// it was, and the event, no longer the oldest, is not taken back.
TEST(X5Providers, ALentEventStaysAsItWasWhenAPushReachesItsSlot) {
  TestX5 device("10.0.0.1", "d", KEL_R36, 1, nullptr, nullptr);
  const unsigned capacity = KELDeviceX5::kEventQueueCapacity;
  for (unsigned i = 0; i < capacity; ++i)
    device.LogEvent(DeviceEventInformation, ("event " + std::to_string(i)).c_str());
  DeviceData item;
  item.type = KEL_DataDeviceEvent;
  unsigned size = 0;
  ASSERT_EQ(device.dataByType(&item, &size), KEL_MoreQueued);
  const auto* lent = static_cast<const DeviceEvent*>(item.value.pointer);
  ASSERT_STREQ(lent->text, "event 0");
  // The loan left 49 events, so this push makes 50 again. Taking "event 0" back would now exceed
  // the capacity, which is why the return below is refused.
  device.LogEvent(DeviceEventInformation, "after the loan");
  EXPECT_STREQ(lent->text, "event 0");
  EXPECT_EQ(device.returnDataByType(&item), KEL_IllegalParameter);
  const std::vector<DeviceEvent> events = device.events();
  ASSERT_EQ(events.size(), capacity);
  EXPECT_STREQ(events.front().text, "event 1");
  EXPECT_STREQ(events.back().text, "after the loan");

  // A loan given back is lent again, with the same text.
  ASSERT_EQ(device.dataByType(&item, &size), KEL_MoreQueued);
  // Nothing was pushed since the loan, so there is still room at the front and the return
  // succeeds.
  EXPECT_EQ(device.returnDataByType(&item), None);
  ASSERT_EQ(device.dataByType(&item, &size), KEL_MoreQueued);
  EXPECT_STREQ(static_cast<const DeviceEvent*>(item.value.pointer)->text, "event 1");
}

// The same with the queue kept full by another thread, as the device's
// threads log while the poster reads and gives back what a failed post
// could not send (ThreadSanitizer tells a rewrite).
TEST(X5Providers, LentEventsAreReadWhileAnotherThreadLogs) {
  // The queue is filled before the logger starts, so the reader finds events from its first turn
  // and pushes reach used slots at once.
  TestX5 device("10.0.0.1", "d", KEL_R36, 1, nullptr, nullptr);
  for (unsigned i = 0; i < KELDeviceX5::kEventQueueCapacity; ++i)
    device.LogEvent(DeviceEventInformation, "before");
  std::atomic<bool> done{false};
  std::atomic<unsigned> read{0};
  std::thread logger([&] {
    // Until the reader has had its turns too: on a loaded machine the 400
    // events alone may all be logged before it first runs.
    for (unsigned i = 0; i < 400 || read.load() < 20; ++i) {
      // Each event's text is one repeated letter, so a torn one shows.
      const std::string text(70, static_cast<char>('a' + i % 26));
      // Seventy letters stay below the 79 that an event keeps, so the reader can compare with a
      // string of exactly 70.
      device.LogEvent(DeviceEventInformation, text.c_str());
    }
    done = true;
  });
  // The logger sets `done` after at least 20 reads have been counted, so this loop cannot end too
  // early, and the two threads are sure to overlap.
  while (!done) {
    DeviceData item;
    item.type = KEL_DataDeviceEvent;
    unsigned size = 0;
    const KEL_Error result = device.dataByType(&item, &size);
    if (result != None && result != KEL_MoreQueued) continue;
    ++read;
    // Read a while after the loan, as the poster encodes while the device
    // goes on.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    const std::string text(static_cast<const DeviceEvent*>(item.value.pointer)->text);
    // This must stay an EXPECT: an ASSERT would leave the test with the logger unjoined, and
    // destroying a joinable thread ends the program.
    EXPECT_TRUE(text == "before" || text == std::string(70, text[0])) << text;
    // Taken back unless a push filled the queue meanwhile: the queue stays
    // full, and the next push reaches the slot of the event lent next.
    device.returnDataByType(&item);
  }
  // The logger uses the device and both atomics by reference, so it has to finish before they go
  // out of scope.
  logger.join();
  EXPECT_GE(read.load(), 20u);
}

// Asking for data and asking whether it changed are separate: reading type 112 in the loop does
// not clear its flag, while each call of dataTypeChanged does. The order of the checks matters for
// that reason. Types 119 and 120 show that None with size 0 is a valid answer.
TEST(X5Providers, RecordsAndChangedFlags) {
  TestX5 device("10.0.0.1", "d", KEL_R36, 1, nullptr, nullptr);
  struct Case {
    uint32_t type;
    KEL_Error result;
    unsigned size;
  } cases[] = {
      {112, None, 76},
      {119, None, 0},
      {120, None, 0},
      {122, KEL_DataNotCollected, 0},
      {123, KEL_DataNotCollected, 0},
      {124, None, 8},
      {125, KEL_DataNotCollected, 0},
      {126, KEL_DataNotCollected, 0},
      {127, None, 32},
      {200, KEL_DataNotCollected, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    DeviceData item;
    item.type = static_cast<KEL_DataTypes>(c.type);
    unsigned size = 0;
    EXPECT_EQ(device.dataByType(&item, &size), c.result);
    EXPECT_EQ(size, c.size);
  }
  const KEL_DataTypes ipConfiguration = static_cast<KEL_DataTypes>(112);
  EXPECT_TRUE(device.dataTypeChanged(ipConfiguration)) << "new at construction";
  EXPECT_FALSE(device.dataTypeChanged(ipConfiguration));
  // Setting the very same configuration still raises the flag, as no comparison with the old one
  // is made.
  device.setIPConfiguration(*device.getIPConfiguration());
  EXPECT_TRUE(device.dataTypeChanged(ipConfiguration));
  EXPECT_FALSE(device.dataTypeChanged(ipConfiguration));
  DeviceData item;
  item.type = ipConfiguration;
  EXPECT_EQ(device.returnDataByType(&item), None);
  EXPECT_TRUE(device.dataTypeChanged(ipConfiguration)) << "a post that did not go out";
  // These two start unchanged, unlike the IP configuration; giving the data back is what raises
  // their flag, for one query.
  for (KEL_DataTypes type : {KEL_DataRTMap, KEL_DataDeviceDiagnostics}) {
    EXPECT_FALSE(device.dataTypeChanged(type));
    item.type = type;
    EXPECT_EQ(device.returnDataByType(&item), None);
    EXPECT_TRUE(device.dataTypeChanged(type));
    EXPECT_FALSE(device.dataTypeChanged(type));
  }
  item.type = KEL_DataTimesliceRTDatabase;
  EXPECT_EQ(device.returnDataByType(&item), KEL_DataNotCollected);
  item.type = static_cast<KEL_DataTypes>(200);
  EXPECT_EQ(device.returnDataByType(&item), KEL_DataNotCollected);
  // The refused return above must not have raised a flag for a type the device does not know.
  EXPECT_FALSE(device.dataTypeChanged(static_cast<KEL_DataTypes>(200)));
}

// State and status bits are taken separately. While configuring, state 8 is ignored, but the
// cleared 0x100 bit still ends the firmware update.
TEST(X5Status, ReportsSetTheStateExceptWhileConfiguringAndNeverSetConfiguring) {
  TestX5 device("10.0.0.1", "d", KEL_R36, 1, nullptr, nullptr);
  DeviceStatus report;
  report.state = 6;
  report.status = 0x100;
  EXPECT_TRUE(device.ProcessStatus(report));
  EXPECT_EQ(device.state(), 6);
  EXPECT_TRUE(device.firmwareUpdateInProgress());
  EXPECT_EQ(device.status() & 0x100u, 0x100u);
  device.setControllerState(KEL_ControllerConfiguring);
  report.state = 8;
  report.status = 0;
  device.ProcessStatus(report);
  EXPECT_EQ(device.state(), KEL_ControllerConfiguring);
  EXPECT_FALSE(device.firmwareUpdateInProgress());
  // A report taken while configuring, applied after it ended, leaves the
  // configured state alone; the next report applies again.
  device.setControllerState(KEL_ControllerConfigured);
  // Accepting this would put the device back into configuring although nobody is configuring it,
  // and later reports would then be ignored as well.
  report.state = KEL_ControllerConfiguring;
  device.ProcessStatus(report);
  EXPECT_EQ(device.state(), KEL_ControllerConfigured);
  report.state = KEL_ControllerMapLoaded;
  device.ProcessStatus(report);
  EXPECT_EQ(device.state(), KEL_ControllerMapLoaded);
}

// The simulated real-time side reports the state it read from the device:
// an echo read before a command moved the state must not move it back, and
// everything else in the report still counts.
TEST(X5Status, AnEchoedReportLeavesTheStateToTheCommands) {
  TestX5 device("10.0.0.1", "d", KEL_R36, 1, nullptr, nullptr);
  device.setControllerState(KEL_ControllerStarted);
  DeviceStatus echo;
  echo.state = KEL_ControllerStarted;  // read just before the map arrived
  echo.status = 0x100;
  device.setControllerState(KEL_ControllerMapLoaded);
  // The result is true although the state is not applied: the rest of the report has been used.
  EXPECT_TRUE(device.ProcessEchoedStatus(echo));
  EXPECT_EQ(device.state(), KEL_ControllerMapLoaded);
  EXPECT_TRUE(device.firmwareUpdateInProgress());
  // A report from elsewhere on the same thread applies its state again.
  echo.status = 0;
  // The same state value now goes through the ordinary entry and is applied, so what decides is
  // the call used and not the content of the report.
  device.ProcessStatus(echo);
  EXPECT_EQ(device.state(), KEL_ControllerStarted);
  EXPECT_FALSE(device.firmwareUpdateInProgress());
}

}  // namespace x5identitytest_cpp
