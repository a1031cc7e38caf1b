/*
 * Keeps the elements of a value as doubles or as strings, whichever its primitive type calls for,
 * and converts between the two on the way in and out. Puts give a still untyped object the type of
 * their source through adopt; after that the object's own type rules, and incoming values are
 * coerced, formatted or parsed to fit it. Typed gets read an element as a double or a text first
 * and then convert it to the caller's type. A change of type or shape must end in resizeData,
 * because the element accessors check an index only against getDataSizeElements before they use
 * the storage.
 */
#include "communication/ca/gdd.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace {

// A range test: it holds only while the enum keeps its numeric types together between these two.
bool isNumeric(aitEnum t) { return t >= aitEnumInt8 && t <= aitEnumFloat64; }
bool isText(aitEnum t) { return t == aitEnumString || t == aitEnumFixedString; }

template <class I>
aitFloat64 wrapInteger(aitFloat64 v) {
  // Truncate toward zero, then wrap as an integer cast does; out of the
  // 64-bit range (or NaN) there is no meaningful wrap, so saturate.
  if (std::isnan(v)) return 0;
  v = std::trunc(v);
  if (v >= 9.2e18 || v <= -9.2e18)
    return v > 0 ? static_cast<aitFloat64>(std::numeric_limits<I>::max())
                 : static_cast<aitFloat64>(std::numeric_limits<I>::min());
  // The narrowing goes through int64_t, where it wraps: 300.7 becomes 300 and then 44 as aitInt8,
  // and -1 becomes 65535 as aitUint16.
  return static_cast<aitFloat64>(static_cast<I>(static_cast<int64_t>(v)));
}

}  // namespace

// Gives the value v would have after being stored in prim, still as a double. This is what keeps
// m_num within the range of the object's type. Types without a case, aitEnumFloat64 among them,
// leave v as it is.
aitFloat64 gdd::coerce(aitEnum prim, aitFloat64 v) {
  switch (prim) {
    case aitEnumInt8:
      return wrapInteger<aitInt8>(v);
    case aitEnumUint8:
      return wrapInteger<aitUint8>(v);
    case aitEnumInt16:
      return wrapInteger<aitInt16>(v);
    case aitEnumUint16:
    case aitEnumEnum16:
      return wrapInteger<aitUint16>(v);
    case aitEnumInt32:
      return wrapInteger<aitInt32>(v);
    case aitEnumUint32:
      return wrapInteger<aitUint32>(v);
    case aitEnumFloat32:
      // Casting a double beyond the float range is undefined in C++, so such a value becomes an
      // infinity of its sign before the cast.
      if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max())
        return v > 0 ? HUGE_VAL : -HUGE_VAL;
      return static_cast<aitFloat64>(static_cast<aitFloat32>(v));
    default:
      return v;
  }
}

namespace {

// Significant digits of the shortest text that reads back as v.
template <class F>
int shortestDigits(F v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  int n = 0;
  // Only the mantissa is counted, so the scan stops at the exponent: 0.1 is written as 1e-01 and
  // gives 1. F matters: 0.1f gives 1 as a float but 17 once widened to double.
  for (const char* p = buf; p < r.ptr && *p != 'e'; ++p) n += *p >= '0' && *p <= '9';
  return n;
}

template <class F>
bool readsBackAs(const char* text, const char* end, F v) {
  F back{};
  const auto r = std::from_chars(text, end, back);
  return r.ec == std::errc() && back == v;
}

}  // namespace

std::string gdd::formatNumber(aitEnum prim, aitFloat64 v) {
  char buf[64];
  if (prim == aitEnumFloat32 || prim == aitEnumFloat64) {
    // The shortest text that reads back as the same value, with at least 6
    // (float) or 15 (double) significant digits, as printf's %g writes it.
    // The digits come from the shortest form at once rather than by trying
    // each count in turn: a string read of a number would print it up to
    // three times.
    const bool single = prim == aitEnumFloat32;
    const int least = single ? 6 : 15, most = single ? 9 : 17;
    // A float is printed this way only when it is one (the old way
    // otherwise, which always reads back alike).
    const bool exact = std::isfinite(v) &&
                       (!single || (std::fabs(v) <= std::numeric_limits<float>::max() &&
                                    static_cast<aitFloat64>(static_cast<float>(v)) == v));
    if (exact) {
      const float f = single ? static_cast<float>(v) : 0.0f;
      // For 0.1f the shortest form has 1 digit, raised to 6, and the general format drops trailing
      // zeros, giving 0.1. For the double 1/3 it has 16, which lies within 15 to 17 and is used as
      // it is.
      const int digits =
          std::clamp(single ? shortestDigits(f) : shortestDigits(v), least, most);
      const auto r =
          std::to_chars(buf, buf + sizeof buf - 1, v, std::chars_format::general, digits);
      // to_chars writes no terminating zero, so the string is built from the range. A text that
      // does not read back alike falls through to the loop below, which overwrites buf.
      if (r.ec == std::errc() &&
          (single ? readsBackAs(buf, r.ptr, f) : readsBackAs(buf, r.ptr, v))) {
        return std::string(buf, r.ptr);
      }
    }
    // Ends at the first count that reads back alike. A NaN equals nothing, so it runs through all
    // counts and leaves the last text in buf.
    for (int digits = least; digits <= most; ++digits) {
      std::snprintf(buf, sizeof buf, "%.*g", digits, v);
      if (single ? std::strtof(buf, nullptr) == static_cast<float>(v)
                 : std::strtod(buf, nullptr) == v)
        break;
    }
  } else {
    // Integer types here have at most 32 bits, so a double holds them exactly and the cast loses
    // nothing.
    std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
  }
  return buf;
}

