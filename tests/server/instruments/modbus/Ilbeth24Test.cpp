// The Modbus TCP I/O station against a libmodbus peer of the tests holding
// its register image, on port 502 of a loopback address of each test's own.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "InstrumentEngine.h"
#include "ModbusPeer.h"
#include "PrivateLoopback.h"
#include "Thrown.h"
#include "instruments/modbus/ilbeth24.h"

namespace ilbeth24test_cpp {

namespace {

using namespace interpreter_X5;
using testsupport::eventually;
using testsupport::ModbusPeer;

#define START_PEER(peer, address)                    \
  auto peer = std::make_unique<ModbusPeer>(address); \
  if (!peer->listening()) GTEST_SKIP() << "no Modbus peer: " << peer->why()

const char* const kWires[] = {
    "int_in_digital_io",        "int_in_digital_inputs",    "int_out_digital_outputs",
    "int_in_status_register",   "int_in_io_diagnostic_reg", "int_in_netfail_reason",
    "int_out_modbus_timeout",   "int_out_watchdog_timeout", "int_out_fault_response_mode",
    "int_out_command_register", "string_in_modbus_status"};

std::string stationElement(const std::string& address) {
  std::string text = "<ilbeth24 name=\"io\" type=\"ilbeth24\" ip=\"" + address +
                     "\" pollingPeriod=\"20\"><channels>";
  for (const char* wire : kWires)
    text += std::string("<channel name=\"") + wire + "\" wire=\"" + wire + "\"/>";
  return text + "</channels></ilbeth24>";
}

class Ilbeth24Test : public testsupport::InstrumentEngine {
 protected:
  // Whether every channel of the station has its error flag as given.
  bool allInError(bool error) {
    for (const char* wire : kWires)
      if (channel(wire)->error() != error) return false;
    return true;
  }
  size_t linesStarting(const std::string& prefix) { return m_log.countStarting(prefix); }
  // The refusal of a write is one line that holds its reason.
  size_t linesHolding(const std::string& text) { return m_log.countHolding(text); }
  std::shared_ptr<ilbeth24> station() {
    return std::dynamic_pointer_cast<ilbeth24>(m_engine->idevice("io"));
  }
  // Waits until a whole poll cycle ran after the call: each ends with the
  // write of the outputs. (A value that did not change is not posted again.)
  bool pollRan(ModbusPeer& peer) {
    const size_t writes = peer.writes().size();
    return eventually([&] { return peer.writes().size() >= writes + 2; });
  }

