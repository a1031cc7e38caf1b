// Writes that reach the K93 other than from a client's own put: through a
// pipe (free1 into y8_out1) and through a control_pulse's command, with the
// device program frozen or killed, on the simulated installation (the device
// program, rpcbind and ostroserver in a network namespace of the test's own,
// pyepics clients over libca on 127.0.0.1). And writes waiting for the K93
// when its program is killed under one in flight.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Freeze.h"
#include "InstallationFixture.h"

namespace writesthroughidevicesatalosstest_cpp {

namespace {

using namespace installation;

const char* const kEcaNormal = "1";
const char* const kEcaPutFail = "160";

size_t firstLine(const std::vector<std::string>& texts, size_t skip, const std::string& text) {
  for (size_t i = skip; i < texts.size(); ++i)
    if (texts[i].find(text) != std::string::npos) return i;
  return texts.size();
}

// The time of day of a stamped log line ("15.12.2026 10:54:44:921    ..."),
// in ms; -1 when it has none.
long long stampMs(const std::string& line) {
  int h = 0, m = 0, sec = 0, ms = 0;
  if (std::sscanf(line.c_str(), "%*d.%*d.%*d %d:%d:%d:%d", &h, &m, &sec, &ms) != 4) return -1;
  return ((h * 60LL + m) * 60 + sec) * 1000 + ms;
}

// Now, as the server's stamps give it.
long long nowMs() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const long long ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return ((local.tm_hour * 60LL + local.tm_min) * 60 + local.tm_sec) * 1000 + ms;
}

bool mayStillApply(const std::string& why) {
  return why.find("the device may still apply it") != std::string::npos;
}

// Refused unsent for the K93's loss: said by the wire when it knew of the
// loss before the write, or by the library (after the board's wire names
// the failed command) when the loss was found as the write went.
const char* const kUnreachable =
    R"((\[\w+\] Device command failed in serviceSet\(\) : )?Device k93 is not reachable)";
bool refusedUnreachable(const std::string& why) {
  static const std::regex either(kUnreachable);
  return std::regex_match(why, either);
}

// A pipe from free1 to y8_out1, and a control_pulse on l6_setpoint1 and
// y8_out1.
class InstallationIDevicesAtALoss : public InstallationOfAQuietK93 {
 protected:
  void describe(std::string& xml) override {
    InstallationOfAQuietK93::describe(xml);
    if (HasFatalFailure()) return;
    const std::string devicesEnd = "</devices>";
    const size_t end = xml.rfind(devicesEnd);
    ASSERT_NE(end, std::string::npos);
    xml.insert(end, R"(<control_pulse name="pulse" type="control_pulse">
				<properties>
					<property name="channel1" value="l6_setpoint1"/>
					<property name="channel2" value="y8_out1"/>
				</properties>
				<pipes>
					<pipe source="free1" destination="y8_out1"/>
				</pipes>
				<channels>
					<channel name="pulse_state" wire="digital_out_state"/>
				</channels>
			</control_pulse>
		)");
  }

  std::unique_ptr<PyCaClient> connected(const std::string& channel) {
    std::unique_ptr<PyCaClient> made = newClient();
    EXPECT_EQ(made->call("connect " + channel).rfind("native=", 0), 0u) << channel;
    return made;
  }
  // Bytes the device program has not read on the K93's connections.
  size_t k93Unread() { return k93Connections().unread; }
};

// The device program frozen with a pipe's write to y8_out1 on its way: the
// puts to the pipe's source and another client's puts to a channel of no
// device are answered at once, not after that write's deadline; the pipe's
// write waiting behind it is refused when the K93 is found lost (or on
// reaching the lane, when a loaded machine found the loss first), before
// that deadline; a pulse whose every write is refused answers its client with
// the failure, naming them. Both work again once the K93 is back.
TEST_F(InstallationIDevicesAtALoss, APipeAndAPulseMeetAFrozenDeviceAsDirectWritesDo) {
  std::unique_ptr<PyCaClient> piper = connected("free1");
  std::unique_ptr<PyCaClient> other = connected("pid_kp");
  std::unique_ptr<PyCaClient> pulser = connected("pulse_state");

  // In service: the pipe copies, the pulse zeroes and restores.
  ASSERT_EQ(piper->call("putw free1 6 0.75"), "status=1");
  EXPECT_TRUE(eventually([&] { return valueOf(client->call("get y8_out1 6")) == "0.75"; }, kBound));
  ASSERT_EQ(client->call("putw l6_setpoint1 6 2.5"), "status=1");
  ASSERT_EQ(pulser->call("putw pulse_state 5 1"), "status=1");
  for (const char* c : {"l6_setpoint1", "y8_out1"})
    EXPECT_TRUE(eventually(
        [&] { return valueOf(client->call(std::string("get ") + c + " 6")) == "0"; }, kBound))
        << c;
  ASSERT_EQ(pulser->call("putw pulse_state 5 0"), "status=1");
  EXPECT_TRUE(
      eventually([&] { return valueOf(client->call("get l6_setpoint1 6")) == "2.5"; }, kBound));
  EXPECT_TRUE(eventually([&] { return valueOf(client->call("get y8_out1 6")) == "0.75"; }, kBound));
  // Another client's writes, timed for the figures: in service and beside
  // the pipe's write held at the frozen device.
  const auto otherPut = [&](const char* kp) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(other->call(std::string("putw pid_kp 6 ") + kp), "status=1") << kp;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
  };
  std::vector<double> otherInService;
  for (const char* kp : {"1.25", "2.25", "3.25"}) otherInService.push_back(otherPut(kp));

