// The real ostroserver with the EPICS IDevice under the simulation engine,
// reached by the real Channel Access client library on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ServerProcess.h"
#include "EpicsTestSupport.h"

namespace {

namespace fs = std::filesystem;
using enginetest::ServerProcess;
using namespace epicstest;

// One memory block with channels of every type; "c_test_var" is the variant
// that the simulation engine fills with bursts of 32-element arrays.
const char* const kConfig = R"(<system type="simulation"><interpreter><devices>
  <epicscas name="cas"/>
  <memblock name="mb" type="memblock" size="1"><channels>
    <channel name="aout" wire="analog_out_1" units="V" limitLow="-10" limitHigh="10"/>
    <channel name="ain" wire="analog_in_1"/>
    <channel name="iout" wire="int_out_1"/>
    <channel name="iin" wire="int_in_1"/>
    <channel name="dout" wire="digital_out_1"/>
    <channel name="din" wire="digital_in_1"/>
    <channel name="sout" wire="string_out_1"/>
    <channel name="sin" wire="string_in_1"/>
    <channel name="c_test_var" wire="variant_out_1"/>
  </channels></memblock>
</devices></interpreter></system>)";

const char* const kStarted = "Simulation system successfully started";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class EpicsServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = enginetest::makeTempDir();
    m_env = std::make_unique<LoopbackEnv>();
  }

  void TearDown() override {
    m_clients.clear();
    m_server.reset();
    m_env.reset();
    fs::remove_all(m_dir);
  }

  fs::path writeConfig(const std::string& text) {
    const fs::path path = m_dir / "system.xml";
    std::ofstream(path) << text;
    return path;
  }

  ServerProcess& start(const std::string& text = kConfig) {
    m_server = std::make_unique<ServerProcess>(m_dir, std::vector<std::string>{writeConfig(text)});
    EXPECT_TRUE(m_server->waitForLine(kStarted));
    return *m_server;
  }

  PyClient& client(size_t i = 0) {
    while (m_clients.size() <= i)
      m_clients.push_back(std::make_unique<PyClient>(m_env->port(), m_env->repeater()));
    return *m_clients[i];
  }

  // Waits for n events in all and gives every value received so far.
  std::vector<std::string> events(const std::string& name, size_t n, size_t i = 0) {
    return eventValues(client(i).call("events " + name + " " + std::to_string(n)));
  }

  bool stopsCleanly() {
    m_server->signal(SIGTERM);
    return m_server->waitForExit() == 0;
  }

  fs::path m_dir;
  std::unique_ptr<LoopbackEnv> m_env;
  std::unique_ptr<ServerProcess> m_server;
  std::vector<std::unique_ptr<PyClient>> m_clients;
};

