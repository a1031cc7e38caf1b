/*
 * Pins down how one channel behaves: a write stores the set point and goes to the service
 * handlers, an update stores the value and goes to the client handlers, and the two stay apart
 * unless a service handler echoes the write back. Handlers here append what they read from the
 * channel to a log, and the tests compare that log line by line, so the order of the calls is
 * checked along with their content. The tests with two threads force the overlap they need with
 * flags under a condition variable, not with sleeps. The test of the refusal lines installs a log
 * hook and must take it out again at its end.
 */
#include "core/PropertyChannel.h"

#include <gtest/gtest.h>
#include "CapturedOutput.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "LogLines.h"
#include "core/interpreterlog.h"

namespace kelchannelx5test_cpp {

using VantorDDS::PropertyValue;
typedef KELChannelX5<PropertyValue> Channel;

namespace {

// Compared as whole texts with what the channel throws, so a change of wording there must be made
// here too.
const char* kType = "Error - channel object is not the correct type";
const char* kDirection = "Error - channel object is not the correct direction";

// Turns a throw into a text that can be compared. Only a std::string is caught, which is what the
// channel and the handlers here throw; an exception of another type passes through and fails the
// test. The marker for no throw is itself an expected result in the table of checks below.
std::string thrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::string& e) {
    return e;
  }
  return "<nothing thrown>";
}

// Handlers that append "<name>:<what they saw>" to a shared log.
struct Log {
  // Shared by several handlers so that their calls appear in one sequence. It has no lock: two
  // threads must not append at the same time, and the tests whose handlers run on two threads at
  // once keep lists of their own.
  std::vector<std::string> lines;
};

// Reads the member that belongs to the kind held, since reading another one throws. A float is
// printed with six decimals, so 1.0 becomes "1.000000" in the expected lines.
std::string describe(const PropertyValue& v) {
  switch (v._d()) {
    case 0:
      return "none";
    case '1':
      return v.booleanValue() ? "true" : "false";
    case '6':
      return std::to_string(v.floatValue());
    case '7':
      return std::to_string(v.intValue());
    case 'A':
      return v.stringValue();
    default:
      return std::string("kind ") + v._d();
  }
}

// Writes its line before it runs the hook, so the line is there even when the hook throws, and it
// precedes the lines of any nested call the hook makes. The log is held by reference and must
// outlive the handler.
struct RecordingService : KELServiceHandler<Channel> {
  RecordingService(Log& log, std::string name) : log(log), name(std::move(name)) {}
  void serviceSet(Channel& ch) override {
    log.lines.push_back(name + ":set " + describe(ch.setPoint()));
    if (onSet) onSet(ch);
  }
  Log& log;
  std::string name;
  // May stay empty: the handler then only records.
  std::function<void(Channel&)> onSet;
};

// The counterpart for updates and changes of the error flag. It reads the channel at the time it
// is told, not a value passed along, so a line shows the channel's state at that moment.
struct RecordingClient : KELClientHandler<Channel> {
  RecordingClient(Log& log, std::string name) : log(log), name(std::move(name)) {}
  void clientUpdate(Channel& ch) override {
    log.lines.push_back(name + ":update " + describe(ch.value()));
    if (onUpdate) onUpdate(ch);
  }
  void clientErrorChange(Channel& ch) override {
    log.lines.push_back(name + (ch.error() ? ":error set" : ":error cleared"));
  }
  Log& log;
  std::string name;
  std::function<void(Channel&)> onUpdate;
};

typedef std::vector<std::string> Lines;

// One copy for each thread, false until a thread sets its own. It lets a handler tell which thread
// it runs on without a lock.
thread_local bool onUpdaterThread = false;

}  // namespace

