/*
 * Drives single channel objects through their type and direction guards, soft limits, scaling,
 * simulated errors, attributes and update timer. A failed guard is thrown as a std::string, which
 * thrownBy turns into a value a table row can be compared with. A limit violation instead comes
 * back as a KEL_Return status, with a line on stdout that the test captures. Every test builds its
 * own channels, and where rows share one, each row first sets all the scaling values it relies on.
 */
#include "KELChannelX5Private.h"

#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>

#include "StampedLines.h"

namespace kelchannelx5privatetest_cpp {

using devctl::detail::KELChannelX5Private;

namespace {

// Turns the outcome of f into text, with a marker for a normal return so that "no throw" can be a
// table row like the others. Only std::string is caught; a thrown const char pointer or
// std::exception would pass through and fail the test.
std::string thrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::string& e) {
    return e;
  }
  return "<nothing thrown>";
}

const char* kType = "Error - channel object is not the correct type";
const char* kDirection = "Error - channel object is not the correct direction";

}  // namespace

TEST(KELChannelX5Private, NewObjectState) {
  KELChannelX5Private p("ch", "analog_out_bias", "dev1", "K93", "V", KEL_ChannelAnalog,
                        KEL_ChannelOut);
  EXPECT_EQ(p.name(), "ch");
  EXPECT_EQ(p.wireName(), "analog_out_bias");
  EXPECT_EQ(p.parentName(), "dev1");
  EXPECT_EQ(p.parentType(), "K93");
  EXPECT_EQ(p.unitString(), "V");
  EXPECT_EQ(p.type(), KEL_ChannelAnalog);
  EXPECT_EQ(p.direction(), KEL_ChannelOut);
  // The default limits are the largest finite float and its negative, so no finite value is
  // refused until limits are set.
  EXPECT_EQ(p.limitHigh(), 3.4028235e38f);
  EXPECT_EQ(p.limitLow(), -3.4028235e38f);
  // Gain 1, offset 0 and a linear scale together leave a value unchanged.
  EXPECT_EQ(p.scaleB(), 1.0f);
  EXPECT_EQ(p.scaleC(), 0.0f);
  EXPECT_FALSE(p.scaleLog());
  EXPECT_FALSE(p.error());
  EXPECT_EQ(p.errorDescription(), "");
  EXPECT_FALSE(p.usingTimestamp());
  EXPECT_EQ(p.arraySize(), 1);
  EXPECT_TRUE(p.checkUpdateTimerExpired()) << "the timer starts at time 0 with a 1 ms period";
  // Filled beforehand so that a failed look-up that still wrote to its output would be noticed.
  std::string out = "untouched";
  EXPECT_FALSE(p.attribute("scaleB", out));
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(KELChannelX5Private::numUpdates, 10);

  KELChannelX5Private q("short", KEL_ChannelString, KEL_ChannelIn);
  EXPECT_EQ(q.wireName(), "");
  EXPECT_EQ(q.parentName(), "");
  EXPECT_EQ(q.parentType(), "");
  EXPECT_EQ(q.unitString(), "");
}

// The channel is analog and in. The digital/out row is wrong in both respects and must give the
// type text, which is what pins the order of the two checks.
TEST(KELChannelX5Private, TypeIsCheckedBeforeDirection) {
  KELChannelX5Private analogIn("a", KEL_ChannelAnalog, KEL_ChannelIn);
  struct Case {
    KELChannelDataType type;
    KELChannelDataDirection direction;
    const char* expected;
  } cases[] = {
      {KEL_ChannelAnalog, KEL_ChannelIn, "<nothing thrown>"},
      {KEL_ChannelDigital, KEL_ChannelOut, kType},
      {KEL_ChannelDigital, KEL_ChannelIn, kType},
      {KEL_ChannelAnalog, KEL_ChannelOut, kDirection},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(thrownBy([&] { analogIn.checkTypeAndDirection(c.type, c.direction); }), c.expected)
        << c.type << "/" << c.direction;
  }
  EXPECT_EQ(thrownBy([&] { analogIn.checkType(KEL_ChannelVariant); }), kType);
  EXPECT_EQ(thrownBy([&] { analogIn.checkDirection(KEL_ChannelOut); }), kDirection);
  // The value 1 lies within the default limits, so the throw comes from the guards that run before
  // the limit check: direction for the analog input, type for the digital output below.
  EXPECT_EQ(thrownBy([&] { analogIn.checkFloatValueOut(1.f); }), kDirection);
  KELChannelX5Private digitalOut("d", KEL_ChannelDigital, KEL_ChannelOut);
  EXPECT_EQ(thrownBy([&] { digitalOut.checkFloatValueOut(1.f); }), kType);
}

