// The file-descriptor manager's wait for work: it ends on a ready
// descriptor, a due hook or a wake-up from another thread, runs nothing, and
// leaves the wake-up for the next pass to consume; a pass that may wait ends
// on a wake-up too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Eventually.h"
#include "communication/ca/fdManager.h"
#include "osi/osiPoll.h"
#include "osi/osiSocket.h"

namespace fdmanagertest_cpp {

namespace {

namespace osi = devctl::osi;
using testsupport::eventually;

// A descriptor that turns readable when signalled, counting its callbacks.
class SignalReg : public fdReg {
 public:
  SignalReg() : m_fd(osi::openWakeup()) {}
  ~SignalReg() override { osi::closeSocket(m_fd); }
  int fd() const override { return m_fd; }
  void callBack(bool readable, bool) override {
    if (!readable) return;
    osi::drainWakeup(m_fd);
    ++calls;
  }
  void signal() { osi::signalWakeup(m_fd); }
  std::atomic<int> calls{0};

 private:
  int m_fd;
};

class CountingHook : public fdPassHook {
 public:
  explicit CountingHook(double due) : m_due(due) {}
  double secondsUntilDue() const override { return m_due; }
  void pass() override { ++passes; }
  std::atomic<int> passes{0};

 private:
  double m_due;
};

// Runs m.wait(-1.0) on a thread of its own.
class Waiter {
 public:
  explicit Waiter(fdManager& m)
      : m_thread([&m, this] {
          m.wait(-1.0);
          done = true;
        }) {}
  ~Waiter() { m_thread.join(); }
  std::atomic<bool> done{false};

 private:
  std::thread m_thread;
};

TEST(FdManager, AWaitWithNoLimitEndsOnAWakeUpWhichTheNextPassConsumes) {
  fdManager m;
  CountingHook hook(-1.0);
  m.install(hook);
  {
    Waiter w(m);
    // Nothing to do: it waits (a while is all a test can show).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(w.done.load());
    m.wake();
    EXPECT_TRUE(eventually([&] { return w.done.load(); }));
  }
  EXPECT_EQ(hook.passes.load(), 0) << "a wait runs nothing";
  EXPECT_TRUE(m.woken());
  // Unconsumed, the wake-up ends the next wait at once.
  m.wait(-1.0);
  m.process(0.0);
  EXPECT_FALSE(m.woken());
  EXPECT_EQ(hook.passes.load(), 1);
  // Once more from another thread after the pass: the wait ends again.
  Waiter again(m);
  m.wake();
  EXPECT_TRUE(eventually([&] { return again.done.load(); }));
  m.remove(hook);
}

TEST(FdManager, APassThatMayWaitEndsOnAWakeUpAndRunsItsHooks) {
  fdManager m;
  CountingHook hook(-1.0);
  m.install(hook);
  std::atomic<bool> done{false};
  std::thread pass([&] {
    // Longer than any wait for a condition here, yet it ends a failed test.
    m.process(60.0);
    done = true;
  });
  // Woken whether the pass is already in its wait or not yet.
  m.wake();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  pass.join();
  EXPECT_EQ(hook.passes.load(), 1);
  EXPECT_FALSE(m.woken());
  m.remove(hook);
}

TEST(FdManager, AReadyDescriptorOrADueHookEndsTheWaitAndThePassServesIt) {
  fdManager m;
  SignalReg reg;
  m.install(reg);
  {
    Waiter w(m);
    reg.signal();
    EXPECT_TRUE(eventually([&] { return w.done.load(); }));
  }
  EXPECT_EQ(reg.calls.load(), 0) << "a wait runs nothing";
  m.process(0.0);
  EXPECT_EQ(reg.calls.load(), 1);
  m.remove(reg);

  CountingHook due(0.0);
  m.install(due);
  m.wait(-1.0);  // returns: the hook is due
  m.process(0.0);
  EXPECT_EQ(due.passes.load(), 1);
  m.remove(due);
}

}  // namespace

}  // namespace fdmanagertest_cpp
