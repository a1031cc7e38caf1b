// The shipped simulated installation as its tests run it: the device program
// serving config/installation-devices.xml and ostroserver on
// config/installation.xml, both as processes in a network namespace of the
// test's own with rpcbind on a private /run, read and written by real pyepics
// clients on 127.0.0.1; and the reading of what the clients answer.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackEnv.h"
#include "NetNamespace.h"
#include "PyCaClient.h"
#include "Rpcbind.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "X5DeviceProcess.h"

namespace installation {

namespace fs = std::filesystem;
using enginetest::ServerProcess;
using testsupport::PyCaClient;

// Bounds only: a loaded machine may be slow, a broken one must not hang.
inline constexpr double kBound = 60;

// Waits for a condition, never for ever. A look here costs a client's round
// trip through the server or a process (ss, ip): looking every 2 ms kept a
// core busy that the programs under test wait for. The pause grows from
// 2 ms to 50 ms, so a condition soon met is still seen at once.
template <class F>
bool eventually(F f, double seconds = 20) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::chrono::milliseconds pause(2);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return f();
}

inline constexpr int kTimeDouble = 20;  // DBR_TIME_DOUBLE: value, status and severity
inline constexpr int kLong = 5;
inline constexpr int kDouble = 6;

// What the server and the device program wrote, for a failed test's report.
inline constexpr size_t kShownLines = 2000;
inline void printLines(ServerProcess* server, testsupport::X5DeviceProcess* device) {
  if (server) std::cout << "server wrote:\n" << server->tail(kShownLines);
  if (device) std::cout << "device program wrote:\n" << device->Tail(kShownLines);
}

// The "key=value" words of an answer.
// A read value equals the one written, to a float's precision.
inline bool same(const std::string& got, const std::string& wanted) {
  if (got.empty()) return false;
  const double a = std::strtod(got.c_str(), nullptr), b = std::strtod(wanted.c_str(), nullptr);
  return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b));
}

