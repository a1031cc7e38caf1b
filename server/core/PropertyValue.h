// The value of every channel: a tagged union of fifteen kinds, the in-memory
// form the whole server uses. The DDS layer converts it to and from its
// generated type at its own boundary.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace VantorDDS {

typedef char ValueKind;
typedef uint8_t Octet;

// The discriminator labels; 0 means the value holds no kind.
namespace kind {
constexpr ValueKind None = 0;
constexpr ValueKind Boolean = '1';
constexpr ValueKind Byte = '2';
constexpr ValueKind Bytes = '3';
constexpr ValueKind Char = '4';
constexpr ValueKind Double = '5';
constexpr ValueKind Float = '6';
constexpr ValueKind Int = '7';
constexpr ValueKind Long = '8';
constexpr ValueKind Short = '9';
constexpr ValueKind String = 'A';
constexpr ValueKind StringSeq = 'B';
constexpr ValueKind DoubleSeq = 'C';
constexpr ValueKind LongSeq = 'D';
constexpr ValueKind FloatSeq = 'E';
constexpr ValueKind PropSeq = 'F';
}  // namespace kind

// Longest text of kind 'A'; the DDS serialisation relies on it.
constexpr uint32_t kStringBound = 2048;

namespace detail {
[[noreturn]] void throwSequenceBound(uint32_t length, uint32_t bound);
[[noreturn]] void throwSequenceIndex(uint32_t index, uint32_t length);
}  // namespace detail

// A sequence with an optional bound (0 = unbounded). Every operation that
// would grow it past the bound, and every index at or past its length, throws
// a std::string, so a value can never leave the bounds the wire relies on.
template <typename T, uint32_t Bound>
class Sequence {
 public:
  typedef T value_type;
  typedef typename std::vector<T>::iterator iterator;
  typedef typename std::vector<T>::const_iterator const_iterator;

  Sequence() = default;
  Sequence(std::initializer_list<T> items) : m_items(items) { check(length()); }
  explicit Sequence(const std::vector<T>& items) : m_items(items) { check(length()); }
  explicit Sequence(std::vector<T>&& items) : m_items(std::move(items)) { check(length()); }
  template <typename It, typename = typename std::iterator_traits<It>::iterator_category>
  Sequence(It first, It last) : m_items(first, last) {
    check(length());
  }

  static constexpr uint32_t maximum() { return Bound; }
  uint32_t length() const { return static_cast<uint32_t>(m_items.size()); }
  // New elements are value-initialised (0, empty string, no kind).
  void length(uint32_t n) {
    check(n);
    m_items.resize(n);
  }
  bool empty() const { return m_items.empty(); }
  void push_back(const T& item) {
    check(length() + 1);
    m_items.push_back(item);
  }
  void clear() { m_items.clear(); }

  T& operator[](uint32_t i) {
    if (i >= length()) detail::throwSequenceIndex(i, length());
    return m_items[i];
  }
  const T& operator[](uint32_t i) const {
    if (i >= length()) detail::throwSequenceIndex(i, length());
    return m_items[i];
  }

  T* data() { return m_items.data(); }
  const T* data() const { return m_items.data(); }
  iterator begin() { return m_items.begin(); }
  iterator end() { return m_items.end(); }
  const_iterator begin() const { return m_items.begin(); }
  const_iterator end() const { return m_items.end(); }
  const std::vector<T>& vector() const { return m_items; }

  friend bool operator==(const Sequence& a, const Sequence& b) { return a.m_items == b.m_items; }
  friend bool operator!=(const Sequence& a, const Sequence& b) { return !(a == b); }

 private:
  static void check(size_t n) {
    if (Bound != 0 && n > Bound) detail::throwSequenceBound(static_cast<uint32_t>(n), Bound);
  }
  std::vector<T> m_items;
};

class PropertyValue;

typedef Sequence<Octet, 0> OctetSeq;                     // '3', unbounded
typedef Sequence<std::string, 1024> StringSeq;           // 'B'
typedef Sequence<double, 1024> DoubleSeq;                // 'C'
typedef Sequence<int32_t, 1024> LongSeq;                 // 'D': 32-bit elements
typedef Sequence<float, 4096> FloatSeq;                  // 'E'
typedef Sequence<PropertyValue, 1024> PropertyValueSeq;  // 'F'

