// The real ostroserver with the EPICS IDevice under the simulation engine,
// reached by the real Channel Access client library on 127.0.0.1.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "RawCaClient.h"
#include "ServerProcess.h"
#include "EpicsTestSupport.h"
#include "WatchEvents.h"
#include "communication/ca/caProto.h"

namespace epicsserverprocesstest_cpp {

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

// The names of a process's threads that run first in, first out
// (real-time).
std::set<std::string> realTimeThreads(pid_t pid) {
  std::set<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    // After the name: state is field 3, policy field 41.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 41 && fields >> field; ++i) {
    }
    if (field == std::to_string(SCHED_FIFO)) names.insert(stat.substr(open + 1, close - open - 1));
  }
  return names;
}

// The shipped description, which the issue-style checks run on.
std::string shipped() {
  std::ifstream in(fs::path(OSTRO_SOURCE_DIR) / "config" / "system.xml");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `key=` in an answer of the client ("" when absent).
std::string field(const std::string& answer, const std::string& key) {
  const size_t at = answer.find(key + "=");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 1;
  return answer.substr(from, answer.find(' ', from) - from);
}

// Threads that keep every core busy while they live: the load a shared
// machine puts on the server.
class Load {
 public:
  Load() {
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
      m_threads.emplace_back([this] {
        while (!m_stop.load()) {
        }
      });
  }
  ~Load() {
    m_stop = true;
    for (std::thread& t : m_threads) t.join();
  }

 private:
  std::atomic<bool> m_stop{false};
  std::vector<std::thread> m_threads;
};

// Whether this process may give a thread a real-time priority.
bool mayRunRealTime() {
  bool may = false;
  std::thread([&] {
    sched_param param{};
    param.sched_priority = sched_get_priority_min(SCHED_FIFO);
    may = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  }).join();
  return may;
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
      // A digital channel is on for any number but 0, as an IOC's binary
      // output is (never the number's low byte).
      {"dout",
       5,
       "native=5 count=1 access=rw",
       "0",
       {{"1", "1"}, {"0", "0"}, {"256", "1"}, {"0", "0"}, {"512", "1"}, {"0", "0"}, {"-1", "1"}}},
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

// Units, limits and precision as the shipped configuration describes each
// channel: what a display labels and scales a channel with, and the range
// the server enforces on its writes. Limits a description does not give read
// as equal (unset), as clients take them.
TEST_F(EpicsServerProcessTest, MetadataComeFromEachChannelsDescription) {
  std::ifstream shipped(fs::path(OSTRO_SOURCE_DIR) / "config" / "system.xml");
  std::stringstream text;
  text << shipped.rdbuf();
  start(text.str());
  // pyepics' view of DBR_CTRL_DOUBLE and DBR_CTRL_LONG.
  const auto meta = [](const std::string& low, const std::string& high, const std::string& units,
                       const char* precision) {
    return "lower_alarm_limit=0 lower_ctrl_limit=" + low + " lower_disp_limit=" + low +
           " lower_warning_limit=0 " +
           (precision ? std::string("precision=") + precision + " " : "") +
           "severity=0 status=0 units=" + units + " upper_alarm_limit=0 upper_ctrl_limit=" + high +
           " upper_disp_limit=" + high + " upper_warning_limit=0";
  };
  const std::pair<const char*, std::string> cases[] = {
      {"q1_current_set 34", meta("0", "200", "A", "4")},
      {"q2_current_set 34", meta("0", "200", "A", "4")},
      {"q1_current 34", meta("0", "0", "A", "4")},
      {"setpoint 34", meta("0", "0", "V", "4")},
      {"counter_set 33", meta("0", "0", "", nullptr)},
      {"enable 33", meta("0", "0", "", nullptr)},
  };
  for (const auto& [read, expected] : cases) {
    SCOPED_TRACE(read);
    const std::string got = client().call(std::string("get ") + read);
    // The value of an input moves: what follows it is compared.
    ASSERT_EQ(got.rfind("value=", 0), 0u) << got;
    EXPECT_EQ(got.substr(got.find(' ') + 1), expected);
  }
  EXPECT_TRUE(stopsCleanly());

  // A precision the description gives; limits given in part are unset.
  std::string config = kConfig;
  const std::string plain = "<channel name=\"ain\" wire=\"analog_in_1\"/>";
  config.replace(config.find(plain), plain.size(),
                 "<channel name=\"ain\" wire=\"analog_in_1\" units=\"mm\" precision=\"2\" "
                 "limitHigh=\"5\"/>");
  start(config);
  const std::string got = client(1).call("get ain 34");
  ASSERT_EQ(got.rfind("value=", 0), 0u) << got;
  EXPECT_EQ(got.substr(got.find(' ') + 1), meta("0", "0", "mm", "2"));
  EXPECT_EQ(client(1).call("get aout 34"), "value=0 " + meta("-10", "10", "V", "4"));
  EXPECT_TRUE(stopsCleanly());
}

// A client's value is converted as an IOC converts it, or refused with a
// line that says why: a text must be a number (a whole one for a digital or
// an integer channel), and NaN, infinities and values beyond a channel's
// limits are refused with one text, naming the limits only where the
// channel's description sets them. A refused put is told to its client,
// awaited (its completion) or plain (an exception), with one line each
// showing the value as the client sent it. What was refused leaves the
// channel's value as it was.
TEST_F(EpicsServerProcessTest, AClientsValueIsConvertedStrictlyOrRefusedWithItsReason) {
  ServerProcess& server = start();
  const std::string outside = "Data outside of soft limits";
  const std::string outsideAout = outside + " (limitLow: -10 limitHigh: 10)";
  struct Case {
    const char* channel;
    int ftype;  // 0: the text as sent, 6: a double
    const char* sent;
    const char* reads;  // after the write; empty: refused
    std::string why;
    const char* shown = nullptr;  // the value in the refusal's line, when not `sent`
  };
  const Case cases[] = {
      {"dout", 0, "1", "1", ""},
      {"dout", 0, "nan", "", "not a whole number", "\"nan\""},
      {"dout", 0, "0.5", "", "not a whole number", "\"0.5\""},
      {"dout", 0, "+", "", "not a whole number", "\"+\""},
      {"dout", 0, "1x", "", "not a whole number", "\"1x\""},
      {"dout", 6, "nan", "", "not a finite number"},
      {"dout", 6, "inf", "", "not a finite number"},
      {"dout", 0, "0", "0", ""},
      {"dout", 6, "1e30", "1", ""},
      {"dout", 0, "0", "0", ""},
      {"dout", 0, "-7", "1", ""},
      {"iout", 0, "-12", "-12", ""},
      {"iout", 0, "abc", "", "not a whole number", "\"abc\""},
      {"iout", 0, "1e3", "", "not a whole number", "\"1e3\""},
      {"iout", 0, "99999999999", "", outside, "\"99999999999\""},
      {"iout", 6, "-inf", "", outside},
      {"iout", 6, "1e30", "", outside, "1e+30"},
      {"iout", 6, "7.9", "7", ""},
      {"aout", 0, "2.5", "2.5", ""},
      {"aout", 0, "abc", "", "not a number", "\"abc\""},
      {"aout", 0, "nan", "", outsideAout, "\"nan\""},
      {"aout", 0, "inf", "", outsideAout, "\"inf\""},
      {"aout", 6, "nan", "", outsideAout},
      {"aout", 6, "-inf", "", outsideAout},
      {"aout", 6, "12", "", outsideAout},
      {"aout", 6, "1e30", "", outsideAout, "1e+30"},
      {"aout", 6, "-1e39", "", outsideAout, "-1e+39"},
      {"aout", 6, "1e300", "", outsideAout, "1e+300"},
      {"aout", 6, "-9.5", "-9.5", ""},
      {"sout", 6, "3.5", "3.5", ""},
  };
  size_t exceptions = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.channel) + " <- " + std::to_string(c.ftype) + ":\"" + c.sent + "\"");
    const std::string name = c.channel;
    const int readType = name == "sout" ? 0 : 6;
    const std::string before = client().call("get " + name + " " + std::to_string(readType));
    const std::string refused = "Write refused - channel: " + name + " ";
    const size_t lines = server.countLines(refused);
    const std::string value = " " + std::to_string(c.ftype) + " " + c.sent;
    if (*c.reads) {
      EXPECT_EQ(client().call("putw " + name + value), "status=1");
      EXPECT_EQ(client().call("get " + name + " " + std::to_string(readType)),
                std::string("value=") + c.reads);
      continue;
    }
    EXPECT_EQ(client().call("putw " + name + value), "status=160");
    // A plain put refused the same way: an exception (ECA_PUTFAIL).
    EXPECT_EQ(client().call("put " + name + value), "ok");
    ++exceptions;
    const std::string errors = client().call("errors " + std::to_string(exceptions));
    EXPECT_EQ(errors.substr(errors.rfind(exceptions > 1 ? ',' : '=') + 1), "160") << errors;
    EXPECT_EQ(client().call("get " + name + " " + std::to_string(readType)), before);
    // One line each, naming the channel, the value as sent and the reason.
    std::vector<std::string> found;
    EXPECT_TRUE(eventually([&] {
      found.clear();
      for (const std::string& text : server.texts())
        if (contains(text, refused)) found.push_back(text);
      return found.size() == lines + 2;
    })) << (found.empty() ? std::string() : found.back());
    const std::string line = found.empty() ? std::string() : found.back();
    const std::string shown = c.shown ? c.shown : c.sent;
    EXPECT_TRUE(contains(line, refused + "- value: " + shown + " - ")) << line;
    EXPECT_EQ(line.substr(line.rfind(" - ") + 3), c.why) << line;
  }
  EXPECT_EQ(
      client().call("errors"), "errors=" + [&] {
        std::string all;
        for (size_t i = 0; i < exceptions; ++i) all += (i ? ",160" : "160");
        return all;
      }());
  // The channel's own check is never reached with a refused value: no
  // second line.
  EXPECT_EQ(server.countLines("Limit violation"), 0u);
  EXPECT_TRUE(stopsCleanly());
}

