#include "instruments/modbus/modbuspoll.h"

#include <chrono>

#include "core/active_object.h"

namespace interpreter_X5 {

modbuspoll::modbuspoll() : m_worker(new vantor::active_object(1)) {}

modbuspoll::~modbuspoll() {
  m_stopping = true;
  m_pauseWake.notify_all();
  m_worker.reset();
}

void modbuspoll::schedule(std::function<void()> poll, unsigned int periodMs) {
  m_worker->schedule(std::move(poll), boost::posix_time::milliseconds(periodMs));
}

void modbuspoll::start() { m_worker->start(); }

void modbuspoll::stop() {
  m_stopping = true;
  m_pauseWake.notify_all();
  m_worker->releaseWork();
  m_worker->join();
}

bool modbuspoll::pause(long ms) {
  std::unique_lock<std::mutex> lock(m_pauseMutex);
  return !m_pauseWake.wait_for(lock, std::chrono::milliseconds(ms),
                               [this] { return m_stopping.load(); });
}

}  // namespace interpreter_X5
