// The shipped simulated installation end to end: the device program serving
// config/installation-devices.xml and ostroserver on config/installation.xml,
// both as processes in a network namespace of the test's own with rpcbind on
// a private /run, read and written by real pyepics clients on 127.0.0.1.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "Eventually.h"
#include "Freeze.h"
#include "KELTimer.h"
#include "LastLines.h"
#include "LoopbackEnv.h"
#include "NetNamespace.h"
#include "PyCaClient.h"
#include "Rpcbind.h"
#include "ServerProcess.h"
#include "StampedLines.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"

namespace {

namespace fs = std::filesystem;
using enginetest::ServerProcess;
using testsupport::eventually;
using testsupport::PyCaClient;

// Bounds only: a loaded machine may be slow, a broken one must not hang.
constexpr double kBound = 60;

const int kTimeDouble = 20;  // DBR_TIME_DOUBLE: value, status and severity
const int kLong = 5;
const int kDouble = 6;

// The "key=value" words of an answer.
std::map<std::string, std::string> fields(const std::string& answer) {
  std::map<std::string, std::string> out;
  std::istringstream words(answer);
  std::string word;
  while (words >> word) {
    const size_t eq = word.find('=');
    if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return out;
}
// A field of an answer; empty when absent.
std::string at(const std::map<std::string, std::string>& f, const std::string& key) {
  const auto found = f.find(key);
  return found == f.end() ? std::string() : found->second;
}

// The refusal lines of a channel's writes, from the `skip`th line of the
// log on: what each says after the value.
std::vector<std::string> refusalsSince(ServerProcess& server, size_t skip,
                                       const std::string& channel) {
  const std::string named = "Write refused - channel: " + channel + " - value: ";
  std::vector<std::string> out;
  const std::vector<std::string> lines = server.texts();
  for (size_t i = skip; i < lines.size(); ++i) {
    const size_t at = lines[i].find(named);
    if (at == std::string::npos) continue;
    const size_t why = lines[i].find(" - ", at + named.size());
    out.push_back(why == std::string::npos ? lines[i] : lines[i].substr(why + 3));
  }
  return out;
}

// A reason that ends in a code alone ("Error setting Y8: 4", "...: 4: 4")
// names nothing that happened.
bool endsInBareCode(const std::string& why) {
  size_t end = why.size();
  size_t digits = end;
  while (digits > 0 && std::isdigit(static_cast<unsigned char>(why[digits - 1]))) --digits;
  if (digits == end) return false;
  if (digits > 0 && why[digits - 1] == '-') --digits;
  return digits == 0 || why[digits - 1] == ' ';
}

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    rpcbind = std::make_unique<Rpcbind>(ns);
    ASSERT_TRUE(rpcbind->serving(kBound));
    const fs::path config = fs::path(OSTRO_SOURCE_DIR) / "config";
    devices = (config / "installation-devices.xml").string();
    flash = dir.path() / "flash";
    fs::create_directories(flash);
    // The server may rewrite its description (tuned values): a copy.
    fs::copy_file(config / "installation.xml", dir.path() / "installation.xml");
    startDevices();
    ns.within([&] {
      server = std::make_unique<ServerProcess>(
          dir.path(), std::vector<std::string>{(dir.path() / "installation.xml").string()},
          serverStderr);
    });
    ASSERT_TRUE(server->waitForLine("Vantor system successfully started"))
        << "server wrote:\n"
        << server->tail() << "device program wrote:\n"
        << device->Tail();
    client = newClient();
  }
  void TearDown() override {
    clients.clear();
    client.reset();
    server.reset();
    device.reset();
  }

  void startDevices() {
    device = std::make_unique<testsupport::X5DeviceProcess>(ns.name(), devices, flash.string(),
                                                            "10", deviceOptions);
    ready.clear();
    ASSERT_TRUE(device->WaitReady(&ready)) << "device program wrote:\n" << device->Tail();
    ASSERT_EQ(ready.size(), 7u);
  }

  std::unique_ptr<PyCaClient> newClient() {
    std::unique_ptr<PyCaClient> made;
    ns.within([&] { made = std::make_unique<PyCaClient>(env.port(), env.repeater()); });
    return made;
  }

  // The answer of a read that satisfies `good`, within the bound.
  bool readsAs(PyCaClient& c, const std::string& get,
               const std::function<bool(const std::map<std::string, std::string>&)>& good,
               std::string* last = nullptr) {
    std::string answer;
    const bool ok = eventually(
        [&] {
          answer = c.call(get);
          return answer.rfind("value=", 0) == 0 && good(fields(answer));
        },
        kBound);
    if (last) *last = answer;
    return ok;
  }
  // Two reads of a channel give different values, none of them in alarm.
  bool moves(PyCaClient& c, const std::string& name, int count = 1) {
    const std::string get = "get " + name + " " + std::to_string(kTimeDouble) +
                            (count > 1 ? " " + std::to_string(count) : "");
    std::string first, answer;
    const bool ok = eventually(
        [&] {
          answer = c.call(get);
          const auto f = fields(answer);
          if (answer.rfind("value=", 0) != 0 || f.count("severity") == 0 ||
              at(f, "severity") != "0")
            return false;
          if (first.empty()) first = at(f, "value");
          return at(f, "value") != first;
        },
        kBound);
    EXPECT_TRUE(ok) << name << " stayed at " << first << " (last answer: " << answer << ")";
    return ok;
  }
  // Writes until the read satisfies `good`: a write made before the device
  // manager has brought the device up is lost like any other.
  bool writeUntil(PyCaClient& c, const std::string& put, const std::function<bool()>& good) {
    return eventually(
        [&] {
          if (c.call(put) != "status=1") return false;
          return eventually(good, 2);
        },
        kBound);
  }
  // The Q51's errors cleared over Channel Access: its channels carry no
  // alarm.
  bool q51ErrorsCleared(PyCaClient& c) {
    return writeUntil(c, "putw q51_clear_errors 5 1", [&] {
      const auto f = fields(c.call("get q51_adc1 " + std::to_string(kTimeDouble)));
      return f.count("severity") && at(f, "severity") == "0";
    });
  }
  bool initiated(PyCaClient& c, const std::string& board, const std::string& reading) {
    return writeUntil(c, "putw " + board + "_initiate " + std::to_string(kLong) + " 1", [&] {
      const auto f = fields(c.call("get " + reading + " " + std::to_string(kDouble)));
      return f.count("value") && at(f, "value") != "0";
    });
  }

  std::vector<std::string> deviceOptions;
  // The devices of the device program's ready lines, their service's ports.
  std::vector<testsupport::X5DeviceProcess::Device> ready;
  bool serverStderr = false;  // its standard error among its lines
  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  testsupport::LoopbackEnv env;
  std::string devices;
  fs::path flash;
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<PyCaClient> client;
  std::vector<std::unique_ptr<PyCaClient>> clients;
};

TEST_F(Installation, ReadingsMoveWritesComeBackAndBothProgramsStopCleanly) {
  PyCaClient& c = *client;
  // Boards whose readings run once initiated; the Q77's wire initiates its own.
  for (const auto& [board, reading] :
       std::vector<std::pair<std::string, std::string>>{{"y2", "y2_in1"},
                                                        {"y8", "y8_in2"},
                                                        {"r14", "r14_in1"},
                                                        {"qd9", "qd9_current"},
                                                        {"l6", "l6_adc1"},
                                                        {"r36", "r36_current1"},
                                                        {"q51", "q51_adc1"}}) {
    SCOPED_TRACE(board);
    EXPECT_TRUE(initiated(c, board, reading));
  }
  for (const char* name :
       {"y8_in1", "y8_in2", "q77_current", "r14_in1", "qd9_current", "l6_adc1", "r36_current1"})
    moves(c, name, std::string(name) == "q77_current" ? 8 : 1);
  moves(c, "r36_data", 17);
  EXPECT_TRUE(q51ErrorsCleared(c));
  // Without a configuration the strip currents read -20000; the sample's
  // time stamp in the array still moves.
  moves(c, "q51_current", 135);
  EXPECT_TRUE(readsAs(c, "get q51_internal_hv 6", [](auto& f) { return at(f, "value") == "10"; }));
  // Fixed by their simulators, but the device's own values.
  EXPECT_TRUE(readsAs(c, "get y2_in1 6", [](auto& f) { return at(f, "value") == "0.2300000042"; }));
  EXPECT_TRUE(readsAs(c, "get y2_in2 6", [](auto& f) { return at(f, "value") == "-1.340000033"; }));
  EXPECT_TRUE(
      readsAs(c, "get r88x_data 6 4", [](auto& f) { return at(f, "value") != "[0,0,0,0]"; }));

  // The IDevices fed by the Y8's inputs: the sum follows them, the gauge
  // classifies, the PID loop drives its output from the set point.
  moves(c, "y8_sum");
  EXPECT_TRUE(readsAs(c, "get gauge_state 6", [](auto& f) { return at(f, "value") == "1"; }));
  EXPECT_EQ(c.call("putw pid_sp 6 5"), "status=1");
  EXPECT_TRUE(readsAs(c, "get pid_out 6", [](auto& f) {
    const double v = std::stod(at(f, "value"));
    return v > 4.3 && v < 4.8;  // 5 less the Y8's reading (0.3 or 0.6)
  }));

  // A setting written reaches the device and comes back in its output record.
  EXPECT_EQ(c.call("putw y8_out1 6 2.5"), "status=1");
  EXPECT_TRUE(readsAs(c, "get y8_out1 6", [](auto& f) { return at(f, "value") == "2.5"; }));
  EXPECT_EQ(c.call("putw y8_out1 6 -1.25"), "status=1");
  EXPECT_TRUE(readsAs(c, "get y8_out1 6", [](auto& f) { return at(f, "value") == "-1.25"; }));

  // A relay switched over Channel Access shows in the P66's next data.
  EXPECT_TRUE(readsAs(c, "get p66_neg3 5", [](auto& f) { return at(f, "value") == "0"; }));
  EXPECT_EQ(c.call("putw p66_relay3 5 1"), "status=1");
  EXPECT_TRUE(readsAs(c, "get p66_neg3 5", [](auto& f) { return at(f, "value") == "1"; }));
  EXPECT_TRUE(readsAs(c, "get p66_pos3 5", [](auto& f) { return at(f, "value") == "0"; }));
  EXPECT_EQ(c.call("putw p66_relay3 5 0"), "status=1");
  EXPECT_TRUE(readsAs(c, "get p66_neg3 5", [](auto& f) { return at(f, "value") == "0"; }));

  // SIGTERM: both end cleanly.
  client.reset();
  server->signal(SIGTERM);
  EXPECT_EQ(server->waitForExit(), 0);
  EXPECT_TRUE(server->hasLine("[main] EXITING..."));
  const int status = device->Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A client's put completes as the device took the write: taken, or failed
// with the put-fail status when a board answered an error or the wire had no
// record of the device to write into; the server's line says which.
TEST_F(Installation, AWriteADeviceDidNotTakeFailsTheClientsPut) {
  PyCaClient& c = *client;
  const char* const kTaken = "status=1";
  const char* const kPutFail = "status=160";  // ECA_PUTFAIL
  struct row {
    const char* put;     // name, field type, value
    const char* status;  // the completion the client hears
    const char* why;     // the server's line of a refusal
  };
  const row rows[] = {
      // A board that takes the setting; an IDevice's own set point.
      {"y8_out1 6 1.5", kTaken, nullptr},
      {"pid_sp 6 4", kTaken, nullptr},
      // The simulated Q77 answers its high-voltage commands -113: the
      // maximum is the first step whose refusal ends the write.
      {"q77_bias_set 6 100", kPutFail, "ERROR SETTING MAX HV: 100: -113"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.put);
    const std::string put = std::string("putw ") + r.put;
    // Until the device manager has brought a device up its writes fail for
    // that reason: wait for the answer and the cause the row names.
    std::string last;
    EXPECT_TRUE(eventually(
        [&] {
          last = c.call(put);
          return last == r.status && (r.why == nullptr || server->hasLine(r.why));
        },
        kBound))
        << last;
    EXPECT_EQ(c.call(put), r.status) << "and again";
  }
  EXPECT_TRUE(readsAs(c, "get pid_sp 6", [](auto& f) { return at(f, "value") == "4"; }));
}

// An output of each loop board whose simulator takes it reads back through
// Channel Access, from the board's own records; the outputs the simulators
// do not take fail the put, with a line that names the channel and why.
TEST_F(Installation, LoopBoardOutputsReadBackOrFailTheirPutNamingTheChannel) {
  PyCaClient& c = *client;
  // The L6 reports its set point in its data, which it sends once initiated.
  ASSERT_TRUE(initiated(c, "l6", "l6_adc1"));
  const struct {
    const char* put;  // name, field type, value
    const char* get;  // name, field type
    const char* shows;
  } taken[] = {
      {"y8_out1 6 2.5", "y8_out1 6", "2.5"},   {"y8_dout1 5 1", "y8_dout1 5", "1"},
      {"p66_relay3 5 1", "p66_relay3 5", "1"}, {"l6_setpoint1 6 2.5", "l6_setpoint1 6", "2.5"},
      {"p66_relay3 5 0", "p66_relay3 5", "0"}, {"l6_setpoint1 6 -1.25", "l6_setpoint1 6", "-1.25"},
  };
  for (const auto& t : taken) {
    SCOPED_TRACE(t.put);
    EXPECT_TRUE(writeUntil(c, std::string("putw ") + t.put, [&] {
      return at(fields(c.call(std::string("get ") + t.get)), "value") == t.shows;
    }));
  }

  const char* const kNotTaken = "-113 ERROR: Command does not exist.";
  const struct {
    const char* put;
    std::string line;
  } refused[] = {
      {"y2_out1 6 2.5",
       std::string("Write refused - channel: y2_out1 - value: 2.5 - Error setting Y2: ") +
           kNotTaken},
      {"y2_dout1 5 1",
       std::string("Write refused - channel: y2_dout1 - value: 1 - Error setting Y2: ") +
           kNotTaken},
      // The password and the bias to 0 go first whatever the board answers;
      // the simulator refuses the maximum, and no bias follows it.
      {"q77_bias_set 6 1.5", std::string("Write refused - channel: q77_bias_set - value: 1.5 - "
                                         "ERROR SETTING MAX HV: 1: ") +
                                 kNotTaken},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.put);
    std::string last;
    // Until the device manager has brought the board up its writes fail
    // for that reason: wait for this one.
    EXPECT_TRUE(eventually(
        [&] {
          last = c.call(std::string("putw ") + r.put);
          return last == "status=160" && server->hasLine(r.line);
        },
        kBound))
        << last;
    // One line for each refused write, and none besides it names the channel.
    const std::string put(r.put);
    const std::string name = put.substr(0, put.find(' '));
    const size_t before = server->countLines(r.line);
    EXPECT_EQ(c.call("putw " + put), "status=160");
    EXPECT_TRUE(eventually([&] { return server->countLines(r.line) == before + 1; }, kBound));
    EXPECT_EQ(server->countLines("channel " + name) + server->countLines("channel: " + name),
              server->countLines(r.line));
  }
}

