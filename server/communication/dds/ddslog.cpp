/*
 * Hooks an appender onto log4cxx's root logger, where the events of named loggers arrive too
 * unless their additivity is off, and passes each message to logMessage.
 */
#include "communication/dds/ddslog.h"

#include <memory>
#include <mutex>
#include <string>

#include <log4cxx/appenderskeleton.h>
#include <log4cxx/level.h>
#include <log4cxx/logger.h>
#include <log4cxx/spi/loggingevent.h>

#include "core/interpreterlog.h"

namespace interpreter_X5 {

namespace {

// The log4cxx object macros name these unqualified.
namespace helpers = ::log4cxx::helpers;

class ServerLogAppender : public ::log4cxx::AppenderSkeleton {
 public:
  DECLARE_LOG4CXX_OBJECT(ServerLogAppender)
  BEGIN_LOG4CXX_CAST_MAP()
  LOG4CXX_CAST_ENTRY(ServerLogAppender)
  LOG4CXX_CAST_ENTRY_CHAIN(AppenderSkeleton)
  END_LOG4CXX_CAST_MAP()

  void append(const ::log4cxx::spi::LoggingEventPtr& event, ::log4cxx::helpers::Pool&) override {
    // FATAL ranks above ERROR and so gets the error prefix as well; a warning gets the plain one.
    const bool error = event->getLevel()->isGreaterOrEqual(::log4cxx::Level::getError());
    logMessage((error ? "[DDS] ERROR: " : "[DDS] ") + event->getMessage());
  }
  void close() override {}
  bool requiresLayout() const override { return false; }
};

IMPLEMENT_LOG4CXX_OBJECT(ServerLogAppender)

}  // namespace

void routeDdsLog() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Asking for the root logger reads the user's configuration, if any.
    const ::log4cxx::LoggerPtr root = ::log4cxx::Logger::getRootLogger();
    // Only the root's own appenders count: one configured on a named logger alone does not stop
    // ours from being added.
    if (!root->getAllAppenders().empty()) return;
    root->setLevel(::log4cxx::Level::getWarn());
    root->addAppender(std::make_shared<ServerLogAppender>());
  });
}

}  // namespace interpreter_X5
