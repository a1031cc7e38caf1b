// Values, their conversions and the application-type tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "communication/ca/gdd.h"
#include "communication/ca/gddAppFuncTable.h"
#include "communication/ca/gddAppTable.h"

namespace gddtest_cpp {

namespace {

// Each row gives a target type, an input and the value expected after conversion. Integers wrap
// modulo their width (40000 - 65536 = -25536, and 256 becomes 0 in eight bits), fractions are cut
// toward zero, 1e30 stops at the largest int32 and NaN becomes 0. A double too large for a float
// becomes infinity.
TEST(Gdd, ConversionsBehaveAsCCastsWithoutUndefinedResults) {
  struct Case {
    aitEnum type;
    double in;
    double out;
  } cases[] = {
      {aitEnumInt16, 40000, -25536},
      {aitEnumUint32, -1, 4294967295.0},
      {aitEnumInt32, 2.9, 2},
      {aitEnumInt32, -2.9, -2},
      {aitEnumInt32, 1e30, 2147483647},
      {aitEnumUint8, 256, 0},
      {aitEnumInt8, NAN, 0},
      {aitEnumFloat32, 0.1, static_cast<double>(0.1f)},
      {aitEnumFloat32, 1e300, HUGE_VAL},
      {aitEnumFloat64, 0.1, 0.1},
  };
  // The comparison is exact, which works because NaN appears as an input only; a NaN result would
  // never equal its expectation.
  for (const Case& c : cases) EXPECT_EQ(gdd::coerce(c.type, c.in), c.out) << c.type << " " << c.in;
}

TEST(Gdd, NumbersAsTextReadBackExactly) {
  EXPECT_EQ(gdd::formatNumber(aitEnumFloat64, 0.1), "0.1");
  // The type decides the digits: 0.1f widened to double is about 0.100000001490116, yet six digits
  // already identify it among floats.
  EXPECT_EQ(gdd::formatNumber(aitEnumFloat32, static_cast<double>(0.1f)), "0.1");
  EXPECT_EQ(gdd::formatNumber(aitEnumFloat64, 1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(gdd::formatNumber(aitEnumInt32, -42), "-42");
  double v = 0;
  EXPECT_TRUE(gdd::parseNumber(" 2.5 ", v));
  EXPECT_EQ(v, 2.5);
  EXPECT_FALSE(gdd::parseNumber("2.5x", v));
  EXPECT_FALSE(gdd::parseNumber("", v));
}

// What a string read of a number gives: printf's %g with the fewest digits
// from 15 (6 for a float) to 17 (9) that read back as the value.
std::string fewestDigitsThatReadBack(aitEnum prim, double v) {
  // The loop stops at the first precision that reads back, leaving that text in buf. NaN never
  // equals itself, so it runs through every precision and keeps the last text.
  const bool single = prim == aitEnumFloat32;
  char buf[64];
  for (int digits = single ? 6 : 15; digits <= (single ? 9 : 17); ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, v);
    if (single ? std::strtof(buf, nullptr) == static_cast<float>(v)
               : std::strtod(buf, nullptr) == v)
      break;
  }
  return buf;
}

TEST(Gdd, NumbersAsTextHaveTheFewestDigitsThatReadBack) {
  // Chosen for the edges: signed zero, powers of ten around the point where %g switches to an
  // exponent (1e15 at 15 digits prints as 1e+15), subnormals, the largest float and the non-finite
  // values.
  std::vector<double> values = {0.0,   -0.0,   1e5,    1e15,   1e16,     1e17,    1e22,
                                1e300, 5e-324, 2.5e-308, 1.0 / 3, 123456789012345678.0,
                                NAN,   INFINITY, -INFINITY, 3.4028234663852886e38, 1e-45};
  // The fixed seed makes a failing value come up again on the next run.
  std::mt19937_64 random(92);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach all magnitudes, subnormals and NaNs included, which a uniform
    // distribution over a range would hardly touch.
    uint64_t bits = random();
    double any;
    std::memcpy(&any, &bits, sizeof any);
    values.push_back(any);
    // Values as instruments give them: a few digits, or a float widened.
    const double reading = std::uniform_real_distribution<double>(-1000, 1000)(random);
    values.push_back(reading);
    values.push_back(std::round(reading * 1000) / 1000);
    values.push_back(static_cast<float>(reading));
  }
  for (double v : values) {
    EXPECT_EQ(gdd::formatNumber(aitEnumFloat64, v), fewestDigitsThatReadBack(aitEnumFloat64, v));
    // The values a float holds (beyond its range: none).
    const bool fits = !std::isfinite(v) || std::fabs(v) <= std::numeric_limits<float>::max();
    // Casting a finite double beyond the float range is undefined in C++, so such values are
    // replaced by 0 before the cast.
    const double asFloat = fits ? static_cast<double>(static_cast<float>(v)) : 0.0;
    EXPECT_EQ(gdd::formatNumber(aitEnumFloat32, asFloat),
              fewestDigitsThatReadBack(aitEnumFloat32, asFloat));
  }
}

TEST(Gdd, PutAndGetConvertToTheOwnType) {
  gdd s(16, aitEnumInt32);
  // The fraction is lost on the way in: the int32 stores 3, so both reads below see 3 and not 3.7.
  s.put(3.7);
  aitFloat64 d = 0;
  s.get(d);
  EXPECT_EQ(d, 3.0);
  aitString text;
  s.get(text);
  EXPECT_STREQ(text.string(), "3");

  // Without a type of its own, the value takes that of the first put.
  gdd untyped(16);
  untyped.put(static_cast<aitFloat32>(1.5));
  EXPECT_EQ(untyped.primitiveType(), aitEnumFloat32);

  gdd a(16, aitEnumFloat64, 1);
  // Neither put nor get is told a length; the bound of 3 elements sets it, so both arrays must
  // hold at least three.
  a.setBound(0, 0, 3);
  const aitInt32 in[] = {1, 2, 3};
  a.put(in);
  aitFloat64 out[3] = {};
  a.get(out);
  EXPECT_EQ(out[2], 3.0);
  EXPECT_EQ(a.getDataSizeElements(), 3u);
}

TEST(Gdd, ReferenceStringNeverWritesPastItsBuffer) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  // Of the 5 bytes handed over, one goes to the terminator, leaving four characters: "a lo". The
  // filler at buf[5] shows an overrun, and the pointer comparison shows the text is still in the
  // caller's buffer.
  aitString ref(buf, 0, 5);
  gdd s(16, aitEnumString);
  s.put("a long text");
  s.get(ref);
  EXPECT_STREQ(ref.string(), "a lo");
  EXPECT_EQ(buf[5], 'x');
  EXPECT_EQ(ref.string(), buf);
}

TEST(Gdd, SmartCopyConvertsAndKeepsAlarmAndTime) {
  gdd src(16, aitEnumFloat64, 1);
  src.setBound(0, 0, 2);
  const double v[] = {1.5, 2.5};
  src.put(v);
  src.setStatSevr(3, 2);
  aitTimeStamp ts(10, 20);
  src.setTimeStamp(&ts);
  // The destination starts as a scalar; the copy gives it the source's two elements but leaves its
  // int16 type, so 2.5 arrives as 2.
  gdd dest(16, aitEnumInt16);
  ASSERT_EQ(gddApplicationTypeTable::app_table.smartCopy(&dest, &src), gddSuccess);
  EXPECT_EQ(dest.primitiveType(), aitEnumInt16);
  EXPECT_EQ(dest.getDataSizeElements(), 2u);
  double e = 0;
  dest.getElement(1, e);
  EXPECT_EQ(e, 2.0);
  EXPECT_EQ(dest.getStat(), 3);
  aitTimeStamp got;
  dest.getTimeStamp(&got);
  EXPECT_EQ(got, ts);

  gdd text(16, aitEnumString);
  text.put("abc");
  gdd number(16, aitEnumFloat64);
  // "abc" has no numeric reading, so the copy must report failure.
  EXPECT_NE(gddApplicationTypeTable::app_table.smartCopy(&number, &text), gddSuccess);
}

struct State {
  virtual ~State() = default;  // keeps GCC's bounds check quiet on member pointers
  int reads = 0;
  gddAppFuncTableStatus value(gdd& v) {
    ++reads;
    v.put(7.0);
    return S_gddAppFuncTable_Success;
  }
  gddAppFuncTableStatus units(gdd& v) {
    v.put("V");
    return S_gddAppFuncTable_Success;
  }
};

TEST(GddAppFuncTable, ReadsOneAttributeOrEachMemberOfAContainer) {
  gddAppFuncTable<State> table;
  table.installReadFunc("value", &State::value);
  table.installReadFunc("units", &State::units);
  State st;
  gdd v(static_cast<int>(gddApplicationTypeTable::app_table.getApplicationType("value")));
  EXPECT_EQ(table.read(st, v), S_gddAppFuncTable_Success);
  // Asked for alone, an attribute with no installed function is an error; inside the container
  // below, it is skipped and the read still succeeds.
  gdd unknown(static_cast<int>(gddAppType_precision));
  EXPECT_EQ(table.read(st, unknown), S_gddAppFuncTable_badType);

  gddContainer c(gddAppType_attributes);
  c.insert(gdd(gddAppType_value));
  c.insert(gdd(gddAppType_units));
  c.insert(gdd(gddAppType_precision));  // no function: left unset
  EXPECT_EQ(table.read(st, c), S_gddAppFuncTable_Success);
  // One call came from the single read and one from the container's value member.
  EXPECT_EQ(st.reads, 2);
  std::string u;
  c.findMember(gddAppType_units)->getElement(0, u);
  EXPECT_EQ(u, "V");
  EXPECT_EQ(c.findMember(gddAppType_precision)->primitiveType(), aitEnumInvalid);

  // The table assigns the number and returns it through app; a lookup by name must then agree.
  aitUint32 app = 0;
  gddApplicationTypeTable::app_table.registerApplicationType("myAttribute", app);
  EXPECT_EQ(gddApplicationTypeTable::app_table.getApplicationType("myAttribute"), app);
  EXPECT_EQ(gddApplicationTypeTable::app_table.getApplicationType("value"), 16u);
}

}  // namespace

}  // namespace gddtest_cpp