// Every output channel of the networked devices, written as an operator
// would: the device takes it and the channel reads it back from the record
// the device reports. The Q51 is in service from its start: its channels
// stream without an alarm and nobody clears its errors.
TEST_F(Installation, NetworkedDevicesTakeTheirSetPointsAndTheQ51StreamsFromItsStart) {
  PyCaClient& c = *client;
  // A number within a float's rounding; a text as a part of the value.
  const auto shows = [](const std::string& wanted) {
    return [wanted](const std::map<std::string, std::string>& f) {
      const std::string got = at(f, "value");
      char* end = nullptr;
      const double b = std::strtod(wanted.c_str(), &end);
      if (*end) return got.find(wanted) != std::string::npos;
      if (got.empty()) return false;
      const double a = std::strtod(got.c_str(), nullptr);
      return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b));
    };
  };
  // The Q51's configuration file in the server's folder: the controller as
  // it is, no map. The channel's text holds the name without ".xml".
  std::ofstream(dir.path() / "q51map.xml")
      << "<system><loopcontrollers><loopcontroller type=\"Q51\" name=\"q51\" "
         "ip=\"127.0.0.1\"/></loopcontrollers></system>\n";
  const std::string configure = "q51_configure 0 q51map";
  struct row {
    const char* put;   // name, field type, value
    const char* read;  // the read that shows it ("" for a command)
    const char* value;
  };
  const row rows[] = {
      {"r36_bias_set 6 1.5", "r36_bias_set 6", "1.5"},
      {"r36_bias_set 6 -2.25", "r36_bias_set 6", "-2.25"},
      {"r88x_adc_rate 5 2500", "r88x_adc_rate 5", "2500"},
      {"q51_hv_set 6 100", "q51_hv_set 6", "100"},
      {configure.c_str(), "q51_configure 0", "success"},
      {"q51_integration_time 6 0.0005", "q51_integration_time 6", "0.0005"},
      {"j84_bias1_set 6 100", "j84_bias1_set 6", "100"},
      {"j84_initiate 5 1", "j84_running 5", "1"},
      {"r36_initiate 5 1", "", ""},
      {"r88x_initiate 5 1", "", ""},
      {"q51_initiate 5 1", "", ""},
      {"q51_clear_errors 5 1", "", ""},
      {"k93_initiate 5 1", "", ""},
      {"k93_clear_errors 5 1", "", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.put);
    const std::string put = std::string("putw ") + r.put;
    std::string last;
    if (*r.read == 0) {
      // Until the device manager has brought the device up its writes fail.
      EXPECT_TRUE(eventually([&] { return (last = c.call(put)) == "status=1"; }, kBound)) << last;
      continue;
    }
    EXPECT_TRUE(writeUntil(c, put, [&] {
      last = c.call(std::string("get ") + r.read);
      return shows(r.value)(fields(last));
    })) << last;
  }

  // The Q51 was never cleared: its channels carry no alarm and move.
  for (const char* name : {"q51_adc1", "q51_internal_hv"}) {
    std::string last;
    EXPECT_TRUE(readsAs(
        c, std::string("get ") + name + " 20", [](auto& f) { return at(f, "severity") == "0"; },
        &last))
        << name << ": " << last;
  }
  moves(c, "q51_current", 135);
  EXPECT_FALSE(server->hasLine("Device q51 in error"));
  // Its start-up met no other device's records and sent nothing its
  // simulator does not take.
  for (const std::string& line : device->Lines()) {
    EXPECT_EQ(line.find("Old SN: 1000009301"), std::string::npos) << line;
    EXPECT_EQ(line.find("Command does not exist"), std::string::npos) << line;
  }
  for (const std::string& line : server->texts())
    EXPECT_FALSE(line.find("Q51") != std::string::npos &&
                 line.find("Command does not exist") != std::string::npos)
        << line;
}

TEST_F(Installation, TheDeviceProgramKilledShowsItsErrorAndRecoversWithoutTheServer) {
  PyCaClient& c = *client;
  ASSERT_TRUE(initiated(c, "y8", "y8_in2"));
  moves(c, "q77_current", 8);

  // The devices' own channels, beside their boards': name, record type and count.
  // The Q51's channel is read after a client's clearing of its errors.
  const std::vector<std::string> own{"k93_interlocks 20", "j84_counts1 20", "r88x_data 20 4",
                                     "r36_current1 20"};
  EXPECT_TRUE(q51ErrorsCleared(c));
  const auto clear = [](auto& f) { return at(f, "severity") == "0"; };
  for (const std::string& name : own) {
    std::string last;
    EXPECT_TRUE(readsAs(c, "get " + name, clear, &last)) << name << ": " << last;
  }

  // Subscribers as an alarm handler (alarm events only) and camonitor
  // (value and alarm) have them: each sees the loss and the return once,
  // whether or not the value moved (r36_current1 streams only after an
  // initiate, k93_interlocks rarely changes).
  std::unique_ptr<PyCaClient> watcher = newClient();
  const std::vector<std::pair<std::string, int>> watches{
      {"k93_interlocks", 4}, {"r36_current1", 4}, {"q77_current", 5}};
  for (const auto& [name, mask] : watches) {
    ASSERT_EQ(watcher->call("watch " + name + " " + name + " " + std::to_string(mask)), "ok");
    EXPECT_EQ(watcher->call("events " + name + " 1").rfind("values=", 0), 0u);
  }
  // The severities a watch saw, in order ("0/0|3/9|...": severity/status).
  const auto alarmsSeen = [&](const std::string& name, size_t n) {
    std::string out;
    const std::string answer = watcher->call("events " + name + " " + std::to_string(n));
    std::istringstream events(answer.substr(answer.find('=') + 1));
    for (std::string e; std::getline(events, e, '|');) {
      const size_t first = e.find('/');
      const size_t third = e.find('/', e.find('/', first + 1) + 1);
      if (first == std::string::npos || third == std::string::npos) continue;
      out += (out.empty() ? "" : "|") + e.substr(first + 1, third - first - 1);
    }
    return out;
  };

  // Killed mid-run: the devices' and the boards' channels show the device
  // error, the server serves the rest.
  device->Stop(SIGKILL);
  const auto inError = [](auto& f) { return at(f, "severity") == "3" && at(f, "status") == "9"; };
  std::vector<std::string> flagged{"y8_in2 20", "q77_current 20", "p66_neg3 20", "l3_in1 20"};
  flagged.insert(flagged.end(), own.begin(), own.end());
  flagged.push_back("q51_adc1 20");
  for (const std::string& name : flagged) {
    std::string last;
    EXPECT_TRUE(readsAs(c, "get " + name, inError, &last)) << name << ": " << last;
  }
  EXPECT_EQ(c.call("putw pid_sp 6 3"), "status=1");
  EXPECT_TRUE(readsAs(c, "get pid_sp 6", [](auto& f) { return at(f, "value") == "3"; }));
  EXPECT_EQ(c.call("connect k93_interlocks").rfind("native=", 0), 0u);

  // Restarted: the channels recover, the same server still running.
  startDevices();
  EXPECT_TRUE(readsAs(c, "get q77_current 20 8", clear));
  for (const std::string& name : own) {
    std::string last;
    EXPECT_TRUE(readsAs(c, "get " + name, clear, &last)) << name << ": " << last;
  }
  EXPECT_TRUE(q51ErrorsCleared(c));
  // One event into the alarm and one out of it.
  for (const char* name : {"k93_interlocks", "r36_current1"})
    EXPECT_EQ(alarmsSeen(name, 3), "0/0|3/9|0/0") << name;
  const std::string q77 = alarmsSeen("q77_current", 3);
  EXPECT_NE(q77.find("0/0|3/9"), std::string::npos) << q77;
  EXPECT_EQ(q77.substr(q77.size() - 3), "0/0") << q77;
  moves(c, "q77_current", 8);
  // The restarted board runs again once initiated; its last value before
  // the kill must not pass for a new one.
  std::string before;
  EXPECT_TRUE(writeUntil(c, "putw y8_initiate 5 1", [&] {
    const std::string now = at(fields(c.call("get y8_in2 6")), "value");
    const bool changed = !before.empty() && now != before;
    before = now;
    return changed;
  }));
  moves(c, "y8_in2");
  EXPECT_EQ(server->countLines("[main] EXITING..."), 0u);
}

