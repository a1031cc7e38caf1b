// The server's stop: pending writes and hung devices do not hold it up,
// every awaited completion is answered, a second signal ends it at once; and
// the device program's stop whatever its host does.

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "Freeze.h"
#include "InstallationFixture.h"
#include "KELRPCHost.h"
#include "KELShutdown.h"
#include "StampedLines.h"

namespace installation {
namespace stoptest_cpp {
namespace {

// Several times the stop's bound (10 s): a loaded machine never reaches it, a
// stop that waits out queued writes or a device's time-outs does.
constexpr std::chrono::seconds kStopMargin(30);

constexpr char kNotTold[] = ": not told that this host goes";

// The devices a "not told" line names ("k93: ..." or "k93, k71: ...").
std::vector<std::string> notToldNames(const std::string& line) {
  std::vector<std::string> names;
  const std::string text = testsupport::textAfterStamp(line);
  const size_t told = text.find(kNotTold);
  if (told == std::string::npos) return names;
  std::istringstream list(text.substr(0, told));
  for (std::string name; std::getline(list, name, ',');)
    names.push_back(name.substr(name.find_first_not_of(' ')));
  return names;
}

class InstallationStop : public Installation {
 protected:
  // The networked devices the server subscribes to (the Q85 has no channel).
  const std::vector<std::string> subscribed{"k93", "k71", "j84", "r88x", "r36", "q51"};
  // Until the server has subscribed to each.
  void awaitSubscribed() {
    for (const std::string& name : subscribed)
      ASSERT_TRUE(server->waitForLine("AddHostToUpdateList() success: " + name)) << server->tail();
  }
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

// A clean stop with every device answering: the server unsubscribes from
// each before it closes its connections and the host service the devices
// post to, so the device program logs each device's removal of the host and
// no connection error, from the server's stop to its own; and nothing asks
// the portmapper during the stop.
TEST_F(InstallationStop, ACleanStopUnsubscribesFromEveryDeviceAndTheDevicesMeetNoClosedConnection) {
  // The networked devices the server subscribes to (the Q85 has no channel).
  ASSERT_NO_FATAL_FAILURE(awaitSubscribed());
  // Posting to it, as in service.
  ASSERT_TRUE(initiated(*client, "y8", "y8_in2"));
  client.reset();
  const size_t deviceFrom = device->Lines().size();
  const size_t serverFrom = server->lines().size();
  int code = -1;
  stopServer(SIGTERM, &code);
  EXPECT_EQ(code, 0) << server->tail();
  // Its whole log, to its own stop.
  const int status = device->Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> lines = device->Lines();
  std::string tail;
  for (size_t i = deviceFrom; i < lines.size(); ++i) tail += lines[i] + "\n";
  for (const std::string& name : subscribed)
    EXPECT_NE(tail.find(name + ": Removing host"), std::string::npos) << name << "\n" << tail;
  // (A post may time out on a loaded machine, at a stop as at any time: no
  // connection error.)
  for (const char* error : {"reset by peer", "refused", "Unable to send", "Unable to receive",
                            "returned 0", "died", "not reached"})
    EXPECT_EQ(tail.find(error), std::string::npos) << error << "\n" << tail;
  const std::vector<std::string> stopping = server->lines();
  for (size_t i = serverFrom; i < stopping.size(); ++i)
    EXPECT_EQ(stopping[i].find("Portmap"), std::string::npos) << stopping[i];
  std::cout << "[ figures  ] x5device wrote " << lines.size() - deviceFrom
            << " lines from the server's stop to its own\n";
}

// A device lost (killed) or hung (frozen: its connections are accepted and
// never answered) with thousands of writes queued for it: the stop ends
// within its bound, and every completion a client still awaited comes, as a
// failure, none left hanging; nothing asks the portmapper meanwhile but the
// withdrawal of the server's own mapping.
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

  // The server's host service, which the devices post to, is mapped.
  const auto hostService = [&] {
    return ns.output("rpcinfo -p 127.0.0.1").find(" 20000002 ") != std::string::npos;
  };
  ASSERT_TRUE(hostService()) << ns.output("rpcinfo -p 127.0.0.1");

