#include "instruments/textformat.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <locale.h>
#include <vector>

namespace interpreter_X5 {
namespace textformat {

namespace {

locale_t cLocale() {
  static const locale_t s_c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return s_c;
}

// Switches the calling thread (only) to the C locale for its lifetime.
class CLocaleScope {
 public:
  CLocaleScope() : m_previous(uselocale(cLocale())) {}
  ~CLocaleScope() { uselocale(m_previous); }
  CLocaleScope(const CLocaleScope&) = delete;
  CLocaleScope& operator=(const CLocaleScope&) = delete;

 private:
  locale_t m_previous;
};

}  // namespace

std::string format(const char* fmt, ...) {
  CLocaleScope scope;
  va_list args;
  va_start(args, fmt);
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text;
  if (n > 0) {
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    std::vsnprintf(buffer.data(), buffer.size(), fmt, again);
    text.assign(buffer.data(), static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

bool scanFloat(const std::string& text, const char* fmt, float& out) {
  CLocaleScope scope;
  float value = 0.0f;
  if (std::sscanf(text.c_str(), fmt, &value) != 1) return false;
  out = value;
  return true;
}

}  // namespace textformat
}  // namespace interpreter_X5
