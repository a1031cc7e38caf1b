#include "idevices/script.h"

#include <boost/python.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

#include "core/active_object.h"
#include "core/interpreterlog.h"
#include "idevices/libvantor_py.h"
#include "idevices/pythonutilities.h"
#include "osi/osiFile.h"

namespace interpreter_X5 {

namespace {

namespace py = boost::python;

const char* const kRunWire = "string_out_run_script_file";
const char* const kStopWire = "digital_out_stop_script";
const char* const kRunningWire = "string_in_script_running";
// Why a run request is refused while the scripts are stopped.
const char* const kNoWorker = "no script worker running: scripts are stopped";

// Routes the script's standard output and error into the server log, one log
// line per line of text: print() writes its parts and the line end apart.
// What is left of a last line is logged when the run ends, or as soon as the
// other stream is written (an error, the exit's message): the log keeps the
// order in which the script wrote.
const char* const kPrelude =
    "import sys\n"
    "class _VantorLineWriter:\n"
    "    def __init__(self, emit, writers):\n"
    "        self._emit = emit\n"
    "        self._partial = ''\n"
    "        self._writers = writers\n"
    "        writers.append(self)\n"
    "    def write(self, text):\n"
    "        if text:\n"
    "            for other in self._writers:\n"
    "                if other is not self:\n"
    "                    other._vantor_end()\n"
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
    "_vantor_writers = []\n"
    "sys.stdout = _VantorLineWriter(libvantor_py.pythonutilities.logMessage, _vantor_writers)\n"
    "sys.stderr = _VantorLineWriter(libvantor_py.pythonutilities.handlePythonError, "
    "_vantor_writers)\n"
    "del _vantor_writers\n";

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

using clock = std::chrono::steady_clock;

// A script asked to stop has this long to end by itself (a script that polls
// the stop channel every second or so ends well within it) before an
// exception is raised into it.
constexpr std::chrono::seconds kStopGrace{3};
// How long after that exception a script that still runs is named as blocked
// in a call the exception cannot reach (an exception reaches Python code
// only between two of its steps; a sleep of a second returns within it).
constexpr std::chrono::seconds kStopSettle{2};
// Runs that may wait behind the one under way; a request past it is refused.
constexpr size_t kMaxQueued = 8;
// A script is source text; a file past this is no script.
constexpr size_t kMaxScriptBytes = 8 << 20;

// Shared by every script IDevice. Allocated once and never destroyed: a
// script may still run on the worker while the process exits, and the
// worker's destructor would wait for it.
struct scriptstate {
  std::mutex workersMutex;  // guards both workers
  std::shared_ptr<vantor::active_object> scriptActiveObj;
  std::shared_ptr<vantor::active_object> updateActiveObj;
  // Script workers a stop could not join (their run had not ended, or it
  // was the caller); kept, as the exit may still hold their thread.
  std::vector<std::shared_ptr<vantor::active_object>> retired;

  // The listed IDevices in creation order; each leaves the list in its
  // destructor, so the status step never reaches one that is gone.
  std::mutex listMutex;
  std::vector<script*> scripts;

  std::mutex interpreterMutex;  // guards the start of the interpreter

  // Guards what follows. Whoever needs the interpreter's lock as well takes
  // that lock first.
  std::mutex runMutex;
  std::condition_variable runEnded;
  bool accepting = false;          // between startScriptThread and stopScriptThread
  unsigned long stops = 0;         // stopScriptThread calls so far
  bool exiting = false;            // the process exits: no run starts any more
  std::deque<std::string> queued;  // accepted requests not yet begun
  size_t reserved = 0;             // requests between their check and the queue

