// The server's bytes on the wire: golden messages, the UDP search, beacons,
// and what a real client never sends (unknown codes, stale ids, malformed and
// oversized messages), each answered without harm to other clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "CaTestSupport.h"
#include "communication/ca/casCircuit.h"

namespace caprotocoltest_cpp {

using namespace catest;
using namespace ca;

namespace {

// The raw peer belongs to the derived class, so it lives until the test object is destroyed, and
// TearDown has stopped and freed the server by then. A test therefore needs no closing step of its
// own for the connection.
class CaProtocolTest : public CaServerFixture {
 protected:
  // Tests read the first message after this call as the answer to their own request, so the
  // handshake has to take the server's opening VERSION off the stream.
  void connectRaw() {
    raw = std::make_unique<RawClient>(port);
    raw->handshake();
  }
  // A round trip: everything the server sent before the ECHO came first.
  std::vector<Msg> untilEcho() {
    // The server answers a circuit's requests in order, so the ECHO reply marks the point by which
    // the answers to earlier requests have been read. An empty result thus shows silence without
    // waiting for a timeout.
    raw->send(header(cmdEcho, 0, 0, 0, 0, 0));
    std::vector<Msg> got;
    Msg m;
    while (raw->next(m)) {
      if (m.h.command == cmdEcho) return got;
      got.push_back(m);
    }
    // Reached when next() gives no more messages. An ASSERT macro cannot stand in a function that
    // returns a value, so the failure is recorded and the caller still gets what was read.
    ADD_FAILURE() << "no ECHO answer";
    return got;
  }
  // A channel to "ca:double" (its id returned) and a DOUBLE subscription to
  // its value changes.
  uint32_t subscribeDouble(uint32_t subId) {
    const uint32_t sid = raw->create("ca:double", 4);
    std::vector<uint8_t> sub(16, 0);
    // The mask follows three 4-byte fields that stay zero, hence offset 12. A payload without it
    // is refused with ECA_BADMASK, as the table of bad requests below shows.
    put16(&sub[12], 1);  // DBE_VALUE
    raw->send(message(cmdEventAdd, 6, 1, sid, subId, sub));
    return sid;
  }
  std::unique_ptr<RawClient> raw;
};

std::vector<uint8_t> bytes(std::initializer_list<int> l) {
  std::vector<uint8_t> v;
  for (int b : l) v.push_back(static_cast<uint8_t>(b));
  return v;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The bit pattern is copied with memcpy because reading it through a cast pointer would break the
// aliasing rules.
double asDouble(const uint8_t* p) {
  uint64_t bits = get64(p);
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

TEST_F(CaProtocolTest, HandshakeAndCreateChannelGoldenBytes) {
  server->add("apucelj:aiExample1", aitEnumFloat64).updateNumber(1);
  // connectRaw is not used here, since its handshake would consume the bytes under test. The
  // server speaks first: its VERSION carries 13 (0x0d) in the count field before the client has
  // sent anything.
  RawClient c(port);
  Msg m;
  ASSERT_TRUE(c.next(m));
  EXPECT_EQ(concat(m.raw, m.payload), bytes({0, 0, 0, 0, 0, 0, 0, 0x0d, 0, 0, 0, 0, 0, 0, 0, 0}));
  std::vector<uint8_t> hello = bytes({0, 0, 0, 0, 0, 0, 0, 0x0b, 0, 0, 0, 0, 0, 0, 0, 0});
  hello = concat(hello, message(cmdClientName, 0, 0, 0, 0, text("apucelj")));
  hello = concat(hello, message(cmdHostName, 0, 0, 0, 0, text("csl06")));
  // Client id 1 goes in the first parameter and minor version 11 (0x0b) in the second. The two
  // name messages before it get no answer, so both messages read next belong to this request.
  hello = concat(hello, message(cmdCreateChan, 0, 0, 1, 0x0b, text("apucelj:aiExample1")));
  c.send(hello);
  ASSERT_TRUE(c.next(m));
  // ACCESS_RIGHTS (0x16) comes ahead of the CREATE_CHAN reply. It holds client id 1, then 3 for
  // read and write together.
  EXPECT_EQ(concat(m.raw, m.payload), bytes({0, 0x16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3}));
  ASSERT_TRUE(c.next(m));
  // The CREATE_CHAN reply (0x12) gives type 6 (DOUBLE) and count 1, then the client's id followed
  // by the server's channel id.
  EXPECT_EQ(concat(m.raw, m.payload), bytes({0, 0x12, 0, 0, 0, 6, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST_F(CaProtocolTest, UdpSearchAnswersOnlyServedNamesInOneDatagram) {
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Searches go by UDP to the same number as the TCP port, which is why the fixture needs a port
  // free for both.
  to.sin_port = htons(port);
  auto search = [](const char* name, uint32_t cid) {
    return message(cmdSearch, searchDoReply, minorVersion, cid, cid, text(name));
  };
  auto sendDatagram = [&](const std::vector<uint8_t>& d) {
    ::sendto(u, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // Nothing served here: no answer at all.
  sendDatagram(concat(header(cmdVersion, 0, sequenceNoIsValid, minorVersion, 0x41, 0),
                      search("ca:nothere", 9)));
  // A name without its NUL is skipped; served names are answered together.
  std::vector<uint8_t> d = header(cmdVersion, 0, sequenceNoIsValid, minorVersion, 0x1234, 0);
  d = concat(d, search("ca:double", 5));
  // This unserved name and the unterminated one after it sit between two served names, so the
  // answer for client id 7 shows that the server reads on past both.
  d = concat(d, search("ca:nothere", 6));
  d = concat(d, message(cmdSearch, searchDoReply, minorVersion, 8, 8,
                        bytes({'c', 'a', ':', 'l', 'o', 'n', 'g', 'x'})));
  d = concat(d, search("ca:long", 7));
  sendDatagram(d);

  // The first datagram had sequence number 0x41. Had it been answered, that reply would be the
  // first one received here and would not match 0x1234. The 10 second limit turns a missing answer
  // into a failure instead of a hang.
  pollfd p{u, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  uint8_t buf[2048];
  ssize_t n = ::recv(u, buf, sizeof buf, 0);
  ::close(u);
  const uint16_t tp = static_cast<uint16_t>(server->tcpPort());
  std::vector<uint8_t> expected = header(cmdVersion, 0, sequenceNoIsValid, minorVersion, 0x1234, 0);
  expected =
      concat(expected, message(cmdSearch, tp, 0, 0x7f000001, 5, bytes({0, 13, 0, 0, 0, 0, 0, 0})));
  expected =
      concat(expected, message(cmdSearch, tp, 0, 0x7f000001, 7, bytes({0, 13, 0, 0, 0, 0, 0, 0})));
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), expected);
}

TEST_F(CaProtocolTest, BadRequestsGetTheProtocolErrorAndTheCircuitGoesOn) {
  connectRaw();
  uint16_t type = 0;
  uint32_t count = 0;
  const uint32_t wave = raw->create("ca:wave", 21, &type, &count);
  ASSERT_NE(wave, 0u);
  EXPECT_EQ(type, 6);
  EXPECT_EQ(count, 10u);
  std::vector<uint8_t> sub(16, 0);
  // 88 bytes hold 11 doubles in full, so it is the channel's bound of 10 that is exceeded. The
  // case "count beyond the payload" is the reverse: 5 doubles are within the bound, but 8 bytes
  // hold just one.
  std::vector<uint8_t> elevenDoubles(88, 0);

  // A plain WRITE has no reply of its own, so its failures come as ERROR. READ_NOTIFY and
  // WRITE_NOTIFY on a live channel report bad types and counts in their own reply, while a
  // READ_NOTIFY with a stale channel id gets ERROR as well.
  struct Case {
    const char* what;
    std::vector<uint8_t> request;
    uint16_t replyCommand;
    uint32_t status;  // ERROR: param2; replies: param1
  } cases[] = {
      {"unknown command", header(99, 0, 0, 0, 0, 0), cmdError, ECA_INTERNAL},
      {"obsolete command", header(cmdSnapshot, 0, 0, 0, 0, 0), cmdError, ECA_INTERNAL},
      {"read of a stale channel id", header(cmdReadNotify, 0, 6, 1, 999, 1), cmdError, ECA_BADCHID},
      {"write of a stale channel id", message(cmdWrite, 6, 1, 999, 1, std::vector<uint8_t>(8)),
       cmdError, ECA_BADCHID},
      {"cancel of a stale subscription", header(cmdEventCancel, 0, 6, 1, wave, 4242), cmdError,
       ECA_BADMONID},
      {"subscription without mask", message(cmdEventAdd, 6, 1, wave, 5, sub), cmdError,
       ECA_BADMASK},
      {"subscription payload too short",
       message(cmdEventAdd, 6, 1, wave, 6, std::vector<uint8_t>(8)), cmdError, ECA_INTERNAL},
      {"write longer than the channel", message(cmdWrite, 6, 11, wave, 1, elevenDoubles), cmdError,
       ECA_BADCOUNT},
      {"write of a TIME record", message(cmdWrite, 20, 1, wave, 1, std::vector<uint8_t>(24)),
       cmdError, ECA_BADTYPE},
      {"count beyond the payload", message(cmdWrite, 6, 5, wave, 1, std::vector<uint8_t>(8)),
       cmdError, ECA_BADCOUNT},
      {"read of an unknown type", header(cmdReadNotify, 0, 99, 1, wave, 3), cmdReadNotify,
       ECA_BADTYPE},
      {"read beyond the channel", header(cmdReadNotify, 0, 6, 11, wave, 3), cmdReadNotify,
       ECA_BADCOUNT},
      {"notified write longer than the channel",
       message(cmdWriteNotify, 6, 11, wave, 4, elevenDoubles), cmdWriteNotify, ECA_BADCOUNT},
      {"clear of a stale channel", header(cmdClearChannel, 0, 0, 0, 999, 1), cmdError, ECA_BADCHID},
      {"client name without NUL",
       message(cmdClientName, 0, 0, 0, 0, bytes({'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'})),
       cmdError, ECA_INTERNAL},
  };
  for (const Case& c : cases) {
    raw->send(c.request);
    std::vector<Msg> got = untilEcho();
    // A request must neither pass in silence nor draw two answers. Its payload must be consumed
    // even when it is rejected: left on the stream, it would be read as the next header and spoil
    // the ECHO.
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].h.command, c.replyCommand) << c.what;
    if (c.replyCommand == cmdError) {
      EXPECT_EQ(got[0].h.p2, c.status) << c.what;
      // The offending request's header comes back first.
      ASSERT_GE(got[0].payload.size(), 16u) << c.what;
      EXPECT_TRUE(std::equal(c.request.begin(), c.request.begin() + 16, got[0].payload.begin()))
          << c.what;
    } else {
      EXPECT_EQ(got[0].h.p1, c.status) << c.what;
    }
  }
  // The refused writes must be turned down before they reach the PV, whichever form of write
  // carried them.
  EXPECT_EQ(server->pv("ca:wave").writes(), 0);
  // Still a working circuit.
  raw->send(header(cmdReadNotify, 0, 6, 2, wave, 7));
  Msg m;
  ASSERT_TRUE(raw->next(m));
  EXPECT_EQ(m.h.command, cmdReadNotify);
  EXPECT_EQ(m.h.p1, ECA_NORMAL);
  EXPECT_EQ(m.h.p2, 7u);
  // The array holds 0 to 9 as doubles, so byte 8 starts the second element, 1.0.
  EXPECT_EQ(asDouble(&m.payload[8]), 1.0);
}

TEST_F(CaProtocolTest, CreateChannelFailsForUnknownOrMalformedNames) {
  connectRaw();
  // An unserved name, eight characters that leave no room for the NUL, and no payload at all. Each
  // request carries client id 31, which CREATE_CH_FAIL returns so that a client can tell which of
  // its channels failed.
  const std::vector<uint8_t> requests[] = {
      message(cmdCreateChan, 0, 0, 31, minorVersion, text("ca:nothere")),
      message(cmdCreateChan, 0, 0, 31, minorVersion,
              bytes({'c', 'a', ':', 'l', 'o', 'n', 'g', '!'})),
      header(cmdCreateChan, 0, 0, 0, 31, minorVersion),
  };
  for (const auto& r : requests) {
    raw->send(r);
    std::vector<Msg> got = untilEcho();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h.command, cmdCreateChFail);
    EXPECT_EQ(got[0].h.p1, 31u);
  }
}

TEST_F(CaProtocolTest, OversizedMessageClosesOnlyThatCircuit) {
  RawClient other(port);
  other.handshake();
  connectRaw();
  // An extended header announcing a payload of 1 GiB.
  std::vector<uint8_t> huge = header(cmdWrite, 0xFFFF, 6, 0, 1, 1);
  huge.resize(24);
  // The extended header adds two 32-bit words after the first 16 bytes: the payload size at 16 and
  // the count at 20. The count agrees with the size, 2^27 doubles of 8 bytes making 2^30 bytes, so
  // the size itself is what gets refused.
  put32(&huge[16], 1u << 30);
  put32(&huge[20], 1u << 27);
  // Just the 24 header bytes are sent. The server has to refuse on the announced size, without
  // waiting for a payload that never comes.
  raw->send(huge);
  Msg m;
  ASSERT_TRUE(raw->next(m));
  EXPECT_EQ(m.h.command, cmdError);
  EXPECT_EQ(m.h.p2, ECA_TOLARGE);
  EXPECT_TRUE(raw->closedByServer());
  // This circuit was opened before the bad message, so creating a channel on it now shows that it
  // survived.
  EXPECT_NE(other.create("ca:double", 3), 0u);
}

TEST_F(CaProtocolTest, ApplicationExceptionFailsOnlyThatRequest) {
  connectRaw();
  const uint32_t sid = raw->create("ca:double", 4);
  // The flag is atomic because the read runs on the pump thread. It makes TestPV::read throw a
  // std::string; if that escaped the server, it would leave the pump thread's function and end the
  // whole process through std::terminate.
  server->pv("ca:double").throwOnRead = true;
  raw->send(header(cmdReadNotify, 0, 6, 1, sid, 1));
  std::vector<Msg> got = untilEcho();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].h.command, cmdError);
  EXPECT_EQ(got[0].h.p2, ECA_INTERNAL);
  server->pv("ca:double").throwOnRead = false;
  raw->send(header(cmdReadNotify, 0, 6, 1, sid, 2));
  Msg m;
  ASSERT_TRUE(raw->next(m));
  EXPECT_EQ(m.h.p1, ECA_NORMAL);
  EXPECT_EQ(asDouble(m.payload.data()), 3.25);
}

TEST_F(CaProtocolTest, LargeArraysUseTheExtendedHeaderAndCountZeroMeansCurrent) {
  connectRaw();
  uint32_t count = 0;
  const uint32_t big = raw->create("ca:big", 4, nullptr, &count);
  EXPECT_EQ(count, 100000u);  // beyond 16 bits: an extended CREATE_CHAN reply
  // Count 0 asks for as many elements as the value holds at the moment, here all 100000.
  raw->send(header(cmdReadNotify, 0, 6, 0, big, 9));
  Msg m;
  ASSERT_TRUE(raw->next(m));
  // 800000 bytes do not fit the 16-bit size field. That field reads 0xFFFF and the count field 0,
  // while the true figures follow in 8 more bytes: 16 + 8 = 24.
  EXPECT_EQ(m.raw.size(), 24u);
  EXPECT_EQ(get16(&m.raw[2]), 0xFFFF);
  EXPECT_EQ(get16(&m.raw[6]), 0);
  EXPECT_EQ(m.h.payloadSize, 800000u);
  EXPECT_EQ(m.h.count, 100000u);
  // Element i holds i * 0.5, so the last one, index 99999, is 49999.5. Reading it shows that the
  // payload arrived to its end.
  EXPECT_EQ(asDouble(&m.payload[8 * 99999]), 49999.5);

  const uint32_t wave = raw->create("ca:wave", 5);
  // The value shrinks to 3 elements in a channel created for 10. Count 0 must then yield 3, not 10
  // padded with zeros, and 3 * 8 = 24 bytes fit the ordinary 16-byte header.
  server->pv("ca:wave").updateArray({7, 8, 9});
  raw->send(header(cmdReadNotify, 0, 6, 0, wave, 10));
  ASSERT_TRUE(raw->next(m));
  EXPECT_EQ(m.raw.size(), 16u);
  EXPECT_EQ(m.h.count, 3u);
  EXPECT_EQ(m.h.payloadSize, 24u);
}

TEST_F(CaProtocolTest, ObsoleteReadIsAnsweredWithTrimmedString) {
  connectRaw();
  const uint32_t sid = raw->create("ca:string", 4);
  // Type 0 is STRING, whose full record takes 40 bytes. The reply carries the short text instead
  // and returns the request id, 12, in the second parameter.
  raw->send(header(cmdRead, 0, 0, 1, sid, 12));
  Msg m;
  ASSERT_TRUE(raw->next(m));
  EXPECT_EQ(m.h.command, cmdRead);
  EXPECT_EQ(m.h.p2, 12u);
  EXPECT_EQ(m.payload, text("hello"));
}

TEST_F(CaProtocolTest, EventsOffHoldsOnlyTheNewestEvents) {
  connectRaw();
  const uint32_t sid = subscribeDouble(55);
  Msg m;
  ASSERT_TRUE(raw->next(m));
  EXPECT_EQ(m.h.command, cmdEventAdd);
  EXPECT_EQ(asDouble(m.payload.data()), 3.25);

  raw->send(header(cmdEventsOff, 0, 0, 0, 0, 0));
  // The round trip makes sure that EVENTS_OFF has taken effect before the updates start; without
  // it some of them could still be sent.
  EXPECT_TRUE(untilEcho().empty());
  for (int v = 1; v <= 20; ++v) server->pv("ca:double").updateNumber(v);
  // Events held back count as processed, so this becomes true although nothing goes out. The
  // silence checked next is then not just that of a pump lagging behind.
  ASSERT_TRUE(settled());
  EXPECT_TRUE(untilEcho().empty());

  raw->send(header(cmdEventsOn, 0, 0, 0, 0, 0));
  std::vector<Msg> got = untilEcho();
  ASSERT_EQ(got.size(), casSubscription::queueDepth);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].h.p2, 55u);
    // Twenty updates against a queue that keeps the newest 8 leave 13 to 20. The first value is 21
    // minus queueDepth, so the 13.0 has to change along with the depth.
    EXPECT_EQ(asDouble(got[i].payload.data()), 13.0 + static_cast<double>(i));
  }

