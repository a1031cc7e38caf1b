#ifndef INTERPRETER_X5_PYTHONVARIANT_H
#define INTERPRETER_X5_PYTHONVARIANT_H

// The value of one channel as it crosses into a script: one field per data
// type a script can read or write, and an error flag that stays set until a
// read succeeded.

#include <string>

namespace interpreter_X5 {

struct pythonvariant {
  bool error = false;
  std::string text;  // the scripts' own; the server neither reads nor fills it
  float analog = 0.0f;
  bool digital = false;
  std::string string;
};

}  // namespace interpreter_X5

#endif