// A subscription made right after a put, sent with it on one circuit,
// starts from the value the put left, as a get after a put does.
TEST_F(EpicsServerProcessTest, ASubscriptionAfterAPutOnOneCircuitStartsFromThePut) {
  start();
  int newFirst = 0;
  for (int i = 0; i < 20; ++i) {
    for (const char* name : {"aout", "iout", "dout"}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(i));
      const std::string value =
          std::string(name) == "dout" ? std::to_string(1 - i % 2) : std::to_string(i % 7 + 1);
      const std::string first = client().call(std::string("putsub ") + name + " 6 " + value);
      EXPECT_EQ(first, "first=" + value);
      newFirst += first == "first=" + value;
    }
  }
  std::cout << "[ figures  ] subscriptions after a put that began from it: " << newFirst << " of 60"
            << std::endl;
  EXPECT_TRUE(stopsCleanly());
}

// caput's order, a plain put and a get sent together on one circuit: the
// get reads what the put wrote, as an IOC answers it after the record
// processed the put.
TEST_F(EpicsServerProcessTest, AGetAfterAPlainPutOnOneCircuitReadsThePut) {
  start();
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    const std::string real = std::to_string(i % 10) + ".25";
    EXPECT_EQ(client().call("caput aout 0 " + real), "value=" + real);
    EXPECT_EQ(client().call("caput iout 0 " + std::to_string(100 + i)),
              "value=" + std::to_string(100 + i));
    EXPECT_EQ(client().call("caput dout 0 " + std::to_string(1 - i % 2)),
              "value=" + std::to_string(1 - i % 2));
  }
  EXPECT_TRUE(stopsCleanly());
}