// The device program frozen with writes queued for its devices: a write to a
// channel with no device behind it and to an IDevice's set point is taken,
// and reads back, while those writes wait. Each unanswered write is refused
// saying so; the device applies it once thawed, and the channel shows what it
// reports.
TEST_F(Installation, WritesElsewhereAreTakenWhileTheDeviceProgramIsFrozen) {
  PyCaClient& c = *client;
  ASSERT_TRUE(writeUntil(c, "putw y8_out1 6 0.5",
                         [&] { return at(fields(c.call("get y8_out1 6")), "value") == "0.5"; }));
  ASSERT_TRUE(writeUntil(c, "putw r36_bias_set 6 -2.25", [&] {
    return at(fields(c.call("get r36_bias_set 6")), "value") == "-2.25";
  }));
  std::unique_ptr<PyCaClient> waiting = newClient();
  ASSERT_TRUE(testsupport::freeze(device->pid()));
  ASSERT_EQ(waiting->call("putmany y8_out1 w6 2 1.5"), "ok");
  ASSERT_EQ(waiting->call("putmany r36_bias_set w6 1 0.75"), "ok");
  ASSERT_EQ(c.call("put y8_out1 6 1.5"), "ok");
  for (const auto& [put, shows] : std::vector<std::pair<std::string, std::string>>{
           {"free1 6 3.5", "3.5"}, {"pid_sp 6 4.5", "4.5"}, {"free1 6 -1.5", "-1.5"}}) {
    SCOPED_TRACE(put);
    const std::string answer = c.call("putwget " + put);
    EXPECT_EQ(at(fields(answer), "status"), "1") << answer;
    EXPECT_EQ(at(fields(answer), "value"), shows) << answer;
    // Taken while the frozen devices' writes wait: the R36's went out and
    // waits its 2 s time-out (the Y8's may already be refused at the loss,
    // which a loaded machine can find before these rounds end).
    const std::string pending = waiting->call("completions 3 0.05");
    EXPECT_NE(pending, "done=3 ok=0");
    EXPECT_NE(pending.find(" ok=0"), std::string::npos) << pending;
  }
  EXPECT_EQ(waiting->call("completions 3 " + std::to_string(kBound)), "done=3 ok=0");
  // The R36's write went out on its own connection: unanswered, saying how
  // long it waited, and applied once thawed.
  const char* const r36 =
      "Write refused - channel: r36_bias_set - value: 0.75 - Error setting R36 bias: no answer "
      "from r36 within 2 s (the write waited ";
  EXPECT_TRUE(eventually([&] { return server->hasLine(r36); }, kBound)) << r36;
  EXPECT_TRUE(server->hasLine("s); the device may still apply it"));
  // The Y8's waited behind whatever the K93's connection carried when the
  // program froze: sent and unanswered, or refused unsent once the K93 was
  // found lost; only a write that went out may show once thawed.
  std::vector<std::string> y8;
  ASSERT_TRUE(
      eventually([&] { return (y8 = refusalsSince(*server, 0, "y8_out1")).size() >= 2; }, kBound));
  bool sent = false;
  for (const std::string& why : y8) {
    const bool unanswered = why.rfind("Error setting Y8: no answer from k93 within 2 s", 0) == 0;
    EXPECT_TRUE(unanswered || why.find("Device k93 is not reachable") != std::string::npos) << why;
    sent = sent || unanswered;
  }
  ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
  EXPECT_TRUE(readsAs(c, "get r36_bias_set 6", [](auto& f) { return at(f, "value") == "0.75"; }));
  const char* const y8Shows = sent ? "1.5" : "0.5";
  EXPECT_TRUE(readsAs(c, "get y8_out1 6", [&](auto& f) { return at(f, "value") == y8Shows; }));
}

// Three boards behind the K93, each on its own lane but all on the K93's
// one connection, written at once by three clients just after the device
// program froze. The write whose command went out waits its own time-out
// and is refused as unanswered, saying how long it waited; those waiting
// behind it are refused when the K93 is found lost, never sent. Thawed, the
// device shows only a write refused as unanswered.
TEST_F(Installation, WritesToBoardsOfAFrozenDeviceWaitingWhenItIsLostAreRefusedAndNeverSent) {
  PyCaClient& c = *client;
  // The L6 reports its set point in its data, which it sends once initiated.
  ASSERT_TRUE(initiated(c, "l6", "l6_adc1"));
  const struct board {
    const char* channel;
    const char* type;
    const char* before;
    const char* written;
  } boards[] = {{"y8_out1", "6", "0.5", "1.5"},
                {"l6_setpoint1", "6", "-1.25", "2.5"},
                {"p66_relay3", "5", "0", "1"}};
  std::vector<std::unique_ptr<PyCaClient>> writers;
  for (const board& b : boards) {
    const std::string get = std::string("get ") + b.channel + " " + b.type;
    ASSERT_TRUE(writeUntil(c, std::string("putw ") + b.channel + " " + b.type + " " + b.before,
                           [&] { return at(fields(c.call(get)), "value") == b.before; }))
        << b.channel;
    writers.push_back(newClient());
    ASSERT_EQ(writers.back()->call(std::string("connect ") + b.channel).rfind("native=", 0), 0u);
  }
  const size_t skip = server->texts().size();
  const size_t restoredBefore = server->countLines("[ALERT] Device k93 restored");

  ASSERT_TRUE(testsupport::freeze(device->pid()));
  std::vector<std::string> answers(std::size(boards));
  std::vector<double> seconds(std::size(boards));
  {
    std::vector<std::thread> puts;
    for (size_t i = 0; i < std::size(boards); ++i)
      puts.emplace_back([&, i] {
        const auto start = std::chrono::steady_clock::now();
        answers[i] = writers[i]->call(std::string("putw ") + boards[i].channel + " " +
                                      boards[i].type + " " + boards[i].written);
        seconds[i] =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      });
    for (std::thread& t : puts) t.join();
  }

  // Each refused with its reason: sent and unanswered (at most the one the
  // connection was carrying), or not sent since the K93 was lost.
  std::vector<bool> unanswered(std::size(boards));
  for (size_t i = 0; i < std::size(boards); ++i) {
    SCOPED_TRACE(boards[i].channel);
    EXPECT_EQ(answers[i], "status=160");
    std::vector<std::string> why;
    ASSERT_TRUE(eventually(
        [&] { return !(why = refusalsSince(*server, skip, boards[i].channel)).empty(); }, kBound));
    ASSERT_EQ(why.size(), 1u);
    std::cout << "[ figures  ] " << boards[i].channel << " answered after " << seconds[i]
              << " s: " << why[0] << std::endl;
    unanswered[i] =
        why[0].find("no answer from k93 within 2 s (the write waited ") != std::string::npos;
    if (!unanswered[i]) {
      EXPECT_NE(why[0].find("Device k93 is not reachable"), std::string::npos);
    }
  }
  EXPECT_LE(std::count(unanswered.begin(), unanswered.end(), true), 1)
      << "a write waiting behind an unanswered one is not sent once the K93 is lost";

  ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually(
      [&] { return server->countLines("[ALERT] Device k93 restored") > restoredBefore; }, kBound));
  // A write through the K93 after its restore, read back: whatever the
  // connection carried before has reached the device by then.
  ASSERT_TRUE(writeUntil(c, "putw y8_dout1 5 1",
                         [&] { return at(fields(c.call("get y8_dout1 5")), "value") == "1"; }));
  for (size_t i = 0; i < std::size(boards); ++i) {
    SCOPED_TRACE(boards[i].channel);
    const std::string get = std::string("get ") + boards[i].channel + " " + boards[i].type;
    const char* shows = unanswered[i] ? boards[i].written : boards[i].before;
    EXPECT_TRUE(readsAs(c, get, [&](auto& f) { return at(f, "value") == shows; }));
    EXPECT_EQ(at(fields(c.call(get)), "value"), shows);
  }
}

// Writes in the moments after the device program is killed, before and
// after the K93 is found lost: each refused saying what happened, in
// words, never with a bare code.
TEST_F(Installation, WritesJustAfterTheDeviceProgramIsKilledAreRefusedInWords) {
  PyCaClient& c = *client;
  ASSERT_TRUE(writeUntil(c, "putw y8_out1 6 0.5",
                         [&] { return at(fields(c.call("get y8_out1 6")), "value") == "0.5"; }));
  const size_t skip = server->texts().size();
  const size_t lostBefore = server->countLines("[ALERT] Device k93 lost");
  device->Stop(SIGKILL);
  // Writes until a few after the loss.
  int after = 0;
  double value = 1;
  ASSERT_TRUE(eventually(
      [&] {
        EXPECT_EQ(c.call("putw y8_out1 6 " + std::to_string(value += 0.25)), "status=160");
        if (server->countLines("[ALERT] Device k93 lost") > lostBefore) ++after;
        return after >= 3;
      },
      kBound));
  const std::vector<std::string> why = refusalsSince(*server, skip, "y8_out1");
  EXPECT_GE(why.size(), 3u);
  for (const std::string& w : why) {
    std::cout << "[ figures  ] " << w << std::endl;
    EXPECT_FALSE(endsInBareCode(w)) << w;
    EXPECT_TRUE(w.find("not reachable") != std::string::npos ||
                w.find("no answer") != std::string::npos ||
                w.find("not sent: no connection to k93") != std::string::npos)
        << w;
  }
}

// One client keeping its writes waiting on every writable channel it
// floods beside a client whose writes are each taken: the flood slows
// itself, not the other, and nothing is refused for it.
TEST_F(Installation, AFloodingClientLeavesAnothersWritesTaken) {
  ASSERT_TRUE(writeUntil(*client, "putw y8_out1 6 0.5", [&] {
    return at(fields(client->call("get y8_out1 6")), "value") == "0.5";
  }));
  ASSERT_TRUE(writeUntil(*client, "putw r36_bias_set 6 -2.25", [&] {
    return at(fields(client->call("get r36_bias_set 6")), "value") == "-2.25";
  }));
  const size_t refusedBefore = server->countLines("Write refused");
  std::unique_ptr<PyCaClient> flood = newClient();
  const std::vector<std::string> channels{"free1 w6", "pid_sp w6", "y8_out1 w6", "r36_bias_set w6"};
  const int kRounds = 5, kEach = 200;
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& ch : channels) {
      const std::string name = ch.substr(0, ch.find(' '));
      ASSERT_EQ(flood->call("putmany " + name + " " + ch.substr(ch.find(' ') + 1) + " " +
                            std::to_string(kEach) + " 1.25"),
                "ok");
    }
    for (const auto& [put, shows] : std::vector<std::pair<std::string, std::string>>{
             {"free1 6 " + std::to_string(round) + ".5", std::to_string(round) + ".5"},
             {"pid_sp 6 " + std::to_string(round) + ".25", std::to_string(round) + ".25"},
             {"y8_out1 6 -" + std::to_string(round) + ".5", "-" + std::to_string(round) + ".5"}}) {
      SCOPED_TRACE(put);
      // The value written, or a newer one: the flood's.
      const auto f = fields(client->call("putwget " + put));
      EXPECT_EQ(at(f, "status"), "1");
      EXPECT_TRUE(at(f, "value") == shows || at(f, "value") == "1.25") << at(f, "value");
    }
  }
  const int total = kRounds * kEach * static_cast<int>(channels.size());
  EXPECT_EQ(flood->call("completions " + std::to_string(total) + " " + std::to_string(kBound)),
            "done=" + std::to_string(total) + " ok=" + std::to_string(total));
  EXPECT_EQ(server->countLines("Write refused"), refusedBefore) << server->tail();
}

