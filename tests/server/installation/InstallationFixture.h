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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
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
using testsupport::eventually;
using testsupport::PyCaClient;

// Bounds only: a loaded machine may be slow, a broken one must not hang.
inline constexpr double kBound = 60;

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
    if (HasFailure()) printLines(server.get(), device.get());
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


}  // namespace installation
