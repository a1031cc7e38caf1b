/*
 * Turns a client's written value into the number a command or record field takes, and fills the
 * version sub-wires of a networked model. The scalar reads meet in setPointAsNumber, which goes
 * through a double; only a long read as an integer bypasses it. The checked reads put their range
 * tests on top and leave *out alone when they return false, except the list read, which empties it
 * first. The plain reads use the same conversions but put 0 or a range limit in place of a
 * failure.
 */
#include "wires/kelrecord.h"

#include <cmath>
#include <limits>

#include "KELDeviceX5.h"

namespace interpreter_X5 {

bool setPointAsNumber(const VantorDDS::PropertyValue& v, double* out) {
  namespace kind = VantorDDS::kind;
  switch (v._d()) {
    case kind::Boolean:
      *out = v.booleanValue() ? 1 : 0;
      return true;
    case kind::Byte:
      *out = v.byteValue();
      return true;
    case kind::Char:
      *out = v.charValue();
      return true;
    case kind::Double:
      *out = v.doubleValue();
      return true;
    case kind::Float:
      *out = v.floatValue();
      return true;
    case kind::Int:
      *out = v.intValue();
      return true;
    // Beyond 2^53 the cast rounds: 9007199254740993 arrives as 9007199254740992.
    case kind::Long:
      *out = static_cast<double>(v.longValue());
      return true;
    case kind::Short:
      *out = v.shortValue();
      return true;
    default:
      return false;
  }
}

// The bounds lie one outside the int32 range because truncation follows: 2147483647.9 passes and
// gives 2147483647, while 2147483648.0 is refused. The test is negated so that NaN, for which the
// comparisons are false, is refused too.
bool truncatedInt32(double v, int32_t* out) {
  // Compared before the conversion, which is undefined outside the range.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool narrowedFloat(double v, float* out) {
  // The conversion is undefined beyond the float's range.
  if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) return false;
  *out = static_cast<float>(v);
  return true;
}

bool setPointAsInteger(const VantorDDS::PropertyValue& v, int64_t* out) {
  // A long as it is: a double holds 53 bits of it. Every other integer kind
  // passes the double unchanged.
  if (v._d() == VantorDDS::kind::Long) {
    *out = v.longValue();
    return true;
  }
  // Holds a value only once setPointAsNumber returns true; the || keeps the range test from
  // reading it otherwise. The upper bound is 2^63 itself, excluded, since the largest int64 has no
  // exact double.
  double number;
  // Compared before the conversion, which is undefined outside the range.
  if (!setPointAsNumber(v, &number) ||
      !(number >= -9223372036854775808.0 && number < 9223372036854775808.0))
    return false;
  *out = static_cast<int64_t>(number);
  return true;
}

// Truncation comes before the range test: a double of 2147483647.9 is taken as 2147483647, while
// 2147483648 is refused.
bool setPointAsInt32(const wire::channel& c, int32_t* out) {
  int64_t n;
  if (!setPointAsInteger(c.setPoint(), &n) || n < std::numeric_limits<int32_t>::min() ||
      n > std::numeric_limits<int32_t>::max())
    return false;
  *out = static_cast<int32_t>(n);
  return true;
}

// NaN compares unequal to 0, so it reads as true, as does 0.4.
bool setPointAsBool(const wire::channel& c, bool* out) {
  double number;
  if (!setPointAsNumber(c.setPoint(), &number)) return false;
  *out = number != 0;
  return true;
}

bool setPointAsFloat(const wire::channel& c, float* out) {
  double number;
  return setPointAsNumber(c.setPoint(), &number) && narrowedFloat(number, out);
}

bool setPointAsNumbers(const wire::channel& c, std::vector<double>* out) {
  const VantorDDS::PropertyValue v = c.setPoint();
  namespace kind = VantorDDS::kind;
  // An empty sequence returns true and leaves the list empty, so a caller must check the size
  // before indexing.
  out->clear();
  switch (v._d()) {
    case kind::FloatSeq:
      for (float f : v.floatValueSeq()) out->push_back(f);
      return true;
    case kind::DoubleSeq:
      for (double d : v.doubleValueSeq()) out->push_back(d);
      return true;
    case kind::LongSeq:
      for (int32_t n : v.longValueSeq()) out->push_back(n);
      return true;
    default: {
      double number;
      if (!setPointAsNumber(v, &number)) return false;
      out->push_back(number);
      return true;
    }
  }
}

namespace {

// The set point's number; 0 for a kind that holds none.
double setPointNumberOrZero(const VantorDDS::PropertyValue& v) {
  double number = 0;
  return setPointAsNumber(v, &number) ? number : 0;
}

}  // namespace

int64_t setPointInteger(const wire::channel& c) {
  const VantorDDS::PropertyValue v = c.setPoint();
  int64_t n;
  if (setPointAsInteger(v, &n)) return n;
  // Left: no number or NaN (0), or a float beyond the range, which saturates.
  double number;
  if (!setPointAsNumber(v, &number) || number != number) return 0;
  // Reached only by a number outside the range: 1e19 gives the largest int64, -1e19 the smallest.
  return number < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Large integers lose their low bits in the float: 16777217 becomes 16777216.
float setPointFloat(const wire::channel& c) {
  return static_cast<float>(setPointNumberOrZero(c.setPoint()));
}

bool setPointBoolean(const wire::channel& c) { return setPointNumberOrZero(c.setPoint()) != 0; }

// The version words are summed as unsigned 32-bit numbers, so a large sum wraps. The base address
// is shown as a signed int: one from 0x80000000 up appears negative.
void updateVersionSubwires(const mainwire& w, const KELDeviceX5& device, uint32_t baseAddress) {
  const uint32_t fpga = device.FPGAVersion().major;
  const uint32_t os = device.OSVersion().major;
  const uint32_t secondary = device.SecondaryFPGAVersion().major;
  const uint32_t rtp = device.RTPVersion().major;
  const uint32_t hardware = device.HardwareVersion();
  w.updateSubwire("string_in_firmware",
                  KELDeviceX5::versionText(fpga + os + secondary + rtp + hardware));
  w.updateSubwire("string_in_fpga", KELDeviceX5::versionText(fpga));
  w.updateSubwire("string_in_software_rev", KELDeviceX5::versionText(os));
  w.updateSubwire("string_in_secondary_fpga", KELDeviceX5::versionText(secondary));
  w.updateSubwire("string_in_rtp_rev", KELDeviceX5::versionText(rtp));
  w.updateSubwire("string_in_hardware_rev", KELDeviceX5::versionText(hardware));
  w.updateSubwire("string_in_serial_num", device.serialNumber());
  w.updateSubwire("int_out_base_address", static_cast<int>(baseAddress));
}

}  // namespace interpreter_X5