  // Before the engine's threads: they and the peers share it.
  testsupport::PrivateLoopback m_ownLoopback;
};

TEST(Ilbeth24Factory, RequiresAddressAndPeriod) {
  EXPECT_EQ(testsupport::thrownText([] {
              ilbeth24::createilbeth24("io", XMLNode::parseString("<i pollingPeriod=\"5\"/>"));
            }),
            "[EXCEPTION] Could not find an attribute with the name 'ip' in node <i>");
  EXPECT_EQ(testsupport::thrownText([] {
              ilbeth24::createilbeth24(
                  "io", XMLNode::parseString("<i ip=\"127.0.0.1\" pollingPeriod=\"soon\"/>"));
            }),
            "[EXCEPTION] Could not parse value of attribute with the name 'pollingPeriod' in "
            "node <i>");
  auto made = ilbeth24::createilbeth24(
      "io", XMLNode::parseString("<i ip=\"127.0.0.1\" pollingPeriod=\"5\"/>"));
  EXPECT_EQ(made->itype(), interpreterdevice::ILBETH24);
  EXPECT_EQ(made->getWireMap().size(), 11u);
}

TEST_F(Ilbeth24Test, RegistersArePublishedUnsigned) {
  START_PEER(peer, "127.0.49.1");
  const struct {
    const char* wire;
    int address;
    uint16_t value;
  } cases[] = {
      {"int_in_digital_io", 0, 65535},       {"int_in_digital_inputs", 1, 0x8001},
      {"int_in_status_register", 4, 4},      {"int_in_io_diagnostic_reg", 5, 5},
      {"int_in_netfail_reason", 6, 6},       {"int_out_modbus_timeout", 1280, 1000},
      {"int_out_watchdog_timeout", 2000, 0}, {"int_out_fault_response_mode", 2002, 2},
      {"int_out_command_register", 2006, 4},
  };
  for (const auto& c : cases) peer->set(c.address, {c.value});
  load(stationElement("127.0.49.1"));
  ASSERT_TRUE(pollRan(*peer));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(channel(c.wire)->intValue(), c.value);
  }
}

TEST_F(Ilbeth24Test, WritesAreCheckedAndReported) {
  START_PEER(peer, "127.0.49.2");
  load(stationElement("127.0.49.2"));
  ASSERT_TRUE(pollRan(*peer));
  const char* const timeoutText = "modbus timeout range: 0 or [200,65000]";
  const char* const watchdogText = "watchdog timeout range: 0 or [200,65000]";
  const char* const outputsText = "int_out_digital_outputs range [0,65535]";
  const struct {
    const char* wire;
    int value;
    int address;  // -1: refused
    const char* status;
  } cases[] = {
      {"int_out_modbus_timeout", 0, 1280, "success"},
      {"int_out_modbus_timeout", 200, 1280, "success"},
      {"int_out_modbus_timeout", 65000, 1280, "success"},
      {"int_out_modbus_timeout", 1, -1, timeoutText},
      {"int_out_modbus_timeout", 199, -1, timeoutText},
      {"int_out_modbus_timeout", 65001, -1, timeoutText},
      {"int_out_modbus_timeout", -1, -1, timeoutText},
      {"int_out_watchdog_timeout", 200, 2000, "success"},
      {"int_out_watchdog_timeout", 199, -1, watchdogText},
      {"int_out_fault_response_mode", 2, 2002, "success"},
      {"int_out_fault_response_mode", 3, -1, "fault mode range: [0,2]"},
      {"int_out_command_register", 4, 2006, "success"},
      {"int_out_command_register", 5, -1, "command register range: [0,4]"},
      {"int_out_digital_outputs", 65535, 2, "success"},
      {"int_out_digital_outputs", 65536, -1, outputsText},
      {"int_out_digital_outputs", -1, -1, outputsText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wire) + " " + std::to_string(c.value));
    const uint16_t before = station()->outputWord();
    m_log.clear();
    peer->clearWrites();
    // The writer hears whether the station took it.
    EXPECT_EQ(channel(c.wire)->setIntValue(c.value), c.address >= 0);
    EXPECT_EQ(channel("string_in_modbus_status")->stringValue(), c.status);
    bool sent = false;
    for (const ModbusPeer::write& w : peer->writes())
      sent = sent || (w.address == c.address &&
                      w.values == std::vector<uint16_t>{static_cast<uint16_t>(c.value)});
    if (c.address >= 0) {
      EXPECT_TRUE(sent);
    } else {
      EXPECT_TRUE(m_log.containsRefusal(c.status));
      EXPECT_EQ(station()->outputWord(), before);
    }
  }
}

TEST_F(Ilbeth24Test, TheOutputWordReturnsAfterAStationRestart) {
  START_PEER(peer, "127.0.49.3");
  load(stationElement("127.0.49.3"));
  ASSERT_TRUE(pollRan(*peer));
  channel("int_out_digital_outputs")->setIntValue(0x1234);
  EXPECT_EQ(peer->get(2, 1)[0], 0x1234);

  peer.reset();  // the station goes away, and comes back with its outputs cleared
  ASSERT_TRUE(eventually([&] { return !station()->connected(); }));
  // The line follows the state change on the poll thread.
  EXPECT_TRUE(eventually([&] {
    return linesStarting("[ILBETH24] 127.0.49.3 lost (loss 1): Unable to read parameter") == 1;
  }));
  peer = std::make_unique<ModbusPeer>("127.0.49.3");
  ASSERT_TRUE(peer->listening()) << peer->why();
  ASSERT_TRUE(eventually(
      [&] { return m_log.contains("[ILBETH24] 127.0.49.3 Reconnected: answering again (loss 1)"); },
      60));
  ASSERT_TRUE(eventually([&] { return peer->get(2, 1)[0] == 0x1234; }));
  EXPECT_EQ(linesStarting("[ILBETH24] 127.0.49.3 lost"), 1u);
}