  // Cancelled: confirmed with an empty EVENT_ADD, and nothing more arrives.
  raw->send(header(cmdEventCancel, 0, 6, 1, sid, 55));
  got = untilEcho();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].h.command, cmdEventAdd);
  EXPECT_EQ(got[0].h.payloadSize, 0u);
  server->pv("ca:double").updateNumber(99);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(untilEcho().empty());
}

TEST_F(CaProtocolTest, ClearedChannelIdIsStale) {
  connectRaw();
  const uint32_t sid = raw->create("ca:long", 8);
  raw->send(header(cmdClearChannel, 0, 0, 0, sid, 8));
  Msg m;
  ASSERT_TRUE(raw->next(m));
  EXPECT_EQ(m.h.command, cmdClearChannel);
  // The reply returns both ids, the server's first and the client's second. From here on the
  // server's id is unknown to the circuit, and the read below gets ERROR.
  EXPECT_EQ(m.h.p1, sid);
  EXPECT_EQ(m.h.p2, 8u);
  raw->send(header(cmdReadNotify, 0, 5, 1, sid, 1));
  ASSERT_TRUE(raw->next(m));
  EXPECT_EQ(m.h.command, cmdError);
  EXPECT_EQ(m.h.p2, ECA_BADCHID);
}

// A WRITE_NOTIFY the PV completes later: answered once, with the status the
// PV gives, whichever thread gives it and however often; answered with a
// failure when nothing completes it; not answered once the channel is gone.
TEST_F(CaProtocolTest, AWriteCompletedLaterIsAnsweredOnceWithItsStatus) {
  TestPV& pv = server->pv("ca:long");
  pv.completeLater = true;
  connectRaw();
  const uint32_t sid = raw->create("ca:long", 5);
  ASSERT_NE(sid, 0u);
  auto writeNotify = [&](uint32_t ioid) {
    // A 4-byte LONG of 9, padded with zeros because payload lengths are multiples of 8.
    raw->send(message(cmdWriteNotify, dbrLong, 1, sid, ioid, bytes({0, 0, 0, 9, 0, 0, 0, 0})));
  };
  auto answers = [](const std::vector<Msg>& got) {
    std::vector<std::pair<uint32_t, uint32_t>> out;  // (ioid, status)
    for (const Msg& m : got)
      if (m.h.command == cmdWriteNotify) out.emplace_back(m.h.p2, m.h.p1);
    return out;
  };
  auto nextAnswer = [&](Msg& m) {
    while (raw->next(m))
      if (m.h.command == cmdWriteNotify) return true;
    return false;
  };
  auto taken = [&] {
    std::vector<casAsyncWriteIO> ios;
    // The request reaches the PV on the pump thread some time after send() returns, hence the
    // polling. takeLaterWrites empties the PV's list, so a write is handed over once.
    EXPECT_TRUE(eventually([&] { return !(ios = pv.takeLaterWrites()).empty(); }));
    return ios;
  };

  struct LaterCase {
    const char* what;
    bool completed;  // otherwise the completion is dropped uncompleted
    caStatus first;
    caStatus second;  // posted after the first; never sent
    uint32_t eca;
  };
  // In the two completed cases the second status is the opposite of the first, so an answer built
  // from the wrong one shows in the ECA code. In the third, letting go of the handle without
  // posting counts as a failed write.
  const LaterCase cases[] = {
      {"completed", true, S_casApp_success, S_casApp_writeRefused, ECA_NORMAL},
      {"refused", true, S_casApp_writeRefused, S_casApp_success, ECA_PUTFAIL},
      {"never completed", false, 0, 0, ECA_PUTFAIL},
  };
  uint32_t ioid = 10;
  for (const LaterCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Each write gets a fresh id, so a stray answer to an earlier one would not match.
    writeNotify(++ioid);
    std::vector<casAsyncWriteIO> ios = taken();
    ASSERT_EQ(ios.size(), 1u);
    EXPECT_TRUE(answers(untilEcho()).empty()) << "answered before the PV completed";
    // The completion is made on a thread that is neither the pump nor the test's own. join()
    // follows at once, so the captured references stay valid and ios can be used here again.
    std::thread([&] {
      if (!c.completed) {
        ios.clear();
        return;
      }
      EXPECT_EQ(ios[0].postIOCompletion(c.first), S_cas_success);
      EXPECT_EQ(ios[0].postIOCompletion(c.second), S_cas_redundantPost);
    }).join();
    // Releasing a completed handle must not bring the failure answer that releasing an uncompleted
    // one does. The round trips below would show it.
    ios.clear();
    Msg m;
    ASSERT_TRUE(nextAnswer(m));
    EXPECT_EQ(m.h.p2, ioid);
    EXPECT_EQ(m.h.p1, c.eca);
    EXPECT_EQ(m.h.dataType, dbrLong);
    EXPECT_EQ(m.h.count, 1u);
    // Two round trips: any second answer would have been queued before them.
    EXPECT_TRUE(answers(untilEcho()).empty());
    EXPECT_TRUE(answers(untilEcho()).empty());
  }

  // The channel is cleared before the PV completes: nothing is answered.
  writeNotify(++ioid);
  std::vector<casAsyncWriteIO> ios = taken();
  ASSERT_EQ(ios.size(), 1u);
  raw->send(header(cmdClearChannel, 0, 0, 0, sid, 5));
  Msg m;
  // Waiting for the confirmation fixes the order: a completion posted earlier could still be
  // answered. The post below reports success all the same, although no client is told.
  ASSERT_TRUE(raw->next(m));
  EXPECT_EQ(m.h.command, cmdClearChannel);
  EXPECT_EQ(ios[0].postIOCompletion(S_casApp_success), S_cas_success);
  ios.clear();
  EXPECT_TRUE(answers(untilEcho()).empty());
  EXPECT_TRUE(answers(untilEcho()).empty());
}