// A burst of plain puts of several channels sent together on one circuit,
// while every core is busy: they are applied in runs, each channel's in the
// order sent (a subscriber on another circuit sees its values rise, never
// fall back, up to the last), and the gets sent behind them read the last
// value of each (unless held past README's bound, then one of the burst's).
TEST_F(EpicsServerProcessTest, PlainPutsSentTogetherAreAppliedInOrderAndGetsBehindReadTheLast) {
  const std::vector<std::string> names{"p0", "p1", "p2", "p3"};
  std::string config =
      "<system type='simulation'><interpreter><devices><epicscas name='cas'/>"
      "<memblock name='mb' type='memblock' size='4'><channels>";
  for (size_t j = 0; j < names.size(); ++j)
    config += "<channel name='" + names[j] + "' wire='analog_out_" + std::to_string(j + 1) + "'/>";
  start(config + "</channels></memblock></devices></interpreter></system>");
  std::string joined;
  for (const std::string& name : names) {
    ASSERT_EQ(client(1).call("monitor " + name + " 6"), "ok");
    joined += (joined.empty() ? "" : ",") + name;
  }
  ASSERT_EQ(client().call("connect p0"), "native=6 count=1 access=rw");
  const int kPuts = 2000;
  const int kReadAfterWriteMs = 500;
  Load load;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const int base = round * 10000;
    const std::string answer = client().call(
        "plainburst " + joined + " " + std::to_string(kPuts) + " " + std::to_string(base), 60);
    std::vector<std::string> read;
    std::stringstream list(field(answer, "last"));
    for (std::string value; std::getline(list, value, ',');) read.push_back(value);
    ASSERT_EQ(read.size(), names.size()) << answer;
    // README's bound: a get held behind writes longer than that is answered
    // with what the channel has then, one of the burst's values.
    const bool held = std::stoi(field(answer, "ms")) >= kReadAfterWriteMs;
    for (size_t j = 0; j < names.size(); ++j) {
      const int first = base + j * 100000 + 1, last = base + j * 100000 + kPuts;
      if (held) {
        EXPECT_GE(std::stod(read[j]), first) << names[j] << ": " << answer;
        EXPECT_LE(std::stod(read[j]), last) << names[j] << ": " << answer;
      } else {
        EXPECT_EQ(read[j], std::to_string(last)) << names[j] << ": " << answer;
      }
    }
    for (size_t j = 0; j < names.size(); ++j) {
      const std::string want = std::to_string(base + j * 100000 + kPuts);
      std::vector<std::string> seen;
      EXPECT_TRUE(eventually([&] {
        seen = events(names[j], 1, 1);
        return !seen.empty() && seen.back() == want;
      })) << names[j];
      for (size_t k = 1; k < seen.size(); ++k)
        EXPECT_LT(std::stod(seen[k - 1]), std::stod(seen[k])) << names[j] << " event " << k;
    }
  }
  EXPECT_TRUE(stopsCleanly());
}

