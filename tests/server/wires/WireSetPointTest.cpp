// A client's written value as the wires read it: the checked reads that let a
// wire refuse what does not fit, and the plain reads the board wires send on
// (no number is 0, floats saturate), over every kind a client may write.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "wires/kelrecord.h"
#include "wires/qserieswire.h"

namespace wiresetpointtest_cpp {

namespace {

using namespace interpreter_X5;
using namespace interpreter_X5::qseries;
typedef wire::channel channel;
typedef VantorDDS::PropertyValue value;

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();
// Not constexpr like its neighbours, and never compared with == below, because NaN differs from
// itself; same() stands in for that.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs a setter on an empty value and returns the result, so that a table row can state kind and
// content in one expression.
value of(std::function<void(value&)> set) {
  value v;
  set(v);
  return v;
}

// NaN equals NaN here.
bool same(float a, float b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

TEST(WireSetPoint, CheckedAndPlainReadsOfEveryKind) {
  struct Case {
    const char* what;
    value written;
    // A refusal must also leave the caller's variable as it was; the loop checks both with one
    // optional.
    std::optional<int32_t> int32;  // nullopt: refused
    std::optional<bool> boolean;
    std::optional<float> narrowed;
    // This read has no way to refuse: 1e300 clamps to kMax64, -1e19 to kMin64, and NaN, text and a
    // sequence give 0.
    int64_t plainInteger;
    std::optional<float> plainFloat;  // nullopt: not compared
    bool plainBoolean;
  };
  // The rows sit on the edges of the int32 range. 2147483647.9 is accepted because it truncates to
  // 2147483647, while 3e9 is refused. 1e300 is refused as a float too, yet -HUGE_VAL passes, since
  // a float has its own infinity.
  const Case cases[] = {
      {"int", of([](value& v) { v.intValue(7); }), 7, true, 7.0f, 7, 7.0f, true},
      {"short", of([](value& v) { v.shortValue(-3); }), -3, true, -3.0f, -3, -3.0f, true},
      {"boolean", of([](value& v) { v.booleanValue(true); }), 1, true, 1.0f, 1, 1.0f, true},
      {"zero", of([](value& v) { v.floatValue(0.0f); }), 0, false, 0.0f, 0, 0.0f, false},
      {"long at the 32-bit floor", of([](value& v) { v.longValue(-2147483648LL); }),
       -2147483647 - 1, true, -2147483648.0f, -2147483648LL, -2147483648.0f, true},
      {"long beyond 32 bits", of([](value& v) { v.longValue(1LL << 40); }), std::nullopt, true,
       1099511627776.0f, 1LL << 40, 1099511627776.0f, true},
      // Exact, though no double holds it.
      {"long at the 64-bit ceiling", of([](value& v) { v.longValue(kMax64); }), std::nullopt,
       true, 9223372036854775807.0f, kMax64, std::nullopt, true},
      {"negative double", of([](value& v) { v.doubleValue(-2.9); }), -2, true, -2.9f, -2, -2.9f,
       true},
      {"double just under 2^31", of([](value& v) { v.doubleValue(2147483647.9); }), 2147483647,
       true, 2147483647.9f, 2147483647, 2147483647.9f, true},
      {"double beyond 32 bits", of([](value& v) { v.doubleValue(3e9); }), std::nullopt, true,
       3e9f, 3000000000LL, 3e9f, true},
      {"double beyond every integer", of([](value& v) { v.doubleValue(1e300); }), std::nullopt,
       true, std::nullopt, kMax64, std::nullopt, true},
      {"double below every integer", of([](value& v) { v.doubleValue(-1e19); }), std::nullopt,
       true, -1e19f, kMin64, -1e19f, true},
      {"infinity", of([](value& v) { v.doubleValue(-HUGE_VAL); }), std::nullopt, true,
       -HUGE_VALF, kMin64, -HUGE_VALF, true},
      {"NaN", of([](value& v) { v.doubleValue(kNaN); }), std::nullopt, true,
       std::numeric_limits<float>::quiet_NaN(), 0, std::numeric_limits<float>::quiet_NaN(), true},
      {"text", of([](value& v) { v.stringValue("5"); }), std::nullopt, std::nullopt,
       std::nullopt, 0, 0.0f, false},
      {"sequence", of([](value& v) { v.floatValueSeq(VantorDDS::FloatSeq{1.0f, 2.0f}); }),
       std::nullopt, std::nullopt, std::nullopt, 0, 0.0f, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A variant channel takes a value of any kind in the table. Each row gets a new one, so no
    // earlier value can answer for it.
    channel c("c", KEL_ChannelVariant, KEL_ChannelOut);
    // Fatal, because the reads below mean nothing if the channel did not take the value.
    ASSERT_TRUE(c.setValue(k.written));

    // A marker that no row expects, so a refused read that still wrote something shows up.
    int32_t i = 12345;
    EXPECT_EQ(setPointAsInt32(c, &i), k.int32.has_value());
    EXPECT_EQ(i, k.int32.value_or(12345));  // untouched when refused
    // Compared only when the read is accepted; text and the sequence are the rows where it is
    // refused.
    bool b = false;
    EXPECT_EQ(setPointAsBool(c, &b), k.boolean.has_value());
    if (k.boolean) {
      EXPECT_EQ(b, *k.boolean);
    }
    // The marker for the float read; no row narrows to 0.5.
    float f = 0.5f;
    EXPECT_EQ(setPointAsFloat(c, &f), k.narrowed.has_value());
    EXPECT_TRUE(same(f, k.narrowed.value_or(0.5f))) << f;

    EXPECT_EQ(setPointInteger(c), k.plainInteger);
    if (k.plainFloat) {
      EXPECT_TRUE(same(setPointFloat(c), *k.plainFloat)) << setPointFloat(c);
    }
    EXPECT_EQ(setPointBoolean(c), k.plainBoolean);
  }
}

}  // namespace

}  // namespace wiresetpointtest_cpp
