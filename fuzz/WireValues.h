// A client's value of any kind from fuzz input, for the device-wire write
// targets: byte k picks the kind; the bytes are the number (NaN and huge
// values included), the text, or the elements of a sequence as many as they
// hold.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/PropertyValue.h"
#include "core/wire.h"

namespace wirevalues {

template <class T>
T take(const uint8_t* data, size_t size) {
  T v{};
  std::memcpy(&v, data, std::min(size, sizeof v));
  return v;
}

template <class T, class S>
S sequence(const uint8_t* data, size_t size) {
  std::vector<T> items(size / sizeof(T));
  if (!items.empty()) std::memcpy(items.data(), data, items.size() * sizeof(T));
  return S(items);
}

// Kinds by k % 12: boolean, int, long, float, double, short, text, float,
// double and long sequences, byte, none.
inline VantorDDS::PropertyValue valueOf(uint8_t k, const uint8_t* data, size_t size) {
  VantorDDS::PropertyValue v;
  switch (k % 12) {
    case 0:
      v.booleanValue(size > 0 && data[0] != 0);
      break;
    case 1:
      v.intValue(take<int32_t>(data, size));
      break;
    case 2:
      v.longValue(take<int64_t>(data, size));
      break;
    case 3:
      v.floatValue(take<float>(data, size));
      break;
    case 4:
      v.doubleValue(take<double>(data, size));
      break;
    case 5:
      v.shortValue(take<int16_t>(data, size));
      break;
    case 6:
      v.stringValue(std::string(reinterpret_cast<const char*>(data),
                                std::min<size_t>(size, VantorDDS::kStringBound)));
      break;
    case 7:
      v.floatValueSeq(sequence<float, VantorDDS::FloatSeq>(data, size));
      break;
    case 8:
      v.doubleValueSeq(sequence<double, VantorDDS::DoubleSeq>(data, size));
      break;
    case 9:
      v.longValueSeq(sequence<int32_t, VantorDDS::LongSeq>(data, size));
      break;
    case 10:
      v.byteValue(size > 0 ? data[0] : 0);
      break;
    default:
      break;  // no value at all
  }
  return v;
}

// A client's write of v to the sub-wire `name` of w: a channel of its own
// under the sub-wire's name, so any kind reaches the sub-wire whatever the
// channel type.
inline void write(interpreter_X5::mainwire& w, const std::string& name, const std::string& device,
                  const VantorDDS::PropertyValue& v) {
  interpreter_X5::wire::channel c(name, name, device, "", "", KEL_ChannelVariant, KEL_ChannelOut);
  c.setValue(v);
  w.subwire(name)->serviceSet(c);
}

// The device's answer to every command, from two bits of input: 0 or a
// refusal.
inline int answerOf(uint8_t bits) {
  const int answers[4] = {0, 19, -1, 4};
  return answers[bits & 3];
}

}  // namespace wirevalues
