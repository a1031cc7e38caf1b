// Many clients at once: a flood of writes, puts read back at once, monitors
// of every channel, a stalled client and one that leaves; each client is
// served as if it were alone.

#include <iostream>
#include <regex>

#include "InstallationFixture.h"
#include "WatchEvents.h"

namespace installation {
namespace clientstest_cpp {
namespace {

using testsupport::WatchEvent;
using testsupport::watchEvents;

// The values of a watch's events, in order.
std::vector<double> eventValues(const std::string& answer) {
  std::vector<double> out;
  for (const WatchEvent& e : watchEvents(answer))
    if (!e.text.empty()) out.push_back(e.number());
  return out;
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
  // Refusals of the flood or of the other client: those of the writes above
  // are logged after their answers, so they may come later still.
  const auto refusedSince = [&] {
    std::vector<std::string> out;
    for (const std::string& line : server->texts())
      if (line.find("Write refused") != std::string::npos &&
          line.find("channel: y8_out1 - value: 0.5 ") == std::string::npos &&
          line.find("channel: r36_bias_set - value: -2.25 ") == std::string::npos)
        out.push_back(line);
    return out;
  };
  const std::vector<std::string> refusedBefore = refusedSince();
  std::unique_ptr<PyCaClient> flood = newClient();
  const std::vector<std::string> channels{"free1 w6", "pid_sp w6", "y8_out1 w6", "r36_bias_set w6"};
  // Each round the flood sends twice the 64 completion puts a client may
  // have waiting: the server reads it no further until some are answered.
  // A larger flood proves no more, and on a small busy machine its load
  // delayed a device's posts past the silence that finds it lost.
  const int kRounds = 5, kEach = 32;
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
  EXPECT_EQ(refusedSince(), refusedBefore) << server->tail();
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
  const auto events = [&](const std::string& name, int wanted = 1) {
    return watchEvents(monitor->call("events " + name + " " + std::to_string(wanted)));
  };
  // While the Y8 streams fifty samples and more.
  ASSERT_TRUE(eventually([&] { return events("y8_in2", 50).size() >= 50; }, kBound));

  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::vector<WatchEvent> seen = events(name);
    ASSERT_FALSE(seen.empty());
    // The EPICS epoch (1990) read as POSIX seconds is 631152000: no time.
    EXPECT_GT(seen.front().seconds, 631152000.0 + 86400) << seen.front().text;
  }
  for (const std::string& name : onChange) {
    SCOPED_TRACE(name);
    const std::vector<WatchEvent> seen = events(name);
    for (size_t i = 1; i < seen.size(); ++i) {
      EXPECT_NE(seen[i].untimed(), seen[i - 1].untimed())
          << "event " << i << " repeats the one before";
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
    seen = watchEvents(events).size();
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


}  // namespace
}  // namespace clientstest_cpp
}  // namespace installation
