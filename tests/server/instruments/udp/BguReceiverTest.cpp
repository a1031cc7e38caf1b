// The UDP command receiver against a python3 controller on 127.0.0.1 that
// packs its commands and the expected replies with struct, in both byte
// orders; the monitors are stand-ins of kind 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstrumentEngine.h"
#include "CommandController.h"
#include "LinePeer.h"
#include "LoopbackEnv.h"
#include "StandInBpm.h"
#include "Thrown.h"
#include "instruments/udp/bgureceiver.h"

namespace bgureceivertest_cpp {

namespace {

using namespace interpreter_X5;
using testsupport::Controller;
using testsupport::Datagram;
using testsupport::StandInBpm;
using testsupport::stripValues;

// The port is taken as 32 bits so that a test can write a number above 65535 into the attribute.
// The word for reverse must be exactly true or false, as the factory refuses another spelling.
std::string receiverElement(const std::string& name, uint32_t listenport, bool reverse) {
  return "<bgureceiver name=\"" + name + "\" reversewords=\"" + (reverse ? "true" : "false") +
         "\" listenport=\"" + std::to_string(listenport) + "\"/>";
}

std::string bpmElement(const std::string& name) {
  return "<testbpm name=\"" + name + "\" type=\"bpm\"><channels><channel name=\"" + name +
         "_strips\" wire=\"variant_in_channels\"/></channels></testbpm>";
}

class BguReceiverTest : public testsupport::InstrumentEngine {
 protected:
  void SetUp() override {
    InstrumentEngine::SetUp();
    // Done before a test body loads its configuration, which may hold <testbpm> elements of this
    // kind.
    StandInBpm::registerKind();
  }
  // Gives null when the named device is not a StandInBpm; callers use the result unchecked, so the
  // name must be one they loaded with bpmElement.
  std::shared_ptr<StandInBpm> bpm(const std::string& name) {
    return std::dynamic_pointer_cast<StandInBpm>(m_engine->idevice(name));
  }
};

TEST(BguReceiverFactory, ReversewordsAndListenport) {
  // Kept in a local that outlives the table below, which holds only its c_str() pointer.
  const std::string malformed =
      "[EXCEPTION] Error parsing XML configuration file: bad <bgureceiver> node: malformed "
      "reversewords attribute (true/false)";
  // A null thrown means the element must be accepted, and only then are port and reverse compared.
  // With no listenport the receiver gets 22; 70000 keeps its low 16 bits, 70000 - 65536 = 4464. A
  // missing reversewords is refused just as a misspelt one is.
  const struct {
    const char* element;
    const char* thrown;
    uint16_t port;
    bool reverse;
  } cases[] = {
      {"<bgureceiver name=\"rx\" reversewords=\"true\"/>", nullptr, 22, true},
      {"<bgureceiver name=\"rx\" reversewords=\"false\" listenport=\"70000\"/>", nullptr, 4464,
       false},
      {"<bgureceiver name=\"rx\"/>", malformed.c_str(), 0, false},
      {"<bgureceiver name=\"rx\" reversewords=\"TRUE\"/>", malformed.c_str(), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    ideviceptr made;
    const std::string thrown = testsupport::thrownText(
        [&] { made = bgureceiver::createbgureceiver(XMLNode::parseString(c.element)); });
    if (c.thrown) {
      EXPECT_EQ(thrown, c.thrown);
      continue;
    }
    // If an element that should be accepted threw instead, made is still null, the cast gives null
    // and the next check stops the test.
    auto rx = std::dynamic_pointer_cast<bgureceiver>(made);
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->name(), "rx");
    EXPECT_EQ(rx->itype(), interpreterdevice::BGURECEIVER);
    EXPECT_EQ(rx->listenport(), c.port);
    EXPECT_EQ(rx->reversewords(), c.reverse);
  }
}

TEST_F(BguReceiverTest, RepliesInBothByteOrders) {
  const uint16_t littlePort = testsupport::freePort();
  const uint16_t bigPort = testsupport::freePort();
  // 65536 + port: only the low 16 bits are the port.
  load(receiverElement("rx_le", 65536u + littlePort, false) +
       receiverElement("rx_be", bigPort, true) + bpmElement("bpm1") + bpmElement("bpm_long"));
  // The two monitors get different values, so a reply filled from the wrong one does not match.
  const std::vector<float> first = stripValues(0.25f);
  const std::vector<float> second = stripValues(-8.0f);
  bpm("bpm1")->publish(VantorDDS::FloatSeq(first.begin(), first.end()));
  bpm("bpm_long")->publish(VantorDDS::FloatSeq(second.begin(), second.end()));

  struct Case {
    Datagram request;
    const char* kind;
    uint32_t status;
    std::vector<float> values;
  };
  // Status 1 is an unknown name and 2 an unknown command. The name is judged first: command 9 for
  // "nobody" gives 1, not 2.
  const std::vector<Case> cases = {
      {{11, 1, "bpm1"}, "bpm", 0, first},
      {{12, 2, "bpm1"}, "bcm", 0, first},
      {{13, 1, "bpm_long"}, "bpm", 0, second},  // a name filling all 8 bytes
      {{14, 0, "bpm1"}, "echo", 0, {}},
      {{15, 3, "bpm1"}, "echo", 0, {}},
      {{16, 4, "bpm1"}, "echo", 0, {}},
      {{17, 5, "bpm1"}, "echo", 0, {}},
      {{18, 9, "bpm1"}, "echo", 2, {}},
      {{19, 1, "nobody"}, "echo", 1, {}},
      {{20, 9, "nobody"}, "echo", 1, {}},
      {{21, 1, "rx_le"}, "echo", 0, {}},  // an IDevice, but no monitor
      {{22, 2, "rx_be"}, "echo", 0, {}},
  };
  for (const auto& [order, port] : {std::pair<char, uint16_t>{'<', littlePort}, {'>', bigPort}}) {
    Controller controller(port);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(1, order) + " " + c.request.name + " command " +
                   std::to_string(c.request.command));
      // One request at a time, each reply awaited: requests left waiting together would get a
      // single answer.
      controller.send(c.request, order);
      EXPECT_EQ(controller.expect(c.request, order, c.kind, c.status,
                                  c.values.empty() ? first : c.values),
                "match");
    }
  }
  // The counts cover both byte orders: one bad command for bpm1 makes 2, two requests for "nobody"
  // make 4.
  EXPECT_EQ(m_log.count("[bgureceiver] ERROR : bpm1 UNIDENTIFIED command : 0x2"), 2u);
  EXPECT_EQ(
      m_log.count(
          "[bgureceiver] message received, but specified supply not defined in system: nobody"),
      4u);
  EXPECT_EQ(m_log.count("[bgureceiver] ERROR: Device not in map"), 4u);
}

