#include "core/servermain.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "core/librarylog.h"
#include "osi/osiProcess.h"

namespace interpreter_X5 {

namespace {

std::shared_ptr<engineX5> s_engine;
std::atomic<bool> s_running{false};
// Serialises the engine's start with a stop signal that arrives meanwhile.
std::mutex s_lifecycle;
bool s_stopRequested = false;  // guarded by s_lifecycle
bool s_engineStopped = false;  // guarded by s_lifecycle

const char* const kDefaultConfiguration = "config/system.xml";

std::filesystem::path configurationPath(int argc, char** argv) {
  const std::filesystem::path name = argc == 2 ? argv[1] : kDefaultConfiguration;
  if (name.is_absolute()) return name;
  return std::filesystem::path(devctl::osi::executableDirectory().string() + "/" + name.string());
}

// Stops the engine once; the caller holds s_lifecycle.
void stopEngineLocked() {
  if (s_engine && !s_engineStopped) {
    s_engineStopped = true;
    s_engine->stop();
  }
}

}  // namespace

void onSignal(int signal) {
  if (signal == 2) logMessage("SIGINT signal received");
  if (signal == 15) logMessage("SIGTERM signal received");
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
  devctl::osi::StopSignals signals(&onSignal);

  INTERPRETER_LOG_CONFIG(3, "interpreter.log");
  logLibraryLines(true);
  logMessage("[main] OSTRO service started");

  int exitCode = 0;
  try {
    const std::filesystem::path path = configurationPath(argc, argv);
    std::lock_guard<std::mutex> guard(s_lifecycle);
    s_engine = engineX5::initialize(path, nullptr);
    const bool started = s_engine->start();
    // A signal that came before the engine existed found nothing to stop.
    if (s_stopRequested) {
      stopEngineLocked();
    } else {
      s_running.store(started);
    }
    if (!started) logException("Error - could not start engine");
  } catch (const std::string&) {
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
  return exitCode;
}

}  // namespace interpreter_X5
