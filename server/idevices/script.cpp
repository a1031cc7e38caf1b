#include "idevices/script.h"

#include <boost/python.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/active_object.h"
#include "core/interpreterlog.h"
#include "idevices/libvantor_py.h"
#include "idevices/pythonutilities.h"

namespace interpreter_X5 {

namespace {

namespace py = boost::python;

const char* const kRunWire = "string_out_run_script_file";
const char* const kStopWire = "digital_out_stop_script";
const char* const kRunningWire = "string_in_script_running";

// Routes the script's standard output and error into the server log, one log
// line per line of text: print() writes its parts and the line end apart.
// What is left of a last line is logged when the run ends.
const char* const kPrelude =
    "import sys\n"
    "class _VantorLineWriter:\n"
    "    def __init__(self, emit):\n"
    "        self._emit = emit\n"
    "        self._partial = ''\n"
    "    def write(self, text):\n"
    "        lines = (self._partial + text).split('\\n')\n"
    "        self._partial = lines.pop()\n"
    "        for line in lines:\n"
    "            self._emit(line)\n"
    "        return len(text)\n"
    "    def flush(self):\n"
    "        pass\n"
    "    def _vantor_end(self):\n"
    "        partial, self._partial = self._partial, ''\n"
    "        if partial:\n"
    "            self._emit(partial)\n"
    "sys.stdout = _VantorLineWriter(libvantor_py.pythonutilities.logMessage)\n"
    "sys.stderr = _VantorLineWriter(libvantor_py.pythonutilities.handlePythonError)\n";

// What Python's own exit would say of the SystemExit being raised, through
// the run's error writer: the text of a message, nothing for no code or 0;
// a non-zero number, which Python only returns as the process status, is
// named here since a script has no status of its own. Clears the error.
void reportExit(std::vector<py::object>& writers) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  py::xdecref(type);
  py::xdecref(traceback);
  if (value == nullptr) return;
  const py::object exception{py::handle<>(value)};
  std::string text;
  try {
    const py::object code = exception.attr("code");
    if (code.is_none()) return;
    if (PyLong_Check(code.ptr())) {
      if (!PyObject_IsTrue(code.ptr())) return;
      // As a number: sys.exit(True) is the status 1.
      const py::object number{py::handle<>(PyNumber_Long(code.ptr()))};
      text = "script exited with code " + std::string(py::extract<std::string>(py::str(number)));
    } else {
      text = py::extract<std::string>(py::str(code));
      if (text.empty()) return;
    }
    if (writers.size() == 2) {
      writers[1].attr("write")(text + "\n");
      return;
    }
  } catch (const py::error_already_set&) {
    PyErr_Clear();
    if (text.empty()) text = "script exited with a code that cannot be printed";
  }
  pythonutilities::handlePythonError(text.c_str());
}

struct subwirekind {
  const char* name;
  KELChannelDataType type;
  KELChannelDataDirection direction;
};

const subwirekind kSubwires[] = {
    {kRunningWire, KEL_ChannelString, KEL_ChannelIn},
    {"analog_in_1", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_2", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_3", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_4", KEL_ChannelAnalog, KEL_ChannelIn},
    {"analog_in_5", KEL_ChannelAnalog, KEL_ChannelIn},
    {"digital_in_1", KEL_ChannelDigital, KEL_ChannelIn},
    {"digital_in_2", KEL_ChannelDigital, KEL_ChannelIn},
    {"digital_in_3", KEL_ChannelDigital, KEL_ChannelIn},
    {"digital_in_4", KEL_ChannelDigital, KEL_ChannelIn},
    {"digital_in_5", KEL_ChannelDigital, KEL_ChannelIn},
    {kRunWire, KEL_ChannelString, KEL_ChannelOut},
    {kStopWire, KEL_ChannelDigital, KEL_ChannelOut},
    {"analog_out_1", KEL_ChannelAnalog, KEL_ChannelOut},
    {"analog_out_2", KEL_ChannelAnalog, KEL_ChannelOut},
    {"analog_out_3", KEL_ChannelAnalog, KEL_ChannelOut},
    {"analog_out_4", KEL_ChannelAnalog, KEL_ChannelOut},
    {"analog_out_5", KEL_ChannelAnalog, KEL_ChannelOut},
    {"digital_out_1", KEL_ChannelDigital, KEL_ChannelOut},
    {"digital_out_2", KEL_ChannelDigital, KEL_ChannelOut},
    {"digital_out_3", KEL_ChannelDigital, KEL_ChannelOut},
    {"digital_out_4", KEL_ChannelDigital, KEL_ChannelOut},
    {"digital_out_5", KEL_ChannelDigital, KEL_ChannelOut},
    {"string_out_1", KEL_ChannelString, KEL_ChannelOut},
    {"string_out_2", KEL_ChannelString, KEL_ChannelOut},
};

// Shared by every script IDevice. Allocated once and never destroyed: a
// script may still run on the worker while the process exits, and the
// worker's destructor would wait for it.
struct scriptstate {
  std::mutex workersMutex;  // guards both workers
  std::shared_ptr<vantor::active_object> scriptActiveObj;
  std::shared_ptr<vantor::active_object> updateActiveObj;

  std::mutex statusMutex;  // guards the flag and the path
  bool running = false;
  std::string path;

  // The listed IDevices in creation order; each leaves the list in its
  // destructor, so the status step never reaches one that is gone.
  std::mutex listMutex;
  std::vector<script*> scripts;

  std::mutex interpreterMutex;  // guards the start of the interpreter

  // Whether a run is under way, and whether the process exits (then no run
  // starts any more).
  std::mutex runMutex;
  bool inRun = false;
  bool exiting = false;
};

scriptstate& shared() {
  static scriptstate* const s_state = new scriptstate;
  return *s_state;
}

// At exit a script still running is held at its next step for good: this
// thread takes the interpreter's lock and keeps it, so the script touches
// nothing the exit tears down. The status worker ends first.
void holdScriptsAtExit() {
  std::shared_ptr<vantor::active_object> runner, updater;
  {
    std::lock_guard<std::mutex> guard(shared().workersMutex);
    runner = shared().scriptActiveObj;
    updater = shared().updateActiveObj;
  }
  if (updater) {
    updater->stop();
    updater->join();
  }
  bool inRun = false;
  {
    std::lock_guard<std::mutex> guard(shared().runMutex);
    shared().exiting = true;
    inRun = shared().inRun;
  }
  if (runner) runner->stop();
  // An idle worker ends at once; one inside a script is held instead.
  if (!inRun) {
    if (runner) runner->join();
    return;
  }
  PyGILState_Ensure();
}

// Takes the interpreter's lock on this thread for one run.
class interpreterlock {
 public:
  interpreterlock() : m_state(PyGILState_Ensure()) {}
  ~interpreterlock() { PyGILState_Release(m_state); }
  interpreterlock(const interpreterlock&) = delete;
  interpreterlock& operator=(const interpreterlock&) = delete;

 private:
  PyGILState_STATE m_state;
};

void clearRunning() {
  std::lock_guard<std::mutex> guard(shared().statusMutex);
  shared().running = false;
}

// The end of a run: the run under way, then the status flag are cleared, so
// that whoever sees the flag of the last request clear finds no run under way.
void endRun() {
  {
    std::lock_guard<std::mutex> guard(shared().runMutex);
    shared().inRun = false;
  }
  clearRunning();
}

idevicelist makeScript(channels::channelTable& channels, const std::string& name, const XMLNode&) {
  return idevicelist{script::createscript(channels, name)};
}

const interpreterdevice::kindregistration s_scriptKind("script", &makeScript);

struct scriptsupportregistration {
  scriptsupportregistration() {
    interpreterdevice::scriptruntime runtime;
    runtime.start = [] {
      script::intialize();
      script::startScriptThread();
    };
    runtime.stop = [] {
      script::stopScriptThread();
      script::finalize();
    };
    runtime.create = &script::createunlistedscript;
    interpreterdevice::scriptsupport(runtime);
  }
};

const scriptsupportregistration s_scriptSupport;

}  // namespace

ideviceptr script::createscript(channels::channelTable&, const std::string& name) {
  auto made = std::make_shared<script>(name, std::vector<channels::channelPtr>());
  std::lock_guard<std::mutex> guard(shared().listMutex);
  shared().scripts.push_back(made.get());
  return made;
}

ideviceptr script::createunlistedscript(channels::channelTable&, const std::string& name) {
  return std::make_shared<script>(name, std::vector<channels::channelPtr>());
}

script::script(const std::string& name, const std::vector<channels::channelPtr>& inputs)
    : interpreterdevice(name, SCRIPT) {
  m_inputs = inputs;
  for (const subwirekind& kind : kSubwires)
    m_wireMap[kind.name] = std::make_shared<script>(kind.type, kind.direction, inputs, this);
}

script::script(KELChannelDataType type, KELChannelDataDirection direction,
               const std::vector<channels::channelPtr>& inputs, script* owner)
    : interpreterdevice(type, direction, SCRIPT), m_owner(owner) {
  m_inputs = inputs;
}

script::~script() {
  if (m_owner != nullptr) return;
  std::lock_guard<std::mutex> guard(shared().listMutex);
  auto& list = shared().scripts;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void script::serviceSet(channels::channel& c) {
  const std::string wireName = c.wireName();
  if (wireName == kRunWire) {
    const std::string path = c.setPoint().stringValue();
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
      logMessage("Can't find script file: " + path);
      return;
    }
    std::shared_ptr<vantor::active_object> worker;
    {
      std::lock_guard<std::mutex> guard(shared().workersMutex);
      worker = shared().scriptActiveObj;
    }
    if (!worker) {
      logMessage("[script] no script worker running for: " + path);
      return;
    }
    script* const owner = m_owner != nullptr ? m_owner : this;
    std::shared_ptr<wire> stop;
    if (owner->subwire(kStopWire, stop)) stop->setChannels(false);
    {
      std::lock_guard<std::mutex> guard(shared().statusMutex);
      shared().running = true;
      shared().path = path;
    }
    worker->post([path] { executeScriptFile(path); });
  } else if (wireName == "string_out_1" || wireName == "string_out_2") {
    c.update(c.setPoint());
  }
}

void script::pythonScriptExecuting(const std::string& file) {
  std::shared_ptr<wire> running;
  if (subwire(kRunningWire, running)) running->updateChannels(file);
}

void script::update() {
  const std::string shown = runningPath();
  std::lock_guard<std::mutex> guard(shared().listMutex);
  for (script* s : shared().scripts) s->pythonScriptExecuting(shown);
}

std::string script::runningPath() {
  std::lock_guard<std::mutex> guard(shared().statusMutex);
  return shared().running ? shared().path : std::string();
}

bool script::running() {
  std::lock_guard<std::mutex> guard(shared().statusMutex);
  return shared().running;
}

void script::intialize() {
  std::lock_guard<std::mutex> guard(shared().interpreterMutex);
  if (Py_IsInitialized()) return;
  libvantor_py::appendToInittab();
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The server takes its stop signals on a thread of its own.
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  char* argv[] = {const_cast<char*>("python")};
  PyStatus status = PyConfig_SetBytesArgv(&config, 1, argv);
  if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
  PyConfig_Clear(&config);
  if (PyStatus_Exception(status)) {
    logMessage(std::string("[script] could not start the Python interpreter: ") +
               (status.err_msg ? status.err_msg : ""));
    return;
  }
  // Each run takes the interpreter's lock on the script worker.
  PyEval_SaveThread();
  std::atexit(&holdScriptsAtExit);
}

void script::finalize() {}

void script::startScriptThread() {
  std::lock_guard<std::mutex> guard(shared().workersMutex);
  if (!shared().scriptActiveObj) {
    shared().scriptActiveObj = std::make_shared<vantor::active_object>(1);
    shared().scriptActiveObj->start();
  }
  if (shared().updateActiveObj) return;
  shared().updateActiveObj = std::make_shared<vantor::active_object>(1);
  shared().updateActiveObj->schedule(&script::update, std::chrono::milliseconds(500));
  shared().updateActiveObj->start();
}

void script::stopScriptThread() {
  std::lock_guard<std::mutex> guard(shared().workersMutex);
  logMessage("[script] CLEANING UP _scriptActiveObj");
  if (shared().scriptActiveObj) shared().scriptActiveObj->stop();
  logMessage("[script] CLEANING UP _updateActiveObj");
  if (shared().updateActiveObj) shared().updateActiveObj->stop();
}

void script::executeScriptFile(const std::string& path) {
  if (!Py_IsInitialized()) {
    logMessage("[script] the Python interpreter is not running: " + path);
    clearRunning();
    return;
  }
  {
    std::lock_guard<std::mutex> guard(shared().runMutex);
    if (shared().exiting) return;
    shared().inRun = true;
  }
  {
    interpreterlock lock;
    // The run's own writers, even when the script replaced sys.stdout.
    std::vector<py::object> writers;
    try {
      py::object mainModule = py::import("__main__");
      py::object globals = mainModule.attr("__dict__");
      globals["libvantor_py"] = py::import("libvantor_py");
      libvantor_py::adoptRunningEngine();
      py::exec(kPrelude, globals);
      py::object sys = py::import("sys");
      writers = {sys.attr("stdout"), sys.attr("stderr")};
      py::exec_file(path.c_str(), globals);
    } catch (const py::error_already_set&) {
      // sys.exit() ends the script, not the server; the printer would exit.
      if (PyErr_ExceptionMatches(PyExc_SystemExit))
        reportExit(writers);
      else
        PyErr_Print();
    } catch (...) {
      endRun();
      throw;
    }
    for (py::object& writer : writers) {
      try {
        writer.attr("_vantor_end")();
      } catch (const py::error_already_set&) {
        PyErr_Clear();
      }
    }
  }
  endRun();
}

}  // namespace interpreter_X5
