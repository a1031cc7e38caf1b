// How a board result reaches its requester and the board's observer: the
// delivery order, and the observers' dispatch of replies and pushed items.

#include <gtest/gtest.h>

#include "ModelRig.h"
#include "P66.h"
#include "W5.h"

namespace observertest_cpp {

using namespace modeltest;

namespace {

// One log shared by the observers, the plain callback and the callback object, so the position of
// an entry shows who was served first. It outlives a single case, so each loop clears it before
// the next one.
SeenLog s_order;

class P66Observer : public P66Application {
 public:
  bool ProcessData(KEL_DataP66* r) override { return Add("data", r->bytes, r->kSize); }
  bool ProcessConfiguration(KEL_ConfigurationP66* r) override {
    return Add("configuration", r->bytes, r->kSize);
  }
  bool ProcessCalibration(KEL_CalibrationP66* r) override {
    return Add("calibration", r->bytes, r->kSize);
  }
  bool ProcessBoardValue(KEL_ValueP66* r) override { return Add("value", r->bytes, r->kSize); }
  bool ProcessBoardOutput(KEL_OutputP66* r) override { return Add("output", r->bytes, r->kSize); }
  // Four bytes cover the text "evt" that the second test stores, with its terminator.
  bool ProcessDeviceEvent(DeviceEvent* event) override { return Add("event", event->text, 4); }

