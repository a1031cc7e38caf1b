#ifndef INTERPRETER_X5_LIBVANTOR_PY_H
#define INTERPRETER_X5_LIBVANTOR_PY_H

// The module every script imports: `libvantor_py`, built into the server and
// made known to the interpreter before it starts. What it offers is listed
// in the README ("Scripts").

namespace interpreter_X5 {
namespace libvantor_py {

// Registers the module as built in; must run before the interpreter starts.
void appendToInittab();

// Gives channel access the running engine when it has none yet. Importing the
// module does this; the script worker repeats it with every run.
void adoptRunningEngine();

// Adds the classes of another part of the server to the module; add runs
// while the module is made, on the first import.
struct moduleextension {
  explicit moduleextension(void (*add)());
};

}  // namespace libvantor_py
}  // namespace interpreter_X5

#endif