TEST_F(BguReceiverTest, OddSizesAreUnansweredAndABurstIsAnsweredOnce) {
  const uint16_t port = testsupport::freePort();
  // The false holds the engine back until startEngine(), so the datagrams sent in between pile up
  // unread.
  load(receiverElement("rx", port, false) + bpmElement("bpm1"), false);
  Controller controller(port);
  // Before the poll runs: three datagrams wait, only the last is answered.
  for (uint32_t n : {1u, 2u, 3u}) controller.send(Datagram{n, 0, "bpm1"}, '<');
  startEngine();
  // The number 3 tells the last datagram from the first two; a reply to 1 or 2 arriving first
  // would not match.
  EXPECT_EQ(controller.expect(Datagram{3, 0, "bpm1"}, '<', "echo", 0), "match");

  // Each handled alone (not as a burst), neither gets an answer: the next
  // reply is the good datagram's.
  for (int size : {27, 29}) {
    controller.send(Datagram{4, 0, "bpm1"}, '<', size);
    const std::string line = "bad UDP message size received: " + std::to_string(size) + " bytes";
    // With no reply to wait for, the log line is the sign that this datagram was consumed. Sending
    // on without it could let the next one join it in a burst and replace it unexamined.
    ASSERT_TRUE(testsupport::eventually([&] { return m_log.contains(line); })) << line;
  }
  // Numbered 6, so that a late answer to one of the datagrams numbered 4 cannot pass for this
  // one's.
  controller.send(Datagram{6, 0, "bpm1"}, '<');
  EXPECT_EQ(controller.expect(Datagram{6, 0, "bpm1"}, '<', "echo", 0), "match");
}

TEST_F(BguReceiverTest, RecordsStartAtZeroAndKeepValuesOnUnusableUpdates) {
  const uint16_t port = testsupport::freePort();
  load(receiverElement("rx", port, false) + bpmElement("bpm1"));
  Controller controller(port);
  const std::vector<float> zeros(32, 0.0f);
  const Datagram ask{1, 1, "bpm1"};
  // Asked before anything is published: the monitor is known, so the reply is a normal one with
  // status 0 and 32 zeros, not an error.
  controller.send(ask, '<');
  EXPECT_EQ(controller.expect(ask, '<', "bpm", 0, zeros), "match");

  const std::vector<float> values = stripValues(1.0f);
  bpm("bpm1")->publish(VantorDDS::FloatSeq(values.begin(), values.end()));
  // Too short, and not a float sequence: the record stays as it was.
  bpm("bpm1")->publish(VantorDDS::FloatSeq(values.begin(), values.begin() + 31));
  VantorDDS::PropertyValue text;
  text.stringValue("not readings");
  channel("bpm1_strips")->update(text);
  controller.send(ask, '<');
  EXPECT_EQ(controller.expect(ask, '<', "bpm", 0, values), "match");
}

}  // namespace

}  // namespace bgureceivertest_cpp
