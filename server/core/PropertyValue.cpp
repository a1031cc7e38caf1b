/*
 * Implements a value that holds one of several kinds: the tag m_d says which member of the union
 * m_u is live. Scalars sit in the union itself, while strings and sequences are heap objects owned
 * through m_u.p. Setters free the old payload and record the new kind, copy assignment goes
 * through those setters, and moves hand the pointer over. Getters check the tag first and throw a
 * std::string on a mismatch, and the variantAs conversions at the end rely on that check.
 */
#include "core/PropertyValue.h"

#include <cstring>

namespace VantorDDS {

namespace detail {
// Errors here are thrown as std::string, so a handler for std::exception does not catch them;
// callers need a catch for std::string.
void throwSequenceBound(uint32_t length, uint32_t bound) {
  throw std::string("Error - sequence length " + std::to_string(length) + " exceeds its bound of " +
                    std::to_string(bound));
}
void throwSequenceIndex(uint32_t index, uint32_t length) {
  throw std::string("Error - sequence index " + std::to_string(index) +
                    " is outside its length of " + std::to_string(length));
}
}  // namespace detail

namespace {
// The kind is appended to the text as a single character, so messages show the tag itself; None is
// put into words instead.
std::string kindText(ValueKind k) {
  if (k == kind::None) return "no kind";
  return std::string("kind '") + k + "'";
}

// The cast is unchecked: S must be the very type stored under the current tag, since reading or
// deleting the payload as another type is undefined behaviour.
template <typename S>
S* owned(void* p) {
  return static_cast<S*>(p);
}
}  // namespace

// The default constructor runs first because assignment releases the current branch, and that
// reads the tag and may delete the pointer.
PropertyValue::PropertyValue(const PropertyValue& other) : PropertyValue() { *this = other; }

PropertyValue::PropertyValue(PropertyValue&& other) noexcept : m_d(other.m_d), m_u(other.m_u) {
  // The source gives up its payload; otherwise two values would own one heap object and free it
  // twice.
  other.m_d = kind::None;
  other.m_u.p = nullptr;
}

PropertyValue& PropertyValue::operator=(const PropertyValue& other) {
  if (this == &other) return *this;
  // Going through the setters gives a deep copy. It also allows assigning a value from an element
  // of its own sequence, as in v = v.propValueSeq()[0], because the copy is made before the old
  // sequence is freed.
  switch (other.m_d) {
    case kind::Boolean:
      booleanValue(other.m_u.b);
      break;
    case kind::Byte:
      byteValue(other.m_u.o);
      break;
    case kind::Char:
      charValue(other.m_u.c);
      break;
    case kind::Double:
      doubleValue(other.m_u.d);
      break;
    case kind::Float:
      floatValue(other.m_u.f);
      break;
    case kind::Int:
      intValue(other.m_u.i);
      break;
    case kind::Long:
      longValue(other.m_u.l);
      break;
    case kind::Short:
      shortValue(other.m_u.s);
      break;
    case kind::String:
      stringValue(*owned<std::string>(other.m_u.p));
      break;
    case kind::Bytes:
      bytesValue(*owned<OctetSeq>(other.m_u.p));
      break;
    case kind::StringSeq:
      stringValueSeq(*owned<StringSeq>(other.m_u.p));
      break;
    case kind::DoubleSeq:
      doubleValueSeq(*owned<DoubleSeq>(other.m_u.p));
      break;
    case kind::LongSeq:
      longValueSeq(*owned<LongSeq>(other.m_u.p));
      break;
    case kind::FloatSeq:
      floatValueSeq(*owned<FloatSeq>(other.m_u.p));
      break;
    case kind::PropSeq:
      propValueSeq(*owned<PropertyValueSeq>(other.m_u.p));
      break;
    default:
      // An empty source, or one with a tag not listed above, leaves this value empty.
      releaseBranch();
      break;
  }
  return *this;
}

PropertyValue& PropertyValue::operator=(PropertyValue&& other) noexcept {
  // Without this check a self-move would free the payload and then take over the cleared fields,
  // losing the value.
  if (this == &other) return *this;
  releaseBranch();
  m_d = other.m_d;
  m_u = other.m_u;
  other.m_d = kind::None;
  other.m_u.p = nullptr;
  return *this;
}

// The tag alone decides which type is deleted, so a new heap-held kind needs a case here as well
// as in the copy and the comparison.
void PropertyValue::releaseBranch() noexcept {
  switch (m_d) {
    case kind::String:
      delete owned<std::string>(m_u.p);
      break;
    case kind::Bytes:
      delete owned<OctetSeq>(m_u.p);
      break;
    case kind::StringSeq:
      delete owned<StringSeq>(m_u.p);
      break;
    case kind::DoubleSeq:
      delete owned<DoubleSeq>(m_u.p);
      break;
    case kind::LongSeq:
      delete owned<LongSeq>(m_u.p);
      break;
    case kind::FloatSeq:
      delete owned<FloatSeq>(m_u.p);
      break;
    case kind::PropSeq:
      delete owned<PropertyValueSeq>(m_u.p);
      break;
    default:
      break;
  }
  // Clearing both fields makes a second release harmless.
  m_d = kind::None;
  m_u.p = nullptr;
}

// Kinds are never converted: a value set with intValue(5) throws when read with longValue or
// doubleValue.
void PropertyValue::expect(ValueKind k, const char* member) const {
  if (m_d != k) {
    throw std::string("Error - PropertyValue holds " + kindText(m_d) + ", not " + kindText(k) +
                      " (" + member + ")");
  }
}

// The new payload is built before the old one is freed, so a setter given a
// part of this very value, or one that throws, leaves the value intact.
template <typename S>
void PropertyValue::storeOwned(ValueKind k, S* p) noexcept {
  releaseBranch();
  // The release has just cleared pointer and tag, so both are set after it, never before.
  m_u.p = p;
  m_d = k;
}

// The argument is taken by value, so it survives the release even when it was read from this
// value's own payload.
#define PV_SCALAR(member, type, label, field) \
  void PropertyValue::member(type v) {        \
    releaseBranch();                          \
    m_u.field = v;                            \
    m_d = label;                              \
  }                                           \
  type PropertyValue::member() const {        \
    expect(label, #member);                   \
    return m_u.field;                         \
  }

PV_SCALAR(booleanValue, bool, kind::Boolean, b)
PV_SCALAR(byteValue, Octet, kind::Byte, o)
PV_SCALAR(charValue, char, kind::Char, c)
PV_SCALAR(doubleValue, double, kind::Double, d)
PV_SCALAR(floatValue, float, kind::Float, f)
PV_SCALAR(intValue, int32_t, kind::Int, i)
PV_SCALAR(longValue, int64_t, kind::Long, l)
PV_SCALAR(shortValue, int16_t, kind::Short, s)
#undef PV_SCALAR

#define PV_SEQUENCE(member, type, label)                                              \
  void PropertyValue::member(const type& v) { storeOwned(label, new type(v)); }       \
  void PropertyValue::member(type&& v) { storeOwned(label, new type(std::move(v))); } \
  const type& PropertyValue::member() const {                                         \
    expect(label, #member);                                                           \
    return *owned<type>(m_u.p);                                                       \
  }                                                                                   \
  type& PropertyValue::member() {                                                     \
    expect(label, #member);                                                           \
    return *owned<type>(m_u.p);                                                       \
  }

PV_SEQUENCE(bytesValue, OctetSeq, kind::Bytes)
PV_SEQUENCE(stringValueSeq, StringSeq, kind::StringSeq)
PV_SEQUENCE(doubleValueSeq, DoubleSeq, kind::DoubleSeq)
PV_SEQUENCE(longValueSeq, LongSeq, kind::LongSeq)
PV_SEQUENCE(floatValueSeq, FloatSeq, kind::FloatSeq)
PV_SEQUENCE(propValueSeq, PropertyValueSeq, kind::PropSeq)
#undef PV_SEQUENCE

void PropertyValue::stringValue(const char* v) {
  // Checked first because strlen on a null pointer is undefined.
  if (v == nullptr) throw std::string("Error - PropertyValue cannot hold a null string");
  size_t n = std::strlen(v);
  // The bound counts bytes without the terminator; a text of exactly kStringBound bytes is
  // accepted.
  if (n > kStringBound) {
    throw std::string("Error - string length " + std::to_string(n) + " exceeds its bound of " +
                      std::to_string(kStringBound));
  }
  storeOwned(kind::String, new std::string(v, n));
}

// The text passes as a C string, so it ends at its first null character.
void PropertyValue::stringValue(const std::string& v) { stringValue(v.c_str()); }

const char* PropertyValue::stringValue() const {
  expect(kind::String, "stringValue");
  // The pointer leads into the owned string and is valid only until this value is changed or
  // destroyed.
  return owned<std::string>(m_u.p)->c_str();
}

bool operator==(const PropertyValue& a, const PropertyValue& b) {
  // Kinds must match before values count: an Int 1 and a Long 1 are unequal.
  if (a.m_d != b.m_d) return false;
  switch (a.m_d) {
    case kind::None:
      return true;
    case kind::Boolean:
      return a.m_u.b == b.m_u.b;
    case kind::Byte:
      return a.m_u.o == b.m_u.o;
    case kind::Char:
      return a.m_u.c == b.m_u.c;
    case kind::Double:
      // Floating-point rules apply: a NaN is unequal even to itself, and 0.0 equals -0.0.
      return a.m_u.d == b.m_u.d;
    case kind::Float:
      return a.m_u.f == b.m_u.f;
    case kind::Int:
      return a.m_u.i == b.m_u.i;
    case kind::Long:
      return a.m_u.l == b.m_u.l;
    case kind::Short:
      return a.m_u.s == b.m_u.s;
    case kind::String:
      // Heap-held kinds compare by content, not by pointer, so a copy equals its source.
      return *owned<std::string>(a.m_u.p) == *owned<std::string>(b.m_u.p);
    case kind::Bytes:
      return *owned<OctetSeq>(a.m_u.p) == *owned<OctetSeq>(b.m_u.p);
    case kind::StringSeq:
      return *owned<StringSeq>(a.m_u.p) == *owned<StringSeq>(b.m_u.p);
    case kind::DoubleSeq:
      return *owned<DoubleSeq>(a.m_u.p) == *owned<DoubleSeq>(b.m_u.p);
    case kind::LongSeq:
      return *owned<LongSeq>(a.m_u.p) == *owned<LongSeq>(b.m_u.p);
    case kind::FloatSeq:
      return *owned<FloatSeq>(a.m_u.p) == *owned<FloatSeq>(b.m_u.p);
    case kind::PropSeq:
      return *owned<PropertyValueSeq>(a.m_u.p) == *owned<PropertyValueSeq>(b.m_u.p);
  }
  // Reached only with a tag not listed above; such values are unequal even to themselves.
  return false;
}

}  // namespace VantorDDS

using VantorDDS::PropertyValue;

template <>
std::string variantAs<std::string>(const PropertyValue& v) {
  return std::string(v.stringValue());
}
template <>
int variantAs<int>(const PropertyValue& v) {
  return v.intValue();
}
template <>
unsigned int variantAs<unsigned int>(const PropertyValue& v) {
  // Reads the Int kind, so a negative number wraps: -1 becomes 4294967295 with a 32-bit unsigned
  // int.
  return static_cast<unsigned int>(v.intValue());
}
template <>
float variantAs<float>(const PropertyValue& v) {
  return v.floatValue();
}
template <>
VantorDDS::FloatSeq variantAs<VantorDDS::FloatSeq>(const PropertyValue& v) {
  return v.floatValueSeq();
}
template <>
bool variantAs<bool>(const PropertyValue& v) {
  return v.booleanValue();
}