// The limits are inclusive: 0 and 10 pass, 10.5 and -0.25 do not. NaN compares false with both
// limits, so a plain "below low or above high" test would let it through; its row demands a
// refusal.
TEST(KELChannelX5Private, SoftLimitsRefuseOutsideAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x;
    bool log;
    int status;
    const char* message;
    const char* printed;
  } cases[] = {
      {10.f, false, 0, "", ""},
      {0.f, false, 0, "", ""},
      {5.f, true, 0, "", ""},
      {10.5f, false, 13, "Data outside of soft limits",
       "Limit violation: 10.5 limitLow: 0 limitHigh: 10\n"},
      {-0.25f, false, 13, "Data outside of soft limits",
       "Limit violation: -0.25 limitLow: 0 limitHigh: 10\n"},
      {nan, false, 13, "Data outside of soft limits",
       "Limit violation: nan limitLow: 0 limitHigh: 10\n"},
      // Within the limits, but no raw number reads back as 0 on a log scale.
      {0.f, true, -224, "Illegal parameter value", ""},
  };
  for (const auto& c : cases) {
    KELChannelX5Private p("a", KEL_ChannelAnalog, KEL_ChannelOut);
    p.limitLow(0.f);
    p.limitHigh(10.f);
    p.scaleLog(c.log);
    // Capturing starts just before the call and is read straight after it, so that printed holds
    // the output of this one check.
    testsupport::captureStdout();
    KEL_Return r = p.checkFloatValueOut(c.x);
    std::string printed = testsupport::unstamped(testsupport::capturedStdout());
    EXPECT_EQ(r.Status, c.status) << c.x;
    EXPECT_EQ(r.Message, c.message) << c.x;
    EXPECT_EQ(printed, c.printed) << c.x;
  }
}

TEST(KELChannelX5Private, ScalingAndItsExactInverse) {
  KELChannelX5Private p("a", KEL_ChannelAnalog, KEL_ChannelOut);
  p.scaleB(2.f);
  p.scaleC(1.f);
  // Linear scaling is b * raw + c, here 2 * 3 + 1 = 7, and the way out undoes it: (7 - 1) / 2 = 3.
  EXPECT_EQ(p.scaleFloatValueIn(3.f), 7.f);
  EXPECT_EQ(p.scaleFloatValueOut(7.f), 3.f);
  p.scaleLog(true);
  // On a log scale the linear result becomes a power of ten: raw 0 gives 10^(2 * 0 + 1) = 10.
  // Going out, 1000 gives (3 - 1) / 2 = 1.
  EXPECT_EQ(p.scaleFloatValueIn(0.f), 10.f);
  EXPECT_EQ(p.scaleFloatValueOut(10.f), 0.f) << "a log channel stores the inverse of its reading";
  EXPECT_EQ(p.scaleFloatValueOut(1000.f), 1.f);

  struct Case {
    float b, c;
    bool log;
    float x;
  } cases[] = {
      {2.f, 1.f, false, 7.f},     {0.001f, -5.f, false, 123.456f}, {-3.f, 0.5f, false, -1e6f},
      {2.f, 1.f, true, 10.f},     {0.5f, -2.f, true, 3.3e-7f},     {1.f, 0.f, true, 4.2e12f},
      {-1.5f, 0.25f, true, 0.5f},
  };
  for (const auto& c : cases) {
    p.scaleB(c.b);
    p.scaleC(c.c);
    p.scaleLog(c.log);
    float back = p.scaleFloatValueIn(p.scaleFloatValueOut(c.x));
    // The tolerance is relative because the readings run from 3.3e-7 to 4.2e12; a fixed one would
    // be far too loose for the first or too tight for the last.
    EXPECT_NEAR(back, c.x, std::fabs(c.x) * 4e-6f)
        << "b " << c.b << " c " << c.c << " log " << c.log << " x " << c.x;
  }
}

