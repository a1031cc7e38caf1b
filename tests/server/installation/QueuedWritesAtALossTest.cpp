// Writes waiting for a device when it is found lost, and a write in flight
// when the server stops, on the simulated installation: the device program
// and ostroserver as processes in a network namespace of the test's own,
// written by pyepics clients over libca on 127.0.0.1. What reached the
// device is read from the device program's own log of the loop messages it
// received (--log-loop-messages).

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Freeze.h"
#include "InstallationFixture.h"

namespace queuedwritesatalosstest_cpp {

namespace {

using namespace installation;

const char* const kEcaPutFail = "160";

// A value as the channel shows it ("1.25"), from what the client wrote ("1.25").
std::string shown(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.10g", v);
  return text;
}

// A value as a refusal line gives it (six digits: "1.00781").
std::string logged(double v) {
  std::ostringstream out;
  out << static_cast<float>(v);
  return out.str();
}

// The hex of a 32-bit float in either byte order, as a loop message may carry it.
std::vector<std::string> floatHex(double v) {
  const float f = static_cast<float>(v);
  uint8_t b[4];
  std::memcpy(b, &f, 4);
  char le[9], be[9];
  std::snprintf(le, sizeof le, "%02x%02x%02x%02x", b[0], b[1], b[2], b[3]);
  std::snprintf(be, sizeof be, "%02x%02x%02x%02x", b[3], b[2], b[1], b[0]);
  return {le, be};
}

bool mayStillApply(const std::string& why) {
  return why.find("; the device may still apply it") != std::string::npos;
}
// How a write whose command went out ended: its deadline passed, or the
// connection it went out on failed.
bool atDeadline(const std::string& why) {
  return why.find("no answer from k93 in the 10 s after its command went out (the write waited ") !=
         std::string::npos;
}
bool connectionFailed(const std::string& why) {
  return why.find("no answer from k93, its connection failed (the write waited ") !=
         std::string::npos;
}

class WritesAtALoss : public InstallationOfAQuietK93 {
 protected:
  void SetUp() override {
    deviceOptions = {"--log-loop-messages"};
    InstallationOfAQuietK93::SetUp();
  }

