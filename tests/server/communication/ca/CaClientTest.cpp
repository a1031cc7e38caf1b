// The server layer against the real Channel Access client library (pyepics).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "CaTestSupport.h"

namespace caclienttest_cpp {

using namespace catest;

namespace {

class CaClientTest : public CaServerFixture {};

TEST_F(CaClientTest, FindsServedNamesWithNativeTypeAndCount) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"ca:double", "native=6 count=1 access=rw"},   {"ca:float", "native=2 count=1 access=rw"},
      {"ca:long", "native=5 count=1 access=rw"},     {"ca:short", "native=1 count=1 access=rw"},
      {"ca:char", "native=4 count=1 access=rw"},     {"ca:enum", "native=3 count=1 access=rw"},
      {"ca:string", "native=0 count=1 access=rw"},   {"ca:wave", "native=6 count=10 access=rw"},
      {"ca:big", "native=6 count=100000 access=rw"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(client().call(std::string("connect ") + c.name), c.expected) << c.name;
}

TEST_F(CaClientTest, NameNotServedIsNeverFound) {
  EXPECT_EQ(client().call("connect ca:nothere 2"), "exception=timeout");
  // Names are compared exactly.
  EXPECT_EQ(client().call("connect CA:DOUBLE 2"), "exception=timeout");
  EXPECT_EQ(client().call("connect ca:double"), "native=6 count=1 access=rw");
}

}  // namespace

