// Compiled into every test program and picked up by ThreadSanitizer builds
// only. Both libraries hand data between their threads through atomics inside
// shared libraries that are not instrumented, so ThreadSanitizer cannot see
// them and reports every hand-over as a race:
// - Boost.Regex, its matchers' state blocks through a lock-free cache;
// - Cyclone DDS, samples and buffers between its own threads.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::re_detail_*::perl_matcher\n"
         "race:libddsc.so\n"
         "called_from_lib:libddsc.so\n";
}