  // The Y8's loop messages the device program received from its `skip`th
  // line on.
  std::vector<std::string> y8Messages(size_t skip) {
    std::vector<std::string> out;
    const std::vector<std::string> lines = device->Lines();
    for (size_t i = skip; i < lines.size(); ++i)
      if (lines[i].find("loop message for y8: ") != std::string::npos) out.push_back(lines[i]);
    return out;
  }
  // Whether one of them carries the value.
  static bool carries(const std::vector<std::string>& messages, double v) {
    for (const std::string& m : messages)
      for (const std::string& hex : floatHex(v))
        if (m.find(hex) != std::string::npos) return true;
    return false;
  }
  static constexpr double kFirst = 1.0078125;
};

// Twenty puts awaiting their completion sent back to back to a loop board's
// output behind the K93 just after the device program froze, from one
// client or from two: the one whose command went out waits its deadline and
// is refused saying the device may still apply it; every other is refused
// when the K93 is found lost, before that deadline, and never sent. Thawed,
// the device received and holds that one value at most.
class QueuedAtTheLoss : public WritesAtALoss, public ::testing::WithParamInterface<int> {};

TEST_P(QueuedAtTheLoss, AreRefusedAtOnceAndNoneReachesTheDevice) {
  const int writers = GetParam();
  std::vector<std::unique_ptr<PyCaClient>> clients;
  for (int i = 0; i < writers; ++i) {
    clients.push_back(newClient());
    ASSERT_EQ(clients.back()->call("connect y8_out1").rfind("native=", 0), 0u);
  }
  const size_t skip = server->texts().size();
  const size_t deviceSkip = device->Lines().size();
  const size_t restoredBefore = server->countLines("[ALERT] Device k93 restored");

  ASSERT_TRUE(testsupport::freeze(device->pid()));
  // Values no other command of the device carries (1.0078125, 1.2578125,
  // ...), exact in a float: the writers take turns by tens.
  const int kPuts = 20, kEach = kPuts / writers;
  for (int i = 0; i < writers; ++i)
    ASSERT_EQ(clients[i]->call("putseq y8_out1 6 " + std::to_string(kEach) + " " +
                               shown(kFirst + 0.25 * kEach * i) + " 0.25"),
              "ok");
  std::vector<put> all;
  for (int i = 0; i < writers; ++i) {
    const std::string done =
        clients[i]->call("seqdone " + std::to_string(kEach) + " " + std::to_string(kBound));
    ASSERT_EQ(fields(done)["done"], std::to_string(kEach)) << done;
    for (const put& p : puts(done)) all.push_back(p);
  }
  // Each value written, by the text its refusal line gives it.
  std::map<std::string, double> written;
  for (const put& p : all) {
    written[logged(std::atof(p.value.c_str()))] = std::atof(p.value.c_str());
    EXPECT_EQ(p.status, kEcaPutFail) << p.value;
    std::cout << "[ figures  ] " << p.value << " answered after " << p.seconds << " s" << std::endl;
  }

  // One line each, in the server's log: sent and unanswered (at most the
  // one the lane was applying when the loss was found, whose deadline ends
  // after it), or refused unsent at the loss.
  // (A line may reach the test after the completion it goes with.)
  std::vector<std::string> texts;
  std::vector<refusal> lines;
  ASSERT_TRUE(eventually(
      [&] {
        texts = server->texts();
        lines = refusals(texts, skip, "y8_out1");
        return lines.size() >= static_cast<size_t>(kPuts);
      },
      kBound));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kPuts));
  size_t lost = texts.size();
  for (size_t i = skip; i < texts.size() && lost == texts.size(); ++i)
    if (texts[i].find("[ALERT] Device k93 lost") != std::string::npos) lost = i;
  ASSERT_LT(lost, texts.size());
  ASSERT_EQ(written.size(), static_cast<size_t>(kPuts));
  std::vector<const refusal*> sent;
  for (const refusal& r : lines) {
    ASSERT_EQ(written.count(r.value), 1u) << r.value;
    std::cout << "[ figures  ] " << r.value << ": " << r.why << std::endl;
    if (mayStillApply(r.why)) {
      sent.push_back(&r);
      // At its deadline, or when the connection it went out on failed first.
      EXPECT_TRUE(atDeadline(r.why) || connectionFailed(r.why)) << r.why;
    } else {
      // Refused in the lane, or (the write the lane was applying, its
      // command still waiting for the connection) by the device's library.
      EXPECT_TRUE(r.why == "Device k93 is not reachable" ||
                  r.why == "Error setting Y8: Device k93 is not reachable")
          << r.why;
      // The library's refusal may come before the loss's line: the
      // loss is counted before it is logged.
      if (r.why == "Device k93 is not reachable") {
        EXPECT_GT(r.line, lost) << "refused for a loss not yet found";
      }
    }
  }
  ASSERT_LE(sent.size(), 1u) << "a write was sent to the K93 after its loss was logged";
  // A write whose command went out and waits for its deadline holds up no
  // other: they are all refused before it. (One whose connection failed
  // ended at the loss, with them.)
  const bool waitedItsDeadline = !sent.empty() && atDeadline(sent[0]->why);
  for (const refusal& r : lines) {
    if (waitedItsDeadline && &r != sent[0]) {
      EXPECT_LT(r.line, sent[0]->line) << r.value << " waited for the deadline of the write ahead";
    }
  }

  ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually(
      [&] { return server->countLines("[ALERT] Device k93 restored") > restoredBefore; }, kBound));
  // A write through the K93 after its restore, read back: whatever its
  // connection carried before has reached the device by then.
  ASSERT_TRUE(eventually(
      [&] {
        return client->call("putw y8_dout1 5 1") == "status=1" &&
               valueOf(client->call("get y8_dout1 5")) == "1";
      },
      kBound));
  // The device holds the value sent, which it had before the loss was found
  // when the write waited its deadline; one whose connection failed may or
  // may not have reached it.
  const std::string before = "0.5";
  const std::string holds = sent.empty() ? before : shown(written[sent[0]->value]);
  std::string reads;
  EXPECT_TRUE(eventually(
      [&] {
        reads = valueOf(client->call("get y8_out1 6"));
        return reads == holds || (!sent.empty() && !waitedItsDeadline && reads == before);
      },
      kBound))
      << "y8_out1 reads " << reads << ", not " << holds;

  // The device's own log: of the values written while it was frozen, only
  // the one sent reached it, and it did when the device holds it.
  const std::vector<std::string> received = y8Messages(deviceSkip);
  for (const refusal& r : lines) {
    const bool reached = carries(received, written[r.value]);
    std::cout << "[ figures  ] " << r.value << (reached ? " reached" : " never reached")
              << " the device" << std::endl;
    if (!sent.empty() && &r == sent[0]) {
      if (reached) {
        EXPECT_TRUE(eventually([&] { return valueOf(client->call("get y8_out1 6")) == holds; },
                               kBound))
            << r.value << " reached the device, which does not hold it";
      } else {
        EXPECT_FALSE(waitedItsDeadline) << r.value << " went out and never reached the device";
        EXPECT_EQ(reads, before);
      }
    } else {
      EXPECT_FALSE(reached) << r.value << ": " << r.why;
    }
  }
  // The log shows what a write that went out carries.
  ASSERT_EQ(client->call("putw y8_out1 6 7.7578125"), "status=1");
  EXPECT_TRUE(eventually([&] { return carries(y8Messages(deviceSkip), 7.7578125); }, kBound));
}