// One row for each call, with the exact text thrown. Where both type and direction are wrong, as
// for setIntValue on an analog input, the expected text is the one about the type, so the order of
// the two checks is fixed here as well.
TEST(KELChannelX5, TypeAndDirectionChecksOfWritesAndReads) {
  struct Case {
    const char* what;
    KELChannelDataType type;
    KELChannelDataDirection direction;
    std::function<void(Channel&)> op;
    const char* expected;
  } cases[] = {
      {"setValue on in", KEL_ChannelVariant, KEL_ChannelIn,
       [](Channel& c) { c.setValue(PropertyValue()); }, kDirection},
      {"setValue float on digital out", KEL_ChannelDigital, KEL_ChannelOut,
       [](Channel& c) {
         // setValue takes a value of any kind on a digital output: unlike the typed setters it is
         // held to the direction alone, so this float is expected to pass.
         PropertyValue v;
         v.floatValue(2.f);
         c.setValue(v);
       },
       "<nothing thrown>"},
      {"setBooleanValue on analog out", KEL_ChannelAnalog, KEL_ChannelOut,
       [](Channel& c) { c.setBooleanValue(true); }, kType},
      {"setBooleanValue on digital in", KEL_ChannelDigital, KEL_ChannelIn,
       [](Channel& c) { c.setBooleanValue(true); }, kDirection},
      {"setIntValue on analog in", KEL_ChannelAnalog, KEL_ChannelIn,
       [](Channel& c) { c.setIntValue(1); }, kType},
      {"setStringValue on string out", KEL_ChannelString, KEL_ChannelOut,
       [](Channel& c) { c.setStringValue("on"); }, "<nothing thrown>"},
      {"setFloatValue on integer out", KEL_ChannelInteger, KEL_ChannelOut,
       [](Channel& c) { c.setFloatValue(1.f); }, kType},
      {"setFloatValue on analog in", KEL_ChannelAnalog, KEL_ChannelIn,
       [](Channel& c) { c.setFloatValue(1.f); }, kDirection},
      {"floatValue on digital", KEL_ChannelDigital, KEL_ChannelIn,
       [](Channel& c) { c.floatValue(); }, kType},
      {"stringValue on variant", KEL_ChannelVariant, KEL_ChannelIn,
       [](Channel& c) { c.stringValue(); }, kType},
      {"setPoint on in", KEL_ChannelAnalog, KEL_ChannelIn, [](Channel& c) { c.setPoint(); },
       kDirection},
      {"booleanValue before any update", KEL_ChannelDigital, KEL_ChannelIn,
       [](Channel& c) { c.booleanValue(); }, "Error - channel ch has no value yet"},
      {"intValue of a float update", KEL_ChannelInteger, KEL_ChannelIn,
       [](Channel& c) {
         // The update itself takes a float on an integer channel; the mismatch shows only when the
         // value is read as an integer.
         c.update(1.5f);
         c.intValue();
       },
       "Error - PropertyValue holds kind '6', not kind '7' (intValue)"},
  };
  for (const auto& c : cases) {
    // A new log, handler and channel for each row, so no row sees a value or a line left by the
    // one before.
    Log log;
    RecordingService service(log, "s");
    Channel ch("ch", c.type, c.direction);
    ch.addServiceHandler(&service);
    EXPECT_EQ(thrownBy([&] { c.op(ch); }), c.expected) << c.what;
    // Rows that throw nothing are left out, because their write is meant to reach the handler and
    // leave a line.
    if (std::string(c.expected) != "<nothing thrown>") {
      EXPECT_TRUE(log.lines.empty()) << c.what << ": a refused write reached a service handler";
    }
  }
}

TEST(KELChannelX5, TypedWritesStoreTheirKindAndReachServiceHandlers) {
  Log log;
  RecordingService service(log, "s");
  Channel digital("d", KEL_ChannelDigital, KEL_ChannelOut);
  Channel integer("i", KEL_ChannelInteger, KEL_ChannelOut);
  Channel text("t", KEL_ChannelString, KEL_ChannelOut);
  for (Channel* c : {&digital, &integer, &text}) c->addServiceHandler(&service);
  EXPECT_EQ(digital.setPoint()._d(), 0) << "no kind before the first write";
  digital.setBooleanValue(true);
  integer.setIntValue(-7);
  text.setStringValue("hello");
  // Three channels share one handler, so the log shows the writes in the order they were made.
  EXPECT_EQ(log.lines, (Lines{"s:set true", "s:set -7", "s:set hello"}));
  EXPECT_EQ(digital.setPoint()._d(), '1');
  EXPECT_EQ(integer.setPoint().intValue(), -7);
  EXPECT_STREQ(text.setPoint().stringValue(), "hello");
  EXPECT_EQ(text.value()._d(), 0) << "a client write is not the current value";
  // One character past the bound. The check comes before the set point is stored, which is why
  // "hello" is still there afterwards.
  EXPECT_EQ(thrownBy([&] { text.setStringValue(std::string(2049, 'x')); }),
            "Error - string length 2049 exceeds its bound of 2048");
  EXPECT_STREQ(text.setPoint().stringValue(), "hello");

  digital.update(false);
  integer.update(42);
  text.update("literal");  // a text, not a bool
  EXPECT_FALSE(digital.booleanValue());
  EXPECT_EQ(integer.intValue(), 42);
  EXPECT_EQ(text.stringValue(), "literal");
}

