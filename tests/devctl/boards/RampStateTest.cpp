// The output ramp of the Y2 and Y8 boards on its own: whole ramps stepped
// on a counted clock against numpy's float32 sums of the same steps, and
// the memory a very long ramp takes.

#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "IORig.h"
#include "RampCallback.h"

namespace rampstatetest_cpp {

namespace {

// The set points a ramp from `current` to `target` at `rate` sends: sums of
// rate/10 in single precision while they stay short of the target and a step
// still changes the sum, then the target.
std::vector<float> Reference(float current, float target, float rate, unsigned most) {
  auto exact = [](float v) {  // the float itself, as Python reads hexadecimal
    char text[64];
    std::snprintf(text, sizeof text, "np.float32(float.fromhex('%a'))", static_cast<double>(v));
    return std::string(text);
  };
  const std::string code = "c,t=" + exact(current) + "," + exact(target) + "; s=" + exact(rate) +
                           "/np.float32(10); s=-s if c>t else s; "
                           "a=np.cumsum(np.concatenate([[c],np.full(" +
                           std::to_string(most) +
                           ",s,np.float32)]),dtype=np.float32); "
                           "go=((a[1:]<t) if s>0 else (a[1:]>t)) & (a[1:]!=a[:-1]); "
                           "n=len(go) if go.all() else int(np.argmin(go)); r=list(a[1:n+1])+[t]";
  return iotest::Float32s(code);
}

// Steps the channel until it is idle, each step answered at once; a pass
// exactly one period after a step sends nothing.
std::vector<float> StepToTheEnd(RampState& ramp) {
  std::vector<float> sent;
  const KEL_Return answered;
  auto send = [&](unsigned channel, float value, KELMessagePriority) {
    EXPECT_EQ(channel, 0u);
    sent.push_back(value);
    return true;
  };
  uint32_t now = 1000;
  while (ramp.Ramping(0)) {
    const size_t before = sent.size();
    ramp.Step(now, send);
    if (sent.size() != before + 1) {
      ADD_FAILURE() << "no set point at step " << before;
      break;
    }
    ramp.Step(now + RampState::kStepPeriod, send);
    if (sent.size() != before + 1) {
      ADD_FAILURE() << "a second set point within the period at step " << before;
      break;
    }
    ramp.Response(answered, 0);
    now += RampState::kStepPeriod + 1;
  }
  return sent;
}

}  // namespace

TEST(RampState, WholeRampsSendTheSameSetPointsAsTheirFloat32Sums) {
  struct Case {
    float current, target, rate;
    unsigned most;  // more than the ramp's steps
    const char* what;
  } cases[] = {
      {0.0f, 1.0f, 1e-4f, 200000, "1e5 set points"},
      {1.0f, -0.5f, 3e-2f, 1000, "downwards"},
      {-2.5f, 7.25f, 3.3f, 100, "the last step would pass the target"},
      {0.3f, 0.3f, 2.0f, 10, "at the target already"},
      {4.0f, 1.0f, 0.0f, 10, "rate 0: the target alone"},
      {1.0f, 2.0f, 1e-9f, 10, "a step too small to change the value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<float> expected = Reference(c.current, c.target, c.rate, c.most);
    ASSERT_FALSE(expected.empty());
    RampState ramp(1);
    ramp.SetRate(0, c.rate);
    ASSERT_TRUE(ramp.Request(0, c.target, KEL_PriorityNormal, nullptr, true, c.current));
    const std::vector<float> sent = StepToTheEnd(ramp);
    ASSERT_EQ(sent.size(), expected.size());
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], expected[i]) << "set point " << i;
  }
}

TEST(RampState, AVerySlowRampFrom0VTakesNoMemoryForItsSetPoints) {
  // 0 V to 1 V at 1e-9 V/s: some 1.7e7 set points before a step stops
  // changing the sum.
  RampState ramp(1);
  ramp.SetRate(0, 1e-9f);
  const size_t heapBefore = mallinfo2().uordblks;
  ASSERT_TRUE(ramp.Request(0, 1.0f, KEL_PriorityNormal, nullptr, true, 0.0f));
  const size_t heapAfter = mallinfo2().uordblks;
  EXPECT_LT(heapAfter > heapBefore ? heapAfter - heapBefore : 0, size_t(1) << 20);

  const std::vector<float> expected = Reference(0.0f, 1.0f, 1e-9f, 1000);
  ASSERT_EQ(expected.size(), 1001u) << "the reference ramp has only begun";
  std::vector<float> sent;
  const KEL_Return answered;
  uint32_t now = 0;
  for (int i = 0; i < 1000; ++i) {
    now += RampState::kStepPeriod + 1;
    ramp.Step(now, [&](unsigned, float value, KELMessagePriority) {
      sent.push_back(value);
      return true;
    });
    ramp.Response(answered, 0);
  }
  ASSERT_EQ(sent.size(), 1000u);
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], expected[i]) << "set point " << i;
  EXPECT_TRUE(ramp.Ramping(0));
  ramp.Kill();
}

}  // namespace rampstatetest_cpp
