// The Q51 wire end to end: a "vantor" engine with a Channel Access server on
// a Q51 served by tests/support/x5device with its simulator, all inside a
// network namespace of the test's own with rpcbind. Writes before the
// device's first records are refused; afterwards a pyepics client's
// configuration file and bias reach the simulated device and the device's
// own posts come back on the channels, while the strip currents move once the
// device acquires. The command writes travel the same road to the device and
// back: one line for a command the device refuses, none otherwise.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "Q51.h"
#include "WireSupport.h"
#include "X5DeviceFixture.h"
#include "core/engineX5.h"
#include "wires/vantorservice.h"
#include "wires/q51wire.h"

namespace q51wireendtoendtest_cpp {

namespace {

using interpreter_X5::q51wire;
using namespace wiretest;
using testsupport::eventually;

constexpr const char* kSerial = "0000005101";

class Q51WireEndToEnd : public x5devicefixture {
 protected:
  std::vector<simdevice> simdevices() const override {
    simdevice q51{"Q51", "q51", kSerial, {}};
    for (const auto& c : kChannels) q51.channels.emplace_back(c.first, c.second);
    return {q51};
  }

  void start(bool channelAccess) {
    engine = startEngine(channelAccess);
    auto* service = dynamic_cast<vantorservice*>(engine.get());
    ASSERT_NE(service, nullptr);
    q51 = dynamic_cast<Q51*>(service->system().GetHardware("q51"));
    ASSERT_NE(q51, nullptr);
    engineX5::wirePtr made;
    ASSERT_TRUE(engine->wire("q51", made));
    w = std::dynamic_pointer_cast<q51wire>(made);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(q51->applicationSubscriber(), w->kelapplication());
    // In service once the device's statuses come: the simulated Q51 reports
    // itself in error from its start and again after commands it does not
    // know, which the wire's set-up sends, so the wire may be in error then.
    ASSERT_TRUE(eventually(
        [&] {
          const kelwire::kelwirestate s = w->state();
          return s == kelwire::connected || s == kelwire::inerror;
        },
        30));
  }

  // A valid configuration and output, as an operator's tool sets them
  // through the engine's node; the device's posts fill the wire.
  void configureDevice() {
    Q51VariableConfiguration c{};
    c.integrationTime.tv_nsec = 500000;
    c.conversionsPerSample = 2;
    c.hcc.range = 1;
    ASSERT_EQ(q51->SetConfiguration(c), 0);
    Q51Output o{};
    o.outputFloat1 = 500.0f;
    ASSERT_EQ(q51->SetOutput(o), 0);
    ASSERT_TRUE(eventually([&] { return w->configuration() && w->output(); }));
  }

  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const std::string& line : log.reasons())
      if (line.find("Error") != std::string::npos || line.find("Unable") != std::string::npos)
        out.push_back(line);
    return out;
  }

  static constexpr std::pair<const char*, const char*> kChannels[] = {
      {"hv", "analog_out_hv"},
      {"relay", "digital_out_relay_enable"},
      {"internalhv", "analog_in_internal_hv"},
      {"current", "analog[135]_in_current"},
      {"adc1", "analog_in_adc_1"},
      {"itime", "analog_out_integration_time"},
      {"conversions", "int_out_conversions_per_sample"},
      {"cfg", "string_out_configure_xml"},
      {"initiate", "digital_out_initiate"},
      {"optenable", "digital_out_opt_enable"},
      {"testab", "digital_out_test_ab"},
      {"ilkenable", "digital_out_interlock_enable"},
      {"setilk", "digital_out_set_interlock"},
      {"clear", "digital_out_clear_errors"},
      {"firmware", "string_in_firmware"},
  };

  std::shared_ptr<engineX5> engine;
  Q51* q51 = nullptr;
  std::shared_ptr<q51wire> w;
};