// One discriminator and one payload. Texts and sequences are owned on the
// heap; copies are deep and never share storage. A getter of a kind the value
// does not hold throws a std::string instead of reading another member.
class PropertyValue {
 public:
  PropertyValue() noexcept : m_d(kind::None) { m_u.p = nullptr; }
  PropertyValue(const PropertyValue& other);
  PropertyValue(PropertyValue&& other) noexcept;
  PropertyValue& operator=(const PropertyValue& other);
  PropertyValue& operator=(PropertyValue&& other) noexcept;
  ~PropertyValue() { releaseBranch(); }

  ValueKind _d() const { return m_d; }

  void booleanValue(bool v);
  bool booleanValue() const;
  void byteValue(Octet v);
  Octet byteValue() const;
  void bytesValue(const OctetSeq& v);
  void bytesValue(OctetSeq&& v);
  const OctetSeq& bytesValue() const;
  OctetSeq& bytesValue();
  void charValue(char v);
  char charValue() const;
  void doubleValue(double v);
  double doubleValue() const;
  void floatValue(float v);
  float floatValue() const;
  void intValue(int32_t v);
  int32_t intValue() const;
  void longValue(int64_t v);
  int64_t longValue() const;
  void shortValue(int16_t v);
  int16_t shortValue() const;
  // Stores the text up to its first NUL; longer than kStringBound throws.
  void stringValue(const char* v);
  void stringValue(const std::string& v);
  const char* stringValue() const;
  void stringValueSeq(const StringSeq& v);
  void stringValueSeq(StringSeq&& v);
  const StringSeq& stringValueSeq() const;
  StringSeq& stringValueSeq();
  void doubleValueSeq(const DoubleSeq& v);
  void doubleValueSeq(DoubleSeq&& v);
  const DoubleSeq& doubleValueSeq() const;
  DoubleSeq& doubleValueSeq();
  void longValueSeq(const LongSeq& v);
  void longValueSeq(LongSeq&& v);
  const LongSeq& longValueSeq() const;
  LongSeq& longValueSeq();
  void floatValueSeq(const FloatSeq& v);
  void floatValueSeq(FloatSeq&& v);
  const FloatSeq& floatValueSeq() const;
  FloatSeq& floatValueSeq();
  void propValueSeq(const PropertyValueSeq& v);
  void propValueSeq(PropertyValueSeq&& v);
  const PropertyValueSeq& propValueSeq() const;
  PropertyValueSeq& propValueSeq();

  // Frees what the payload owns; the value then holds no kind.
  void releaseBranch() noexcept;

  friend bool operator==(const PropertyValue& a, const PropertyValue& b);
  friend bool operator!=(const PropertyValue& a, const PropertyValue& b) { return !(a == b); }

 private:
  void expect(ValueKind k, const char* member) const;
  template <typename S>
  void storeOwned(ValueKind k, S* owned) noexcept;

  ValueKind m_d;
  union {
    bool b;
    Octet o;
    char c;
    double d;
    float f;
    int32_t i;
    int64_t l;
    int16_t s;
    void* p;  // std::string for 'A', the sequence object for '3' and 'B' to 'F'
  } m_u;
};

}  // namespace VantorDDS

// Typed extraction used by the typed wire getters. Each reads the member its
// type names; a value of another kind throws the getter's std::string.
template <typename T>
T variantAs(const VantorDDS::PropertyValue& v);
template <>
std::string variantAs<std::string>(const VantorDDS::PropertyValue& v);
template <>
int variantAs<int>(const VantorDDS::PropertyValue& v);
template <>
unsigned int variantAs<unsigned int>(const VantorDDS::PropertyValue& v);
template <>
float variantAs<float>(const VantorDDS::PropertyValue& v);
template <>
VantorDDS::FloatSeq variantAs<VantorDDS::FloatSeq>(const VantorDDS::PropertyValue& v);
template <>
bool variantAs<bool>(const VantorDDS::PropertyValue& v);