  // The run under way.
  bool inRun = false;
  std::string runPath;
  // Set and read with the interpreter's lock held too: the script thread is
  // inside the script's own code, as that thread state.
  bool inEval = false;
  unsigned long threadId = 0;
  PyThreadState* threadState = nullptr;
  // Its stop: asked for, the exception raised, and the script named as
  // blocked after it.
  bool stopAsked = false;
  clock::time_point stopDeadline;
  bool raised = false;
  clock::time_point raisedAt;
  bool blockedNamed = false;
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
    shared().queued.clear();
    inRun = shared().inRun;
  }
  shared().runEnded.notify_all();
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

// Marks a run of path begun; runMutex held.
void beginRun(const std::string& path) {
  scriptstate& s = shared();
  s.inRun = true;
  s.runPath = path;
  s.stopAsked = s.raised = s.blockedNamed = false;
}

// The end of a run: whoever waits for it finds the run and, when nothing
// waits behind it, the status cleared.
void endRun() {
  {
    std::lock_guard<std::mutex> guard(shared().runMutex);
    shared().inRun = false;
    shared().runPath.clear();
  }
  shared().runEnded.notify_all();
}

// Empty when the whole file is in text; else the line that says why not.
std::string readScript(const std::string& path, std::string& text) {
  std::string why;
  switch (devctl::osi::readRegularFile(path, kMaxScriptBytes, text, why)) {
    case devctl::osi::ReadOutcome::read:
      return std::string();
    case devctl::osi::ReadOutcome::missing:
    case devctl::osi::ReadOutcome::notRegular:
      return "Can't find script file: " + path;
    case devctl::osi::ReadOutcome::tooLarge:
      why = "larger than 8 MiB";
      break;
    case devctl::osi::ReadOutcome::failed:
      break;
  }
  return "Can't read script file: " + path + " (" + why + ")";
}

std::string seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// Where the script thread is, as "file line N"; the interpreter's lock and
// runMutex held, the thread inside the script.
std::string whereTheScriptIs() {
  PyFrameObject* frame = PyThreadState_GetFrame(shared().threadState);
  if (frame == nullptr) return "an unknown place";
  std::string where = "line " + std::to_string(PyFrame_GetLineNumber(frame));
  PyCodeObject* code = PyFrame_GetCode(frame);
  const char* file = PyUnicode_AsUTF8(code->co_filename);
  if (file != nullptr) where = std::string(file) + " " + where;
  PyErr_Clear();
  Py_DECREF(code);
  Py_DECREF(frame);
  return where;
}

// Drops the queued runs and gives the run under way its grace time; the
// dropped ones are counted in one line.
void askStop() {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> guard(shared().runMutex);
    scriptstate& s = shared();
    dropped = s.queued.size();
    s.queued.clear();
    if (s.inRun && !s.stopAsked) {
      s.stopAsked = true;
      s.stopDeadline = clock::now() + kStopGrace;
    }
  }
  shared().runEnded.notify_all();
  if (dropped > 0)
    logMessage("[script] stop request: dropped " + std::to_string(dropped) +
               (dropped == 1 ? " queued script run" : " queued script runs"));
}

// What a stop asked for is due now, for the run under way; runMutex held.
enum class stopstep { none, raise, nameBlocked };

stopstep dueStep(clock::time_point now) {
  const scriptstate& s = shared();
  if (!s.inRun || !s.stopAsked || !s.inEval) return stopstep::none;
  if (!s.raised) return now >= s.stopDeadline ? stopstep::raise : stopstep::none;
  if (!s.blockedNamed && now >= s.raisedAt + kStopSettle) return stopstep::nameBlocked;
  return stopstep::none;
}

// A script that outlived its grace time gets an exception (KeyboardInterrupt,
// as from Ctrl-C: its finally blocks run, and `except Exception` does not
// hold it); one that outlives that as well is named with where it is. Called
// by the status step and by the server's stop.
void enforceStop() {
  {
    std::lock_guard<std::mutex> guard(shared().runMutex);
    if (dueStep(clock::now()) == stopstep::none) return;
  }
  std::string line;
  {
    interpreterlock lock;
    std::lock_guard<std::mutex> guard(shared().runMutex);
    scriptstate& s = shared();
    const clock::time_point now = clock::now();
    switch (dueStep(now)) {
      case stopstep::none:
        break;
      case stopstep::raise:
        PyThreadState_SetAsyncExc(s.threadId, PyExc_KeyboardInterrupt);
        s.raised = true;
        s.raisedAt = now;
        break;
      case stopstep::nameBlocked:
        s.blockedNamed = true;
        line = "[script] " + s.runPath + " did not end within " + seconds(kStopGrace) +
               " of the stop request nor " + seconds(kStopSettle) +
               " after the exception raised into it: blocked in a call the exception cannot "
               "reach (or it held the exception), at " +
               whereTheScriptIs();
        break;
    }
  }
  if (!line.empty()) logMessage(line);
}

// Runs source as the file path in the shared namespace; the interpreter's
// lock held. Whether the stop's exception was raised into this run comes
// back in stopped. Throws error_already_set for a Python error.
void runSource(const std::string& path, const std::string& source, py::object& globals,
               bool& stopped) {
  // compile() of the bytes reads the file's coding line as Python would, and
  // refuses a NUL byte as an error of the script.
  const py::object bytes{py::handle<>(
      PyBytes_FromStringAndSize(source.data(), static_cast<Py_ssize_t>(source.size())))};
  const py::object code = py::import("builtins").attr("compile")(bytes, path, "exec", 0, true);
  {
    std::lock_guard<std::mutex> guard(shared().runMutex);
    shared().inEval = true;
    shared().threadId = PyThread_get_thread_ident();
    shared().threadState = PyThreadState_Get();
  }
  PyObject* const result = PyEval_EvalCode(code.ptr(), globals.ptr(), globals.ptr());
  {
    std::lock_guard<std::mutex> guard(shared().runMutex);
    shared().inEval = false;
    stopped = shared().raised;
  }
  // An exception raised as the script returned must not reach what follows.
  if (stopped) PyThreadState_SetAsyncExc(PyThread_get_thread_ident(), nullptr);
  if (result == nullptr) py::throw_error_already_set();
  Py_DECREF(result);
}

// One run of the file at path, marked begun; it is read before the run and
// closed whatever the script does.
void runBegun(const std::string& path) {
  std::string source;
  const std::string failure = readScript(path, source);
  if (!failure.empty()) {
    logMessage(failure);
    endRun();
    return;
  }
  if (!Py_IsInitialized()) {
    logMessage("[script] the Python interpreter is not running: " + path);
    endRun();
    return;
  }
  bool stopped = false;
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
      runSource(path, source, globals, stopped);
    } catch (const py::error_already_set&) {
      if (stopped && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt))
        PyErr_Clear();  // the line below says it
      // sys.exit() ends the script, not the server; the printer would exit.
      else if (PyErr_ExceptionMatches(PyExc_SystemExit))
        reportExit(writers);
      else
        PyErr_PrintEx(0);  // keeps no sys.last_traceback, nor the frames it holds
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
    writers.clear();
    // What the run left in reference cycles (its prelude's classes among
    // them) goes now, not at some later run.
    PyGC_Collect();
  }
  if (stopped)
    logMessage("[script] " + path + " did not end within " + seconds(kStopGrace) +
               " of the stop request: ended by an exception raised into it");
  endRun();
}

