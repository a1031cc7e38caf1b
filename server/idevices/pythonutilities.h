#ifndef INTERPRETER_X5_PYTHONUTILITIES_H
#define INTERPRETER_X5_PYTHONUTILITIES_H

// What scripts reach the server through (called by the built-in module
// libvantor_py on the script's thread): channels by name, the log, and the
// Python error output. Channel access goes through one engine, set by a
// pythonservice or adopted by the module when a script imports it; it is
// not kept alive here: its owner (the program body, a pythonservice that
// built it) releases it, and it goes then, not at static destruction, where
// what it reads of other files may be gone already.
//
// Channel access reports its own failures as one log line and an error flag
// or false; exceptions of the channel itself (a type or direction refused, a
// value not there yet) pass to the caller.

#include <memory>
#include <mutex>
#include <string>

#include "idevices/pythonvariant.h"

namespace interpreter_X5 {

class engineX5;

class pythonutilities {
 public:
  pythonutilities();
  ~pythonutilities();

  static void activeEngine(const std::shared_ptr<engineX5>& engine);
  // The engine channel access goes through (empty until set, and once its
  // owner released it).
  static std::shared_ptr<engineX5> activeEngine();

  // An out channel gives its set point, an in channel its current value.
  static pythonvariant getChannel(const std::string& name);
  // An out channel is written as a client would, then (in and out alike) the
  // value is published as the channel's current value. Returns once the
  // operator's record holds what the write changed there (the interpreter
  // let go meanwhile), as a client's write is answered.
  static bool setChannel(const std::string& name, pythonvariant value);

  static void handlePythonError(const char* const text);
  static void log(const char* const text);

 private:
  // setChannel's write, not waiting for the record.
  static bool write(const std::string& name, const pythonvariant& value);
  // Set by a service while a script may be reading it: held under a lock.
  static std::weak_ptr<engineX5> _activeEngine;
  static std::mutex _activeEngineMutex;
};

}  // namespace interpreter_X5

#endif