TEST(KELChannelX5, LinearScalingAndLimits) {
  Log log;
  RecordingService service(log, "s");
  Channel ch("bias", "analog_out_bias", "em1", "K93", "V", KEL_ChannelAnalog, KEL_ChannelOut);
  ch.addServiceHandler(&service);
  ch.scaleB(2.f);
  ch.scaleC(1.f);
  ch.update(3.f);
  // Reading applies scaleB and then scaleC: 3 * 2 + 1 = 7.
  EXPECT_EQ(ch.floatValue(), 7.f);
  EXPECT_EQ(ch.value().floatValue(), 3.f) << "value() is raw";

  // Writing goes the other way, (7 - 1) / 2 = 3, so the set point and the service handler get the
  // raw 3 while the caller deals in scaled values.
  KEL_Return ok = ch.setFloatValue(7.f);
  EXPECT_EQ(ok.Status, None);
  EXPECT_EQ(ch.setPoint().floatValue(), 3.f);
  EXPECT_EQ(log.lines, (Lines{"s:set " + std::to_string(3.f)}));

  ch.limitHigh(10.f);
  ch.limitLow(-10.f);
  // Whatever the refused writes print until the capture ends is dropped, as the result of
  // capturedStdout is not used.
  testsupport::captureStdout();
  // The limits are held against the scaled value: 11 is refused although its raw value, (11 - 1) /
  // 2 = 5, lies within them. NaN needs its own case because it compares false with both limits, so
  // a check written only as "above high or below low" would let it through.
  for (float bad : {11.f, -10.5f, std::numeric_limits<float>::quiet_NaN(),
                    std::numeric_limits<float>::infinity()}) {
    KEL_Return r = ch.setFloatValue(bad);
    EXPECT_EQ(r.Status, 13) << bad;
    EXPECT_EQ(r.Message, "Data outside of soft limits") << bad;
  }
  testsupport::capturedStdout();
  // The one line is that of the accepted write of 7 further up.
  EXPECT_EQ(log.lines.size(), 1u) << "a refused write reached a service handler";
  EXPECT_EQ(ch.setPoint().floatValue(), 3.f) << "a refused write changed the set point";
  EXPECT_EQ(ch.setFloatValue(10.f).Status, None) << "a value equal to a limit passes";
}

TEST(KELChannelX5, LogScaledWriteReadsBackAsWritten) {
  Channel ch("gain", KEL_ChannelAnalog, KEL_ChannelOut);
  struct Probe : KELServiceHandler<Channel> {
    // Without this echo a write would change only the set point, and floatValue would go on
    // returning the last update.
    void serviceSet(Channel& c) override { c.update(c.setPoint()); }  // the device echoes
  } echo;
  ch.addServiceHandler(&echo);
  ch.scaleB(2.f);
  ch.scaleC(1.f);
  ch.scaleLog(true);
  ch.update(0.f);
  // With the log scale the linear result is an exponent of ten: 0 * 2 + 1 = 1, and 10 to the power
  // 1 is 10.
  EXPECT_EQ(ch.floatValue(), 10.f);
  ASSERT_EQ(ch.setFloatValue(10.f).Status, None);
  EXPECT_EQ(ch.setPoint().floatValue(), 0.f) << "the raw set point of 10 is 0";
  // Values over many decades. For 1000 the raw value is (3 - 1) / 2 = 1, which reads back as 10 to
  // the power 3.
  for (float x : {10.f, 1000.f, 0.001f, 3.7e-9f, 42.5f}) {
    ASSERT_EQ(ch.setFloatValue(x).Status, None) << x;
    // The tolerance is relative, since an absolute one that suits 1000 would say nothing about
    // 3.7e-9. Some error is unavoidable, as the value passes through a float logarithm and back.
    EXPECT_NEAR(ch.floatValue(), x, x * 4e-6f) << x;
  }
  // Zero has no logarithm, so there is no raw value to store and the write comes back with an
  // error status instead of a throw.
  KEL_Return r = ch.setFloatValue(0.f);
  EXPECT_EQ(r.Status, -224);
  EXPECT_EQ(r.Message, "Illegal parameter value");
}

TEST(KELChannelX5, HandlersAreToldInRegistrationOrder) {
  Log log;
  RecordingClient a(log, "a"), b(log, "b");
  Channel ch("c", KEL_ChannelInteger, KEL_ChannelIn);
  ch.update(1);  // nobody to tell
  EXPECT_EQ(ch.intValue(), 1);
  ch.addClientHandler(&a);
  ch.addClientHandler(&b);
  // A handler added twice is kept twice and told twice, in both of its places; nothing filters
  // duplicates.
  ch.addClientHandler(&a);
  ch.update(2);
  EXPECT_EQ(log.lines, (Lines{"a:update 2", "b:update 2", "a:update 2"}));
  log.lines.clear();
  ch.removeClientHandler(&a);  // the first entry only
  ch.update(3);
  EXPECT_EQ(log.lines, (Lines{"b:update 3", "a:update 3"}));
  log.lines.clear();
  RecordingClient never(log, "never");
  ch.removeClientHandler(&never);  // absent: nothing happens
  ch.removeClientHandler(&a);
  ch.removeClientHandler(&b);
  ch.update(4);
  EXPECT_TRUE(log.lines.empty());

  RecordingService s1(log, "s1"), s2(log, "s2");
  Channel out("o", KEL_ChannelVariant, KEL_ChannelOut);
  out.addServiceHandler(&s1);
  out.addServiceHandler(&s2);
  PropertyValue v;
  v.intValue(5);
  out.setValue(v);
  EXPECT_EQ(log.lines, (Lines{"s1:set 5", "s2:set 5"}));
  log.lines.clear();
  // A write with nobody to hear it is still accepted, and the set point remains readable.
  out.removeServiceHandlers();
  out.setValue(v);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(out.setPoint().intValue(), 5);
}

