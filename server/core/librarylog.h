#ifndef OSTRO_CORE_LIBRARYLOG_H
#define OSTRO_CORE_LIBRARYLOG_H

// The device library logs through ACE. Its notices, warnings and errors
// (from any thread) become lines of the server's one log, stamped like the
// others; its debug lines, shown only when asked (devctl::LibraryDebugLines),
// go to standard error, stamped alike.

namespace interpreter_X5 {

// Off again with false.
void logLibraryLines(bool on);

}  // namespace interpreter_X5

#endif
