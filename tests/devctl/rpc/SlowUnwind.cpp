// libtirpc keeps no frame pointers: allocations are unwound the slow way in
// this program, so that the leak checker's stacks of what the library keeps
// reach its portmapper calls, which the project's suppression list names
// (server/core/SanitizerSuppressions.cpp). Read only in sanitizer builds.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
