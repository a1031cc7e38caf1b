// The program body of ostroserver around a Python script, built from the
// server's own objects with the files of two statics linked first, in the
// order the build names (their statics are built in link order and
// destroyed in reverse): the engine a script adopted (pythonutilities.cpp)
// and the IDevice registry the engine's destruction reads
// (interpreterdevice.cpp). It runs a script, stops and releases the engine
// as the program body does, and returns: the exit must be clean in either
// order. Argument: a folder to work in.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/engineX5.h"
#include "core/interpreterlog.h"
#include "idevices/script.h"

int main(int argc, char** argv) {
  using namespace interpreter_X5;
  namespace fs = std::filesystem;
  if (argc != 2) return 2;
  const fs::path dir = argv[1];
  fs::current_path(dir);
  INTERPRETER_LOG_CONFIG(2, "interpreter.log");  // the console
  std::ofstream(dir / "system.xml")
      << "<system type=\"simulation\"><interpreter><devices>"
         "<script name=\"scr\" type=\"script\"><channels/></script>"
         "<memblock name=\"mb\" type=\"memblock\" size=\"1\"><channels>"
         "<channel name=\"value\" wire=\"analog_in_1\"/></channels></memblock>"
         "</devices></interpreter></system>";
  std::ofstream(dir / "job.py") << "v = libvantor_py.pythonvariant()\n"
                                   "v.analog = 2.5\n"
                                   "libvantor_py.pythonutilities.setChannel('value', v)\n"
                                   "print('job ran')\n";
  try {
    std::shared_ptr<engineX5> engine = engineX5::initialize(dir / "system.xml", nullptr);
    if (!engine->start()) return 3;
    script::executeScriptFile((dir / "job.py").string());
    engine->stop();
    // As the program body ends: the engine goes while the process is whole.
    engine.reset();
    engineX5::release();
  } catch (const std::string& text) {
    return 4;
  }
  return 0;
}