// The values of a watch's events, in order.
std::vector<double> eventValues(const std::string& answer) {
  std::vector<double> out;
  std::istringstream events(answer.substr(answer.find('=') + 1));
  for (std::string e; std::getline(events, e, '|');)
    if (!e.empty()) out.push_back(std::strtod(e.c_str(), nullptr));
  return out;
}

// A put answered done never reads back older, on channels whose device
// streams its readback on a connection of its own: a read sent the instant
// each completion arrives returns the value written (the writes rise, so an
// older value is a lower one), and a monitor beside the writer never goes
// back.
TEST_F(Installation, APutAnsweredDoneNeverReadsBackOlderNorDoesAMonitorGoBack) {
  struct streamed {
    const char* name;
    double start;
    double step;
  };
  const std::vector<streamed> channels{
      {"y8_out1", 1.0, 0.01}, {"r36_bias_set", -1.0, 0.01}, {"q51_hv_set", 100.0, 0.5}};
  const int kPuts = 200;
  std::unique_ptr<PyCaClient> watcher = newClient();
  for (const streamed& ch : channels) {
    SCOPED_TRACE(ch.name);
    const std::string below = std::to_string(ch.start - 1);
    ASSERT_TRUE(writeUntil(*client, std::string("putw ") + ch.name + " 6 " + below, [&] {
      const std::string got =
          at(fields(client->call(std::string("get ") + ch.name + " 6")), "value");
      return !got.empty() && std::fabs(std::stod(got) - (ch.start - 1)) < 1e-4;
    }));
    ASSERT_EQ(watcher->call(std::string("watch ") + ch.name + " " + ch.name + " 5"), "ok");
    ASSERT_NE(watcher->call(std::string("events ") + ch.name + " 1"), "values=");
  }
  for (const streamed& ch : channels) {
    SCOPED_TRACE(ch.name);
    std::ostringstream put;
    put << "putgets " << ch.name << " " << kPuts << " " << ch.start << " " << ch.step;
    const std::string answer = client->call(put.str());
    std::cout << ch.name << ": " << answer << std::endl;
    EXPECT_EQ(answer, "puts=200 done=200 stale=0");
  }
  for (const streamed& ch : channels) {
    SCOPED_TRACE(ch.name);
    const double last = ch.start + (kPuts - 1) * ch.step;
    std::string answer;
    // Every write has reached the monitor.
    EXPECT_TRUE(eventually(
        [&] {
          answer = watcher->call(std::string("events ") + ch.name + " 1");
          const std::vector<double> v = eventValues(answer);
          return !v.empty() && std::fabs(v.back() - last) < 1e-4;
        },
        kBound))
        << answer;
    const std::vector<double> values = eventValues(answer);
    size_t back = 0;
    for (size_t i = 1; i < values.size(); ++i)
      if (values[i] < values[i - 1]) ++back;
    std::cout << ch.name << ": " << values.size() << " events, " << back << " back" << std::endl;
    EXPECT_EQ(back, 0u) << answer;
  }
}

// One monitor (value and alarm) on every channel of the installation, as an
// archiver or a display has them: each channel's first event carries a
// time, and a channel that posts on change sends no event that repeats the
// one before it while the streaming readings run (k93_interlocks alone sent
// hundreds a second of an unchanged 0).
TEST_F(Installation, AMonitorOfEveryChannelCarriesWhatChangesAndEachFirstEventItsTime) {
  std::ifstream file(fs::path(OSTRO_SOURCE_DIR) / "config" / "installation.xml");
  std::stringstream text;
  text << file.rdbuf();
  const std::string xml = text.str();
  std::vector<std::string> names, onChange, texts;
  static const std::regex channel(
      R"re(<channel name="([^"]+)" wire="([^"]+)"[^>]*?(monitorOnlyChange="true")?/>)re");
  for (auto it = std::sregex_iterator(xml.begin(), xml.end(), channel); it != std::sregex_iterator();
       ++it) {
    names.push_back((*it)[1]);
    if ((*it)[2].str().rfind("string_", 0) == 0) texts.push_back((*it)[1]);
    if ((*it)[3].matched) onChange.push_back((*it)[1]);
  }
  ASSERT_GT(names.size(), 60u);
  ASSERT_NE(std::find(onChange.begin(), onChange.end(), "k93_interlocks"), onChange.end());

  PyCaClient& c = *client;
  ASSERT_TRUE(initiated(c, "y8", "y8_in2"));
  std::unique_ptr<PyCaClient> monitor = newClient();
  const int kTimeString = 14;
  for (const std::string& name : names) {
    const bool text = std::find(texts.begin(), texts.end(), name) != texts.end();
    ASSERT_EQ(monitor->call("watch " + name + " " + name + " 5" +
                            (text ? " " + std::to_string(kTimeString) : std::string())),
              "ok")
        << name;
  }
  // An event is "value/severity/status/seconds".
  const auto events = [&](const std::string& name, int wanted = 1) {
    std::vector<std::string> out;
    const std::string answer = monitor->call("events " + name + " " + std::to_string(wanted));
    std::istringstream list(answer.substr(answer.find('=') + 1));
    for (std::string e; std::getline(list, e, '|');) out.push_back(e);
    return out;
  };
  // While the Y8 streams fifty samples and more.
  ASSERT_TRUE(eventually([&] { return events("y8_in2", 50).size() >= 50; }, kBound));

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::vector<std::string> seen = events(name);
    ASSERT_FALSE(seen.empty());
    const double seconds = std::atof(seen.front().substr(seen.front().rfind('/') + 1).c_str());
    // The EPICS epoch (1990) read as POSIX seconds is 631152000: no time.
    EXPECT_GT(seconds, 631152000.0 + 86400) << seen.front();
  }
  for (const std::string& name : onChange) {
    SCOPED_TRACE(name);
    const std::vector<std::string> seen = events(name);
    for (size_t i = 1; i < seen.size(); ++i) {
      const std::string before = seen[i - 1].substr(0, seen[i - 1].rfind('/'));
      const std::string now = seen[i].substr(0, seen[i].rfind('/'));
      EXPECT_NE(now, before) << "event " << i << " repeats the one before";
    }
  }
}

TEST_F(Installation, AStalledClientAndOneThatLeavesMidMonitorLeaveTheOthersServed) {
  ASSERT_TRUE(initiated(*client, "y8", "y8_in2"));
  for (int i = 0; i < 2; ++i) clients.push_back(newClient());
  PyCaClient& stalled = *clients[0];
  PyCaClient& leaving = *clients[1];
  for (PyCaClient* c : {&stalled, &leaving, client.get()}) {
    ASSERT_EQ(c->call("monitor q77_current 6"), "ok");
    ASSERT_EQ(c->call("monitor r36_data 6"), "ok");
    ASSERT_EQ(c->call("monitor y8_in2 6"), "ok");
  }
  ASSERT_NE(stalled.call("events q77_current 2"), "values=");
  ASSERT_EQ(kill(stalled.pid(), SIGSTOP), 0);  // reads nothing more
  leaving.kill();                              // gone mid-monitor

  // The remaining client keeps receiving, reading and writing.
  size_t seen = 0;
  for (int round = 1; round <= 20; ++round) {
    const std::string events = client->call("events y8_in2 " + std::to_string(round * 5));
    seen = std::count(events.begin(), events.end(), '|') + 1;
  }
  EXPECT_GE(seen, 100u);
  moves(*client, "q77_current", 8);
  EXPECT_EQ(client->call("putw pid_sp 6 7"), "status=1");
  EXPECT_TRUE(readsAs(*client, "get pid_sp 6", [](auto& f) { return at(f, "value") == "7"; }));
  // A client that comes now is served too.
  clients.push_back(newClient());
  moves(*clients.back(), "y8_in2");

  kill(stalled.pid(), SIGCONT);
  server->signal(SIGTERM);
  EXPECT_EQ(server->waitForExit(), 0);
}

// --- Stops that pending work must not hold up --------------------------------

// Several times the stop's bound (10 s): a loaded machine never reaches it, a
// stop that waits out queued writes or a device's time-outs does.
constexpr std::chrono::seconds kStopMargin(30);

class InstallationStop : public Installation {
 protected:
  // Sends the signal; the seconds until the server ended, its exit code in
  // *code (-1 when it did not end within the wait's own bound).
  std::chrono::duration<double> stopServer(int signal, int* code) {
    const auto start = std::chrono::steady_clock::now();
    server->signal(signal);
    *code = server->waitForExit();
    return std::chrono::steady_clock::now() - start;
  }
  // A backlog for the devices, once they are in service: plain puts, and
  // puts whose completion `waiting` awaits, to a loop board's output and a
  // networked device's set point.
  void queueWrites(PyCaClient& waiting, int plain, int awaited) {
    for (const char* channel : {"y8_out1 6", "r36_bias_set 6"}) {
      const std::string name(channel, std::strchr(channel, ' '));
      const std::string type(std::strchr(channel, ' ') + 1);
      ASSERT_EQ(client->call("putmany " + name + " " + type + " " + std::to_string(plain) + " 1.5"),
                "ok");
      ASSERT_EQ(
          waiting.call("putmany " + name + " w" + type + " " + std::to_string(awaited) + " 2.5"),
          "ok");
    }
  }
};

// A device lost (killed) or hung (frozen: its connections are accepted and
// never answered) with thousands of writes queued for it: the stop ends
// within its bound, and every completion a client still awaited comes, as a
// failure, none left hanging.
class DeviceAtStop : public InstallationStop, public ::testing::WithParamInterface<int> {};

TEST_P(DeviceAtStop, AStopEndsWithinItsBoundAndFailsThePendingCompletions) {
  // In service first: the writes below are queued for a device the server had.
  ASSERT_TRUE(initiated(*client, "y8", "y8_in2"));
  ASSERT_TRUE(writeUntil(*client, "putw r36_bias_set 6 -2.25", [&] {
    return at(fields(client->call("get r36_bias_set 6")), "value") == "-2.25";
  }));
  ASSERT_EQ(kill(device->pid(), GetParam()), 0);
  if (GetParam() == SIGKILL) {
    EXPECT_TRUE(
        readsAs(*client, "get y8_in2 20", [](auto& f) { return at(f, "severity") == "3"; }));
  }
  const int kAwaited = 500;
  std::unique_ptr<PyCaClient> waiting = newClient();
  queueWrites(*waiting, 5000, kAwaited);
  // The write worker is at them: the refusals begin.
  EXPECT_TRUE(eventually(
      [&] {
        return server->hasLine("channel: y8_out1") || server->hasLine("channel: r36_bias_set");
      },
      kBound))
      << server->tail();

  int code = 0;
  const auto took = stopServer(SIGINT, &code);
  EXPECT_EQ(code, 0) << server->tail();
  EXPECT_LT(took, kStopMargin) << server->tail();
  EXPECT_TRUE(server->hasLine("[main] EXITING..."));
  // Every completion came; none of them a success, each refused by the
  // server (ECA_PUTFAIL), none failed by the circuit's end.
  EXPECT_EQ(waiting->call("completions " + std::to_string(2 * kAwaited) + " 60"),
            "done=" + std::to_string(2 * kAwaited) + " ok=0");
  EXPECT_EQ(waiting->call("statuses"), "statuses=160:" + std::to_string(2 * kAwaited));
}