// Never reached: lost from the start, and what only the station gives reads
// as undefined (not a valid 0); the server's own status text does not.
TEST_F(Ilbeth24Test, AStationNeverReachedIsLostWithUndefinedValues) {
  load(stationElement("127.0.49.5"));  // nothing listens there
  ASSERT_TRUE(eventually([&] { return allInError(true); }, 60));
  EXPECT_TRUE(station()->lost());
  EXPECT_TRUE(channel("int_in_digital_io")->undefined());
  EXPECT_TRUE(channel("int_out_command_register")->undefined());
  EXPECT_FALSE(channel("string_in_modbus_status")->undefined());
}

// Gone, then switched on but silent, then back: every channel, in and out,
// is in error from the first failed poll until a poll is answered; a write
// meanwhile is refused with the link's reason; one line for the loss and one
// for the return, whatever the retries in between.
TEST_F(Ilbeth24Test, ALostOrSilentStationPutsEveryChannelInErrorUntilItAnswers) {
  START_PEER(peer, "127.0.49.4");
  load(stationElement("127.0.49.4"));
  ASSERT_TRUE(pollRan(*peer));
  ASSERT_TRUE(channel("int_out_command_register")->setIntValue(1));
  EXPECT_TRUE(allInError(false));

  peer.reset();
  ASSERT_TRUE(eventually([&] { return allInError(true); }, 60));
  EXPECT_EQ(
      channel("int_in_digital_io")->errorDescription().rfind("Unable to read parameter - ", 0), 0u);
  // Refused at once, and not kept for later: nothing waits behind the link.
  EXPECT_FALSE(channel("int_out_command_register")->setIntValue(2));
  EXPECT_EQ(linesHolding("int_out_command_register - value: 2 - link lost (Unable to read "
                         "parameter - "),
            1u);
  EXPECT_EQ(channel("string_in_modbus_status")->stringValue().rfind("link lost (", 0), 0u);

  auto silent = std::make_unique<testsupport::SilentModbusPeer>("127.0.49.4");
  ASSERT_TRUE(silent->listening()) << silent->why();
  // Connected to a station that never answers: still lost, never "back".
  ASSERT_TRUE(eventually([&] { return station()->connected(); }, 60));
  m_log.clear();
  EXPECT_FALSE(channel("int_out_command_register")->setIntValue(3));
  EXPECT_EQ(linesHolding("int_out_command_register - value: 3 - link lost ("), 1u);
  EXPECT_TRUE(allInError(true));
  EXPECT_TRUE(station()->lost());
  EXPECT_EQ(linesStarting("[ILBETH24] 127.0.49.4 Reconnected"), 0u);

  silent.reset();
  peer = std::make_unique<ModbusPeer>("127.0.49.4");
  ASSERT_TRUE(peer->listening()) << peer->why();
  ASSERT_TRUE(eventually([&] { return allInError(false); }, 60));
  EXPECT_EQ(channel("string_in_modbus_status")->stringValue(), "connected");
  EXPECT_TRUE(channel("int_out_command_register")->setIntValue(4));
  EXPECT_EQ(peer->writes().back(), (ModbusPeer::write{2006, {4}}));
  // Logged once the channels are clear.
  const std::string reconnected = "[ILBETH24] 127.0.49.4 Reconnected: answering again (loss 1)";
  EXPECT_TRUE(eventually([&] { return linesStarting(reconnected) >= 1; }));
  EXPECT_EQ(linesStarting(reconnected), 1u);
  // Silence after the loss was the same loss.
  EXPECT_EQ(linesStarting("[ILBETH24] 127.0.49.4 lost"), 0u);
}