TEST(KELChannelX5Private, ZeroGainIsRefused) {
  KELChannelX5Private p("a", KEL_ChannelAnalog, KEL_ChannelOut);
  p.scaleB(4.f);
  // Scaling out divides by the gain, so zero is refused and the earlier 4 stays in place. Negative
  // zero compares equal to zero and is refused too, while NaN does not and is stored.
  EXPECT_EQ(thrownBy([&] { p.scaleB(0.f); }), "error - scaleB cannot be zero");
  EXPECT_EQ(thrownBy([&] { p.scaleB(-0.f); }), "error - scaleB cannot be zero");
  EXPECT_EQ(p.scaleB(), 4.f);
  p.scaleB(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(p.scaleB()));
}

// Errors follow a cycle of ten calls and come first in it. The percentage is cut down to whole
// calls: 35 gives three errors just as 30 does, and 5 gives none. The 21 calls cover two full
// cycles and the start of a third.
TEST(KELChannelX5Private, SimulatedErrorsFollowTheirCycle) {
  struct Case {
    int percent;
    const char* pattern;  // 'E' error, '.' clear, for 21 consecutive calls
  } cases[] = {
      {30, "EEE.......EEE.......E"},  {35, "EEE.......EEE.......E"}, {5, "....................."},
      {100, "EEEEEEEEEEEEEEEEEEEEE"}, {0, "....................."},
  };
  for (const auto& c : cases) {
    KELChannelX5Private p("a", KEL_ChannelAnalog, KEL_ChannelIn);
    p.simulatePercentError(c.percent);
    std::string seen;
    for (int i = 0; i < 21; ++i) {
      p.processSimulatedError();
      seen += p.error() ? 'E' : '.';
      // The flag and its text must change together; a text left over from an earlier error fails
      // here.
      EXPECT_EQ(p.errorDescription(), p.error() ? "Error: HARDWARE" : "");
    }
    EXPECT_EQ(seen, c.pattern) << c.percent << "%";
  }
}

TEST(KELChannelX5Private, AttributesTimestampAndTimer) {
  KELChannelX5Private p("a", KEL_ChannelAnalog, KEL_ChannelIn);
  p.attributeMap({{"name", "a"}, {"scaleB", "2"}});
  p.attributeMap({{"name", "a"}});  // replaces the whole map
  std::string out = "kept";
  EXPECT_FALSE(p.attribute("scaleB", out));
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(p.attribute("name", out));
  EXPECT_EQ(out, "a");

  timespec t{};
  // Five thousand million seconds does not fit in 32 bits, so a narrower store on the way would
  // show. The nanoseconds are the largest valid value.
  t.tv_sec = INT64_C(5000000000);
  t.tv_nsec = 999999999;
  p.update(t);
  EXPECT_TRUE(p.usingTimestamp());
  EXPECT_EQ(p.timestamp().tv_sec, INT64_C(5000000000));
  EXPECT_EQ(p.timestamp().tv_nsec, 999999999);

  // Setting the period does not start the timer: its start is still time 0, so it reads as expired
  // until the reset moves the start to now. The period is an hour so that a slow run cannot use it
  // up.
  p.setUpdateTimerExpiration(3600000);
  EXPECT_TRUE(p.checkUpdateTimerExpired()) << "not yet restarted";
  p.resetUpdateTimer();
  EXPECT_FALSE(p.checkUpdateTimerExpired());
}

}  // namespace kelchannelx5privatetest_cpp