  // The K93's unread bytes rise with other traffic too: a round in which
  // the loss was found before the pipe's write reached the program proves
  // nothing (every write refused unsent), and is made again once the K93
  // is back.
  bool proven = false;
  for (int round = 0; round < 4 && !proven && !HasFailure(); ++round) {
    if (round > 0) {
      const size_t restored = server->countLines("[ALERT] Device k93 restored");
      ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
      ASSERT_TRUE(eventually(
          [&] { return server->countLines("[ALERT] Device k93 restored") > restored; }, kBound))
          << server->tail();
    }
    const size_t skip = server->texts().size();
    ASSERT_TRUE(testsupport::freeze(device->pid()));
    const size_t unread = k93Unread();
    const long long firstSent = nowMs();
    // Values of a round of their own: each makes the pipe write anew.
    const std::string base = std::to_string(8 * round + 1);
    ASSERT_EQ(piper->call("putseq free1 6 1 " + base + ".0078125 0"), "ok");
    // The pipe's first write is on its way to the frozen program.
    ASSERT_TRUE(eventually([&] { return k93Unread() > unread; }, kBound));
    const long long restSent = nowMs();
    ASSERT_EQ(piper->call("putseq free1 6 4 " + base + ".2578125 0.25"), "ok");
    std::vector<double> otherMs;
    for (const char* kp : {"1.5", "2.5", "3.5"}) otherMs.push_back(otherPut(kp));
    // The client's sequence holds every round's puts: this round's are the
    // last five.
    const std::string want = std::to_string(5 * (round + 1));
    const std::string done = piper->call("seqdone " + want + " " + std::to_string(kBound));
    ASSERT_EQ(fields(done)["done"], want) << done;
    const std::vector<put> all = puts(done);
    const std::vector<put> piped(all.end() - 5, all.end());
    for (const put& p : piped) EXPECT_EQ(p.status, kEcaNormal) << p.value;
    // All of that before the pipe's write waited out its deadline.
    for (const refusal& r : refusals(server->texts(), skip, "y8_out1"))
      EXPECT_FALSE(mayStillApply(r.why)) << "answered only after the pipe's deadline: " << r.why;

    ASSERT_TRUE(eventually(
        [&] {
          return firstLine(server->texts(), skip, "[ALERT] Device k93 lost") <
                 server->texts().size();
        },
        kBound));
    // Every channel write of the pulse refused: so is its command, by the
    // writes it names.
    EXPECT_EQ(pulser->call("putw pulse_state 5 1"), std::string("status=") + kEcaPutFail);

    // The pipe's sent write waits out its deadline; the one behind it was
    // refused at the loss, before that. Where the loss came first, the
    // first write is refused unsent too.
    const double first = 8 * round + 1.0078125;
    std::vector<std::string> texts;
    std::vector<refusal> lines;
    const auto sentRefused = [&] {
      return std::any_of(lines.begin(), lines.end(),
                         [](const refusal& r) { return mayStillApply(r.why); });
    };
    const auto firstUnsent = [&] {
      return std::any_of(lines.begin(), lines.end(), [&](const refusal& r) {
        return !mayStillApply(r.why) && std::fabs(std::atof(r.value.c_str()) - first) < 1e-3;
      });
    };
    ASSERT_TRUE(eventually(
        [&] {
          texts = server->texts();
          lines = refusals(texts, skip, "y8_out1");
          return sentRefused() || firstUnsent();
        },
        kBound))
        << server->tail();
    const std::vector<std::string> stamped = server->lines();
    const size_t lost = firstLine(texts, skip, "[ALERT] Device k93 lost");
    ASSERT_LT(lost, texts.size());
    const long long lostMs = stampMs(stamped[lost]);
    std::cout << "[ figures  ] round " << round << ": " << stamped[lost] << std::endl;
    if (!sentRefused()) {
      for (const refusal& r : lines) EXPECT_TRUE(refusedUnreachable(r.why)) << r.why;
      std::cout << "[ figures  ] round " << round
                << ": the loss came before the pipe's write reached the program" << std::endl;
      continue;
    }
    proven = true;
    // The figures: when each put to free1 was answered and each pipe's
    // write refused, against the loss line; another client's writes
    // meanwhile.
    for (size_t i = 0; i < piped.size(); ++i)
      std::cout << "[ figures  ] free1 put " << piped[i].value << " answered after "
                << piped[i].seconds * 1000 << " ms, at "
                << (i == 0 ? firstSent : restSent) + piped[i].seconds * 1000 - lostMs
                << " ms from the loss line" << std::endl;
    for (size_t i = 0; i < otherMs.size(); ++i)
      std::cout << "[ figures  ] other client's pid_kp put answered after " << otherMs[i]
                << " ms (in service " << otherInService[i] << " ms)" << std::endl;
    size_t sent = 0, unsent = 0;
    for (const refusal& r : lines) {
      std::cout << "[ figures  ] pipe's write refused at " << stampMs(stamped[r.line]) - lostMs
                << " ms from the loss line: " << texts[r.line] << std::endl;
      if (mayStillApply(r.why)) {
        ++sent;
        continue;
      }
      ++unsent;
      EXPECT_TRUE(refusedUnreachable(r.why)) << r.why;
      // The loss is set before its line is queued, so a refusal it caused
      // may be queued a moment before that line; never long before it.
      EXPECT_GE(stampMs(stamped[r.line]), lostMs - 50) << "refused for a loss not yet found";
      for (const refusal& s : lines) {
        if (mayStillApply(s.why)) {
          EXPECT_LT(r.line, s.line) << "waited for the deadline ahead";
        }
      }
    }
    EXPECT_EQ(sent, 1u);
    EXPECT_GE(unsent, 1u) << "the pipe's waiting write was never refused";

    const size_t pulseLine =
        firstLine(texts, skip, "Write refused - channel: pulse_state - value: 1");
    ASSERT_LT(pulseLine, texts.size());
    const std::string& pulse = texts[pulseLine];
    std::cout << "[ figures  ] " << pulse << std::endl;
    EXPECT_NE(pulse.find("[control_pulse] pulse: 2 of 2 channel writes refused"),
              std::string::npos);
    // Each channel's refusal inside the pulse's, the wire's or the library's.
    for (const char* c : {"l6_setpoint1", "y8_out1"})
      EXPECT_TRUE(std::regex_search(
          pulse, std::regex(std::string("channel: ") + c + " - value: 0 - " + kUnreachable)))
          << c;
  }
  EXPECT_TRUE(proven) << "the K93 was found lost before the pipe's write reached it in every round";

