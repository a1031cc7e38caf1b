#include "core/active_object.h"

#include "core/interpreterlog.h"

#include <exception>
#include <string>

namespace vantor {

namespace detail {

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

}  // namespace detail

active_object::active_object(uint32_t threadCount)
    : m_threadCount(threadCount),
      m_strand(m_ioService),
      m_work(new boost::asio::io_service::work(m_ioService)),
      m_state(std::make_shared<detail::shutdown_state>()) {}

active_object::~active_object() {
  stop();
  join();
  releaseWork();
}

void active_object::start() {
  std::lock_guard<std::mutex> guard(m_workersMutex);
  for (uint32_t i = 0; i < m_threadCount; ++i) {
    m_workers.emplace_back([this] { m_ioService.run(); });
  }
}

void active_object::stop() {
  endPeriodicCommands();
  m_ioService.stop();
}

void active_object::releaseWork() {
  endPeriodicCommands();
  std::lock_guard<std::mutex> guard(m_workersMutex);
  m_work.reset();
}

void active_object::join() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(m_workersMutex);
    workers.swap(m_workers);
  }
  for (auto& worker : workers) {
    if (worker.joinable()) worker.join();
  }
}

void active_object::endPeriodicCommands() {
  std::vector<std::weak_ptr<detail::processor_base>> processors;
  {
    std::lock_guard<std::mutex> guard(m_state->mutex);
    m_state->ended.store(true);
    processors.swap(m_state->processors);
  }
  // A cancelled wait completes with operation_aborted and frees its processor.
  for (auto& weak : processors) {
    if (auto processor = weak.lock()) processor->cancel();
  }
}

void active_object::prune() {
  auto& list = m_state->processors;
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
