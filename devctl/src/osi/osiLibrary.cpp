/*
 * Wraps the dynamic loader: openLibrary() resolves symbols at once and keeps them local, and later
 * calls accept a null handle.
 */
#include "osi/osiLibrary.h"

#include <dlfcn.h>

namespace devctl {
namespace osi {

void* openLibrary(const char* name) { return dlopen(name, RTLD_NOW | RTLD_LOCAL); }

void* librarySymbol(void* library, const char* symbol) {
  return library ? dlsym(library, symbol) : nullptr;
}

void closeLibrary(void* library) {
  if (library) dlclose(library);
}

}  // namespace osi
}  // namespace devctl