// The whole text must be one number, blanks around it aside: "12 \n" passes, while "12 V" and a
// blank text are refused. v is written only on success. What strtod takes is accepted, including
// exponents and hexadecimal.
bool gdd::parseNumber(const std::string& text, aitFloat64& v) {
  const char* s = text.c_str();
  while (*s == ' ' || *s == '\t') ++s;
  if (!*s) return false;
  char* end = nullptr;
  errno = 0;
  double d = std::strtod(s, &end);
  if (end == s) return false;
  while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r') ++end;
  if (*end) return false;
  v = d;
  return true;
}

gdd::gdd(int app, aitEnum prim, int dimen) : m_app(static_cast<unsigned>(app)), m_prim(prim) {
  m_dim = dimen > 0 ? 1 : 0;
  resizeData();
}

// Only sizes[0] is used, since any positive dimen is stored as one dimension. The elements start
// as 0 or as empty texts.
gdd::gdd(int app, aitEnum prim, int dimen, const aitUint32* sizes)
    : m_app(static_cast<unsigned>(app)), m_prim(prim) {
  m_dim = dimen > 0 ? 1 : 0;
  if (m_dim && sizes) m_bounds.set(0, sizes[0]);
  resizeData();
}

// Brings the storage in line with the current type, dimension and bounds. Elements that still fit
// keep their values, added ones are 0 or empty, and the vector the type does not use is emptied.
void gdd::resizeData() {
  const size_t n = getDataSizeElements();
  if (isNumeric(m_prim)) {
    m_num.resize(n, 0.0);
    m_text.clear();
  } else if (isText(m_prim)) {
    m_text.resize(n);
    m_num.clear();
  } else {
    m_num.clear();
    m_text.clear();
  }
}

// A scalar counts as one element even while it has no type and so no storage, which is why the
// puts call adopt before they index.
aitUint32 gdd::getDataSizeElements() const {
  if (m_prim == aitEnumContainer) return 0;
  return m_dim ? m_bounds.size() : 1;
}

// Converts the elements in place and switches m_prim last, as the conversions need the old type. A
// container can neither become another type nor be made from one.
gddStatus gdd::setPrimType(aitEnum prim) {
  if (prim == m_prim) return gddSuccess;
  if (m_prim == aitEnumContainer || prim == aitEnumContainer) return gddErrorNotAllowed;
  const aitUint32 n = getDataSizeElements();
  if (isNumeric(m_prim) && isNumeric(prim)) {
    for (auto& v : m_num) v = coerce(prim, v);
  } else if (isNumeric(m_prim) && isText(prim)) {
    m_text.resize(n);
    // Formatting with the old type keeps a float short: 0.1f becomes 0.1, where aitEnumFloat64
    // would give 0.10000000149011612.
    for (aitUint32 i = 0; i < n; ++i) m_text[i] = formatNumber(m_prim, m_num[i]);
    m_num.clear();
  } else if (isText(m_prim) && isNumeric(prim)) {
    m_num.assign(n, 0.0);
    for (aitUint32 i = 0; i < n; ++i) {
      aitFloat64 v = 0;
      // One text that is no number refuses the whole change: m_prim and the texts stay as they
      // were.
      if (!parseNumber(m_text[i], v)) return gddErrorTypeMismatch;
      m_num[i] = coerce(prim, v);
    }
    m_text.clear();
  }
  m_prim = prim;
  // An object that had no type gets its default elements here; a change between the two text types
  // needs no conversion and arrives here with its texts kept.
  resizeData();
  return gddSuccess;
}

