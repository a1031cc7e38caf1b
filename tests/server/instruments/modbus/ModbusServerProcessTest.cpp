// The real ostroserver with a Modbus TCP I/O station, written and read over
// Channel Access by pyepics as an operator would, against a libmodbus peer
// of the test that refuses one register and, for a while, every write.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "HeldStop.h"
#include "LoopbackEnv.h"
#include "ModbusPeer.h"
#include "PrivateLoopback.h"
#include "PyCaClient.h"
#include "ServerProcess.h"

namespace modbusserverprocesstest_cpp {

namespace {

using testsupport::eventually;
using testsupport::ModbusPeer;

std::string stationSystem(const std::string& address, int pollingPeriodMs = 50) {
  return R"(<system type="vantor"><loopcontrollers/><interpreter><devices>
  <epicscas name="cas"/>
  <ilbeth24 name="io" type="ilbeth24" ip=")" +
         address + R"(" pollingPeriod=")" + std::to_string(pollingPeriodMs) + R"("><channels>
    <channel name="io_din" wire="int_in_digital_inputs"/>
    <channel name="io_dout" wire="int_out_digital_outputs"/>
    <channel name="io_cmd" wire="int_out_command_register"/>
    <channel name="io_mode" wire="int_out_fault_response_mode"/>
    <channel name="io_status" wire="string_in_modbus_status"/>
  </channels></ilbeth24>
</devices></interpreter></system>)";
}

// The severity and value of a channel as the operator reads them.
std::string alarmAndValue(testsupport::PyCaClient& ca, const std::string& name) {
  const std::string ack = ca.call("getack " + name);
  const size_t severity = ack.find("severity=");
  const size_t value = ack.find("value=");
  if (severity == std::string::npos || value == std::string::npos) return ack;
  return ack.substr(severity, ack.find(' ', severity) - severity) + " " + ack.substr(value);
}

// A station whose firmware lacks register 2006 and that refuses writes for a
// while: only io_cmd is INVALID, the inputs go on moving with NO_ALARM, a
// write to another register is taken, and a refused output word fails its
// put and never reaches the station later: the station keeps the word it
// took, and io_dout reads it.
TEST(ModbusServerProcess, ARefusedRegisterAndARefusedOutputCostOnlyThemselves) {
  testsupport::PrivateLoopback ownLoopback;
  const std::string address = "127.0.49.20";
  auto peer = std::make_unique<ModbusPeer>(address);
  if (!peer->listening()) GTEST_SKIP() << "no Modbus peer: " << peer->why();
  peer->answerRegisterWith(2006, 2);
  peer->set(1, {3});
  testsupport::LoopbackEnv env;
  const std::filesystem::path dir = testsupport::makeTempDir();
  std::ofstream(dir / "system.xml") << stationSystem(address);
  enginetest::ServerProcess server(dir, {(dir / "system.xml").string()});
  ASSERT_TRUE(server.waitForLine("system successfully started")) << server.tail();
  testsupport::PyCaClient ca(env.port(), env.repeater());
  for (const char* name : {"io_din", "io_dout", "io_cmd", "io_mode"})
    ASSERT_EQ(ca.call(std::string("connect ") + name).rfind("native=", 0), 0u) << name;

  ASSERT_TRUE(eventually([&] { return alarmAndValue(ca, "io_din") == "severity=0 value=3"; }, 60));
  EXPECT_EQ(alarmAndValue(ca, "io_cmd").rfind("severity=3 ", 0), 0u);  // INVALID
  peer->set(1, {4});
  ASSERT_TRUE(eventually([&] { return alarmAndValue(ca, "io_din") == "severity=0 value=4"; }));
  EXPECT_EQ(ca.call("putw io_mode 5 2"), "status=1");
  EXPECT_EQ(peer->get(2002, 1)[0], 2);
  EXPECT_NE(ca.call("putw io_cmd 5 1"), "status=1");
  EXPECT_EQ(server.countLines("register 2006 (int_out_command_register) in fault: Unable to "
                              "read parameter - int_out_command_register: Modbus exception 2 "
                              "(Illegal data address)"),
            1u);

  EXPECT_EQ(ca.call("putw io_dout 5 5"), "status=1");
  peer->refuseWritesWith(4);
  EXPECT_NE(ca.call("putw io_dout 5 7"), "status=1");
  peer->refuseWritesWith(0);
  const auto sent = [&](uint16_t word) {
    size_t n = 0;
    for (const ModbusPeer::write& w : peer->writes())
      n += w == ModbusPeer::write{2, {word}} ? 1 : 0;
    return n;
  };
  const size_t rewritten = sent(5);
  ASSERT_TRUE(eventually([&] { return sent(5) >= rewritten + 5; }));
  EXPECT_EQ(sent(7), 1u);  // the refused put's own request, never again
  EXPECT_EQ(peer->get(2, 1)[0], 5);
  EXPECT_EQ(alarmAndValue(ca, "io_dout"), "severity=0 value=5");
  EXPECT_EQ(alarmAndValue(ca, "io_din"), "severity=0 value=4");
  EXPECT_EQ(server.countLines(" lost "), 0u);
  std::filesystem::remove_all(dir);
}

// The server stopped while a script holds its stop for 3 s, its station
// polled every 2 s: from the signal on the poll asks the station nothing (the
// request under way at the signal ends), and the stop ends within its bound.
TEST(ModbusServerProcess, NothingIsAskedOfTheStationAfterTheStopSignal) {
  testsupport::PrivateLoopback ownLoopback;
  const std::string address = "127.0.49.21";
  auto peer = std::make_unique<ModbusPeer>(address);
  if (!peer->listening()) GTEST_SKIP() << "no Modbus peer: " << peer->why();
  testsupport::LoopbackEnv env;
  const std::filesystem::path dir = testsupport::makeTempDir();
  std::ofstream(dir / "system.xml") << testsupport::withHeldStop(stationSystem(address, 2000));
  enginetest::ServerProcess server(dir, {(dir / "system.xml").string()});
  ASSERT_TRUE(server.waitForLine("system successfully started")) << server.tail();
  testsupport::PyCaClient ca(env.port(), env.repeater());
  ASSERT_TRUE(testsupport::holdStop(dir, ca, server)) << server.tail();
  // Just after a cycle ended with its write of the outputs: the next is 2 s
  // away, beyond a machine's usual delays between here and the signal.
  const size_t cycles = peer->writes().size();
  ASSERT_TRUE(eventually([&] { return peer->writes().size() > cycles; }, 60));
  const int asked = peer->requests();
  server.signal(SIGINT);
  EXPECT_EQ(server.waitForExit(), 0) << server.tail();
  EXPECT_TRUE(server.hasLine(testsupport::kHeldStopEnded)) << server.tail();
  // One more only where this test's thread was held up into the next cycle.
  EXPECT_LE(peer->requests(), asked + 1);
  std::filesystem::remove_all(dir);
}

}  // namespace

}  // namespace modbusserverprocesstest_cpp
