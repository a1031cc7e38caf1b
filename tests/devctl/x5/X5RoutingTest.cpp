// Where the device object sends commands, how the generic ones are carried
// out, how replies come back, and how board identities become boards.
#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "KELBoard.h"
#include "KELDeviceX5.h"
#include "KELLoop9Bit.h"
#include "PlainBoard.h"
#include "X5TestSupport.h"

namespace x5routingtest_cpp {

using x5test::Scripted;
using x5test::TestX5;

// Gives type Q19 a board class in this program; the board identity rows further down use that
// type.
KEL_REGISTER_BOARD_MODEL(PlainBoard, "Q19", KEL_Q19, nullptr, nullptr)

namespace {

// Records what the callback was told. Only the count is atomic, so it is raised last and the other
// two fields are read after it.
struct Completion {
  std::atomic<int> count{0};
  KEL_Error status = None;
  std::string message;
};
// The callback is a plain function without a context argument, so it finds the running test's
// record through this pointer, which is set in SetUp.
Completion* s_completion = nullptr;

void complete(KEL_Return result) {
  s_completion->status = result.Status;
  s_completion->message = result.Message;
  // Raised after status and message are stored, so that whoever sees the new count also finds the
  // result that belongs to it.
  ++s_completion->count;
}

// The tree under test is device "d", its loop 1 and board "b" at address 3. Loop 2 is left out on
// purpose for the routing tests, although the device is made with two loops.
class X5Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    s_completion = &completion;
    device = std::make_unique<TestX5>("10.0.0.1", "d", KEL_Q85, 2, nullptr, nullptr);
    loop = new KELLoop9Bit("loop_1", 1, device.get(), nullptr);
    ASSERT_TRUE(device->AddSubDevice(loop, 0));
    board = new PlainBoard("b", 3, loop);
    ASSERT_TRUE(loop->AddSubDevice(board, 3));
  }
  void TearDown() override {
    // The device goes first: a callback that runs while it is destroyed still needs the record
    // behind s_completion.
    device.reset();
    s_completion = nullptr;
  }

  // Makes a message without payload that reports to `complete`. Once ProcessOutMessage has
  // returned true the message belongs to the device; after false the caller still has to delete
  // it.
  KELLoopOutMessage9Bit* message(unsigned char loopNumber, unsigned char address,
                                 unsigned char command, KELMessageType type) {
    auto* m = new KELLoopOutMessage9Bit(device.get(), loopNumber, address, command, "test", nullptr,
                                        0, type, KEL_PriorityNormal);
    m->SetCallback(&complete);
    return m;
  }

  x5test::ScriptedImplementations implementations;
  Completion completion;
  std::unique_ptr<TestX5> device;
  KELLoop9Bit* loop = nullptr;
  PlainBoard* board = nullptr;
};

}  // namespace