// The records alarm tools ask for: status and severity as the STS forms give
// them with nothing to acknowledge, and the class name.
TEST_F(CaProtocolTest, StsackStringAndClassNameAreAnswered) {
  connectRaw();
  const uint32_t sid = raw->create("ca:double", 6);
  ASSERT_NE(sid, 0u);
  raw->send(header(cmdReadNotify, 0, dbrStsackString, 1, sid, 1));
  Msg m;
  ASSERT_TRUE(raw->next(m));
  ASSERT_EQ(m.h.command, cmdReadNotify);
  EXPECT_EQ(m.h.p1, ECA_NORMAL);
  // Four 16-bit fields and a 40-byte string make 48. The fields are status 3 and severity 1, as
  // addStandardPVs sets them, then two zeros for the acknowledge fields.
  ASSERT_EQ(m.payload.size(), 48u);
  EXPECT_EQ(std::vector<uint8_t>(m.payload.begin(), m.payload.begin() + 8),
            bytes({0, 3, 0, 1, 0, 0, 0, 0}));
  EXPECT_STREQ(reinterpret_cast<const char*>(m.payload.data() + 8), "3.25");

  raw->send(header(cmdReadNotify, 0, dbrClassName, 1, sid, 2));
  ASSERT_TRUE(raw->next(m));
  ASSERT_EQ(m.h.command, cmdReadNotify);
  EXPECT_EQ(m.h.p1, ECA_NORMAL);
  ASSERT_EQ(m.payload.size(), 40u);
  EXPECT_STREQ(reinterpret_cast<const char*>(m.payload.data()), "casPV");
}