// The worker's job: the oldest queued request, unless a stop dropped it.
void runNext() {
  std::string path;
  {
    std::unique_lock<std::mutex> guard(shared().runMutex);
    scriptstate& s = shared();
    // A run on a worker retired by a stop may still be ending.
    shared().runEnded.wait(guard, [&s] { return !s.inRun || s.exiting || s.queued.empty(); });
    if (s.exiting || s.queued.empty() || s.inRun) return;
    path = s.queued.front();
    s.queued.pop_front();
    beginRun(path);
  }
  runBegun(path);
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
    std::string text;
    const std::string failure = readScript(path, text);
    if (!failure.empty()) {
      refuseWrite(failure);
      return;
    }
    std::shared_ptr<vantor::active_object> worker;
    {
      std::lock_guard<std::mutex> guard(shared().workersMutex);
      worker = shared().scriptActiveObj;
    }
    unsigned long stops = 0;
    {
      std::lock_guard<std::mutex> guard(shared().runMutex);
      scriptstate& s = shared();
      if (!worker || !s.accepting) {
        refuseWrite(kNoWorker);
        return;
      }
      if (s.queued.size() + s.reserved >= kMaxQueued) {
        refuseWrite("the script queue is full: " + std::to_string(kMaxQueued) +
                    " runs wait behind " + s.runPath);
        return;
      }
      ++s.reserved;
      stops = s.stops;
    }
    script* const owner = m_owner != nullptr ? m_owner : this;
    std::shared_ptr<wire> stop;
    if (owner->subwire(kStopWire, stop)) stop->setChannels(false);
    if (void (*const hold)() = heldRequestHook.load()) hold();
    bool queued = false;
    {
      std::lock_guard<std::mutex> guard(shared().runMutex);
      scriptstate& s = shared();
      --s.reserved;
      // A stop since the check has ended (or is ending) this worker; the
      // stop sets its stop flag only once this request is settled.
      queued = s.accepting && s.stops == stops;
      if (queued) s.queued.push_back(path);
    }
    shared().runEnded.notify_all();
    if (!queued) {
      refuseWrite(kNoWorker);
      return;
    }
    worker->post([] { runNext(); });
  } else if (wireName == kStopWire) {
    if (c.setPoint().booleanValue()) askStop();
  } else if (wireName == "string_out_1" || wireName == "string_out_2") {
    c.update(c.setPoint());
  }
}

