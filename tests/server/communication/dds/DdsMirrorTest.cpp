// What a channel of each type makes of a sample of each kind: its own kind
// as it is, a kind it can show converted without changing the number, any
// other refused (never a 0 in its place), and so is a number the channel
// cannot hold as it is (not finite, out of range, a nonzero that would read 0).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "communication/dds/ddsmirror.h"

namespace ddsmirrortest_cpp {

namespace {

using namespace interpreter_X5;
using VantorDDS::PropertyValue;
using fit = ddsmirror::fit;

// Each builder starts from an empty PropertyValue and calls the setter of one kind, which selects
// that kind as well as storing the number. The table uses the same builders for the samples and
// for the expected results, so a comparison covers both kind and value: i32(3) and flt(3.0f) are
// different values here.
PropertyValue boolean(bool v) { PropertyValue p; p.booleanValue(v); return p; }
PropertyValue byte(uint8_t v) { PropertyValue p; p.byteValue(v); return p; }
PropertyValue chr(char v) { PropertyValue p; p.charValue(v); return p; }
PropertyValue dbl(double v) { PropertyValue p; p.doubleValue(v); return p; }
PropertyValue flt(float v) { PropertyValue p; p.floatValue(v); return p; }
PropertyValue i32(int32_t v) { PropertyValue p; p.intValue(v); return p; }
PropertyValue i64(int64_t v) { PropertyValue p; p.longValue(v); return p; }
PropertyValue i16(int16_t v) { PropertyValue p; p.shortValue(v); return p; }
PropertyValue str(const char* v) { PropertyValue p; p.stringValue(v); return p; }
// Takes the vector by value so that a row can write a plain braced list, such as floats({1, 2}).
PropertyValue floats(std::vector<float> v) {
  PropertyValue p;
  p.floatValueSeq(VantorDDS::FloatSeq(v));
  return p;
}
PropertyValue doubles(std::vector<double> v) {
  PropertyValue p;
  p.doubleValueSeq(VantorDDS::DoubleSeq(v));
  return p;
}
PropertyValue longs(std::vector<int32_t> v) {
  PropertyValue p;
  p.longValueSeq(VantorDDS::LongSeq(v));
  return p;
}
// Only the count varies; every element is 7, so bytes(2) has to come out as floats({7, 7}).
// bytes(4097) is one element past the 4096 that the refusal text names.
PropertyValue bytes(size_t n) {
  PropertyValue p;
  p.bytesValue(VantorDDS::OctetSeq(std::vector<uint8_t>(n, 7)));
  return p;
}
// The text inside does not matter: the row that uses this expects a refusal for the kind alone.
PropertyValue strings() {
  PropertyValue p;
  p.stringValueSeq(VantorDDS::StringSeq{"x"});
  return p;
}
// A sequence whose one element is itself a PropertyValue.
PropertyValue nested() {
  PropertyValue p;
  p.propValueSeq(VantorDDS::PropertyValueSeq{i32(1)});
  return p;
}

// One row of the table below. The rows fill the fields by position, so a field added anywhere but
// at the end shifts every row.
struct Case {
  const char* what;
  KELChannelDataType type;
  PropertyValue in;
  fit expected;
  // Left as {} in the rows that expect same or refused; for those the test requires that convert
  // made nothing.
  PropertyValue out;  // when converted
  // Compared in every row, not just the refused ones. It stays empty when the kind itself is
  // refused, as with a string into analog, and holds the exact text when the kind would do but the
  // number does not, as with 1e300 into analog.
  const char* why;    // when refused for its value
};

TEST(DdsMirror, EachTypeShowsTheKindsItCanAndRefusesTheRest) {
  // Losing digits is accepted: 9000000000 becomes 8999999488 as a float and still counts as
  // converted. The limits lie elsewhere: 1e39 is above the largest float, about 3.4e38; 1e-40
  // survives as a subnormal float, while 1e-46 would round to 0. For integers, 2147483647 is the
  // last that fits, and the refusal of 2147483648 shows it with six significant digits, as
  // 2.14748e+09. A digital channel takes an int 1 but refuses a float 1.0 for its kind, hence the
  // empty text there.
  const Case cases[] = {
      {"float as it is", KEL_ChannelAnalog, flt(2.5f), fit::same, {}, ""},
      {"double into analog", KEL_ChannelAnalog, dbl(-1234.5678), fit::converted,
       flt(-1234.5678f), ""},
      {"int into analog", KEL_ChannelAnalog, i32(-123456), fit::converted, flt(-123456.0f), ""},
      {"long into analog", KEL_ChannelAnalog, i64(-9000000000LL), fit::converted,
       flt(-9e9f), ""},
      {"short into analog", KEL_ChannelAnalog, i16(-7), fit::converted, flt(-7.0f), ""},
      {"byte into analog", KEL_ChannelAnalog, byte(200), fit::converted, flt(200.0f), ""},
      {"boolean into analog", KEL_ChannelAnalog, boolean(true), fit::converted, flt(1.0f), ""},
      {"double past float", KEL_ChannelAnalog, dbl(1e300), fit::refused, {},
       "1e+300 is out of the float range"},
      {"NaN double", KEL_ChannelAnalog, dbl(std::nan("")), fit::refused, {},
       "nan is not a finite number"},
      {"infinite double", KEL_ChannelAnalog, dbl(-INFINITY), fit::refused, {},
       "-inf is not a finite number"},
      {"infinite float", KEL_ChannelAnalog, flt(INFINITY), fit::refused, {},
       "inf is not a finite number"},
      {"NaN float", KEL_ChannelAnalog, flt(std::nanf("")), fit::refused, {},
       "nan is not a finite number"},
      {"double that would read 0", KEL_ChannelAnalog, dbl(1e-300), fit::refused, {},
       "1e-300 would read 0 as a float"},
      {"negative one too", KEL_ChannelAnalog, dbl(-1e-46), fit::refused, {},
       "-1e-46 would read 0 as a float"},
      {"small double a float holds", KEL_ChannelAnalog, dbl(1e-40), fit::converted,
       flt(static_cast<float>(1e-40)), ""},
      {"zero double", KEL_ChannelAnalog, dbl(0.0), fit::converted, flt(0.0f), ""},
      {"string into analog", KEL_ChannelAnalog, str("5"), fit::refused, {}, ""},
      {"array into analog", KEL_ChannelAnalog, floats({1}), fit::refused, {}, ""},
      {"no kind into analog", KEL_ChannelAnalog, PropertyValue(), fit::refused, {}, ""},

      {"int as it is", KEL_ChannelInteger, i32(3), fit::same, {}, ""},
      {"short into integer", KEL_ChannelInteger, i16(-3), fit::converted, i32(-3), ""},
      {"long in range", KEL_ChannelInteger, i64(2147483647), fit::converted, i32(2147483647), ""},
      {"long past 32 bits", KEL_ChannelInteger, i64(2147483648LL), fit::refused, {},
       "2.14748e+09 is out of the 32-bit range"},
      {"whole double", KEL_ChannelInteger, dbl(-42.0), fit::converted, i32(-42), ""},
      {"fraction", KEL_ChannelInteger, flt(2.5f), fit::refused, {}, "2.5 is not a whole number"},
      {"NaN", KEL_ChannelInteger, dbl(std::nan("")), fit::refused, {}, "nan is not a whole number"},
      {"infinity", KEL_ChannelInteger, flt(INFINITY), fit::refused, {},
       "inf is not a whole number"},
      {"tiny double", KEL_ChannelInteger, dbl(1e-300), fit::refused, {},
       "1e-300 is not a whole number"},
      {"string into integer", KEL_ChannelInteger, str("3"), fit::refused, {}, ""},

      {"boolean as it is", KEL_ChannelDigital, boolean(false), fit::same, {}, ""},
      {"int 1 into digital", KEL_ChannelDigital, i32(1), fit::converted, boolean(true), ""},
      {"byte 0 into digital", KEL_ChannelDigital, byte(0), fit::converted, boolean(false), ""},
      {"int 5 into digital", KEL_ChannelDigital, i32(5), fit::refused, {},
       "5 is neither 0 nor 1"},
      {"float into digital", KEL_ChannelDigital, flt(1.0f), fit::refused, {}, ""},

      {"string as it is", KEL_ChannelString, str("on"), fit::same, {}, ""},
      {"char into string", KEL_ChannelString, chr('q'), fit::converted, str("q"), ""},
      {"number into string", KEL_ChannelString, dbl(1), fit::refused, {}, ""},

      {"floats as they are", KEL_ChannelVariant, floats({1, 2}), fit::same, {}, ""},
      {"doubles into variant", KEL_ChannelVariant, doubles({1.5, -2.25}), fit::converted,
       floats({1.5f, -2.25f}), ""},
      {"longs into variant", KEL_ChannelVariant, longs({-1, 7}), fit::converted,
       floats({-1.0f, 7.0f}), ""},
      {"bytes into variant", KEL_ChannelVariant, bytes(2), fit::converted, floats({7, 7}), ""},
      {"too many bytes", KEL_ChannelVariant, bytes(4097), fit::refused, {},
       "4097 elements are more than 4096"},
      {"a number into variant", KEL_ChannelVariant, dbl(2.5), fit::converted, floats({2.5f}),
       ""},
      {"doubles past float", KEL_ChannelVariant, doubles({1, -1e39}), fit::refused, {},
       "-1e+39 is out of the float range"},
      {"floats with a NaN", KEL_ChannelVariant, floats({1, std::nanf("")}), fit::refused, {},
       "nan is not a finite number"},
      {"doubles with an infinity", KEL_ChannelVariant, doubles({INFINITY, 1}), fit::refused, {},
       "inf is not a finite number"},
      {"doubles one would read 0", KEL_ChannelVariant, doubles({1, 1e-300}), fit::refused, {},
       "1e-300 would read 0 as a float"},
      {"a NaN into variant", KEL_ChannelVariant, dbl(std::nan("")), fit::refused, {},
       "nan is not a finite number"},
      {"strings into variant", KEL_ChannelVariant, strings(), fit::refused, {}, ""},
      {"nested into variant", KEL_ChannelVariant, nested(), fit::refused, {}, ""},
  };
  for (const Case& c : cases) {
    // The rows share the same expectations, so without this a failure would not say which row it
    // came from.
    SCOPED_TRACE(c.what);
    // A new value for each row; one kept from an earlier row could hide a convert that wrote
    // nothing.
    PropertyValue out;
    // Starts out non-empty so that convert has to clear it itself: a row expecting "" fails if the
    // old text is left in place.
    std::string why = "stale";
    EXPECT_EQ(ddsmirror::convert(c.type, c.in, out, why), c.expected);
    if (c.expected == fit::converted) {
      // Exact equality with no tolerance, so the expected floats must be rounded just as the
      // conversion rounds them. A NaN could not be expected here, since it never equals itself.
      EXPECT_TRUE(out == c.out);
    } else {
      // Kind 0 is that of a PropertyValue nobody has set. This holds for same too: convert does
      // not copy the sample into out, so a caller has to go on using the sample itself.
      EXPECT_EQ(out._d(), 0) << "nothing made";
    }
    EXPECT_EQ(why, c.why);
  }
}

// Kinds are passed as the character that marks them in the union, so '5' is a character code and
// not the number 5. DdsServiceTest compares whole log lines that contain such names, so a changed
// wording shows up there as well.
TEST(DdsMirror, KindsAndTypesHaveNamesForTheLine) {
  EXPECT_EQ(ddsmirror::kindName('5'), "double");
  EXPECT_EQ(ddsmirror::kindName('D'), "long sequence");
  // A character that stands for no kind still gets a readable name.
  EXPECT_EQ(ddsmirror::kindName(':'), "no kind");
  EXPECT_EQ(ddsmirror::typeName(KEL_ChannelAnalog), "analog");
  EXPECT_EQ(ddsmirror::typeName(KEL_ChannelVariant), "variant");
}

}  // namespace

}  // namespace ddsmirrortest_cpp
