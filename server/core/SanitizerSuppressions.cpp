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
// Its socket calls are named here; its mutex calls, which a race of ours on
// a mutex of its kept in memory of ours makes too, are left to the test of
// the whole report below.
extern "C" const char* __tsan_default_suppressions() {
  return "race:^ddsrt_recvmsg$\n"
         "race:^ddsrt_sendmsg$\n";
}

#if defined(__SANITIZE_THREAD__)
#include <cstddef>
#include <cstring>

// The sanitizer runtime's interface to a report it is about to make.
extern "C" {
int __tsan_get_report_data(void* report, const char** description, int* count, int* stack_count,
                           int* mop_count, int* loc_count, int* mutex_count, int* thread_count,
                           int* unique_tid_count, void** sleep_trace, size_t trace_size);
int __tsan_get_report_mop(void* report, size_t idx, int* tid, void** addr, int* size, int* write,
                          int* atomic, void** trace, size_t trace_size);
int __sanitizer_get_module_and_offset_for_pc(void* pc, char* module_path, size_t module_path_len,
                                             void** pc_offset);
}

namespace {

enum class Frame { ours, cyclone, runtime };

// Not instrumented, as all that runs here: the runtime is making a report.
__attribute__((no_sanitize("thread"))) bool named(const char* name, const char* prefix) {
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

// Whose a frame is, by the file its code was loaded from.
__attribute__((no_sanitize("thread"))) Frame frameOf(void* pc) {
  char path[4096] = "";
  void* offset = nullptr;
  if (!__sanitizer_get_module_and_offset_for_pc(pc, path, sizeof path, &offset)) return Frame::ours;
  const char* slash = std::strrchr(path, '/');
  const char* name = slash != nullptr ? slash + 1 : path;
  if (named(name, "libddsc.so")) return Frame::cyclone;
  if (named(name, "libtsan.so") || named(name, "libc.so")) return Frame::runtime;
  return Frame::ours;
}

// A race between two of Cyclone's own accesses: each access is made by
// Cyclone's code (the innermost frame past the C library's and the
// sanitizer's is its library's), and at least one on a thread of its own,
// whose stack holds no frame of ours. Cyclone frees and reuses its memory
// (its samples' buffers from a free list, the mutexes and names of what it
// deletes, on its 'gc' thread) once every thread has passed a point it
// tracks through those atomics; an application's call into it (a
// participant's deletion reading the names its 'gc' thread frees) has our
// frames below Cyclone's, and nothing of ours is in such a report to find.
// An access made by our code, or a race between threads of ours alone, or
// a stack the sanitizer could not restore, is reported: a race of ours on a
// mutex of Cyclone's kept in memory of ours is
// (tests/sanitizers/cyclone_mutex_race.cpp). What this leaves alone is not
// among the counts scripts/run-tests prints.
__attribute__((no_sanitize("thread"))) bool cyclonesOwnRace(void* report) {
  const char* description = nullptr;
  int count = 0, stacks = 0, mops = 0, locs = 0, mutexes = 0, threads = 0, tids = 0;
  void* sleep[16] = {};
  if (!__tsan_get_report_data(report, &description, &count, &stacks, &mops, &locs, &mutexes,
                              &threads, &tids, sleep, 16) ||
      description == nullptr || std::strcmp(description, "data-race") != 0 || mops < 2)
    return false;
  bool cyclonesThread = false;
  for (int m = 0; m < mops; ++m) {
    void* trace[64] = {};
    int tid = 0, size = 0, write = 0, atomic = 0;
    void* addr = nullptr;
    if (!__tsan_get_report_mop(report, static_cast<size_t>(m), &tid, &addr, &size, &write, &atomic,
                               trace, 64))
      return false;
    Frame innermost = Frame::runtime;
    bool ours = false;
    for (void* pc : trace) {
      if (pc == nullptr) break;
      const Frame frame = frameOf(pc);
      if (innermost == Frame::runtime) innermost = frame;
      ours = ours || frame == Frame::ours;
    }
    if (innermost != Frame::cyclone) return false;
    cyclonesThread = cyclonesThread || !ours;
  }
  return cyclonesThread;
}

}  // namespace

// The runtime asks here whether to make each report, after the list above.
namespace __tsan {
struct ReportDesc;
__attribute__((no_sanitize("thread"))) bool OnReport(const ReportDesc* report, bool suppressed) {
  return suppressed || cyclonesOwnRace(const_cast<ReportDesc*>(report));
}
}  // namespace __tsan
#endif
