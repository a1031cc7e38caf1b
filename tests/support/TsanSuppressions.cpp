// Boost.Regex hands its matchers' state blocks between threads through a
// lock-free cache inside the shared library, which is not instrumented:
// ThreadSanitizer cannot see those atomics and reports the reuse of a block
// as a race. Picked up by ThreadSanitizer builds only.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::re_detail_*::perl_matcher\n";
}
