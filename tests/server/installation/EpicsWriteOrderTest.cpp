// Client writes to the simulated installation's devices as EPICS clients
// make them (libca through pyepics): a monitor on the channel written never
// shows a value older than a completed write, and sees every value written;
// a plain put followed by a get reads what the put wrote, as caput prints it.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "Freeze.h"
#include "InstallationFixture.h"
#include "WatchEvents.h"

namespace installation {
namespace epicswriteordertest_cpp {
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
    const char* board;  // its acquisition streams `reading`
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
            [&] {
              return client->call(std::string("putw ") + o.board + "_initiate 5 1") == "status=1";
            },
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
      EXPECT_EQ(at(f, "early"), "0") << answer;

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
      // Each value written reaches the other client too while it keeps up;
      // under the flood it may lag, and then a later value may replace one
      // in its full queue (so that round only counts them).
      size_t unseen = 0;
      for (int i = 0; i < kPuts; ++i) {
        const double v = static_cast<float>(start + i * o.step);
        if (std::none_of(values.begin(), values.end(),
                         [&](double e) { return std::fabs(e - v) <= o.step / 1000; }))
          ++unseen;
      }
      std::cout << "[ figures  ] " << o.name << " other client: " << values.size() << " events, "
                << back << " back, " << unseen << " written values unseen" << std::endl;
      EXPECT_EQ(back, 0u);
      if (!flooded) {
        EXPECT_EQ(unseen, 0u);
      }
      // The monitors stay: the client library can call a monitor's callback
      // after its subscription was cleared (pyepics then ends the client).
    }
  }
}

// Every client write held back 40 ms before it is applied, as on a loaded
// machine.
class HeldBackEpicsWrites : public EpicsWrites {
 protected:
  testsupport::ScopedEnv m_delay{
      {std::make_pair(std::string("OSTRO_TEST_EPICS_WRITE_DELAY_MS"), std::string("40"))}};
};

// acctst's check of a context's rundown on the devices' channels, four
// devices side by side: a program that puts and exits (ca_put,
// ca_context_destroy) has its put read by the next (a get in a new
// context), the put going through the device's write lane. README allows
// an old value only to a get answered after 500 ms.
TEST_F(HeldBackEpicsWrites, AProgramThatPutsAndExitsHasItsPutReadByTheNextOnDevices) {
  const char* const outputs[] = {"y8_out1", "q51_hv_set", "r36_bias_set", "l6_setpoint1"};
  for (const char* name : outputs) ASSERT_TRUE(written(name, 0.5)) << name;
  const std::string answer =
      client->call("putclose y8_out1,q51_hv_set,r36_bias_set,l6_setpoint1 250 1 0.01", 800);
  std::cout << "[ figures  ] put, close, get in a new context on devices: " << answer << std::endl;
  const auto f = fields(answer);
  EXPECT_EQ(at(f, "rounds"), "1000") << answer;
  EXPECT_EQ(at(f, "old"), "0") << answer;
}