TEST_F(CaProtocolTest, DestroyedPVDisconnectsItsChannels) {
  connectRaw();
  const uint32_t sid = raw->create("ca:short", 17);
  ASSERT_NE(sid, 0u);
  server->remove("ca:short");
  Msg m;
  ASSERT_TRUE(raw->next(m));
  EXPECT_EQ(m.h.command, cmdServerDisconn);
  // The notice names the channel by the client's id, 17. The server's own id is stale from now on,
  // as the read below shows.
  EXPECT_EQ(m.h.p1, 17u);
  raw->send(header(cmdReadNotify, 0, 1, 1, sid, 1));
  ASSERT_TRUE(raw->next(m));
  EXPECT_EQ(m.h.p2, ECA_BADCHID);
}

TEST_F(CaProtocolTest, PostedValueIsCopiedWhenPosted) {
  connectRaw();
  subscribeDouble(56);
  Msg m;
  ASSERT_TRUE(raw->next(m));
  {
    // No pass runs while the poster refills its record.
    std::lock_guard<std::mutex> g(fileDescriptorManager.passLock());
    // The record is declared after the lock and so destroyed before the lock is released. When the
    // pump runs again, neither the value 1.0 nor the record is left, so the 1.0 received must come
    // from a copy made inside postEvent.
    gdd record(gddAppType_value, aitEnumFloat64);
    record.put(1.0);
    server->pv("ca:double").postEvent(server->valueEventMask(), record);
    record.put(2.0);
  }
  ASSERT_TRUE(raw->next(m));
  EXPECT_EQ(asDouble(m.payload.data()), 1.0);
}

