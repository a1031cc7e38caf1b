// The J84 and R88X device wires in a "vantor" engine serving Channel Access,
// on devices of tests/support/x5device in a network namespace of the test's
// own with rpcbind, driven by a real pyepics client: before the device has
// reported a configuration a write is refused; afterwards each write reaches
// the simulated device as the record the wire built, and the device's own
// report of it comes back on the channels.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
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
#include "core/vantorservice.h"
#include "wires/j84wire.h"
#include "wires/r88xwire.h"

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
  std::string devices() const override {
    return std::string("<loopcontroller type='J84' name='j84' ip='127.0.0.1' sn='") + kJ84Serial +
           "' localhost='true'/><loopcontroller type='R88X' name='r88x' ip='127.0.0.1' sn='" +
           kR88XSerial + "' localhost='true'/>";
  }
  size_t deviceCount() const override { return 2; }

  // Both devices with their channels and a Channel Access server, started.
  // The engine drops every line that names a channel from the library's
  // copy, so each channel element has a line of its own.
  std::shared_ptr<engineX5> startEngine() {
    std::ostringstream system;
    system << "<system type=\"vantor\">\n"
              "<hosts><host ip=\"127.0.0.1\" name=\"me\" localhost=\"true\" "
              "timeout=\"2000\"/></hosts>\n"
              "<loopcontrollers>\n"
              "<loopcontroller type=\"J84\" name=\"j84\" ip=\"127.0.0.1\" timeout=\"2000\" sn=\""
           << kJ84Serial
           << "\">\n"
              "<channels>\n"
              "<channel name=\"j84_bias2\" wire=\"analog_out_bias_2\"/>\n"
              "<channel name=\"j84_mode\" wire=\"int_out_trig_mode\"/>\n"
              "<channel name=\"j84_start\" wire=\"int_out_trig_source_start\"/>\n"
              "<channel name=\"j84_period\" wire=\"analog_out_period\"/>\n"
              "<channel name=\"j84_initiate\" wire=\"digital_out_initiate\"/>\n"
              "<channel name=\"j84_running\" wire=\"digital_in_running\"/>\n"
              "</channels>\n"
              "</loopcontroller>\n"
              "<loopcontroller type=\"R88X\" name=\"r88x\" ip=\"127.0.0.1\" timeout=\"2000\" sn=\""
           << kR88XSerial
           << "\">\n"
              "<channels>\n"
              "<channel name=\"r88x_mode\" wire=\"int_out_acquisition_mode\"/>\n"
              "<channel name=\"r88x_start\" wire=\"int_out_start_trigger_source\"/>\n"
              "<channel name=\"r88x_rate\" wire=\"int_out_adc_rate\"/>\n"
              "<channel name=\"r88x_range_set\" wire=\"variant_out_range_set\"/>\n"
              "<channel name=\"r88x_ranges\" wire=\"variant_in_range\"/>\n"
              "<channel name=\"r88x_offset\" wire=\"int_out_register_offset\"/>\n"
              "<channel name=\"r88x_command\" wire=\"digital_out_register_command\"/>\n"
              "<channel name=\"r88x_initiate\" wire=\"digital_out_initiate\"/>\n"
              "<channel name=\"r88x_data\" wire=\"variant_in_data\"/>\n"
              "</channels>\n"
              "</loopcontroller>\n"
              "</loopcontrollers>\n"
              "<interpreter>\n"
              "<devices>\n"
              "<epicscas name=\"cas\"/>\n"
              "</devices>\n"
              "</interpreter>\n"
              "</system>\n";
    return startEngineWith(system.str());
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
    auto engine = startEngine();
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
    EXPECT_TRUE(logged(
        "Error setting J84 configuration - J84VariableConfiguration has not been received yet"));
    EXPECT_EQ(client.call("putw r88x_rate 5 2500"), "status=160");
    EXPECT_TRUE(logged(
        "Error setting R88X configuration - R88XVariableConfiguration has not been received yet"));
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
    EXPECT_TRUE(logged("Range number not valid"));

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
