#include "osi/osiError.h"

#include <cstdio>
#include <cstring>

namespace devctl {
namespace osi {

namespace {

// strerror_r comes in two forms, chosen by the C library's feature macros:
// the GNU one returns the text (a static one, or buf), the XSI one fills
// buf and returns 0 or an error number.
[[maybe_unused]] const char* chosen(const char* gnu, const char*) { return gnu; }
[[maybe_unused]] const char* chosen(int xsi, const char* buf) {
  return xsi == 0 ? buf : nullptr;
}

}  // namespace

std::string errorText(int error) {
  char buf[256] = {0};
  const char* text = chosen(strerror_r(error, buf, sizeof buf), buf);
  if (text != nullptr && *text != '\0') return text;
  std::snprintf(buf, sizeof buf, "Unknown error %d", error);
  return buf;
}

}  // namespace osi
}  // namespace devctl