// A station that refuses one register (firmware without it): that
// register's channels alone are in error, with one line; the poll goes on
// with the others and writes to them are taken. A loss of the whole station
// meanwhile gives the register back to its own fault when the station
// answers; read again, it leaves its error with its fresh value.
TEST_F(Ilbeth24Test, ARegisterTheStationRefusesCostsOnlyItsOwnChannels) {
  START_PEER(peer, "127.0.49.6");
  load(stationElement("127.0.49.6"));
  ASSERT_TRUE(pollRan(*peer));
  peer->answerRegisterWith(2006, 2);
  const std::string refused =
      "Unable to read parameter - int_out_command_register: Modbus "
      "exception 2 (Illegal data address)";
  ASSERT_TRUE(eventually([&] { return channel("int_out_command_register")->error(); }, 60));
  EXPECT_EQ(channel("int_out_command_register")->errorDescription(), refused);
  for (uint16_t inputs : {12, 13}) {
    peer->set(1, {inputs});
    ASSERT_TRUE(eventually([&] { return channel("int_in_digital_inputs")->intValue() == inputs; }));
  }
  for (const char* wire : kWires) {
    SCOPED_TRACE(wire);
    if (std::string(wire) != "int_out_command_register") {
      EXPECT_FALSE(channel(wire)->error());
    }
  }
  EXPECT_FALSE(station()->lost());
  EXPECT_EQ(channel("string_in_modbus_status")->stringValue(), "connected");
  EXPECT_TRUE(channel("int_out_fault_response_mode")->setIntValue(1));
  EXPECT_EQ(peer->get(2002, 1)[0], 1);
  EXPECT_FALSE(channel("int_out_command_register")->setIntValue(1));
  EXPECT_EQ(channel("string_in_modbus_status")->stringValue(), "Illegal data address");
  EXPECT_FALSE(station()->lost());
  EXPECT_EQ(linesStarting("[ILBETH24] 127.0.49.6 register 2006 (int_out_command_register) in "
                          "fault: " +
                          refused),
            1u);

  peer.reset();
  ASSERT_TRUE(eventually([&] { return allInError(true); }, 60));
  // Back still lacking the register: so from its first answer on, which the
  // station, retrying, may ask for as soon as the port listens.
  peer = std::make_unique<ModbusPeer>("127.0.49.6", true);
  ASSERT_TRUE(peer->listening()) << peer->why();
  peer->answerRegisterWith(2006, 2);
  peer->set(2006, {3});
  peer->freeze(false);
  ASSERT_TRUE(eventually([&] { return !channel("int_in_digital_io")->error(); }, 60));
  EXPECT_TRUE(channel("int_out_command_register")->error());
  EXPECT_EQ(channel("int_out_command_register")->errorDescription(), refused);

  peer->answerRegisterWith(2006, 0);
  // The flag is cleared before the value is stored.
  ASSERT_TRUE(eventually([&] {
    return !channel("int_out_command_register")->error() &&
           channel("int_out_command_register")->intValue() == 3;
  }));
  // Said once the value is published, which may be after the test saw it.
  const std::string again =
      "[ILBETH24] 127.0.49.6 register 2006 (int_out_command_register) answering again";
  EXPECT_TRUE(eventually([&] { return linesStarting(again) > 0; }));
  EXPECT_EQ(linesStarting(again), 1u);
  EXPECT_EQ(linesHolding("in fault"), 1u);
  EXPECT_EQ(linesStarting("[ILBETH24] 127.0.49.6 lost"), 1u);
}