TEST(KELChannelX5, AThrowingHandlerStopsTheLoopAndReachesTheCaller) {
  Log log;
  RecordingService s1(log, "s1"), s2(log, "s2"), s3(log, "s3");
  // The throw ends the loop at s2, so s3 gets no line, and the exception reaches the caller of the
  // write unchanged.
  s2.onSet = [](Channel&) { throw std::string("device refused"); };
  Channel out("o", KEL_ChannelDigital, KEL_ChannelOut);
  for (auto* s : {&s1, &s2, &s3}) out.addServiceHandler(s);
  EXPECT_EQ(thrownBy([&] { out.setBooleanValue(true); }), "device refused");
  EXPECT_EQ(log.lines, (Lines{"s1:set true", "s2:set true"}));
  out.removeServiceHandlers();  // the mutex was released
  // Only s3 is registered again, so the throwing s2 cannot end this write too.
  out.addServiceHandler(&s3);
  out.setBooleanValue(false);
  EXPECT_EQ(log.lines.back(), "s3:set false");

  log.lines.clear();
  RecordingClient c1(log, "c1"), c2(log, "c2");
  c1.onUpdate = [](Channel&) { throw std::string("client failed"); };
  out.addClientHandler(&c1);
  out.addClientHandler(&c2);
  EXPECT_EQ(thrownBy([&] { out.update(true); }), "client failed");
  EXPECT_EQ(log.lines, (Lines{"c1:update true"}));
  EXPECT_TRUE(out.booleanValue()) << "the value is stored before the handlers are told";
}

// A handler that cannot apply a write refuses it: every kind of write reports
// it, all handlers are still told, and the verdict belongs to that write alone
// (the next one, a nested one, another thread's).
TEST(KELChannelX5, AWriteAHandlerRefusedReportsItselfNotTaken) {
  Log log;
  RecordingService taker(log, "taker"), refuser(log, "refuser"), last(log, "last");
  bool refuse = true;
  // Unlike a throw, a refusal lets the loop go on to the next handler. The flag is captured by
  // reference, so the test can switch the refusal on and off without touching the registrations.
  refuser.onSet = [&](Channel&) {
    if (refuse) KELWriteVerdict::refuse();
  };
  Channel digital("d", KEL_ChannelDigital, KEL_ChannelOut);
  Channel analog("a", KEL_ChannelAnalog, KEL_ChannelOut);
  Channel integer("i", KEL_ChannelInteger, KEL_ChannelOut);
  Channel text("t", KEL_ChannelString, KEL_ChannelOut);
  Channel variant("v", KEL_ChannelVariant, KEL_ChannelOut);
  for (Channel* c : {&digital, &analog, &integer, &text, &variant})
    for (auto* s : {&taker, &refuser, &last}) c->addServiceHandler(s);
  PropertyValue seven;
  seven.intValue(7);
  struct row {
    const char* name;
    std::function<bool()> write;
  };
  // Brings the five ways of writing to one form: setFloatValue answers with a status where the
  // others answer with a bool.
  const std::vector<row> writes = {
      {"boolean", [&] { return digital.setBooleanValue(true); }},
      {"float", [&] { return analog.setFloatValue(1.5f).Status == None; }},
      {"integer", [&] { return integer.setIntValue(3); }},
      {"string", [&] { return text.setStringValue("x"); }},
      {"value", [&] { return variant.setValue(seven); }},
  };
  for (const row& r : writes) {
    SCOPED_TRACE(r.name);
    refuse = true;
    log.lines.clear();
    EXPECT_FALSE(r.write());
    EXPECT_EQ(log.lines.size(), 3u) << "handlers after the refusing one are still told";
    refuse = false;
    // The same channels and handlers as in the refused write just before, so a verdict that was
    // not reset would show here.
    EXPECT_TRUE(r.write()) << "a refusal does not outlive its write";
  }
  refuse = true;
  const KEL_Return refused = analog.setFloatValue(2.0f);
  EXPECT_EQ(refused.Status, KEL_NotHandled);
  EXPECT_EQ(refused.Message, "Write refused");
  analog.limitHigh(10.0f);
  log.lines.clear();
  // The refuser is still switched on, so the status shows which check came first: 11 is over the
  // limit of 10 and no handler is asked.
  EXPECT_EQ(analog.setFloatValue(11.0f).Status, KEL_OutOfLimits) << "the limits answer first";
  EXPECT_TRUE(log.lines.empty());

  // A handler that writes another channel hears that write's verdict; its
  // own write stays taken unless it passes the refusal on.
  Channel outer("outer", KEL_ChannelDigital, KEL_ChannelOut);
  RecordingService forwarder(log, "forwarder");
  bool innerTaken = true, passOn = false;
  forwarder.onSet = [&](Channel& c) {
    // Runs inside the outer write, on the same thread. The integer channel still has the refuser,
    // so this inner write is refused while the outer one is still open; the verdict of the outer
    // write must be kept apart from it.
    innerTaken = integer.setIntValue(c.setPoint().booleanValue() ? 1 : 0);
    if (passOn && !innerTaken) KELWriteVerdict::refuse();
  };
  outer.addServiceHandler(&forwarder);
  EXPECT_TRUE(outer.setBooleanValue(true));
  EXPECT_FALSE(innerTaken);
  passOn = true;
  EXPECT_FALSE(outer.setBooleanValue(true));

  // Outside a write a refusal reaches nothing; another thread's write keeps
  // its own verdict.
  KELWriteVerdict::refuse();
  refuse = false;
  bool otherTaken = false;
  // The refusal just above was made on the test's own thread and must not show in this write. The
  // result is read after the join, so it needs no lock.
  std::thread other([&] { otherTaken = digital.setBooleanValue(false); });
  other.join();
  EXPECT_TRUE(otherTaken);
}

