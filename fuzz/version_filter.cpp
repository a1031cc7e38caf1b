// Feeds arbitrary bytes as a version-compatibility file and as a system file:
// the filter loads what it can use (or nothing) and answers look-ups, and the
// system parse either answers the "system" element or reports the error.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "KELXML.h"
#include "KEL_Return.h"
#include "TempDir.h"
#include "VersionCompatibility.h"

namespace {

bool validState(KELVersionState s) {
  return s == KEL_VersionNoFilter || s == KEL_VersionNotListed || s == KEL_VersionListed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One file per process, written for each input and removed after it.
  std::string path = testsupport::tempPattern("fuzz-version-filter");
  const int fd = ::mkstemp(&path[0]);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  if (done == size) {
    const bool loaded = VersionCompatibility::LoadVersionFilter(path.c_str());
    for (int type : {0, 1, 7, -1}) {
      for (const char* v : {"1.0", "2.1", "", "0123456789012345678901234567890123456789012345678"}) {
        const KELVersionState d = VersionCompatibility::ValidDeviceVersion(type, v);
        const KELVersionState f = VersionCompatibility::ValidFPGAVersion(type, v);
        const KELVersionState b = VersionCompatibility::ValidVersion(type, v, v);
        if (!validState(d) || !validState(f) || !validState(b)) std::abort();
        // Nothing loaded: nothing to check against.
        if (!loaded && d != KEL_VersionNoFilter) std::abort();
      }
    }
    // The filter is process-wide: every input starts without one.
    VersionCompatibility::DestroyVersionTable();

    KEL_Return result(nullptr, KEL_DataNone, KEL_Busy);
    XMLNode system = KELXML::parseFile(path.c_str(), &result);
    if (system.isEmpty() ? result.Status != KEL_FileError : result.Status != None) std::abort();
    if (!system.isEmpty()) KELXML::removeComments(system);
  }
  ::unlink(path.c_str());
  return 0;
}