INSTANTIATE_TEST_SUITE_P(LostOrHung, DeviceAtStop, ::testing::Values(SIGKILL, SIGSTOP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGKILL ? "Lost" : "Hung");
                         });

// An orderly stop under a flood of completion puts, the devices applying
// them or hung (frozen): each put the client sent is answered by the
// server, taken or refused, before its circuit closes; none is left to fail
// with the lost circuit, and the client receives as many refusals as the
// stop's line counts.
class StopUnderFlood : public InstallationStop, public ::testing::WithParamInterface<bool> {};

TEST_P(StopUnderFlood, EveryPutIsAnsweredBeforeTheCircuitCloses) {
  const bool hung = GetParam();
  ASSERT_TRUE(initiated(*client, "y8", "y8_in2"));
  ASSERT_TRUE(writeUntil(*client, "putw r36_bias_set 6 -2.25", [&] {
    return at(fields(client->call("get r36_bias_set 6")), "value") == "-2.25";
  }));
  if (hung) {
    ASSERT_TRUE(testsupport::freeze(device->pid()));
  }
  const int kEach = 1000;
  std::unique_ptr<PyCaClient> flood = newClient();
  for (const char* put : {"putmany y8_out1 w6 ", "putmany r36_bias_set w6 "})
    ASSERT_EQ(flood->call(put + std::to_string(kEach) + " 1.5"), "ok");
  int code = 0;
  stopServer(SIGTERM, &code);
  EXPECT_EQ(code, 0) << server->tail();
  const std::string done = flood->call("completions " + std::to_string(2 * kEach) + " 60");
  EXPECT_EQ(at(fields(done), "done"), std::to_string(2 * kEach)) << done;
  // By status: 1 taken, 160 refused (ECA_PUTFAIL); 192 (ECA_DISCONN) would
  // be a put the circuit's end failed.
  const std::string statuses = flood->call("statuses");
  std::cout << "flood: " << done << " " << statuses << std::endl;
  std::map<int, int> by;
  std::istringstream list(statuses.substr(statuses.find('=') + 1));
  for (std::string e; std::getline(list, e, ',');)
    by[std::atoi(e.c_str())] = std::atoi(e.c_str() + e.find(':') + 1);
  for (const auto& [status, count] : by)
    EXPECT_TRUE(status == 1 || status == 160) << count << " puts answered " << status;
  // Applying devices may have taken every put before the stop came.
  if (hung) {
    EXPECT_EQ(by[160], 2 * kEach);
  }
  // Each refusal the client heard: one line per flood write a device
  // refused (the writes before wrote other values), and the stop's one line
  // for those it refused.
  int refused =
      static_cast<int>(server->countLines("Write refused - channel: y8_out1 - value: 1.5 -") +
                       server->countLines("Write refused - channel: r36_bias_set - value: 1.5 -"));
  for (const std::string& text : server->texts()) {
    const size_t end = text.find(" completion puts refused");
    if (end != std::string::npos) refused += std::atoi(text.c_str() + text.rfind(' ', end - 1) + 1);
  }
  EXPECT_EQ(refused, by[160]) << server->tail();
  if (hung) kill(device->pid(), SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(DevicesApplyingOrHung, StopUnderFlood, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Hung" : "Applying");
                         });

// A second signal while the stop waits on a hung device ends the server at
// once, saying so. The stop lasts as long as a device call in flight is
// given; should it end before the second signal comes, the run is made again.
TEST_F(InstallationStop, ASecondSignalWhileTheStopWaitsEndsTheServerAtOnce) {
  ASSERT_TRUE(writeUntil(*client, "putw r36_bias_set 6 -2.25", [&] {
    return at(fields(client->call("get r36_bias_set 6")), "value") == "-2.25";
  }));
  ASSERT_EQ(kill(device->pid(), SIGSTOP), 0);
  for (int run = 0; run < 3; ++run) {
    if (run > 0) {
      client.reset();
      ns.within([&] {
        server = std::make_unique<ServerProcess>(
            dir.path(), std::vector<std::string>{(dir.path() / "installation.xml").string()});
      });
      ASSERT_TRUE(server->waitForLine("Vantor system successfully started")) << server->tail();
      client = newClient();
    }
    // Writes to the frozen device: one of them is in flight at the stop.
    ASSERT_EQ(client->call("putmany r36_bias_set w6 20 1.5"), "ok");
    server->signal(SIGINT);
    ASSERT_TRUE(server->waitForLine("SIGINT signal received"));
    server->signal(SIGINT);
    const int code = server->waitForExit();
    if (code == 0 && !server->hasLine("received again")) continue;  // the stop was over first
    EXPECT_EQ(code, 128 + SIGINT) << server->tail();
    EXPECT_TRUE(
        server->hasLine("[main] SIGINT signal received again while stopping: exiting at once"))
        << server->tail();
    return;
  }
  FAIL() << "every stop ended before its second signal came";
}

// The device program ends within the same bound whatever its host does:
// flooding it with writes, or frozen while the devices post to it.
TEST_F(InstallationStop, TheDeviceProgramStopsWithinTheBoundWhateverItsHostDoes) {
  ASSERT_TRUE(writeUntil(*client, "putw r36_bias_set 6 -2.25", [&] {
    return at(fields(client->call("get r36_bias_set 6")), "value") == "-2.25";
  }));
  ASSERT_TRUE(initiated(*client, "y8", "y8_in2"));
  const auto stopDevices = [&] {
    const auto start = std::chrono::steady_clock::now();
    const int status = device->StopWithin(SIGTERM, kStopMargin);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kStopMargin);
    EXPECT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  };
  {
    SCOPED_TRACE("a host flooding it with writes");
    for (int i = 0; i < 3; ++i) clients.push_back(newClient());
    for (auto& c : clients) {
      ASSERT_EQ(c->call("putmany r36_bias_set 6 20000 1.5"), "ok");
      ASSERT_EQ(c->call("putmany y8_out1 6 20000 1.5"), "ok");
    }
    // The flood has reached the device.
    EXPECT_TRUE(
        readsAs(*client, "get r36_bias_set 6", [](auto& f) { return at(f, "value") == "1.5"; }));
    stopDevices();
  }
  {
    SCOPED_TRACE("a host that stopped answering");
    startDevices();
    moves(*client, "q77_current", 8);
    ASSERT_EQ(kill(server->pid(), SIGSTOP), 0);
    stopDevices();
    kill(server->pid(), SIGCONT);
  }
}

}  // namespace

// The device program's services close connections silent for a second (20 s
// in service): an operator comes back to the set points of every networked
// device whenever, and through every outage of the device program.
class InstallationOfQuietServices : public Installation {
 protected:
  static constexpr int kRecordTimeoutMs = 1000;
  void SetUp() override {
    deviceOptions = {"--record-timeout", std::to_string(kRecordTimeoutMs)};
    Installation::SetUp();
  }

  // Longer than the services keep a silent connection: what is waited
  // for here is time itself.
  static void quietFor(int timeouts) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeouts * kRecordTimeoutMs));
  }
  struct setpoint {
    const char* name;  // and its field type
    const char* first;
    const char* second;
  };
  // A set point of each networked device model that reads back, and the
  // K93's start command.
  static std::vector<setpoint> setpoints() {
    return {{"r36_bias_set 6", "1.5", "-2.25"},
            {"r88x_adc_rate 5", "2500", "5000"},
            {"j84_bias1_set 6", "100", "120"},
            {"q51_integration_time 6", "0.0005", "0.001"},
            {"k93_initiate 5", "1", "1"}};
  }
  static bool shows(const std::map<std::string, std::string>& f, const std::string& wanted) {
    const std::string got = at(f, "value");
    if (got.empty()) return false;
    const double a = std::strtod(got.c_str(), nullptr), b = std::strtod(wanted.c_str(), nullptr);
    return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b));
  }
  // A reading that streams: its time stamp moves, without an alarm.
  bool streams(PyCaClient& c, const std::string& name) {
    const std::string get = "get " + name + " " + std::to_string(kTimeDouble) +
                            (name == "r88x_data"     ? " 4"
                             : name == "q51_current" ? " 135"
                                                     : "");
    std::string first, answer;
    const bool ok = eventually(
        [&] {
          answer = c.call(get);
          const auto f = fields(answer);
          if (at(f, "severity") != "0") return false;
          const std::string stamp = at(f, "posixseconds") + "." + at(f, "nanoseconds");
          if (first.empty()) first = stamp;
          return stamp != first;
        },
        kBound);
    EXPECT_TRUE(ok) << name << " does not stream (last answer: " << answer << ")";
    return ok;
  }
  // Every set point taken and read back, retried while the devices come up.
  void allTaken(PyCaClient& c, bool second) {
    for (const setpoint& s : setpoints()) {
      SCOPED_TRACE(s.name);
      const std::string value = second ? s.second : s.first;
      std::string last;
      EXPECT_TRUE(writeUntil(c, std::string("putw ") + s.name + " " + value, [&] {
        last = c.call(std::string("get ") + s.name);
        return shows(fields(last), value);
      })) << last;
    }
  }
};

TEST_F(InstallationOfQuietServices, ASetPointWrittenAfterTheServiceClosedItsConnectionIsTaken) {
  PyCaClient& c = *client;
  allTaken(c, false);
  const size_t refused = server->countLines("refused");
  for (int round = 0; round < 2; ++round) {
    quietFor(3);
    // The first write after the quiet spell, not a retry, is taken.
    for (const setpoint& s : setpoints()) {
      SCOPED_TRACE(std::string(s.name) + " round " + std::to_string(round));
      const std::string value = round == 0 ? s.second : s.first;
      EXPECT_EQ(c.call(std::string("putw ") + s.name + " " + value), "status=1");
      EXPECT_TRUE(
          readsAs(c, std::string("get ") + s.name, [&](auto& f) { return shows(f, value); }));
    }
  }
  EXPECT_EQ(server->countLines("refused"), refused);
}

TEST_F(InstallationOfQuietServices, SetPointsAreTakenAfterTheDeviceProgramIsStoppedAndContinued) {
  PyCaClient& c = *client;
  allTaken(c, false);
  ASSERT_EQ(kill(device->pid(), SIGSTOP), 0);
  quietFor(3);
  ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
  allTaken(c, true);
  for (const std::string& line : device->Lines())
    EXPECT_EQ(line.find("event processing stopped"), std::string::npos) << line;
  EXPECT_FALSE(server->hasLine("event processing stopped"));
}