// Two clients write one device's channel by puts that await their
// completion, each with a monitor of it on its circuit, while another
// client floods the server with gets: every value a completed put applied
// reaches both circuits.
TEST_F(EpicsWrites, EveryValueTwoWritersCompletedReachesBothCircuitsOfADevice) {
  ASSERT_TRUE(written("q51_hv_set", 0));
  const int kPuts = 300;
  std::unique_ptr<PyCaClient> second = newClient();
  std::unique_ptr<PyCaClient> flood = newClient();
  PyCaClient* writers[] = {client.get(), second.get()};
  for (PyCaClient* w : writers) ASSERT_EQ(w->call("watch w q51_hv_set 5"), "ok");
  std::string answers[2];
  std::atomic<bool> flooding{true};
  std::thread load([&] {
    while (flooding.load()) flood->call("putgets r36_bias_set 50 0 0.01", 120);
  });
  std::thread other([&] {
    answers[1] = second->call("putwatch q51_hv_set " + std::to_string(kPuts) + " 1000 0.5", 600);
  });
  answers[0] = client->call("putwatch q51_hv_set " + std::to_string(kPuts) + " 100 0.5", 600);
  other.join();
  flooding = false;
  load.join();
  std::vector<double> done;
  for (int w = 0; w < 2; ++w) {
    const auto f = fields(answers[w]);
    EXPECT_EQ(at(f, "done"), std::to_string(kPuts)) << answers[w];
    EXPECT_EQ(at(f, "early"), "0") << answers[w];
    for (int i = 0; i < kPuts; ++i) done.push_back((w == 0 ? 100 : 1000) + i * 0.5);
  }
  for (int w = 0; w < 2; ++w) {
    SCOPED_TRACE(w);
    std::vector<double> values;
    const auto seen = [&](double v) {
      return std::any_of(values.begin(), values.end(),
                         [&](double e) { return std::fabs(e - v) < 0.01; });
    };
    EXPECT_TRUE(eventually(
        [&] {
          values = eventValues(writers[w]->call("events w 1"));
          return seen(100 + (kPuts - 1) * 0.5) && seen(1000 + (kPuts - 1) * 0.5);
        },
        kBound));
    size_t unseen = 0;
    for (double v : done) unseen += seen(v) ? 0 : 1;
    std::cout << "[ figures  ] two writers of q51_hv_set, circuit " << w << ": " << answers[w]
              << "; " << unseen << " of " << done.size() << " completed values unseen" << std::endl;
    EXPECT_EQ(unseen, 0u);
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
    const std::string answer = client->call(std::string("caputms ") + p.name + " 0 " + p.value);
    const std::map<std::string, std::string> f = fields(answer);
    // A device a loaded machine keeps from answering within 500 ms has the
    // get read the channel's current value then, as promised; a get
    // answered sooner reads the put.
    const bool device = std::string(p.name).rfind("y8_", 0) == 0;
    if (device && at(f, "value") != p.value && std::atoi(at(f, "ms").c_str()) >= 500) continue;
    EXPECT_EQ(at(f, "value"), p.value) << answer;
  }
  std::cout << "[ figures  ] caput y8_initiate 1 then get: "
            << client->call("caput y8_initiate 0 1")
            << ", caput pid_sp 5 then get: " << client->call("caput pid_sp 0 5") << std::endl;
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

// A device's digital output is on for any number but 0 a client writes,
// never the number's low byte.
TEST_F(EpicsWrites, ADigitalWriteOfAnyNumberButZeroSwitchesTheOutputOn) {
  ASSERT_TRUE(written("p66_relay3", 0));
  for (const char* value : {"256", "0", "512", "0", "-1", "0", "1"}) {
    SCOPED_TRACE(value);
    const std::string on = std::string(value) == "0" ? "0" : "1";
    EXPECT_EQ(client->call(std::string("putw p66_relay3 5 ") + value), "status=1");
    EXPECT_EQ(client->call("get p66_relay3 5"), "value=" + on);
    EXPECT_EQ(client->call(std::string("caput p66_relay3 0 ") + value), "value=" + on);
  }
}

// A subscription sent with a put on one circuit starts from the value the
// put left, on a device's channel as on one without a device. (A device
// that has not applied the put within 500 ms holds the subscription no
// longer, as a get: it starts from the value before, which only a put and
// subscription that took that long may see.)
TEST_F(EpicsWrites, ASubscriptionAfterAPutOnOneCircuitStartsFromThePut) {
  ASSERT_TRUE(written("y8_out1", 0.5));
  ASSERT_TRUE(written("free1", 0.5));
  int newFirst = 0;
  std::map<std::string, std::string> before = {{"y8_out1", "0.5"}, {"free1", "0.5"}};
  for (int i = 0; i < 20; ++i) {
    for (const char* name : {"y8_out1", "free1"}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(i));
      const std::string value = std::to_string(i + 1) + ".25";
      const auto sent = std::chrono::steady_clock::now();
      const std::string first = client->call(std::string("putsub ") + name + " 6 " + value);
      const bool held = std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(500);
      if (held || std::string(name) == "free1")
        EXPECT_EQ(first, "first=" + value);
      else
        EXPECT_TRUE(first == "first=" + value || first == "first=" + before[name]) << first;
      newFirst += first == "first=" + value;
      before[name] = value;
    }
  }
  std::cout << "[ figures  ] subscriptions after a put that began from it: " << newFirst << " of 40"
            << std::endl;
}

// Every refusal of a plain put reaches its client as an exception
// (ECA_PUTFAIL), whoever refused it: the conversion, the limits, or the
// device itself; with one line each, showing the value as sent.
TEST_F(EpicsWrites, EveryRefusalOfAPlainPutReachesItsClient) {
  ASSERT_TRUE(written("y8_out1", 0.5));
  struct refusal {
    const char* name;
    int ftype;
    const char* sent;
    const char* shown;
  };
  const refusal refusals[] = {
      {"y8_out1", kDouble, "nan", "nan"},         {"y8_out1", kDouble, "inf", "inf"},
      {"y8_out1", kDouble, "-1e39", "-1e+39"},    {"p66_relay3", 0, "on", "\"on\""},
      {"r88x_adc_rate", kDouble, "1000", "1000"}, {"q77_bias_set", kDouble, "13", "13"},
      {"q51_configure", 0, "zzz", "\"zzz\""},
  };
  size_t told = 0;
  for (const refusal& r : refusals) {
    SCOPED_TRACE(std::string(r.name) + " " + r.sent);
    const std::string line = "Write refused - channel: " + std::string(r.name) + " - value: ";
    const size_t before = server->countLines(line);
    EXPECT_EQ(
        client->call("put " + std::string(r.name) + " " + std::to_string(r.ftype) + " " + r.sent),
        "ok");
    ++told;
    const std::string errors = client->call("errors " + std::to_string(told), 30);
    const std::string last = errors.substr(errors.find_last_of("=,") + 1);
    std::cout << "[ figures  ] plain put " << r.name << " " << r.sent << ": exception " << last
              << std::endl;
    EXPECT_EQ(last, "160") << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), ',') + 1, static_cast<long>(told)) << errors;
    EXPECT_TRUE(eventually([&] { return server->countLines(line) == before + 1; }, kBound))
        << server->tail();
    EXPECT_EQ(server->countLines(line + r.shown + " - "), 1u) << server->tail();
  }
  EXPECT_EQ(server->countLines("Limit violation"), 0u);
}

}  // namespace
}  // namespace epicswriteordertest_cpp
}  // namespace installation