TEST_F(CaProtocolTest, EventsHeldBackForMoreToComeGoOutOnTheirOwn) {
  connectRaw();
  subscribeDouble(57);
  Msg m;
  ASSERT_TRUE(raw->next(m));  // the first value
  // Pumped as the EPICS device pumps: a wait for work, then a pass; the
  // application always has more events coming, so a pass holds them back.
  server->stop();
  // The fixture's pump has been joined just above, so the one below is alone in running passes.
  // From here eventsComing() answers true each time it is asked.
  server->moreEvents = true;
  struct WaitingPump {
    // Declared before the thread, because members are initialised in order and the thread reads
    // this flag as soon as it starts.
    std::atomic<bool> run{true};
    std::thread thread{[this] {
      while (run.load()) {
        fileDescriptorManager.wait(-1.0);
        fileDescriptorManager.process(0.0);
      }
    }};
    ~WaitingPump() {
      // The flag is cleared before wake(), so the thread finds it false once it leaves wait(). In
      // the other order it could go back to waiting and join() would hang. As a destructor this
      // also runs when a failed ASSERT leaves the test early, ahead of TearDown.
      run = false;
      fileDescriptorManager.wake();
      thread.join();
    }
  } pump;
  for (int v = 1; v <= 20; ++v) server->pv("ca:double").updateNumber(v);
  // The client asks for nothing: they still come, in order, the newest last.
  double last = 0;
  // Values may be skipped, since the bounded queue drops older ones, but none may repeat or go
  // back. The loop ends on 20, so the newest value has to arrive.
  while (last < 20) {
    ASSERT_TRUE(raw->next(m)) << "after " << last;
    ASSERT_EQ(m.h.command, cmdEventAdd);
    const double v = asDouble(m.payload.data());
    EXPECT_GT(v, last);
    last = v;
  }
  // A request is answered at once, after the events before it.
  EXPECT_TRUE(untilEcho().empty());
}

