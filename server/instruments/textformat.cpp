#include "instruments/textformat.h"

#include <clocale>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isEnd(char c) { return isBlank(c) || c == '\r' || c == '\n'; }
// A unit is one printable word that cannot be taken for a number.
bool isUnitChar(char c) { return c > ' ' && c < 0x7f; }
bool startsUnit(char c) { return isUnitChar(c) && !isDigit(c) && c != '+' && c != '-' && c != '.'; }

// The length of the decimal number at the start of text, 0 when none.
size_t numberLength(const std::string& text, size_t at) {
  size_t i = at;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t e = i + 1;
    if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
    size_t exponent = 0;
    while (e < text.size() && isDigit(text[e])) ++e, ++exponent;
    if (exponent == 0) return 0;  // "1e" or "1e+" is not a number
    i = e;
  }
  return i - at;
}

}  // namespace

bool parseMeasurement(const std::string& text, float& out) {
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  const size_t length = numberLength(text, i);
  if (length == 0) return false;
  const std::string number = text.substr(i, length);
  i += length;
  const size_t afterNumber = i;
  while (i < text.size() && isBlank(text[i])) ++i;
  // A unit needs a blank before it: "0x7b" is no 0 in unit "x7b".
  if (i < text.size() && i > afterNumber && startsUnit(text[i]))
    while (i < text.size() && isUnitChar(text[i])) ++i;
  while (i < text.size() && isEnd(text[i])) ++i;
  if (i != text.size()) return false;
  double value;
  {
    CLocaleScope scope;
    value = std::strtod(number.c_str(), nullptr);
  }
  // What the channel holds must be the number read: not one beyond a float,
  // nor a nonzero that a float holds as 0.
  const float held = static_cast<float>(value);
  if (!std::isfinite(value) || !std::isfinite(held) || (value != 0.0 && held == 0.0f)) return false;
  out = held;
  return true;
}

}  // namespace textformat
}  // namespace interpreter_X5
