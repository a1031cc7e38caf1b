/*
 * Runs real worker threads to check when active_object executes its commands and what happens to
 * them at shutdown. A typical test hands it lambdas through schedule (periodic) or post (once),
 * calls start, blocks on a Recorder until enough events have arrived, then stops and joins before
 * reading results. The join matters because the lambdas write to locals of the test by reference.
 * Log output takes a separate route, through a hook into a mutex-guarded global vector that the
 * exception test reads after the join.
 */
#include "core/active_object.h"

#include "core/interpreterlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "StampedLines.h"

namespace activeobjecttest_cpp {

using std::chrono::steady_clock;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;
using vantor::active_object;

namespace {

// Collects what the workers do and lets the test wait for a condition.
class Recorder {
 public:
  void note(const std::string& event) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_events.push_back(event);
    m_changed.notify_all();
  }
  // Blocks without a timeout, so an event that never comes hangs the test instead of failing it.
  // The predicate runs with m_mutex held and gets the vector directly; calling count() or events()
  // from it would lock the same mutex twice.
  template <typename Pred>
  void waitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return pred(m_events); });
  }
  size_t count(const std::string& event) {
    std::lock_guard<std::mutex> guard(m_mutex);
    return std::count(m_events.begin(), m_events.end(), event);
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_events;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_events;
};

// Tests for a minimum because periodic work may add further events before the waiter wakes. The
// name is captured by value, so the predicate outlives the caller's temporary string.
auto atLeast(const std::string& event, size_t n) {
  return [event, n](const std::vector<std::string>& events) {
    return static_cast<size_t>(std::count(events.begin(), events.end(), event)) >= n;
  };
}

// Log lines go to the engine hook so that tests can read them.
std::mutex g_logMutex;
// Kept at namespace scope because the hook is a plain function and cannot capture a local vector.
std::vector<std::string> g_logLines;
void collectLine(const std::string& line) {
  std::lock_guard<std::mutex> guard(g_logMutex);
  g_logLines.push_back(line);
}
std::vector<std::string> logLines() {
  std::lock_guard<std::mutex> guard(g_logMutex);
  return g_logLines;
}

TEST(ActiveObject, PeriodicRunsFollowTheEndOfThePreviousRunWithoutOverlap) {
  struct Run {
    steady_clock::time_point begin, end;
  };
  const auto period = 5ms;
  std::mutex mutex;
  std::vector<Run> runs;
  std::atomic<int> active{0};
  std::atomic<int> maxActive{0};
  Recorder recorder;

  active_object ao(1);
  // Taken before schedule(), so the measured wait of the first run can't come out shorter than the
  // real one.
  const auto scheduled = steady_clock::now();
  ao.schedule(
      [&] {
        int now = ++active;
        maxActive = std::max(maxActive.load(), now);
        Run run;
        run.begin = steady_clock::now();
        // Longer than the period: the next run must still wait a full period.
        std::this_thread::sleep_for(8ms);
        run.end = steady_clock::now();
        {
          std::lock_guard<std::mutex> guard(mutex);
          runs.push_back(run);
        }
        --active;
        // Noted after the push, so four "run" events guarantee at least four entries in runs.
        recorder.note("run");
      },
      ms(5));
  ao.start();
  recorder.waitFor(atLeast("run", 4));
  ao.stop();
  ao.join();

  std::lock_guard<std::mutex> guard(mutex);
  ASSERT_GE(runs.size(), 4u);
  EXPECT_GE(runs[0].begin - scheduled, period) << "the first run waits one full period";
  for (size_t i = 1; i < runs.size(); ++i) {
    // Measured from end to begin. With 8 ms of work and a 5 ms period, a start-to-start timer
    // would leave a gap near 0 and fail here.
    EXPECT_GE(runs[i].begin - runs[i - 1].end, period) << "run " << i;
  }
  EXPECT_EQ(maxActive.load(), 1);
}

