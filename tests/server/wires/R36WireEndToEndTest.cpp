// The R36 wire end to end: a "vantor" engine with a Channel Access server
// on an R36 served by tests/support/x5device with its simulator, all inside
// a network namespace of the test's own with rpcbind, driven by a real
// pyepics client. Writes before the device's first record are refused; once
// the device has posted its records, a write reaches the simulated device
// and the device's own post comes back on the channels.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Eventually.h"
#include "LoopbackEnv.h"
#include "PyCaClient.h"
#include "R36.h"
#include "R36WireRig.h"
#include "WireSupport.h"
#include "X5DeviceFixture.h"
#include "core/engineX5.h"
#include "wires/vantorservice.h"
#include "wires/r36wire.h"

namespace r36wireendtoendtest_cpp {

namespace {

using namespace wiretest;
using testsupport::eventually;

constexpr const char* kSerial = "0000003601";

class R36WireEndToEnd : public x5devicefixture {
 protected:
  std::vector<simdevice> simdevices() const override {
    return {{"R36",
             "r36",
             kSerial,
             {{"bias", "analog_out_bias"},
              {"itime", "analog_out_integration_time"},
              {"mode", "int_out_acquisition_mode"},
              {"start", "int_out_start_trigger_source"},
              {"current1", "analog_in_current_1"},
              {"initiate", "digital_out_initiate"},
              {"firmware", "string_in_firmware"}}}};
  }
};

TEST_F(R36WireEndToEnd, PyepicsWritesReachTheSimulatedDeviceAndComeBack) {
  ns.within([&] {
    testsupport::LoopbackEnv env;
    auto engine = startEngine(true);
    auto* service = dynamic_cast<vantorservice*>(engine.get());
    ASSERT_NE(service, nullptr);
    R36* r36 = dynamic_cast<R36*>(service->system().GetHardware("r36"));
    ASSERT_NE(r36, nullptr);
    engineX5::wirePtr made;
    ASSERT_TRUE(engine->wire("r36", made));
    auto* w = dynamic_cast<r36wire*>(made.get());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(r36->applicationSubscriber(), w->kelapplication());
    ASSERT_TRUE(eventually([&] { return w->state() == kelwire::connected; }, 30));

    testsupport::PyCaClient client(env.port(), env.repeater());
    ASSERT_EQ(client.call("connect bias 30").rfind("native=", 0), 0u);

    // The output record the device holds comes with the subscription,
    // though nothing changed it; no configuration is in force yet, so a
    // write that edits one is refused and the client's put fails.
    ASSERT_TRUE(eventually([&] { return w->output() != nullptr; }));
    EXPECT_EQ(w->configuration(), nullptr);
    EXPECT_EQ(client.call("putw itime 6 0.001"), "status=160");
    EXPECT_TRUE(eventually([&] {
      return LogLines::has(
          "Write refused - channel: itime - value: 0.001 - Error setting R36 integration time - "
          "R36VariableConfiguration has not been received yet");
    }));

    // An operator's tool configures the device through the engine's node;
    // the device's posts fill the wire.
    R36VariableConfiguration configuration = r36rig::Configuration();
    configuration.triggerPolarity = 0;
    R36Output output = r36rig::Output();
    R36PidSetup setup = r36rig::PidSetup();
    ASSERT_EQ(r36->SetConfiguration(configuration), 0);
    ASSERT_EQ(r36->SetOutput(output), 0);
    ASSERT_EQ(r36->SetPidParameters(setup), 0);
    ASSERT_TRUE(eventually([&] { return w->configuration() && w->output() && w->pidsetup(); }));
    EXPECT_TRUE(caReads(client, "get bias 6", "10"));
    EXPECT_TRUE(caReads(client, "get start 5", "1"));
    // The versions the device announced, as dotted text of their wrapping sum.
    const uint32_t firmware = r36->FPGAVersion().major + r36->OSVersion().major +
                              r36->SecondaryFPGAVersion().major + r36->RTPVersion().major +
                              r36->HardwareVersion();
    EXPECT_TRUE(caReads(client, "get firmware 0", r36wire::int_to_version(firmware)));

    // The bias: the wire's own read-back and the device's post of what it
    // took. A read-back that comes after the device's post is dropped, so
    // the channel sees one update or two.
    countingclient biasUpdates;
    engine->channel("bias")->addClientHandler(&biasUpdates);
    log.clear();
    EXPECT_EQ(client.call("putw bias 6 1.5"), "status=1");
    EXPECT_TRUE(caReads(client, "get bias 6", "1.5"));
    // The PV is told before this handler: a get may read the value first.
    EXPECT_TRUE(eventually([&] { return biasUpdates.count.load() >= 1; }));
    EXPECT_EQ(w->output()->hv.volts, 1.5f);
    engine->channel("bias")->removeClientHandler(&biasUpdates);

    // Internal triggering: the node clears the trigger sources on the way,
    // so the start source the device posts back differs from the wire's copy.
    EXPECT_EQ(client.call("putw mode 5 1"), "status=1");
    EXPECT_TRUE(caReads(client, "get mode 5", "1"));
    EXPECT_TRUE(caReads(client, "get start 5", "0"));
    EXPECT_TRUE(eventually([&] { return w->configuration()->startSource == 0; }));

    // 1 ms: 1000000 ns on the device, the single-precision product back.
    EXPECT_EQ(client.call("putw itime 6 0.001"), "status=1");
    // The device's post of the product comes after its answer, or on a
    // loaded machine before it: either way the channel ends at what the
    // device holds, not at the value written.
    EXPECT_TRUE(caReads(client, "get itime 6", "0.0009999999311"));
    EXPECT_TRUE(eventually([&] { return w->configuration()->period.tv_nsec == 1000000; }));
    std::vector<std::string> errors;
    for (const std::string& line : log.all())
      if (line.rfind("Error", 0) == 0) errors.push_back(line);
    EXPECT_TRUE(errors.empty()) << errors.front();

    // Samples after an initiate written by the client.
    EXPECT_EQ(w->size(), 0u);
    EXPECT_EQ(client.call("putw initiate 5 1"), "status=1");
    EXPECT_TRUE(eventually([&] { return w->size() == 1; }));
    EXPECT_EQ(client.call("putw initiate 5 0"), "status=1");
    engine->stop();
  });
}

}  // namespace

}  // namespace r36wireendtoendtest_cpp
