/*
 * Drives a hardware node through its message queues against a fake loop device whose replies each
 * test supplies as a function. Commands go in synchronously or asynchronously, the node's
 * messaging thread sends them, and completion reaches a user return record, a callback or the
 * application subscriber. Tests that need a fixed queue leave the node unstarted. Later tests
 * cover cancellation, the critical lock, device names, sub-devices and status bits. Completion
 * callbacks share global records under one mutex, so a test clears the record it uses before it
 * starts.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "FakeLoopNode.h"
#include "KELApplication.h"
#include "KELHardware.h"

namespace hardwarenodetest_cpp {

namespace {

using fakeloop::FakeLoop;
using fakeloop::FakeLoopNode;
using Bytes = std::vector<uint8_t>;

// Echoes each command's payload back.
Bytes Echo(const KELLoopOutMessage9Bit& command) {
  KELLoopMessage::Message data = command.GetData();
  return fakeloop::Reply(command, 0x01, Bytes(data.data, data.data + data.length));
}

// Counts replies per node and lets a test wait for a number of them.
class CountingSubscriber : public KELApplication {
 public:
  bool ProcessSingleUpdate(const KEL_Return* record) override {
    // The base class counts the update before m_seen grows, so once waitFor returns,
    // GetUpdateCount already includes the awaited records.
    bool ok = KELApplication::ProcessSingleUpdate(record);
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_seen;
    m_lastStatus = record->Status;
    m_cond.notify_all();
    return ok;
  }
  void waitFor(int count) {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The predicate is checked before sleeping, so replies that arrived before the call are not
    // missed.
    m_cond.wait(lock, [&] { return m_seen >= count; });
  }
  int lastStatus() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_lastStatus;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  int m_seen = 0;
  int m_lastStatus = 0;
};

// Completion callbacks are plain functions: they record the id carried in the
// echoed payload, so a test can see that each command completed exactly once.
std::mutex g_doneMutex;
// Maps an id to its number of completions; a value of 2 would mean a command was completed twice.
std::map<uint32_t, int> g_done;
std::vector<KEL_Return> g_results;

void RecordId(KEL_Return result) {
  uint32_t id = 0;
  // Without data the id stays 0, which no asynchronous caller uses (their smallest is 10), so an
  // empty reply would show up as an extra entry.
  if (result.Data) std::memcpy(&id, result.Data, sizeof id);
  std::lock_guard<std::mutex> guard(g_doneMutex);
  ++g_done[id];
}

void RecordResult(KEL_Return result) {
  std::lock_guard<std::mutex> guard(g_doneMutex);
  g_results.push_back(result);
}

// Copies the id in host byte order; RecordId and the synchronous callers read the echoed bytes
// back in the same order.
Bytes IdPayload(uint32_t id) {
  Bytes bytes(4);
  std::memcpy(bytes.data(), &id, 4);
  return bytes;
}

TEST(HardwareNode, PrioritiesServedInOrder) {
  FakeLoop loop(Echo);
  // Queued before the node starts, so the messaging thread sees them all.
  struct Queued {
    unsigned char code;
    int priority;
  } queued[] = {{10, 2}, {11, 7}, {12, 0}, {13, 1}, {14, 0}};
  // Codes 12 and 14 have priority 0 and go first, then 11 (7, served as 1) and 13 (1), and last 10
  // (2). Within a priority the queueing order holds.
  for (const Queued& q : queued)
    ASSERT_TRUE(loop.node->ProcessOutMessage(
        loop.node->Command(q.code, {}, static_cast<KELMessagePriority>(q.priority))));
  ASSERT_TRUE(loop.node->StartUp());
  loop.device->waitForCommands(5);
  // 7 is served as 1, in arrival order among priority 1.
  EXPECT_EQ(loop.device->commands(), (std::vector<unsigned char>{12, 14, 11, 13, 10}));
}

TEST(HardwareNode, StoppedQueueWaitReturnsAtOnce) {
  FakeLoopNode node(-1);
  // The node was never started, so the wait must return null even though a message is queued;
  // blocking here would hang the test.
  node.EnqueueOutMessage(node.Command(1, {}));
  EXPECT_EQ(node.WaitAndDequeueOutMessage(), nullptr);
}

TEST(HardwareNode, SyncAndAsyncCompleteExactlyOnce) {
  CountingSubscriber subscriber;  // outlives the node that calls it
  FakeLoop loop(Echo);
  loop.node->setApplicationSubscriber(&subscriber);
  ASSERT_TRUE(loop.node->StartUp());
  {
    std::lock_guard<std::mutex> guard(g_doneMutex);
    g_done.clear();
  }
  const uint32_t kPerThread = 200;
  std::vector<std::thread> threads;
  std::atomic<int> syncFailures{0};
  for (uint32_t t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {  // synchronous callers
      for (uint32_t i = 0; i < kPerThread; ++i) {
        // Ids run from 1000000 to 1000199 in one thread and from 2000000 to 2000199 in the other,
        // so a reply delivered to the wrong caller fails the comparison with back.
        uint32_t id = 1000000 * (t + 1) + i, back = 0;
        KEL_Return result(&back, KEL_DataNone, None);
        KELLoopOutMessage* message = loop.node->Command(1, IdPayload(id));
        // The reply's payload is copied to result.Data, that is into back, up to the size given
        // here.
        message->SetUserReturn(&result, sizeof back);
        bool ok = loop.node->ProcessSynchronousMessage(message);
        if (!ok || result.Status != None || back != id || result.Source != loop.node.get())
          ++syncFailures;
      }
    });
    threads.emplace_back([&, t] {  // asynchronous callers
      for (uint32_t i = 0; i < kPerThread; ++i) {
        // Gives 10, 110, ... 19910 for the first thread and 20, 120, ... 19920 for the second, so
        // the 400 ids never collide in g_done.
        KELLoopOutMessage* message = loop.node->Command(2, IdPayload(10 * (t + 1) + 100 * i));
        message->SetCallback(RecordId);
        loop.node->ProcessOutMessage(message);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Joining the threads shows only that the asynchronous commands were queued. The 800 replies,
  // 400 of each kind, must have been reported before the counts are read.
  subscriber.waitFor(4 * kPerThread);
  EXPECT_EQ(syncFailures.load(), 0);
  std::lock_guard<std::mutex> guard(g_doneMutex);
  EXPECT_EQ(g_done.size(), 2 * kPerThread);
  for (auto& entry : g_done) EXPECT_EQ(entry.second, 1) << "id " << entry.first;
  EXPECT_EQ(subscriber.GetUpdateCount(), static_cast<int>(4 * kPerThread));
}

// What a synchronous caller sees for each kind of answer.
TEST(HardwareNode, SynchronousResults) {
  FakeLoop loop([](const KELLoopOutMessage9Bit& command) -> Bytes {
    switch (command.GetCommand()) {
      case 1:
        return Echo(command);
      case 2:
        return fakeloop::ErrorReply(command, -224, "Illegal parameter value");
      case 3:
        // Eight bytes against the caller's four-byte buffer: the call still returns true, but the
        // status becomes -230.
        return fakeloop::Reply(command, 0x01, Bytes(8, 0x55));
      case 4:
        // Without a text the message is made from the code, "ERROR: 12", and the status becomes
        // -912, whereas -224 above passes through unchanged.
        return fakeloop::ErrorReply(command, 12, nullptr);
      default:
        return fakeloop::Reply(command, 0x01, {});
    }
  });
  ASSERT_TRUE(loop.node->StartUp());
  struct Case {
    const char* name;
    unsigned char code;
    unsigned bufferSize;
    bool withUserReturn;
    bool refuse;
    // True means an answer arrived, even one that reports an error; the outcome of the command
    // itself is in status.
    bool returns;
    int status;
    const char* message;
  } cases[] = {
      {"echo", 1, 4, true, false, true, 0, ""},
      {"device error", 2, 4, true, false, true, -224, "Illegal parameter value"},
      {"reply longer than the buffer", 3, 4, true, false, true, -230, ""},
      {"device busy code", 4, 4, true, false, true, -912, "ERROR: 12"},
      {"no data", 5, 0, true, false, true, 0, ""},
      {"refused keeps pending", 1, 4, true, true, false, 12, ""},
      {"no user return", 1, 4, false, false, false, 99, ""},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t buffer = 0;
    // The starting value 99 is one that no answer here produces, so a row that expects 99 shows
    // the record was left alone.
    KEL_Return result(&buffer, KEL_DataNone, static_cast<KEL_Error>(99));
    KELLoopOutMessage* message = loop.node->Command(c.code, IdPayload(0xABCD));
    if (c.withUserReturn) message->SetUserReturn(&result, c.bufferSize);
    loop.node->refuse = c.refuse;
    EXPECT_EQ(loop.node->ProcessSynchronousMessage(message), c.returns);
    loop.node->refuse = false;
    EXPECT_EQ(result.Status, c.status);
    EXPECT_EQ(result.Message, c.message);
    if (c.returns) {
      // Once the call has returned true the message belongs to the node and must not be touched
      // here.
      ++sent;
    } else {
      delete message;  // refused: still the caller's
    }
    EXPECT_EQ(loop.device->commands().size(), sent);  // nothing sent when refused
  }
}

TEST(HardwareNode, ShutdownDuringSyncWaitReturnsTimeout) {
  FakeLoop loop([](const KELLoopOutMessage9Bit&) { return Bytes(); });  // never answers
  ASSERT_TRUE(loop.node->StartUp());
  // On the heap, so a late write after the call returned is caught by ASan.
  auto* result = new KEL_Return;
  auto* buffer = new uint32_t(0);
  result->Data = buffer;
  KELLoopOutMessage* message = loop.node->Command(1, IdPayload(5));
  message->SetUserReturn(result, sizeof *buffer);
  auto waiting =
      std::async(std::launch::async, [&] { return loop.node->ProcessSynchronousMessage(message); });
  // Shutdown must find the command already sent and its caller waiting; without this step it could
  // run before the message was even queued.
  loop.device->waitForCommands(1);
  loop.node->Shutdown();
  // Unlike a refusal, this false does not give the message back. The command was sent and the node
  // still holds it, so deleting it here would free it twice.
  EXPECT_FALSE(waiting.get());
  EXPECT_EQ(result->Status, KEL_Timeout);
  delete buffer;
  delete result;
  // The node's destructor now cancels the command still in flight.
}

// Copies the codes out of both the reply and the result, so the test can check that a cancelled
// command reports the same error through each.
class RecordingCallback : public KELCallback {
 public:
  void ProcessReply(KELLoopInMessage* reply, KEL_Return result) override {
    ++calls;
    errorCode = reply->GetErrorCode();
    status = result.Status;
  }
  int calls = 0;
  int errorCode = 0;
  int status = 0;
};

TEST(HardwareNode, DroppedMessagesCompleteWithTimeout) {
  CountingSubscriber subscriber;
  RecordingCallback object;
  // Never started, so no messaging thread takes anything from the queues before they are
  // cancelled.
  FakeLoopNode node(-1);
  node.setApplicationSubscriber(&subscriber);
  {
    std::lock_guard<std::mutex> guard(g_doneMutex);
    g_results.clear();
  }
  KELLoopOutMessage* withCallback = node.Command(1, {});
  withCallback->SetCallback(RecordResult);
  KELLoopOutMessage* withObject = node.Command(2, {});
  withObject->SetCallbackObject(&object);
  node.EnqueueOutMessage(withCallback);
  node.EnqueueOutMessage(withObject);
  // A reply waiting in the in-queue whose command was never completed.
  auto* pending = node.Command(3, {});
  pending->SetCallback(RecordResult);
  node.EnqueueInMessage(
      new KELLoopInMessage9Bit(0x01, nullptr, 0, static_cast<KELLoopOutMessage9Bit*>(pending)));

  node.CancelQueuedMessages();

  // Locked only after the cancel, because RecordResult takes the same mutex during that call and
  // holding it earlier would deadlock.
  std::lock_guard<std::mutex> guard(g_doneMutex);
  // One result comes from the queued command and one from the command attached to the waiting
  // reply; the third command reports to its callback object.
  ASSERT_EQ(g_results.size(), 2u);
  for (const KEL_Return& r : g_results) {
    EXPECT_EQ(r.Status, KEL_Timeout);
    EXPECT_EQ(r.Message, "Timeout");
    EXPECT_EQ(r.Source, &node);
  }
  EXPECT_EQ(object.calls, 1);
  EXPECT_EQ(object.errorCode, KEL_Timeout);
  EXPECT_EQ(object.status, KEL_Timeout);
  EXPECT_EQ(subscriber.GetUpdateCount(), 2);  // the callback object's reply is its own
}

TEST(HardwareNode, CriticalLockIsExclusive) {
  FakeLoopNode node(-1);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Winners keep the lock, so a second successful attempt can only mean that two threads got
      // it at once.
      if (node.AcquireCriticalLock()) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_TRUE(node.GetCriticalLock());
  node.ReleaseCriticalLock();
  EXPECT_TRUE(node.AcquireCriticalLock());
}

TEST(HardwareNode, DeviceTypeNames) {
  struct Case {
    const char* text;
    int type;
  } cases[] = {{"K22", 241}, {"K22_V8U8", 242}, {"k22", 0},  {"Q13", 1},
               {"L6", 16},   {"Q85", 253},      {"K22 ", 0}, {"", 0}};
  // The match is exact: a lower-case letter or a trailing space gives 0, just as an empty string
  // does.
  for (const Case& c : cases)
    EXPECT_EQ(KELHardware::deviceTypeFromString(c.text), c.type) << c.text;
  // Numbers without a name give a single space, neither null nor an empty string, so callers can
  // print the result directly.
  for (int type : {0, 17, 192, 240, 245, 254})
    EXPECT_STREQ(KELHardware::deviceTypeString(static_cast<KELDeviceTypes>(type)), " ") << type;
  EXPECT_STREQ(KELHardware::deviceTypeString(KEL_K93), "K93");
}

TEST(HardwareNode, IdentityAndSubDevices) {
  std::string longName(60, 'n');
  FakeLoopNode parent(-1, KEL_K22, longName.c_str());
  // Of the 60 characters, 49 are kept.
  EXPECT_EQ(std::string(parent.deviceName()), longName.substr(0, 49));
  EXPECT_EQ(parent.deviceDescription(), "KEL Hardware");
  EXPECT_STREQ(parent.deviceTypeString(), "K22");

  auto* a = new FakeLoopNode(-1, KEL_Q13, "a");
  auto* b = new FakeLoopNode(-1, KEL_Q13, "b");
  // Adding does not grow the list: three slots allow positions 0 to 2, which is why 3 is refused
  // below.
  parent.GetSubDevices().resize(3);
  EXPECT_TRUE(parent.AddSubDevice(a, 1));
  // A refused device stays with the caller, so b can be offered again for another slot.
  EXPECT_FALSE(parent.AddSubDevice(b, 1));  // taken
  EXPECT_FALSE(parent.AddSubDevice(b, 3));  // out of range
  EXPECT_TRUE(parent.AddSubDevice(b, 2));
  a->setParent(&parent);
  EXPECT_EQ(parent.GetSubDevice("b"), b);
  EXPECT_EQ(parent.GetSubDevice("missing"), nullptr);
  EXPECT_EQ(parent.GetSubDevice(7u), nullptr);
  // Slot 0 is empty and is skipped; the others come in slot order.
  EXPECT_EQ(parent.GetPresentSubDevices(), (std::vector<KELHardware*>{a, b}));
  EXPECT_TRUE(parent.RemoveSubDevice(b));  // creation source 1: deleted
  EXPECT_FALSE(parent.RemoveSubDevice(b));
  parent.ClearSubDevices();  // deletes a
  // Clearing empties the slots but keeps their number, so positions stay valid for devices added
  // later.
  EXPECT_EQ(parent.GetSubDevices().size(), 3u);
  EXPECT_EQ(parent.GetPresentSubDevices().size(), 0u);
}

TEST(HardwareNode, StatusFlags) {
  FakeLoopNode node(-1);
  node.setConnected(true);
  node.setDeviceError(true);
  // Connected contributes 0x01 and the device error 0x04; clearing one leaves the other in place.
  EXPECT_EQ(node.status(), 0x05u);
  node.setConnected(false);
  EXPECT_EQ(node.status(), 0x04u);
  DeviceStatus report;
  // The report replaces the flags instead of adding to them: the old 0x04 goes, the bits of 0x1200
  // are dropped, and 0x03 remains, connected (0x01) plus busy (0x02).
  report.status = 0x1203;
  EXPECT_TRUE(node.ProcessStatus(report));
  EXPECT_EQ(node.status(), 0x03u);
  EXPECT_TRUE(node.isBusy() && node.isConnected() && !node.deviceError());
}

}  // namespace

}  // namespace hardwarenodetest_cpp
