// The ASCII link against real peers on 127.0.0.1: a python3 device that
// answers by rule, and socat as a plain echo.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "InstrumentEngine.h"
#include "LinePeer.h"
#include "LoopbackEnv.h"
#include "TextPeer.h"
#include "Thrown.h"
#include "instruments/ascii/asciiclient.h"

namespace asciiclienttest_cpp {

namespace {

using namespace interpreter_X5;
using testsupport::eventually;
using testsupport::TextPeer;

std::string clientElement(const std::string& proto, uint16_t port,
                          const std::string& extra = "timeout=\"1000\"") {
  return "<asciiclient name=\"link\" type=\"asciiclient\" proto=\"" + proto +
         "\" ip=\"127.0.0.1\" port=\"" + std::to_string(port) + "\" " + extra +
         "><channels>"
         "<channel name=\"msg\" wire=\"string_out_message\"/>"
         "<channel name=\"resp\" wire=\"string_in_response\"/>"
         "<channel name=\"status\" wire=\"int_in_status\"/>"
         "<channel name=\"err\" wire=\"string_in_error_description\"/>"
         "</channels></asciiclient>";
}

class AsciiClientTest : public testsupport::InstrumentEngine {
 protected:
  // Whether the client took the write (its peer answered).
  bool write(const std::string& text) { return channel("msg")->setStringValue(text); }
  bool allInError(bool error) {
    for (const char* name : {"msg", "resp", "status", "err"})
      if (channel(name)->error() != error) return false;
    return true;
  }
  std::string response() { return channel("resp")->stringValue(); }
  int status() { return channel("status")->intValue(); }
  std::string error() { return channel("err")->stringValue(); }
};

TEST(AsciiClientFactory, RefusesBadAttributesWithItsMessages) {
  struct Case {
    const char* element;
    const char* message;  // null: created
  };
  const Case cases[] = {
      {"<a ip=\"127.0.0.1\" port=\"10\"/>",
       "[EXCEPTION] Error creating asciiclient : dev : proto attribute not defined"},
      {"<a proto=\"TCP\" ip=\"127.0.0.1\" port=\"10\"/>",
       "[EXCEPTION] Error creating asciiclient : dev : proto attribute out of range (tcp or udp)"},
      {"<a proto=\"tcp\" port=\"10\"/>",
       "[EXCEPTION] Error creating asciiclient : dev : ip attribute not defined"},
      {"<a proto=\"udp\" ip=\"127.0.0.1\"/>",
       "[EXCEPTION] Error creating asciiclient : dev : port attribute not defined"},
      {"<a proto=\"tcp\" ip=\"127.0.0.1\" port=\"0\"/>",
       "[EXCEPTION] Error creating asciiclient : dev : port attribute out of range (1-65535) "},
      {"<a proto=\"tcp\" ip=\"127.0.0.1\" port=\"65536\"/>",
       "[EXCEPTION] Error creating asciiclient : dev : port attribute out of range (1-65535) "},
      {"<a proto=\"tcp\" ip=\"127.0.0.1\" port=\"ten\"/>",
       "[EXCEPTION] Could not parse value of attribute with the name 'port' in node <a>"},
      {"<a proto=\"tcp\" ip=\"127.0.0.1\" port=\"1\"/>", nullptr},
      {"<a proto=\"udp\" ip=\"127.0.0.1\" port=\"65535\"/>", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    ideviceptr made;
    const std::string thrown = testsupport::thrownText(
        [&] { made = asciiclient::createasciiclient("dev", XMLNode::parseString(c.element)); });
    if (c.message) {
      EXPECT_EQ(thrown, c.message);
    } else {
      EXPECT_EQ(thrown, "(nothing thrown)");
      ASSERT_TRUE(made);
      EXPECT_EQ(made->itype(), interpreterdevice::ASCIICLIENT);
      EXPECT_EQ(made->getWireMap().size(), 4u);
    }
  }
}

TEST(AsciiClientFactory, DefaultsAndGivenSocketSettings) {
  auto plain = std::dynamic_pointer_cast<asciiclient>(asciiclient::createasciiclient(
      "dev", XMLNode::parseString("<a proto=\"tcp\" ip=\"127.0.0.1\" port=\"7\"/>")));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->socket()->GetTimeout(), 200);
  EXPECT_EQ(plain->socket()->GetBufferSize(), 5000000);
  EXPECT_TRUE(dynamic_cast<TCPSocket*>(plain->socket().get()));
  auto given = std::dynamic_pointer_cast<asciiclient>(asciiclient::createasciiclient(
      "dev",
      XMLNode::parseString(
          "<a proto=\"udp\" ip=\"127.0.0.1\" port=\"7\" timeout=\"50\" buffersize=\"4096\"/>")));
  ASSERT_TRUE(given);
  EXPECT_EQ(given->socket()->GetTimeout(), 50);
  EXPECT_EQ(given->socket()->GetBufferSize(), 4096);
  EXPECT_TRUE(dynamic_cast<UDPSocket*>(given->socket().get()));
}

TEST_F(AsciiClientTest, InitializeReportsReadyAndATcpAnswerIsPublished) {
  TextPeer peer("tcp");
  peer.rule("*IDN?", std::string("DEVICE 1.0\r\n"));
  load(clientElement("tcp", peer.port()), false);
  EXPECT_EQ(status(), 2);
  EXPECT_EQ(response(), "OSTRO : asciiclient::initialize()");
  startEngine();

  write("*IDN?");  // sent as written: no line end added
  EXPECT_EQ(response(), "DEVICE 1.0\r\n");
  EXPECT_EQ(status(), 2);
  write("*IDN?");  // the same text again is a new exchange
  EXPECT_EQ(peer.transcript(), (std::vector<std::string>{"*IDN?", "*IDN?"}));
}

// An unanswered exchange: refused, the link lost. Over TCP its answer is
// owed on the one connection, so nothing more is sent until it comes; a
// closed connection is made again; UDP sends on.
TEST_F(AsciiClientTest, FailuresReportAndWhatTheNextWriteFinds) {
  struct Case {
    const char* proto;
    const char* request;
    std::optional<std::string> answer;  // empty: silent
    const char* reason;
    bool nextSent;
  };
  const Case cases[] = {
      {"tcp", "SLOW", std::nullopt, "no answer to \"SLOW\" within 1000 ms", false},
      {"udp", "SLOW", std::nullopt, "no answer to \"SLOW\" within 1000 ms", true},
      {"tcp", "BYE", std::string("\\close"), "connection closed by 127.0.0.1:", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.proto) + " " + c.request);
    TextPeer peer(c.proto);
    peer.rule(c.request, c.answer);
    peer.rule("PING", std::string("PONG\r\n"));
    load(clientElement(c.proto, peer.port()));
    m_log.clear();
    EXPECT_TRUE(write("PING"));
    ASSERT_EQ(response(), "PONG\r\n");
    EXPECT_TRUE(allInError(false));

    // Unanswered: the write is refused and the link's channels are in error.
    EXPECT_FALSE(write(c.request));
    EXPECT_EQ(status(), 1);
    EXPECT_EQ(error(), "Communication error");
    EXPECT_EQ(response(), "PONG\r\n");  // the last answer stays
    EXPECT_TRUE(allInError(true));
    EXPECT_EQ(channel("resp")->errorDescription().rfind(c.reason, 0), 0u)
        << channel("resp")->errorDescription();
    EXPECT_EQ(m_log.countStarting("[asciiclient] link 127.0.0.1:"), 1u);

    peer.clear();
    m_log.clear();
    EXPECT_EQ(write("PING"), c.nextSent);
    EXPECT_EQ(peer.transcript().size(), c.nextSent ? 1u : 0u);
    if (c.nextSent) {
      EXPECT_EQ(status(), 2);
      EXPECT_EQ(response(), "PONG\r\n");
      EXPECT_EQ(error(), "");  // cleared as the link returns
      EXPECT_TRUE(allInError(false));
    } else {
      EXPECT_EQ(m_log.countHolding("the answer to an earlier command is still awaited"), 1u);
      EXPECT_TRUE(allInError(true));
    }
    TearDown();
    SetUp();
  }
}

// Answers are lines, whatever pieces they come in: a line in two pieces is
// one answer; what follows an answer unasked is dropped, never taken for the
// next command's; an overlong line is cut, its rest dropped.
TEST_F(AsciiClientTest, AnswersAreFramedOnTheLineEnd) {
  TextPeer peer("tcp");
  peer.rule("HALF", std::string("12\\pause.5\r\n"));
  peer.rule("TWO", std::string("first\r\nsecond\r\n"));
  peer.rule("LF", std::string("one\ntwo\r\n"));
  peer.rule("LONG", std::string(1600, 'a') + "\r\n");
  peer.rule("NEXT", std::string("next\r\n"));
  load(clientElement("tcp", peer.port(), "timeout=\"2000\""));
  EXPECT_TRUE(write("HALF"));
  EXPECT_EQ(response(), "12.5\r\n");
  EXPECT_TRUE(write("TWO"));
  EXPECT_EQ(response(), "first\r\n");
  EXPECT_TRUE(write("NEXT"));
  EXPECT_EQ(response(), "next\r\n");
  EXPECT_TRUE(write("LONG"));
  EXPECT_EQ(response(), std::string(1499, 'a'));
  EXPECT_TRUE(write("NEXT"));
  EXPECT_EQ(response(), "next\r\n");
  EXPECT_TRUE(write("LF"));
  EXPECT_EQ(response(), "one\ntwo\r\n");

  // A link whose line end is LF alone.
  TearDown();
  SetUp();
  load(clientElement("tcp", peer.port(), "timeout=\"2000\" lineend=\"\\n\""));
  EXPECT_TRUE(write("LF"));
  EXPECT_EQ(response(), "one\n");
  EXPECT_TRUE(write("NEXT"));
  EXPECT_EQ(response(), "next\r\n");
}

// The drive's half line: the exchange is given up before the rest comes;
// nothing is sent until it has come, and then every answer is its own
// command's.
TEST_F(AsciiClientTest, AHalfLineGivenUpIsNeverTakenForTheNextAnswer) {
  TextPeer peer("tcp");
  peer.rule("VL.CMD", std::string("0.2\\pause5\r\n"), 1);
  peer.rule("VL.CMD", std::string("0.25\r\n"));
  peer.rule("PL.FB", std::string("16.3\r\n"));
  load(clientElement("tcp", peer.port(), "timeout=\"100\""));
  EXPECT_FALSE(write("VL.CMD\r\n"));  // its rest comes 0.3 s later
  EXPECT_TRUE(allInError(true));
  EXPECT_EQ(channel("resp")->errorDescription(), "no answer to \"VL.CMD\\r\\n\" within 100 ms");
  ASSERT_TRUE(eventually([&] { return write("PL.FB\r\n"); }));
  EXPECT_EQ(response(), "16.3\r\n");
  EXPECT_TRUE(allInError(false));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(write("VL.CMD\r\n"));
    EXPECT_EQ(response(), "0.25\r\n");
    EXPECT_TRUE(write("PL.FB\r\n"));
    EXPECT_EQ(response(), "16.3\r\n");
  }
  // Each request reached the peer once: none was sent behind the lost link.
  EXPECT_EQ(peer.transcript().size(), 8u);
  EXPECT_EQ(m_log.countStarting("[asciiclient] link 127.0.0.1:"), 2u);  // lost, back
}

