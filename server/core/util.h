#ifndef OSTRO_CORE_UTIL_H
#define OSTRO_CORE_UTIL_H

// The server's toolbox: typed XML attribute readers with one set of error
// texts, text/value conversion, guarded allocation of device records, whole-
// text pattern matching, container walkers and small text helpers. Every
// failure is reported through logException and therefore throws std::string.

#include "XMLNode.h"
#include "core/interpreterlog.h"

#include <boost/regex_fwd.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace interpreter_X5 {
namespace util {

typedef std::map<std::string, std::string> AttributeMap;
typedef std::function<bool(const std::string&)> NamePredicate;

// "node <name>" and, when the element has a name attribute, " with name='...'".
std::string describeNode(const XMLNode& node);
// describeNode and, when known, " at line N" of the description.
std::string describePlace(const XMLNode& node);

std::string replaceAll(const std::string& text, const std::string& search,
                       const std::string& replacement);
// Backslash-n, -r and -t become newline, carriage return and tab.
std::string unescape(const std::string& text);
// The reverse for a log line, which must stay one line: CR, LF and tab as
// backslash-r, -n and -t, other control characters as backslash-x and two
// hex digits.
std::string escapedControls(const std::string& text);
// text without the line ends and blanks it ends with.
std::string trimmedEnd(std::string text);
std::vector<std::string> splitWords(const std::string& text);
uint32_t reverseBits(uint32_t w);

template <typename T>
void ignoreValue(const T&) {}

namespace detail {
template <typename F, typename T>
using if_on_value = std::enable_if_t<std::is_invocable_v<F&, const T&>, int>;

// Signed digits read into an unsigned type wrap instead of failing; refuse them.
template <typename T>
bool negativeForUnsigned(const std::string& text) {
  if constexpr (std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
    auto pos = text.find_first_not_of(" \t\n\r\f\v");
    return pos != std::string::npos && text[pos] == '-';
  } else {
    return false;
  }
}
}  // namespace detail

// Reads one T from the start of text (blanks skipped, trailing text ignored,
// bool only as true/false). Strings are copied unchanged.
template <typename T>
bool fromString(const std::string& text, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = text;
    return true;
  } else {
    if (detail::negativeForUnsigned<T>(text)) return false;
    std::istringstream stream(text);
    stream >> std::boolalpha;
    T value{};
    stream >> value;
    if (stream.fail()) return false;
    out = value;
    return true;
  }
}

// False when the attribute is absent; a present value that does not convert
// is reported.
template <typename T>
bool parseAttribute(const XMLNode& node, const std::string& name, T& out) {
  const char* text = node.getAttribute(name.c_str());
  if (!text) return false;
  if (fromString<T>(text, out)) return true;
  logException("Could not parse value of attribute with the name '" + name + "' in " +
               describeNode(node));
}

template <typename T, typename OnValue, detail::if_on_value<OnValue, T> = 0>
T getRequiredAttribute(const XMLNode& node, const std::string& name, OnValue onValue) {
  T value{};
  if (!parseAttribute<T>(node, name, value)) {
    logException("Could not find an attribute with the name '" + name + "' in " +
                 describeNode(node));
  }
  if constexpr (std::is_same_v<T, std::string>) value = unescape(value);
  onValue(static_cast<const T&>(value));
  return value;
}

template <typename T>
T getRequiredAttribute(const XMLNode& node, const std::string& name) {
  return getRequiredAttribute<T>(node, name, ignoreValue<T>);
}

// The default applies only when the attribute is absent; it is returned as
// given (never unescaped) and onValue is not called for it.
template <typename T, typename OnValue, detail::if_on_value<OnValue, T> = 0>
T getAttribute(const XMLNode& node, const std::string& name, OnValue onValue,
               const T& defaultValue) {
  T value{};
  if (!parseAttribute<T>(node, name, value)) return defaultValue;
  if constexpr (std::is_same_v<T, std::string>) value = unescape(value);
  onValue(static_cast<const T&>(value));
  return value;
}

