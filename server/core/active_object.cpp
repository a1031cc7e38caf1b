/*
 * Runs posted jobs and periodic commands on worker threads that share one io_service. Posted jobs
 * pass through a strand and so run one at a time in order; periodic commands bypass it and could
 * overlap them if there were several workers. A periodic command's processor is kept alive by its
 * own pending wait, while the shutdown state holds only weak references for cancelling it. Ending
 * sets the flag before cancelling timers, and idle workers stay in run() until the work object is
 * dropped or the service stopped.
 */
#include "core/active_object.h"

#include "core/interpreterlog.h"

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantor {

namespace detail {

// Call only from inside a catch block: the bare throw below terminates the process when no
// exception is being handled.
void reportEscapedException() noexcept {
  static const std::string prefix = "[EXCEPTION] ";
  std::string text;
  try {
    throw;
  } catch (const std::string& s) {
    text = s;
  } catch (const char* s) {
    text = s ? s : "";
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
    text = "unknown exception";
  }
  // Texts thrown by logException already carry the prefix.
  if (text.compare(0, prefix.size(), prefix) != 0) text = prefix + text;
  try {
    interpreter_X5::logMessage(text);
  } catch (...) {
  }
}

namespace {

// What a periodic command needs to know about its object's shutdown: once
// `ended` is set no command runs again and no wait is re-armed.
class processor_base {
 public:
  virtual ~processor_base() = default;
  virtual void cancel() = 0;
};

struct shutdown_state {
  std::atomic<bool> ended{false};
  std::mutex mutex;  // guards processors
  std::vector<std::weak_ptr<processor_base>> processors;
};

class timer_command_processor : public processor_base,
                                public std::enable_shared_from_this<timer_command_processor> {
 public:
  timer_command_processor(boost::asio::io_service& io, std::unique_ptr<task> command,
                          const active_object::duration& period,
                          std::shared_ptr<shutdown_state> state)
      : m_io(io), m_command(std::move(command)), m_period(period), m_state(std::move(state)) {}

  // Arms the first wait: the command first runs one period from now.
  void start() {
    // The flag is set before cancel() takes this mutex, so either the check below sees it or
    // cancel() finds the timer already armed.
    std::lock_guard<std::mutex> guard(m_timerMutex);
    if (m_state->ended.load()) return;
    m_timer = std::make_unique<boost::asio::steady_timer>(m_io, steadyPeriod());
    arm();
  }

  void handle_timeout(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) return;
    // A wait that had already expired when it was cancelled arrives without an error, so the flag
    // must be checked too.
    if (m_state->ended.load()) return;
    try {
      // Run without m_timerMutex held, so a command may itself call stop(), which locks that mutex
      // in cancel().
      m_command->run();
    } catch (...) {
      reportEscapedException();
    }
    // The period counts from the end of the run, so runs never overlap.
    std::lock_guard<std::mutex> guard(m_timerMutex);
    if (m_state->ended.load()) return;
    // With a 10 s period and a 3 s run, successive runs start about 13 s apart.
    m_timer->expires_after(steadyPeriod());
    arm();
  }

  void cancel() override {
    std::lock_guard<std::mutex> guard(m_timerMutex);
    if (m_timer) m_timer->cancel();
  }

 private:
  std::chrono::steady_clock::duration steadyPeriod() const { return m_period; }

  void arm() {
    // The handler's reference is what keeps the processor alive between runs; once no wait is
    // armed, the processor and its command are freed.
    auto self = shared_from_this();
    m_timer->async_wait(
        [self](const boost::system::error_code& error) { self->handle_timeout(error); });
  }

  boost::asio::io_service& m_io;
  std::unique_ptr<task> m_command;
  // A steady clock, so that a step of the wall clock neither stalls nor
  // bunches the periodic commands.
  std::unique_ptr<boost::asio::steady_timer> m_timer;
  active_object::duration m_period;
  std::shared_ptr<shutdown_state> m_state;
  std::mutex m_timerMutex;  // a timer object is not safe for concurrent calls
};

}  // namespace

}  // namespace detail

struct active_object::impl {
  impl()
      : strand(ioService),
        work(new boost::asio::io_service::work(ioService)),
        state(std::make_shared<detail::shutdown_state>()) {}

  void endPeriodicCommands();
  void prune();

  std::mutex workersMutex;  // guards workers and work
  std::vector<std::thread> workers;
  boost::asio::io_service ioService;
  // The strand and the work object refer to ioService, so they are declared after it and destroyed
  // before it.
  boost::asio::io_service::strand strand;
  std::unique_ptr<boost::asio::io_service::work> work;
  std::shared_ptr<detail::shutdown_state> state;
};

active_object::active_object(uint32_t threadCount)
    : m_threadCount(threadCount), m_impl(std::make_unique<impl>()) {}

active_object::~active_object() {
  stop();
  join();
  releaseWork();
}

void active_object::start() {
  std::lock_guard<std::mutex> guard(m_impl->workersMutex);
  for (uint32_t i = 0; i < m_threadCount; ++i) {
    m_impl->workers.emplace_back([this] { m_impl->ioService.run(); });
  }
}

void active_object::stop() {
  m_impl->endPeriodicCommands();
  // Jobs still queued are not run; run() returns as soon as the handlers in progress finish.
  m_impl->ioService.stop();
}

void active_object::releaseWork() {
  m_impl->endPeriodicCommands();
  std::lock_guard<std::mutex> guard(m_impl->workersMutex);
  // A pending wait counts as work just as this object does, so run() could not return while
  // periodic commands kept re-arming.
  m_impl->work.reset();
}

void active_object::join() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(m_impl->workersMutex);
    // Joined outside the lock, so a job that calls releaseWork() can still finish; a second join()
    // finds an empty list.
    workers.swap(m_impl->workers);
  }
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

void active_object::scheduleTask(std::unique_ptr<detail::task> command,
                                 const duration& period) {
  auto processor = std::make_shared<detail::timer_command_processor>(
      m_impl->ioService, std::move(command), period, m_impl->state);
  {
    // Checking and registering under one lock means a concurrent shutdown either is seen here or
    // finds this processor in the list.
    std::lock_guard<std::mutex> guard(m_impl->state->mutex);
    if (m_impl->state->ended.load()) return;
    m_impl->prune();
    m_impl->state->processors.push_back(processor);
  }
  processor->start();
}

void active_object::postTask(std::shared_ptr<detail::task> job) {
  m_impl->strand.post([job = std::move(job)] {
    // An exception leaving the handler would pass out of run() and terminate the process.
    try {
      job->run();
    } catch (...) {
      detail::reportEscapedException();
    }
  });
}

void active_object::impl::endPeriodicCommands() {
  std::vector<std::weak_ptr<detail::processor_base>> processors;
  {
    std::lock_guard<std::mutex> guard(state->mutex);
    state->ended.store(true);
    // Taking the list lets cancel() run without the state mutex, and makes repeated calls
    // harmless.
    processors.swap(state->processors);
  }
  // A cancelled wait completes with operation_aborted and frees its processor.
  for (auto& weak : processors) {
    if (auto processor = weak.lock()) processor->cancel();
  }
}

// The caller holds state->mutex. The last entry fills the gap, so i stays put to examine it:
// [dead, a, b] becomes [b, a].
void active_object::impl::prune() {
  auto& list = state->processors;
  for (size_t i = 0; i < list.size();) {
    if (list[i].expired()) {
      list[i] = std::move(list.back());
      list.pop_back();
    } else {
      ++i;
    }
  }
}

}  // namespace vantor