TEST_F(Q51WireEndToEnd, PyepicsConfigurationAndBiasReachTheDeviceAndReadingsMove) {
  ns.within([&] {
    testsupport::LoopbackEnv env;
    start(true);
    testsupport::PyCaClient client(env.port(), env.repeater());
    ASSERT_EQ(client.call("connect hv 30").rfind("native=", 0), 0u);

    // The records the device started with come with the subscription,
    // unchanged since: the wire holds them before anyone sets one.
    ASSERT_TRUE(eventually([&] { return w->output() && w->configuration(); }));
    EXPECT_TRUE(caReads(client, "get hv 6", "0"));

    configureDevice();
    EXPECT_TRUE(caReads(client, "get itime 6", "0.0005000000237"));
    const uint32_t firmware = q51->FPGAVersion().major + q51->OSVersion().major +
                              q51->SecondaryFPGAVersion().major + q51->RTPVersion().major +
                              q51->HardwareVersion();
    EXPECT_TRUE(caReads(client, "get firmware 0", q51wire::int_to_version(firmware)));

    // The bias: the wire's own echo and the device's post of what it took.
    // An echo that comes after the device's post is dropped, so the channel
    // sees one update or two.
    log.clear();
    countingclient hvUpdates;
    engine->channel("hv")->addClientHandler(&hvUpdates);
    EXPECT_EQ(client.call("putw hv 6 150"), "status=1");
    EXPECT_TRUE(caReads(client, "get hv 6", "150"));
    // The channel takes the value, then tells its handlers: a get may read
    // it first.
    EXPECT_TRUE(eventually([&] { return hvUpdates.count.load() >= 1; }));
    engine->channel("hv")->removeClientHandler(&hvUpdates);
    EXPECT_EQ(w->output()->hv, 150.0f);
    EXPECT_EQ(w->output()->enableExternalHv, 1u);
    EXPECT_EQ(w->output()->outputFloat1, 500.0f);

    // A configuration file in the engine's folder, named without ".xml".
    std::ofstream(dir.path() / "rtmap.xml")
        << "<system><loopcontrollers><loopcontroller type='Q51' name='q51' ip='127.0.0.1' sn='"
        << kSerial << "'/></loopcontrollers></system>";
    countingclient conversionUpdates;
    engine->channel("conversions")->addClientHandler(&conversionUpdates);
    EXPECT_EQ(client.call("putw cfg 0 rtmap"), "status=1");
    EXPECT_TRUE(caReads(client, "get cfg 0", "success"));
    EXPECT_TRUE(caReads(client, "get itime 6", "0.001103520044"));
    EXPECT_TRUE(caReads(client, "get conversions 5", "1"));
    EXPECT_TRUE(eventually([&] { return conversionUpdates.count.load() >= 1; }));
    engine->channel("conversions")->removeClientHandler(&conversionUpdates);
    EXPECT_EQ(w->configuration()->integrationTime.tv_nsec, 1103520);
    EXPECT_EQ(w->configuration()->hcc.range, 1);
    EXPECT_TRUE(LogLines::has("Configuring file: rtmap.xml"));
    EXPECT_EQ(errors(), std::vector<std::string>());

    // Readings move once the device acquires.
    EXPECT_EQ(client.call("putw initiate 5 1"), "status=1");
    EXPECT_TRUE(caReads(client, "get adc1 6", "1"));
    EXPECT_TRUE(caReads(client, "get internalhv 6", "10"));
    const std::string first = client.call("get current 6");
    std::string later;
    EXPECT_TRUE(eventually([&] {
      later = client.call("get current 6");
      return later.rfind("value=", 0) == 0 && later != first;
    })) << first;
    EXPECT_EQ(client.call("putw initiate 5 0"), "status=1");
    engine->stop();
  });
}

// The command writes on the device, as (channel, value) -> the wire's lines
// once the write returns. The simulated device takes initiate, abort and
// clear errors (each answered before the write returns: a refusal would be
// a line); its simulator takes no interlock, dosimetry or beam-enable
// command, which the device answers "does not exist" without passing it on:
// the synchronous ones then log the command wire's failure, the queued ones
// nothing, and the device does not go into error for them. None waits
// longer than the device's answer.
TEST_F(Q51WireEndToEnd, CommandWrites) {
  ns.within([&] {
    start(false);
    configureDevice();
    // Writes are taken once the device is restored, which a loaded machine
    // may bring after its first statuses reached the wire.
    ASSERT_TRUE(eventually([] { return LogLines::has("Device q51 in service"); }, 30));
    const std::string refused = "Error setting Q51CommandWire: -113 ERROR: Command does not exist.";
    const std::string unknown = "[Q51 127.0.0.1 event] ERROR: Command does not exist.";
    struct Row {
      const char* channel;
      bool value;
      std::vector<std::string> lines;
    };
    const Row rows[] = {
        {"initiate", true, {}},
        {"initiate", false, {}},
        {"testab", true, {refused}},
        {"testab", false, {refused}},
        {"ilkenable", true, {refused}},
        {"ilkenable", false, {refused}},
        {"optenable", true, {}},
        {"optenable", false, {}},
        {"setilk", true, {}},
        {"setilk", false, {}},
        {"clear", true, {}},
        {"testab", true, {refused}},
        {"clear", false, {}},
    };
    // Lines of the wire itself: the device's events and alerts come on
    // their own time.
    auto own = [&] {
      std::vector<std::string> out;
      for (const std::string& line : log.reasons())
        if (line.rfind("[", 0) != 0) out.push_back(line);
      return out;
    };
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.channel) + (r.value ? " true" : " false"));
      VantorDDS::PropertyValue v;
      v.booleanValue(r.value);
      log.clear();
      // The writer hears a refusal exactly where the wire logged one: a
      // queued command's answer comes after the write has returned.
      EXPECT_EQ(engine->channel(r.channel)->setValue(v), r.lines.empty());
      EXPECT_EQ(own(), r.lines);
      if (std::string(r.channel) == "initiate" && r.value) {
        // The device acquires: samples reach the wire.
        EXPECT_TRUE(eventually([&] { return w->data() != nullptr; }));
      }
      EXPECT_EQ(own(), r.lines);
    }
    EXPECT_FALSE(LogLines::has(unknown)) << "a refused command is no device error";
    engine->stop();
  });
}

}  // namespace

}  // namespace q51wireendtoendtest_cpp