  // Thawed and restored: both work again.
  const size_t restoredBefore = server->countLines("[ALERT] Device k93 restored");
  ASSERT_EQ(kill(device->pid(), SIGCONT), 0);
  ASSERT_TRUE(eventually(
      [&] { return server->countLines("[ALERT] Device k93 restored") > restoredBefore; }, kBound));
  EXPECT_EQ(pulser->call("putw pulse_state 5 0"), "status=1");
  EXPECT_EQ(pulser->call("putw pulse_state 5 1"), "status=1");
  EXPECT_TRUE(
      eventually([&] { return valueOf(client->call("get l6_setpoint1 6")) == "0"; }, kBound));
  ASSERT_TRUE(eventually(
      [&] {
        return piper->call("putw free1 6 4.25") == "status=1" &&
               eventually([&] { return valueOf(client->call("get y8_out1 6")) == "4.25"; }, 2);
      },
      kBound));
}

// The device program killed while a write's command waits at it and more
// writes wait behind it: the refused connection finds the K93 gone, and
// every waiting write is refused then, together, not one per attempt to
// connect nor at the silence that follows. The freeze that holds them has
// the K93 found lost by its silence a second later: a round in which the
// loss was found that way, before or after the kill, proves nothing, and is
// made again with a fresh device program.
TEST_F(InstallationIDevicesAtALoss, WritesWaitingAtAKilledDeviceAreRefusedTogether) {
  // Half the server's retry period (1 s), and of the silence that finds a
  // loss: refusals made one per attempt, or at the silence, are further apart.
  const long long kTogetherMs = 500;
  bool proven = false;
  for (int round = 0; round < 4 && !proven && !HasFailure(); ++round) {
    if (round > 0) {
      const size_t restored = server->countLines("[ALERT] Device k93 restored");
      startDevices();
      if (HasFatalFailure()) return;
      k93Port = portOf("k93");
      ASSERT_TRUE(eventually(
          [&] { return server->countLines("[ALERT] Device k93 restored") > restored; }, kBound));
    }
    std::unique_ptr<PyCaClient> first = connected("y8_out1");
    std::unique_ptr<PyCaClient> second = connected("l6_setpoint1");
    const size_t skip = server->texts().size();
    const size_t unread = k93Unread();
    ASSERT_TRUE(testsupport::freeze(device->pid()));
    // Both clients at once: the K93 falls silent with the freeze, and the
    // kill must come before its silence is found.
    std::future<std::string> firstSent = std::async(
        std::launch::async, [&] { return first->call("putseq y8_out1 6 5 2.0078125 0.25"); });
    ASSERT_EQ(second->call("putseq l6_setpoint1 6 5 3.0078125 0.25"), "ok");
    ASSERT_EQ(firstSent.get(), "ok");
    ASSERT_TRUE(eventually([&] { return k93Unread() > unread; }, kBound));
    device->Stop(SIGKILL);

    std::vector<put> answered;
    for (auto* c : {first.get(), second.get()}) {
      const std::string done = c->call("seqdone 5 " + std::to_string(kBound));
      ASSERT_EQ(fields(done)["done"], "5") << done;
      for (const put& p : puts(done)) {
        EXPECT_EQ(p.status, kEcaPutFail) << p.value;
        answered.push_back(p);
      }
    }
    // The loss is logged after the device refused its waiting writes.
    std::vector<std::string> texts;
    ASSERT_TRUE(eventually(
        [&] {
          texts = server->texts();
          return refusals(texts, skip, "y8_out1").size() +
                         refusals(texts, skip, "l6_setpoint1").size() >=
                     answered.size() &&
                 firstLine(texts, skip, "[ALERT] Device k93 lost") < texts.size();
        },
        kBound));
    const std::vector<std::string> stamped = server->lines();
    const size_t lost = firstLine(texts, skip, "[ALERT] Device k93 lost");
    ASSERT_LT(lost, texts.size());
    std::cout << "[ figures  ] round " << round << ": " << stamped[lost] << std::endl;
    // Found lost by the freeze's silence, before the kill or after it (a
    // loaded machine may find the silence before the refused connection):
    // void.
    if (texts[lost].find("lost (no post ") != std::string::npos) continue;
    proven = true;
    EXPECT_NE(texts[lost].find("lost (its program: "), std::string::npos)
        << "not found lost by the refused connection";
    size_t perAttempt = 0;
    long long firstMs = -1, lastMs = -1;
    for (const char* channel : {"y8_out1", "l6_setpoint1"})
      for (const refusal& r : refusals(texts, skip, channel)) {
        std::cout << "[ figures  ] " << stamped[r.line] << std::endl;
        if (r.why.find("no connection to k93 could be made") != std::string::npos) ++perAttempt;
        const long long at = stampMs(stamped[r.line]);
        if (firstMs < 0 || at < firstMs) firstMs = at;
        lastMs = std::max(lastMs, at);
      }
    EXPECT_LE(perAttempt, 1u) << "writes refused one per attempt to connect";
    EXPECT_LT(lastMs - firstMs, kTogetherMs) << "the refusals were not made together";
    double earliest = answered.front().seconds, latest = earliest;
    for (const put& p : answered) {
      earliest = std::min(earliest, p.seconds);
      latest = std::max(latest, p.seconds);
    }
    std::cout << "[ figures  ] killed: " << answered.size() << " refusals from first to last "
              << lastMs - firstMs << " ms, the loss line " << stampMs(stamped[lost]) - firstMs
              << " ms after the first; answered " << earliest << " s to " << latest
              << " s after they were sent" << std::endl;
  }
  EXPECT_TRUE(proven) << "the K93 was found lost by its silence before every kill";
}

}  // namespace

}  // namespace writesthroughidevicesatalosstest_cpp
