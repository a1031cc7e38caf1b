// Cyclone DDS hands samples and buffers between its threads through its own
// atomics inside the shared library, which is not instrumented:
// ThreadSanitizer cannot see them and reports every hand-over as a race.
// Picked up by ThreadSanitizer builds only.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libddsc.so\n"
         "called_from_lib:libddsc.so\n";
}