// Replaces the bounds too: without bounds, or with dimen 0, they return to their default. Only
// bounds[0] is read, whatever dimen is.
gddStatus gdd::setDimension(int dimen, const gddBounds* bounds) {
  if (m_prim == aitEnumContainer) return gddErrorNotAllowed;
  if (dimen < 0 || dimen > static_cast<int>(maxDimension)) return gddErrorOutOfBounds;
  m_dim = static_cast<unsigned>(dimen);
  m_bounds = (m_dim && bounds) ? bounds[0] : gddBounds();
  resizeData();
  return gddSuccess;
}

gddStatus gdd::setBound(unsigned dim, aitIndex first, aitIndex count) {
  if (dim >= m_dim) return gddErrorOutOfBounds;
  m_bounds.set(first, count);
  resizeData();
  return gddSuccess;
}

gddStatus gdd::getBound(unsigned dim, aitIndex& first, aitIndex& count) const {
  if (dim >= m_dim) return gddErrorOutOfBounds;
  first = m_bounds.first();
  count = m_bounds.size();
  return gddSuccess;
}

// The first put decides the type and allocates the storage; later ones find a type set and change
// nothing. Returns the type now in force.
aitEnum gdd::adopt(aitEnum type) {
  if (m_prim == aitEnumInvalid) {
    m_prim = type;
    resizeData();
  }
  return m_prim;
}

gddStatus gdd::getElement(aitIndex i, aitFloat64& v) const {
  if (i >= getDataSizeElements()) return gddErrorOutOfBounds;
  if (isNumeric(m_prim)) {
    v = m_num[i];
    return gddSuccess;
  }
  if (isText(m_prim)) return parseNumber(m_text[i], v) ? gddSuccess : gddErrorTypeMismatch;
  return gddErrorTypeMismatch;
}

gddStatus gdd::getElement(aitIndex i, std::string& v) const {
  if (i >= getDataSizeElements()) return gddErrorOutOfBounds;
  if (isText(m_prim)) {
    v = m_text[i];
    return gddSuccess;
  }
  if (isNumeric(m_prim)) {
    v = formatNumber(m_prim, m_num[i]);
    return gddSuccess;
  }
  return gddErrorTypeMismatch;
}

// A text object formats v as a double here. Callers that know the source type use putNumber or
// putArray, which keep a float's text short.
gddStatus gdd::putElement(aitIndex i, aitFloat64 v) {
  adopt(aitEnumFloat64);
  if (i >= getDataSizeElements()) return gddErrorOutOfBounds;
  if (isNumeric(m_prim)) {
    m_num[i] = coerce(m_prim, v);
    return gddSuccess;
  }
  if (isText(m_prim)) {
    m_text[i] = formatNumber(aitEnumFloat64, v);
    return gddSuccess;
  }
  return gddErrorTypeMismatch;
}

gddStatus gdd::putElement(aitIndex i, const std::string& v) {
  adopt(aitEnumString);
  if (i >= getDataSizeElements()) return gddErrorOutOfBounds;
  if (isText(m_prim)) {
    m_text[i] = v;
    return gddSuccess;
  }
  if (isNumeric(m_prim)) {
    aitFloat64 d = 0;
    if (!parseNumber(v, d)) return gddErrorTypeMismatch;
    m_num[i] = coerce(m_prim, d);
    return gddSuccess;
  }
  return gddErrorTypeMismatch;
}

gddStatus gdd::putNumber(aitEnum type, aitFloat64 v) {
  if (m_prim == aitEnumContainer) return gddErrorNotAllowed;
  adopt(type);
  if (isText(m_prim)) {
    // m_text[0] is written directly, so an array of no elements must be refused here; the numeric
    // path leaves that check to putElement.
    if (getDataSizeElements() == 0) return gddErrorOutOfBounds;
    m_text[0] = formatNumber(type, v);
    return gddSuccess;
  }
  return putElement(0, v);
}

gddStatus gdd::putText(const char* v) {
  if (m_prim == aitEnumContainer) return gddErrorNotAllowed;
  adopt(aitEnumString);
  return putElement(0, std::string(v));
}

// src must hold getDataSizeElements() strings. It stops at the first one a numeric object cannot
// parse, with the elements before it already replaced.
gddStatus gdd::put(const aitString* src) {
  if (m_prim == aitEnumContainer || !src) return gddErrorNotAllowed;
  adopt(aitEnumString);
  const aitUint32 n = getDataSizeElements();
  for (aitUint32 i = 0; i < n; ++i) {
    gddStatus s = putElement(i, std::string(src[i].string()));
    if (s) return s;
  }
  return gddSuccess;
}