 private:
  // The "observer " prefix keeps these entries apart from "callback" and "handler" in the shared
  // log, and the expected orders below spell it out.
  bool Add(const char* name, const void* record, unsigned size) {
    s_order.add(std::string("observer ") + name, record, size);
    return true;
  }
};

class W5Observer : public W5Application {
 public:
  bool ProcessBoardTemperature(float* t) override {
    s_order.add("observer temperature", t, 4);
    return true;
  }
};

// The order entry is written before Record, because the test waits on g_log: once that wait ends,
// "callback" is already in s_order. A null Data is logged with length 0, so nothing is read
// through it.
void Callback(KEL_Return result) {
  s_order.add("callback", result.Data, result.Data ? 4 : 0);
  Record(result);
}

// Logs with length 0, so the payload is never read. The notification is sent while the lock is
// held: the waiting lambda cannot return and destroy this object before notify_all has finished.
class Handler : public KELCallback {
 public:
  void ProcessReply(KELLoopInMessage*, KEL_Return result) override {
    s_order.add("handler", result.Data, 0);
    std::lock_guard<std::mutex> guard(mutex);
    done = true;
    cond.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
};

using DeliveryTest = ModelTest<P66>;

}  // namespace

TEST_F(DeliveryTest, CallbackObjectAloneOtherwiseRequesterThenObserver) {
  P66Observer observer;
  board->setApplicationSubscriber(&observer);
  // Little-endian, so the reply is the four bytes 56 34 12 00, the full size of an output record.
  const Bytes output = StructPack("'<I', 0x123456");
  rig.device->setScript([&](FakeBoardDevice& device, const KELLoopOutMessage9Bit& command) {
    if (command.GetCommand() == KELBoard::GETOUTPUT)
      device.reply(command, output);
    else if (command.GetCommand() == KELBoard::GETVALUE)
      device.reply(command, Bytes{1, 2});
    else
      return false;
    return true;
  });
  struct Case {
    const char* name;
    std::function<void(P66&)> call;
    std::vector<std::string> order;
    bool copied = {};  // a synchronous caller's buffer got the payload
  } cases[] = {
      {"callback object",
       [](P66& b) {
         // The handler lives on the lambda's stack, so the lambda must wait for the reply;
         // returning earlier would leave the board with a pointer to a dead object.
         Handler handler;
         ASSERT_TRUE(b.GetStatus(KEL_PriorityNormal, &handler));
         ASSERT_TRUE(WaitFor(handler.mutex, handler.cond, [&] { return handler.done; }));
       },
       {"handler"}},
      {"synchronous with a buffer",
       [&](P66& b) {
         unsigned char buffer[4] = {};
         KEL_Return result;
         result.Data = buffer;
         ASSERT_TRUE(b.GetOutput(&result));
         EXPECT_EQ(result.DataType, P66::kOutputType);
         EXPECT_EQ(Bytes(buffer, buffer + 4), output);
       },
       {"observer output"}},
      {"synchronous without a buffer",
       [](P66& b) {
         // With Data left null there is nowhere to copy the payload, yet status and type are still
         // filled in and the observer is still served.
         KEL_Return result;
         ASSERT_TRUE(b.GetOutput(&result));
         EXPECT_EQ(result.Status, None);
         EXPECT_EQ(result.DataType, P66::kOutputType);
         EXPECT_EQ(result.Data, nullptr);
       },
       {"observer output"}},
      {"callback",
       [](P66& b) {
         // Emptied first so that waitCount(1) can only be met by this command's callback.
         g_log.clear();
         ASSERT_TRUE(b.GetOutput(KEL_PriorityNormal, &Callback));
         ASSERT_TRUE(g_log.waitCount(1));
         EXPECT_EQ(g_log.all()[0].Source, &b);
       },
       {"callback", "observer output"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_order.clear();
    c.call(*board);
    // A later command's observer call closes the window of this one.
    KEL_Return closing;
    ASSERT_TRUE(board->GetValue(&closing));
    // Polling is needed although GetValue is synchronous, as the observer is served after the
    // requester. When "observer value" is the last entry, a stray second call for the command
    // under test would already be in the log. One snapshot serves both the empty test and back().
    ASSERT_TRUE(PollFor([&] {
      auto seen = s_order.all();
      return !seen.empty() && seen.back().handler == "observer value";
    }));
    std::vector<std::string> order;
    for (const Seen& seen : s_order.all())
      if (seen.handler != "observer value") order.push_back(seen.handler);
    EXPECT_EQ(order, c.order);
    // Only the callback case has two entries. The callback comes first, so index 1 is the
    // observer's, and it must have been given the same four bytes.
    if (c.order.size() == 2) {
      EXPECT_EQ(s_order.all()[1].record, output);
    }
  }
  // The observer is local to this test while the board belongs to the fixture, so the link is cut
  // before the observer goes out of scope.
  DetachObserver();
}

TEST(BoardObservers, RepliesAndPushedItemsReachTheTypedHandlers) {
  // 28 bytes is the size of the data record, the largest one a handler reads here. The unknown
  // item claims 46, more than the array holds, which works only because no handler is given it.
  unsigned char bytes[28] = {9, 8, 7, 6};
  float temperature = 21.5f;
  DeviceEvent event;
  std::strcpy(event.text, "evt");
  struct Case {
    const char* name;
    bool w5;      // else the P66's observer
    bool pushed;  // ProcessUpdates with a DeviceData item, else ProcessSingleUpdate
    KEL_Error status;
    uint32_t type;
    void* data;
    uint32_t length;  // of a pushed item
    bool answer;
    const char* handler;  // null: none
    // Update count after the single call. A type the observer knows counts even when its status,
    // size or null pointer keeps the handler from running; a type it does not know leaves the
    // count at 0.
    int counted;
  } cases[] = {
      {"reply", false, false, None, 33, bytes, 0, true, "observer output", 1},
      {"reply with an error", false, false, KEL_CorruptMessage, 33, bytes, 0, false, nullptr, 1},
      {"reply of another model", false, false, None, 74, bytes, 0, false, nullptr, 0},
      {"temperature", true, false, None, 9, &temperature, 0, true, "observer temperature", 1},
      {"no temperature on a P66", false, false, None, 9, &temperature, 0, false, nullptr, 0},
      {"pushed", false, true, None, 37, bytes, 28, true, "observer data", 1},
      {"pushed of another size", false, true, None, 37, bytes, 27, true, nullptr, 1},
      {"pushed without bytes", false, true, None, 36, nullptr, 2, true, nullptr, 1},
      {"pushed event", false, true, None, 121, &event, 0, true, "observer event", 1},
      {"pushed empty event", false, true, None, 121, nullptr, 0, true, nullptr, 1},
      {"pushed unknown", false, true, None, 78, bytes, 46, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    P66Observer p66;
    W5Observer w5;
    // Two unrelated observer types cannot meet in one conditional expression, so one side is cast
    // to the common base. Both objects are new for each case, which makes the count start at 0.
    KELApplication& observer = c.w5 ? static_cast<KELApplication&>(w5) : p66;
    s_order.clear();
    KEL_Return record(c.data, static_cast<KEL_DataTypes>(c.type), c.status);
    bool answer;
    if (c.pushed) {
      DeviceData item;
      item.type = static_cast<KEL_DataTypes>(c.type);
      // An event travels as a pointer in value, any other item as a length in value with its data
      // in bytes.
      if (c.type == 121) {
        item.value.pointer = c.data;
      } else {
        item.value.length = c.length;
        item.bytes = c.data;
      }
      // For a pushed item Data leads to the DeviceData, which carries type and data itself; for a
      // reply it stays the raw record set above.
      record.Data = &item;
      answer = observer.ProcessUpdates(&record);
    } else {
      answer = observer.ProcessSingleUpdate(&record);
    }
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(observer.GetUpdateCount(), c.counted);
    std::vector<Seen> seen = s_order.all();
    if (!c.handler) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].handler, c.handler);
    }
  }
}

}  // namespace observertest_cpp