// A refused write is one line of the log, whoever refused it: the channel,
// the value written and why. A write a handler makes inside another write
// is told in that write's line, or alone when the outer write was taken.
TEST(KELChannelX5, ARefusedWriteIsOneLineNamingTheChannelTheValueAndWhy) {
  // Lines go only to the hook, where the test reads them.
  interpreter_X5::INTERPRETER_LOG_CONFIG(4, "interpreter.log");
  // The hook is global and stays in place until it is replaced, so the test has to end with the
  // reset at its bottom; an early return between the two would leave it set for later tests.
  interpreter_X5::setEngineLogHook(&testsupport::LogLines::hook);
  Log log;
  Channel inner("inner", KEL_ChannelInteger, KEL_ChannelOut);
  RecordingService innerDevice(log, "inner");
  innerDevice.onSet = [](Channel&) { KELWriteVerdict::refuse("inner said no"); };
  inner.addServiceHandler(&innerDevice);
  std::vector<std::string> reasons;  // what the outer handlers refuse with, in turn
  // Set anew for each row, like the reasons; the handlers below see the change because they hold
  // both by reference.
  bool forward = false;
  RecordingService first(log, "first"), second(log, "second");
  first.onSet = [&](Channel& c) {
    // The result is ignored on purpose: a refusal by the inner channel counts for the outer write
    // only if this handler then refuses as well.
    if (forward) inner.setIntValue(c.setPoint().intValue());
    // No entry means no refusal, while an empty text is a refusal without a reason. The two must
    // stay distinct, as the rows expect a different result for them.
    if (!reasons.empty()) KELWriteVerdict::refuse(reasons[0]);
  };
  second.onSet = [&](Channel&) {
    // Takes part only in the row with two reasons, where both are expected in one line, joined as
    // "one; two".
    if (reasons.size() > 1) KELWriteVerdict::refuse(reasons[1]);
  };
  Channel outer("outer", KEL_ChannelInteger, KEL_ChannelOut);
  outer.addServiceHandler(&first);
  outer.addServiceHandler(&second);
  const struct {
    const char* label;
    std::vector<std::string> reasons;
    bool forward;
    std::vector<std::string> lines;
  } rows[] = {
      {"taken", {}, false, {}},
      {"one reason",
       {"device said no"},
       false,
       {"Write refused - channel: outer - value: 4 - device said no"}},
      {"no reason given",
       {""},
       false,
       {"Write refused - channel: outer - value: 4 - Write refused"}},
      {"two handlers",
       {"one", "two"},
       false,
       {"Write refused - channel: outer - value: 4 - one; two"}},
      {"inner refusal passed on with a reason",
       {"forwarded"},
       true,
       {"Write refused - channel: outer - value: 4 - forwarded (channel: inner - value: 4 - inner "
        "said no)"}},
      {"inner refusal passed on bare",
       {""},
       true,
       {"Write refused - channel: outer - value: 4 - channel: inner - value: 4 - inner said no"}},
      {"inner refusal not passed on",
       {},
       true,
       {"Write refused - channel: inner - value: 4 - inner said no"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    reasons = r.reasons;
    forward = r.forward;
    testsupport::LogLines::clear();
    // The outer write counts as taken just when no outer handler refused. In the last row it is
    // taken although the inner write was refused and left a line of its own.
    EXPECT_EQ(outer.setIntValue(4), r.reasons.empty());
    EXPECT_EQ(testsupport::LogLines::all(), r.lines);
  }
  // The limits' refusal and a float's value; a text's, quoted.
  Channel analog("a", KEL_ChannelAnalog, KEL_ChannelOut);
  analog.limitHigh(10.0f);
  Channel text("t", KEL_ChannelString, KEL_ChannelOut);
  RecordingService refuser(log, "refuser");
  refuser.onSet = [](Channel&) { KELWriteVerdict::refuse("no"); };
  text.addServiceHandler(&refuser);
  testsupport::LogLines::clear();
  // This channel has no handlers at all, so the line comes from the check of the limits: 12.5 is
  // over 10.
  EXPECT_EQ(analog.setFloatValue(12.5f).Status, KEL_OutOfLimits);
  EXPECT_FALSE(text.setStringValue("x y"));
  EXPECT_EQ(testsupport::LogLines::all(),
            (std::vector<std::string>{
                "Write refused - channel: a - value: 12.5 - Data outside of soft limits",
                "Write refused - channel: t - value: \"x y\" - no"}));
  interpreter_X5::setEngineLogHook(nullptr);
}

TEST(KELChannelX5, HandlersMayCallBackIntoTheChannelOnTheirThread) {
  Log log;
  Channel ch("mem", KEL_ChannelVariant, KEL_ChannelOut);
  RecordingService echo(log, "echo");
  echo.onSet = [](Channel& c) { c.update(c.setPoint()); };
  RecordingClient client(log, "client");
  // Stops the recursion. The first update finds 1 and writes back; that write is echoed as a
  // second update, which finds 0 and only records. Without the count, write and echo would call
  // each other without end.
  int writesLeft = 1;
  client.onUpdate = [&](Channel& c) {
    if (writesLeft-- > 0) {
      PropertyValue v;
      v.stringValue("from client");
      c.setValue(v);
    }
  };
  ch.addServiceHandler(&echo);
  ch.addClientHandler(&client);
  PropertyValue v;
  v.intValue(1);
  // All three lines are written inside this one call: the client handler writes, the service
  // handler echoes, and the client handler is entered again before its first call has returned. A
  // lock that the same thread could not take twice would hang here.
  ch.update(v);
  EXPECT_EQ(log.lines,
            (Lines{"client:update 1", "echo:set from client", "client:update from client"}));
}

// A service handler that echoes the write as an update, on one thread, while a
// client handler on another thread writes the channel: the two handler lists
// are entered in opposite orders.
TEST(KELChannelX5, EchoingWriteAndWritingClientDoNotDeadlock) {
  Channel ch("mem", KEL_ChannelVariant, KEL_ChannelOut);
  std::mutex m;
  std::condition_variable cv;
  bool writerInService = false, updaterInClient = false;
  auto waitFor = [&](bool& flag) {
    std::unique_lock<std::mutex> lock(m);
    // The flag is tested under the lock, so a flag raised before the wait began is not missed.
    cv.wait(lock, [&] { return flag; });
  };
  auto raise = [&](bool& flag) {
    std::lock_guard<std::mutex> lock(m);
    flag = true;
    cv.notify_all();
  };

  std::vector<std::string> clientSaw;
  std::mutex sawLock;
  struct Echo : KELServiceHandler<Channel> {
    std::function<void(Channel&)> f;
    void serviceSet(Channel& c) override { f(c); }
  } echo;
  struct Client : KELClientHandler<Channel> {
    std::function<void(Channel&)> f;
    void clientUpdate(Channel& c) override { f(c); }
  } client;
  // On the writer's thread the echo waits until the other thread is inside the client handler, so
  // its update comes while the client list is in use. On the updater's thread it runs nested in
  // the client handler's write and echoes straight away.
  echo.f = [&](Channel& c) {
    if (!onUpdaterThread) {
      raise(writerInService);
      waitFor(updaterInClient);
    }
    c.update(c.setPoint());
  };
  client.f = [&](Channel& c) {
    std::string seen = describe(c.value());
    {
      std::lock_guard<std::mutex> lock(sawLock);
      clientSaw.push_back(seen);
    }
    // The writer cannot update before updaterInClient is raised, so the updater's first
    // notification surely reads its own text and the two threads do meet. The client handler then
    // writes while the writer is inside the service handler, which is the opposite order of entry.
    if (seen == "from updater") {
      raise(updaterInClient);
      waitFor(writerInService);
      PropertyValue v;
      v.stringValue("from client handler");
      c.setValue(v);
    }
  };
  ch.addServiceHandler(&echo);
  ch.addClientHandler(&client);

  std::thread writer([&] {
    PropertyValue v;
    v.stringValue("from writer");
    ch.setValue(v);
  });
  std::thread updater([&] {
    // Set before the update, because the handlers run on this thread within that call.
    onUpdaterThread = true;
    PropertyValue v;
    v.stringValue("from updater");
    ch.update(v);
  });
  writer.join();
  updater.join();
  // Three updates (the updater's and two echoes), each told to the client once.
  std::sort(clientSaw.begin(), clientSaw.end());
  ASSERT_EQ(clientSaw.size(), 3u);
  // In sorted order "from writer" would come after "from updater", so this also shows that the
  // client never read it. The writer's echo is told after the updater's client handler is done,
  // and by then the value is already the one that handler wrote.
  EXPECT_EQ(clientSaw[2], "from updater");
}

// Sources restate their state every cycle; clients hear of each change once.
TEST(KELChannelX5, AChangeOfTheErrorFlagIsToldOnceWhateverSetsIt) {
  Log log;
  Channel ch("c", KEL_ChannelAnalog, KEL_ChannelOut);
  RecordingClient client(log, "client");
  ch.addClientHandler(&client);
  // The flag starts out clear, so this is no change and leaves no line.
  ch.error(false);
  ch.error(true);
  ch.error(true);
  // An update in between does not clear the flag: the later error(false) is still told as a
  // change.
  ch.update(1.0f);
  ch.error(false);
  ch.error(false);
  // 30 %: three steps in error, then seven clear.
  ch.simulatePercentError(30);
  // One full round of ten steps. The flag changes twice in it, so ten calls give just two lines.
  for (int i = 0; i < 10; ++i) ch.processSimulatedError();
  EXPECT_EQ(log.lines, (Lines{"client:error set", "client:update 1.000000", "client:error cleared",
                              "client:error set", "client:error cleared"}));
}

// A service handler that sets the flag while another thread is inside a
// client handler does not wait for it: the change is told once the write's
// service loop has ended, as a deferred update is.
TEST(KELChannelX5, AnErrorChangeInsideTheServiceLoopIsToldAfterIt) {
  Channel ch("c", KEL_ChannelVariant, KEL_ChannelOut);
  std::mutex m;
  std::condition_variable cv;
  bool inClient = false, flagSet = false;
  std::vector<std::string> told;
  struct Service : KELServiceHandler<Channel> {
    std::function<void(Channel&)> f;
    void serviceSet(Channel& c) override { f(c); }
  } service;
  struct Client : KELClientHandler<Channel> {
    std::function<void(Channel&)> update, errorChange;
    void clientUpdate(Channel& c) override { update(c); }
    void clientErrorChange(Channel& c) override { errorChange(c); }
  } client;
  // Keeps the updater's thread inside the client handler until the service handler has set the
  // flag. If setting the flag waited for the client handlers to finish, neither thread could go on
  // and the test would hang.
  client.update = [&](Channel&) {
    std::unique_lock<std::mutex> lock(m);
    inClient = true;
    cv.notify_all();
    cv.wait(lock, [&] { return flagSet; });
  };
  client.errorChange = [&](Channel& c) {
    std::lock_guard<std::mutex> lock(m);
    told.push_back(c.error() ? "set" : "cleared");
  };
  service.f = [&](Channel& c) {
    {
      // The block ends the lock before error(true) is called. errorChange takes the same mutex,
      // and so does the waiting client handler when it wakes, so holding it across the call could
      // block the test itself.
      std::unique_lock<std::mutex> lock(m);
      cv.wait(lock, [&] { return inClient; });
    }
    c.error(true);
    std::lock_guard<std::mutex> lock(m);
    flagSet = true;
    cv.notify_all();
  };
  ch.addServiceHandler(&service);
  ch.addClientHandler(&client);
  // Either thread may come first, since the service handler waits for the client handler to be
  // entered. The value is empty because nobody reads it.
  std::thread updater([&] { ch.update(PropertyValue()); });
  PropertyValue v;
  v.intValue(1);
  ch.setValue(v);
  updater.join();
  std::lock_guard<std::mutex> lock(m);
  // Exactly one entry: a lost change would leave the list empty, a change told twice would give
  // two.
  EXPECT_EQ(told, std::vector<std::string>{"set"});
}

// A write of a channel in error tells clients what its handlers changed on
// its thread once they are done: the value it left with the flag it left,
// in one update, then the flag's change (already read). A client never
// reads the value of before without the error, nor the new one with it.
TEST(KELChannelX5, AWriteOfAChannelInErrorTellsItsValueAndFlagOnceItsHandlersAreDone) {
  const auto echo = [](Channel& c) { c.update(c.setPoint()); };
  const auto clear = [](Channel& c) { c.error(false); };
  // Each row runs its steps in one service handler, followed by a second handler that only logs.
  // The place of "next handler" in the expected lines shows whether the client was told during the
  // loop or after it.
  const struct {
    const char* name;
    bool inError;
    std::vector<std::function<void(Channel&)>> steps;
    bool throws;
    Lines told;
  } cases[] = {
      {"the echo, then the end of the error",
       true,
       {echo, clear},
       false,
       {"next handler", "update 2 ok", "error cleared"}},
      {"the end of the error, then the echo",
       true,
       {clear, echo},
       false,
       {"next handler", "update 2 ok", "error cleared"}},
      {"the value with the end of the error",
       true,
       {[](Channel& c) { c.update(c.setPoint(), false); }},
       false,
       {"next handler", "update 2 ok", "error cleared"}},
      {"an echo alone: still in error", true, {echo}, false, {"next handler", "update 2 error"}},
      {"a handler throws after both", true, {echo, clear}, true, {"update 2 ok", "error cleared"}},
      {"not in error: the echo at once", false, {echo}, false, {"update 2 ok", "next handler"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    Channel ch("c", KEL_ChannelVariant, KEL_ChannelOut);
    PropertyValue before;
    before.intValue(1);
    ch.update(before);
    // Value and flag are set before the client is registered, so neither leaves a line and the log
    // starts with the write.
    ch.error(c.inError);
    struct Service : KELServiceHandler<Channel> {
      std::function<void(Channel&)> f;
      void serviceSet(Channel& ch) override { f(ch); }
    } handler, next;
    handler.f = [&](Channel& w) {
      for (const auto& step : c.steps) step(w);
      // Thrown after the steps, so the second handler is never reached, yet the row expects the
      // value and the flag to be told before the exception arrives at the caller.
      if (c.throws) throw std::string("failed");
    };
    next.f = [&](Channel&) { log.lines.push_back("next handler"); };
    struct Client : KELClientHandler<Channel> {
      explicit Client(Log& log) : log(log) {}
      void clientUpdate(Channel& ch) override {
        // Reads value and flag in the same notification, so a new value shown with the old flag,
        // or the other way round, would appear in the line.
        log.lines.push_back("update " + describe(ch.value()) + (ch.error() ? " error" : " ok"));
      }
      void clientErrorChange(Channel& ch) override {
        log.lines.push_back(ch.error() ? "error set" : "error cleared");
      }
      Log& log;
    } client(log);
    ch.addServiceHandler(&handler);
    ch.addServiceHandler(&next);
    ch.addClientHandler(&client);
    PropertyValue v;
    v.intValue(2);
    if (c.throws) {
      EXPECT_EQ(thrownBy([&] { ch.setValue(v); }), "failed");
    } else {
      ch.setValue(v);
    }
    EXPECT_EQ(log.lines, c.told);
  }
}

TEST(KELChannelX5, ForwardersReachThePrivatePart) {
  Channel ch("c", "analog[9]_in_data", "ic1", "ICDevice", "A", KEL_ChannelAnalog, KEL_ChannelIn);
  EXPECT_EQ(ch.name(), "c");
  EXPECT_EQ(ch.wireName(), "analog[9]_in_data");
  EXPECT_EQ(ch.parentName(), "ic1");
  EXPECT_EQ(ch.parentType(), "ICDevice");
  EXPECT_EQ(ch.unitString(), "A");
  ch.error(true);
  ch.errorDescription("Error: HARDWARE");
  ch.unitString("nA");
  ch.arraySize(9);
  EXPECT_TRUE(ch.error());
  EXPECT_EQ(ch.errorDescription(), "Error: HARDWARE");
  EXPECT_EQ(ch.unitString(), "nA");
  EXPECT_EQ(ch.arraySize(), 9);
  timespec t{};
  t.tv_sec = 12;
  t.tv_nsec = 34;
  // A timestamp given by the source switches the channel to using it, which the next two checks
  // rely on.
  ch.update(t);
  EXPECT_TRUE(ch.usingTimestamp());
  EXPECT_EQ(ch.timestamp().tv_nsec, 34);
  ch.attributeMap({{"scaleB", "2"}});
  std::string out;
  EXPECT_TRUE(ch.attribute("scaleB", out));
  EXPECT_EQ(out, "2");
  // Zero has to be refused when it is set, because a scaled write divides by scaleB.
  EXPECT_EQ(thrownBy([&] { ch.scaleB(0.f); }), "error - scaleB cannot be zero");
  ch.simulatePercentError(100);
  // Cleared first, so the flag found set afterwards can only come from the simulated step; at 100
  // % no step leaves it clear.
  ch.error(false);
  ch.processSimulatedError();
  EXPECT_TRUE(ch.error());
  ch.setUpdateTimerExpiration(3600000);
  ch.resetUpdateTimer();
  EXPECT_FALSE(ch.checkUpdateTimerExpired());
}

TEST(KELChannelX5Handler, BindsAndForgetsItsChannel) {
  struct Bound : KELChannelX5Handler<PropertyValue> {
    void clientUpdate(Channel&) override {}
    // Called on binding and on release alike, with a null pointer for the release, so an override
    // has to expect null.
    void handleChannelSet(Channel* c) override { seen.push_back(c); }
    std::vector<Channel*> seen;
  } h;
  EXPECT_EQ(h.channelName(), "");
  EXPECT_EQ(h.type(), 0);
  EXPECT_EQ(h.direction(), 0);
  EXPECT_EQ(h.channel(), nullptr);
  Channel ch("bias", KEL_ChannelAnalog, KEL_ChannelOut);
  h.setChannel(&ch);
  EXPECT_EQ(h.channelName(), "bias");
  EXPECT_EQ(h.type(), KEL_ChannelAnalog);
  EXPECT_EQ(h.direction(), KEL_ChannelOut);
  EXPECT_EQ(h.channel(), &ch);
  h.resetChannel();
  EXPECT_EQ(h.channel(), nullptr);
  EXPECT_EQ(h.channelName(), "bias") << "the name stays for rebinding by name";
  EXPECT_EQ(h.seen, (std::vector<Channel*>{&ch, nullptr}));
  // A null pointer is an error here and not another way to release the channel; that is left to
  // resetChannel.
  EXPECT_EQ(thrownBy([&] { h.setChannel(nullptr); }), "Error - no channel to bind the handler to");
}

}  // namespace kelchannelx5test_cpp