TEST_F(CaProtocolTest, EventCountersCountEventsTakenBySubscriptions) {
  connectRaw();
  const uint32_t sid = raw->create("ca:double", 4);
  std::vector<uint8_t> sub(16, 0);
  put16(&sub[12], 1);
  raw->send(message(cmdEventAdd, 6, 1, sid, 1, sub));
  // A second subscription on the same channel, as TIME_DOUBLE (20) beside the plain DOUBLE (6).
  // Events are counted per subscription, so a single update adds 2 below.
  raw->send(message(cmdEventAdd, 20, 1, sid, 2, sub));
  EXPECT_EQ(untilEcho().size(), 2u);  // the first values
  ASSERT_TRUE(settled());
  // The baseline is taken once the first values are dealt with. The checks read the counter right
  // after updateNumber returns, so counting has to happen in the posting call and not in a later
  // pass.
  const unsigned before = server->subscriptionEventsPosted();
  server->pv("ca:long").updateNumber(5);  // nobody subscribed
  EXPECT_EQ(server->subscriptionEventsPosted(), before);
  server->pv("ca:double").updateNumber(5);
  EXPECT_EQ(server->subscriptionEventsPosted(), before + 2);
  EXPECT_TRUE(settled());
}

TEST_F(CaProtocolTest, BeaconsGoToTheRepeaterPort) {
  // The fixture's server beacons to 127.0.0.1 at the repeater port.
  int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(u, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(repeater);
  ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::vector<uint32_t> seq;
  while (seq.size() < 3) {
    pollfd p{u, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    uint8_t buf[64];
    ssize_t n = ::recv(u, buf, sizeof buf, 0);
    Header h;
    // Datagrams of another length, or that do not decode, are passed over without counting. Each
    // wait for the next one has its own limit of 10 seconds.
    if (n != 16 || !decodeHeader(buf, 16, h)) continue;
    if (h.command != cmdBeacon || h.count != server->tcpPort()) continue;  // not ours
    EXPECT_EQ(h.dataType, minorVersion);
    EXPECT_EQ(h.p2, 0x7f000001u);
    seq.push_back(h.p1);
  }
  // The numbers are compared with each other and not with fixed values, since beacons may have
  // gone out before this socket was bound.
  EXPECT_EQ(seq[1], seq[0] + 1);
  EXPECT_EQ(seq[2], seq[1] + 1);
  ::close(u);
}

// The port and interfaces come from the variables the CA server library reads.
TEST(CaServerEnvironment, PortFromServerVariablesInOrder) {
  const uint16_t a = freePort(), b = freePort();
  // The letters mark which variable is set, an empty string one that is left empty. With both set
  // the CAS variable wins, and an empty one falls through to the other.
  struct Case {
    const char* cas;
    const char* ca;
    uint16_t expected;
  } cases[] = {{"A", "B", a}, {"", "B", b}, {"A", "", a}};
  for (const Case& c : cases) {
    // Declared before the server, so the variables are in place when its constructor reads them
    // and this object outlives it. The server is not started: its port is settled by construction.
    ScopedEnv env({{"EPICS_CAS_SERVER_PORT", *c.cas ? std::to_string(a) : ""},
                   {"EPICS_CA_SERVER_PORT", *c.ca ? std::to_string(b) : ""},
                   {"EPICS_CAS_INTF_ADDR_LIST", "127.0.0.1"},
                   {"EPICS_CAS_AUTO_BEACON_ADDR_LIST", "NO"},
                   {"EPICS_CAS_BEACON_ADDR_LIST", "127.0.0.1"}});
    TestServer s;
    EXPECT_EQ(s.tcpPort(), c.expected) << c.cas << "/" << c.ca;
  }
}

}  // namespace

}  // namespace caprotocoltest_cpp