// The rows share one device and depend on their order. Command 200 for loop 2 is refused while
// that loop is absent, 194 then creates it, and 193 finds it there.
TEST_F(X5Routing, DestinationsOfOutMessages) {
  struct Case {
    const char* what;
    unsigned char loop, address, command;
    KELMessageType type;
    const char* destination;  // null: refused
    KEL_Error status = {};
    const char* text = {};
  } cases[] = {
      {"generic device command", 0, 0, 249, KEL_MessageControllerSystem, "d"},
      {"device command", 0, 0, 10, KEL_MessageControllerDevice, "d"},
      {"board command", 1, 3, 10, KEL_MessageBoardDevice, "b"},
      {"generic board command", 1, 3, 200, KEL_MessageBoardSystem, "b"},
      {"generic command for an absent board goes to its loop", 1, 9, 200, KEL_MessageBoardSystem,
       "loop_1"},
      {"board command for an absent board", 1, 4, 10, KEL_MessageBoardDevice, nullptr,
       KEL_IdentityMismatch, "Destination device not found."},
      {"generic command for an absent loop", 2, 31, 200, KEL_MessageBoardSystem, nullptr,
       KEL_IdentityMismatch, "Destination device not found."},
      {"loop command for an absent loop makes it", 2, 31, 194, KEL_MessageBoardSystem, "loop_2"},
      {"and then it is there", 2, 31, 193, KEL_MessageBoardSystem, "loop_2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    completion.count = 0;
    KELLoopOutMessage9Bit* m = message(c.loop, c.address, c.command, c.type);
    const bool queued = device->ProcessOutMessage(m);
    ASSERT_EQ(queued, c.destination != nullptr);
    if (queued) {
      // The message may still be read here because the device was not started and the callback has
      // not run, so it is still waiting.
      ASSERT_NE(m->GetDestination(), nullptr);
      EXPECT_STREQ(m->GetDestination()->deviceName(), c.destination);
      EXPECT_EQ(completion.count, 0);
    } else {
      // A refusal also reports through the callback, exactly once, and leaves the message to the
      // caller, hence the delete.
      EXPECT_EQ(completion.count, 1);
      EXPECT_EQ(completion.status, c.status);
      EXPECT_EQ(completion.message, c.text);
      delete m;
    }
  }
  ASSERT_NE(device->GetLoop(2), nullptr);
  EXPECT_NE(dynamic_cast<KELLoop9Bit*>(device->GetLoop(2)), nullptr);

  // The same command was accepted in the first row, so the refusal below comes from the block
  // alone; it has a status and text of its own.
  device->blockMessaging(true);
  completion.count = 0;
  KELLoopOutMessage9Bit* m = message(0, 0, 249, KEL_MessageControllerSystem);
  EXPECT_FALSE(device->ProcessOutMessage(m));
  EXPECT_EQ(completion.status, KEL_InvalidConfiguration);
  EXPECT_EQ(completion.message, "Messaging disabled.");
  delete m;
}

TEST_F(X5Routing, GenericCommandsRunThroughTheSynchronousForms) {
  device->ClearSubDevices();  // no board traffic between the calls
  ASSERT_TRUE(device->StartUp());
  Scripted* impl = Scripted::last();
  ASSERT_NE(impl, nullptr);
  // A value the device would not produce by itself here, so finding 33 in a result shows that the
  // implementation's status was passed through.
  impl->status = 33;
  // The payload length is checked before any call is made: "initiate map" needs its eight bytes,
  // and with four it ends in KEL_MessageLengthError without reaching InitiateMap.
  struct Case {
    const char* what;
    unsigned char command;
    std::vector<unsigned char> payload;
    const char* call;  // null: none
    KEL_Error status;
  } cases[] = {
      {"initiate", 249, {}, "Initiate", static_cast<KEL_Error>(33)},
      {"abort", 250, {}, "Abort", static_cast<KEL_Error>(33)},
      {"clear error", 255, {}, "ClearError", static_cast<KEL_Error>(33)},
      {"arm map", 253, {}, "ArmMap", static_cast<KEL_Error>(33)},
      {"abort map", 245, {}, "AbortMap", static_cast<KEL_Error>(33)},
      {"initiate map", 254, {1, 0, 0, 0, 2, 0, 0, 0}, "InitiateMap", static_cast<KEL_Error>(33)},
      {"initiate map, short payload", 254, {1, 0, 0, 0}, nullptr, KEL_MessageLengthError},
      {"memory channel",
       239,
       {5, 0, 0, 0, 0, 0, 128, 63},
       "SetMemoryChannelValue",
       static_cast<KEL_Error>(33)},
      {"memory channel without payload", 239, {}, nullptr, KEL_MessageLengthError},
      {"IP configuration without payload", 244, {}, nullptr, KEL_MessageLengthError},
      {"configuration takes its own path", 251, {}, nullptr, None},
      {"map upload takes its own path", 252, {}, nullptr, None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<x5test::Call> before = impl->calls();
    auto* m = new KELLoopOutMessage9Bit(device.get(), 0, 0, c.command, "generic", c.payload.data(),
                                        static_cast<unsigned>(c.payload.size()),
                                        KEL_MessageControllerSystem, KEL_PriorityNormal);
    KEL_Return result;
    // True says that the command was carried out, even where the status is an error; how it went
    // is told by `result` alone.
    ASSERT_TRUE(device->SendSynchronous(m, &result, 0));
    EXPECT_EQ(result.Status, c.status);
    const std::vector<x5test::Call> after = impl->calls();
    // The implementation sees the message, then the call it makes.
    ASSERT_GE(after.size(), before.size() + 1);
    // The size before the command is the index of the first new call, so earlier rows do not
    // disturb the check.
    EXPECT_EQ(after[before.size()].name, "ProcessOutMessage");
    if (c.call) {
      ASSERT_EQ(after.size(), before.size() + 2);
      EXPECT_EQ(after.back().name, c.call);
    } else {
      EXPECT_EQ(after.size(), before.size() + 1);
    }
  }
  // Two rows send the memory channel command but only one has a payload, so one call is expected,
  // with channel 5 taken from the first payload bytes.
  int channels = 0;
  for (const x5test::Call& call : impl->calls()) {
    if (call.name != "SetMemoryChannelValue") continue;
    EXPECT_EQ(call.first, 5);
    ++channels;
  }
  EXPECT_EQ(channels, 1);
}

TEST_F(X5Routing, DiscoverNeverReachesTheImplementationAsAMessage) {
  ASSERT_TRUE(device->StartUp());
  Scripted* impl = Scripted::last();
  // The descriptor only points to this storage, so the buffer has to outlive both results written
  // through it.
  std::vector<char> buffer(KELDeviceX5::kDeviceInformationSize);
  KELTextBuffer descriptor{static_cast<uint32_t>(buffer.size()), buffer.data()};
  KEL_Return result(&descriptor, KEL_DataNone, None);
  EXPECT_TRUE(device->Discover(&result));
  for (const x5test::Call& call : impl->calls())
    EXPECT_FALSE(call.name == "ProcessOutMessage" && call.first == 246);
  EXPECT_EQ(impl->count("Discover"), 1);
  EXPECT_EQ(device->state(), KEL_ControllerConfigured);
  EXPECT_TRUE(device->GetPresentSubDevices().empty()) << "a host clears its loops first";

  // The message ran; the failure shows in the state (and the code the
  // implementation left).
  impl->result = false;
  impl->status = 18;
  // The return value is left unchecked because the failure shows elsewhere: the status becomes
  // KEL_RPCCallFailed, not the 18 left by the implementation, and the state drops from configured
  // to started.
  device->Discover(&result);
  EXPECT_EQ(result.Status, KEL_RPCCallFailed);
  EXPECT_EQ(device->state(), KEL_ControllerStarted);
}

TEST_F(X5Routing, DiscoverOnAConfiguredDeviceAnswersTheDescription) {
  ASSERT_TRUE(device->StartUp());
  ASSERT_TRUE(device->ConfigureXML(
      "<system><loopcontrollers><loopcontroller type='Q85' name='d' ip='10.0.0.1'>"
      "<loops><loop number='1' name='loop_1'/></loops></loopcontroller></loopcontrollers>"
      "</system>",
      KELDeviceX5::ConfigureRebuild, nullptr));
  // The rest of the test is about a configured device, so it stops here if the configuration did
  // not take.
  ASSERT_NE(device->configurationHash(), 0u);
  KEL_Return noBuffer;
  // A missing buffer does not make the call itself fail; it is reported in the status with a
  // message.
  EXPECT_TRUE(device->DoDiscover(&noBuffer));
  EXPECT_EQ(noBuffer.Status, 15);
  EXPECT_EQ(noBuffer.Message, "Programmer error: no buffer allocated for device information.");
  char small[12];
  // Twelve bytes are too few for the description. It is cut to fit, still ends with a zero and
  // counts as success.
  KELTextBuffer cut{sizeof small, small};
  KEL_Return shortBuffer(&cut, KEL_DataNone, None);
  EXPECT_TRUE(device->DoDiscover(&shortBuffer));
  EXPECT_EQ(shortBuffer.Status, None);
  EXPECT_EQ(shortBuffer.DataType, KEL_DataString);
  EXPECT_LT(std::strlen(small), sizeof small) << "written through the descriptor, terminated";
  // The implementation was not asked, and the loop survives, unlike in a discovery on a device
  // that is not configured, which clears the loops first.
  EXPECT_EQ(Scripted::last().load()->count("Discover"), 0);
  EXPECT_NE(device->GetLoop(1), nullptr) << "nothing is cleared";
  const std::vector<DeviceEvent> events = device->events();
  EXPECT_STREQ(events.back().text, "System configured. Skipping discovery.");

  device->Shutdown();
  KEL_Return stopped;
  // After the shutdown even the stored configuration is no longer answered: the call returns
  // false.
  EXPECT_FALSE(device->DoDiscover(&stopped));
  EXPECT_EQ(stopped.Status, KEL_InvalidConfiguration);
}

// An error number with a known counterpart is translated, as -224 is to KEL_IllegalParameter; 42
// has none and passes unchanged, with "ERROR: 42" as its text. The same text must reach the
// callback, the event log and the last error.
TEST_F(X5Routing, RepliesAndErrorsComeBackThroughTheCallback) {
  struct Case {
    const char* what;
    short error;
    const char* errorText;
    KEL_Error status;
    const char* text;
  } cases[] = {
      {"error with text", -224, "bad value", KEL_IllegalParameter, "bad value"},
      {"error without text", 42, nullptr, static_cast<KEL_Error>(42), "ERROR: 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    completion.count = 0;
    KELLoopOutMessage9Bit* m = message(0, 0, 10, KEL_MessageControllerDevice);
    // The reply is built from its request, which is how the device finds the callback to run. The
    // test deletes neither of them.
    auto* reply = new KELLoopInMessage9Bit(m, 64);
    reply->SetError(c.error);
    if (c.errorText) reply->SetErrorMessage(c.errorText);
    device->DoProcessInMessage(reply);
    EXPECT_EQ(completion.count, 1);
    EXPECT_EQ(completion.status, c.status);
    EXPECT_EQ(completion.message, c.text);
    EXPECT_STREQ(device->events().back().text, c.text);
    EXPECT_EQ(device->lastError(), c.text);
  }
}

// The rows build on each other. The first adds a board at address 5, making two with "b"; the
// second repeats it and changes nothing. In a reply the second byte is the address and the fourth
// the type. The last row has the same six bytes in length but starts with 2, and is refused.
TEST_F(X5Routing, BoardIdentitiesBecomeBoards) {
  // Loop 1 holds the board at address 3 (type Q19).
  struct Case {
    const char* what;
    std::vector<unsigned char> reply;
    KEL_Error status;
    int boardsAfter;
    const char* line;
  } cases[] = {
      {"a new board", {1, 5, 0, KEL_Q19, 0, 0}, None, 2, nullptr},
      {"the same board again",
       {1, 5, 0, KEL_Q19, 0, 0},
       None,
       2,
       " board is already in the system"},
      {"another type at a taken address",
       {1, 3, 0, KEL_W5, 0, 0},
       None,
       2,
       " there is already a different board at this address"},
      {"wrong length", {2, 6, 0, KEL_Q19, 0, 0}, KEL_MessageLengthError, 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    completion.count = 0;
    KELLoopOutMessage9Bit* m = message(1, 31, 194, KEL_MessageBoardSystem);
    auto* reply =
        new KELLoopInMessage9Bit(0, c.reply.data(), static_cast<unsigned>(c.reply.size()), m);
    // The two notices go to standard output and not into the status, which stays None, so the
    // capture has to enclose the call.
    testsupport::captureStdout();
    device->DoProcessInMessage(reply);
    const std::string out = testsupport::capturedStdout();
    EXPECT_EQ(completion.count, 1);
    EXPECT_EQ(completion.status, c.status);
    EXPECT_EQ(static_cast<int>(loop->GetPresentSubDevices().size()), c.boardsAfter);
    if (c.line) {
      EXPECT_NE(out.find(c.line), std::string::npos) << out;
    }
  }
  KELHardware* added = loop->GetSubDevice(5u);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(added->deviceType(), KEL_Q19);
  // Still the newest event after the three later rows, which add no board.
  EXPECT_STREQ(device->events().back().text, "Successfully added board.");
}

// A host's write counts its device's losses when it lets the write through:
// a command the write makes once a loss was found since is refused at once,
// unsent (neither queued nor waiting for the connection); a command of a
// write that began after the loss, of a write to another device, or of no
// write goes on.
TEST_F(X5Routing, ACommandOfAWriteLetThroughBeforeALossIsRefusedUnsent) {
  TestX5 other("10.0.0.2", "o", KEL_Q85, 2, nullptr, nullptr);
  // When the write scope is opened relative to the loss, and for which device.
  enum era { none, beforeTheLoss, afterTheLoss, anotherDevice };
  const struct {
    const char* what;
    era counted;
    bool refused;
  } cases[] = {
      {"no write", none, false},
      {"a write let through before the loss", beforeTheLoss, true},
      {"a write let through after it", afterTheLoss, false},
      {"a write to another device", anotherDevice, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Ends the loss left by the row before, so that the next foundLost counts as a new one.
    device->foundReachable();
    std::unique_ptr<KELDeviceX5::WriteEra> scope;
    if (c.counted == beforeTheLoss)
      scope = std::make_unique<KELDeviceX5::WriteEra>(device.get(), device->losses());
    // The count is deliberately one that does not match the other device, yet the command goes on:
    // a scope matters only for its own device.
    if (c.counted == anotherDevice)
      scope = std::make_unique<KELDeviceX5::WriteEra>(&other, other.losses() + 1);
    device->foundLost("Device d is not reachable");
    if (c.counted == afterTheLoss)
      scope = std::make_unique<KELDeviceX5::WriteEra>(device.get(), device->losses());
    completion.count = 0;
    // A refused command is also accepted here and then completed through the callback, so there is
    // nothing to delete. The scope is not passed in; that it exists is enough.
    ASSERT_TRUE(device->ProcessOutMessage(message(1, 3, 10, KEL_MessageBoardDevice)));
    EXPECT_EQ(completion.count, c.refused ? 1 : 0);
    if (c.refused) {
      EXPECT_EQ(completion.status, KEL_NoDevice);
      EXPECT_EQ(completion.message, "Device d is not reachable");
    }
    // The connection's lock, free: taken unless the write is refused.
    std::recursive_mutex connection;
    // Starts without the lock, so owning it afterwards shows that lockUnlessLost took it.
    std::unique_lock<std::recursive_mutex> lock(connection, std::defer_lock);
    EXPECT_EQ(device->lockUnlessLost(lock, device->lossesSeen()), !c.refused);
    EXPECT_EQ(lock.owns_lock(), !c.refused);
    // The write ends before the queue is drained, so the drain does not run inside it.
    scope.reset();
    // What was queued is refused at the next loss.
    device->foundReachable();
    device->foundLost("drained");
    // One in each row: a refused command was completed above and is not reported again, the others
    // are completed by this loss.
    EXPECT_EQ(completion.count, 1);
  }
}

// A host setting a device up again after a loss writes while the device is
// still marked lost. A new loss found meanwhile counts as a loss of its own:
// what that set up makes, queued or to come, is refused unsent; the same
// loss told again (by every wire of the device) changes nothing.
TEST_F(X5Routing, ALossFoundWhileTheDeviceIsSetUpAgainRefusesWhatTheSetUpMakes) {
  const struct {
    const char* what;
    bool again;
  } cases[] = {
      {"a new loss during the set up", true},
      {"the loss before it told once more", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    device->foundReachable();
    device->foundLost("Device d is not reachable");
    // Opened after the loss was counted, so the set up may queue commands although the device is
    // still marked lost.
    KELDeviceX5::WriteEra setUp(device.get(), device->losses());
    completion.count = 0;
    // One command queued by the set up before the new loss, one made after.
    ASSERT_TRUE(device->ProcessOutMessage(message(1, 3, 10, KEL_MessageBoardDevice)));
    EXPECT_EQ(completion.count, 0);
    // With `again` true the loss counts as new even though the device is lost already: the waiting
    // command completes at once and the one made next is refused, which gives 1 and then 2. With
    // false both keep waiting and the count stays 0.
    device->foundLost("Device d is not reachable", c.again);
    EXPECT_EQ(completion.count, c.again ? 1 : 0);
    ASSERT_TRUE(device->ProcessOutMessage(message(1, 3, 10, KEL_MessageBoardDevice)));
    EXPECT_EQ(completion.count, c.again ? 2 : 0);
    if (c.again) {
      EXPECT_EQ(completion.status, KEL_NoDevice);
      EXPECT_EQ(completion.message, "Device d is not reachable");
    }
    std::recursive_mutex connection;
    std::unique_lock<std::recursive_mutex> lock(connection, std::defer_lock);
    EXPECT_EQ(device->lockUnlessLost(lock, device->lossesSeen()), !c.again);
    // Unlocking a lock that is not owned throws, and in the refused case it is not owned.
    if (lock.owns_lock()) lock.unlock();
    // Drained by the next loss, whatever waits.
    device->foundReachable();
    // Completes what still waits. Those callbacks do not disturb the next row, which sets the
    // count to 0 after its own first loss.
    device->foundLost("drained");
  }
}

}  // namespace x5routingtest_cpp
