/*
 * Exercises the queue message's data limits and the active object's life cycle, queue and event
 * callback. A recording subclass copies every message it processes and counts start-ups, shutdowns
 * and cycles, so the tests can wait for progress and compare results. Some tests never start the
 * worker and call ProcessMessageQueue themselves, which makes each queue step deterministic;
 * others start it and wait on the recorder's condition variable. What the worker and the test
 * thread share is guarded by the recorder's mutex or is atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KELActiveObject.h"

namespace activeobjecttest_cpp {

namespace {

// An own copy of a message, so it can be compared after the message itself is gone.
struct Seen {
  uint32_t command;
  std::string data;
};

// A worker that records what it is given and allows commands below 100.
class Recorder : public KELActiveObject {
 public:
  // The worker calls the overrides below and uses the members of this class, so it must be stopped
  // before they are destroyed. The base destructor would run too late for that.
  ~Recorder() override { Shutdown(); }

  bool startUpResult = true;
  bool shutdownResult = true;
  std::atomic<int> startUps{0};
  std::atomic<int> shutdowns{0};
  std::atomic<int> cycles{0};
  // Runs inside ProcessQueueMessage once the message is recorded and the mutex released, so it may
  // call seen() or Shutdown().
  std::function<void(KELQueueMessage*)> onMessage;

  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  // Blocks without a time limit until at least n messages in total were recorded. The predicate is
  // checked first, so messages that arrived before the call count.
  void waitForMessages(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return seen_.size() >= n; });
  }
  void waitForCycles(int n) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return cycles.load() >= n; });
  }

  using KELActiveObject::AddMessageToQueue;
  using KELActiveObject::AddMessageToSingleQueue;
  using KELActiveObject::ProcessMessageQueue;

 protected:
  void ProcessQueueMessage(KELQueueMessage* message) override {
    {
      std::lock_guard<std::mutex> g(m_);
      // Built from pointer and length, so zero bytes inside the data are kept.
      seen_.push_back(
          {message->GetCommand(), std::string(message->GetData(), message->GetDataLength())});
    }
    cv_.notify_all();
    if (onMessage) onMessage(message);
  }
  void SelectedProcess() override {
    {
      // The counter is atomic, but it is raised under the mutex so that waitForCycles cannot check
      // the old value and then miss the notification before it sleeps.
      std::lock_guard<std::mutex> g(m_);
      ++cycles;
    }
    cv_.notify_all();
  }
  bool StartUpProcess() override {
    ++startUps;
    return startUpResult;
  }
  bool ShutdownProcess() override {
    ++shutdowns;
    return shutdownResult;
  }
  // 99 is the highest command accepted and 100 the first one refused.
  bool CommandAllowed(uint8_t command) override { return command < 100; }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// The base class, which allows no command.
class Plain : public KELActiveObject {
 public:
  using KELActiveObject::AddMessageToSingleQueue;

 protected:
  void ProcessQueueMessage(KELQueueMessage*) override {}
  void SelectedProcess() override {}
  bool StartUpProcess() override { return true; }
  bool ShutdownProcess() override { return true; }
};

}  // namespace

// The limit is 2099 bytes. Every case starts from a message holding "abc", so a refusal must also
// show that the earlier content and its length of 3 survive.
TEST(QueueMessage, SetDataBounds) {
  std::vector<char> block(2100, 'x');
  struct Case {
    const char* name;
    const void* data;
    uint32_t length;
    bool accepted;
  } cases[] = {
      {"2099 bytes", block.data(), 2099, true},  {"one byte", block.data(), 1, true},
      {"2100 bytes", block.data(), 2100, false}, {"length 0", block.data(), 0, false},
      {"null block", nullptr, 5, false},
  };
  for (const Case& c : cases) {
    KELQueueMessage m;
    ASSERT_TRUE(m.SetData("abc", 3));
    EXPECT_EQ(m.SetData(c.data, c.length), c.accepted) << c.name;
    if (c.accepted) {
      EXPECT_EQ(m.GetDataLength(), c.length) << c.name;
    } else {
      EXPECT_EQ(m.GetDataLength(), 3u) << c.name;
      EXPECT_EQ(std::string(m.GetData(), 3), "abc") << c.name;
    }
  }
  KELQueueMessage fresh;
  EXPECT_EQ(fresh.GetCommand(), 0u);
  EXPECT_EQ(fresh.GetDataLength(), 0u);
  EXPECT_EQ(fresh.GetData()[0], 0);
  // A constructor cannot return the refusal, so it shows as an empty message.
  KELQueueMessage refused(block.data(), 2100);
  EXPECT_EQ(refused.GetDataLength(), 0u);
  KELQueueMessage built("hello", 5);
  EXPECT_EQ(std::string(built.GetData(), built.GetDataLength()), "hello");
}

TEST(QueueMessage, SetTextCutsAndTerminates) {
  KELQueueMessage m;
  m.SetData("keep", 4);
  // A null text changes nothing: "keep" and its length of 4 stay.
  m.SetData(static_cast<const char*>(nullptr));
  EXPECT_EQ(m.GetDataLength(), 4u);

  // Shorter than "keep", so without a new terminator the old "p" would still follow.
  m.SetData("run");
  EXPECT_EQ(m.GetDataLength(), 3u);
  EXPECT_STREQ(m.GetData(), "run");

  std::string longText(3000, 'y');
  // Text that is too long is cut to the limit, whereas a block with an explicit length is refused.
  // The equal strlen shows a terminator directly behind the last character kept.
  m.SetData(longText.c_str());
  EXPECT_EQ(m.GetDataLength(), KELQueueMessage::kMaxDataLength);
  EXPECT_EQ(std::strlen(m.GetData()), KELQueueMessage::kMaxDataLength);
}

TEST(KELActiveObject, LifecycleRefusesSecondStartAndIdleShutdown) {
  Recorder r;
  // Without a running worker Shutdown answers false and does not call ShutdownProcess.
  EXPECT_FALSE(r.Shutdown());
  EXPECT_EQ(r.shutdowns.load(), 0);

  r.startUpResult = false;  // the thread starts all the same
  EXPECT_FALSE(r.StartUp());
  // Refused because the thread already runs; the count of 1 shows that StartUpProcess was not
  // called again.
  EXPECT_FALSE(r.StartUp());
  EXPECT_EQ(r.startUps.load(), 1);
  r.waitForCycles(2);
  EXPECT_TRUE(r.GetThreadRunning());

  r.shutdownResult = false;
  EXPECT_FALSE(r.Shutdown());  // ShutdownProcess's answer
  EXPECT_EQ(r.shutdowns.load(), 1);
  // Joined: the loop is left before Shutdown returns.
  EXPECT_FALSE(r.GetThreadRunning());
  // The worker is joined, so this number is final, and one more cycle after the restart must come
  // from the new thread.
  int cycles = r.cycles.load();
  EXPECT_FALSE(r.Shutdown());
  EXPECT_EQ(r.shutdowns.load(), 1);

  r.startUpResult = true;
  r.shutdownResult = true;
  EXPECT_TRUE(r.StartUp());
  r.waitForCycles(cycles + 1);
  r.ExitGracefully(true);
  EXPECT_TRUE(r.Shutdown());
  EXPECT_FALSE(r.GetThreadRunning());
}

// No worker is started here. Each ProcessMessageQueue call takes at most one message, so the flag
// can be checked after every step.
TEST(KELActiveObject, QueueEmptyFlagAndOrder) {
  Recorder r;
  EXPECT_FALSE(r.QueueEmpty());  // unknown until the first look
  r.ProcessMessageQueue();
  EXPECT_TRUE(r.QueueEmpty());
  EXPECT_TRUE(r.seen().empty());
  EXPECT_FALSE(r.ProcessingMessage());

  KELQueueMessage m("one", 3);
  m.SetCommand(1);
  ASSERT_TRUE(r.AddMessageToQueue(&m));
  EXPECT_FALSE(r.QueueEmpty());
  // The same object is changed and queued again, which works only because the queue holds copies.
  m.SetCommand(2);
  m.SetData("two", 3);
  ASSERT_TRUE(r.AddMessageToQueue(&m));

  r.ProcessMessageQueue();
  EXPECT_FALSE(r.QueueEmpty());
  r.ProcessMessageQueue();
  EXPECT_TRUE(r.QueueEmpty());
  std::vector<Seen> seen = r.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].command, 1u);
  EXPECT_EQ(seen[0].data, "one");
  EXPECT_EQ(seen[1].command, 2u);
  EXPECT_EQ(seen[1].data, "two");
}

// Messages waiting in the queue keep what they had when they were queued,
// whoever queued them and whatever was queued after them.
TEST(KELActiveObject, QueuedMessagesAreNotOverwritten) {
  Recorder r;
  // The zero byte in the middle would shorten the data to "bl" if the block were treated as text.
  const char block[] = {'b', 'l', 0, 'k'};
  ASSERT_TRUE(r.AddMessageToSingleQueue(7, block, sizeof block));
  ASSERT_TRUE(r.AddMessageToSingleQueue(8, "first text"));
  ASSERT_TRUE(r.AddMessageToSingleQueue(9, "second"));
  // SetData refuses a length of 0, but queueing a command without data has to succeed.
  ASSERT_TRUE(r.AddMessageToSingleQueue(10, nullptr, 0));  // a command without data
  KELQueueMessage mine("mine", 4);
  mine.SetCommand(11);
  ASSERT_TRUE(r.AddMessageToQueue(&mine));
  // Changed after queueing; the worker must still receive "mine".
  mine.SetData("changed", 7);

  for (int i = 0; i < 5; ++i) r.ProcessMessageQueue();
  std::vector<Seen> seen = r.seen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].command, 7u);
  EXPECT_EQ(seen[0].data, std::string(block, sizeof block));
  EXPECT_EQ(seen[1].data, "first text");
  EXPECT_EQ(seen[2].data, "second");
  EXPECT_EQ(seen[3].command, 10u);
  EXPECT_EQ(seen[3].data, "");
  EXPECT_EQ(seen[4].data, "mine");
}

TEST(KELActiveObject, RefusedCommandsQueueNothing) {
  Plain p;
  EXPECT_FALSE(p.AddMessageToSingleQueue(1, "x"));
  EXPECT_FALSE(p.AddMessageToSingleQueue(1, "x", 1));

  Recorder r;
  EXPECT_FALSE(r.AddMessageToSingleQueue(100, "not allowed"));
  std::vector<char> tooLong(2100, 'z');
  // Command 5 is allowed, so it is the length of 2100 that gets this refused.
  EXPECT_FALSE(r.AddMessageToSingleQueue(5, tooLong.data(), 2100));
  r.ProcessMessageQueue();
  EXPECT_TRUE(r.seen().empty());
}

TEST(KELActiveObject, WorkerTakesMessagesFromManyThreads) {
  Recorder r;
  ASSERT_TRUE(r.StartUp());
  const int kThreads = 4, kEach = 200;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&r, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        // The command is the sender's number, 0 to 3, which lets the check below sort the mixed
        // messages by sender.
        ASSERT_TRUE(r.AddMessageToSingleQueue(static_cast<uint8_t>(t), text.c_str()));
      }
    });
  for (auto& s : senders) s.join();
  r.waitForMessages(kThreads * kEach);
  EXPECT_TRUE(r.Shutdown());

  std::vector<Seen> seen = r.seen();
  ASSERT_EQ(seen.size(), size_t(kThreads * kEach));
  // Per sender, in the order it queued them, each once.
  std::vector<int> next(kThreads, 0);
  // next[t] is the number expected from sender t: after "2:0" only "2:1" may follow with command
  // 2. A lost, repeated or swapped message breaks the match.
  for (const Seen& s : seen) {
    int t = static_cast<int>(s.command);
    EXPECT_EQ(s.data, std::to_string(t) + ":" + std::to_string(next[t]));
    ++next[t];
  }
  EXPECT_TRUE(r.QueueEmpty());
}

TEST(KELActiveObject, ShutdownFromItsOwnCommandDoesNotHang) {
  Recorder r;
  std::atomic<bool> answered{false}, result{true};
  r.onMessage = [&](KELQueueMessage*) {
    // Runs on the worker thread, which cannot join itself, so Shutdown has to return here without
    // waiting for the thread to end.
    result = r.Shutdown();
    answered = true;
  };
  ASSERT_TRUE(r.StartUp());
  ASSERT_TRUE(r.AddMessageToSingleQueue(1, "stop"));
  r.waitForMessages(1);
  // The worker leaves its loop after the cycle; the destructor joins it.
  while (r.GetThreadRunning() || !answered) std::this_thread::yield();
  EXPECT_TRUE(result);
  EXPECT_EQ(r.shutdowns.load(), 1);
  // The shutdown was already done from inside, so a second one is refused and ShutdownProcess does
  // not run again.
  EXPECT_FALSE(r.Shutdown());
}

namespace {
std::mutex g_eventMutex;
std::string g_event;
// Copies the text, so the tests do not depend on the caller's buffer after the callback returns.
void RecordEvent(char* text) {
  std::lock_guard<std::mutex> g(g_eventMutex);
  g_event = text;
}
}  // namespace

TEST(KELActiveObject, FlagEventPrefixesDateAndCuts) {
  KELActiveObject::FlagEvent("nobody listens");  // no callback: nothing happens
  KELActiveObject::SetEventCallback(&RecordEvent);
  KELActiveObject::FlagEvent("queue stalled");
  std::string shortEvent;
  {
    std::lock_guard<std::mutex> g(g_eventMutex);
    shortEvent = g_event;
  }
  // "dd.mm.yyyy hh:mm:ss:mmm " then the text.
  ASSERT_EQ(shortEvent.size(), 24u + 13u);
  // The date takes 10 characters, the time 12, and a space follows each: 24 in all, so the text
  // starts at index 24. Index 2 is the dot after the day.
  EXPECT_EQ(shortEvent.substr(24), "queue stalled");
  EXPECT_EQ(shortEvent[2], '.');

  KELActiveObject::FlagEvent(std::string(1000, 'e').c_str());
  {
    std::lock_guard<std::mutex> g(g_eventMutex);
    // The limit covers the whole line: 24 characters of prefix leave 475 of the 1000 given.
    EXPECT_EQ(g_event.size(), 499u);
  }
  // The callback is shared by the whole class, so it is removed again for the tests that follow.
  KELActiveObject::SetEventCallback(nullptr);
}

}  // namespace activeobjecttest_cpp
