/*
 * Checks when KELInterlock and KELAnalogInterlock answer Safe(), with a channel whose reading the
 * test sets and a node whose connection and error flags it sets. The interlock reads the channel,
 * the channel takes the node's health into account, and an optional grace timer holds back the
 * unsafe answer for a while. FakeClock supplies the time, so the timer limits are tested to the
 * millisecond. Set the reading, the flags and the clock before calling Safe(), because that call
 * is what moves the timer from one state to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "FakeClock.h"
#include "FakeLoopNode.h"
#include "KELChannel.h"
#include "KELInterlock.h"

namespace interlocktest_cpp {

namespace {

// A channel read as the model channels read theirs: the device-error check
// first, then the latest value, which the test sets.
class TestChannel : public KELChannel {
 public:
  explicit TestChannel(KELChannelDataType type) : KELChannel("watched", "wire"), type_(type) {}

  void ResolveDataTypeAndDirection() override { setDataType(type_); }
  bool SetValue(const KELChannelData&) override { return false; }
  KELChannelData GetRawUnits() override {
    KELChannelData data = KELChannel::GetRawUnits();
    // Works on the local copy, where a device error can replace the reading; the stored raw value
    // stays as the test set it.
    CheckDeviceErrorState(&data);
    return data;
  }

  void setDigital(bool bit) {
    // Type and value member are set together so that they match. The tests write the raw value
    // directly, as SetValue refuses everything.
    rawValue().type = KEL_ChannelDigital;
    rawValue().value.digital = bit;
  }
  void setAnalog(float value) {
    rawValue().type = KEL_ChannelAnalog;
    rawValue().value.analog = value;
  }

 private:
  KELChannelDataType type_;
};

// A node whose health the test sets; it never starts.
struct Hardware {
  Hardware() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds);
    ::close(fds[1]);
    // The node needs a descriptor to be built, but nothing is exchanged, so the other end is
    // closed at once. It starts out connected, and a test that wants a fault sets it.
    node = std::make_unique<fakeloop::FakeLoopNode>(fds[0]);
    node->setConnected(true);
  }
  std::unique_ptr<fakeloop::FakeLoopNode> node;
};

// The channel keeps a plain pointer to the node. Declaring hardware before channel builds the node
// first and destroys it last, so keep this order.
struct Watched {
  explicit Watched(KELChannelDataType type) : channel(type) {
    channel.SetKELHardware(hardware.node.get());
  }
  Hardware hardware;
  TestChannel channel;
};

}  // namespace

TEST(KELInterlock, DigitalComparesTheBitWithTheSafeValue) {
  Watched w(KEL_ChannelDigital);
  // An active interlock is safe only if the node is connected, there is no device error and the
  // bit equals activeValue, which is thus the safe value: with activeValue false, a bit of 0 is
  // safe. An inactive one is safe whatever the channel says.
  struct Case {
    const char* name;
    bool activeValue;
    bool bit;
    bool connected;
    bool deviceError;
    bool active;
    bool safe;
  } cases[] = {
      {"safe value 1, reads 1", true, true, true, false, true, true},
      {"safe value 1, reads 0", true, false, true, false, true, false},
      {"safe value 0, reads 0", false, false, true, false, true, true},
      {"safe value 0, reads 1", false, true, true, false, true, false},
      {"disconnected, bit right", true, true, false, false, true, false},
      {"disconnected, bit wrong", true, false, false, false, true, false},
      {"device error reading", true, true, true, true, true, false},
      {"inactive, bit wrong", true, false, true, false, false, true},
      {"inactive, disconnected", true, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    w.channel.setDigital(c.bit);
    w.hardware.node->setConnected(c.connected);
    w.hardware.node->setDeviceError(c.deviceError);
    // Built anew for each row and without a timer, so Safe() answers from the current reading
    // alone.
    KELInterlock interlock(c.activeValue, &w.channel);
    interlock.SetActive(c.active);
    EXPECT_EQ(interlock.Safe(), c.safe) << c.name;
    EXPECT_EQ(interlock.GetActiveValue(), c.activeValue ? 1u : 0u) << c.name;
  }
}

TEST(KELInterlock, ConstructorsAndChannelDefaults) {
  Watched w(KEL_ChannelDigital);
  w.channel.setDigital(true);
  // Built from a channel alone, the safe value is the set bit.
  KELInterlock fromChannel(&w.channel);
  EXPECT_EQ(fromChannel.GetActiveValue(), 1u);
  EXPECT_TRUE(fromChannel.GetActive());
  EXPECT_TRUE(fromChannel.Safe());
  w.channel.setDigital(false);
  EXPECT_FALSE(fromChannel.Safe());

  // Without a channel an active interlock cannot be evaluated: unsafe.
  KELInterlock noChannel;
  EXPECT_EQ(noChannel.GetActiveValue(), 1u);
  EXPECT_FALSE(noChannel.Safe());
  noChannel.SetActive(false);
  EXPECT_TRUE(noChannel.Safe());

  // From a channel alone, the analog form means safe below 0.0. Just the defaults are checked, as
  // this channel is digital.
  KELAnalogInterlock analog(&w.channel);
  EXPECT_TRUE(analog.GetSafeBelow());
  EXPECT_EQ(analog.GetThreshold(), 0.0f);
  EXPECT_EQ(analog.GetActiveValue(), 1u);
}

TEST(KELAnalogInterlock, ThresholdIsStrictAndInUserUnits) {
  Watched w(KEL_ChannelAnalog);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A reading equal to the threshold is unsafe in both directions; 5.0 is exact in a float, so
  // those rows do test equality. NaN compares false with both less and greater, so it is unsafe
  // either way.
  struct Case {
    const char* name;
    bool safeBelow;
    float raw;
    bool connected;
    bool safe;
  } cases[] = {
      {"below: 4.9", true, 4.9f, true, true},
      {"below: 5.0 equal", true, 5.0f, true, false},
      {"below: 5.1", true, 5.1f, true, false},
      {"above: 5.1", false, 5.1f, true, true},
      {"above: 5.0 equal", false, 5.0f, true, false},
      {"above: 4.9", false, 4.9f, true, false},
      {"below: disconnected", true, 4.9f, false, false},
      {"below: NaN", true, nan, true, false},
      {"above: NaN", false, nan, true, false},
  };
  for (const Case& c : cases) {
    w.channel.setAnalog(c.raw);
    w.hardware.node->setConnected(c.connected);
    KELAnalogInterlock interlock(c.safeBelow, 5.0f, &w.channel);
    EXPECT_EQ(interlock.Safe(), c.safe) << c.name;
  }

  // The comparison is made in user units: raw 2.4 scaled by 2 is 4.8.
  w.hardware.node->setConnected(true);
  w.channel.SetScaling(0.0f, 2.0f, 0.0f);
  w.channel.setAnalog(2.4f);
  // The raw 2.4 is below 4.5 and would pass; the scaled 4.8 does not, so a false answer shows that
  // user units are compared.
  KELAnalogInterlock scaled(true, 4.5f, &w.channel);
  EXPECT_FALSE(scaled.Safe());
  // Direction and limit change together: 4.8 is below 5.0 here, and above 4.5 after the next call.
  scaled.SetThreshold(true, 5.0f);
  EXPECT_TRUE(scaled.Safe());
  scaled.SetThreshold(false, 4.5f);
  EXPECT_TRUE(scaled.Safe());

  // A device error replaces the reading by a text: unsafe.
  w.hardware.node->setDeviceError(true);
  EXPECT_FALSE(scaled.Safe());
  scaled.SetActive(false);
  EXPECT_TRUE(scaled.Safe());
}

// The grace period on an injected clock: one table of readings and answers.
TEST(KELInterlock, GraceTimerStates) {
  FakeClock clock;
  clock.setMillis(1000000);
  Watched digital(KEL_ChannelDigital);
  Watched analog(KEL_ChannelAnalog);

  enum Kind { Digital, Analog };
  // advanceMs is applied before the reading is set and Safe() is called; answer and state are what
  // that call must leave.
  struct Step {
    const char* name;
    int64_t advanceMs;
    bool unsafeReading;
    bool active;
    bool answer;
    uint32_t state;
  };
  // The rows depend on each other, as the state carries over. With a period of 500, the elapsed
  // time runs 0, 300, 500 and 501, and only 501 trips, because the period must be exceeded. After
  // the reset, timing starts anew at the next unsafe reading: 499 is within the period, 501 trips.
  const Step steps[] = {
      {"safe", 0, false, true, true, KELInterlock::TimerIdle},
      {"first unsafe reading starts the grace period", 0, true, true, true,
       KELInterlock::TimerTiming},
      {"within the period", 300, true, true, true, KELInterlock::TimerTiming},
      {"exactly the period is not over", 200, true, true, true, KELInterlock::TimerTiming},
      {"just past the period trips", 1, true, true, false, KELInterlock::TimerTripped},
      {"tripped stays unsafe", 5000, true, true, false, KELInterlock::TimerTripped},
      {"one safe reading resets", 0, false, true, true, KELInterlock::TimerIdle},
      {"new grace period", 10, true, true, true, KELInterlock::TimerTiming},
      {"new period runs from its own start", 499, true, true, true, KELInterlock::TimerTiming},
      {"and trips again", 2, true, true, false, KELInterlock::TimerTripped},
  };
  for (Kind kind : {Digital, Analog}) {
    const char* kindName = kind == Digital ? "digital" : "analog";
    KELInterlock digitalInterlock(true, &digital.channel);
    KELAnalogInterlock analogInterlock(true, 5.0f, &analog.channel);
    // Both kinds are driven through the base class, so one table serves for the two.
    KELInterlock& interlock =
        kind == Digital ? digitalInterlock : static_cast<KELInterlock&>(analogInterlock);
    interlock.EnableInterlockTimer(true);
    interlock.SetInterlockTimer(500);
    for (const Step& s : steps) {
      clock.advanceMillis(s.advanceMs);
      digital.channel.setDigital(!s.unsafeReading);
      // 6.0 is unsafe and 4.0 safe against the limit of below 5.0.
      analog.channel.setAnalog(s.unsafeReading ? 6.0f : 4.0f);
      interlock.SetActive(s.active);
      EXPECT_EQ(interlock.Safe(), s.answer) << kindName << ": " << s.name;
      EXPECT_EQ(interlock.GetTimerState(), s.state) << kindName << ": " << s.name;
    }

    // Inactive: always safe; the analog check resets the state, the digital
    // one leaves it.
    interlock.SetActive(false);
    EXPECT_TRUE(interlock.Safe()) << kindName;
    EXPECT_EQ(interlock.GetTimerState(), kind == Digital ? uint32_t(KELInterlock::TimerTripped)
                                                         : uint32_t(KELInterlock::TimerIdle))
        << kindName;
  }

  // A disconnected channel trips after the grace period too.
  digital.channel.setDigital(true);
  // The bit equals the safe value, so the lost connection alone makes the reading unsafe.
  digital.hardware.node->setConnected(false);
  KELInterlock interlock(true, &digital.channel);
  interlock.EnableInterlockTimer(true);  // default period 2000 ms
  // This call starts the period. At exactly 2000 ms the answer is still safe, and one more
  // millisecond trips it.
  EXPECT_TRUE(interlock.Safe());
  clock.advanceMillis(2000);
  EXPECT_TRUE(interlock.Safe());
  clock.advanceMillis(1);
  EXPECT_FALSE(interlock.Safe());

  // Across the wrap of the 32-bit millisecond clock.
  digital.hardware.node->setConnected(true);
  digital.channel.setDigital(false);
  // 256 ms before the 32-bit count wraps. After 400 ms the count reads 144, and the unsigned
  // difference from the start is still 400, within the 500 ms; another 101 ms makes 501 and trips.
  clock.setMillis(0xFFFFFF00ull);
  KELInterlock wrapping(true, &digital.channel);
  wrapping.EnableInterlockTimer(true);
  wrapping.SetInterlockTimer(500);
  EXPECT_TRUE(wrapping.Safe());
  clock.advanceMillis(400);  // past the wrap
  EXPECT_TRUE(wrapping.Safe());
  clock.advanceMillis(101);
  EXPECT_FALSE(wrapping.Safe());

  // With the timer disabled the state machine is not used at all.
  EXPECT_FALSE(KELInterlock().ProcessInterlockState(false));
  // The argument comes back unchanged: false gave false above, true gives true here.
  EXPECT_TRUE(KELInterlock().ProcessInterlockState(true));
}

TEST(KELInterlock, CopiesOwnTheirTimerAndElement) {
  FakeClock clock;
  clock.setMillis(5000);
  Watched w(KEL_ChannelAnalog);
  w.channel.setAnalog(9.0f);  // unsafe below 5
  // Held by pointer so that it can be destroyed while its copies are still in use.
  auto original = std::make_unique<KELAnalogInterlock>(true, 5.0f, &w.channel);
  original->EnableInterlockTimer(true);
  original->SetInterlockTimer(100);
  XMLNode element = XMLNode::parseString("<interlock name=\"door\" threshold=\"5\"/>");
  original->SetXMLRepresentation(element);
  EXPECT_TRUE(original->Safe());  // grace period starts

  KELAnalogInterlock copy(*original);
  // Starts with a different direction, threshold and channel, so the checks below can pass only if
  // the assignment replaced them.
  KELAnalogInterlock assigned(false, 1.0f, nullptr);
  assigned = *original;
  EXPECT_EQ(copy.GetThreshold(), 5.0f);
  EXPECT_TRUE(assigned.GetSafeBelow());
  EXPECT_EQ(assigned.GetChannel(), &w.channel);

  // The copies carry the state and the element, but not the same objects.
  original->SetInterlockTimer(10000);
  original->GetXMLRepresentation().updateAttribute("7", "threshold");
  original.reset();
  // The copies took over the period already running since 5000, so at 5101 their 100 ms are
  // exceeded, though Safe() was never called on them before.
  clock.advanceMillis(101);
  EXPECT_FALSE(copy.Safe());  // its own timer kept the 100 ms period
  EXPECT_FALSE(assigned.Safe());
  EXPECT_STREQ(copy.GetXMLRepresentation().getAttribute("name"), "door");
  EXPECT_STREQ(copy.GetXMLRepresentation().getAttribute("threshold"), "5");
  EXPECT_STREQ(assigned.GetXMLRepresentation().getAttribute("threshold"), "5");

  // Get hands out the stored element itself; Set replaces it.
  XMLNode stored = copy.GetXMLRepresentation();
  // XMLNode is a handle to shared data, so changing this local variable changes the element held
  // in copy.
  stored.updateAttribute("8", "threshold");
  EXPECT_STREQ(copy.GetXMLRepresentation().getAttribute("threshold"), "8");
  copy.SetXMLRepresentation(XMLNode());
  EXPECT_TRUE(copy.GetXMLRepresentation().isEmpty());

  // An interlock that was never given an element must also be copyable, and the copy's element is
  // empty.
  KELInterlock plain;
  KELInterlock plainCopy(plain);
  EXPECT_TRUE(plainCopy.GetXMLRepresentation().isEmpty());
}

}  // namespace interlocktest_cpp