TEST(ActiveObject, AllWorkOfOneObjectRunsOnOneThreadOneAtATime) {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> active{0};
  std::atomic<bool> overlapped{false};
  Recorder recorder;
  auto work = [&](const char* what) {
    // The pointer is copied because the parameter is gone once the outer lambda returns; the other
    // captures refer to locals of the test.
    return [&, what] {
      if (++active > 1) overlapped = true;
      {
        std::lock_guard<std::mutex> guard(mutex);
        threads.insert(std::this_thread::get_id());
      }
      // Yielding while active is raised gives a second thread, if there were one, a chance to be
      // caught overlapping.
      std::this_thread::yield();
      --active;
      recorder.note(what);
    };
  };

  active_object ao(1);
  ao.schedule(work("a"), ms(1));
  ao.schedule(work("b"), ms(1));
  ao.start();
  for (int i = 0; i < 50; ++i) ao.post(work("job"));
  recorder.waitFor([](const std::vector<std::string>& events) {
    return atLeast("a", 5)(events) && atLeast("b", 5)(events) && atLeast("job", 50)(events);
  });
  ao.stop();
  ao.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(ActiveObject, PostedJobsRunLaterInOrder) {
  active_object ao(1);
  Recorder recorder;
  for (int i = 0; i < 100; ++i) ao.post([&recorder, i] { recorder.note(std::to_string(i)); });
  EXPECT_TRUE(recorder.events().empty()) << "post never runs the job itself";
  ao.start();
  // Unlike stop(), releaseWork() lets the queue drain, so all 100 jobs have run when join()
  // returns.
  ao.releaseWork();
  ao.join();
  auto events = recorder.events();
  ASSERT_EQ(events.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(events[i], std::to_string(i));
}

// Shutting down with periodic commands present never hangs, whichever way
// it is done, and no command runs after the join.
TEST(ActiveObject, ShutdownEndsPeriodicCommands) {
  enum Way { kStop, kReleaseWork, kReleaseFromCommand, kStopFromCommand, kDestroy };
  for (Way way : {kStop, kReleaseWork, kReleaseFromCommand, kStopFromCommand, kDestroy}) {
    SCOPED_TRACE(way);
    Recorder recorder;
    auto ao = std::make_unique<active_object>(1);
    active_object* raw = ao.get();
    ao->schedule([&] { recorder.note("fast"); }, ms(1));
    // Still waiting when shutdown begins. If pending waits were not cancelled, the join would
    // block for up to 100 seconds.
    ao->schedule([&] { recorder.note("slow"); }, ms(100000));
    ao->schedule(
        [&, raw, way] {
          // Acts once, after three "fast" runs; later runs return early because "control" is
          // already recorded. The shutdown call comes before the note, so it has been made by the
          // time the test wakes.
          if (recorder.count("fast") < 3 || recorder.count("control") > 0) return;
          if (way == kReleaseFromCommand) raw->releaseWork();
          if (way == kStopFromCommand) raw->stop();
          recorder.note("control");
        },
        ms(2));
    ao->start();
    recorder.waitFor(atLeast("control", 1));
    if (way == kStop) ao->stop();
    if (way == kReleaseWork) {
      for (int i = 0; i < 10; ++i) ao->post([&] { recorder.note("job"); });
      ao->releaseWork();
    }
    if (way == kDestroy) {
      // No stop or join first: the destructor alone has to end the worker. The pointer is null
      // afterwards, which skips the restart block below.
      ao.reset();
    } else {
      ao->join();
    }
    const auto after = recorder.events();
    if (way == kReleaseWork) {
      EXPECT_EQ(recorder.count("job"), 10u) << "posted jobs drain first";
    }
    // Work scheduled or posted after the end never runs.
    if (ao) {
      ao->schedule([&] { recorder.note("late"); }, ms(1));
      ao->start();
      ao->join();
      ao.reset();
    }
    EXPECT_EQ(recorder.events(), after);
    EXPECT_EQ(recorder.count("slow"), 0u);
  }
}

TEST(ActiveObject, JoinWithoutStartAndStartAfterStopReturnAtOnce) {
  Recorder recorder;
  active_object ao(1);
  ao.join();
  ao.post([&] { recorder.note("job"); });
  // Stopping before the start discards the queued job, so the later start has nothing to run and
  // the event list stays empty.
  ao.stop();
  ao.start();
  ao.join();
  EXPECT_TRUE(recorder.events().empty());
}

TEST(ActiveObject, DestroyingFreesProcessorsWithoutRunningThem) {
  auto token = std::make_shared<int>(0);
  std::weak_ptr<int> watch = token;
  std::atomic<int> runs{0};
  {
    active_object ao(1);
    ao.schedule([token, &runs] { ++runs; }, ms(1));
    ao.post([token, &runs] { ++runs; });
    // Drops the test's own reference, leaving those held by the two lambdas. The weak pointer can
    // expire only when both the periodic command and the posted job have been destroyed.
    token.reset();
    EXPECT_FALSE(watch.expired()) << "the pending wait owns the command";
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(runs.load(), 0);
}

TEST(ActiveObject, EscapingExceptionIsLoggedAndTheWorkerGoesOn) {
  {
    std::lock_guard<std::mutex> guard(g_logMutex);
    g_logLines.clear();
  }
  interpreter_X5::setEngineLogHook(&collectLine);
  interpreter_X5::INTERPRETER_LOG_CONFIG(4, "interpreter.log");
  Recorder recorder;
  active_object ao(1);
  std::atomic<int> n{0};
  ao.schedule(
      [&] {
        // The run number picks the failure: runs 1 to 3 throw a string, a runtime_error and
        // whatever logError raises, while later runs return normally. Waiting for five runs
        // therefore proves that the period continues after failures.
        int run = ++n;
        recorder.note("periodic");
        if (run == 1) throw std::string("first run failed");
        if (run == 2) throw std::runtime_error("second run failed");
        if (run == 3) interpreter_X5::logError("third run failed");
      },
      ms(1));
  // An int carries no message, so this is the source of the "unknown exception" line.
  ao.post([] { throw 42; });
  ao.post([&] { recorder.note("job"); });
  ao.start();
  recorder.waitFor([](const std::vector<std::string>& events) {
    return atLeast("periodic", 5)(events) && atLeast("job", 1)(events);
  });
  ao.stop();
  ao.join();
  // Restored after the join, since the worker may log until then.
  interpreter_X5::INTERPRETER_LOG_CONFIG(0, "interpreter.log");
  interpreter_X5::setEngineLogHook(nullptr);

  std::vector<std::string> texts;
  for (auto& line : logLines()) {
    // Stamps differ from line to line, so their form is checked first and then removed to allow
    // exact text comparison.
    ASSERT_TRUE(testsupport::stamped(line)) << line;
    texts.push_back(testsupport::unstampedLine(line));
  }
  auto has = [&](const std::string& text) {
    return std::count(texts.begin(), texts.end(), text);
  };
  EXPECT_EQ(has("[EXCEPTION] first run failed"), 1);
  EXPECT_EQ(has("[EXCEPTION] second run failed"), 1);
  EXPECT_EQ(has("[EXCEPTION] unknown exception"), 1);
  // logError already logged it once; the escape is logged again, unprefixed twice.
  EXPECT_EQ(has("[EXCEPTION] [ERROR] third run failed"), 2);
}

}  // namespace

}  // namespace activeobjecttest_cpp