template <typename T>
T getAttribute(const XMLNode& node, const std::string& name, const T& defaultValue) {
  return getAttribute<T>(node, name, ignoreValue<T>, defaultValue);
}

// Zero default: 0, 0.0 or false.
template <typename T, typename OnValue, detail::if_on_value<OnValue, T> = 0>
T getAttribute(const XMLNode& node, const std::string& name, OnValue onValue) {
  return getAttribute<T>(node, name, onValue, T{});
}

// Every attribute in document order, values as written; a repeated name is an
// error.
AttributeMap getAttributes(const XMLNode& node);

template <typename T>
std::string valueToString(const T& value) {
  std::ostringstream stream;
  stream << std::boolalpha << value;
  if (stream.fail()) logException("Failed to covert value to a string");
  return stream.str();
}

template <typename T>
T stringToValue(const std::string& text) {
  T value{};
  if (!fromString<T>(text, value)) logException("Failed to parse given string '" + text + "'");
  return value;
}

// Fills channel with the entry of channels named by the element's attribute.
// On failure channel is left as it was.
template <typename ChannelMap, typename ChannelPtr>
void getInputChannel(const XMLNode& node, const std::string& attributeName,
                     const ChannelMap& channels, ChannelPtr& channel, const std::string& kind,
                     const std::string& ownerName) {
  const char* channelName = node.getAttribute(attributeName.c_str());
  if (!channelName) {
    logException("error: " + kind + " " + attributeName + " attribute not defined in: " +
                 ownerName);
  }
  auto it = channels.find(channelName);
  if (it == channels.end()) {
    logException("error: " + kind + " input channel name: " + std::string(channelName) +
                 " does not exist in table");
  }
  channel = it->second;
}

// Guarded allocation: a failed allocation is logged and thrown as std::string,
// never returned as null.
[[noreturn]] void logStdException(const std::string& prefix, const std::exception& e);
[[noreturn]] void onBadAlloc(std::bad_alloc e);

template <typename T, typename Step, typename Handler>
T* tryCreate(Step step, Handler handler) {
  try {
    return step();
  } catch (const std::bad_alloc& e) {
    handler(e);
    return nullptr;
  }
}

// A value-initialised T: a plain record comes back with every field zero.
template <typename T>
T* create() {
  return tryCreate<T>([] { return new T(); }, onBadAlloc);
}

template <typename T, typename A1, typename A2>
T* create(A1&& a1, A2&& a2) {
  return tryCreate<T>([&] { return new T(std::forward<A1>(a1), std::forward<A2>(a2)); },
                      onBadAlloc);
}

// count elements, not initialised. Byte counts beyond 32 bits are refused as
// an exhausted heap, never wrapped into a small block.
template <typename T>
T* create(std::size_t count) {
  return tryCreate<T>(
      [count]() -> T* {
        if (count > std::numeric_limits<uint32_t>::max() / sizeof(T)) {
          throw std::bad_array_new_length();
        }
        return new T[count];
      },
      onBadAlloc);
}

// Whole-text match, Perl syntax, case-sensitive (a boost::regex argument needs
// <boost/regex.hpp>; this header only declares it). Patterns given as text are
// compiled once and kept; a pattern that does not compile throws the
// library's boost::regex_error.
bool regexMatch(const std::string& text, const std::string& pattern);
bool regexMatch(const std::string& text, const boost::regex& pattern);
NamePredicate regexFilter(const std::string& pattern);

template <typename Container, typename F>
F forEach(Container& container, F f) {
  return std::for_each(std::begin(container), std::end(container), std::move(f));
}

// Calls f with the mapped value of every entry, in key order.
template <typename Map, typename F>
void forEachValue(Map& map, F f) {
  forEach(map, [&f](auto& entry) { f(entry.second); });
}

}  // namespace util

// The 32 bits of w as an IEEE-754 single, bit for bit.
inline float toFloat(uint32_t w) {
  static_assert(sizeof(float) == sizeof(uint32_t), "float must be 32 bits");
  float f;
  std::memcpy(&f, &w, sizeof f);
  return f;
}

}  // namespace interpreter_X5

#endif