TEST_F(InstallationOfQuietServices, AWriteWhileTheDeviceProgramIsGoneIsRefusedAtOnceAndNoneIsLost) {
  PyCaClient& c = *client;
  allTaken(c, false);
  EXPECT_TRUE(writeUntil(c, "putw y8_out1 6 1.5",
                         [&] { return at(fields(c.call("get y8_out1 6")), "value") == "1.5"; }));

  // Lines of the outage, counted from here.
  const auto more = [&](const char* text) {
    const size_t before = server->countLines(text);
    return [this, text, before] { return server->countLines(text) > before; };
  };
  const auto lost = more("[ALERT] Device k93 not restored");
  const auto restored = more("[ALERT] Device k93 restored");
  const auto unreachable = more("Device k93 is not reachable");
  device->Stop(SIGKILL);
  ASSERT_TRUE(eventually(lost, kBound));
  // Gone: refused at once with the reason, the device not asked.
  for (const char* put : {"y8_out1 6 2.5", "r36_bias_set 6 3", "j84_bias1_set 6 80"}) {
    SCOPED_TRACE(put);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.call(std::string("putw ") + put), "status=160");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
        << "no attempt to reach the device per write";
  }
  EXPECT_TRUE(eventually(unreachable, kBound)) << "the refusals say why";

  // Back: a write before the restore is refused or taken, never answered
  // done and dropped; after the restore every write is taken.
  startDevices();
  const std::string early = c.call("putw y8_out1 6 -1.25");
  const std::string earlyBias = c.call("putw r36_bias_set 6 -3");
  ASSERT_TRUE(eventually(restored, kBound));
  if (early == "status=1")
    EXPECT_TRUE(readsAs(c, "get y8_out1 6", [](auto& f) { return at(f, "value") == "-1.25"; }))
        << "taken, so applied";
  else
    EXPECT_EQ(early, "status=160");
  if (earlyBias == "status=1")
    EXPECT_TRUE(readsAs(c, "get r36_bias_set 6", [](auto& f) { return shows(f, "-3"); }));
  else
    EXPECT_EQ(earlyBias, "status=160");
  allTaken(c, true);
  EXPECT_TRUE(writeUntil(c, "putw y8_out1 6 0.75",
                         [&] { return at(fields(c.call("get y8_out1 6")), "value") == "0.75"; }));
}

// The server's log of a device program paused for 10 s, standard error
// included, as an operator reads it during the outage: every line stamped,
// each device's loss and restore told, the attempts between not one set of
// lines each.
class OutageLog : public InstallationOfQuietServices {
 protected:
  void SetUp() override {
    serverStderr = true;
    InstallationOfQuietServices::SetUp();
  }
  // A line's kind: its text without the stamp, numbers as '#'.
  static std::string kind(const std::string& line) {
    std::string text = line.size() > kStampLength ? line.substr(kStampLength) : line;
    std::string out;
    for (char ch : text) {
      if (std::isdigit(static_cast<unsigned char>(ch))) {
        if (out.empty() || out.back() != '#') out.push_back('#');
      } else {
        out.push_back(ch);
      }
    }
    return out;
  }
  static constexpr size_t kStampLength = 27;  // "dd.mm.yyyy hh:mm:ss:mmm" and four blanks
};

TEST_F(OutageLog, APausedDeviceProgramLeavesAFewStampedLinesNotASetPerAttempt) {
  PyCaClient& c = *client;
  allTaken(c, false);
  const size_t from = server->lines().size();
  const size_t restored = server->countLines("[ALERT] Device k93 restored");
  ASSERT_TRUE(testsupport::freeze(device->pid()));
  std::this_thread::sleep_for(std::chrono::seconds(10));  // the outage itself
  ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually(
      [&] { return server->countLines("[ALERT] Device k93 restored") > restored; }, kBound));
  allTaken(c, true);

  const std::vector<std::string> all = server->lines();
  std::map<std::string, size_t> kinds;
  for (size_t i = from; i < all.size(); ++i) {
    EXPECT_TRUE(testsupport::stamped(all[i])) << all[i];
    ++kinds[kind(all[i])];
  }
  // The device program's own lines, from its start through the outage.
  for (const std::string& line : device->Lines())
    EXPECT_TRUE(testsupport::stamped(line)) << "x5device: " << line;
  // What an operator read, for the record.
  std::cout << "[outage log] " << all.size() - from << " lines, by kind:\n";
  for (const auto& [text, count] : kinds) std::cout << "  " << count << "  " << text << "\n";

  // While the calls failed, the attempts made new connections and failed
  // their calls again: none of their lines between the run's two lines,
  // the second of which counts them.
  const auto first = [&](const std::string& text) {
    size_t i = from;
    while (i < all.size() && all[i].find(text) == std::string::npos) ++i;
    return i;
  };
  const size_t failing = first("RPC TCP Client (127.0.0.1): calls failing");
  const size_t answered = first("RPC TCP Client (127.0.0.1): a call answered again; ");
  ASSERT_LT(failing, answered);
  ASSERT_LT(answered, all.size());
  EXPECT_EQ(all[answered].find("; 0 lines"), std::string::npos) << all[answered];
  for (size_t i = failing + 1; i < answered; ++i) {
    for (const char* connection :
         {"Portmap Client (127.0.0.1) started.", "RPC TCP Client (127.0.0.1) started.",
          "using socket send buffer size", "using socket rcv buffer size", "select() timed out",
          "calls failing"})
      EXPECT_EQ(all[i].find(connection), std::string::npos) << all[i];
  }
}

// --- Outages of the device program -------------------------------------------

namespace {

// A line's stamp ("dd.mm.yyyy hh:mm:ss:mmm") as a number of milliseconds that
// orders stamps (months taken as 31 days); -1 when it has none.
int64_t stampMs(const std::string& line) {
  int day, month, year, hour, minute, second, ms;
  if (std::sscanf(line.c_str(), "%2d.%2d.%4d %2d:%2d:%2d:%3d", &day, &month, &year, &hour, &minute,
                  &second, &ms) != 7)
    return -1;
  const int64_t days = (int64_t(year) * 12 + month) * 31 + day;
  return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms;
}

// One row of the outage table: the device program paused (SIGSTOP, then
// SIGCONT) or killed and started again after `ms`, on new ports or on the
// ones it had; ms < 0 pauses it until the server says a device was not
// restored, and continues it at once.
struct outage {
  const char* name;
  int signal;
  int ms;
  bool oldPorts = false;
};
void PrintTo(const outage& row, std::ostream* out) { *out << row.name; }

// The severities of a watch's events after the first `skip`, in order.
std::vector<int> severities(const std::string& answer, size_t skip) {
  std::vector<int> out;
  std::istringstream events(answer.substr(answer.find('=') + 1));
  size_t n = 0;
  for (std::string e; std::getline(events, e, '|'); ++n) {
    const size_t first = e.find('/');
    if (n < skip || first == std::string::npos) continue;
    out.push_back(std::atoi(e.c_str() + first + 1));
  }
  return out;
}

size_t eventCount(const std::string& answer) {
  const std::string list = answer.substr(answer.find('=') + 1);
  return list.empty() ? 0 : std::count(list.begin(), list.end(), '|') + 1;
}

}  // namespace

class DeviceProgramOutage : public InstallationOfQuietServices,
                            public ::testing::WithParamInterface<outage> {
 protected:

  // Acquiring boards and devices, the reading that streams while each runs.
  static std::vector<std::pair<std::string, std::string>> acquisitions() {
    return {{"y8", "y8_in2"},     {"qd9", "qd9_current"}, {"r36", "r36_current1"},
            {"r36", "r36_bias"},  {"q51", "q51_adc1"},    {"q51", "q51_current"},
            {"r88x", "r88x_data"}};
  }
  // One channel of each networked device (the K93's through its Y8).
  static std::vector<std::string> watched() {
    return {"y8_in2", "j84_counts1", "r88x_data", "r36_current1", "q51_adc1"};
  }
  // An operator's set points on every networked device and the boards
  // behind the K93, with the field type they are written as (the Y8's
  // output is the writer's, below).
  struct operatorSetPoint {
    const char* name;
    const char* type;
    const char* value;
  };
  static std::vector<operatorSetPoint> operatorSetPoints() {
    return {{"y8_dout1", "5", "1"},       {"p66_relay3", "5", "1"},
            {"l6_setpoint1", "6", "2.5"},  {"j84_bias1_set", "6", "2.5"},
            {"r36_bias_set", "6", "4"},    {"q51_hv_set", "6", "12.5"},
            {"r88x_adc_rate", "5", "5000"}};
  }
  // The events of a watch after the first `skip` that show a value without
  // an alarm other than `held`.
  static std::vector<std::string> shownNotHeld(const std::string& answer, size_t skip,
                                               const std::string& held) {
    std::vector<std::string> out;
    std::istringstream events(answer.substr(answer.find('=') + 1));
    size_t n = 0;
    for (std::string e; std::getline(events, e, '|'); ++n) {
      const size_t first = e.find('/');
      if (n < skip || first == std::string::npos) continue;
      if (std::atoi(e.c_str() + first + 1) != 0) continue;
      const double shown = std::strtod(e.c_str(), nullptr), want = std::strtod(held.c_str(), nullptr);
      if (std::fabs(shown - want) > 1e-6 * std::max(1.0, std::fabs(want))) out.push_back(e);
    }
    return out;
  }
};

