/*
 * Turns a sample's value into the kind a channel of a given type shows, or refuses it. convert
 * picks one converter by the channel's type; each accepts its own kind as it is, and reads other
 * kinds through helpers that check the number before it is narrowed. `out` is written only when
 * the result is converted, so on same the caller must go on using `in`. On refused, an empty `why`
 * means the kind alone was the reason. Nothing is kept between calls.
 */
#include "communication/dds/ddsmirror.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <sstream>

#include "core/channels.h"

namespace interpreter_X5 {
namespace ddsmirror {

namespace {

namespace kind = VantorDDS::kind;

// Default stream formatting gives six significant digits: 2147483648 reads 2.14748e+09 in a
// reason.
std::string number(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// A channel shows a number, never NaN or an infinity, which no reader can
// tell from a value.
bool finite(double v, std::string& why) {
  if (std::isfinite(v)) return true;
  why = number(v) + " is not a finite number";
  return false;
}

// A double a float holds as it is: finite, in range, and not a nonzero that
// would read 0.
bool toFloat(double v, float& out, std::string& why) {
  // NaN has to go here: it compares false with everything, so the range test below would let it
  // through.
  if (!finite(v, why)) return false;
  // Tested before the cast, because converting a double beyond the float range is undefined
  // behaviour.
  if (std::fabs(v) > FLT_MAX) {
    why = number(v) + " is out of the float range";
    return false;
  }
  const float f = static_cast<float>(v);
  // 1e-50 becomes 0 as a float and is refused, while a true 0 passes.
  if (f == 0.0f && v != 0.0) {
    why = number(v) + " would read 0 as a float";
    return false;
  }
  out = f;
  return true;
}

bool wholeInt(double v, int32_t& out, std::string& why) {
  // An infinity equals its own floor, so the comparison alone would take it for a whole number.
  if (!std::isfinite(v) || v != std::floor(v)) {
    why = number(v) + " is not a whole number";
    return false;
  }
  // Both limits are exact as doubles: 2147483647 passes, 2147483648 is refused before the cast
  // could overflow.
  if (v < INT32_MIN || v > INT32_MAX) {
    why = number(v) + " is out of the 32-bit range";
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

// The value of an integer or boolean kind, when `in` is one.
bool integral(const VantorDDS::PropertyValue& in, int64_t& out) {
  switch (in._d()) {
    case kind::Boolean:
      out = in.booleanValue() ? 1 : 0;
      return true;
    case kind::Byte:
      out = in.byteValue();
      return true;
    case kind::Short:
      out = in.shortValue();
      return true;
    case kind::Int:
      out = in.intValue();
      return true;
    case kind::Long:
      out = in.longValue();
      return true;
    default:
      return false;
  }
}

// The value of any numeric scalar kind, as a double.
bool numeric(const VantorDDS::PropertyValue& in, double& out) {
  int64_t whole = 0;
  if (integral(in, whole)) {
    out = static_cast<double>(whole);
    return true;
  }
  if (in._d() == kind::Float) {
    out = in.floatValue();
    return true;
  }
  if (in._d() == kind::Double) {
    out = in.doubleValue();
    return true;
  }
  return false;
}

fit analog(const VantorDDS::PropertyValue& in, VantorDDS::PropertyValue& out, std::string& why) {
  // Even a value of the right kind is checked, since a float can carry NaN or an infinity.
  if (in._d() == kind::Float) return finite(in.floatValue(), why) ? fit::same : fit::refused;
  double v = 0;
  float f = 0;
  if (!numeric(in, v)) return fit::refused;
  if (!toFloat(v, f, why)) return fit::refused;
  out.floatValue(f);
  return fit::converted;
}

fit integer(const VantorDDS::PropertyValue& in, VantorDDS::PropertyValue& out, std::string& why) {
  if (in._d() == kind::Int) return fit::same;
  int64_t whole = 0;
  double v = 0;
  int32_t i = 0;
  // A long past 2^53 may be rounded as a double, but it stays far outside the 32-bit range, so
  // wholeInt refuses it all the same.
  if (integral(in, whole)) v = static_cast<double>(whole);
  else if (!numeric(in, v)) return fit::refused;
  if (!wholeInt(v, i, why)) return fit::refused;
  out.intValue(i);
  return fit::converted;
}

fit digital(const VantorDDS::PropertyValue& in, VantorDDS::PropertyValue& out, std::string& why) {
  if (in._d() == kind::Boolean) return fit::same;
  int64_t whole = 0;
  // Floats and doubles stop here, even an exact 1.0, because integral knows only whole-number and
  // boolean kinds.
  if (!integral(in, whole)) return fit::refused;
  if (whole != 0 && whole != 1) {
    why = std::to_string(whole) + " is neither 0 nor 1";
    return fit::refused;
  }
  out.booleanValue(whole == 1);
  return fit::converted;
}

fit text(const VantorDDS::PropertyValue& in, VantorDDS::PropertyValue& out) {
  if (in._d() == kind::String) return fit::same;
  if (in._d() != kind::Char) return fit::refused;
  const char c = in.charValue();
  // 'A' gives "A"; a NUL char gives an empty string, not one holding a NUL.
  out.stringValue(std::string(c == '\0' ? 0 : 1, c));
  return fit::converted;
}

// Stops at the first element that does not fit, leaving `out` partly filled; variant passes a
// local sequence, so its own `out` stays untouched. An empty sequence converts to an empty one.
template <typename Seq>
bool floats(const Seq& items, VantorDDS::FloatSeq& out, std::string& why) {
  if (items.length() > VantorDDS::FloatSeq::maximum()) {
    why = std::to_string(items.length()) + " elements are more than " +
          std::to_string(VantorDDS::FloatSeq::maximum());
    return false;
  }
  out.length(items.length());
  for (uint32_t i = 0; i < items.length(); ++i)
    if (!toFloat(static_cast<double>(items[i]), out[i], why)) return false;
  return true;
}

// Texts, string sequences and value sequences reach the default branch, where numeric turns them
// down.
fit variant(const VantorDDS::PropertyValue& in, VantorDDS::PropertyValue& out, std::string& why) {
  VantorDDS::FloatSeq values;
  double v = 0;
  switch (in._d()) {
    case kind::FloatSeq:
      for (float f : in.floatValueSeq())
        if (!finite(f, why)) return fit::refused;
      return fit::same;
    case kind::DoubleSeq:
      if (!floats(in.doubleValueSeq(), values, why)) return fit::refused;
      break;
    case kind::LongSeq:
      if (!floats(in.longValueSeq(), values, why)) return fit::refused;
      break;
    case kind::Bytes:
      if (!floats(in.bytesValue(), values, why)) return fit::refused;
      break;
    default:
      // A number is an array of one.
      if (!numeric(in, v)) return fit::refused;
      values.length(1);
      if (!toFloat(v, values[0], why)) return fit::refused;
      break;
  }
  out.floatValueSeq(std::move(values));
  return fit::converted;
}

}  // namespace

fit convert(KELChannelDataType type, const VantorDDS::PropertyValue& in,
            VantorDDS::PropertyValue& out, std::string& why) {
  // Cleared so that a reason left from an earlier call is not taken for this one's.
  why.clear();
  switch (type) {
    case KEL_ChannelAnalog:
      return analog(in, out, why);
    case KEL_ChannelInteger:
      return integer(in, out, why);
    case KEL_ChannelDigital:
      return digital(in, out, why);
    case KEL_ChannelString:
      return text(in, out);
    case KEL_ChannelVariant:
      return variant(in, out, why);
    // A channel of no listed type takes any value as it came, with no check of its number.
    default:
      return fit::same;
  }
}

// These words end up in the alarm text: 1e39 sent to an analog channel gives "a sample of kind
// double (1e+39 is out of the float range) cannot be shown as analog".
std::string kindName(VantorDDS::ValueKind k) {
  switch (k) {
    case kind::Boolean:
      return "boolean";
    case kind::Byte:
      return "byte";
    case kind::Bytes:
      return "byte sequence";
    case kind::Char:
      return "char";
    case kind::Double:
      return "double";
    case kind::Float:
      return "float";
    case kind::Int:
      return "int";
    case kind::Long:
      return "long";
    case kind::Short:
      return "short";
    case kind::String:
      return "string";
    case kind::StringSeq:
      return "string sequence";
    case kind::DoubleSeq:
      return "double sequence";
    case kind::LongSeq:
      return "long sequence";
    case kind::FloatSeq:
      return "float sequence";
    case kind::PropSeq:
      return "value sequence";
    default:
      return "no kind";
  }
}

std::string typeName(KELChannelDataType type) { return channels::typeName(type, "untyped"); }

}  // namespace ddsmirror
}  // namespace interpreter_X5