  int code = 0;
  const size_t stopFrom = server->lines().size();
  const auto took = stopServer(SIGINT, &code);
  EXPECT_EQ(code, 0) << server->tail();
  EXPECT_LT(took, kStopMargin) << server->tail();
  EXPECT_TRUE(server->hasLine("[main] EXITING..."));
  // The stop asks the portmapper nothing (it answers; the device does not).
  const std::vector<std::string> stopping = server->lines();
  for (size_t i = stopFrom; i < stopping.size(); ++i)
    EXPECT_EQ(stopping[i].find("ortmap"), std::string::npos) << stopping[i];
  // Its mapping is withdrawn, however long the device held the stop.
  EXPECT_FALSE(hostService()) << ns.output("rpcinfo -p 127.0.0.1");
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
// with the lost circuit; each refusal the client receives has its line, and
// the stop's count matches the writes it named.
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
  // Each refusal the client heard has its line: the device's own, or the
  // stop's naming the write (the writes before wrote other values); the
  // stop's count says how many it refused, each told to its client.
  const int refused =
      static_cast<int>(server->countLines("Write refused - channel: y8_out1 - value: 1.5 -") +
                       server->countLines("Write refused - channel: r36_bias_set - value: 1.5 -"));
  EXPECT_EQ(refused, by[160]) << server->tail();
  const int named = static_cast<int>(server->countLines(" - the server stopped"));
  int counted = 0, told = 0;
  for (const std::string& text : server->texts()) {
    const size_t at = text.find("EPICS writes stopped: ");
    if (at == std::string::npos) continue;
    counted += std::atoi(text.c_str() + at + 22);
    const size_t comma = text.find(", ", at);
    if (comma != std::string::npos) told += std::atoi(text.c_str() + comma + 2);
  }
  EXPECT_EQ(counted, named) << server->tail();
  EXPECT_EQ(told, counted) << server->tail();
  if (hung) kill(device->pid(), SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(DevicesApplyingOrHung, StopUnderFlood, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Hung" : "Applying");
                         });

// The device program frozen (its connections accepted, nothing answered)
// with a write's command out to it at the signal: the device calls of the
// stop end within its one second from the signal, together. The write in
// flight holds the stop until about then; the calls that tell the devices
// the server goes come after it, and those made past that second end at
// once. Each device not told is named, in a line stamped as its call ended
// (or, with the others the server had no connection to, once the calls
// ended), never as one no connection could be made to. The stop ends
// within its bound.
TEST_F(InstallationStop,
       WithTheDeviceProgramFrozenTheStopsDeviceCallsEndWithinOneSecondOfTheSignal) {
  ASSERT_NO_FATAL_FAILURE(awaitSubscribed());
  ASSERT_TRUE(initiated(*client, "y8", "y8_in2"));
  ASSERT_TRUE(testsupport::freeze(device->pid()));
  // Its command goes out at once and waits out its 2 s; the loss, found
  // about a second after the last post, comes while it is out.
  ASSERT_EQ(client->call("putmany r36_bias_set w6 1 1.5"), "ok");
  ASSERT_TRUE(server->waitForLine("[ALERT] Device r36 lost")) << server->tail();
  const size_t from = server->lines().size();
  int code = -1;
  const auto took = stopServer(SIGTERM, &code);
  EXPECT_EQ(code, 0) << server->tail();
  EXPECT_LT(took, kStopMargin) << server->tail();
  EXPECT_FALSE(server->hasLine("stop did not end within")) << server->tail();

  const std::vector<std::string> lines = server->lines();
  const auto stampOf = [&](const std::string& text) {
    for (size_t i = from; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos) return testsupport::stampMs(lines[i]);
    return int64_t(-1);
  };
  const int64_t signal = stampOf("SIGTERM signal received");
  const int64_t telling = stampOf("[vantorservice] STOPPING system");
  ASSERT_GE(signal, 0) << server->tail();
  ASSERT_GE(telling, signal) << server->tail();
  // A line is stamped as its call ends, a loaded machine may stamp it a
  // little later; a call given a grace of its own ends a second after the
  // telling began.
  constexpr int64_t kStampedLate = 500;
  const int64_t bound = std::max(signal + KELShutdown::kCallGrace.count(), telling) + kStampedLate;
  // Every device the server contacted (not the Q85, which no channel
  // reaches).
  for (const std::string& name : subscribed) {
    const auto names = [&](size_t at) {
      const std::vector<std::string> named = notToldNames(lines[at]);
      return std::count(named.begin(), named.end(), name) != 0;
    };
    size_t at = from;
    while (at < lines.size() && !names(at)) ++at;
    ASSERT_LT(at, lines.size()) << name << kNotTold << "\n" << server->tail();
    EXPECT_LE(testsupport::stampMs(lines[at]), bound)
        << lines[at] << "\n(the signal at " << signal << ", the telling at " << telling << ")";
    // The frozen program takes every connection: none failed to be made.
    EXPECT_EQ(lines[at].find("could be made"), std::string::npos) << lines[at];
  }
}

// The device program frozen just before the signal, with calls of the
// server's out to it (a write's command, the restores its silence begins),
// and thawed once the server has ended: the stop cut those calls at its
// grace, and every device, those whose calls were cut too, is still told
// that the server goes (its request waits on a connection the frozen
// program accepted), not dropped 10 s later for its failed posts.
TEST_F(InstallationStop, ADeviceWhoseCallTheStopCutIsStillToldThatTheServerGoes) {
  ASSERT_NO_FATAL_FAILURE(awaitSubscribed());
  ASSERT_TRUE(initiated(*client, "y8", "y8_in2"));
  const size_t deviceFrom = device->Lines().size();
  ASSERT_TRUE(testsupport::freeze(device->pid()));
  ASSERT_EQ(client->call("putmany r36_bias_set w6 1 1.5"), "ok");
  int code = -1;
  stopServer(SIGTERM, &code);
  EXPECT_EQ(code, 0) << server->tail();
  ASSERT_TRUE(server->hasLine("abandoned as the program stops")) << server->tail();
  ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
  // Within the 10 s after which a device drops a host whose posts fail: a
  // removal seen by then is the server's own request.
  const auto thawed = std::chrono::steady_clock::now();
  for (const std::string& name : subscribed) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        thawed + std::chrono::milliseconds(KELRPCHost::kDropAfterMs) - std::chrono::seconds(1) -
        std::chrono::steady_clock::now());
    EXPECT_TRUE(device->WaitForLine(name + ": Removing host", std::max(left, {})) &&
                std::chrono::steady_clock::now() - thawed <
                    std::chrono::milliseconds(KELRPCHost::kDropAfterMs))
        << name;
  }
  const std::vector<std::string> lines = device->Lines();
  std::string tail;
  for (size_t i = deviceFrom; i < lines.size(); ++i) tail += lines[i] + "\n";
  if (HasFailure()) std::cout << tail << server->tail();
}

// The device program killed: the devices its loss left without a
// connection are named together in one line that says why they were not
// told, not one line each promising what a program that is gone would do.
TEST_F(InstallationStop, DevicesWhoseProgramIsGoneAreNamedInOneLineAtTheStop) {
  ASSERT_NO_FATAL_FAILURE(awaitSubscribed());
  // A start's restore may have been retried (a device program too slow to
  // answer on a loaded machine): only lines after the kill count.
  const size_t killedAt = server->lines().size();
  ASSERT_EQ(kill(device->pid(), SIGKILL), 0);
  // Each found lost, and its program tried again and not reached.
  for (const std::string& name : subscribed)
    ASSERT_GE(server->stampOf("[ALERT] Device " + name + " not restored", killedAt), 0)
        << name << "\n" << server->tail();
  const size_t from = server->lines().size();
  int code = -1;
  stopServer(SIGTERM, &code);
  EXPECT_EQ(code, 0) << server->tail();
  std::vector<std::string> told;
  const std::vector<std::string> lines = server->lines();
  for (size_t i = from; i < lines.size(); ++i)
    if (lines[i].find(kNotTold) != std::string::npos) told.push_back(lines[i]);
  ASSERT_EQ(told.size(), 1u) << testsupport::lastLines(told, told.size());
  std::vector<std::string> named = notToldNames(told[0]);
  std::sort(named.begin(), named.end());
  std::vector<std::string> wanted = subscribed;
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(named, wanted) << told[0];
  EXPECT_NE(told[0].find(": not told that this host goes: no connection to their programs could "
                         "be made"),
            std::string::npos)
      << told[0];
}

// The Q85, which no channel reaches, is left alone from the start: the
// server never connects to it, so the device program stopped and started
// again leaves nothing to connect again, and the stop tells it nothing and
// prints no connection error for it, while every other device is told.
TEST_F(InstallationStop, TheQ85IsNeverContactedAndAfterItsProgramRestartedTheStopSaysNothingOfIt) {
  ASSERT_NO_FATAL_FAILURE(awaitSubscribed());
  // A restore the start retried says "restored" too: only those after the
  // restart count.
  const size_t restartFrom = server->lines().size();
  EXPECT_EQ(device->Stop(SIGTERM), 0);
  startDevices();
  if (HasFatalFailure()) return;
  for (const std::string& name : subscribed)
    ASSERT_GE(server->stampOf("[ALERT] Device " + name + " restored", restartFrom), 0)
        << server->tail();
  const size_t deviceFrom = device->Lines().size();
  int code = -1;
  stopServer(SIGTERM, &code);
  EXPECT_EQ(code, 0) << server->tail();
  for (const std::string& line : server->lines())
    EXPECT_EQ(line.find("q85"), std::string::npos) << line;
  const int status = device->Stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::vector<std::string> lines = device->Lines();
  std::string tail;
  for (size_t i = deviceFrom; i < lines.size(); ++i) tail += lines[i] + "\n";
  for (const std::string& name : subscribed)
    EXPECT_NE(tail.find(name + ": Removing host"), std::string::npos) << name << "\n" << tail;
  EXPECT_EQ(tail.find("q85"), std::string::npos) << tail;
}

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
      ASSERT_TRUE(startServer()) << server->tail();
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
}  // namespace stoptest_cpp
}  // namespace installation