// The object's own shape sets how many elements are read from src: 1 for a scalar, the bound for
// an array.
template <class T>
gddStatus gdd::putArray(aitEnum type, const T* src) {
  if (m_prim == aitEnumContainer || !src) return gddErrorNotAllowed;
  adopt(type);
  const aitUint32 n = getDataSizeElements();
  if (isText(m_prim)) {
    for (aitUint32 i = 0; i < n; ++i)
      m_text[i] = formatNumber(type, static_cast<aitFloat64>(src[i]));
    return gddSuccess;
  }
  for (aitUint32 i = 0; i < n; ++i) m_num[i] = coerce(m_prim, static_cast<aitFloat64>(src[i]));
  return gddSuccess;
}

template <class T>
T gddConvertTo(aitFloat64 d) {
  // Integer targets convert as a C cast would, without undefined results.
  if (std::is_integral<T>::value) {
    aitEnum t = std::is_same<T, aitInt8>::value     ? aitEnumInt8
                : std::is_same<T, aitUint8>::value  ? aitEnumUint8
                : std::is_same<T, aitInt16>::value  ? aitEnumInt16
                : std::is_same<T, aitUint16>::value ? aitEnumUint16
                : std::is_same<T, aitInt32>::value  ? aitEnumInt32
                                                    : aitEnumUint32;
    // Any integral T not listed above would be treated as aitUint32. After coerce the value fits
    // T, so a stored -1 reads as 65535 into an aitUint16.
    return static_cast<T>(gdd::coerce(t, d));
  }
  if (std::is_same<T, aitFloat32>::value) return static_cast<T>(gdd::coerce(aitEnumFloat32, d));
  return static_cast<T>(d);
}

// Reads the first element only, so an empty array gives gddErrorOutOfBounds. v is left alone on
// failure.
template <class T>
gddStatus gdd::getNumber(T& v) const {
  aitFloat64 d = 0;
  gddStatus s = getElement(0, d);
  if (s) return s;
  v = gddConvertTo<T>(d);
  return gddSuccess;
}

// dst needs room for getDataSizeElements() values. When a text does not parse, the values before
// it have already been written.
template <class T>
gddStatus gdd::getArray(T* dst) const {
  if (!dst) return gddErrorNotAllowed;
  const aitUint32 n = getDataSizeElements();
  for (aitUint32 i = 0; i < n; ++i) {
    aitFloat64 d = 0;
    gddStatus s = getElement(i, d);
    if (s) return s;
    dst[i] = gddConvertTo<T>(d);
  }
  return gddSuccess;
}

// Numbers are read as text too, formatted by the object's own type.
gddStatus gdd::get(aitString& v) const {
  std::string s;
  gddStatus st = getElement(0, s);
  if (st) return st;
  v.copy(s.c_str());
  return gddSuccess;
}

gddStatus gdd::get(aitString* dst) const {
  if (!dst) return gddErrorNotAllowed;
  const aitUint32 n = getDataSizeElements();
  for (aitUint32 i = 0; i < n; ++i) {
    std::string s;
    gddStatus st = getElement(i, s);
    if (st) return st;
    dst[i].copy(s.c_str());
  }
  return gddSuccess;
}

// Looks at direct members only and returns the first match when several share the type. The
// pointer refers to the member itself, not to a copy.
gdd* gdd::findMember(unsigned app) {
  for (auto& m : m_members)
    if (m.applicationType() == app) return &m;
  return nullptr;
}

const gdd* gdd::findMember(unsigned app) const {
  for (const auto& m : m_members)
    if (m.applicationType() == app) return &m;
  return nullptr;
}

// The element types the header's inline overloads use.
#define GDD_INSTANTIATE(T)                                \
  template gddStatus gdd::putArray<T>(aitEnum, const T*); \
  template gddStatus gdd::getNumber<T>(T&) const;         \
  template gddStatus gdd::getArray<T>(T*) const;
// The templates are defined only in this source, so each element type used elsewhere needs its
// line here; a new integer type also needs its case in gddConvertTo.
GDD_INSTANTIATE(aitInt8)
GDD_INSTANTIATE(aitUint8)
GDD_INSTANTIATE(aitInt16)
GDD_INSTANTIATE(aitUint16)
GDD_INSTANTIATE(aitInt32)
GDD_INSTANTIATE(aitUint32)
GDD_INSTANTIATE(aitFloat32)
GDD_INSTANTIATE(aitFloat64)
#undef GDD_INSTANTIATE