INSTANTIATE_TEST_SUITE_P(Writers, QueuedAtTheLoss, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1 ? std::string("OneClient")
                                                  : std::string("TwoClients");
                         });

// The server stopped while a write's command waits, unanswered, at the
// frozen device program: its refusal says the device may still apply it,
// and the device, thawed, does; a write refused otherwise (the one behind
// it, or this one when its command had not gone out) never reaches it. The
// round is made again (a fresh pair of programs) until one write's command
// was out at the stop: it waits for the connection when another call holds
// it as the program freezes.
class AtTheStop : public WritesAtALoss {};

TEST_F(AtTheStop, AWriteInFlightSaysTheDeviceMayStillApplyIt) {
  bool inFlight = false;
  for (int round = 0; round < 5 && !inFlight && !HasFailure(); ++round) {
    if (round > 0) {
      kill(device->pid(), SIGCONT);
      restart();
    }
    std::unique_ptr<PyCaClient> writer = newClient();
    ASSERT_EQ(writer->call("connect y8_out1").rfind("native=", 0), 0u);
    const size_t skip = server->texts().size();
    const size_t deviceSkip = device->Lines().size();
    ASSERT_TRUE(testsupport::freeze(device->pid()));
    const size_t unread = k93Connections().unread;
    ASSERT_EQ(writer->call("putseq y8_out1 6 2 2.5078125 0.25"), "ok");
    // A command is on its way: the frozen program has more bytes to read.
    ASSERT_TRUE(eventually([&] { return k93Connections().unread > unread; }, kBound));
    server->signal(SIGTERM);
    EXPECT_EQ(server->waitForExit(), 0) << server->tail();
    // Its last line read: every line before it is in.
    ASSERT_TRUE(eventually([&] { return server->hasLine("[main] EXITING..."); }, kBound));
    const std::string done = writer->call("seqdone 2 " + std::to_string(kBound));
    ASSERT_EQ(fields(done)["done"], "2") << done;
    for (const put& p : puts(done)) EXPECT_EQ(p.status, kEcaPutFail) << p.value;

    std::map<std::string, std::string> why;
    for (const refusal& r : refusals(server->texts(), skip, "y8_out1")) {
      std::cout << "[ figures  ] " << r.value << ": " << r.why << std::endl;
      why[r.value] = r.why;
    }
    // Thawed, the device reads what was sent to it, and once its host's
    // connections are gone it has read it all.
    ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
    ASSERT_TRUE(eventually([&] { return k93Connections().count == 0; }, kBound));
    const std::vector<std::string> received = y8Messages(deviceSkip);
    for (const std::string& line : device->Lines())
      if (line.find("loop message for ") != std::string::npos)
        std::cout << "[ figures  ] device: " << line << std::endl;
    const std::string first = why[logged(2.5078125)], second = why[logged(2.7578125)];
    inFlight = carries(received, 2.5078125);
    std::cout << "[ figures  ] round " << round << ": the first write "
              << (inFlight ? "reached" : "never reached") << " the device" << std::endl;
    EXPECT_EQ(mayStillApply(first), inFlight) << first;
    if (inFlight) {
      EXPECT_NE(first.find("no answer from k93 before the server stopped (the write waited "),
                std::string::npos)
          << first;
    }
    // The second waited behind it: refused by the stop unsent (counted in
    // the stop's line, or refused in its own), never sent.
    EXPECT_FALSE(mayStillApply(second)) << second;
    EXPECT_FALSE(carries(received, 2.7578125));
  }
  EXPECT_TRUE(inFlight) << "no round had the write's command out at the stop";
}

}  // namespace

}  // namespace queuedwritesatalosstest_cpp
