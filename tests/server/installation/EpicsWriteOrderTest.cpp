// Client writes to the simulated installation's devices as EPICS clients
// make them (libca through pyepics): a monitor on the channel written never
// shows a value older than a completed write, and sees every value written;
// a plain put followed by a get reads what the put wrote, as caput prints it.

#include <chrono>
#include <iostream>

#include "Freeze.h"
#include "InstallationFixture.h"
#include "WatchEvents.h"

namespace installation {
namespace {

using testsupport::WatchEvent;
using testsupport::watchEvents;

std::vector<double> eventValues(const std::string& answer) {
  std::vector<double> out;
  for (const WatchEvent& e : watchEvents(answer))
    if (!e.text.empty()) out.push_back(e.number());
  return out;
}

class EpicsWrites : public Installation {
 protected:
  // Writes until the channel reads the value: a write made before the
  // device manager has brought the device up is lost like any other.
  bool written(const std::string& name, double value) {
    std::ostringstream put;
    put << "putw " << name << " 6 " << value;
    return writeUntil(*client, put.str(), [&] {
      const std::string got = at(fields(client->call("get " + name + " 6")), "value");
      return !got.empty() && std::fabs(std::stod(got) - value) < 1e-3;
    });
  }
};

// Puts awaiting their completion one after the other, each with a monitor of
// the channel on the writer's circuit and on another client's: on the
// writer's, no event after a completion carries a value below the one it
// completed (the writes rise) and every value written has its event; on the
// other, the values never go back. Once quiet, once while the device's
// readings stream (its acquisition running, monitored by a third client),
// whose posts share the device's connection with those of the outputs.
TEST_F(EpicsWrites, NoEventAfterACompletedPutIsOlderAndEveryWrittenValueHasItsEvent) {
  struct output {
    const char* name;
    const char* board;    // its acquisition streams `reading`
    const char* reading;
    bool streams;  // the J84's readings post only when they change
    double start;
    double step;
  };
  const std::vector<output> outputs{
      {"y8_out1", "y8", "y8_in2", true, 1.0, 0.01},
      {"r36_bias_set", "r36", "r36_current1", true, -1.0, 0.01},
      {"q51_hv_set", "q51", "q51_adc1", true, 100.0, 0.5},
      {"j84_bias1_set", "j84", "j84_counts1", false, 10.0, 0.25},
      {"l6_setpoint1", "l6", "l6_adc1", true, 1.0, 0.01},
  };
  const int kPuts = 300;
  std::unique_ptr<PyCaClient> watcher = newClient();
  std::unique_ptr<PyCaClient> flood = newClient();
  for (const bool flooded : {false, true}) {
    for (const output& o : outputs) {
      SCOPED_TRACE(std::string(o.name) + (flooded ? " flooded" : " quiet"));
      const double start = o.start + (flooded ? kPuts * o.step : 0);
      ASSERT_TRUE(written(o.name, start - o.step));
      if (flooded) {
        ASSERT_TRUE(eventually(
            [&] { return client->call(std::string("putw ") + o.board + "_initiate 5 1") == "status=1"; },
            kBound));
        ASSERT_EQ(flood->call(std::string("monitor ") + o.reading + " 6"), "ok");
        // Streaming before the puts begin.
        const size_t wanted = o.streams ? 20 : 1;
        ASSERT_TRUE(eventually(
            [&] {
              return eventValues(flood->call(std::string("events ") + o.reading + " " +
                                             std::to_string(wanted)))
                         .size() >= wanted;
            },
            kBound));
      }
      const std::string key = std::string(o.name) + (flooded ? "_f" : "_q");
      ASSERT_EQ(watcher->call("watch " + key + " " + o.name + " 5"), "ok");
      std::ostringstream put;
      put << "putwatch " << o.name << " " << kPuts << " " << start << " " << o.step;
      const auto began = std::chrono::steady_clock::now();
      const std::string answer = client->call(put.str(), 600);
      std::cout << "[ figures  ] " << o.name << (flooded ? " flooded: " : " quiet: ") << answer
                << " in "
                << std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - began)
                       .count()
                << " ms" << std::endl;
      const auto f = fields(answer);
      if (at(f, "done") != std::to_string(kPuts))
        for (const std::string& why : refusalsSince(*server, 0, o.name))
          std::cout << "[ refused  ] " << o.name << ": " << why << std::endl;
      EXPECT_EQ(at(f, "puts"), std::to_string(kPuts)) << answer;
      EXPECT_EQ(at(f, "done"), std::to_string(kPuts)) << answer;
      EXPECT_EQ(at(f, "older"), "0") << answer;
      EXPECT_EQ(at(f, "missing"), "0") << answer;

      const double last = start + (kPuts - 1) * o.step;
      std::vector<double> values;
      EXPECT_TRUE(eventually(
          [&] {
            values = eventValues(watcher->call("events " + key + " 1"));
            return !values.empty() && std::fabs(values.back() - last) < o.step / 2;
          },
          kBound));
      size_t back = 0;
      for (size_t i = 1; i < values.size(); ++i)
        if (values[i] < values[i - 1] - o.step / 1000) ++back;
      std::cout << "[ figures  ] " << o.name << " other client: " << values.size()
                << " events, " << back << " back" << std::endl;
      EXPECT_EQ(back, 0u);
      // The monitors stay: the client library can call a monitor's callback
      // after its subscription was cleared (pyepics then ends the client).
    }
  }
}

// caput's order, a plain put and a get of the channel sent together on one
// circuit: the get reads the value put, on a device's channel (whose device
// answers at once here) as on one without a device, as caput prints it
// ("New : y8_initiate 1").
TEST_F(EpicsWrites, AGetAfterAPlainPutReadsThePutOnADevicesChannelAndOnMemory) {
  ASSERT_TRUE(written("y8_out1", 0.5));
  struct put {
    const char* name;
    std::string value;
  };
  std::vector<put> puts;
  for (int i = 0; i < 5; ++i) {
    puts.push_back({"y8_initiate", std::to_string((i + 1) % 2)});
    puts.push_back({"y8_out1", std::to_string(i) + ".75"});
    puts.push_back({"pid_sp", std::to_string(i + 5)});
    puts.push_back({"free1", "-" + std::to_string(i) + ".5"});
  }
  for (const put& p : puts) {
    SCOPED_TRACE(std::string(p.name) + " " + p.value);
    EXPECT_EQ(client->call(std::string("caput ") + p.name + " 0 " + p.value), "value=" + p.value);
  }
  std::cout << "[ figures  ] caput y8_initiate 1 then get: "
            << client->call("caput y8_initiate 0 1") << ", caput pid_sp 5 then get: "
            << client->call("caput pid_sp 0 5") << std::endl;
}

// A device that does not answer holds up only the get that follows a put of
// its channel, for at most 500 ms, which then reads the channel's current
// value (as an IOC's record still processing); a get of another channel
// sent behind it on the same circuit is answered first.
TEST_F(EpicsWrites, AGetAfterAPutToAFrozenDeviceWaitsAloneAndReadsTheCurrentValue) {
  ASSERT_TRUE(written("y8_out1", 0.5));
  ASSERT_EQ(client->call("caput pid_sp 0 3"), "value=3");
  ASSERT_TRUE(testsupport::freeze(device->pid()));
  const std::string answer = client->call("caputbeside y8_out1 0 0.75 pid_sp");
  kill(device->pid(), SIGCONT);
  std::cout << "[ figures  ] frozen device: " << answer << std::endl;
  EXPECT_EQ(answer, "first=pid_sp value=0.5 other=3");
}

}  // namespace
}  // namespace installation
