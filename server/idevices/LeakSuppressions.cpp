// The embedded interpreter is never finished: what it and Boost.Python keep
// lives in the interpreter's own arenas, which the leak checker does not scan,
// so it would report all of it at exit. Read only in sanitizer builds (the
// test programs link this too: libtirpc, the RPC tests' peer, keeps the
// addresses it converts while registering with a portmapper).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3.11.so\n"
         "leak:libboost_python311.so\n"
         "leak:libtirpc.so\n";
}