// A station that refuses every read still answers: its link stands, each
// register is in error for its own refusal, a changed refusal is one more
// line each, and all of them leave their error once read.
TEST_F(Ilbeth24Test, AStationRefusingEveryReadKeepsItsLink) {
  START_PEER(peer, "127.0.49.7");
  load(stationElement("127.0.49.7"));
  ASSERT_TRUE(pollRan(*peer));
  peer->answerReadsWith(2);
  const auto registersInError = [&](bool error) {
    for (const char* wire : kWires)
      if (std::string(wire) != "string_in_modbus_status" && channel(wire)->error() != error)
        return false;
    return true;
  };
  ASSERT_TRUE(eventually([&] { return registersInError(true); }, 60));
  EXPECT_EQ(channel("int_in_digital_io")->errorDescription(),
            "Unable to read parameter - int_in_digital_io: Modbus exception 2 (Illegal data "
            "address)");
  EXPECT_FALSE(channel("string_in_modbus_status")->error());
  EXPECT_TRUE(station()->connected());
  EXPECT_FALSE(station()->lost());
  EXPECT_TRUE(channel("int_out_command_register")->setIntValue(2));  // writes are served
  peer->answerReadsWith(4);
  const std::string failure = "Unable to read parameter - int_in_digital_io: Modbus exception 4 "
                              "(Slave device or server failure)";
  ASSERT_TRUE(eventually(
      [&] { return channel("int_in_digital_io")->errorDescription() == failure; }, 60));
  ASSERT_TRUE(eventually([&] { return linesHolding(") still in fault: ") == 10; }));
  peer->answerReadsWith(0);
  ASSERT_TRUE(eventually([&] { return allInError(false); }, 60));
  EXPECT_EQ(linesHolding(") in fault: "), 10u);
  // A register's line is logged once its channel is clear.
  EXPECT_TRUE(eventually([&] { return linesHolding("answering again") >= 10; }));
  EXPECT_EQ(linesHolding("answering again"), 10u);
  EXPECT_EQ(linesStarting("[ILBETH24] 127.0.49.7 lost"), 0u);
}

// The poll rewrites the last word the station took. A word it refused, or
// that found it gone, is never sent again: not to it, not to the station
// that comes back, and its outputs return to the word it took. One that
// found it frozen, which it applies on thawing, is the word it holds then,
// and the poll keeps it.
TEST_F(Ilbeth24Test, ARefusedOutputWordIsNeverWrittenLater) {
  enum class refusal { exception, frozen, restarted };
  const struct {
    refusal how;
    const char* address;
    uint16_t kept;
  } cases[] = {{refusal::exception, "127.0.49.8", 5},
               {refusal::frozen, "127.0.49.9", 7},
               {refusal::restarted, "127.0.49.10", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    START_PEER(peer, c.address);
    load(stationElement(c.address));
    ASSERT_TRUE(pollRan(*peer));
    const auto sent = [&](uint16_t word) {
      size_t n = 0;
      for (const ModbusPeer::write& w : peer->writes())
        n += w == ModbusPeer::write{2, {word}} ? 1 : 0;
      return n;
    };
    ASSERT_TRUE(channel("int_out_digital_outputs")->setIntValue(5));
    switch (c.how) {
      case refusal::exception:
        peer->refuseWritesWith(4);
        EXPECT_FALSE(channel("int_out_digital_outputs")->setIntValue(7));
        EXPECT_EQ(channel("string_in_modbus_status")->stringValue(),
                  "Slave device or server failure");
        EXPECT_FALSE(station()->lost());
        peer->refuseWritesWith(0);
        break;
      case refusal::frozen:
        peer->freeze(true);
        EXPECT_FALSE(channel("int_out_digital_outputs")->setIntValue(7));
        EXPECT_TRUE(station()->lost());
        peer->freeze(false);
        break;
      case refusal::restarted:
        peer.reset();
        EXPECT_FALSE(channel("int_out_digital_outputs")->setIntValue(7));
        peer = std::make_unique<ModbusPeer>(c.address);
        ASSERT_TRUE(peer->listening()) << peer->why();
        break;
    }
    ASSERT_TRUE(eventually([&] { return !station()->lost(); }, 60));
    // The write may also have found the frozen station lost already, and
    // then was never sent.
    const uint16_t kept = c.how == refusal::frozen && sent(7) == 0 ? 5 : c.kept;
    const size_t rewritten = sent(kept);
    ASSERT_TRUE(eventually([&] { return sent(kept) >= rewritten + 3; }));
    EXPECT_EQ(station()->outputWord(), kept);
    if (c.how == refusal::exception) {
      EXPECT_EQ(sent(7), 1u);  // its own request alone
    } else if (c.how == refusal::restarted) {
      EXPECT_EQ(sent(7), 0u);
    }
    EXPECT_EQ(peer->get(2, 1)[0], kept);
    EXPECT_EQ(channel("int_out_digital_outputs")->intValue(), kept);
    TearDown();
    SetUp();
  }
}

}  // namespace

}  // namespace ilbeth24test_cpp

#undef START_PEER