TEST_F(EpicsServerProcessTest, EveryTypeIsFoundReadWrittenAndEchoedThroughAMonitor) {
  start();
  struct Case {
    const char* name;
    int ftype;
    const char* connected;
    const char* initial;
    std::vector<std::pair<std::string, std::string>> puts;  // written, echoed
  };
  const Case cases[] = {
      {"aout", 6, "native=6 count=1 access=rw", "0", {{"2.5", "2.5"}, {"-1.25", "-1.25"}}},
      {"iout", 5, "native=5 count=1 access=rw", "0", {{"-7", "-7"}, {"123456", "123456"}}},
      // A digital channel takes the low byte of the written number.
      {"dout", 5, "native=5 count=1 access=rw", "0", {{"1", "1"}, {"256", "0"}, {"3", "1"}}},
      {"sout", 0, "native=0 count=1 access=rw", "", {{"hello", "hello"}, {"two", "two"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string ftype = std::to_string(c.ftype);
    EXPECT_EQ(client().call("connect " + name), c.connected);
    EXPECT_EQ(client().call("get " + name + " " + ftype), std::string("value=") + c.initial);
    ASSERT_EQ(client().call("monitor " + name + " " + ftype), "ok");
    std::vector<std::string> expected{c.initial};
    for (const auto& [written, echoed] : c.puts) {
      EXPECT_EQ(client().call("putw " + name + " " + ftype + " " + written), "status=1");
      expected.push_back(echoed);
      EXPECT_EQ(events(name, expected.size()), expected);
    }
    EXPECT_EQ(client().call("get " + name + " " + ftype), "value=" + expected.back());
    EXPECT_EQ(client().call("unmonitor " + name), "ok");
  }
  // Inputs are published as the simulation updates them, and offered for
  // reading only.
  const char* const inputs[][2] = {{"ain", "native=6 count=1 access=r-"},
                                   {"iin", "native=5 count=1 access=r-"},
                                   {"din", "native=5 count=1 access=r-"},
                                   {"sin", "native=0 count=1 access=r-"}};
  for (const auto& input : inputs)
    EXPECT_EQ(client().call(std::string("connect ") + input[0]), input[1]);
  ASSERT_EQ(client().call("monitor ain 6"), "ok");
  const std::vector<std::string> values = events("ain", 5);
  ASSERT_GE(values.size(), 5u);
  for (const std::string& v : values) {
    EXPECT_GE(std::stod(v), 0.0);
    EXPECT_LT(std::stod(v), 100.0);
  }
  EXPECT_TRUE(stopsCleanly());
}

TEST_F(EpicsServerProcessTest, MetadataAreTheSameFixedAnswersForEveryChannel) {
  start();
  // pyepics' view of DBR_CTRL_DOUBLE and DBR_CTRL_LONG (the installed pyepics
  // fails in its own callback on the graphic records); units are cut to the
  // record's 8 bytes with their NUL.
  const std::string limits =
      "lower_alarm_limit=-10 lower_ctrl_limit=-10 lower_disp_limit=-10 lower_warning_limit=-10 ";
  const std::string highs =
      "upper_alarm_limit=10 upper_ctrl_limit=10 upper_disp_limit=10 upper_warning_limit=10";
  const std::pair<const char*, std::string> cases[] = {
      {"get aout 34",
       "value=0 " + limits + "precision=4 severity=0 status=0 units=furlong " + highs},
      {"get iout 33", "value=0 " + limits + "severity=0 status=0 units=furlong " + highs},
      {"get dout 33", "value=0 " + limits + "severity=0 status=0 units=furlong " + highs},
      {"get ain 34 1", ""},
  };
  for (const auto& [command, expected] : cases) {
    SCOPED_TRACE(command);
    const std::string got = client().call(command);
    if (expected.empty()) {
      // An input: only its value differs.
      EXPECT_TRUE(contains(got, limits + "precision=4 severity=0 status=0 units=furlong " + highs))
          << got;
    } else {
      EXPECT_EQ(got, expected);
    }
  }
  EXPECT_TRUE(stopsCleanly());
}

TEST_F(EpicsServerProcessTest, VariantArraysAreMonitoredReadAndWritten) {
  ServerProcess& server = start();
  // The simulation's bursts fill the variant with 32 elements after a while.
  ASSERT_EQ(client().call("monitor c_test_var 6"), "ok");
  bool full = false;
  for (int round = 2; round < 40 && !full; ++round) {
    for (const std::string& v : events("c_test_var", round))
      if (contains(v, "len=32")) full = true;
  }
  ASSERT_TRUE(full);
  // A client that connects now is offered the 32 elements.
  EXPECT_EQ(client(1).call("connect c_test_var"), "native=6 count=32 access=rw");
  EXPECT_EQ(client(1).call("putrange c_test_var 6 32 0.5 1"), "status=1");
  EXPECT_TRUE(eventually([&] {
    const std::string got = client(1).call("get c_test_var 6");
    return got == "value=len=32,first=0.5,last=31.5,sum=512";
  }));
  // Longer than the channel offers: refused, and the server goes on.
  EXPECT_NE(client(1).call("putrange c_test_var 6 33 0 1"), "status=1");
  EXPECT_EQ(client(1).call("get c_test_var 6 4"), "value=[0.5,1.5,2.5,3.5]");
  // Only the newest sample waits in a queue of aMax 0: nothing is dropped.
  for (const std::string& text : server.texts()) EXPECT_FALSE(contains(text, "dropped")) << text;
  EXPECT_TRUE(stopsCleanly());
}

TEST_F(EpicsServerProcessTest, NamesThatNoChannelBearsAreNotFound) {
  start();
  for (const char* name : {"nope", "AOUT", "aou"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(client().call(std::string("connect ") + name + " 2"), "exception=timeout");
  }
  EXPECT_EQ(client().call("connect aout"), "native=6 count=1 access=rw");
  EXPECT_TRUE(stopsCleanly());
}

TEST_F(EpicsServerProcessTest, ASystemWithoutTheEpicsDevicePublishesNothing) {
  std::string config = kConfig;
  const std::string device = "<epicscas name=\"cas\"/>";
  config.erase(config.find(device), device.size());
  ServerProcess& server = start(config);
  EXPECT_EQ(client().call("connect aout 2"), "exception=timeout");
  for (const std::string& text : server.texts()) EXPECT_FALSE(contains(text, "EPICS")) << text;
  EXPECT_TRUE(stopsCleanly());
}

TEST_F(EpicsServerProcessTest, AClientThatDiesMidMonitorLeavesTheOthersServed) {
  start();
  ASSERT_EQ(client(0).call("monitor ain 6"), "ok");
  ASSERT_EQ(client(1).call("monitor ain 6"), "ok");
  ASSERT_GE(events("ain", 3, 0).size(), 3u);
  client(0).kill();
  const size_t before = events("ain", 1, 1).size();
  EXPECT_GE(events("ain", before + 20, 1).size(), before + 20);
  EXPECT_EQ(client(2).call("connect aout"), "native=6 count=1 access=rw");
  EXPECT_EQ(client(2).call("putw aout 6 4"), "status=1");
  EXPECT_TRUE(stopsCleanly());
}

// A client that awaits its write hears whether the channel took the value.
TEST_F(EpicsServerProcessTest, AWriteCompletionTellsWhetherTheChannelTookTheValue) {
  start();
  EXPECT_EQ(client().call("putw aout 6 4"), "status=1");
  EXPECT_TRUE(eventually([&] { return client().call("get aout 6") == "value=4"; }));
  // Past the soft limit: refused, and the channel keeps its value.
  EXPECT_EQ(client().call("putw aout 6 12"), "status=160");
  EXPECT_EQ(client().call("get aout 6"), "value=4");
  // An input is offered read-only, so the client library does not even send.
  EXPECT_EQ(client().call("connect iin"), "native=5 count=1 access=r-");
  EXPECT_EQ(client().call("putw iin 5 3"), "ret=376");
  EXPECT_EQ(client().call("get iin 5"), "value=0");
  EXPECT_TRUE(stopsCleanly());
}

// Archivers subscribe for archive events alone and get every update; a
// subscription for alarm events alone gets the first value only, as no
// alarm event is ever posted.
TEST_F(EpicsServerProcessTest, ArchiveSubscriptionsGetEveryUpdateOfAnInput) {
  start();
  ASSERT_EQ(client(0).call("monitor ain 6 0 2"), "ok");
  ASSERT_EQ(client(1).call("monitor ain 6 0 4"), "ok");
  EXPECT_GE(events("ain", 5, 0).size(), 5u);
  EXPECT_EQ(events("ain", 1, 1).size(), 1u);
  EXPECT_TRUE(stopsCleanly());
}

// What alarm tools read besides the value.
TEST_F(EpicsServerProcessTest, AlarmAcknowledgementAndClassNameAreAnswered) {
  start();
  EXPECT_EQ(client().call("putw sout 0 ready"), "status=1");
  EXPECT_TRUE(eventually([&] {
    return client().call("getack sout") == "status=0 severity=0 ackt=0 acks=0 value=ready";
  }));
  EXPECT_EQ(client().call("getclass sout"), "value=casPV");
  EXPECT_TRUE(stopsCleanly());
}

TEST_F(EpicsServerProcessTest, ConfigurationErrorsEndStartUp) {
  const std::string devices = R"(<system type="simulation"><interpreter><devices>)";
  const std::string block = R"(<memblock name="mb" type="memblock" size="1"><channels>)";
  const std::string end = R"(</channels></memblock></devices></interpreter></system>)";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const Case cases[] = {
      {"two servers", devices + R"(<epicscas name="a"/><epicscas name="b"/>)" + block + end,
       "[EXCEPTION] error - more than one 'epicscas' object defined in system XML file"},
      {"bad bMax", devices + R"(<epicscas name="cas" bMax="ten"/>)" + block + end,
       "Could not parse value of attribute with the name 'bMax' in node <epicscas> with "
       "name='cas'"},
      {"bad channel aMax",
       devices + R"(<epicscas name="cas"/>)" + block +
           R"(<channel name="aout" wire="analog_out_1" aMax="many"/>)" + end,
       "[EXCEPTION] error - channel XML configuration - cannot understand attribute aMax in "
       "channel: aout"},
      {"bad channel monitorOnlyChange",
       devices + R"(<epicscas name="cas"/>)" + block +
           R"(<channel name="aout" wire="analog_out_1" monitorOnlyChange="True"/>)" + end,
       "[EXCEPTION] error - channel XML configuration - cannot understand attribute "
       "monitorOnlyChange in channel: aout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(m_dir, {writeConfig(c.text)});
    EXPECT_EQ(server.waitForExit(), 1);
    bool found = false;
    for (const std::string& text : server.texts()) found = found || contains(text, c.message);
    EXPECT_TRUE(found);
  }
}

}  // namespace
