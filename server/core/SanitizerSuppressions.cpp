// What the sanitizers are told to leave alone, read only in sanitizer builds.
// An object of its own, linked into the server, the test and replay programs
// (also those that do not link the server core) and the tests' DDS peer.
//
// Each entry names frames of a library that is not ours, where it does what
// the sanitizer cannot follow, so that a report with a frame of ours in it is
// still made; scripts/run-tests prints how many reports each entry matched.
// The planted faults of tests/sanitizers must be reported with this list.

// libtirpc, the RPC tests' peer, keeps the addresses it converts while it
// registers and unregisters a program with the portmapper. Its frames keep no
// frame pointers: the test program that links it unwinds allocations the slow
// way (tests/devctl/rpc/SlowUnwind.cpp) to reach these calls. The embedded
// interpreter allocates through malloc in this build (idevices/script.cpp),
// so what it keeps is seen to be held and needs no entry.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:^pmap_set$\n"
         "leak:^pmap_unset$\n";
}

// The counts of what the list above kept quiet would follow a program's last
// log line on its standard error at every exit, though nothing leaked
// (scripts/run-tests turns them on and collects them).
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

// Cyclone DDS hands its receive buffers, its messages and the memory of its
// mutexes between its own threads through atomics inside its library, which
// is not instrumented: its socket and mutex calls then look unsynchronised
// with what its other threads did to the same memory. Its mutex calls stay
// visible, so that the hand-over of our listener callbacks through its locks
// is seen, and a race in a callback (Cyclone's frames below ours) reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:^ddsrt_recvmsg$\n"
         "race:^ddsrt_sendmsg$\n"
         "race:^ddsrt_mutex_lock$\n"
         "race:^ddsrt_mutex_destroy$\n";
}
