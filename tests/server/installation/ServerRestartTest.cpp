// ostroserver stopped and started again beside a running device program:
// channels show what each device does, and a changed description says which
// boards it set up anew.

#include "InstallationFixture.h"

namespace installation {
namespace serverrestarttest_cpp {
namespace {

// ostroserver stopped and started again while x5device runs on: what each
// device does is what its channels show once they leave the alarm.
class ServerRestart : public InstallationOfQuietServices {
 protected:
  // A new server on the description, edited first by `edit` when given;
  // the device program untouched.
  void restartServer(const std::function<void(std::string&)>& edit = nullptr) {
    ASSERT_EQ(stopServer(), 0);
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
    ASSERT_TRUE(startServer()) << server->tail();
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

// The device program beside a server killed and one started at once: the
// dead server's host-service clients fail for seconds while the new one's
// are answered. Each counts its own failures, and a line repeats a few
// times a second at most: under 100 lines in the 10 s after the kill (the
// two sharing one count wrote tens of thousands).
class KilledServer : public Installation {};

TEST_F(KilledServer, CostsTheDeviceProgramFewLines) {
  // The devices posting to it: the K93's outputs out of their alarm.
  ASSERT_TRUE(readsAs(*client, "get y8_out1 " + std::to_string(kTimeDouble),
                      [](const auto& f) { return at(f, "severity") == "0"; }));
  const size_t before = device->Lines().size();
  const auto killed = std::chrono::steady_clock::now();
  server->signal(SIGKILL);
  server->waitForExit();
  client.reset();
  ASSERT_TRUE(startServer()) << server->tail();
  // Observed until 10 s after the kill: the time is what is looked at.
  std::this_thread::sleep_until(killed + std::chrono::seconds(10));
  const std::vector<std::string> lines = device->Lines();
  std::map<std::string, size_t> kinds;
  for (size_t i = before; i < lines.size(); ++i) {
    // By what the line says, its time left out.
    const size_t text = lines[i].find("    ");
    ++kinds[lines[i].substr(text == std::string::npos ? 0 : text).substr(0, 70)];
  }
  std::string most;
  for (const auto& [kind, n] : kinds)
    if (n > 5) most += std::to_string(n) + " x " + kind + "\n";
  EXPECT_LT(lines.size() - before, 100u) << most;
  EXPECT_EQ(stopServer(), 0);
}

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
  // their readings stream; the Y2's reads 0. The R14 reports itself
  // measuring whatever it does: its initiate stays in alarm, saying so,
  // until it is written.
  for (const auto& [device, reading] : running) {
    SCOPED_TRACE(device);
    if (device == "r14") {
      EXPECT_TRUE(eventually(
          [&] {
            const auto f = fields(after.call("get r14_initiate " + std::to_string(kTimeDouble)));
            return at(f, "severity") != "0" && server->hasLine("in alarm until written: r14_initiate");
          },
          kBound));
      EXPECT_TRUE(writeUntil(after, "putw r14_initiate 5 1", [&] {
        return at(fields(after.call("get r14_initiate " + std::to_string(kTimeDouble))),
                  "severity") == "0";
      }));
      EXPECT_EQ(at(firstClear(after, "r14_initiate"), "value"), "1");
      continue;
    }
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
  // A board whose new sample came after the others' is said in a line
  // of its own, a moment later.
  std::string acquiring;
  for (const std::string& line : server->texts())
    if (line.find("Device k93 acquiring when the server started: ") != std::string::npos)
      acquiring += line + "\n";
  for (const char* initiate : {"y8_initiate", "qd9_initiate", "l6_initiate"})
    EXPECT_NE(acquiring.find(initiate), std::string::npos) << initiate << "\n" << acquiring;
  EXPECT_TRUE(server->hasLine(
      "[ALERT] Device k93: whether these acquire is not reported; in alarm until written: "
      "r14_initiate"));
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

// The boards set up anew hold nothing the operator left: they are given
// the record back before their channels leave the alarm.
TEST_F(ServerRestart, ADescriptionChangedMeanwhileSaysItsBoardsWereSetUpAnewAndGivesThemTheRecord) {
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
  // The restore's lines follow the alert once the boards were given the record.
  const char* const writtenAgain =
      "[ALERT] Device k93: it showed set points other than the record's; set points written "
      "again: y8_out1 1.5, p66_relay3 1";
  const char* const startedAgain = "[ALERT] Device k93: acquisitions started again: y8_initiate";
  ASSERT_TRUE(server->waitForLine(writtenAgain)) << server->tail();
  ASSERT_TRUE(server->waitForLine(startedAgain)) << server->tail();
  EXPECT_EQ(server->countLines(writtenAgain), 1u);
  EXPECT_EQ(server->countLines(startedAgain), 1u);
  EXPECT_EQ(at(firstClear(after, "y8_initiate"), "value"), "1");
  EXPECT_TRUE(shows(firstClear(after, "y8_out1"), "1.5"));
  EXPECT_TRUE(shows(firstClear(after, "p66_relay3"), "1"));
  // The networked devices without boards were not configured at all.
  EXPECT_EQ(server->countLines("set up anew"), 1u);
}

}  // namespace
}  // namespace serverrestarttest_cpp
}  // namespace installation
