/*
 * Owns at most one worker that repeats a pass; the mutex guards only the pointer, and a null
 * pointer means not running.
 */
#include "idevices/passworker.h"

#include "core/active_object.h"

#include <chrono>

namespace interpreter_X5 {

passworker::passworker() = default;

passworker::~passworker() { stop(); }

void passworker::start(void (*pass)(), unsigned int periodMs) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_worker) return;
  m_worker.reset(new vantor::active_object(1));
  m_worker->schedule(pass, std::chrono::milliseconds(periodMs));
  m_worker->start();
}

void passworker::stop() {
  std::unique_ptr<vantor::active_object> worker;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Once the pointer is moved out, running() answers false and start may make a new worker while
    // the old one is still being joined.
    worker = std::move(m_worker);
  }
  if (worker) {
    worker->stop();
    worker->join();
  }
}

bool passworker::running() {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_worker != nullptr;
}

}  // namespace interpreter_X5
