#include "idevices/pythonutilities.h"

#include <Python.h>

#include "KELToldAfter.h"
#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "core/keptwrites.h"

namespace interpreter_X5 {

std::weak_ptr<engineX5> pythonutilities::_activeEngine;
std::mutex pythonutilities::_activeEngineMutex;

namespace {

typedef engineX5::channelPtr channelPtr;

// The engine and the channel of that name; logs the line of the failing
// step ("getChannel" or "setChannel") and answers false.
bool locate(const char* operation, const std::string& name, channelPtr& out) {
  const std::shared_ptr<engineX5> engine = pythonutilities::activeEngine();
  const std::string prefix = std::string("pythonutilities::") + operation + " error - ";
  if (!engine) {
    logMessage(prefix + "_activeEngine not set");
    return false;
  }
  if (!engine->channel(name, out)) {
    logMessage(prefix + "could not locate channel: " + name);
    return false;
  }
  return true;
}

}  // namespace

pythonutilities::pythonutilities() = default;
pythonutilities::~pythonutilities() = default;

void pythonutilities::activeEngine(const std::shared_ptr<engineX5>& engine) {
  std::lock_guard<std::mutex> guard(_activeEngineMutex);
  _activeEngine = engine;
}

std::shared_ptr<engineX5> pythonutilities::activeEngine() {
  std::lock_guard<std::mutex> guard(_activeEngineMutex);
  return _activeEngine.lock();
}

pythonvariant pythonutilities::getChannel(const std::string& name) {
  pythonvariant value;
  value.error = true;
  channelPtr c;
  if (!locate("getChannel", name, c)) return value;
  const bool out = c->direction() == KEL_ChannelOut;
  switch (c->type()) {
    case KEL_ChannelDigital:
      value.digital = out ? c->setPoint().booleanValue() : c->booleanValue();
      break;
    case KEL_ChannelAnalog:
      value.analog = out ? c->setPoint().floatValue() : c->floatValue();
      break;
    case KEL_ChannelString:
      value.string = out ? std::string(c->setPoint().stringValue()) : c->stringValue();
      break;
    default:
      logMessage("pythonutilities::getChannel error - channel: " + name +
                 " is not a supported type");
      return value;
  }
  value.error = false;
  return value;
}

namespace {

// Waits for the record with the interpreter let go, when this thread holds
// it: a slow disk holds up this script, not the interpreter's other users
// (the stop's interrupt among them).
void awaitKept(const keptwrites& kept) {
  if (kept.ticket() == 0) return;
  PyThreadState* const released =
      Py_IsInitialized() && PyGILState_Check() ? PyEval_SaveThread() : nullptr;
  kept.await();
  if (released != nullptr) PyEval_RestoreThread(released);
}

}  // namespace

bool pythonutilities::setChannel(const std::string& name, pythonvariant value) {
  keptwrites kept;
  // A refusal's line once the script's answer is settled (what it changed
  // kept), as a client's line follows its answer.
  KELToldAfter after;
  const bool written = write(name, value);
  awaitKept(kept);
  return written;
}

bool pythonutilities::write(const std::string& name, const pythonvariant& value) {
  channelPtr c;
  if (!locate("setChannel", name, c)) return false;
  const bool out = c->direction() == KEL_ChannelOut;
  // An output shows only a value its client write got through: a refused one
  // reached no device (the channel's write has logged its one line). One
  // whose write shows it already (its wire's answer) is not shown twice:
  // one write, one event.
  const auto shownByWrite = [&] { return out && c->value() == c->setPoint(); };
  switch (c->type()) {
    case KEL_ChannelDigital:
      if (out && !c->setBooleanValue(value.digital)) return false;
      if (!shownByWrite()) c->update(value.digital);
      break;
    case KEL_ChannelAnalog:
      if (out) {
        const KEL_Return written = c->setFloatValue(value.analog);
        if (written.Status != None) return false;
        // The set point the write took, scaled out of the value given.
        if (!shownByWrite()) c->update(c->setPoint());
      } else {
        c->update(value.analog);
      }
      break;
    case KEL_ChannelString:
      if (out && !c->setStringValue(value.string)) return false;
      if (!shownByWrite()) c->update(value.string);
      break;
    default:
      logMessage("pythonutilities::setChannel error - channel: " + name +
                 " is not a supported type");
      return false;
  }
  return true;
}

void pythonutilities::handlePythonError(const char* const text) {
  logMessage(std::string("[PYTHON ERROR]: ") + (text ? text : ""));
}

void pythonutilities::log(const char* const text) {
  logMessage(std::string("[PYTHON LOG]: ") + (text ? text : ""));
}

}  // namespace interpreter_X5
