#ifndef DEVCTL_OSI_FILE_H
#define DEVCTL_OSI_FILE_H

// File operations the standard library leaves out.

#include <string>

namespace devctl {
namespace osi {

// Writes text to a new file beside path, flushes it to disk and renames it
// over path, keeping the old file's permissions: a reader (or a crash) sees
// the old file or the new one, whole. False when any step fails; path is then
// untouched.
bool replaceFileDurably(const std::string& path, const std::string& text);

}  // namespace osi
}  // namespace devctl

#endif
