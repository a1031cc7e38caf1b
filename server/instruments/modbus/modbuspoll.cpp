/*
 * Runs an instrument's poll periodically on a one-thread worker. Stopping ends the pause first, so
 * that the join does not wait it out.
 */
#include "instruments/modbus/modbuspoll.h"

#include <chrono>

#include "core/active_object.h"

namespace interpreter_X5 {

modbuspoll::modbuspoll() : m_worker(new vantor::active_object(1)) {}

modbuspoll::~modbuspoll() {
  m_pause.stop();
  // Members are destroyed in reverse order, m_pause before m_worker, so the worker must end here
  // while its poll may still use the pause.
  m_worker.reset();
}

void modbuspoll::schedule(std::function<void()> poll, unsigned int periodMs) {
  m_worker->schedule(std::move(poll), std::chrono::milliseconds(periodMs));
}

void modbuspoll::start() { m_worker->start(); }

void modbuspoll::stop() {
  m_pause.stop();
  m_worker->releaseWork();
  m_worker->join();
}

void modbuspoll::beginStop() { m_pause.stop(); }

bool modbuspoll::pause(long ms) { return m_pause.wait(std::chrono::milliseconds(ms)); }

}  // namespace interpreter_X5
