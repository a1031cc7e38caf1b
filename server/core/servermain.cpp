#include "core/servermain.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "core/librarylog.h"
#include "KELShutdown.h"
#include "LogQueue.h"
#include "osi/osiProcess.h"

namespace interpreter_X5 {

namespace {

// Never destroyed (see engineX5's active engine): reset by serverMain, and
// an exit that does not come through it leaves the engine as it is.
std::shared_ptr<engineX5>& s_engine = *new std::shared_ptr<engineX5>;
std::atomic<bool> s_running{false};
// True while the description loads: nothing has started that a stop would
// have to end, so a stop signal then ends the program at once. Its lock is
// held while a signal acts on it, so the load cannot end and the start begin
// while the signal ends the program.
std::mutex s_loadingMutex;
bool s_loading = false;  // guarded by s_loadingMutex
// Serialises the engine's start with a stop signal that arrives meanwhile.
std::mutex s_lifecycle;
bool s_stopRequested = false;  // guarded by s_lifecycle
bool s_engineStopped = false;  // guarded by s_lifecycle
// Armed by the stop signal, disarmed when serverMain returns: a stop that
// outlasts its bound ends the program without it. It has a lock of its own
// so that a signal during the start arms it at once.
std::mutex s_deadlineMutex;
std::unique_ptr<devctl::osi::StopDeadline> s_stopDeadline;  // guarded by s_deadlineMutex

const char* const kDefaultConfiguration = "config/system.xml";

// The description named on the command line: a relative path is looked for
// in the working directory first, then beside the program; the default one
// lies beside the program. Not found anywhere: an error naming each place.
std::filesystem::path configurationPath(int argc, char** argv) {
  const std::filesystem::path name = argc == 2 ? argv[1] : kDefaultConfiguration;
  if (name.is_absolute()) return name;
  const std::filesystem::path besideProgram(devctl::osi::executableDirectory().string() + "/" +
                                            name.string());
  if (argc != 2) return besideProgram;
  std::error_code error;
  const std::filesystem::path inWorkingDirectory = std::filesystem::absolute(name, error);
  if (!error && std::filesystem::exists(inWorkingDirectory, error)) return inWorkingDirectory;
  if (std::filesystem::exists(besideProgram, error)) return besideProgram;
  logException("Could not find the description " + name.string() + ": looked for \"" +
               (inWorkingDirectory.empty() ? name.string() : inWorkingDirectory.string()) +
               "\" (the working directory) and \"" + besideProgram.string() +
               "\" (beside the program)");
  return besideProgram;
}

// What a program says as it ends at once is written within this, or lost
// (the time the platform gives it is a second).
constexpr std::chrono::milliseconds kLastWords{900};

// Stops the engine once; the caller holds s_lifecycle.
void stopEngineLocked() {
  if (s_engine && !s_engineStopped) {
    s_engineStopped = true;
    s_engine->stop();
  }
}

const char* signalName(int signal) {
  return signal == 2 ? "SIGINT" : signal == 15 ? "SIGTERM" : "stop";
}

void armStopDeadline() {
  std::lock_guard<std::mutex> guard(s_deadlineMutex);
  if (s_stopDeadline) return;
  s_stopDeadline = std::make_unique<devctl::osi::StopDeadline>(
      KELShutdown::kStopBound,
      [] {
        logMessage("[main] stop did not end within " +
                   std::to_string(KELShutdown::kStopBound.count() / 1000) +
                   " s: exiting without waiting for it");
        logMessage("[main] EXITING...");
        devctl::DrainLog(kLastWords);
      },
      1);
}

void setLoading(bool loading) {
  std::lock_guard<std::mutex> guard(s_loadingMutex);
  s_loading = loading;
}

void onRepeatedSignal(int signal) {
  logMessage(std::string("[main] ") + signalName(signal) +
             " signal received again while stopping: exiting at once");
  devctl::DrainLog(kLastWords);
}

// The log folder beside the record is made where it is missing; empty, or
// the line that says what became of it.
std::string makeLogFolder() {
  std::error_code error;
  const std::filesystem::path folder = std::filesystem::absolute("logs", error);
  if (error || std::filesystem::exists(std::filesystem::symlink_status(folder, error))) return "";
  if (std::filesystem::create_directory(folder, error))
    return "[main] the log folder " + folder.string() + " was missing: made";
  return "[main] the log folder " + folder.string() +
         " is missing and cannot be made (" + error.message() + "): no log file is written";
}

}  // namespace

void onSignal(int signal) {
  if (signal == 2) logMessage("SIGINT signal received");
  if (signal == 15) logMessage("SIGTERM signal received");
  {
    std::lock_guard<std::mutex> loading(s_loadingMutex);
    if (s_loading) {
      logMessage("[main] interpreter_X5 SERVICE STOPPED");
      logMessage("[main] EXITING...");
      devctl::DrainLog(KELShutdown::kStopBound);
      devctl::osi::exitNow(0);
    }
  }
  // From here no device call waits longer than the grace.
  KELShutdown::Begin();
  armStopDeadline();
  {
    std::lock_guard<std::mutex> guard(s_lifecycle);
    s_stopRequested = true;
    stopEngineLocked();
  }
  logMessage("[main] interpreter_X5 SERVICE STOPPED");
  // Cleared after the line, so that it always precedes "[main] EXITING...".
  s_running.store(false);
}

int serverMain(int argc, char** argv) {
  devctl::osi::StopSignals::block();
  devctl::osi::StopSignals signals(&onSignal, &onRepeatedSignal);

  const std::string logFolder = makeLogFolder();
  INTERPRETER_LOG_CONFIG(3, "interpreter.log");
  logLibraryLines(true);
  logMessage("[main] OSTRO service started");
  if (!logFolder.empty()) logMessage(logFolder);

  int exitCode = 0;
  try {
    const std::filesystem::path path = configurationPath(argc, argv);
    setLoading(true);
    std::shared_ptr<engineX5> engine = engineX5::initialize(path, nullptr);
    setLoading(false);
    std::lock_guard<std::mutex> guard(s_lifecycle);
    s_engine = std::move(engine);
    const bool started = s_engine->start();
    // A signal that came before the engine existed found nothing to stop.
    if (s_stopRequested) {
      stopEngineLocked();
    } else {
      s_running.store(started);
    }
    if (!started) logException("Error - could not start engine");
  } catch (const std::string&) {
    setLoading(false);
    logMessage("Exception detected. Exiting...");
    logMessage("Press any key to exit...");
    if (devctl::osi::standardInputIsTerminal()) std::getchar();
    exitCode = 1;
  }

  while (s_running.load()) std::this_thread::sleep_for(std::chrono::milliseconds(200));

  logMessage("[main] EXITING...");
  // The engine goes while the process is whole: left to static destruction
  // it would outlive the libraries it calls (DDS, log4cxx) in its destructor.
  {
    std::lock_guard<std::mutex> guard(s_lifecycle);
    s_engine.reset();
  }
  engineX5::release();
  std::unique_ptr<devctl::osi::StopDeadline> deadline;
  {
    std::lock_guard<std::mutex> guard(s_deadlineMutex);
    deadline = std::move(s_stopDeadline);
  }
  // The log is written out within what is left of the stop's bound (a
  // stalled disk loses what it could not take by then, never the stop).
  const auto now = std::chrono::steady_clock::now();
  devctl::DrainLog(deadline ? std::max(now, deadline->end() - kLastWords)
                            : now + KELShutdown::kStopBound);
  return exitCode;
}

}  // namespace interpreter_X5
