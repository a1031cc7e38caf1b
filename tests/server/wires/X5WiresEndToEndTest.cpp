// The J84 and R88X device wires in a "vantor" engine serving Channel Access,
// on devices of tests/support/x5device in a network namespace of the test's
// own with rpcbind, driven by a real pyepics client: before the device has
// reported a configuration a write is refused; afterwards each write reaches
// the simulated device as the record the wire built, and the device's own
// report of it comes back on the channels.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "J84.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "R88X.h"
#include "WireSupport.h"
#include "X5DeviceFixture.h"
#include "X5WireRig.h"
#include "core/engineX5.h"
#include "wires/vantorservice.h"
#include "wires/j84wire.h"
#include "wires/r88xwire.h"

namespace x5wiresendtoendtest_cpp {

namespace {

using namespace wiretest;
using testsupport::eventually;
using x5rig::j84Configuration;
using x5rig::r88xConfiguration;
using x5rig::words;

constexpr const char* kJ84Serial = "0000006001";
constexpr const char* kR88XSerial = "0000006002";

class X5WiresEndToEnd : public x5devicefixture {
 protected:
  std::vector<simdevice> simdevices() const override {
    return {{"J84",
             "j84",
             kJ84Serial,
             {{"j84_bias2", "analog_out_bias_2"},
              {"j84_mode", "int_out_trig_mode"},
              {"j84_start", "int_out_trig_source_start"},
              {"j84_period", "analog_out_period"},
              {"j84_initiate", "digital_out_initiate"},
              {"j84_running", "digital_in_running"}}},
            {"R88X",
             "r88x",
             kR88XSerial,
             {{"r88x_mode", "int_out_acquisition_mode"},
              {"r88x_start", "int_out_start_trigger_source"},
              {"r88x_rate", "int_out_adc_rate"},
              {"r88x_range_set", "variant_out_range_set"},
              {"r88x_ranges", "variant_in_range"},
              {"r88x_offset", "int_out_register_offset"},
              {"r88x_command", "digital_out_register_command"},
              {"r88x_initiate", "digital_out_initiate"},
              {"r88x_data", "variant_in_data"}}}};
  }

  template <class W>
  W* wireOf(engineX5& engine, const char* name) {
    engineX5::wirePtr made;
    if (!engine.wire(name, made)) return nullptr;
    return dynamic_cast<W*>(made.get());
  }

