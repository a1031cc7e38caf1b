/*
 * Defines the Python module through which scripts log, read and write channels and drive a server.
 * appendToInittab makes it known by name, and the module body at the end runs on the first import:
 * it registers the error translators, then the classes, then the parts collected in extensions(),
 * and last sees to it that channel access has an engine. Parts are collected as moduleextension
 * objects are constructed, so one constructed after that import adds nothing.
 */
#include "idevices/libvantor_py.h"

#include <boost/python.hpp>

#include <string>
#include <vector>

#include "core/engineX5.h"
#include "analysis/bpm.h"
#include "analysis/gaussianfit.h"
#include "analysis/ionchamber.h"
#include "idevices/pythonservice.h"
#include "idevices/pythonutilities.h"
#include "idevices/pythonvariant.h"
#include "wires/q51wire.h"
#include "wires/y2wire.h"

extern "C" PyObject* PyInit_libvantor_py();

namespace interpreter_X5 {
namespace libvantor_py {

namespace {

namespace py = boost::python;

void logText(const std::string& text) { pythonutilities::log(text.c_str()); }
void errorText(const std::string& text) { pythonutilities::handlePythonError(text.c_str()); }

// The server's errors are texts; a script sees them as RuntimeError with
// that text instead of an unknown C++ exception.
void translateText(const std::string& text) { PyErr_SetString(PyExc_RuntimeError, text.c_str()); }
// Takes thrown string literals, which the std::string translator does not catch. A null pointer
// becomes an empty message, because PyErr_SetString needs a real string.
void translateLiteral(const char* const& text) {
  PyErr_SetString(PyExc_RuntimeError, text != nullptr ? text : "");
}

// The function-local static is made on first use, so a moduleextension at namespace scope in
// another source file can register during static initialisation, whatever order the files are
// initialised in.
std::vector<void (*)()>& extensions() {
  static std::vector<void (*)()> s_extensions;
  return s_extensions;
}

// A Y2's last data record as its bytes, for struct.unpack.
py::object y2Data(y2wire& w) {
  // PyBytes_FromStringAndSize copies the bytes, so this local record may go on return. The size is
  // passed explicitly, so zero bytes inside the record do not cut it short.
  const KEL_DataY2 data = w.getData();
  return py::object(py::handle<>(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.bytes), sizeof data.bytes)));
}

}  // namespace

moduleextension::moduleextension(void (*add)()) { extensions().push_back(add); }

void addExtensions() {
  for (void (*add)() : extensions()) add();
}

void appendToInittab() { PyImport_AppendInittab("libvantor_py", &PyInit_libvantor_py); }

// An engine already set stays, so a script run does not displace the one a pythonservice chose.
void adoptRunningEngine() {
  if (!pythonutilities::activeEngine()) pythonutilities::activeEngine(engineX5::activeEngine());
}

}  // namespace libvantor_py
}  // namespace interpreter_X5

BOOST_PYTHON_MODULE(libvantor_py) {
  namespace py = boost::python;
  using namespace interpreter_X5;
  using namespace interpreter_X5::libvantor_py;

  py::register_exception_translator<std::string>(&translateText);
  py::register_exception_translator<const char*>(&translateLiteral);

  py::class_<pythonvariant>("pythonvariant")
      .def_readwrite("error", &pythonvariant::error)
      .def_readwrite("text", &pythonvariant::text)
      .def_readwrite("analog", &pythonvariant::analog)
      .def_readwrite("digital", &pythonvariant::digital)
      .def_readwrite("string", &pythonvariant::string);

  py::class_<pythonutilities, boost::noncopyable>("pythonutilities")
      .def("logMessage", &logText)
      .staticmethod("logMessage")
      .def("log", &logText)
      .staticmethod("log")
      .def("handlePythonError", &errorText)
      .staticmethod("handlePythonError")
      .def("getChannel", &pythonutilities::getChannel)
      .staticmethod("getChannel")
      .def("setChannel", &pythonutilities::setChannel)
      .staticmethod("setChannel");

  // Scripts drive the running server (or build one) through it.
  py::class_<pythonservice>("pythonservice", py::init<bool>())
      .def(py::init<std::string, bool>())
      .def("initialize", &pythonservice::initialize)
      .def("start", &pythonservice::start)
      .def("stop", &pythonservice::stop)
      .def("terminate", &pythonservice::terminate)
      .def("_bpm", &pythonservice::_bpm)
      .def("_ionchamber", &pythonservice::_ionchamber)
      .def("_gaussianfit", &pythonservice::_gaussianfit)
      .def("_q51", &pythonservice::_q51)
      .def("getQ51", &pythonservice::getQ51)
      .def("_y2", &pythonservice::_y2);

  // Its outputs set as the board answers: the board's result code.
  py::class_<y2wire, std::shared_ptr<y2wire>, boost::noncopyable>("y2wire", py::no_init)
      .def("getData", &y2Data)
      .def("setAnalog", &y2wire::setAnalog)
      .def("setDigital", &y2wire::setDigital);

  // Runs while the module is still the current Boost.Python scope, so the classes an extension
  // defines land in libvantor_py.
  addExtensions();
  adoptRunningEngine();
}
