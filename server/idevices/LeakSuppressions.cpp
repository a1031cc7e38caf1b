// The embedded interpreter is never finished: what it and Boost.Python keep
// lives in the interpreter's own arenas, which the leak checker does not scan,
// so it would report all of it at exit. Read only in sanitizer builds.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3.11.so\n"
         "leak:libboost_python311.so\n";
}
