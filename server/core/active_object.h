#ifndef OSTRO_CORE_ACTIVE_OBJECT_H
#define OSTRO_CORE_ACTIVE_OBJECT_H

// A worker pool over one private I/O service: one-off jobs run in order on a
// strand, periodic commands each ride a self-owning timer processor.
// Every owner in the server builds it with one worker, so all work of one
// object runs one handler at a time.

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_service.hpp>
#include <boost/asio/strand.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vantor {

namespace detail {
// Logs the exception in flight as an "[EXCEPTION] " line; the worker goes on.
void reportEscapedException() noexcept;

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
}  // namespace detail

class active_object {
 public:
  typedef boost::posix_time::time_duration duration;

  template <typename F>
  class timer_command_processor
      : public detail::processor_base,
        public std::enable_shared_from_this<timer_command_processor<F>> {
   public:
    timer_command_processor(boost::asio::io_service& io, const F& command,
                            const duration& period,
                            std::shared_ptr<detail::shutdown_state> state)
        : m_io(io), m_command(command), m_period(period), m_state(std::move(state)) {}

    // Arms the first wait: the command first runs one period from now.
    void start() {
      std::lock_guard<std::mutex> guard(m_timerMutex);
      if (m_state->ended.load()) return;
      m_timer = boost::make_shared<boost::asio::steady_timer>(m_io, steadyPeriod());
      arm();
    }

    void handle_timeout(const boost::system::error_code& error) {
      if (error == boost::asio::error::operation_aborted) return;
      if (m_state->ended.load()) return;
      try {
        m_command();
      } catch (...) {
        detail::reportEscapedException();
      }
      // The period counts from the end of the run, so runs never overlap.
      std::lock_guard<std::mutex> guard(m_timerMutex);
      if (m_state->ended.load()) return;
      m_timer->expires_after(steadyPeriod());
      arm();
    }

    void cancel() override {
      std::lock_guard<std::mutex> guard(m_timerMutex);
      if (m_timer) m_timer->cancel();
    }

   private:
    std::chrono::microseconds steadyPeriod() const {
      return std::chrono::microseconds(m_period.total_microseconds());
    }

    void arm() {
      auto self = this->shared_from_this();
      m_timer->async_wait(
          [self](const boost::system::error_code& error) { self->handle_timeout(error); });
    }

    boost::asio::io_service& m_io;
    F m_command;
    // A steady clock, so that a step of the wall clock neither stalls nor
    // bunches the periodic commands.
    boost::shared_ptr<boost::asio::steady_timer> m_timer;
    duration m_period;
    std::shared_ptr<detail::shutdown_state> m_state;
    std::mutex m_timerMutex;  // a timer object is not safe for concurrent calls
  };

  explicit active_object(uint32_t threadCount);
  active_object(const active_object&) = delete;
  active_object& operator=(const active_object&) = delete;
  // Ends the periodic commands, stops the service and joins the workers, so
  // no handler outlives the object. Must not run on one of its own workers.
  ~active_object();

  void start();
  // Stops the service and ends every periodic command; does not wait.
  void stop();
  // Lets the workers end once the posted jobs are done; ends every periodic
  // command so that they do.
  void releaseWork();
  void join();

  template <typename F>
  void schedule(const F& command, const duration& period) {
    auto processor =
        std::make_shared<timer_command_processor<F>>(m_ioService, command, period, m_state);
    {
      std::lock_guard<std::mutex> guard(m_state->mutex);
      if (m_state->ended.load()) return;
      prune();
      m_state->processors.push_back(processor);
    }
    processor->start();
  }

  template <typename F>
  void post(F job) {
    m_strand.post([job = std::move(job)]() mutable {
      try {
        job();
      } catch (...) {
        detail::reportEscapedException();
      }
    });
  }

  uint32_t threadCount() const { return m_threadCount; }

 private:
  void endPeriodicCommands();
  void prune();

  uint32_t m_threadCount;
  std::mutex m_workersMutex;  // guards m_workers and m_work
  std::vector<std::thread> m_workers;
  boost::asio::io_service m_ioService;
  boost::asio::io_service::strand m_strand;
  std::unique_ptr<boost::asio::io_service::work> m_work;
  std::shared_ptr<detail::shutdown_state> m_state;
};

}  // namespace vantor

#endif
