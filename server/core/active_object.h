#ifndef OSTRO_CORE_ACTIVE_OBJECT_H
#define OSTRO_CORE_ACTIVE_OBJECT_H

// A worker pool over one private I/O service: one-off jobs run in order on a
// strand, periodic commands each ride a self-owning timer processor.
// Every owner in the server builds it with one worker, so all work of one
// object runs one handler at a time.
//
// The I/O service stays in active_object.cpp and periods are std::chrono's:
// this header is read by a good part of the server and its tests, and Asio or
// Boost's time types would be most of what they compile otherwise.

#include <chrono>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

namespace vantor {

namespace detail {
// Logs the exception in flight as an "[EXCEPTION] " line; the worker goes on.
void reportEscapedException() noexcept;

// A job or periodic command of any callable type, run through one call.
class task {
 public:
  virtual ~task() = default;
  virtual void run() = 0;
};

template <typename F>
class task_of final : public task {
 public:
  explicit task_of(F f) : m_f(std::move(f)) {}
  void run() override { m_f(); }

 private:
  F m_f;
};
}  // namespace detail

class active_object {
 public:
  typedef std::chrono::steady_clock::duration duration;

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

  // Runs a copy of the command one period from now, and again one period
  // after each run ends, until the object is stopped or released.
  template <typename F>
  void schedule(const F& command, const duration& period) {
    scheduleTask(std::make_unique<detail::task_of<std::decay_t<F>>>(command), period);
  }

  // Queues the job behind those posted before it; an exception it lets out
  // is logged.
  template <typename F>
  void post(F job) {
    postTask(std::make_shared<detail::task_of<F>>(std::move(job)));
  }

  uint32_t threadCount() const { return m_threadCount; }

 private:
  struct impl;

  void scheduleTask(std::unique_ptr<detail::task> command, const duration& period);
  void postTask(std::shared_ptr<detail::task> job);

  uint32_t m_threadCount;
  std::unique_ptr<impl> m_impl;
};

}  // namespace vantor

#endif
