// Collects the messages that named log4cxx loggers write, at every level,
// for as long as it lives. The server never configures log4cxx; a test does
// it only through this.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/logger.h>

namespace testsupport {

// The log4cxx object macros name these unqualified.
namespace helpers = log4cxx::helpers;

class CaptureAppender : public log4cxx::AppenderSkeleton {
 public:
  DECLARE_LOG4CXX_OBJECT(CaptureAppender)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(CaptureAppender)
  LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
  END_LOG4CXX_CAST_MAP()

  void append(const log4cxx::spi::LoggingEventPtr& event, log4cxx::helpers::Pool&) override;
  void close() override {}
  bool requiresLayout() const override { return false; }

  // "LEVEL logger: message" for every event so far.
  std::vector<std::string> lines() const;
  void clear();

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

class LogCapture {
 public:
  explicit LogCapture(const std::vector<std::string>& loggers);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const { return m_appender->lines(); }
  void clear() { m_appender->clear(); }
  // Whether a line equals text exactly.
  bool has(const std::string& text) const;
  // Lines that contain text.
  std::vector<std::string> containing(const std::string& text) const;

 private:
  std::shared_ptr<CaptureAppender> m_appender;
  std::vector<log4cxx::LoggerPtr> m_loggers;
};

}  // namespace testsupport
