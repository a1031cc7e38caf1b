/*
 * Exercises the default result values, the millisecond timer, the lock and the state base class.
 * The timer tests run on a FakeClock: they set an instant, reset the timer and advance by an exact
 * amount, so nothing sleeps and boundaries can be hit to the millisecond. The lock tests use real
 * threads, because they are about what another thread can do while the lock is held.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <thread>
#include <vector>

#include "FakeClock.h"
#include "KELState.h"
#include "KELTimer.h"
#include "KEL_Return.h"
#include "SynchronizationLock.h"

namespace timerlockstatetest_cpp {

namespace {

TEST(KELReturn, DefaultAndThreeValueForms) {
  KEL_Return def;
  EXPECT_EQ(def.Status, None);
  EXPECT_EQ(def.DataType, KEL_DataNone);
  EXPECT_EQ(def.Data, nullptr);
  EXPECT_EQ(def.Source, nullptr);
  EXPECT_TRUE(def.Message.empty());

  int payload = 5;
  KEL_Return three(&payload, KEL_DataLong, KEL_Pending);
  EXPECT_EQ(three.Status, 12);
  EXPECT_EQ(three.DataType, 6u);
  // The result holds the caller's address, not a copy, so the payload has to outlive it.
  EXPECT_EQ(three.Data, &payload);
  EXPECT_EQ(three.Source, nullptr);
}

// Expiry is strictly "elapsed > period", measured modulo 2^32; each row starts
// the timer at `start` and reads it at start + elapsed.
TEST(KELTimer, ExpiryIsStrictAndModular) {
  // In the wrap rows the clock passes zero 41 ms after the start. With 101 ms elapsed the 32-bit
  // time reads 60, and 60 minus the start, modulo 2^32, is again 101.
  struct Case {
    const char* name;
    uint64_t start;
    uint32_t period;
    uint32_t elapsed;
    bool expired;
  } cases[] = {
      {"at period", 1000000, 100, 100, false},
      {"one past period", 1000000, 100, 101, true},
      {"zero elapsed", 5000, 0, 0, false},
      {"across the 32-bit wrap, within", 0xFFFFFFFFull - 40, 100, 100, false},
      {"across the 32-bit wrap, past", 0xFFFFFFFFull - 40, 100, 101, true},
  };
  FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.setMillis(c.start);
    // A new timer for each row, as the clock can jump back between rows, for instance from 1000101
    // to 5000.
    KELTimer timer(c.period);
    timer.ResetTimer();
    clock.advanceMillis(c.elapsed);
    EXPECT_EQ(timer.GetElapsedTimeMs(), c.elapsed);
    EXPECT_EQ(timer.CheckTimerExpired(), c.expired);
  }
}

TEST(KELTimer, WrapsAndStaysCorrect) {
  FakeClock clock;
  clock.setMillis(0xFFFFFFF0ull);  // 16 ms before the wrap
  EXPECT_EQ(CurrentTimeMilliseconds(), 0xFFFFFFF0u);
  KELTimer timer(30);
  timer.ResetTimer();
  clock.advanceMillis(20);
  EXPECT_EQ(CurrentTimeMilliseconds(), 4u);  // wrapped
  EXPECT_EQ(timer.GetElapsedTimeMs(), 20u);
  EXPECT_FALSE(timer.CheckTimerExpired());
  clock.advanceMillis(11);
  // 31 ms have passed against a period of 30. The restart stores the wrapped time, 4 + 11 = 15.
  EXPECT_TRUE(timer.CheckAndReset());
  EXPECT_EQ(timer.startTime(), 15u);
}

TEST(KELTimer, NeverStartedTimerIsExpired) {
  FakeClock clock;
  clock.setMillis(500);
  KELTimer timer(100);
  // Without a reset the start is time 0, so 500 ms count as elapsed against a period of 100.
  EXPECT_TRUE(timer.CheckTimerExpired());
  KELTimer copy(timer);
  EXPECT_EQ(copy.period(), 100u);
}

TEST(KELTimer, CheckAndResetOncePerPeriod) {
  FakeClock clock;
  clock.setMillis(10000);
  KELTimer timer(50);
  timer.ResetTimer();
  clock.advanceMillis(51);
  EXPECT_TRUE(timer.CheckAndReset());
  clock.advanceMillis(49);
  EXPECT_FALSE(timer.CheckAndReset());
  // The refused call at 49 ms must not move the start, or a timer polled often would never expire.
  EXPECT_EQ(timer.startTime(), 10051u);
  timer.ResetTimerExpiration(10);  // start unchanged, new period applies
  EXPECT_EQ(timer.startTime(), 10051u);
  // The same 49 ms now exceed the new period of 10.
  EXPECT_TRUE(timer.CheckTimerExpired());
}

TEST(KELTimer, ElapsedTimeSpec) {
  FakeClock clock;
  clock.setMillis(77777);
  KELTimer timer;
  timer.ResetTimer();
  clock.advanceMillis(1234);
  TimeSpec spec{};
  timer.GetElapsedTimeSpec(&spec);
  EXPECT_EQ(spec.seconds, 1);
  EXPECT_EQ(spec.nanoseconds, 234000000);
}

TEST(KELTimer, DateString) {
  FakeClock clock;
  struct tm local {};
  // Built as local time and converted with mktime, so the expected text holds in any time zone.
  // Months count from 0 and years from 1900; -1 leaves daylight saving to mktime.
  local.tm_mday = 5;
  local.tm_mon = 2;
  local.tm_year = 117;
  local.tm_hour = 9;
  local.tm_min = 4;
  local.tm_sec = 3;
  local.tm_isdst = -1;
  time_t t = mktime(&local);
  // 7999 microseconds must print as 007: the milliseconds are cut, not rounded.
  clock.setMicros(static_cast<int64_t>(t) * 1000000 + 7999);
  EXPECT_EQ(KELTimer::GetDateString(), "05.03.2017 09:04:03:007 ");

  // Room for ten characters and the terminator, so the text is cut after the date.
  char small[11];
  EXPECT_STREQ(KELTimer::GetDateString(small, sizeof small), "05.03.2017");
}

TEST(SynchronizationLock, TryLockFailsWhileHeldElsewhere) {
  SynchronizationLock lock;
  lock.GetLock();
  // The async policy forces a second thread; the default one could run the attempt on this thread.
  // get() must return before the lock is released, or the attempt might succeed.
  auto other = std::async(std::launch::async, [&] { return lock.TryToGetLock(); });
  EXPECT_FALSE(other.get());
  lock.ReleaseLock();
  auto again = std::async(std::launch::async, [&] {
    bool got = lock.TryToGetLock();
    if (got) lock.ReleaseLock();
    return got;
  });
  EXPECT_TRUE(again.get());
}

TEST(SynchronizationLock, GuardsCounterAcrossThreads) {
  SynchronizationLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        lock.GetLock();
        // An increment is a read and a write, so without the lock two threads could lose counts
        // and the total would fall below 40000.
        ++counter;
        lock.ReleaseLock();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 40000);
}

// Gives the base class the overrides it needs to be created and opens its inherited sleep
// intervals to the test.
class ProbeState : public KELState {
 public:
  void Enter() override {}
  void Process() override {}
  void Exit() override {}
  // Folds the five intervals into one weighted sum, so a single comparison after an assignment
  // involves them all.
  long intervals() const {
    return m_sleepMillisecond.count() * 10000 + m_sleep10Millisecond.count() * 1000 +
           m_sleep100Millisecond.count() * 100 + m_sleep200Millisecond.count() * 10 +
           m_sleep500Millisecond.count();
  }
  std::chrono::milliseconds first() const { return m_sleepMillisecond; }
  std::chrono::milliseconds last() const { return m_sleep500Millisecond; }
  void stretch() { m_sleepMillisecond = std::chrono::milliseconds(7); }
};

TEST(KELState, IntervalsAndCopy) {
  ProbeState a;
  EXPECT_EQ(a.first().count(), 1);
  EXPECT_EQ(a.last().count(), 500);
  // Moves the first interval off its default of 1, so a copy that merely started from the defaults
  // would be noticed.
  a.stretch();
  ProbeState b(a);
  EXPECT_EQ(b.first().count(), 7);
  ProbeState c;
  c = a;
  EXPECT_EQ(c.intervals(), a.intervals());
}

}  // namespace

}  // namespace timerlockstatetest_cpp
