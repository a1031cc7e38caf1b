// What the sanitizers are told to leave alone, read only in sanitizer builds.
// An object of its own, linked into the server, the test and replay programs
// (also those that do not link the server core) and the tests' DDS peer.

// The embedded interpreter is never finished: what it and Boost.Python keep
// lives in the interpreter's own arenas, which the leak checker does not scan,
// so it would report all of it at exit. libtirpc, the RPC tests' peer, keeps
// the addresses it converts while registering with a portmapper.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libpython3.11.so\n"
         "leak:libboost_python311.so\n"
         "leak:libtirpc.so\n";
}

// The counts of what the list above kept quiet would follow a program's last
// log line on its standard error at every exit, though nothing leaked.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

// Both libraries hand data between their threads through atomics inside
// shared libraries that are not instrumented, so ThreadSanitizer cannot see
// them and reports every hand-over as a race:
// - Boost.Regex, its matchers' state blocks through a lock-free cache;
// - Cyclone DDS, samples and buffers between its own threads (a receive
//   thread refilling a buffer another of its threads has copied out of).
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::re_detail_*::perl_matcher\n"
         "race:libddsc.so\n"
         "called_from_lib:libddsc.so\n";
}