inline std::map<std::string, std::string> fields(const std::string& answer) {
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
inline std::string at(const std::map<std::string, std::string>& f, const std::string& key) {
  const auto found = f.find(key);
  return found == f.end() ? std::string() : found->second;
}

// The value an answer gives; empty when none.
inline std::string valueOf(const std::string& answer) { return at(fields(answer), "value"); }

// One put of putseq as seqdone reports it ("value:status:seconds").
struct put {
  std::string value;
  std::string status;
  double seconds = 0;
};
inline std::vector<put> puts(const std::string& answer) {
  std::vector<put> out;
  std::istringstream entries(at(fields(answer), "puts"));
  for (std::string e; std::getline(entries, e, ',');) {
    put p;
    const size_t a = e.find(':'), b = e.find(':', a + 1);
    p.value = e.substr(0, a);
    p.status = e.substr(a + 1, b - a - 1);
    p.seconds = std::atof(e.c_str() + b + 1);
    out.push_back(p);
  }
  return out;
}

// A channel's refusal lines in order, from the `skip`th line of the log on:
// where each is, the value written and why.
struct refusal {
  size_t line = 0;
  std::string value;
  std::string why;
};
inline std::vector<refusal> refusals(const std::vector<std::string>& texts, size_t skip,
                                     const std::string& channel) {
  const std::string named = "Write refused - channel: " + channel + " - value: ";
  std::vector<refusal> out;
  for (size_t i = skip; i < texts.size(); ++i) {
    const size_t at = texts[i].find(named);
    if (at == std::string::npos) continue;
    const size_t value = at + named.size();
    const size_t why = texts[i].find(" - ", value);
    if (why == std::string::npos) continue;
    out.push_back({i, texts[i].substr(value, why - value), texts[i].substr(why + 3)});
  }
  return out;
}

// The refusal lines of a channel's writes, from the `skip`th line of the
// log on: what each says after the value.
inline std::vector<std::string> refusalsSince(ServerProcess& server, size_t skip,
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
inline bool endsInBareCode(const std::string& why) {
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
    // The server's logs and its operator's record beside them.
    fs::create_directories(dir.path() / "logs");
    // The server may rewrite its description (tuned values): a copy.
    std::ifstream in(config / "installation.xml");
    std::stringstream text;
    text << in.rdbuf();
    std::string xml = text.str();
    describe(xml);
    if (HasFatalFailure()) return;
    description = dir.path() / "installation.xml";
    std::ofstream(description) << xml;
    if (startsServer) {
      startPrograms();
    } else {
      startDevices();
    }
  }
  void TearDown() override {
    if (HasFailure()) printLines(server.get(), device.get());
    clients.clear();
    client.reset();
    server.reset();
    device.reset();
  }

  // What a fixture changes in the server's description before it is
  // written; a fatal failure here ends the set-up.
  virtual void describe(std::string& xml) {}

  // The device program, then the server and a client.
  void startPrograms() {
    startDevices();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(startServer()) << "server wrote:\n"
                               << server->tail() << "device program wrote:\n"
                               << device->Tail();
  }
  void startDevices() {
    device = std::make_unique<testsupport::X5DeviceProcess>(ns.name(), devices, flash.string(),
                                                            "10", deviceOptions);
    ready.clear();
    ASSERT_TRUE(device->WaitReady(&ready)) << "device program wrote:\n" << device->Tail();
    ASSERT_EQ(ready.size(), 7u);
  }
  // The service port of a device of the device program; 0 when it has none.
  unsigned portOf(const std::string& name) const {
    for (const auto& d : ready)
      if (d.name == name) return d.tcpPort;
    return 0;
  }

  // The server on the description, not waited for.
  void launchServer() {
    ns.within([&] {
      server = std::make_unique<ServerProcess>(
          dir.path(), std::vector<std::string>{description.string()}, serverStderr);
    });
  }
  // The server, and a client once it says it started; false when it did
  // not.
  bool startServer() {
    launchServer();
    if (!server->waitForLine("Vantor system successfully started")) return false;
    client = newClient();
    return true;
  }
  // The server stopped as an operator stops it, its clients first: its
  // exit status.
  int stopServer() {
    clients.clear();
    client.reset();
    server->signal(SIGINT);
    return server->waitForExit();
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
  bool startsServer = true;  // else the set-up starts the device program alone
  // The devices of the device program's ready lines, their service's ports.
  std::vector<testsupport::X5DeviceProcess::Device> ready;
  bool serverStderr = false;  // its standard error among its lines
  NetNamespace ns;
  std::unique_ptr<Rpcbind> rpcbind;
  testsupport::TempDir dir;
  testsupport::LoopbackEnv env;
  std::string devices;
  fs::path flash;
  fs::path description;  // the server's, in the test's folder
  std::unique_ptr<testsupport::X5DeviceProcess> device;
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<PyCaClient> client;
  std::vector<std::unique_ptr<PyCaClient>> clients;
};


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


// The K93's connection carrying the test's writes alone: the boards whose
// wires ask it for readings on their own (the R14 every 50 ms, the Q77
// every 500 ms) left out of the server's description, so that a write's
// command goes out at once; and its deadline well beyond what a loaded
// machine delays the finding of its loss by, so that the write it waits on
// is still unanswered when the loss is found. In service once a write
// through it reads back.
class InstallationOfAQuietK93 : public Installation {
 protected:
  static constexpr unsigned kDeadlineMs = 10000;
  void SetUp() override {
    Installation::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    inService();
  }
  void describe(std::string& xml) override {
    const std::string k93 = "name=\"k93\" ip=\"127.0.0.1\" sn=\"1000009301\" timeout=\"2000\"";
    const size_t at = xml.find(k93);
    ASSERT_NE(at, std::string::npos);
    xml.replace(at, k93.size(),
                "name=\"k93\" ip=\"127.0.0.1\" sn=\"1000009301\" timeout=\"" +
                    std::to_string(kDeadlineMs) + "\"");
    for (const char* board : {"R14", "Q77"}) {
      const std::regex element(std::string("<board type=\"") + board +
                               "\"[^>]*>[\\s\\S]*?</board>");
      ASSERT_TRUE(std::regex_search(xml, element)) << board;
      xml = std::regex_replace(xml, element, "");
    }
  }

  // Both programs started afresh, in service.
  void restart() {
    client.reset();
    server.reset();
    device.reset();
    startPrograms();
    if (HasFatalFailure()) return;
    inService();
  }
  // The K93's port known and a write through it read back.
  void inService() {
    k93Port = portOf("k93");
    ASSERT_NE(k93Port, 0u);
    ASSERT_TRUE(writeUntil(*client, "putw y8_out1 6 0.5",
                           [&] { return valueOf(client->call("get y8_out1 6")) == "0.5"; }));
  }

  // The K93's connections: how many, and the bytes the device program has
  // not read on them.
  struct connections {
    size_t count = 0;
    size_t unread = 0;
  };
  connections k93Connections() {
    const std::string out = ns.output("ss -tnH '( sport = :" + std::to_string(k93Port) + " )'");
    connections c;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string state;
      size_t unread = 0;
      if (!(words >> state >> unread) || state == "LISTEN") continue;
      ++c.count;
      c.unread += unread;
    }
    return c;
  }

  unsigned k93Port = 0;
};

}  // namespace installation
