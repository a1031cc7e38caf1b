// The installation in service: readings move, set points and outputs written
// over Channel Access reach each device and read back, and a write a device
// does not take fails the client's put with a line naming the channel and
// why.

#include "InstallationFixture.h"

namespace installation {
namespace servicetest_cpp {
namespace {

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
  // Its output is the set point less the Y8's reading (0.3 or 0.6), within
  // the shipped limits -10 and 10: below 0 too, not the smallest positive
  // float a loop without limits would hold it at.
  const struct {
    const char* setPoint;
    double low, high;
  } loop[] = {{"5", 4.3, 4.8}, {"0", -0.7, -0.2}, {"50", 10, 10}, {"-50", -10, -10}};
  for (const auto& step : loop) {
    SCOPED_TRACE(step.setPoint);
    EXPECT_EQ(c.call(std::string("putw pid_sp 6 ") + step.setPoint), "status=1");
    EXPECT_TRUE(readsAs(c, "get pid_out 6", [&](auto& f) {
      const double v = std::stod(at(f, "value"));
      return v >= step.low && v <= step.high;
    }));
  }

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
    const std::string put(r.put);
    const std::string name = put.substr(0, put.find(' '));
    // One line for each refused write, whatever refused it, and none besides
    // names the channel: each refused put's line is read before the next put
    // is made, so that what is counted is exact.
    const auto naming = [&] {
      return server->countLines("channel " + name) + server->countLines("channel: " + name);
    };
    size_t refusedPuts = 0;
    const auto putOnce = [&] {
      const std::string answer = c.call("putw " + put);
      if (answer == "status=160") {
        ++refusedPuts;
        EXPECT_TRUE(eventually([&] { return naming() >= refusedPuts; }, kBound))
            << "no line for refused write " << refusedPuts;
      }
      return answer;
    };
    std::string last;
    // Until the device manager has brought the board up its writes fail
    // for that reason: wait for this one.
    EXPECT_TRUE(eventually(
        [&] {
          last = putOnce();
          return last == "status=160" && server->hasLine(r.line);
        },
        kBound))
        << last;
    const size_t before = server->countLines(r.line);
    EXPECT_EQ(putOnce(), "status=160");
    EXPECT_EQ(server->countLines(r.line), before + 1);
    EXPECT_EQ(naming(), refusedPuts);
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
  // simulator does not take but the zero dosimetry settings of its first
  // output record (the simulator has no dosimetry), which are named.
  for (const std::string& line : device->Lines()) {
    EXPECT_EQ(line.find("Old SN: 1000009301"), std::string::npos) << line;
    EXPECT_EQ(line.find("Command does not exist"), std::string::npos) << line;
  }
  for (const std::string& line : server->texts())
    EXPECT_FALSE(line.find("Q51") != std::string::npos &&
                 line.find("Command does not exist") != std::string::npos &&
                 line.find("did not take the zero dosimetry settings sent at its first output "
                           "record (Q51_SetDosimetry)") == std::string::npos)
        << line;
}


}  // namespace
}  // namespace servicetest_cpp
}  // namespace installation