// A stop answers a client's puts in flight, refusing those it no longer
// applies, for as long as the client keeps sending (up to the stop's
// bound): a client that stops after its next 200 puts hears every one of
// them answered, none lost with its circuit, unless sending them took it
// past the stop's second (as a slow client at load may) or it was quiet for
// the 250 ms that tell the server it stopped.
TEST_F(EpicsServerProcessTest, AStopAnswersThePutsInFlightUntilTheClientStopsSending) {
  start();
  ASSERT_EQ(client(1).call("connect aout"), "native=6 count=1 access=rw");
  std::string flight;
  std::thread sender([&] { flight = client(0).call("putflight aout 200 200 1", 120); });
  const bool writing = eventually([&] { return client(1).call("get aout 6") == "value=1"; }, 60);
  // The client's clock is this one (CLOCK_MONOTONIC).
  const double signalled =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  m_server->signal(SIGTERM);
  sender.join();
  EXPECT_TRUE(writing);
  std::smatch m;
  // Taken (1) or refused (160); "Virtual circuit disconnect" (192) only
  // where README allows it.
  ASSERT_TRUE(std::regex_match(
      flight, m,
      std::regex("statuses=1:[0-9]+,160:[0-9]+(,192:[0-9]+)? sent=[0-9]+( lost=([0-9.]+) "
                 "gap=([0-9]+))?")))
      << flight;
  EXPECT_EQ(m[1].matched, m[2].matched) << flight;
  if (m[2].matched) {
    const double lostAfter = std::stod(m[3].str()) - signalled;
    std::cout << "[ figures  ] puts lost " << lostAfter << " s after the signal: " << flight
              << std::endl;
    // The circuit ended before the stop's second had passed: only a quiet
    // client allows that (a little less than 250 ms, as the client timed it).
    if (lostAfter < 1.0) {
      EXPECT_GE(std::stoi(m[4].str()), 200) << lostAfter << " s: " << flight;
    }
  }
  EXPECT_EQ(m_server->waitForExit(), 0);
}