TEST_F(AsciiClientTest, AnEmptyTextIsAnExchangeAndAWriteWithoutTextIsNot) {
  TextPeer peer("tcp");
  load(clientElement("tcp", peer.port()));
  write("A");
  ASSERT_EQ(status(), 2);

  // Nothing to send over TCP, then one receive that times out.
  write("");
  EXPECT_EQ(status(), 1);
  EXPECT_EQ(error(), "Communication error");

  write("B");
  ASSERT_EQ(status(), 2);
  VantorDDS::PropertyValue number;
  number.intValue(5);
  channel("msg")->setValue(number);
  EXPECT_EQ(status(), 2);
  EXPECT_EQ(peer.transcript(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(AsciiClientTest, SocatEchoesOverTcpAndUdp) {
  for (const std::string proto : {"tcp", "udp"}) {
    SCOPED_TRACE(proto);
    const uint16_t port = testsupport::freePort();
    const std::string address =
        proto == "tcp" ? "TCP4-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork"
                       : "UDP4-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork";
    testsupport::LinePeer socat({"/usr/bin/socat", address, "PIPE"});
    load(clientElement(proto, port));
    // socat may still be starting: a refused exchange resets and retries.
    ASSERT_TRUE(eventually([&] {
      write("echo me\r\n");
      return status() == 2;
    }));
    EXPECT_EQ(response(), "echo me\r\n");
    write("second\r\n");
    EXPECT_EQ(response(), "second\r\n");
    socat.kill();  // socat does not end with its input
    TearDown();
    SetUp();
  }
}

}  // namespace

}  // namespace asciiclienttest_cpp