TEST_P(DeviceProgramOutage, EveryDeviceComesBackAsItWasAndNoWriteTakenIsLost) {
  const outage& row = GetParam();
  PyCaClient& c = *client;
  // In service: set points held, acquisitions running, readings streaming.
  allTaken(c, false);
  ASSERT_TRUE(writeUntil(c, "putw y8_out1 6 1.5",
                         [&] { return at(fields(c.call("get y8_out1 6")), "value") == "1.5"; }));
  for (const operatorSetPoint& s : operatorSetPoints()) {
    SCOPED_TRACE(s.name);
    std::string last;
    ASSERT_TRUE(writeUntil(c, std::string("putw ") + s.name + " " + s.type + " " + s.value, [&] {
      last = c.call(std::string("get ") + s.name + " " + s.type);
      return shows(fields(last), s.value);
    })) << last;
  }
  for (const auto& [device, reading] : acquisitions()) {
    SCOPED_TRACE(device);
    ASSERT_TRUE(eventually(
        [&] { return c.call("putw " + device + "_initiate 5 1") == "status=1"; }, kBound));
    ASSERT_TRUE(streams(c, reading));
  }

  // A monitor of each device's channel as an alarm handler has it.
  std::unique_ptr<PyCaClient> watcher = newClient();
  std::map<std::string, size_t> before;
  for (const std::string& name : watched()) {
    ASSERT_EQ(watcher->call("watch " + name + " " + name + " 4"), "ok");
    const std::string first = watcher->call("events " + name + " 1");
    ASSERT_EQ(first.rfind("values=", 0), 0u);
    before[name] = eventCount(first);
  }
  // A monitor of each set point: no event may show, without an alarm, a
  // value the device does not hold.
  std::map<std::string, size_t> setPointsBefore;
  for (const operatorSetPoint& s : operatorSetPoints()) {
    const std::string key = std::string("sp_") + s.name;
    ASSERT_EQ(watcher->call("watch " + key + " " + s.name + " 5"), "ok");
    setPointsBefore[key] = eventCount(watcher->call("events " + key + " 1"));
  }
  // The K93's channel timed as it arrives: into INVALID and out of it.
  std::unique_ptr<PyCaClient> timer = newClient();
  ASSERT_EQ(timer->call("watch t y8_in2 4"), "ok");
  const size_t timedBefore = eventCount(timer->call("events t 1"));

  // A client writes the Y8's output throughout: each write is answered,
  // and one answered done is what the device holds in the end.
  std::unique_ptr<PyCaClient> writer = newClient();
  std::atomic<bool> writing{true};
  struct put {
    double value;
    bool done;
    int64_t sentMs, answeredMs;  // on the scale of the server's stamps
    double sentSeconds;          // since t0
  };
  std::vector<put> puts;
  const size_t lostLines = server->countLines("not restored");
  const auto t0 = std::chrono::steady_clock::now();
  std::thread writes([&] {
    for (int i = 0; writing.load(); ++i) {
      const double value = 10 + 0.25 * (i % 200);
      std::ostringstream text;
      text << value;
      const int64_t sentMs = stampMs(KELTimer::GetDateString());
      const auto sent = std::chrono::steady_clock::now();
      const std::string answer = writer->call("putw y8_out1 6 " + text.str());
      puts.push_back({value, answer == "status=1", sentMs, stampMs(KELTimer::GetDateString()),
                      std::chrono::duration<double>(sent - t0).count()});
      if (answer != "status=1" && answer != "status=160") ADD_FAILURE() << "answered " << answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  double toInvalid = -1, untilBack = -1;
  std::thread timing([&] {
    const auto seconds = [&] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    for (size_t want = timedBefore + 1; writing.load() && untilBack < 0;) {
      const std::string answer = timer->call("events t " + std::to_string(want));
      const std::vector<int> seen = severities(answer, timedBefore);
      if (toInvalid < 0 && std::find(seen.begin(), seen.end(), 3) != seen.end())
        toInvalid = seconds();
      if (toInvalid >= 0 && !seen.empty() && seen.back() == 0) untilBack = seconds();
      want = timedBefore + seen.size() + 1;
    }
  });

  // A silence of a loaded machine before the outage is a pause, kept.
  std::map<std::string, size_t> keptBefore;
  for (const char* name : {"k93", "j84", "r36", "q51", "r88x"})
    keptBefore[name] = server->countLines(std::string("ConfigureXMLFile() not needed, ") + name +
                                          " kept its configuration");
  int64_t killedMs = -1;
  // The outage itself: time is what is waited for.
  if (row.signal == SIGSTOP) {
    EXPECT_EQ(kill(device->pid(), SIGSTOP), 0);
    if (row.ms >= 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(row.ms));
    else
      EXPECT_TRUE(eventually([&] { return server->countLines("not restored") > lostLines; },
                             kBound));
    EXPECT_EQ(kill(device->pid(), SIGCONT), 0);
  } else {
    const std::vector<testsupport::X5DeviceProcess::Device> before = ready;
    device->Stop(SIGKILL);
    killedMs = stampMs(KELTimer::GetDateString());
    std::this_thread::sleep_for(std::chrono::milliseconds(row.ms));
    if (row.oldPorts && !before.empty()) {
      deviceOptions = {"--tcp-port", std::to_string(before.front().tcpPort), "--udp-port",
                       std::to_string(before.front().udpPort)};
    }
    startDevices();
    if (row.oldPorts && !before.empty()) {
      for (const auto& d : ready) {
        EXPECT_EQ(d.tcpPort, before.front().tcpPort) << d.name;
        EXPECT_EQ(d.udpPort, before.front().udpPort) << d.name;
      }
    }
  }
  const double outageSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  // A monitor sees the outage while it lasts, when it lasts longer than the
  // loss takes to find (a second; a restarted program never posts before
  // it is restored).
  const bool shown = row.signal == SIGKILL || row.ms < 0 || row.ms >= 6000;
  const auto sawInvalid = [&](const std::string& name) {
    const std::vector<int> seen =
        severities(watcher->call("events " + name + " 1"), before[name]);
    return std::find(seen.begin(), seen.end(), 3) != seen.end();
  };
  if (shown) {
    for (const std::string& name : watched())
      EXPECT_TRUE(eventually([&] { return sawInvalid(name); }, kBound)) << name;
  }

  // Back as it was: every channel out of its alarm, the acquisitions
  // streaming (their initiates read 1), set points taken.
  const auto clear = [](auto& f) { return at(f, "severity") == "0"; };
  for (const std::string& name : watched()) {
    std::string last;
    EXPECT_TRUE(readsAs(c, "get " + name + " 20" + (name == "r88x_data" ? " 4" : ""), clear,
                        &last))
        << name << ": " << last;
  }
  const double back =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The set points as the operator left them, paused or started again.
  std::ostringstream readBack;
  for (const operatorSetPoint& s : operatorSetPoints()) {
    std::string last;
    EXPECT_TRUE(readsAs(c, std::string("get ") + s.name + " " + std::to_string(kTimeDouble),
                        [&](auto& f) { return shows(f, s.value) && at(f, "severity") == "0"; },
                        &last))
        << s.name << " was " << s.value << ": " << last;
    readBack << " " << s.name << "=" << at(fields(last), "value");
    const std::string key = std::string("sp_") + s.name;
    EXPECT_EQ(shownNotHeld(watcher->call("events " + key + " 1"), setPointsBefore[key], s.value),
              std::vector<std::string>{})
        << s.name << " showed without an alarm a value the device does not hold";
  }
  writing.store(false);
  writes.join();
  timing.join();
  for (const auto& [device, reading] : acquisitions()) {
    SCOPED_TRACE(device);
    streams(c, reading);
    EXPECT_TRUE(readsAs(c, "get " + device + "_initiate 5",
                        [](auto& f) { return at(f, "value") == "1"; }));
  }
  // No write answered done and then lost: the device holds the last one
  // taken, or a later one refused as unanswered, which it may still apply.
  std::vector<std::string> allowed;
  for (const put& p : puts) {
    std::ostringstream text;
    text << p.value;
    if (p.done) allowed.clear();
    if (p.done || !allowed.empty()) allowed.push_back(text.str());
  }
  std::string held;
  if (!allowed.empty()) {
    EXPECT_TRUE(readsAs(
        c, "get y8_out1 6",
        [&](auto& f) {
          held = at(f, "value");
          return std::find(allowed.begin(), allowed.end(), held) != allowed.end();
        }))
        << "holds " << held << ", the last write taken was " << allowed.front();
  }
  allTaken(c, true);
  EXPECT_TRUE(writeUntil(c, "putw y8_out1 6 0.75",
                         [&] { return at(fields(c.call("get y8_out1 6")), "value") == "0.75"; }));

  // Each monitor's last word is the alarm's end.
  for (const std::string& name : watched()) {
    const std::vector<int> seen = severities(watcher->call("events " + name + " 1"), before[name]);
    if (!seen.empty()) {
      EXPECT_EQ(seen.back(), 0) << name;
    }
  }
  // A program started again is configured again, wherever it came back,
  // and given back its set points; a paused one keeps its configuration.
  for (const char* name : {"k93", "j84", "r36", "q51", "r88x"}) {
    SCOPED_TRACE(name);
    const bool fresh = row.signal == SIGKILL;
    EXPECT_EQ(server->hasLine(std::string("[ALERT] Device ") + name +
                              ": its program started again; set points written again: "),
              fresh);
    if (fresh) {
      EXPECT_EQ(server->countLines(std::string("ConfigureXMLFile() not needed, ") + name +
                                   " kept its configuration"),
                keptBefore[name]);
    }
  }
  // Once the loss shows, a program started again takes no write before its
  // restore, wherever it came back: what the server took is what it gives
  // back to the program.
  if (row.signal == SIGKILL) {
    int64_t restoredMs = -1;
    for (const std::string& line : server->lines()) {
      if (line.find("[ALERT] Device k93 restored") != std::string::npos &&
          stampMs(line) >= killedMs) {
        restoredMs = stampMs(line);
        break;
      }
    }
    EXPECT_GE(restoredMs, 0);
    for (const put& p : puts) {
      EXPECT_FALSE(p.done && toInvalid >= 0 && p.sentSeconds > toInvalid &&
                   p.sentMs > killedMs && p.answeredMs < restoredMs)
          << "a write of " << p.value << " was taken before the restore";
    }
    if (row.oldPorts) {
      EXPECT_TRUE(server->hasLine("Device k93 is not reachable"));
    }
  }
  size_t taken = 0;
  for (const put& p : puts) taken += p.done;
  // What an operator saw, for the record.
  std::cout << "[outage " << row.name << "] outage " << outageSeconds << " s; INVALID at "
            << toInvalid << " s; back (alarm cleared) at " << untilBack << " s; all channels clear "
            << back << " s; writes during it: " << puts.size() << ", taken " << taken
            << "; set points read back:" << readBack.str() << "; lines:\n";
  for (const std::string& line : server->texts())
    if (line.find("[ALERT] Device") != std::string::npos ||
        line.find("ConfigureXMLFile()") != std::string::npos ||
        line.find("is not reachable") != std::string::npos)
      std::cout << "  " << line << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeviceProgramOutage,
    ::testing::Values(outage{"Paused1s", SIGSTOP, 1000}, outage{"Paused6s", SIGSTOP, 6000},
                      outage{"Paused10s", SIGSTOP, 10000}, outage{"Paused30s", SIGSTOP, 30000},
                      outage{"ContinuedAfterNotRestored", SIGSTOP, -1},
                      outage{"Restarted300ms", SIGKILL, 300}, outage{"Restarted1s", SIGKILL, 1000},
                      outage{"Restarted3s", SIGKILL, 3000}, outage{"Restarted10s", SIGKILL, 10000},
                      outage{"RestartedOnItsOldPorts", SIGKILL, 1000, true}),
    [](const ::testing::TestParamInfo<outage>& info) { return std::string(info.param.name); });

// --- a server started again beside running device programs ----------------

// ostroserver stopped and started again while x5device runs on: what each
// device does is what its channels show once they leave the alarm.
class ServerRestart : public InstallationOfQuietServices {
 protected:
  // A new server on the description, edited first by `edit` when given;
  // the device program untouched.
  void restartServer(const std::function<void(std::string&)>& edit = nullptr) {
    clients.clear();
    client.reset();
    server->signal(SIGINT);
    ASSERT_EQ(server->waitForExit(), 0);
    const fs::path description = dir.path() / "installation.xml";
    if (edit) {
      std::string text;
      {
        std::ifstream in(description);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
      edit(text);
      std::ofstream(description) << text;
    }
    deviceLinesBefore = device->Lines().size();
    ns.within([&] {
      server = std::make_unique<ServerProcess>(
          dir.path(), std::vector<std::string>{description.string()}, serverStderr);
    });
    ASSERT_TRUE(server->waitForLine("Vantor system successfully started")) << server->tail();
    client = newClient();
  }
  // The device program's lines since the restart that hold `text`.
  size_t deviceLinesWith(const std::string& text) {
    const std::vector<std::string> lines = device->Lines();
    size_t n = 0;
    for (size_t i = deviceLinesBefore; i < lines.size(); ++i)
      n += lines[i].find(text) != std::string::npos;
    return n;
  }
  // The first read of a channel out of its alarm.
  std::map<std::string, std::string> firstClear(PyCaClient& c, const std::string& name) {
    std::map<std::string, std::string> f;
    EXPECT_TRUE(eventually(
        [&] {
          f = fields(c.call("get " + name + " " + std::to_string(kTimeDouble)));
          return at(f, "severity") == "0";
        },
        kBound))
        << name << " stays in alarm";
    return f;
  }
  struct put {
    const char* name;
    const char* type;
    const char* value;
  };
  void written(PyCaClient& c, const std::vector<put>& puts) {
    for (const put& p : puts) {
      std::string last;
      ASSERT_TRUE(writeUntil(c, std::string("putw ") + p.name + " " + p.type + " " + p.value,
                             [&] {
                               last = c.call(std::string("get ") + p.name + " " + p.type);
                               return shows(fields(last), p.value);
                             }))
          << p.name << ": " << last;
    }
  }
  size_t deviceLinesBefore = 0;
};

TEST_F(ServerRestart, ChannelsShowWhatEachRunningDeviceDoesAndItKeepsAcquiring) {
  PyCaClient& c = *client;
  const std::vector<put> setPoints = {{"y8_out1", "6", "1.5"},      {"y8_dout1", "5", "1"},
                                      {"p66_relay3", "5", "1"},     {"r36_bias_set", "6", "4"},
                                      {"q51_hv_set", "6", "12.5"},  {"r88x_adc_rate", "5", "5000"},
                                      {"j84_bias1_set", "6", "2.5"}};
  written(c, setPoints);
  // Acquisitions started, each with a reading that streams while it runs;
  // the Y2 left stopped.
  const std::vector<std::pair<std::string, std::string>> running = {
      {"y8", "y8_in2"},      {"qd9", "qd9_current"},  {"r14", "r14_in1"},
      {"l6", "l6_adc1"},     {"r36", "r36_current1"}, {"q51", "q51_adc1"},
      {"r88x", "r88x_data"}, {"j84", "j84_running"}};
  for (const auto& [device, reading] : running) {
    SCOPED_TRACE(device);
    ASSERT_TRUE(eventually([&] { return c.call("putw " + device + "_initiate 5 1") == "status=1"; },
                           kBound));
    if (device != "j84") {
      ASSERT_TRUE(streams(c, reading));
    }
  }

  restartServer();
  PyCaClient& after = *client;
  ASSERT_TRUE(server->waitForLine("Device k93 acquiring when the server started: "))
      << server->tail();
  // Initiates as the acquisitions run: out of the alarm they read 1 and
  // their readings stream; the Y2's reads 0.
  for (const auto& [device, reading] : running) {
    SCOPED_TRACE(device);
    EXPECT_EQ(at(firstClear(after, device + "_initiate"), "value"), "1");
    if (device == "j84")
      EXPECT_EQ(at(firstClear(after, reading), "value"), "1");
    else
      EXPECT_TRUE(streams(after, reading));
  }
  EXPECT_EQ(at(firstClear(after, "y2_initiate"), "value"), "0");
  // Set points as the device holds them, from the first read out of the
  // alarm on.
  for (const put& p : setPoints) {
    SCOPED_TRACE(p.name);
    const auto f = firstClear(after, p.name);
    EXPECT_TRUE(shows(f, p.value)) << at(f, "value");
  }
  // Configured from the same description, the K93 kept its boards as they
  // were; nothing says otherwise.
  EXPECT_EQ(deviceLinesWith("k93: System configuration unchanged."), 1u);
  EXPECT_FALSE(server->hasLine("set up anew"));
  EXPECT_TRUE(server->hasLine(
      "Device k93 acquiring when the server started: y8_initiate, r14_initiate, qd9_initiate, "
      "l6_initiate"));
  for (const char* name : {"r36", "q51", "r88x", "j84"})
    EXPECT_TRUE(server->hasLine(std::string("Device ") + name +
                                " acquiring when the server started: " + name + "_initiate"))
        << name;
  // A later restart of the device program starts again what was found
  // running, as what the server itself started.
  device->Stop(SIGKILL);
  startDevices();
  ASSERT_TRUE(server->waitForLine("[ALERT] Device k93: acquisitions started again: "))
      << server->tail();
  EXPECT_TRUE(streams(after, "qd9_current"));
  EXPECT_TRUE(streams(after, "r36_current1"));
}

TEST_F(ServerRestart, ADescriptionChangedMeanwhileSaysItsBoardsWereSetUpAnewAndShowsThemSo) {
  PyCaClient& c = *client;
  written(c, {{"y8_out1", "6", "1.5"}, {"p66_relay3", "5", "1"}});
  ASSERT_TRUE(initiated(c, "y8", "y8_in2"));

  // Another name for one loop: the K93 is configured anew.
  restartServer([](std::string& text) {
    const std::string from = "name=\"loop7\"";
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, from.size(), "name=\"loop7b\"");
  });
  PyCaClient& after = *client;
  ASSERT_TRUE(server->waitForLine("AddHostToUpdateList() success: k93")) << server->tail();
  EXPECT_EQ(deviceLinesWith("k93: Changing system configuration."), 1u);
  EXPECT_EQ(server->countLines("[ALERT] Device k93: the configuration sent differs from the one it "
                               "had (Changing system configuration.); its boards were set up "
                               "anew: their acquisitions stopped and their outputs were reset"),
            1u);
  // What the boards hold now: stopped, outputs reset.
  EXPECT_EQ(at(firstClear(after, "y8_initiate"), "value"), "0");
  EXPECT_TRUE(shows(firstClear(after, "y8_out1"), "0"));
  EXPECT_TRUE(shows(firstClear(after, "p66_relay3"), "0"));
  // The networked devices without boards were not configured at all.
  EXPECT_EQ(server->countLines("set up anew"), 1u);
}

// --- make run-installation ---------------------------------------------------

namespace {

std::vector<std::string> fileLines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The first line holding text at or after `from`; lines.size() when none.
size_t lineWith(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return i;
  return lines.size();
}

size_t linesWith(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
  size_t n = 0;
  for (size_t i = from; i < lines.size(); ++i) n += lines[i].find(text) != std::string::npos;
  return n;
}

}  // namespace

// scripts/run-installation as a terminal runs it: the script leads a session
// of its own (the terminal's foreground group), in a network namespace of the
// test's with a private /run, where it starts rpcbind itself. Ctrl-C is
// SIGINT to that group.
class RunInstallationScript : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ns.ok()) GTEST_SKIP() << NetNamespace::unavailable();
    ASSERT_TRUE(ns.exec("ip link set lo up"));
    bin = dir.path() / "bin";
    fs::create_directories(bin);
    for (const char* program : {"ostroserver", "x5device"})
      fs::create_symlink(fs::path(OSTRO_BIN_DIR) / program, bin / program);
    fs::copy(fs::path(OSTRO_SOURCE_DIR) / "config", bin / "config", fs::copy_options::recursive);
    const std::string script =
        (fs::path(OSTRO_SOURCE_DIR) / "scripts" / "run-installation").string();
    const std::string command = "mount -t tmpfs tmpfs /run && exec setsid " + script + " " +
                                bin.string() + " >" + (dir.path() / "console").string() + " 2>&1";
    const char* argv[] = {"ip", "netns", "exec", ns.name().c_str(), "unshare",
                          "-m", "sh",    "-c",   command.c_str(),   nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "ip", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    ASSERT_TRUE(eventually([&] { return up() || ended(); }, 2 * kBound)) << console();
    ASSERT_TRUE(up()) << console();
    ASSERT_EQ(getsid(pid), pid) << "the script leads its session";
  }
  void TearDown() override {
    if (pid > 0 && status == kRunning) {
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    for (pid_t left : inFolder()) kill(left, SIGKILL);
  }

  static constexpr int kRunning = -1000;
  bool up() { return console().find("The simulated installation is up") != std::string::npos; }
  bool ended() {
    if (status != kRunning) return true;
    int s = 0;
    if (waitpid(pid, &s, WNOHANG) != pid) return false;
    status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    return true;
  }
  std::string console() {
    std::ifstream in(dir.path() / "console");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The processes working in the script's folder: what it started.
  std::vector<pid_t> inFolder(const std::string& name = "") {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
      const std::string id = entry.path().filename().string();
      if (id.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code e;
      if (fs::read_symlink(entry.path() / "cwd", e) != bin || e) continue;
      std::ifstream comm(entry.path() / "comm");
      std::string command;
      std::getline(comm, command);
      if (name.empty() || command == name) found.push_back(std::stoi(id));
    }
    return found;
  }
  fs::path dailyLog() {
    for (const auto& entry : fs::directory_iterator(bin / "logs"))
      if (entry.path().filename().string().rfind("interpreter.log.", 0) == 0) return entry.path();
    return {};
  }
  // The server's stop in one of its logs: one signal, taken in order, the
  // devices and rpcbind still there while it stopped; its last line.
  void serverStoppedInOrder(const std::vector<std::string>& log, const std::string& which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(linesWith(log, "signal received"), 1u);
    const size_t signal = lineWith(log, "SIGTERM signal received");
    ASSERT_LT(signal, log.size());
    EXPECT_LT(lineWith(log, "[main] interpreter_X5 SERVICE STOPPED", signal), log.size());
    EXPECT_EQ(linesWith(log, "at once"), 0u);
    EXPECT_EQ(linesWith(log, "Connection refused", signal), 0u);
    EXPECT_EQ(linesWith(log, "lost (", signal), 0u);
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("[main] EXITING..."), std::string::npos) << log.back();
  }
  // x5device's stop after the server's: its two lines, nothing refused.
  void deviceStoppedAfter(int64_t serverEnd) {
    const std::vector<std::string> log = fileLines(bin / "logs" / "x5device.out");
    EXPECT_EQ(linesWith(log, "received: stopping"), 1u);
    const size_t stopping = lineWith(log, "x5device: SIGTERM received: stopping");
    ASSERT_LT(stopping, log.size()) << testsupport::lastLines(log, 20);
    EXPECT_GE(stampMs(log[stopping]), serverEnd) << log[stopping];
    EXPECT_EQ(linesWith(log, "at once"), 0u);
    EXPECT_EQ(linesWith(log, "Connection refused", stopping), 0u) << "rpcbind still there";
    EXPECT_NE(log.back().find("x5device: stopped"), std::string::npos) << log.back();
  }
  // Nothing it started is left: rpcbind answers no more.
  void nothingLeft() {
    EXPECT_TRUE(inFolder().empty());
    EXPECT_FALSE(ns.exec("rpcinfo -p 127.0.0.1 >/dev/null 2>&1"));
  }

  NetNamespace ns;
  testsupport::TempDir dir;
  fs::path bin;
  pid_t pid = -1;
  int status = kRunning;
};

TEST_F(RunInstallationScript, CtrlCStopsTheServerThenTheDeviceProgramThenRpcbindAndExitsZero) {
  ASSERT_EQ(kill(-pid, SIGINT), 0);
  ASSERT_TRUE(eventually([&] { return ended(); }, kBound)) << console();
  EXPECT_EQ(status, 0) << console();

  // Both logs of the server: the console's copy and its daily file.
  const std::vector<std::string> copy = fileLines(bin / "logs" / "ostroserver.out");
  const std::vector<std::string> daily = fileLines(dailyLog());
  serverStoppedInOrder(copy, "console copy");
  serverStoppedInOrder(daily, "daily file");
  EXPECT_NE(console().find("[main] EXITING..."), std::string::npos) << "the console has it all";
  deviceStoppedAfter(stampMs(daily.back()));
  nothingLeft();
  // From the start to the stop, as an operator reads them: every line of
  // each log carries its time (the device program's flash writes, firmware
  // checks, endpoint starts and ready lines too).
  for (const auto& [which, log] :
       {std::pair{"console copy", copy}, std::pair{"daily file", daily},
        std::pair{"x5device.out", fileLines(bin / "logs" / "x5device.out")}}) {
    EXPECT_GT(log.size(), 20u) << which;
    for (const std::string& line : log) EXPECT_TRUE(testsupport::stamped(line)) << which << ": " << line;
  }
}

// A server that ends by itself (here killed) ends the installation: the
// others stop in order and the exit status says the run did not end well.
TEST_F(RunInstallationScript, AServerThatEndsByItselfStopsTheRestAndTheExitStatusSaysSo) {
  const std::vector<pid_t> servers = inFolder("ostroserver");
  ASSERT_EQ(servers.size(), 1u);
  const int64_t killed = stampMs(KELTimer::GetDateString());
  ASSERT_EQ(kill(servers[0], SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return ended(); }, kBound)) << console();
  EXPECT_NE(status, 0) << console();
  deviceStoppedAfter(killed);
  nothingLeft();
}