void script::pythonScriptExecuting(const std::string& file) {
  std::shared_ptr<wire> running;
  if (subwire(kRunningWire, running)) running->updateChannels(file);
}

void script::update() {
  enforceStop();
  const std::string shown = runningPath();
  std::lock_guard<std::mutex> guard(shared().listMutex);
  for (script* s : shared().scripts) s->pythonScriptExecuting(shown);
}

std::string script::runningPath() {
  std::lock_guard<std::mutex> guard(shared().runMutex);
  const scriptstate& s = shared();
  if (s.inRun) return s.runPath;
  // The next run is about to begin.
  return s.queued.empty() ? std::string() : s.queued.front();
}

bool script::running() {
  std::lock_guard<std::mutex> guard(shared().runMutex);
  return shared().inRun || !shared().queued.empty();
}

void script::intialize() {
  std::lock_guard<std::mutex> guard(shared().interpreterMutex);
  if (Py_IsInitialized()) return;
  libvantor_py::appendToInittab();
#if defined(__SANITIZE_ADDRESS__)
  // The leak checker does not scan the interpreter's own arenas: what lives
  // there would not count as holding what it points to. Allocating through
  // malloc, the interpreter is seen to keep what it keeps, and an object
  // nothing holds any more (a reference never released) is a leak.
  PyPreConfig preconfig;
  PyPreConfig_InitPythonConfig(&preconfig);
  preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
  PyStatus status = Py_PreInitialize(&preconfig);
#else
  PyStatus status = PyStatus_Ok();
#endif
  PyConfig config;
  PyConfig_InitPythonConfig(&config);
  // The server takes its stop signals on a thread of its own.
  config.install_signal_handlers = 0;
  config.parse_argv = 0;
  char* argv[] = {const_cast<char*>("python")};
  if (!PyStatus_Exception(status)) status = PyConfig_SetBytesArgv(&config, 1, argv);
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

namespace {

// Joins the workers a stop retired, once their runs have ended (a stopped
// worker ends with its run); not while a run is under way, which may be on
// one of them.
void joinRetired() {
  std::vector<std::shared_ptr<vantor::active_object>> ended;
  {
    std::lock_guard<std::mutex> guard(shared().workersMutex);
    std::lock_guard<std::mutex> run(shared().runMutex);
    if (shared().inRun) return;
    ended.swap(shared().retired);
  }
  for (const auto& worker : ended) worker->join();
}

}  // namespace

void script::startScriptThread() {
  joinRetired();
  std::lock_guard<std::mutex> guard(shared().workersMutex);
  {
    std::lock_guard<std::mutex> run(shared().runMutex);
    shared().accepting = true;
  }
  if (!shared().scriptActiveObj) {
    shared().scriptActiveObj = std::make_shared<vantor::active_object>(1);
    shared().scriptActiveObj->start();
  }
  if (shared().updateActiveObj) return;
  shared().updateActiveObj = std::make_shared<vantor::active_object>(1);
  shared().updateActiveObj->schedule(&script::update, std::chrono::milliseconds(500));
  shared().updateActiveObj->start();
}

std::atomic<void (*)()> script::heldRequestHook{nullptr};

void script::stopScriptThread() {
  // From here a run request is refused, also one already past its check.
  {
    std::lock_guard<std::mutex> guard(shared().runMutex);
    shared().accepting = false;
    ++shared().stops;
  }
  logMessage("[script] CLEANING UP _scriptActiveObj");
  // A script that stops the server holds the interpreter's lock, which the
  // status step may wait for below.
  PyThreadState* const released =
      Py_IsInitialized() && PyGILState_Check() ? PyEval_SaveThread() : nullptr;
  std::shared_ptr<vantor::active_object> runner, updater;
  {
    std::lock_guard<std::mutex> guard(shared().workersMutex);
    runner = shared().scriptActiveObj;
    updater = shared().updateActiveObj;
  }
  bool calledByTheScript = false;
  {
    std::unique_lock<std::mutex> guard(shared().runMutex);
    calledByTheScript = shared().inEval && shared().threadId == PyThread_get_thread_ident();
    // Requests past their check clear their stop flag before they are
    // refused: the stop's flag below comes after theirs. Bounded, as such a
    // request may wait on a client of the flag.
    shared().runEnded.wait_for(guard, std::chrono::seconds(1),
                               [] { return shared().reserved == 0; });
  }
  // As a client's stop request: a script that polls its stop channel sees it.
  std::vector<std::shared_ptr<wire>> stops;
  {
    std::lock_guard<std::mutex> guard(shared().listMutex);
    for (script* s : shared().scripts) {
      std::shared_ptr<wire> stop;
      if (s->subwire(kStopWire, stop)) stops.push_back(stop);
    }
  }
  for (const auto& stop : stops) stop->setChannels(true);
  askStop();
  // The run under way ends by itself, by the exception, or is named as
  // blocked; this thread then waits no longer. A script that stops the
  // server waits for nobody.
  bool ended = !calledByTheScript;
  if (!calledByTheScript) {
    const clock::time_point giveUp =
        clock::now() + kStopGrace + kStopSettle + std::chrono::seconds(1);
    for (;;) {
      {
        std::unique_lock<std::mutex> guard(shared().runMutex);
        const scriptstate& s = shared();
        if (!s.inRun) break;
        if (s.blockedNamed || clock::now() >= giveUp) {
          ended = false;
          break;
        }
        shared().runEnded.wait_for(guard, std::chrono::milliseconds(100));
        if (!s.inRun) break;
      }
      enforceStop();
    }
  }
  if (runner) runner->stop();
  // A worker inside a run that did not end is left to the exit's hold.
  if (runner && ended) runner->join();
  if (runner) {
    std::lock_guard<std::mutex> guard(shared().workersMutex);
    if (!ended) shared().retired.push_back(runner);
    if (shared().scriptActiveObj == runner) shared().scriptActiveObj.reset();
  }
  logMessage("[script] CLEANING UP _updateActiveObj");
  if (updater) {
    updater->stop();
    updater->join();
    std::lock_guard<std::mutex> guard(shared().workersMutex);
    if (shared().updateActiveObj == updater) shared().updateActiveObj.reset();
  }
  if (ended) joinRetired();
  if (released != nullptr) PyEval_RestoreThread(released);
}

void script::executeScriptFile(const std::string& path) {
  {
    std::unique_lock<std::mutex> guard(shared().runMutex);
    scriptstate& s = shared();
    s.runEnded.wait(guard, [&s] { return !s.inRun || s.exiting; });
    if (s.exiting) return;
    beginRun(path);
  }
  runBegun(path);
}

}  // namespace interpreter_X5