// acctst's check of a context's rundown (verifyContextRundownFlush), on the
// shipped description's integer and analog memory channels: a program that
// puts and exits (ca_put, ca_context_destroy) has its put read by the next
// (a get in a new context), however long the write takes to be applied
// (each one held back 40 ms here, about as long as a new context takes to
// connect): the server closes the circuit, which the
// client library waits for, once its puts are applied, and a get on any
// circuit waits for the puts taken before it. README allows an old value
// only to a get answered after 500 ms.
TEST_F(EpicsServerProcessTest, AProgramThatPutsAndExitsHasItsPutReadByTheNext) {
  testsupport::ScopedEnv delay(
      {std::make_pair(std::string("OSTRO_TEST_EPICS_WRITE_DELAY_MS"), std::string("40"))});
  start(shipped());
  const std::string answer = client().call("putclose counter_set,setpoint 500 1 1", 280);
  std::cout << "[ figures  ] put, close, get in a new context: " << answer << std::endl;
  EXPECT_EQ(field(answer, "rounds"), "1000") << answer;
  EXPECT_EQ(field(answer, "old"), "0") << answer;
  EXPECT_TRUE(stopsCleanly());
}

// Two clients write one channel by puts that await their completion, each
// with a monitor of it on its circuit, while every core is busy: every value
// a completed put applied reaches both circuits, and on the writer's its
// event comes before the completion.
TEST_F(EpicsServerProcessTest, EveryValueTwoWritersCompletedReachesBothCircuits) {
  start(shipped());
  const int kPuts = 1000;
  for (size_t i : {0u, 1u}) ASSERT_EQ(client(i).call("watch w setpoint 5"), "ok");
  std::string answers[2];
  {
    Load load;
    std::thread second([&] {
      answers[1] = client(1).call("putwatch setpoint " + std::to_string(kPuts) + " 10001 1", 280);
    });
    answers[0] = client(0).call("putwatch setpoint " + std::to_string(kPuts) + " 1 1", 280);
    second.join();
  }
  std::vector<double> written;
  for (int i = 0; i < kPuts; ++i) {
    written.push_back(1 + i);
    written.push_back(10001 + i);
  }
  for (size_t i : {0u, 1u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(field(answers[i], "done"), std::to_string(kPuts)) << answers[i];
    EXPECT_EQ(field(answers[i], "early"), "0") << answers[i];
    // The last values written are in before the count is taken.
    std::vector<testsupport::WatchEvent> events;
    const auto seen = [&](double v) {
      return std::any_of(events.begin(), events.end(),
                         [&](const testsupport::WatchEvent& e) { return e.number() == v; });
    };
    EXPECT_TRUE(eventually([&] {
      events = testsupport::watchEvents(client(i).call("events w 1"));
      return seen(kPuts) && seen(10000 + kPuts);
    }));
    size_t unseen = 0;
    for (double v : written) unseen += seen(v) ? 0 : 1;
    std::cout << "[ figures  ] two writers, circuit " << i << ": " << answers[i] << "; "
              << events.size() << " events, " << unseen << " of " << written.size()
              << " completed values unseen" << std::endl;
    EXPECT_EQ(unseen, 0u);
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

// A get waits for the threads on its way to be woken: where the process
// may, those threads (the one that answers clients, the write dispatcher,
// the operator record's writer and answer threads; no other) run ahead of
// time-sharing threads, as an IOC's Channel Access threads do, but only
// while they are not kept busy: a flood of gets (no events flowing) moves
// the one that answers them to time-sharing, beside the threads that post
// the readings (which go on), until the flood is over; the others, idle,
// stay. One line says so.
TEST_F(EpicsServerProcessTest, OnlyTheThreadsOfTheRequestPathRunAtARealTimePriorityWhenIdle) {
  ServerProcess& server = start();
  EXPECT_EQ(client().call("connect aout"), "native=6 count=1 access=rw");
  const bool may = mayRunRealTime();
  EXPECT_EQ(server.countLines(may ? "EPICS server thread: real-time priority (SCHED_FIFO) while "
                                    "busy less than 10% of a core"
                                  : "EPICS server thread: time-sharing"),
            1u);
  if (!may) {
    EXPECT_TRUE(realTimeThreads(server.pid()).empty());
    EXPECT_TRUE(stopsCleanly());
    return;
  }
  const std::set<std::string> idle{"ca-server", "ca-writes", "record-answers", "record-writer"};
  std::set<std::string> now;
  EXPECT_TRUE(testsupport::eventually([&] {
    return (now = realTimeThreads(server.pid())) == idle;
  })) << testing::PrintToString(now);
  testkit::RawCaClient flood(m_env->port());
  flood.handshake();
  const uint32_t sid = flood.create("aout", 1);
  ASSERT_NE(sid, 0u);
  // Gets sent as fast as the server reads them, their answers drained.
  std::vector<uint8_t> burst;
  for (uint32_t i = 0; i < 1000; ++i) {
    const std::vector<uint8_t> get = testkit::message(ca::cmdReadNotify, 6, 1, sid, i, {});
    burst.insert(burst.end(), get.begin(), get.end());
  }
  std::atomic<bool> sending{true}, draining{true};
  std::thread drain([&] {
    std::vector<uint8_t> sink(1 << 16);
    while (draining.load()) ::recv(flood.fd(), sink.data(), sink.size(), MSG_DONTWAIT);
  });
  std::thread sender([&] {
    while (sending.load()) flood.send(burst);
  });
  // No subscription: no events flow, only the gets.
  const std::set<std::string> flooded{"ca-writes", "record-answers", "record-writer"};
  const bool left = testsupport::eventually(
      [&] { return (now = realTimeThreads(server.pid())).count("ca-server") == 0; });
  // The simulated readings go on meanwhile, and another client is served.
  const std::string first = client(1).call("get ain 6");
  const bool moved = testsupport::eventually([&] { return client(1).call("get ain 6") != first; });
  // The answers drained until the last burst is sent.
  sending = false;
  sender.join();
  draining = false;
  drain.join();
  EXPECT_TRUE(left);
  EXPECT_EQ(now, flooded);
  EXPECT_TRUE(moved) << first;
  // Quiet again, it answers in real time.
  EXPECT_TRUE(testsupport::eventually([&] {
    client().call("get aout 6");
    return (now = realTimeThreads(server.pid())) == idle;
  })) << testing::PrintToString(now);
  EXPECT_TRUE(stopsCleanly());
}

TEST_F(EpicsServerProcessTest, ASystemWithoutTheEpicsDevicePublishesNothing) {
  std::string config = kConfig;
  const std::string device = "<epicscas name=\"cas\"/>";
  config.erase(config.find(device), device.size());
  ServerProcess& server = start(config);
  EXPECT_EQ(client().call("connect aout 2"), "exception=timeout");
  for (const std::string& text : server.texts()) EXPECT_FALSE(contains(text, "EPICS")) << text;
  // The operator record's threads may run real-time; none of the server's.
  for (const std::string& name : realTimeThreads(server.pid()))
    EXPECT_NE(name.compare(0, 3, "ca-"), 0) << name;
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

}  // namespace epicsserverprocesstest_cpp
