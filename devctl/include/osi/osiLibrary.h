#ifndef DEVCTL_OSI_LIBRARY_H
#define DEVCTL_OSI_LIBRARY_H

// Shared libraries loaded at run time, for vendor layers that may be absent.

namespace devctl {
namespace osi {

// The library's handle, or null when it cannot be loaded. Its symbols are
// resolved at once and kept to itself.
void* openLibrary(const char* name);
// The address of the symbol, or null.
void* librarySymbol(void* library, const char* symbol);
void closeLibrary(void* library);

}  // namespace osi
}  // namespace devctl

#endif