  bool logged(const std::string& line) {
    return eventually([&] {
      for (const std::string& l : log.all())
        if (l == line) return true;
      return false;
    });
  }
};

TEST_F(X5WiresEndToEnd, PyepicsWritesReachTheDevicesAndComeBack) {
  ns.within([&] {
    testsupport::LoopbackEnv env;
    auto engine = startEngine(true);
    auto* service = dynamic_cast<vantorservice*>(engine.get());
    ASSERT_NE(service, nullptr);
    auto* j84 = dynamic_cast<J84*>(service->system().GetHardware("j84"));
    auto* r88x = dynamic_cast<R88X*>(service->system().GetHardware("r88x"));
    ASSERT_NE(j84, nullptr);
    ASSERT_NE(r88x, nullptr);
    auto* jw = wireOf<j84wire>(*engine, "j84");
    auto* rw = wireOf<r88xwire>(*engine, "r88x");
    ASSERT_NE(jw, nullptr);
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(j84->applicationSubscriber(), jw->kelapplication());
    EXPECT_EQ(r88x->applicationSubscriber(), rw->kelapplication());
    ASSERT_TRUE(eventually([&] { return jw->state() == kelwire::connected; }, 60));
    ASSERT_TRUE(eventually([&] { return rw->state() == kelwire::connected; }, 60));

    testsupport::PyCaClient client(env.port(), env.repeater());
    ASSERT_EQ(client.call("connect j84_bias2 30").rfind("native=", 0), 0u);

    // No configuration has been reported yet: refused, nothing sent, the
    // client's put fails.
    EXPECT_EQ(client.call("putw j84_bias2 6 150"), "status=160");
    EXPECT_TRUE(
        logged("Write refused - channel: j84_bias2 - value: 150 - Error setting J84 configuration "
               "- J84VariableConfiguration has not been received yet"));
    EXPECT_EQ(client.call("putw r88x_rate 5 2500"), "status=160");
    EXPECT_TRUE(
        logged("Write refused - channel: r88x_rate - value: 2500 - Error setting R88X "
               "configuration - R88XVariableConfiguration has not been received yet"));
    EXPECT_EQ(jw->configuration(), nullptr);
    EXPECT_EQ(rw->configuration(), nullptr);

    // Another client configures the devices; their reports reach the wires.
    // The simulated J84 has no test pulser (it refuses the command): its
    // test-pulse record is handed to the wire as the host service would.
    const J84VariableConfiguration j84Base = j84Configuration();
    ASSERT_EQ(j84->SetConfiguration(j84Base), 0);
    J84TestPulseConfiguration pulse{};
    pulse.periodNs = 1000;
    x5rig::pushed pulsePosted(J84::kTestPulseConfigurationType, &pulse);
    jw->kelapplication()->ProcessUpdates(&pulsePosted.ret);
    const R88XVariableConfiguration r88xBase = r88xConfiguration();
    ASSERT_EQ(r88x->SetConfiguration(r88xBase), 0);
    ASSERT_TRUE(eventually(
        [&] {
          auto c = jw->configuration();
          return c && words(*c) == words(j84Base);
        },
        60));
    ASSERT_TRUE(eventually(
        [&] {
          auto c = rw->configuration();
          return c && words(*c) == words(r88xBase);
        },
        60));
    EXPECT_TRUE(caReads(client, "get j84_start 5", "1"));
    EXPECT_TRUE(caReads(client, "get r88x_start 5", "1"));

    // The internal trigger: the node sends the sources cleared, the wire
    // shows what it asked for until the device reports what it holds.
    J84VariableConfiguration internal = j84Base;
    internal.triggerMode = J84::Internal;
    internal.startSource = 0;
    internal.bufferSize = 10;
    EXPECT_EQ(client.call("putw j84_mode 5 1"), "status=1");
    EXPECT_TRUE(caReads(client, "get j84_mode 5", "1"));
    EXPECT_TRUE(caReads(client, "get j84_start 5", "0"));
    EXPECT_TRUE(eventually([&] { return words(*jw->configuration()) == words(internal); }, 60));

    J84VariableConfiguration biased = internal;
    biased.hvVolts[1] = 150;
    biased.hvEnable[1] = 1;
    biased.period = {0, 250000000};
    EXPECT_EQ(client.call("putw j84_bias2 6 150"), "status=1");
    EXPECT_EQ(client.call("putw j84_period 6 0.25"), "status=1");
    EXPECT_TRUE(eventually([&] { return words(*jw->configuration()) == words(biased); }, 60));
    EXPECT_TRUE(caReads(client, "get j84_bias2 6", "150"));
    EXPECT_TRUE(caReads(client, "get j84_period 6", "0.25"));

    EXPECT_EQ(client.call("putw j84_initiate 5 1"), "status=1");
    EXPECT_TRUE(caReads(client, "get j84_running 5", "1"));
    EXPECT_EQ(client.call("putw j84_initiate 5 0"), "status=1");
    EXPECT_TRUE(caReads(client, "get j84_running 5", "0"));

    // The R88X: the internal acquisition, then every range, as the device
    // reports them.
    R88XVariableConfiguration expected = r88xBase;
    expected.acquisition.mode = 1;
    expected.startSource = expected.stopSource = 0;
    EXPECT_EQ(client.call("putw r88x_mode 5 1"), "status=1");
    EXPECT_TRUE(caReads(client, "get r88x_start 5", "0"));
    EXPECT_TRUE(eventually([&] { return words(*rw->configuration()) == words(expected); }, 60));
    for (int32_t& r : expected.range) r = 2;
    EXPECT_EQ(client.call("putw r88x_range_set 6 -1 2"), "status=1");
    EXPECT_TRUE(caReads(client, "get r88x_ranges 6 16", "[2,2,2,2,2,2,2,2,2,2,2,2,2,2,2,2]"));
    EXPECT_TRUE(eventually([&] { return words(*rw->configuration()) == words(expected); }, 60));
    log.clear();
    EXPECT_EQ(client.call("putw r88x_range_set 6 17 1"), "status=160");
    EXPECT_TRUE(
        logged("Write refused - channel: r88x_range_set - value: [17 1] - Range number not valid"));

    // The simulated device has no register block: its code comes back, and
    // the access fails.
    EXPECT_EQ(client.call("putw r88x_offset 5 4"), "status=1");
    EXPECT_EQ(client.call("putw r88x_command 5 1"), "status=160");
    EXPECT_TRUE(eventually(
        [&] {
          auto r = rw->reg();
          return r && r->offset == 4 && r->status == KEL_NotSupported;
        },
        60));

    // Samples once acquiring.
    EXPECT_EQ(client.call("putw r88x_initiate 5 1"), "status=1");
    EXPECT_TRUE(eventually(
        [&] { return client.call("get r88x_data 6 42").rfind("value=len=42,", 0) == 0; }, 60));
    EXPECT_EQ(client.call("putw r88x_initiate 5 0"), "status=1");
    engine->stop();
  });
}

}  // namespace

}  // namespace x5wiresendtoendtest_cpp