namespace {

const std::string ctrlLimits =
    "lower_alarm_limit=-90 lower_ctrl_limit=-50 lower_disp_limit=-100 lower_warning_limit=-80 ";
const std::string ctrlHigh =
    "units=mm upper_alarm_limit=90 upper_ctrl_limit=50 upper_disp_limit=100 upper_warning_limit=80";

// Every native type read in the forms pyepics decodes (plain, TIME, CTRL),
// converted from the native type where the client asks for another.
TEST_F(CaClientTest, GetConvertsFromNativeTypeInEveryForm) {
  struct Case {
    const char* command;
    std::string expected;
  } cases[] = {
      {"get ca:double 6", "value=3.25"},
      {"get ca:double 0", "value=3.25"},
      {"get ca:double 1", "value=3"},
      {"get ca:double 2", "value=3.25"},
      {"get ca:double 3", "value=3"},
      {"get ca:double 4", "value=3"},
      {"get ca:double 5", "value=3"},
      // 1000000 s past 1990-01-01 is 632152000 s past 1970-01-01.
      {"get ca:double 20", "value=3.25 nanoseconds=500 posixseconds=632152000 severity=1 status=3"},
      {"get ca:double 34",
       "value=3.25 " + ctrlLimits + "precision=3 severity=1 status=3 " + ctrlHigh},
      {"get ca:float 30",
       "value=1.5 " + ctrlLimits + "precision=3 severity=0 status=0 " + ctrlHigh},
      {"get ca:float 16", "value=1.5 nanoseconds=0 posixseconds=631152000 severity=0 status=0"},
      {"get ca:long 33", "value=-42 " + ctrlLimits + "severity=0 status=0 " + ctrlHigh},
      {"get ca:long 0", "value=-42"},
      {"get ca:long 6", "value=-42"},
      {"get ca:long 19", "value=-42 nanoseconds=0 posixseconds=631152000 severity=0 status=0"},
      {"get ca:short 29", "value=7 " + ctrlLimits + "severity=0 status=0 " + ctrlHigh},
      {"get ca:short 15", "value=7 nanoseconds=0 posixseconds=631152000 severity=0 status=0"},
      {"get ca:char 32", "value=65 " + ctrlLimits + "severity=0 status=0 " + ctrlHigh},
      {"get ca:char 18", "value=65 nanoseconds=0 posixseconds=631152000 severity=0 status=0"},
      {"get ca:char 0", "value=65"},
      {"get ca:enum 3", "value=1"},
      {"get ca:enum 0", "value=One"},
      {"get ca:enum 31", "value=1 enum_strs=[Zero,One,Two] severity=0 status=0"},
      {"get ca:enum 17", "value=1 nanoseconds=0 posixseconds=631152000 severity=0 status=0"},
      {"get ca:string 0", "value=hello"},
      {"get ca:string 14", "value=hello nanoseconds=0 posixseconds=631152000 severity=0 status=0"},
      {"get ca:string 28", "value=hello severity=0 status=0"},
      // Text that is no number cannot be read as one.
      {"get ca:string 6", "error=400"},
      {"get ca:wave 6", "value=[0,1,2,3,4,5,6,7,8,9]"},
      {"get ca:wave 5 3", "value=[0,1,2]"},
      {"get ca:wave 0 2", "value=[0,1]"},
      // 100000 doubles need the extended header.
      {"get ca:big 6", "value=len=100000,first=0,last=49999.5,sum=2499975000"},
      {"get ca:big 34", "value=len=100000,first=0,last=49999.5,sum=2499975000 " + ctrlLimits +
                            "precision=3 severity=0 status=0 " + ctrlHigh},
      {"get ca:big 5 4", "value=[0,0,1,1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(client().call(c.command), c.expected) << c.command;
}

}  // namespace

namespace {

// Writes of every type, strings as a command-line caput sends them included;
// each read back through the client and seen by the PV.
TEST_F(CaClientTest, PutConvertsToNativeType) {
  struct Case {
    const char* put;
    const char* reply;
    const char* get;
    const char* expected;
  } cases[] = {
      {"putw ca:double 0 1.5", "status=1", "get ca:double 6", "value=1.5"},
      {"putw ca:double 5 -7", "status=1", "get ca:double 6", "value=-7"},
      {"putw ca:double 0 abc", "status=400", "get ca:double 6", "value=-7"},
      {"putw ca:float 0 2.25", "status=1", "get ca:float 2", "value=2.25"},
      {"putw ca:long 0 12", "status=1", "get ca:long 5", "value=12"},
      {"putw ca:long 6 2.9", "status=1", "get ca:long 5", "value=2"},
      {"putw ca:short 0 -3", "status=1", "get ca:short 1", "value=-3"},
      {"putw ca:char 0 66", "status=1", "get ca:char 4", "value=66"},
      {"putw ca:enum 0 Two", "status=1", "get ca:enum 0", "value=Two"},
      {"putw ca:enum 0 0", "status=1", "get ca:enum 3", "value=0"},
      {"putw ca:enum 3 1", "status=1", "get ca:enum 0", "value=One"},
      {"putw ca:string 0 world", "status=1", "get ca:string 0", "value=world"},
      {"putw ca:string 6 2.5", "status=1", "get ca:string 0", "value=2.5"},
      {"putw ca:wave 6 1 2 3", "status=1", "get ca:wave 6", "value=[1,2,3]"},
      {"putrange ca:big 6 100000 1 2", "status=1", "get ca:big 6",
       "value=len=100000,first=1,last=199999,sum=1e+10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client().call(c.put), c.reply) << c.put;
    EXPECT_EQ(client().call(c.get), c.expected) << c.put;
  }
  EXPECT_EQ(server->pv("ca:big").value().getDataSizeElements(), 100000u);
}

TEST_F(CaClientTest, WriteWithoutReplyReportsFailureAsError) {
  EXPECT_EQ(client().call("put ca:double 0 2.5"), "ok");
  EXPECT_TRUE(eventually([&] { return server->pv("ca:double").writes() == 1; }));
  EXPECT_EQ(client().call("put ca:double 0 nonsense"), "ok");
  // The server's ERROR message reaches the client's exception handler.
  EXPECT_EQ(client().call("errors 1"), "errors=400");
  EXPECT_EQ(client().call("get ca:double 6"), "value=2.5");
}

TEST_F(CaClientTest, MonitorGetsFirstValueAtOnceThenUpdates) {
  EXPECT_EQ(client().call("monitor ca:double 20"), "ok");
  EXPECT_EQ(client().call("events ca:double 1"), "values=3.25");
  EXPECT_EQ(server->pv("ca:double").interest(), 1);
  for (double v : {4.0, 5.0, 6.0}) server->pv("ca:double").updateNumber(v);
  EXPECT_EQ(client().call("events ca:double 4"), "values=3.25|4|5|6");

  EXPECT_EQ(client().call("monitor ca:wave 6"), "ok");
  EXPECT_EQ(client().call("events ca:wave 1"), "values=[0,1,2,3,4,5,6,7,8,9]");
  server->pv("ca:wave").updateArray({5, 6});
  EXPECT_EQ(client().call("events ca:wave 2"), "values=[0,1,2,3,4,5,6,7,8,9]|[5,6]");

  EXPECT_EQ(client().call("monitor ca:big 6"), "ok");
  EXPECT_EQ(client().call("events ca:big 1"),
            "values=len=100000,first=0,last=49999.5,sum=2499975000");

  EXPECT_EQ(client().call("unmonitor ca:double"), "ok");
  EXPECT_TRUE(eventually([&] { return server->pv("ca:double").interest() == 0; }));
}

TEST_F(CaClientTest, ClientKilledMidMonitorLeavesOthersServed) {
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(client(i).call("monitor ca:long 5"), "ok");
    EXPECT_EQ(client(i).call("events ca:long 1"), "values=-42");
  }
  server->pv("ca:long").updateNumber(1);
  EXPECT_EQ(client(0).call("events ca:long 2"), "values=-42|1");
  client(0).kill();
  for (double v : {2.0, 3.0, 4.0}) server->pv("ca:long").updateNumber(v);
  EXPECT_EQ(client(1).call("events ca:long 5"), "values=-42|1|2|3|4");
  // A new client is served as before.
  EXPECT_EQ(client(2).call("get ca:long 5"), "value=4");
  // The killed client's subscription is gone: an update reaches one subscriber.
  EXPECT_TRUE(eventually([&] {
    const unsigned before = server->subscriptionEventsPosted();
    server->pv("ca:long").updateNumber(5);
    return server->subscriptionEventsPosted() - before == 1;
  }));
}

// A client that subscribes and then reads nothing fills its socket; the server
// keeps only the newest events for it and goes on serving the others.
TEST_F(CaClientTest, StalledClientStallsNeitherServerNorOthers) {
  RawClient stalled(port);
  stalled.handshake();
  const uint32_t sid = stalled.create("ca:big", 1);
  ASSERT_NE(sid, 0u);
  std::vector<uint8_t> sub(16, 0);
  ca::put16(&sub[12], 1);  // DBE_VALUE
  stalled.send(message(ca::cmdEventAdd, 6, 0, sid, 77, sub));

  EXPECT_EQ(client().call("monitor ca:short 1"), "ok");
  EXPECT_EQ(client().call("events ca:short 1"), "values=7");
  std::vector<double> big(100000);
  for (int round = 1; round <= 40; ++round) {
    for (size_t i = 0; i < big.size(); ++i) big[i] = round;
    server->pv("ca:big").updateArray(big);
    server->pv("ca:short").updateNumber(round);
    // Paced by the pump, so that only the stalled client has to lose events.
    ASSERT_TRUE(settled());
  }
  std::string all = "values=7";
  for (int round = 1; round <= 40; ++round) all += "|" + std::to_string(round);
  EXPECT_EQ(client().call("events ca:short 41"), all);

  // Once it reads again, the stalled client sees the newest value last.
  Msg m;
  double last = -1;
  int received = 0;
  while (stalled.next(m, 2)) {
    if (m.h.command == ca::cmdEventAdd && m.payload.size() >= 8) {
      ++received;
      uint64_t bits = ca::get64(m.payload.data());
      std::memcpy(&last, &bits, 8);
    }
  }
  EXPECT_EQ(last, 40.0);
  // 41 events of 800 kB do not fit the socket: the older ones were replaced.
  EXPECT_LT(received, 41);
}

}  // namespace

namespace {

TEST_F(CaClientTest, ReadOnlyChannelRefusesWrites) {
  server->pv("ca:short").readOnly = true;
  EXPECT_EQ(client().call("connect ca:short"), "native=1 count=1 access=r-");
  // The client library itself refuses a put without write access.
  EXPECT_EQ(client().call("putw ca:short 1 5"), "ret=" + std::to_string(ca::ECA_NOWTACCESS));
  EXPECT_EQ(client().call("get ca:short 1"), "value=7");
  EXPECT_EQ(server->pv("ca:short").writes(), 0);
}

// An array PV may hold no element yet; its channel still offers one.
TEST_F(CaClientTest, EmptyArrayReadsAsNoElements) {
  server->add("ca:empty", aitEnumFloat64, 0, true);
  EXPECT_EQ(client().call("connect ca:empty"), "native=6 count=1 access=rw");
  EXPECT_EQ(client().call("get ca:empty 6"), "value=[]");
  EXPECT_EQ(client().call("monitor ca:empty 6"), "ok");
  EXPECT_EQ(client().call("events ca:empty 1"), "values=[]");
  server->pv("ca:empty").updateArray({1.5, 2.5});
  EXPECT_EQ(client().call("events ca:empty 2"), "values=[]|[1.5,2.5]");
}

}  // namespace

}  // namespace caclienttest_cpp
