// Leaks planted where scripts reach the server's C++ code: a function of the
// scripts' module that loses what it allocates ("leak"), and one that hands
// the script a bytes image while keeping a reference to it that nobody
// releases ("reference"). Both are called by a script that the server's own
// script runner runs in its embedded interpreter. LeakSanitizer must report
// each with the project's suppression list in force, though the interpreter's
// and Boost.Python's frames are in every such stack.
#include <boost/python.hpp>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "TempDir.h"
#include "idevices/libvantor_py.h"
#include "idevices/script.h"

namespace {

namespace py = boost::python;

__attribute__((noinline)) int leakOnEveryCall(int size) {
  const std::vector<int>* kept = new std::vector<int>(size, 7);
  return static_cast<int>(kept->size());
}

// py::borrowed takes a reference of its own: the one the image was made with
// is never released. (A container would stay reachable through the
// interpreter's collector lists whatever its count; an image is not on them.)
__attribute__((noinline)) py::object imageKeepingAReference() {
  PyObject* image = PyBytes_FromStringAndSize(nullptr, 4096);
  return py::object(py::handle<>(py::borrowed(image)));
}

void addPlanted() {
  py::def("plantedLeak", &leakOnEveryCall);
  py::def("plantedReference", &imageKeepingAReference);
}

const interpreter_X5::libvantor_py::moduleextension s_planted(&addPlanted);

}  // namespace

// The interpreter's library keeps no frame pointers: only the slow unwinder
// reaches the planted frame above its allocations, for the report to name it.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  if (which != "leak" && which != "reference") {
    std::fprintf(stderr, "usage: %s leak|reference\n", argv[0]);
    return 2;
  }
  const testsupport::TempDir dir("planted-script");
  const std::string path = (dir.path() / "planted.py").string();
  std::ofstream(path) << "for i in range(3):\n"
                      << (which == "leak" ? "    libvantor_py.plantedLeak(100)\n"
                                          : "    libvantor_py.plantedReference()\n")
                      << "print('planted calls made')\n";
  interpreter_X5::script::intialize();
  interpreter_X5::script::executeScriptFile(path);
  return 0;
}
