/*
 * Ties a Python host to one engine. Either constructor, by adopting or building, stores a shared
 * pointer and hands the engine to pythonutilities, which holds it only weakly, so this service
 * helps keep it alive for channel access. The life-cycle calls pass on to the engine, while the
 * lookups go through requireEngine and a checked cast.
 */
#include "idevices/pythonservice.h"

#include <chrono>
#include <cstdlib>

#include "LogQueue.h"
#include "analysis/bpm.h"
#include "analysis/gaussianfit.h"
#include "analysis/ionchamber.h"
#include "idevices/pythonutilities.h"
#include "wires/q51wire.h"
#include "wires/y2wire.h"

namespace interpreter_X5 {

namespace {

void configure(bool configureLog) {
  if (configureLog) INTERPRETER_LOG_CONFIG(3, "interpreter.log");
}

}  // namespace

pythonservice::pythonservice(bool configureLog) {
  configure(configureLog);
  // May be null when no server runs: start and stop then answer false, and lookups end in
  // requireEngine's error.
  m_engine = engineX5::activeEngine();
  pythonutilities::activeEngine(m_engine);
  logMessage("Python service created");
}

pythonservice::pythonservice(const std::string& xmlPath, bool configureLog) {
  configure(configureLog);
  logMessage("Trying to read xml file...");
  logMessage(xmlPath);
  try {
    m_engine = engineX5::initialize(xmlPath, engineX5::ENGINE_VANTOR, nullptr);
  } catch (const std::string& text) {
    logException(text);
  }
  pythonutilities::activeEngine(m_engine);
  logMessage("Python service created");
}

pythonservice::~pythonservice() = default;

// The dereference relies on logException not returning.
const engineX5& pythonservice::requireEngine() const {
  if (!m_engine) logException("error - python service has no engine");
  return *m_engine;
}

void pythonservice::initialize() {
  if (m_engine) m_engine->initialize();
  logMessage("Python system initialized");
}

bool pythonservice::start() {
  // The null test comes first, so a service without an engine reports failure instead of
  // dereferencing null.
  const bool started = m_engine && m_engine->start();
  logMessage(started ? "Python system successfully started"
                     : "Python system NOT successfully started");
  return started;
}

bool pythonservice::stop() {
  const bool stopped = m_engine && m_engine->stop();
  logMessage(stopped ? "Python system successfully stopped"
                     : "Python system NOT successfully stopped");
  return stopped;
}

// The engine goes before the process: its record is written whole and its
// threads ended, as at a server's stop, and the log is written out. One a
// script still holds goes at exit, as before.
void pythonservice::terminate() {
  // Scripts lose access first, so no later channel call picks up an engine that is going away.
  // m_engine is reset by hand because std::exit does not unwind the stack, so a service living
  // there would never be destroyed. The log is drained after that, so that lines written during
  // the shutdown are included.
  pythonutilities::activeEngine(nullptr);
  engineX5::release();
  m_engine.reset();
  devctl::DrainLog(std::chrono::seconds(2));
  std::exit(0);
}

std::shared_ptr<bpm> pythonservice::_bpm(const std::string& name) const {
  // The template argument decides which class is accepted; the text only names the kind in the
  // error message.
  return idevice<bpm>(name, "bpm");
}

std::shared_ptr<ionchamber> pythonservice::_ionchamber(const std::string& name) const {
  return idevice<ionchamber>(name, "ionchamber");
}

std::shared_ptr<gaussianfit> pythonservice::_gaussianfit(const std::string& name) const {
  return idevice<gaussianfit>(name, "gaussianfit");
}

std::shared_ptr<q51wire> pythonservice::_q51(const std::string& name) const {
  return wire<q51wire>(name, "q51wire");
}

std::shared_ptr<q51wire> pythonservice::getQ51(const std::string& name) const { return _q51(name); }

std::shared_ptr<y2wire> pythonservice::_y2(const std::string& name) const {
  return wire<y2wire>(name, "y2wire");
}

}  // namespace interpreter_X5
