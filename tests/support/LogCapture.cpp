/*
 * Turns the events of the named log4cxx loggers into text lines, whichever thread logs them. One
 * appender is attached to all the loggers, and its mutex guards the lines. Queries search a copy,
 * so logging may go on meanwhile.
 */
#include "LogCapture.h"

#include <log4cxx/level.h>

namespace testsupport {

void CaptureAppender::append(const ::log4cxx::spi::LoggingEventPtr& event,
                             ::log4cxx::helpers::Pool&) {
  std::string line =
      event->getLevel()->toString() + " " + event->getLoggerName() + ": " + event->getMessage();
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.push_back(std::move(line));
}

std::vector<std::string> CaptureAppender::lines() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

void CaptureAppender::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
}

LogCapture::LogCapture(const std::vector<std::string>& loggers)
    : m_appender(std::make_shared<CaptureAppender>()) {
  for (const auto& name : loggers) {
    ::log4cxx::LoggerPtr logger = ::log4cxx::Logger::getLogger(name);
    logger->setLevel(::log4cxx::Level::getTrace());
    // Keeps events from the parents' appenders, so a parent named in the list too does not collect
    // them twice.
    logger->setAdditivity(false);
    logger->addAppender(m_appender);
    m_loggers.push_back(logger);
  }
}

LogCapture::~LogCapture() {
  for (auto& logger : m_loggers) {
    logger->removeAppender(m_appender);
    // A null level makes the logger inherit its parent's level again; the level it had before is
    // not put back.
    logger->setLevel(::log4cxx::LevelPtr());
    logger->setAdditivity(true);
  }
}

bool LogCapture::has(const std::string& text) const {
  for (const auto& line : lines()) {
    const size_t colon = line.find(": ");
    // Compares only what follows the first ": ", so "INFO a.b: done" matches "done".
    if (colon != std::string::npos && line.compare(colon + 2, std::string::npos, text) == 0)
      return true;
  }
  return false;
}

std::vector<std::string> LogCapture::containing(const std::string& text) const {
  std::vector<std::string> out;
  for (const auto& line : lines())
    if (line.find(text) != std::string::npos) out.push_back(line);
  return out;
}

IMPLEMENT_LOG4CXX_OBJECT(CaptureAppender)

}  // namespace testsupport
